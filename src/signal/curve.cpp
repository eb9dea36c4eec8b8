#include "signal/curve.h"

#include "base/curve25519.h"

#include "signal/proto_wire.h"
#include "signal/random_source.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kelto::signalproto {

namespace {

const std::uint8_t* bytesOf(QByteArrayView view) { return reinterpret_cast<const std::uint8_t*>(view.data()); }

// u must be below p = 2^255 - 19 with bit 255 clear, so that each key has one encoding.
bool inRange(const std::uint8_t* u) {
  if (u[31] & 0x80) return false;
  if (u[31] != 0x7F) return true;
  for (int i = 1; i < 31; ++i) {
    if (u[i] != 0xFF) return true;
  }
  return u[0] < 0xED;
}

void clamp(std::uint8_t* k) {
  k[0] &= 0xF8;
  k[31] &= 0x7F;
  k[31] |= 0x40;
}

// x mod L for a 64-byte little-endian x.
void reduce(std::uint8_t out[32], std::uint8_t in[64]) { crypto_core_ed25519_scalar_reduce(out, in); }

// XEdDSA signing, the sign bit of A carried in the top bit of s, with a given Z. None in
// the 2^-252 case r = 0, where the caller draws a new Z.
std::optional<QByteArray> trySign(const SecretBytes& k, QByteArrayView M, const std::uint8_t* Z) {
  // 1. A = k·B; its top bit is the sign of x, carried in the signature.
  std::uint8_t A[32];
  if (crypto_scalarmult_ed25519_base_noclamp(A, k.data()) != 0) {
    throw StateError(QStringLiteral("privater Schluessel ergibt keinen Punkt"));
  }
  const std::uint8_t signBit = A[31] & 0x80;

  // 2. a = k mod L.
  SecretBytes wide(64);
  std::memcpy(wide.data(), k.data(), 32);
  SecretBytes a(32);
  reduce(a.data(), wide.data());

  // 4. r = reduce(SHA-512(prefix || k || M || Z)).
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, kXeddsaHashPrefix.data(), kXeddsaHashPrefix.size());
  crypto_hash_sha512_update(&state, k.data(), 32);
  crypto_hash_sha512_update(&state, bytesOf(M), static_cast<unsigned long long>(M.size()));
  crypto_hash_sha512_update(&state, Z, 64);
  crypto_hash_sha512_final(&state, wide.data());
  sodium_memzero(&state, sizeof state);
  SecretBytes r(32);
  reduce(r.data(), wide.data());

  // 5. R = r·B; fails only for r = 0.
  QByteArray signature(64, '\0');
  auto* R = reinterpret_cast<std::uint8_t*>(signature.data());
  if (crypto_scalarmult_ed25519_base_noclamp(R, r.data()) != 0) return std::nullopt;

  // 6. h = reduce(SHA-512(R || A || M)).
  std::uint8_t hWide[64];
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, R, 32);
  crypto_hash_sha512_update(&state, A, 32);
  crypto_hash_sha512_update(&state, bytesOf(M), static_cast<unsigned long long>(M.size()));
  crypto_hash_sha512_final(&state, hWide);
  sodium_memzero(&state, sizeof state);
  std::uint8_t h[32];
  reduce(h, hWide);

  // 7. s = h·a + r mod L.
  SecretBytes ha(32);
  crypto_core_ed25519_scalar_mul(ha.data(), h, a.data());
  crypto_core_ed25519_scalar_add(R + 32, ha.data(), r.data());

  // 8. The sign bit of A goes into the free top bit of s.
  R[63] = static_cast<std::uint8_t>((R[63] & 0x7F) | signBit);
  return signature;
}

}  // namespace

void initialize() { ensureSodium(); }

// ---- PublicKey ----

