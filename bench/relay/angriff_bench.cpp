// Another client's message round trip through kelto-relay (on disk, plain loopback) while one
// peer attacks it as the relay's attack tests do, against the quiet round trip of the same run:
// a WebSocket peer that floods pings before its login and never reads, four connections that
// pipeline HTTP requests and never read, a peer that announces a 2 GiB frame and streams
// it, connecting again whenever the relay ends it, and a logged-in device of another identity
// that sends messages to a device the receiver does not have, logging in again whenever the
// relay ends its line for them, and a logged-in device that never reads while another device of
// its identity fills its window with the largest messages, each logging in again whenever the
// relay ends its line: once with the sender sending on into the refusals of the full queue, the
// clock starting once the relay answered 128 of its messages (past the burst of its budget of
// bytes), once with it waiting after the first refusal as a client does, the clock starting when
// the queue is full; and on the storage routes, twenty uploads of a whole piece with a wrong token
// that stream their bodies and connect again, and one connection that asks for a stored piece of
// 32 MiB twenty times at a time, never reads and connects again when the relay ends it. An
// iteration is one message from one device of an identity to another and
// its delivery; the receiver confirms it. The relay's peak size above its size before the attack
// is reported beside the time.
#include "base/codec.h"
#include "ratio_report.h"
#include "relay/relay_last.h"

#include <benchmark/benchmark.h>

#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>

namespace {

using namespace kelto;
using namespace kelto::bench::relay_last;
using kelto::bench::app;

enum Angriff {
  ruhig,
  pingFlut,
  anfragenFlut,
  grosserRahmen,
  unbekannteGeraete,
  stummerEmpfaenger,
  volleSchlange,
  falscheMarken,
  stueckeUngelesen
};

constexpr qint64 kMiB = 1 << 20;
// Messages of 256 KiB the relay answers the flooding device before the clock starts: 32 MiB of
// ciphertext, twice the burst of a line's budget of bytes.
constexpr int kFlutVorlauf = 128;

// A masked client frame (the mask is zero) that announces `laenge` bytes and carries `nutzlast`.
QByteArray wsRahmen(int opcode, const QByteArray& nutzlast, quint64 laenge) {
  QByteArray r;
  r.append(static_cast<char>(0x80 | opcode));
  if (laenge < 126) {
    r.append(static_cast<char>(0x80 | laenge));
  } else {
    r.append(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) r.append(static_cast<char>((laenge >> (8 * i)) & 0xff));
  }
  r.append(QByteArray(4, '\0'));
  return r + nutzlast;
}

// One attacking connection: it opens with `anfang`, then writes `strom` again and again while the
// kernel takes it, and never reads. With `wieder` it connects again when the relay ends it.
class Angreifer : public QObject {
 public:
  Angreifer(quint16 port, QByteArray anfang, QByteArray strom, bool wieder)
      : _port(port), _anfang(std::move(anfang)), _strom(std::move(strom)), _wieder(wieder) {
    _s.setReadBufferSize(16 * 1024);
    connect(&_s, &QTcpSocket::connected, this, [this] {
      _s.write(_anfang);
      pumpe();
    });
    connect(&_s, &QTcpSocket::bytesWritten, this, [this] { pumpe(); });
    connect(&_s, &QTcpSocket::disconnected, this, [this] {
      if (_wieder)
        QMetaObject::invokeMethod(
            this, [this] { verbinde(); }, Qt::QueuedConnection);
    });
    verbinde();
  }

 private:
  void verbinde() {
    _s.abort();
    _s.connectToHost(QHostAddress::LocalHost, _port);
  }
  void pumpe() {
    while (_s.state() == QAbstractSocket::ConnectedState && _s.bytesToWrite() < kMiB) _s.write(_strom);
  }

