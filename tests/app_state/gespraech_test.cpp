/*
 * Exercises the chat side of AppState against a fake core and a test clock that the test
 * environment supplies. A test plants history, contacts or counts in the core or directly in the
 * state, calls the state, and then checks three places: the state's own fields, its error key, and
 * the core's log of calls. Asynchronous calls run through runTask, and where a result comes back
 * over the core's stream the event loop has to turn once more before it is read. The fixture's
 * contact bob exists in the core from the start, so chats with him are allowed, while addresses
 * made from other seeds are unknown until a test adds them.
 */
#include "app_state/app_test_hilfe.h"
#include "base/crypto.h"
#include "core/crypto/kelto_address.h"
#include "core/errors/fehler.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::runTask;

// Hashes the seed to the 32 bytes an address encodes. The same seed gives the same address, so a
// test can write adresseAus("tag") twice and mean one contact.
QString adresseAus(const char* saat) { return KeltoAddress::encode(crypto::sha256(QByteArray(saat))); }

// A message from the other side: the chat's address is passed as the sender too, and the false
// marks it as not one's own.
Message fremde(const QString& chat, const QString& id, Zeit zeit, Message::Optionen o = {}) {
  return Message(id, chat, chat, QStringLiteral("hallo"), MessageKind::text, false, zeit, MessageStatus::read, o);
}

// An open identity with one active contact whose chat the test uses.
class Gespraech : public ::testing::Test {
 protected:
  void SetUp() override {
    u.mitPasswort();
    u.kern->kontakte.emplace_back(bob, Zeit(), ContactState::active);
  }
  Zeit jetzt() const { return zeitAusMikros(u.uhr.nowMicros()); }
  int meldungen() const { return _meldungen; }

  // Must stay declared above _abo: members are initialised in declaration order, and the
  // connection needs u.app to exist already.
  AppUmgebung u;
  const QString bob = adresseAus("bob");

 private:
  int _meldungen = 0;
  // Connected during construction, before SetUp runs, so notifications raised by SetUp count as
  // well.
  QMetaObject::Connection _abo =
      QObject::connect(u.app.get(), &AppState::geaendert, u.app.get(), [this] { ++_meldungen; });
};

TEST_F(Gespraech, OpeningLoadsTheNewestFiftyMarksReadAndRefusesUnknownChats) {
  // Sixty messages with ids 0 to 59. The newest fifty are 10 to 59, and as the list runs from
  // oldest to newest, its front must be id 10.
  for (int i = 0; i < 60; ++i) u.kern->verlauf[bob].push_back(fremde(bob, QString::number(i), jetzt()));
  u.kern->ungelesen[bob] = 3;
  // The state's own count is set beside the core's, so that the zero expected below shows it was
  // really cleared.
  u.app->ungelesen[bob] = 3;
  runTask(u.app->unterhaltungOeffnen(bob));
  AppUmgebung::laufen();
  const std::vector<Message> geladen = u.app->verlaufVon(bob);
  ASSERT_EQ(geladen.size(), 50u);
  EXPECT_EQ(geladen.front().id(), QStringLiteral("10"));
  EXPECT_EQ(u.app->ungelesenIn(bob), 0);
  EXPECT_TRUE(u.kern->aufrufe.contains(QStringLiteral("markRead ") + bob.left(8)));

  const QString fremd = adresseAus("niemand");
  EXPECT_THROW(runTask(u.app->unterhaltungOeffnen(fremd)), UnknownContactException);
  // A refused opening must not leave even an empty entry behind for the chat.
  EXPECT_FALSE(u.app->nachrichten.contains(fremd));
}

TEST_F(Gespraech, SendingTrimsRefusesOversizeAndAppendsToAnUnloadedChat) {
  // Nothing remains after trimming, which is no error: no call reaches the core and no key is set.
  runTask(u.app->senden(bob, QStringLiteral("   \n ")));
  EXPECT_FALSE(u.kern->aufrufe.contains(QStringLiteral("sendMessage ") + bob.left(8)));
  EXPECT_FALSE(u.app->fehler);

  // 4096 bytes in two-byte characters pass; one byte more is refused.
  runTask(u.app->senden(bob, QString(2048, QChar(0xe4))));
  ASSERT_EQ(u.app->verlaufVon(bob).size(), 1u);
  EXPECT_FALSE(u.app->fehler);
  // 2048 characters of two bytes plus one of one byte make 4097 bytes but only 2049 characters, so
  // the limit is shown to count encoded bytes.
  runTask(u.app->senden(bob, QString(2048, QChar(0xe4)) + QStringLiteral("x")));
  EXPECT_EQ(u.app->fehler, QStringLiteral("zuLang"));
  EXPECT_EQ(u.app->verlaufVon(bob).size(), 1u);

  runTask(u.app->senden(bob, QStringLiteral("  hallo  ")));
  EXPECT_EQ(u.app->verlaufVon(bob).back().body(), QStringLiteral("hallo"));
  EXPECT_TRUE(u.app->verlaufVon(bob).back().isMine());
}

