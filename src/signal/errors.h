#pragma once

#include "base/errors.h"

#include <QString>

// The failures of the protocol layer. Callers decide by kind(); the detail is for logs
// and tests. Messages never contain key material.
namespace kelto::signalproto {

enum class ErrorKind { duplicate, noSession, untrusted, missingKey, unreadable };

enum class ErrorDetail {
  // duplicate
  duplicatedMessage,
  reusedBaseKey,
  // noSession
  sessionNotFound,
  staleUnacknowledgedSession,
  // untrusted
  untrustedIdentity,
  // missingKey
  missingPreKey,
  missingSignedPreKey,
  missingKyberPreKey,
  // unreadable
  tooShort,
  legacyVersion,
  unknownVersion,
  badVersion,
  badProtobuf,
  badKeyType,
  badKeyLength,
  invalidKey,
  badKemKeyType,
  badKemKeyLength,
  badKemKey,
  badKemCiphertext,
  badSignature,
  badMac,
  badCiphertext,
  tooFarInFuture,
  invalidSession,
  invalidState,
  invalidArgument,
};

// The kind each detail belongs to.
ErrorKind kindOf(ErrorDetail detail) noexcept;
// Stable names, as spelled in the enums ("unreadable", "badKemKey").
QString kindName(ErrorKind kind);
QString detailName(ErrorDetail detail);

// Every failure of the layer itself. Text form: "SignalError: <detail>: <message>".
class SignalError : public KeltoException {
 public:
  SignalError(ErrorKind kind, ErrorDetail detail, const QString& message);
  // The kind follows from the detail.
  SignalError(ErrorDetail detail, const QString& message);

  ErrorKind kind() const noexcept { return _kind; }
  ErrorDetail detail() const noexcept { return _detail; }

 private:
  ErrorKind _kind;
  ErrorDetail _detail;
};

// Shorthand for the common case: an unreadable input with its detail.
[[noreturn]] void throwUnreadable(ErrorDetail detail, const QString& message);

}  // namespace kelto::signalproto
