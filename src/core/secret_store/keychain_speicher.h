#pragma once

#include "core/secret_store/secret_store.h"

#include <QString>
#include <QStringList>

namespace kelto {

// The platform's secret storage through QtKeychain (the Secret Service on Linux). There is
// no plaintext fallback: without a secret service every call fails with
// SichererSpeicherException, which the device secret store reports as the key store not
// answering.
class KeychainSpeicher final : public SchluesselAblage {
 public:
  explicit KeychainSpeicher(QString dienst = QStringLiteral("kelto")) : _dienst(std::move(dienst)) {}

  // No value for an entry that is not there; an entry of a locked keyring that stays locked
  // (its prompt cancelled) throws SichererSpeicherException, as any other refusal does.
  QCoro::Task<std::optional<SecretBytes>> lies(QString key) override;
  QCoro::Task<> schreibe(QString key, SecretBytes value) override;
  QCoro::Task<> loesche(QString key) override;

  // The services under which the Secret Service holds an entry of this program for `key`,
  // those in unlocked collections first. Reading a locked one asks for the keyring's password.
  static QCoro::Task<QStringList> diensteMit(QString key);

 private:
  QString _dienst;
};

}  // namespace kelto
