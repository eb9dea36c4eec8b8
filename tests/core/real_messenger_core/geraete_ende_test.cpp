// One identity on several installations against kelto-relay as its own process: joining with a
// code, removal by another device and by concurrent devices, a reset from an unlisted device,
// and what a contact accepts from devices its list of that identity does not name. Time limits
// run on the manual clock of the newest installation.
#include "base/codec.h"
#include "core/real_messenger_core/kern_test_hilfe.h"
#include "core/real_messenger_core/versand.h"
#include "core/store/meta_schluessel.h"
#include "core/wire/envelope.h"
#include "signal/session.h"
#include "signal/session_record.h"
#include "support/relay_prozess.h"
#include "support/run_task.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

namespace kelto {
namespace {

using test::runTask;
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

struct GeraetTeilnehmer {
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
    // Lets the late look at the relay's list (3 s after a publication) run, and every send
    // still waiting for the relay's answer end, before the cores go; a commit planned on the
    // clock is made at once.
    if (!leute.empty()) uhr().advance(std::chrono::seconds(4));
    for (auto it = leute.rbegin(); it != leute.rend(); ++it) {
      EXPECT_TRUE(warte([&] {
        for (GeraetTeilnehmer& t : leute) {
          if (t.inst) test::macheGeplantenCommit(t.kern());
        }
        return it->inst->uhr.pendingTimers() == 0;
      }));
      it->inst.reset();
    }
    leute.clear();
    Netzweg::zusatzCa.reset();
    RealMessengerCore::_erlaubeMehrereKerne(false);
  }

