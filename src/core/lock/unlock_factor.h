#pragma once

#include "base/errors.h"
#include "base/secret.h"
#include "core/lock/key_vault/key_vault.h"
#include "core/secret_store/secret_store.h"

#include <QString>
#include <QStringView>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace kelto {

// A new passphrase is too easy to guess.
class WeakPassphraseException : public KeltoException {
 public:
  WeakPassphraseException(int geschaetzt, int verlangt);
  int geschaetzt() const noexcept { return _geschaetzt; }
  int verlangt() const noexcept { return _verlangt; }

 private:
  int _geschaetzt;
  int _verlangt;
};

// What the vault store needs of an unlock factor: make a slot for a secret, and open a
// slot, renewing it when it was sealed the old way. Every factor (passphrase, key store,
// security key) plugs in here; the store never sees a KEK.
class ErneuerndesOeffnen {
 public:
  virtual ~ErneuerndesOeffnen() = default;
  virtual UnlockFactorKind kind() const = 0;
  // The label of the slots this factor makes.
  virtual QString label() const = 0;
  // `secret` must stay alive until the task ends (callers await it at once).
  virtual QCoro::Task<KeySlot> createSlot(const SecretBytes& secret, std::int64_t createdAt) = 0;
  // Opens through KeyVault::oeffneUndErneuere; UnlockFailedException when it does not open.
  virtual QCoro::Task<FachOeffnung> oeffne(KeySlot slot) = 0;
};

// A factor whose KEK is derived from what the user presents.
class KekUnlockFactor : public ErneuerndesOeffnen {
 public:
  // The KEK for `params`, or else for the parameters of `slot`.
  virtual QCoro::Task<SecretBytes> deriveKek(std::optional<Argon2Params> params, std::optional<KeySlot> slot) = 0;
  virtual Argon2Params neueKdfParams() = 0;

  QCoro::Task<KeySlot> createSlot(const SecretBytes& secret, std::int64_t createdAt) override;
  // Only the opened secret.
  QCoro::Task<SecretBytes> unlock(KeySlot slot);

 protected:
  // The slot's KEK; every failure becomes UnlockFailedException, so no reason leaks.
  QCoro::Task<SecretBytes> _kekOhneGrund(KeySlot slot);
};

class PassphraseFactor final : public KekUnlockFactor {
 public:
  static constexpr int kVerlangteBits = 60;

  // The passphrase is used exactly as typed. `ohnePruefung` skips the strength rule (only
  // for the panic passphrase).
  explicit PassphraseFactor(QStringView text, bool ohnePruefung = false);

  UnlockFactorKind kind() const override { return UnlockFactorKind::passphrase; }
  QString label() const override { return QStringLiteral("Passwort"); }
  bool ohnePruefung() const { return _ohnePruefung; }

  // A rough strength estimate in bits: length times log2 of the character pool.
  static int schaetzeBits(QStringView text);

  Argon2Params neueKdfParams() override;
  QCoro::Task<SecretBytes> deriveKek(std::optional<Argon2Params> params, std::optional<KeySlot> slot) override;
  QCoro::Task<FachOeffnung> oeffne(KeySlot slot) override;

  // The KEK of slots made by older versions, which fed Argon2id the low byte of each
  // UTF-16 code unit instead of UTF-8.
  QCoro::Task<SecretBytes> _leiteAltAb(Argon2Params params);
  bool _ausserhalbAscii() const;

 private:
  SecretBytes _utf8;
  SecretBytes _niedrigeBytes;  // the low byte of each UTF-16 code unit
  int _geschaetzt;
  bool _ausserhalb;
  bool _ohnePruefung;
};

// A factor whose KEK is random and kept in the operating system's key store, released
// after a biometric check or the device credential.
class KeystoreFactor final : public ErneuerndesOeffnen {
 public:
  KeystoreFactor(std::shared_ptr<SchluesselAblage> ablage, UnlockFactorKind kind, QString label);

  UnlockFactorKind kind() const override { return _kind; }
  QString label() const override { return _label; }

  // "kelto_slot_kek_" + id.
  static QString schluesselFuer(const QString& id);

  QCoro::Task<KeySlot> createSlot(const SecretBytes& secret, std::int64_t createdAt) override;
  QCoro::Task<FachOeffnung> oeffne(KeySlot slot) override;
  // Deletes the slot's entry, ignoring every error; ids that are no slot id are left alone.
  QCoro::Task<> _leiseLoeschen(QString id);

 private:
  std::shared_ptr<SchluesselAblage> _ablage;
  UnlockFactorKind _kind;
  QString _label;
};

}  // namespace kelto
