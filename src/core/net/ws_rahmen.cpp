/*
 * Converts WebSocket frames to bytes and back. An outgoing frame is built in one call, while
 * incoming bytes arrive in pieces of any size and are cut into frames by WsRahmenLeser. WsLeser
 * sits on top of it, joins fragments into whole messages and passes control frames through. One
 * fed piece may hold several frames or only part of one, so events are asked for until none comes
 * back. A breach of the protocol leaves as a WsException whose close code is 1002 unless a more
 * specific one is given.
 */
#include "core/net/ws_rahmen.h"

#include "base/codec.h"
#include "core/net/netz_fehler.h"

namespace kelto {

namespace {

[[noreturn]] void verstoss(const char* text, int code = 1002) { throw WsException(QString::fromLatin1(text), code); }

}  // namespace

QByteArray wsRahmen(const WsRahmen& rahmen, QByteArrayView maske) {
  QByteArray out;
  const qsizetype n = rahmen.nutzlast.size();
  // The longest header takes 14 bytes: 2 fixed, 8 for the extended length and 4 for the mask.
  out.reserve(n + 14);
  out.append(static_cast<char>((rahmen.fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(rahmen.opcode)));
  const char maskBit = maske.isEmpty() ? 0x00 : static_cast<char>(0x80);
  // Up to 125 the length sits in the second byte; 126 and 127 there announce a 16-bit or 64-bit
  // big-endian length. A payload of 300 bytes gives 126, 0x01, 0x2C.
  if (n < 126) {
    out.append(static_cast<char>(maskBit | static_cast<char>(n)));
  } else if (n <= 0xFFFF) {
    out.append(static_cast<char>(maskBit | 126));
    out.append(static_cast<char>(n >> 8));
    out.append(static_cast<char>(n & 0xFF));
  } else {
    out.append(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.append(static_cast<char>((static_cast<quint64>(n) >> shift) & 0xFF));
  }
  if (maske.isEmpty()) {
    out.append(rahmen.nutzlast);
    return out;
  }
  Q_ASSERT(maske.size() == 4);
  out.append(maske);
  const qsizetype start = out.size();
  out.append(rahmen.nutzlast);
  char* p = out.data() + start;
  // The XOR runs over the copy in `out`, so the caller's payload stays unmasked.
  for (qsizetype i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ maske[i % 4]);
  return out;
}

bool wsErlaubterSchlusscode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

QByteArray wsSchlussNutzlast(int code, const QString& grund) {
  QByteArray out;
  out.append(static_cast<char>((code >> 8) & 0xFF));
  out.append(static_cast<char>(code & 0xFF));
  out.append(grund.toUtf8());
  return out;
}

void WsRahmenLeser::fuettere(QByteArrayView bytes) {
  if (_pos > 0 && _pos == _puffer.size()) {
    _puffer.clear();
    _pos = 0;
  }
  _puffer.append(bytes);
}

// Consumes nothing until the whole frame is there: _pos moves only at the end, so an incomplete
// frame has its header parsed again on the next call.
std::optional<WsRahmen> WsRahmenLeser::naechster() {
  const qsizetype vorrat = _puffer.size() - _pos;
  if (vorrat < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(_puffer.constData() + _pos);
  const bool fin = (p[0] & 0x80) != 0;
  if ((p[0] & 0x70) != 0) verstoss("reservierte Bits gesetzt");
  const int op = p[0] & 0x0F;
  if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) verstoss("unbekannter Rahmentyp");
  if ((p[1] & 0x80) != 0) verstoss("maskierter Rahmen vom Server");
  const bool steuerung = op >= 8;
  quint64 laenge = p[1] & 0x7F;
  qsizetype kopf = 2;
  if (laenge == 126) {
    if (vorrat < 4) return std::nullopt;
    laenge = (quint64{p[2]} << 8) | p[3];
    kopf = 4;
  } else if (laenge == 127) {
    if (vorrat < 10) return std::nullopt;
    laenge = 0;
    for (int i = 2; i < 10; ++i) laenge = (laenge << 8) | p[i];
    if (laenge >> 63) verstoss("ungueltige Rahmenlaenge");
    kopf = 10;
  }
  if (steuerung && (!fin || laenge > 125)) verstoss("ungueltiger Steuerrahmen");
  // Checked before waiting for the payload, so an oversized frame fails on its header instead of
  // filling the buffer. The limit also keeps the cast and `kopf + n` below from overflowing.
  if (laenge > static_cast<quint64>(kWsMaxNachricht)) verstoss("Nachricht zu gross", 1009);
  const auto n = static_cast<qsizetype>(laenge);
  if (vorrat < kopf + n) return std::nullopt;
  WsRahmen rahmen{fin, static_cast<WsOpcode>(op), _puffer.mid(_pos + kopf, n)};
  _pos += kopf + n;
  if (_pos == _puffer.size()) {
    _puffer.clear();
    _pos = 0;
  } else if (_pos > 64 * 1024 && _pos * 2 > _puffer.size()) {
    // Moving the rest forward after each frame would be costly, so the read part is cut off only
    // past 64 KiB and once it is more than half the buffer. With 70000 of 100000 bytes read, 30000
    // move up.
    _puffer.remove(0, _pos);
    _pos = 0;
  }
  return rahmen;
}

// Control frames return at once, even between the fragments of a message, and leave _art and
// _teile untouched.
std::optional<WsEreignis> WsLeser::naechstes() {
  while (!_geschlossen) {
    std::optional<WsRahmen> r = _rahmen.naechster();
    if (!r) return std::nullopt;
    switch (r->opcode) {
      case WsOpcode::Ping:
        return WsEreignis{WsEreignis::Art::Ping, {}, r->nutzlast, std::nullopt};
      case WsOpcode::Pong:
        return WsEreignis{WsEreignis::Art::Pong, {}, r->nutzlast, std::nullopt};
      case WsOpcode::Schluss: {
        // Set before the checks, so nothing more is read after a malformed close frame either.
        _geschlossen = true;
        WsEreignis e{WsEreignis::Art::Schluss, {}, {}, std::nullopt};
        if (r->nutzlast.isEmpty()) return e;
        if (r->nutzlast.size() == 1) verstoss("ungueltiger Schlussrahmen");
        const auto* p = reinterpret_cast<const std::uint8_t*>(r->nutzlast.constData());
        // Big-endian: 0x03 0xE8 gives 1000.
        const int code = (p[0] << 8) | p[1];
        if (!wsErlaubterSchlusscode(code)) verstoss("ungueltiger Schlusscode");
        std::optional<QString> grund = codec::strictUtf8(QByteArrayView(r->nutzlast).sliced(2));
        if (!grund) verstoss("Schlussgrund ist kein gueltiges UTF-8", 1007);
        e.code = code;
        e.text = *grund;
        return e;
      }
      case WsOpcode::Text:
      case WsOpcode::Binaer:
        if (_art) verstoss("neue Nachricht vor dem Ende der vorigen");
        _art = r->opcode;
        _teile = std::move(r->nutzlast);
        break;
      case WsOpcode::Fortsetzung:
        if (!_art) verstoss("Fortsetzung ohne Anfang");
        // The frame reader limits single frames only; many small fragments could still add up past
        // the limit.
        if (_teile.size() + r->nutzlast.size() > kWsMaxNachricht) verstoss("Nachricht zu gross", 1009);
        _teile.append(r->nutzlast);
        break;
    }
    if (!r->fin) continue;
    const WsOpcode art = *_art;
    _art.reset();
    QByteArray daten = std::move(_teile);
    _teile = QByteArray();
    if (art == WsOpcode::Binaer) return WsEreignis{WsEreignis::Art::Binaer, {}, std::move(daten), std::nullopt};
    // Checked on the joined message, because a fragment may end in the middle of a UTF-8
    // character.
    std::optional<QString> text = codec::strictUtf8(daten);
    if (!text) verstoss("Text ist kein gueltiges UTF-8", 1007);
    return WsEreignis{WsEreignis::Art::Text, std::move(*text), {}, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace kelto
