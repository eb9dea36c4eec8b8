/*
 * Provides hashes, MACs, key derivation, authenticated and CBC encryption, X25519 and P-256 on top
 * of OpenSSL, libsodium and libargon2, with Keccak-256 and HKDF written out here. The public
 * functions are mostly thin: they check sizes and pass views to shared helpers, such as one seal
 * and one open routine for both AES-GCM and ChaCha20-Poly1305. Fetched algorithms are kept for the
 * process, and HMAC-SHA-256 keeps one context per thread, which must be used in the order begin,
 * update, finish. Failed OpenSSL calls mostly surface as StateError, while a failed tag or an
 * unusable key surfaces as CryptoException.
 */
#include "base/crypto.h"

#include "base/curve25519.h"

#include <qcoro/qcorofuture.h>
#include <QtConcurrent/QtConcurrentRun>

#include <argon2.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kelto::crypto {

namespace {

const unsigned char* u8(QByteArrayView v) { return reinterpret_cast<const unsigned char*>(v.data()); }
unsigned char* u8(QByteArray& v) { return reinterpret_cast<unsigned char*>(v.data()); }
// OpenSSL's one-shot calls take int lengths; larger inputs are refused, never truncated.
int len(QByteArrayView v) {
  if (v.size() > std::numeric_limits<int>::max()) {
    throw argumentError("data", QStringLiteral("zu gross fuer einen Aufruf: %1 Byte").arg(v.size()));
  }
  return static_cast<int>(v.size());
}

[[noreturn]] void opensslFailed(const char* what) {
  throw StateError(QStringLiteral("OpenSSL: %1 fehlgeschlagen").arg(QString::fromLatin1(what)));
}

// Guards the fixed-size inputs. The libraries get only a pointer for a key, nonce or point and
// read their full length from it, so a short view would be read past its end.
void requireSize(QByteArrayView v, qsizetype size, const char* argument) {
  if (v.size() != size) {
    throw argumentError(argument, QStringLiteral("muss %1 Byte lang sein, war %2").arg(size).arg(v.size()));
  }
}

// Owns the context for one operation, so that it is freed on a throw in the middle of an
// encryption as well.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Fetching an algorithm by name looks it up under a lock in OpenSSL's store, which costs more
// than hashing a short input: each digest is fetched once for the process and kept. A name that
// is not found is not kept, so that it is looked up again once a provider that has it is loaded.
const EVP_MD* gefundenesMd(const char* name) {
  static std::mutex sperre;
  // Never deleted, so the digests stay usable for code that still runs while the process exits.
  // The map owns them; callers must not free what they get. The transparent comparison lets the
  // lookup run without building a std::string.
  static auto* const gefunden = new std::map<std::string, EVP_MD*, std::less<>>();
  const std::lock_guard lock(sperre);
  // Find and insert happen under the same lock, so two threads cannot both fetch a name and leave
  // one digest without an owner.
  if (const auto it = gefunden->find(std::string_view(name)); it != gefunden->end()) return it->second;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md) gefunden->emplace(name, md);
  return md;
}

QByteArray digest(const char* name, QByteArrayView data, std::size_t xofLength = 0) {
  const EVP_MD* md = gefundenesMd(name);
  if (!md) opensslFailed(name);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // An extendable-output function has no length of its own, so the caller's xofLength sets the
  // size of the result. For the others the algorithm does, for example 32 bytes for SHA256.
  const bool xof = xofLength > 0 || (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF);
  QByteArray out(xof ? static_cast<qsizetype>(xofLength) : EVP_MD_get_size(md), Qt::Uninitialized);
  unsigned int outLen = 0;
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), static_cast<std::size_t>(data.size())) != 1) {
    opensslFailed(name);
  }
  if (xof) {
    // Such a function has to be finished through its own call, which takes the wanted length. With
    // length 0 the result stays empty.
    if (xofLength && EVP_DigestFinalXOF(ctx.get(), u8(out), xofLength) != 1) opensslFailed(name);
  } else if (EVP_DigestFinal_ex(ctx.get(), u8(out), &outLen) != 1) {
    opensslFailed(name);
  }
  return out;
}

QByteArray hmac(const char* hash, QByteArrayView key, QByteArrayView data) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(mac ? EVP_MAC_CTX_new(mac) : nullptr, EVP_MAC_CTX_free);
  // The parameter type takes a non-const pointer although the name is only read. Length 0 tells
  // OpenSSL to measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(hash), 0),
                         OSSL_PARAM_construct_end()};
  // HMAC accepts an empty key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const unsigned char* keyPtr = key.isEmpty() ? &kNoKey : u8(key);
  // 64 bytes hold a SHA-512 MAC, the longest SHA-2 output. The size is also passed as a limit to
  // the final call, and the result is cut to the length reported.
  QByteArray out(64, Qt::Uninitialized);
  std::size_t outLen = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), keyPtr, static_cast<std::size_t>(key.size()), params) != 1 ||
      EVP_MAC_update(ctx.get(), u8(data), static_cast<std::size_t>(data.size())) != 1 ||
      EVP_MAC_final(ctx.get(), u8(out), &outLen, static_cast<std::size_t>(out.size())) != 1) {
    opensslFailed("HMAC");
  }
  out.truncate(static_cast<qsizetype>(outLen));
  return out;
}

