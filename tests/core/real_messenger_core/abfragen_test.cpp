/*
 * Tests the queries and small chat edits that RealMessengerCore answers from its own database:
 * history, search, stars, unread counts, read marks, expiry, local deletion, ordering, lifetimes
 * and presence. The fixture writes its rows straight through the repository, and each test then
 * calls the core and compares the answer, the stored rows, the published events and the send
 * attempts that AbfrageSchritte recorded. Timers hang on the installation's hand-moved clock, so a
 * delayed step such as a read receipt runs only after a test advances it. Events reach their
 * listeners later than the call that publishes them, so they are collected with a marker before
 * they are compared. Errors are compared as text, mainly for an unknown chat and for a locked
 * core.
 */
#include "base/async/spawn.h"
#include "core/errors/fehler.h"
#include "core/models/umfrage.h"
#include "core/real_messenger_core/kern_test_hilfe.h"
#include "support/fehler_text.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace kelto {
namespace {

using namespace std::chrono_literals;
using test::Installation;
using test::kGesperrt;
using test::runTask;

const QString kAnna = QStringLiteral("anna");
const QString kBen = QStringLiteral("ben");
const QString kGruppe = QStringLiteral("g-AAAAAAAAAAAAAAAAAAAAAA");
// Shaped like kGruppe but never stored, so a lookup has to fail on the absent row and not on the
// form of the id.
const QString kFremdeGruppe = QStringLiteral("g-BBBBBBBBBBBBBBBBBBBBBB");
const QString kUnbekannt = QStringLiteral("niemand");

// The text expected when a chat id has no row, with the id appended unchanged. Contacts and groups
// share it: a missing group is also reported as an unknown contact.
QString unbekannt(const QString& wer) { return QStringLiteral("UnknownContactException: unknown contact: ") + wer; }

// Records the send attempts and nearby set-ups the core hands over; every other step does nothing.
class AbfrageSchritte final : public KernSchritte {
 public:
  // Chat id and payload of each attempt in call order, failed attempts included.
  std::vector<std::pair<QString, Payload>> versuche;
  // Creating the identity may already have raised this, so a test compares it with a value read
  // beforehand and not with zero.
  int naheAufbauten = 0;
  bool versuchScheitert = false;

  QCoro::Task<> connect() override { co_return; }
  QCoro::Task<> disconnect() override { co_return; }
  void _planeGeraeusch() override {}
  QCoro::Task<> _setzeNaheAuf() override {
    ++naheAufbauten;
    co_return;
  }
  QCoro::Task<> _haltNahe() override { co_return; }
  QCoro::Task<> _sendeUnversandtes() override { co_return; }
  void beendeHinzufuegen() override {}
  QCoro::Task<> _versucheZuSenden(QString chatId, Payload payload) override {
    // Recorded before the possible throw, so a test can wait for an attempt that is going to fail.
    versuche.emplace_back(std::move(chatId), std::move(payload));
    // The co_return below makes this a coroutine, so the exception is kept in the task and
    // surfaces where the task is awaited, not at the call.
    if (versuchScheitert) throw StateError(QStringLiteral("Relay weg"));
    co_return;
  }
};

// Builds a message at a fixed base time plus spaeterMs. Messages built without an offset share the
// same time to the millisecond, so their order in a chat must come from something else, which the
// history tests rely on. The status is `sent` for received messages as well.
Message nachricht(const QString& id, const QString& chat, const QString& von, bool eigene,
                  MessageKind art = MessageKind::text, const QString& text = QStringLiteral("hallo"),
                  std::int64_t spaeterMs = 0) {
  return Message(id, chat, von, text, art, eigene, zeitAusMillis(1'700'000'000'000 + spaeterMs), MessageStatus::sent);
}

// Joins the ids in list order, so a single string comparison checks content, order and count
// together. An empty list gives an empty string.
QString kennungen(const std::vector<Message>& liste) {
  QStringList ids;
  for (const Message& m : liste) ids << m.id();
  return ids.join(QLatin1Char(' '));
}

// An open core over a real encrypted database holding the notes, two contacts, a group and
// messages in each chat.
class KernAbfragen : public ::testing::Test {
 protected:
  KernAbfragen() : kern(*inst.kern) {
    // Replaced before the identity is created, so that steps the core takes while opening already
    // land in the recording object.
    kern._setzeSchritte(schritte);
    runTask(kern.createIdentity());
    // Readable only now: the address belongs to the identity created in the line above.
    ich = kern._eigeneAdresse();
    ChatRepository& repo = *kern._chatRepo();
    // The own address is stored as a contact too. It is the chat for notes to oneself, and
    // markRead(ich) needs it to be a known chat.
    repo.speichereKontakt(Contact(ich, zeitAusMillis(1), ContactState::active));
    repo.speichereKontakt(Contact(kAnna, zeitAusMillis(2), ContactState::active));
    repo.speichereKontakt(Contact(kBen, zeitAusMillis(3), ContactState::active));
    repo.speichereGruppe(Gruppe(kGruppe, QStringLiteral("Runde"), ich, {ich, kAnna, kBen}, 1));
    // Both streams feed one list, told apart by the prefix "v " or "g ", so an event on the wrong
    // stream shows up as a wrong entry. The listeners start after the rows above are stored.
    abos.push_back(kern.verlaufGeaendert().listen([this](const QString& c) { events << QStringLiteral("v ") + c; }));
    abos.push_back(kern.gruppenGeaendert().listen([this](const QString& c) { events << QStringLiteral("g ") + c; }));
  }

