#include "core/anhang/relay_marken.h"

namespace kelto {

QCoro::Task<Marke> RelayMarken::holeMarke(QString kennung, std::int64_t groesse) {
  BlobMarke b = co_await _relay.holeMarke(std::move(kennung), groesse);
  co_return Marke{std::move(b.kennung), b.groesse, b.ablauf, std::move(b.marke)};
}

}  // namespace kelto
