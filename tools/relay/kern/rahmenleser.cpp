/*
 * Runs the server side of a WebSocket line: reads the client's frames, writes the relay's own and
 * builds the upgrade answer. Rahmenleser::lies is a state machine that moves from head bytes
 * through kopfAnfang and kopfFertig to payload and rahmenFertig. Its state lives in members, so a
 * frame may be split at any byte between calls. Once _fertig is set, by a fault or a close frame,
 * it takes no more bytes. Rahmenstrom feeds it from a buffer of its own and sends nothing after
 * its close frame.
 */
#include "rahmenleser.h"

#include "base/codec.h"
#include "core/net/ws_rahmen.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kelto::relay {

namespace {

// The length of a frame head once its first two bytes are known.
std::size_t kopfLaenge(std::uint8_t zweites) {
  const std::uint8_t laenge = zweites & 0x7F;
  const std::size_t erweitert = laenge == 126 ? 2 : laenge == 127 ? 8 : 0;
  // A second byte of 0x85 gives 2 + 0 + 4 = 6, and 0xFF gives 2 + 8 + 4 = 14, the size of _kopf.
  return 2 + erweitert + ((zweites & 0x80) != 0 ? 4 : 0);
}

// Unmasks `n` bytes at `p`, the first of them at `an` bytes into the frame's payload; eight at a
// time where it can.
void entmaske(char* p, qsizetype n, const std::array<std::uint8_t, 4>& maske, std::size_t& an) {
  const std::uint8_t* m = maske.data();
  qsizetype k = 0;
  // Single bytes until `an` is a multiple of four, so that the doubled mask lines up with the
  // words. With an = 5 and n = 20, three bytes go here, two words follow, and one byte is left for
  // the last loop.
  for (; k < n && (an & 3) != 0; ++k, ++an) p[k] = static_cast<char>(p[k] ^ m[an & 3]);
  const std::array<std::uint8_t, 8> doppelt{m[0], m[1], m[2], m[3], m[0], m[1], m[2], m[3]};
  std::uint64_t wort = 0;
  std::memcpy(&wort, doppelt.data(), sizeof wort);
  for (; k + 8 <= n; k += 8) {
    std::uint64_t x = 0;
    // Copied through memcpy because p + k need not be aligned; mask and data are loaded alike, so
    // byte order does not matter.
    std::memcpy(&x, p + k, sizeof x);
    x ^= wort;
    std::memcpy(p + k, &x, sizeof x);
  }
  // The words did not advance `an`, but each covers two whole turns of the mask, so `an` is still
  // right modulo four, which is all that is used of it.
  for (; k < n; ++k, ++an) p[k] = static_cast<char>(p[k] ^ m[an & 3]);
}

constexpr int kProtokoll = 1002;
constexpr int kKeinUtf8 = 1007;
constexpr int kZuGross = 1009;
// What a close frame's reason may hold besides its code.
constexpr qsizetype kGrundMax = 123;

}  // namespace

void Rahmenleser::verstoss(Ergebnis& e, int code, const char* grund) {
  e.verstoss = Verstoss{code, QString::fromLatin1(grund)};
  _fertig = true;
}

Rahmenleser::Ergebnis Rahmenleser::lies(QByteArrayView stueck, std::int64_t rahmenMax) {
  Ergebnis e;
  // A reference, so the bytes taken are counted on every way out of the loop.
  qsizetype& i = e.genommen;
  // The frame limit is tested before each step: when a head reaches it, a payload that follows
  // stays for the next call.
  while (i < stueck.size() && !_fertig && e.rahmen < rahmenMax) {
    if (_imRahmen) {
      const auto n =
          static_cast<qsizetype>(std::min<std::uint64_t>(_rest, static_cast<std::uint64_t>(stueck.size() - i)));
      // Bit 0x08 marks control frames. They get their own buffer, so a ping between two fragments
      // leaves the message gathered so far intact.
      QByteArray& ziel = (_kopf[0] & 0x08) != 0 ? _steuer : _nachricht;
      const qsizetype ab = ziel.size();
      ziel.append(stueck.sliced(i, n));
      entmaske(ziel.data() + ab, n, _maske, _maskeAn);
      i += n;
      _rest -= static_cast<std::uint64_t>(n);
      if (_rest == 0) rahmenFertig(e);
      continue;
    }
    // A new message, or a control frame outside one.
    if (_kopfDa == 0 && !_stueckeln) e.begonnen = true;
    _kopf[_kopfDa++] = static_cast<std::uint8_t>(stueck[i++]);
    // Checked as soon as two bytes are there. A head that passes has the mask bit, so its length
    // is 6 to 14 and _kopf cannot overflow.
    if (_kopfDa == 2 && !kopfAnfang(e)) break;
    if (_kopfDa >= 2 && _kopfDa == kopfLaenge(_kopf[1]) && !kopfFertig(e)) break;
  }
  e.begonnen = e.begonnen && mittendrin();
  return e;
}

