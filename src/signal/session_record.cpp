/*
 * Turns a peer's session record into protobuf bytes and back, and moves session states between the
 * current slot and the archive. Reading collects raw field views first and then builds keys and
 * chains from them, so a missing part shows up as an empty or absent view and is rejected while
 * the typed value is built. The current state is held parsed, while archived states stay
 * serialised and are parsed on demand. Promotion goes through archiving, so the old current state
 * is kept before a new one takes its place. Secrets are duplicated through explicit clone() calls.
 */
#include "signal/session_record.h"

#include "signal/constants.h"
#include "signal/errors.h"
#include "signal/proto_wire.h"

namespace kelto::signalproto {

namespace {

using proto::WireType;

// Shared exit for state that parses as protobuf but cannot form a session; `what` names the bad
// part in the error text. It does not return, so callers need no value after it.
[[noreturn]] void invalidSession(const char* what) {
  throwUnreadable(ErrorDetail::invalidSession, QStringLiteral("session state: %1").arg(QLatin1String(what)));
}

// Replaces the key parser's own error with invalidSession, so callers see one error for a bad
// stored key whichever field held it.
PublicKey stateKey(QByteArrayView bytes, const char* what) {
  try {
    return PublicKey::deserialize(bytes);
  } catch (const SignalError&) {
    invalidSession(what);
  }
}

// The length is checked before copying. A field that never appeared arrives as an empty view and
// fails here too, so the readers need no separate presence test for secrets.
template <class Role>
Role stateSecret(QByteArrayView bytes, const char* what) {
  if (static_cast<std::size_t>(bytes.size()) != Role::kLength) invalidSession(what);
  return Role::copyOf(bytes);
}

// Number and wire type must both match. A field with a known number but another wire type is
// therefore skipped like an unknown one, and its target keeps the default.
bool isBytes(const proto::Field& f, std::uint32_t number) {
  return f.number == number && f.type == WireType::lengthDelimited;
}
bool isVarint(const proto::Field& f, std::uint32_t number) { return f.number == number && f.type == WireType::varint; }

// --- reading ---

ChainKey readChainKey(QByteArrayView bytes) {
  std::uint32_t index = 0;
  QByteArrayView key;
  proto::Reader reader(bytes);
  proto::Field f;
  while (reader.next(f)) {
    if (isVarint(f, 1)) index = f.asUint32();
    if (isBytes(f, 2)) key = f.view();
  }
  // An absent index means 0, because the writer leaves zero out; an absent key fails the length
  // check.
  return ChainKey{stateSecret<ChainKeyBytes>(key, "chain key"), index};
}

SkippedMessageKey readMessageKey(QByteArrayView bytes) {
  std::uint32_t index = 0;
  QByteArrayView cipherKey, macKey, iv, seed;
  proto::Reader reader(bytes);
  proto::Field f;
  while (reader.next(f)) {
    if (isVarint(f, 1)) index = f.asUint32();
    if (isBytes(f, 2)) cipherKey = f.view();
    if (isBytes(f, 3)) macKey = f.view();
    if (isBytes(f, 4)) iv = f.view();
    if (isBytes(f, 5)) seed = f.view();
  }
  // A non-empty seed wins, and fields 2 to 4 are then ignored. Without one, the three expanded
  // parts must each be present at full length.
  if (!seed.isEmpty()) return SkippedMessageKey{index, stateSecret<MessageKeySeed>(seed, "message key seed")};
  return SkippedMessageKey{
      index, MessageKeys{stateSecret<CipherKey>(cipherKey, "cipher key"), stateSecret<MacKey>(macKey, "mac key"),
                         stateSecret<MessageIv>(iv, "iv")}};
}

// Raw parts shared by sender and receiver chains, which use the same field numbers. The views do
// not own their bytes, so the input must outlive this struct.
struct ChainFields {
  QByteArrayView ratchetKey;
  QByteArrayView privateKey;
  // Optional, so that a chain lacking the field is told apart from one whose chain key message is
  // empty.
  std::optional<QByteArrayView> chainKey;
  std::vector<QByteArrayView> messageKeys;
};

ChainFields readChainFields(QByteArrayView bytes) {
  ChainFields chain;
  proto::Reader reader(bytes);
  proto::Field f;
  while (reader.next(f)) {
    if (isBytes(f, 1)) chain.ratchetKey = f.view();
    if (isBytes(f, 2)) chain.privateKey = f.view();
    if (isBytes(f, 3)) chain.chainKey = f.view();
    if (isBytes(f, 4)) chain.messageKeys.push_back(f.view());
  }
  return chain;
}

SenderChain readSenderChain(QByteArrayView bytes) {
  const ChainFields fields = readChainFields(bytes);
  if (!fields.chainKey) invalidSession("sender chain without chain key");
  const PublicKey publicKey = stateKey(fields.ratchetKey, "sender ratchet key");
  // Checked here so that a missing or wrongly sized private key is reported as invalidSession
  // before the key parser sees it.
  if (fields.privateKey.size() != static_cast<qsizetype>(kEcKeyLength)) invalidSession("sender ratchet private key");
  return SenderChain{KeyPair{publicKey, PrivateKey::deserialize(fields.privateKey)}, readChainKey(*fields.chainKey)};
}

ReceiverChain readReceiverChain(QByteArrayView bytes) {
  const ChainFields fields = readChainFields(bytes);
  if (!fields.chainKey) invalidSession("receiver chain without chain key");
  ReceiverChain chain{stateKey(fields.ratchetKey, "receiver ratchet key"), readChainKey(*fields.chainKey), {}};
  // Appending in wire order keeps the newest-first order in which the writer emitted the keys.
  for (QByteArrayView key : fields.messageKeys) chain.messageKeys.push_back(readMessageKey(key));
  return chain;
}

PendingPreKey readPendingPreKey(QByteArrayView bytes) {
  // Stays empty when the field is absent, so "no one-time pre-key" differs from a pre-key with id
  // 0.
  std::optional<std::uint32_t> preKeyId;
  std::uint32_t signedPreKeyId = 0;
  QByteArrayView baseKey;
  std::uint64_t timestamp = 0;
  proto::Reader reader(bytes);
  proto::Field f;
  while (reader.next(f)) {
    if (isVarint(f, 1)) preKeyId = f.asUint32();
    if (isBytes(f, 2)) baseKey = f.view();
    // The id travels as a signed int32 and is cast back: 4294967295 is written as -1 and returns
    // as 4294967295.
    if (isVarint(f, 3)) signedPreKeyId = static_cast<std::uint32_t>(f.asInt32());
    if (isVarint(f, 4)) timestamp = f.value;
  }
  return PendingPreKey{preKeyId, signedPreKeyId, stateKey(baseKey, "pending base key"), timestamp};
}

PendingKyberPreKey readPendingKyberPreKey(QByteArrayView bytes) {
  PendingKyberPreKey pending;
  proto::Reader reader(bytes);
  proto::Field f;
  while (reader.next(f)) {
    if (isVarint(f, 1)) pending.id = f.asUint32();
    // Copied rather than viewed, because the result outlives the input buffer.
    if (isBytes(f, 2)) pending.ciphertext = f.copy();
  }
  return pending;
}

// --- writing ---

proto::Writer writeChainKey(const ChainKey& chainKey) {
  proto::Writer w;
  w.varintUnlessZero(1, chainKey.index);
  w.bytesUnlessEmpty(2, chainKey.key.bytes());
  return w;
}

proto::Writer writeMessageKey(const SkippedMessageKey& key) {
  proto::Writer w;
  w.varintUnlessZero(1, key.index);
  // Writes the key in the form it is held in: expanded keys go to fields 2 to 4, a seed to field
  // 5. The reader picks the form by whether field 5 is filled.
  if (const auto* keys = std::get_if<MessageKeys>(&key.key)) {
    w.bytesUnlessEmpty(2, keys->cipherKey.bytes());
    w.bytesUnlessEmpty(3, keys->macKey.bytes());
    w.bytesUnlessEmpty(4, keys->iv.bytes());
  } else {
    w.bytesUnlessEmpty(5, std::get<MessageKeySeed>(key.key).bytes());
  }
  return w;
}

proto::Writer writeSenderChain(const SenderChain& chain) {
  proto::Writer w;
  w.bytesUnlessEmpty(1, chain.ratchetKeyPair.publicKey.serialize());
  w.bytesUnlessEmpty(2, chain.ratchetKeyPair.privateKey.bytes());
  w.message(3, writeChainKey(chain.chainKey));
  return w;
}

proto::Writer writeReceiverChain(const ReceiverChain& chain) {
  proto::Writer w;
  w.bytesUnlessEmpty(1, chain.ratchetKey.serialize());
  w.message(3, writeChainKey(chain.chainKey));
  for (const SkippedMessageKey& key : chain.messageKeys) w.message(4, writeMessageKey(key));
  return w;
}

}  // namespace

// Expanded keys are cloned, while a seed is run through the derivation on every call. The stored
// entry stays unchanged either way.
MessageKeys SkippedMessageKey::messageKeys() const {
  if (const auto* keys = std::get_if<MessageKeys>(&key)) return keys->clone();
  return MessageKeys::fromSeed(std::get<MessageKeySeed>(key));
}

SkippedMessageKey SkippedMessageKey::clone() const {
  if (const auto* keys = std::get_if<MessageKeys>(&key)) return {index, keys->clone()};
  return {index, std::get<MessageKeySeed>(key).clone()};
}

ReceiverChain ReceiverChain::clone() const {
  ReceiverChain copy{ratchetKey, chainKey.clone(), {}};
  for (const SkippedMessageKey& key : messageKeys) copy.messageKeys.push_back(key.clone());
  return copy;
}

SessionState SessionState::clone() const {
  // The values are matched by position, so they must follow the declaration order of the struct's
  // fields. The receiver chains start empty and are cloned one by one below.
  SessionState copy{sessionVersion,
                    localIdentity,
                    remoteIdentity,
                    rootKey.clone(),
                    previousCounter,
                    senderChain.clone(),
                    {},
                    pendingPreKey,
                    pendingKyberPreKey,
                    remoteRegistrationId,
                    localRegistrationId,
                    aliceBaseKey};
  copy.receiverChains.reserve(receiverChains.size());
  for (const ReceiverChain& chain : receiverChains) copy.receiverChains.push_back(chain.clone());
  return copy;
}

// Returns a pointer into the vector, or null when no chain has this key. Adding or removing chains
// can invalidate it.
ReceiverChain* SessionState::receiverChain(const PublicKey& ratchetKey) {
  for (ReceiverChain& chain : receiverChains) {
    if (chain.ratchetKey == ratchetKey) return &chain;
  }
  return nullptr;
}

// The output holds private and chain keys, hence the secret buffer. Zero counters and ids are left
// out and come back as 0 from the defaults in deserialize().
SecretBytes SessionState::serialize() const {
  proto::Writer w;
  w.varintUnlessZero(1, sessionVersion);
  w.bytes(2, localIdentity.serialize());
  w.bytes(3, remoteIdentity.serialize());
  w.bytes(4, rootKey.bytes());
  w.varintUnlessZero(5, previousCounter);
  w.message(6, writeSenderChain(senderChain));
  // One field 7 per chain, in vector order, which is how the oldest-first order survives a round
  // trip.
  for (const ReceiverChain& chain : receiverChains) w.message(7, writeReceiverChain(chain));
  if (pendingPreKey) {
    proto::Writer p;
    if (pendingPreKey->preKeyId) p.varint(1, *pendingPreKey->preKeyId);  // proto3 optional: written when set
    p.bytes(2, pendingPreKey->baseKey.serialize());
    p.int32UnlessZero(3, static_cast<std::int32_t>(pendingPreKey->signedPreKeyId));
    p.varintUnlessZero(4, pendingPreKey->timestampSeconds);
    w.message(9, p);
  }
  w.varintUnlessZero(10, remoteRegistrationId);
  w.varintUnlessZero(11, localRegistrationId);
  w.bytes(13, aliceBaseKey.serialize());
  if (pendingKyberPreKey) {
    proto::Writer k;
    k.varintUnlessZero(1, pendingKyberPreKey->id);
    k.bytesUnlessEmpty(2, pendingKyberPreKey->ciphertext);
    w.message(14, k);
  }
  return w.takeSecret();
}

SessionState SessionState::deserialize(QByteArrayView bytes) {
  std::uint32_t version = 0, previousCounter = 0, remoteRegistrationId = 0, localRegistrationId = 0;
  QByteArrayView localIdentity, remoteIdentity, rootKey, aliceBaseKey;
  std::optional<QByteArrayView> senderChain, pendingPreKey, pendingKyberPreKey;
  std::vector<QByteArrayView> receiverChains;
  proto::Reader reader(bytes);
  proto::Field f;
  // For single fields a later occurrence replaces an earlier one; field 7 accumulates. Nested
  // messages are parsed after the loop, so just the last occurrence has to be valid.
  while (reader.next(f)) {
    if (isVarint(f, 1)) version = f.asUint32();
    if (isBytes(f, 2)) localIdentity = f.view();
    if (isBytes(f, 3)) remoteIdentity = f.view();
    if (isBytes(f, 4)) rootKey = f.view();
    if (isVarint(f, 5)) previousCounter = f.asUint32();
    if (isBytes(f, 6)) senderChain = f.view();
    if (isBytes(f, 7)) receiverChains.push_back(f.view());
    if (isBytes(f, 9)) pendingPreKey = f.view();
    if (isVarint(f, 10)) remoteRegistrationId = f.asUint32();
    if (isVarint(f, 11)) localRegistrationId = f.asUint32();
    if (isBytes(f, 13)) aliceBaseKey = f.view();
    if (isBytes(f, 14)) pendingKyberPreKey = f.view();
  }
  if (!senderChain) invalidSession("no sender chain");
  SessionState state{version,
                     stateKey(localIdentity, "local identity"),
                     stateKey(remoteIdentity, "remote identity"),
                     stateSecret<RootKey>(rootKey, "root key"),
                     previousCounter,
                     readSenderChain(*senderChain),
                     {},
                     std::nullopt,
                     std::nullopt,
                     remoteRegistrationId,
                     localRegistrationId,
                     stateKey(aliceBaseKey, "alice base key")};
  for (QByteArrayView chain : receiverChains) state.receiverChains.push_back(readReceiverChain(chain));
  if (pendingPreKey) state.pendingPreKey = readPendingPreKey(*pendingPreKey);
  if (pendingKyberPreKey) state.pendingKyberPreKey = readPendingKyberPreKey(*pendingKyberPreKey);
  return state;
}

SessionRecord SessionRecord::clone() const {
  SessionRecord copy;
  if (_current) copy._current = _current->clone();
  for (const SecretBytes& state : _previous) copy._previous.push_back(state.clone());
  return copy;
}

SecretBytes SessionRecord::serialize() const {
  proto::Writer w;
  if (_current) w.bytes(1, _current->serialize());
  // Archived states are already serialised and are written back byte for byte, without being
  // parsed.
  for (const SecretBytes& state : _previous) w.bytes(2, state);
  return w.takeSecret();
}

SessionRecord SessionRecord::deserialize(QByteArrayView bytes) {
  SessionRecord record;
  std::optional<QByteArrayView> current;
  proto::Reader reader(bytes);
  proto::Field f;
  while (reader.next(f)) {
    if (isBytes(f, 1)) current = f.view();
    // A record never holds more archived states than archiving keeps; any beyond the newest
    // 40 come from elsewhere and would only multiply the work of each message.
    if (isBytes(f, 2) && record._previous.size() < kMaxArchivedStates) record._previous.push_back(f.copySecret());
  }
  if (current) record._current = SessionState::deserialize(*current);
  return record;
}

SessionState SessionRecord::archivedState(std::size_t i) const {
  try {
    // An index out of range raises std::out_of_range, which is not caught here. Protobuf faults
    // are turned into invalidSession.
    return SessionState::deserialize(_previous.at(i).view());
  } catch (const SignalError&) {
    invalidSession("archived state does not parse");
  }
}

std::optional<PublicKey> SessionRecord::unacknowledgedBaseKey() const {
  if (!_current || !_current->pendingPreKey) return std::nullopt;
  return _current->pendingPreKey->baseKey;
}

bool SessionRecord::hasUsableSenderChain(std::int64_t nowMs) const {
  if (!_current) return false;
  // With no pending pre-key the peer has answered, or the state came back from the archive, where
  // the pending part is cleared; no age limit applies then.
  if (!_current->pendingPreKey) return true;
  const auto maxAge = static_cast<std::uint64_t>(kMaxUnacknowledgedSessionAge.count());
  // Adding the age to the timestamp avoids an unsigned subtraction that would wrap if the clock
  // were behind it. With timestamp 1000 and 30 days (2592000 s), the chain is usable up to second
  // 2593000; milliseconds are cut off first.
  return _current->pendingPreKey->timestampSeconds + maxAge >= static_cast<std::uint64_t>(nowMs / 1000);
}

std::optional<std::uint32_t> SessionRecord::remoteRegistrationId() const {
  if (!_current) return std::nullopt;
  return _current->remoteRegistrationId;
}

void SessionRecord::archiveCurrentState() {
  if (!_current) return;
  // The pending parts must go before serialising, or the archived bytes would still carry them.
  _current->pendingPreKey.reset();
  _current->pendingKyberPreKey.reset();
  _previous.push_front(_current->serialize());
  _current.reset();
  // Each call adds one state and reading caps the archive at the same limit, so removing a single
  // state is enough: 40 becomes 41, then 40 again.
  if (_previous.size() > kMaxArchivedStates) _previous.pop_back();
}

// On a record without a current state the archiving step does nothing. Pointers taken from
// currentState() before this call must not be used for the old state afterwards.
void SessionRecord::promoteState(SessionState state) {
  archiveCurrentState();
  _current = std::move(state);
}

// The current state is tried first and left untouched on a match, including its pending pre-key.
// Otherwise the archive is parsed newest first until one matches; a state that does not parse ends
// the search with an exception.
bool SessionRecord::promoteMatchingSession(std::uint32_t version, const PublicKey& baseKey) {
  if (_current && _current->sessionVersion == version && _current->aliceBaseKey == baseKey) return true;
  for (std::size_t i = 0; i < _previous.size(); ++i) {
    SessionState state = archivedState(i);
    if (state.sessionVersion == version && state.aliceBaseKey == baseKey) {
      promoteOldSession(i, std::move(state));
      return true;
    }
  }
  return false;
}

void SessionRecord::promoteOldSession(std::size_t i, SessionState updated) {
  // Erasing comes first because archiving pushes to the front and would shift state i to i + 1. It
  // also frees a slot: a full archive goes from 40 to 39 and back to 40, so the oldest state is
  // not dropped.
  _previous.erase(_previous.begin() + static_cast<std::ptrdiff_t>(i));
  promoteState(std::move(updated));
}

}  // namespace kelto::signalproto
