#pragma once

#include "base/secret.h"
#include "signal/curve.h"
#include "signal/secret_role.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

// Key schedule of the ratchet: typed secrets for each role, the root and chain steps, the
// message-key expansion, the payload cipher and the message MAC.
namespace kelto::signalproto {

using RootKey = SecretRole<struct RootKeyTag, 32>;
using ChainKeyBytes = SecretRole<struct ChainKeyTag, 32>;
using MessageKeySeed = SecretRole<struct MessageKeySeedTag, 32>;
using CipherKey = SecretRole<struct CipherKeyTag, 32>;
using MacKey = SecretRole<struct MacKeyTag, 32>;
using MessageIv = SecretRole<struct MessageIvTag, 16>;

// The keys of one message, expanded from its seed.
struct MessageKeys {
  CipherKey cipherKey;
  MacKey macKey;
  MessageIv iv;

  static MessageKeys fromSeed(const MessageKeySeed& seed);
  MessageKeys clone() const { return {cipherKey.clone(), macKey.clone(), iv.clone()}; }
};

// A symmetric chain: a chain key at a position. The chain key itself never encrypts.
struct ChainKey {
  ChainKeyBytes key;
  std::uint32_t index = 0;

  MessageKeySeed messageKeySeed() const;  // HMAC(CK, 0x01)
  ChainKey next() const;                  // HMAC(CK, 0x02), index + 1
  ChainKey clone() const { return {key.clone(), index}; }
};

struct RootAndChain {
  RootKey rootKey;
  ChainKey chainKey;
};

// HKDF(salt empty, secret, agreement info, 64) split into root key and chain key (index 0).
RootAndChain deriveInitialKeys(const SecretBytes& agreementInput);
// The same split with another info string (kept for the published derivation vectors).
RootAndChain deriveInitialKeys(const SecretBytes& agreementInput, QByteArrayView info);
// HKDF(salt = root key, ikm = DH output, "WhisperRatchet", 64).
RootAndChain rootStep(const RootKey& rootKey, const AgreementSecret& dhOutput);

// AES-256-CBC with PKCS#7 padding.
QByteArray encryptPayload(const MessageKeys& keys, QByteArrayView plaintext);
// Refuses an empty ciphertext, a length that is no multiple of 16 and a bad padding with
// SignalError(unreadable, badCiphertext).
QByteArray decryptPayload(const MessageKeys& keys, QByteArrayView ciphertext);

// The first 8 bytes of HMAC(macKey, senderIdentity || receiverIdentity || message).
QByteArray messageMac(const MacKey& macKey, QByteArrayView senderIdentity, QByteArrayView receiverIdentity,
                      QByteArrayView message);
// The one place where a received MAC is compared, in constant time.
bool macMatches(const MacKey& macKey, QByteArrayView senderIdentity, QByteArrayView receiverIdentity,
                QByteArrayView message, QByteArrayView receivedMac);

}  // namespace kelto::signalproto