// HMAC-SHA-256 runs per message several times, so its algorithm is fetched once for the
// process and each thread keeps one context; only the key is set per call. Building a context
// costs more than the MAC of a short input.
EVP_MAC_CTX* hmacSha256Context() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  struct Holder {
    EVP_MAC_CTX* ctx = nullptr;
    ~Holder() { EVP_MAC_CTX_free(ctx); }
  };
  // One context per thread means no lock, but also only one MAC at a time on a thread: beginning
  // another one replaces the key and drops the data fed so far.
  thread_local Holder holder;
  if (!holder.ctx) {
    if (!mac) opensslFailed("HMAC fetch");
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // The digest is chosen once here. Later inits pass no parameters and so keep it.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      opensslFailed("HMAC context");
    }
    // Stored only when fully set up. After a failure the holder stays empty, and the next call on
    // this thread tries again.
    holder.ctx = ctx;
  }
  return holder.ctx;
}

// Sets a new key on the thread's context (an empty key is allowed).
void hmacSha256Begin(EVP_MAC_CTX* ctx, QByteArrayView key) {
  static const unsigned char kNoKey = 0;
  // A null key pointer would mean "keep the previous key" to OpenSSL, so an empty key is passed as
  // a valid pointer with length 0. Otherwise the MAC would run under whatever key was set last on
  // this thread.
  if (EVP_MAC_init(ctx, key.isEmpty() ? &kNoKey : u8(key), static_cast<std::size_t>(key.size()), nullptr) != 1) {
    opensslFailed("HMAC init");
  }
}

// Starts another MAC under the key of the last begin.
void hmacSha256Restart(EVP_MAC_CTX* ctx) {
  // The null key is deliberate here: it clears the data but keeps the key, which saves setting the
  // key up again for each HKDF block.
  if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) opensslFailed("HMAC init");
}

void hmacSha256Update(EVP_MAC_CTX* ctx, QByteArrayView data) {
  if (!data.isEmpty() && EVP_MAC_update(ctx, u8(data), static_cast<std::size_t>(data.size())) != 1) {
    opensslFailed("HMAC");
  }
}

void hmacSha256Finish(EVP_MAC_CTX* ctx, std::uint8_t* out) {
  std::size_t outLen = 0;
  // Writes exactly kHmacSha256Length bytes, for which `out` must have room. A different reported
  // length counts as a failure.
  if (EVP_MAC_final(ctx, out, &outLen, kHmacSha256Length) != 1 || outLen != kHmacSha256Length) {
    opensslFailed("HMAC final");
  }
}

// Sets `c` up to seal or open with a 32-byte key and a 12-byte nonce, and feeds it `aad`.
void aeadStart(CipherCtx& c, bool seal, const EVP_CIPHER* cipher, QByteArrayView key, QByteArrayView nonce,
               QByteArrayView aad) {
  // Both sizes are checked before OpenSSL sees the pointers, as it would read 32 and 12 bytes
  // whatever the views hold.
  requireSize(key, 32, "key");
  requireSize(nonce, 12, "nonce");
  const int richtung = seal ? 1 : 0;
  // Done in three steps because the nonce length belongs to the chosen cipher and must be set
  // before the nonce: first the cipher, then the length, then key and nonce.
  if (EVP_CipherInit_ex(c.ctx, cipher, nullptr, nullptr, nullptr, richtung) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(c.ctx, nullptr, nullptr, u8(key), u8(nonce), richtung) != 1) {
    opensslFailed("AEAD init");
  }
  int n = 0;
  // A null output pointer marks the input as associated data, which is authenticated but not
  // encrypted. It has to be fed before any text.
  if (!aad.isEmpty() && EVP_CipherUpdate(c.ctx, nullptr, &n, u8(aad), len(aad)) != 1) opensslFailed("AEAD aad");
}

