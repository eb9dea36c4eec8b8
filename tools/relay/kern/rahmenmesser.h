#pragma once

#include <QAbstractSocket>
#include <QByteArrayView>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <array>
#include <cstdint>
#include <deque>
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

  // A message the WebSocket layer hands over as binary: a binary one, or a text message in
  // fragments whose first frame head begins at `stelle` of the piece (see Messpunkt).
  struct Binaer {
    qsizetype stelle = 0;
    bool text = false;
  };

  // `alsBinaer`, when given, gets the messages of this piece that begin as binary or fragmented
  // text.
  Ergebnis miss(QByteArrayView stueck, std::vector<Binaer>* alsBinaer = nullptr);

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
// which decrypt what waits below) and after the readers of an arrival are done. An arrival
// measured from the wrong place would turn bytes of a payload into binary frame heads.
//
// The WebSocket layer checks each fragment of a text message for UTF-8 on its own, so a
// character split between two fragments would end the line. The first frame head of a text
// message in fragments is therefore turned into a binary one in the socket's buffer before the
// WebSocket layer reads it; the line asks with `warText` what a binary message was, and checks a
// text message's UTF-8 once it is whole.
class Messpunkt : public QObject {
  Q_OBJECT

 public:
  struct Gemessen {
    std::int64_t bytes = 0;
    Rahmenmesser::Ergebnis e{};
  };

  // `kopf`: the bytes of the upgrade request at the front of the socket, which are no frames.
  Messpunkt(QAbstractSocket* socket, qint64 kopf);

  // Holds back what came behind the upgrade request, and all that comes, until the line takes
  // over: the WebSocket server would read it while it makes the line, before it stops masking
  // its frames as a client does, and answer pings and bad frames with masked frames.
  void halte();

  // The line takes over: what was measured so far is returned, each later arrival goes to
  // `melde` before the WebSocket layer reads it. `socket` is read by the WebSocket layer now.
  Gemessen uebernimm(std::function<void(const Gemessen&)> melde);
  const Rahmenmesser& messer() const { return _messer; }
  // Whether the binary message the WebSocket layer hands over next was sent as text; takes it.
  bool warText();
  // Measures nothing more.
  void schweige();
  // The socket is about to take in more outside a read notification (a flush under TLS decrypts
  // what waits below): what its buffer holds now was measured.
  void vorAufnahme() { gelesen(); }

 private:
  void kommt();
  // Turns the first frame heads of fragmented text messages that begin at these places of the
  // socket's buffer into binary ones.
  void alsBinaer(const std::vector<qint64>& stellen);
  // Notes what is in the socket's buffer now: all of it was measured.
  void gelesen() { _gesehen = _socket->bytesAvailable(); }
  // Watches the socket's read notifiers, made when first needed.
  void beobachte();
  bool eventFilter(QObject* o, QEvent* e) override;

  QAbstractSocket* _socket;
  qint64 _anfrage;  // the upgrade request's bytes
  qint64 _kopf;     // those not measured yet
  qint64 _gesehen = 0;  // bytes at the end of the socket's buffer that were measured
  Rahmenmesser _messer;
  Gemessen _bisher;
  std::function<void(const Gemessen&)> _melde;
  std::vector<QPointer<QSocketNotifier>> _beobachtet;
  std::deque<bool> _binaer;  // messages handed over as binary, not yet taken: sent as text
  bool _haelt = false;
  QByteArray _gehalten;  // what came behind the upgrade request, while held back
};

}  // namespace kelto::relay
