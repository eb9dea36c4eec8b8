#pragma once

#include "grenzen.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace kelto::relay {

// Reads the frames a WebSocket client sends, fed in pieces as they arrive: checks each frame as
// a server must (masked, no reserved bits, control frames short and whole, continuations only
// within a message, nothing above the message limit), joins fragments, checks a text message as
// UTF-8 once it is whole, and tells what each piece cost (every frame, empty ones too) and how
// much an unfinished fragmented message announced so far. After a close frame or a fault it
// takes nothing more.
class Rahmenleser {
 public:
  enum Art : std::uint8_t { fortsetzung = 0, text = 1, binaer = 2, schluss = 8, ping = 9, pong = 10 };

  // A whole message or a control frame, in the order they came.
  struct Nachricht {
    Art art = Art::text;
    QString text;             // the reason of a close frame
    QByteArray daten;         // text messages (checked UTF-8), binary messages, pings and pongs
    std::optional<int> code;  // a close frame's code; none when it had none
  };
  // A frame that broke the protocol: the line ends with this close code and reason.
  struct Verstoss {
    int code = 1002;
    QString grund;
  };
  // What one piece of the stream held.
  struct Ergebnis {
    qsizetype genommen = 0;   // bytes of the piece taken; the rest waits for the next call
    std::int64_t rahmen = 0;  // frames whose head was complete in this piece
    bool begonnen = false;    // what is unfinished at the piece's end began within it
    std::vector<Nachricht> nachrichten;
    std::optional<Verstoss> verstoss;
  };

  explicit Rahmenleser(std::int64_t nachrichtMax = grenzen::kRahmenMax) : _max(nachrichtMax) {}

  // Takes bytes of `stueck` until `rahmenMax` frame heads were complete, a fault or a close frame.
  Ergebnis lies(QByteArrayView stueck, std::int64_t rahmenMax = std::numeric_limits<std::int64_t>::max());

  // Payload bytes announced so far by the frames of a fragmented message not yet finished.
  std::int64_t unfertig() const { return _unfertig; }
  bool imStueckeln() const { return _stueckeln; }
  // A frame or a fragmented message has begun and is not whole yet.
  bool mittendrin() const { return _stueckeln || _kopfDa > 0 || _imRahmen; }
  // A close frame or a fault ended the stream.
  bool fertig() const { return _fertig; }

 private:
  bool kopfAnfang(Ergebnis& e);
  bool kopfFertig(Ergebnis& e);
  void rahmenFertig(Ergebnis& e);
  void verstoss(Ergebnis& e, int code, const char* grund);

  std::int64_t _max;
  std::array<std::uint8_t, 14> _kopf{};
  std::size_t _kopfDa = 0;
  bool _imRahmen = false;  // the payload of the frame whose head came is not all here
  std::uint64_t _rest = 0;
  std::array<std::uint8_t, 4> _maske{};
  std::size_t _maskeAn = 0;
  QByteArray _steuer;     // the payload of a control frame
  QByteArray _nachricht;  // the payload of the data frames of the message so far
  Art _art = text;        // of the message in progress
  bool _stueckeln = false;
  std::int64_t _unfertig = 0;
  bool _fertig = false;
};

// The socket of a WebSocket line after its handshake: what comes is read as a client's frames,
// what the relay sends goes out as frames, never masked. The socket is its child.
class Rahmenstrom : public QObject {
 public:
  explicit Rahmenstrom(QAbstractSocket* socket);

  QAbstractSocket* socket() const { return _socket; }
  const Rahmenleser& leser() const { return _leser; }

  struct Gelesen {
    std::int64_t bytes = 0;
    Rahmenleser::Ergebnis e{};
  };
  // Reads what the socket holds, at most `max` bytes and `rahmenMax` frame heads (what the reader
  // did not take waits for the next call); nothing once the stream ended or the line closes.
  Gelesen lies(qint64 max, std::int64_t rahmenMax);

  void sendeText(const QByteArray& utf8);
  void sendePong(const QByteArray& daten);
  void ping();
  // Sends the close frame once (its reason cut to what a control frame holds), then closes the
  // socket after its output; `vorSchluss` runs right before.
  void schliesse(int code, const QString& grund);
  bool schliesst() const { return _schliesst; }

  std::function<void()> vorSchluss;

 private:
  void sende(Rahmenleser::Art art, const QByteArray& nutzlast);

  QAbstractSocket* _socket;
  Rahmenleser _leser;
  QByteArray _vorrat;  // read from the socket, not yet taken by the reader
  bool _schliesst = false;
};

// The answer that accepts a WebSocket upgrade with the client's key.
QByteArray upgradeAntwort(const QByteArray& schluessel, const QByteArray& herkunft);

}  // namespace kelto::relay
