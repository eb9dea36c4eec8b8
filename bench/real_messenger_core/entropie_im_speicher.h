#pragma once

#include "base/secret.h"
#include "core/secret_store/secret_store.h"

#include <qcoro/qcorotask.h>

#include <optional>

namespace kelto {

// The identity entropy in memory: benchmarks measure the core, not the vault.
class EntropieImSpeicher final : public SecretStore {
 public:
  QCoro::Task<std::optional<SecretBytes>> read() override {
    if (!entropie) co_return std::nullopt;
    co_return entropie->clone();
  }
  QCoro::Task<> write(SecretBytes e) override {
    entropie = std::move(e);
    co_return;
  }
  QCoro::Task<> remove() override {
    entropie.reset();
    co_return;
  }
  std::optional<SecretBytes> entropie;
};

}  // namespace kelto
