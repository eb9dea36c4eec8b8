// Conversations end to end: the program's window on its real state and core as A, driven as a
// user drives it, and installations B, C and D without a window, all online on kelto-relay as
// its own process. What A does in its window reaches the others' cores; what they do shows in
// A's window.
#include "app_state/app_test_hilfe.h"
#include "core/messenger_core/echter_kern.h"
#include "core/models/umfrage.h"
#include "core/real_messenger_core/kern_relay_hilfe.h"
#include "host/dateien_kanal.h"
#include "main/fenster.h"
#include "main/hand.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/bewegung/bewegung.h"
#include "support/fehler_text.h"
#include "support/sicht_test.h"
#include "support/zip_datei.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::kPasswort;
using test::Person;
using test::runTask;

// The window the user sees of a folder of its own: the application state over the real core on
// the test's relay, a vault file, the secret storage in memory, the desktop's settings.
class ProgrammA {
 public:
  ProgrammA(const test::RelayProzess& r, async::ManualClock& uhr) {
    vault = std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(speicher),
                                               vault_store::vaultDateiIn(ordner.path()), uhr, kanaele);
    auto kern = std::make_unique<RealMessengerCore>(ordner.path() + QStringLiteral("/kelto.db"), r.lager, r.relay,
                                                    QUrl(QStringLiteral("https://kelto.onion")), vault);
    echt = kern.get();
    echt->setzeQuittungsVerzug([] { return std::chrono::milliseconds(0); });
    auto schnitt = std::make_unique<EchterKern>(std::move(kern));
    QObject::connect(schnitt.get(), &QObject::destroyed, [this] { kernWeg = true; });
    AppDienste dienste;
    dienste.uhr = &uhr;
    dienste.meldungen = &meldungen;
    // The program's own channels, as on the desktop: the file dialog and the opener.
    app = std::make_unique<AppState>(
        std::move(schnitt),
        [this](UnlockFactorKind art) {
          return std::make_shared<GeraeteFach>(GeraeteFach::artFuer(art), ordner.path(), kanaele);
        },
        [](StickWeg) -> QCoro::Task<std::unique_ptr<CtapTransport>> { throw StateError(QStringLiteral("kein Stick")); },
        vault, dienste);
    app->empfangsDienst = nullptr;
    app->verbundenBleiben = true;
  }
  // The window, once the identity is made: the user has gone through the onboarding.
  void zeigeFenster() {
    fenster = std::make_unique<Hauptfenster>(*app);
    fenster->resize(420, 1400);
    fenster->show();
  }
  // Closes the window, then lets the core's dispose run to its end.
  ~ProgrammA() {
    fenster.reset();
    app->dispose();
    EXPECT_TRUE(test::waitUntil([this] { return kernWeg; }));
    app.reset();
    test::AppUmgebung::laufen();
  }
  Home& h() const { return fenster->home(); }
  test::Hand hand() const { return test::Hand(h()); }

  QTemporaryDir ordner;
  ChannelRegistry kanaele;
  test::SpeicherImSpeicher speicher;
  Benachrichtigungen meldungen{QDBusConnection(QStringLiteral("kein-bus"))};
  std::shared_ptr<VaultSecretStore> vault;
  RealMessengerCore* echt = nullptr;
  bool kernWeg = false;
  std::unique_ptr<AppState> app;
  std::unique_ptr<Hauptfenster> fenster;
};

// What the desktop's file dialog and opener do, as the user answers them.
struct ZeugeOeffner final : host::Oeffner {
  bool mitStandard(const QString& pfad) override {
    geoeffnet << pfad;
    return true;
  }
  bool alsText(const QString& pfad) override {
    geoeffnet << pfad;
    return true;
  }
  QStringList geoeffnet;
};