  ChatRepository& repo() { return *kern._chatRepo(); }
  // Writes a received message past the network and the core's receiving path, so it counts as
  // unread and no event is published. Without a lifetime the message does not expire.
  void empfange(const Message& m, ChatRepository::Lebensdauer lebensdauer = std::nullopt) {
    repo().speichereEmpfangen(m, *kern._signalStore(), lebensdauer);
  }
  // The events published so far: waits for a marker sent after them.
  QStringList eventsBisher() {
    // Listeners run from the event loop, so looking at the list right after a call could miss an
    // event still under way.
    kern.verlaufGeaendert().add(QStringLiteral("marke"));
    EXPECT_TRUE(test::waitUntil([&] { return events.contains(QStringLiteral("v marke")); }));
    QStringList bisher = events;
    bisher.removeAll(QStringLiteral("v marke"));
    // Emptied so that the next call returns just what came in between. That is how a test shows
    // that a refused operation published nothing: the second call gives an empty list.
    events.clear();
    return bisher;
  }
  // Advancing the clock makes timers due, and processing the events lets the work they queued
  // begin. Work that needs several turns of the loop still has to be awaited with waitUntil.
  void vergehe(std::chrono::microseconds dauer) {
    inst.uhr.advance(dauer);
    QCoreApplication::processEvents();
  }

