/*
 * Implements ML-KEM-1024 key generation, encapsulation and decapsulation on polynomials mod 3329,
 * with OpenSSL supplying the SHA-3 family hashes. The public functions check type byte and length,
 * then pass raw pointers to the Internal functions, which rely on those lengths. These derive
 * seeds by hashing and call the K-PKE layer, which samples, transforms and packs polynomials.
 * Decapsulation decrypts and then encrypts again, so pkeEncrypt must stay deterministic in its
 * inputs. Shared state is limited to lazily built tables and hash handles. Coefficients stay below
 * q between steps, because the single-subtraction reductions depend on it.
 */
#include "signal/mlkem.h"

#include "signal/mlkem_internal.h"
#include "signal/random_source.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

namespace kelto::signalproto::kem {

using namespace detail;

// Both key classes befriend this struct, which lends their private constructors to the free
// functions below. It has to stay outside the unnamed namespace, where it would be a different
// type from the befriended one. Nothing is checked here, so callers must pass raw bytes of the
// right length, without a type byte.
struct Access {
  static PublicKey publicKey(QByteArray ek) { return PublicKey(std::move(ek)); }
  static SecretKey secretKey(SecretBytes dk) { return SecretKey(std::move(dk)); }
};

namespace {

// Sizes the PRF output at 64 * 2 = 128 bytes per polynomial. samplePolyCbd2 is written for the
// value 2, so the constant cannot be changed alone.
constexpr int eta1 = 2;
// Bits kept per coefficient of u and v: 4 * 32 * 11 = 1408 bytes plus 32 * 5 = 160 bytes give the
// 1568 bytes of c.
constexpr int du = 11;
constexpr int dv = 5;
constexpr std::size_t kPolyBytes = 384;               // ByteEncode_12 of one polynomial
// Also the offset of ρ within ek and of ek within dk, since t̂ and ŝ both take four packed
// polynomials.
constexpr std::size_t kDkPkeLength = kPolyBytes * k;  // 1536
constexpr std::size_t kC1Length = 32 * du * k;        // 1408

// ---- Hash functions (FIPS 203, 4.1) ----

struct Part {
  // Borrowed, not owned: the bytes must outlive the digest call.
  const std::uint8_t* data;
  std::size_t size;
};

// The callers keep the handle in a function-local static, so the fetch cost is paid once per hash
// function and the reference is held for the life of the process.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) throw StateError(QStringLiteral("Hashfunktion %1 fehlt").arg(QString::fromLatin1(name)));
  return md;
}

// Hashes the concatenation of the parts into out. For a fixed-length hash, length is not
// consulted, so out must have room for the full digest; with xof set, exactly length bytes are
// written.
void digest(const EVP_MD* md, bool xof, std::initializer_list<Part> parts, std::uint8_t* out, std::size_t length) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::bad_alloc();
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  // After a failure the && chain skips the remaining calls but still reaches the free below, so
  // the context is released before the throw.
  for (const Part& part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data, part.size) == 1;
  if (xof) {
    ok = ok && EVP_DigestFinalXOF(ctx, out, length) == 1;
  } else {
    ok = ok && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  }
  EVP_MD_CTX_free(ctx);  // the providers cleanse their state
  if (!ok) throw StateError(QStringLiteral("Hashfunktion fehlgeschlagen"));
}

// H = SHA3-256.
void H(std::initializer_list<Part> parts, std::uint8_t out[32]) {
  // Initialisation of a local static is thread-safe in C++, and if fetched throws, the next call
  // tries again. The same holds for the other hash wrappers.
  static const EVP_MD* md = fetched("SHA3-256");
  digest(md, false, parts, out, 32);
}

// G = SHA3-512, split into two 32-byte halves by the caller.
void G(std::initializer_list<Part> parts, std::uint8_t out[64]) {
  static const EVP_MD* md = fetched("SHA3-512");
  digest(md, false, parts, out, 64);
}

// J = SHAKE256, 32 bytes.
void J(std::initializer_list<Part> parts, std::uint8_t out[32]) {
  static const EVP_MD* md = fetched("SHAKE256");
  digest(md, true, parts, out, 32);
}

// PRF_eta(s, b) = SHAKE256(s || b), 64·eta bytes.
void PRF(const std::uint8_t s[32], std::uint8_t b, std::uint8_t out[64 * eta1]) {
  static const EVP_MD* md = fetched("SHAKE256");
  digest(md, true, {{s, 32}, {&b, 1}}, out, 64 * eta1);
}

