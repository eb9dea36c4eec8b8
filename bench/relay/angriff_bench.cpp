// Another client's message round trip through kelto-relay (on disk, plain loopback) while one
// peer attacks it as the relay's attack tests do, against the quiet round trip of the same run:
// a WebSocket peer that floods pings before its login and never reads, four connections that
// pipeline HTTP requests and never read, a peer that announces a 2 GiB frame and streams
// it, connecting again whenever the relay ends it, and a logged-in device of another identity
// that sends messages to a device the receiver does not have, logging in again whenever the
// relay ends its line for them, and a logged-in device that never reads while another device of
// its identity fills its window with the largest messages, each logging in again whenever the
// relay ends its line: once with the sender sending on into the refusals of the full queue, the
// clock starting once the relay answered 16 of its messages (past the burst of its budget of
// bytes), once with it waiting after the first refusal as a client does, the clock starting when
// the queue is full; and on the storage routes, twenty uploads of a whole piece with a wrong token
// that stream their bodies and connect again, and one connection that asks for a stored piece of
// 32 MiB twenty times at a time, never reads and connects again when the relay ends it.
//
// Then the attacks of one client from another address of this machine, so that the relay charges
// it as a peer while it spares the measuring clients on loopback, each against the quiet figure of
// the same relay (on disk, over TLS or in memory): a text message begun and fed with empty
// continuation frames, and pings whose pongs are read, on 1, 4 or 16 lines before login or on
// one logged-in line; 100 lines that each hold a fragmented message of 500 KiB unfinished, before
// login or logged in; signed device lists of fresh identities, one after the other on four
// connections, for 20 s (the lists stored and the data folder's growth are reported); four
// accounts of the client whose devices send each other the largest messages (the deliveries they
// got are reported); one valid storage token on eight connections under a storage limit of two
// pieces (the peak of the bytes in unfinished uploads is reported); registrations of one device
// with 1,000 EC and 200 Kyber one-time keys, a challenge and a registration after another on two
// connections; 100 readers of a stored piece of 32 MiB at 12 KB/s each; and one device that sends
// the largest messages to eight identities that never log in, for 20 s (the messages taken and
// refused and the data folder's growth are reported). Every connection of these connects again
// when the relay ends it.
//
// An iteration is one message from one device of an identity to another and its delivery; the
// receiver confirms it; its 99th percentile is reported too. The relay's peak size above its size
// before the attack (sampled, and its high-water mark from the kernel) is reported beside the
// time.
#include "base/codec.h"
#include "ratio_report.h"
#include "relay/relay_last.h"

#include <benchmark/benchmark.h>

#include <QDirIterator>
#include <QNetworkInterface>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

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
  stueckeUngelesen,
  leereFortsetzungen,
  pingsGelesen,
  unfertig,
  fremdeListen,
  vierKonten,
  eineMarke,
  registrierFlut,
  langsameLeser,
  schlangenFlut,
  vorAnmeldung,
  deskriptoren
};

// Where the relay keeps its data and how it is reached: on disk over plain loopback, on disk over
// TLS with the test CA, in memory over plain loopback.
enum Modus { aufPlatte, mitTls, imSpeicher };

constexpr qint64 kMiB = 1 << 20;

// Bytes of the files below `ordner`, and of those in unfinished uploads (".teil" folders).
qint64 ordnerBytes(const QString& ordner, bool nurTeile = false) {
  qint64 n = 0;
  QDirIterator it(ordner, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString datei = it.next();
    if (!nurTeile || datei.contains(QLatin1String("/.teil/"))) n += it.fileInfo().size();
  }
  return n;
}
qint64 teilBytes(const QString& ordner) { return ordnerBytes(ordner, true); }

// The kernel's high-water mark of a process's resident size starts again from its size now.
void vonVorn(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
  if (f.open(QIODevice::WriteOnly)) f.write("5");
}
// That mark in bytes (VmHWM), 0 when unknown.
qint64 hoechstStand(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& zeile : f.readAll().split('\n')) {
    if (zeile.startsWith("VmHWM:")) return zeile.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
  }
  return 0;
}
// Messages of 256 KiB the relay answers the flooding device before the clock starts: 4 MiB of
// ciphertext, twice the burst of a line's budget of bytes.
constexpr int kFlutVorlauf = 16;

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
  // The attacks of one client from another address (see fremdeAdresse).
  QHostAddress von;                        // where they come from (null: loopback)
  const QSslConfiguration* tls = nullptr;  // over TLS when given
  int anzahl = 0;                          // lines before login; 0: logged-in lines
  // Registered devices of identities of one client, for many logged-in lines.
  std::vector<std::pair<const Identitaet*, const Geraet*>> viele;
  std::vector<const Identitaet*> konten;              // accounts of one client, devices 1 and 2 each
  const RelayPreKeyBundle* grossesBuendel = nullptr;  // 1,000 EC and 200 Kyber keys of `wer`
  QByteArray echtHochladen;                           // the head of an upload of 32 MiB with its token
  std::atomic<int>* erfolge = nullptr;                // what the attack got through: lists, deliveries
  std::atomic<qint64>* geschrieben = nullptr;         // bytes the attack's connections sent
  std::atomic<int>* verbindungen = nullptr;           // connections they began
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

