/*
 * Drives the app state with a clock moved by hand, to check automatic locking, reconnect delays,
 * the lapse of typing marks and the purge of expired messages. Other tests emit the signals of a
 * fake core and follow messages, status updates and progress into the lists, counters and
 * notifications of the state. A typical step prepares the core before the state starts, moves the
 * clock or emits a signal, lets AppUmgebung::laufen() run the queued work and then reads the
 * result. advance() runs the timers that fall due, whereas set() only changes the time, and
 * several tests depend on that difference.
 */
#include "app_state/app_test_hilfe.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::runTask;

// One second in microseconds, the unit of the clock's nowMicros() and nextDueMicros().
constexpr std::int64_t kSekunde = 1'000'000;
const QString kPeer = QString(56, QLatin1Char('b'));

// The second (after going to the background) at which the program is locked, within 400 s.
std::optional<int> sperrtNach(AppUmgebung& u, std::optional<int> dialogEndetBei, bool dialog) {
  // The lambda below captures a copy, yet complete() on this object ends its wait: copies of a
  // Completer share their state.
  async::Completer<> dialogTor;
  std::optional<QCoro::Task<>> laufenderDialog;
  if (dialog) {
    std::function<QCoro::Task<>()> aktion = [dialogTor]() -> QCoro::Task<> { co_await dialogTor; };
    laufenderDialog.emplace(u.app->imSystemDialog<void>(std::move(aktion)));
  }
  // The dialog has to be open before the program goes to the background, because the grace applies
  // to a dialog that sent it there.
  u.app->vordergrund(false);
  std::optional<int> gesperrt;
  // Round 0 runs the pending work without moving the clock, so a lock that comes at once is
  // reported as 0 and not as 1. The loop ends at the first lock.
  for (int s = 0; s <= 400 && !gesperrt; ++s) {
    if (s > 0) u.uhr.advance(std::chrono::seconds(1));
    // The dialog ends after the clock has reached second s and before the work of that second
    // runs. Without a value in dialogEndetBei the comparison is false throughout and the dialog
    // stays open.
    if (dialog && dialogEndetBei == s) dialogTor.complete();
    AppUmgebung::laufen();
    if (u.app->gesperrt) gesperrt = s;
  }
  // Ends a dialog that is still open after the loop; otherwise runTask() below would wait for it
  // without end.
  dialogTor.complete();
  if (laufenderDialog) runTask(std::move(*laufenderDialog));
  return gesperrt;
}

TEST(AppZeit, AutomaticLockAfterTheDelayWithGraceForDialogs) {
  struct Fall {
    const char* name;
    std::int64_t frist;
    bool dialog;
    std::optional<int> dialogEndetBei;
    std::optional<int> erwartet;
  };
  // An open dialog holds the lock back until 120 s at most. Once it closes, 3 s remain: closing at
  // 10 s locks at 13, and closing at 100 s locks at 103, although the delay of 60 s has long
  // passed. A delay of -1 switches the lock off, so 400 s go by without one.
  const std::vector<Fall> faelle = {
      {"Frist 0", 0, false, std::nullopt, 0},
      {"Frist 0, Dialog offen", 0, true, std::nullopt, 120},
      {"Frist 0, Dialog endet bei 10 s", 0, true, 10, 13},
      {"Frist 60", 60, false, std::nullopt, 60},
      {"Frist 60, Dialog offen", 60, true, std::nullopt, 120},
      {"Frist 60, Dialog endet bei 100 s", 60, true, 100, 103},
      {"nie", -1, false, std::nullopt, std::nullopt},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    AppUmgebung u;
    u.mitPasswort();
    runTask(u.app->setzeSperrfrist(fall.frist));
    EXPECT_EQ(sperrtNach(u, fall.dialogEndetBei, fall.dialog), fall.erwartet);
  }
}