// Starts from the input each time, so a longer request returns the shorter output as its prefix.
// sampleNtt depends on this when it retries.
void XOF(const std::uint8_t* in, std::size_t inLength, std::uint8_t* out, std::size_t length) {
  static const EVP_MD* md = fetched("SHAKE128");
  digest(md, true, {{in, inLength}}, out, length);
}

// ---- Arithmetic mod q ----

// A value below 2q, reduced without a branch.
inline std::uint16_t reduceOnce(std::uint32_t r) {
  // The comparison becomes a mask of all ones or all zeros: r = 5000 loses 3329 and gives 1671,
  // while r = 3000 loses 0. From 2q upwards one subtraction would leave a value that is still too
  // large.
  r -= q & (0u - static_cast<std::uint32_t>(r >= q));
  return static_cast<std::uint16_t>(r);
}

// Mirrors the low seven bits, so 1 becomes 64 and 6 (0000110) becomes 48 (0110000). The tables use
// it to match the order in which the transforms consume their factors.
int bitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

std::uint32_t powModQ(std::uint32_t base, int exponent) {  // tables only: public values
  std::uint32_t result = 1;
  for (int e = 0; e < exponent; ++e) result = result * base % q;
  return result;
}

using PolyVec = std::array<Poly, k>;
using Matrix = std::array<PolyVec, k>;

// Both inputs are below q, so the sum is at most 6656 and fits reduceOnce.
void add(Poly& f, const Poly& g) {
  for (int i = 0; i < n; ++i) f.c[i] = reduceOnce(std::uint32_t{f.c[i]} + g.c[i]);
}

// FIPS 203, Algorithm 12 (BaseCaseMultiply) within Algorithm 11 (MultiplyNTTs); h += f·g.
void multiplyNttsAdd(Poly& h, const Poly& f, const Poly& g) {
  // The transform stops at pairs of coefficients, so each pair is a polynomial a0 + a1·X,
  // multiplied modulo X² − gamma[i].
  const auto& gamma = gammas();
  for (int i = 0; i < 128; ++i) {
    const std::uint32_t f0 = f.c[2 * i], f1 = f.c[2 * i + 1], g0 = g.c[2 * i], g1 = g.c[2 * i + 1];
    // The inner modq is needed for range: with it the sum is at most 2 * 3328² = 22151168, below
    // the 2^26 that modq accepts. A third unreduced factor would overflow 32 bits.
    const std::uint32_t c0 = modq(f0 * g0 + modq(f1 * g1) * gamma[i]);
    const std::uint32_t c1 = modq(f0 * g1 + f1 * g0);
    h.c[2 * i] = reduceOnce(h.c[2 * i] + c0);
    h.c[2 * i + 1] = reduceOnce(h.c[2 * i + 1] + c1);
  }
}

// ---- Encodings (FIPS 203, Algorithms 5 and 6) ----

void byteEncode(int d, const Poly& F, std::uint8_t* B) {
  // The loop below ORs single bits in, so the 32 * d output bytes must start at zero.
  std::memset(B, 0, static_cast<std::size_t>(32 * d));
  std::size_t bit = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint32_t a = F.c[i];
    // Bits go out least significant first and run across byte boundaries: with d = 11, coefficient
    // 1 starts at bit 11, which is bit 3 of byte 1.
    for (int j = 0; j < d; ++j, ++bit) B[bit >> 3] |= static_cast<std::uint8_t>(((a >> j) & 1) << (bit & 7));
  }
}

// Does no reduction mod q. The widths used here are 1, 5 and 11, so results are at most 2047 and
// already below q.
Poly byteDecode(int d, const std::uint8_t* B) {
  Poly F;
  std::size_t bit = 0;
  for (int i = 0; i < n; ++i) {
    std::uint32_t a = 0;
    for (int j = 0; j < d; ++j, ++bit) a |= static_cast<std::uint32_t>((B[bit >> 3] >> (bit & 7)) & 1) << j;
    F.c[i] = static_cast<std::uint16_t>(a);
  }
  return F;
}

