/*
 * Runs coroutine and timing helpers on the Qt event loop, which the tests turn by hand. Most tests
 * build a task first, then move the loop or the clock, and at last collect the result through
 * runTask, which passes on what the task threw. Copies of a Completer share one state: the test
 * keeps one and hands another to a coroutine, so either side can wake the other. A ManualClock
 * moves only when told to, so long waits cost no real time, but callbacks posted to the loop still
 * need a processEvents turn of their own.
 */
#include "base/async/clock.h"
#include "base/async/liveness.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"
#include "base/async/stream.h"
#include "support/run_task.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelto::async {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// Resumes on a later turn of the event loop.
QCoro::Task<> later() {
  // The lambda holds a copy, and completing the copy resumes the coroutine that awaits the
  // original.
  Completer<> turn;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [turn]() mutable { turn.complete(); }, Qt::QueuedConnection);
  // The queued connection matters: a direct call would complete the turn before this await, and
  // the coroutine would not have to wait for the loop.
  co_await turn;
}

// Moves `clock` a millisecond at a time, letting the loop run between steps, until
// `done` holds (or a minute of clock time has passed).
template <typename F>
void advanceUntil(ManualClock& clock, F done) {
  // The bound keeps a job that never ends from hanging the suite. Running out of steps is not
  // reported here, so callers must check the outcome themselves.
  for (int i = 0; i < 60'000 && !done(); ++i) {
    clock.advance(1ms);
    // Work woken by this millisecond runs before the next one is added, so follow-up sleeps start
    // close to the moment their predecessor ended.
    QCoreApplication::processEvents();
  }
}

TEST(SerialExecutor, RunsJobsOneAtATimeInOrderAndKeepsGoingAfterAFailure) {
  ManualClock clock;
  SerialExecutor serial;
  std::vector<std::string> log;
  int running = 0;
  int maxRunning = 0;
  // Returns a factory, not a task: a QCoro task starts running as soon as it is created, so the
  // executor must be the one to create it. The captures live in the closure and not in the
  // coroutine frame, so the closure has to outlast the sleep.
  auto job = [&](std::string name, std::chrono::milliseconds wait, bool fail) {
    return [&, name, wait, fail]() -> QCoro::Task<std::string> {
      ++running;
      // Two jobs overlapping in their sleep would leave a 2 here.
      maxRunning = std::max(maxRunning, running);
      log.push_back(name + "+");
      co_await clock.sleep(wait);
      log.push_back(name + "-");
      // Counted down before the throw, so the failing job does not distort the count for the next
      // one.
      --running;
      if (fail) throw StateError(QString::fromStdString(name));
      co_return name;
    };
  };
  // The first job waits longest: without serialising, the others would overtake it.
  auto a = serial(job("a", 30ms, false));
  auto b = serial(job("b", 1ms, true));
  auto c = serial(job("c", 5ms, false));
  // The clock has not moved, so not even the 1 ms job can have ended; a job counts until it is
  // finished, not just until it starts.
  EXPECT_EQ(serial.pending(), 3);
  advanceUntil(clock, [&] { return serial.pending() == 0; });
  // Collected in a different order from the run: each task keeps its own result, and the failure
  // of b reaches neither a nor c.
  EXPECT_EQ(runTask(std::move(c)), "c");
  EXPECT_EQ(runTask(std::move(a)), "a");
  try {
    runTask(std::move(b));
    ADD_FAILURE() << "b did not fail";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("b"));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_EQ(maxRunning, 1);
  EXPECT_EQ(serial.pending(), 0);
}

// Neither job suspends. The second returns 1 + 1 = 2 only if it ran after the first, on a queue
// that had already emptied.
TEST(SerialExecutor, JobHandedInWhileIdleStartsAtOnceAfterTheQueueDrains) {
  SerialExecutor serial;
  int value = 0;
  runTask(serial([&]() -> QCoro::Task<> {
    value = 1;
    co_return;
  }));
  EXPECT_EQ(runTask(serial([&]() -> QCoro::Task<int> { co_return value + 1; })), 2);
}

