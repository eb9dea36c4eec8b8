/*
 * Sorts failure details into coarser kinds, gives both a printable name, and builds the exception
 * that carries them. A throw site picks a detail; the two-argument constructor derives the kind
 * through kindOf and delegates to the three-argument one, which puts the detail's name in front of
 * the message for the base class. throwUnreadable calls the three-argument constructor directly.
 * The functions share no state, so the order of calls does not matter.
 */
#include "signal/errors.h"

namespace kelto::signalproto {

ErrorKind kindOf(ErrorDetail detail) noexcept {
  switch (detail) {
    case ErrorDetail::duplicatedMessage:
    case ErrorDetail::reusedBaseKey:
      return ErrorKind::duplicate;
    case ErrorDetail::sessionNotFound:
    case ErrorDetail::staleUnacknowledgedSession:
      return ErrorKind::noSession;
    case ErrorDetail::untrustedIdentity:
      return ErrorKind::untrusted;
    case ErrorDetail::missingPreKey:
    case ErrorDetail::missingSignedPreKey:
    case ErrorDetail::missingKyberPreKey:
      return ErrorKind::missingKey;
    // The whole unreadable group lands here, from tooShort to invalidArgument, and so would a
    // newly added detail. One that belongs to another kind needs its own case above, or callers
    // that decide by kind() would take it for unreadable input.
    default:
      return ErrorKind::unreadable;
  }
}

QString kindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::duplicate:
      return QStringLiteral("duplicate");
    case ErrorKind::noSession:
      return QStringLiteral("noSession");
    case ErrorKind::untrusted:
      return QStringLiteral("untrusted");
    case ErrorKind::missingKey:
      return QStringLiteral("missingKey");
    case ErrorKind::unreadable:
      return QStringLiteral("unreadable");
  }
  // Reached when the value matches no enumerator, for instance after a cast from an integer. With
  // no default in the switch, a compiler can warn about an enumerator that has no case.
  return QStringLiteral("unknown");
}

// The result opens the text of a SignalError, so changing a string here changes the exception text
// too.
QString detailName(ErrorDetail detail) {
  switch (detail) {
    case ErrorDetail::duplicatedMessage:
      return QStringLiteral("duplicatedMessage");
    case ErrorDetail::reusedBaseKey:
      return QStringLiteral("reusedBaseKey");
    case ErrorDetail::sessionNotFound:
      return QStringLiteral("sessionNotFound");
    case ErrorDetail::staleUnacknowledgedSession:
      return QStringLiteral("staleUnacknowledgedSession");
    case ErrorDetail::untrustedIdentity:
      return QStringLiteral("untrustedIdentity");
    case ErrorDetail::missingPreKey:
      return QStringLiteral("missingPreKey");
    case ErrorDetail::missingSignedPreKey:
      return QStringLiteral("missingSignedPreKey");
    case ErrorDetail::missingKyberPreKey:
      return QStringLiteral("missingKyberPreKey");
    case ErrorDetail::tooShort:
      return QStringLiteral("tooShort");
    case ErrorDetail::legacyVersion:
      return QStringLiteral("legacyVersion");
    case ErrorDetail::unknownVersion:
      return QStringLiteral("unknownVersion");
    case ErrorDetail::badVersion:
      return QStringLiteral("badVersion");
    case ErrorDetail::badProtobuf:
      return QStringLiteral("badProtobuf");
    case ErrorDetail::badKeyType:
      return QStringLiteral("badKeyType");
    case ErrorDetail::badKeyLength:
      return QStringLiteral("badKeyLength");
    case ErrorDetail::invalidKey:
      return QStringLiteral("invalidKey");
    case ErrorDetail::badKemKeyType:
      return QStringLiteral("badKemKeyType");
    case ErrorDetail::badKemKeyLength:
      return QStringLiteral("badKemKeyLength");
    case ErrorDetail::badKemKey:
      return QStringLiteral("badKemKey");
    case ErrorDetail::badKemCiphertext:
      return QStringLiteral("badKemCiphertext");
    case ErrorDetail::badSignature:
      return QStringLiteral("badSignature");
    case ErrorDetail::badMac:
      return QStringLiteral("badMac");
    case ErrorDetail::badCiphertext:
      return QStringLiteral("badCiphertext");
    case ErrorDetail::tooFarInFuture:
      return QStringLiteral("tooFarInFuture");
    case ErrorDetail::invalidSession:
      return QStringLiteral("invalidSession");
    case ErrorDetail::invalidState:
      return QStringLiteral("invalidState");
    case ErrorDetail::invalidArgument:
      return QStringLiteral("invalidArgument");
  }
  return QStringLiteral("unknown");
}

SignalError::SignalError(ErrorKind kind, ErrorDetail detail, const QString& message)
    : KeltoException(QStringLiteral("SignalError"), detailName(detail) + QStringLiteral(": ") + message),
      _kind(kind),
      _detail(detail) {}

SignalError::SignalError(ErrorDetail detail, const QString& message) : SignalError(kindOf(detail), detail, message) {}

// The kind is fixed here and not looked up with kindOf: a detail from another group, such as
// missingPreKey, would still be reported as unreadable.
void throwUnreadable(ErrorDetail detail, const QString& message) {
  throw SignalError(ErrorKind::unreadable, detail, message);
}

}  // namespace kelto::signalproto
