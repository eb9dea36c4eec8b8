#pragma once

#include "base/secret.h"
#include "signal/curve.h"
#include "signal/kdf.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

// The session with one peer device: the current session state and up to 40 archived ones,
// stored as protobuf RecordStructure {1 current SessionStructure, 2 repeated archived states}.
namespace kelto::signalproto {

// A message key kept for a message that has not arrived yet.
struct SkippedMessageKey {
  std::uint32_t index = 0;
  // The seed (the form written), or already expanded keys (an older form, only read).
  std::variant<MessageKeySeed, MessageKeys> key;

  MessageKeys messageKeys() const;
  SkippedMessageKey clone() const;
};

struct ReceiverChain {
  PublicKey ratchetKey;  // the peer's ratchet key that names this chain
  ChainKey chainKey;
  std::deque<SkippedMessageKey> messageKeys;  // newest first, at most kMaxMessageKeys

  ReceiverChain clone() const;
};

struct SenderChain {
  KeyPair ratchetKeyPair;
  ChainKey chainKey;

  SenderChain clone() const { return {ratchetKeyPair.clone(), chainKey.clone()}; }
};

// Kept by the initiator until the peer's first answer decrypts.
struct PendingPreKey {
  std::optional<std::uint32_t> preKeyId;  // the one-time pre-key used, if any
  std::uint32_t signedPreKeyId = 0;
  PublicKey baseKey;
  std::uint64_t timestampSeconds = 0;  // when the bundle was processed
};

struct PendingKyberPreKey {
  std::uint32_t id = 0;
  QByteArray ciphertext;  // 0x0A || c
};

// One session state (SessionStructure). Parsing checks that every part the ratchet relies on
// is there and well-formed; otherwise it fails with unreadable (invalidSession).
struct SessionState {
  std::uint32_t sessionVersion = 0;
  PublicKey localIdentity;
  PublicKey remoteIdentity;
  RootKey rootKey;
  std::uint32_t previousCounter = 0;
  SenderChain senderChain;
  std::vector<ReceiverChain> receiverChains;  // oldest first, at most kMaxReceiverChains
  std::optional<PendingPreKey> pendingPreKey;
  std::optional<PendingKyberPreKey> pendingKyberPreKey;
  std::uint32_t remoteRegistrationId = 0;
  std::uint32_t localRegistrationId = 0;
  PublicKey aliceBaseKey;  // identifies the session on both sides

  SessionState clone() const;
  ReceiverChain* receiverChain(const PublicKey& ratchetKey);

  SecretBytes serialize() const;
  // Protobuf faults give badProtobuf, missing or malformed parts invalidSession.
  static SessionState deserialize(QByteArrayView bytes);
};

class SessionRecord {
 public:
  SessionRecord() = default;  // fresh: no current and no archived state
  SessionRecord(SessionRecord&&) noexcept = default;
  SessionRecord& operator=(SessionRecord&&) noexcept = default;
  SessionRecord clone() const;

  SecretBytes serialize() const;
  // unreadable (badProtobuf) when the bytes do not parse, (invalidSession) when the current
  // state lacks parts. Archived states are parsed only when they are needed; beyond the
  // newest 40 they are dropped.
  static SessionRecord deserialize(QByteArrayView bytes);

  bool hasCurrentState() const noexcept { return _current.has_value(); }
  const SessionState* currentState() const noexcept { return _current ? &*_current : nullptr; }
  SessionState* currentState() noexcept { return _current ? &*_current : nullptr; }
  std::size_t archivedStateCount() const noexcept { return _previous.size(); }
  // Archived state i (0 = newest); unreadable (invalidSession) when it does not parse.
  SessionState archivedState(std::size_t i) const;

  // The base key of the current state's pending pre-key: set while the peer has not answered.
  std::optional<PublicKey> unacknowledgedBaseKey() const;
  // A current state whose pending pre-key, if any, is at most 30 days old.
  bool hasUsableSenderChain(std::int64_t nowMs) const;
  std::optional<std::uint32_t> remoteRegistrationId() const;

  // Moves the current state to the front of the archive (its pending pre-key cleared),
  // dropping the oldest archived state beyond 40.
  void archiveCurrentState();
  // Archives the current state, then makes `state` current.
  void promoteState(SessionState state);
  // Makes the state of this version and base key current (from the archive if need be);
  // false when there is none.
  bool promoteMatchingSession(std::uint32_t version, const PublicKey& baseKey);
  // Removes archived state i, then promotes `updated` (its decrypted successor).
  void promoteOldSession(std::size_t i, SessionState updated);

 private:
  std::optional<SessionState> _current;
  std::deque<SecretBytes> _previous;  // serialised states, newest first
};

}  // namespace kelto::signalproto
