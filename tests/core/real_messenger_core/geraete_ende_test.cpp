// One identity on several installations against kelto-relay as its own process: joining with a
// code, removal by another device and by concurrent devices, a reset from an unlisted device,
// and what a contact accepts from devices its list of that identity does not name. Time limits
// run on the manual clock of the newest installation.
#include "core/real_messenger_core/versand.h"
#include "base/codec.h"
#include "core/real_messenger_core/kern_test_hilfe.h"
#include "core/store/meta_schluessel.h"
#include "core/wire/envelope.h"
#include "signal/session.h"
#include "signal/session_record.h"
#include "support/relay_prozess.h"
#include "support/run_task.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <deque>

namespace kelto {
namespace {

using test::runTask;
using test::waitUntil;
namespace ms = meta_schluessel;

// The core's own steps; every handled payload is noted with its sender.
class ZaehlendeSchritte final : public KernVersandSchritte {
 public:
  using KernVersandSchritte::KernVersandSchritte;
  std::vector<std::pair<QString, PayloadKind>> behandelt;
  int zahl(const QString& von, PayloadKind art) const {
    return static_cast<int>(std::count(behandelt.begin(), behandelt.end(), std::pair(von, art)));
  }

 protected:
  QCoro::Task<> _behandle(QString from, Payload payload, bool ueberNaehe, KeltoSignalStore* store) override {
    behandelt.emplace_back(from, payload.art());
    co_await KernVersandSchritte::_behandle(std::move(from), std::move(payload), ueberNaehe, store);
  }
};

struct Teilnehmer {
  std::unique_ptr<test::Installation> inst;
  std::shared_ptr<ZaehlendeSchritte> schritte;
  RealMessengerCore& kern() const { return *inst->kern; }
  QString adresse() const { return inst->kern->_eigeneAdresse(); }
  int id() const { return inst->kern->geraetId().value_or(1); }
  std::optional<Geraeteliste> eigeneListe() const { return kern()._eigeneListeOderNull(); }
};

Payload text(const QString& inhalt) {
  return Payload::text(KernVersandSchritte::_neueId(), inhalt, zeitAusMillis(1'700'000'000'000), std::nullopt,
                       std::nullopt);
}

class GeraeteEndeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RealMessengerCore::_erlaubeMehrereKerne(true);
    ASSERT_TRUE(r.starte(0, {QStringLiteral("--ohne-bremse")})) << r.log.toStdString();
    Netzweg::zusatzCa = r.ca();
  }
  void TearDown() override {
    // Lets the late look at the relay's list (3 s after a publication) run out.
    if (!leute.empty()) {
      uhr().advance(std::chrono::seconds(4));
      QTest::qWait(50);
    }
    for (auto it = leute.rbegin(); it != leute.rend(); ++it) {
      it->inst.reset();
    }
    leute.clear();
    Netzweg::zusatzCa.reset();
    RealMessengerCore::_erlaubeMehrereKerne(false);
  }

  Teilnehmer& dazu() {
    Teilnehmer t;
    t.inst = std::make_unique<test::Installation>(r.relay, r.lager);
    t.schritte = std::make_shared<ZaehlendeSchritte>(*t.inst->kern);
    t.inst->kern->_setzeSchritte(t.schritte);
    t.inst->kern->setzeQuittungsVerzug([] { return std::chrono::milliseconds(0); });
    leute.push_back(std::move(t));
    return leute.back();
  }
  // A new identity, online and the only device of its first list.
  Teilnehmer& neu() {
    Teilnehmer& t = dazu();
    runTask(t.kern().createIdentity());
    runTask(t.kern().connect());
    EXPECT_EQ(t.kern().verbindung(), ConnectionState::online);
    EXPECT_EQ(t.kern().geraeteStand(), ListenStand::mitglied);
    return t;
  }
  // Another installation of `wer`'s identity: not on the list, so it may not log in.
  Teilnehmer& weiteres(const Teilnehmer& wer) {
    const QStringList worte = runTask(wer.kern().getRecoveryPhrase());
    Teilnehmer& t = dazu();
    runTask(t.kern().restoreIdentity(worte));
    runTask(t.kern().connect());
    EXPECT_EQ(t.kern().geraeteStand(), ListenStand::beitrittNoetig);
    EXPECT_TRUE(t.kern().abgewiesen());
    EXPECT_NE(t.kern().verbindung(), ConnectionState::online);
    return t;
  }
  async::ManualClock& uhr() { return leute.back().inst->uhr; }

