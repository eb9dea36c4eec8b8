#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Fixed values of the protocol layer. Byte strings are the exact bytes that go into
// serialised keys, messages and key derivations.
namespace kelto::signalproto {

inline constexpr std::uint8_t kEcKeyType = 0x05;   // first byte of a serialised Curve25519 public key
inline constexpr std::uint8_t kKemKeyType = 0x0A;  // first byte of a serialised ML-KEM-1024 key or ciphertext

inline constexpr int kSessionVersion = 4;
inline constexpr std::uint8_t kVersionByte = (kSessionVersion << 4) | 4;  // 0x44

inline constexpr std::uint8_t kMessageTypeWhisper = 2;
inline constexpr std::uint8_t kMessageTypePreKey = 3;
// Never produced; named so that callers can refuse them.
inline constexpr std::uint8_t kMessageTypeSenderKey = 7;
inline constexpr std::uint8_t kMessageTypePlaintext = 8;

inline constexpr std::size_t kMacLength = 8;
inline constexpr std::uint32_t kMaxForwardJumps = 25'000;
inline constexpr std::size_t kMaxMessageKeys = 2'000;
inline constexpr std::size_t kMaxReceiverChains = 5;
inline constexpr std::size_t kMaxArchivedStates = 40;
// Chain steps that one message may cost across all archived states together.
inline constexpr std::uint32_t kMaxArchivedForwardSteps = kMaxForwardJumps;
inline constexpr std::chrono::seconds kMaxUnacknowledgedSessionAge{2'592'000};  // 30 days
inline constexpr std::int64_t kMaxUnacknowledgedSessionAgeMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(kMaxUnacknowledgedSessionAge).count();

inline constexpr std::string_view kAgreementInfo = "WhisperText_X25519_SHA-256_CRYSTALS-KYBER-1024";
inline constexpr std::string_view kRatchetInfo = "WhisperRatchet";
inline constexpr std::string_view kMessageKeysInfo = "WhisperMessageKeys";

inline constexpr std::uint8_t kMessageKeySeedByte = 0x01;
inline constexpr std::uint8_t kChainKeySeedByte = 0x02;

inline constexpr std::array<std::uint8_t, 32> kDiscontinuity = [] {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0xFF);
  return bytes;
}();

inline constexpr std::array<std::uint8_t, 32> kXeddsaHashPrefix = [] {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0xFF);
  bytes[0] = 0xFE;
  return bytes;
}();

// Sizes of the Curve25519 forms.
inline constexpr std::size_t kEcKeyLength = 32;         // raw u-coordinate or private scalar
inline constexpr std::size_t kEcSerializedLength = 33;  // type byte + u
inline constexpr std::size_t kSignatureLength = 64;     // XEdDSA

}  // namespace kelto::signalproto