TEST(AppZeit, WithoutAFactorTheProgramNeverLocksItself) {
  AppUmgebung u;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  EXPECT_EQ(sperrtNach(u, std::nullopt, false), std::nullopt);
  // Shows that the change to the background was noticed, so the missing lock comes from the
  // missing factor and not from a lost event.
  EXPECT_TRUE(u.app->hintergrundSeit.has_value());
}

TEST(AppZeit, ResumeRuleLocksOnReturnWhenTheTimerCouldNotRun) {
  struct Fall {
    const char* name;
    std::int64_t frist;
    int wegSekunden;
    bool dialogOffen;
    bool gesperrt;
  };
  // With a delay of 60 s, 30 s away stays open and 70 s locks. An open dialog raises the limit to
  // 120 s, and reaching it exactly is enough to lock.
  const std::vector<Fall> faelle = {
      {"kurz weg", 60, 30, false, false},
      {"lange genug weg", 60, 70, false, true},
      {"Dialog offen, unter 120 s", 60, 70, true, false},
      {"Dialog offen, 120 s", 60, 120, true, true},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    AppUmgebung u;
    u.mitPasswort();
    runTask(u.app->setzeSperrfrist(fall.frist));
    async::Completer<> dialogTor;
    std::optional<QCoro::Task<>> dialog;
    if (fall.dialogOffen) {
      std::function<QCoro::Task<>()> aktion = [dialogTor]() -> QCoro::Task<> { co_await dialogTor; };
      dialog.emplace(u.app->imSystemDialog<void>(std::move(aktion)));
    }
    u.app->vordergrund(false);
    // The machine slept: time moved, no timer ran.
    u.uhr.set(u.uhr.nowMicros() + fall.wegSekunden * kSekunde);
    u.app->vordergrund(true);
    AppUmgebung::laufen();
    EXPECT_EQ(u.app->gesperrt, fall.gesperrt);
    // Completed only after the check: a dialog closed earlier would no longer count as open on
    // return. It must still end, as its task is awaited next.
    dialogTor.complete();
    if (dialog) runTask(std::move(*dialog));
  }
}

TEST(AppZeit, ReconnectBacksOffUpToThirtySecondsWithJitter) {
  AppUmgebung u;
  // Set before boot(), so that the very first attempt to connect fails and the chain of retries
  // begins.
  u.kern->verbindeZu = ConnectionState::error;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  AppUmgebung::laufen();
  // Base delays in seconds: they double up to 16, and the next step, which would be 32, is held at
  // 30.
  const std::vector<std::int64_t> basis = {1, 2, 4, 8, 16, 30, 30};
  bool gezittert = false;
  for (std::size_t i = 0; i < basis.size(); ++i) {
    SCOPED_TRACE(i);
    // A single pending timer is what makes nextDueMicros() the time of the retry and not of
    // something else.
    ASSERT_EQ(u.uhr.pendingTimers(), 1U);
    const std::int64_t verzug = *u.uhr.nextDueMicros() - u.uhr.nowMicros();
    EXPECT_GE(verzug, basis[i] * kSekunde);
    // The jitter adds up to half of the base and takes nothing away: 4 s becomes 4 to 6 s, and the
    // capped 30 s can become 45 s.
    EXPECT_LE(verzug, basis[i] * kSekunde * 3 / 2);
    // A single delay may happen to equal its base, so only one of the seven has to lie above it.
    gezittert = gezittert || verzug > basis[i] * kSekunde;
    u.uhr.advance(std::chrono::microseconds(verzug));
    AppUmgebung::laufen();
  }
  EXPECT_TRUE(gezittert);
  // The first attempt at the start plus one for each of the seven delays.
  EXPECT_EQ(u.kern->aufrufe.count(QStringLiteral("connect")), 8);

  // Online resets the count: the next loss waits one second again.
  u.kern->verbindeZu = ConnectionState::online;
  u.uhr.advance(std::chrono::microseconds(*u.uhr.nextDueMicros() - u.uhr.nowMicros()));
  AppUmgebung::laufen();
  EXPECT_EQ(u.app->verbindung, ConnectionState::online);
  EXPECT_EQ(u.app->fehlversuche, 0);
  u.kern->melde(ConnectionState::disconnected);
  AppUmgebung::laufen();
  // Without the reset this delay would be at least 30 s, so the upper bound of 1.5 s is enough to
  // tell the two apart.
  EXPECT_LE(*u.uhr.nextDueMicros() - u.uhr.nowMicros(), kSekunde * 3 / 2);

  // A relay that turned the device away stops the loop.
  u.uhr.advance(std::chrono::seconds(2));
  // The two seconds above exceed the longest first delay of 1.5 s, so the pending retry has fired
  // while the core still answered online. Only then is the core switched to failing, and the
  // refusal is flagged before the error is announced, so that the state finds it when it handles
  // the error.
  u.kern->verbindeZu = ConnectionState::error;
  u.kern->abgewiesenFlag = true;
  u.kern->melde(ConnectionState::error);
  AppUmgebung::laufen();
  EXPECT_EQ(u.uhr.pendingTimers(), 0U);
}