TEST(Stream, DeliversAfterTheEmittingStepWithoutReplay) {
  Stream<int> stream;
  std::vector<int> first;
  std::vector<int> late;
  auto sub = stream.listen([&](const int& v) { first.push_back(v); });
  stream.add(1);
  EXPECT_TRUE(first.empty()) << "delivery must be queued, not synchronous";
  // Joins after 1 was added but before it is delivered. It must see only 2, so the receivers of a
  // value are settled when it is added, not when it is delivered.
  auto lateSub = stream.listen([&](const int& v) { late.push_back(v); });
  stream.add(2);
  QCoreApplication::processEvents();
  EXPECT_EQ(first, (std::vector<int>{1, 2}));
  EXPECT_EQ(late, (std::vector<int>{2}));
}

TEST(Stream, CancelledListenerGetsNothingEvenIfAlreadyQueued) {
  Stream<QString> stream;
  int calls = 0;
  auto sub = stream.listen([&](const QString&) { ++calls; });
  stream.add(QStringLiteral("x"));
  // The delivery of "x" is already in the event queue, so the cancellation has to be looked at
  // again when that delivery runs.
  sub.cancel();
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 0);
  {
    auto scoped = stream.listen([&](const QString&) { ++calls; });
  }  // dropping the subscription cancels it
  stream.add(QStringLiteral("y"));
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(stream.hasListeners());
}

TEST(Stream, CloseEndsListenersAfterPendingValuesAndRefusesNewOnes) {
  Stream<int> stream;
  std::vector<std::string> log;
  auto sub = stream.listen([&](const int& v) { log.push_back(std::to_string(v)); }, [&] { log.push_back("done"); });
  stream.add(7);
  // The end is queued behind 7, which therefore still arrives first; 8 comes after the close and
  // is dropped.
  stream.close();
  stream.add(8);
  QCoreApplication::processEvents();
  EXPECT_EQ(log, (std::vector<std::string>{"7", "done"}));
  EXPECT_FALSE(sub.isActive());
  // Listening to a closed stream is no error: it yields a subscription that is inactive from the
  // start.
  auto after = stream.listen([&](const int&) { log.push_back("late"); });
  EXPECT_FALSE(after.isActive());
}

TEST(Stream, NextAwaitsTheFollowingValueOrTheEnd) {
  Stream<int> stream;
  // Posted, not called directly: the value must arrive once next() is already waiting, since a
  // stream does not replay earlier values.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [&] { stream.add(42); }, Qt::QueuedConnection);
  EXPECT_EQ(runTask(stream.next()), 42);
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [&] { stream.close(); }, Qt::QueuedConnection);
  // The end of the stream comes back as an empty optional, not as an exception.
  EXPECT_EQ(runTask(stream.next()), std::nullopt);
}

// An object whose coroutine outlives it. After the await the coroutine writes into the
// object only while its watch says the object is there; a watch that stayed alive past its
// token would write into freed memory, which the sanitizer build reports.
struct Recorder {
  // Being a member, the token ends with the object, while watches taken from it may live on in
  // coroutine frames.
  LivenessToken liveness;
  std::vector<int> seen;

  QCoro::Task<bool> record(Completer<int> value) {
    // Taken before the await and kept in the frame. Afterwards even reading `liveness` would go
    // through a `this` that may be gone.
    const LivenessToken::Watch watch = liveness.watch();
    const int v = co_await value;
    if (!watch) co_return false;
    seen.push_back(v);
    co_return true;
  }
};