// Writes ciphertext and tag to `out`, which has room for plaintext.size() + 16 bytes.
void aeadSealInto(const EVP_CIPHER* cipher, QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                  QByteArrayView aad, char* out) {
  CipherCtx c;
  aeadStart(c, true, cipher, key, nonce, aad);
  auto* ziel = reinterpret_cast<unsigned char*>(out);
  int n = 0;
  int total = 0;
  if (!plaintext.isEmpty() && EVP_EncryptUpdate(c.ctx, ziel, &n, u8(plaintext), len(plaintext)) != 1) {
    opensslFailed("AEAD");
  }
  total = plaintext.isEmpty() ? 0 : n;
  // Adds no ciphertext in these modes, but completes the tag, which can be read only afterwards.
  if (EVP_EncryptFinal_ex(c.ctx, ziel + total, &n) != 1) opensslFailed("AEAD final");
  total += n;
  // The tag goes directly behind the ciphertext: 5 bytes of plaintext fill 21 bytes of `out`.
  // aeadOpenInto expects this layout.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, 16, ziel + total) != 1) opensslFailed("AEAD tag");
}

QByteArray aeadSeal(const EVP_CIPHER* cipher, QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                    QByteArrayView aad) {
  QByteArray out(plaintext.size() + 16, Qt::Uninitialized);
  aeadSealInto(cipher, key, nonce, plaintext, aad, out.data());
  return out;
}

// Opens `sealed` into `out`, which has room for sealed.size() - 16 bytes and may be
// sealed.data() itself. On a failed tag the bytes written to `out` are wiped.
void aeadOpenInto(const EVP_CIPHER* cipher, QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed,
                  QByteArrayView aad, char* out) {
  CipherCtx c;
  aeadStart(c, false, cipher, key, nonce, aad);
  // Anything under 16 bytes cannot hold a tag. The test also keeps the subtraction in the next
  // line from going negative. Exactly 16 bytes is valid and means an empty plaintext.
  if (sealed.size() < 16) throw CryptoException(QStringLiteral("Chiffrat zu kurz"));
  const QByteArrayView body = sealed.first(sealed.size() - 16);
  // Copied first: opening in place overwrites nothing past the body, but the tag must not
  // depend on that.
  unsigned char tag[16];
  std::memcpy(tag, sealed.constData() + body.size(), 16);
  auto* ziel = reinterpret_cast<unsigned char*>(out);
  int n = 0;
  int total = 0;
  if (!body.isEmpty() && EVP_DecryptUpdate(c.ctx, ziel, &n, u8(body), len(body)) != 1) opensslFailed("AEAD");
  total = body.isEmpty() ? 0 : n;
  // The expected tag must be in place before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) opensslFailed("AEAD tag");
  // The update above has already written plaintext to `out` before anything was authenticated.
  // Only success here makes it valid, so on a mismatch it is wiped before the exception leaves.
  if (EVP_DecryptFinal_ex(c.ctx, ziel + total, &n) != 1) {
    OPENSSL_cleanse(out, static_cast<std::size_t>(body.size()));
    throw CryptoException(QStringLiteral("Authentifizierung fehlgeschlagen"));
  }
}

QByteArray aeadOpen(const EVP_CIPHER* cipher, QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed,
                    QByteArrayView aad) {
  // Clamped at 0 because the size is computed before aeadOpenInto rejects input shorter than a
  // tag.
  QByteArray out(std::max<qsizetype>(sealed.size() - 16, 0), Qt::Uninitialized);
  aeadOpenInto(cipher, key, nonce, sealed, aad, out.data());
  return out;
}

QByteArray cbc(bool encrypt, QByteArrayView key, QByteArrayView iv, QByteArrayView input) {
  requireSize(key, 32, "key");
  requireSize(iv, 16, "iv");
  // Padding is switched off below, so the caller must bring whole blocks and take care of any
  // padding. Output and input therefore have the same length, and empty input gives empty output.
  if (input.size() % 16 != 0) {
    throw argumentError("data", QStringLiteral("Laenge %1 ist kein Vielfaches von 16").arg(input.size()));
  }
  // Fetched once for the process: the implicit fetch behind EVP_aes_256_cbc() runs on every
  // initialisation.
  static EVP_CIPHER* const aesCbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (!aesCbc) opensslFailed("AES-CBC fetch");
  CipherCtx c;
  QByteArray out(input.size(), Qt::Uninitialized);
  int n = 0;
  if (!c.ctx || EVP_CipherInit_ex2(c.ctx, aesCbc, u8(key), u8(iv), encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1) {
    opensslFailed("AES-CBC init");
  }
  if (!input.isEmpty() && EVP_CipherUpdate(c.ctx, u8(out), &n, u8(input), len(input)) != 1) opensslFailed("AES-CBC");
  int tail = 0;
  // Without padding there is no held-back block to write. The call still reports an error if the
  // input had not ended on a block boundary.
  if (EVP_CipherFinal_ex(c.ctx, u8(out) + n, &tail) != 1) opensslFailed("AES-CBC final");
  return out;
}

// Keccak-f[1600] (FIPS 202, section 3.3), used by keccak256 below.
void keccakF1600(std::uint64_t a[25]) {
  static constexpr std::uint64_t kRoundConstants[24] = {
      0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
      0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
      0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
      0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
      0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
  static constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                   25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};
  // A shift of a 64-bit value by 64 is undefined in C++, and lane 0 has the rotation 0, so that
  // case returns the value as it is.
  auto rotl = [](std::uint64_t v, int s) { return s == 0 ? v : (v << s) | (v >> (64 - s)); };
  for (std::uint64_t rc : kRoundConstants) {
    // Column parities: lane (x, y) is a[x + 5 * y], so each c[x] covers five lanes. All of them,
    // and the d values, must be ready before the first lane is changed.
    std::uint64_t c[5];
    std::uint64_t d[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];  // theta
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; ++i) a[i] ^= d[i % 5];
    // A second array is needed because every lane moves to another's place and chi then reads
    // neighbours in their old state. For example x = 1, y = 0 goes to index 0 + 5 * 2 = 10,
    // rotated by 1.
    std::uint64_t b[25];
    for (int x = 0; x < 5; ++x) {  // rho and pi
      for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], kRho[x + 5 * y]);
    }
    for (int y = 0; y < 5; ++y) {  // chi
      for (int x = 0; x < 5; ++x) a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    }
    a[0] ^= rc;  // iota
  }
}

}  // namespace