  // Moves the clock on in 2-second ticks until `bedingung` holds (at most two minutes).
  bool mitTakt(const std::function<bool()>& bedingung) {
    for (int i = 0; i < 60; ++i) {
      if (QTest::qWaitFor(bedingung, 300)) return true;
      uhr().advance(std::chrono::seconds(2));
    }
    return bedingung();
  }
  // The member opens a window, the new device types its code and is admitted.
  void nimmAuf(Teilnehmer& mitglied, Teilnehmer& neuer) {
    const QString code = runTask(mitglied.kern().starteHinzufuegen());
    runTask(neuer.kern().trittBei(code));
    ASSERT_TRUE(mitTakt([&] {
      return neuer.kern().geraeteStand() == ListenStand::mitglied && neuer.kern().verbindung() == ConnectionState::online;
    }));
  }
  static bool hatNachricht(const Teilnehmer& t, const QString& chat, const QString& id) {
    const std::vector<Message> v = t.kern()._chatRepo()->verlauf(chat, 100);
    return std::any_of(v.begin(), v.end(), [&](const Message& m) { return m.id() == id; });
  }
  static void kennen(Teilnehmer& a, const Teilnehmer& b) {
    a.kern()._chatRepo()->speichereKontakt(Contact(b.adresse(), zeitAusMillis(1), ContactState::active));
  }

  test::RelayProzess r;
  std::deque<Teilnehmer> leute;
};

TEST_F(GeraeteEndeTest, AJoinWithTheWindowsCodeIsAdmittedAnotherCodeNeverAndTheWindowEndsAfterTenMinutes) {
  Teilnehmer& a1 = neu();
  Teilnehmer& a2 = weiteres(a1);
  Teilnehmer& a3 = weiteres(a1);
  EXPECT_THROW(runTask(a2.kern().starteHinzufuegen()), StateError);
  EXPECT_THROW(runTask(a2.kern().trittBei(QStringLiteral("kein code"))), FormatError);

  const QString code = runTask(a1.kern().starteHinzufuegen());
  EXPECT_EQ(a1.kern().beitrittscode(), code);
  // The third device types a code of another window first.
  runTask(a3.kern().trittBei(Beitrittscode::zeige(Beitrittscode::neu())));
  EXPECT_EQ(a3.kern().geraeteStand(), ListenStand::wartetAufBestaetigung);
  runTask(a2.kern().trittBei(code));
  ASSERT_TRUE(mitTakt([&] {
    return a2.kern().geraeteStand() == ListenStand::mitglied && a2.kern().verbindung() == ConnectionState::online;
  }));
  EXPECT_EQ(a1.kern().zuletztHinzugefuegt(), a2.id());
  EXPECT_EQ(a1.kern().beitrittscode(), std::nullopt);  // one window admits one device
  const std::optional<Geraeteliste> liste = a1.eigeneListe();
  ASSERT_TRUE(liste);
  EXPECT_EQ(liste->epoche(), 2);
  EXPECT_EQ(liste->kennungen(), (std::set<int>{a1.id(), a2.id()}));
  EXPECT_TRUE(a2.eigeneListe() && a2.eigeneListe()->epoche() == 2);
  // Both rows are shown on the new device, itself first.
  const std::vector<GeraetAnzeige> zeilen = a2.kern().eigeneGeraete();
  ASSERT_EQ(zeilen.size(), 2U);
  EXPECT_TRUE(zeilen[0].diesesGeraet);
  EXPECT_EQ(zeilen[0].id, a2.id());

  // A new window; the waiting request still carries the other code and is never admitted.
  const QString zweiter = runTask(a1.kern().starteHinzufuegen());
  EXPECT_NE(zweiter, code);
  uhr().advance(std::chrono::seconds(598));
  EXPECT_EQ(a1.kern().beitrittscode(), zweiter);
  ASSERT_TRUE(mitTakt([&] {
    return !a1.kern().beitrittscode() && a3.kern().geraeteStand() == ListenStand::beitrittNoetig;
  }));
  EXPECT_EQ(a1.eigeneListe()->kennungen(), (std::set<int>{a1.id(), a2.id()}));
  EXPECT_EQ(a1.kern().geraeteStand(), ListenStand::mitglied);
}

