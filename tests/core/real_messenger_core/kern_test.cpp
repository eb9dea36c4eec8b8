#include "core/errors/fehler.h"
#include "core/nah/nahbereich.h"
#include "core/real_messenger_core/kern_test_hilfe.h"
#include "core/real_messenger_core/versand.h"
#include "support/fehler_text.h"
#include "support/run_task.h"
#include "support/skript_server.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace kelto {
namespace {

using test::Installation;
using test::kGesperrt;
using test::runTask;

TEST(KernLagerAdresse, FromTheRelayAddress) {
  struct Fall {
    const char* relay;
    const char* lager;
  };
  const std::vector<Fall> faelle = {
      {"https://relay.kelto.example", "https://dateien.kelto.example"},
      {"https://relay.kelto.example:8443/basis/", "https://dateien.kelto.example:8443/basis/"},
      {"https://relay.x", "https://dateien.x"},
      {"https://kelto.example/relay.", "https://kelto.example/relay."},
      {"https://relayx.kelto.example", "https://relayx.kelto.example"},
      {"https://mein.relay.example", "https://mein.relay.example"},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.relay);
    EXPECT_EQ(RealMessengerCore::lagerAdresse(QUrl(QString::fromLatin1(fall.relay))),
              QUrl(QString::fromLatin1(fall.lager)));
  }
}

TEST(KernLagerAdresse, GivenStorageAddressIsKept) {
  Installation inst;
  EXPECT_EQ(inst.kern->lagerUri(), QUrl(QStringLiteral("https://dateien.kelto.test")));
  inst.schliesse();
  RealMessengerCore kern(inst.dbPfad(), QUrl(QStringLiteral("https://lager.example:9000/x")),
                         QUrl(QStringLiteral("https://relay.kelto.test")), QUrl(), inst.tresor);
  EXPECT_EQ(kern.lagerUri(), QUrl(QStringLiteral("https://lager.example:9000/x")));
}

// Devices of one identity are told apart in the sign-out question by the name each gives
// itself: the host name, never one platform name for all.
TEST(Kern, ADeviceIsNamedByItsHostName) {
  const QString plattform = RealMessengerCore::_geraeteNameAus(QString());
  EXPECT_FALSE(plattform.isEmpty());
  struct Fall {
    const char* rechner;
    QString erwartet;
  };
  const Fall faelle[] = {
      {"laptop-anna", QStringLiteral("laptop-anna")},
      {"  buero-pc\n", QStringLiteral("buero-pc")},
      {"", plattform},
      {"   ", plattform},
      {"localhost", plattform},
      {"LocalHost", plattform},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.rechner);
    EXPECT_EQ(RealMessengerCore::_geraeteNameAus(QString::fromLatin1(f.rechner)), f.erwartet);
  }
  EXPECT_NE(RealMessengerCore::_geraeteNameAus(QStringLiteral("laptop-anna")),
            RealMessengerCore::_geraeteNameAus(QStringLiteral("buero-pc")));
}

TEST(Kern, OnlyOnePerProcess) {
  Installation inst;
  EXPECT_EQ(test::fehlerTextVon([&] {
              RealMessengerCore zweiter(inst.dbPfad(), std::nullopt, QUrl(QStringLiteral("https://relay.kelto.test")),
                                        QUrl(), inst.tresor);
            }),
            QStringLiteral("StateError: es gibt bereits einen Kern in diesem Prozess"));
  inst.neuerKern();  // after the first one is gone, a new one may be built
  EXPECT_FALSE(inst.kern->istOffen());
}

TEST(Kern, LockedCoreRefusesBeforeChangingAnything) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  AppPreferences tor(AppPreferences::Werte{.naheAn = true, .tor = true});
  EXPECT_EQ(test::fehlerTextVon(kern.getPreferences()), kGesperrt);
  EXPECT_EQ(test::fehlerTextVon(kern.setPreferences(tor)), kGesperrt);
  EXPECT_EQ(test::fehlerTextVon(kern.getSafetyNumber(QStringLiteral("x"))), kGesperrt);
  EXPECT_EQ(test::fehlerTextVon([&] { kern._ruheKopie(); }), kGesperrt);
  EXPECT_EQ(test::fehlerTextVon([&] { kern._merkeAppFassung(QStringLiteral("x"), true); }), kGesperrt);
  EXPECT_EQ(test::fehlerTextVon([&] { kern._setzeGeraetId(3); }), kGesperrt);
  EXPECT_TRUE(inst.schritte->log.isEmpty());
  EXPECT_FALSE(Netzweg::socksZiel.has_value());

  // Nothing of the refused preferences reached the database.
  runTask(kern.createIdentity());
  EXPECT_FALSE(runTask(kern.getPreferences()).tor());
  EXPECT_FALSE(kern._chatRepo()->ladeEinstellungen().naheAn());
}