Poly byteDecode12(const std::uint8_t* B) {
  Poly F;
  for (int i = 0; i < n / 2; ++i) {
    const std::uint32_t b0 = B[3 * i], b1 = B[3 * i + 1], b2 = B[3 * i + 2];
    // Twelve bits reach at most 4095, which is below 2q, so one subtraction suffices; 4095 becomes
    // 766. Bytes 0x23, 0xC1, 0xAB decode to 0x123 and 0xABC.
    F.c[2 * i] = reduceOnce(b0 | ((b1 & 0x0F) << 8));
    F.c[2 * i + 1] = reduceOnce((b1 >> 4) | (b2 << 4));
  }
  return F;
}

// Lossy: each coefficient is rounded to d bits, and values near q wrap to 0. For d = 1, inputs 833
// to 2496 give 1 and the rest give 0, which is how decryption recovers message bits despite noise.
Poly compressPoly(const Poly& x, int d) {
  Poly y;
  for (int i = 0; i < n; ++i) y.c[i] = static_cast<std::uint16_t>(compress(x.c[i], d));
  return y;
}

// Maps back to the middle of the rounding range; for d = 1, bit 0 becomes 0 and bit 1 becomes
// 1665, about q/2.
Poly decompressPoly(const Poly& y, int d) {
  Poly x;
  for (int i = 0; i < n; ++i) x.c[i] = static_cast<std::uint16_t>(decompress(y.c[i], d));
  return x;
}

// ---- Sampling ----

// FIPS 203, Algorithm 8 (SamplePolyCBD_eta) for eta = 2.
Poly samplePolyCbd2(const std::uint8_t B[128]) {
  Poly f;
  for (int t = 0; t < 128; ++t) {
    for (int half = 0; half < 2; ++half) {
      // Each byte yields two coefficients, low nibble first. The high bits need no masking because
      // the next lines pick out single bits.
      const std::uint32_t nibble = static_cast<std::uint32_t>(B[t]) >> (4 * half);
      const std::uint32_t x = (nibble & 1) + ((nibble >> 1) & 1);
      const std::uint32_t y = ((nibble >> 2) & 1) + ((nibble >> 3) & 1);
      // x − y lies between −2 and 2; adding q first avoids unsigned underflow. Nibble 1100 gives x
      // = 0 and y = 2, hence 3327, which stands for −2.
      f.c[2 * t + half] = reduceOnce(q + x - y);
    }
  }
  return f;
}

// N separates the noise polynomials drawn from one seed, so a caller must not repeat a value under
// the same s.
Poly cbdFromPrf(const std::uint8_t s[32], std::uint8_t N) {
  std::uint8_t buffer[64 * eta1];
  PRF(s, N, buffer);
  Poly f = samplePolyCbd2(buffer);
  // The buffer determines the secret noise and, unlike Poly, has no destructor to wipe it.
  wipe(buffer, sizeof buffer);
  return f;
}

// Â[i][j] = SampleNTT(ρ || j || i): the column index is the first appended byte.
void expandA(const std::uint8_t rho[32], Matrix& Ahat) {
  std::uint8_t B[34];
  std::memcpy(B, rho, 32);
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) {
      B[32] = static_cast<std::uint8_t>(j);
      B[33] = static_cast<std::uint8_t>(i);
      Ahat[i][j] = sampleNtt(B);
    }
  }
}

// ---- K-PKE ----