// A device that logs in on a raw connection and then never reads: what the relay sends it stays
// in the kernel. Whether the relay ended the line is asked of the kernel now and then; the device
// then logs in again.
class StummesGeraet : public QObject {
 public:
  explicit StummesGeraet(const Ziel& z) : _z(z) {
    connect(&_s, &QTcpSocket::connected, this, [this] { _s.write(upgradeAnfrage(_z.wer->adresse, _z.zweites->id)); });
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

// Another address of this machine, when it has one. The attacks of one client come from it: the
// relay under test spares loopback peers from what it charges a peer, as every local test client
// shares one address, so only a client from another address pays as a peer of its own while the
// measuring clients on loopback are spared.
QHostAddress fremdeAdresse() {
  const QList<QHostAddress> alle = QNetworkInterface::allAddresses();
  for (const QHostAddress& a : alle) {
    if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) return a;
  }
  return {};
}

// One raw connection of an attacker, from `von` when given and over TLS when `tls`. `offen` runs
// once it stands, `lies` whenever bytes arrived in `puffer` (all of them, or `lesenJeZehntel`
// bytes every tenth of a second, as a slow reader), `schreibe` as long as the kernel takes more
// and it wrote something. With `wieder` it connects again, at the next tenth, when the relay
// ended it.
class Roh : public QObject {
 public:
  struct Plan {
    quint16 port = 0;
    QHostAddress von;
    const QSslConfiguration* tls = nullptr;
    std::function<void(Roh&)> offen;
    std::function<void(Roh&)> lies;
    std::function<bool(Roh&)> schreibe;
    qint64 lesenJeZehntel = 0;
    bool wieder = true;
    std::atomic<qint64>* geschrieben = nullptr;  // bytes the kernel took, of all connections
    std::atomic<int>* verbindungen = nullptr;    // connections begun, of all
  };

  explicit Roh(Plan p) : _p(std::move(p)) {
    if (_p.tls) s.setSslConfiguration(*_p.tls);
    connect(&s, _p.tls ? &QSslSocket::encrypted : &QSslSocket::connected, this, [this] {
      _steht = true;
      if (_p.offen) _p.offen(*this);
      pumpe();
    });
    connect(&s, &QSslSocket::readyRead, this, [this] {
      if (_p.lesenJeZehntel == 0) nimm(s.readAll());
    });
    connect(&s, &QSslSocket::bytesWritten, this, [this](qint64 n) {
      if (_p.geschrieben) *_p.geschrieben += n;
      pumpe();
    });
    connect(&s, &QSslSocket::encryptedBytesWritten, this, [this] { pumpe(); });
    _takt.callOnTimeout(this, [this] {
      if (_p.lesenJeZehntel > 0 && s.state() == QAbstractSocket::ConnectedState) nimm(s.read(_p.lesenJeZehntel));
      const bool weg = s.state() == QAbstractSocket::UnconnectedState ||
                       (s.state() == QAbstractSocket::ConnectedState && beendet(s));
      if (weg && _p.wieder) verbinde();
    });
    _takt.start(100);
    verbinde();
  }

  void schreib(const QByteArray& b) { s.write(b); }
  // Writes while the kernel takes more and the plan has something to write.
  void pumpe() {
    while (_steht && _p.schreibe && s.state() == QAbstractSocket::ConnectedState && !voll() && _p.schreibe(*this)) {
    }
  }
  bool voll() const { return s.bytesToWrite() + s.encryptedBytesToWrite() >= kMiB; }

  QSslSocket s;
  QByteArray puffer;

 private:
  void verbinde() {
    s.abort();
    puffer.clear();
    _steht = false;
    if (_p.verbindungen) ++*_p.verbindungen;
    if (_p.lesenJeZehntel > 0) s.setReadBufferSize(_p.lesenJeZehntel);
    if (!_p.von.isNull()) s.bind(_p.von);
    if (_p.tls) {
      s.connectToHostEncrypted(QStringLiteral("127.0.0.1"), _p.port);
    } else {
      s.connectToHost(QHostAddress::LocalHost, _p.port);
    }
  }
  void nimm(const QByteArray& b) {
    if (b.isEmpty()) return;
    puffer += b;
    if (_p.lies) _p.lies(*this);
  }

