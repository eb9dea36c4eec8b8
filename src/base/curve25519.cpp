#include "base/curve25519.h"

#include "base/errors.h"
#include "base/secret.h"

#include <sodium.h>

#include <cstring>

namespace kelto::curve25519 {

namespace {

// Field elements mod p = 2^255 - 19 in five limbs of 51 bits. Only public values pass
// through here (public keys and their images), so the code need not hide its timing, but it
// has no branches on the values anyway.
__extension__ typedef unsigned __int128 u128;
constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;

struct Fe {
  std::uint64_t v[5];
};

std::uint64_t load64(const std::uint8_t* s) {
  std::uint64_t r = 0;
  for (int j = 7; j >= 0; --j) r = (r << 8) | s[j];
  return r;
}

// Bit 255 is dropped; values from p to 2^255 - 1 stay unreduced until `store`.
Fe load(const Bytes32& s) {
  return Fe{{load64(s.data()) & kMask, (load64(s.data() + 6) >> 3) & kMask, (load64(s.data() + 12) >> 6) & kMask,
             (load64(s.data() + 19) >> 1) & kMask, (load64(s.data() + 24) >> 12) & kMask}};
}

void carry(Fe& h) {
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask;
  }
  h.v[0] += 19 * (h.v[4] >> 51);
  h.v[4] &= kMask;
}

Fe add(const Fe& f, const Fe& g) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
  carry(h);
  return h;
}

// f + 2p - g keeps every limb positive.
Fe sub(const Fe& f, const Fe& g) {
  Fe h;
  h.v[0] = f.v[0] + 0xFFFFFFFFFFFDAULL - g.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + 0xFFFFFFFFFFFFEULL - g.v[i];
  carry(h);
  return h;
}

u128 m(std::uint64_t x, std::uint64_t y) { return static_cast<u128>(x) * y; }

// Carries the five wide sums of a product down to limbs of about 51 bits.
Fe reduceWide(u128 r[5]) {
  for (int i = 0; i < 4; ++i) {
    r[i + 1] += r[i] >> 51;
    r[i] &= kMask;
  }
  r[0] += 19 * (r[4] >> 51);
  r[4] &= kMask;
  Fe h{{static_cast<std::uint64_t>(r[0]), static_cast<std::uint64_t>(r[1]), static_cast<std::uint64_t>(r[2]),
        static_cast<std::uint64_t>(r[3]), static_cast<std::uint64_t>(r[4])}};
  h.v[1] += h.v[0] >> 51;
  h.v[0] &= kMask;
  return h;
}

Fe mul(const Fe& f, const Fe& g) {
  const std::uint64_t g1 = 19 * g.v[1], g2 = 19 * g.v[2], g3 = 19 * g.v[3], g4 = 19 * g.v[4];
  const std::uint64_t* a = f.v;
  const std::uint64_t* b = g.v;
  u128 r[5];
  r[0] = m(a[0], b[0]) + m(a[1], g4) + m(a[2], g3) + m(a[3], g2) + m(a[4], g1);
  r[1] = m(a[0], b[1]) + m(a[1], b[0]) + m(a[2], g4) + m(a[3], g3) + m(a[4], g2);
  r[2] = m(a[0], b[2]) + m(a[1], b[1]) + m(a[2], b[0]) + m(a[3], g4) + m(a[4], g3);
  r[3] = m(a[0], b[3]) + m(a[1], b[2]) + m(a[2], b[1]) + m(a[3], b[0]) + m(a[4], g4);
  r[4] = m(a[0], b[4]) + m(a[1], b[3]) + m(a[2], b[2]) + m(a[3], b[1]) + m(a[4], b[0]);
  return reduceWide(r);
}