// FIPS 203, Algorithm 14 (K-PKE.Encrypt).
void pkeEncrypt(const std::uint8_t* ekPke, const std::uint8_t m[32], const std::uint8_t r[32], std::uint8_t* c) {
  // 1-3. t̂ and Â from ek.
  PolyVec tHat;
  // t̂ is stored in the NTT domain and is used as it is, without a transform.
  for (int i = 0; i < k; ++i) tHat[i] = byteDecode12(ekPke + kPolyBytes * i);
  const std::uint8_t* rho = ekPke + kDkPkeLength;
  Matrix Ahat;
  // Rebuilds from ρ the same matrix that key generation used, which is why ek can carry 32 bytes
  // in its place.
  expandA(rho, Ahat);
  // 9-17. y, e1, e2 from PRF(r, N).
  std::uint8_t N = 0;
  PolyVec y, e1;
  // The counter runs 0 to 3 for y, 4 to 7 for e1 and 8 for e2. Reordering these draws would change
  // the ciphertext and break agreement with other implementations.
  for (int i = 0; i < k; ++i) y[i] = cbdFromPrf(r, N++);
  for (int i = 0; i < k; ++i) e1[i] = cbdFromPrf(r, N++);
  Poly e2 = cbdFromPrf(r, N);
  // 18. ŷ = NTT(y).
  PolyVec yHat = y;
  for (auto& p : yHat) ntt(p);
  // 19. u = NTT⁻¹(Âᵀ ∘ ŷ) + e1.
  PolyVec u;
  for (int i = 0; i < k; ++i) {
    // u[i] starts as the zero polynomial and accumulates the products. The swapped indices [j][i]
    // give the transpose; key generation uses [i][j], and decryption cancels the large terms only
    // if the two differ this way.
    for (int j = 0; j < k; ++j) multiplyNttsAdd(u[i], Ahat[j][i], yHat[j]);
    // Must come before the addition, because e1 was never transformed.
    inverseNtt(u[i]);
    add(u[i], e1[i]);
  }
  // 20. μ = Decompress_1(ByteDecode_1(m)).
  Poly mu = decompressPoly(byteDecode(1, m), 1);
  // 21. v = NTT⁻¹(t̂ᵀ ∘ ŷ) + e2 + μ.
  Poly v;
  for (int j = 0; j < k; ++j) multiplyNttsAdd(v, tHat[j], yHat[j]);
  inverseNtt(v);
  add(v, e2);
  add(v, mu);
  // 22-23. c1 = ByteEncode_du(Compress_du(u)), c2 = ByteEncode_dv(Compress_dv(v)).
  for (int i = 0; i < k; ++i) byteEncode(du, compressPoly(u[i], du), c + 32 * du * i);
  byteEncode(dv, compressPoly(v, dv), c + kC1Length);
}

// FIPS 203, Algorithm 15 (K-PKE.Decrypt).
void pkeDecrypt(const std::uint8_t* dkPke, const std::uint8_t* c, std::uint8_t m[32]) {
  // 3-4. u' and v' from c.
  PolyVec uPrime;
  // Compression lost low bits, so u' and v' only approximate u and v; the rounding in step 7
  // absorbs that error together with the noise.
  for (int i = 0; i < k; ++i) uPrime[i] = decompressPoly(byteDecode(du, c + 32 * du * i), du);
  Poly vPrime = decompressPoly(byteDecode(dv, c + kC1Length), dv);
  // 5. ŝ = ByteDecode_12(dk_PKE).
  PolyVec sHat;
  for (int i = 0; i < k; ++i) sHat[i] = byteDecode12(dkPke + kPolyBytes * i);
  // 6. w = v' − NTT⁻¹(ŝᵀ ∘ NTT(u')).
  Poly x;
  for (int j = 0; j < k; ++j) {
    // Transforms u' in place, as ŝ is kept in the NTT domain and the products need both factors
    // there.
    ntt(uPrime[j]);
    multiplyNttsAdd(x, sHat[j], uPrime[j]);
  }
  inverseNtt(x);
  Poly w;
  // Adding q keeps the difference positive, between 1 and 2q − 1. The result is near 0 for a
  // message bit 0 and near 1665 for a bit 1.
  for (int i = 0; i < n; ++i) w.c[i] = reduceOnce(std::uint32_t{vPrime.c[i]} + q - x.c[i]);
  // 7. m = ByteEncode_1(Compress_1(w)).
  byteEncode(1, compressPoly(w, 1), m);
}

// ---- ML-KEM internals ----

// FIPS 203, Algorithm 16 (ML-KEM.KeyGen_internal).
KeyPair keyGenInternal(const std::uint8_t d[32], const std::uint8_t z[32]) {
  // K-PKE.KeyGen step 1: (ρ, σ) = G(d || k).
  const std::uint8_t kByte = k;
  SecretBytes rhoSigma(64);
  G({{d, 32}, {&kByte, 1}}, rhoSigma.data());
  // The first half is the public ρ, which ends up in ek; the second is the secret σ that seeds s
  // and e.
  PkeKeys pke = pkeKeyGenFrom(rhoSigma.data(), rhoSigma.data() + 32);
  // dk = dk_PKE || ek || H(ek) || z.
  SecretBytes dk(kDecapsulationKeyLength);
  std::uint8_t* out = dk.data();
  std::memcpy(out, pke.dkPke.data(), kDkPkeLength);
  std::memcpy(out + kDkPkeLength, pke.ek.data(), kEncapsulationKeyLength);
  // The hash sits at offset 1536 + 1568 = 3104 and z at 3136, filling dk to 3168 bytes.
  // decapsInternal and both SecretKey readers rely on these offsets.
  H({{pke.ek.data(), kEncapsulationKeyLength}}, out + kDkPkeLength + kEncapsulationKeyLength);
  std::memcpy(out + kDkPkeLength + kEncapsulationKeyLength + 32, z, 32);
  QByteArray ek(reinterpret_cast<const char*>(pke.ek.data()), static_cast<qsizetype>(kEncapsulationKeyLength));
  return KeyPair{Access::publicKey(std::move(ek)), Access::secretKey(std::move(dk))};
}

