#pragma once

#include "base/secret.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

// BIP32 private derivation on secp256k1 and the hashes and signatures the wallet needs.
namespace kelto::wallet {

// An extended private key without depth, parent fingerprint or index. Copies share one
// immutable block; the private key and the chain code are wiped when the last copy goes.
class HdSchluessel {
 public:
  static constexpr std::uint32_t kGehaertet = 0x80000000u;

  // The master key of a seed. StateError "ungueltiger Wurzelschluessel" when the left half of
  // the HMAC is zero or not below the group order.
  static HdSchluessel ausSeed(QByteArrayView seed);
  // A key from its parts; ArgumentError unless `privat` is a valid 32-byte secret key and
  // `kette` has 32 bytes.
  static HdSchluessel ausTeilen(SecretBytes privat, SecretBytes kette);

  // The child with this index; indexes from 0x80000000 up are hardened.
  HdSchluessel kind(std::uint32_t index) const;
  // The key at a path relative to this key, written like m/84'/1'/0' (or m/84h/1h/0h).
  HdSchluessel pfad(const QString& pfad) const;

  const SecretBytes& privat() const { return _inhalt->privat; }
  const SecretBytes& kette() const { return _inhalt->kette; }
  // The compressed public key (33 bytes), computed on first use and then kept.
  const QByteArray& oeffentlicherSchluessel() const;

 private:
  struct Inhalt {
    SecretBytes privat;
    SecretBytes kette;
    mutable std::optional<QByteArray> oeffentlich;
  };
  explicit HdSchluessel(std::shared_ptr<const Inhalt> inhalt) : _inhalt(std::move(inhalt)) {}
  std::shared_ptr<const Inhalt> _inhalt;
};

namespace schluessel {
// Compressed SEC1 encoding of privat·G. ArgumentError for an invalid secret key.
QByteArray oeffentlich(const SecretBytes& privat);
// HMAC-SHA-512 into secret bytes (the result is key material wherever the wallet uses it).
SecretBytes hmacSha512(QByteArrayView key, QByteArrayView data);
QByteArray sha256(QByteArrayView data);
// SHA-256 applied twice.
QByteArray sha256d(QByteArrayView data);
// RIPEMD-160 of SHA-256.
QByteArray hash160(QByteArrayView data);
// Deterministic (RFC 6979, HMAC-SHA-256) low-S ECDSA over a 32-byte hash, DER-encoded.
// ArgumentError named "hash" when the hash is not 32 bytes.
QByteArray signiere(QByteArrayView hash, const SecretBytes& privat);
// Whether a DER signature over `hash` verifies under a compressed public key. Malformed
// signatures or keys give false.
bool pruefeSignatur(QByteArrayView hash, QByteArrayView der, QByteArrayView oeffentlicherSchluessel);
}  // namespace schluessel

}  // namespace kelto::wallet
