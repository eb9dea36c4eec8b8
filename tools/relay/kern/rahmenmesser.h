#pragma once

#include <QAbstractSocket>
#include <QByteArrayView>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace kelto::relay {

// Follows the frame heads in the byte stream a WebSocket peer sends, fed in pieces as they
// arrive, without holding any payload: what each frame costs (every kind, empty ones too) and
// how much an unfinished fragmented message has gathered so far. It only measures; the WebSocket
// layer still reads and checks the frames.
class Rahmenmesser {
 public:
  enum Art : std::uint8_t { fortsetzung = 0, text = 1, binaer = 2, schluss = 8, ping = 9, pong = 10 };

  // What one piece of the stream held.
  struct Ergebnis {
    std::int64_t rahmen = 0;  // frames whose head was complete in this piece
    bool begonnen = false;    // a fragmented message began
    bool beendet = false;     // the fragmented message ended (by its last frame, or a new one)
  };

  Ergebnis miss(QByteArrayView stueck);

  // Payload bytes announced so far by the frames of a message not yet finished.
  std::int64_t unfertig() const { return _unfertig; }
  bool imStueckeln() const { return _stueckeln; }

 private:
  void kopfFertig(Ergebnis& e);

  std::array<std::uint8_t, 14> _kopf{};
  std::size_t _kopfDa = 0;
  std::uint64_t _nutzlastRest = 0;
  bool _stueckeln = false;
  std::int64_t _unfertig = 0;
};

// Measures what arrives on a socket before the WebSocket layer reads it. The front makes it
// before it hands the socket on, so that its handler runs before the WebSocket layer's on each
// arrival; the line takes over what it measured so far, then each arrival as it comes. A child
// of the socket, it goes with it.
//
// An arrival is what the socket's buffer gained since the meter last looked, and readers take
// from the buffer's front at any time: the WebSocket server reads the upgrade request on a later
// turn of the event loop, the line's reader within the arrival's signal. So the meter looks at
// the buffer once more right before the socket takes in more (its read notifier's event, also
// that of the plain socket under TLS; under TLS also a queued call of the socket and a flush,
// which decrypt what waits below) and after the readers of an arrival are done.
class Messpunkt : public QObject {
  Q_OBJECT

 public:
  struct Gemessen {
    std::int64_t bytes = 0;
    Rahmenmesser::Ergebnis e{};
  };

  // `kopf`: the bytes of the upgrade request at the front of the socket, which are no frames.
  Messpunkt(QAbstractSocket* socket, qint64 kopf);

  // The line takes over: what was measured so far is returned, each later arrival goes to
  // `melde` before the WebSocket layer reads it. `socket` is read by the WebSocket layer now.
  Gemessen uebernimm(std::function<void(const Gemessen&)> melde);
  const Rahmenmesser& messer() const { return _messer; }
  // Measures nothing more.
  void schweige();
  // The socket is about to take in more outside a read notification (a flush under TLS decrypts
  // what waits below): what its buffer holds now was measured.
  void vorAufnahme() { gelesen(); }

 private:
  void kommt();
  // Notes what is in the socket's buffer now: all of it was measured.
  void gelesen() { _gesehen = _socket->bytesAvailable(); }
  // Watches the socket's read notifiers, made when first needed.
  void beobachte();
  bool eventFilter(QObject* o, QEvent* e) override;

  QAbstractSocket* _socket;
  qint64 _kopf;
  qint64 _gesehen = 0;  // bytes at the end of the socket's buffer that were measured
  Rahmenmesser _messer;
  Gemessen _bisher;
  std::function<void(const Gemessen&)> _melde;
  std::vector<QPointer<QSocketNotifier>> _beobachtet;
};

}  // namespace kelto::relay
