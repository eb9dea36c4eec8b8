/*
 * Converts signal messages and pre-key messages between their fields and their wire bytes: a
 * version byte, then a protobuf, then, for a signal message, a truncated MAC. A pre-key message
 * carries a complete signal message as one of its fields, and parsing the outer one parses the
 * inner one too. Both types keep their serialised bytes. Parsing does not check the MAC, so the
 * receiver calls verifyMac once it has the MAC key.
 */
#include "signal/messages.h"

#include "signal/constants.h"
#include "signal/errors.h"
#include "signal/proto_wire.h"

namespace kelto::signalproto {

namespace {

using proto::WireType;

// The high nibble of the first byte is the message version; only version 4 exists.
std::uint8_t checkVersion(QByteArrayView bytes) {
  // Needs at least one byte, which both callers check first. The cast comes before the shift
  // because char may be signed: 0xF4 must give 15, not a sign-extended value. A first byte of 0x44
  // gives 4.
  const std::uint8_t version = static_cast<std::uint8_t>(bytes[0]) >> 4;
  if (version < kSessionVersion)
    throwUnreadable(ErrorDetail::legacyVersion, QStringLiteral("legacy message version %1").arg(version));
  if (version > kSessionVersion)
    throwUnreadable(ErrorDetail::unknownVersion, QStringLiteral("unknown message version %1").arg(version));
  return version;
}

// Being noreturn, it lets the parsers dereference their optionals once the checks have passed.
[[noreturn]] void missingField(const char* name) {
  throwUnreadable(ErrorDetail::badProtobuf, QStringLiteral("missing field %1").arg(QLatin1String(name)));
}

// Reserves room for the MAC as well, so that SignalMessage::create can append it without
// reallocating.
QByteArray withVersionByte(QByteArrayView protobuf) {
  QByteArray out;
  out.reserve(protobuf.size() + 1 + static_cast<qsizetype>(kMacLength));
  out.append(static_cast<char>(kVersionByte));
  out.append(protobuf);
  return out;
}

}  // namespace

SignalMessage SignalMessage::deserialize(QByteArrayView bytes) {
  // The version byte and the MAC must both fit, or the slice length below would be negative. With
  // an 8-byte MAC the minimum is 9 bytes.
  if (static_cast<std::size_t>(bytes.size()) < 1 + kMacLength) {
    throwUnreadable(ErrorDetail::tooShort, QStringLiteral("signal message of %1 bytes").arg(bytes.size()));
  }
  const std::uint8_t version = checkVersion(bytes);
  std::optional<QByteArrayView> ratchetKey, ciphertext;
  std::optional<std::uint32_t> counter;
  // The one field that may be absent; it then counts as 0.
  std::uint32_t previousCounter = 0;
  proto::Reader reader(bytes.sliced(1, bytes.size() - 1 - static_cast<qsizetype>(kMacLength)));
  proto::Field f;
  // Unknown field numbers are skipped, and so is a known number with the wrong wire type, which
  // leaves a required field missing. If a field is repeated, the last one wins.
  while (reader.next(f)) {
    if (f.number == 1 && f.type == WireType::lengthDelimited) ratchetKey = f.view();
    if (f.number == 2 && f.type == WireType::varint) counter = f.asUint32();
    if (f.number == 3 && f.type == WireType::varint) previousCounter = f.asUint32();
    if (f.number == 4 && f.type == WireType::lengthDelimited) ciphertext = f.view();
  }
  if (!ratchetKey) missingField("ratchet_key");
  if (!counter) missingField("counter");
  if (!ciphertext) missingField("ciphertext");
  // The views do not own their bytes, so the ciphertext is copied. The complete input, MAC
  // included, is kept because verifyMac works on it.
  return SignalMessage(version, PublicKey::deserialize(*ratchetKey), *counter, previousCounter,
                       ciphertext->toByteArray(), bytes.toByteArray());
}

SignalMessage SignalMessage::create(const PublicKey& ratchetKey, std::uint32_t counter, std::uint32_t previousCounter,
                                    QByteArray ciphertext, const MacKey& macKey, const PublicKey& senderIdentity,
                                    const PublicKey& receiverIdentity) {
  proto::Writer writer;
  writer.bytes(1, ratchetKey.serialize());
  writer.varint(2, counter);
  writer.varint(3, previousCounter);
  writer.bytes(4, ciphertext);
  QByteArray serialized = withVersionByte(writer.view());
  // The MAC covers the version byte and the protobuf, so it is computed before being appended.
  // verifyMac splits the bytes at the same place.
  serialized.append(messageMac(macKey, senderIdentity.serialize(), receiverIdentity.serialize(), serialized));
  return SignalMessage(kSessionVersion, ratchetKey, counter, previousCounter, std::move(ciphertext),
                       std::move(serialized));
}

bool SignalMessage::verifyMac(const MacKey& macKey, const PublicKey& senderIdentity,
                              const PublicKey& receiverIdentity) const {
  // Not negative, because deserialize refuses shorter input and create appends the MAC. For 60
  // bytes and an 8-byte MAC it is 52: bytes 0 to 51 are authenticated and 52 to 59 are the MAC.
  const qsizetype macStart = _serialized.size() - static_cast<qsizetype>(kMacLength);
  return macMatches(macKey, senderIdentity.serialize(), receiverIdentity.serialize(),
                    QByteArrayView(_serialized).first(macStart), QByteArrayView(_serialized).sliced(macStart));
}

PreKeySignalMessage PreKeySignalMessage::deserialize(QByteArrayView bytes) {
  if (bytes.isEmpty()) throwUnreadable(ErrorDetail::tooShort, QStringLiteral("empty pre-key message"));
  const std::uint8_t version = checkVersion(bytes);
  std::optional<std::uint32_t> preKeyId, signedPreKeyId, kyberPreKeyId;
  std::optional<QByteArrayView> baseKey, identityKey, message, kyberCiphertext;
  std::uint32_t registrationId = 0;
  // Everything after the version byte is protobuf, as the outer message has no MAC of its own.
  proto::Reader reader(bytes.sliced(1));
  proto::Field f;
  while (reader.next(f)) {
    const bool isBytes = f.type == WireType::lengthDelimited;
    const bool isVarint = f.type == WireType::varint;
    if (f.number == 1 && isVarint) preKeyId = f.asUint32();
    if (f.number == 2 && isBytes) baseKey = f.view();
    if (f.number == 3 && isBytes) identityKey = f.view();
    if (f.number == 4 && isBytes) message = f.view();
    if (f.number == 5 && isVarint) registrationId = f.asUint32();
    if (f.number == 6 && isVarint) signedPreKeyId = f.asUint32();
    if (f.number == 7 && isVarint) kyberPreKeyId = f.asUint32();
    if (f.number == 8 && isBytes) kyberCiphertext = f.view();
  }
  if (!baseKey) missingField("base_key");
  if (!identityKey) missingField("identity_key");
  if (!message) missingField("message");
  if (!signedPreKeyId) missingField("signed_pre_key_id");
  // Version 4 always carries a Kyber pre-key; one of the two fields alone is as bad as none.
  if (!kyberPreKeyId) missingField("kyber_pre_key_id");
  if (!kyberCiphertext) missingField("kyber_ciphertext");
  // The keys and the inner message are parsed after the presence checks, so a missing field is
  // reported before a malformed one. The inner message passes its own length and version checks.
  const PublicKey base = PublicKey::deserialize(*baseKey);
  const PublicKey identity = PublicKey::deserialize(*identityKey);
  SignalMessage inner = SignalMessage::deserialize(*message);
  // preKeyId is passed on as an optional, so a message without a one-time pre-key is accepted.
  return PreKeySignalMessage(version, registrationId, preKeyId, *signedPreKeyId, *kyberPreKeyId,
                             kyberCiphertext->toByteArray(), base, identity, std::move(inner), bytes.toByteArray());
}

PreKeySignalMessage PreKeySignalMessage::create(std::uint32_t registrationId, std::optional<std::uint32_t> preKeyId,
                                                std::uint32_t signedPreKeyId, std::uint32_t kyberPreKeyId,
                                                QByteArray kyberCiphertext, const PublicKey& baseKey,
                                                const PublicKey& identityKey, SignalMessage message) {
  proto::Writer writer;
  // An absent id is left out instead of written as 0, which keeps it distinct from a pre-key whose
  // id is 0.
  if (preKeyId) writer.varint(1, *preKeyId);
  writer.bytes(2, baseKey.serialize());
  writer.bytes(3, identityKey.serialize());
  // Writes the inner message with its version byte and MAC. This has to happen before message is
  // moved into the result below.
  writer.bytes(4, message.serialized());
  writer.varint(5, registrationId);
  writer.varint(6, signedPreKeyId);
  writer.varint(7, kyberPreKeyId);
  writer.bytes(8, kyberCiphertext);
  QByteArray serialized = withVersionByte(writer.view());
  return PreKeySignalMessage(kSessionVersion, registrationId, preKeyId, signedPreKeyId, kyberPreKeyId,
                             std::move(kyberCiphertext), baseKey, identityKey, std::move(message),
                             std::move(serialized));
}

}  // namespace kelto::signalproto
