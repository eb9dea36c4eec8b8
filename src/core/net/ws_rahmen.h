#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

namespace kelto {

// WebSocket frame types (RFC 6455 section 5.2).
enum class WsOpcode : std::uint8_t { Fortsetzung = 0, Text = 1, Binaer = 2, Schluss = 8, Ping = 9, Pong = 10 };

struct WsRahmen {
  bool fin = true;
  WsOpcode opcode = WsOpcode::Text;
  QByteArray nutzlast;  // unmasked
  bool operator==(const WsRahmen&) const = default;
};

// The wire form of one frame; with `maske` (4 bytes) the payload is masked, as a client
// must do for every frame it sends.
QByteArray wsRahmen(const WsRahmen& rahmen, QByteArrayView maske = {});

// Whether a peer may send `code` in a close frame (RFC 6455 section 7.4 and the IANA registry).
bool wsErlaubterSchlusscode(int code);

// The payload of a close frame: the code, big-endian, then the reason as UTF-8.
QByteArray wsSchlussNutzlast(int code, const QString& grund = {});

// Largest message (and frame) accepted from the peer.
inline constexpr qsizetype kWsMaxNachricht = 64 * 1024 * 1024;

// Splits the server's byte stream into frames, from pieces of any size. A frame that
// breaks the protocol fails with WsException carrying the close code to answer with.
class WsRahmenLeser {
 public:
  void fuettere(QByteArrayView bytes);
  // The next complete frame, or none until more bytes arrive.
  std::optional<WsRahmen> naechster();

 private:
  QByteArray _puffer;
  qsizetype _pos = 0;
};

// What a line receives: whole messages (fragments joined, text checked as UTF-8) and
// control frames.
struct WsEreignis {
  enum class Art { Text, Binaer, Ping, Pong, Schluss };
  Art art = Art::Text;
  QString text;             // Text; the reason of Schluss
  QByteArray daten;         // Binaer, Ping, Pong
  std::optional<int> code;  // Schluss: the peer's close code, none when it sent none
  bool operator==(const WsEreignis&) const = default;
};

// Reads the server's frames into events. After a close frame nothing more is read.
class WsLeser {
 public:
  void fuettere(QByteArrayView bytes) { _rahmen.fuettere(bytes); }
  std::optional<WsEreignis> naechstes();

 private:
  WsRahmenLeser _rahmen;
  std::optional<WsOpcode> _art;  // the data frame type of a fragmented message in progress
  QByteArray _teile;
  bool _geschlossen = false;
};

}  // namespace kelto