TEST_F(Gespraech, AnEarlierStatusIsAppliedOnlyWhenItIsLater) {
  struct Fall {
    const char* name;
    MessageStatus gemerkt;
    MessageStatus erwartet;
  };
  const std::vector<Fall> faelle = {
      {"zugestellt vorher", MessageStatus::delivered, MessageStatus::delivered},
      {"sendend ersetzt nichts spaeteres", MessageStatus::sending, MessageStatus::sending},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    // The fake numbers its messages; the next one gets this id.
    const QString id = QStringLiteral("m%1").arg(u.kern->naechsteId);
    // The status is noted before its message exists, as when a report overtakes the return of the
    // send. It has to be in place before senden runs, since that call picks it up.
    u.app->offeneStatus.emplace_back(id, fall.gemerkt);
    runTask(u.app->senden(bob, QStringLiteral("x")));
    EXPECT_EQ(u.app->verlaufVon(bob).back().status(), fall.erwartet);
    // The noted entry is used up in both cases, including the one where it moves the status no
    // further.
    EXPECT_TRUE(std::none_of(u.app->offeneStatus.begin(), u.app->offeneStatus.end(),
                             [&](const auto& e) { return e.first == id; }));
  }
}

TEST_F(Gespraech, GuardedChangesTurnRefusalsIntoKeysAndReloadThroughTheStream) {
  u.kern->verlauf[bob].push_back(fremde(bob, QStringLiteral("f1"), jetzt()));
  runTask(u.app->unterhaltungOeffnen(bob));
  runTask(u.app->senden(bob, QStringLiteral("eigen")));
  const QString eigen = u.app->verlaufVon(bob).back().id();

  // Another's message cannot be edited; a gone one cannot be pinned.
  runTask(u.app->bearbeite(bob, QStringLiteral("f1"), QStringLiteral("neu")));
  EXPECT_EQ(u.app->fehler, QStringLiteral("nichtMehrMoeglich"));
  // Cleared between steps because the next refusal yields the same key; a leftover would let that
  // check pass by itself.
  u.app->vergissFehler();
  runTask(u.app->hefteAn(bob, QStringLiteral("weg"), true));
  EXPECT_EQ(u.app->fehler, QStringLiteral("nichtMehrMoeglich"));
  u.app->vergissFehler();
  // One byte per character here, so 4097 is again just one over the limit.
  runTask(u.app->bearbeite(bob, eigen, QString(4097, QChar(u'a'))));
  EXPECT_EQ(u.app->fehler, QStringLiteral("zuLang"));
  u.app->vergissFehler();

  // A blank edit makes no call at all; a real one reaches the history through the stream.
  runTask(u.app->bearbeite(bob, eigen, QStringLiteral("   ")));
  runTask(u.app->bearbeite(bob, eigen, QStringLiteral(" neu ")));
  runTask(u.app->hefteAn(bob, QStringLiteral("f1"), true));
  AppUmgebung::laufen();
  EXPECT_FALSE(u.app->fehler);
  EXPECT_EQ(u.app->verlaufVon(bob).back().body(), QStringLiteral("neu"));
  EXPECT_TRUE(u.app->verlaufVon(bob).back().bearbeitet());
  ASSERT_EQ(u.app->angeheftete(bob).size(), 1u);

  // An unusable reaction is the core's argument error and reaches the caller.
  EXPECT_THROW(runTask(u.app->reagiere(bob, eigen, QStringLiteral("a b"))), ArgumentError);
  runTask(u.app->reagiere(bob, eigen, QStringLiteral("👍")));
  AppUmgebung::laufen();
  EXPECT_EQ(*u.app->reaktionenZu(bob, eigen).finde(u.app->eigeneAdresse), QStringLiteral("👍"));
  // No value takes the own reaction back, and the message then has no reactions at all.
  runTask(u.app->reagiere(bob, eigen, std::nullopt));
  AppUmgebung::laufen();
  EXPECT_TRUE(u.app->reaktionenZu(bob, eigen).empty());

  runTask(u.app->setzeStern(bob, QStringLiteral("f1"), true));
  ASSERT_EQ(u.app->sterne.size(), 1u);
  EXPECT_EQ(u.app->sterne.front().id(), QStringLiteral("f1"));
}