// A file whose bytes differ from piece to piece.
QByteArray muster(qsizetype groesse) {
  QByteArray daten(groesse, Qt::Uninitialized);
  for (qsizetype i = 0; i < daten.size(); ++i) daten[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
  return daten;
}

QByteArray dateiInhalt(const QString& pfad) {
  QFile f(pfad);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class GespraechEnde : public test::KernRelayTest {
 protected:
  // Only a guard against a hang: the slowest wait, the 50 MiB upload under the sanitizers, takes
  // well under it.
  static constexpr int kGrenzeMs = 240'000;

  // A's clock is the first in force and goes last, after the others' clocks.
  GespraechEnde() : _scoped(uhrA) {}

  void SetUp() override {
    KernRelayTest::SetUp();
    if (HasFatalFailure()) return;
    a = std::make_unique<ProgrammA>(r, uhrA);
    host::DateienHost dateien;
    dateien.oeffner = &oeffner;
    dateien.waehle = [this]() -> QCoro::Task<std::optional<QString>> {
      std::optional<QString> kopie = gewaehlt;
      co_return kopie;
    };
    dateien.hinweis = [this](const host::Pruefung& p) { hinweise << p.art; };
    host::registriereDateien(ChannelRegistry::instance(), dateien);

    runTask(a->app->boot());
    runTask(a->app->identitaetAnlegen());
    runTask(a->app->fuegePasswortHinzu(kPasswort));
    a->app->phraseBestaetigt();
    b = &neu();
    c = &neu();
    d = &neu();
    // A knows the three; its state reads its contacts when it is unlocked again.
    for (Person* p : {b, c, d}) {
      p->repo().speichereKontakt(Contact(adresseA(), zeitAusMillis(1), ContactState::active));
      a->echt->_chatRepo()->speichereKontakt(Contact(p->adresse(), zeitAusMillis(1), ContactState::active));
    }
    runTask(a->app->sperreWieder());
    ASSERT_TRUE(runTask(a->app->entsperreMitPasswort(kPasswort)));
    a->zeigeFenster();
    ASSERT_TRUE(warte([&] {
      return a->app->kontakte.size() == 3 && a->echt->verbindung() == ConnectionState::online &&
             a->h().screen == QLatin1StringView("chats");
    }));
  }
  void TearDown() override {
    a.reset();
    ChannelRegistry::instance().removeHandler(QStringLiteral("kelto/dateien"));
    KernRelayTest::TearDown();
  }

  QString adresseA() const { return a->app->eigeneAdresse; }
  // The messages of a chat A's state holds, oldest first.
  std::vector<Message> beiA(const QString& chat) const {
    const auto it = a->app->nachrichten.find(chat);
    return it == a->app->nachrichten.end() ? std::vector<Message>() : it->second;
  }

  // Waits, letting the timers of every installation that are due fire on the way; `schritt`
  // moves A's clock on by that much each time (its state notifies progress at most that often).
  bool warte(const std::function<bool()>& bedingung, std::chrono::milliseconds schritt = std::chrono::milliseconds(0)) {
    return QTest::qWaitFor(
        [&] {
          uhrA.advance(schritt);
          for (Person& p : leute) p.inst->uhr.advance(std::chrono::microseconds(0));
          return bedingung();
        },
        kGrenzeMs);
  }

  // Opens the conversation with `chat` from the chat list, as a tap on its row.
  void oeffneChat(const QString& chat) {
    ASSERT_TRUE(a->hand().tippe(QStringLiteral("zeile-") + chat));
    ASSERT_TRUE(warte([&] { return a->h().screen == QLatin1StringView("chat") && a->h().chatId == chat; }));
  }
  void schreibe(const QString& text) {
    auto* feld = a->hand().finde<QPlainTextEdit>(QStringLiteral("eingabe-feld"));
    ASSERT_NE(feld, nullptr);
    feld->setFocus();
    QTest::keyClicks(feld, text);
  }
  // The row of message `id` in the shown conversation.
  QWidget* nachrichtZeile(const QString& id) const {
    QWidget* inhalt = a->hand().finde(QStringLiteral("nachrichten-inhalt"));
    if (!inhalt) return nullptr;
    for (QWidget* w : inhalt->findChildren<QWidget*>(id)) {
      if (w->isVisibleTo(inhalt)) return w;
    }
    return nullptr;
  }
  template <typename W = QWidget>
  static W* darin(QWidget* in, const QString& name) {
    if (!in) return nullptr;
    for (W* w : in->findChildren<W*>(name)) {
      if (w->isVisibleTo(in)) return w;
    }
    return nullptr;
  }
  static QString textIn(QWidget* in, const QString& name) {
    auto* t = darin<TextAnsicht>(in, name);
    return t ? t->text() : QStringLiteral("<keiner>");
  }
  static std::optional<AnhangEintrag> p_anhang(const Person& p, const QString& chat, const QString& id) {
    const Geordnet<QString, AnhangEintrag> alle = p.repo().anhaenge(chat);
    const AnhangEintrag* z = alle.finde(id);
    return z ? std::optional(*z) : std::nullopt;
  }
  // With KELTO_ENDE_BILDER set to a folder, A's window as it is now, as <name>.png there: the
  // screens of these runs on the real state, to look at.
  void foto(const char* name) const {
    const QString ordner = qEnvironmentVariable("KELTO_ENDE_BILDER");
    if (ordner.isEmpty()) return;
    // New rows have their place only after the next layout passes.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    a->fenster->grab().save(ordner + u'/' + QString::fromLatin1(name) + QStringLiteral(".png"));
  }
  std::vector<Message> verlauf(const Person& p, const QString& chat) {
    return runTask(p.kern().getMessages(chat, 100));
  }

  async::ManualClock uhrA;
  std::unique_ptr<ProgrammA> a;
  Person* b = nullptr;
  Person* c = nullptr;
  Person* d = nullptr;
  ZeugeOeffner oeffner;
  std::optional<QString> gewaehlt;
  QStringList hinweise;

 private:
  async::ScopedClock _scoped;
};

// A picks a 50 MiB file through the plus menu; the upload card shows its progress while it
// goes, and B's core fetches it whole.
TEST_F(GespraechEnde, ALargeFileGoesWithTheUploadCardShowingProgressAndArrivesWhole) {
  const QByteArray daten = muster(50 * 1024 * 1024);
  const QString pfad = a->ordner.filePath(QStringLiteral("bericht.bin"));
  {
    QFile f(pfad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(daten), daten.size());
  }
  gewaehlt = pfad;
  oeffneChat(b->adresse());
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("plus")));
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("plus-attach")));

  // The card's share of the bar, each value it showed while the upload ran.
  std::vector<double> anteile;
  bool karteMitName = false;
  ASSERT_TRUE(warte(
      [&] {
        QWidget* karte = a->hand().finde(QStringLiteral("upload-karte"));
        if (QWidget* balken = darin(karte, QStringLiteral("anhang-balken"))) {
          const double anteil = balken->property("anteil").toDouble();
          if (anteile.empty() || anteile.back() != anteil) anteile.push_back(anteil);
          karteMitName = karteMitName || textIn(karte, QStringLiteral("anhang-name")) == QStringLiteral("bericht.bin");
          if (anteile.size() == 2) foto("upload-karte");
        }
        return !a->app->anhangLaeuft && !beiA(b->adresse()).empty();
      },
      AppState::kFortschrittTakt));
  EXPECT_TRUE(karteMitName);
  ASSERT_GE(anteile.size(), 2U) << "the bar never moved";
  EXPECT_TRUE(std::is_sorted(anteile.begin(), anteile.end()));
  EXPECT_LT(anteile.front(), 1.0);
  EXPECT_EQ(a->hand().finde(QStringLiteral("upload-karte")), nullptr);

  const Message gesendet = beiA(b->adresse()).back();
  EXPECT_EQ(gesendet.kind(), MessageKind::anhang);
  ASSERT_TRUE(warte([&] { return p_anhang(*b, adresseA(), gesendet.id()).has_value(); }));
  const AnhangEintrag angekuendigt = *p_anhang(*b, adresseA(), gesendet.id());
  EXPECT_EQ(angekuendigt.name(), QStringLiteral("bericht.bin"));
  EXPECT_EQ(angekuendigt.groesse(), daten.size());
  runTask(b->kern().holeAnhang(adresseA(), gesendet.id()));
  const QString klar = runTask(b->kern().entschluesselterAnhang(adresseA(), gesendet.id()));
  EXPECT_TRUE(dateiInhalt(klar) == daten);
  b->kern().gibAnhangFrei(klar);
  // A's card for its own file: name and size, no button to fetch it.
  ASSERT_TRUE(warte([&] { return nachrichtZeile(gesendet.id()) != nullptr; }));
  QWidget* karte = darin(nachrichtZeile(gesendet.id()), QStringLiteral("anhang"));
  EXPECT_EQ(textIn(karte, QStringLiteral("anhang-name")), QStringLiteral("bericht.bin"));
  EXPECT_EQ(textIn(karte, QStringLiteral("anhang-groesse")), QStringLiteral("52.4 MB"));
  foto("anhang-gesendet");
}

