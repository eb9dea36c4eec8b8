// Sending between installations against kelto-relay as its own process: each installation has
// its own vault, database file and relay login. Per-device encryption and hand-off, attempts
// under keys, the resend pass and the relay's throttle on the manual clock.
#include "core/real_messenger_core/versand.h"
#include "core/real_messenger_core/kern_test_hilfe.h"
#include "core/store/sqlite_api.h"
#include "core/store/store_test_hilfe.h"
#include "core/wire/envelope.h"
#include "support/relay_prozess.h"
#include "support/run_task.h"
#include "tools/relay/relay_hilfe.h"

#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

namespace kelto {
namespace {

using json::Json;
using relay::test::Identitaet;
using test::runTask;
using test::waitUntil;

// The sending steps; envelopes that arrive are kept (and confirmed) for the test to open.
class VersandSchritte final : public KernVersandSchritte {
 public:
  using KernVersandSchritte::KernVersandSchritte;
  struct Eingang {
    QByteArray umschlag;
    QString from;
    std::int64_t geraet = 0;
  };
  std::vector<Eingang> eingang;
  // Off: envelopes are only kept and confirmed; on: they also take the real receive path.
  bool empfangen = false;
  // The next so many handlers fail with a storage error, and so do the handlers with these
  // numbers (counted from 1).
  int scheitern = 0;
  std::set<int> scheiternBei;
  int behandlungen = 0;
  int gescheitert = 0;
  // Runs after each handler with its number, before the receive path goes on.
  std::function<void(int)> nachBehandlung;
  // Kinds handled, with their sender.
  std::vector<std::pair<QString, PayloadKind>> behandelt;
  int zahl(const QString& von, PayloadKind art) const {
    return static_cast<int>(std::count(behandelt.begin(), behandelt.end(), std::pair(von, art)));
  }

  // Nearby set-ups, each with the number of contacts it found.
  std::vector<std::size_t> naheAufbauten;
  // Resend passes run.
  int durchgaenge = 0;
  // While set, every handler waits for it.
  std::optional<async::Completer<>> behandelTor;
  // The own list this device publishes before its first login: its epoch and the other
  // devices on it (a second device of an identity lists the first one).
  std::int64_t epoche = 1;
  std::vector<GeraeteEintrag> andereGeraete;
  // The device that signs that list (a member of the list before it); none: this one.
  std::shared_ptr<signalproto::PrivateKey> unterzeichner;
  int unterzeichnerId = 1;
  // Logins after the first take the own list from the relay.
  bool listeVomRelay = false;
  // Steps of a core started again on files whose list is at the relay already: each login
  // takes that list, as the core's own steps do.
  void nachNeustart() {
    _veroeffentlicht = true;
    listeVomRelay = true;
  }

  QCoro::Task<> _setzeNaheAuf() override {
    if (ChatRepository* repo = kern()._chatRepo()) naheAufbauten.push_back(repo->alleKontakte().size());
    co_return;
  }
  QCoro::Task<> _sendeUnversandtes() override {
    ++durchgaenge;
    co_await KernVersandSchritte::_sendeUnversandtes();
  }

  // A relay with device lists takes a login only from a device on its published own list.
  QCoro::Task<bool> _pruefeEigeneListe(std::shared_ptr<RelayClient> client) override {
    // Later logins may take the relay's list as the core does, so that a second device's list
    // reaches the first one.
    if (_veroeffentlicht && listeVomRelay)
      co_return co_await KernVersandSchritte::_pruefeEigeneListe(std::move(client));
    RealMessengerCore& k = kern();
    signalproto::PrivateKey schluessel = co_await k._gibGeraeteschluessel();
    if (!_veroeffentlicht) {
      const int id = k.geraetId().value_or(1);
      std::vector<GeraeteEintrag> eintraege = andereGeraete;
      eintraege.push_back({id, geraeteliste::rohOeffentlich(schluessel), {}});
      const signalproto::PrivateKey& signiert = unterzeichner ? *unterzeichner : schluessel;
      Geraeteliste liste = Geraeteliste::unterschreibe(epoche, eintraege, signiert, k._signalStore()->identity(),
                                                       unterzeichner ? unterzeichnerId : id);
      co_await client->setzeGeraeteliste(liste);
      // A member of its list, as after publishing it for real: it proves its new sessions,
      // which a receiver that finds its list demands of their first messages.
      k._wirdMitglied(liste);
      _veroeffentlicht = true;
    }
    client->geraeteSchluessel = std::move(schluessel);
    co_return true;
  }

  QCoro::Task<> _nimmUmschlag(std::optional<std::int64_t> q, QByteArray umschlag, QString from,
                              std::int64_t fromDevice) override {
    eingang.push_back({umschlag, from, fromDevice});
    if (!empfangen) {
      kern()._bestaetigeEmpfang(q);
      co_return;
    }
    co_await KernVersandSchritte::_nimmUmschlag(q, std::move(umschlag), std::move(from), fromDevice);
  }

 protected:
  bool _veroeffentlicht = false;

  QCoro::Task<> _behandle(QString from, Payload payload, bool ueberNaehe, KeltoSignalStore* store) override {
    if (behandelTor) {
      const async::Completer<> tor = *behandelTor;
      co_await tor;
    }
    const int nummer = ++behandlungen;
    if (scheitern > 0 || scheiternBei.contains(nummer)) {
      if (scheitern > 0) --scheitern;
      ++gescheitert;
      throw StorageException(QStringLiteral("Platte voll"));
    }
    behandelt.emplace_back(from, payload.art());
    co_await KernVersandSchritte::_behandle(std::move(from), std::move(payload), ueberNaehe, store);
    if (nachBehandlung) nachBehandlung(nummer);
  }
};

// What the store holds, by key and value identity: equal exactly when nothing was changed.
std::map<QString, QString> abdruck(const KeltoSignalStore& store) {
  std::map<QString, QString> a;
  const SignalStoreState& s = store.state();
  for (const auto& [k, v] : s.identities) a[QStringLiteral("i:") + k] = QString::fromLatin1(v.toHex());
  for (const auto& [k, v] : s.preKeys) a[QStringLiteral("p:%1").arg(k)] = QString::number(quintptr(v.get()));
  for (const auto& [k, v] : s.kyberPreKeys)
    a[QStringLiteral("k:%1").arg(k)] = QString::number(quintptr(v.record.get()));
  for (const auto& k : s.kyberBenutzt) a[QStringLiteral("b:") + k] = QString();
  for (const auto& [k, v] : s.sessions) a[QStringLiteral("s:") + k] = QString::number(quintptr(v.get()));
  return a;
}

struct Teilnehmer {
  std::unique_ptr<test::Installation> inst;
  std::shared_ptr<VersandSchritte> schritte;
  RealMessengerCore& kern() const { return *inst->kern; }
  QString adresse() const { return inst->kern->_eigeneAdresse(); }

  // Opens the envelope at `i` as this installation would: the payload it carries.
  Payload oeffne(std::size_t i) const {
    const VersandSchritte::Eingang& e = schritte->eingang.at(i);
    signalproto::Stores stores = kern()._signalStore()->stores();
    const signalproto::ProtocolAddress von{e.from, static_cast<std::uint32_t>(e.geraet)};
    return Payload::fromBytes(Envelope::fromBytes(e.umschlag).decrypt(stores, von));
  }
};

class KernVersandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RealMessengerCore::_erlaubeMehrereKerne(true);
    ASSERT_TRUE(r.starte(0, {QStringLiteral("--ohne-bremse")})) << r.log.toStdString();
    Netzweg::zusatzCa = r.ca();
  }
  void TearDown() override {
    // Newest first: each installation put its clock in force over the previous one.
    for (auto it = leute.rbegin(); it != leute.rend(); ++it) {
      EXPECT_TRUE(waitUntil([&] {
        macheGeplanteCommits();
        return it->inst->uhr.pendingTimers() == 0;
      }));
      it->inst.reset();
    }
    leute.clear();
    Netzweg::zusatzCa.reset();
    RealMessengerCore::_erlaubeMehrereKerne(false);
  }

  // A new installation with a new identity, online; with `empfangen` its envelopes take the
  // real receive path and receipts leave at once. `einrichten` replaces the new identity.
  Teilnehmer& neu(bool empfangen = false, const std::function<void(Teilnehmer&)>& einrichten = {}) {
    Teilnehmer t;
    t.inst = std::make_unique<test::Installation>(r.relay, r.lager);
    t.schritte = std::make_shared<VersandSchritte>(*t.inst->kern);
    t.inst->kern->_setzeSchritte(t.schritte);
    t.schritte->empfangen = empfangen;
    t.inst->kern->setzeQuittungsVerzug([] { return std::chrono::milliseconds(0); });
    if (einrichten) {
      einrichten(t);
    } else {
      runTask(t.inst->kern->createIdentity());
    }
    runTask(t.inst->kern->connect());
    EXPECT_EQ(t.inst->kern->verbindung(), ConnectionState::online);
    leute.push_back(std::move(t));
    return leute.back();
  }
  // A second device (id 2) of the identity of `erstes`: its own vault, database and login; it
  // publishes the identity's list with both devices. Joining is not needed for that.
  Teilnehmer& zweitesGeraet(const Teilnehmer& erstes) {
    const QStringList woerter = runTask(erstes.kern().getRecoveryPhrase());
    auto schluessel = std::make_shared<signalproto::PrivateKey>(runTask(erstes.kern()._gibGeraeteschluessel()));
    const GeraeteEintrag eins{1, geraeteliste::rohOeffentlich(*schluessel), {}};
    return neu(true, [&](Teilnehmer& t) {
      t.schritte->epoche = 2;
      t.schritte->andereGeraete = {eins};
      t.schritte->unterzeichner = schluessel;
      runTask(t.kern().restoreIdentity(woerter));
      t.kern()._setzeGeraetId(2);
    });
  }
  // The first device learns of the second on its next login; `peer` becomes its active contact.
  void kenntZweitesGeraet(Teilnehmer& erstes, const Teilnehmer& peer) {
    erstes.schritte->listeVomRelay = true;
    runTask(erstes.kern().disconnect());
    runTask(erstes.kern().connect());
    ASSERT_TRUE(warte([&] {
      return erstes.kern()._bekannteGeraete(*erstes.kern()._signalStore(), erstes.adresse()) ==
             std::vector<std::uint32_t>{2};
    }));
    erstes.kern()._chatRepo()->speichereKontakt(Contact(peer.adresse(), zeitAusMillis(1), ContactState::active));
  }
  // The clock in force: the newest installation's.
  async::ManualClock& uhr() { return leute.back().inst->uhr; }
  // Makes every commit the cores planned on the clock (test::macheGeplantenCommit).
  void macheGeplanteCommits() {
    for (Teilnehmer& t : leute) {
      if (t.inst) test::macheGeplantenCommit(t.kern());
    }
  }
  // Waits for `bedingung`, letting receipt timers that are due fire on the way.
  bool warte(const std::function<bool()>& bedingung) {
    return waitUntil([&] {
      uhr().advance(std::chrono::microseconds(0));
      return bedingung();
    });
  }
  // Keeps the latest status reported for each own message of `t` while the subscription lives.
  static async::Subscription folgeStatus(const Teilnehmer& t, std::map<QString, MessageStatus>& status) {
    return t.kern().messageStatusUpdates().listen(
        [&status](const MessageStatusUpdate& u) { status.insert_or_assign(u.messageId(), u.status()); });
  }
  // Every status reported for each own message of `t`, in order, while the subscription lives.
  static async::Subscription sammleStatus(const Teilnehmer& t, std::map<QString, std::vector<MessageStatus>>& gesehen) {
    return t.kern().messageStatusUpdates().listen(
        [&gesehen](const MessageStatusUpdate& u) { gesehen[u.messageId()].push_back(u.status()); });
  }
  // "eins" from `a` to `b`, once `a` saw it sent and delivered (or waited in vain).
  Message zugestellt(const Teilnehmer& a, const Teilnehmer& b, std::map<QString, std::vector<MessageStatus>>& gesehen) {
    const Message m =
        runTask(a.schritte->sendMessage(b.adresse(), QStringLiteral("eins"), std::nullopt, false, std::nullopt));
    warte([&] { return gesehen[m.id()].size() == 2; });
    return m;
  }
  static void kenntAktiv(const Teilnehmer& t, const Teilnehmer& peer) {
    t.kern()._chatRepo()->speichereKontakt(Contact(peer.adresse(), zeitAusMillis(1), ContactState::active));
  }
  static std::vector<Message> verlauf(const Teilnehmer& t, const QString& chat) {
    return t.kern()._chatRepo()->verlauf(chat, 100);
  }
  static std::optional<ContactState> zustand(const Teilnehmer& t, const QString& wer) {
    const std::optional<Contact> c = t.kern()._chatRepo()->kontakt(wer);
    return c ? std::optional(c->state()) : std::nullopt;
  }