TEST_F(Gespraech, EditableAndRevocableForTwentyFourHoursInclusive) {
  struct Fall {
    const char* name;
    bool eigen;
    MessageKind art;
    std::int64_t alterSekunden;
    bool widerrufen;
    bool bearbeitbar;
    bool widerrufbar;
  };
  // The limit is 86400 seconds and still counts as inside; 86401 is outside. A poll can be revoked
  // but not edited, and a message already revoked allows neither.
  const std::vector<Fall> faelle = {
      {"frisch", true, MessageKind::text, 10, false, true, true},
      {"genau 24 h", true, MessageKind::text, 86400, false, true, true},
      {"24 h und 1 s", true, MessageKind::text, 86401, false, false, false},
      {"fremd", false, MessageKind::text, 10, false, false, false},
      {"umfrage", true, MessageKind::umfrage, 10, false, false, true},
      {"widerrufen", true, MessageKind::text, 10, true, false, false},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    Message::Optionen o;
    o.widerrufen = fall.widerrufen;
    const Message m(QStringLiteral("x"), bob, bob, QStringLiteral("t"), fall.art, fall.eigen,
                    jetzt() - std::chrono::seconds(fall.alterSekunden), MessageStatus::sent, o);
    EXPECT_EQ(AppState::bearbeitbar(m), fall.bearbeitbar);
    EXPECT_EQ(AppState::widerrufbar(m), fall.widerrufbar);
  }
}

TEST_F(Gespraech, LifetimeOfAChatFromItsOwnValueOrTheDefault) {
  AppPreferences::Aenderung a;
  a.messageLifetime = std::chrono::seconds(3600);
  u.app->einstellungen = u.app->einstellungen.copyWith(a);
  const QString ohne = adresseAus("ohne");
  Contact::Optionen aus;
  aus.fristSekunden = 0;
  Contact::Optionen tag;
  tag.fristSekunden = 86400;
  u.app->kontakte = {Contact(bob, Zeit(), ContactState::active, aus), Contact(ohne, Zeit(), ContactState::active),
                     Contact(adresseAus("tag"), Zeit(), ContactState::active, tag)};
  // Zero is a value of its own meaning no expiry, and must not fall through to the default of
  // 3600. Only a contact without a value, or an address without a contact, gets the default.
  EXPECT_EQ(u.app->fristFuer(bob), std::nullopt);
  EXPECT_EQ(u.app->fristFuer(ohne), std::chrono::seconds(3600));
  EXPECT_EQ(u.app->fristFuer(adresseAus("tag")), std::chrono::seconds(86400));
  EXPECT_EQ(u.app->fristFuer(adresseAus("unbekannt")), std::chrono::seconds(3600));

  // Through the core: zero switches expiry off, none gives the default back.
  u.kern->kontakte.emplace_back(ohne, Zeit(), ContactState::active);
  runTask(u.app->setzeChatFrist(ohne, std::chrono::seconds(0)));
  EXPECT_EQ(u.app->fristFuer(ohne), std::nullopt);
  runTask(u.app->setzeChatFrist(ohne, std::nullopt));
  EXPECT_EQ(u.app->fristFuer(ohne), std::chrono::seconds(3600));
}

TEST_F(Gespraech, AnOvertakenSearchDropsItsHits) {
  u.kern->verlauf[bob] = {Message(QStringLiteral("a"), bob, bob, QStringLiteral("apfel"), MessageKind::text, false,
                                  jetzt(), MessageStatus::read),
                          Message(QStringLiteral("b"), bob, bob, QStringLiteral("apfelkuchen"), MessageKind::text,
                                  false, jetzt(), MessageStatus::read)};
  // The gate holds back the first search alone; the second one runs to its end while the first
  // still waits.
  u.kern->sucheTor.emplace();
  // A copy of the handle is kept so that the test can release the first search later.
  async::Completer<> erste = *u.kern->sucheTor;
  QCoro::Task<> langsam = u.app->suche(QStringLiteral("apfel"));
  runTask(u.app->suche(QStringLiteral("apfelk")));
  // Released only after the newer search is done. The late answer for "apfel" would match both
  // messages, so a single hit, b, proves that it was dropped.
  erste.complete();
  runTask(std::move(langsam));
  EXPECT_EQ(u.app->suchText, QStringLiteral("apfelk"));
  ASSERT_EQ(u.app->suchTreffer.size(), 1u);
  EXPECT_EQ(u.app->suchTreffer.front().id(), QStringLiteral("b"));

  // A blank search empties the hits without asking the core.
  runTask(u.app->suche(QStringLiteral("  ")));
  EXPECT_TRUE(u.app->suchTreffer.empty());
  EXPECT_FALSE(u.kern->aufrufe.contains(QStringLiteral("suche   ")));
}