// FIPS 203, Algorithm 17 (ML-KEM.Encaps_internal).
Encapsulation encapsInternal(const QByteArray& ek, const std::uint8_t m[32]) {
  const auto* ekBytes = reinterpret_cast<const std::uint8_t*>(ek.constData());
  // 1. (K, r) = G(m || H(ek)).
  std::uint8_t hEk[32];
  // Hashing ek into the seed ties both K and r to this recipient's key.
  H({{ekBytes, kEncapsulationKeyLength}}, hEk);
  SecretBytes Kr(64);
  G({{m, 32}, {hEk, 32}}, Kr.data());
  // 2. c = K-PKE.Encrypt(ek, m, r).
  QByteArray ciphertext(static_cast<qsizetype>(kSerializedCiphertextLength), '\0');
  ciphertext[0] = static_cast<char>(kKemKeyType);
  // The second half of Kr is the encryption randomness, and the output starts after the type byte.
  // K, the first half, never enters the ciphertext.
  pkeEncrypt(ekBytes, m, Kr.data() + 32, reinterpret_cast<std::uint8_t*>(ciphertext.data()) + 1);
  return Encapsulation{std::move(ciphertext), SharedSecret(Kr.slice(0, 32))};
}

// FIPS 203, Algorithm 18 (ML-KEM.Decaps_internal); the input checks ran before.
SharedSecret decapsInternal(const SecretBytes& dk, const std::uint8_t* c) {
  // 1-4. The parts of dk.
  const std::uint8_t* dkPke = dk.data();
  const std::uint8_t* ekPke = dkPke + kDkPkeLength;
  const std::uint8_t* h = ekPke + kEncapsulationKeyLength;
  const std::uint8_t* z = h + 32;
  // 5. m' = K-PKE.Decrypt(dk_PKE, c).
  SecretBytes mPrime(32);
  pkeDecrypt(dkPke, c, mPrime.data());
  // 6. (K', r') = G(m' || h).
  SecretBytes KrPrime(64);
  // Uses the stored hash in place of hashing ek again. With a wrong h, r' would differ from the
  // sender's r and the comparison below would fail even for genuine ciphertexts.
  G({{mPrime.data(), 32}, {h, 32}}, KrPrime.data());
  // 7. K̄ = J(z || c).
  SecretBytes KBar(32);
  // Computed whether or not it is needed, so the work done does not show the outcome. It depends
  // on z and c alone, so repeating a rejected ciphertext gives the same key.
  J({{z, 32}, {c, kCiphertextLength}}, KBar.data());
  // 8. c' = K-PKE.Encrypt(ek_PKE, m', r').
  SecretBytes cPrime(kCiphertextLength);
  pkeEncrypt(ekPke, mPrime.data(), KrPrime.data() + 32, cPrime.data());
  // 9-11. K' if c' = c, else K̄: compared and selected in constant time.
  const auto difference = static_cast<std::uint32_t>(CRYPTO_memcmp(cPrime.data(), c, kCiphertextLength));
  // For a nonzero difference, d or its negation has the top bit set, so 1 − 1 = 0 selects K̄. For
  // zero, 0 − 1 is all ones and the cast leaves 0xFF, selecting K'.
  const auto mask = static_cast<std::uint8_t>(((difference | (0u - difference)) >> 31) - 1);  // 0xFF when equal
  SecretBytes K(32);
  for (int i = 0; i < 32; ++i) {
    K[i] = static_cast<std::uint8_t>((KrPrime[i] & mask) | (KBar[i] & static_cast<std::uint8_t>(~mask)));
  }
  return SharedSecret(std::move(K));
}