  static Payload text(const QString& inhalt) {
    return Payload::text(KernVersandSchritte::_neueId(), inhalt, zeitAusMillis(1'700'000'000'000), std::nullopt,
                         std::nullopt);
  }

  test::RelayProzess r;
  std::deque<Teilnehmer> leute;  // references stay valid as installations are added
};

TEST_F(KernVersandTest, APayloadIsEncryptedPerDeviceAndThePeerDecryptsEachInOrder) {
  Teilnehmer& a = neu();
  Teilnehmer& b = neu();
  std::vector<Payload> gesendet;
  for (const char* inhalt : {"eins", "zwei", "drei"}) {
    gesendet.push_back(text(QString::fromLatin1(inhalt)));
    const Wegbescheid w = runTask(a.schritte->_sendePayload(b.adresse(), gesendet.back()));
    EXPECT_EQ(w.weg, Weg::relay) << w.grund.toStdString();
    EXPECT_TRUE(w.beimRelay);
    EXPECT_FALSE(w.schonInDerNaehe);
    EXPECT_EQ(w.grund, QStringLiteral("1 gegangen"));
  }
  ASSERT_TRUE(waitUntil([&] { return b.schritte->eingang.size() == 3; }));
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.schritte->eingang[i].from, a.adresse());
    EXPECT_EQ(b.schritte->eingang[i].geraet, 1);
    const Payload p = b.oeffne(i);
    EXPECT_EQ(p.id(), gesendet[i].id());
    EXPECT_EQ(p.text(), gesendet[i].text());
  }
  // The first envelope built the session from the relay's bundle; the ratchet state reached the disk.
  EXPECT_EQ(Envelope::fromBytes(b.schritte->eingang[0].umschlag).type(), Envelope::kTypPreKey);
  EXPECT_EQ(a.kern()._signalStore()->geraeteVon(b.adresse()), std::vector<std::uint32_t>{1});
  EXPECT_FALSE(a.kern()._signalStore()->isDirty());
}

TEST_F(KernVersandTest, AMessageWrittenOfflineStaysSendingAndGoesOutInOneResendPassOnConnect) {
  Teilnehmer& a = neu();
  Teilnehmer& b = neu();
  a.kern()._chatRepo()->speichereKontakt(Contact(b.adresse(), zeitAusMillis(1), ContactState::active));
  std::vector<std::pair<QString, MessageStatus>> status;
  async::Subscription abo = a.kern().messageStatusUpdates().listen(
      [&](const MessageStatusUpdate& u) { status.emplace_back(u.messageId(), u.status()); });

  runTask(a.kern().disconnect());
  const Message m =
      runTask(a.schritte->sendMessage(b.adresse(), QStringLiteral("offline"), std::nullopt, false, std::nullopt));
  EXPECT_EQ(m.status(), MessageStatus::sending);
  ASSERT_TRUE(waitUntil([&] { return status.size() == 1; }));
  EXPECT_EQ(status[0], std::pair(m.id(), MessageStatus::sending));
  // Offline with no radio: a pass touches nothing.
  a.kern()._stosseNachversandAn();
  runTask(a.kern()._nachversandDurch());
  EXPECT_EQ(status.size(), 1U);
  EXPECT_EQ(a.kern()._chatRepo()->unversandt(true).size(), 1U);

  runTask(a.kern().connect());
  ASSERT_TRUE(waitUntil([&] { return status.size() == 2; }));
  runTask(a.kern()._nachversandDurch());
  EXPECT_EQ(status[1], std::pair(m.id(), MessageStatus::sent));
  EXPECT_EQ(a.kern()._chatRepo()->nachricht(b.adresse(), a.adresse(), m.id())->status(), MessageStatus::sent);
  EXPECT_TRUE(a.kern()._chatRepo()->unversandt(true).empty());
  ASSERT_TRUE(waitUntil([&] { return b.schritte->eingang.size() == 1; }));
  EXPECT_EQ(b.oeffne(0).text(), QStringLiteral("offline"));
  EXPECT_EQ(status.size(), 2U);
}

// A text that goes out at once reaches the disk in one commit with the ratchet step of its
// envelope, before the envelope leaves. sendMessage returns only once its text is on disk: lost
// gathered writes (a crash) right after it returned lose none of the texts, online or offline.
TEST_F(KernVersandTest, ATextGoesOutWithOneCommitAndIsOnDiskWhenSendMessageReturns) {
  Teilnehmer& a = neu();
  Teilnehmer& b = neu();
  a.kern()._chatRepo()->speichereKontakt(Contact(b.adresse(), zeitAusMillis(1), ContactState::active));
  runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("Sitzung"))));
  ASSERT_TRUE(waitUntil([&] { return uhr().pendingTimers() == 0 && b.schritte->eingang.size() == 1; }));
  std::map<QString, MessageStatus> status;
  async::Subscription abo = a.kern().messageStatusUpdates().listen(
      [&](const MessageStatusUpdate& u) { status.insert_or_assign(u.messageId(), u.status()); });
  const auto sende = [&](const QString& inhalt) {
    return runTask(a.schritte->sendMessage(b.adresse(), inhalt, std::nullopt, false, std::nullopt));
  };
  {
    test::SchreibZaehler zaehler(*a.kern()._db());
    const Message m = sende(QStringLiteral("eins"));
    EXPECT_EQ(m.status(), MessageStatus::sending);
    ASSERT_TRUE(warte([&] { return b.schritte->eingang.size() == 2 && status[m.id()] == MessageStatus::sent; }));
    EXPECT_EQ(b.oeffne(1).id(), m.id());
    EXPECT_EQ(zaehler.commits(), 1);
  }

  struct Fall {
    const char* name;
    bool online;
  };
  for (const Fall fall : {Fall{"online", true}, Fall{"offline", false}}) {
    SCOPED_TRACE(fall.name);
    if (!fall.online) runTask(a.kern().disconnect());
    std::vector<QString> ids;
    for (int i = 0; i < 3; ++i)
      ids.push_back(sende(QStringLiteral("%1 %2").arg(QString::fromLatin1(fall.name)).arg(i)).id());
    EncryptedDatabase* db = a.kern()._db();
    if (db->sammelt()) {
      db->zumLesen().fuehreAus("ROLLBACK");
      EXPECT_THROW(db->schliesseSammlung(), SqliteException);
    }
    for (const QString& id : ids)
      EXPECT_TRUE(a.kern()._chatRepo()->nachricht(b.adresse(), a.adresse(), id)) << id.toStdString();
  }
  // The texts whose marks were lost go out again once the line is back.
  runTask(a.kern().connect());
  runTask(a.kern()._nachversandDurch());
  ASSERT_TRUE(warte([&] { return a.kern()._chatRepo()->unversandt(true).empty(); }));
}

// sendMessage starts the attempt before the commit that holds its text is done. When that commit
// is lost the text is not stored and sendMessage fails: no status may be shown for it, neither
// the attempt's "sending" nor anything later.
TEST_F(KernVersandTest, ATextWhoseCommitIsLostShowsNoStatus) {
  Teilnehmer& a = neu();
  Teilnehmer& b = neu();
  a.kern()._chatRepo()->speichereKontakt(Contact(b.adresse(), zeitAusMillis(1), ContactState::active));
  std::map<QString, MessageStatus> status;
  const async::Subscription abo = folgeStatus(a, status);
  runTask(a.kern().disconnect());

  QCoro::Task<Message> senden =
      a.schritte->sendMessage(b.adresse(), QStringLiteral("verloren"), std::nullopt, false, std::nullopt);
  EncryptedDatabase* db = a.kern()._db();
  ASSERT_TRUE(db->sammelt());
  db->zumLesen().fuehreAus("ROLLBACK");
  EXPECT_NE(test::fehlerTextVon(std::move(senden)), QStringLiteral("kein Fehler"));
  EXPECT_TRUE(verlauf(a, b.adresse()).empty());

  // The next text to that contact is attempted after the lost one and reported as usual; by
  // then the lost one's attempt has ended, and nothing was reported for it.
  const Message danach =
      runTask(a.schritte->sendMessage(b.adresse(), QStringLiteral("danach"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return status[danach.id()] == MessageStatus::sending; }));
  EXPECT_EQ(status.size(), 1U);
}

// Texts written in one turn, and the ratchet steps of their envelopes, share one commit: each
// envelope waits for it instead of committing by itself.
TEST_F(KernVersandTest, TextsWrittenInOneTurnToTwoPeersGoOutWithOneCommit) {
  Teilnehmer& a = neu();
  Teilnehmer& b = neu();
  Teilnehmer& c = neu();
  for (const Teilnehmer* t : {&b, &c}) {
    a.kern()._chatRepo()->speichereKontakt(Contact(t->adresse(), zeitAusMillis(1), ContactState::active));
    runTask(a.schritte->_sendePayload(t->adresse(), text(QStringLiteral("Sitzung"))));
  }
  ASSERT_TRUE(waitUntil([&] {
    return uhr().pendingTimers() == 0 && b.schritte->eingang.size() == 1 && c.schritte->eingang.size() == 1;
  }));
  test::SchreibZaehler zaehler(*a.kern()._db());
  QCoro::Task<Message> anB = a.schritte->sendMessage(b.adresse(), QStringLiteral("an b"), std::nullopt, false, {});
  QCoro::Task<Message> anC = a.schritte->sendMessage(c.adresse(), QStringLiteral("an c"), std::nullopt, false, {});
  const Message mB = runTask(std::move(anB));
  const Message mC = runTask(std::move(anC));
  ASSERT_TRUE(waitUntil([&] { return b.schritte->eingang.size() == 2 && c.schritte->eingang.size() == 2; }));
  EXPECT_EQ(b.oeffne(1).id(), mB.id());
  EXPECT_EQ(c.oeffne(1).id(), mC.id());
  EXPECT_EQ(zaehler.commits(), 1);
}