QByteArray sha256(QByteArrayView data) { return digest("SHA256", data); }

Sha256Hasher::Sha256Hasher() : _ctx(EVP_MD_CTX_new()) {
  if (!_ctx || EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here. Freeing
    // null is allowed, which covers a failed allocation.
    EVP_MD_CTX_free(_ctx);
    opensslFailed("SHA256");
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(_ctx); }

void Sha256Hasher::add(QByteArrayView data) {
  if (!data.isEmpty() && EVP_DigestUpdate(_ctx, data.data(), static_cast<std::size_t>(data.size())) != 1) {
    opensslFailed("SHA256");
  }
}

// Returns the hash of everything added since the last start and initialises the context again, so
// the same object can go on with a new message.
QByteArray Sha256Hasher::finish() {
  QByteArray out(32, Qt::Uninitialized);
  unsigned int outLen = 0;
  if (EVP_DigestFinal_ex(_ctx, u8(out), &outLen) != 1 || outLen != 32 ||
      EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr) != 1) {
    opensslFailed("SHA256");
  }
  return out;
}
QByteArray sha512(QByteArrayView data) { return digest("SHA512", data); }
QByteArray sha3_256(QByteArrayView data) { return digest("SHA3-256", data); }
QByteArray sha3_512(QByteArrayView data) { return digest("SHA3-512", data); }
// Length 0 is answered here with an empty array, without a digest lookup.
QByteArray shake128(QByteArrayView data, std::size_t n) { return n ? digest("SHAKE128", data, n) : QByteArray(); }
QByteArray shake256(QByteArrayView data, std::size_t n) { return n ? digest("SHAKE256", data, n) : QByteArray(); }

QByteArray ripemd160(QByteArrayView data) {
  // OpenSSL 3 keeps RIPEMD-160 in the default provider from 3.0.7 on; older builds
  // have it only in the legacy provider.
  if (!gefundenesMd("RIPEMD160")) {
    // Static, so the provider is loaded at most once and stays loaded, as the digest kept by
    // gefundenesMd depends on it. The lookup in digest below then tries the name again.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    (void)legacy;
  }
  return digest("RIPEMD160", data);
}

QByteArray keccak256(QByteArrayView data) {
  constexpr std::size_t kRate = 136;  // (1600 - 2 * 256) / 8
  std::uint64_t state[25] = {};
  // XORs one block into the first 136 / 8 = 17 lanes and permutes the state. Lanes are
  // little-endian, so the bytes are joined from the highest index down, independent of the
  // machine's byte order.
  auto absorb = [&](const unsigned char* block) {
    for (std::size_t i = 0; i < kRate / 8; ++i) {
      std::uint64_t lane = 0;
      for (int b = 7; b >= 0; --b) lane = (lane << 8) | block[i * 8 + static_cast<std::size_t>(b)];
      state[i] ^= lane;
    }
    keccakF1600(state);
  };
  const auto* p = u8(data);
  std::size_t left = static_cast<std::size_t>(data.size());
  for (; left >= kRate; left -= kRate, p += kRate) absorb(p);
  // One last block is absorbed in every case, even for empty input or an exact multiple of 136,
  // since the padding needs room. `left` is below 136 here, so last[left] is inside the array.
  unsigned char last[kRate] = {};
  if (left > 0) std::memcpy(last, p, left);  // p may be null for empty input
  last[left] ^= 0x01;                        // original Keccak padding
  // XOR rather than assignment matters when 135 bytes are left: both marks fall on the same byte
  // and must combine to 0x81.
  last[kRate - 1] ^= 0x80;
  absorb(last);
  QByteArray out(32, Qt::Uninitialized);
  // 32 bytes are fewer than the rate, so one read of the state is enough. Byte i comes from lane i
  // / 8, lowest byte first: byte 9 is bits 8 to 15 of state[1].
  for (int i = 0; i < 32; ++i) out[i] = static_cast<char>(state[i / 8] >> (8 * (i % 8)));
  return out;
}