// FIPS 203, 7.2: every 12-bit value of t̂ below q.
bool modulusCheck(const std::uint8_t* ek) {
  // Covers 512 triples, or 1024 coefficients, and leaves out the trailing ρ, which may hold any
  // bytes. Returning early is acceptable because ek is public.
  for (std::size_t i = 0; i < kDkPkeLength; i += 3) {
    const std::uint32_t b0 = ek[i], b1 = ek[i + 1], b2 = ek[i + 2];
    if ((b0 | ((b1 & 0x0F) << 8)) >= q || ((b1 >> 4) | (b2 << 4)) >= q) return false;
  }
  return true;
}

const std::uint8_t* bytesOf(QByteArrayView view) { return reinterpret_cast<const std::uint8_t*>(view.data()); }

// Called before the length checks, so a wrong type is reported as such whatever the length.
// Testing for empty first keeps bytes[0] within bounds.
void checkTypeByte(QByteArrayView bytes, const char* what) {
  if (bytes.isEmpty() || static_cast<std::uint8_t>(bytes[0]) != kKemKeyType) {
    throwUnreadable(ErrorDetail::badKemKeyType, QStringLiteral("%1: unbekannter Typ").arg(QLatin1StringView(what)));
  }
}

}  // namespace

// ---- Building blocks visible to tests ----

namespace detail {

const std::array<std::uint16_t, 128>& zetas() {
  static const auto table = [] {
    std::array<std::uint16_t, 128> t{};
    // Entry 1 is 17^64 mod q = 1729. The forward transform reads entries 1 to 127 upwards and the
    // inverse reads them downwards; entry 0 is not used.
    for (int i = 0; i < 128; ++i) t[i] = static_cast<std::uint16_t>(powModQ(17, bitRev7(i)));
    return t;
  }();
  return table;
}

const std::array<std::uint16_t, 128>& gammas() {
  static const auto table = [] {
    std::array<std::uint16_t, 128> t{};
    // Neighbouring entries are negatives of each other, as 17^128 is −1 mod q: entry 0 is 17 and
    // entry 1 is 3312.
    for (int i = 0; i < 128; ++i) t[i] = static_cast<std::uint16_t>(powModQ(17, 2 * bitRev7(i) + 1));
    return t;
  }();
  return table;
}

// FIPS 203, Algorithm 9 (NTT).
void ntt(Poly& f) {
  const auto& zeta = zetas();
  int i = 1;
  // Seven layers, ending at len 2, use 1 + 2 + … + 64 = 127 factors, one per block.
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < n; start += 2 * len) {
      const std::uint32_t z = zeta[i++];
      for (int j = start; j < start + len; ++j) {
        const std::uint32_t t = modq(z * f.c[j + len]);
        // The upper half must be written first, since both lines need the old f.c[j].
        f.c[j + len] = reduceOnce(f.c[j] + q - t);
        f.c[j] = reduceOnce(f.c[j] + t);
      }
    }
  }
}

// FIPS 203, Algorithm 10 (NTT⁻¹).
void inverseNtt(Poly& f) {
  const auto& zeta = zetas();
  // Undoes the forward layers in reverse, so the factors are taken from the end of the table.
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < n; start += 2 * len) {
      const std::uint32_t z = zeta[i--];
      for (int j = start; j < start + len; ++j) {
        const std::uint32_t t = f.c[j];
        f.c[j] = reduceOnce(t + f.c[j + len]);
        // Reads the saved t because f.c[j] has just been overwritten. The product stays below 3328
        // * 6658, within the range of modq.
        f.c[j + len] = static_cast<std::uint16_t>(modq(z * (f.c[j + len] + q - t)));
      }
    }
  }
  for (auto& coefficient : f.c) coefficient = static_cast<std::uint16_t>(modq(coefficient * 3303u));  // 128⁻¹ mod q
}

