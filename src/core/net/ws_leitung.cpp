/*
 * Opens a client WebSocket connection and then runs it as a line of messages. `wsHandschlag` sends
 * the HTTP upgrade over a socket from the connector, checks the answer and passes the socket, with
 * bytes that came after the answer's head, to `IoLeitung`. Reading starts with the first
 * `eingang()` or `schliesse()`: `lesen()` feeds chunks to the frame reader, and `verarbeite()`
 * publishes messages or answers control frames. `_offen` governs sending by the caller,
 * `_schlussGesendet` keeps a second close frame from going out, and `_beendet` marks the end of
 * the line.
 */
#include "core/net/ws_leitung.h"

#include "base/async/liveness.h"
#include "base/codec.h"
#include "base/errors.h"
#include "base/secret.h"
#include "core/net/netz_fehler.h"
#include "core/net/ws_rahmen.h"

#include <QCryptographicHash>
#include <QMetaObject>

namespace kelto {

namespace {

// The line over our own frame reader and writer (the platform's WebSocket client cannot
// run over a tunnelled socket).
class IoLeitung final : public QObject, public WsLeitung {
 public:
  IoLeitung(std::unique_ptr<RohSocket> socket, WsLeser leser, std::chrono::milliseconds schlussFrist)
      : _socket(std::move(socket)), _leser(std::move(leser)), _schlussFrist(schlussFrist) {}

  ~IoLeitung() override {
    // Ending the token first makes a suspended `lesen()` return without touching members once the
    // dropped socket wakes it. Completing `_beendet` releases callers still waiting in
    // `schliesse()`.
    _lebt.end();
    _schlussWecker.cancel();
    _socket.reset();
    _eingang.close();
    _beendet.complete();
  }

  void sende(const QString& text) override {
    // The line stops being open as soon as either side has sent its close frame, even though the
    // socket may still be connected.
    if (!_offen) throw StateError(QStringLiteral("WebSocket-Leitung ist nicht offen"));
    schreibe(WsOpcode::Text, text.toUtf8());
  }

  QCoro::Task<> schliesse() override {
    // A repeated call, or one after the peer's close was answered, sends nothing and just waits
    // for the end.
    if (!_schlussGesendet && !_beendet.isCompleted()) {
      _offen = false;
      schreibe(WsOpcode::Schluss, {});
      warteBegrenztAufGegenseite();
    }
    // The peer's answer and the end of the connection are noticed in `lesen()`, which also
    // completes `_beendet`; without this start, a line whose `eingang()` was never used would not
    // finish closing.
    starteLesen();
    // The local copy keeps the wait valid if the line is destroyed meanwhile.
    async::Completer<> beendet = _beendet;
    co_await beendet;
  }

  bool offen() const override { return _offen; }
  std::optional<int> schlusscode() const override { return _schlusscode; }

  async::Stream<WsNachricht>& eingang() override {
    starteLesen();
    return _eingang;
  }

 private:
  void schreibe(WsOpcode opcode, QByteArrayView nutzlast) {
    // No data frame may follow our close frame.
    if (opcode == WsOpcode::Schluss) {
      _schlussGesendet = true;
      _offen = false;
    }
    // WebSocket requires client frames to be masked with a fresh, unpredictable four-byte key,
    // hence new random bytes per frame.
    _socket->add(wsRahmen(WsRahmen{true, opcode, nutzlast.toByteArray()}, randomBytes(4)));
  }

  // A peer that pings faster than it reads would grow our send queue without end. While
  // bytes wait to be sent, only the answer to the latest ping is kept (an earlier one is
  // superseded), and it goes out once the queue has drained.
  void antworte(QByteArray nutzlast) {
    if (!_socket->hatUngesendetes() && !_offenerPong) {
      schreibe(WsOpcode::Pong, nutzlast);
      return;
    }
    // The first postponed ping starts the sending task and later ones replace its payload: pings
    // 1, 2 and 3 arriving while the queue is blocked yield one pong, for 3.
    const bool wartetSchon = _offenerPong.has_value();
    _offenerPong = std::move(nutzlast);
    if (!wartetSchon) async::spawn(sendeOffenenPong(), QStringLiteral("WebSocket-Pong"));
  }