// The sender is kPeer whatever the chat, and the message is not an own one. With a group id as
// chat it becomes a message from kPeer in that group.
Message nachricht(const QString& id, const QString& chat, const QString& text = QStringLiteral("hallo")) {
  return Message(id, chat, kPeer, text, MessageKind::text, false, zeitAusMillis(1000), MessageStatus::delivered);
}

TEST(AppEreignisse, QuietHoursMutedChatsPinsAndMentionsDecideTheNotification) {
  const QString gruppe = QStringLiteral("g-AAAAAAAAAAAAAAAAAAAAAA");
  struct Fall {
    const char* name;
    QTime uhrzeit;
    bool angeheftet;
    bool stumm;
    bool inGruppeErwaehnt;
    int meldungen;
  };
  // Quiet hours include their start at 22:00 and exclude their end at 07:00. A pinned chat or a
  // mention gets through them, while a muted chat stays silent even at noon.
  const std::vector<Fall> faelle = {
      {"23:30 ruhig", QTime(23, 30), false, false, false, 0},
      {"22:00 ruhig", QTime(22, 0), false, false, false, 0},
      {"23:30 angeheftet", QTime(23, 30), true, false, false, 1},
      {"23:30 erwaehnt", QTime(23, 30), false, false, true, 1},
      {"07:00 nicht mehr ruhig", QTime(7, 0), false, false, false, 1},
      {"12:00", QTime(12, 0), false, false, false, 1},
      {"12:00 stumm", QTime(12, 0), false, true, false, 0},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    AppUmgebung u;
    AppPreferences::Aenderung ruhe;
    ruhe.ruheAn = true;
    // Given to the core before boot(), because the state takes its preferences from there. Only
    // ruheAn is changed, so the hours themselves are the defaults.
    u.kern->einstellungen = AppPreferences().copyWith(ruhe);
    Contact::Optionen optionen;
    optionen.angeheftet = fall.angeheftet;
    optionen.stumm = fall.stumm;
    u.kern->kontakte.emplace_back(kPeer, zeitAusMillis(1000), ContactState::active, optionen);
    runTask(u.app->boot());
    runTask(u.app->identitaetAnlegen());
    AppUmgebung::laufen();
    // QDateTime built from a date and a time is local time, so the cases hold in whatever time
    // zone the test runs. The factor 1000 turns milliseconds into microseconds.
    u.uhr.set(QDateTime(QDate(2026, 3, 10), fall.uhrzeit).toMSecsSinceEpoch() * 1000);
    u.app->vordergrund(false);
    // The mention is built from the state's own address, which is there only after the identity
    // has been created, so the message cannot be prepared in the table.
    const Message m = fall.inGruppeErwaehnt
                          ? nachricht(QStringLiteral("m1"), gruppe,
                                      QStringLiteral("hey ") + AppState::erwaehnungVon(u.app->eigeneAdresse))
                          : nachricht(QStringLiteral("m1"), kPeer);
    Q_EMIT u.kern->incomingMessages(m);
    AppUmgebung::laufen();
    EXPECT_EQ(u.app->meldungZahl, fall.meldungen);
    // Quiet hours and muting hold back only the notification: the message counts as unread in all
    // seven cases.
    EXPECT_EQ(u.app->ungelesen[m.chatId()], 1);
    EXPECT_TRUE(u.app->neueNachrichten.contains(QStringLiteral("m1")));
  }
}

