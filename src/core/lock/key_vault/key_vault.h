#pragma once

#include "base/errors.h"
#include "base/json.h"
#include "base/secret.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelto {

// The vault file or one of its records cannot be read.
KELTO_FAILURE_KIND(VaultFormatException, KeltoException);

// A slot did not open. Deliberately says nothing about why.
class UnlockFailedException : public KeltoException {
 public:
  UnlockFailedException();
};

// Stored by its id; the order of the values is their index.
enum class UnlockFactorKind { biometric = 0, deviceCredential = 1, passphrase = 2, hardwareKey = 3 };

struct UnlockFactorKindName {
  static QString id(UnlockFactorKind kind);
  // The kind whose stored id equals `id` exactly.
  static std::optional<UnlockFactorKind> byId(const QString& id);
};

// Argon2id parameters of a passphrase slot.
struct Argon2Params {
  std::int64_t memory = 0;  // KiB
  std::int64_t iterations = 0;
  std::int64_t parallelism = 0;
  QByteArray salt;

  // "argon2id:<memory>:<iterations>:<parallelism>:<base64 salt>"; part of a slot's
  // associated data.
  QString canonical() const;
  // 19456 KiB, 2 iterations, parallelism 1 and a fresh 16-byte salt.
  static Argon2Params owasp();
  static Argon2Params fromJson(const json::Json& object);
  json::Json toJson() const;
  bool operator==(const Argon2Params&) const = default;
};

// One sealed copy of a secret (normally the identity entropy). A record: copies are
// changed, never the original.
struct KeySlot {
  QString id;
  UnlockFactorKind kind = UnlockFactorKind::passphrase;
  QString label;
  std::int64_t createdAt = 0;  // ms since the Unix epoch
  std::optional<Argon2Params> kdf;
  std::optional<QByteArray> handle;  // credential id on a security key
  std::optional<bool> uv;            // the security key's secret was taken with its PIN
  QByteArray nonce;
  QByteArray cipherText;
  QByteArray mac;

  static KeySlot fromJson(const json::Json& object);
  json::Json toJson() const;
  // The associated data for format 1 or 2. Label and creation time are not part of it.
  QByteArray aadFuer(std::int64_t version) const;
  KeySlot _kopie(std::int64_t neuesCreatedAt) const;
  bool operator==(const KeySlot&) const = default;
};

// Optional parts of a slot being sealed.
struct SlotAngaben {
  std::optional<Argon2Params> kdf = std::nullopt;
  std::optional<QByteArray> handle = std::nullopt;
  std::optional<bool> uv = std::nullopt;
  std::optional<QString> id = std::nullopt;  // a fresh random id when absent
};

struct GeoeffnetesFach {
  SecretBytes klartext;
  int fassung = 0;  // the format that opened it
};

// The result of opening a slot: the secret, a resealed replacement when the slot was old
// or its uv flag changed, and whether it was already in the current format.
struct FachOeffnung {
  SecretBytes klartext;
  std::optional<KeySlot> neuesFach;
  bool aktuell = false;
};

// Named replacements for KeyVault::_kopie.
struct VaultKopie {
  std::optional<std::int64_t> version = std::nullopt;
  std::optional<std::vector<KeySlot>> slots = std::nullopt;
  std::optional<std::int64_t> sperrfristSekunden = std::nullopt;
  std::optional<std::int64_t> empfangsTaktMinuten = std::nullopt;
  std::optional<QByteArray> einstellungsMac = std::nullopt;
  bool ohneMac = false;
};

// The content of the vault file: the slots and the two guarded settings with their MAC.
class KeyVault {
 public:
  static constexpr std::int64_t kFassung = 2;

  KeyVault(std::int64_t version, std::vector<KeySlot> slots, std::int64_t sperrfristSekunden,
           std::int64_t empfangsTaktMinuten, std::optional<QByteArray> einstellungsMac);

  // Version 2, no slots, lock delay 0, interval 15, no MAC.
  static const KeyVault& leer();

  std::int64_t version() const { return _version; }
  const std::vector<KeySlot>& slots() const { return _slots; }
  std::int64_t sperrfristSekunden() const { return _sperrfristSekunden; }
  std::int64_t empfangsTaktMinuten() const { return _empfangsTaktMinuten; }
  const std::optional<QByteArray>& einstellungsMac() const { return _einstellungsMac; }
  std::chrono::seconds sperrfrist() const { return std::chrono::seconds(_sperrfristSekunden); }
  bool isEmpty() const { return _slots.empty(); }

  // Reads the file text (UTF-8). Format faults throw VaultFormatException; wrong member
  // types and bad base64 inside a slot throw TypeError or FormatError.
  static KeyVault fromJsonString(QByteArrayView utf8);
  // The file text (UTF-8): two-space indentation, no trailing newline.
  QByteArray toJsonString() const;

  std::vector<KeySlot> slotsOf(UnlockFactorKind kind) const;
  std::optional<KeySlot> slotById(const QString& id) const;
  KeyVault mitSlot(KeySlot slot) const;
  KeyVault mitErsetztemSlot(const KeySlot& slot) const;
  KeyVault mitEinstellungsMac(std::optional<QByteArray> mac) const;
  KeyVault inAktuellerFassung() const;
  KeyVault _kopie(VaultKopie aenderung) const;

  QByteArray berechneEinstellungsMac(const SecretBytes& entropy) const;
  // False without a MAC; otherwise the stored MAC against the computed one.
  bool einstellungenEcht(const SecretBytes& entropy) const;

  // Seals `secret` under a 32-byte KEK in the current format.
  static KeySlot sealSlot(std::int64_t createdAt, const SecretBytes& kek, UnlockFactorKind kind, const QString& label,
                          const SecretBytes& secret, const SlotAngaben& angaben = {});
  // Tries format 2, then format 1; UnlockFailedException when neither opens.
  static GeoeffnetesFach oeffneFach(const KeySlot& slot, const SecretBytes& kek);
  // Opens and reseals a format-1 slot, or one whose uv flag differs from `uv`.
  static FachOeffnung oeffneUndErneuere(const KeySlot& slot, const SecretBytes& kek,
                                        std::optional<bool> uv = std::nullopt);
  // The slot sealed again under its own id, creation time, label, kdf and handle.
  static KeySlot versiegleNeu(const KeySlot& slot, const SecretBytes& secret, const SecretBytes& kek,
                              std::optional<bool> uv = std::nullopt);

  bool operator==(const KeyVault&) const = default;

 private:
  std::int64_t _version;
  std::vector<KeySlot> _slots;
  std::int64_t _sperrfristSekunden;
  std::int64_t _empfangsTaktMinuten;
  std::optional<QByteArray> _einstellungsMac;
};

namespace key_vault {

// Full-length comparison without early exit; unequal lengths compare false.
bool gleichInKonstanterZeit(QByteArrayView a, QByteArrayView b);
// Bytes from the secure random generator; the secret form for keys and entropy.
QByteArray zufallsBytes(std::size_t n);
SecretBytes zufallsGeheimnis(std::size_t n);
// A fresh slot id: base64url of 12 random bytes.
QString neueFachKennung();
// A slot id as every slot made here has it: 16 characters of the base64url alphabet.
// Only such ids may become part of a file name.
bool istFachKennung(const QString& id);

}  // namespace key_vault

}  // namespace kelto