TEST_F(Gespraech, TypingNoticesAtMostEveryFiveSecondsAndStopOnlyForTheNoticedChat) {
  const QString start = QStringLiteral("meldeTippen %1 1").arg(bob.left(8));
  const QString stopp = QStringLiteral("meldeTippen %1 0").arg(bob.left(8));
  u.app->eingabeGeaendert(bob, QStringLiteral("h"));
  EXPECT_FALSE(u.kern->aufrufe.contains(start)) << "aus ohne die Einstellung";

  AppPreferences::Aenderung a;
  a.tippAnzeige = true;
  u.app->einstellungen = u.app->einstellungen.copyWith(a);
  u.app->eingabeGeaendert(bob, QStringLiteral("h"));
  // At 4999 ms the second keystroke sends nothing; the one further millisecond completes the five
  // seconds, and the next keystroke sends the second notice.
  u.uhr.advance(std::chrono::milliseconds(4999));
  u.app->eingabeGeaendert(bob, QStringLiteral("ha"));
  EXPECT_EQ(u.kern->aufrufe.count(start), 1);
  u.uhr.advance(std::chrono::milliseconds(1));
  u.app->eingabeGeaendert(bob, QStringLiteral("hal"));
  EXPECT_EQ(u.kern->aufrufe.count(start), 2);

  // Emptying the input of a chat that was never announced sends no stop, so the total stays at the
  // two starts.
  u.app->eingabeGeaendert(adresseAus("andere"), QString());
  EXPECT_EQ(u.kern->aufrufe.filter(QStringLiteral("meldeTippen")).size(), 2);
  u.app->eingabeGeaendert(bob, QString());
  EXPECT_EQ(u.kern->aufrufe.count(stopp), 1);
  EXPECT_FALSE(u.app->tippChat);
}

TEST_F(Gespraech, ReferencesAndMentions) {
  Message::Optionen antwort;
  antwort.antwortAuf = QStringLiteral("f1");
  u.app->nachrichten[bob] = {fremde(bob, QStringLiteral("f1"), jetzt())};
  EXPECT_EQ(u.app->bezugVon(fremde(bob, QStringLiteral("f2"), jetzt(), antwort))->id(), QStringLiteral("f1"));
  // The id is not among the chat's loaded messages, so the reference resolves to nothing.
  antwort.antwortAuf = QStringLiteral("alt");
  EXPECT_FALSE(u.app->bezugVon(fremde(bob, QStringLiteral("f3"), jetzt(), antwort)));

  const QString text = AppState::erwaehnungVon(bob);
  EXPECT_EQ(text, QStringLiteral("@") + bob.left(4).toUpper() + QStringLiteral("…") + bob.right(4).toUpper());
}

TEST_F(Gespraech, PresenceNotesAndSafetyNumber) {
  runTask(u.app->setzeAnwesenheit(bob, false));
  ASSERT_EQ(u.app->kontakte.size(), 1u);
  EXPECT_FALSE(u.app->kontakte.front().zeigtAnwesenheit());

  // The notes are a chat with the own address. Opening them adds that address as a contact, which
  // takes the list from one to two.
  const QString notizen = runTask(u.app->notizenOeffnen());
  EXPECT_EQ(notizen, u.app->eigeneAdresse);
  EXPECT_TRUE(u.app->istNotizen(notizen));
  EXPECT_EQ(u.app->kontakte.size(), 2u);

  EXPECT_EQ(runTask(u.app->pruefnummer(bob)).value().size(), 30);
  EXPECT_THROW(runTask(u.app->pruefnummer(adresseAus("fremd"))), UnknownContactException);
}

}  // namespace
}  // namespace kelto