// Texts to one contact queued behind the one under way leave in one step of its chain: their
// ratchet steps share one commit and their frames go before the first answer, in their order. A
// text left pending ahead of them holds back the whole step.
TEST_F(KernVersandTest, TextsQueuedBehindOneUnderWayLeaveTogetherInTheirOrder) {
  Teilnehmer& a = neu();
  Teilnehmer& b = neu();
  kenntAktiv(a, b);
  runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("Sitzung"))));
  ASSERT_TRUE(waitUntil([&] { return uhr().pendingTimers() == 0 && b.schritte->eingang.size() == 1; }));
  std::map<QString, std::vector<MessageStatus>> status;
  const async::Subscription abo = sammleStatus(a, status);
  const auto zuletzt = [&](const std::vector<Message>& texte, MessageStatus s) {
    return std::all_of(texte.begin(), texte.end(), [&](const Message& m) {
      const auto it = status.find(m.id());
      return it != status.end() && it->second.back() == s;
    });
  };
  // Four texts written in one turn: the first one's step begins at once, the other three wait
  // behind it.
  const auto schreibe = [&](const QString& wofuer) {
    std::vector<QCoro::Task<Message>> aufgaben;
    for (int i = 0; i < 4; ++i) {
      aufgaben.push_back(a.schritte->sendMessage(b.adresse(), QStringLiteral("%1 %2").arg(wofuer).arg(i), std::nullopt,
                                                 false, std::nullopt));
    }
    std::vector<Message> texte;
    for (QCoro::Task<Message>& t : aufgaben) texte.push_back(runTask(std::move(t)));
    return texte;
  };
  const auto kamenInIhrerFolge = [&](const std::vector<Message>& texte, std::size_t ab) {
    for (std::size_t i = 0; i < texte.size(); ++i) EXPECT_EQ(b.oeffne(ab + i).id(), texte[i].id()) << i;
  };
  {
    test::SchreibZaehler zaehler(*a.kern()._db());
    const std::vector<Message> texte = schreibe(QStringLiteral("zusammen"));
    ASSERT_TRUE(warte([&] { return b.schritte->eingang.size() == 5 && zuletzt(texte, MessageStatus::sent); }));
    kamenInIhrerFolge(texte, 1);
    // The rows with the first text's ratchet step, then the three other ratchet steps. One step
    // per text would take a commit each.
    EXPECT_EQ(zaehler.commits(), 2);
  }
  // The relay refuses the first text: the three behind it stay back with it, and the throttle's
  // pass sends all four in their order, the three behind the first again in one step.
  ASSERT_TRUE(warte([&] { return uhr().pendingTimers() == 0; }));
  ASSERT_GE(r.stoerung(Json{{"ort", "ws.nachricht"}, {"art", "fehler"}, {"wert", "zu viele Nachrichten"}, {"mal", 1}}),
            0);
  const std::vector<Message> texte = schreibe(QStringLiteral("zurueck"));
  ASSERT_TRUE(warte([&] { return zuletzt(texte, MessageStatus::sending); }));
  EXPECT_EQ(b.schritte->eingang.size(), 5U);
  EXPECT_EQ(a.kern()._chatRepo()->unversandt(true).size(), 4U);
  test::SchreibZaehler zaehler(*a.kern()._db());
  uhr().advance(std::chrono::seconds(3));
  ASSERT_TRUE(warte([&] { return b.schritte->eingang.size() == 9; }));
  kamenInIhrerFolge(texte, 5);
  EXPECT_EQ(zaehler.commits(), 2);
  runTask(a.kern()._nachversandDurch());
  EXPECT_TRUE(a.kern()._chatRepo()->unversandt(true).empty());
}

TEST_F(KernVersandTest, TextsAreCheckedForSizeAndChatBeforeAnythingIsStored) {
  Teilnehmer& a = neu();
  const QString peer = Identitaet{}.adresse;
  EXPECT_EQ(test::fehlerTextVon(a.schritte->sendMessage(peer, QStringLiteral("x"), std::nullopt, false, std::nullopt)),
            UnknownContactException::fuer(peer).text());
  a.kern()._chatRepo()->speichereKontakt(Contact(peer, zeitAusMillis(1), ContactState::active));
  EXPECT_EQ(test::fehlerTextVon(
                a.schritte->sendMessage(peer, QString(4097, QLatin1Char('a')), std::nullopt, false, std::nullopt)),
            QStringLiteral("MessageTooLargeException: message too large: 4097 > 4096 bytes"));
  EXPECT_TRUE(a.kern()._chatRepo()->verlauf(peer, 10).empty());
  // Exactly 4096 bytes is stored; the peer has no bundle, so the message stays sending.
  const Message m =
      runTask(a.schritte->sendMessage(peer, QString(4096, QLatin1Char('a')), std::nullopt, false, std::nullopt));
  runTask(a.kern()._nachversandDurch());
  EXPECT_EQ(a.kern()._chatRepo()->verlauf(peer, 10).size(), 1U);
  EXPECT_EQ(a.kern()._chatRepo()->nachricht(peer, a.adresse(), m.id())->status(), MessageStatus::sending);
}

TEST_F(KernVersandTest, AThrottledRelaySchedulesPassesAfterThreeSixAndTwelveSecondsAndAnUnthrottledSendResets) {
  Teilnehmer& a = neu();
  Teilnehmer& b = neu();
  runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("Sitzung"))));
  ASSERT_TRUE(waitUntil([&] { return uhr().pendingTimers() == 0; }));
  ASSERT_GE(r.stoerung(Json{{"ort", "ws.nachricht"}, {"art", "fehler"}, {"wert", "zu viele Nachrichten"}, {"mal", 3}}),
            0);
  const std::vector<std::int64_t> erwartet{3'000'000, 6'000'000, 12'000'000};
  for (const std::int64_t warte : erwartet) {
    SCOPED_TRACE(warte);
    const Wegbescheid w = runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("gebremst"))));
    EXPECT_EQ(w.weg, Weg::liegt);
    EXPECT_TRUE(w.grund.contains(QStringLiteral("zu viele Nachrichten"))) << w.grund.toStdString();
    ASSERT_EQ(uhr().pendingTimers(), 1U);
    EXPECT_EQ(*uhr().nextDueMicros() - uhr().nowMicros(), warte);
    // Another throttled answer while the timer is armed changes neither the timer nor the next wait.
    a.schritte->_relayHatGebremst();
    EXPECT_EQ(uhr().pendingTimers(), 1U);
    EXPECT_EQ(*uhr().nextDueMicros() - uhr().nowMicros(), warte);
    if (warte == erwartet.back()) break;
    uhr().advance(std::chrono::microseconds(warte));
    runTask(a.kern()._nachversandDurch());
  }
  // Rule used up: the next send goes through and the wait is back at 3 s.
  uhr().advance(std::chrono::microseconds(erwartet.back()));
  runTask(a.kern()._nachversandDurch());
  EXPECT_EQ(runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("frei")))).weg, Weg::relay);
  a.schritte->_relayHatGebremst();
  EXPECT_EQ(*uhr().nextDueMicros() - uhr().nowMicros(), 3'000'000);
  uhr().advance(std::chrono::seconds(3));
  runTask(a.kern()._nachversandDurch());
}

TEST_F(KernVersandTest, AHandlerErrorLeavesTheMessageDecryptableOnRedelivery) {
  Teilnehmer& a = neu(true);
  Teilnehmer& b = neu(true);
  b.schritte->scheitern = 1;
  runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("eins"))));
  ASSERT_TRUE(warte([&] { return b.schritte->gescheitert == 1; }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(verlauf(b, a.adresse()).empty());
  // Another operation commits the store meanwhile; the decryption must not be in it.
  b.kern()._signalRepository()->commit(*b.kern()._signalStore());
  // Not confirmed: the relay hands the envelope over again on the next login.
  runTask(b.kern().disconnect());
  runTask(b.kern().connect());
  ASSERT_TRUE(warte([&] { return verlauf(b, a.adresse()).size() == 1; }));
  EXPECT_EQ(verlauf(b, a.adresse())[0].body(), QStringLiteral("eins"));
  EXPECT_EQ(b.schritte->eingang.size(), 2U);
  // The session goes on: the next message decrypts too.
  runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("zwei"))));
  ASSERT_TRUE(warte([&] { return verlauf(b, a.adresse()).size() == 2; }));
}

// Texts that wait at the relay arrive together; their writes are gathered into one commit and
// acknowledged after it.
class KernSammelTest : public KernVersandTest {
 protected:
  // A and B exchange a text and its receipt, so that the session is set up on both sides;
  // then A sends the texts while B is offline, and B comes online and takes them in.
  void schickeWaehrendOffline(Teilnehmer& a, Teilnehmer& b, const QStringList& texte) {
    runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("hallo"))));
    ASSERT_TRUE(warte([&] { return a.schritte->zahl(b.adresse(), PayloadKind::deliveryReceipt) == 1; }));
    quittungenGegangen(b, 0);
    b.schritte->eingang.clear();
    b.schritte->behandlungen = 0;
    runTask(b.kern().disconnect());
    for (const QString& t : texte) runTask(a.schritte->_sendePayload(b.adresse(), text(t)));
    runTask(b.kern().connect());
  }
  // A and B exchange a text and its receipt; then nothing waits on the clock and nothing is
  // gathered at A or B (the receipt's writes at A wait for a commit planned on the clock).
  void ersterWechsel(Teilnehmer& a, Teilnehmer& b) {
    runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("hallo"))));
    ASSERT_TRUE(warte([&] { return a.schritte->zahl(b.adresse(), PayloadKind::deliveryReceipt) == 1; }));
    quittungenGegangen(b, 0);
    ASSERT_TRUE(waitUntil([&] { return nichtsGesammelt(a) && nichtsGesammelt(b) && uhr().pendingTimers() == 0; }));
  }
  // Two installations, each the other's active contact, after a first exchange (ersterWechsel).
  std::pair<Teilnehmer&, Teilnehmer&> bekanntesPaar() {
    Teilnehmer& a = neu(true);
    Teilnehmer& b = neu(true);
    kenntAktiv(a, b);
    kenntAktiv(b, a);
    ersterWechsel(a, b);
    return {a, b};
  }
  // Nothing gathered is left at `t`; a commit planned on the clock is made now.
  static bool nichtsGesammelt(Teilnehmer& t) {
    EncryptedDatabase* db = t.kern()._db();
    if (!db) return false;
    test::macheGeplantenCommit(t.kern());
    return !db->sammelt();
  }
  // Waits until all but `bleiben` of B's receipt rows left the outbox and their removal, which
  // waits for a commit planned on the clock, is made: then nothing is gathered or planned.
  static void quittungenGegangen(Teilnehmer& b, std::size_t bleiben) {
    ASSERT_TRUE(waitUntil([&] { return b.kern()._chatRepo()->ausgang().size() == bleiben && nichtsGesammelt(b); }));
  }
  // The core of `t` ends and a new one opens its files, online, with the real receive path.
  void oeffneNeu(Teilnehmer& t) {
    t.inst->neuerKern();
    t.schritte = std::make_shared<VersandSchritte>(*t.inst->kern);
    t.inst->kern->_setzeSchritte(t.schritte);
    t.schritte->nachNeustart();
    t.schritte->empfangen = true;
    t.inst->kern->setzeQuittungsVerzug([] { return std::chrono::milliseconds(0); });
    ASSERT_TRUE(runTask(t.kern().initialize()));
    runTask(t.kern().connect());
  }
  static QStringList inhalte(const Teilnehmer& b, const Teilnehmer& a) {
    QStringList liste;
    for (const Message& m : verlauf(b, a.adresse())) liste << m.body();
    return liste;
  }
  // At each frame a core sends on its line, once what was gathered is committed: what `stand`
  // reads then. When it goes, the core's own rule is back on the line.
  class Rahmen {
   public:
    Rahmen(RealMessengerCore& kern, std::function<int()> stand) : _kern(kern) {
      _kern.relay()->setzeVorDemSenden([this, stand = std::move(stand)] {
        _kern._machDauerhaft();
        werte.push_back(stand());
      });
    }
    ~Rahmen() {
      if (_kern.relay()) _kern.relay()->setzeVorDemSenden([&k = _kern] { k._machDauerhaft(); });
    }
    Rahmen(const Rahmen&) = delete;
    Rahmen& operator=(const Rahmen&) = delete;
    std::vector<int> werte;

   private:
    RealMessengerCore& _kern;
  };
  // Waits until nothing gathered is left and the acknowledgements went, then logs in again:
  // the relay hands over what was not acknowledged.
  void meldeNeuAn(Teilnehmer& b) {
    ASSERT_TRUE(warte([&] { return nichtsGesammelt(b); }));
    QCoreApplication::processEvents();
    runTask(b.kern().disconnect());
    runTask(b.kern().connect());
  }
};

