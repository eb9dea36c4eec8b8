// The core's hold on the nearby component.

#include "core/nah/nahbereich.h"
#include "core/real_messenger_core/real_messenger_core.h"

namespace kelto {

QCoro::Task<> RealMessengerCore::_entsorgeNahe() {
  _naheEingangAbo.cancel();
  _naheSonderpostAbo.cancel();
  _naheNeuAbo.cancel();
  if (const std::shared_ptr<Nahbereich> nahbereich = std::move(_nahbereich)) {
    _nahbereich.reset();
    co_await nahbereich->dispose();
  }
  _naheKontaktStand.reset();
}

}  // namespace kelto