  QCoro::Task<> sendeOffenenPong() {
    const auto lebt = _lebt.watch();
    try {
      co_await _socket->flush();
    } catch (...) {
      // The reader reports what ended the connection.
    }
    if (!lebt) co_return;
    std::optional<QByteArray> pong = std::exchange(_offenerPong, std::nullopt);
    // A close frame may have gone out during the flush, and no pong may follow it.
    if (pong && !_schlussGesendet) schreibe(WsOpcode::Pong, *pong);
  }

  // After our close frame the peer closes the connection; one that does not is cut off.
  void warteBegrenztAufGegenseite() {
    // Destroying the socket makes the pending read return empty, so `lesen()` runs through its
    // normal ending. The token guards against a timer that fires after the line is gone.
    std::function<void()> fire = [lebt = _lebt.watch(), this] {
      if (lebt) _socket->destroy();
    };
    _schlussWecker = async::systemClock().after(_schlussFrist, std::move(fire));
  }

  void starteLesen() {
    if (_leseGestartet) return;
    _leseGestartet = true;
    // Queued, so that reading starts from the event loop and the caller of `eingang()` can attach
    // to the stream before the first message is added.
    QMetaObject::invokeMethod(
        this, [this] { async::spawn(lesen(), QStringLiteral("WebSocket-Leitung")); }, Qt::QueuedConnection);
  }

  // Returns false once the peer's close frame has come.
  bool verarbeite(const WsEreignis& e) {
    switch (e.art) {
      case WsEreignis::Art::Text:
        _eingang.add(WsNachricht{false, e.text, {}, nullptr});
        return true;
      case WsEreignis::Art::Binaer:
        _eingang.add(WsNachricht{true, {}, e.daten, nullptr});
        return true;
      case WsEreignis::Art::Ping:
        if (!_schlussGesendet) antworte(e.daten);
        return true;
      case WsEreignis::Art::Pong:
        return true;
      case WsEreignis::Art::Schluss:
        _schlusscode = e.code;
        _offen = false;
        // If our close frame is already out, the peer's is the answer to it and the cut-off timer
        // is running; otherwise its code is echoed, or an empty payload sent when it carried none.
        if (!_schlussGesendet) {
          schreibe(WsOpcode::Schluss, e.code ? wsSchlussNutzlast(*e.code) : QByteArray());
          warteBegrenztAufGegenseite();
        }
        return false;
    }
    return true;
  }

  QCoro::Task<> lesen() {
    const auto lebt = _lebt.watch();
    std::exception_ptr fehler;
    // Stays 0 unless the frame reader reports a protocol violation; then it holds the code for our
    // close frame.
    int verstossCode = 0;
    try {
      bool schlussEmpfangen = false;
      while (true) {
        // Drains the reader before each socket read: the handshake may have left frames in it, and
        // one chunk can contain several.
        while (!schlussEmpfangen) {
          std::optional<WsEreignis> e = _leser.naechstes();
          if (!e) break;
          schlussEmpfangen = !verarbeite(*e);
        }
        const QByteArray chunk = co_await _socket->lies();
        if (!lebt) co_return;
        if (chunk.isEmpty()) break;
        // After the peer's close frame, reading goes on until the connection ends, but further
        // bytes are discarded.
        if (!schlussEmpfangen) _leser.fuettere(chunk);
      }
    } catch (const WsException& e) {
      fehler = std::current_exception();
      verstossCode = e.schlusscode();
    } catch (...) {
      fehler = std::current_exception();
    }
    if (!lebt) co_return;
    if (verstossCode != 0 && !_schlussGesendet) {
      schreibe(WsOpcode::Schluss, wsSchlussNutzlast(verstossCode));
      // A peer that no longer reads would hold the close (and the line) open forever.
      warteBegrenztAufGegenseite();
      co_await _socket->close();
      if (!lebt) co_return;
    }
    // The error is the last message, added before the stream closes, so a consumer can tell a
    // failure from an orderly end.
    if (fehler) _eingang.add(WsNachricht{false, {}, {}, fehler});
    _offen = false;
    _schlussWecker.cancel();
    _socket->destroy();
    _eingang.close();
    // Completed last, so whoever resumes from `schliesse()` finds the socket and stream already
    // finished.
    _beendet.complete();
  }