TEST(AppEreignisse, AMessageForTheOpenChatInTheForegroundIsMarkedReadNotCounted) {
  AppUmgebung u;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  u.app->offenerChat = kPeer;
  Q_EMIT u.kern->incomingMessages(nachricht(QStringLiteral("m1"), kPeer));
  AppUmgebung::laufen();
  // The chat must have no entry at all, not an entry of zero. The check comes before any access
  // with [], which could insert one.
  EXPECT_FALSE(u.app->ungelesen.contains(kPeer));
  // The core's log names the chat by the first eight characters of its address.
  EXPECT_TRUE(u.kern->aufrufe.contains(QStringLiteral("markRead bbbbbbbb")));
  ASSERT_EQ(u.app->nachrichten[kPeer].size(), 1U);
  EXPECT_EQ(u.app->meldungZahl, 0);
}

// What the core announces while it opens (stored before, never announced) is held until the
// state has loaded the opened core: then it is told, and shown and counted as loaded, each once.
TEST(AppEreignisse, AMessageAnnouncedWhileTheCoreOpensIsShownCountedAndNotifiedOnce) {
  AppUmgebung u;
  u.mitPasswort();
  u.kern->kontakte.emplace_back(kPeer, zeitAusMillis(1000), ContactState::active);
  // The state has to be locked again so that the unlock below opens the core anew and triggers the
  // announcements in beimOeffnen.
  runTask(u.app->sperreWieder());
  ASSERT_TRUE(u.app->gesperrt);
  const std::vector<Message> gespeichert = {nachricht(QStringLiteral("m1"), kPeer, QStringLiteral("eins")),
                                            nachricht(QStringLiteral("m2"), kPeer, QStringLiteral("zwei"))};
  // The same two messages are stored, counted as unread and announced on opening. These are the
  // sources that could make the state show or count a message twice.
  u.kern->verlauf[kPeer] = gespeichert;
  u.kern->ungelesen[kPeer] = 2;
  u.kern->beimOeffnen = gespeichert;
  u.app->vordergrund(false);
  ASSERT_TRUE(runTask(u.app->entsperreMitPasswort(test::kPasswort)));
  AppUmgebung::laufen();
  // The chat list shows the newest as loaded, once.
  QStringList gezeigt;
  for (const Message& m : u.app->nachrichten[kPeer]) gezeigt << m.id();
  // On opening only the newest message of a chat is loaded for the list, so m1 is absent although
  // it was announced as well.
  EXPECT_EQ(gezeigt, QStringList{QStringLiteral("m2")});
  // The count is the 2 loaded from the core. Adding the two held announcements on top would give
  // 4.
  EXPECT_EQ(u.app->ungelesen[kPeer], 2);
  EXPECT_EQ(u.app->meldungZahl, 2);
  EXPECT_TRUE(u.app->neueNachrichten.contains(QStringLiteral("m1")));
  EXPECT_TRUE(u.app->neueNachrichten.contains(QStringLiteral("m2")));
  // The hold ended: a message after the opening is handled as it comes.
  const Message danach = nachricht(QStringLiteral("m3"), kPeer, QStringLiteral("drei"));
  // Added to the stored history before the signal, in the order of a real core: a message exists
  // before it is announced.
  u.kern->verlauf[kPeer].push_back(danach);
  Q_EMIT u.kern->incomingMessages(danach);
  AppUmgebung::laufen();
  EXPECT_EQ(u.app->nachrichten[kPeer].size(), 2U);
  EXPECT_EQ(u.app->ungelesen[kPeer], 3);
  EXPECT_EQ(u.app->meldungZahl, 3);
}

