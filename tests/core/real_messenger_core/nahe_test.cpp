// Nearby between two installations over the radio simulator, with no relay at all: the bundle
// is asked for and sent over the radio, the session built from it, and a text goes the same way.
#include "core/nah/nahbereich.h"
#include "core/nah/nahfunk.h"
#include "core/real_messenger_core/kern_test_hilfe.h"
#include "core/real_messenger_core/versand.h"
#include "support/fehler_text.h"
#include "support/funk_simulator.h"
#include "support/run_task.h"
#include "tools/relay/relay_hilfe.h"

#include <gtest/gtest.h>

#include <deque>

namespace kelto {
namespace {

using test::runTask;
using test::waitUntil;

struct Nachbar {
  std::unique_ptr<test::Installation> inst;
  std::shared_ptr<KernVersandSchritte> schritte;
  test::FunkGeraet* geraet = nullptr;
  RealMessengerCore& kern() const { return *inst->kern; }
  ChatRepository& repo() const { return *inst->kern->_chatRepo(); }
  QString adresse() const { return inst->kern->_eigeneAdresse(); }
};

class KernNaheTest : public ::testing::Test {
 protected:
  void SetUp() override { RealMessengerCore::_erlaubeMehrereKerne(true); }
  void TearDown() override {
    for (auto it = leute.rbegin(); it != leute.rend(); ++it) it->inst.reset();
    leute.clear();
    RealMessengerCore::_erlaubeMehrereKerne(false);
  }

  // A new identity with nearby on (and, with `nurNahe`, nearby only), its radio on the shared medium.
  Nachbar& neu(const QString& name, bool nurNahe = true) {
    Nachbar n;
    n.inst = std::make_unique<test::Installation>();
    n.schritte = std::make_shared<KernVersandSchritte>(*n.inst->kern);
    n.inst->kern->_setzeSchritte(n.schritte);
    n.inst->kern->setzeQuittungsVerzug([] { return std::chrono::milliseconds(0); });
    n.geraet = &raum.neu(name);
    test::FunkGeraet* geraet = n.geraet;
    n.inst->kern->_setzeNahbereichFabrik([geraet] {
      return std::make_shared<Nahbereich>(std::make_unique<Nahfunk>(async::systemClock(), geraet->kanaele()));
    });
    runTask(n.inst->kern->createIdentity());
    AppPreferences::Aenderung an;
    an.naheAn = true;
    an.nurNahbereich = nurNahe;
    runTask(n.inst->kern->setPreferences(runTask(n.inst->kern->getPreferences()).copyWith(an)));
    leute.push_back(std::move(n));
    return leute.back();
  }
  // Each the other's active contact; the radio picks them up.
  static void kennen(Nachbar& a, Nachbar& b) {
    a.repo().speichereKontakt(Contact(b.adresse(), zeitAusMillis(1), ContactState::active));
    b.repo().speichereKontakt(Contact(a.adresse(), zeitAusMillis(1), ContactState::active));
    runTask(a.kern()._richteNaheEin());
    runTask(b.kern()._richteNaheEin());
  }
  async::ManualClock& uhr() { return leute.back().inst->uhr; }
  bool warte(const std::function<bool()>& bedingung) {
    return waitUntil([&] {
      uhr().advance(std::chrono::microseconds(0));
      return bedingung();
    });
  }
  // Frames of a kind the device put on the air.
  static int gesendet(const Nachbar& n, char art) {
    int zahl = 0;
    for (const QList<QByteArray>& stuecke : n.geraet->sendungen) {
      if (!stuecke.isEmpty() && stuecke[0].size() > 15 && stuecke[0][15] == art) ++zahl;
    }
    return zahl;
  }