Fe square(const Fe& f, int times = 1) {
  Fe h = f;
  for (int n = 0; n < times; ++n) {
    const std::uint64_t* a = h.v;
    const std::uint64_t d0 = 2 * a[0], d1 = 2 * a[1], a3_19 = 19 * a[3], a4_19 = 19 * a[4];
    u128 r[5];
    r[0] = m(a[0], a[0]) + m(d1, a4_19) + m(2 * a[2], a3_19);
    r[1] = m(d0, a[1]) + m(2 * a[2], a4_19) + m(a[3], a3_19);
    r[2] = m(d0, a[2]) + m(a[1], a[1]) + m(2 * a[3], a4_19);
    r[3] = m(d0, a[3]) + m(d1, a[2]) + m(a[4], a4_19);
    r[4] = m(d0, a[4]) + m(d1, a[3]) + m(a[2], a[2]);
    h = reduceWide(r);
  }
  return h;
}

// z^(p - 2), the inverse of z for z != 0 (and 0 for 0).
Fe invert(const Fe& z) {
  const Fe z2 = square(z);
  const Fe z9 = mul(square(z2, 2), z);
  const Fe z11 = mul(z9, z2);
  const Fe z5_0 = mul(square(z11), z9);  // z^(2^5 - 1)
  const Fe z10_0 = mul(square(z5_0, 5), z5_0);
  const Fe z20_0 = mul(square(z10_0, 10), z10_0);
  const Fe z40_0 = mul(square(z20_0, 20), z20_0);
  const Fe z50_0 = mul(square(z40_0, 10), z10_0);
  const Fe z100_0 = mul(square(z50_0, 50), z50_0);
  const Fe z200_0 = mul(square(z100_0, 100), z100_0);
  const Fe z250_0 = mul(square(z200_0, 50), z50_0);
  return mul(square(z250_0, 5), z11);  // z^(2^255 - 21)
}

// The canonical encoding: fully reduced mod p.
Bytes32 store(Fe h) {
  carry(h);
  carry(h);
  carry(h);
  // h < 2^255 now; q = 1 exactly when h >= p.
  std::uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask;
  }
  h.v[4] &= kMask;
  const std::uint64_t words[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38),
                                  (h.v[2] >> 26) | (h.v[3] << 25), (h.v[3] >> 39) | (h.v[4] << 12)};
  Bytes32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(words[i / 8] >> (8 * (i % 8)));
  return out;
}

bool isZero(const Fe& f) {
  const Bytes32 bytes = store(f);
  std::uint8_t any = 0;
  for (std::uint8_t b : bytes) any |= b;
  return any == 0;
}

const Fe kOne{{1, 0, 0, 0, 0}};

}  // namespace

std::optional<Bytes32> montgomeryToEdwards(const Bytes32& u) {
  const Fe x = load(u);
  const Fe denominator = add(x, kOne);
  if (isZero(denominator)) return std::nullopt;
  return store(mul(sub(x, kOne), invert(denominator)));
}

std::optional<Bytes32> edwardsToMontgomery(const Bytes32& y) {
  const Fe e = load(y);
  const Fe denominator = sub(kOne, e);
  if (isZero(denominator)) return std::nullopt;
  return store(mul(add(kOne, e), invert(denominator)));
}

Bytes32 x25519Base(const std::uint8_t* scalar) {
  ensureSodium();
  std::uint8_t k[32];
  std::memcpy(k, scalar, sizeof k);
  k[0] &= 0xF8;
  k[31] &= 0x7F;
  k[31] |= 0x40;
  Bytes32 edwards{};
  const int rc = crypto_scalarmult_ed25519_base_noclamp(edwards.data(), k);
  sodium_memzero(k, sizeof k);
  // A clamped scalar is never a multiple of the group order, so the point is never neutral.
  if (rc != 0) throw StateError(QStringLiteral("Basispunkt-Multiplikation fehlgeschlagen"));
  const std::optional<Bytes32> u = edwardsToMontgomery(edwards);
  if (!u) throw StateError(QStringLiteral("Basispunkt-Multiplikation ergab das neutrale Element"));
  return *u;
}

}  // namespace kelto::curve25519