  // Must stand before `kern`: members are initialised in the order of declaration, and the
  // reference is bound to the core this object owns.
  Installation inst;
  std::shared_ptr<AbfrageSchritte> schritte = std::make_shared<AbfrageSchritte>();
  RealMessengerCore& kern;
  QString ich;
  QStringList events;
  // Declared last and therefore destroyed first, so the subscriptions end while the event list and
  // the core they refer to still exist.
  std::vector<async::Subscription> abos;
};

// Every mechanical operation over one populated repository, then with an unknown chat and on a
// locked core.
TEST_F(KernAbfragen, MechanicalOperationsTable) {
  // Sixty messages, ten more than getMessages returns by default. The two-digit ids a00 to a59
  // make the cut readable in the expected text.
  for (int i = 0; i < 60; ++i)
    empfange(nachricht(QStringLiteral("a%1").arg(i, 2, 10, QLatin1Char('0')), kAnna, kAnna, false));
  // Together with nadel2 this pins down the search: NADEL is found although the term is in lower
  // case, the term " nadel " is trimmed, and the hit that is 1000 ms younger comes first.
  repo().speichereEigene(
      nachricht(QStringLiteral("nadel1"), kBen, ich, true, MessageKind::text, QStringLiteral("Heu mit NADEL")),
      std::nullopt);
  empfange(
      nachricht(QStringLiteral("nadel2"), kBen, kBen, false, MessageKind::text, QStringLiteral("eine nadel"), 1000));
  // The poll is the one message with a lifetime, so the next expiry of the whole database is its
  // expiry, one hour on.
  repo().speichereEigene(
      nachricht(QStringLiteral("u1"), kGruppe, ich, true, MessageKind::umfrage,
                Umfrage(QStringLiteral("Wann?"), {QStringLiteral("heute"), QStringLiteral("morgen")}).alsText()),
      1h);
  // Has the same time as u1 and is stored after it. The expected history "u1 gb" therefore follows
  // the order of storing; sorting by id would turn it round.
  empfange(nachricht(QStringLiteral("gb"), kGruppe, kBen, false));
  // Read from the repository now and compared with the core's answer after all the queries, which
  // must not have moved it.
  const std::optional<Zeit> verfall = repo().naechsterVerfall();
  ASSERT_TRUE(verfall.has_value());
  // These four writes report whether they took effect. Asserting them stops the test here, instead
  // of letting the table fail later on rows that were not there.
  ASSERT_TRUE(repo().setzeReaktion(kAnna, QStringLiteral("a59"), kBen, QStringLiteral("+"), zeitAusMillis(5)));
  ASSERT_TRUE(repo().setzeStimme(kGruppe, QStringLiteral("u1"), kAnna, {1}, zeitAusMillis(5)));
  ASSERT_TRUE(repo().setzeStern(kBen, QStringLiteral("nadel2"), true));
  ASSERT_TRUE(repo().merkeGruppenQuittung(kGruppe, QStringLiteral("u1"), kBen, ich).has_value());
  // Stored last, so it closes anna's history in both getMessages entries. As an own message it
  // does not raise her unread count, which stays at 60.
  repo().speichereEigene(nachricht(QStringLiteral("bild"), kAnna, ich, true, MessageKind::anhang), std::nullopt,
                         NeuerAnhang{AnhangEintrag(QStringLiteral("bild"), kAnna, ich, QStringLiteral("b.png"), 9,
                                                   AnhangZustand::da, inst.pfad(QStringLiteral("anhaenge/b"))),
                                     QStringLiteral("{}")});

  // One operation with its expected result. Each entry is run on the open core, again with two
  // unknown chats if it checks a chat, and once more on the locked core.
  struct Fall {
    const char* name;
    // A chat id the operation checks, or empty.
    QString chat;
    // Takes the chat as an argument, so the same call can be repeated with another id, and renders
    // its result as text, so operations with different return types fit one table.
    std::function<QString(RealMessengerCore&, const QString&)> rufe;
    QString erwartet;
  };
  const std::vector<Fall> faelle = {
      {"getMessages default", kAnna,
       [](RealMessengerCore& k, const QString& c) {
         // Anna's chat holds 60 received messages and the own one, 61 in all. The newest 50 leave
         // out the oldest 11, a00 to a10, so the page runs from a11 to bild, oldest first.
         const std::vector<Message> v = runTask(k.getMessages(c));
         return QStringLiteral("%1 %2..%3").arg(v.size()).arg(v.front().id(), v.back().id());
       },
       QStringLiteral("50 a11..bild")},
      {"getMessages 10", kAnna,
       [](RealMessengerCore& k, const QString& c) { return kennungen(runTask(k.getMessages(c, 10))); },
       QStringLiteral("a51 a52 a53 a54 a55 a56 a57 a58 a59 bild")},
      {"getMessages group", kGruppe,
       [](RealMessengerCore& k, const QString& c) { return kennungen(runTask(k.getMessages(c))); },
       QStringLiteral("u1 gb")},
      {"getReaktionen", kAnna,
       [](RealMessengerCore& k, const QString& c) {
         QStringList t;
         for (const auto& [id, je] : runTask(k.getReaktionen(c))) {
           for (const auto& [von, r] : je) t << id + QLatin1Char(':') + von + QLatin1Char('=') + r;
         }
         return t.join(QLatin1Char(' '));
       },
       QStringLiteral("a59:ben=+")},
      {"getStimmen", kGruppe,
       [](RealMessengerCore& k, const QString& c) {
         QStringList t;
         for (const auto& [id, je] : runTask(k.getStimmen(c))) {
           for (const auto& [von, wahl] : je)
             t << id + QLatin1Char(':') + von + QLatin1Char('=') + QString::number(wahl.at(0));
         }
         return t.join(QLatin1Char(' '));
       },
       QStringLiteral("u1:anna=1")},
      {"getAnhaenge", kAnna,
       [](RealMessengerCore& k, const QString& c) {
         QStringList t;
         for (const auto& [id, a] : runTask(k.getAnhaenge(c))) t << id + QLatin1Char(':') + a.name();
         return t.join(QLatin1Char(' '));
       },
       QStringLiteral("bild:b.png")},
      {"getContacts",
       {},
       [](RealMessengerCore& k, const QString&) {
         QStringList t;
         for (const Contact& c : runTask(k.getContacts())) t << c.address();
         // Contacts come newest first: ben was stored with time 3, anna with 2 and the own address
         // with 1. The own address differs from the fixed names, so it is only counted, 3 - 2 = 1.
         return t.mid(0, 2).join(QLatin1Char(' ')) + QStringLiteral(" +%1").arg(t.size() - 2);
       },
       QStringLiteral("ben anna +1")},
      {"getGruppen",
       {},
       [](RealMessengerCore& k, const QString&) {
         QStringList t;
         for (const Gruppe& g : runTask(k.getGruppen())) t << g.name();
         return t.join(QLatin1Char(' '));
       },
       QStringLiteral("Runde")},
      {"speichereVerteiler and getVerteiler",
       {},
       [](RealMessengerCore& k, const QString&) {
         // Saves and reads back within one entry, because the fixture stores no list of its own.
         runTask(k.speichereVerteiler({Verteiler(QStringLiteral("v1"), QStringLiteral("Alle"), {kAnna, kBen})}));
         QStringList t;
         for (const Verteiler& v : runTask(k.getVerteiler()))
           t << v.name() + QLatin1Char('=') + v.mitglieder().join(QLatin1Char(','));
         return t.join(QLatin1Char(' '));
       },
       QStringLiteral("Alle=anna,ben")},
      {"ungelesenJeChat",
       {},
       [](RealMessengerCore& k, const QString&) {
         QStringList t;
         // Only messages from others count: 60 for anna without her chat's own bild, 1 for ben
         // without nadel1, and 1 for the group without the own poll.
         for (const auto& [chat, n] : runTask(k.ungelesenJeChat())) t << chat + QLatin1Char('=') + QString::number(n);
         return t.join(QLatin1Char(' '));
       },
       QStringLiteral("anna=60 ben=1 g-AAAAAAAAAAAAAAAAAAAAAA=1")},
      {"suche",
       {},
       [](RealMessengerCore& k, const QString&) { return kennungen(runTask(k.suche(QStringLiteral(" nadel ")))); },
       QStringLiteral("nadel2 nadel1")},
      {"sterne",
       {},
       [](RealMessengerCore& k, const QString&) { return kennungen(runTask(k.sterne())); },
       QStringLiteral("nadel2")},
      {"zugestelltAn",
       {},
       [](RealMessengerCore& k, const QString&) {
         const std::set<QString> an = runTask(k.zugestelltAn(kGruppe, QStringLiteral("u1")));
         return QStringList(an.begin(), an.end()).join(QLatin1Char(' '));
       },
       QStringLiteral("ben")},
  };

  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    EXPECT_EQ(fall.rufe(kern, fall.chat), fall.erwartet);
    // An operation without a chat ignores the id it is given, so there is no unknown-chat error to
    // expect from it.
    if (fall.chat.isEmpty()) continue;
    EXPECT_EQ(test::fehlerTextVon([&] { fall.rufe(kern, kUnbekannt); }), unbekannt(kUnbekannt));
    EXPECT_EQ(test::fehlerTextVon([&] { fall.rufe(kern, kFremdeGruppe); }), unbekannt(kFremdeGruppe));
  }
  EXPECT_EQ(kern.naechsterVerfall(), verfall);