PublicKey PublicKey::deserialize(QByteArrayView bytes) {
  if (bytes.isEmpty() || static_cast<std::uint8_t>(bytes[0]) != kEcKeyType) {
    throwUnreadable(ErrorDetail::badKeyType, QStringLiteral("unbekannter Schluesseltyp"));
  }
  if (static_cast<std::size_t>(bytes.size()) != kEcSerializedLength) {
    throwUnreadable(ErrorDetail::badKeyLength,
                    QStringLiteral("oeffentlicher Schluessel hat %1 statt 33 Bytes").arg(bytes.size()));
  }
  return fromRaw(bytes.sliced(1));
}

PublicKey PublicKey::fromRaw(QByteArrayView u) {
  if (static_cast<std::size_t>(u.size()) != kEcKeyLength) {
    throwUnreadable(ErrorDetail::badKeyLength,
                    QStringLiteral("oeffentlicher Schluessel hat %1 statt 32 Bytes").arg(u.size()));
  }
  if (!inRange(bytesOf(u))) {
    throwUnreadable(ErrorDetail::invalidKey, QStringLiteral("oeffentlicher Schluessel ausserhalb des Wertebereichs"));
  }
  std::array<std::uint8_t, 32> raw;
  std::memcpy(raw.data(), u.data(), 32);
  return PublicKey(raw);
}

QByteArray PublicKey::serialize() const {
  QByteArray out;
  out.reserve(33);
  out.append(static_cast<char>(kEcKeyType));
  out.append(reinterpret_cast<const char*>(_u.data()), 32);
  return out;
}

QByteArray PublicKey::raw() const { return QByteArray(reinterpret_cast<const char*>(_u.data()), 32); }

bool PublicKey::verifySignature(QByteArrayView message, QByteArrayView signature) const {
  return xeddsa::verify(QByteArrayView(_u.data(), 32), message, signature);
}

bool operator==(const PublicKey& a, const PublicKey& b) noexcept {
  return sodium_memcmp(a._u.data(), b._u.data(), 32) == 0;
}

// ---- PrivateKey ----

PrivateKey PrivateKey::deserialize(QByteArrayView bytes) {
  if (static_cast<std::size_t>(bytes.size()) != kEcKeyLength) {
    throwUnreadable(ErrorDetail::badKeyLength,
                    QStringLiteral("privater Schluessel hat %1 statt 32 Bytes").arg(bytes.size()));
  }
  SecretBytes k = SecretBytes::copyOf(bytes);
  clamp(k.data());
  return PrivateKey(std::move(k));
}

PrivateKey PrivateKey::generate() {
  initialize();
  SecretBytes k = randomSecret(32);
  clamp(k.data());
  return PrivateKey(std::move(k));
}

PublicKey PrivateKey::publicKey() const { return PublicKey(curve25519::x25519Base(_k.data())); }

QByteArray PrivateKey::sign(QByteArrayView message) const {
  initialize();
  for (;;) {
    SecretBytes Z = randomSource().nextSignatureRandomness();
    if (Z.size() != 64) throw StateError(QStringLiteral("Zufallsquelle lieferte keine 64 Bytes"));
    if (auto signature = trySign(_k, message, Z.data())) return *signature;
  }
}

AgreementSecret PrivateKey::agree(const PublicKey& other) const {
  initialize();
  SecretBytes shared(32);
  if (crypto_scalarmult(shared.data(), _k.data(), other.u().data()) != 0) {
    throwUnreadable(ErrorDetail::invalidKey, QStringLiteral("Schluesselvereinbarung mit einem schwachen Schluessel"));
  }
  return AgreementSecret(std::move(shared));
}

// ---- KeyPair, IdentityKeyPair ----

KeyPair KeyPair::generate() { return randomSource().nextKeyPair(); }

KeyPair KeyPair::fromPrivateKey(PrivateKey privateKey) {
  PublicKey publicKey = privateKey.publicKey();
  return KeyPair{publicKey, std::move(privateKey)};
}

SecretBytes IdentityKeyPair::serialize() const {
  proto::Writer writer;
  writer.bytes(1, publicKey().serialize());
  writer.bytes(2, privateKey().bytes());
  return writer.takeSecret();
}

