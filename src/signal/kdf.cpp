/*
 * Derives the ratchet's secrets and uses them to encrypt and authenticate payloads. HKDF output
 * becomes a root key and a chain key; the chain key yields a message seed and its own successor,
 * and the seed expands into cipher key, MAC key and IV. The functions keep no state, so the caller
 * stores the new keys.
 */
#include "signal/kdf.h"

#include "base/crypto.h"
#include "signal/constants.h"
#include "signal/errors.h"

#include <sodium.h>

namespace kelto::signalproto {

namespace {

QByteArrayView asView(std::string_view text) {
  return QByteArrayView(text.data(), static_cast<qsizetype>(text.size()));
}

// HMAC-SHA256 straight into a secret buffer.
SecretBytes hmacByte(const ChainKeyBytes& key, std::uint8_t byte) {
  const char input = static_cast<char>(byte);
  SecretBytes out(crypto::kHmacSha256Length);
  crypto::hmacSha256(key.view(), {QByteArrayView(&input, 1)}, out.data());
  return out;
}

// Needs 64 bytes of input: 0 to 31 become the root key, 32 to 63 the chain key, which starts at
// index 0.
RootAndChain split64(const SecretBytes& okm) {
  return {RootKey(okm.slice(0, 32)), ChainKey{ChainKeyBytes(okm.slice(32, 32)), 0}};
}

}  // namespace

MessageKeys MessageKeys::fromSeed(const MessageKeySeed& seed) {
  // 80 bytes are 32 for the cipher key, 32 for the MAC key and 16 for the IV, hence the offsets 0,
  // 32 and 64.
  const SecretBytes okm = crypto::hkdfSha256(seed.view(), {}, asView(kMessageKeysInfo), 80);
  return {CipherKey(okm.slice(0, 32)), MacKey(okm.slice(32, 32)), MessageIv(okm.slice(64, 16))};
}

MessageKeySeed ChainKey::messageKeySeed() const { return MessageKeySeed(hmacByte(key, kMessageKeySeedByte)); }

// Leaves this chain key unchanged; take messageKeySeed() from it before replacing it with the
// result.
ChainKey ChainKey::next() const { return {ChainKeyBytes(hmacByte(key, kChainKeySeedByte)), index + 1}; }

RootAndChain deriveInitialKeys(const SecretBytes& agreementInput) {
  return deriveInitialKeys(agreementInput, asView(kAgreementInfo));
}

RootAndChain deriveInitialKeys(const SecretBytes& agreementInput, QByteArrayView info) {
  return split64(crypto::hkdfSha256(agreementInput.view(), {}, info, 64));
}

RootAndChain rootStep(const RootKey& rootKey, const AgreementSecret& dhOutput) {
  return split64(crypto::hkdfSha256(dhOutput.view(), rootKey.view(), asView(kRatchetInfo), 64));
}

QByteArray encryptPayload(const MessageKeys& keys, QByteArrayView plaintext) {
  // Ranges from 1 to 16: 20 bytes get 12 more, and 16 bytes get a full block of 16, so there is
  // padding to remove in every case.
  const qsizetype padding = 16 - plaintext.size() % 16;
  QByteArray padded;
  // Reserving the full size keeps the appends from reallocating, which would leave plaintext in a
  // freed buffer that the wipe below cannot reach.
  padded.reserve(plaintext.size() + padding);
  padded.append(plaintext);
  padded.append(padding, static_cast<char>(padding));
  QByteArray out = crypto::aesCbcEncrypt(keys.cipherKey.view(), keys.iv.view(), padded);
  wipe(padded);
  return out;
}

QByteArray decryptPayload(const MessageKeys& keys, QByteArrayView ciphertext) {
  if (ciphertext.isEmpty() || ciphertext.size() % 16 != 0) {
    throwUnreadable(ErrorDetail::badCiphertext, QStringLiteral("ciphertext length is not a positive multiple of 16"));
  }
  QByteArray plain = crypto::aesCbcDecrypt(keys.cipherKey.view(), keys.iv.view(), ciphertext);
  const auto padding = static_cast<unsigned char>(plain.back());
  bool good = padding >= 1 && padding <= 16;
  // Compares the last padding bytes with the count, from the end backwards; a count outside 1 to
  // 16 skips the loop.
  for (qsizetype i = 0; good && i < padding; ++i) {
    good = static_cast<unsigned char>(plain[plain.size() - 1 - i]) == padding;
  }
  if (!good) {
    wipe(plain);
    throwUnreadable(ErrorDetail::badCiphertext, QStringLiteral("bad padding"));
  }
  plain.truncate(plain.size() - padding);
  return plain;
}

QByteArray messageMac(const MacKey& macKey, QByteArrayView senderIdentity, QByteArrayView receiverIdentity,
                      QByteArrayView message) {
  std::uint8_t full[crypto::kHmacSha256Length];
  crypto::hmacSha256(macKey.view(), {senderIdentity, receiverIdentity, message}, full);
  QByteArray out(reinterpret_cast<const char*>(full), static_cast<qsizetype>(kMacLength));
  sodium_memzero(full, sizeof full);
  return out;
}

bool macMatches(const MacKey& macKey, QByteArrayView senderIdentity, QByteArrayView receiverIdentity,
                QByteArrayView message, QByteArrayView receivedMac) {
  // The identities must come in the sender's order, since swapping them changes the MAC.
  const QByteArray expected = messageMac(macKey, senderIdentity, receiverIdentity, message);
  return constantTimeEquals(expected, receivedMac);
}

}  // namespace kelto::signalproto
