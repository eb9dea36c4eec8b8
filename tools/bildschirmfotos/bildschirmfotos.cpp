// kelto-bildschirmfotos [options] OUTPUT_DIR [de|en [SCENE_PREFIX]]: renders the home view's
// screens in every theme at scale 1 and 2 on the offscreen platform, with the system's fonts
// as a user's machine has them, as OUTPUT_DIR/<theme>/<screen>@<scale>x.png. With --check it
// looks at what a person sees in every scene instead and fails on what is cut, covered or
// without a size (see --help).
#include "core/fido/client_pin.h"
#include "core/net/relay_client/relay_client.h"
#include "core/zahlung/zahlungsbeleg.h"
#include "oberflaeche/chatliste/chatliste.h"
#include "oberflaeche/chatliste/standbild_chatliste.h"
#include "oberflaeche/gespraech/anhaenge.h"
#include "oberflaeche/gespraech/befehle.h"
#include "oberflaeche/gespraech/standbild_gespraech.h"
#include "oberflaeche/gespraech/unterhaltung.h"
#include "oberflaeche/gruppen/gruppen.h"
#include "oberflaeche/gruppen/standbild_gruppen.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/home/standbild_dienste.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bewegung/bewegung.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/kit/thema/anwendung.h"
#include "oberflaeche/sicherheit/einstellungen.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/standbild_einstellungen.h"
#include "oberflaeche/sicherheit/standbild_sicherheit.h"
#include "oberflaeche/sicherheit/stick_probe.h"
#include "oberflaeche/wallet/standbild_wallet.h"
#include "oberflaeche/wallet/wallet.h"
#include "oberflaeche/zahlung/zahlung.h"
#include "support/sicht_pruefung.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QLinearGradient>
#include <QMap>
#include <QPainter>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

