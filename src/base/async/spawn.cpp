/*
 * Runs tasks that nobody awaits and passes their exceptions to one replaceable reporter.
 */
#include "base/async/spawn.h"

#include <cstdio>

namespace kelto::async {

namespace {
UnhandledReporter& reporter() {
  static UnhandledReporter r = [](const QString& what, std::exception_ptr error) {
    QString text = QStringLiteral("unbekannter Fehler");
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = QString::fromUtf8(e.what());
    } catch (...) {
    }
    std::fprintf(stderr, "unbehandelt in %s: %s\n", qPrintable(what), qPrintable(text));
  };
  return r;
}
}  // namespace

void setUnhandledReporter(UnhandledReporter r) { reporter() = std::move(r); }

void reportUnhandled(const QString& what, std::exception_ptr error) {
  // With an empty reporter installed the failure is dropped, since calling an empty function would
  // throw.
  if (reporter()) reporter()(what, std::move(error));
}

namespace detail {
// Takes both parameters by value because the coroutine can outlive the call to spawn().
QCoro::Task<> spawnGuard(QCoro::Task<> task, QString what) {
  try {
    co_await std::move(task);
  } catch (...) {
    reportUnhandled(what, std::current_exception());
  }
}
}  // namespace detail

void spawn(QCoro::Task<> task, QString what) { detail::spawnGuard(std::move(task), std::move(what)); }

}  // namespace kelto::async
