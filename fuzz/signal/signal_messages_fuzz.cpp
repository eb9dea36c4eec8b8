// Parsers of the protocol layer: type-2 and type-3 messages and session records. The first
// byte picks the parser. Only SignalError may escape a parser; whatever parses must re-encode
// to something that parses to the same values, and record encodings must be a fixed point.
#include "signal/errors.h"
#include "signal/messages.h"
#include "signal/session_record.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

using namespace kelto;
using namespace kelto::signalproto;

void check(bool condition) {
  if (!condition) std::abort();
}

// The MAC is left out on purpose: `reencode` computes it with a different key, so whole encodings
// of the two messages need not be equal.
bool sameFields(const SignalMessage& a, const SignalMessage& b) {
  return a.ratchetKey() == b.ratchetKey() && a.counter() == b.counter() && a.previousCounter() == b.previousCounter() &&
         a.body() == b.body();
}

SignalMessage reencode(const SignalMessage& message) {
  // The MAC is made with a key created here and with the ratchet key in the place of both identity
  // keys. That is enough for a message that parses, but not for one equal to the input byte for
  // byte.
  const MacKey macKey(SecretBytes(32));
  return SignalMessage::create(message.ratchetKey(), message.counter(), message.previousCounter(), message.body(),
                               macKey, message.ratchetKey(), message.ratchetKey());
}

void signalMessage(QByteArrayView input) {
  const SignalMessage message = SignalMessage::deserialize(input);
  // A parsed message must keep exactly the bytes it was read from.
  check(message.serialized() == input);
  const SignalMessage again = reencode(message);
  const SignalMessage parsed = SignalMessage::deserialize(again.serialized());
  check(sameFields(message, parsed) && parsed.serialized() == again.serialized());
}

void preKeySignalMessage(QByteArrayView input) {
  const PreKeySignalMessage message = PreKeySignalMessage::deserialize(input);
  check(message.serialized() == input);
  // The inner message is passed on whole rather than re-encoded, which is why its serialized bytes
  // can be compared at the end as well as its fields.
  const PreKeySignalMessage again = PreKeySignalMessage::create(
      message.registrationId(), message.preKeyId(), message.signedPreKeyId(), message.kyberPreKeyId(),
      message.kyberCiphertext(), message.baseKey(), message.identityKey(), message.message());
  const PreKeySignalMessage parsed = PreKeySignalMessage::deserialize(again.serialized());
  // Measured against the new encoding, not the input, so an input that encodes the same values in
  // another way is no failure.
  check(parsed.serialized() == again.serialized());
  check(parsed.registrationId() == message.registrationId() && parsed.preKeyId() == message.preKeyId() &&
        parsed.signedPreKeyId() == message.signedPreKeyId() && parsed.kyberPreKeyId() == message.kyberPreKeyId() &&
        parsed.kyberCiphertext() == message.kyberCiphertext() && parsed.baseKey() == message.baseKey() &&
        parsed.identityKey() == message.identityKey() && sameFields(parsed.message(), message.message()) &&
        parsed.message().serialized() == message.message().serialized());
}

void sessionRecord(QByteArrayView input) {
  SessionRecord record = SessionRecord::deserialize(input);
  // The first writing may differ from the input. Only reading and writing it again must change
  // nothing.
  const SecretBytes once = record.serialize();
  const SecretBytes twice = SessionRecord::deserialize(once.view()).serialize();
  check(once.view() == twice.view());
  (void)record.unacknowledgedBaseKey();
  (void)record.hasUsableSenderChain(1'700'000'000'000);
  for (std::size_t i = 0; i < record.archivedStateCount(); ++i) {
    // Caught here and not left to the entry function, which accepts any SignalError: an archived
    // state may fail only as an invalid session, and one that does must not end the loop.
    try {
      const SessionState state = record.archivedState(i);
      check(SessionState::deserialize(state.serialize().view()).serialize().view() == state.serialize().view());
    } catch (const SignalError& error) {
      check(error.detail() == ErrorDetail::invalidSession);
    }
  }
  // Archiving changes the record, so it comes last. The count may grow by one at most, and the
  // bound also admits a record that had no current state to archive.
  const std::size_t archived = record.archivedStateCount();
  record.archiveCurrentState();
  check(record.archivedStateCount() <= archived + 1 && !record.hasCurrentState());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const QByteArrayView input(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
  try {
    // A first byte of 7 gives 7 % 3 = 1 and so the type-3 parser. Input of a single byte hands the
    // chosen parser an empty view.
    switch (data[0] % 3) {
      case 0:
        signalMessage(input);
        break;
      case 1:
        preKeySignalMessage(input);
        break;
      default:
        sessionRecord(input);
        break;
    }
  } catch (const SignalError&) {
  }
  return 0;
}