// FIPS 203, Algorithm 7 (SampleNTT). SHAKE128 cannot be squeezed twice with OpenSSL 3.0,
// so a longer prefix is drawn anew in the rare case that 840 bytes do not suffice.
Poly sampleNtt(const std::uint8_t B[34]) {
  // 840 bytes give 560 candidates of 12 bits, of which about 81 percent fall below q, so 256 are
  // normally found in the first pass. A retry starts over with j = 0 and reaches the same earlier
  // coefficients.
  for (std::size_t length = 840;; length *= 2) {
    std::vector<std::uint8_t> C(length);
    XOF(B, 34, C.data(), length);
    Poly a;
    int j = 0;
    for (std::size_t pos = 0; j < n && pos + 3 <= length; pos += 3) {
      const std::uint32_t c0 = C[pos], c1 = C[pos + 1], c2 = C[pos + 2];
      const std::uint32_t d1 = c0 + 256 * (c1 % 16);
      const std::uint32_t d2 = (c1 / 16) + 16 * c2;
      if (d1 < q) a.c[j++] = static_cast<std::uint16_t>(d1);
      // The second test on j matters when d1 has just filled slot 255; without it d2 would be
      // written past the array.
      if (d2 < q && j < n) a.c[j++] = static_cast<std::uint16_t>(d2);
    }
    if (j == n) return a;
  }
}

