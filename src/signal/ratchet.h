#pragma once

#include "signal/constants.h"
#include "signal/messages.h"
#include "signal/session_record.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

// The Double Ratchet on one session state.
namespace kelto::signalproto {

// Encrypts with the state's sending chain and advances it (no DH step: the own ratchet key
// changes only when a new ratchet key of the peer arrives).
SignalMessage ratchetEncrypt(SessionState& state, QByteArrayView plaintext);

// Decrypts with the state, updating it: receiver chain (with a DH step for a new ratchet key),
// skipped keys, and the pending pre-key cleared. The chain steps at most `maxForwardJump`
// ahead, or the message is tooFarInFuture. Pass a copy: on failure (SignalError) the state is
// left half-changed and must be discarded.
QByteArray decryptWithState(SessionState& state, const SignalMessage& message,
                            std::uint32_t maxForwardJump = kMaxForwardJumps);

}  // namespace kelto::signalproto