QByteArray hmacSha256(QByteArrayView key, QByteArrayView data) {
  QByteArray out(static_cast<qsizetype>(kHmacSha256Length), Qt::Uninitialized);
  hmacSha256(key, {data}, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}
// Goes through the general helper, which sets up a new context for each call; the kept thread
// context is bound to SHA-256.
QByteArray hmacSha512(QByteArrayView key, QByteArrayView data) { return hmac("SHA512", key, data); }

// Gives the MAC of the parts joined together, without copying them into one buffer. Part
// boundaries leave no trace: "ab" and "c" give the same MAC as "a" and "bc". `out` needs room for
// kHmacSha256Length bytes.
void hmacSha256(QByteArrayView key, std::initializer_list<QByteArrayView> parts, std::uint8_t* out) {
  EVP_MAC_CTX* ctx = hmacSha256Context();
  hmacSha256Begin(ctx, key);
  for (QByteArrayView part : parts) hmacSha256Update(ctx, part);
  hmacSha256Finish(ctx, out);
}

SecretBytes hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, std::size_t length) {
  // The block counter is a single byte that starts at 1, so at most 255 blocks of 32 bytes can be
  // derived.
  if (length == 0 || length > 255 * kHmacSha256Length) {
    throw argumentError("length", QStringLiteral("ausserhalb 1..8160"));
  }
  // Written out over the kept HMAC context: OpenSSL's HKDF builds a new HMAC context on every
  // call, which costs more than the few blocks derived here.
  static constexpr std::uint8_t kZeroSalt[kHmacSha256Length] = {};
  EVP_MAC_CTX* ctx = hmacSha256Context();
  SecretBytes prk(kHmacSha256Length);
  // Extract step: the salt is the HMAC key and the input keying material is the data. HKDF defines
  // a missing salt as a full block of zeros.
  hmacSha256Begin(ctx, salt.isEmpty() ? QByteArrayView(kZeroSalt, sizeof kZeroSalt) : salt);
  hmacSha256Update(ctx, ikm);
  hmacSha256Finish(ctx, prk.data());

  SecretBytes out(length);
  SecretBytes block(kHmacSha256Length);
  // Expand step: the same thread context is keyed anew with the extracted key. This has to follow
  // the finish above, since it discards the MAC in progress.
  hmacSha256Begin(ctx, prk.view());
  std::size_t done = 0;
  // The length limit ends the loop after block 255 at the latest, so a wrapped counter is never
  // hashed.
  for (std::uint8_t counter = 1; done < length; ++counter) {
    // Each block covers the previous block, then info, then the counter. The first has no
    // predecessor, and its MAC was already started by the begin above, so it needs no restart.
    if (counter > 1) {
      hmacSha256Restart(ctx);
      hmacSha256Update(ctx, block.view());
    }
    hmacSha256Update(ctx, info);
    const char c = static_cast<char>(counter);
    hmacSha256Update(ctx, QByteArrayView(&c, 1));
    hmacSha256Finish(ctx, block.data());
    // The last block may be used in part: for 42 bytes the first round copies 32 and the second
    // 10.
    const std::size_t take = std::min(kHmacSha256Length, length - done);
    std::memcpy(out.data() + done, block.data(), take);
    done += take;
  }
  return out;
}

SecretBytes pbkdf2HmacSha512(QByteArrayView password, QByteArrayView salt, std::uint32_t iterations,
                             std::size_t length) {
  if (iterations == 0) throw argumentError("iterations", QStringLiteral("muss mindestens 1 sein"));
  constexpr auto kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  // OpenSSL takes the iteration count and output length as int, so both are checked before the
  // casts below. Password and salt lengths go through len() for the same reason.
  if (iterations > kIntMax) throw argumentError("iterations", QStringLiteral("zu gross"));
  if (length > kIntMax) throw argumentError("length", QStringLiteral("zu gross"));
  SecretBytes out(length);
  if (PKCS5_PBKDF2_HMAC(password.data(), len(password), u8(salt), len(salt), static_cast<int>(iterations), EVP_sha512(),
                        static_cast<int>(length), out.data()) != 1) {
    opensslFailed("PBKDF2");
  }
  return out;
}