  Plan _p;
  QTimer _takt;
  bool _steht = false;
};

// A WebSocket line on a raw connection: the upgrade for `adresse` (and `geraet`), then the login
// as `wer` with device `g` when given. Once the challenge came (before login) or the login
// succeeded, `bereit` runs once per connection, `schreibe` writes and `text` gets each JSON frame;
// pongs and other frames are read and dropped.
struct WsPlan {
  QString adresse;
  std::optional<std::int64_t> geraet;
  const Identitaet* wer = nullptr;
  const Geraet* g = nullptr;
  std::function<void(Roh&)> bereit;
  std::function<bool(Roh&)> schreibe;
  std::function<void(Roh&, const Json&)> text;
};

Roh::Plan wsLeitung(Roh::Plan p, WsPlan w) {
  struct Stand {
    bool kopf = false;
    bool bereit = false;
  };
  auto stand = std::make_shared<Stand>();
  p.offen = [stand, w](Roh& r) {
    *stand = Stand();
    r.schreib(upgradeAnfrage(w.adresse, w.geraet));
  };
  p.lies = [stand, w](Roh& r) {
    if (!stand->kopf) {
      const auto ende = r.puffer.indexOf("\r\n\r\n");
      if (ende < 0) return;
      stand->kopf = true;
      r.puffer.remove(0, ende + 4);
    }
    while (const auto n = serverRahmen(r.puffer)) {
      const auto j = json::tryParse(*n);
      if (!j || !j->is_object()) continue;
      const std::string art = j->value("type", std::string());
      if (!stand->bereit && art == "challenge" && w.wer) {
        const QByteArray nonce = codec::base64Decode(QString::fromStdString(j->value("nonce", std::string())));
        r.schreib(clientRahmen(1, json::compact(anmeldeAntwort(*w.wer, *w.g, w.g->id != 1, nonce))));
      } else if (!stand->bereit && (art == "challenge" || (art == "auth_result" && j->value("ok", false)))) {
        stand->bereit = true;
        if (w.bereit) w.bereit(r);
        r.pumpe();
      } else if (stand->bereit && w.text) {
        w.text(r, *j);
      }
    }
  };
  p.schreibe = [stand, w](Roh& r) { return stand->bereit && w.schreibe && w.schreibe(r); };
  return p;
}

// The status of the next whole HTTP answer (with a Content-Length body) at the front of `puffer`,
// taken off it with its body in `koerper`; nothing while it has not all arrived.
std::optional<int> httpAntwort(QByteArray& puffer, QByteArray* koerper = nullptr) {
  const auto ende = puffer.indexOf("\r\n\r\n");
  if (ende < 0) return std::nullopt;
  const QByteArray kopf = puffer.left(ende).toLower();
  const auto cl = kopf.indexOf("content-length:");
  const qsizetype laenge = cl < 0 ? 0 : kopf.mid(cl + 15, kopf.indexOf('\r', cl) - cl - 15).trimmed().toLongLong();
  if (puffer.size() < ende + 4 + laenge) return std::nullopt;
  const int status = puffer.mid(9, 3).toInt();
  if (koerper) *koerper = puffer.mid(ende + 4, laenge);
  puffer.remove(0, ende + 4 + laenge);
  return status;
}

QByteArray httpPost(const QString& pfad, const Json& body) {
  const QByteArray b = json::compact(body);
  return "POST " + pfad.toUtf8() +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         QByteArray::number(b.size()) + "\r\n\r\n" + b;
}

// Largest ciphertext the relay takes, base64.
const QString& grossesStueck() {
  static const QString s = codec::base64Encode(QByteArray(256 * 1024, 'g'));
  return s;
}

// A connection of the attacks from another address, as `z` says.
Roh::Plan plan(const Ziel& z) {
  Roh::Plan p;
  p.port = z.port;
  p.von = z.von;
  p.tls = z.tls;
  p.geschrieben = z.geschrieben;
  p.verbindungen = z.verbindungen;
  return p;
}

std::vector<std::unique_ptr<QObject>> greifeAn(Angriff art, const Ziel& z) {
  const quint16 port = z.port;
  std::vector<std::unique_ptr<QObject>> a;
  if (art == pingFlut) {
    QByteArray pings;
    for (int i = 0; i < 512; ++i) pings += clientRahmen(9, QByteArray(125, 'p'));
    a.push_back(std::make_unique<Angreifer>(port, upgradeAnfrage(Identitaet().adresse), pings, false));
  } else if (art == anfragenFlut) {
    QByteArray anfragen;
    for (int i = 0; i < 256; ++i) anfragen += "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 4; ++i) a.push_back(std::make_unique<Angreifer>(port, QByteArray(), anfragen, false));
  } else if (art == grosserRahmen) {
    a.push_back(std::make_unique<Angreifer>(
        port, upgradeAnfrage(Identitaet().adresse) + clientRahmen(1, QByteArray(), quint64{1} << 31),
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
  } else if (art == leereFortsetzungen || art == pingsGelesen || art == unfertig) {
    // `anzahl` lines before login from one address, or logged-in lines (`viele` of them for the
    // unfinished messages, else one). Empty continuations of a text message never finished and
    // pings whose pongs are read go on while the kernel takes them; an unfinished message of
    // 500 KiB is sent once per line and held.
    const QByteArray rahmen = art == leereFortsetzungen ? clientTeil(0, {}) : clientRahmen(9, QByteArray(125, 'p'));
    QByteArray stueck;
    while (art != unfertig && stueck.size() < 64 * 1024) stueck += rahmen;
    const QByteArray vorweg = art == leereFortsetzungen ? clientTeil(1, "{")
                              : art == unfertig         ? clientTeil(1, QByteArray(500 * 1024, 'u'))
                                                        : QByteArray();
    std::vector<std::pair<const Identitaet*, const Geraet*>> geraete(static_cast<std::size_t>(z.anzahl));
    if (z.anzahl == 0) geraete = art == unfertig ? z.viele : decltype(geraete){{z.wer, z.geraet}};
    std::atomic<int>* angemeldet = z.angemeldet;
    for (const auto& [wer, g] : geraete) {
      WsPlan w;
      w.adresse = g ? wer->adresse : Identitaet().adresse;
      if (g) {
        w.wer = wer;
        w.g = g;
        if (g->id != 1) w.geraet = g->id;
      }
      w.bereit = [vorweg, angemeldet](Roh& r) {
        ++*angemeldet;
        r.schreib(vorweg);
      };
      if (!stueck.isEmpty())
        w.schreibe = [stueck](Roh& r) {
          r.schreib(stueck);
          return true;
        };
      a.push_back(std::make_unique<Roh>(wsLeitung(plan(z), std::move(w))));
    }
  } else if (art == fremdeListen) {
    // Four connections upload signed device lists of fresh identities, one after the other.
    std::atomic<int>* erfolge = z.erfolge;
    std::atomic<int>* abgelehnt = z.abgelehnt;
    const auto naechste = [] {
      const Identitaet neu;
      const Geraet g{1};
      return httpPost(QStringLiteral("/geraeteliste"), neu.liste(1, {&g}, g));
    };
    for (int i = 0; i < 4; ++i) {
      Roh::Plan p = plan(z);
      p.offen = [naechste](Roh& r) { r.schreib(naechste()); };
      p.lies = [naechste, erfolge, abgelehnt](Roh& r) {
        while (const auto status = httpAntwort(r.puffer)) {
          ++*(*status == 200 ? erfolge : abgelehnt);
          r.schreib(naechste());
        }
      };
      a.push_back(std::make_unique<Roh>(std::move(p)));
    }
  } else if (art == vierKonten) {
    // Each account's device 1 sends the largest messages to its device 2, with 32 unanswered at
    // most; device 2 confirms each delivery.
    std::atomic<int>* erfolge = z.erfolge;
    std::atomic<int>* angemeldet = z.angemeldet;
    for (const Identitaet* konto : z.konten) {
      WsPlan empfang;
      empfang.adresse = konto->adresse;
      empfang.geraet = 2;
      empfang.wer = konto;
      empfang.g = z.zweites;
      empfang.bereit = [angemeldet](Roh&) { ++*angemeldet; };
      empfang.text = [erfolge](Roh& r, const Json& j) {
        if (j.value("type", std::string()) != "message") return;
        ++*erfolge;
        r.schreib(
            clientRahmen(1, json::compact(Json{{"type", "empfangen"}, {"ids", {j.value("q", std::int64_t{0})}}})));
      };
      a.push_back(std::make_unique<Roh>(wsLeitung(plan(z), std::move(empfang))));
      auto offen = std::make_shared<int>(0);
      auto id = std::make_shared<std::int64_t>(0);
      const QString vorne = QStringLiteral(R"({"type":"message","to":"%1","to_device":2,"ciphertext":"%2","id":")")
                                .arg(konto->adresse, grossesStueck());
      WsPlan senden;
      senden.adresse = konto->adresse;
      senden.wer = konto;
      senden.g = z.geraet;
      senden.bereit = [offen, angemeldet](Roh&) {
        ++*angemeldet;
        *offen = 0;
      };
      senden.text = [offen](Roh&, const Json& j) {
        const std::string t = j.value("type", std::string());
        if (t == "ack" || t == "error") --*offen;
      };
      senden.schreibe = [offen, id, vorne](Roh& r) {
        if (*offen >= 32) return false;
        ++*offen;
        r.schreib(clientRahmen(1, (vorne + QString::number((*id)++) + QStringLiteral("\"}")).toUtf8()));
        return true;
      };
      a.push_back(std::make_unique<Roh>(wsLeitung(plan(z), std::move(senden))));
    }
  } else if (art == schlangenFlut) {
    // One device sends the largest messages to eight identities that never log in, in turn, with
    // 32 unanswered at most.
    std::atomic<int>* erfolge = z.erfolge;
    std::atomic<int>* abgelehnt = z.abgelehnt;
    std::atomic<int>* angemeldet = z.angemeldet;
    auto offen = std::make_shared<int>(0);
    auto id = std::make_shared<std::int64_t>(0);
    std::vector<QString> vorne;
    for (const Identitaet* an : z.konten) {
      vorne.push_back(
          QStringLiteral(R"({"type":"message","to":"%1","ciphertext":"%2","id":")").arg(an->adresse, grossesStueck()));
    }
    WsPlan senden;
    senden.adresse = z.wer->adresse;
    senden.wer = z.wer;
    senden.g = z.geraet;
    senden.bereit = [offen, angemeldet](Roh&) {
      ++*angemeldet;
      *offen = 0;
    };
    senden.text = [offen, erfolge, abgelehnt](Roh&, const Json& j) {
      const std::string t = j.value("type", std::string());
      if (t == "ack") ++*erfolge;
      if (t == "error") ++*abgelehnt;
      if (t == "ack" || t == "error") --*offen;
    };
    senden.schreibe = [offen, id, vorne](Roh& r) {
      if (*offen >= 32) return false;
      ++*offen;
      const std::int64_t n = (*id)++;
      r.schreib(clientRahmen(
          1,
          (vorne[static_cast<std::size_t>(n) % vorne.size()] + QString::number(n) + QStringLiteral("\"}")).toUtf8()));
      return true;
    };
    a.push_back(std::make_unique<Roh>(wsLeitung(plan(z), std::move(senden))));
  } else if (art == vorAnmeldung || art == deskriptoren) {
    // `anzahl` lines before login, idle after their challenge, each opening again when the relay
    // ends it; for the descriptors as many idle connections that never send a request besides.
    std::atomic<int>* angemeldet = z.angemeldet;
    for (int i = 0; i < z.anzahl; ++i) {
      WsPlan w;
      w.adresse = Identitaet().adresse;
      w.bereit = [angemeldet](Roh&) { ++*angemeldet; };
      a.push_back(std::make_unique<Roh>(wsLeitung(plan(z), std::move(w))));
      if (art == deskriptoren) a.push_back(std::make_unique<Roh>(plan(z)));
    }
  } else if (art == eineMarke) {
    // One valid token on eight connections, each streaming the whole piece, again.
    for (int i = 0; i < 8; ++i) {
      auto gesendet = std::make_shared<qint64>(0);
      Roh::Plan p = plan(z);
      const QByteArray kopf = z.echtHochladen;
      p.offen = [kopf, gesendet](Roh& r) {
        *gesendet = 0;
        r.schreib(kopf);
      };
      p.lies = [](Roh& r) { r.puffer.clear(); };
      p.schreibe = [gesendet](Roh& r) {
        if (*gesendet >= 32 * kMiB) return false;
        static const QByteArray mib(kMiB, 'x');
        r.schreib(mib);
        *gesendet += kMiB;
        return true;
      };
      a.push_back(std::make_unique<Roh>(std::move(p)));
    }
  } else if (art == registrierFlut) {
    // Two connections register one device again and again with the largest key lists: a
    // challenge, then the registration signed for its nonce.
    std::atomic<int>* erfolge = z.erfolge;
    const Json frage{{"user_id", z.wer->adresse.toStdString()}, {"device_id", z.geraet->id}};
    for (int i = 0; i < 2; ++i) {
      auto registriert = std::make_shared<bool>(false);
      Roh::Plan p = plan(z);
      p.offen = [frage, registriert](Roh& r) {
        *registriert = false;
        r.schreib(httpPost(QStringLiteral("/register/challenge"), frage));
      };
      std::atomic<int>* abgelehnt = z.abgelehnt;
      p.lies = [z, frage, registriert, erfolge, abgelehnt](Roh& r) {
        QByteArray koerper;
        while (const auto status = httpAntwort(r.puffer, &koerper)) {
          const auto j = json::tryParse(koerper);
          if (!*registriert && *status == 200 && j && j->is_object() && j->contains("nonce")) {
            const QByteArray nonce = codec::base64Decode(QString::fromStdString(j->value("nonce", std::string())));
            r.schreib(httpPost(QStringLiteral("/register"), registrierung(*z.wer, z.geraet, *z.grossesBuendel, nonce)));
            *registriert = true;
            continue;
          }
          if (*registriert) ++*(*status == 200 ? erfolge : abgelehnt);
          *registriert = false;
          r.schreib(httpPost(QStringLiteral("/register/challenge"), frage));
        }
      };
      a.push_back(std::make_unique<Roh>(std::move(p)));
    }
  } else if (art == langsameLeser) {
    // A hundred connections ask for the stored piece and read it at 12 KB/s, again.
    for (int i = 0; i < 100; ++i) {
      Roh::Plan p = plan(z);
      p.lesenJeZehntel = 1200;
      const QByteArray holen = z.holen;
      p.offen = [holen](Roh& r) { r.schreib(holen); };
      p.lies = [](Roh& r) { r.puffer.clear(); };
      a.push_back(std::make_unique<Roh>(std::move(p)));
    }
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
// Sends `anfrage` on a new connection to the relay, over TLS in that mode, and waits for the head
// of the answer: what came by then, no head when the connection ended first or nothing came.
QByteArray frageNeu(Relay& relay, Modus modus, const QByteArray& anfrage) {
  QSslSocket s;
  s.setSslConfiguration(relay.tls);
  if (modus == mitTls) {
    s.connectToHostEncrypted(QStringLiteral("127.0.0.1"), static_cast<quint16>(relay.relay.port()));
  } else {
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(relay.relay.port()));
  }
  s.write(anfrage);
  QByteArray antwort;
  warteBis([&] {
    antwort += s.readAll();
    return antwort.contains("\r\n\r\n") || s.state() == QAbstractSocket::UnconnectedState;
  });
  return antwort;
}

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
  QStringList mehr = gesetzt && schlange > 0
                         ? QStringList{QStringLiteral("--warteschlange-max"), QString::number(schlange)}
                         : QStringList{};
  // The second argument: lines before login (0: logged in); the third where the relay keeps its
  // data and how it is reached.
  const int anzahl = static_cast<int>(state.range(1));
  const auto modus = static_cast<Modus>(state.range(2));
  if (modus == imSpeicher) mehr << QStringLiteral("--im-speicher");
  // Uploads in flight count against a storage limit of two pieces.
  if (art == eineMarke) mehr << QStringLiteral("--lager-max") << QString::number(64 * kMiB);
  // KELTO_RELAY_VORHER: an earlier build of the relay, for a before and after; it is given only the
  // options it knows.
  const QString frueher = qEnvironmentVariable("KELTO_RELAY_VORHER");
  // The lines before login of all peers are bounded at 512 by default; one address holds 100 at
  // most, so the bound is set below that here.
  if (art == vorAnmeldung && frueher.isEmpty()) mehr << QStringLiteral("--unangemeldet-max") << QStringLiteral("50");
  // The relay starts with a soft open-file limit of 160 under the machine's hard limit, which an
  // address's idle lines and connections fill unless the relay raises it.
  std::optional<std::pair<int, int>> dateiGrenze;
  if (art == deskriptoren) {
    rlimit grenze{};
    ::getrlimit(RLIMIT_NOFILE, &grenze);
    dateiGrenze = {160, static_cast<int>(std::min<rlim_t>(grenze.rlim_max, 1 << 20))};
  }
  Relay relay(frueher.isEmpty() ? kelto::test::RelayProzess::programm() : frueher, mehr, art >= unbekannteGeraete,
              modus == mitTls, dateiGrenze);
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
  // A hundred devices of one identity for as many logged-in lines, four accounts of one client,
  // and the largest key lists for registrations.
  // (25 identities of 4 devices: a list holds a few dozen devices at most.)
  std::vector<Identitaet> viele(art == unfertig && anzahl == 0 ? 25 : 0);
  std::vector<std::array<Geraet, 4>> vieleGeraete;
  for (std::size_t i = 0; i < viele.size(); ++i) vieleGeraete.push_back({Geraet{1}, Geraet{2}, Geraet{3}, Geraet{4}});
  std::vector<std::pair<const Identitaet*, const Geraet*>> vieleZeiger;
  for (std::size_t i = 0; i < viele.size(); ++i) {
    const auto& g = vieleGeraete[i];
    relay.post(QStringLiteral("/geraeteliste"), viele[i].liste(1, {&g[0], &g[1], &g[2], &g[3]}, g[0]));
    for (const Geraet& x : g) {
      relay.registriere(viele[i], x);
      vieleZeiger.emplace_back(&viele[i], &x);
    }
  }
  std::vector<Identitaet> konten(art == vierKonten ? 4 : art == schlangenFlut ? 8 : 0);
  std::vector<const Identitaet*> kontenZeiger;
  for (const Identitaet& k : konten) {
    relay.post(QStringLiteral("/geraeteliste"), k.liste(1, {&boesesGeraet, &boesesZweites}, boesesGeraet));
    relay.registriere(k, boesesGeraet);
    relay.registriere(k, boesesZweites);
    kontenZeiger.push_back(&k);
  }
  const std::optional<RelayPreKeyBundle> grossesBuendel =
      art == registrierFlut ? std::optional(buendel(boese, boesesGeraet.id, 1, 1000, 1, 200)) : std::nullopt;
  // The storage attacks use a token for a piece of 32 MiB; the piece is stored for the readers.
  QByteArray hochladen;
  QByteArray holen;
  QByteArray echtHochladen;
  if (art == falscheMarken || art == stueckeUngelesen || art == eineMarke || art == langsameLeser) {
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
    echtHochladen = kopf(QByteArray::fromStdString(m.value("marke", std::string())));
    holen = "GET /blob/" + kennung + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (art == stueckeUngelesen || art == langsameLeser) {
      const QByteArray antwort = frageNeu(relay, modus, echtHochladen + QByteArray(kStueck, 'e'));
      if (!antwort.startsWith("HTTP/1.1 200 ")) {
        state.SkipWithError(("the piece was not stored: " + antwort.left(120)).constData());
        return;
      }
    }
  }
  std::atomic<int> anmeldungen = 0;
  std::atomic<int> abgelehnt = 0;
  std::atomic<int> beantwortet = 0;
  std::atomic<int> erfolge = 0;
  std::atomic<qint64> geschrieben = 0;
  std::atomic<int> verbindungen = 0;
  Ziel ziel{static_cast<quint16>(relay.relay.port()),
            relay.ws(boese.adresse, boesesGeraet.id),
            &boese,
            &boesesGeraet,
            &boesesZweites,
            ich.adresse,
            hochladen,
            holen,
            &anmeldungen,
            &abgelehnt,
            &beantwortet,
            art >= leereFortsetzungen ? fremdeAdresse() : QHostAddress(),
            modus == mitTls ? &relay.tls : nullptr,
            anzahl,
            vieleZeiger,
            kontenZeiger,
            grossesBuendel ? &*grossesBuendel : nullptr,
            echtHochladen,
            &erfolge,
            &geschrieben,
            &verbindungen};
  // One round trip of the other client: its time in microseconds, nothing when it failed.
  const QString vorne = QStringLiteral(R"({"type":"message","to":"%1","to_device":2,"ciphertext":"%2","id":")")
                            .arg(ich.adresse, codec::base64Encode(QByteArray(1024, 'k')));
  std::int64_t id = 0;
  // With the descriptors attack: a request on a new connection, answered, as a client that
  // connects for a bundle.
  const auto einmalNeu = [&]() -> std::optional<double> {
    const auto los = std::chrono::steady_clock::now();
    if (!frageNeu(relay, modus, "GET /nichts HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
             .startsWith("HTTP/1.1 ")) {
      return std::nullopt;
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - los).count();
  };
  const auto einmal = [&]() -> std::optional<double> {
    if (art == deskriptoren) return einmalNeu();
    const std::int64_t vorher = erhalten;
    const auto los = std::chrono::steady_clock::now();
    sender->ws.sendTextMessage(vorne + QString::number(id++) + QStringLiteral("\"}"));
    if (!warteBis([&] { return erhalten > vorher || sender->zu || empfaenger->zu; }) || erhalten == vorher) {
      return std::nullopt;
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - los).count();
  };
  // The quiet figure of this relay right before the attack, so that the ratio does not follow the
  // load of a shared disk from one benchmark to the next: 300 round trips, or a second of them.
  double ruhigSumme = 0;
  int ruhigAnzahl = 0;
  for (const auto start = std::chrono::steady_clock::now();
       ruhigAnzahl < 300 && std::chrono::steady_clock::now() - start < std::chrono::seconds(1); ++ruhigAnzahl) {
    const auto t = einmal();
    if (!t) {
      state.SkipWithError("message not delivered before the attack");
      return;
    }
    ruhigSumme += *t;
  }
  const QString daten = relay.daten();
  const qint64 datenVorher = ordnerBytes(daten);
  const double ruhe = verbrauch(relay.pid()).second;
  // The peak from here on: the kernel's high-water mark of the relay, reset now, beside samples.
  vonVorn(relay.pid());
  double spitze = 0;
  qint64 teilSpitze = 0;
  QTimer messen;
  messen.callOnTimeout([&] {
    spitze = std::max(spitze, verbrauch(relay.pid()).second);
    if (art == eineMarke) teilSpitze = std::max(teilSpitze, teilBytes(daten));
  });
  messen.start(50);
  const auto angriffBeginn = std::chrono::steady_clock::now();
  const Angriffe angriffe(art, ziel);
  // A device attack starts once its devices are in.
  const int geraete = art == unbekannteGeraete                             ? 1
                      : art == stummerEmpfaenger || art == volleSchlange   ? 2
                      : art == vierKonten                                  ? 8
                      : art == schlangenFlut                               ? 1
                      : (art == leereFortsetzungen || art == pingsGelesen) ? std::max(anzahl, 1)
                      : art == unfertig                                    ? 1
                      : art == vorAnmeldung || art == deskriptoren         ? anzahl
                                                                           : 0;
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
  const double cpuVorher = verbrauch(relay.pid()).first;
  const auto wandVorher = std::chrono::steady_clock::now();
  const int erfolgeVorher = erfolge.load();
  std::vector<double> zeiten;
  for (auto _ : state) {
    const auto t = einmal();
    if (!t) {
      state.SkipWithError("message not delivered");
      break;
    }
    zeiten.push_back(*t);
  }
  const double sekunden = std::chrono::duration<double>(std::chrono::steady_clock::now() - wandVorher).count();
  if (geraete > 0) state.counters["angreifer_anmeldungen"] = anmeldungen.load();
  if (art >= leereFortsetzungen) {
    state.counters["angreifer_mib"] = static_cast<double>(geschrieben.load()) / kMiB;
    state.counters["angreifer_verbindungen"] = verbindungen.load();
  }
  if (art == vierKonten) state.counters["angreifer_zustellungen_je_s"] = (erfolge.load() - erfolgeVorher) / sekunden;
  if (art == registrierFlut) {
    state.counters["registrierungen_ok"] = erfolge.load();
    state.counters["registrierungen_abgelehnt"] = abgelehnt.load();
  }
  if (art == fremdeListen || art == schlangenFlut) {
    // What one client stores in 20 s of the attack (KELTO_BENCH_ANGRIFF_DAUER seconds: the smoke
    // run takes one), and what the data folder grew by.
    bool dauerGesetzt = false;
    const int dauer = qEnvironmentVariableIntValue("KELTO_BENCH_ANGRIFF_DAUER", &dauerGesetzt);
    const auto bis = std::chrono::seconds(dauerGesetzt && dauer > 0 ? dauer : 20);
    warteBis([&] { return std::chrono::steady_clock::now() - angriffBeginn >= bis; });
    state.counters[art == fremdeListen ? "listen_gespeichert" : "nachrichten_angenommen"] = erfolge.load();
    state.counters[art == fremdeListen ? "listen_abgelehnt" : "nachrichten_abgelehnt"] = abgelehnt.load();
    state.counters["daten_zuwachs_mib"] = static_cast<double>(ordnerBytes(daten) - datenVorher) / kMiB;
  }
  if (art == eineMarke) state.counters["teil_spitze_mib"] = static_cast<double>(teilSpitze) / kMiB;
  if (!zeiten.empty()) {
    // During the attack against quiet on the same relay just before it.
    double summe = 0;
    for (const double t : zeiten) summe += t;
    state.counters["ruhig_us"] = ruhigSumme / ruhigAnzahl;
    state.counters["verhaeltnis"] = summe / static_cast<double>(zeiten.size()) / (ruhigSumme / ruhigAnzahl);
    std::sort(zeiten.begin(), zeiten.end());
    state.counters["p99_us"] = zeiten[std::min(zeiten.size() - 1, zeiten.size() * 99 / 100)];
  }
  spitze = std::max(spitze, static_cast<double>(hoechstStand(relay.pid())));
  state.counters["relay_rss_spitze_mib"] = std::max(0.0, spitze - ruhe) / kMiB;
  // How busy the relay's one thread was meanwhile.
  state.counters["relay_cpu_anteil"] =
      (verbrauch(relay.pid()).first - cpuVorher) /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wandVorher).count();
}

}  // namespace

int main(int argc, char** argv) {
  using kelto::bench::Ratio;
  auto* b = benchmark::RegisterBenchmark("rundreise", rundreise);
  for (const int art : {ruhig, pingFlut, anfragenFlut, grosserRahmen, unbekannteGeraete, stummerEmpfaenger,
                        volleSchlange, falscheMarken, stueckeUngelesen})
    b->Args({art, 0, aufPlatte});
  // The quiet figure of each way the relay runs, then the attacks of one client from another
  // address: lines before login (1, 4, 16) and one logged-in line, in memory as on disk.
  b->Args({ruhig, 0, mitTls})->Args({ruhig, 0, imSpeicher});
  for (const int art : {leereFortsetzungen, pingsGelesen}) {
    for (const int modus : {imSpeicher, aufPlatte}) {
      for (const int n : {1, 4, 16, 0}) b->Args({art, n, modus});
    }
  }
  b->Args({unfertig, 100, mitTls})->Args({unfertig, 0, mitTls})->Args({unfertig, 100, aufPlatte});
  b->Args({fremdeListen, 0, aufPlatte});
  for (const int modus : {aufPlatte, mitTls, imSpeicher}) b->Args({vierKonten, 0, modus});
  b->Args({eineMarke, 0, aufPlatte})->Args({registrierFlut, 0, aufPlatte})->Args({registrierFlut, 0, imSpeicher});
  b->Args({langsameLeser, 0, aufPlatte})->Args({langsameLeser, 0, imSpeicher});
  b->Args({schlangenFlut, 0, aufPlatte})->Args({schlangenFlut, 0, imSpeicher});
  for (const int modus : {mitTls, imSpeicher}) b->Args({vorAnmeldung, 100, modus});
  for (const int modus : {aufPlatte, imSpeicher}) b->Args({deskriptoren, 100, modus});
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
  const auto name = [](int art, int n, int modus) {
    return "rundreise/" + std::to_string(art) + "/" + std::to_string(n) + "/" + std::to_string(modus) + "/real_time";
  };
  const auto ruhe = [&](int modus) { return std::vector<std::pair<std::string, double>>{{name(ruhig, 0, modus), 1}}; };
  std::vector<Ratio> r = {
      {"ping flood, never read", name(pingFlut, 0, aufPlatte), ruhe(aufPlatte), true},
      {"4 pipelining, never read", name(anfragenFlut, 0, aufPlatte), ruhe(aufPlatte), true},
      {"2 GiB frames, again", name(grosserRahmen, 0, aufPlatte), ruhe(aufPlatte), true},
      {"frames to unknown devices, logging in again", name(unbekannteGeraete, 0, aufPlatte), ruhe(aufPlatte), true},
      {"a receiver never reads its window of 256 KiB messages", name(stummerEmpfaenger, 0, aufPlatte), ruhe(aufPlatte),
       true},
      {"a receiver never reads, its queue full and its sender waiting", name(volleSchlange, 0, aufPlatte),
       ruhe(aufPlatte), true},
      {"20 uploads of 32 MiB with a wrong token, again", name(falscheMarken, 0, aufPlatte), ruhe(aufPlatte), true},
      {"20 pipelined requests for a 32 MiB piece, never read", name(stueckeUngelesen, 0, aufPlatte), ruhe(aufPlatte),
       true}};
  const char* const modi[] = {"disk", "TLS", "memory"};
  for (const auto& [art, was] :
       {std::pair{leereFortsetzungen, "empty continuations"}, {pingsGelesen, "pings, pongs read"}}) {
    for (const int modus : {imSpeicher, aufPlatte}) {
      for (const int n : {1, 4, 16, 0}) {
        const std::string wer = n ? std::to_string(n) + " line(s) before login" : std::string("a logged-in line");
        r.push_back({std::string(was) + ", " + wer + ", " + modi[modus], name(art, n, modus), ruhe(modus), true});
      }
    }
  }
  r.push_back({"unfinished messages, 100 lines of one address, TLS", name(unfertig, 100, mitTls), ruhe(mitTls), true});
  r.push_back({"unfinished messages, 100 logged-in lines, TLS", name(unfertig, 0, mitTls), ruhe(mitTls), true});
  r.push_back(
      {"unfinished messages, 100 lines of one address, disk", name(unfertig, 100, aufPlatte), ruhe(aufPlatte), true});
  r.push_back({"device lists of fresh identities", name(fremdeListen, 0, aufPlatte), ruhe(aufPlatte), true});
  r.push_back({"4 accounts sending 256 KiB messages, disk", name(vierKonten, 0, aufPlatte), ruhe(aufPlatte), true});
  r.push_back({"4 accounts sending 256 KiB messages, TLS", name(vierKonten, 0, mitTls), ruhe(mitTls), true});
  r.push_back({"4 accounts sending 256 KiB messages, memory", name(vierKonten, 0, imSpeicher), ruhe(imSpeicher), true});
  r.push_back({"one storage token on 8 connections", name(eineMarke, 0, aufPlatte), ruhe(aufPlatte), true});
  for (const int modus : {aufPlatte, imSpeicher}) {
    r.push_back({std::string("registrations with 1,000 EC and 200 Kyber keys, ") + modi[modus],
                 name(registrierFlut, 0, modus), ruhe(modus), true});
    r.push_back({std::string("100 GET /blob readers at 12 KB/s, ") + modi[modus], name(langsameLeser, 0, modus),
                 ruhe(modus), true});
  }
  for (const int modus : {aufPlatte, imSpeicher}) {
    r.push_back({std::string("one account queueing 256 KiB messages for 8 receivers that never log in, ") + modi[modus],
                 name(schlangenFlut, 0, modus), ruhe(modus), true});
  }
  for (const int modus : {mitTls, imSpeicher}) {
    r.push_back({std::string("100 lines before login of one address, idle, again, ") + modi[modus],
                 name(vorAnmeldung, 100, modus), ruhe(modus), true});
  }
  for (const int modus : {aufPlatte, imSpeicher}) {
    // Its quiet figure is that of a request on a new connection, measured in the same run.
    r.push_back({std::string("100 idle lines and 100 idle connections of one address, soft open-file limit 160, ") +
                     modi[modus],
                 name(deskriptoren, 100, modus), ruhe(modus), true});
  }
  for (Ratio& x : r) x.label = "round trip: " + x.label + " / quiet";
  return kelto::bench::runWithRatios(argc, argv, r);
}