TEST_F(KernSammelTest, AFailingHandlerInABatchLeavesTheOthersStoredOnceAndItsTextComesAgain) {
  Teilnehmer& a = neu(true);
  Teilnehmer& b = neu(true);
  b.schritte->scheiternBei = {2};
  schickeWaehrendOffline(a, b, {QStringLiteral("eins"), QStringLiteral("zwei"), QStringLiteral("drei")});
  ASSERT_TRUE(warte([&] { return b.schritte->gescheitert == 1 && inhalte(b, a).size() == 3; }));
  EXPECT_EQ(inhalte(b, a), (QStringList{QStringLiteral("hallo"), QStringLiteral("eins"), QStringLiteral("drei")}));
  meldeNeuAn(b);
  ASSERT_TRUE(warte([&] { return inhalte(b, a).size() == 4; }));
  EXPECT_EQ(inhalte(b, a), (QStringList{QStringLiteral("hallo"), QStringLiteral("eins"), QStringLiteral("drei"),
                                        QStringLiteral("zwei")}));
  // Only the failed one came again: the others were acknowledged after their commit.
  EXPECT_EQ(b.schritte->eingang.size(), 4U);
  runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("vier"))));
  ASSERT_TRUE(warte([&] { return inhalte(b, a).size() == 5; }));
}

TEST_F(KernSammelTest, TextsWhoseCommitWasLostAreNotAcknowledgedAndDecryptAgainOnRedelivery) {
  Teilnehmer& a = neu(true);
  Teilnehmer& b = neu(true);
  // After the last handler the open transaction ends without a commit, as a crash would end it.
  bool verworfen = false;
  b.schritte->nachBehandlung = [&](int nummer) {
    EncryptedDatabase* db = b.kern()._db();
    if (nummer != 3 || !db->sammelt()) return;
    db->zumLesen().fuehreAus("ROLLBACK");
    verworfen = true;
  };
  schickeWaehrendOffline(a, b, {QStringLiteral("eins"), QStringLiteral("zwei"), QStringLiteral("drei")});
  ASSERT_TRUE(warte([&] { return b.schritte->behandlungen == 3 && nichtsGesammelt(b); }));
  ASSERT_TRUE(verworfen);
  // The third text at least was in the lost writes.
  const qsizetype gerettet = inhalte(b, a).size() - 1;
  EXPECT_LT(gerettet, 3);
  b.schritte->nachBehandlung = {};
  meldeNeuAn(b);
  ASSERT_TRUE(warte([&] { return inhalte(b, a).size() == 4; }));
  EXPECT_EQ(inhalte(b, a), (QStringList{QStringLiteral("hallo"), QStringLiteral("eins"), QStringLiteral("zwei"),
                                        QStringLiteral("drei")}));
  // Exactly the lost ones came again, and each was stored once.
  EXPECT_EQ(b.schritte->eingang.size(), static_cast<std::size_t>(3 + (3 - gerettet)));
  // The ratchet went back with the lost writes: the session goes on.
  runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("vier"))));
  ASSERT_TRUE(warte([&] { return inhalte(b, a).size() == 5; }));
}

// An incoming text is announced once its commit is done: a text whose commit was lost is
// announced only when it comes again and is stored, so that each text is announced once.
TEST_F(KernSammelTest, TextsAreAnnouncedAfterTheirCommitAndOnceEvenWhenTheCommitWasLost) {
  Teilnehmer& a = neu(true);
  Teilnehmer& b = neu(true);
  QStringList gemeldet;
  int vorDemCommit = 0;
  async::Subscription abo = b.kern().incomingMessages().listen([&](const Message& m) {
    gemeldet << m.body();
    if (b.kern()._db()->sammelt()) ++vorDemCommit;
  });
  b.schritte->nachBehandlung = [&](int nummer) {
    EncryptedDatabase* db = b.kern()._db();
    if (nummer != 3 || !db->sammelt()) return;
    db->zumLesen().fuehreAus("ROLLBACK");
  };
  schickeWaehrendOffline(a, b, {QStringLiteral("eins"), QStringLiteral("zwei"), QStringLiteral("drei")});
  ASSERT_TRUE(warte([&] { return b.schritte->behandlungen == 3 && nichtsGesammelt(b); }));
  b.schritte->nachBehandlung = {};
  meldeNeuAn(b);
  ASSERT_TRUE(warte([&] { return inhalte(b, a).size() == 4; }));
  ASSERT_TRUE(warte([&] { return gemeldet.size() >= 4; }));
  QCoreApplication::processEvents();
  gemeldet.sort();
  EXPECT_EQ(gemeldet, (QStringList{QStringLiteral("drei"), QStringLiteral("eins"), QStringLiteral("hallo"),
                                   QStringLiteral("zwei")}));
  EXPECT_EQ(vorDemCommit, 0);
}

// A text whose commit is on disk when the core ends, before its announcement went out, is
// announced by the next opening, exactly once: what was announced before is not, and the
// opening after that announces nothing.
TEST_F(KernSammelTest, ATextStoredButNotAnnouncedBeforeTheCoreEndedIsAnnouncedOnceAtTheNextStart) {
  Teilnehmer& a = neu(true);
  Teilnehmer& b = neu(true);
  ersterWechsel(a, b);
  // The core ends between the commit of "zwei" and its announcement: nothing of it is told.
  bool geendet = false;
  b.kern()._setzeVorDerMeldung([&](const Message& m) {
    if (m.body() == QStringLiteral("zwei")) geendet = true;
    return !geendet;
  });
  QStringList gemeldet;
  async::Subscription abo = b.kern().incomingMessages().listen([&](const Message& m) { gemeldet << m.body(); });
  runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("eins"))));
  ASSERT_TRUE(warte([&] { return gemeldet.size() == 1; }));
  runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("zwei"))));
  ASSERT_TRUE(warte([&] { return geendet; }));
  quittungenGegangen(b, 0);
  EXPECT_EQ(inhalte(b, a), (QStringList{QStringLiteral("hallo"), QStringLiteral("eins"), QStringLiteral("zwei")}));
  EXPECT_EQ(gemeldet, QStringList{QStringLiteral("eins")});
  // What was announced lost its mark with a later commit, made anyway; "zwei" keeps its own.
  QStringList markiert;
  for (const Message& m : b.kern()._chatRepo()->unangekuendigte()) markiert << m.body();
  EXPECT_EQ(markiert, QStringList{QStringLiteral("zwei")});

  for (const int start : {1, 2}) {
    SCOPED_TRACE(start);
    b.inst->neuerKern();
    QStringList beimStart;
    int geoeffnet = 0;
    async::Subscription meldungen =
        b.kern().incomingMessages().listen([&](const Message& m) { beimStart << m.body(); });
    async::Subscription oeffnungen = b.kern().oeffnungGemeldet().listen([&](std::uint64_t) { ++geoeffnet; });
    ASSERT_TRUE(runTask(b.kern().initialize()));
    // The opening's announcements come before its own.
    ASSERT_TRUE(waitUntil([&] { return geoeffnet == 1; }));
    EXPECT_EQ(beimStart, start == 1 ? QStringList{QStringLiteral("zwei")} : QStringList{});
    EXPECT_EQ(inhalte(b, a), (QStringList{QStringLiteral("hallo"), QStringLiteral("eins"), QStringLiteral("zwei")}));
  }
}

// The end of the process at one moment: the database files as they lie on disk then; written
// back once the core is gone, the next opening finds what a kill at that moment left.
struct Platte {
  explicit Platte(const test::Installation& inst) : pfad(inst.dbPfad()) {
    for (const char* endung : {"", "-wal"}) {
      QFile datei(pfad + QLatin1String(endung));
      inhalt.push_back(datei.open(QIODevice::ReadOnly) ? std::optional(datei.readAll()) : std::nullopt);
    }
  }
  void legeZurueck() const {
    int i = 0;
    for (const char* endung : {"", "-wal"}) {
      QFile datei(pfad + QLatin1String(endung));
      datei.remove();
      if (const std::optional<QByteArray>& bytes = inhalt[i++]) {
        ASSERT_TRUE(datei.open(QIODevice::WriteOnly));
        ASSERT_EQ(datei.write(*bytes), bytes->size());
      }
    }
    QFile::remove(pfad + QStringLiteral("-shm"));
  }
  QString pfad;
  std::vector<std::optional<QByteArray>> inhalt;
};

// Texts arrive one by one and nothing else is written after them (their receipts wait an
// hour). A kill inside the last announcement announces that text once more at the next start;
// a kill once the events that follow it ran announces none again: its mark went with a commit
// of its own.
TEST_F(KernSammelTest, AKillAfterAnAnnouncementAnnouncesEachTextOnceMoreAtMostAndOnceWhenItsCommitWasMade) {
  enum class Tod { inDerMeldung, danach };
  for (const Tod tod : {Tod::inDerMeldung, Tod::danach}) {
    SCOPED_TRACE(tod == Tod::inDerMeldung ? "in der Meldung" : "danach");
    Teilnehmer& a = neu(true);
    Teilnehmer& b = neu(true);
    ersterWechsel(a, b);
    b.kern().setzeQuittungsVerzug([] { return std::chrono::hours(1); });
    const QStringList texte{QStringLiteral("eins"), QStringLiteral("zwei"), QStringLiteral("drei")};
    std::map<QString, int> gemeldet;
    std::optional<Platte> platte;
    async::Subscription abo = b.kern().incomingMessages().listen([&](const Message& m) {
      ++gemeldet[m.body()];
      if (tod == Tod::inDerMeldung && m.body() == texte.back()) platte.emplace(*b.inst);
    });
    for (const QString& t : texte) {
      runTask(a.schritte->_sendePayload(b.adresse(), text(t)));
      ASSERT_TRUE(warte([&] { return gemeldet[t] == 1 && nichtsGesammelt(b); }));
    }
    if (tod == Tod::danach) {
      // The events queued behind the announcement run; the clock stands still.
      for (int runde = 0; runde < 200; ++runde) QCoreApplication::processEvents();
      platte.emplace(*b.inst);
    }
    ASSERT_TRUE(platte.has_value());
    abo = {};
    b.inst->neuerKern();
    platte->legeZurueck();

    async::Subscription beimStart = b.kern().incomingMessages().listen([&](const Message& m) { ++gemeldet[m.body()]; });
    int geoeffnet = 0;
    async::Subscription oeffnungen = b.kern().oeffnungGemeldet().listen([&](std::uint64_t) { ++geoeffnet; });
    ASSERT_TRUE(runTask(b.kern().initialize()));
    ASSERT_TRUE(waitUntil([&] { return geoeffnet == 1; }));
    EXPECT_EQ(inhalte(b, a), (QStringList{QStringLiteral("hallo")} + texte));
    EXPECT_EQ(gemeldet, (std::map<QString, int>{{QStringLiteral("eins"), 1},
                                                {QStringLiteral("zwei"), 1},
                                                {QStringLiteral("drei"), tod == Tod::inDerMeldung ? 2 : 1}}));
  }
}