// View-once both ways: what A sends, B's core opens once and then never again; what B sends,
// A's viewer shows once, and the card says it was viewed.
TEST_F(GespraechEnde, AViewOnceImageIsShownOnceAndGoneAfter) {
  QImage bild(16, 12, QImage::Format_RGB32);
  bild.fill(Qt::darkCyan);
  const QString pfad = a->ordner.filePath(QStringLiteral("foto.png"));
  ASSERT_TRUE(bild.save(pfad, "PNG"));
  const QByteArray bytes = dateiInhalt(pfad);
  gewaehlt = pfad;
  oeffneChat(b->adresse());
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("plus")));
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("plus-attachOnce")));
  ASSERT_TRUE(warte([&] { return !a->app->anhangLaeuft && !beiA(b->adresse()).empty(); }));
  const QString id = beiA(b->adresse()).back().id();
  ASSERT_TRUE(warte([&] { return p_anhang(*b, adresseA(), id).has_value(); }));
  EXPECT_TRUE(p_anhang(*b, adresseA(), id)->einmal());
  ASSERT_TRUE(warte([&] {
    return textIn(nachrichtZeile(id), QStringLiteral("einmal-stand")) == a->h().t(QStringLiteral("onceSent"));
  })) << textIn(nachrichtZeile(id), QStringLiteral("einmal-stand")).toStdString();
  EXPECT_EQ(darin(nachrichtZeile(id), QStringLiteral("anhang-name")), nullptr);

  runTask(b->kern().holeAnhang(adresseA(), id));
  EXPECT_EQ(runTask(b->kern().anhangInhalt(adresseA(), id)), bytes);
  runTask(b->kern().verbraucheEinmal(adresseA(), id));
  EXPECT_EQ(p_anhang(*b, adresseA(), id)->zustand(), AnhangZustand::verbraucht);
  EXPECT_EQ(test::fehlerTextVon(b->kern().anhangInhalt(adresseA(), id)).section(u':', 0, 0),
            QStringLiteral("StateError"));

  // B's to A: the viewer shows it once; closed, it is consumed.
  const QString pfadB = b->inst->pfad(QStringLiteral("blick.png"));
  ASSERT_TRUE(bild.save(pfadB, "PNG"));
  const Message vonB = runTask(b->kern().sendeAnhang(adresseA(), pfadB, true, dateiInhalt(pfadB).size(), std::nullopt));
  ASSERT_TRUE(warte([&] { return nachrichtZeile(vonB.id()) != nullptr; }));
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("einmal-oeffnen")));
  ASSERT_TRUE(warte([&] { return a->hand().finde(QStringLiteral("bildansicht")) != nullptr; }));
  EXPECT_NE(a->hand().finde(QStringLiteral("bild")), nullptr);
  EXPECT_NE(a->hand().finde(QStringLiteral("bild-einmal")), nullptr);
  foto("einmal-ansicht");
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("bild-zurueck")));
  ASSERT_TRUE(warte([&] {
    const auto e = a->app->anhangZu(b->adresse(), vonB.id());
    return e && e->zustand() == AnhangZustand::verbraucht && nachrichtZeile(vonB.id()) &&
           textIn(nachrichtZeile(vonB.id()), QStringLiteral("einmal-stand")) == a->h().t(QStringLiteral("onceViewed"));
  }));
  EXPECT_EQ(darin(nachrichtZeile(vonB.id()), QStringLiteral("einmal-oeffnen")), nullptr);
  EXPECT_FALSE(a->app->anhangZu(b->adresse(), vonB.id())->pfad());
  foto("einmal-angesehen");
}

