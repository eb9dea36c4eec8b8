/*
 * Turns the three kinds of pre-key record into protobuf bytes and back, and generates fresh ones.
 * They share one field layout: writeRecordFields builds it in a Writer, and readRecordFields
 * collects views that each deserialize hands to the key parsers. The signed kinds sign their
 * serialised public key when generated and carry that signature along as plain bytes. The bundle
 * constructor takes the peer's published parts and checks only that the two optional ones agree.
 */
#include "signal/records.h"

#include "signal/errors.h"
#include "signal/proto_wire.h"

namespace kelto::signalproto {

namespace {

using proto::WireType;

// The common layout of the three record structures; views point into the input.
struct RecordFields {
  // These defaults stand for fields missing from the input, which mirrors the writer leaving out
  // zero and empty values: a record with id 0 has no field 1 and reads back as 0.
  std::uint32_t id = 0;
  QByteArrayView publicKey;
  QByteArrayView privateKey;
  QByteArrayView signature;
  std::uint64_t timestamp = 0;
};

// A field that occurs twice overwrites the earlier one, so the last wins, as in protobuf. The
// caller must keep the input alive as long as it uses the result.
RecordFields readRecordFields(QByteArrayView bytes) {
  RecordFields fields;
  proto::Reader reader(bytes);
  proto::Field field;
  while (reader.next(field)) {
    // A known number with another wire type is an unknown field to protobuf: skipped.
    if (field.number == 1 && field.type == WireType::varint) fields.id = field.asUint32();
    if (field.number == 2 && field.type == WireType::lengthDelimited) fields.publicKey = field.view();
    if (field.number == 3 && field.type == WireType::lengthDelimited) fields.privateKey = field.view();
    if (field.number == 4 && field.type == WireType::lengthDelimited) fields.signature = field.view();
    if (field.number == 5 && field.type == WireType::fixed64) fields.timestamp = field.value;
  }
  return fields;
}

// Written in ascending field number, as Writer expects of its callers. The result holds the
// private key, so it leaves as SecretBytes and not as a QByteArray.
SecretBytes writeRecordFields(std::uint32_t id, QByteArrayView publicKey, const SecretBytes& privateKey,
                              QByteArrayView signature, std::uint64_t timestamp) {
  proto::Writer writer;
  writer.varintUnlessZero(1, id);
  writer.bytesUnlessEmpty(2, publicKey);
  writer.bytesUnlessEmpty(3, privateKey);
  writer.bytesUnlessEmpty(4, signature);
  writer.fixed64UnlessZero(5, timestamp);
  return writer.takeSecret();
}

}  // namespace

PreKeyRecord PreKeyRecord::generate(std::uint32_t id) { return PreKeyRecord(id, KeyPair::generate()); }

SecretBytes PreKeyRecord::serialize() const {
  // The empty signature and zero timestamp are left out by the writer, so a one-time record holds
  // fields 1 to 3 at most.
  return writeRecordFields(_id, _keyPair.publicKey.serialize(), _keyPair.privateKey.bytes(), {}, 0);
}

PreKeyRecord PreKeyRecord::deserialize(QByteArrayView bytes) {
  const RecordFields fields = readRecordFields(bytes);
  // A missing field 2 arrives here as an empty view; whether the key is acceptable is decided by
  // the key parser, not by the field reader.
  PublicKey publicKey = PublicKey::deserialize(fields.publicKey);
  return PreKeyRecord(fields.id, KeyPair{publicKey, PrivateKey::deserialize(fields.privateKey)});
}

SignedPreKeyRecord SignedPreKeyRecord::generate(std::uint32_t id, const PrivateKey& identityPrivateKey,
                                                std::int64_t nowMs) {
  KeyPair keyPair = KeyPair::generate();
  // Must come before the return statement, which moves the key pair away. processPreKeyBundle
  // verifies over the same serialised form, so both sides have to change together.
  QByteArray signature = identityPrivateKey.sign(keyPair.publicKey.serialize());
  return SignedPreKeyRecord(id, static_cast<std::uint64_t>(nowMs), std::move(keyPair), std::move(signature));
}

SecretBytes SignedPreKeyRecord::serialize() const {
  return writeRecordFields(_id, _keyPair.publicKey.serialize(), _keyPair.privateKey.bytes(), _signature, _timestampMs);
}

SignedPreKeyRecord SignedPreKeyRecord::deserialize(QByteArrayView bytes) {
  const RecordFields fields = readRecordFields(bytes);
  PublicKey publicKey = PublicKey::deserialize(fields.publicKey);
  // The signature is copied because the view points into the caller's bytes, which the record may
  // outlive.
  return SignedPreKeyRecord(fields.id, fields.timestamp, KeyPair{publicKey, PrivateKey::deserialize(fields.privateKey)},
                            fields.signature.toByteArray());
}

KyberPreKeyRecord KyberPreKeyRecord::generate(std::uint32_t id, const PrivateKey& identityPrivateKey,
                                              std::int64_t nowMs) {
  kem::KeyPair keyPair = kem::KeyPair::generate();
  // The EC identity key signs the KEM public key, so a peer can check both kinds of signed pre-key
  // with the one identity key.
  QByteArray signature = identityPrivateKey.sign(keyPair.publicKey.serialize());
  return KyberPreKeyRecord(id, static_cast<std::uint64_t>(nowMs), std::move(keyPair), std::move(signature));
}

SecretBytes KyberPreKeyRecord::serialize() const {
  // The KEM secret goes into field 3 in its serialised form, the one kem::SecretKey::deserialize
  // reads back, while the EC records store the key's bytes().
  return writeRecordFields(_id, _keyPair.publicKey.serialize(), _keyPair.secretKey.serialize(), _signature,
                           _timestampMs);
}

KyberPreKeyRecord KyberPreKeyRecord::deserialize(QByteArrayView bytes) {
  const RecordFields fields = readRecordFields(bytes);
  kem::PublicKey publicKey = kem::PublicKey::deserialize(fields.publicKey);
  kem::SecretKey secretKey = kem::SecretKey::deserialize(fields.privateKey);
  return KyberPreKeyRecord(fields.id, fields.timestamp, kem::KeyPair{std::move(publicKey), std::move(secretKey)},
                           fields.signature.toByteArray());
}

PreKeyBundle::PreKeyBundle(std::uint32_t registrationId, std::uint32_t deviceId, std::optional<std::uint32_t> preKeyId,
                           std::optional<PublicKey> preKeyPublic, std::uint32_t signedPreKeyId,
                           PublicKey signedPreKeyPublic, QByteArray signedPreKeySignature, PublicKey identityKey,
                           std::uint32_t kyberPreKeyId, kem::PublicKey kyberPreKeyPublic,
                           QByteArray kyberPreKeySignature)
    : _registrationId(registrationId),
      _deviceId(deviceId),
      _preKeyId(preKeyId),
      _preKeyPublic(preKeyPublic),
      _signedPreKeyId(signedPreKeyId),
      _signedPreKeyPublic(signedPreKeyPublic),
      _signedPreKeySignature(std::move(signedPreKeySignature)),
      _identityKey(identityKey),
      _kyberPreKeyId(kyberPreKeyId),
      _kyberPreKeyPublic(std::move(kyberPreKeyPublic)),
      _kyberPreKeySignature(std::move(kyberPreKeySignature)) {
  // An id without its key would make the initiator skip the fourth agreement while its header
  // still names the pre-key. The responder would then mix in a fourth secret and derive different
  // keys.
  if (_preKeyId.has_value() != _preKeyPublic.has_value()) {
    throwUnreadable(ErrorDetail::invalidArgument, QStringLiteral("one-time pre-key id and key must come together"));
  }
}

}  // namespace kelto::signalproto