namespace {

using namespace kelto;

// Builds the home view once for each theme and scene from services filled with sample data, then
// either renders it to PNG files or checks what is visible. A scene is a name, a size and
// functions that set state. main() creates fresh services and a Home, points the szenen... globals
// at them, runs the scene's functions with turns of the event loop between them, and takes the
// result. Scene functions reach the services they don't get as arguments through those globals, so
// they work only inside that loop.
struct Szene {
  // Serves three purposes: the file name of the picture, what --scene matches by prefix, and the
  // key into bekannteFehler(). Two scenes of one name would overwrite each other's pictures.
  const char* name;
  // The window size in logical pixels. --width replaces the width only, the height always comes
  // from here.
  QSize groesse;
  // Runs after the Home is shown and has taken theme and language, so h.t() gives texts in the
  // right language. main() tells the state once more right afterwards; what must lie on top of
  // that is opened from a zero timer.
  std::function<void(StandbildDienste&, StandbildSicherheit&, Home&)> stelle;
  // Fills the chat list before the Home is built. When it is set, main() also gives the scene an
  // identity and goes to "chats" before stelle runs, which is why many chat scenes have an empty
  // stelle.
  std::function<void(StandbildChatliste&)> chats = {};
  // With motion: the scene runs on a manual clock that moves on this far before the shot.
  std::optional<std::int64_t> bewegtMs = std::nullopt;
  // A change of the state once the scene stands (and what it opened is up), told as the
  // application tells it: what was opened over the screen must stay on top of its rebuild.
  std::function<void(StandbildDienste&, StandbildSicherheit&, Home&)> danach = {};
  // The element key of what the scene is about; the check fails when it does not show.
  const char* zeigt = nullptr;
};

// The scene showing what it is about.
Szene mitZiel(Szene szene, const char* zeigt) {
  szene.zeigt = zeigt;
  return szene;
}

// What the check finds beyond the reach of each widget: the scene's own element missing, and
// texts of the other language (a text built before the view took the scene's language).
QStringList szenenFehler(QWidget& home, const Szene& szene, const QString& sprache) {
  QStringList fehler;
  // Two conditions, because either alone lets something through: isVisibleTo() asks whether the
  // widget or a parent up to the home is hidden, and visibleRegion() is empty for a widget that is
  // shown but lies wholly outside its parents' clip or under opaque ones.
  const auto sichtbar = [&home](const QWidget* w) { return w->isVisibleTo(&home) && !w->visibleRegion().isEmpty(); };
  if (szene.zeigt) {
    // All matches are fetched, not just the first: an earlier build of the view can still hang in
    // the tree, hidden, under the same object name. One visible match is enough.
    const QList<QWidget*> treffer = home.findChildren<QWidget*>(QString::fromLatin1(szene.zeigt));
    if (std::none_of(treffer.begin(), treffer.end(), sichtbar)) {
      fehler << QStringLiteral("does not show ") + QString::fromLatin1(szene.zeigt);
    }
  }
  // There are two languages here: anything but "de" is compared against the German texts.
  const QString andere = sprache == QLatin1StringView("de") ? QStringLiteral("en") : QStringLiteral("de");
  QHash<QString, QString> fremd;  // a text of the other language (in capitals) → its key
  for (const QString& key : data::alleSchluessel()) {
    // Both sides are compared in capitals, here and in the lookup below, so a widget that shows
    // its text in capitals is found as well. Texts that read the same in both languages are left
    // out, since they say nothing about which one the view took.
    const QString dort = data::textFuer(andere, key).toUpper();
    if (dort != data::textFuer(sprache, key).toUpper()) fremd.insert(dort, key);
  }
  // Sentences only: single words may be sample content (a message "Yes", a recovery word).
  for (const TextAnsicht* t : home.findChildren<TextAnsicht*>()) {
    // The blank is what counts as a sentence. The text is trimmed first, so a padded single word
    // such as " Yes " is still skipped.
    if (!sichtbar(t) || !t->text().trimmed().contains(u' ')) continue;
    // The whole text has to match. A text whose placeholders were filled in, such as {ist} with
    // 38, no longer equals its template and is not found here.
    if (const auto key = fremd.constFind(t->text().toUpper()); key != fremd.constEnd()) {
      fehler << QStringLiteral("%1 shows \"%2\" (%3) in %4").arg(t->objectName(), t->text(), *key, andere);
    }
  }
  return fehler;
}

// The scene with a change of the state after it stands.
Szene mitWechsel(Szene szene, std::function<void(StandbildDienste&, StandbildSicherheit&, Home&)> danach) {
  szene.danach = std::move(danach);
  return szene;
}

// A sample address from a number: 56 characters of the address alphabet.
QString probeAdresse(int n) {
  static const QString abc = QStringLiteral("abcdefghijklmnopqrstuvwxyz234567");
  QString aus;
  // The number is mixed into the start value, so the same n gives the same address in every run
  // and scenes can refer to a contact by its number. The arithmetic is on 32-bit unsigned values,
  // where overflow wraps by definition.
  std::uint32_t x = 2166136261u ^ static_cast<std::uint32_t>(n);
  for (int i = 0; i < 56; ++i) {
    x = x * 1664525u + 1013904223u;
    // Takes the letter from bits 16 and up. With x = 0x00250000 the shift gives 37, 37 % 32 is 5,
    // and abc[5] is "f". The 32 must stay the length of abc, or the index runs past it or leaves
    // letters unused.
    aus.append(abc[(x >> 16) % 32]);
  }
  return aus;
}

// A larger n is an older message: n counts steps of ten minutes back from now, so n = 7 was sent
// 70 minutes ago and has the id "m7". The id depends on n alone, not on the chat.
ListenNachricht probeNachricht(const QString& chat, int n, const QString& text) {
  ListenNachricht m;
  m.id = QStringLiteral("m%1").arg(n);
  m.chatId = chat;
  m.gesendet = QDateTime::currentDateTime().addSecs(-600L * n);
  m.text = text;
  return m;
}

// Chats with what a user sees on them: excerpts, tags, unread counts.
void chatsMit(StandbildChatliste& c, int anzahl) {
  // Number 0 is the own address and the contacts start at 1, so the own address doesn't turn up
  // among them.
  c.eigeneAdresse_ = probeAdresse(0);
  const QStringList texte{QStringLiteral("See you at 8 at the station, the *usual* place."), QStringLiteral("ok"),
                          QStringLiteral("Did the photos arrive? Mine show a grey square."),
                          QStringLiteral("Ich bringe die Unterlagen morgen früh vorbei, versprochen.")};
  for (int i = 1; i <= anzahl; ++i) {
    const QString a = probeAdresse(i);
    // Contacts 2 and 3 each carry one flag that the others lack. A list of fewer than three
    // contacts doesn't show both cases.
    c.kontakte_.push_back({a, ListenKontakt::Stand::aktiv, i == 2, false, i == 3});
    // Contacts 4, 9, 14 and so on have no last message, which gives rows without an excerpt. For
    // the others both age and text follow from i: contact 1 gets texte[1], "ok", from 70 minutes
    // ago.
    if (i % 5 != 4) c.letzte_[a] = probeNachricht(a, i * 7, texte[i % texte.size()]);
    // Contacts 1, 4, 7 and so on have unread messages: 3, 44, 77. From contact 10 on the count has
    // three digits, and in the list of 200 it reaches 2189 at contact 199, so wide counts are
    // covered too. Contact 4 has a count but no last message.
    if (i % 3 == 1) c.ungelesen_[a] = i == 1 ? 3 : i * 11;
  }
}

// The conversation state of the scene being rendered.
StandbildGespraech* szenenGespraech = nullptr;
// The settings services of the scene being built, and its settings screens.
StandbildEinstellungen* szenenEinstellungen = nullptr;
// Like the other szenen... pointers, it points at a local of the loop in main() and is set anew
// for every scene. The scene list exists before any of these objects, so a scene may read the
// pointer only when it runs, not when the list is built.
Einstellungen* szenenSeiten = nullptr;

// A scene that opens an awaited dialog once the state has been told.
void oeffneSpaeter(Home& h, std::function<QCoro::Task<>()> f) {
  // h is the timer's context, so the call is dropped if the home is gone before the timer fires.
  // The delay of zero puts it into the first turn of the loop after main() has told the state, and
  // the twenty turns there give it time to open.
  QTimer::singleShot(0, &h, [f = std::move(f)] { starteAufgabe("shot", f); });
}

// Words that the settings hand out once the person confirmed it is them.
void mitWoertern(StandbildSicherheit& si) {
  si.phrase = QStringLiteral("legal winner thank year wave sausage worth useful legal winner thank yellow").split(u' ');
}

// A scene on the settings screen with one of its dialogs open over it.
std::function<void(StandbildDienste&, StandbildSicherheit&, Home&)> mitDialog(QCoro::Task<> (Einstellungen::*f)()) {
  // Only the member pointer is captured. szenenSeiten is read inside the inner function when the
  // timer fires, because at the time mitDialog() is called, while the scene list is being built,
  // there are no settings screens yet.
  return [f](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
    s.identitaet = true;
    mitWoertern(si);
    h.go(QStringLiteral("set"));
    oeffneSpaeter(h, [f] { return (szenenSeiten->*f)(); });
  };
}

// Sample devices: this one and two more, one without readable info.
std::vector<GeraetAnzeige> beispielGeraete() {
  // The own device has to stay first: the "beitrittscode" scene takes front() as its only device.
  // The times are fixed, so they don't move with the day of the run.
  return {{1, true, QStringLiteral("Laptop"), Zeit(std::chrono::seconds(1'762'000'000))},
          {4, false, QStringLiteral("Pixel 8"), Zeit(std::chrono::seconds(1'763'500'000))},
          {9, false, std::nullopt, std::nullopt}};
}

// A conversation with a bubble of every kind, receipts, reactions, a reply, a pin and a
// scheduled message.
const QString kSzenenPeer = QStringLiteral("K7QP-2M9X-4TVB-8HRS-J3NC-5WDY-6ZFM-Q2LA");

// A message of the sample conversation, `minuten` before 14:20 today.
GNachricht szenenNachricht(const StandbildGespraech& g, const char* id, const QString& body, bool eigen, int minuten,
                           GNachricht::Status status) {
  GNachricht m;
  m.id = QString::fromLatin1(id);
  m.senderId = eigen ? g.eigene : kSzenenPeer;
  m.body = body;
  m.eigen = eigen;
  // Times hang on 14:20 of the current day instead of now, so the clock times in the pictures are
  // the same in every run: 95 minutes before gives 12:45. The LL makes the product 64 bits wide.
  m.gesendetMs = QDateTime(QDate::currentDate(), QTime(14, 20)).toMSecsSinceEpoch() - minuten * 60'000LL;
  m.status = status;
  return m;
}

// Fills the conversation and chooses it through h.chatId, but doesn't open it; the caller still
// has to go to "chat". The messages are added oldest first. What belongs to a message lies in
// tables beside the list, keyed by its id or its body, so ids and bodies must agree with those
// keys.
void beispielGespraech(StandbildGespraech& g, Home& h) {
  const QString peer = kSzenenPeer;
  const std::int64_t jetzt = QDateTime(QDate::currentDate(), QTime(14, 20)).toMSecsSinceEpoch();
  auto n = [&](const char* id, const QString& body, bool eigen, int minuten, GNachricht::Status status) {
    return szenenNachricht(g, id, body, eigen, minuten, status);
  };
  using S = GNachricht::Status;
  QList<GNachricht> v;
  v << n("1", QStringLiteral("Hi! Are we still on for *Saturday*?"), false, 95, S::read);
  v << n("2", QStringLiteral("Yes. I booked the `10:30` ferry."), true, 90, S::read);
  GNachricht angeheftet = n("3", QStringLiteral("Meeting point: north pier, gate B"), false, 80, S::read);
  // Pinned at 13:10, ten minutes after the message itself was sent at 13:00.
  angeheftet.angeheftetMs = jetzt - 70 * 60'000LL;
  v << angeheftet;
  GNachricht antwort = n("4", QStringLiteral("Perfect, I'll bring ||the surprise||."), true, 60, S::delivered);
  // Refers to the pinned message above by its id, so the quoted message is in the same
  // conversation.
  antwort.antwortAuf = QStringLiteral("3");
  antwort.bearbeitet = true;
  v << antwort;
  GNachricht anhang = n("5", QStringLiteral("ferry-tickets.pdf"), false, 45, S::read);
  anhang.art = GNachricht::Art::anhang;
  anhang.ueberNaehe = true;
  v << anhang;
  GNachricht umfrage = n("6", QStringLiteral("umfrage"), false, 40, S::read);
  umfrage.art = GNachricht::Art::umfrage;
  umfrage.sternMs = jetzt;
  v << umfrage;
  // A poll is found by the body of its message, here "umfrage", in both umfragen and
  // umfrageInhalte. The votes further down are keyed by the message's id, "6", instead; mixing up
  // the two gives a poll without question or votes.
  g.umfragen.insert(QStringLiteral("umfrage"), QStringLiteral("Lunch on the boat?"));
  g.umfrageInhalte.insert(
      QStringLiteral("umfrage"),
      GUmfrage{QStringLiteral("Lunch on the boat?"), {QStringLiteral("Yes"), QStringLiteral("No")}, false});
  // Votes name options by their index: the peer chose 0, which is "Yes".
  g.stimmen_.insert(QStringLiteral("6"), {{peer, {0}}});
  GNachricht weg = n("7", QStringLiteral("oops"), true, 30, S::read);
  weg.widerrufen = true;
  v << weg;
  v << n("8", QStringLiteral("Sent it twice, sorry"), true, 20, S::sent);
  v << n("9", QStringLiteral("No signal here, trying again"), true, 5, S::failed);
  GNachricht geplant = n("10", QStringLiteral("Good morning! Ferry leaves in an hour."), true, 0, S::sending);
  // 18 hours after 14:20 is 08:20 on the next day, so the message is still waiting in every run.
  // Its minuten is 0, which also makes it the last in the list.
  geplant.faelligMs = jetzt + 18 * 3600'000LL;
  v << geplant;
  g.verlauf.insert(peer, v);
  g.reaktionen.insert(QStringLiteral("2"), {{peer, QStringLiteral("👍")}});
  // Three senders and two different signs, one of them used twice and once by the own side. This
  // covers equal reactions, different ones and the own one on a single message.
  g.reaktionen.insert(QStringLiteral("3"), {{peer, QStringLiteral("❤️")},
                                            {g.eigene, QStringLiteral("❤️")},
                                            {QStringLiteral("x"), QStringLiteral("😂")}});
  g.frist.insert(peer, 86400);
  g.kontakte_ << GKontakt{peer, 86400, true};
  g.e.naheAn = true;
  // Must be the key under which verlauf holds the list, or the view opens a conversation without
  // messages.
  h.chatId = peer;
}

// The group state of the scene being rendered.
StandbildGruppen* szenenGruppen = nullptr;

// A small landscape as PNG bytes, for previews and the viewer.
QByteArray probeBild() {
  QImage bild(480, 320, QImage::Format_RGB32);
  QPainter m(&bild);
  QLinearGradient himmel(0, 0, 0, 320);
  himmel.setColorAt(0, QColor(0x6f, 0xa8, 0xdc));
  himmel.setColorAt(1, QColor(0xf4, 0xc9, 0x8a));
  m.fillRect(bild.rect(), himmel);
  m.setBrush(QColor(0x2f, 0x4f, 0x3a));
  m.setPen(Qt::NoPen);
  // The centre lies below the lower edge of the picture at 320, so only the top of the ellipse
  // shows as a hill: 360 - 120 puts its crest at y = 240. The second one peaks at 380 - 130 = 250
  // and is drawn over the first.
  m.drawEllipse(QPointF(120, 360), 260, 120);
  m.setBrush(QColor(0x24, 0x3b, 0x2c));
  m.drawEllipse(QPointF(400, 380), 240, 130);
  // Ends the painting before the image is read for saving; the painter would otherwise stay active
  // on it until the function returns.
  m.end();
  QByteArray bytes;
  QBuffer puffer(&bytes);
  puffer.open(QIODevice::WriteOnly);
  // The format is named because a buffer has no file name whose suffix could tell it. The buffer
  // writes straight into bytes.
  bild.save(&puffer, "PNG");
  return bytes;
}

// A conversation of attachments in every state, a voice message, view-once attachments
// and a running upload.
void beispielAnhaenge(StandbildGespraech& g, Home& h) {
  const QString peer = QStringLiteral("K7QP-2M9X-4TVB-8HRS-J3NC-5WDY-6ZFM-Q2LA");
  const std::int64_t jetzt = QDateTime(QDate::currentDate(), QTime(14, 20)).toMSecsSinceEpoch();
  using Z = GAnhang::Zustand;
  // Counts down inside n(): every call takes five minutes off before it uses the value. The first
  // attachment is thus sent 55 minutes before 14:20, at 13:25, and the eighth at 14:00. The order
  // of the calls sets the times, so a line added in between moves all later ones.
  int minuten = 60;
  auto n = [&](const char* id, const QString& name, bool eigen, Z z, std::int64_t groesse, bool einmal = false) {
    GNachricht m;
    m.id = QString::fromLatin1(id);
    m.senderId = eigen ? g.eigene : peer;
    m.body = name;
    m.art = GNachricht::Art::anhang;
    m.eigen = eigen;
    m.gesendetMs = jetzt - (minuten -= 5) * 60'000LL;
    m.status = GNachricht::Status::read;
    GAnhang a{m.id, name, groesse, z, std::nullopt, einmal};
    // Only an attachment that is there has a path. The path is made up from the id; the preview of
    // "a1" comes from the bytes in g.vorschau below.
    if (z == Z::da) a.pfad = QStringLiteral("/daten/") + m.id;
    // The message and its attachment share the id. n() stores the attachment as a side effect and
    // returns only the message, so its result still has to go into the list.
    g.anhaenge.insert(m.id, a);
    return m;
  };
  QList<GNachricht> v;
  v << n("a1", QStringLiteral("harbour.jpg"), false, Z::da, 482'113);
  v << n("a2", QStringLiteral("ferry-tickets.pdf"), false, Z::angekuendigt, 1'532'044);
  v << n("a3", QStringLiteral("route.gpx"), false, Z::laedt, 8'400'000);
  // Keyed by the id of the loading attachment, with the same total as its size: 5.1 of 8.4 million
  // bytes, about 61 percent.
  g.fortschritte.insert(QStringLiteral("a3"), GFortschritt{5'100'000, 8'400'000});
  v << n("a4", QStringLiteral("Sprachnachricht-20261215-103000.m4a"), false, Z::da, 93'000);
  v << n("a5", QStringLiteral("old-scan.tiff"), false, Z::gescheitert, 12'000'000);
  v << n("a6", QStringLiteral("archive.tar.gz"), false, Z::weg, 240'000'000);
  v << n("a7", QStringLiteral("secret.jpg"), false, Z::angekuendigt, 300'000, true);
  v << n("a8", QStringLiteral("me.jpg"), true, Z::da, 300'000, true);
  g.verlauf.insert(peer, v);
  g.vorschau.insert(QStringLiteral("a1"), probeBild());
  g.anhangChat_ = peer;
  g.anhangLaeuft_ = QStringLiteral("up");
  g.anhangName_ = QStringLiteral("holiday-video.mp4");
  // The upload has no message of its own. The key "up" from anhangLaeuft_ links it to its
  // progress: 22,020,096 of 52,428,800 bytes is exactly 42 percent.
  g.fortschritte.insert(QStringLiteral("up"), GFortschritt{22'020'096, 52'428'800});
  g.kontakte_ << GKontakt{peer, std::nullopt, true};
  h.chatId = peer;
}

StandbildWallet* szenenWallet = nullptr;

// A signet wallet with a balance, a pending amount and some history.
void beispielWallet(StandbildWallet& w) {
  w.netz = wallet::BitcoinNetz::signet;
  wallet::WalletStand s;
  s.bestaetigt = 1'234'500;
  s.unbestaetigt = 150'000;
  s.empfangsAdresse = QStringLiteral("tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx");
  // Five past nine local time today, turned into UTC as the bookings carry it. The older booking
  // lies three days before it, so the history spans more than one day.
  const QDateTime heute = QDateTime(QDate::currentDate(), QTime(9, 5)).toUTC();
  // The pending booking: no height and no time, and its amount is the same 150,000 as unbestaetigt
  // above.
  s.buchungen.push_back({QStringLiteral("9f2c4e7a1b3d5f60718293a4b5c6d7e8f9012345678901234567890abcdef012"), 150'000,
                         false, std::nullopt, std::nullopt});
  s.buchungen.push_back(
      {QStringLiteral("4b8e2a6c0d1f3e5a7c9b1d3f5e7a9c0b2d4f6e8a0c2e4a6c8e0a2c4e6a8c0e2a"), -250'000, true, 120, heute});
  s.buchungen.push_back({QStringLiteral("0a1b2c3d4e5f60718293a4b5c6d7e8f9a0b1c2d3e4f5061728394a5b6c7d8e9f"), 1'334'500,
                         true, 101, heute.addDays(-3)});
  w.stand = s;
  // Stands in for building a transaction. When no amount is given it answers with 1,000,000, so a
  // caller without an amount still gets a complete result.
  w.beiBaue = [](std::optional<std::int64_t> b, const QString&, double rate) {
    wallet::GebauteZahlung z;
    z.betrag = b.value_or(1'000'000);
    z.vbytes = 141;
    // Rounds the fee up to whole units by adding 0.999 before the cut. At a rate of 2.5 this is
    // 352.5 + 0.999 = 353.499, so 353; at a rate of 2 it is 282.999, which stays 282.
    z.gebuehr = static_cast<std::int64_t>(rate * 141 + 0.999);
    z.txid = QString(64, u'a');
    return z;
  };
}

// A conversation with payment requests and a receipt.
void zahlungsGespraech(StandbildGespraech& g, StandbildWallet& w, Home& h) {
  const QString peer = kSzenenPeer;
  auto n = [&](const char* id, const QString& body, bool eigen, int minuten, GNachricht::Art art) {
    GNachricht m = szenenNachricht(g, id, body, eigen, minuten, GNachricht::Status::read);
    m.art = art;
    return m;
  };
  // The sample values have to pass pruefe(): the request is dereferenced below without a look at
  // whether there is one. The same goes for the receipt.
  const auto anfrage =
      Zahlungsanfrage::pruefe(Waehrung::bitcoin, QStringLiteral("tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx"),
                              QStringLiteral("signet"), QStringLiteral("0.0015"), QStringLiteral("Ferry tickets"))
          .anfrage();
  // Belongs to the request: it names the message "z1", and its 150,000 is the 0.0015 bitcoin asked
  // for, at 100,000,000 units to the coin. The transaction id is that of the pending booking in
  // beispielWallet(), so conversation and wallet tell one story.
  const auto beleg = Zahlungsbeleg::baue(
      {QStringLiteral("tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx"), QStringLiteral("z1"), 150'000,
       QStringLiteral("signet"), QStringLiteral("9f2c4e7a1b3d5f60718293a4b5c6d7e8f9012345678901234567890abcdef012")});
  QList<GNachricht> v;
  v << n("1", QStringLiteral("Can you send me your share for the tickets?"), false, 30, GNachricht::Art::text);
  v << n("z1", anfrage->alsJson(), false, 28, GNachricht::Art::zahlung);
  v << n("b1", beleg->alsJson(), true, 20, GNachricht::Art::zahlungsbeleg);
  g.verlauf.insert(peer, v);
  // The wallet service keeps a history of its own, so the same list goes into both services.
  // Filling only one would leave the other without the request the receipt refers to.
  w.verlauf.insert(peer, v);
  w.zahlbar << QStringLiteral("z1");
  g.kontakte_ << GKontakt{peer, std::nullopt, true};
  h.chatId = peer;
}

// A group conversation with polls and votes.
void beispielGruppe(StandbildGespraech& g, StandbildGruppen& gr, Home& h) {
  const QString a = QStringLiteral("k7qp2m9x4tvb8hrsj3nc5wdy6zfmq2lak7qp2m9x4tvb8hrsj3nc5wdy");
  const QString b = QStringLiteral("q4rt7hbn2m9xk7qp4tvb8hrsj3nc5wdy6zfmq2lak7qp2m9x4tvbpoll");
  const QString c = QStringLiteral("zzmw3nc5wdy6zfmq2lak7qp2m9x4tvb8hrsj3nc5wdy6zfmq2lak7qpv");
  // The conversation service and the group service both get this same group, the own address
  // included. Its id is also the key of the history and what h.chatId is set to at the end.
  const GGruppe gruppe{QStringLiteral("g:crew"), QStringLiteral("Ferry crew"), true, g.eigene, {g.eigene, a, b, c}};
  g.gruppen = {gruppe};
  gr.gruppen = {gruppe};
  gr.eigene = g.eigene;
  gr.kontakte = {a, b, c, QStringLiteral("m2m2x4tvb8hrsj3nc5wdy6zfmq2lak7qp2m9x4tvb8hrsj3nc5wdy6z")};
  gr.verteiler = {GVerteiler{QStringLiteral("v-1"), QStringLiteral("Family"), {a, b, c}}};
  // Message "p3" has reached a and c but not b, so the delivery sheet has members of both kinds to
  // show.
  gr.zugestellt.insert(QStringLiteral("p3"), {a, c});
  const std::int64_t jetzt = QDateTime(QDate::currentDate(), QTime(14, 20)).toMSecsSinceEpoch();
  auto n = [&](const char* id, const QString& body, const QString& von, int minuten, GNachricht::Art art) {
    GNachricht m;
    m.id = QString::fromLatin1(id);
    m.senderId = von;
    m.body = body;
    m.art = art;
    // Follows from the sender here, so a message can't be marked as own while it names someone
    // else.
    m.eigen = von == g.eigene;
    m.gesendetMs = jetzt - minuten * 60'000LL;
    m.status = GNachricht::Status::delivered;
    return m;
  };
  QList<GNachricht> v;
  v << n("p1", QStringLiteral("Who is in for Saturday? @K7QP…4WDY"), b, 50, GNachricht::Art::text);
  // The body is the key of the poll in umfrageInhalte, while the votes use the message id "p2".
  v << n("p2", QStringLiteral("U1"), a, 40, GNachricht::Art::umfrage);
  v << n("p3", QStringLiteral("U2"), g.eigene, 20, GNachricht::Art::umfrage);
  g.umfrageInhalte.insert(QStringLiteral("U1"),
                          GUmfrage{QStringLiteral("Which ferry?"),
                                   {QStringLiteral("08:10"), QStringLiteral("10:30"), QStringLiteral("13:45")},
                                   false});
  g.umfrageInhalte.insert(QStringLiteral("U2"),
                          GUmfrage{QStringLiteral("What do we bring?"),
                                   {QStringLiteral("Sandwiches"), QStringLiteral("Fruit"), QStringLiteral("Coffee")},
                                   true});
  // Counted by option index: "10:30" has two votes, "08:10" has one and "13:45" has none. So the
  // result shows a lead, a minority and an empty option.
  g.stimmen_.insert(QStringLiteral("p2"), {{a, {1}}, {b, {1}}, {g.eigene, {0}}});
  // In this poll, whose flag is true, voters may hold several indices at once. Option 2 gets three
  // votes, option 0 two and option 1 one, while member b hasn't voted.
  g.stimmen_.insert(QStringLiteral("p3"), {{a, {0, 2}}, {c, {2}}, {g.eigene, {0, 1, 2}}});
  g.verlauf.insert(gruppe.id, v);
  h.chatId = gruppe.id;
}

// Like anhaengeBeispiel() and gruppenBeispiel() below, this gives a sample the signature
// gespraechSzene() takes, a plain function of the home. The global is dereferenced inside the
// call, when main() has set it for the running scene.
void gespraechBeispiel(Home& h) { beispielGespraech(*szenenGespraech, h); }

// The sample conversation with its encryption sheet open and the safety number there.
void verschluesselungSzene(StandbildDienste& s, StandbildSicherheit&, Home& h) {
  // Shared by two scenes that differ only in height. The sheet and the number are set without
  // asking for a rebuild here; main() tells the state directly after this function.
  s.identitaet = true;
  beispielGespraech(*szenenGespraech, h);
  h.go(QStringLiteral("chat"));
  h.blattOffen = true;
  h.pruefnummer = QStringLiteral("305917482263014857720193846502917364018273645091827364501928");
}

// The sample conversation after 10,000 earlier messages of varying length, some starred
// and some with reactions.
void langesBeispiel(Home& h) {
  StandbildGespraech& g = *szenenGespraech;
  // Runs first because it chooses the chat and fills the side tables. Its ten messages are then
  // put behind the long list, which replaces the history under the same key.
  beispielGespraech(g, h);
  QList<GNachricht> v;
  for (int i = 0; i < 10'000; ++i) {
    const QString id = QStringLiteral("alt%1").arg(i);
    // The id is left empty and set below, because szenenNachricht() takes a C string while this id
    // is put together at run time.
    GNachricht m = szenenNachricht(
        g, "", QStringLiteral("Message %1. ").arg(i) + QStringLiteral("Shall we meet at the pier? ").repeated(i % 4),
        i % 3 == 0, 100 + (10'000 - i), GNachricht::Status::read);
    m.id = id;
    if (i % 7 == 0) m.sternMs = m.gesendetMs;
    if (i % 5 == 0) g.reaktionen.insert(id, {{kSzenenPeer, QStringLiteral("👍")}});
    v << m;
  }
  // Appended last so that the list stays in order of time; the read comes before the insert below,
  // which overwrites this entry.
  v << g.verlauf.value(*h.chatId);
  g.verlauf.insert(*h.chatId, v);
}
void anhaengeBeispiel(Home& h) { beispielAnhaenge(*szenenGespraech, h); }
void gruppenBeispiel(Home& h) { beispielGruppe(*szenenGespraech, *szenenGruppen, h); }

// A scene of the conversation view over a sample, with a route opened once it stands.
Szene gespraechSzene(const char* name, QSize groesse, void (*beispiel)(Home&), std::function<void(Home&)> oben = {}) {
  // The sample is laid before the route changes, so the view opens on a chosen chat with its
  // messages in place. What oben opens waits for a zero timer, since telling the state afterwards
  // tidies overlays away. Without oben no timer is set.
  return {name, groesse, [beispiel, oben](StandbildDienste& s, StandbildSicherheit&, Home& h) {
            s.identitaet = true;
            beispiel(h);
            h.go(QStringLiteral("chat"));
            if (oben) QTimer::singleShot(0, &h, [&h, oben] { oben(h); });
          }};
}

// The sample conversation with a long text that has just arrived, `ms` after it came.
Szene entschluesselnSzene(const char* name, std::int64_t ms) {
  Szene szene = gespraechSzene(name, {420, 860}, [](Home& h) {
    beispielGespraech(*szenenGespraech, h);
    GNachricht neu = szenenNachricht(*szenenGespraech, "neu",
                                     QStringLiteral("The ferry is late, the harbour office says about forty minutes. "
                                                    "Grab a coffee, I'll wait at gate B."),
                                     false, 0, GNachricht::Status::read);
    // Uses the chat that beispielGespraech() has just chosen, so that call must come first. The id
    // also goes into neu, the one thing that sets this message apart from the rest of the history.
    szenenGespraech->verlauf[*h.chatId] << neu;
    szenenGespraech->neu.insert(neu.id);
  });
  // Makes main() switch motion on and drive the scene by a manual clock. 400 ms become 20 frames
  // of 20 ms each and 1500 ms become 75, so the picture catches the same moment in every run.
  szene.bewegtMs = ms;
  return szene;
}

// The wallet page over the settings tab, with the sample wallet or without any.
void zeigeWallet(StandbildDienste& s, Home& h, bool mitWallet) {
  s.identitaet = true;
  // Without the sample the wallet has no stand, and the page is opened in the state before a
  // wallet is set up.
  if (mitWallet) beispielWallet(*szenenWallet);
  s.melde();
  h.go(QStringLiteral("set"));
  // Opened directly and not from a timer, so the page is already up when main() tells the state
  // afterwards and has to stand through that.
  walletVon(h)->oeffneWallet();
}

// The own ID with the devices' dialog open over it.
Szene geraeteSzene(const char* name) {
  return {name, {420, 960}, [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
            s.identitaet = true;
            si.adresse = probeAdresse(0);
            si.geraeteliste = 3;
            szenenEinstellungen->geraete = beispielGeraete();
            szenenEinstellungen->verschweigt = true;
            h.go(QStringLiteral("id"));
            // The home is looked through for the screens object that registriereSicherheit() hung
            // into it, so this works only after the registration in main().
            QTimer::singleShot(0, &h, [&h] { h.findChild<Sicherheit*>()->zeigeGeraete(); });
          }};
}

// The protection screen with one of its set-up sheets open, and the message the sheet shows.
Szene einrichtSzene(const char* name, const char* blatt, std::function<std::optional<QString>(Home&)> meldung = {}) {
  return {name, {420, 960}, [blatt, meldung](StandbildDienste& s, StandbildSicherheit&, Home& h) {
            s.identitaet = true;
            s.melde();
            h.go(QStringLiteral("secure"));
            h.modal = QString::fromLatin1(blatt);
            // A function instead of a text, because the scene list is written before there is a
            // home whose language could be asked. It runs here, after the view took the language,
            // and the result may be empty.
            if (meldung) h.modalMeldung = meldung(h);
            h.baue();
          }};
}

// The security key's answer that a PIN was wrong, with two tries left.
QString falscherPin(Home& h) { return fehlerText(h, std::make_exception_ptr(PinFalschException(2))); }

// The recovery words' dialog over a screen, opened once the state has been told.
Szene woerterSzene(const char* name, const char* bildschirm, std::function<void(StandbildSicherheit&)> dazu = {}) {
  return {name, {420, 860}, [bildschirm, dazu](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
            s.identitaet = true;
            mitWoertern(si);
            // Changes the security state before the route opens and long before the dialog does,
            // so the dialog already sees the factors that decide what it asks first.
            if (dazu) dazu(si);
            h.go(QString::fromLatin1(bildschirm));
            QTimer::singleShot(
                0, &h, [&h] { starteAufgabe("shot", [&h] { return h.findChild<Sicherheit*>()->zeigeWoerter(); }); });
          }};
}

// The settings and own-ID screens rebuild on this: a new address, another device in the list.
void andereIdentitaet(StandbildDienste& s, StandbildSicherheit& si, Home&) {
  si.adresse = probeAdresse(5);
  // Always a change, whatever the scene had set: a list of 3 becomes 4, and without a list 1 is
  // assumed and it becomes 2. An equal value would give nothing to rebuild for.
  si.geraeteliste = si.geraeteliste.value_or(1) + 1;
  s.melde();
}

// Draws the laid-out home at any scale without laying it out again: the image gets more pixels,
// and its device pixel ratio keeps the painting in logical units. A home of 420 by 860 at scale 2
// gives 840 by 1720 pixels. The folder must exist; a failed write comes back as false.
bool speichere(Home& home, const QString& datei, double skala) {
  QImage bild(home.size() * skala, QImage::Format_ARGB32_Premultiplied);
  bild.setDevicePixelRatio(skala);
  // A new QImage holds undefined pixels, so it is cleared before anything is painted on it.
  bild.fill(Qt::transparent);
  home.render(&bild);
  return bild.save(datei);
}

// What a scene is known to show wrong, mended elsewhere: the check expects these failures
// (by object name, with the reason) until the entry is taken out.
const QMap<QString, QList<test::SichtAusnahme>>& bekannteFehler() {
  // Keyed by scene name, one list each. A scene without an entry gets an empty list from value(),
  // so nothing is excused for it. What matches an entry is printed as expected and doesn't count
  // towards the exit code.
  static const QMap<QString, QList<test::SichtAusnahme>> liste{};
  return liste;
}

// Empty texts and unset numbers mean no restriction: every scene, every theme, both scales, each
// scene's own width.
struct Optionen {
  QString ziel;
  QString sprache = QStringLiteral("de");
  QString nur;                  // scenes whose names begin with it
  QString thema;                // one theme only
  std::optional<double> skala;  // one scale only
  std::optional<int> breite;    // every scene at this width
  bool pruefen = false;
};

// Used as a format string with exactly one argument, the program's name for %s. A percent sign
// added to the text has to be doubled.
const char* const kHilfe =
    "usage: %s [options] OUTPUT_DIR [de|en [SCENE_PREFIX]]\n"
    "Renders every scene of the home view to OUTPUT_DIR/<theme>/<scene>@<scale>x.png.\n"
    "  --theme ID      only this theme (e.g. papier, nocturne)\n"
    "  --scale N       only this scale (1 or 2)\n"
    "  --scene PREFIX  only the scenes whose names begin with PREFIX\n"
    "  --lang de|en    the language (default de)\n"
    "  --width N       every scene at this width, at its own height\n"
    "  --check         check what a person sees in each scene instead of rendering it;\n"
    "                  failures are listed with a picture in OUTPUT_DIR and exit 1\n"
    "  --help          this text\n";

// Reads the options; an empty output folder after it means the usage was wrong.
std::optional<Optionen> leseOptionen(int argc, char** argv, bool& hilfe) {
  Optionen o;
  // Collects the arguments without a dash; their position gives them their meaning once all
  // options are read, so options may stand before, between or after them.
  QStringList frei;
  for (int i = 1; i < argc; ++i) {
    const QString a = QString::fromLocal8Bit(argv[i]);
    // Moves i on to the value, so the loop doesn't read it a second time as an argument of its
    // own. In "--scale 2 out" the 2 is used up here and "out" is the first free argument. At the
    // end of the line there is no value, and the caller gives up.
    const auto wert = [&]() -> std::optional<QString> {
      if (i + 1 >= argc) return std::nullopt;
      return QString::fromLocal8Bit(argv[++i]);
    };
    if (a == QLatin1StringView("--help") || a == QLatin1StringView("-h")) {
      // Asking for help and a wrong usage both return nothing; this flag is what tells them apart.
      // main() then prints the same text to stdout with exit code 0, or to stderr with 2.
      hilfe = true;
      return std::nullopt;
    }
    if (a == QLatin1StringView("--check")) {
      o.pruefen = true;
    } else if (a == QLatin1StringView("--theme") || a == QLatin1StringView("--scene") ||
               a == QLatin1StringView("--lang") || a == QLatin1StringView("--scale") ||
               a == QLatin1StringView("--width")) {
      const auto w = wert();
      if (!w) return std::nullopt;
      bool zahl = true;
      if (a == QLatin1StringView("--theme")) o.thema = *w;
      if (a == QLatin1StringView("--scene")) o.nur = *w;
      if (a == QLatin1StringView("--lang")) o.sprache = *w;
      if (a == QLatin1StringView("--scale")) o.skala = w->toDouble(&zahl);
      if (a == QLatin1StringView("--width")) o.breite = w->toInt(&zahl);
      if (!zahl) return std::nullopt;
    } else if (a.startsWith(u'-')) {
      // An unknown option is refused instead of being taken for the output folder.
      return std::nullopt;
    } else {
      frei << a;
    }
  }
  // The folder is required; language and scene prefix may follow it, and a fourth free argument is
  // an error.
  if (frei.isEmpty() || frei.size() > 3) return std::nullopt;
  o.ziel = frei[0];
  // The free arguments are applied after the options and win over them: "--lang en out de" runs in
  // German.
  if (frei.size() > 1) o.sprache = frei[1];
  if (frei.size() > 2) o.nur = frei[2];
  return o;
}

}  // namespace

// Returns 2 for a wrong usage, 1 when a picture couldn't be written or the check failed, and
// otherwise 0. Problems within a scene are counted and the loop goes on, so one run reports them
// all.
int main(int argc, char** argv) {
  bool hilfe = false;
  const std::optional<Optionen> optionen = leseOptionen(argc, argv, hilfe);
  if (!optionen) {
    std::fprintf(hilfe ? stdout : stderr, kHilfe, argv[0]);
    return hilfe ? 0 : 2;
  }
  // Must come before the QApplication, which picks its platform plugin while it is constructed.
  // The same holds for the scale factor below.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The check at scale 2 lays out as a screen of that scale does.
  if (optionen->pruefen && optionen->skala) qputenv("QT_SCALE_FACTOR", QByteArray::number(*optionen->skala));
  QApplication app(argc, argv);
  const QDir ziel(optionen->ziel);
  const QString sprache = optionen->sprache;
  const QString nur = optionen->nur;
  schriften::lade();
  bewegung::setzeAus(true);  // stills: every switch lands at once
  app_thema::folgeAnzeigeThema(app);

  // Building the list runs none of the scene functions, it only stores them; they are called in
  // the loop below, once per theme. An entry gives name, size, stelle and, for the chat list,
  // chats. The order here is the order of the run.
  const QList<Szene> szenen{
      {"onboard",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit&, Home& h) { h.go(QStringLiteral("onboard")); }},
      {"onboard-breit",
       {1000, 760},
       [](StandbildDienste&, StandbildSicherheit&, Home& h) { h.go(QStringLiteral("onboard")); }},
      {"creating",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit&, Home& h) { h.go(QStringLiteral("creating")); }},
      {"onboard-abgemeldet",
       {420, 1000},
       [](StandbildDienste&, StandbildSicherheit& si, Home& h) {
         si.abgemeldet_ = true;
         si.abmelder = QStringLiteral("Laptop");
         h.geloescht = true;
         h.go(QStringLiteral("onboard"));
       }},
      {"phrase",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit& si, Home& h) {
         si.phrase = QStringLiteral(
                         "abandon ability able about above absent absorb abstract absurd abuse access "
                         "accident")
                         .split(u' ');
         h.woerterKopiert = true;
         h.go(QStringLiteral("phrase"));
       }},
      {"restore",
       {420, 1100},
       [](StandbildDienste&, StandbildSicherheit&, Home& h) {
         // The misspelt "abuot" belongs to the picture: the message on the next line is set by
         // hand and not by looking up the words, so the text has to contain the unknown word it
         // speaks of.
         h.woerterEingabe->setPlainText(QStringLiteral("abandon ability able abuot above absent absorb"));
         h.wiederherstellFehler = h.t(QStringLiteral("restoreUnknownWord"));
         h.go(QStringLiteral("restore"));
       }},
      {"gesperrt-alle",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
         // Three factors and the password together put every way to unlock on the screen at once.
         // The failure message is set after the first telling and is picked up by the one in
         // main().
         si.faktoren = {UnlockFactorKind::biometric, UnlockFactorKind::deviceCredential, UnlockFactorKind::hardwareKey};
         si.passwort = true;
         s.identitaet = true;
         s.gesperrt_ = true;
         s.melde();
         h.modalMeldung = h.t(QStringLiteral("unlockFailed"));
       }},
      {"gesperrt-passwort",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
         si.passwort = true;
         s.identitaet = true;
         s.gesperrt_ = true;
         s.melde();
         // The question lies over the lock screen, so it waits for the state to be told; opened
         // here directly it would be tidied away.
         QTimer::singleShot(0, &h, [&h] { h.findChild<Sicherheit*>()->fragePasswort(); });
       }},
      {"chats-zwei-spalten",
       {1100, 720},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         s.melde();
         h.go(QStringLiteral("chats"));
       }},
      {"set-telefon",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         s.melde();
         h.go(QStringLiteral("set"));
       }},
      {"chats-leer",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit&, Home&) {},
       [](StandbildChatliste& c) { c.eigeneAdresse_ = probeAdresse(0); }},
      {"chats-drei",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit&, Home&) {},
       [](StandbildChatliste& c) { chatsMit(c, 3); }},
      {"chats-200",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit&, Home&) {},
       [](StandbildChatliste& c) { chatsMit(c, 200); }},
      {"chats-200-breit",
       {1100, 720},
       [](StandbildDienste&, StandbildSicherheit&, Home&) {},
       [](StandbildChatliste& c) { chatsMit(c, 200); }},
      {"chats-karten",
       {420, 1100},
       [](StandbildDienste&, StandbildSicherheit&, Home&) {},
       [](StandbildChatliste& c) {
         chatsMit(c, 1);
         // Both requests go to the front, so number 51 ends up above number 50. The numbers lie
         // outside those chatsMit() hands out here, so no address appears twice.
         c.kontakte_.insert(c.kontakte_.begin(), {probeAdresse(50), ListenKontakt::Stand::anfrageAus});
         c.kontakte_.insert(c.kontakte_.begin(), {probeAdresse(51), ListenKontakt::Stand::anfrageEin});
         c.updateHinweis_ = QStringLiteral("2.2.0");
         c.wiederhergestelltUnbekannt_ = true;
         c.verbindung_ = ListenVerbindung::fehler;
         c.gruppen_ = {{QStringLiteral("g1"), QStringLiteral("Lesekreis"), 4, false, true, false}};
       }},
      {"chats-suche",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit&, Home& h) { h.suchEingabe->setText(QStringLiteral("station")); },
       [](StandbildChatliste& c) {
         chatsMit(c, 3);
         // The search text stands in two places, the service here and the input field above, and
         // both must agree. Nothing is searched: the hits below are written by hand and contain
         // the word.
         c.suchText_ = QStringLiteral("station");
         c.gruppen_ = {{QStringLiteral("g1"), QStringLiteral("Lesekreis"), 4}};
         // The second hit is in the chat with the own address, which chatsMit() has set; that call
         // has to come before this line. The first hit belongs to the group "g1" above, so its
         // chat can be named.
         c.suchTreffer_ = {probeNachricht(QStringLiteral("g1"), 1, QStringLiteral("Meet at the station at 8?")),
                           probeNachricht(c.eigeneAdresse_, 2,
                                          QStringLiteral("station: platform 4, the long "
                                                         "train, second car from the front"))};
       }},
      {"add-ergebnis",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit&, Home& h) {
         h.go(QStringLiteral("add"));
         h.adressEingabe->setPlainText(probeAdresse(7).toUpper());
         // The outcome is set directly on the chat list's view object, since nothing is really
         // added here, and baue() then rebuilds the screen with it.
         h.findChild<Chatliste*>()->hinzugefuegt = ListenHinzugefuegt::wartet;
         h.baue();
       },
       [](StandbildChatliste& c) { c.eigeneAdresse_ = probeAdresse(0); }},
      {"add-ungueltig",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit&, Home& h) {
         h.go(QStringLiteral("add"));
         // Far shorter than the 56 characters of a sample address. The error itself is set by hand
         // as a text key in the service below.
         h.adressEingabe->setPlainText(QStringLiteral("b3xk-7qmd"));
       },
       [](StandbildChatliste& c) { c.fehler_ = QStringLiteral("adresseUngueltig"); }},
      {"gesperrt",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home&) {
         s.identitaet = true;
         s.gesperrt_ = true;
         s.melde();
       }},
      {"schluesselspeicher",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home&) {
         s.bereit_ = false;
         s.speicherFehlt = true;
         s.melde();
       }},
      {"gespraech",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         beispielGespraech(*szenenGespraech, h);
         h.go(QStringLiteral("chat"));
       }},
      {"gespraech-antwort",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         beispielGespraech(*szenenGespraech, h);
         // "2" is the id of an own message in the sample conversation, so the sample has to be
         // filled for the quote to have something to show.
         h.antwortAuf = QStringLiteral("2");
         h.eingabe->setPlainText(QStringLiteral("See you at the pier"));
         szenenGespraech->fehler_ = QStringLiteral("zuLang");
         h.go(QStringLiteral("chat"));
       }},
      {"gespraech-breit",
       {1100, 760},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         beispielGespraech(*szenenGespraech, h);
         h.go(QStringLiteral("chat"));
       }},
      {"verschluesselung", {420, 860}, verschluesselungSzene},
      // The default window's height: the sheet is taller and scrolls.
      {"verschluesselung-niedrig", {420, 640}, verschluesselungSzene},
      {"verschluesselung-entfernen",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         beispielGespraech(*szenenGespraech, h);
         h.go(QStringLiteral("chat"));
         h.blattOffen = true;
         h.baue();
         // Routes are pushed once the state has been told, which tidies overlays away.
         QTimer::singleShot(0, &h, [&h] {
           starteAufgabe("shot", [&h] { return gespraech::entferneOffenenKontakt(h, *szenenGespraech); });
         });
       }},
      {"gespraech-senden-bereit",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         beispielGespraech(*szenenGespraech, h);
         h.eingabe->setPlainText(QStringLiteral("On my way"));
         h.go(QStringLiteral("chat"));
       }},
      gespraechSzene("gespraech-lang", {420, 860}, langesBeispiel),
      // Scrolled up by a thousand pages: rows come in above and below the sight.
      gespraechSzene("gespraech-lang-mitte", {420, 860}, langesBeispiel,
                     [](Home& h) {
                       // After the view's own jump to the end, which the scene's last rebuild
                       // queues behind this.
                       QTimer::singleShot(0, &h, [&h] {
                         // Hands out all waiting layout requests now, so the scroll bar has its
                         // full range before the first page step.
                         QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                         // Earlier builds of the view wait hidden for their deletion.
                         for (auto* flaeche : h.findChildren<QScrollArea*>(QStringLiteral("nachrichten"))) {
                           if (!flaeche->isVisible()) continue;
                           // A turn of the loop between two presses, as between a person's, in
                           // which the rows the list let go of are deleted: all thousand pages in
                           // one turn leave thousands of events waiting, and Qt compares every
                           // event posted meanwhile with each of them (the scene took 20 s).
                           for (int i = 0; i < 1000; ++i) {
                             flaeche->verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);
                             QCoreApplication::processEvents();
                             // deleteLater() objects aren't reached by processEvents() when it is
                             // called in a loop of one's own; naming the event type has them
                             // deleted at this point.
                             QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                           }
                         }
                       });
                     }),
      gespraechSzene("anhaenge", {420, 1300}, anhaengeBeispiel),
      gespraechSzene("anhaenge-vorbereitung", {420, 860},
                     [](Home& h) {
                       // Same running upload as in beispielAnhaenge(), but without an entry for
                       // "up" in fortschritte: the attachment is being prepared and there is no
                       // progress yet.
                       beispielGespraech(*szenenGespraech, h);
                       szenenGespraech->anhangChat_ = h.chatId;
                       szenenGespraech->anhangLaeuft_ = QStringLiteral("up");
                       szenenGespraech->anhangName_ =
                           QStringLiteral("a-rather-long-file-name-for-the-header-to-cut.pdf");
                     }),
      gespraechSzene("bildansicht", {420, 860}, anhaengeBeispiel,
                     [](Home& h) {
                       // "a7" is only announced in the sample, so its picture bytes are supplied
                       // here under the same id before the viewer opens.
                       szenenGespraech->bytes.insert(QStringLiteral("a7"), probeBild());
                       // A copy: the state and path set on it go to the viewer alone, while the
                       // service keeps the attachment as announced.
                       GAnhang a = *szenenGespraech->anhangZu(*h.chatId, QStringLiteral("a7"));
                       a.zustand = GAnhang::Zustand::da;
                       a.pfad = QStringLiteral("/daten/a7");
                       starteAufgabe("shot",
                                     [&h, a] { return gespraech::zeigeBild(h, *szenenGespraech, *h.chatId, a); });
                     }),
      gespraechSzene("befehle", {420, 860},
                     [](Home& h) {
                       beispielGespraech(*szenenGespraech, h);
                       h.eingabe->setPlainText(QStringLiteral("/"));
                     }),
      gespraechSzene("plus-menue", {420, 860}, gespraechBeispiel,
                     [](Home& h) { gespraech::plusMenue(h, *szenenGespraech, *h.chatId); }),
      // A text that has just arrived, while it decrypts and after.
      entschluesselnSzene("entschluesseln-mitte", 400),
      entschluesselnSzene("entschluesseln-danach", 1500),
      gespraechSzene("nachricht-menue", {420, 860}, gespraechBeispiel,
                     [](Home& h) {
                       // The first message is a text from the peer, so the menu is the one for
                       // someone else's message.
                       const GNachricht n = szenenGespraech->verlauf.value(*h.chatId).front();
                       gespraech::nachrichtMenue(h, *szenenGespraech, *h.chatId, n);
                     }),
      gespraechSzene("nachricht-menue-widerrufen", {420, 860}, gespraechBeispiel,
                     [](Home& h) {
                       for (const GNachricht& n : szenenGespraech->verlauf.value(*h.chatId)) {
                         // The sample holds one withdrawn message, so the loop opens one menu.
                         // Finding it by the flag keeps the scene right if ids change.
                         if (n.widerrufen) gespraech::nachrichtMenue(h, *szenenGespraech, *h.chatId, n);
                       }
                     }),
      gespraechSzene("umfrage", {420, 1000},
                     [](Home& h) {
                       gruppenBeispiel(h);
                       h.eingabe->setPlainText(QStringLiteral("Thanks @"));
                     }),
      gespraechSzene("umfrage-dialog", {420, 860}, gruppenBeispiel,
                     [](Home& h) {
                       starteAufgabe("shot", [&h] { return gespraech::legeUmfrageAn(h, *szenenGespraech, *h.chatId); });
                     }),
      gespraechSzene("gruppen-blatt", {420, 860}, gruppenBeispiel,
                     [](Home& h) { gruppen::gruppenBlatt(h, *szenenGruppen, *h.chatId); }),
      gespraechSzene(
          "gruppe-anlegen", {420, 860}, gruppenBeispiel,
          [](Home& h) { starteAufgabe("shot", [&h] { return gruppen::legeGruppeAnDialog(h, *szenenGruppen, {}); }); }),
      gespraechSzene("verteiler-blatt", {420, 860}, gruppenBeispiel,
                     [](Home& h) { gruppen::verteilerBlatt(h, *szenenGruppen, QStringLiteral("v-1")); }),
      gespraechSzene("zustellung", {420, 860}, gruppenBeispiel,
                     [](Home& h) {
                       starteAufgabe("shot", [&h] {
                         return gruppen::zeigeZustellung(h, *szenenGruppen, *h.chatId, QStringLiteral("p3"));
                       });
                     }),
      {"chats-gruppen",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit&, Home&) {},
       [](StandbildChatliste& c) {
         chatsMit(c, 4);
         c.gruppen_.push_back({QStringLiteral("g:crew"), QStringLiteral("Ferry crew"), 4, true, false, true, false});
         c.gruppen_.push_back({QStringLiteral("g:alt"), QStringLiteral("Old flat"), 2, false, false, false, true});
         c.verteiler_.push_back({QStringLiteral("v-1"), QStringLiteral("Family"), 3});
         // Last messages and unread counts are keyed by chat id for groups and contacts alike.
         // "g:alt" gets neither, which shows a group without an excerpt.
         c.letzte_[QStringLiteral("g:crew")] =
             probeNachricht(QStringLiteral("g:crew"), 3, QStringLiteral("See you at the pier"));
         c.ungelesen_[QStringLiteral("g:crew")] = 2;
       }},
      {"id-geraete",
       {420, 1200},
       [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
         s.identitaet = true;
         si.adresse = QStringLiteral("k7qp2m9x4tvb8hrsj3nc5wdy6zfmq2lak7qp2m9x4tvb8hrsj3nc5wdy");
         si.geraeteliste = 3;
         // Sets a device action that does nothing. This scene shows the ID screen alone;
         // geraeteSzene() is the one that opens the dialog. It is set before the route opens, so
         // the first build already finds it.
         h.findChild<Sicherheit*>()->zeigeGeraete = [] {};
         s.melde();
         h.go(QStringLiteral("id"));
       }},
      {"stick-blatt",
       {420, 960},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         s.melde();
         h.go(QStringLiteral("secure"));
         // The sheet is chosen after the route change, and baue() then builds the screen again
         // with the sheet over it.
         h.modal = QStringLiteral("hw");
         h.baue();
       }},
      {"passwort-blatt",
       {420, 960},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         s.melde();
         h.go(QStringLiteral("secure"));
         h.modal = QStringLiteral("pw");
         h.baue();
       }},
      // Every set-up sheet with what it says on the way: the advice on a weak password, the
      // key's running step and its answer.
      einrichtSzene("passwort-blatt-schwach", "pw",
                    [](Home& h) {
                      // Fills the placeholders by hand, so the advice reads 38 where 60 is wanted.
                      return h.t(QStringLiteral("pwWeak"))
                          .replace(QStringLiteral("{ist}"), QStringLiteral("38"))
                          .replace(QStringLiteral("{soll}"), QStringLiteral("60"));
                    }),
      einrichtSzene("passwort-blatt-ungleich", "pw", [](Home& h) { return h.t(QStringLiteral("pwMismatch")); }),
      mitWechsel(einrichtSzene("stick-blatt-schritt", "hw", falscherPin),
                 [](StandbildDienste&, StandbildSicherheit&, Home& h) {
                   // The running step is a field of the home and not of a service, so the change
                   // rebuilds the view with baue() instead of telling a state.
                   h.stickSchritt = h.t(QStringLiteral("stickWorking"));
                   h.baue();
                 }),
      // The sheet stays over the protection screen when a factor is added elsewhere.
      mitWechsel(einrichtSzene("passwort-blatt-wechsel", "pw"),
                 [](StandbildDienste& s, StandbildSicherheit& si, Home&) {
                   si.faktoren = {UnlockFactorKind::hardwareKey};
                   s.melde();
                 }),
      {"ohne-schutz",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         s.melde();
         h.go(QStringLiteral("secure"));
         QTimer::singleShot(0, &h, [&h] { h.findChild<Sicherheit*>()->weiterNachSchutz(); });
       }},
      // "Confirm it is you" with two ways, over the settings, before the words show.
      woerterSzene("frisch-wahl", "set",
                   [](StandbildSicherheit& si) {
                     // Two factors give a choice to make; the dialog asked for is the same
                     // zeigeWoerter() as in the scenes below.
                     si.faktoren = {UnlockFactorKind::passphrase, UnlockFactorKind::hardwareKey};
                     si.nachweisbar = true;
                   }),
      // The key's PIN asked again on the lock screen after a wrong one, while the lock
      // screen's buttons change underneath.
      mitWechsel({"gesperrt-stick-pin",
                  {420, 860},
                  [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
                    si.faktoren = {UnlockFactorKind::hardwareKey};
                    s.identitaet = true;
                    s.gesperrt_ = true;
                    s.melde();
                    QTimer::singleShot(0, &h, [&h] {
                      starteAufgabe("shot", [&h]() -> QCoro::Task<> {
                        // The error and the standing hint go into one text with an empty line
                        // between them, as the question has a single place for both.
                        const QString hinweis =
                            falscherPin(h) + QStringLiteral("\n\n") + h.t(QStringLiteral("stickPinHint"));
                        co_await h.findChild<Sicherheit*>()->frageGeheimnis(h.t(QStringLiteral("stickPinLabel")),
                                                                            hinweis, true);
                      });
                    });
                  }},
                 [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
                   // Having a password adds a way to unlock, which changes the buttons under the
                   // open question. Both changes are made before the one telling that shows them.
                   si.passwort = true;
                   h.modalMeldung = h.t(QStringLiteral("unlockFailed"));
                   s.melde();
                 }),
      woerterSzene("woerter-dialog", "set"),
      // The words stay over the own ID while its address and device list change.
      mitWechsel(
          woerterSzene("woerter-dialog-wechsel", "id", [](StandbildSicherheit& si) { si.adresse = probeAdresse(0); }),
          andereIdentitaet),
      {"stick-probe",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         s.melde();
         h.go(QStringLiteral("secure"));
         QTimer::singleShot(0, &h, [&h] { starteAufgabe("shot", [&h] { return pruefeStick(h); }); });
       }},
      {"wallet-einrichtung",
       {420, 1000},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) { zeigeWallet(s, h, false); }},
      {"wallet-seite",
       {420, 1500},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) { zeigeWallet(s, h, true); }},
      // The wallet page stays open over the settings while the wallet and the settings change.
      mitWechsel({"wallet-seite-wechsel",
                  {420, 1000},
                  [](StandbildDienste& s, StandbildSicherheit&, Home& h) { zeigeWallet(s, h, true); }},
                 [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
                   // The pending 150,000 becomes confirmed: 1,234,500 grows to 1,384,500 and the
                   // pending amount drops to 0, so the sum stays the same. This needs the stand
                   // that zeigeWallet() filled in.
                   szenenWallet->stand->bestaetigt += 150'000;
                   szenenWallet->stand->unbestaetigt = 0;
                   // The wallet's telling is passed on to st.melde(), and andereIdentitaet() tells
                   // the state again, so the page has to stand through two changes in a row.
                   szenenWallet->melde();
                   andereIdentitaet(s, si, h);
                 }),
      {"wallet-senden",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         zeigeWallet(s, h, true);
         QTimer::singleShot(0, &h, [&h] {
           starteAufgabe("shot", [&h] {
             // The same amount, address and request id as in zahlungsGespraech(), but given
             // directly: no conversation is filled for this scene.
             return walletVon(h)->walletRueckfrage(
                 150'000, QStringLiteral("tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx"), QStringLiteral("z1"),
                 QStringLiteral("chat"), QStringLiteral("K7QP-2M9X-4TVB-8HRS-J3NC-5WDY-6ZFM-Q2LA"));
           });
         });
       }},
      {"gespraech-zahlung",
       {420, 1500},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         // beispielWallet() sets the network to signet, the same one the request and the receipt
         // name.
         beispielWallet(*szenenWallet);
         zahlungsGespraech(*szenenGespraech, *szenenWallet, h);
         h.go(QStringLiteral("chat"));
       }},
      {"zahlung-anfrage",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         beispielWallet(*szenenWallet);
         zahlungsGespraech(*szenenGespraech, *szenenWallet, h);
         h.go(QStringLiteral("chat"));
         QTimer::singleShot(
             0, &h, [&h] { starteAufgabe("shot", [&h] { return zahlungVon(h)->legeZahlungsanfrageAn(*h.chatId); }); });
       }},
      {"einstellungen",
       {420, 3600},
       [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
         s.identitaet = true;
         si.adresse = probeAdresse(0);
         si.faktoren = {UnlockFactorKind::passphrase};
         // A threshold of 2 with two trusted contacts is the tightest case, where both are needed.
         szenenEinstellungen->fern =
             Fernloeschung({.an = true, .schwelle = 2, .vertraute = {probeAdresse(1), probeAdresse(2)}});
         szenenEinstellungen->codewort = true;
         szenenEinstellungen->prefs = AppPreferences({.ruheAn = true});
         szenenEinstellungen->moeglich = false;
         h.go(QStringLiteral("set"));
       }},
      {"einstellungen-breit",
       {1100, 900},
       [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
         s.identitaet = true;
         si.adresse = probeAdresse(0);
         h.go(QStringLiteral("set"));
       }},
      {"panik",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         h.go(QStringLiteral("set"));
         h.panikOffen = true;
       }},
      {"panik-wort", {420, 860}, mitDialog(&Einstellungen::richtePanikPasswortEin)},
      {"fern-dialog",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         szenenEinstellungen->kontakte = {probeAdresse(1), probeAdresse(2), probeAdresse(3)};
         // Address 9 is trusted but not among the contacts 1 to 3, so the dialog has to cope with
         // a trusted person who is no contact.
         szenenEinstellungen->fern =
             Fernloeschung({.an = true, .schwelle = 2, .vertraute = {probeAdresse(1), probeAdresse(9)}});
         h.go(QStringLiteral("set"));
         oeffneSpaeter(h, [] { return szenenSeiten->richteFernloeschungEin(); });
       }},
      {"codewort", {420, 860}, mitDialog(&Einstellungen::richteCodewortEin)},
      {"fern-erklaerung", {420, 860}, mitDialog(&Einstellungen::zeigeFernErklaerung)},
      {"fern-banner",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit&, Home&) {
         // Counted in microseconds, as the conversion two lines down shows: 425,000,000 is 425
         // seconds, so 7 minutes and 5 seconds remain. Both values use the service's own jetzt, so
         // the time left doesn't depend on when the scene runs.
         szenenEinstellungen->loeschUm = szenenEinstellungen->jetzt + 425'000'000;
         szenenEinstellungen->fern = Fernloeschung(
             {.an = true, .faellig = Zeit(std::chrono::microseconds(szenenEinstellungen->jetzt + 425'000'000))});
       },
       [](StandbildChatliste& c) {
         chatsMit(c, 3);
         c.fernloeschungFaellig_ = true;
       }},
      {"beitritts-karte",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit&, Home&) { szenenEinstellungen->stand = ListenStand::beitrittNoetig; },
       [](StandbildChatliste& c) {
         c.eigeneAdresse_ = probeAdresse(0);
         c.beitrittOffen_ = true;
       }},
      {"teile-schema", {420, 860}, mitDialog(&Einstellungen::erzeugeTeile)},
      {"teile-blatt",
       {420, 1100},
       [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
         s.identitaet = true;
         mitWoertern(si);
         h.go(QStringLiteral("set"));
         oeffneSpaeter(h, [] { return szenenSeiten->erzeugeTeile(); });
         // Past the scheme dialog once it is up.
         QTimer::singleShot(50, &h, [&h] { h.routen().nimmOben(true); });
       }},
      {"verbindungstest",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         // Covers a good, a skipped and a failed step, with and without text and duration. After
         // the failed relay step the later ones are skipped. The 12,000 ms, the 12 seconds in the
         // text and the argument "12" describe the same wait and should change together.
         szenenEinstellungen->schritte = {
             {QStringLiteral("pruefIdentitaet"), Befund::gut, std::nullopt, std::chrono::milliseconds(3)},
             {QStringLiteral("pruefFunk"), Befund::uebersprungen, QStringLiteral("der Schalter steht auf aus"),
              std::nullopt, SchrittGrund::funkAus},
             {QStringLiteral("pruefTor"),
              Befund::gut,
              QStringLiteral("Orbot antwortet auf 127.0.0.1:9050"),
              std::chrono::milliseconds(41),
              SchrittGrund::torAntwortet,
              {QStringLiteral("127.0.0.1:9050")}},
             {QStringLiteral("pruefRelay"),
              Befund::schlecht,
              QStringLiteral("keine Antwort innerhalb von 12 Sekunden"),
              std::chrono::milliseconds(12000),
              SchrittGrund::keineAntwort,
              {QStringLiteral("12")}},
             {QStringLiteral("pruefAngemeldet"), Befund::uebersprungen, std::nullopt, std::nullopt},
             {QStringLiteral("pruefLager"), Befund::uebersprungen, std::nullopt, std::nullopt}};
         szenenEinstellungen->technisch_ = QStringLiteral("RelayException: keine Antwort (relay.kelto.app:443)");
         // Carries the same message as the technical text above, so the exception and the line
         // shown for it don't contradict each other.
         szenenEinstellungen->technischerFehlschlag_ =
             std::make_exception_ptr(RelayException(QStringLiteral("keine Antwort (relay.kelto.app:443)")));
         h.go(QStringLiteral("test"));
       }},
      {"verbindungstest-leer",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         h.go(QStringLiteral("test"));
       }},
      {"nah-hilfe",
       {420, 1900},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         h.go(QStringLiteral("nahHilfe"));
       }},
      {"push-hilfe",
       {420, 1300},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         szenenEinstellungen->minuten = -2;
         h.go(QStringLiteral("set"));
         h.modal = QStringLiteral("pushHilfe");
       }},
      geraeteSzene("geraete-dialog"),
      mitWechsel(geraeteSzene("geraete-dialog-wechsel"), andereIdentitaet),
      // The code dialog opens over the devices' dialog once that stands: a timer of its own
      // would fire after the shot, which waits only for the turns of the loop.
      mitZiel(mitWechsel({"beitrittscode",
                          {420, 860},
                          [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
                            s.identitaet = true;
                            si.adresse = probeAdresse(0);
                            si.geraeteliste = 1;
                            // Just the own device, matching a list number of 1: the state before a
                            // second device joins.
                            szenenEinstellungen->geraete = {beispielGeraete().front()};
                            szenenEinstellungen->code = QStringLiteral("KQ7M-XPTB-4HRS-NC5W");
                            h.go(QStringLiteral("id"));
                            QTimer::singleShot(0, &h, [&h] { h.findChild<Sicherheit*>()->zeigeGeraete(); });
                          }},
                         [](StandbildDienste&, StandbildSicherheit&, Home& h) {
                           // Presses the button inside the devices' dialog, found by its object
                           // name. The dialog opens from a zero timer, so the button exists only
                           // after the turns main() makes before it calls this; earlier the
                           // pointer would be null.
                           h.findChild<Bedienbar*>(QStringLiteral("geraet-hinzufuegen"))->ausloesen();
                         }),
              "beitrittscode"),
      {"themen-wahl",
       {420, 560},
       [](StandbildDienste&, StandbildSicherheit&, Home& h) {
         // Replaces what the "onboard" route builds by the theme choice alone. Every scene has a
         // home of its own, so the other onboard scenes keep their screen.
         h.setzeBauer(QStringLiteral("onboard"), [](Home& home) { return home.themenWahl(); });
         h.go(QStringLiteral("onboard"));
       }},
  };

  // Counts pictures that couldn't be written when rendering and findings when checking; the exit
  // code depends on it in both modes.
  int fehler = 0;
  int geprueft = 0;
  QStringList erwartet;
  for (const auto& thema : themen::bauThemen()) {
    if (!optionen->thema.isEmpty() && thema->id != optionen->thema) continue;
    // Saving an image doesn't create folders, so each theme's folder is made before its first
    // scene.
    ziel.mkpath(thema->id);
    for (const Szene& szene : szenen) {
      // A prefix, not a whole name: "chats-200" also takes "chats-200-breit".
      if (!nur.isEmpty() && !QString::fromLatin1(szene.name).startsWith(nur)) continue;
      if (szene.bewegtMs) {
        // Motion is off for the other scenes and goes on here before the home is built, so that
        // animations started while building already run on the manual clock. That clock starts at
        // the present time and afterwards moves only by uhr::vor().
        bewegung::setzeAus(false);
        uhr::setzeManuell(QDateTime::currentMSecsSinceEpoch());
        Taktgeber::instanz().setzeManuell(true);
      }
      // All services and the home are made anew for each theme and scene, so nothing a scene sets
      // can show up in the next one. For the same reason the global pointers are set again each
      // time round.
      StandbildDienste st;
      StandbildChatliste chats;
      if (szene.chats) szene.chats(chats);
      // Theme and language are in place before the home is constructed from this service.
      st.e.thema = thema->id;
      st.e.sprache = sprache;
      StandbildSicherheit si;
      StandbildEinstellungen est;
      szenenEinstellungen = &est;
      Home home(st);
      // The security screens are registered first, as the inner call, and their result is what the
      // settings screens are registered on.
      Einstellungen& seiten = registriereEinstellungen(registriereSicherheit(home, si), est);
      szenenSeiten = &seiten;
      StandbildGruppen gruppenSt;
      szenenGruppen = &gruppenSt;
      ChatlisteTeile listenTeile;
      // The banner and the join card belong to the settings screens but appear in the chat list;
      // these hooks connect the two without either knowing the other.
      listenTeile.fernBanner = [&seiten](Home&) { return seiten.fernBanner(); };
      listenTeile.beitrittsKarte = [&seiten](Home&) { return seiten.beitrittsKarte(); };
      GespraechTeile gespraechTeile;
      // Adds the groups' parts to both sets, so it has to run before the chat list and the
      // conversation are registered with them below.
      gruppen::fuelleTeile(gruppenSt, listenTeile, gespraechTeile);
      registriereChatliste(home, chats, listenTeile);
      StandbildGespraech gst;
      // Conversation and wallet pass their changes on to the one service the home was built with,
      // so a change in any of them is told in the same way.
      gst.melde = [&st] { st.melde(); };
      szenenGespraech = &gst;
      registriereGespraech(home, gst, gespraechTeile);
      StandbildWallet wst;
      wst.melde = [&st] { st.melde(); };
      szenenWallet = &wst;
      registriereWallet(home, wst);
      registriereZahlung(home, wst);
      // With --width 420 a scene of 1100 by 720 becomes 420 by 720.
      home.resize(optionen->breite ? QSize(*optionen->breite, szene.groesse.height()) : szene.groesse);
      home.show();
      QCoreApplication::processEvents();
      // The view takes the scene's language before the scene builds texts of its own.
      st.melde();
      if (szene.chats) {
        // Before stelle, so a scene can still move on from the list: "add-ergebnis" goes to "add"
        // from here.
        st.identitaet = true;
        st.melde();
        home.go(QStringLiteral("chats"));
      }
      // The zero timers a scene sets here don't fire yet: the state is told first, and only the
      // turns of the loop after it open the dialogs on top.
      szene.stelle(st, si, home);
      st.melde();
      // Layouts and the list's jump to its end settle over a few turns of the loop.
      for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
      // Comes only after those turns, so the change meets a dialog that is already open. It then
      // gets the same number of turns to settle.
      if (szene.danach) {
        szene.danach(st, si, home);
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
      }
      if (szene.bewegtMs) {
        // Frames every 20 ms, as a screen draws them.
        for (std::int64_t t = 0; t < *szene.bewegtMs; t += 20) {
          // The clock moves before the tick, so the frame is computed for the new time. A length
          // that isn't a multiple of 20 is rounded up: 50 ms would make three frames and end at
          // 60.
          uhr::vor(20);
          Taktgeber::instanz().tick();
          QCoreApplication::processEvents();
        }
        // The clock stands still here; these turns only let what the last frame posted take
        // effect.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
      }
      // Runs however the pass ends, also through the continue of the check, and only after the
      // pictures are taken. Without it the next scene would start with motion on and a clock that
      // stands still.
      const auto stillstand = qScopeGuard([&szene] {
        if (!szene.bewegtMs) return;
        Taktgeber::instanz().setzeManuell(false);
        uhr::setzeManuell(std::nullopt);
        bewegung::setzeAus(true);
      });
      if (optionen->pruefen) {
        // Tells the run apart in the messages, for example "papier/chats-drei@de/420": theme,
        // scene, language and the width in use.
        const QString name =
            QStringLiteral("%1/%2@%3/%4").arg(thema->id, QString::fromLatin1(szene.name), sprache).arg(home.width());
        const test::SichtBefund befund =
            test::pruefeSicht(&home, bekannteFehler().value(QString::fromLatin1(szene.name)));
        // Adds up the widgets looked at. The end of main() needs the sum to tell a clean run from
        // one that looked at nothing.
        geprueft += befund.geprueft;
        for (const test::SichtFehler& f : befund.erwartet)
          erwartet << QStringLiteral("%1: %2 \"%3\": %4").arg(name, f.objekt, f.text.left(60), f.grund);
        if (!befund.ok()) {
          fehler += static_cast<int>(befund.fehler.size());
          std::fprintf(stderr, "%s\n", qPrintable(test::beschreibe(name, &home, befund, ziel.absolutePath())));
        }
        // These findings are counted one by one and come on top of those of pruefeSicht(). The
        // exceptions in bekannteFehler() don't reach them.
        for (const QString& f : szenenFehler(home, szene, sprache)) {
          ++fehler;
          std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(f));
        }
        // The check writes no scene pictures of its own kind here; the rendering below is for the
        // other mode.
        continue;
      }
      for (const double skala : {1.0, 2.0}) {
        // Comparing floating-point values for equality works here because 1 and 2 are represented
        // exactly.
        if (optionen->skala && *optionen->skala != skala) continue;
        const QString datei = ziel.filePath(thema->id + u'/' + QString::fromLatin1(szene.name) + u'@' +
                                            QString::number(skala) + QStringLiteral("x.png"));
        if (!speichere(home, datei, skala)) {
          std::fprintf(stderr, "cannot write %s\n", qPrintable(datei));
          ++fehler;
        }
      }
    }
  }
  if (optionen->pruefen) {
    for (const QString& e : erwartet) std::printf("expected: %s\n", qPrintable(e));
    std::printf("%d widgets looked at, %d failures\n", geprueft, fehler);
    // A check that looked at no widget also fails, so a scene prefix or theme that matches nothing
    // doesn't pass for a success.
    return fehler == 0 && geprueft > 0 ? 0 : 1;
  }
  std::printf("%s\n", qPrintable(ziel.absolutePath()));
  return fehler == 0 ? 0 : 1;
}