IdentityKeyPair IdentityKeyPair::deserialize(QByteArrayView bytes) {
  std::optional<QByteArrayView> publicBytes, privateBytes;
  proto::Reader reader(bytes);
  proto::Field field;
  while (reader.next(field)) {
    if (field.number != 1 && field.number != 2) continue;
    if (field.type != proto::WireType::lengthDelimited) {
      throwUnreadable(ErrorDetail::badProtobuf,
                      QStringLiteral("Identitaetsschluessel: Feld %1 hat falschen Typ").arg(field.number));
    }
    (field.number == 1 ? publicBytes : privateBytes) = field.view();
  }
  if (!publicBytes || !privateBytes) {
    throwUnreadable(ErrorDetail::badProtobuf, QStringLiteral("Identitaetsschluessel unvollstaendig"));
  }
  PublicKey publicKey = PublicKey::deserialize(*publicBytes);
  PrivateKey privateKey = PrivateKey::deserialize(*privateBytes);
  if (!(privateKey.publicKey() == publicKey)) {
    throwUnreadable(ErrorDetail::invalidKey, QStringLiteral("Identitaetsschluessel passen nicht zusammen"));
  }
  return IdentityKeyPair(publicKey, std::move(privateKey));
}

// ---- XEdDSA ----

namespace xeddsa {

QByteArray sign(const PrivateKey& k, QByteArrayView message, QByteArrayView Z) {
  initialize();
  if (Z.size() != 64) throw argumentError("Z", QStringLiteral("erwartet 64 Bytes"));
  auto signature = trySign(k.bytes(), message, bytesOf(Z));
  if (!signature) throw argumentError("Z", QStringLiteral("ergibt die Nonce 0"));
  return *signature;
}

// Montgomery u to Edwards y: y = (u - 1) / (u + 1) mod p, with the sign bit on top.
std::optional<std::array<std::uint8_t, 32>> montgomeryToEdwards(QByteArrayView u, int signBit) {
  if (u.size() != 32) throw argumentError("u", QStringLiteral("erwartet 32 Bytes"));
  curve25519::Bytes32 raw;
  std::memcpy(raw.data(), u.data(), raw.size());
  std::optional<curve25519::Bytes32> y = curve25519::montgomeryToEdwards(raw);
  if (!y) return std::nullopt;  // u = p - 1 has no Edwards image
  (*y)[31] |= static_cast<std::uint8_t>((signBit & 1) << 7);
  return y;
}

bool verify(QByteArrayView u, QByteArrayView message, QByteArrayView signature) {
  return VerifyingKey(u).verify(message, signature);
}

VerifyingKey::VerifyingKey(QByteArrayView u) {
  initialize();
  // Step 4's conversion, without the sign bit, which each signature carries.
  if (u.size() == 32) _y = montgomeryToEdwards(u, 0);
}

bool VerifyingKey::verify(QByteArrayView message, QByteArrayView signature) const {
  // 1. (the key's length was checked when it was made)
  if (signature.size() != 64) return false;
  // 2. The carried sign bit, then s without it.
  std::uint8_t s2[64];
  std::memcpy(s2, signature.data(), 64);
  const int b = s2[63] >> 7;
  s2[63] &= 0x7F;
  // 3. s >= 2^253 is never produced.
  if (s2[63] & 0xE0) return false;
  // 4. u = p - 1 has no Edwards image.
  if (!_y) return false;
  std::array<std::uint8_t, 32> edPub = *_y;
  edPub[31] |= static_cast<std::uint8_t>(b << 7);
  // 5. libsodium also refuses s >= L, a small-order R and a small-order key.
  return crypto_sign_verify_detached(s2, bytesOf(message), static_cast<unsigned long long>(message.size()),
                                     edPub.data()) == 0;
}

}  // namespace xeddsa

}  // namespace kelto::signalproto