  GeraetTeilnehmer& dazu() {
    GeraetTeilnehmer t;
    t.inst = std::make_unique<test::Installation>(r.relay, r.lager);
    t.schritte = std::make_shared<ZaehlendeSchritte>(*t.inst->kern);
    t.inst->kern->_setzeSchritte(t.schritte);
    t.inst->kern->setzeQuittungsVerzug([] { return std::chrono::milliseconds(0); });
    leute.push_back(std::move(t));
    return leute.back();
  }
  // A new identity, online and the only device of its first list.
  GeraetTeilnehmer& neu() {
    GeraetTeilnehmer& t = dazu();
    runTask(t.kern().createIdentity());
    runTask(t.kern().connect());
    EXPECT_EQ(t.kern().verbindung(), ConnectionState::online);
    EXPECT_EQ(t.kern().geraeteStand(), ListenStand::mitglied);
    return t;
  }
  // Another installation of `wer`'s identity: not on the list, so it may not log in.
  GeraetTeilnehmer& weiteres(const GeraetTeilnehmer& wer) {
    const QStringList worte = runTask(wer.kern().getRecoveryPhrase());
    GeraetTeilnehmer& t = dazu();
    runTask(t.kern().restoreIdentity(worte));
    runTask(t.kern().connect());
    EXPECT_EQ(t.kern().geraeteStand(), ListenStand::beitrittNoetig);
    EXPECT_TRUE(t.kern().abgewiesen());
    EXPECT_NE(t.kern().verbindung(), ConnectionState::online);
    return t;
  }
  async::ManualClock& uhr() { return leute.back().inst->uhr; }
  // Waits for an event over loopback; a minute without it fails the test instead of hanging it.
  static bool warte(const std::function<bool()>& bedingung) { return QTest::qWaitFor(bedingung, 60'000); }

  // Moves the clock on in 2-second ticks until `bedingung` holds (at most two minutes).
  bool mitTakt(const std::function<bool()>& bedingung) {
    for (int i = 0; i < 60; ++i) {
      if (QTest::qWaitFor(bedingung, 300)) return true;
      uhr().advance(std::chrono::seconds(2));
    }
    return bedingung();
  }
  // The member opens a window, the new device types its code and is admitted.
  void nimmAuf(GeraetTeilnehmer& mitglied, GeraetTeilnehmer& neuer) {
    const QString code = runTask(mitglied.kern().starteHinzufuegen());
    runTask(neuer.kern().trittBei(code));
    ASSERT_TRUE(mitTakt([&] {
      return neuer.kern().geraeteStand() == ListenStand::mitglied &&
             neuer.kern().verbindung() == ConnectionState::online;
    }));
  }
  static bool hatNachricht(const GeraetTeilnehmer& t, const QString& chat, const QString& id) {
    const std::vector<Message> v = t.kern()._chatRepo()->verlauf(chat, 100);
    return std::any_of(v.begin(), v.end(), [&](const Message& m) { return m.id() == id; });
  }
  static void kennen(GeraetTeilnehmer& a, const GeraetTeilnehmer& b) {
    a.kern()._chatRepo()->speichereKontakt(Contact(b.adresse(), zeitAusMillis(1), ContactState::active));
  }

  test::RelayProzess r;
  std::deque<GeraetTeilnehmer> leute;
};

TEST_F(GeraeteEndeTest, AJoinWithTheWindowsCodeIsAdmittedAnotherCodeNeverAndTheWindowEndsAfterTenMinutes) {
  GeraetTeilnehmer& a1 = neu();
  GeraetTeilnehmer& a2 = weiteres(a1);
  GeraetTeilnehmer& a3 = weiteres(a1);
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
  ASSERT_TRUE(
      mitTakt([&] { return !a1.kern().beitrittscode() && a3.kern().geraeteStand() == ListenStand::beitrittNoetig; }));
  EXPECT_EQ(a1.eigeneListe()->kennungen(), (std::set<int>{a1.id(), a2.id()}));
  EXPECT_EQ(a1.kern().geraeteStand(), ListenStand::mitglied);
}

TEST_F(GeraeteEndeTest, RemovalByAnotherDeviceConcurrentRemovalsAndAResetTheContactAccepts) {
  GeraetTeilnehmer& a1 = neu();
  GeraetTeilnehmer& c = neu();
  GeraetTeilnehmer& a2 = weiteres(a1);
  GeraetTeilnehmer& a3 = weiteres(a1);
  GeraetTeilnehmer& a4 = weiteres(a1);
  nimmAuf(a1, a2);
  nimmAuf(a1, a3);
  kennen(c, a1);
  kennen(a1, c);
  kennen(a4, c);
  ASSERT_EQ(a1.eigeneListe()->epoche(), 3);

  // Two more entries, then two devices each remove one of them at the same epoch: one upload
  // gets 409 and is made again on top of the other. The devices' own ids are random, so the
  // two take free ids and the entries stay in ascending order.
  std::vector<int> frei;
  for (int id = 2; frei.size() < 2; ++id) {
    if (!a1.eigeneListe()->kennungen().contains(id)) frei.push_back(id);
  }
  const GeraeteEintrag x{frei[0], geraeteliste::rohOeffentlich(signalproto::PrivateKey::generate()), {}};
  const GeraeteEintrag y{frei[1], geraeteliste::rohOeffentlich(signalproto::PrivateKey::generate()), {}};
  runTask(a1.kern()._veroeffentliche([&](const Geraeteliste& l) {
    std::vector<GeraeteEintrag> e = l.eintraege();
    e.push_back(x);
    e.push_back(y);
    std::sort(e.begin(), e.end(),
              [](const GeraeteEintrag& links, const GeraeteEintrag& rechts) { return links.id < rechts.id; });
    return e;
  }));
  ASSERT_TRUE(warte([&] { return a2.eigeneListe()->epoche() == 4; }));
  QCoro::Task<> eins = a1.kern().meldeGeraetAb(x.id);
  QCoro::Task<> zwei = a2.kern().meldeGeraetAb(y.id);
  runTask(std::move(eins));
  runTask(std::move(zwei));
  ASSERT_TRUE(warte([&] { return a1.eigeneListe()->epoche() == 6 && a2.eigeneListe()->epoche() == 6; }));
  EXPECT_EQ(a1.eigeneListe()->kennungen(), (std::set<int>{a1.id(), a2.id(), a3.id()}));

  // Device 2 removes device 3, which winds down with device 2's name.
  const std::optional<SecretBytes> entropie = runTask(a3.inst->tresor->read());
  ASSERT_TRUE(entropie);
  const int drei = a3.id();
  runTask(a2.kern().meldeGeraetAb(drei));
  // Told directly by device 2, or by the relay once the grace period of the dropped line ends.
  r.steuere("POST", QStringLiteral("/uhr"), json::Json{{"vor", 61}});
  ASSERT_TRUE(warte([&] { return a3.kern().geraeteStand() == ListenStand::abgemeldet; }));
  ASSERT_TRUE(a3.kern().abmeldung());
  EXPECT_EQ(a3.kern().abmeldung()->unterzeichner, RealMessengerCore::_geraeteName());
  EXPECT_TRUE(a3.kern().abgewiesen());
  EXPECT_FALSE(a3.kern().istOffen());
  EXPECT_EQ(a3.kern().verbindung(), ConnectionState::disconnected);
  EXPECT_FALSE(runTask(a3.inst->tresor->read()).has_value());
  // The database stayed; with the entropy back it opens without sessions or device secrets.
  runTask(a3.inst->tresor->write(entropie->clone()));
  ASSERT_TRUE(runTask(a3.kern().initialize()));
  EXPECT_TRUE(a3.kern()._signalStore()->state().sessions.empty());
  for (const char* weg : {ms::kGeraeteschluessel, ms::kDeviceId, ms::kGeraetelisteMitglied}) {
    EXPECT_FALSE(a3.kern()._db()->meta(QString::fromLatin1(weg))) << weg;
  }
  const std::optional<QString> abgemeldet = a3.kern()._db()->meta(QString::fromLatin1(ms::kGeraeteAbgemeldet));
  ASSERT_TRUE(abgemeldet);
  EXPECT_EQ(json::requireInt(json::parseText(*abgemeldet), "epoche"), 7);
  runTask(a3.kern().lock());

  // The fourth installation was never admitted; it starts the list over with itself alone, and
  // the contact takes that list (a minute after its last look at the relay's list of that
  // identity, so that an unknown sending device makes it look again).
  uhr().advance(std::chrono::seconds(61));
  runTask(a4.kern().setzeZurueck());
  EXPECT_EQ(a4.kern().geraeteStand(), ListenStand::mitglied);
  const std::optional<Geraeteliste> frisch = a4.eigeneListe();
  ASSERT_TRUE(frisch);
  EXPECT_EQ(frisch->epoche(), 8);
  EXPECT_EQ(frisch->kennungen(), std::set<int>{a4.id()});
  ASSERT_TRUE(warte([&] {
    const std::optional<Geraeteliste> bei = c.kern()._listeVon(a1.adresse());
    return bei && bei->epoche() == 8;
  }));
  EXPECT_EQ(c.kern()._listeVon(a1.adresse())->kennungen(), std::set<int>{a4.id()});
  ASSERT_TRUE(warte([&] { return a4.kern().verbindung() == ConnectionState::online; }));
  // A device of the old list finds on its next connection attempt that it was removed.
  if (a1.kern().geraeteStand() != ListenStand::abgemeldet) {  // unless the relay told it already
    runTask(a1.kern().disconnect());
    runTask(a1.kern().connect());
  }
  EXPECT_EQ(a1.kern().geraeteStand(), ListenStand::abgemeldet);
  EXPECT_FALSE(a1.kern().istOffen());
}

// A device signed out by another that never wrote to it is told at once over a session made
// for it, not a minute later by the relay (whose clock does not move here); it shows itself
// disconnected and names the other by its host name.
TEST_F(GeraeteEndeTest, ADeviceSignedOutByAnotherWindsDownAtOnce) {
  GeraetTeilnehmer& a1 = neu();
  GeraetTeilnehmer& a2 = weiteres(a1);
  nimmAuf(a1, a2);
  runTask(a1.kern().meldeGeraetAb(a2.id()));
  ASSERT_TRUE(warte([&] { return a2.kern().geraeteStand() == ListenStand::abgemeldet; }));
  EXPECT_EQ(a2.kern().verbindung(), ConnectionState::disconnected);
  ASSERT_TRUE(a2.kern().abmeldung());
  EXPECT_EQ(a2.kern().abmeldung()->unterzeichner, RealMessengerCore::_geraeteName());
}

// An envelope to `an` (device 1) made with `von`'s identity by an installation that claims to be
// device `als`; the session proof is signed with `nachweis` when given.
// The next envelope of the session `von` holds with device 1 of `an`, still unanswered, so a
// pre-key message; with `nachweis` it carries a session proof by that key. The payload keeps
// its stamps.
QByteArray weitererUmschlag(const GeraetTeilnehmer& von, const GeraetTeilnehmer& an, int als, const Payload& payload,
                            const signalproto::PrivateKey* nachweis) {
  KeltoSignalStore& store = *von.kern()._signalStore();
  signalproto::Stores stores = store.stores();
  const signalproto::ProtocolAddress ziel{an.adresse(), 1};
  Payload p = payload;
  if (nachweis) {
    const QByteArray basis = store.loadSession(ziel)->unacknowledgedBaseKey()->serialize();
    const QByteArray bytes = geraeteliste::sitzungsNachricht(von.adresse(), als, basis, an.adresse(), 1);
    p = payload.gestempelt(payload.bekannteEpoche(), payload.listenEpoche(), payload.listenHash(),
                           codec::base64Encode(nachweis->sign(bytes)));
  }
  return Envelope::of(signalproto::encrypt(ziel, p.toBytes(), async::systemClock().nowMillis(), stores)).toBytes();
}

QByteArray fremderUmschlag(const GeraetTeilnehmer& von, const GeraetTeilnehmer& an, RelayClient& relay, int als,
                           const Payload& payload, const signalproto::PrivateKey* nachweis) {
  // A bundle of its own each time: a one-time key serves one session.
  const RelayBundleResponse buendel = runTask(relay.fetchBundle(an.adresse()));
  KeltoSignalStore& store = *von.kern()._signalStore();
  signalproto::Stores stores = store.stores();
  const signalproto::ProtocolAddress ziel{an.adresse(), 1};
  store.deleteSession(ziel);
  const std::int64_t jetzt = async::systemClock().nowMillis();
  signalproto::processPreKeyBundle(ziel, PreKeyBundleBridge::fromRelay(buendel.alleGeraete().front(), 1), jetzt,
                                   stores);
  return weitererUmschlag(von, an, als, payload, nachweis);
}

// The serialised session `bei` holds with device 1 of `mit`.
QByteArray sitzung(const GeraetTeilnehmer& bei, const QString& mit) {
  const SecretBytes roh = bei.kern()._signalStore()->loadSession({mit, 1})->serialize();
  return QByteArray(roh.view().data(), roh.view().size());
}

TEST_F(GeraeteEndeTest, AContactTakesMessagesOnlyFromDevicesOnTheSendersListAndWithTheirOwnSessionProof) {
  GeraetTeilnehmer& a1 = neu();
  GeraetTeilnehmer& c = neu();
  GeraetTeilnehmer& a2 = weiteres(a1);
  GeraetTeilnehmer& weg = weiteres(a1);  // holds the words but never gets on the list
  kennen(c, a1);
  // The contact learns the list of epoch 1 with its first session.
  runTask(c.schritte->_sendePayload(a1.adresse(), text(QStringLiteral("hallo"))));
  ASSERT_TRUE(c.kern()._listeVon(a1.adresse()));
  RelayClient& buendel = *a1.kern().relay();

  // An unlisted device: refused after one fetch, then decided from the stored list for 60 s.
  const Payload erst = text(QStringLiteral("unbekannt"));
  runTask(c.schritte->_nimmUmschlag(std::nullopt, fremderUmschlag(a2, c, buendel, a2.id(), erst, nullptr), a1.adresse(),
                                    a2.id()));
  EXPECT_FALSE(hatNachricht(c, a1.adresse(), erst.id()));
  nimmAuf(a1, a2);  // the relay's list names it now; the contact is not told
  ASSERT_EQ(c.kern()._listeVon(a1.adresse())->epoche(), 1);
  const signalproto::PrivateKey zwei = runTask(a2.kern()._gibGeraeteschluessel());
  const Payload noch = text(QStringLiteral("noch nicht"));
  runTask(c.schritte->_nimmUmschlag(std::nullopt, fremderUmschlag(a2, c, buendel, a2.id(), noch, &zwei), a1.adresse(),
                                    a2.id()));
  EXPECT_FALSE(hatNachricht(c, a1.adresse(), noch.id()));
  EXPECT_EQ(c.kern()._listeVon(a1.adresse())->epoche(), 1);
  uhr().advance(std::chrono::seconds(61));
  const Payload jetzt = text(QStringLiteral("jetzt"));
  runTask(c.schritte->_nimmUmschlag(std::nullopt, fremderUmschlag(a2, c, buendel, a2.id(), jetzt, &zwei), a1.adresse(),
                                    a2.id()));
  EXPECT_TRUE(hatNachricht(c, a1.adresse(), jetzt.id()));
  EXPECT_EQ(c.kern()._listeVon(a1.adresse())->epoche(), 2);

  // Claiming to be device 1: without a proof, with one by an unlisted key, and with one by the
  // key of another listed device, the new session is undone and nothing is stored.
  const signalproto::PrivateKey fremd = signalproto::PrivateKey::generate();
  struct Fall {
    const char* name;
    const signalproto::PrivateKey* nachweis;
  };
  for (const Fall& fall :
       {Fall{"ohne Nachweis", nullptr}, Fall{"fremder Schluessel", &fremd}, Fall{"Schluessel von Geraet 2", &zwei}}) {
    SCOPED_TRACE(fall.name);
    const QByteArray vorher = sitzung(c, a1.adresse());
    const Payload p = text(QString::fromLatin1(fall.name));
    runTask(c.schritte->_nimmUmschlag(std::nullopt, fremderUmschlag(weg, c, buendel, a1.id(), p, fall.nachweis),
                                      a1.adresse(), a1.id()));
    EXPECT_FALSE(hatNachricht(c, a1.adresse(), p.id()));
    EXPECT_EQ(sitzung(c, a1.adresse()), vorher);
  }
  // The same with device 1's own key goes through.
  const signalproto::PrivateKey eins = runTask(a1.kern()._gibGeraeteschluessel());
  const Payload echt = text(QStringLiteral("echt"));
  runTask(c.schritte->_nimmUmschlag(std::nullopt, fremderUmschlag(weg, c, buendel, a1.id(), echt, &eins), a1.adresse(),
                                    a1.id()));
  EXPECT_TRUE(hatNachricht(c, a1.adresse(), echt.id()));
  // The delivery receipts leave before the installations go.
  EXPECT_TRUE(warte([&] {
    // The receipts wait for their delay on the manual clock.
    uhr().advance(std::chrono::microseconds(0));
    return c.kern()._chatRepo()->ausgang().empty();
  }));
}

TEST_F(GeraeteEndeTest, AnAnnouncedNewerListHoldsBackOlderStampsAndAStalePeerGetsTheOwnListOncePerTenMinutes) {
  GeraetTeilnehmer& a1 = neu();
  GeraetTeilnehmer& c = neu();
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
  ASSERT_TRUE(warte([&] { return c.kern()._listeVon(a1.adresse())->epoche() == 2; }));
  EXPECT_FALSE(c.kern()._listeVeraltet(a1.adresse()));
  EXPECT_TRUE(c.kern()._nimmStempel(a1.adresse(), 1, gestempelt(1, alt.kurzHash())));

  // A peer that stamps an older epoch of the own list gets it, once per 600 s.
  const Payload alteSicht = text(QStringLiteral("y")).gestempelt(1, std::nullopt, std::nullopt);
  const int vorher = c.schritte->zahl(a1.adresse(), PayloadKind::geraeteliste);
  EXPECT_TRUE(a1.kern()._nimmStempel(c.adresse(), 1, alteSicht));
  ASSERT_TRUE(warte([&] { return c.schritte->zahl(a1.adresse(), PayloadKind::geraeteliste) == vorher + 1; }));
  runTask(a1.kern()._schickeListeNach(c.adresse()));
  uhr().advance(std::chrono::seconds(599));
  runTask(a1.kern()._schickeListeNach(c.adresse()));
  const Payload marke = text(QStringLiteral("marke"));
  runTask(a1.schritte->_sendePayload(c.adresse(), marke));
  ASSERT_TRUE(warte([&] { return hatNachricht(c, a1.adresse(), marke.id()); }));
  EXPECT_EQ(c.schritte->zahl(a1.adresse(), PayloadKind::geraeteliste), vorher + 1);
  uhr().advance(std::chrono::seconds(1));
  runTask(a1.kern()._schickeListeNach(c.adresse()));
  ASSERT_TRUE(warte([&] { return c.schritte->zahl(a1.adresse(), PayloadKind::geraeteliste) == vorher + 2; }));
}

// A session's standing is decided at its first message, with the sender's list fetched when
// none is held, and holds for all its messages: a sender that proves nothing is refused from its
// first message on instead of being taken and then dropped, and on a proven session the later
// pre-key messages are taken without a proof, typing notices among them.
TEST_F(GeraeteEndeTest, ASessionKeepsTheStandingOfItsFirstMessage) {
  GeraetTeilnehmer& c = neu();
  struct Fall {
    const char* name;
    bool beweist;
    std::vector<PayloadKind> genommen;
  };
  const std::vector<Fall> faelle = {
      {"ohne Nachweis", false, {}},
      {"mit Nachweis", true, {PayloadKind::contactRequest, PayloadKind::text, PayloadKind::tippt, PayloadKind::text}},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    GeraetTeilnehmer& a = neu();
    GeraetTeilnehmer& sprecher = weiteres(a);  // speaks for device 1 and never hears an answer
    const signalproto::PrivateKey schluessel = runTask(a.kern()._gibGeraeteschluessel());
    const signalproto::PrivateKey* nachweis = fall.beweist ? &schluessel : nullptr;
    ASSERT_FALSE(c.kern()._listeVon(a.adresse()));
    const auto jetzt = [&] { return zeitAusMillis(uhr().nowMillis()); };
    std::vector<QByteArray> umschlaege;
    umschlaege.push_back(fremderUmschlag(
        sprecher, c, *a.kern().relay(), 1,
        Payload::control(PayloadKind::contactRequest, KernVersandSchritte::_neueId(), jetzt()), nachweis));
    umschlaege.push_back(weitererUmschlag(sprecher, c, 1, text(QStringLiteral("eins")), nachweis));
    umschlaege.push_back(
        weitererUmschlag(sprecher, c, 1, Payload::tippt(KernVersandSchritte::_neueId(), true, jetzt()), nullptr));
    umschlaege.push_back(weitererUmschlag(sprecher, c, 1, text(QStringLiteral("zwei")), nachweis));
    for (const QByteArray& u : umschlaege) runTask(c.schritte->_nimmUmschlag(std::nullopt, u, a.adresse(), 1));

    std::vector<PayloadKind> genommen;
    for (const auto& [von, art] : c.schritte->behandelt) {
      if (von == a.adresse()) genommen.push_back(art);
    }
    EXPECT_EQ(genommen, fall.genommen);
    EXPECT_EQ(c.kern()._chatRepo()->kontakt(a.adresse()).has_value(), fall.beweist);
    EXPECT_EQ(c.kern()._chatRepo()->verlauf(a.adresse(), 100).size(), fall.beweist ? 2U : 0U);
  }
  EXPECT_TRUE(warte([&] {
    // The receipts wait for their delay on the manual clock.
    uhr().advance(std::chrono::microseconds(0));
    return c.kern()._chatRepo()->ausgang().empty();
  }));
}

// A device that changed its key under the same id proves its sessions with the new key. A
// contact that holds the older list fetches the sender's current list when a proof fails and
// takes the message under it; within the minute after the last fetch the failed proof gets a
// fetch of its own, so a second change soon after the first loses nothing.
TEST_F(GeraeteEndeTest, AProofByAKeyTheHeldListDoesNotNameFetchesTheSendersListEvenWithinTheMinute) {
  GeraetTeilnehmer& a1 = neu();
  GeraetTeilnehmer& c = neu();
  GeraetTeilnehmer& sprecher = weiteres(a1);
  kennen(c, a1);
  const auto mitZwei = [&](const signalproto::PrivateKey& zwei) {
    return runTask(a1.kern()._veroeffentliche([&](const Geraeteliste& l) {
      std::vector<GeraeteEintrag> e;
      for (const GeraeteEintrag& g : l.eintraege()) {
        if (g.id != 2) e.push_back(g);
      }
      e.push_back({2, geraeteliste::rohOeffentlich(zwei), {}});
      return e;
    }));
  };
  const signalproto::PrivateKey alt = signalproto::PrivateKey::generate();
  mitZwei(alt);
  runTask(c.kern()._holeListeNach(a1.adresse()));
  ASSERT_EQ(c.kern()._listeVon(a1.adresse())->schluesselVon(2), geraeteliste::rohOeffentlich(alt));
  RelayClient& relay = *a1.kern().relay();
  const auto schicke = [&](const signalproto::PrivateKey& mit, const char* inhalt) {
    const Payload p = text(QString::fromLatin1(inhalt));
    runTask(c.schritte->_nimmUmschlag(std::nullopt, fremderUmschlag(sprecher, c, relay, 2, p, &mit), a1.adresse(), 2));
    return hatNachricht(c, a1.adresse(), p.id());
  };

  // Device 2 gets a new key; the contact still holds the list with the old one.
  const signalproto::PrivateKey neu1 = signalproto::PrivateKey::generate();
  mitZwei(neu1);
  uhr().advance(std::chrono::seconds(61));
  EXPECT_TRUE(schicke(neu1, "neuer Schluessel"));
  EXPECT_EQ(c.kern()._listeVon(a1.adresse())->schluesselVon(2), geraeteliste::rohOeffentlich(neu1));
  EXPECT_TRUE(schicke(neu1, "noch einmal"));
  // Changed again ten seconds later: taken at once, and so is the next text under that key.
  uhr().advance(std::chrono::seconds(10));
  const signalproto::PrivateKey neu2 = signalproto::PrivateKey::generate();
  mitZwei(neu2);
  EXPECT_TRUE(schicke(neu2, "zehn Sekunden spaeter"));
  EXPECT_EQ(c.kern()._listeVon(a1.adresse())->schluesselVon(2), geraeteliste::rohOeffentlich(neu2));
  EXPECT_TRUE(schicke(neu2, "danach"));
  // A key no list names stays refused.
  EXPECT_FALSE(schicke(signalproto::PrivateKey::generate(), "fremd"));
}

// A message whose stamps name the list before an announced newer one is held back only until
// that list is there: its refusal fetches the sender's list (with a fetch of its own within the
// minute after the last one) and checks the stamps again, instead of waiting for a list to
// arrive by chance.
TEST_F(GeraeteEndeTest, AStampRefusedAgainstAnAnnouncementFetchesTheSendersListAndIsCheckedAgain) {
  GeraetTeilnehmer& a1 = neu();
  GeraetTeilnehmer& c = neu();
  GeraetTeilnehmer& sprecher = weiteres(a1);
  kennen(c, a1);
  runTask(c.kern()._holeListeNach(a1.adresse()));
  const Geraeteliste alt = *c.kern()._listeVon(a1.adresse());
  const Geraeteliste neuer = runTask(a1.kern()._veroeffentliche([](const Geraeteliste& l) {
    std::vector<GeraeteEintrag> e = l.eintraege();
    e.push_back({9, geraeteliste::rohOeffentlich(signalproto::PrivateKey::generate()), {}});
    return e;
  }));
  const signalproto::PrivateKey eins = runTask(a1.kern()._gibGeraeteschluessel());
  RelayClient& relay = *a1.kern().relay();
  const auto schicke = [&](std::int64_t le, const QString& lh) {
    const Payload p = text(QStringLiteral("x")).gestempelt(std::nullopt, le, lh);
    runTask(c.schritte->_nimmUmschlag(std::nullopt, fremderUmschlag(sprecher, c, relay, 1, p, &eins), a1.adresse(), 1));
    return hatNachricht(c, a1.adresse(), p.id());
  };
  // Within the minute of the last fetch the announcement is recorded and the newer list not
  // fetched yet; the next message with the older stamps fetches it on its own and goes through.
  EXPECT_TRUE(schicke(2, neuer.kurzHash()));
  EXPECT_TRUE(c.kern()._listeVeraltet(a1.adresse()));
  EXPECT_TRUE(schicke(1, alt.kurzHash()));
  EXPECT_EQ(c.kern()._listeVon(a1.adresse())->epoche(), 2);
  EXPECT_FALSE(c.kern()._listeVeraltet(a1.adresse()));
  EXPECT_TRUE(warte([&] {
    // The receipts wait for their delay on the manual clock.
    uhr().advance(std::chrono::microseconds(0));
    return c.kern()._chatRepo()->ausgang().empty();
  }));
}

// One message whose stamps announce a list the relay does not have (the next epoch, or the held
// epoch with another hash) must not silence its sender: the fetch its refusal makes shows that
// the relay has no such list, the announcement is retired, and every later correctly stamped
// text is taken, also after the cached state is forgotten as at a restart.
TEST_F(GeraeteEndeTest, AnAnnouncementTheRelayDoesNotHaveSilencesNobody) {
  GeraetTeilnehmer& c = neu();
  struct Fall {
    const char* name;
    std::int64_t epochePlus;
    bool andererHash;
  };
  const std::vector<Fall> faelle = {{"next epoch", 1, false}, {"same epoch, other hash", 0, true}};
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    GeraetTeilnehmer& a1 = neu();
    GeraetTeilnehmer& sprecher = weiteres(a1);
    kennen(c, a1);
    runTask(c.kern()._holeListeNach(a1.adresse()));
    const Geraeteliste liste = *c.kern()._listeVon(a1.adresse());
    const signalproto::PrivateKey eins = runTask(a1.kern()._gibGeraeteschluessel());
    RelayClient& relay = *a1.kern().relay();
    const auto schicke = [&](std::int64_t le, const QString& lh) {
      const Payload p = text(QStringLiteral("x")).gestempelt(std::nullopt, le, lh);
      runTask(
          c.schritte->_nimmUmschlag(std::nullopt, fremderUmschlag(sprecher, c, relay, 1, p, &eins), a1.adresse(), 1));
      return hatNachricht(c, a1.adresse(), p.id());
    };
    const QString falscherHash =
        fall.andererHash ? geraeteliste::listenKurzHash(QStringLiteral("keine Liste des Relays")) : liste.kurzHash();
    schicke(liste.epoche() + fall.epochePlus, falscherHash);
    EXPECT_TRUE(c.kern()._listeVeraltet(a1.adresse()));

    for (const int sekunden : {0, 70, 70}) {
      SCOPED_TRACE(sekunden);
      uhr().advance(std::chrono::seconds(sekunden));
      EXPECT_TRUE(schicke(liste.epoche(), liste.kurzHash()));
    }
    EXPECT_FALSE(c.kern()._listeVeraltet(a1.adresse()));
    c.kern()._vergissListenZustand();
    EXPECT_FALSE(c.kern()._ankuendigungVon(a1.adresse()));
    EXPECT_TRUE(schicke(liste.epoche(), liste.kurzHash()));
  }
}

}  // namespace
}  // namespace kelto
