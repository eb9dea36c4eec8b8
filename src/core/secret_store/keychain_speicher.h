#pragma once

#include "core/secret_store/secret_store.h"

#include <QString>

namespace kelto {

// The platform's secret storage through QtKeychain (the Secret Service on Linux). There is
// no plaintext fallback: without a secret service every call fails with
// SichererSpeicherException, which the device secret store reports as the key store not
// answering.
class KeychainSpeicher final : public SchluesselAblage {
 public:
  explicit KeychainSpeicher(QString dienst = QStringLiteral("kelto")) : _dienst(std::move(dienst)) {}

  QCoro::Task<std::optional<SecretBytes>> lies(QString key) override;
  QCoro::Task<> schreibe(QString key, SecretBytes value) override;
  QCoro::Task<> loesche(QString key) override;

 private:
  QString _dienst;
};

}  // namespace kelto