  std::unique_ptr<RohSocket> _socket;
  WsLeser _leser;
  std::chrono::milliseconds _schlussFrist;
  async::Stream<WsNachricht> _eingang;
  bool _offen = true;
  bool _schlussGesendet = false;
  bool _leseGestartet = false;
  std::optional<int> _schlusscode;
  std::optional<QByteArray> _offenerPong;
  async::Completer<> _beendet;
  async::TimerHandle _schlussWecker;
  async::LivenessToken _lebt;
};

// Compares whole list entries without regard to case or surrounding blanks: "keep-alive, Upgrade"
// contains "upgrade", while "upgrades" does not match.
bool enthaeltToken(const QByteArray& liste, QByteArrayView token) {
  for (const QByteArray& teil : liste.split(',')) {
    if (teil.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

}  // namespace

QCoro::Task<std::unique_ptr<WsLeitung>> wsHandschlag(Verbinder verbinder, QUrl adresse, Frist frist,
                                                     std::chrono::milliseconds schlussFrist) {
  const NetzZiel ziel = NetzZiel::aus(adresse);
  const QString schema = adresse.scheme().toLower();
  if (schema != QLatin1String("ws") && schema != QLatin1String("wss")) {
    throw argumentError("adresse", QStringLiteral("kein WebSocket-Schema: ") + schema);
  }
  // The key is new for each handshake; 16 random bytes give 24 base64 characters.
  const QByteArray schluessel = codec::base64Encode(randomBytes(16)).toLatin1();
  HttpAnfrage anfrage;
  anfrage.adresse = adresse;
  anfrage.kopf = {{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", schluessel}, {"Sec-WebSocket-Version", "13"}};
  // The line keeps the connection: "Connection: Upgrade" instead of close.
  QByteArray kopf = httpKopf(anfrage);
  // Relies on `httpKopf` writing exactly this header text; with other spelling the replacement
  // would find nothing and the request would not ask for an upgrade.
  kopf.replace("Connection: close\r\n", "Connection: Upgrade\r\n");

  std::unique_ptr<RohSocket> socket = co_await verbinder(ziel.host, ziel.port, ziel.tls, frist);
  // The connector got the limit as an argument; from here the socket itself enforces it while the
  // answer is read.
  socket->setzeFrist(frist);
  socket->add(kopf);
  HttpAntwortLeser leser;
  co_await leseAntwort(*socket, leser);
  const HttpAntwort& antwort = leser.antwort();
  if (antwort.status != 101) {
    throw WsException(QStringLiteral("Verbindung wurde nicht auf WebSocket umgestellt (HTTP %1)").arg(antwort.status));
  }
  // The protocol's proof that the server understood this request: base64 of the SHA-1 over the key
  // text and a fixed identifier. Unlike the tokens checked next, it is compared exactly.
  const QByteArray erwartet =
      QCryptographicHash::hash(schluessel + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
          .toBase64();
  if (antwort.kopfwert("Upgrade").compare("websocket", Qt::CaseInsensitive) != 0 ||
      !enthaeltToken(antwort.kopfwert("Connection"), "upgrade")) {
    throw WsException(QStringLiteral("ungueltige Antwort auf den Handschlag"));
  }
  if (antwort.kopfwert("Sec-WebSocket-Accept") != erwartet) {
    throw WsException(QStringLiteral("Sec-WebSocket-Accept passt nicht zum Schluessel"));
  }
  // Nothing was offered, so nothing may be chosen.
  if (antwort.hatKopf("Sec-WebSocket-Extensions") || antwort.hatKopf("Sec-WebSocket-Protocol")) {
    throw WsException(QStringLiteral("nicht angebotene Erweiterung gewaehlt"));
  }
  WsLeser ws;
  // The server may send its first frames right behind the answer's head; those bytes have left the
  // socket already and would be lost.
  ws.fuettere(leser.rest());
  // The limit covers the opening only. Left in place, it would drop the running line once it ran
  // out.
  socket->setzeFrist(Frist{});
  co_return std::make_unique<IoLeitung>(std::move(socket), std::move(ws), schlussFrist);
}

}  // namespace kelto