// A makes a group with B and C in the dialog, mentions C by picking the suggestion, sends a poll
// that B and C answer, and looks at who has its message.
TEST_F(GespraechEnde, AGroupFromTheDialogWithAMentionAPollAndTheDeliveryView) {
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("gruppe-neu")));
  ASSERT_TRUE(warte([&] { return a->hand().finde(QStringLiteral("gruppe-anlegen")) != nullptr; }));
  a->hand().finde<QLineEdit>(QStringLiteral("name-feld"))->setText(QStringLiteral("Crew"));
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("waehle-") + b->adresse()));
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("waehle-") + c->adresse()));
  foto("gruppe-anlegen");
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("ja")));
  // The new group's conversation opens.
  ASSERT_TRUE(warte([&] {
    return a->app->gruppen.size() == 1U && a->h().screen == QLatin1StringView("chat") &&
           a->h().chatId == a->app->gruppen.front().id();
  }));
  const QString gruppe = a->app->gruppen.front().id();
  EXPECT_EQ(a->app->gruppen.front().name(), QStringLiteral("Crew"));
  for (Person* p : {b, c}) {
    ASSERT_TRUE(warte([&] {
      const std::vector<Gruppe> g = runTask(p->kern().getGruppen());
      return g.size() == 1U && g.front().id() == gruppe && g.front().mitglieder().size() == 3;
    }));
  }

  // "@" offers the two members; the chip for C completes the mention.
  schreibe(QStringLiteral("@"));
  const QString anC = AppState::erwaehnungVon(c->adresse());
  ASSERT_TRUE(warte([&] {
    return a->hand().finde(QStringLiteral("erwaehne-") + AppState::erwaehnungVon(b->adresse())) &&
           a->hand().finde(QStringLiteral("erwaehne-") + anC);
  }));
  foto("erwaehnung");
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("erwaehne-") + anC));
  schreibe(QStringLiteral("bring the map"));
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("senden")));
  const QString text = anC + QStringLiteral(" bring the map");
  std::optional<Message> beiC;
  ASSERT_TRUE(warte([&] {
    for (const Message& m : verlauf(*c, gruppe)) {
      if (!m.isMine()) beiC = m;
    }
    return beiC.has_value();
  }));
  EXPECT_EQ(beiC->body(), text);
  EXPECT_EQ(beiC->senderId(), adresseA());
  EXPECT_TRUE(beiC->body().contains(AppState::erwaehnungVon(c->adresse())));
  EXPECT_FALSE(beiC->body().contains(AppState::erwaehnungVon(b->adresse())));
  ASSERT_TRUE(warte([&] { return !verlauf(*b, gruppe).empty(); }));
  EXPECT_EQ(verlauf(*b, gruppe).back().body(), text);

  // Delivered to both: the delivery view lists each with two ticks, never A itself.
  const QString gesendet = beiC->id();
  ASSERT_TRUE(warte([&] {
    const std::vector<Message> n = beiA(gruppe);
    return !n.empty() && n.back().id() == gesendet && n.back().status() == MessageStatus::delivered &&
           darin(nachrichtZeile(gesendet), QStringLiteral("blase")) != nullptr;
  }));
  QTest::mouseClick(darin(nachrichtZeile(gesendet), QStringLiteral("blase")), Qt::RightButton);
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("menue-msgInfo")));
  ASSERT_TRUE(warte([&] { return a->hand().finde(QStringLiteral("zustellung")) != nullptr; }));
  for (Person* p : {b, c}) {
    QWidget* zeile = a->hand().finde(QStringLiteral("zustellung-") + p->adresse());
    ASSERT_NE(zeile, nullptr);
    EXPECT_EQ(textIn(zeile, QStringLiteral("haken")), QStringLiteral("✓✓"));
  }
  EXPECT_EQ(a->hand().finde(QStringLiteral("zustellung-") + adresseA()), nullptr);
  foto("zustellung");
  a->h().routen().nimmAlle();

  // The poll from the plus menu; B and C vote through their cores, A in its window.
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("plus")));
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("plus-pollNew")));
  ASSERT_TRUE(warte([&] { return a->hand().finde(QStringLiteral("umfrage-dialog")) != nullptr; }));
  a->hand().finde<QLineEdit>(QStringLiteral("umfrage-frage-feld"))->setText(QStringLiteral("Where?"));
  a->hand().finde<QLineEdit>(QStringLiteral("umfrage-option-0"))->setText(QStringLiteral("Harbour"));
  a->hand().finde<QLineEdit>(QStringLiteral("umfrage-option-1"))->setText(QStringLiteral("Hill"));
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("ja")));
  std::optional<Message> umfrage;
  ASSERT_TRUE(warte([&] {
    for (const Message& m : verlauf(*b, gruppe)) {
      if (m.kind() == MessageKind::umfrage) umfrage = m;
    }
    return umfrage && verlauf(*c, gruppe).back().id() == umfrage->id();
  }));
  const std::optional<Umfrage> gelesen = Umfrage::lies(umfrage->body());
  ASSERT_TRUE(gelesen);
  EXPECT_EQ(gelesen->frage(), QStringLiteral("Where?"));
  EXPECT_EQ(gelesen->optionen(), (QStringList{QStringLiteral("Harbour"), QStringLiteral("Hill")}));
  runTask(b->kern().stimme(gruppe, umfrage->id(), {1}));
  runTask(c->kern().stimme(gruppe, umfrage->id(), {1}));
  ASSERT_TRUE(warte([&] { return nachrichtZeile(umfrage->id()) != nullptr; }));
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("option-0")));
  const auto zahlen = [&] {
    QStringList z;
    for (const char* o : {"option-0", "option-1"}) {
      z << textIn(darin(nachrichtZeile(umfrage->id()), QString::fromLatin1(o)), QStringLiteral("anzahl"));
    }
    return z;
  };
  ASSERT_TRUE(warte([&] {
    return zahlen() == QStringList({QStringLiteral("1"), QStringLiteral("2")});
  })) << zahlen().join(u',').toStdString();
  foto("umfrage");
  // A's own vote reached the others.
  for (Person* p : {b, c}) {
    ASSERT_TRUE(warte([&] {
      const auto alle = runTask(p->kern().getStimmen(gruppe));
      const auto* zu = alle.finde(umfrage->id());
      const auto* wahl = zu ? zu->finde(adresseA()) : nullptr;
      return wahl && *wahl == std::vector<std::int64_t>{0};
    }));
  }
}

