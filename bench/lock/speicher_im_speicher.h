#pragma once

#include "core/secret_store/secret_store.h"

#include <qcoro/qcorotask.h>

#include <optional>

namespace kelto::bench {

// The platform's secure storage in memory, one value for every key: only the first factor
// of a vault reads from it.
class SpeicherImSpeicher final : public SchluesselAblage {
 public:
  QCoro::Task<std::optional<SecretBytes>> lies(QString) override {
    if (!_wert) co_return std::nullopt;
    co_return _wert->clone();
  }
  QCoro::Task<> schreibe(QString, SecretBytes value) override {
    _wert = std::move(value);
    co_return;
  }
  QCoro::Task<> loesche(QString) override {
    _wert.reset();
    co_return;
  }

 private:
  std::optional<SecretBytes> _wert;
};

}  // namespace kelto::bench
