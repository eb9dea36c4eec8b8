#pragma once

#include <QString>

#include <cstdint>

namespace kelto {

// The relay's permission to store one piece on the storage server: exactly this id and this
// many bytes, until the expiry (passed on as the relay gave it). The relay client receives it,
// the storage client presents it. The token authorises the upload; it is never logged.
struct Marke {
  QString kennung;
  std::int64_t groesse = 0;
  std::int64_t ablauf = 0;
  QString token;
};

}  // namespace kelto