TEST(Kern, TwoListenersBothSeeLaterEventsAndNoReplay) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  std::vector<ConnectionState> erster;
  std::vector<ConnectionState> zweiter;
  async::Subscription a = kern.connectionStateChanges().listen([&](const ConnectionState& s) { erster.push_back(s); });
  kern._setzeVerbindung(ConnectionState::connecting);
  async::Subscription b = kern.connectionStateChanges().listen([&](const ConnectionState& s) { zweiter.push_back(s); });
  kern._setzeVerbindung(ConnectionState::online);
  kern._setzeVerbindung(ConnectionState::online);  // unchanged: not published
  ASSERT_TRUE(test::waitUntil([&] { return zweiter.size() == 1; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(erster, (std::vector{ConnectionState::connecting, ConnectionState::online}));
  EXPECT_EQ(zweiter, (std::vector{ConnectionState::online}));
}

TEST(Kern, DisposeEndsEveryStream) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  int beendet = 0;
  std::vector<async::Subscription> abos;
  auto zaehle = [&] { ++beendet; };
  abos.push_back(kern.connectionStateChanges().listen([](const ConnectionState&) {}, zaehle));
  abos.push_back(kern.incomingMessages().listen([](const Message&) {}, zaehle));
  abos.push_back(kern.messageStatusUpdates().listen([](const MessageStatusUpdate&) {}, zaehle));
  abos.push_back(kern.contactEvents().listen([](const ContactEvent&) {}, zaehle));
  abos.push_back(kern.anhangFortschritt().listen([](const AnhangFortschritt&) {}, zaehle));
  abos.push_back(kern.anhangAenderungen().listen([](const AnhangEintrag&) {}, zaehle));
  abos.push_back(kern.verlaufGeaendert().listen([](const QString&) {}, zaehle));
  abos.push_back(kern.tippen().listen([](const TippMeldung&) {}, zaehle));
  abos.push_back(kern.gruppenGeaendert().listen([](const QString&) {}, zaehle));
  abos.push_back(kern.neuesteFassungGemeldet().listen([](const QString&) {}, zaehle));
  abos.push_back(kern.fernloeschungAusgeloest().listen([](const Fernloeschung&) {}, zaehle));
  abos.push_back(kern.geraeteGeaendert().listen([](const ListenStand&) {}, zaehle));
  bool nachher = false;
  abos.push_back(kern.connectionStateChanges().listen([&](const ConnectionState&) { nachher = true; }));
  runTask(kern.dispose());
  kern._setzeVerbindung(ConnectionState::online);
  ASSERT_TRUE(test::waitUntil([&] { return beendet == 12; }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(nachher);
}

// A new identity's core on a relay that counts the requests of one method and never answers
// them; it knows no other.
struct AmSchweigendenRelay {
  explicit AmSchweigendenRelay(QByteArray methode) {
    relay.beantworter = [this, methode](const test::SkriptAnfrage& anfrage) {
      if (anfrage.methode != methode) return test::SkriptAntwort(404, R"({"detail":"unbekannt"})");
      ++anfragen;
      return test::SkriptAntwort::schweigend();
    };
    runTask(kern.createIdentity());
  }
  test::SkriptServer relay;
  int anfragen = 0;
  Installation inst{relay.basis(QStringLiteral("/"))};
  RealMessengerCore& kern = *inst.kern;
};

// Registration takes the freshly made pre-keys to the relay; a relay that never answers must
// not keep that request, and the connect waiting on it, alive past the core's dispose.
TEST(Kern, DisposeEndsARegistrationTheRelayNeverAnswers) {
  AmSchweigendenRelay am("POST");
  RealMessengerCore& kern = am.kern;
  auto ausgang = std::make_shared<std::optional<QString>>();
  QCoro::Task<> verbinde = [](RealMessengerCore* k, std::shared_ptr<std::optional<QString>> aus) -> QCoro::Task<> {
    co_await k->connect();
    *aus = QStringLiteral("beendet");
  }(&kern, ausgang);
  async::spawn(std::move(verbinde), QStringLiteral("connect"));
  ASSERT_TRUE(test::waitUntil([&] { return am.anfragen == 1; }));
  EXPECT_FALSE(ausgang->has_value());

  runTask(kern.dispose());
  EXPECT_TRUE(test::waitUntil([&] { return ausgang->has_value(); }));
  EXPECT_TRUE(test::waitUntil([&] { return am.relay.getrennt == am.relay.verbindungen; }));
}

// Work the core starts on its own, here the look whether this device was admitted, asks the
// relay over a client of its own while no line is open; the relay never answers. Dispose waits
// for that work and ends its request, so that nothing of the core stays suspended.
TEST(Kern, DisposeEndsBackgroundWorkWaitingOnAPlainRequest) {
  AmSchweigendenRelay am("GET");
  RealMessengerCore& kern = am.kern;
  kern._planeAufnahmeTakt();
  am.inst.uhr.advance(std::chrono::seconds(2));
  ASSERT_TRUE(test::waitUntil([&] { return am.anfragen == 1; }));
  EXPECT_EQ(kern._hintergrundLaufend(), 1);

  runTask(kern.dispose());
  EXPECT_EQ(kern._hintergrundLaufend(), 0);
  EXPECT_TRUE(test::waitUntil([&] { return am.relay.getrennt == am.relay.verbindungen; }));
}

// Background work of each kind the core starts on its own, suspended when a lock or a wipe comes:
// on the relay that never answers, on the clock, on an attachment's wait for the line, or behind
// an envelope held in its sender's receive chain. Both wait for all of it: none runs on once they
// returned, what resumes after the database closed finds it closed, and afterwards sleeps sleep
// again (after a lock the core opens again).
TEST(Kern, ALockOrAWipeLeavesNoBackgroundWorkRunning) {
  struct Lauf {
    Lauf(AmSchweigendenRelay& a, KernVersandSchritte& s) : am(a), schritte(s) {}
    AmSchweigendenRelay& am;
    KernVersandSchritte& schritte;
    // Held shut until the lock has closed the database.
    async::Completer<> tor;
    // Whether the work the case started still waits, beyond what the core counts.
    std::function<bool()> wartet = [] { return false; };
  };
  struct Fall {
    const char* name;
    std::function<void(Lauf&)> starte;
    std::function<bool(Lauf&)> bereit;
  };
  const auto eineAnfrage = [](Lauf& l) { return l.am.anfragen >= 1; };
  const auto laeuft = [](Lauf& l) { return l.am.kern._hintergrundLaufend() >= 1; };
  const std::vector<Fall> faelle = {
      {"a newer own list announced: its fetch waits on the relay",
       [](Lauf& l) {
         RealMessengerCore& k = l.am.kern;
         k._imHintergrund(k._holeListeNach(k._eigeneAdresse()), QStringLiteral("neuere eigene Geraeteliste"));
       },
       eineAnfrage},
      {"a published list: the look at what the relay gives sleeps",
       [](Lauf& l) {
         RealMessengerCore& k = l.am.kern;
         k._imHintergrund(k._pruefeSpaeterWasDerRelayLiefert(k._httpRelay(), 2),
                          QStringLiteral("Relay und Geraeteliste"));
       },
       laeuft},
      {"a device waiting to be admitted: its look waits on the relay",
       [](Lauf& l) {
         l.am.kern._planeAufnahmeTakt();
         l.am.inst.uhr.advance(std::chrono::seconds(2));
       },
       eineAnfrage},
      {"an envelope over the radio waits behind its sender's chain",
       [](Lauf& l) {
         const QString von = QStringLiteral("nah-kontakt");
         async::spawn(l.am.kern._inEingangsKette(von, 1, [tor = l.tor]() -> QCoro::Task<> { co_await tor; }),
                      QStringLiteral("gehaltene Kette"));
         l.schritte._verarbeiteNaheEingang(NahUmschlag{von, QByteArray("umschlag")});
       },
       laeuft},
      {"an attachment waits for the line it started",
       [](Lauf& l) {
         auto ende = std::make_shared<bool>(false);
         l.wartet = [ende] { return !*ende; };
         async::spawn(
             [](RealMessengerCore* k, std::shared_ptr<bool> e) -> QCoro::Task<> {
               try {
                 co_await k->_wartAufVerbindung();
               } catch (const RelayException&) {
               }
               *e = true;
             }(&l.am.kern, ende),
             QStringLiteral("Anhang"));
       },
       laeuft},
  };
  struct Schluss {
    const char* name;
    QCoro::Task<> (RealMessengerCore::*schritt)();
    bool oeffnetWieder;
  };
  const Schluss schluesse[] = {{"lock", &RealMessengerCore::lock, true},
                               {"wipe", &RealMessengerCore::wipeEverything, false}};
  for (const Schluss& schluss : schluesse) {
    for (const Fall& fall : faelle) {
      SCOPED_TRACE(std::string(schluss.name) + ": " + fall.name);
      AmSchweigendenRelay am("GET");
      RealMessengerCore& kern = am.kern;
      auto schritte = std::make_shared<KernVersandSchritte>(kern);
      kern._setzeSchritte(schritte);
      Lauf lauf(am, *schritte);
      fall.starte(lauf);
      ASSERT_TRUE(test::waitUntil([&] { return fall.bereit(lauf); }));

      auto danach = std::make_shared<std::optional<int>>();
      async::spawn(
          [](RealMessengerCore* k, QCoro::Task<> schritt, std::shared_ptr<std::optional<int>> d) -> QCoro::Task<> {
            co_await std::move(schritt);
            *d = k->_hintergrundLaufend();
          }(&kern, (kern.*schluss.schritt)(), danach),
          QStringLiteral("Schluss"));
      ASSERT_TRUE(test::waitUntil([&] { return !kern.istOffen(); }));
      lauf.tor.complete();
      ASSERT_TRUE(test::waitUntil([&] { return danach->has_value(); }));
      EXPECT_EQ(**danach, 0);
      EXPECT_FALSE(lauf.wartet());
      EXPECT_TRUE(test::waitUntil([&] { return am.relay.getrennt == am.relay.verbindungen; }));

      EXPECT_EQ(runTask(kern.initialize()), schluss.oeffnetWieder);
      EXPECT_FALSE(kern._haeltInne());
    }
  }
}

// A sign-out may come from outside or from inside background work (a received list that drops
// this device); it cannot wait for itself, so it cuts every sleep short and sleeps end at once
// until no background task runs. Then sleeps sleep again.
TEST(Kern, ASignOutLeavesNoBackgroundWorkAsleep) {
  for (const bool imHintergrund : {false, true}) {
    SCOPED_TRACE(imHintergrund ? "inside background work" : "from outside");
    AmSchweigendenRelay am("GET");
    RealMessengerCore& kern = am.kern;
    const signalproto::PrivateKey schluessel = runTask(kern._gibGeraeteschluessel());
    const Geraeteliste liste = Geraeteliste::unterschreibe(1, {{1, geraeteliste::rohOeffentlich(schluessel), {}}},
                                                           schluessel, kern._signalStore()->identity(), 1);
    kern._imHintergrund(kern._pruefeSpaeterWasDerRelayLiefert(kern._httpRelay(), 2),
                        QStringLiteral("Relay und Geraeteliste"));
    ASSERT_EQ(kern._hintergrundLaufend(), 1);

    if (imHintergrund) {
      kern._imHintergrund(kern._wirdAbgemeldet(liste), QStringLiteral("Abmeldung"));
    } else {
      runTask(kern._wirdAbgemeldet(liste));
    }
    EXPECT_TRUE(test::waitUntil([&] { return kern.geraeteStand() == ListenStand::abgemeldet; }));
    // The clock stands still: only the sign-out can have ended that sleep.
    EXPECT_TRUE(test::waitUntil([&] { return kern._hintergrundLaufend() == 0; }));
    EXPECT_FALSE(kern.istOffen());
    EXPECT_FALSE(kern._haeltInne());

    kern._imHintergrund(kern._schlafe(std::chrono::seconds(1)), QStringLiteral("Schlaf"));
    QCoreApplication::processEvents();
    EXPECT_EQ(kern._hintergrundLaufend(), 1);
    am.inst.uhr.advance(std::chrono::seconds(1));
    EXPECT_TRUE(test::waitUntil([&] { return kern._hintergrundLaufend() == 0; }));
  }
}

// Every new sender address leaves a fetch time, a cached list and a cached announcement behind;
// a stream of new senders must not grow those maps without end while the core stays unlocked.
TEST(Kern, PerSenderMapsStayBoundedAndKeepWhatTheyMustHold) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  runTask(kern.createIdentity());
  const auto sender = [](std::size_t i) { return QStringLiteral("sender-%1").arg(i); };
  const std::size_t grenze = RealMessengerCore::kHoechstJeAbsender;
  const QString ich = kern._eigeneAdresse();
  const signalproto::PrivateKey schluessel = runTask(kern._gibGeraeteschluessel());
  const Geraeteliste eigene = Geraeteliste::unterschreibe(1, {{1, geraeteliste::rohOeffentlich(schluessel), {}}},
                                                          schluessel, kern._signalStore()->identity(), 1);
  kern._speichereListe(ich, eigene);
  kern._merkeAnkuendigung(sender(0), 3, QStringLiteral("abcd"), 2);

  const std::size_t absender = grenze + 50;
  for (std::size_t i = 1; i <= absender; ++i) {
    runTask(kern._holeListeNach(sender(i)));
    EXPECT_FALSE(kern._listeVon(sender(i)));
    EXPECT_FALSE(kern._ankuendigungVon(sender(i)));
    ASSERT_LE(kern._listeFrisch().size(), grenze);
    ASSERT_LE(kern._gemerkteListen().size(), grenze);
    ASSERT_LE(kern._gemerkteAnkuendigungen().size(), grenze);
  }
  // Fetch times still running are all kept up to the bound, the newest sender's among them.
  EXPECT_EQ(kern._listeFrisch().size(), grenze);
  EXPECT_TRUE(kern._listeFrisch().contains(sender(absender)));
  // The caches keep the own list and the sender just read; what they let go is read again.
  EXPECT_TRUE(kern._gemerkteListen().contains(ich));
  EXPECT_TRUE(kern._gemerkteListen().contains(sender(absender)));
  EXPECT_FALSE(kern._gemerkteAnkuendigungen().contains(sender(0)));
  EXPECT_EQ(kern._listeVon(ich), eigene);
  EXPECT_EQ(kern._ankuendigungVon(sender(0)), (Ankuendigung{3, QStringLiteral("abcd"), {2}}));

  // Once the earlier marks ran out, the next sender clears them away.
  inst.uhr.advance(std::chrono::seconds(61));
  runTask(kern._holeListeNach(QStringLiteral("spaeter")));
  EXPECT_EQ(kern._listeFrisch().size(), 1U);
}

TEST(Kern, ReceiptDelayLiesBetween300And2499Ms) {
  Installation inst;
  std::int64_t kleinste = 1'000'000;
  std::int64_t groesste = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t ms = inst.kern->quittungsVerzug().count();
    kleinste = std::min(kleinste, ms);
    groesste = std::max(groesste, ms);
  }
  EXPECT_GE(kleinste, 300);
  EXPECT_LE(groesste, 2499);
  // 20000 draws of 2200 values: both ends are all but certain to show up.
  EXPECT_EQ(kleinste, 300);
  EXPECT_EQ(groesste, 2499);
}

TEST(Kern, AppVersionFlagIsRememberedOnceAndNeverForTheOwnAddress) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  runTask(kern.createIdentity());
  const QString peer = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  kern._chatRepo()->speichereKontakt(Contact(peer, zeitAusMillis(1000), ContactState::active));
  int ereignisse = 0;
  async::Subscription abo = kern.contactEvents().listen([&](const ContactEvent&) { ++ereignisse; });

  EXPECT_FALSE(kern._merkeAppFassung(kern._eigeneAdresse(), true));
  EXPECT_TRUE(kern._merkeAppFassung(peer, true));
  EXPECT_FALSE(kern._merkeAppFassung(peer, true));
  EXPECT_FALSE(kern._merkeAppFassung(QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"), true));
  EXPECT_TRUE(kern._merkeAppFassung(peer, false));
  ASSERT_TRUE(test::waitUntil([&] { return ereignisse == 2; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(ereignisse, 2);
  EXPECT_FALSE(kern._chatRepo()->kontakt(peer)->brauchtNeuereApp());
}

// Preferences before and after, and the steps that must follow, in order.
struct EinstellungsFall {
  const char* name;
  AppPreferences::Werte vorher;
  AppPreferences::Werte nachher;
  QStringList schritte;
  std::optional<int> socksPort;  // the network path afterwards
};

TEST(KernEinstellungen, EachChangeRunsExactlyItsSteps) {
  using W = AppPreferences::Werte;
  const std::vector<EinstellungsFall> faelle = {
      {"nichts Verbindendes", W{}, W{.readReceipts = false, .tarnverkehr = true}, {"planeGeraeusch"}, std::nullopt},
      {"Tor an", W{}, W{.tor = true}, {"planeGeraeusch", "disconnect 9050", "connect 9050"}, 9050},
      {"Tor-Port",
       W{.tor = true},
       W{.tor = true, .torPort = 9150},
       {"planeGeraeusch", "disconnect 9150", "connect 9150"},
       9150},
      {"Tor aus", W{.tor = true}, W{}, {"planeGeraeusch", "disconnect", "connect"}, std::nullopt},
      {"Tor-Port bei nur Nahbereich",
       W{.nurNahbereich = true, .tor = true},
       W{.nurNahbereich = true, .tor = true, .torPort = 9150},
       {"planeGeraeusch"},
       9150},
      {"Nahbereich an", W{}, W{.naheAn = true}, {"planeGeraeusch", "setzeNaheAuf"}, std::nullopt},
      {"Nahbereich aus", W{.naheAn = true}, W{}, {"planeGeraeusch", "setzeNaheAuf"}, std::nullopt},
      {"nur Nahbereich an", W{}, W{.nurNahbereich = true}, {"planeGeraeusch", "disconnect"}, std::nullopt},
      {"nur Nahbereich aus", W{.nurNahbereich = true}, W{}, {"planeGeraeusch", "connect"}, std::nullopt},
      {"Tor an und nur Nahbereich aus",
       W{.nurNahbereich = true},
       W{.tor = true},
       {"planeGeraeusch", "disconnect 9050", "connect 9050", "connect 9050"},
       9050},
      {"alles zugleich",
       W{.nurNahbereich = false},
       W{.nurNahbereich = true, .naheAn = true, .tor = true},
       {"planeGeraeusch", "setzeNaheAuf 9050", "disconnect 9050"},
       9050},
  };
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  runTask(kern.createIdentity());
  for (const EinstellungsFall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    runTask(kern.setPreferences(AppPreferences(fall.vorher)));
    inst.schritte->log.clear();
    runTask(kern.setPreferences(AppPreferences(fall.nachher)));
    EXPECT_EQ(inst.schritte->log, fall.schritte);
    EXPECT_EQ(Netzweg::socksZiel ? std::optional<int>(Netzweg::socksZiel->port) : std::nullopt, fall.socksPort);
    const AppPreferences gespeichert = kern._chatRepo()->ladeEinstellungen();
    EXPECT_EQ(gespeichert.tor(), fall.nachher.tor);
    EXPECT_EQ(gespeichert.nurNahbereich(), fall.nachher.nurNahbereich);
    EXPECT_EQ(gespeichert.naheAn(), fall.nachher.naheAn);
    EXPECT_EQ(gespeichert.readReceipts(), fall.nachher.readReceipts);
    EXPECT_EQ(runTask(kern.getPreferences()).tarnverkehr(), fall.nachher.tarnverkehr);
  }
  // Reading the preferences leaves them in place for the next reader.
  const QString thema = runTask(kern.getPreferences()).thema();
  EXPECT_FALSE(thema.isEmpty());
  EXPECT_EQ(runTask(kern.getPreferences()).thema(), thema);
}

TEST(KernKetten, SignalWorkRunsOneAtATimeAndFailuresStayWithTheirCaller) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  QStringList folge;
  async::Completer<> tor;
  auto erste = [&]() -> QCoro::Task<int> {
    folge << QStringLiteral("erste an");
    co_await tor;
    folge << QStringLiteral("erste ab");
    throw StateError(QStringLiteral("erste scheitert"));
  };
  auto zweite = [&]() -> QCoro::Task<int> {
    folge << QStringLiteral("zweite");
    co_return 2;
  };
  QCoro::Task<int> a = kern._signalExklusiv(erste);
  QCoro::Task<int> b = kern._signalExklusiv(zweite);
  QCoreApplication::processEvents();
  EXPECT_EQ(folge, QStringList{QStringLiteral("erste an")});
  tor.complete();
  EXPECT_EQ(test::fehlerTextVon(std::move(a)), QStringLiteral("StateError: erste scheitert"));
  EXPECT_EQ(runTask(std::move(b)), 2);
  EXPECT_EQ(folge, (QStringList{QStringLiteral("erste an"), QStringLiteral("erste ab"), QStringLiteral("zweite")}));
}

TEST(KernKetten, EachSendingDeviceHasItsOwnReceiveChain) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  QStringList folge;
  async::Completer<> haltA;
  auto warteA = [&]() -> QCoro::Task<> {
    co_await haltA;
    folge << QStringLiteral("a1");
  };
  auto a2 = [&]() -> QCoro::Task<> {
    folge << QStringLiteral("a2");
    co_return;
  };
  auto b1 = [&]() -> QCoro::Task<> {
    folge << QStringLiteral("b1");
    co_return;
  };
  QCoro::Task<> x = kern._inEingangsKette(QStringLiteral("a"), 1, warteA);
  QCoro::Task<> y = kern._inEingangsKette(QStringLiteral("a"), 1, a2);
  QCoro::Task<> z = kern._inEingangsKette(QStringLiteral("a"), 2, b1);
  runTask(std::move(z));
  EXPECT_EQ(folge, QStringList{QStringLiteral("b1")});  // device 2 does not wait for device 1
  // Device 2's chain went with its last envelope; device 1's still holds two.
  EXPECT_EQ(kern._eingangsKettenZahl(), 1u);
  haltA.complete();
  runTask(std::move(x));
  runTask(std::move(y));
  EXPECT_EQ(folge, (QStringList{QStringLiteral("b1"), QStringLiteral("a1"), QStringLiteral("a2")}));
  EXPECT_EQ(kern._eingangsKettenZahl(), 0u);
}

// Any number of device ids a relay may name: the chains stay bounded, senders past the bound
// wait in one shared chain, and no sender's envelopes overtake each other on the way.
TEST(KernKetten, ReceiveChainsAreBoundedAndKeepEachSendersOrder) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  constexpr std::int64_t kGeraete = RealMessengerCore::kHoechstEingangsKetten + 40;
  async::Completer<> tor;
  std::map<std::int64_t, std::vector<int>> folge;
  std::vector<QCoro::Task<>> laufend;
  for (int runde = 0; runde < 2; ++runde) {
    for (std::int64_t g = 1; g <= kGeraete; ++g) {
      std::function<QCoro::Task<>()> arbeit = [&folge, tor, g, runde]() -> QCoro::Task<> {
        if (runde == 0) co_await tor;
        folge[g].push_back(runde);
      };
      laufend.push_back(kern._inEingangsKette(QStringLiteral("a"), g, std::move(arbeit)));
    }
  }
  EXPECT_EQ(kern._eingangsKettenZahl(), RealMessengerCore::kHoechstEingangsKetten + 1);
  tor.complete();
  for (QCoro::Task<>& t : laufend) runTask(std::move(t));
  ASSERT_EQ(folge.size(), static_cast<std::size_t>(kGeraete));
  for (const auto& [g, runden] : folge) EXPECT_EQ(runden, (std::vector<int>{0, 1})) << g;
  EXPECT_EQ(kern._eingangsKettenZahl(), 0u);
}

}  // namespace
}  // namespace kelto