// What arrived is committed, announced and acknowledged by itself, without anything of the
// core's own leaving for the relay: the receipts here wait on the clock, which stands still
// until the texts are in. Also for a backlog longer than one commit gathers.
TEST_F(KernSammelTest, ReceivedTextsAreCommittedAnnouncedAndAcknowledgedWithoutAnythingLeaving) {
  for (const int zahl : {3, 260}) {
    SCOPED_TRACE(zahl);
    Teilnehmer& a = neu(true);
    Teilnehmer& b = neu(true);
    QStringList texte;
    for (int i = 0; i < zahl; ++i) texte << QString::number(i);
    runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("hallo"))));
    ASSERT_TRUE(warte([&] { return a.schritte->zahl(b.adresse(), PayloadKind::deliveryReceipt) == 1; }));
    quittungenGegangen(b, 0);
    b.kern().setzeQuittungsVerzug([] { return std::chrono::hours(1); });
    int gemeldet = 0;
    async::Subscription abo = b.kern().incomingMessages().listen([&](const Message&) { ++gemeldet; });
    runTask(b.kern().disconnect());
    for (const QString& t : texte) runTask(a.schritte->_sendePayload(b.adresse(), text(t)));
    b.schritte->eingang.clear();
    runTask(b.kern().connect());
    const auto gespeichert = [&] { return static_cast<int>(b.kern()._chatRepo()->verlauf(a.adresse(), 1000).size()); };
    ASSERT_TRUE(waitUntil([&] { return gemeldet == zahl && !b.kern()._db()->sammelt(); }));
    EXPECT_EQ(gespeichert(), zahl + 1);
    // Acknowledged: a new login gets none of them again.
    QCoreApplication::processEvents();
    runTask(b.kern().disconnect());
    runTask(b.kern().connect());
    runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("danach"))));
    ASSERT_TRUE(waitUntil([&] { return gespeichert() == zahl + 2; }));
    EXPECT_EQ(b.schritte->eingang.size(), static_cast<std::size_t>(zahl + 1));
    // The receipts go once their time came.
    uhr().advance(std::chrono::hours(1));
    ASSERT_TRUE(warte([&] { return a.schritte->zahl(b.adresse(), PayloadKind::deliveryReceipt) == zahl + 2; }));
  }
}