TEST(AppEreignisse, StatusUpdatesOfUnloadedMessagesKeepTheNewestSixtyFour) {
  AppUmgebung u;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  u.app->nachrichten[kPeer] = {nachricht(QStringLiteral("da"), kPeer)};
  // This message is loaded, so its status is applied directly and takes no place among the 64 kept
  // for later.
  Q_EMIT u.kern->messageStatusUpdates(MessageStatusUpdate(QStringLiteral("da"), kPeer, MessageStatus::read));
  // The loop includes 64 and so sends 65 updates, x0 to x64, one more than is kept. The oldest,
  // x0, drops out and x1 moves to the front.
  for (int i = 0; i <= 64; ++i) {
    Q_EMIT u.kern->messageStatusUpdates(
        MessageStatusUpdate(QStringLiteral("x%1").arg(i), kPeer, MessageStatus::delivered));
  }
  AppUmgebung::laufen();
  EXPECT_EQ(u.app->nachrichten[kPeer].front().status(), MessageStatus::read);
  ASSERT_EQ(u.app->offeneStatus.size(), 64U);
  EXPECT_EQ(u.app->offeneStatus.front().first, QStringLiteral("x1"));
  EXPECT_EQ(u.app->offeneStatus.back().first, QStringLiteral("x64"));
}

TEST(AppEreignisse, ProgressIsToldAtMostEveryHundredMillisecondsUnlessComplete) {
  AppUmgebung u;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  AppUmgebung::laufen();
  struct Schritt {
    int ms;
    std::int64_t fertig;
    bool gemeldet;
  };
  // The interval counts from the last report: 50 and 99 ms are too early after 0, and 100 ms is
  // just enough. At 150 ms only 50 ms have passed, but 100 of 100 is complete and is told anyway.
  // The step at 160 ms is incomplete and again too early.
  const std::vector<Schritt> schritte = {
      {0, 10, true}, {50, 20, false}, {99, 30, false}, {100, 40, true}, {150, 100, true}, {160, 50, false},
  };
  int meldungen = 0;
  // Connected only after the work of the start has run, so the counter sees nothing but the
  // changes caused by the steps.
  QObject::connect(u.app.get(), &AppState::geaendert, [&] { ++meldungen; });
  const std::int64_t start = u.uhr.nowMicros();
  for (const Schritt& s : schritte) {
    SCOPED_TRACE(s.ms);
    u.uhr.set(start + s.ms * 1000);
    const int vorher = meldungen;
    Q_EMIT u.kern->anhangFortschritt(AnhangFortschritt(QStringLiteral("a1"), kPeer, s.fertig, 100));
    AppUmgebung::laufen();
    EXPECT_EQ(meldungen - vorher, s.gemeldet ? 1 : 0);
    // The stored value follows each update, including those not reported, so whoever reads it next
    // gets the current progress.
    EXPECT_EQ(u.app->fortschritt.at(QStringLiteral("a1")).fertig(), s.fertig);
  }
}

TEST(AppEreignisse, ATypingMarkLapsesAfterEightSeconds) {
  AppUmgebung u;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  AppUmgebung::laufen();
  Q_EMIT u.kern->tippen(TippMeldung(kPeer, true));
  AppUmgebung::laufen();
  ASSERT_TRUE(u.app->tipptBis.contains(kPeer));
  int meldungen = 0;
  QObject::connect(u.app.get(), &AppState::geaendert, [&] { ++meldungen; });
  // One millisecond short of eight seconds nothing may change; the next millisecond must bring
  // exactly one change.
  u.uhr.advance(std::chrono::milliseconds(7999));
  EXPECT_EQ(meldungen, 0);
  u.uhr.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(meldungen, 1);
  EXPECT_FALSE(u.app->tipptBis.contains(kPeer));
  EXPECT_EQ(u.uhr.pendingTimers(), 0U);
}