// Packs two coefficients into three bytes: 0x123 and 0xABC become 0x23, 0xC1, 0xAB. Inputs must be
// below 4096, or high bits of a would spill into b.
void byteEncode12(const Poly& F, std::uint8_t* B) {
  for (int i = 0; i < n / 2; ++i) {
    const std::uint32_t a = F.c[2 * i], b = F.c[2 * i + 1];
    B[3 * i] = static_cast<std::uint8_t>(a & 0xFF);
    B[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | ((b & 0x0F) << 4));
    B[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

// FIPS 203, Algorithm 13 (K-PKE.KeyGen), from step 2 on.
PkeKeys pkeKeyGenFrom(const std::uint8_t rho[32], const std::uint8_t sigma[32]) {
  // 3-7. Â from ρ.
  Matrix Ahat;
  expandA(rho, Ahat);
  // 8-15. s and e from PRF(σ, N).
  std::uint8_t N = 0;
  PolyVec s, e;
  // s takes counters 0 to 3 and e takes 4 to 7, so all eight polynomials differ although they
  // share σ.
  for (int i = 0; i < k; ++i) s[i] = cbdFromPrf(sigma, N++);
  for (int i = 0; i < k; ++i) e[i] = cbdFromPrf(sigma, N++);
  // 16-17. ŝ = NTT(s), ê = NTT(e).
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  const PolyVec& sHat = s;
  const PolyVec& eHat = e;
  // 18. t̂ = Â ∘ ŝ + ê.
  PkeKeys keys{{}, SecretBytes(kDkPkeLength)};
  for (int i = 0; i < k; ++i) {
    Poly tHat;
    // tHat is fresh and zero for each row, and the sum stays in the NTT domain, the form in which
    // ek stores it.
    for (int j = 0; j < k; ++j) multiplyNttsAdd(tHat, Ahat[i][j], sHat[j]);
    add(tHat, eHat[i]);
    // 19-20. ek_PKE = ByteEncode_12(t̂) || ρ, dk_PKE = ByteEncode_12(ŝ).
    byteEncode12(tHat, keys.ek.data() + kPolyBytes * i);
    byteEncode12(sHat[i], keys.dkPke.data() + kPolyBytes * i);
  }
  // ρ follows t̂ so that pkeEncrypt can expand the same matrix.
  std::memcpy(keys.ek.data() + kDkPkeLength, rho, 32);
  return keys;
}

}  // namespace detail

// ---- API ----

PublicKey PublicKey::deserialize(QByteArrayView bytes) {
  checkTypeByte(bytes, "ML-KEM-Schluessel");
  if (static_cast<std::size_t>(bytes.size()) != kSerializedPublicKeyLength) {
    throwUnreadable(
        ErrorDetail::badKemKeyLength,
        QStringLiteral("ML-KEM-Schluessel hat %1 statt %2 Bytes").arg(bytes.size()).arg(kSerializedPublicKeyLength));
  }
  // The checks above must have left the function by now: the modulus check reads a fixed 1536
  // bytes without looking at the size.
  const QByteArrayView ek = bytes.sliced(1);
  if (!modulusCheck(bytesOf(ek))) {
    throwUnreadable(ErrorDetail::badKemKey, QStringLiteral("ML-KEM-Schluessel mit Koeffizienten ausserhalb von q"));
  }
  // toByteArray makes a deep copy, so the key does not refer to the caller's buffer.
  return PublicKey(ek.toByteArray());
}

QByteArray PublicKey::serialize() const {
  QByteArray out;
  out.reserve(static_cast<qsizetype>(kSerializedPublicKeyLength));
  out.append(static_cast<char>(kKemKeyType));
  out.append(_ek);
  return out;
}

bool operator==(const PublicKey& a, const PublicKey& b) noexcept { return constantTimeEquals(a._ek, b._ek); }

SecretKey SecretKey::deserialize(QByteArrayView bytes) {
  checkTypeByte(bytes, "geheimer ML-KEM-Schluessel");
  if (static_cast<std::size_t>(bytes.size()) != kSerializedSecretKeyLength) {
    throwUnreadable(ErrorDetail::badKemKeyLength, QStringLiteral("geheimer ML-KEM-Schluessel hat %1 statt %2 Bytes")
                                                      .arg(bytes.size())
                                                      .arg(kSerializedSecretKeyLength));
  }
  // FIPS 203, 7.3: the stored H(ek) must match the embedded ek.
  const std::uint8_t* dk = bytesOf(bytes) + 1;
  std::uint8_t hash[32];
  // decapsInternal takes this hash from dk without recomputing it, so a mismatch is caught here
  // rather than turning into a rejection key on each decapsulation.
  H({{dk + kDkPkeLength, kEncapsulationKeyLength}}, hash);
  if (CRYPTO_memcmp(hash, dk + kDkPkeLength + kEncapsulationKeyLength, 32) != 0) {
    throwUnreadable(ErrorDetail::badKemKey, QStringLiteral("geheimer ML-KEM-Schluessel ist beschaedigt"));
  }
  return SecretKey(SecretBytes(dk, kDecapsulationKeyLength));
}

SecretBytes SecretKey::serialize() const {
  SecretBytes out(kSerializedSecretKeyLength);
  out[0] = kKemKeyType;
  std::memcpy(out.data() + 1, _dk.data(), kDecapsulationKeyLength);
  return out;
}

// Copies ek out of dk at offset 1536, so the result stays valid after the secret key is gone.
PublicKey SecretKey::publicKey() const {
  return Access::publicKey(QByteArray(reinterpret_cast<const char*>(_dk.data()) + kDkPkeLength,
                                      static_cast<qsizetype>(kEncapsulationKeyLength)));
}

KeyPair KeyPair::generate() {
  // Separate statements fix the order of the draws; as two arguments of one call, their evaluation
  // order would be unspecified.
  SecretBytes d = randomSource().nextKemRandomness();
  SecretBytes z = randomSource().nextKemRandomness();
  return keyPairFromSeed(d.view(), z.view());
}

Encapsulation encapsulate(const PublicKey& publicKey) {
  SecretBytes m = randomSource().nextKemRandomness();
  return encapsulateWith(publicKey, m.view());
}

SharedSecret decapsulate(const SecretKey& secretKey, QByteArrayView ciphertext) {
  if (ciphertext.isEmpty() || static_cast<std::uint8_t>(ciphertext[0]) != kKemKeyType ||
      static_cast<std::size_t>(ciphertext.size()) != kSerializedCiphertextLength) {
    throwUnreadable(ErrorDetail::badKemCiphertext,
                    QStringLiteral("ML-KEM-Chiffrat hat falschen Typ oder %1 statt %2 Bytes")
                        .arg(ciphertext.size())
                        .arg(kSerializedCiphertextLength));
  }
  // Skips the type byte, which is not part of the c that gets hashed and compared.
  return decapsInternal(secretKey.dk(), bytesOf(ciphertext) + 1);
}

// The same d and z give the same pair. The lengths are checked here because keyGenInternal reads
// 32 bytes from each pointer unconditionally.
KeyPair keyPairFromSeed(QByteArrayView d, QByteArrayView z) {
  if (d.size() != 32 || z.size() != 32) throw argumentError("d, z", QStringLiteral("erwartet je 32 Bytes"));
  return keyGenInternal(bytesOf(d), bytesOf(z));
}

// Deterministic in m, so a repeated m for one key repeats both ciphertext and shared secret.
Encapsulation encapsulateWith(const PublicKey& publicKey, QByteArrayView m) {
  if (m.size() != 32) throw argumentError("m", QStringLiteral("erwartet 32 Bytes"));
  return encapsInternal(publicKey.ek(), bytesOf(m));
}

}  // namespace kelto::signalproto::kem
