// kelto-bildschirmfotos OUTPUT_DIR: renders the home view's screens in every theme at
// scale 1 and 2 on the offscreen platform, with the system's fonts as a user's machine
// has them, as OUTPUT_DIR/<theme>/<screen>@<scale>x.png.
#include "oberflaeche/chatliste/chatliste.h"
#include "oberflaeche/chatliste/standbild_chatliste.h"
#include "oberflaeche/gespraech/standbild_gespraech.h"
#include "oberflaeche/gespraech/unterhaltung.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/home/standbild_dienste.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bewegung/bewegung.h"
#include "oberflaeche/kit/thema/anwendung.h"
#include "oberflaeche/sicherheit/einstellungen.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/standbild_einstellungen.h"
#include "oberflaeche/sicherheit/standbild_sicherheit.h"
#include "oberflaeche/sicherheit/stick_probe.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

using namespace kelto;

struct Szene {
  const char* name;
  QSize groesse;
  std::function<void(StandbildDienste&, StandbildSicherheit&, Home&)> stelle;
  std::function<void(StandbildChatliste&)> chats = {};
};

// A sample address from a number: 56 characters of the address alphabet.
QString probeAdresse(int n) {
  static const QString abc = QStringLiteral("abcdefghijklmnopqrstuvwxyz234567");
  QString aus;
  std::uint32_t x = 2166136261u ^ static_cast<std::uint32_t>(n);
  for (int i = 0; i < 56; ++i) {
    x = x * 1664525u + 1013904223u;
    aus.append(abc[(x >> 16) % 32]);
  }
  return aus;
}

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
  c.eigeneAdresse_ = probeAdresse(0);
  const QStringList texte{QStringLiteral("See you at 8 at the station, the *usual* place."), QStringLiteral("ok"),
                          QStringLiteral("Did the photos arrive? Mine show a grey square."),
                          QStringLiteral("Ich bringe die Unterlagen morgen früh vorbei, versprochen.")};
  for (int i = 1; i <= anzahl; ++i) {
    const QString a = probeAdresse(i);
    c.kontakte_.push_back({a, ListenKontakt::Stand::aktiv, i == 2, false, i == 3});
    if (i % 5 != 4) c.letzte_[a] = probeNachricht(a, i * 7, texte[i % texte.size()]);
    if (i % 3 == 1) c.ungelesen_[a] = i == 1 ? 3 : i * 11;
  }
}

// The conversation state of the scene being rendered.
StandbildGespraech* szenenGespraech = nullptr;
// The settings services of the scene being built, and its settings screens.
StandbildEinstellungen* szenenEinstellungen = nullptr;
Einstellungen* szenenSeiten = nullptr;

// A scene that opens an awaited dialog once the state has been told.
void oeffneSpaeter(Home& h, std::function<QCoro::Task<>()> f) {
  QTimer::singleShot(0, &h, [f = std::move(f)] { starteAufgabe("shot", f); });
}

// A scene on the settings screen with one of its dialogs open over it.
std::function<void(StandbildDienste&, StandbildSicherheit&, Home&)> mitDialog(QCoro::Task<> (Einstellungen::*f)()) {
  return [f](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
    s.identitaet = true;
    si.phrase =
        QStringLiteral("legal winner thank year wave sausage worth useful legal winner thank yellow").split(u' ');
    h.go(QStringLiteral("set"));
    oeffneSpaeter(h, [f] { return (szenenSeiten->*f)(); });
  };
}

