#pragma once

#include "base/errors.h"
#include "signal/messages.h"
#include "signal/stores.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

namespace kelto {

// A malformed envelope frame, or a Signal message that cannot be sent.
KELTO_FAILURE_KIND(EnvelopeFormatException, KeltoException);

// The outer frame of one end-to-end encrypted message for one device: format byte 1,
// the Signal message type (2 whisper, 3 pre-key) and the serialised Signal message,
// which runs to the end of the bytes.
class Envelope {
 public:
  static constexpr int kVersion = 1;
  static constexpr int kTypWhisper = 2;
  static constexpr int kTypPreKey = 3;

  // Frames a serialised Signal message of the given type; only types 2 and 3 are sent.
  // The ciphertext is shared, not copied.
  static Envelope of(int type, QByteArray ciphertext);
  // Frames what the Signal layer's encrypt returned.
  static Envelope of(const signalproto::CiphertextMessage& message);

  // Reads the byte form; the ciphertext is a view of bytes 2 to the end of `bytes`.
  static Envelope fromBytes(QByteArray bytes);
  QByteArray toBytes() const;

  // Rebuilds the Signal message of `type` from a copy of the ciphertext and decrypts it
  // for the sending device `address`, giving the payload bytes. The Signal layer runs
  // synchronously on the caller's store chain; its failures (SignalError: no session,
  // unknown key, untrusted identity, duplicate, malformed) pass unchanged.
  QByteArray decrypt(signalproto::Stores& stores, const signalproto::ProtocolAddress& address) const;

  int version() const { return kVersion; }
  int type() const { return _type; }
  QByteArrayView ciphertext() const { return QByteArrayView(_daten).sliced(_anfang); }

 private:
  Envelope(int type, QByteArray daten, qsizetype anfang) : _type(type), _daten(std::move(daten)), _anfang(anfang) {}

  int _type;
  QByteArray _daten;  // holds the ciphertext from `_anfang` on
  qsizetype _anfang;
};

}  // namespace kelto