// A list of three made in the dialog; one text from its sheet arrives as a one-to-one message
// at each, and the notice counts three.
TEST_F(GespraechEnde, ADistributionListSendsOneTextToEachOfItsContacts) {
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("verteiler-neu")));
  ASSERT_TRUE(warte([&] { return a->hand().finde(QStringLiteral("verteiler-anlegen")) != nullptr; }));
  a->hand().finde<QLineEdit>(QStringLiteral("name-feld"))->setText(QStringLiteral("Family"));
  for (Person* p : {b, c, d}) ASSERT_TRUE(a->hand().tippe(QStringLiteral("waehle-") + p->adresse()));
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("ja")));
  ASSERT_TRUE(warte([&] { return a->app->verteiler.size() == 1U; }));
  const QString liste = a->app->verteiler.front().id();
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("verteiler-") + liste));
  ASSERT_TRUE(warte([&] { return a->hand().finde(QStringLiteral("verteiler-blatt")) != nullptr; }));
  EXPECT_EQ(textIn(a->hand().finde(QStringLiteral("verteiler-blatt")), QStringLiteral("verteiler-name")),
            QStringLiteral("Family"));
  auto* feld = a->hand().finde<QPlainTextEdit>(QStringLiteral("verteiler-text"));
  ASSERT_NE(feld, nullptr);
  feld->setFocus();
  QTest::keyClicks(feld, QStringLiteral("Dinner at 7"));
  foto("verteiler-blatt");
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("verteiler-senden")));
  ASSERT_TRUE(warte([&] {
    return a->h().routen().anzahl() == 0 && a->h().routen().hinweis() &&
           textIn(a->h().routen().hinweis(), QString()) == QStringLiteral("Sent to 3");
  })) << textIn(a->h().routen().hinweis(), QString()).toStdString();
  foto("verteiler-gesendet");
  for (Person* p : {b, c, d}) {
    SCOPED_TRACE(p->adresse().toStdString());
    ASSERT_TRUE(warte([&] {
      const std::vector<Message> v = verlauf(*p, adresseA());
      return !v.empty() && v.back().body() == QStringLiteral("Dinner at 7") && !v.back().isMine();
    }));
    ASSERT_EQ(verlauf(*p, adresseA()).size(), 1U);
    // In A's conversation with each, the text as its own message, delivered.
    ASSERT_TRUE(warte([&] {
      const std::vector<Message> n = beiA(p->adresse());
      return !n.empty() && n.back().body() == QStringLiteral("Dinner at 7") &&
             n.back().status() == MessageStatus::delivered;
    }));
  }
}