  QTcpSocket _s;
  quint16 _port;
  QByteArray _anfang;
  QByteArray _strom;
  bool _wieder;
};

// What the attackers need to know of the relay and of their own identity.
struct Ziel {
  quint16 port = 0;
  QUrl leitung;                             // the logged-in attacker's line
  const Identitaet* wer = nullptr;          // its identity, registered
  const Geraet* geraet = nullptr;           // and its device
  const Geraet* zweites = nullptr;          // and a second device on its list
  QString opfer;                            // an address whose device 99 does not exist
  QByteArray hochladen;                     // the head of an upload of 32 MiB with a wrong token
  QByteArray holen;                         // a request for a stored piece of 32 MiB
  std::atomic<int>* angemeldet = nullptr;   // logins of the attacking devices
  std::atomic<int>* abgelehnt = nullptr;    // messages of theirs the relay refused
  std::atomic<int>* beantwortet = nullptr;  // messages of theirs the relay acked or refused
};

// A logged-in device that sends messages, each `vorne` and an id of its own, as fast as the relay
// takes them, with at most `fenster` unanswered when given. When the relay ends the line (sent to
// a device that does not exist, the line ends after its budget of bad frames) the device logs in
// again. With `haeltAn` it stops sending at the first refusal, as a client waits after "zu viele
// Nachrichten".
class GeraeteFlut : public QObject {
 public:
  GeraeteFlut(const Ziel& z, QString vorne, int fenster = 0, bool haeltAn = false)
      : _z(z), _vorne(std::move(vorne)), _fenster(fenster), _haeltAn(haeltAn) {
    verbinde();
  }
  ~GeraeteFlut() override {
    if (_ws) _ws->disconnect(this);
  }

 private:
  void verbinde() {
    if (_ws) {
      _ws->disconnect(this);
      _ws->abort();
      _ws.release()->deleteLater();
    }
    _angemeldet = false;
    _offen = 0;
    _ws = std::make_unique<QWebSocket>();
    connect(_ws.get(), &QWebSocket::textMessageReceived, this, [this](const QString& t) { lies(t); });
    connect(_ws.get(), &QWebSocket::bytesWritten, this, [this] { pumpe(); });
    connect(_ws.get(), &QWebSocket::disconnected, this, [this] {
      QMetaObject::invokeMethod(
          this, [this] { verbinde(); }, Qt::QueuedConnection);
    });
    _ws->open(_z.leitung);
  }
  void lies(const QString& t) {
    const auto w = json::tryParse(t.toUtf8());
    if (!w || !w->is_object()) return;
    const std::string art = w->value("type", std::string());
    if (art == "challenge") {
      const QByteArray nonce = codec::base64Decode(QString::fromStdString(w->value("nonce", std::string())));
      _ws->sendTextMessage(QString::fromUtf8(json::compact(anmeldeAntwort(*_z.wer, *_z.geraet, true, nonce))));
    } else if (art == "auth_result" && w->value("ok", false)) {
      _angemeldet = true;
      ++*_z.angemeldet;
      pumpe();
    } else if (art == "ack" || art == "error") {
      --_offen;
      ++*_z.beantwortet;
      if (art == "error") {
        ++*_z.abgelehnt;
        _gestoppt = _haeltAn;
      }
      pumpe();
    }
  }
  void pumpe() {
    while (_angemeldet && _ws->state() == QAbstractSocket::ConnectedState && _ws->bytesToWrite() < kMiB && !_gestoppt &&
           (_fenster == 0 || _offen < _fenster)) {
      _ws->sendTextMessage(_vorne + QString::number(_id++) + QStringLiteral("\"}"));
      ++_offen;
    }
  }

  Ziel _z;
  QString _vorne;
  int _fenster;
  bool _haeltAn;
  bool _gestoppt = false;
  std::int64_t _id = 0;
  int _offen = 0;
  std::unique_ptr<QWebSocket> _ws;
  bool _angemeldet = false;
};

QByteArray upgrade(const QString& adresse);

// A device that logs in on a raw connection and then never reads: what the relay sends it stays
// in the kernel. Whether the relay ended the line is asked of the kernel now and then; the device
// then logs in again.
class StummesGeraet : public QObject {
 public:
  explicit StummesGeraet(const Ziel& z) : _z(z) {
    connect(&_s, &QTcpSocket::connected, this,
            [this] { _s.write(upgrade(_z.wer->adresse + QStringLiteral("&device_id=%1").arg(_z.zweites->id))); });
    connect(&_s, &QTcpSocket::readyRead, this, [this] { lies(); });
    _nachsehen.callOnTimeout(this, [this] {
      if (_s.state() == QAbstractSocket::UnconnectedState || (!_liest && beendet(_s))) verbinde();
    });
    _nachsehen.start(100);
    verbinde();
  }