// Receipts waiting for their delays hold one timer between them however many wait; each one
// leaves once its own delay is over and not before.
TEST_F(KernSammelTest, WaitingReceiptsShareOneTimerAndEachLeavesOnceItsDelayIsOver) {
  Teilnehmer& a = neu(true);
  Teilnehmer& b = neu(true);
  ersterWechsel(a, b);
  // The first four wait 1 s, the others 1.4 s, 1.5 s, ... in the order they were stored.
  constexpr int kZahl = 10;
  int gezogen = 0;
  b.kern().setzeQuittungsVerzug([&] {
    const int i = gezogen++;
    return std::chrono::milliseconds(i < 4 ? 1000 : 1000 + 100 * i);
  });
  for (int i = 0; i < kZahl; ++i) runTask(a.schritte->_sendePayload(b.adresse(), text(QString::number(i))));
  ASSERT_TRUE(waitUntil([&] { return gezogen == kZahl && !b.kern()._db()->sammelt(); }));
  const auto quittungen = [&] { return a.schritte->zahl(b.adresse(), PayloadKind::deliveryReceipt) - 1; };
  const auto naechsteIn = [&] { return *uhr().nextDueMicros() - uhr().nowMicros(); };
  EXPECT_EQ(uhr().pendingTimers(), 1U);
  EXPECT_EQ(naechsteIn(), 1'000'000);

  uhr().advance(std::chrono::milliseconds(999));
  EXPECT_EQ(uhr().pendingTimers(), 1U);
  EXPECT_EQ(naechsteIn(), 1'000);
  uhr().advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(waitUntil([&] { return quittungen() == 4; }));
  quittungenGegangen(b, kZahl - 4);
  // The commit a planned for the receipts' writes is made: only b's timer is left.
  ASSERT_TRUE(waitUntil([&] { return nichtsGesammelt(a) && uhr().pendingTimers() == 1; }));
  EXPECT_EQ(naechsteIn(), 400'000);
  EXPECT_EQ(quittungen(), 4);

  uhr().advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(waitUntil([&] { return quittungen() == 6; }));
  quittungenGegangen(b, kZahl - 6);
  ASSERT_TRUE(waitUntil([&] { return nichtsGesammelt(a) && uhr().pendingTimers() == 1; }));
  EXPECT_EQ(naechsteIn(), 100'000);
  uhr().advance(std::chrono::seconds(1));
  ASSERT_TRUE(waitUntil([&] { return quittungen() == kZahl; }));
  quittungenGegangen(b, 0);
  ASSERT_TRUE(waitUntil([&] { return nichtsGesammelt(a) && uhr().pendingTimers() == 0; }));
}

// A receipt's outbox row is written with the text it confirms, in that text's commit; until
// its delay is over no resend pass takes it.
TEST_F(KernSammelTest, AReceiptsRowIsCommittedWithItsTextAndWaitsOutItsDelay) {
  Teilnehmer& a = neu(true);
  Teilnehmer& b = neu(true);
  ersterWechsel(a, b);
  b.kern().setzeQuittungsVerzug([] { return std::chrono::seconds(2); });
  const Payload zwei = text(QStringLiteral("zwei"));
  runTask(a.schritte->_sendePayload(b.adresse(), zwei));
  ASSERT_TRUE(waitUntil([&] { return verlauf(b, a.adresse()).size() == 2 && !b.kern()._db()->sammelt(); }));
  const std::vector<AusgangEintrag> zeilen = b.kern()._chatRepo()->ausgang();
  ASSERT_EQ(zeilen.size(), 1U);
  const Payload quittung = Payload::fromBytes(zeilen[0].nutzlast);
  EXPECT_EQ(zeilen[0].chatId, a.adresse());
  EXPECT_EQ(quittung.art(), PayloadKind::deliveryReceipt);
  EXPECT_EQ(quittung.refs(), QStringList{zwei.id()});
  // A pass while the receipt waits leaves it alone.
  runTask(b.schritte->_sendeUnversandtes());
  QCoreApplication::processEvents();
  EXPECT_EQ(a.schritte->zahl(b.adresse(), PayloadKind::deliveryReceipt), 1);
  EXPECT_EQ(b.kern()._chatRepo()->ausgang().size(), 1U);
  uhr().advance(std::chrono::seconds(2));
  ASSERT_TRUE(warte([&] { return a.schritte->zahl(b.adresse(), PayloadKind::deliveryReceipt) == 2; }));
  ASSERT_TRUE(waitUntil([&] { return b.kern()._chatRepo()->ausgang().empty(); }));
}

// A receipt's row leaves the outbox with the next commit made anyway, and without one at the
// latest with a commit planned on the clock: a text costs its receiver two commits (the text
// with the receipt's row, the receipt's ratchet step), not a third for the row's removal. A
// crash before that commit sends the receipt once more when the files open again, and its
// receiver drops it; after either commit the reopened outbox is empty.
TEST_F(KernSammelTest, AReceiptsRowLeavesWithTheNextCommitOrThePlannedOneAndACrashBeforeOnlySendsItAgain) {
  enum class Ende { geplanterCommit, andererCommit, absturz };
  for (const Ende ende : {Ende::geplanterCommit, Ende::andererCommit, Ende::absturz}) {
    SCOPED_TRACE(static_cast<int>(ende));
    const std::pair<Teilnehmer&, Teilnehmer&> paar = bekanntesPaar();
    Teilnehmer& a = paar.first;
    Teilnehmer& b = paar.second;
    std::map<QString, std::vector<MessageStatus>> gesehen;
    async::Subscription abo = sammleStatus(a, gesehen);
    const auto quittungen = [&] { return a.schritte->zahl(b.adresse(), PayloadKind::deliveryReceipt); };
    // Counts b's commits until its files close.
    std::optional<test::SchreibZaehler> zaehler(std::in_place, *b.kern()._db());
    const Message zwei =
        runTask(a.schritte->sendMessage(b.adresse(), QStringLiteral("zwei"), std::nullopt, false, std::nullopt));
    ASSERT_TRUE(warte([&] {
      return gesehen[zwei.id()].size() == 2 && b.kern()._chatRepo()->ausgang().empty() &&
             a.kern()._spaeterCommitGeplant();
    }));
    // The removal waits in the open transaction, with one commit planned for it (and the
    // receipt's writes at a with one of a's).
    EXPECT_EQ(zaehler->commits(), 2);
    EXPECT_TRUE(b.kern()._db()->sammelt());
    EXPECT_TRUE(b.kern()._spaeterCommitGeplant());
    EXPECT_EQ(uhr().pendingTimers(), 2U);
    EXPECT_EQ(uhr().nextDueMicros().value_or(0) - uhr().nowMicros(),
              std::chrono::microseconds(RealMessengerCore::kSpaetesterCommit).count());
    switch (ende) {
      case Ende::geplanterCommit:
        uhr().advance(RealMessengerCore::kSpaetesterCommit - std::chrono::milliseconds(1));
        EXPECT_TRUE(b.kern()._db()->sammelt());
        EXPECT_EQ(zaehler->commits(), 2);
        uhr().advance(std::chrono::milliseconds(1));
        EXPECT_FALSE(b.kern()._db()->sammelt());
        EXPECT_EQ(zaehler->commits(), 3);
        EXPECT_EQ(uhr().pendingTimers(), 0U);
        break;
      case Ende::andererCommit: {
        // A text of b's own: the commit before its frame takes the removal along.
        const Message antwort =
            runTask(b.schritte->sendMessage(a.adresse(), QStringLiteral("antwort"), std::nullopt, false, std::nullopt));
        ASSERT_TRUE(warte([&] { return inhalte(a, b).contains(antwort.body()); }));
        break;
      }
      case Ende::absturz:
        // The end of the process: what was gathered never reaches the file.
        ASSERT_TRUE(b.kern()._db()->sammelt());
        b.kern()._db()->zumLesen().fuehreAus("ROLLBACK");
        break;
    }
    if (ende != Ende::absturz) {
      EXPECT_FALSE(b.kern()._spaeterCommitGeplant());
    }
    zaehler.reset();
    oeffneNeu(b);
    const Message drei =
        runTask(a.schritte->sendMessage(b.adresse(), QStringLiteral("drei"), std::nullopt, false, std::nullopt));
    ASSERT_TRUE(warte([&] { return gesehen[drei.id()].size() == 2; }));
    // hallo, zwei, drei, and after a crash zwei's receipt once more, from the reopened outbox.
    const int erwartet = ende == Ende::absturz ? 4 : 3;
    ASSERT_TRUE(warte([&] { return quittungen() == erwartet; }));
    quittungenGegangen(b, 0);
    EXPECT_EQ(quittungen(), erwartet);
    EXPECT_EQ(gesehen[zwei.id()], (std::vector{MessageStatus::sent, MessageStatus::delivered}));
    EXPECT_EQ(gesehen[drei.id()], (std::vector{MessageStatus::sent, MessageStatus::delivered}));
  }
}

// A receipt costs the text's sender no commit of its own: its ratchet step and the status it
// sets (announced at once) wait for the next commit made anyway, the sender's next text or else
// the one planned on the clock, and only after that commit is the relay told that it arrived.
// Lost before that commit, it was not confirmed: the relay delivers it again, and with the
// ratchet back at the disk's state it decrypts and is applied again.
TEST_F(KernSammelTest, AReceiptWaitsForTheSendersNextCommitAndIsConfirmedToTheRelayAfterIt) {
  // `geheim`: the receipt of a secret text blackens it, and that asks for its commit at once.
  enum class Ende { naechsterText, geplanterCommit, verloren, geheim };
  for (const Ende ende : {Ende::naechsterText, Ende::geplanterCommit, Ende::verloren, Ende::geheim}) {
    SCOPED_TRACE(static_cast<int>(ende));
    const std::pair<Teilnehmer&, Teilnehmer&> paar = bekanntesPaar();
    Teilnehmer& a = paar.first;
    Teilnehmer& b = paar.second;
    RealMessengerCore& ka = a.kern();
    std::map<QString, std::vector<MessageStatus>> gesehen;
    async::Subscription abo = sammleStatus(a, gesehen);
    const auto quittungen = [&] { return a.schritte->zahl(b.adresse(), PayloadKind::deliveryReceipt); };
    // What the relay holds for a and was not confirmed.
    const auto beimRelay = [&] {
      return r.steuere("GET", QStringLiteral("/warteschlange/") + a.adresse() + QStringLiteral("/1")).size();
    };
    const auto status = [&](const Message& m) {
      return ka._chatRepo()->nachricht(b.adresse(), a.adresse(), m.id())->status();
    };

    // The relay took the text; b's receipt sleeps until the clock moves.
    const Message zwei = runTask(
        a.schritte->sendMessage(b.adresse(), QStringLiteral("zwei"), std::nullopt, ende == Ende::geheim, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return gesehen[zwei.id()].size() == 1; }));
    // From here a's commits, and at each frame a sends the commits made before it.
    test::SchreibZaehler zaehler(*ka._db());
    const Rahmen rahmen(ka, [&] { return zaehler.commits(); });
    ASSERT_TRUE(warte([&] { return quittungen() == 2 && ka._eingaengeOffen == 0; }));
    // Turns of the event loop enough for a commit asked for to be made: one waits at most 64
    // while envelopes keep arriving.
    for (int runde = 0; runde < 200; ++runde) QCoreApplication::processEvents();
    EXPECT_EQ(gesehen[zwei.id()], (std::vector{MessageStatus::sent, MessageStatus::delivered}));
    if (ende == Ende::geheim) {
      EXPECT_EQ(zaehler.commits(), 1) << "the blackening waits for a later commit";
      EXPECT_FALSE(ka._db()->sammelt());
    } else {
      EXPECT_EQ(zaehler.commits(), 0);
      EXPECT_TRUE(ka._db()->sammelt());
      EXPECT_TRUE(ka._spaeterCommitGeplant());
      EXPECT_EQ(rahmen.werte, std::vector<int>{}) << "confirmed before its commit";
      EXPECT_EQ(beimRelay(), 1U);
    }

    std::optional<Message> drei;
    switch (ende) {
      case Ende::naechsterText:
        drei = runTask(a.schritte->sendMessage(b.adresse(), QStringLiteral("drei"), std::nullopt, false, std::nullopt));
        EXPECT_EQ(zaehler.commits(), 1);
        EXPECT_FALSE(ka._spaeterCommitGeplant());
        break;
      case Ende::geplanterCommit:
        uhr().advance(RealMessengerCore::kSpaetesterCommit - std::chrono::milliseconds(1));
        EXPECT_EQ(zaehler.commits(), 0);
        uhr().advance(std::chrono::milliseconds(1));
        EXPECT_EQ(zaehler.commits(), 1);
        EXPECT_FALSE(ka._db()->sammelt());
        break;
      case Ende::verloren:
        // The end of the process before the commit: the writes never reach the file.
        ka._db()->zumLesen().fuehreAus("ROLLBACK");
        uhr().advance(RealMessengerCore::kSpaetesterCommit);
        EXPECT_FALSE(ka._db()->sammelt());
        EXPECT_EQ(zaehler.commits(), 0);
        EXPECT_NE(status(zwei), MessageStatus::delivered);
        EXPECT_EQ(rahmen.werte, std::vector<int>{});
        EXPECT_EQ(beimRelay(), 1U);
        // The next login gets the receipt again.
        runTask(ka.disconnect());
        runTask(ka.connect());
        ASSERT_TRUE(warte([&] { return quittungen() == 3; }));
        break;
      case Ende::geheim:
        break;
    }
    ASSERT_TRUE(waitUntil([&] {
      test::macheGeplantenCommit(ka);
      return beimRelay() == 0;
    }));
    if (ende != Ende::verloren) {
      ASSERT_FALSE(rahmen.werte.empty());
      EXPECT_EQ(rahmen.werte.front(), 1) << "confirmed before its commit, or its commit was not the next one";
      EXPECT_EQ(quittungen(), 2);
    }
    EXPECT_EQ(status(zwei), MessageStatus::delivered);
    const std::size_t zugestellt = static_cast<std::size_t>(
        std::count(gesehen[zwei.id()].begin(), gesehen[zwei.id()].end(), MessageStatus::delivered));
    EXPECT_EQ(zugestellt, ende == Ende::verloren ? 2U : 1U);
    // The sessions go on.
    if (!drei) {
      drei = runTask(a.schritte->sendMessage(b.adresse(), QStringLiteral("drei"), std::nullopt, false, std::nullopt));
    }
    ASSERT_TRUE(warte([&] { return status(*drei) == MessageStatus::delivered; }));
    EXPECT_EQ(inhalte(b, a), (QStringList{QStringLiteral("hallo"), QStringLiteral("zwei"), QStringLiteral("drei")}));
  }
}

// Receipts to one peer that become due together leave in one step of its chain: one commit for
// the ratchet steps of all of them, then all their frames, then their rows go.
TEST_F(KernSammelTest, ReceiptsDueTogetherLeaveAfterOneCommitWithoutACommitBetweenTheirFrames) {
  Teilnehmer& a = neu(true);
  Teilnehmer& b = neu(true);
  ersterWechsel(a, b);
  b.kern().setzeQuittungsVerzug([] { return std::chrono::seconds(1); });
  constexpr int kZahl = 6;
  for (int i = 0; i < kZahl; ++i) runTask(a.schritte->_sendePayload(b.adresse(), text(QString::number(i))));
  // The marks of the announced texts went with a commit of their own.
  ASSERT_TRUE(waitUntil([&] {
    return verlauf(b, a.adresse()).size() == kZahl + 1 && !b.kern()._db()->sammelt() &&
           b.kern()._chatRepo()->unangekuendigte().empty();
  }));
  ASSERT_EQ(b.kern()._chatRepo()->ausgang().size(), static_cast<std::size_t>(kZahl));

  // The commits of b's database so far, at each frame b sends.
  int commits = 0;
  sqlite3* roh = b.kern()._db()->zumLesen().roh();
  sqlite3_commit_hook(
      roh,
      [](void* zahl) {
        ++*static_cast<int*>(zahl);
        return 0;
      },
      &commits);
  std::vector<int> beiRahmen;
  RealMessengerCore& kb = b.kern();
  kb.relay()->setzeVorDemSenden([&] {
    kb._machDauerhaft();
    beiRahmen.push_back(commits);
  });
  uhr().advance(std::chrono::seconds(1));
  ASSERT_TRUE(warte([&] { return a.schritte->zahl(b.adresse(), PayloadKind::deliveryReceipt) == kZahl + 1; }));
  ASSERT_TRUE(waitUntil([&] { return b.kern()._chatRepo()->ausgang().empty(); }));
  sqlite3_commit_hook(roh, nullptr, nullptr);
  ASSERT_EQ(beiRahmen.size(), static_cast<std::size_t>(kZahl));
  EXPECT_EQ(beiRahmen.front(), 1) << "the ratchet steps are on disk before the first frame";
  EXPECT_EQ(beiRahmen.back(), 1) << "no commit between the frames";
}

// A delivery receipt that comes once more (the peer lost its row's removal and sent it again)
// is dropped: no second "delivered", and a message read meanwhile stays read. A later text's
// receipt, handled after it in the same order, shows that the repeat was handled.
TEST_F(KernVersandTest, ADeliveryReceiptThatComesAgainIsDroppedAndNeverTakesReadBack) {
  struct Fall {
    const char* name;
    bool gelesen;
  };
  for (const Fall& fall : {Fall{"again after delivered", false}, Fall{"late after read", true}}) {
    SCOPED_TRACE(fall.name);
    Teilnehmer& a = neu(true);
    Teilnehmer& b = neu(true);
    kenntAktiv(a, b);
    std::map<QString, std::vector<MessageStatus>> gesehen;
    async::Subscription abo = sammleStatus(a, gesehen);
    const Message erste = zugestellt(a, b, gesehen);
    ASSERT_EQ(gesehen[erste.id()].size(), 2U);
    std::vector<MessageStatus> erwartet{MessageStatus::sent, MessageStatus::delivered};
    if (fall.gelesen) {
      const Payload gelesen = Payload::control(PayloadKind::readReceipt, KernVersandSchritte::_neueId(),
                                               zeitAusMillis(uhr().nowMillis()), QStringList{erste.id()});
      runTask(b.schritte->_versucheZuSenden(a.adresse(), gelesen));
      ASSERT_TRUE(warte([&] { return gesehen[erste.id()].size() == 3; }));
      erwartet.push_back(MessageStatus::read);
    }
    const Payload nochmal = Payload::control(PayloadKind::deliveryReceipt, KernVersandSchritte::_neueId(),
                                             zeitAusMillis(uhr().nowMillis()), QStringList{erste.id()});
    runTask(b.schritte->_versucheZuSenden(a.adresse(), nochmal));
    const Message zweite =
        runTask(a.schritte->sendMessage(b.adresse(), QStringLiteral("zwei"), std::nullopt, false, std::nullopt));
    ASSERT_TRUE(warte([&] { return gesehen[zweite.id()].size() == 2; }));
    EXPECT_EQ(gesehen[erste.id()], erwartet);
    const std::optional<Message> gespeichert = a.kern()._chatRepo()->nachricht(b.adresse(), a.adresse(), erste.id());
    ASSERT_TRUE(gespeichert);
    EXPECT_EQ(gespeichert->status(), erwartet.back());
  }
}

TEST_F(KernVersandTest, ForgedEnvelopesLeaveNoTraceInTheStoreOrTheChats) {
  Teilnehmer& a = neu();
  Teilnehmer& b = neu(true);
  const QString dritter = Identitaet{}.adresse;
  runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("echt"))));
  ASSERT_TRUE(warte([&] { return verlauf(b, a.adresse()).size() == 1; }));
  const QByteArray erster = b.schritte->eingang.at(0).umschlag;
  ASSERT_EQ(Envelope::fromBytes(erster).type(), Envelope::kTypPreKey);
  const auto vorher = abdruck(*b.kern()._signalStore());
  const std::size_t kontakte = b.kern()._chatRepo()->alleKontakte().size();

  struct Fall {
    const char* name;
    QByteArray umschlag;
    QString from;
  };
  const std::vector<Fall> faelle = {
      {"garbage", QByteArray::fromHex("0103ffffff"), a.adresse()},
      {"not an envelope", QByteArray("x"), dritter},
      {"another identity's pre-key message", erster, dritter},
      {"replayed pre-key message", erster, a.adresse()},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    runTask(b.schritte->_nimmUmschlagJetzt(std::nullopt, false, f.umschlag, f.from, 1));
    EXPECT_EQ(abdruck(*b.kern()._signalStore()), vorher);
    EXPECT_FALSE(b.kern()._signalStore()->isDirty());
    EXPECT_EQ(b.kern()._chatRepo()->alleKontakte().size(), kontakte);
    EXPECT_EQ(verlauf(b, a.adresse()).size(), 1U);
    EXPECT_TRUE(verlauf(b, dritter).empty());
  }
}