// Files whose metadata stays in them: attaching one asks in A's window; "send anyway" sends the
// file unchanged byte for byte, "cancel" sends nothing. Answered by mouse and by key.
TEST_F(GespraechEnde, AFileWhoseMetadataStaysIsAskedAboutAndGoesUnchangedOnlyWhenSent) {
  enum class Antwort { mausJa, mausNein, tasteJa, tasteNein };
  struct Fall {
    const char* name;
    QByteArray inhalt;
    Antwort antwort;
  };
  const QByteArray pdf = "%PDF-1.7\n1 0 obj\n<< /Author (Ann Example) /Creator (Writer) >>\nendobj\n%%EOF\n";
  const QByteArray docx = test::zipAus({{"[Content_Types].xml", "<Types/>"},
                                        {"word/document.xml", "<w:document/>"},
                                        {"docProps/core.xml", "<dc:creator>Ann Example</dc:creator>"}});
  // A GIF whose comment names its maker.
  const QByteArray gif = QByteArray("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13) + QByteArray(
                                                                                    "!\xfe\x05"
                                                                                    "Ann E"
                                                                                    "\x00;",
                                                                                    10);
  const std::vector<Fall> faelle = {
      {"vertrag.pdf", pdf, Antwort::mausJa},
      {"bericht.docx", docx, Antwort::tasteNein},
      {"tanz.gif", gif, Antwort::tasteJa},
      // The marker after a newline is still a PDF, as the open check tells it.
      {"entwurf.pdf", "\n" + pdf, Antwort::mausNein},
      {"notiz.pdf", "\r\n" + pdf, Antwort::mausJa},
  };
  oeffneChat(b->adresse());
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    const QString name = QString::fromLatin1(fall.name);
    const QString pfad = a->ordner.filePath(name);
    {
      QFile f(pfad);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      ASSERT_EQ(f.write(fall.inhalt), fall.inhalt.size());
    }
    gewaehlt = pfad;
    const std::size_t vorher = beiA(b->adresse()).size();
    ASSERT_TRUE(a->hand().tippe(QStringLiteral("plus")));
    ASSERT_TRUE(a->hand().tippe(QStringLiteral("plus-attach")));
    ASSERT_TRUE(warte([&] { return a->hand().finde(QStringLiteral("meta-frage")) != nullptr; }));
    QWidget* frage = a->hand().finde(QStringLiteral("meta-frage"));
    QStringList texte;
    for (auto* t : frage->findChildren<TextAnsicht*>()) texte << t->text();
    EXPECT_TRUE(texte.contains(a->h().t(QStringLiteral("metaAskTitle")))) << texte.join(u'|').toStdString();
    EXPECT_TRUE(texte.contains(a->h().t(QStringLiteral("metaKept")))) << texte.join(u'|').toStdString();
    if (fall.antwort == Antwort::mausJa) foto("metadaten-frage");
    const bool ja = fall.antwort == Antwort::mausJa || fall.antwort == Antwort::tasteJa;
    switch (fall.antwort) {
      case Antwort::mausJa:
      case Antwort::mausNein:
        ASSERT_TRUE(a->hand().tippe(ja ? QStringLiteral("meta-senden") : QStringLiteral("meta-abbrechen")));
        break;
      case Antwort::tasteNein:
        test::drueckeTaste(a->fenster.get(), Qt::Key_Escape);
        break;
      case Antwort::tasteJa: {
        // Tab through the dialog's buttons to "send anyway", then the key that presses it.
        QWidget* senden = a->hand().finde(QStringLiteral("meta-senden"));
        for (int i = 0; i < 6 && QApplication::focusWidget() != senden; ++i) {
          test::drueckeTaste(a->fenster.get(), Qt::Key_Tab);
        }
        ASSERT_EQ(QApplication::focusWidget(), senden);
        test::drueckeTaste(a->fenster.get(), Qt::Key_Return);
        break;
      }
    }
    ASSERT_TRUE(
        warte([&] { return a->hand().finde(QStringLiteral("meta-frage")) == nullptr && !a->app->anhangLaeuft; }));
    EXPECT_FALSE(a->app->fehler.has_value()) << a->app->fehler.value_or(QString()).toStdString();
    if (!ja) {
      EXPECT_EQ(beiA(b->adresse()).size(), vorher);
      continue;
    }
    ASSERT_EQ(beiA(b->adresse()).size(), vorher + 1);
    const Message gesendet = beiA(b->adresse()).back();
    EXPECT_EQ(gesendet.kind(), MessageKind::anhang);
    ASSERT_TRUE(warte([&] { return p_anhang(*b, adresseA(), gesendet.id()).has_value(); }));
    EXPECT_EQ(p_anhang(*b, adresseA(), gesendet.id())->name(), name);
    runTask(b->kern().holeAnhang(adresseA(), gesendet.id()));
    const QString klar = runTask(b->kern().entschluesselterAnhang(adresseA(), gesendet.id()));
    EXPECT_EQ(dateiInhalt(klar), fall.inhalt);
    b->kern().gibAnhangFrei(klar);
  }
  // Only what was sent arrived: three files, no trace of the two cancelled ones.
  ASSERT_TRUE(warte([&] { return p_anhang(*b, adresseA(), beiA(b->adresse()).back().id()).has_value(); }));
  int angekommen = 0;
  for (const Message& m : verlauf(*b, adresseA())) angekommen += m.kind() == MessageKind::anhang;
  EXPECT_EQ(angekommen, 3);
}