bool Rahmenleser::kopfAnfang(Ergebnis& e) {
  const bool letzter = (_kopf[0] & 0x80) != 0;
  const int art = _kopf[0] & 0x0F;
  if ((_kopf[0] & 0x70) != 0) {
    verstoss(e, kProtokoll, "reservierte Bits gesetzt");
  } else if (art != fortsetzung && art != text && art != binaer && art != schluss && art != ping && art != pong) {
    verstoss(e, kProtokoll, "unbekannter Rahmentyp");
  } else if ((_kopf[1] & 0x80) == 0) {
    verstoss(e, kProtokoll, "unmaskierter Rahmen");
  } else if (art >= schluss && (!letzter || (_kopf[1] & 0x7F) > 125)) {
    verstoss(e, kProtokoll, "ungueltiger Steuerrahmen");
  } else if (art == fortsetzung && !_stueckeln) {
    verstoss(e, kProtokoll, "Fortsetzung ohne Anfang");
  } else if ((art == text || art == binaer) && _stueckeln) {
    verstoss(e, kProtokoll, "neue Nachricht vor dem Ende der vorigen");
  }
  return !_fertig;
}

bool Rahmenleser::kopfFertig(Ergebnis& e) {
  const bool letzter = (_kopf[0] & 0x80) != 0;
  const auto art = static_cast<Art>(_kopf[0] & 0x0F);
  // Takes off the two fixed bytes and the mask, which kopfAnfang made sure of, leaving 0, 2 or 8
  // length bytes. They are read high byte first: 0x01 0x00 gives 256.
  const std::size_t laengen = kopfLaenge(_kopf[1]) - 6;
  std::uint64_t laenge = _kopf[1] & 0x7F;
  if (laengen > 0) {
    laenge = 0;
    for (std::size_t k = 0; k < laengen; ++k) laenge = (laenge << 8) | _kopf[2 + k];
  }
  std::copy_n(_kopf.begin() + static_cast<std::ptrdiff_t>(2 + laengen), 4, _maske.begin());
  // Only the count is reset; _kopf[0] is still needed for the frame's type while its payload
  // comes.
  _kopfDa = 0;
  ++e.rahmen;
  if (art < schluss) {
    // Refused from its head, before any of its payload is taken.
    const std::uint64_t bisher = art == fortsetzung ? static_cast<std::uint64_t>(_unfertig) : 0;
    // Subtracts rather than adds, since a 64-bit length plus `bisher` could wrap. `bisher` was
    // held to _max by this same test. With _max 1000 and 600 announced, 400 more pass and 401 are
    // refused.
    if (laenge > static_cast<std::uint64_t>(_max) - bisher) {
      verstoss(e, kZuGross, "Nachricht zu gross");
      return false;
    }
    if (art != fortsetzung) {
      _art = art;
      _nachricht.clear();
    }
    _unfertig = letzter ? 0 : static_cast<std::int64_t>(bisher + laenge);
    // Already false while the last frame's payload is still to come; rahmenFertig tells from this
    // that the message is whole.
    _stueckeln = !letzter;
  }
  _rest = laenge;
  _maskeAn = 0;
  _imRahmen = true;
  // An empty frame has no payload byte to finish it in lies, so it is finished here at once.
  if (laenge == 0) rahmenFertig(e);
  return !_fertig;
}

