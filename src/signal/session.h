#pragma once

#include "signal/messages.h"
#include "signal/records.h"
#include "signal/stores.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

// Session set-up (PQXDH, version 4) and the record-level encrypt and decrypt. All state goes
// through the stores; a failed operation writes nothing, except that a store write that
// throws leaves the earlier writes of the same operation in place (callers that need
// all-or-nothing snapshot their store around the call).
//
// Failures are SignalError; exceptions of the stores pass unchanged. The chain work for a
// message runs before its MAC is checked, so a forged message can cost noticeable CPU time;
// callers may rate-limit decryption per sender.
namespace kelto::signalproto {

// Builds a session with the bundle's device (archiving an existing one). Refuses an identity
// the store does not trust (untrusted) and bad pre-key signatures (unreadable, badSignature).
void processPreKeyBundle(const ProtocolAddress& address, const PreKeyBundle& bundle, std::int64_t nowMs,
                         Stores& stores);

// Type 3 while the peer has not answered, type 2 afterwards. noSession when there is no
// session or an initiated one stayed unanswered for more than 30 days.
CiphertextMessage encrypt(const ProtocolAddress& address, QByteArrayView plaintext, std::int64_t nowMs, Stores& stores);

QByteArray decrypt(const ProtocolAddress& address, const SignalMessage& message, Stores& stores);

// A pre-key message: builds the responder's session on first use. `untrusted` here is decided on
// the message's unauthenticated identity key and is no proof that the peer's key changed. If the
// Kyber store counts a replayed last-resort combination instead of throwing, the caller must
// restore its snapshot and drop the returned plaintext.
QByteArray decrypt(const ProtocolAddress& address, const PreKeySignalMessage& message, Stores& stores);

}  // namespace kelto::signalproto