// A backup of an earlier installation of the same identity played in by A, whose chat with B
// already holds newer texts (one A sent itself): the conversation ends with the newest text,
// turning the wheel up over the list pages back to the oldest restored text, and a search hit
// for a restored text beyond the first page opens the chat at that text.
TEST_F(GespraechEnde, ARestoredBackupKeepsTheNewestLastAndEveryTextInReach) {
  // With reduced motion the list jumps where it would glide: where it stands is read at once.
  bewegung::setzeAus(true);
  const auto bewegungZurueck = qScopeGuard([] { bewegung::setzeAus(false); });
  const QStringList worte = runTask(a->echt->getRecoveryPhrase());
  Person& frueher = installiere<test::ListenSchritte>();
  runTask(frueher.kern().restoreIdentity(worte));
  frueher.repo().speichereKontakt(Contact(b->adresse(), zeitAusMillis(1), ContactState::active));
  // The earlier installation's texts, one a minute, the last of them half an hour ago; the
  // fourth is the one searched for later.
  constexpr int kFrueher = 60;
  const auto koerper = [](int i) {
    return i == 4 ? QStringLiteral("The fourth, a kiwi") : QStringLiteral("Earlier %1").arg(i);
  };
  const std::int64_t jetzt = uhrA.nowMicros() / 1000;
  for (int i = 1; i <= kFrueher; ++i) {
    frueher.repo().speichereEigene(
        Message(QStringLiteral("frueher-%1").arg(i), b->adresse(), adresseA(), koerper(i), MessageKind::text, true,
                zeitAusMillis(jetzt - (kFrueher + 30 - i) * 60'000), MessageStatus::delivered),
        std::nullopt);
  }
  const QByteArray sicherung = runTask(frueher.kern().erstelleSicherung(false));
  const QString datei = a->ordner.filePath(QStringLiteral("kelto-sicherung.kelto"));
  {
    QFile f(datei);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(sicherung), sicherung.size());
  }

  // A's newer texts: one from B, one A writes in its window.
  runTask(
      b->kern().sendMessage(adresseA(), QStringLiteral("From B, after the backup"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return !beiA(b->adresse()).empty(); }));
  oeffneChat(b->adresse());
  schreibe(QStringLiteral("From this device"));
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("senden")));
  ASSERT_TRUE(warte([&] { return beiA(b->adresse()).size() == 2; }));
  const QString eigene = beiA(b->adresse()).back().id();

  gewaehlt = datei;
  ASSERT_EQ(runTask(a->app->spieleSicherungEin()), kFrueher);
  QStringList alle;
  for (int i = 1; i <= kFrueher; ++i) alle << koerper(i);
  alle << QStringLiteral("From B, after the backup") << QStringLiteral("From this device");
  const auto geladen = [&] {
    QStringList k;
    for (const Message& m : beiA(b->adresse())) k << m.body();
    return k;
  };
  // The newest page ends with the newest text, A's own, in sight at the list's end.
  EXPECT_EQ(geladen(), alle.mid(alle.size() - 50));
  // A view built anew (the chat opened again) has a list of its own.
  const auto liste = [&] { return a->hand().finde<QScrollArea>(QStringLiteral("nachrichten")); };
  ASSERT_NE(liste(), nullptr);
  const auto inSicht = [&](const QString& id) {
    QWidget* z = nachrichtZeile(id);
    QWidget* sicht = liste() ? liste()->viewport() : nullptr;
    return z && sicht && QRect(z->mapTo(sicht, QPoint(0, 0)), z->size()).intersects(sicht->rect());
  };
  // The list stands at its end, A's own text the last in sight.
  const auto amEnde = [&] {
    QScrollBar* sb = liste() ? liste()->verticalScrollBar() : nullptr;
    return sb && sb->maximum() > 0 && sb->value() == sb->maximum() && inSicht(eigene);
  };
  ASSERT_TRUE(warte(amEnde));
  foto("wiederhergestellt");
  EXPECT_TRUE(amEnde());

  // The wheel turned over the list.
  QWidget* fenster = a->fenster.get();
  const QPoint ueberListe = liste()->viewport()->mapTo(fenster, liste()->viewport()->rect().center());
  const auto dreheRad = [&] {
    test::dreheRad(fenster, ueberListe, 5);
    QCoreApplication::processEvents();
  };
  ASSERT_TRUE(warte([&] {
    dreheRad();
    return inSicht(QStringLiteral("frueher-1"));
  })) << geladen().size()
      << " texts loaded";
  foto("wiederhergestellt-aelteste");
  EXPECT_EQ(geladen(), alle);

  // A chat opened anew holds its newest page again; the search's hit for the fourth text,
  // tapped, opens it at that text, in sight with the focus on its bubble.
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("zurueck")));
  ASSERT_TRUE(warte([&] { return a->h().screen == QLatin1StringView("chats"); }));
  oeffneChat(b->adresse());
  ASSERT_TRUE(warte([&] { return beiA(b->adresse()).size() == 50; }));
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("zurueck")));
  ASSERT_TRUE(warte([&] { return a->h().screen == QLatin1StringView("chats"); }));
  a->h().suchEingabe->setFocus();
  QTest::keyClicks(a->h().suchEingabe, QStringLiteral("kiwi"));
  const QString treffer = QStringLiteral("treffer-frueher-4");
  ASSERT_TRUE(warte([&] { return a->hand().finde(treffer) != nullptr; }));
  foto("wiederhergestellt-suche");
  ASSERT_TRUE(a->hand().tippe(treffer));
  ASSERT_TRUE(warte([&] {
    QWidget* fokus = QApplication::focusWidget();
    QWidget* zeile = nachrichtZeile(QStringLiteral("frueher-4"));
    return a->h().screen == QLatin1StringView("chat") && inSicht(QStringLiteral("frueher-4")) && fokus && zeile &&
           zeile->isAncestorOf(fokus);
  }));
  foto("wiederhergestellt-treffer");
  // The newest texts are still there after it, in order.
  EXPECT_EQ(geladen().mid(geladen().size() - 2), alle.mid(alle.size() - 2));
}

