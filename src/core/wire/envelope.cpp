/*
 * Puts a version byte and a type byte in front of a serialised Signal message and takes that frame
 * apart again for decryption. An envelope made for sending holds the bare ciphertext from offset
 * 0; one read from bytes keeps the whole frame and starts at offset 2.
 */
#include "core/wire/envelope.h"

#include "signal/session.h"

namespace kelto {

Envelope Envelope::of(int type, QByteArray ciphertext) {
  if (type != kTypWhisper && type != kTypPreKey) {
    throw EnvelopeFormatException(QStringLiteral("nicht versendbare Art %1").arg(type));
  }
  return Envelope(type, std::move(ciphertext), 0);
}

Envelope Envelope::of(const signalproto::CiphertextMessage& message) { return of(message.type, message.serialized); }

Envelope Envelope::fromBytes(QByteArray bytes) {
  // Two header bytes and at least one byte of ciphertext; the reads of bytes 0 and 1 rely on this.
  if (bytes.size() < 3) throw EnvelopeFormatException(QStringLiteral("Umschlag ohne Inhalt"));
  const auto version = static_cast<std::uint8_t>(bytes.at(0));
  if (version != kVersion) {
    throw EnvelopeFormatException(QStringLiteral("Umschlagsfassung %1 ist dieser App unbekannt").arg(version));
  }
  const auto type = static_cast<std::uint8_t>(bytes.at(1));
  if (type != kTypWhisper && type != kTypPreKey) {
    throw EnvelopeFormatException(QStringLiteral("unbekannte Nachrichtenart %1").arg(type));
  }
  return Envelope(type, std::move(bytes), 2);
}

QByteArray Envelope::toBytes() const {
  const QByteArrayView c = ciphertext();
  QByteArray out;
  out.reserve(2 + c.size());
  out.append(static_cast<char>(kVersion));
  out.append(static_cast<char>(_type));
  out.append(c);
  return out;
}

QByteArray Envelope::decrypt(signalproto::Stores& stores, const signalproto::ProtocolAddress& address) const {
  const QByteArray kopie = ciphertext().toByteArray();
  if (_type == kTypPreKey) {
    return signalproto::decrypt(address, signalproto::PreKeySignalMessage::deserialize(kopie), stores);
  }
  // Both ways of making an envelope admit types 2 and 3 only, so this is a whisper message.
  return signalproto::decrypt(address, signalproto::SignalMessage::deserialize(kopie), stores);
}

}  // namespace kelto