  // Locking must come after the first loop: from here on no entry can return its result any more.
  runTask(kern.lock());
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    // A known chat is passed on purpose. The error can then only come from the lock and not from
    // the lookup of the chat.
    EXPECT_EQ(test::fehlerTextVon([&] { fall.rufe(kern, fall.chat.isEmpty() ? kAnna : fall.chat); }), kGesperrt);
  }
  // These two do not throw on a locked core but report that there is nothing to do, although the
  // poll with its one-hour lifetime is still stored.
  EXPECT_EQ(kern.naechsterVerfall(), std::nullopt);
  EXPECT_EQ(runTask(kern.purgeExpiredMessages()), 0);
}

TEST_F(KernAbfragen, MarkReadSendsOneReceiptForTheNewestForeignMessageAfterTheDelay) {
  // Three messages of the same time: the receipt has to name `neu`, the later of the two foreign
  // ones, and pass over `meine`, which was stored last but is an own message.
  empfange(nachricht(QStringLiteral("alt"), kAnna, kAnna, false));
  empfange(nachricht(QStringLiteral("neu"), kAnna, kAnna, false));
  repo().speichereEigene(nachricht(QStringLiteral("meine"), kAnna, ich, true), std::nullopt);
  // With no timer pending beforehand, the single one counted further down must belong to the
  // receipt.
  ASSERT_EQ(inst.uhr.pendingTimers(), 0U);

  runTask(kern.markRead(kAnna));
  // The read mark moves at once; only the receipt waits for its delay.
  EXPECT_FALSE(runTask(kern.ungelesenJeChat()).contains(kAnna));
  ASSERT_EQ(inst.uhr.pendingTimers(), 1U);
  // The delay is not one fixed value but lies between 300 ms and 2499 ms, so the test takes the
  // actual due time from the clock and works from that.
  const std::int64_t verzug = *inst.uhr.nextDueMicros() - inst.uhr.nowMicros();
  EXPECT_GE(verzug, 300'000);
  EXPECT_LE(verzug, 2'499'000);
  // Stops one microsecond short of the due time, to show that nothing goes out early.
  vergehe(std::chrono::microseconds(verzug - 1));
  EXPECT_TRUE(schritte->versuche.empty());

  // The moment the timer will fire. The receipt must carry this time, cut down to whole
  // milliseconds, and not the time at which markRead was called.
  const std::int64_t dann = inst.uhr.nowMicros() + 1;
  vergehe(1us);
  ASSERT_TRUE(test::waitUntil([&] { return !schritte->versuche.empty(); }));
  ASSERT_EQ(schritte->versuche.size(), 1U);
  // A copy of the pair, not a reference: the second attempt grows the vector and may move its
  // elements, and the id is still needed for the comparison below.
  const auto [chat, quittung] = schritte->versuche.front();
  EXPECT_EQ(chat, kAnna);
  EXPECT_EQ(quittung.art(), PayloadKind::readReceipt);
  EXPECT_EQ(quittung.refs(), QStringList{QStringLiteral("neu")});
  EXPECT_EQ(quittung.text(), QString());
  EXPECT_EQ(millisVon(quittung.zeit()), dann / 1000);
  EXPECT_TRUE(Payload::istKennung(quittung.id()));
  EXPECT_EQ(quittung.id().size(), 22);

  // Every call receipts again, each with its own id; a failing attempt stays with the attempt.
  std::vector<QString> gemeldet;
  // Collects failures of tasks that run with no caller waiting for them. It has to be in place
  // before the failing attempt runs.
  async::setUnhandledReporter([&](const QString& was, std::exception_ptr) { gemeldet.push_back(was); });
  schritte->versuchScheitert = true;
  // markRead returns before the attempt is made, so the coming failure cannot reach its caller.
  // "kein Fehler" is the text for a call that threw nothing.
  EXPECT_EQ(test::fehlerTextVon(kern.markRead(kAnna)), QStringLiteral("kein Fehler"));
  // Longer than the largest delay of 2499 ms, so the timer is due whatever delay was chosen.
  vergehe(3s);
  ASSERT_TRUE(test::waitUntil([&] { return schritte->versuche.size() == 2; }));
  EXPECT_EQ(schritte->versuche.back().second.refs(), QStringList{QStringLiteral("neu")});
  EXPECT_NE(schritte->versuche.back().second.id(), quittung.id());
  // The reporter holds a reference to the local list, so it is taken out before the list goes out
  // of scope.
  async::setUnhandledReporter({});
  EXPECT_EQ(gemeldet, std::vector<QString>{QStringLiteral("Lesebestaetigung")});
}

TEST_F(KernAbfragen, MarkReadOnlyMovesTheReadMarkWhereNoReceiptIsDue) {
  empfange(nachricht(QStringLiteral("n"), kGruppe, kAnna, false));
  empfange(nachricht(QStringLiteral("b"), kBen, kBen, false));
  repo().speichereEigene(nachricht(QStringLiteral("notiz"), ich, ich, true), std::nullopt);
  repo().speichereEigene(nachricht(QStringLiteral("nur-meine"), kAnna, ich, true), std::nullopt);

  // A group, the own notes and a chat with only own messages each move the read mark without
  // starting a timer.
  runTask(kern.markRead(kGruppe));
  runTask(kern.markRead(ich));
  runTask(kern.markRead(kAnna));  // no message of the peer
  EXPECT_EQ(inst.uhr.pendingTimers(), 0U);
  EXPECT_FALSE(runTask(kern.ungelesenJeChat()).contains(kGruppe));

  // Copies the current preferences and changes a single field, so the others are written back as
  // they were.
  AppPreferences aus = runTask(kern.getPreferences()).copyWith({.readReceipts = false});
  runTask(kern.setPreferences(aus));
  // Ben's chat holds a foreign message and is no group, so it would get a receipt; the preference
  // alone prevents it.
  runTask(kern.markRead(kBen));
  // Chats without unread messages are absent from the map instead of being listed with zero.
  EXPECT_TRUE(runTask(kern.ungelesenJeChat()).empty());
  vergehe(5s);
  EXPECT_TRUE(schritte->versuche.empty());
  EXPECT_EQ(test::fehlerTextVon(kern.markRead(kUnbekannt)), unbekannt(kUnbekannt));
}

TEST_F(KernAbfragen, ReceiptIsDroppedWhenTheCoreWasLockedMeanwhile) {
  empfange(nachricht(QStringLiteral("x"), kAnna, kAnna, false));
  runTask(kern.markRead(kAnna));
  // Locks while the receipt's timer is still running; the 3 s that follow take the clock past any
  // possible delay.
  runTask(kern.lock());
  vergehe(3s);
  EXPECT_TRUE(schritte->versuche.empty());

  // Locked and opened again before the delay ended: the receipt of the earlier opening stays
  // dropped, one asked for after the opening goes.
  ASSERT_TRUE(runTask(kern.initialize()));
  // The message is already marked as read, yet a further call asks for a receipt again, so there
  // is one to drop here.
  runTask(kern.markRead(kAnna));
  // The clock stands still between lock and reopening. When the timer fires the core is open, so
  // finding it open is not enough: the receipt must belong to the present opening.
  runTask(kern.lock());
  ASSERT_TRUE(runTask(kern.initialize()));
  vergehe(3s);
  EXPECT_TRUE(schritte->versuche.empty());
  runTask(kern.markRead(kAnna));
  vergehe(3s);
  EXPECT_TRUE(test::waitUntil([&] { return schritte->versuche.size() == 1; }));
}

// Expiry is driven by the clock, and the purge reports the number of messages it deleted.
TEST_F(KernAbfragen, PurgeDeletesExpiredMessagesAndTheirFilesBeforeItReturns) {
  const QString datei = inst.pfad(QStringLiteral("anhaenge/weg"));
  const QString kopie = inst.pfad(QStringLiteral("anhaenge/.klar/weg.png"));
  const QString bleibt = inst.pfad(QStringLiteral("anhaenge/bleibt"));
  for (const QString& pfad : {datei, kopie, bleibt}) test::legeDateiAn(pfad);
  // Ties the plaintext copy to its stored file. The purge is expected to remove the copy along
  // with that file.
  kern._merkeKlarKopie(kopie, datei);
  repo().speichereEigene(nachricht(QStringLiteral("kurz"), kAnna, ich, true, MessageKind::anhang), 1s,
                         NeuerAnhang{AnhangEintrag(QStringLiteral("kurz"), kAnna, ich, QStringLiteral("weg.png"), 1,
                                                   AnhangZustand::da, datei),
                                     QStringLiteral("{}")});
  // Expires as well, in another chat and without a file. The expected count of 2 is thus a count
  // of messages over all chats, not of files.
  empfange(nachricht(QStringLiteral("auch"), kBen, kBen, false), 1s);
  repo().speichereEigene(
      nachricht(QStringLiteral("lang"), kAnna, ich, true, MessageKind::anhang), std::nullopt,
      NeuerAnhang{AnhangEintrag(QStringLiteral("lang"), kAnna, ich, QStringLiteral("b"), 1, AnhangZustand::da, bleibt),
                  QStringLiteral("{}")});

  EXPECT_EQ(runTask(kern.purgeExpiredMessages()), 0);
  vergehe(2s);
  EXPECT_EQ(runTask(kern.purgeExpiredMessages()), 2);
  // Checked without waiting: both files must already be gone when the purge returns.
  EXPECT_FALSE(QFile::exists(datei));
  EXPECT_FALSE(QFile::exists(kopie));
  EXPECT_TRUE(QFile::exists(bleibt));
  EXPECT_EQ(kennungen(runTask(kern.getMessages(kAnna))), QStringLiteral("lang"));
  // `lang` has no lifetime, so once the other two are deleted no expiry is left.
  EXPECT_EQ(kern.naechsterVerfall(), std::nullopt);
  // The purge publishes no change event itself; the number it returns is what tells the caller
  // that something went.
  EXPECT_EQ(eventsBisher(), QStringList());
}

TEST_F(KernAbfragen, LoescheFuerMichRemovesEverySendersMessageOfThatIdLocally) {
  const QString datei = inst.pfad(QStringLiteral("anhaenge/f"));
  test::legeDateiAn(datei);
  // The own message and anna's carry the same id in the same chat, so an id alone does not name
  // one message: the sender is part of the key.
  repo().speichereEigene(nachricht(QStringLiteral("gleich"), kGruppe, ich, true, MessageKind::anhang), std::nullopt,
                         NeuerAnhang{AnhangEintrag(QStringLiteral("gleich"), kGruppe, ich, QStringLiteral("f"), 1,
                                                   AnhangZustand::da, datei),
                                     QStringLiteral("{}")});
  empfange(nachricht(QStringLiteral("gleich"), kGruppe, kAnna, false));
  empfange(nachricht(QStringLiteral("anders"), kGruppe, kBen, false));
  ASSERT_TRUE(repo().setzeReaktion(kGruppe, QStringLiteral("gleich"), kBen, QStringLiteral("+"), zeitAusMillis(5)));

  runTask(kern.loescheFuerMich(kGruppe, QStringLiteral("gleich")));
  EXPECT_EQ(kennungen(runTask(kern.getMessages(kGruppe))), QStringLiteral("anders"));
  EXPECT_TRUE(runTask(kern.getReaktionen(kGruppe)).empty());
  // Unlike after the purge, the file may go a little later than the call returns, so the test
  // waits for it.
  EXPECT_TRUE(test::waitUntil([&] { return !QFile::exists(datei); }));
  // Two messages went, but the chat is announced once.
  EXPECT_EQ(eventsBisher(), QStringList{QStringLiteral("v ") + kGruppe});
  EXPECT_TRUE(schritte->versuche.empty());

  EXPECT_EQ(test::fehlerTextVon(kern.loescheFuerMich(kUnbekannt, QStringLiteral("anders"))), unbekannt(kUnbekannt));
  EXPECT_EQ(eventsBisher(), QStringList());
}

TEST_F(KernAbfragen, SetzeSternOnlyOnAnUnrevokedMessage) {
  empfange(nachricht(QStringLiteral("gut"), kAnna, kAnna, false));
  empfange(nachricht(QStringLiteral("zurueck"), kAnna, kAnna, false));
  // Revoking leaves a message that can no longer be starred, though its id was known a moment ago.
  ASSERT_TRUE(repo().widerrufe(kAnna, kAnna, QStringLiteral("zurueck"), zeitAusMillis(1'700'000'000'100)));

  runTask(kern.setzeStern(kAnna, QStringLiteral("gut"), true));
  EXPECT_EQ(kennungen(runTask(kern.sterne())), QStringLiteral("gut"));
  EXPECT_EQ(eventsBisher(), QStringList{QStringLiteral("v ") + kAnna});

  // A revoked message and an id that never existed give the same error, so a caller cannot tell
  // them apart by it.
  const QString keine = QStringLiteral("BearbeitungNichtMoeglichException: keine solche Nachricht");
  EXPECT_EQ(test::fehlerTextVon(kern.setzeStern(kAnna, QStringLiteral("zurueck"), true)), keine);
  EXPECT_EQ(test::fehlerTextVon(kern.setzeStern(kAnna, QStringLiteral("fehlt"), true)), keine);
  EXPECT_EQ(test::fehlerTextVon(kern.setzeStern(kUnbekannt, QStringLiteral("gut"), true)), unbekannt(kUnbekannt));
  EXPECT_EQ(kennungen(runTask(kern.sterne())), QStringLiteral("gut"));
  EXPECT_EQ(eventsBisher(), QStringList());

  runTask(kern.setzeStern(kAnna, QStringLiteral("gut"), false));
  EXPECT_EQ(kennungen(runTask(kern.sterne())), QString());
}

TEST_F(KernAbfragen, SetzeOrdnungKeepsNullFlagsAndPublishesOnlyForGroups) {
  // Replaces the fixture's contact by one with two flags set. With all flags false, a flag that
  // was kept could not be told from one that was reset.
  repo().speichereKontakt(Contact(kAnna, zeitAusMillis(2), ContactState::active, {.archiviert = true, .stumm = true}));

  // The flags are pinned, archived and muted in that order, and nullopt leaves a flag as it is.
  // Only the pin changes here; the two flags stored above must survive the write.
  runTask(kern.setzeOrdnung(kAnna, true, std::nullopt, std::nullopt));
  const Contact anna = *repo().kontakt(kAnna);
  EXPECT_TRUE(anna.angeheftet());
  EXPECT_TRUE(anna.archiviert());
  EXPECT_TRUE(anna.stumm());
  EXPECT_EQ(eventsBisher(), QStringList());

  runTask(kern.setzeOrdnung(kGruppe, std::nullopt, true, false));
  const Gruppe gruppe = *repo().gruppe(kGruppe);
  EXPECT_FALSE(gruppe.angeheftet());
  EXPECT_TRUE(gruppe.archiviert());
  EXPECT_FALSE(gruppe.stumm());
  // Changing the flags must keep the rest of the group's row. The extra parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(gruppe.mitglieder(), (QStringList{ich, kAnna, kBen}));
  EXPECT_EQ(eventsBisher(), QStringList{QStringLiteral("g ") + kGruppe});

  EXPECT_EQ(test::fehlerTextVon(kern.setzeOrdnung(kUnbekannt, true, true, true)), unbekannt(kUnbekannt));
  EXPECT_EQ(test::fehlerTextVon(kern.setzeOrdnung(kFremdeGruppe, true, true, true)), unbekannt(kFremdeGruppe));
  EXPECT_EQ(eventsBisher(), QStringList());

  // Locked: a group is looked up first and is unknown then; a contact needs the open core.
  runTask(kern.lock());
  EXPECT_EQ(test::fehlerTextVon(kern.setzeOrdnung(kGruppe, true, true, true)), unbekannt(kGruppe));
  EXPECT_EQ(test::fehlerTextVon(kern.setzeChatFrist(kGruppe, 1h)), unbekannt(kGruppe));
  EXPECT_EQ(test::fehlerTextVon(kern.setzeOrdnung(kAnna, true, true, true)), kGesperrt);
  EXPECT_EQ(test::fehlerTextVon(kern.setzeChatFrist(kAnna, 1h)), kGesperrt);
  EXPECT_EQ(test::fehlerTextVon(kern.setContactPresence(kAnna, false)), kGesperrt);
  EXPECT_EQ(test::fehlerTextVon(kern.loescheFuerMich(kAnna, QStringLiteral("x"))), kGesperrt);
  EXPECT_EQ(test::fehlerTextVon(kern.setzeStern(kAnna, QStringLiteral("x"), true)), kGesperrt);
  EXPECT_EQ(test::fehlerTextVon(kern.markRead(kAnna)), kGesperrt);
}

TEST_F(KernAbfragen, SetzeChatFristSetsOrClearsTheChatsOwnLifetime) {
  // Starts with a lifetime of its own and the mute flag, to show that clearing the one leaves the
  // other alone.
  repo().speichereKontakt(Contact(kAnna, zeitAusMillis(2), ContactState::active, {.stumm = true, .fristSekunden = 60}));

  runTask(kern.setzeChatFrist(kAnna, std::nullopt));
  EXPECT_EQ(repo().kontakt(kAnna)->fristSekunden(), std::nullopt);
  EXPECT_TRUE(repo().kontakt(kAnna)->stumm());
  // Lifetimes are stored in whole seconds and the rest is cut off: 90500 ms becomes 90, not 91.
  runTask(kern.setzeChatFrist(kAnna, 90500ms));
  EXPECT_EQ(repo().kontakt(kAnna)->fristSekunden(), 90);
  EXPECT_EQ(eventsBisher(), QStringList());

  runTask(kern.setzeChatFrist(kGruppe, 1h));
  EXPECT_EQ(repo().gruppe(kGruppe)->fristSekunden(), 3600);
  EXPECT_EQ(eventsBisher(), QStringList{QStringLiteral("g ") + kGruppe});
  runTask(kern.setzeChatFrist(kGruppe, std::nullopt));
  EXPECT_EQ(repo().gruppe(kGruppe)->fristSekunden(), std::nullopt);
  EXPECT_EQ(test::fehlerTextVon(kern.setzeChatFrist(kUnbekannt, 1h)), unbekannt(kUnbekannt));
}

TEST_F(KernAbfragen, SetContactPresenceWritesAndSetsNearbyUpOnlyOnAChange) {
  const int naheVorher = schritte->naheAufbauten;
  // The generation stands in for a write check: it would also reveal a write that stores the same
  // value again.
  const std::int64_t stand = kern._db()->generation();
  runTask(kern.setContactPresence(kAnna, true));  // a new contact shows its presence already
  EXPECT_EQ(kern._db()->generation(), stand);
  EXPECT_EQ(schritte->naheAufbauten, naheVorher);

  runTask(kern.setContactPresence(kAnna, false));
  EXPECT_FALSE(repo().kontakt(kAnna)->zeigtAnwesenheit());
  EXPECT_EQ(schritte->naheAufbauten, naheVorher + 1);
  // Repeating the same value is no change, so the count stays one above the start.
  runTask(kern.setContactPresence(kAnna, false));
  EXPECT_EQ(schritte->naheAufbauten, naheVorher + 1);
  EXPECT_EQ(eventsBisher(), QStringList());

  EXPECT_EQ(test::fehlerTextVon(kern.setContactPresence(kUnbekannt, false)), unbekannt(kUnbekannt));
  // The group exists, but presence belongs to contacts only, so its id is treated like an unknown
  // one.
  EXPECT_EQ(test::fehlerTextVon(kern.setContactPresence(kGruppe, false)), unbekannt(kGruppe));
}

}  // namespace
}  // namespace kelto