// Sample devices: this one and two more, one without readable info.
std::vector<GeraetAnzeige> beispielGeraete() {
  return {{1, true, QStringLiteral("Laptop"), Zeit(std::chrono::seconds(1'762'000'000))},
          {4, false, QStringLiteral("Pixel 8"), Zeit(std::chrono::seconds(1'763'500'000))},
          {9, false, std::nullopt, std::nullopt}};
}

// A conversation with a bubble of every kind, receipts, reactions, a reply, a pin and a
// scheduled message.
void beispielGespraech(StandbildGespraech& g, Home& h) {
  const QString peer = QStringLiteral("K7QP-2M9X-4TVB-8HRS-J3NC-5WDY-6ZFM-Q2LA");
  const std::int64_t jetzt = QDateTime(QDate::currentDate(), QTime(14, 20)).toMSecsSinceEpoch();
  auto n = [&](const char* id, const QString& body, bool eigen, int minuten, GNachricht::Status status) {
    GNachricht m;
    m.id = QString::fromLatin1(id);
    m.senderId = eigen ? g.eigene : peer;
    m.body = body;
    m.eigen = eigen;
    m.gesendetMs = jetzt - minuten * 60'000LL;
    m.status = status;
    return m;
  };
  using S = GNachricht::Status;
  QList<GNachricht> v;
  v << n("1", QStringLiteral("Hi! Are we still on for *Saturday*?"), false, 95, S::read);
  v << n("2", QStringLiteral("Yes. I booked the `10:30` ferry."), true, 90, S::read);
  GNachricht angeheftet = n("3", QStringLiteral("Meeting point: north pier, gate B"), false, 80, S::read);
  angeheftet.angeheftetMs = jetzt - 70 * 60'000LL;
  v << angeheftet;
  GNachricht antwort = n("4", QStringLiteral("Perfect, I'll bring ||the surprise||."), true, 60, S::delivered);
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
  g.umfragen.insert(QStringLiteral("umfrage"), QStringLiteral("Lunch on the boat?"));
  GNachricht weg = n("7", QStringLiteral("oops"), true, 30, S::read);
  weg.widerrufen = true;
  v << weg;
  v << n("8", QStringLiteral("Sent it twice, sorry"), true, 20, S::sent);
  v << n("9", QStringLiteral("No signal here, trying again"), true, 5, S::failed);
  GNachricht geplant = n("10", QStringLiteral("Good morning! Ferry leaves in an hour."), true, 0, S::sending);
  geplant.faelligMs = jetzt + 18 * 3600'000LL;
  v << geplant;
  g.verlauf.insert(peer, v);
  g.reaktionen.insert(QStringLiteral("2"), {{peer, QStringLiteral("👍")}});
  g.reaktionen.insert(QStringLiteral("3"), {{peer, QStringLiteral("❤️")},
                                            {g.eigene, QStringLiteral("❤️")},
                                            {QStringLiteral("x"), QStringLiteral("😂")}});
  g.frist.insert(peer, 86400);
  g.kontakte_ << GKontakt{peer, 86400, true};
  g.e.naheAn = true;
  h.chatId = peer;
}

bool speichere(Home& home, const QString& datei, double skala) {
  QImage bild(home.size() * skala, QImage::Format_ARGB32_Premultiplied);
  bild.setDevicePixelRatio(skala);
  bild.fill(Qt::transparent);
  home.render(&bild);
  return bild.save(datei);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR [de|en]\n", argv[0]);
    return 2;
  }
  const QDir ziel(QString::fromLocal8Bit(argv[1]));
  const QString sprache = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("de");
  schriften::lade();
  bewegung::setzeAus(true);  // stills: every switch lands at once
  app_thema::folgeAnzeigeThema(app);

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
         h.woerterEingabe->setPlainText(QStringLiteral("abandon ability able abuot above absent absorb"));
         h.wiederherstellFehler = h.t(QStringLiteral("restoreUnknownWord"));
         h.go(QStringLiteral("restore"));
       }},
      {"gesperrt-alle",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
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
         c.suchText_ = QStringLiteral("station");
         c.gruppen_ = {{QStringLiteral("g1"), QStringLiteral("Lesekreis"), 4}};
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
         h.findChild<Chatliste*>()->hinzugefuegt = ListenHinzugefuegt::wartet;
         h.baue();
       },
       [](StandbildChatliste& c) { c.eigeneAdresse_ = probeAdresse(0); }},
      {"add-ungueltig",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit&, Home& h) {
         h.go(QStringLiteral("add"));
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
      {"verschluesselung",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         beispielGespraech(*szenenGespraech, h);
         h.go(QStringLiteral("chat"));
         h.blattOffen = true;
         h.pruefnummer = QStringLiteral("305917482263014857720193846502917364018273645091827364501928");
       }},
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
      {"id-geraete",
       {420, 1200},
       [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
         s.identitaet = true;
         si.adresse = QStringLiteral("k7qp2m9x4tvb8hrsj3nc5wdy6zfmq2lak7qp2m9x4tvb8hrsj3nc5wdy");
         si.geraeteliste = 3;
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
         h.modal = QStringLiteral("hw");
         h.baue();
       }},
      {"stick-probe",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         s.melde();
         h.go(QStringLiteral("secure"));
         QTimer::singleShot(0, &h, [&h] { starteAufgabe("shot", [&h] { return pruefeStick(h); }); });
       }},
      {"einstellungen",
       {420, 3600},
       [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
         s.identitaet = true;
         si.adresse = probeAdresse(0);
         si.faktoren = {UnlockFactorKind::passphrase};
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
         si.phrase =
             QStringLiteral("legal winner thank year wave sausage worth useful legal winner thank yellow").split(u' ');
         h.go(QStringLiteral("set"));
         oeffneSpaeter(h, [] { return szenenSeiten->erzeugeTeile(); });
         // Past the scheme dialog once it is up.
         QTimer::singleShot(50, &h, [&h] { h.routen().nimmOben(true); });
       }},
      {"verbindungstest",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         szenenEinstellungen->schritte = {
             {QStringLiteral("pruefIdentitaet"), Befund::gut, std::nullopt, std::chrono::milliseconds(3)},
             {QStringLiteral("pruefFunk"), Befund::hinweis, QStringLiteral("kein Nahfunk auf diesem Gerät"),
              std::nullopt},
             {QStringLiteral("pruefTor"), Befund::gut, std::nullopt, std::chrono::milliseconds(41)},
             {QStringLiteral("pruefRelay"), Befund::schlecht, QStringLiteral("keine Antwort innerhalb von 12 Sekunden"),
              std::chrono::milliseconds(12000)},
             {QStringLiteral("pruefAngemeldet"), Befund::uebersprungen, std::nullopt, std::nullopt},
             {QStringLiteral("pruefLager"), Befund::uebersprungen, std::nullopt, std::nullopt}};
         szenenEinstellungen->technisch_ = QStringLiteral("RelayException: keine Antwort (relay.kelto.app:443)");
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
      {"geraete-dialog",
       {420, 960},
       [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
         s.identitaet = true;
         si.adresse = probeAdresse(0);
         si.geraeteliste = 3;
         szenenEinstellungen->geraete = beispielGeraete();
         szenenEinstellungen->verschweigt = true;
         h.go(QStringLiteral("id"));
         QTimer::singleShot(0, &h, [&h] { h.findChild<Sicherheit*>()->zeigeGeraete(); });
       }},
      {"beitrittscode",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
         s.identitaet = true;
         si.adresse = probeAdresse(0);
         si.geraeteliste = 1;
         szenenEinstellungen->geraete = {beispielGeraete().front()};
         szenenEinstellungen->code = QStringLiteral("KQ7M-XPTB-4HRS-NC5W");
         h.go(QStringLiteral("id"));
         QTimer::singleShot(0, &h, [&h] { h.findChild<Sicherheit*>()->zeigeGeraete(); });
         QTimer::singleShot(20, &h,
                            [&h] { h.findChild<Bedienbar*>(QStringLiteral("geraet-hinzufuegen"))->ausloesen(); });
       }},
      {"themen-wahl",
       {420, 560},
       [](StandbildDienste&, StandbildSicherheit&, Home& h) {
         h.setzeBauer(QStringLiteral("onboard"), [](Home& home) { return home.themenWahl(); });
         h.go(QStringLiteral("onboard"));
       }},
  };

  int fehler = 0;
  for (const auto& thema : themen::bauThemen()) {
    ziel.mkpath(thema->id);
    for (const Szene& szene : szenen) {
      StandbildDienste st;
      StandbildChatliste chats;
      if (szene.chats) szene.chats(chats);
      st.e.thema = thema->id;
      st.e.sprache = sprache;
      StandbildSicherheit si;
      StandbildEinstellungen est;
      szenenEinstellungen = &est;
      Home home(st);
      Einstellungen& seiten = registriereEinstellungen(registriereSicherheit(home, si), est);
      szenenSeiten = &seiten;
      ChatlisteTeile teile;
      teile.fernBanner = [&seiten](Home&) { return seiten.fernBanner(); };
      teile.beitrittsKarte = [&seiten](Home&) { return seiten.beitrittsKarte(); };
      registriereChatliste(home, chats, std::move(teile));
      StandbildGespraech gst;
      gst.melde = [&st] { st.melde(); };
      szenenGespraech = &gst;
      registriereGespraech(home, gst);
      home.resize(szene.groesse);
      home.show();
      QCoreApplication::processEvents();
      if (szene.chats) {
        st.identitaet = true;
        st.melde();
        home.go(QStringLiteral("chats"));
      }
      szene.stelle(st, si, home);
      st.melde();
      // Layouts and the list's jump to its end settle over a few turns of the loop.
      for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
      for (const double skala : {1.0, 2.0}) {
        const QString datei = ziel.filePath(thema->id + u'/' + QString::fromLatin1(szene.name) + u'@' +
                                            QString::number(skala) + QStringLiteral("x.png"));
        if (!speichere(home, datei, skala)) {
          std::fprintf(stderr, "cannot write %s\n", qPrintable(datei));
          ++fehler;
        }
      }
    }
  }
  std::printf("%s\n", qPrintable(ziel.absolutePath()));
  return fehler == 0 ? 0 : 1;
}