namespace {

// Argon2id's working memory comes straight from the kernel and goes back to it after each
// derivation. Taken from malloc, the 19 MiB of a check stayed behind in the worker
// thread's arena, and every thread that ran one kept its own.
int holeArbeitsspeicher(std::uint8_t** speicher, std::size_t groesse) {
  void* p = ::mmap(nullptr, groesse, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not null, so a null test would miss it. The
  // error code makes argon2 stop and return it to argon2id.
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *speicher = static_cast<std::uint8_t*>(p);
  return ARGON2_OK;
}

// libargon2 has wiped the memory before it hands it back.
void gibArbeitsspeicher(std::uint8_t* speicher, std::size_t groesse) {
  // munmap needs the same size that was mapped; argon2 passes it back along with the pointer.
  if (speicher) ::munmap(speicher, groesse);
}

}  // namespace

SecretBytes argon2id(QByteArrayView password, QByteArrayView salt, const Argon2Params& p, QByteArrayView secret,
                     QByteArrayView associatedData) {
  // argon2 holds the output length in 32 bits. Checking before the allocation keeps the cast below
  // from cutting the length and filling only part of `out`.
  if (p.length > std::numeric_limits<std::uint32_t>::max()) throw argumentError("length", QStringLiteral("zu gross"));
  SecretBytes out(p.length);
  SecretBytes pwd = SecretBytes::copyOf(password);  // argon2 may clear the password it is given
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(p.length);
  ctx.pwd = pwd.data();
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  // The context's fields are not const, hence the casts. Salt, secret and associated data point
  // straight into the caller's bytes, which must stay valid until argon2_ctx returns.
  ctx.salt = const_cast<std::uint8_t*>(u8(salt));
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = const_cast<std::uint8_t*>(u8(secret));
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = const_cast<std::uint8_t*>(u8(associatedData));
  ctx.adlen = static_cast<std::uint32_t>(associatedData.size());
  ctx.t_cost = p.iterations;
  ctx.m_cost = p.memoryKiB;
  // The number of lanes is part of the algorithm and changes the result, while the number of
  // threads only decides how many lanes are computed at once. Stored hashes therefore depend on
  // p.parallelism.
  ctx.lanes = p.parallelism;
  ctx.threads = p.parallelism;
  ctx.version = ARGON2_VERSION_13;
  // The default flags ask for no clearing of password or secret, which matters for `secret`, as it
  // is not a copy.
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ctx.allocate_cbk = holeArbeitsspeicher;
  ctx.free_cbk = gibArbeitsspeicher;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  // Limits on salt length, memory, iterations and lanes are not checked above; argon2 tests them
  // itself, and its error text is passed on.
  if (rc != ARGON2_OK) {
    throw ArgumentError(QStringLiteral("Argon2id: ") + QString::fromLatin1(argon2_error_message(rc)));
  }
  return out;
}

// Takes its arguments by value because the coroutine can still be suspended after the caller's own
// objects are gone.
QCoro::Task<SecretBytes> argon2idAsync(SecretBytes password, QByteArray salt, Argon2Params params) {
  // QFuture needs a copyable result; the secret travels in a shared holder.
  auto pwd = std::make_shared<SecretBytes>(std::move(password));
  // Runs the derivation on a thread of Qt's global pool, so the awaiting thread is not blocked.
  // The lambda holds its own reference to the password and its own salt and parameters, so they
  // last as long as the work does. No secret or associated data is passed on.
  auto future = QtConcurrent::run(
      [pwd, salt, params] { return std::make_shared<SecretBytes>(argon2id(pwd->view(), salt, params)); });
  std::shared_ptr<SecretBytes> result = co_await future;
  co_return std::move(*result);
}

QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad) {
  return aeadSeal(EVP_aes_256_gcm(), key, nonce, plaintext, aad);
}
QByteArray aesGcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed, QByteArrayView aad) {
  return aeadOpen(EVP_aes_256_gcm(), key, nonce, sealed, aad);
}
void aesGcmSealInPlace(QByteArrayView key, QByteArrayView nonce, QByteArray& data, QByteArrayView aad) {
  const qsizetype n = data.size();
  // Grows the buffer for the tag before any view of it is made, because resizing may move the
  // bytes. The old length n then marks where the plaintext ends.
  data.resize(n + 16);
  try {
    aeadSealInto(EVP_aes_256_gcm(), key, nonce, QByteArrayView(data.constData(), n), aad, data.data());
  } catch (...) {
    // Takes the room for the tag off again, so that after a failure the array has the length it
    // came with.
    data.truncate(n);
    throw;
  }
}
void aesGcmOpenInPlace(QByteArrayView key, QByteArrayView nonce, QByteArray& data, QByteArrayView aad) {
  try {
    // Source and target are the same buffer, which works because the plaintext has the length of
    // the ciphertext and each byte replaces its own.
    aeadOpenInto(EVP_aes_256_gcm(), key, nonce, data, aad, data.data());
  } catch (const CryptoException&) {
    // Whatever was opened before the tag failed is gone already; the rest is ciphertext.
    data.clear();
    throw;
  }
  // Cuts off the tag left behind the plaintext. Input shorter than 16 bytes has already thrown, so
  // the new length is not negative.
  data.truncate(data.size() - 16);
}
QByteArray chachaSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad) {
  return aeadSeal(EVP_chacha20_poly1305(), key, nonce, plaintext, aad);
}
void chachaSealInto(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad, char* out) {
  aeadSealInto(EVP_chacha20_poly1305(), key, nonce, plaintext, aad, out);
}
QByteArray chachaOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed, QByteArrayView aad) {
  return aeadOpen(EVP_chacha20_poly1305(), key, nonce, sealed, aad);
}

