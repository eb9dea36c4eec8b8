/*
 * Sets up sessions between two devices and carries messages over them. processPreKeyBundle runs
 * the initiator's half of the key agreement and respondToPreKeyMessage the responder's; both must
 * feed the same secrets in the same order to deriveInitialKeys. encrypt adds a pre-key header
 * while the state has a pending pre-key, which the first successful decryption clears. The entry
 * points load a record, change it in memory and save it near their end, so a failure before that
 * point leaves the stored session as it was.
 */
#include "signal/session.h"

#include "signal/constants.h"
#include "signal/errors.h"
#include "signal/ratchet.h"

#include <sodium.h>

#include <cstring>
#include <initializer_list>
#include <vector>

namespace kelto::signalproto {

namespace {

// 0xFF x 32 followed by the DH outputs and the KEM secret, in agreement order.
SecretBytes agreementInput(std::initializer_list<const SecretBytes*> parts) {
  // The length is summed first, so the secrets are copied once into a buffer of the final size.
  // Three DH outputs and the KEM secret, 32 bytes each, give 160 bytes with the prefix; a fourth
  // DH output makes it 192.
  std::size_t length = kDiscontinuity.size();
  for (const SecretBytes* part : parts) length += part->size();
  SecretBytes input(length);
  std::memcpy(input.data(), kDiscontinuity.data(), kDiscontinuity.size());
  std::size_t offset = kDiscontinuity.size();
  for (const SecretBytes* part : parts) {
    std::memcpy(input.data() + offset, part->data(), part->size());
    offset += part->size();
  }
  return input;
}

[[noreturn]] void untrusted(const ProtocolAddress& address) {
  throw SignalError(ErrorDetail::untrustedIdentity,
                    QStringLiteral("identity key of %1.%2 is not trusted").arg(address.name).arg(address.deviceId));
}

// An unknown peer gets an empty record, to which session setup can add a first state. encrypt and
// the SignalMessage decrypt load for themselves, because for them a missing record is an error.
SessionRecord loadOrFresh(const ProtocolAddress& address, Stores& stores) {
  std::optional<SessionRecord> record = stores.sessions.loadSession(address);
  return record ? std::move(*record) : SessionRecord();
}

// A base key is accepted only in its one canonical encoding: X25519 ignores bit 255 and any
// small-torsion part of the point, so other encodings would give the same agreement and let a
// replayed pre-key message pass the session lookup and the store's triple check.
bool isCanonicalBaseKey(const PublicKey& key) {
  const auto& u = key.u();
  // The bytes are little-endian, so bit 255 is the top bit of the last one.
  if (u[31] & 0x80) return false;
  // The prime p = 2^255 - 19 is 0xED, then thirty bytes 0xFF, then 0x7F. With bit 255 clear, u can
  // reach p only if the last byte is 0x7F, bytes 1 to 30 are 0xFF and the first is at least 0xED.
  // A first byte of 0xEC is p - 1 and passes this test.
  bool allOnes = true;
  for (std::size_t i = 1; i < 31; ++i) allOnes = allOnes && u[i] == 0xFF;
  if (u[31] == 0x7F && allOnes && u[0] >= 0xED) return false;  // u >= p
  // libsodium checks points in Edwards form, hence the conversion. Its check refuses points of
  // small order and points outside the prime-order subgroup; a failed conversion is refused too.
  const auto edwards = xeddsa::montgomeryToEdwards(QByteArrayView(reinterpret_cast<const char*>(u.data()), 32), 0);
  return edwards && crypto_core_ed25519_is_valid_point(edwards->data()) == 1;
}

// The responder's half of the agreement: a new session state from the named pre-keys.
SessionState respondToPreKeyMessage(const PreKeySignalMessage& message, Stores& stores) {
  // Comes before the pre-keys are loaded, so a bad base key is reported as such even when the
  // named pre-keys are missing.
  if (!isCanonicalBaseKey(message.baseKey())) {
    throwUnreadable(ErrorDetail::invalidKey, QStringLiteral("base key is not canonical"));
  }
  std::optional<SignedPreKeyRecord> signedPreKey = stores.signedPreKeys.loadSignedPreKey(message.signedPreKeyId());
  if (!signedPreKey) {
    throw SignalError(ErrorDetail::missingSignedPreKey,
                      QStringLiteral("signed pre-key %1 not found").arg(message.signedPreKeyId()));
  }
  std::optional<KyberPreKeyRecord> kyberPreKey = stores.kyberPreKeys.loadKyberPreKey(message.kyberPreKeyId());
  if (!kyberPreKey) {
    throw SignalError(ErrorDetail::missingKyberPreKey,
                      QStringLiteral("Kyber pre-key %1 not found").arg(message.kyberPreKeyId()));
  }
  std::optional<PreKeyRecord> oneTimePreKey;
  // The one-time pre-key is optional, but one that the header names must be found. Going on
  // without it would leave dh4 out and derive other keys than the sender did.
  if (message.preKeyId()) {
    oneTimePreKey = stores.preKeys.loadPreKey(*message.preKeyId());
    if (!oneTimePreKey) {
      throw SignalError(ErrorDetail::missingPreKey, QStringLiteral("pre-key %1 not found").arg(*message.preKeyId()));
    }
  }
  const IdentityKeyPair ourIdentity = stores.identity.getIdentityKeyPair();
  const PrivateKey& signedPrivate = signedPreKey->keyPair().privateKey;
  const PublicKey& baseKey = message.baseKey();

  // Each agreement mirrors the one of the same name in processPreKeyBundle with private and public
  // sides swapped: dh1 pairs the signed pre-key with the initiator's identity, dh2 our identity
  // with the base key, dh3 the signed pre-key with the base key.
  const AgreementSecret dh1 = signedPrivate.agree(message.identityKey());
  const AgreementSecret dh2 = ourIdentity.privateKey().agree(baseKey);
  const AgreementSecret dh3 = signedPrivate.agree(baseKey);
  std::optional<AgreementSecret> dh4;
  if (oneTimePreKey) dh4 = oneTimePreKey->keyPair().privateKey.agree(baseKey);
  // ML-KEM does not report an altered ciphertext of the right length; it yields a different
  // secret. Such a message therefore fails only later, at the MAC check in decryptWithState.
  const kem::SharedSecret kemSecret = kem::decapsulate(kyberPreKey->secretKey(), message.kyberCiphertext());
  const SecretBytes secret =
      dh4 ? agreementInput({&dh1.bytes(), &dh2.bytes(), &dh3.bytes(), &dh4->bytes(), &kemSecret.bytes()})
          : agreementInput({&dh1.bytes(), &dh2.bytes(), &dh3.bytes(), &kemSecret.bytes()});
  RootAndChain initial = deriveInitialKeys(secret);

  // The signed pre-key pair serves as our first ratchet key, matching the receiver chain the
  // initiator creates for it. There is no receiver chain yet, so decrypting the first message
  // takes a DH step from this root key, which repeats the initiator's extra rootStep. Both pending
  // parts are empty because the responder never sends a pre-key header for this session.
  return SessionState{kSessionVersion,
                      ourIdentity.publicKey(),
                      message.identityKey(),
                      std::move(initial.rootKey),
                      0,
                      SenderChain{signedPreKey->keyPair().clone(), std::move(initial.chainKey)},
                      {},
                      std::nullopt,
                      std::nullopt,
                      message.registrationId(),
                      stores.identity.getLocalRegistrationId(),
                      baseKey};
}

}  // namespace

void processPreKeyBundle(const ProtocolAddress& address, const PreKeyBundle& bundle, std::int64_t nowMs,
                         Stores& stores) {
  initialize();
  // The trust check comes first because the two signatures below only show that the pre-keys
  // belong to this identity key, not whose key it is.
  if (!stores.identity.isTrustedIdentity(address, bundle.identityKey(), Direction::sending)) untrusted(address);
  if (!bundle.identityKey().verifySignature(bundle.signedPreKeyPublic().serialize(), bundle.signedPreKeySignature())) {
    throwUnreadable(ErrorDetail::badSignature, QStringLiteral("signed pre-key signature does not verify"));
  }
  if (!bundle.identityKey().verifySignature(bundle.kyberPreKeyPublic().serialize(), bundle.kyberPreKeySignature())) {
    throwUnreadable(ErrorDetail::badSignature, QStringLiteral("Kyber pre-key signature does not verify"));
  }
  SessionRecord record = loadOrFresh(address, stores);

  // Draw order: base key, first ratchet key, encapsulation randomness.
  const KeyPair baseKeyPair = KeyPair::generate();
  // A test source that replays fixed values hands them out in sequence, so swapping these draws
  // would give the values to the wrong keys.
  KeyPair ratchetKeyPair = KeyPair::generate();
  const kem::Encapsulation encapsulation = kem::encapsulate(bundle.kyberPreKeyPublic());

  const IdentityKeyPair ourIdentity = stores.identity.getIdentityKeyPair();
  const PublicKey& theirSignedPreKey = bundle.signedPreKeyPublic();
  const AgreementSecret dh1 = ourIdentity.privateKey().agree(theirSignedPreKey);
  const AgreementSecret dh2 = baseKeyPair.privateKey.agree(bundle.identityKey());
  const AgreementSecret dh3 = baseKeyPair.privateKey.agree(theirSignedPreKey);
  std::optional<AgreementSecret> dh4;
  // The bundle guarantees that the id is present whenever the key is, so the header will name this
  // pre-key and the responder will add the same dh4.
  if (bundle.preKeyPublic()) dh4 = baseKeyPair.privateKey.agree(*bundle.preKeyPublic());
  const SecretBytes secret =
      dh4 ? agreementInput(
                {&dh1.bytes(), &dh2.bytes(), &dh3.bytes(), &dh4->bytes(), &encapsulation.sharedSecret.bytes()})
          : agreementInput({&dh1.bytes(), &dh2.bytes(), &dh3.bytes(), &encapsulation.sharedSecret.bytes()});
  RootAndChain initial = deriveInitialKeys(secret);
  // The initiator takes one ratchet step at once to get a sending chain under its own new ratchet
  // key. The chain key from the initial derivation is not lost: it becomes the receiver chain for
  // the responder's first answers.
  RootAndChain sending = rootStep(initial.rootKey, ratchetKeyPair.privateKey.agree(theirSignedPreKey));

  // The pending parts hold what encrypt needs to repeat the pre-key header. The pending time is in
  // whole seconds, so 12999 ms is kept as 12, although encrypt passes milliseconds to
  // hasUsableSenderChain.
  SessionState state{kSessionVersion,
                     ourIdentity.publicKey(),
                     bundle.identityKey(),
                     std::move(sending.rootKey),
                     0,
                     SenderChain{std::move(ratchetKeyPair), std::move(sending.chainKey)},
                     {},
                     PendingPreKey{bundle.preKeyId(), bundle.signedPreKeyId(), baseKeyPair.publicKey,
                                   static_cast<std::uint64_t>(nowMs / 1000)},
                     PendingKyberPreKey{bundle.kyberPreKeyId(), encapsulation.ciphertext},
                     bundle.registrationId(),
                     stores.identity.getLocalRegistrationId(),
                     baseKeyPair.publicKey};
  // The responder's first ratchet key is his signed pre-key.
  state.receiverChains.push_back(ReceiverChain{theirSignedPreKey, std::move(initial.chainKey), {}});

  stores.identity.saveIdentity(address, bundle.identityKey());
  record.promoteState(std::move(state));
  stores.sessions.storeSession(address, record);
}

CiphertextMessage encrypt(const ProtocolAddress& address, QByteArrayView plaintext, std::int64_t nowMs,
                          Stores& stores) {
  initialize();
  std::optional<SessionRecord> record = stores.sessions.loadSession(address);
  // Only the current state can send. A record that holds nothing but archived states ends as
  // sessionNotFound, just like a missing record.
  SessionState* state = record ? record->currentState() : nullptr;
  if (!state) {
    throw SignalError(ErrorDetail::sessionNotFound,
                      QStringLiteral("no session with %1.%2").arg(address.name).arg(address.deviceId));
  }
  if (!record->hasUsableSenderChain(nowMs)) {
    throw SignalError(ErrorDetail::staleUnacknowledgedSession,
                      QStringLiteral("session with %1.%2 was never answered").arg(address.name).arg(address.deviceId));
  }
  // This advances the chain in the loaded record only. The record must be stored before the result
  // is returned, or the next call would use the same counter and message key again.
  SignalMessage message = ratchetEncrypt(*state, plaintext);
  CiphertextMessage result;
  // Until a message from the peer has been decrypted, each outgoing message repeats the full
  // header, so the peer can set up the session from whichever arrives first.
  if (state->pendingPreKey) {
    const PendingPreKey& pending = *state->pendingPreKey;
    if (!state->pendingKyberPreKey) {
      throwUnreadable(ErrorDetail::invalidSession, QStringLiteral("pending pre-key without Kyber pre-key"));
    }
    result = {kMessageTypePreKey,
              PreKeySignalMessage::create(state->localRegistrationId, pending.preKeyId, pending.signedPreKeyId,
                                          state->pendingKyberPreKey->id, state->pendingKyberPreKey->ciphertext,
                                          pending.baseKey, state->localIdentity, std::move(message))
                  .serialized()};
  } else {
    result = {kMessageTypeWhisper, message.serialized()};
  }
  // A refusal drops the ciphertext together with the advanced chain. The counter is then used
  // again, but the message that had it never left this function.
  if (!stores.identity.isTrustedIdentity(address, state->remoteIdentity, Direction::sending)) untrusted(address);
  stores.identity.saveIdentity(address, state->remoteIdentity);
  stores.sessions.storeSession(address, *record);
  return result;
}

QByteArray decrypt(const ProtocolAddress& address, const SignalMessage& message, Stores& stores) {
  initialize();
  std::optional<SessionRecord> record = stores.sessions.loadSession(address);
  // Archived states alone are enough to go on, since a late message may belong to one of them.
  if (!record || (!record->hasCurrentState() && record->archivedStateCount() == 0)) {
    throw SignalError(ErrorDetail::sessionNotFound,
                      QStringLiteral("no session with %1.%2").arg(address.name).arg(address.deviceId));
  }
  // The first failure is the one reported; it comes from the current state when there is one.
  std::optional<SignalError> firstFailure;
  // One attempt on a copy of a state; a duplicate ends the search at once.
  const auto attempt = [&](SessionState& state, std::uint32_t maxForwardJump) -> std::optional<QByteArray> {
    try {
      return decryptWithState(state, message, maxForwardJump);
    } catch (const SignalError& error) {
      // The counter was already used on the chain of this ratchet key. Rethrowing lets the caller
      // tell a repeated message from an unreadable one.
      if (error.kind() == ErrorKind::duplicate) throw;
      if (!firstFailure) firstFailure = error;
      return std::nullopt;
    }
  };
  const auto fail = [&]() -> QByteArray {
    // firstFailure is empty only if no attempt ran: there is no current state, no archived state
    // knows the ratchet key, and the counter alone exceeds the budget.
    if (firstFailure) throw *firstFailure;
    throwUnreadable(ErrorDetail::tooFarInFuture,
                    QStringLiteral("message jumps %1 ahead of the archived states").arg(message.counter()));
  };
  std::optional<QByteArray> plaintext;
  SessionState* current = record->currentState();
  // The current state first: it reads nearly every message, with a DH step when the peer's
  // ratchet key is new. A ratchet key belongs to one session, so when the current state
  // has a chain for it, no other state can read the message.
  if (current) {
    SessionState copy = current->clone();
    // Must be read before the attempt, because a DH step adds a chain for the new ratchet key and
    // the answer would then be yes even after a failure.
    const bool known = copy.receiverChain(message.ratchetKey()) != nullptr;
    plaintext = attempt(copy, kMaxForwardJumps);
    // Only a successful copy replaces the current state; a failed one may have taken a DH step or
    // stored skipped keys and is dropped.
    if (plaintext) *current = std::move(copy);
    if (!plaintext && known) fail();
  }
  if (!plaintext) {
    std::vector<SessionState> archived;
    archived.reserve(record->archivedStateCount());
    std::optional<std::size_t> owner;
    for (std::size_t i = 0; i < record->archivedStateCount(); ++i) {
      archived.push_back(record->archivedState(i));
      // Looking for the owner costs no key agreement, so the whole archive is searched before any
      // state is tried.
      if (!owner && archived.back().receiverChain(message.ratchetKey())) owner = i;
    }
    if (owner) {
      plaintext = attempt(archived[*owner], kMaxForwardJumps);
      // Promotion makes this state the current one, which the identity check after the search
      // relies on.
      if (plaintext) record->promoteOldSession(*owner, std::move(archived[*owner]));
    } else {
      // A ratchet key no state knows: each archived state would take a DH step and walk the
      // new chain up to the counter before the MAC can be checked. The archived states, kept
      // for late messages of earlier sessions, share one budget of chain steps, so that a
      // forged message costs about twice the work of one state, not once per archived state.
      std::uint32_t budget = kMaxArchivedForwardSteps;
      // With a budget of 250 and a counter of 100, two states are tried, leaving 150 and then 50,
      // and the loop stops before a third. A counter of 0 costs nothing, so the budget then
      // excludes no state.
      for (std::size_t i = 0; !plaintext && i < archived.size() && message.counter() <= budget; ++i) {
        budget -= message.counter();
        // The jump can never be larger than the counter itself, so this limit raises no
        // tooFarInFuture; the shared budget does the limiting.
        plaintext = attempt(archived[i], message.counter());
        if (plaintext) record->promoteOldSession(i, std::move(archived[i]));
      }
    }
    if (!plaintext) fail();
  }

  // There is a current state here in each case: the old one updated, or an archived one promoted.
  // The identity checked is that of the state that read the message.
  const SessionState& state = *record->currentState();
  // A refusal stores nothing, so the same message can still be decrypted once the identity is
  // trusted.
  if (!stores.identity.isTrustedIdentity(address, state.remoteIdentity, Direction::receiving)) untrusted(address);
  stores.identity.saveIdentity(address, state.remoteIdentity);
  stores.sessions.storeSession(address, *record);
  return std::move(*plaintext);
}

QByteArray decrypt(const ProtocolAddress& address, const PreKeySignalMessage& message, Stores& stores) {
  initialize();
  SessionRecord record = loadOrFresh(address, stores);
  if (!stores.identity.isTrustedIdentity(address, message.identityKey(), Direction::receiving)) untrusted(address);

  bool newSession = false;
  // A match means the peer is still repeating its header. Setting up the session again would fail
  // for a one-time pre-key, which was removed after the first message.
  if (record.promoteMatchingSession(kSessionVersion, message.baseKey())) {
    // A repeated header of a session set up before: nothing in it is authenticated, so its
    // identity key must be the one the session was built with.
    if (!(record.currentState()->remoteIdentity == message.identityKey())) {
      throwUnreadable(ErrorDetail::invalidKey, QStringLiteral("identity key differs from the session's"));
    }
  } else {
    // The new state exists only in the loaded record so far. Nothing proves yet that the sender
    // holds the keys in the header; the MAC check below does.
    record.promoteState(respondToPreKeyMessage(message, stores));
    newSession = true;
  }

  SessionState* current = record.currentState();
  SessionState attempt = current->clone();
  QByteArray plaintext = decryptWithState(attempt, message.message());
  *current = std::move(attempt);

  // Pre-keys are used up only after the message has decrypted, so one that fails costs none. The
  // Kyber pre-key is marked first: if that call throws, the one-time pre-key is still there and no
  // session is stored.
  if (newSession) {
    stores.kyberPreKeys.markKyberPreKeyUsed(message.kyberPreKeyId(), message.signedPreKeyId(), message.baseKey());
    if (message.preKeyId()) stores.preKeys.removePreKey(*message.preKeyId());
  }
  // The trust check has already been passed: for a new session the state was built with the
  // header's identity key, and for a repeated one the two were compared.
  stores.identity.saveIdentity(address, current->remoteIdentity);
  stores.sessions.storeSession(address, record);
  return plaintext;
}

}  // namespace kelto::signalproto
