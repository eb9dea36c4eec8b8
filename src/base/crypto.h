#pragma once

#include "base/errors.h"
#include "base/secret.h"

#include <QByteArray>
#include <QByteArrayView>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <initializer_list>

struct evp_md_ctx_st;

// Thin wrappers over OpenSSL, libsodium and libargon2: one place for every primitive.
// Outputs that are key material come back as SecretBytes.
namespace kelto::crypto {

// An AEAD tag or a MAC did not verify, or a key agreement gave a weak result.
KELTO_FAILURE_KIND(CryptoException, KeltoException);

// Hashes.
QByteArray sha256(QByteArrayView data);
QByteArray sha512(QByteArrayView data);
QByteArray ripemd160(QByteArrayView data);
QByteArray sha3_256(QByteArrayView data);
QByteArray sha3_512(QByteArrayView data);
QByteArray shake128(QByteArrayView data, std::size_t outputLength);
QByteArray shake256(QByteArrayView data, std::size_t outputLength);
// Keccak-256 with the original Keccak padding (0x01), not SHA3-256's (0x06).
QByteArray keccak256(QByteArrayView data);

// SHA-256 over data that comes in parts (a file piece by piece), on the library's
// hardware-accelerated code.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void add(QByteArrayView data);
  // The digest of everything added; the hasher starts over afterwards.
  QByteArray finish();

 private:
  evp_md_ctx_st* _ctx;
};

// MACs and key derivation.
inline constexpr std::size_t kHmacSha256Length = 32;
QByteArray hmacSha256(QByteArrayView key, QByteArrayView data);
// HMAC-SHA-256 over the parts one after another, written to `out` (32 bytes), with no
// intermediate buffer for key material.
void hmacSha256(QByteArrayView key, std::initializer_list<QByteArrayView> parts, std::uint8_t* out);
QByteArray hmacSha512(QByteArrayView key, QByteArrayView data);
// RFC 5869; an empty salt means HashLen zero bytes.
SecretBytes hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, std::size_t length);
SecretBytes pbkdf2HmacSha512(QByteArrayView password, QByteArrayView salt, std::uint32_t iterations,
                             std::size_t length);

struct Argon2Params {
  std::uint32_t iterations = 3;
  std::uint32_t memoryKiB = 65536;
  std::uint32_t parallelism = 1;
  std::size_t length = 32;
};
// Argon2id, version 0x13. The blocking form is for workers and tests; the program
// awaits the task form, which runs on the global thread pool.
SecretBytes argon2id(QByteArrayView password, QByteArrayView salt, const Argon2Params& params,
                     QByteArrayView secret = {}, QByteArrayView associatedData = {});
QCoro::Task<SecretBytes> argon2idAsync(SecretBytes password, QByteArray salt, Argon2Params params);

// AES-256-GCM with a 12-byte nonce; the output is ciphertext followed by the 16-byte tag.
QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad = {});
QByteArray aesGcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed, QByteArrayView aad = {});
// The same within the caller's buffer: sealing appends the tag (no new allocation when the
// capacity has room for 16 more bytes), opening leaves the plaintext and clears the buffer
// when the tag fails. A buffer shared with another copy is detached first.
void aesGcmSealInPlace(QByteArrayView key, QByteArrayView nonce, QByteArray& data, QByteArrayView aad = {});
void aesGcmOpenInPlace(QByteArrayView key, QByteArrayView nonce, QByteArray& data, QByteArrayView aad = {});

// AES-256-CBC over whole 16-byte blocks, no padding.
QByteArray aesCbcEncrypt(QByteArrayView key, QByteArrayView iv, QByteArrayView plaintext);
QByteArray aesCbcDecrypt(QByteArrayView key, QByteArrayView iv, QByteArrayView ciphertext);

// ChaCha20-Poly1305 (RFC 8439, 12-byte nonce); output is ciphertext followed by the tag.
QByteArray chachaSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad = {});
// The same into a buffer of the caller with room for plaintext.size() + 16 bytes, so that a
// large plaintext is not copied once more into its final place.
void chachaSealInto(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad, char* out);
QByteArray chachaOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed, QByteArrayView aad = {});

// X25519 (RFC 7748).
struct X25519KeyPair {
  SecretBytes privateKey;  // 32 bytes, clamped
  QByteArray publicKey;    // 32 bytes
};
X25519KeyPair x25519Generate();
QByteArray x25519PublicKey(QByteArrayView privateKey);
// Throws CryptoException when the result is all zeros (a low-order peer point).
SecretBytes x25519(QByteArrayView privateKey, QByteArrayView peerPublicKey);

// NIST P-256 (secp256r1). Coordinates and scalars are 32 bytes big-endian.
struct P256KeyPair {
  SecretBytes privateKey;
  QByteArray x;
  QByteArray y;
};
P256KeyPair p256Generate();
// The public point of a private scalar.
P256KeyPair p256FromPrivate(const SecretBytes& privateKey);
// ECDH: the x coordinate of privateKey * peer, 32 bytes. CryptoException when the peer
// point is not on the curve.
SecretBytes p256Ecdh(const SecretBytes& privateKey, QByteArrayView peerX, QByteArrayView peerY);
// ECDSA with SHA-256; the signature in DER form.
QByteArray p256Sign(const SecretBytes& privateKey, QByteArrayView message);
bool p256Verify(QByteArrayView x, QByteArrayView y, QByteArrayView message, QByteArrayView derSignature);

}  // namespace kelto::crypto