QByteArray aesCbcEncrypt(QByteArrayView key, QByteArrayView iv, QByteArrayView plaintext) {
  return cbc(true, key, iv, plaintext);
}
QByteArray aesCbcDecrypt(QByteArrayView key, QByteArrayView iv, QByteArrayView ciphertext) {
  return cbc(false, key, iv, ciphertext);
}

X25519KeyPair x25519Generate() {
  X25519KeyPair pair{randomSecret(32), {}};
  // Clamps the random bytes to the form X25519 uses: the low three bits are cleared, the top bit
  // is cleared and the one below it is set. A first byte of 0xFF becomes 0xF8, and a last byte of
  // 0x00 becomes 0x40. It happens before the public key is computed, so both halves belong to the
  // same stored bytes.
  pair.privateKey[0] &= 0xF8;
  pair.privateKey[31] &= 0x7F;
  pair.privateKey[31] |= 0x40;
  pair.publicKey = x25519PublicKey(pair.privateKey.view());
  return pair;
}

QByteArray x25519PublicKey(QByteArrayView privateKey) {
  requireSize(privateKey, 32, "privateKey");
  const curve25519::Bytes32 u = curve25519::x25519Base(u8(privateKey));
  return QByteArray(reinterpret_cast<const char*>(u.data()), static_cast<qsizetype>(u.size()));
}

SecretBytes x25519(QByteArrayView privateKey, QByteArrayView peerPublicKey) {
  requireSize(privateKey, 32, "privateKey");
  requireSize(peerPublicKey, 32, "peerPublicKey");
  ensureSodium();
  SecretBytes out(32);
  // libsodium returns non-zero when the shared value is all zeros, which happens for peer points
  // of small order. Such a result would not depend on the private key, so it is refused.
  if (crypto_scalarmult(out.data(), u8(privateKey), u8(peerPublicKey)) != 0) {
    throw CryptoException(QStringLiteral("X25519 ergab einen schwachen Schluessel"));
  }
  return out;
}

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

QByteArray uncompressed(QByteArrayView x, QByteArrayView y) {
  requireSize(x, 32, "x");
  requireSize(y, 32, "y");
  // The standard uncompressed encoding: the byte 4, then x, then y, 65 bytes in all. The size
  // checks above are needed because the encoding has no lengths of its own.
  return QByteArray(1, '\x04') + x.toByteArray() + y.toByteArray();
}

// A P-256 key from its parts: the public point alone, or with the private scalar.
PkeyPtr p256Key(const QByteArray& publicPoint, const SecretBytes* privateKey) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bldHolder(bld, OSSL_PARAM_BLD_free);
  BnPtr priv(nullptr, BN_clear_free);
  // Only filled when a private scalar is given. BN_clear_free as the deleter wipes the number when
  // it is released.
  if (privateKey) priv.reset(BN_bin2bn(privateKey->data(), static_cast<int>(privateKey->size()), nullptr));
  // "prime256v1" is OpenSSL's name for P-256. The builder keeps a reference to pushed big numbers
  // and strings instead of a copy, so they must live until OSSL_PARAM_BLD_to_param has run.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, publicPoint.constData(),
                                       static_cast<std::size_t>(publicPoint.size())) != 1 ||
      (privateKey && (!priv || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1))) {
    opensslFailed("P-256 Parameter");
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld), OSSL_PARAM_free);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) opensslFailed("P-256 Schluessel");
  // A point that cannot be decoded fails here. That depends on the input, so it is reported as
  // CryptoException, unlike the setup failures above.
  if (EVP_PKEY_fromdata(ctx.get(), &key, privateKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    throw CryptoException(QStringLiteral("P-256: Punkt nicht auf der Kurve"));
  }
  // Takes ownership before the check, so that the key is freed if the check throws.
  PkeyPtr holder(key, EVP_PKEY_free);
  // fromdata decodes the point; the check below also rejects points off the curve.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    throw CryptoException(QStringLiteral("P-256: Punkt nicht auf der Kurve"));
  }
  return holder;
}

}  // namespace