TEST_F(KernVersandTest, ThreeTextsArriveInOrderAndTheSenderSeesSentDeliveredAndRead) {
  Teilnehmer& a = neu(true);
  Teilnehmer& b = neu(true);
  kenntAktiv(a, b);
  std::map<QString, std::vector<MessageStatus>> gesehen;
  async::Subscription abo = sammleStatus(a, gesehen);
  std::vector<Message> eingegangen;
  async::Subscription abo2 = b.kern().incomingMessages().listen([&](const Message& m) { eingegangen.push_back(m); });

  std::vector<Message> gesendet;
  for (const char* inhalt : {"eins", "zwei", "drei"}) {
    gesendet.push_back(
        runTask(a.schritte->sendMessage(b.adresse(), QString::fromLatin1(inhalt), std::nullopt, false, std::nullopt)));
  }
  ASSERT_TRUE(warte([&] {
    return std::all_of(gesendet.begin(), gesendet.end(), [&](const Message& m) { return gesehen[m.id()].size() == 2; });
  }));
  ASSERT_EQ(eingegangen.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(eingegangen[i].id(), gesendet[i].id());
    EXPECT_EQ(eingegangen[i].body(), gesendet[i].body());
    EXPECT_EQ(eingegangen[i].status(), MessageStatus::delivered);
    EXPECT_EQ(gesehen[gesendet[i].id()], (std::vector{MessageStatus::sent, MessageStatus::delivered}));
  }
  // The stranger's first message made an incoming request on B.
  EXPECT_EQ(zustand(b, a.adresse()), ContactState::incomingPending);

  // B reads: one read receipt for the newest marks all three read.
  const Payload gelesen = Payload::control(PayloadKind::readReceipt, KernVersandSchritte::_neueId(),
                                           zeitAusMillis(uhr().nowMillis()), QStringList{gesendet[2].id()});
  runTask(b.schritte->_versucheZuSenden(a.adresse(), gelesen));
  ASSERT_TRUE(warte([&] { return gesehen[gesendet[2].id()].size() == 3; }));
  EXPECT_EQ(gesehen[gesendet[2].id()].back(), MessageStatus::read);
  for (const Message& m : verlauf(a, b.adresse())) EXPECT_EQ(m.status(), MessageStatus::read) << m.body().toStdString();
  // An open chat shows what is stored: each message the receipt covered is announced read,
  // the older ones before the one it names.
  for (const Message& m : gesendet) {
    EXPECT_EQ(gesehen[m.id()], (std::vector{MessageStatus::sent, MessageStatus::delivered, MessageStatus::read}))
        << m.body().toStdString();
  }
}

TEST_F(KernVersandTest, ContactRequestsAnswersAndRemoval) {
  Teilnehmer& a = neu(true);
  Teilnehmer& b = neu(true);
  Teilnehmer& c = neu(true);

  // A adds B, B accepts.
  EXPECT_EQ(runTask(a.schritte->addContact(b.adresse().toUpper())).state(), ContactState::outgoingPending);
  ASSERT_TRUE(warte([&] { return zustand(b, a.adresse()) == ContactState::incomingPending; }));
  runTask(b.schritte->acceptRequest(a.adresse()));
  EXPECT_EQ(zustand(b, a.adresse()), ContactState::active);
  ASSERT_TRUE(warte([&] { return zustand(a, b.adresse()) == ContactState::active; }));

  // B and C add each other while both are offline; their requests go out again on connect and
  // cross: both active, one accept each.
  runTask(b.kern().disconnect());
  runTask(c.kern().disconnect());
  runTask(b.schritte->addContact(c.adresse()));
  runTask(c.schritte->addContact(b.adresse()));
  runTask(b.kern().connect());
  runTask(c.kern().connect());
  ASSERT_TRUE(warte([&] {
    return zustand(b, c.adresse()) == ContactState::active && zustand(c, b.adresse()) == ContactState::active &&
           b.schritte->zahl(c.adresse(), PayloadKind::contactAccept) == 1 &&
           c.schritte->zahl(b.adresse(), PayloadKind::contactAccept) == 1;
  }));
  ASSERT_TRUE(
      warte([&] { return b.kern()._chatRepo()->ausgang().empty() && c.kern()._chatRepo()->ausgang().empty(); }));
  EXPECT_EQ(b.schritte->zahl(c.adresse(), PayloadKind::contactAccept), 1);
  EXPECT_EQ(c.schritte->zahl(b.adresse(), PayloadKind::contactAccept), 1);

  // C asks A, A declines: C's request is gone, the sessions stay.
  runTask(c.schritte->addContact(a.adresse()));
  ASSERT_TRUE(warte([&] { return zustand(a, c.adresse()) == ContactState::incomingPending; }));
  runTask(a.schritte->declineRequest(c.adresse()));
  EXPECT_EQ(zustand(a, c.adresse()), std::nullopt);
  ASSERT_TRUE(warte([&] { return !zustand(c, a.adresse()).has_value(); }));
  EXPECT_FALSE(a.kern()._signalStore()->geraeteVon(c.adresse()).empty());

  // The own address is refused, in any spelling.
  EXPECT_EQ(test::fehlerTextVon(a.schritte->addContact(QStringLiteral(" ") + a.adresse().toUpper())),
            InvalidAddressException::fuer(QStringLiteral(" ") + a.adresse().toUpper(), true).text());

  // A removes B: no contact, no message, no session left.
  runTask(a.schritte->removeContact(b.adresse()));
  EXPECT_EQ(zustand(a, b.adresse()), std::nullopt);
  EXPECT_TRUE(a.kern()._signalStore()->geraeteVon(b.adresse()).empty());
  EXPECT_EQ(test::fehlerTextVon(a.schritte->removeContact(b.adresse())),
            UnknownContactException::fuer(b.adresse()).text());
}

TEST_F(KernVersandTest, AHandledEnvelopeSetsNearbyUpAgainAfterItsContactWasStored) {
  Teilnehmer& a = neu();
  Teilnehmer& b = neu(true);
  runTask(b.kern()._richteNaheEin());
  b.schritte->naheAufbauten.clear();
  runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("hallo"))));
  ASSERT_TRUE(warte([&] { return !b.schritte->naheAufbauten.empty(); }));
  // The set-up saw the incoming request the first message created.
  EXPECT_EQ(b.schritte->naheAufbauten, std::vector<std::size_t>{1});
  // An envelope that does not decrypt changes no contact and sets nothing up.
  runTask(b.schritte->_nimmUmschlagJetzt(std::nullopt, false, QByteArray::fromHex("0103ffffff"), a.adresse(), 1));
  runTask(b.kern()._richteNaheEin());
  EXPECT_EQ(b.schritte->naheAufbauten, (std::vector<std::size_t>{1, 1}));
}

// A pass that meets a text's attempt under way asks for another pass once it ended, and only if
// the attempt left the text pending: otherwise each pass during a burst would start the next.
TEST_F(KernVersandTest, RequestsForARunningAttemptGiveOneExtraPassOnlyWhenItLeftTheTextPending) {
  struct Fall {
    const char* name;
    bool abgewiesen;  // the relay refuses the attempt's frame once
    int extraPasses;
  };
  for (const Fall& fall : {Fall{"angenommen", false, 0}, Fall{"abgewiesen", true, 1}}) {
    SCOPED_TRACE(fall.name);
    Teilnehmer& a = neu();
    Teilnehmer& b = neu();
    a.kern()._chatRepo()->speichereKontakt(Contact(b.adresse(), zeitAusMillis(1), ContactState::active));
    runTask(a.kern()._nachversandDurch());
    if (fall.abgewiesen) {
      ASSERT_GE(
          r.stoerung(Json{{"ort", "ws.nachricht"}, {"art", "fehler"}, {"wert", "zu viele Nachrichten"}, {"mal", 1}}),
          0);
    }
    const int vorher = a.schritte->durchgaenge;
    // The attempt of sendMessage runs: it fetches the peer's bundle first.
    const Message m =
        runTask(a.schritte->sendMessage(b.adresse(), QStringLiteral("eins"), std::nullopt, false, std::nullopt));
    const Payload p = Payload::text(m.id(), m.body(), m.sentAt(), std::nullopt, std::nullopt);
    runTask(a.schritte->_versuche(b.adresse(), p, m.id()));
    runTask(a.schritte->_versuche(b.adresse(), p, m.id()));
    EXPECT_EQ(a.schritte->durchgaenge, vorher);
    // Sent by the attempt, or by the extra pass after the attempt left it pending.
    ASSERT_TRUE(warte([&] {
      return a.kern()._chatRepo()->nachricht(b.adresse(), a.adresse(), m.id())->status() == MessageStatus::sent;
    }));
    runTask(a.kern()._nachversandDurch());
    EXPECT_EQ(a.schritte->durchgaenge, vorher + fall.extraPasses);
    ASSERT_TRUE(warte([&] { return b.schritte->eingang.size() == 1; }));
    // The peer got it once, from the attempt or from the extra pass.
    EXPECT_EQ(b.oeffne(0).id(), m.id());
    runTask(a.kern()._nachversandDurch());
    EXPECT_EQ(b.schritte->eingang.size(), 1U);
    // The throttle's timer, if any, finds nothing left.
    if (fall.abgewiesen) uhr().advance(std::chrono::seconds(3));
    runTask(a.kern()._nachversandDurch());
  }
}

// A receipt that overtakes the relay's answer to its text finds the text still sending while its
// attempt waits for that answer; the attempt sets the status, so no resend pass is started.
TEST_F(KernVersandTest, AReceiptThatComesBeforeTheRelaysAnswerStartsNoResendPass) {
  Teilnehmer& a = neu(true);
  Teilnehmer& b = neu(true);
  kenntAktiv(a, b);
  std::map<QString, std::vector<MessageStatus>> gesehen;
  async::Subscription abo = sammleStatus(a, gesehen);
  ASSERT_EQ(gesehen[zugestellt(a, b, gesehen).id()].size(), 2U);
  runTask(a.kern()._nachversandDurch());
  // From now on the relay answers no frame of A's.
  ASSERT_GE(
      r.stoerung(Json{
          {"ort", "ws.ack"}, {"art", "weglassen"}, {"filter", {{"adresse", a.adresse().toStdString()}}}, {"mal", 0}}),
      0);
  const int vorher = a.schritte->durchgaenge;
  const Message zweite =
      runTask(a.schritte->sendMessage(b.adresse(), QStringLiteral("zwei"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return !gesehen[zweite.id()].empty(); }));
  EXPECT_EQ(gesehen[zweite.id()], std::vector{MessageStatus::delivered});
  EXPECT_EQ(a.schritte->durchgaenge, vorher);
  EXPECT_EQ(b.schritte->eingang.size(), 2U);
  // Disposing ends the attempt that waits for its answer.
  runTask(a.kern().dispose());
  EXPECT_EQ(a.schritte->durchgaenge, vorher);
}

TEST_F(KernVersandTest, AnOwnMessageLeftPendingHoldsBackTheNewerOnesSoThatTheyArriveInOrder) {
  Teilnehmer& a = neu();
  Teilnehmer& b = neu();
  a.kern()._chatRepo()->speichereKontakt(Contact(b.adresse(), zeitAusMillis(1), ContactState::active));
  runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("Sitzung"))));
  ASSERT_TRUE(waitUntil([&] { return uhr().pendingTimers() == 0; }));
  std::vector<std::pair<QString, MessageStatus>> status;
  async::Subscription abo = a.kern().messageStatusUpdates().listen(
      [&](const MessageStatusUpdate& u) { status.emplace_back(u.messageId(), u.status()); });
  // The relay refuses the first text; the two after it must not overtake it.
  ASSERT_GE(r.stoerung(Json{{"ort", "ws.nachricht"}, {"art", "fehler"}, {"wert", "zu viele Nachrichten"}, {"mal", 1}}),
            0);
  std::vector<Message> gesendet;
  for (const char* inhalt : {"eins", "zwei", "drei"}) {
    gesendet.push_back(
        runTask(a.schritte->sendMessage(b.adresse(), QString::fromLatin1(inhalt), std::nullopt, false, std::nullopt)));
  }
  ASSERT_TRUE(warte([&] { return status.size() == 3; }));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(status[i], std::pair(gesendet[i].id(), MessageStatus::sending));
  EXPECT_EQ(a.kern()._chatRepo()->unversandt(true).size(), 3U);
  // The throttle's pass sends all three in their order.
  ASSERT_EQ(uhr().pendingTimers(), 1U);
  uhr().advance(std::chrono::seconds(3));
  ASSERT_TRUE(warte([&] { return b.schritte->eingang.size() == 4; }));
  runTask(a.kern()._nachversandDurch());
  EXPECT_TRUE(a.kern()._chatRepo()->unversandt(true).empty());
  EXPECT_EQ(b.oeffne(0).text(), QStringLiteral("Sitzung"));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(b.oeffne(i + 1).id(), gesendet[i].id()) << i;
}