TEST(AppZeit, AnExpiringMessageIsPurgedOneSecondAfterItsTimeAndOnlyInTheForeground) {
  AppUmgebung u;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  AppUmgebung::laufen();
  // The core names this as the next expiry. The purge called below sets the timer to one second
  // after it, 11,000 ms from now.
  u.kern->verfall = zeitAusMillis(u.uhr.nowMillis() + 10'000);
  u.kern->abgelaufen = 1;
  runTask(u.app->raeumeAbgelaufeneWeg());
  // Counted after the direct call, so that call is already included and only purges by the timer
  // add to it.
  const int vorher = static_cast<int>(u.kern->aufrufe.count(QStringLiteral("purge")));
  // With no further expiry the purge run by the timer has nothing to set a new timer for, and the
  // count stays predictable.
  u.kern->verfall.reset();
  u.uhr.advance(std::chrono::milliseconds(10'999));
  AppUmgebung::laufen();
  EXPECT_EQ(u.kern->aufrufe.count(QStringLiteral("purge")), vorher);
  u.uhr.advance(std::chrono::milliseconds(1));
  AppUmgebung::laufen();
  EXPECT_EQ(u.kern->aufrufe.count(QStringLiteral("purge")), vorher + 1);

  // In the background the timer is off; the purge runs on return.
  u.kern->verfall = zeitAusMillis(u.uhr.nowMillis() + 10'000);
  runTask(u.app->raeumeAbgelaufeneWeg());
  u.app->vordergrund(false);
  u.uhr.advance(std::chrono::seconds(30));
  AppUmgebung::laufen();
  const int imHintergrund = static_cast<int>(u.kern->aufrufe.count(QStringLiteral("purge")));
  // The two are the purge by the timer and the direct call just made. The expiry passed during the
  // 30 s in the background without adding a third.
  EXPECT_EQ(imHintergrund, vorher + 2);
  u.app->vordergrund(true);
  AppUmgebung::laufen();
  EXPECT_EQ(u.kern->aufrufe.count(QStringLiteral("purge")), imHintergrund + 1);
}

TEST(AppZeit, AWeekAwayTimerIsReachedInStepsAndNeverEarly) {
  async::ManualClock uhr;
  Wecker wecker(uhr);
  int gefeuert = 0;
  // The extra 5 microseconds put the due time off a whole millisecond, so a timer that rounds down
  // would fire too early and be caught.
  const std::int64_t faellig = uhr.nowMicros() + std::chrono::microseconds(std::chrono::days(7)).count() + 5;
  wecker.stelleAuf(faellig, [&] { ++gefeuert; });
  uhr.advance(std::chrono::microseconds(faellig - uhr.nowMicros() - 1));
  EXPECT_EQ(gefeuert, 0);
  EXPECT_TRUE(wecker.gestellt());
  // The timer may be late by less than a millisecond but not early: 1 microsecond before the due
  // time it was still set, and 1 ms later it has fired.
  uhr.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(gefeuert, 1);
  EXPECT_FALSE(wecker.gestellt());
  // A new due time replaces the pending one.
  wecker.stelleIn(std::chrono::seconds(5), [&] { gefeuert += 10; });
  wecker.stelleIn(std::chrono::seconds(1), [&] { gefeuert += 100; });
  uhr.advance(std::chrono::seconds(10));
  // 1 from the first timer plus 100 from the last. The 10 of the replaced timer is missing
  // although the clock went past its 5 s too.
  EXPECT_EQ(gefeuert, 101);
}

}  // namespace
}  // namespace kelto
