#pragma once

#include "base/errors.h"
#include "base/secret.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kelto {

// Where the identity entropy (16 bytes) is read, written and deleted. The core sees the
// vault store only through this.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual QCoro::Task<std::optional<SecretBytes>> read() = 0;
  virtual QCoro::Task<> write(SecretBytes entropy) = 0;
  // Deletes the entropy (named so because `delete` is taken).
  virtual QCoro::Task<> remove() = 0;
};

// A platform store for small secrets under names: the operating system's secret storage
// (the device secret store) and its key store behind biometrics or the device credential
// (the key-store factor). Values are the bytes of a text and stay in SecretBytes.
class SchluesselAblage {
 public:
  virtual ~SchluesselAblage() = default;
  // Absent when there is no entry.
  virtual QCoro::Task<std::optional<SecretBytes>> lies(QString key) = 0;
  virtual QCoro::Task<> schreibe(QString key, SecretBytes value) = 0;
  // Deleting a missing entry succeeds.
  virtual QCoro::Task<> loesche(QString key) = 0;
};

// The operating system's secret storage failed.
KELTO_FAILURE_KIND(SichererSpeicherException, KeltoException);

// A data folder's installation file is damaged, or missing, while the folder holds an
// identity's files that none of the program's entries in the secret storage opens. Nothing
// was written: a new id would leave the folder's identity behind. `datei` is the file.
// `gesperrt`: some of the program's entries could not be read (a locked keyring), so the
// folder's own may be among them.
class InstallationsdateiException : public SichererSpeicherException {
 public:
  InstallationsdateiException(QString datei, bool fehlt, bool gesperrt = false)
      : SichererSpeicherException(QStringLiteral("InstallationsdateiException"),
                                  (fehlt ? QStringLiteral("Installationsdatei fehlt: ")
                                         : QStringLiteral("Installationsdatei beschaedigt: ")) +
                                      datei + (gesperrt ? QStringLiteral(" (Eintraege nicht lesbar)") : QString())),
        _datei(std::move(datei)),
        _fehlt(fehlt),
        _gesperrt(gesperrt) {}
  const QString& datei() const { return _datei; }
  bool fehlt() const { return _fehlt; }
  bool gesperrt() const { return _gesperrt; }

 private:
  QString _datei;
  bool _fehlt;
  bool _gesperrt;
};

// The entropy in the platform's secure storage, as standard base64 under
// "kelto_identity_entropy_v1". Used while no unlock factor exists.
class DeviceSecretStore final : public SecretStore {
 public:
  static constexpr auto kEintrag = "kelto_identity_entropy_v1";

  explicit DeviceSecretStore(SchluesselAblage& speicher) : _speicher(speicher) {}

  QCoro::Task<std::optional<SecretBytes>> read() override;
  QCoro::Task<> write(SecretBytes entropy) override;
  QCoro::Task<> remove() override;

 private:
  SchluesselAblage& _speicher;
};

// The entropy must be 16 bytes; otherwise an argument error naming its length.
void pruefeEntropie(const SecretBytes& entropy);

}  // namespace kelto