 private:
  void verbinde() {
    _s.abort();
    _s.setReadBufferSize(0);
    _liest = true;
    _kopf = false;
    _puffer.clear();
    _s.connectToHost(QHostAddress::LocalHost, _z.port);
  }
  void lies() {
    if (!_liest) return;
    _puffer += _s.readAll();
    if (!_kopf) {
      const auto ende = _puffer.indexOf("\r\n\r\n");
      if (ende < 0) return;
      _kopf = true;
      _puffer.remove(0, ende + 4);
    }
    while (const auto n = serverRahmen(_puffer)) {
      const auto w = json::tryParse(*n);
      if (!w || !w->is_object()) continue;
      const std::string art = w->value("type", std::string());
      if (art == "challenge") {
        const QByteArray nonce = codec::base64Decode(QString::fromStdString(w->value("nonce", std::string())));
        _s.write(clientRahmen(1, json::compact(anmeldeAntwort(*_z.wer, *_z.zweites, true, nonce))));
      } else if (art == "auth_result" && w->value("ok", false)) {
        // From here on nothing more is read.
        _liest = false;
        _s.setReadBufferSize(16 * 1024);
        ++*_z.angemeldet;
        return;
      }
    }
  }

  Ziel _z;
  QTcpSocket _s;
  QTimer _nachsehen;
  QByteArray _puffer;
  bool _kopf = false;
  bool _liest = true;
};

QByteArray upgrade(const QString& adresse) {
  return "GET /ws?user_id=" + adresse.toUtf8() +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::vector<std::unique_ptr<QObject>> greifeAn(Angriff art, const Ziel& z) {
  const quint16 port = z.port;
  std::vector<std::unique_ptr<QObject>> a;
  if (art == pingFlut) {
    QByteArray pings;
    for (int i = 0; i < 512; ++i) pings += wsRahmen(9, QByteArray(125, 'p'), 125);
    a.push_back(std::make_unique<Angreifer>(port, upgrade(Identitaet().adresse), pings, false));
  } else if (art == anfragenFlut) {
    QByteArray anfragen;
    for (int i = 0; i < 256; ++i) anfragen += "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 4; ++i) a.push_back(std::make_unique<Angreifer>(port, QByteArray(), anfragen, false));
  } else if (art == grosserRahmen) {
    a.push_back(std::make_unique<Angreifer>(port,
                                            upgrade(Identitaet().adresse) + wsRahmen(1, QByteArray(), quint64{1} << 31),
                                            QByteArray(64 * 1024, 'x'), true));
  } else if (art == unbekannteGeraete) {
    a.push_back(std::make_unique<GeraeteFlut>(
        z, QStringLiteral(R"({"type":"message","to":"%1","to_device":99,"ciphertext":"a2s=","id":")").arg(z.opfer)));
  } else if (art == stummerEmpfaenger || art == volleSchlange) {
    a.push_back(std::make_unique<StummesGeraet>(z));
    // The largest ciphertext the relay takes, with 32 messages at most waiting for their ack.
    a.push_back(std::make_unique<GeraeteFlut>(
        z,
        QStringLiteral(R"({"type":"message","to":"%1","to_device":%2,"ciphertext":"%3","id":")")
            .arg(z.wer->adresse)
            .arg(z.zweites->id)
            .arg(codec::base64Encode(QByteArray(256 * 1024, 'g'))),
        32, art == volleSchlange));
  } else if (art == falscheMarken) {
    // Twenty uploads of a whole piece with a wrong token, each streaming its body, again.
    for (int i = 0; i < 20; ++i)
      a.push_back(std::make_unique<Angreifer>(port, z.hochladen, QByteArray(kMiB, 'x'), true));
  } else if (art == stueckeUngelesen) {
    // One connection that asks for the piece twenty times at a time and never reads, again.
    QByteArray zwanzig;
    for (int i = 0; i < 20; ++i) zwanzig += z.holen;
    a.push_back(std::make_unique<Angreifer>(port, QByteArray(), zwanzig, true));
  }
  return a;
}

// The attackers run on a thread of their own, as another machine's peers would: their writing
// does not slow the measuring clients.
class Angriffe {
 public:
  Angriffe(Angriff art, const Ziel& z) {
    _faden.start();
    _kontext.moveToThread(&_faden);
    QMetaObject::invokeMethod(
        &_kontext, [&] { _angreifer = greifeAn(art, z); }, Qt::BlockingQueuedConnection);
  }
  ~Angriffe() {
    QMetaObject::invokeMethod(
        &_kontext, [&] { _angreifer.clear(); }, Qt::BlockingQueuedConnection);
    _faden.quit();
    _faden.wait();
  }

 private:
  QThread _faden;
  QObject _kontext;
  std::vector<std::unique_ptr<QObject>> _angreifer;
};

void rundreise(benchmark::State& state) {
  app();
  // Refused frames end a line only where the relay's limits are on, as they are by default.
  const auto art = static_cast<Angriff>(state.range(0));
  // The receiver's queue holds the relay's default 256 MiB, or KELTO_BENCH_ANGRIFF_SCHLANGE
  // messages (the smoke run fills a few, as 256 MiB take minutes under the sanitizers).
  bool gesetzt = false;
  const int schlange = qEnvironmentVariableIntValue("KELTO_BENCH_ANGRIFF_SCHLANGE", &gesetzt);
  const QStringList mehr = gesetzt && schlange > 0
                               ? QStringList{QStringLiteral("--warteschlange-max"), QString::number(schlange)}
                               : QStringList{};
  Relay relay(kelto::test::RelayProzess::programm(), mehr, art >= unbekannteGeraete);
  Paar paar(relay);
  auto& [ich, g1, g2, sender, empfaenger] = paar;
  std::int64_t erhalten = 0;
  QObject::connect(&empfaenger->ws, &QWebSocket::textMessageReceived, [&](const QString& t) {
    if (!istArt(t, QLatin1String(R"({"type":"message")"))) return;
    ++erhalten;
    empfaenger->ws.sendTextMessage(QStringLiteral(R"({"type":"empfangen","ids":[)") + QString::number(qVon(t)) +
                                   QStringLiteral("]}"));
  });
  // The attacking devices' identity is registered before the clock starts.
  Identitaet boese;
  Geraet boesesGeraet{1};
  Geraet boesesZweites{2};
  relay.post(QStringLiteral("/geraeteliste"), boese.liste(1, {&boesesGeraet, &boesesZweites}, boesesGeraet));
  relay.registriere(boese, boesesGeraet);
  relay.registriere(boese, boesesZweites);
  // The storage attacks use a token for a piece of 32 MiB; the piece is stored for the readers.
  QByteArray hochladen;
  QByteArray holen;
  if (art == falscheMarken || art == stueckeUngelesen) {
    const QByteArray kennung(52, 'e');
    constexpr qint64 kStueck = 32 * kMiB;
    const std::unique_ptr<TestLeitung> l = relay.melde(boese, boesesGeraet);
    l->sende(json::Json{{"type", "blob_marke"}, {"kennung", kennung.toStdString()}, {"groesse", kStueck}});
    const json::Json m = l->naechster("blob_marke_ok");
    if (!m.is_object() || !m.contains("marke")) {
      state.SkipWithError("no token for the piece");
      return;
    }
    const auto kopf = [&](const QByteArray& marke) {
      return "PUT /ablegen/" + kennung +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(kStueck) +
             "\r\nX-Kelto-Size: " + QByteArray::number(kStueck) +
             "\r\nX-Kelto-Expires: " + QByteArray::number(m.value("ablauf", std::int64_t{0})) +
             "\r\nX-Kelto-Token: " + marke + "\r\n\r\n";
    };
    hochladen = kopf("falsch");
    holen = "GET /blob/" + kennung + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (art == stueckeUngelesen) {
      QTcpSocket s;
      s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(relay.relay.port()));
      s.write(kopf(QByteArray::fromStdString(m.value("marke", std::string()))));
      s.write(QByteArray(kStueck, 'e'));
      QByteArray antwort;
      if (!warteBis([&] {
            antwort += s.readAll();
            return antwort.contains("\r\n\r\n") || s.state() == QAbstractSocket::UnconnectedState;
          }) ||
          !antwort.startsWith("HTTP/1.1 200 ")) {
        state.SkipWithError(("the piece was not stored: " + antwort.left(120)).constData());
        return;
      }
    }
  }
  std::atomic<int> anmeldungen = 0;
  std::atomic<int> abgelehnt = 0;
  std::atomic<int> beantwortet = 0;
  const Ziel ziel{static_cast<quint16>(relay.relay.port()),
                  relay.ws(boese.adresse, boesesGeraet.id),
                  &boese,
                  &boesesGeraet,
                  &boesesZweites,
                  ich.adresse,
                  hochladen,
                  holen,
                  &anmeldungen,
                  &abgelehnt,
                  &beantwortet};
  const double ruhe = verbrauch(relay.pid()).second;
  const Angriffe angriffe(art, ziel);
  // A device attack starts once its devices are in.
  const int geraete = art == unbekannteGeraete ? 1 : art == stummerEmpfaenger || art == volleSchlange ? 2 : 0;
  if (!warteBis([&] { return anmeldungen.load() >= geraete; })) {
    state.SkipWithError("the attacking devices never logged in");
    return;
  }
  // The flood of the largest messages is measured in its steady state, once the relay answered
  // more of them than a client's burst of bytes holds.
  if (art == stummerEmpfaenger && !warteBis([&] { return beantwortet.load() >= kFlutVorlauf; })) {
    state.SkipWithError("the relay never took the flood's first messages");
    return;
  }
  // The held window is measured once the receiver's queue is full: the relay refused a message.
  if (art == volleSchlange && !warteBis([&] { return abgelehnt.load() > 0; })) {
    state.SkipWithError("the receiver's queue never filled");
    return;
  }
  const QString vorne = QStringLiteral(R"({"type":"message","to":"%1","to_device":2,"ciphertext":"%2","id":")")
                            .arg(ich.adresse, codec::base64Encode(QByteArray(1024, 'k')));
  std::int64_t id = 0;
  const double cpuVorher = verbrauch(relay.pid()).first;
  const auto wandVorher = std::chrono::steady_clock::now();
  double spitze = 0;
  for (auto _ : state) {
    spitze = std::max(spitze, verbrauch(relay.pid()).second);
    const std::int64_t vorher = erhalten;
    sender->ws.sendTextMessage(vorne + QString::number(id++) + QStringLiteral("\"}"));
    if (!warteBis([&] { return erhalten > vorher || sender->zu || empfaenger->zu; }) || erhalten == vorher) {
      state.SkipWithError("message not delivered");
      break;
    }
  }
  if (geraete > 0) state.counters["angreifer_anmeldungen"] = anmeldungen.load();
  state.counters["relay_rss_spitze_mib"] = std::max(0.0, spitze - ruhe) / kMiB;
  // How busy the relay's one thread was meanwhile.
  state.counters["relay_cpu_anteil"] =
      (verbrauch(relay.pid()).first - cpuVorher) /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wandVorher).count();
}

}  // namespace

int main(int argc, char** argv) {
  using kelto::bench::Ratio;
  benchmark::RegisterBenchmark("rundreise", rundreise)
      ->Arg(ruhig)
      ->Arg(pingFlut)
      ->Arg(anfragenFlut)
      ->Arg(grosserRahmen)
      ->Arg(unbekannteGeraete)
      ->Arg(stummerEmpfaenger)
      ->Arg(volleSchlange)
      ->Arg(falscheMarken)
      ->Arg(stueckeUngelesen)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  const std::vector<std::pair<std::string, double>> ruhe = {{"rundreise/0/real_time", 1}};
  return kelto::bench::runWithRatios(
      argc, argv,
      {Ratio{"round trip: ping flood, never read / quiet", "rundreise/1/real_time", ruhe, true},
       Ratio{"round trip: 4 pipelining, never read / quiet", "rundreise/2/real_time", ruhe, true},
       Ratio{"round trip: 2 GiB frames, again / quiet", "rundreise/3/real_time", ruhe, true},
       Ratio{"round trip: frames to unknown devices, logging in again / quiet", "rundreise/4/real_time", ruhe, true},
       Ratio{"round trip: a receiver never reads its window of 256 KiB messages / quiet", "rundreise/5/real_time", ruhe,
             true},
       Ratio{"round trip: a receiver never reads, its queue full and its sender waiting / quiet",
             "rundreise/6/real_time", ruhe, true},
       Ratio{"round trip: 20 uploads of 32 MiB with a wrong token, again / quiet", "rundreise/7/real_time", ruhe, true},
       Ratio{"round trip: 20 pipelined requests for a 32 MiB piece, never read / quiet", "rundreise/8/real_time", ruhe,
             true}});
}