TEST_F(GeraeteEndeTest, AnAnnouncedNewerListHoldsBackOlderStampsAndAStalePeerGetsTheOwnListOncePerTenMinutes) {
  Teilnehmer& a1 = neu();
  Teilnehmer& c = neu();
  kennen(c, a1);
  runTask(c.kern()._holeListeNach(a1.adresse()));
  const Geraeteliste alt = *c.kern()._listeVon(a1.adresse());
  ASSERT_EQ(alt.epoche(), 1);
  const Geraeteliste neuer = runTask(a1.kern()._veroeffentliche([](const Geraeteliste& l) {
    std::vector<GeraeteEintrag> e = l.eintraege();
    e.push_back({9, geraeteliste::rohOeffentlich(signalproto::PrivateKey::generate()), {}});
    return e;
  }));
  auto gestempelt = [](std::int64_t le, const QString& lh) {
    return text(QStringLiteral("x")).gestempelt(std::nullopt, le, lh);
  };
  // Within a minute of the last fetch the announced list is not fetched yet.
  EXPECT_TRUE(c.kern()._nimmStempel(a1.adresse(), 1, gestempelt(2, neuer.kurzHash())));
  EXPECT_EQ(c.kern()._nurAn(a1.adresse()), (std::set<std::int64_t>{1}));
  EXPECT_FALSE(c.kern()._nimmStempel(a1.adresse(), 1, gestempelt(1, alt.kurzHash())));
  EXPECT_FALSE(c.kern()._nimmStempel(a1.adresse(), 1, text(QStringLiteral("ohne"))));
  EXPECT_FALSE(c.kern()._nimmStempel(a1.adresse(), 1, gestempelt(2, alt.kurzHash())));
  EXPECT_EQ(c.kern()._listeVon(a1.adresse())->epoche(), 1);
  // Past the minute the next stamp fetches it; then older stamps pass again.
  uhr().advance(std::chrono::seconds(61));
  EXPECT_TRUE(c.kern()._nimmStempel(a1.adresse(), 1, gestempelt(2, neuer.kurzHash())));
  ASSERT_TRUE(waitUntil([&] { return c.kern()._listeVon(a1.adresse())->epoche() == 2; }));
  EXPECT_FALSE(c.kern()._listeVeraltet(a1.adresse()));
  EXPECT_TRUE(c.kern()._nimmStempel(a1.adresse(), 1, gestempelt(1, alt.kurzHash())));

  // A peer that stamps an older epoch of the own list gets it, once per 600 s.
  const Payload alteSicht = text(QStringLiteral("y")).gestempelt(1, std::nullopt, std::nullopt);
  const int vorher = c.schritte->zahl(a1.adresse(), PayloadKind::geraeteliste);
  EXPECT_TRUE(a1.kern()._nimmStempel(c.adresse(), 1, alteSicht));
  ASSERT_TRUE(waitUntil([&] { return c.schritte->zahl(a1.adresse(), PayloadKind::geraeteliste) == vorher + 1; }));
  runTask(a1.kern()._schickeListeNach(c.adresse()));
  uhr().advance(std::chrono::seconds(599));
  runTask(a1.kern()._schickeListeNach(c.adresse()));
  const Payload marke = text(QStringLiteral("marke"));
  runTask(a1.schritte->_sendePayload(c.adresse(), marke));
  ASSERT_TRUE(waitUntil([&] { return hatNachricht(c, a1.adresse(), marke.id()); }));
  EXPECT_EQ(c.schritte->zahl(a1.adresse(), PayloadKind::geraeteliste), vorher + 1);
  uhr().advance(std::chrono::seconds(1));
  runTask(a1.kern()._schickeListeNach(c.adresse()));
  ASSERT_TRUE(waitUntil([&] { return c.schritte->zahl(a1.adresse(), PayloadKind::geraeteliste) == vorher + 2; }));
}

}  // namespace
}  // namespace kelto