TEST(LivenessToken, ACoroutineResumingAfterItsOwnerWentLeavesItAlone) {
  enum class Then { OwnerStays, OwnerEndsToken, OwnerDestroyed };
  struct Row {
    const char* name;
    Then then;
    bool touched;
  };
  const Row rows[] = {
      {"owner still there", Then::OwnerStays, true},
      {"owner ended its token", Then::OwnerEndsToken, false},
      {"owner destroyed while the coroutine waits", Then::OwnerDestroyed, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto owner = std::make_unique<Recorder>();
    Completer<int> value;
    // The task runs at once up to its await, so it already holds its watch when the owner is ended
    // or destroyed below.
    QCoro::Task<bool> task = owner->record(value);
    if (row.then == Then::OwnerEndsToken) owner->liveness.end();
    if (row.then == Then::OwnerDestroyed) owner.reset();
    value.complete(7);
    EXPECT_EQ(runTask(std::move(task)), row.touched);
    // Null in the destroyed row, where the returned false is all that can be checked.
    if (owner) {
      EXPECT_EQ(owner->seen, row.touched ? std::vector<int>{7} : std::vector<int>{});
    }
  }
}

TEST(LivenessToken, WatchesReportTheTokensStateWhenTheyLook) {
  EXPECT_FALSE(LivenessToken::Watch());
  LivenessToken::Watch early;
  {
    LivenessToken token;
    early = token.watch();
    EXPECT_TRUE(early);
    EXPECT_TRUE(token.alive());
    token.end();
    EXPECT_FALSE(token.alive());
    EXPECT_FALSE(early);
    // A watch taken from a token that has already ended is false from the start.
    EXPECT_FALSE(token.watch());
  }
  LivenessToken::Watch outlived;
  {
    LivenessToken token;
    outlived = token.watch();
  }
  EXPECT_FALSE(outlived);
}

TEST(Spawn, ReportsTheExceptionOfAnUnawaitedTask) {
  std::vector<QString> reports;
  // The reporter holds references to locals of this test, so it must be taken out again before
  // they go.
  setUnhandledReporter([&](const QString& what, std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const KeltoException& e) {
      reports.push_back(what + QLatin1Char('|') + e.text());
    }
  });
  Completer<> reported;
  // The completer is a parameter because parameters are copied into the coroutine frame, whereas a
  // capture would depend on the lambda outliving the task.
  auto failing = [](Completer<> done) -> QCoro::Task<> {
    co_await later();
    done.complete();
    throw StateError(QStringLiteral("kaputt"));
  };
  spawn(failing(reported), QStringLiteral("Probe"));
  runTask([](Completer<> done) -> QCoro::Task<> { co_await done; }(reported));
  // `done` completes before the throw, so the loop gets one more turn for the exception to reach
  // the reporter.
  QCoreApplication::processEvents();
  setUnhandledReporter(nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], QStringLiteral("Probe|StateError: kaputt"));
}

