#pragma once

#include <array>
#include <cstdint>
#include <optional>

// The two birational maps between Curve25519 (Montgomery u) and Ed25519 (Edwards y), and the
// X25519 public key through libsodium's fixed-base multiplication on the Edwards form, which
// costs less than a ladder from u = 9.
namespace kelto::curve25519 {

using Bytes32 = std::array<std::uint8_t, 32>;

// y = (u - 1) / (u + 1) mod p for u with bit 255 cleared and reduced mod p; y in canonical
// little-endian form, bit 255 clear. None for u = -1, which has no Edwards image.
std::optional<Bytes32> montgomeryToEdwards(const Bytes32& u);
// u = (1 + y) / (1 - y) mod p for an encoded Edwards point (bit 255, the sign of x, is
// ignored). None for y = 1, the neutral element.
std::optional<Bytes32> edwardsToMontgomery(const Bytes32& y);
// X25519(k, 9) for a 32-byte scalar, clamped here as X25519 does. The result is public; the
// scalar is only handed to libsodium.
Bytes32 x25519Base(const std::uint8_t* scalar);

}  // namespace kelto::curve25519