void Rahmenleser::rahmenFertig(Ergebnis& e) {
  _imRahmen = false;
  const auto art = static_cast<Art>(_kopf[0] & 0x0F);
  if (art == ping || art == pong) {
    e.nachrichten.push_back(Nachricht{.art = art, .text = {}, .daten = std::exchange(_steuer, {}), .code = {}});
    return;
  }
  if (art == schluss) {
    const QByteArray nutzlast = std::exchange(_steuer, {});
    // A close payload is empty or starts with a two-byte code, so a single byte is a fault.
    if (nutzlast.size() == 1) return verstoss(e, kProtokoll, "ungueltiger Schlussrahmen");
    Nachricht n{.art = schluss, .text = {}, .daten = {}, .code = {}};
    if (!nutzlast.isEmpty()) {
      // Cast before the shift because char may be signed: 0x03 0xE8 gives 1000.
      const int code = (static_cast<std::uint8_t>(nutzlast[0]) << 8) | static_cast<std::uint8_t>(nutzlast[1]);
      if (!wsErlaubterSchlusscode(code)) return verstoss(e, kProtokoll, "ungueltiger Schlusscode");
      std::optional<QString> grund = codec::strictUtf8(QByteArrayView(nutzlast).sliced(2));
      if (!grund) return verstoss(e, kKeinUtf8, "Schlussgrund ist kein gueltiges UTF-8");
      n.code = code;
      n.text = std::move(*grund);
    }
    e.nachrichten.push_back(std::move(n));
    _fertig = true;
    return;
  }
  if (_stueckeln) return;
  QByteArray daten = std::exchange(_nachricht, {});
  if (_art == binaer) {
    e.nachrichten.push_back(Nachricht{.art = binaer, .text = {}, .daten = std::move(daten), .code = {}});
    return;
  }
  // Whole now: a character may have been cut between any two of its fragments.
  // Checked, and kept as the bytes the JSON reader takes.
  if (!codec::isStrictUtf8(daten)) return verstoss(e, kKeinUtf8, "Text ist kein gueltiges UTF-8");
  e.nachrichten.push_back(Nachricht{.art = text, .text = {}, .daten = std::move(daten), .code = {}});
}

Rahmenstrom::Rahmenstrom(QAbstractSocket* socket) : _socket(socket) { socket->setParent(this); }

Rahmenstrom::Gelesen Rahmenstrom::lies(qint64 max, std::int64_t rahmenMax) {
  Gelesen g;
  if (_schliesst || _leser.fertig()) return g;
  // Read, not peeked: under TLS a read that empties the socket's buffer makes it decrypt more.
  const qint64 neu = std::min(max - _vorrat.size(), _socket->bytesAvailable());
  if (neu > 0) _vorrat += _socket->read(neu);
  if (_vorrat.isEmpty()) return g;
  g.e = _leser.lies(_vorrat, rahmenMax);
  g.bytes = g.e.genommen;
  // What is left has gone from the socket already, so it will not be signalled again; the caller
  // has to call once more for it.
  _vorrat.remove(0, g.e.genommen);
  return g;
}

void Rahmenstrom::sende(Rahmenleser::Art art, const QByteArray& nutzlast) {
  if (_schliesst || _socket->state() != QAbstractSocket::ConnectedState) return;
  _socket->write(wsRahmen(WsRahmen{.fin = true, .opcode = static_cast<WsOpcode>(art), .nutzlast = nutzlast}));
}

void Rahmenstrom::sendeText(const QByteArray& utf8) { sende(Rahmenleser::text, utf8); }

void Rahmenstrom::sendePong(const QByteArray& daten) { sende(Rahmenleser::pong, daten); }

void Rahmenstrom::ping() { sende(Rahmenleser::ping, {}); }

void Rahmenstrom::schliesse(int code, const QString& grund) {
  if (!_schliesst) {
    // The limit is in UTF-8 bytes but the cut is in UTF-16 units, so the size is measured anew
    // each time: 100 times "ü" is 200 bytes and is cut to 61, which is 122.
    QString kurz = grund;
    while (kurz.toUtf8().size() > kGrundMax) kurz.chop(1);
    sende(Rahmenleser::schluss, wsSchlussNutzlast(code, kurz));
    _socket->flush();
    // Set after sende, which drops everything once it is true, and before vorSchluss, so that a
    // callback calling schliesse again causes no second close frame.
    _schliesst = true;
    if (vorSchluss) vorSchluss();
  }
  _socket->close();
}

QByteArray upgradeAntwort(const QByteArray& schluessel, const QByteArray& herkunft) {
  // The key goes in as the text the client sent, not decoded; the hash is encoded from its 20 raw
  // bytes.
  const QByteArray annahme =
      QCryptographicHash::hash(schluessel + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
          .toBase64();
  // The C locale keeps day and month names English on any system, and UTC matches the "GMT" added
  // below.
  const QByteArray datum =
      QLocale::c().toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")).toLatin1();
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         annahme +
         "\r\n"
         "Server: kelto-relay\r\n"
         "Access-Control-Allow-Credentials: false\r\n"
         "Access-Control-Allow-Methods: GET\r\n"
         "Access-Control-Allow-Headers: content-type\r\n"
         "Access-Control-Allow-Origin: " +
         (herkunft.isEmpty() ? QByteArray("*") : herkunft) + "\r\nDate: " + datum + " GMT\r\n\r\n";
}

}  // namespace kelto::relay
