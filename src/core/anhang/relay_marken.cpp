/*
 * Passes each permission request on unchanged to the relay client it references.
 */
#include "core/anhang/relay_marken.h"

namespace kelto {

QCoro::Task<Marke> RelayMarken::holeMarke(QString kennung, std::int64_t groesse) {
  co_return co_await _relay.holeMarke(std::move(kennung), groesse);
}

}  // namespace kelto
