#pragma once

#include "base/secret.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Building blocks of ML-KEM-1024, visible to the tests that check them one by one.
// Not part of the layer's API.
namespace kelto::signalproto::kem::detail {

inline constexpr std::uint32_t q = 3329;
inline constexpr int n = 256;
inline constexpr int k = 4;

// x mod q for x < 2^26 with a fixed Barrett step: no division instruction on secrets.
inline std::uint32_t modq(std::uint32_t x) {
  std::uint32_t t = static_cast<std::uint32_t>((static_cast<std::uint64_t>(x) * 20158) >> 26);
  std::uint32_t r = x - t * q;  // r < 2q
  r -= q & (0u - static_cast<std::uint32_t>(r >= q));
  return r;
}

// round(2^d·x/q) mod 2^d for x < q, d = 1..11, without a division instruction.
inline std::uint32_t compress(std::uint32_t x, int d) {
  return static_cast<std::uint32_t>((((static_cast<std::uint64_t>(x) << d) + 1664) * 161271) >> 29) & ((1u << d) - 1);
}

// round(q·y/2^d), halves up.
inline std::uint32_t decompress(std::uint32_t y, int d) { return (q * y + (1u << (d - 1))) >> d; }

// A polynomial: 256 coefficients in [0, q). Wiped when destroyed (most hold secrets).
struct Poly {
  std::array<std::uint16_t, 256> c{};
  Poly() = default;
  Poly(const Poly&) = default;
  Poly& operator=(const Poly&) = default;
  ~Poly() { wipe(c.data(), sizeof c); }
};

const std::array<std::uint16_t, 128>& zetas();
const std::array<std::uint16_t, 128>& gammas();

void ntt(Poly& f);
void inverseNtt(Poly& f);
// Â entry from ρ || j || i (34 bytes).
Poly sampleNtt(const std::uint8_t B[34]);
void byteEncode12(const Poly& F, std::uint8_t* B);

// K-PKE.KeyGen from the two halves of G(d || k): ek (1568 bytes) and dk_PKE (1536 bytes).
struct PkeKeys {
  std::array<std::uint8_t, 1568> ek;
  SecretBytes dkPke;
};
PkeKeys pkeKeyGenFrom(const std::uint8_t rho[32], const std::uint8_t sigma[32]);

}  // namespace kelto::signalproto::kem::detail
