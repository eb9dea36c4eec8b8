#pragma once

#include "core/anhang/lager_client.h"
#include "core/net/relay_client/relay_client.h"

namespace kelto {

// Storage permissions from the relay over the logged-in line of a relay client. The client
// must outlive this object.
class RelayMarken : public MarkenGeber {
 public:
  explicit RelayMarken(RelayClient& relay) : _relay(relay) {}

  // RelayException when the line is down, the id is malformed or the relay refuses.
  QCoro::Task<Marke> holeMarke(QString kennung, std::int64_t groesse) override;

 private:
  RelayClient& _relay;
};

}  // namespace kelto