P256KeyPair p256FromPrivate(const SecretBytes& privateKey) {
  if (privateKey.size() != 32) throw argumentError("privateKey", QStringLiteral("muss 32 Byte lang sein"));
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            EC_GROUP_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
  BnPtr priv(BN_bin2bn(privateKey.data(), 32, nullptr), BN_clear_free);
  BnPtr x(BN_new(), BN_clear_free);
  BnPtr y(BN_new(), BN_clear_free);
  // The null tests come first because the later calls use those objects. A scalar must lie between
  // 1 and the group order minus 1: zero would give the point at infinity, which has no x and y.
  // The multiplication takes the scalar times the curve's base point, which is the public key.
  if (!group || !point || !priv || !x || !y || BN_is_zero(priv.get()) ||
      BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0 ||
      EC_POINT_mul(group.get(), point.get(), priv.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), y.get(), nullptr) != 1) {
    throw CryptoException(QStringLiteral("P-256: kein gueltiger privater Schluessel"));
  }
  P256KeyPair pair{privateKey.clone(), QByteArray(32, '\0'), QByteArray(32, '\0')};
  // Pads with leading zeros to 32 bytes. A coordinate with a zero top byte would otherwise come
  // out shorter and fail the size check in uncompressed().
  BN_bn2binpad(x.get(), reinterpret_cast<unsigned char*>(pair.x.data()), 32);
  BN_bn2binpad(y.get(), reinterpret_cast<unsigned char*>(pair.y.data()), 32);
  return pair;
}

P256KeyPair p256Generate() {
  for (;;) {
    SecretBytes candidate = randomSecret(32);
    try {
      return p256FromPrivate(candidate);
    } catch (const CryptoException&) {
      // Zero or not below the group order: draw again (probability about 2^-32).
    }
  }
}

SecretBytes p256Ecdh(const SecretBytes& privateKey, QByteArrayView peerX, QByteArrayView peerY) {
  // Derives the public point from the private key, as p256Key needs both, and rejects an invalid
  // scalar on the way.
  const P256KeyPair own = p256FromPrivate(privateKey);
  PkeyPtr mine = p256Key(uncompressed(own.x, own.y), &privateKey);
  // Building the peer's key also checks that the point is on the curve, so derivation starts only
  // with a valid one.
  PkeyPtr peer = p256Key(uncompressed(peerX, peerY), nullptr);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr), EVP_PKEY_CTX_free);
  std::size_t length = 0;
  // The call with a null buffer only asks for the length. Anything but 32 is refused, since the
  // output buffer has that fixed size.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length != 32) {
    opensslFailed("P-256 ECDH");
  }
  SecretBytes out(32);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != 32) opensslFailed("P-256 ECDH");
  // This is the raw x coordinate of the shared point, with no hash or key derivation applied.
  return out;
}

QByteArray p256Sign(const SecretBytes& privateKey, QByteArrayView message) {
  const P256KeyPair own = p256FromPrivate(privateKey);
  PkeyPtr key = p256Key(uncompressed(own.x, own.y), &privateKey);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  // The first EVP_DigestSign has no buffer and reports an upper bound for the signature's size.
  // The message is hashed with SHA-256 as part of signing.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, u8(message), static_cast<std::size_t>(message.size())) != 1) {
    opensslFailed("ECDSA");
  }
  QByteArray signature(static_cast<qsizetype>(length), Qt::Uninitialized);
  if (EVP_DigestSign(ctx.get(), u8(signature), &length, u8(message), static_cast<std::size_t>(message.size())) != 1) {
    opensslFailed("ECDSA");
  }
  // A DER signature varies in length with the values inside it, so the array is cut from the upper
  // bound to what was written.
  signature.truncate(static_cast<qsizetype>(length));
  return signature;
}

bool p256Verify(QByteArrayView x, QByteArrayView y, QByteArrayView message, QByteArrayView derSignature) {
  PkeyPtr key(nullptr, EVP_PKEY_free);
  // A KeltoException while the key is built counts as a signature that does not hold, so callers
  // can pass coordinates from a peer and look only at the result.
  try {
    key = p256Key(uncompressed(x, y), nullptr);
  } catch (const KeltoException&) {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1) {
    opensslFailed("ECDSA");
  }
  // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for a malformed
  // signature. Comparing with 1 turns the last two into false, where a plain conversion to bool
  // would accept the negative one.
  return EVP_DigestVerify(ctx.get(), u8(derSignature), static_cast<std::size_t>(derSignature.size()), u8(message),
                          static_cast<std::size_t>(message.size())) == 1;
}

}  // namespace kelto::crypto
