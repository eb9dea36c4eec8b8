#include "app_state/wecker.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <memory>

namespace kelto {

namespace {

// The fired timer is the one running the callback: it goes once the callback has returned.
void gibSpaeterFrei(async::TimerHandle& handle) {
  auto abgelaufen = std::make_shared<async::TimerHandle>(std::move(handle));
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [abgelaufen] {}, Qt::QueuedConnection);
}

}  // namespace

void Wecker::stelleAuf(std::int64_t faelligMikros, std::function<void()> wenn) {
  _handle.cancel();
  _wenn = std::move(wenn);
  _faellig = faelligMikros;
  _plane();
}

void Wecker::aus() {
  _handle.cancel();
  _wenn = nullptr;
  _faellig.reset();
}

void Wecker::_plane() {
  const std::int64_t rest = std::max<std::int64_t>(0, *_faellig - _uhr.nowMicros());
  // Rounded up, so the timer never fires inside the last millisecond before the due time.
  const auto ms = std::chrono::milliseconds((rest + 999) / 1000);
  const auto schritt = std::min<std::chrono::milliseconds>(ms, kLaengsterSchritt);
  _handle = _uhr.after(schritt, [this] {
    if (!_faellig) return;
    if (_uhr.nowMicros() < *_faellig) {
      gibSpaeterFrei(_handle);
      _plane();
      return;
    }
    std::function<void()> wenn = std::move(_wenn);
    _wenn = nullptr;
    _faellig.reset();
    gibSpaeterFrei(_handle);
    if (wenn) wenn();
  });
}

}  // namespace kelto