TEST(WithTimeout, PassesResultsAndFailsSlowTasksOnTheProgramsClock) {
  ManualClock clock;
  // The timers of withTimeout and the sleep in `slow` now both run on `clock`.
  const ScopedClock scoped(clock);
  // A result in time cancels the timer.
  EXPECT_EQ(runTask(withTimeout(
                []() -> QCoro::Task<int> {
                  co_await later();
                  co_return 5;
                }(),
                1s, QStringLiteral("zu langsam"))),
            5);
  // The clock has not moved, so a 1 s timer that was not cancelled would still be counted here.
  EXPECT_EQ(clock.pendingTimers(), 0u);

  Completer<> slowEnded;
  auto slow = [](Completer<> ended) -> QCoro::Task<> {
    co_await systemClock().sleep(60ms);
    ended.complete();
  };
  auto limited = withTimeout(slow(slowEnded), 10ms, QStringLiteral("zu langsam"));
  // One millisecond short of the limit. The loop is turned as well, so that a time-out coming too
  // early would show.
  clock.advance(9ms);
  QCoreApplication::processEvents();
  EXPECT_FALSE(limited.isReady());
  clock.advance(1ms);
  try {
    runTask(std::move(limited));
    ADD_FAILURE() << "no timeout";
  } catch (const TimeoutException& e) {
    EXPECT_EQ(e.text(), QStringLiteral("TimeoutException: zu langsam"));
  }
  EXPECT_FALSE(slowEnded.isCompleted());
  // The timed-out task itself runs on to its end.
  clock.advance(50ms);
  // 9 + 1 + 50 ms make up the 60 ms sleep, so the task can now finish.
  runTask([](Completer<> ended) -> QCoro::Task<> { co_await ended; }(slowEnded));
  EXPECT_THROW(runTask(withTimeout(
                   []() -> QCoro::Task<int> {
                     throw FormatError(QStringLiteral("x"));
                     // Never reached, but it makes the lambda a coroutine. Without it the
                     // exception would leave the lambda call itself, before withTimeout was
                     // entered.
                     co_return 1;
                   }(),
                   1s, QStringLiteral("t"))),
               FormatError);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ManualClock, FiresTimersInDueOrderOnlyWhenAdvanced) {
  ManualClock clock(1000);
  std::vector<int> fired;
  auto h2 = clock.after(20ms, [&] { fired.push_back(2); });
  auto h1 = clock.after(10ms, [&] { fired.push_back(1); });
  auto h3 = clock.after(30ms, [&] { fired.push_back(3); });
  h3.cancel();
  {
    // Its handle goes at the end of the block, which cancels the timer; otherwise it would fire
    // within the 15 ms below.
    auto dropped = clock.after(12ms, [&] { fired.push_back(4); });
  }
  clock.advance(15ms);
  EXPECT_EQ(fired, (std::vector<int>{1}));
  // The clock ends at the full 15 ms, not at the 10 ms where the last timer fired.
  EXPECT_EQ(clock.nowMicros(), 1000 + 15000);
  clock.advance(1s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.set(-1500);
  // Rounds down, not towards zero: -1500 µs is -2 ms, and 1999 µs is 1 ms.
  EXPECT_EQ(clock.nowMillis(), -2);
  clock.set(1999);
  EXPECT_EQ(clock.nowMillis(), 1);
  // A delay too long to count is never due, and does not wrap into the past.
  auto never = clock.after(std::chrono::milliseconds::max(), [&] { fired.push_back(5); });
  clock.advance(24h * 365);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

// An owner may cancel a timer from inside its own firing and plan the next one in the same
// handle: the firing ends with its captures intact, and the new timer fires by itself.
TEST(Clock, AFiringMayCancelItsOwnTimerAndPlanTheNextInTheSameHandle) {
  ManualClock manual;
  SystemClock system;
  for (Clock* clock : {static_cast<Clock*>(&manual), static_cast<Clock*>(&system)}) {
    SCOPED_TRACE(clock == &manual ? "manual" : "system");
    TimerHandle handle;
    std::vector<std::string> fired;
    std::function<void()> second = [&fired] { fired.emplace_back("second"); };
    // `name` lives in the closure and is too long for the usual small-string buffer, so reading it
    // after the cancel shows whether the closure was kept until the firing ended.
    std::function<void()> first = [&, name = std::string("first, read after its timer went")] {
      handle.cancel();
      fired.push_back(name);
      handle = clock->after(0ms, second);
    };
    // Moved in, so no copy in this test keeps the running closure alive.
    handle = clock->after(0ms, std::move(first));
    ASSERT_TRUE(test::waitUntil([&] {
      // Fires what is due on the manual clock; in the system pass it has nothing to fire.
      manual.advance(0ms);
      return fired.size() == 2;
    }));
    EXPECT_EQ(fired, (std::vector<std::string>{"first, read after its timer went", "second"}));
  }
}

TEST(ScopedClock, ReplacesTheProgramsClockForItsScope) {
  Clock& before = systemClock();
  {
    ManualClock outer(5);
    // Declared after its clock and so destroyed before it: the program's clock never refers to a
    // dead object. The inner pair below follows the same order.
    const ScopedClock a(outer);
    EXPECT_EQ(&systemClock(), &outer);
    {
      ManualClock inner(7);
      const ScopedClock b(inner);
      EXPECT_EQ(systemClock().nowMicros(), 7);
    }
    // Leaving the inner scope brings back the outer clock, not the one from before the test.
    EXPECT_EQ(systemClock().nowMicros(), 5);
  }
  EXPECT_EQ(&systemClock(), &before);
}

}  // namespace
}  // namespace kelto::async

namespace kelto::async {
namespace {

TEST(RunTask, FailsWithTimedOutAndTheLateTaskStillEndsSafely) {
  Completer<> gate;
  Completer<> ended;
  auto slow = [](Completer<> open, Completer<> done) -> QCoro::Task<int> {
    co_await open;
    done.complete();
    co_return 1;
  };
  try {
    runTask(slow(gate, ended), 5ms);
    ADD_FAILURE() << "no time-out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "timed out");
  }
  // The time-out ended only the waiting. The coroutine is still suspended at the gate and resumes
  // now, using its own copies of both completers.
  gate.complete();
  runTask([](Completer<> done) -> QCoro::Task<> { co_await done; }(ended));
  EXPECT_TRUE(ended.isCompleted());
}

}  // namespace
}  // namespace kelto::async