// A file from B named like a document but holding a program: A fetches it in its window, and
// opening it is refused by its content, with the host's notice instead of another program.
TEST_F(GespraechEnde, AReceivedProgramNamedLikeADocumentIsNotOpened) {
  QByteArray elf(
      "\x7f"
      "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3e\x00",
      20);
  elf += QByteArray(400, '\0');
  const QString pfad = b->inst->pfad(QStringLiteral("notes.pdf"));
  {
    QFile f(pfad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(elf);
  }
  // A wrote first: a first message from B does not reach A's state (see the report of this
  // branch), which is not what this test is about.
  oeffneChat(b->adresse());
  schreibe(QStringLiteral("send me the notes"));
  ASSERT_TRUE(a->hand().tippe(QStringLiteral("senden")));
  ASSERT_TRUE(warte([&] { return !verlauf(*b, adresseA()).empty(); }));
  const Message m = runTask(b->kern().sendeAnhang(adresseA(), pfad, false, elf.size(), std::nullopt));
  ASSERT_TRUE(warte([&] { return darin(nachrichtZeile(m.id()), QStringLiteral("anhang-attachGet")) != nullptr; }));
  EXPECT_EQ(textIn(nachrichtZeile(m.id()), QStringLiteral("anhang-name")), QStringLiteral("notes.pdf"));
  test::klicke(darin<Bedienbar>(nachrichtZeile(m.id()), QStringLiteral("anhang-attachGet")));
  ASSERT_TRUE(warte([&] { return darin(nachrichtZeile(m.id()), QStringLiteral("anhang-attachOpen")) != nullptr; }));
  test::klicke(darin<Bedienbar>(nachrichtZeile(m.id()), QStringLiteral("anhang-attachOpen")));
  ASSERT_TRUE(warte([&] { return !hinweise.isEmpty(); }));
  EXPECT_TRUE(oeffner.geoeffnet.isEmpty());
  EXPECT_FALSE(a->app->fehler.has_value()) << a->app->fehler.value_or(QString()).toStdString();
}

}  // namespace
}  // namespace kelto