  test::Funkraum raum;
  std::deque<Nachbar> leute;
};

TEST_F(KernNaheTest, WithoutARelayTheBundleComesOverTheRadioAndATextArrivesMarkedNearby) {
  Nachbar& a = neu(QStringLiteral("a"));
  Nachbar& b = neu(QStringLiteral("b"));
  kennen(a, b);
  ASSERT_TRUE(a.kern().nahbereich() && a.kern().nahbereich()->laeuft());
  EXPECT_EQ(a.kern()._nahKontakteZahl(), 1);
  raum.sichtungen();
  ASSERT_TRUE(warte([&] { return a.kern().nahbereich()->bereitFuer(b.adresse()); }));
  std::vector<Message> eingang;
  async::Subscription abo = b.kern().incomingMessages().listen([&](const Message& m) { eingang.push_back(m); });

  const Message m =
      runTask(a.kern().sendMessage(b.adresse(), QStringLiteral("nah"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return eingang.size() == 1; }));
  EXPECT_EQ(eingang[0].id(), m.id());
  EXPECT_EQ(eingang[0].body(), QStringLiteral("nah"));
  EXPECT_TRUE(eingang[0].ueberNaehe());
  // One request, one bundle; the session built from it reached the disk at once.
  EXPECT_GE(gesendet(a, 1), 1);
  EXPECT_EQ(gesendet(b, 2), 1);
  EXPECT_TRUE(a.kern()._signalStore()->containsSession(signalproto::ProtocolAddress{b.adresse(), 1}));
  EXPECT_FALSE(a.kern()._signalStore()->isDirty());
  ASSERT_TRUE(warte([&] {
    const std::optional<Message> s = a.repo().nachricht(b.adresse(), a.adresse(), m.id());
    return s && s->status() == MessageStatus::delivered;
  }));

  // One bundle per contact per minute.
  uhr().advance(std::chrono::seconds(59));
  runTask(b.schritte->_schickeBuendelUeberFunk(a.adresse()));
  EXPECT_EQ(gesendet(b, 2), 1);
  uhr().advance(std::chrono::seconds(1));
  runTask(b.schritte->_schickeBuendelUeberFunk(a.adresse()));
  EXPECT_EQ(gesendet(b, 2), 2);
}

// Every address that asks for a bundle leaves the time of the next one behind; a stream of new
// askers must not grow that map without end, and the newest asker's gap holds.
TEST_F(KernNaheTest, RadioBundleTimesStayBoundedAndTheNewestAskersGapHolds) {
  Nachbar& a = neu(QStringLiteral("a"));
  Nachbar& b = neu(QStringLiteral("b"));
  kennen(a, b);
  raum.sichtungen();
  ASSERT_TRUE(warte([&] { return b.kern().nahbereich()->bereitFuer(a.adresse()); }));
  const std::size_t grenze = RealMessengerCore::kHoechstJeAbsender;
  const auto fremd = [](std::size_t i) { return QStringLiteral("fremd-%1").arg(i); };
  for (std::size_t i = 0; i < grenze + 50; ++i) {
    // Nobody of that name is in range: the bundle is not sent, its time is taken all the same.
    EXPECT_TRUE(test::fehlerTextVon([&] {
                  runTask(b.schritte->_schickeBuendelUeberFunk(fremd(i)));
                }).contains(QStringLiteral("nicht in Reichweite")));
    ASSERT_LE(b.kern()._gefunkteBuendel().size(), grenze);
    uhr().advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(b.kern()._gefunkteBuendel().size(), grenze);
  EXPECT_EQ(test::fehlerTextVon([&] { runTask(b.schritte->_schickeBuendelUeberFunk(fremd(grenze + 49))); }),
            QStringLiteral("kein Fehler"));
  // A contact in range still gets its bundle.
  runTask(b.schritte->_schickeBuendelUeberFunk(a.adresse()));
  EXPECT_EQ(gesendet(b, 2), 1);
  EXPECT_LE(b.kern()._gefunkteBuendel().size(), grenze);
}

TEST_F(KernNaheTest, ABundleOfAnotherIdentityOrAfterTheSessionChangesNothing) {
  Nachbar& a = neu(QStringLiteral("a"));
  Nachbar& b = neu(QStringLiteral("b"));
  kennen(a, b);
  raum.sichtungen();
  ASSERT_TRUE(warte([&] { return b.kern().nahbereich()->bereitFuer(a.adresse()); }));
  std::optional<QByteArray> buendel;
  async::Subscription abo = a.kern().nahbereich()->sonderpost().listen([&](const NahSonderpost& p) {
    if (p.art == 2) buendel = p.daten;
  });
  runTask(b.schritte->_schickeBuendelUeberFunk(a.adresse()));
  ASSERT_TRUE(warte([&] { return buendel.has_value(); }));
  ASSERT_TRUE(warte([&] { return a.kern()._signalStore()->containsSession({b.adresse(), 1}); }));

  // B's bundle claimed by someone else builds nothing.
  const QString dritter = relay::test::Identitaet{}.adresse;
  EXPECT_EQ(test::fehlerTextVon(a.schritte->_nimmBuendelUeberFunk(dritter, *buendel)),
            QStringLiteral("StateError: Buendel von ") + dritter + QStringLiteral(" gehoert zu ") + b.adresse());
  EXPECT_FALSE(a.kern()._signalStore()->containsSession({dritter, 1}));
  // With a session in place the bundle is not used again.
  auto sitzung = [&]() -> const void* {
    for (const auto& [schluessel, wert] : a.kern()._signalStore()->state().sessions) {
      if (schluessel.contains(b.adresse())) return wert.get();
    }
    return nullptr;
  };
  const void* vorher = sitzung();
  ASSERT_NE(vorher, nullptr);
  runTask(a.schritte->_nimmBuendelUeberFunk(b.adresse(), *buendel));
  EXPECT_EQ(sitzung(), vorher);
}

// A contact whose list is known: its radio bundle carries no device-key signature and is
// taken when the list names device 1, the device the radio speaks for.
TEST_F(KernNaheTest, ARadioBundleIsTakenWhenTheKnownListNamesDeviceOne) {
  Nachbar& a = neu(QStringLiteral("a"));
  Nachbar& b = neu(QStringLiteral("b"));
  const signalproto::PrivateKey schluessel = runTask(b.kern()._gibGeraeteschluessel());
  std::optional<QByteArray> buendel;
  async::Subscription abo;
  struct Fall {
    const char* name;
    std::int64_t epoche;
    int geraet;  // the one device the list names
    bool sitzung;
  };
  for (const Fall& fall : {Fall{"Liste ohne Geraet 1", 1, 2, false}, Fall{"Liste mit Geraet 1", 2, 1, true}}) {
    SCOPED_TRACE(fall.name);
    const Geraeteliste liste =
        Geraeteliste::unterschreibe(fall.epoche, {{fall.geraet, geraeteliste::rohOeffentlich(schluessel), {}}},
                                    schluessel, b.kern()._signalStore()->identity(), fall.geraet);
    ASSERT_EQ(a.kern()._nimmListe(b.adresse(), liste.alsJson()), liste);
    if (!buendel) {
      kennen(a, b);
      raum.sichtungen();
      ASSERT_TRUE(warte([&] { return b.kern().nahbereich()->bereitFuer(a.adresse()); }));
      abo = a.kern().nahbereich()->sonderpost().listen([&](const NahSonderpost& p) {
        if (p.art == 2) buendel = p.daten;
      });
      runTask(b.schritte->_schickeBuendelUeberFunk(a.adresse()));
      ASSERT_TRUE(warte([&] { return buendel.has_value(); }));
      QCoreApplication::processEvents();
    }
    runTask(a.schritte->_nimmBuendelUeberFunk(b.adresse(), *buendel));
    EXPECT_EQ(a.kern()._signalStore()->containsSession({b.adresse(), 1}), fall.sitzung);
  }
}

TEST_F(KernNaheTest, TheRadioFollowsPreferencesContactsAndTheDeviceId) {
  Nachbar& a = neu(QStringLiteral("a"), false);
  Nachbar& b = neu(QStringLiteral("b"), false);
  // No contact yet: the radio does not run.
  runTask(a.kern()._richteNaheEin());
  EXPECT_FALSE(a.kern().nahbereich() && a.kern().nahbereich()->laeuft());
  EXPECT_EQ(a.kern()._nahKontakteZahl(), 0);
  // An incoming request is no radio contact; an active contact with presence is.
  a.repo().speichereKontakt(Contact(b.adresse(), zeitAusMillis(1), ContactState::incomingPending));
  runTask(a.kern()._richteNaheEin());
  EXPECT_EQ(a.kern()._nahKontakteZahl(), 0);
  a.repo().speichereKontakt(Contact(b.adresse(), zeitAusMillis(1), ContactState::active));
  runTask(a.kern()._richteNaheEin());
  EXPECT_TRUE(a.kern().nahbereich()->laeuft());
  EXPECT_EQ(a.kern()._nahKontakteZahl(), 1);
  // The same set again does not restart the radio.
  const int aufrufe = static_cast<int>(a.geraet->aufrufe.size());
  runTask(a.kern()._richteNaheEin());
  EXPECT_EQ(a.geraet->aufrufe.size(), aufrufe);
  // Presence off: no contact left.
  runTask(a.kern().setContactPresence(b.adresse(), false));
  EXPECT_EQ(a.kern()._nahKontakteZahl(), 0);
  runTask(a.kern().setContactPresence(b.adresse(), true));
  EXPECT_EQ(a.kern()._nahKontakteZahl(), 1);
  // Nearby switched off in the preferences halts the radio.
  AppPreferences::Aenderung aus;
  aus.naheAn = false;
  runTask(a.kern().setPreferences(runTask(a.kern().getPreferences()).copyWith(aus)));
  EXPECT_FALSE(a.kern().nahbereich()->laeuft());
  EXPECT_EQ(a.kern()._nahKontakteZahl(), 0);
}

}  // namespace
}  // namespace kelto