// A text written while a pass is under way is not in that pass's list. Held back behind an
// older pending one, it goes out once the older ones did, with no further trigger.
TEST_F(KernVersandTest, ATextHeldBackDuringAPassGoesOutAfterTheOlderOnes) {
  Teilnehmer& a = neu();
  Teilnehmer& b = neu();
  a.kern()._chatRepo()->speichereKontakt(Contact(b.adresse(), zeitAusMillis(1), ContactState::active));
  runTask(a.schritte->_sendePayload(b.adresse(), text(QStringLiteral("Sitzung"))));
  ASSERT_TRUE(waitUntil([&] { return uhr().pendingTimers() == 0; }));
  std::size_t liegen = 0;
  async::Subscription abo = a.kern().messageStatusUpdates().listen([&](const MessageStatusUpdate& u) {
    if (u.status() == MessageStatus::sending) ++liegen;
  });
  // "eins" is refused, "zwei" held back behind it; both wait for the throttle's pass.
  ASSERT_GE(r.stoerung(Json{{"ort", "ws.nachricht"}, {"art", "fehler"}, {"wert", "zu viele Nachrichten"}, {"mal", 1}}),
            0);
  std::vector<Message> gesendet;
  for (const char* inhalt : {"eins", "zwei"}) {
    gesendet.push_back(
        runTask(a.schritte->sendMessage(b.adresse(), QString::fromLatin1(inhalt), std::nullopt, false, std::nullopt)));
  }
  ASSERT_TRUE(warte([&] { return liegen == 2; }));
  ASSERT_EQ(uhr().pendingTimers(), 1U);
  // The relay holds back the acknowledgement of the pass's first send for a while; "drei",
  // written meanwhile, is held back, since "zwei" still waits.
  ASSERT_GE(r.stoerung(Json{{"ort", "ws.ack"}, {"art", "verzoegern"}, {"wert", 1500}, {"mal", 1}}), 0);
  const int vorher = a.schritte->durchgaenge;
  uhr().advance(std::chrono::seconds(3));
  ASSERT_TRUE(warte([&] { return a.schritte->durchgaenge > vorher; }));
  gesendet.push_back(
      runTask(a.schritte->sendMessage(b.adresse(), QStringLiteral("drei"), std::nullopt, false, std::nullopt)));
  // Once "zwei" arrived, every pass its sending may start has been asked for.
  ASSERT_TRUE(warte([&] { return b.schritte->eingang.size() >= 3; }));
  runTask(a.kern()._nachversandDurch());
  ASSERT_TRUE(a.kern()._chatRepo()->unversandt(true).empty());
  ASSERT_TRUE(warte([&] { return b.schritte->eingang.size() == 4; }));
  for (std::size_t i = 0; i < gesendet.size(); ++i) EXPECT_EQ(b.oeffne(i + 1).id(), gesendet[i].id()) << i;
}

// A message retracted while it was still sending goes no more, so it must not hold back the
// newer ones to that contact, whether they were written before or after the retraction.
TEST_F(KernVersandTest, ARetractedPendingMessageHoldsBackNothing) {
  Teilnehmer& a = neu();
  Teilnehmer& b = neu();
  a.kern()._chatRepo()->speichereKontakt(Contact(b.adresse(), zeitAusMillis(1), ContactState::active));
  std::map<QString, MessageStatus> status;
  async::Subscription abo = a.kern().messageStatusUpdates().listen(
      [&](const MessageStatusUpdate& u) { status.insert_or_assign(u.messageId(), u.status()); });
  const auto sende = [&](const char* inhalt) {
    return runTask(a.schritte->sendMessage(b.adresse(), QString::fromLatin1(inhalt), std::nullopt, false, {}));
  };

  runTask(a.kern().disconnect());
  const Message eins = sende("eins");
  ASSERT_TRUE(waitUntil([&] { return status.contains(eins.id()); }));
  // Held back behind "eins" while offline.
  const Message davor = sende("davor");
  ASSERT_TRUE(waitUntil([&] { return status.contains(davor.id()); }));
  runTask(a.kern().widerrufe(b.adresse(), eins.id()));
  // It never leaves now: stored and shown as not sent rather than as sending for ever.
  ASSERT_EQ(a.kern()._chatRepo()->nachricht(b.adresse(), a.adresse(), eins.id())->status(), MessageStatus::failed);
  ASSERT_TRUE(waitUntil([&] { return status[eins.id()] == MessageStatus::failed; }));
  runTask(a.kern().connect());
  runTask(a.kern()._nachversandDurch());
  const Message zwei = sende("zwei");
  ASSERT_TRUE(warte([&] {
    return status[zwei.id()] == MessageStatus::sent && status[davor.id()] == MessageStatus::sent;
  })) << "zwei: "
      << static_cast<int>(status[zwei.id()]) << ", davor: " << static_cast<int>(status[davor.id()]);
  runTask(a.kern()._nachversandDurch());
  EXPECT_TRUE(a.kern()._chatRepo()->unversandt(true).empty());
  // The retraction and both texts reach B; the retracted text never does.
  ASSERT_TRUE(warte([&] { return b.schritte->eingang.size() == 3; }));
  std::set<QString> texte;
  int widerrufe = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const Payload p = b.oeffne(i);
    if (p.art() == PayloadKind::text) texte.insert(p.id());
    if (p.art() == PayloadKind::widerruf && p.refs() == QStringList{eins.id()}) ++widerrufe;
  }
  EXPECT_EQ(texte, (std::set<QString>{davor.id(), zwei.id()}));
  EXPECT_EQ(widerrufe, 1);
  // Nothing waits to that address any more, so its send chain is gone.
  EXPECT_EQ(a.schritte->_versandKettenZahl(), 0U);
}

TEST_F(KernVersandTest, ASecondDeviceOfTheSenderReceivesMirrorsWithTheSendersTimes) {
  Teilnehmer& a1 = neu(true);
  Teilnehmer& b = neu(true);
  Teilnehmer& a2 = zweitesGeraet(a1);
  EXPECT_EQ(a2.adresse(), a1.adresse());
  kenntZweitesGeraet(a1, b);
  if (HasFatalFailure()) return;

  const Payload frueher = text(QStringLiteral("von frueher"));
  EXPECT_EQ(runTask(a1.schritte->_sendePayload(b.adresse(), frueher)).weg, Weg::relay);
  const Message jetzt =
      runTask(a1.schritte->sendMessage(b.adresse(), QStringLiteral("jetzt"), std::nullopt, false, std::nullopt));
  // Arrival is later than writing.
  uhr().advance(std::chrono::seconds(90));
  ASSERT_TRUE(warte([&] { return verlauf(a2, b.adresse()).size() == 2; }));
  const std::vector<Message> kopien = verlauf(a2, b.adresse());
  const std::vector<std::pair<QString, Zeit>> erwartet = {{frueher.id(), frueher.zeit()}, {jetzt.id(), jetzt.sentAt()}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kopien[i].id(), erwartet[i].first);
    EXPECT_EQ(kopien[i].sentAt(), erwartet[i].second);
    EXPECT_EQ(kopien[i].senderId(), a1.adresse());
    EXPECT_TRUE(kopien[i].isMine());
    // Sent, or already delivered when the peer's receipt reached this device too.
    EXPECT_TRUE(kopien[i].status() == MessageStatus::sent || kopien[i].status() == MessageStatus::delivered);
  }
  EXPECT_NE(millisVon(kopien[1].sentAt()), uhr().nowMillis());
  // A mirrored text makes the chat's contact active on the second device.
  EXPECT_EQ(zustand(a2, b.adresse()), ContactState::active);
  // The peer got both from the first device, and no mirror.
  ASSERT_TRUE(warte([&] { return verlauf(b, a1.adresse()).size() == 2; }));
  EXPECT_EQ(b.schritte->zahl(a1.adresse(), PayloadKind::spiegel), 0);
}

TEST_F(KernVersandTest, ASecretTextStaysOffTheSendersOtherDevicesWhileTheNextTextIsMirrored) {
  Teilnehmer& a1 = neu(true);
  Teilnehmer& b = neu(true);
  Teilnehmer& a2 = zweitesGeraet(a1);
  kenntZweitesGeraet(a1, b);
  if (HasFatalFailure()) return;

  const Message geheim =
      runTask(a1.schritte->sendMessage(b.adresse(), QStringLiteral("geheim"), std::nullopt, true, std::nullopt));
  const Message offen =
      runTask(a1.schritte->sendMessage(b.adresse(), QStringLiteral("offen"), std::nullopt, false, std::nullopt));
  // Copies to the own devices go in order: once the later text is there, a copy of the secret
  // one would have come before it.
  ASSERT_TRUE(warte([&] { return !verlauf(a2, b.adresse()).empty(); }));
  const std::vector<Message> kopien = verlauf(a2, b.adresse());
  ASSERT_EQ(kopien.size(), 1U);
  EXPECT_EQ(kopien[0].id(), offen.id());
  EXPECT_EQ(a2.schritte->zahl(a1.adresse(), PayloadKind::spiegel), 1);
  // The peer got both.
  ASSERT_TRUE(warte([&] { return verlauf(b, a1.adresse()).size() == 2; }));
  const std::vector<Message> beimPeer = verlauf(b, a1.adresse());
  EXPECT_TRUE(std::any_of(beimPeer.begin(), beimPeer.end(), [&](const Message& m) { return m.id() == geheim.id(); }));
}

QCoro::Task<> merkeEnde(QCoro::Task<> aufgabe, bool* fertig) {
  co_await std::move(aufgabe);
  *fertig = true;
}

TEST_F(KernVersandTest, DisposeWaitsForSendsAndReceivesInFlightAndLeavesNothingRunning) {
  Teilnehmer& a = neu(true);
  Teilnehmer& b = neu(true);
  const QString bAdresse = b.adresse();
  a.kern()._chatRepo()->speichereKontakt(Contact(bAdresse, zeitAusMillis(1), ContactState::active));
  // A's receipts wait 10 s on the clock; B's first message to A puts one to sleep.
  a.kern().setzeQuittungsVerzug([] { return std::chrono::milliseconds(10'000); });
  runTask(b.schritte->_sendePayload(a.adresse(), text(QStringLiteral("an A"))));
  ASSERT_TRUE(warte([&] { return verlauf(a, b.adresse()).size() == 1; }));
  // From now on the relay drops every acknowledgement, and B's handlers wait at a gate.
  ASSERT_GE(r.stoerung(Json{{"ort", "ws.ack"}, {"art", "weglassen"}, {"mal", 0}}), 0);
  b.schritte->behandelTor.emplace();
  runTask(a.schritte->sendMessage(b.adresse(), QStringLiteral("unterwegs"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return b.schritte->eingang.size() == 1; }));

  // A's send waits for an acknowledgement and its receipt sleeps: disposing ends both without
  // the clock moving.
  const std::int64_t jetzt = uhr().nowMillis();
  runTask(a.kern().dispose());
  EXPECT_EQ(uhr().nowMillis(), jetzt);
  // B's receive is in its handler: disposing waits for it.
  bool bFertig = false;
  QCoro::Task<> bEnde = merkeEnde(b.kern().dispose(), &bFertig);
  ASSERT_TRUE(warte([&] { return !b.kern().istOffen(); }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(bFertig);
  b.schritte->behandelTor->complete();
  ASSERT_TRUE(warte([&] { return bFertig; }));
  runTask(std::move(bEnde));
  // The receive found the core closed: the message was not confirmed and waits at the relay.
  const Json schlange = r.steuere("GET", QStringLiteral("/warteschlange/") + bAdresse + QStringLiteral("/1"));
  EXPECT_EQ(schlange.size(), 1U) << schlange.dump();
  // Nothing of either core is left to run: no timer, no task (asan sees a late one).
  EXPECT_EQ(uhr().pendingTimers(), 0U);
}

}  // namespace
}  // namespace kelto
