#include "zugang.h"

#include "grenzen.h"
#include "kern.h"
#include "lager.h"
#include "rahmenleser.h"

#include <QEvent>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QUrl>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kelto::relay {

namespace {

// Body limits by route; what a route reads beyond these is refused before it is buffered.
constexpr std::int64_t kSonstMax = 1024;
constexpr qsizetype kChunkZeileMax = 1024;
constexpr QByteArrayView kBom = "\xEF\xBB\xBF";
// Every peer's dropped input is charged to one budget.
const QString kNachlaufSchluessel = QStringLiteral("alle");

// antwortet: the answer is being made or paused by a fault rule; sendet: a piece goes out of its
// file; schliesst: waits for the output to leave before the connection ends.
enum class Stand { kopf, koerper, antwortet, sendet, schliesst, frei };

// Too large for its route: a piece, or any other body.
Grund zuGross(std::int64_t grenze) {
  return grenze == grenzen::kStueckMax ? Grund::stueckZuGross : Grund::anfrageZuGross;
}
enum class Chunk { groesse, daten, ende, anhang };

// The host of a Host header: lower case, without port, IPv6 without brackets.
QString hostOhnePort(const QByteArray& kopf) {
  QString h = QString::fromLatin1(kopf).trimmed().toLower();
  if (h.startsWith(QLatin1Char('['))) {
    const auto ende = h.indexOf(QLatin1Char(']'));
    return ende < 0 ? h : h.mid(1, ende - 1);
  }
  const auto doppelpunkt = h.lastIndexOf(QLatin1Char(':'));
  return doppelpunkt < 0 ? h : h.left(doppelpunkt);
}

bool hatToken(const http::Kopf& k, QByteArrayView name, QByteArrayView token) {
  for (const auto& [n, w] : k.felder) {
    if (QByteArrayView(n).compare(name, Qt::CaseInsensitive) != 0) continue;
    for (const QByteArray& t : w.split(',')) {
      if (t.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
    }
  }
  return false;
}

// The handshake fields a WebSocket client must send.
bool istGueltigesUpgrade(const http::Kopf& k) {
  if (k.methode != "GET" || k.http10 || k.chunked || k.laenge.value_or(0) != 0) return false;
  if (!hatToken(k, "connection", "upgrade") || k.wert("sec-websocket-version") != QByteArray("13")) return false;
  if (k.anzahl("sec-websocket-key") != 1) return false;
  const QByteArray schluessel = *k.wert("sec-websocket-key");
  const auto roh = QByteArray::fromBase64Encoding(schluessel, QByteArray::AbortOnBase64DecodingErrors);
  return roh && roh.decoded.size() == 16 && roh.decoded.toBase64() == schluessel;
}

// The pending pause of an answer: a child of its socket, so a socket that goes cancels it.
class Pause : public QObject {
 public:
  explicit Pause(QTcpSocket* socket) : QObject(socket) {}
  async::TimerHandle handle;
};

void spaeter(QTcpSocket* socket, async::Clock& uhr, int ms, std::function<void(QTcpSocket*)> weiter) {
  auto* pause = new Pause(socket);
  pause->handle = uhr.after(std::chrono::milliseconds(ms), [pause, socket, weiter = std::move(weiter)] {
    // Fires only while the pause, and so its socket, lives.
    pause->deleteLater();
    weiter(socket);
  });
}

// Writes the body from `ab` on: `naechster` bytes now, then portions of `teil` after each pause.
void schreibeTeile(QTcpSocket* socket, const QByteArray& body, qsizetype ab, qsizetype naechster, qsizetype teil,
                   int pauseMs, async::Clock& uhr, std::function<void()> fertig) {
  const qsizetype n = naechster <= 0 ? body.size() - ab : std::min(naechster, body.size() - ab);
  socket->write(body.constData() + ab, n);
  ab += n;
  if (ab >= body.size()) {
    if (fertig) fertig();
    return;
  }
  spaeter(socket, uhr, pauseMs, [body, ab, teil, pauseMs, &uhr, fertig = std::move(fertig)](QTcpSocket* s) {
    schreibeTeile(s, body, ab, teil, teil, pauseMs, uhr, fertig);
  });
}

// Notices a peer that closed its sending side before the socket does: a socket that reads the end
// of the input closes its descriptor, and with it the way for answers still to be written. So
// the read notification that would only bring the end is taken here; what the peer sent before
// is all in the socket's buffer by then.
class EingangsEnde : public QObject {
 public:
  EingangsEnde(QTcpSocket* socket, std::function<void()> ende) : QObject(socket), _ende(std::move(ende)) {
    for (QSocketNotifier* n : socket->findChildren<QSocketNotifier*>()) {
      if (n->type() == QSocketNotifier::Read) n->installEventFilter(this);
    }
  }

 protected:
  bool eventFilter(QObject* ziel, QEvent* e) override {
    if (e->type() != QEvent::SockAct) return false;
    auto* melder = static_cast<QSocketNotifier*>(ziel);
    char c = 0;
    if (::recv(static_cast<int>(melder->socket()), &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0) return false;
    // Enabled again whenever the socket looks for more input; each time only the end waits.
    melder->setEnabled(false);
    // Handing a line on removes this watcher meanwhile.
    const std::function<void()> ende = _ende;
    ende();
    return true;
  }

 private:
  std::function<void()> _ende;
};

}  // namespace

void schreibeAntwort(QTcpSocket* socket, const Antwort& antwort, async::Clock& uhr, std::function<void()> fertig) {
  if (antwort.verzoegerungMs > 0) {
    Antwort sofort = antwort;
    sofort.verzoegerungMs = 0;
    spaeter(socket, uhr, antwort.verzoegerungMs,
            [sofort, &uhr, fertig = std::move(fertig)](QTcpSocket* s) { schreibeAntwort(s, sofort, uhr, fertig); });
    return;
  }
  if (antwort.abbrechen) {
    socket->abort();
    return;
  }
  QByteArray kopf = "HTTP/1.1 " + QByteArray::number(antwort.status) + ' ' + statusText(antwort.status) + "\r\n";
  kopf += "Content-Type: " + antwort.inhaltsArt + "\r\n";
  kopf += "Content-Length: " + QByteArray::number(antwort.body.size()) + "\r\n";
  for (const auto& [n, w] : antwort.kopf) kopf += n + ": " + w + "\r\n";
  kopf += "\r\n";
  socket->write(kopf);
  if (antwort.abbrechenNach >= 0) {
    socket->write(antwort.body.left(antwort.abbrechenNach));
    socket->disconnectFromHost();
    // A peer that never takes the rest does not keep the connection.
    spaeter(socket, uhr, static_cast<int>(std::chrono::milliseconds(grenzen::kSchlussGnade).count()),
            [](QTcpSocket* s) { reisseAb(s); });
    return;
  }
  if (antwort.ersterTeil >= 0 || antwort.teil > 0) {
    const qsizetype erster = antwort.ersterTeil >= 0 ? antwort.ersterTeil : antwort.teil;
    // A first portion of 0 bytes still pauses before the body.
    if (erster == 0) {
      spaeter(socket, uhr, antwort.pauseMs, [antwort, &uhr, fertig = std::move(fertig)](QTcpSocket* s) {
        schreibeTeile(s, antwort.body, 0, antwort.teil, antwort.teil, antwort.pauseMs, uhr, fertig);
      });
      return;
    }
    schreibeTeile(socket, antwort.body, 0, erster, antwort.teil, antwort.pauseMs, uhr, std::move(fertig));
    return;
  }
  socket->write(antwort.body);
  if (fertig) fertig();
}

qint64 ausstehend(const QAbstractSocket* socket) {
  const auto* ssl = qobject_cast<const QSslSocket*>(socket);
  return socket->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
}

// Output the kernel still holds for the peer: not sent, or sent and not acknowledged. A peer
// that does not read fills its receive buffer first, then this queue.
qint64 imKernel(const QAbstractSocket* socket) {
  int n = 0;
  if (socket->socketDescriptor() < 0 || ::ioctl(static_cast<int>(socket->socketDescriptor()), TIOCOUTQ, &n) != 0)
    return 0;
  return n;
}

void reisseAb(QAbstractSocket* socket) {
  if (socket->socketDescriptor() >= 0) {
    // Without this the kernel would still send the output before its FIN, to a peer that may
    // never take it.
    const linger sofort{1, 0};
    ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &sofort, sizeof(sofort));
  }
  socket->abort();
}

QString gegenstellenSchluessel(const QHostAddress& adresse) {
  bool v4 = false;
  const quint32 a = adresse.toIPv4Address(&v4);
  if (v4) return QHostAddress(a).toString();
  Q_IPV6ADDR x = adresse.toIPv6Address();
  std::fill(std::begin(x.c) + 8, std::end(x.c), 0);
  return QHostAddress(x).toString() + QStringLiteral("/64");
}

struct Zugang::Verbindung {
  std::uint64_t nummer = 0;
  QTcpSocket* socket = nullptr;  // a child of the front until it goes or is handed on
  QHostAddress gegenstelle;
  QString schluessel;  // the key it is counted under; empty when not counted
  Stand stand = Stand::kopf;
  std::int64_t frist = 0;  // server time in microseconds
  bool imLesen = false;
  bool vertagt = false;  // its turn ended with requests left; it reads on with the next turn
  bool zu = false;
  bool halbZu = false;            // the last answer left; the peer's input is dropped until the end
  bool nachlaufWartet = false;    // not read until the budget for dropped input refilled
  bool eingangZu = false;         // the peer closed its sending side; its requests are answered, then it ends
  bool anfragenWartet = false;    // not read until its peer holds a request of its budget again
  bool ungelesenWartet = false;   // not read until the answers its peer left unread went
  std::int64_t handschlagAb = 0;  // server time, microseconds: its TLS handshake begins then
  bool handschlagWartet = false;
  std::optional<QString> peer;  // the key its peer's budgets are charged under; none when spared
  QPointer<QObject> eingangsEnde;

  // The request being read.
  http::Kopf kopf;
  Anfrage anfrage;
  std::int64_t grenze = 0;
  std::int64_t offen = 0;        // bytes of the body or of the current chunk still to come
  std::int64_t koerperRest = 0;  // bytes of the request's body still to come; -1: chunked, unfinished
  Chunk chunk = Chunk::groesse;
  qsizetype anhang = 0;  // bytes of the chunked trailer
  std::int64_t koerperBeginn = 0;
  std::unique_ptr<QFile> koerperDatei;       // a streamed body, removed unless the route took it
  std::unique_ptr<Lager::Unterwegs> ablage;  // the upload that body belongs to

  // Output: reading stops while it is above its bound; a piece going out of its file.
  bool gestaut = false;
  std::unique_ptr<QFile> antwortDatei;
  qint64 antwortRest = 0;
  std::int64_t sendeEnde = 0;  // server time, microseconds: the whole piece must be out by then
  bool schliessenNachDatei = false;

  ~Verbindung() {
    if (koerperDatei) QFile::remove(koerperDatei->fileName());
  }
};

// Accepts connections itself instead of through the server's own loop, which accepts for as long
// as any come and, when accept fails (out of descriptors, or a connection reset before it was
// taken), stops for good. This one takes at most kAnnahmenJeRunde connections a turn and none while
// the connections of every listener are at their bound (the control port's excepted); after
// running out of descriptors it takes none until one was freed. What connects meanwhile waits in
// the kernel's backlog. Its notifier is off while it holds, so the loop does not turn for it.
class Zugang::Lauscher : public QTcpServer {
 public:
  explicit Lauscher(Zugang& zugang) : _zugang(zugang), _pforte(zugang._kern.pforte()) {}
  ~Lauscher() override {
    if (_haelt && gebunden()) --_pforte.halten;
  }

  bool lausche(const QHostAddress& adresse, quint16 port) {
    if (!listen(adresse, port)) return false;
    // The server's own notifier stays off; this one takes its place.
    pauseAccepting();
    _melder = std::make_unique<QSocketNotifier>(socketDescriptor(), QSocketNotifier::Read);
    connect(_melder.get(), &QSocketNotifier::activated, this, [this] { nimmAn(); });
    connect(&_pforte, &Pforte::frei, this, [this] { weiter(); });
    return true;
  }

 private:
  void nimmAn() {
    if (gebunden()) ++_pforte.runden;
    for (int i = 0; i < grenzen::kAnnahmenJeRunde; ++i) {
      if (gebunden() && _pforte.voll()) {
        halte(QStringLiteral("%1 Verbindungen offen").arg(_pforte.offen()), false);
        return;
      }
      const int d = ::accept4(static_cast<int>(socketDescriptor()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (d >= 0) {
        _zugang.neueVerbindung(d);
        continue;
      }
      const int fehler = errno;
      if (fehler == EAGAIN || fehler == EWOULDBLOCK) return;
      if (gebunden()) ++_pforte.fehlschlaege;
      if (fehler == EMFILE || fehler == ENFILE || fehler == ENOBUFS || fehler == ENOMEM) {
        halte(QString::fromLocal8Bit(std::strerror(fehler)), true);
        return;
      }
      // The connection went before it was taken (ECONNABORTED, EPROTO, ...): the next may be there.
    }
  }

  // Takes nothing more until a connection's socket went; after a shortage also when kAnnahmePause
  // passed, for descriptors that other things than connections freed.
  void halte(const QString& warum, bool mangel) {
    if (_haelt) return;
    _haelt = true;
    _melder->setEnabled(false);
    if (gebunden()) {
      ++_pforte.pausen;
      ++_pforte.halten;
    }
    _zugang._kern.log().schreibe(mangel ? LogStufe::warnung : LogStufe::debug, "zugang",
                                 QStringLiteral("nimmt keine Verbindung an: %1").arg(warum));
    if (mangel) _nochmal = _zugang._kern.uhr().after(grenzen::kAnnahmePause, [this] { weiter(); });
  }

  void weiter() {
    if (!_haelt) return;
    _haelt = false;
    _nochmal.cancel();
    if (gebunden()) {
      ++_pforte.fortsetzungen;
      --_pforte.halten;
    }
    // Fires on the next turn when connections wait.
    _melder->setEnabled(true);
  }

  // The control port is not held by the bound, nor counted.
  bool gebunden() const { return _zugang._rolle != Rolle::steuerung; }

  Zugang& _zugang;
  Pforte& _pforte;
  std::unique_ptr<QSocketNotifier> _melder;
  bool _haelt = false;
  async::TimerHandle _nochmal;
};

Zugang::Zugang(Kern& kern, Rolle rolle)
    : _kern(kern),
      _rolle(rolle),
      _lauscher(std::make_unique<Lauscher>(*this)),
      _nachlauf(kern.bremsen()["nachlauf_bytes"]),
      _anfragen(kern.bremsen()["http"]),
      _handschlaege(kern.bremsen()["handschlaege"]) {
  connect(&_kern, &Kern::uhrVerstellt, this, &Zugang::pruefeFristen, Qt::QueuedConnection);
}

Zugang::~Zugang() {
  _lauscher.reset();
  for (auto& [nummer, v] : _verbindungen) {
    v->socket->disconnect(this);
    delete v->socket;
  }
}

quint16 Zugang::listen(const QHostAddress& adresse, quint16 port) {
  if (!_lauscher->lausche(adresse, port)) return 0;
  return _lauscher->serverPort();
}

Zugang::Verbindung* Zugang::finde(std::uint64_t nummer) {
  const auto it = _verbindungen.find(nummer);
  return it == _verbindungen.end() ? nullptr : it->second.get();
}

void Zugang::neueVerbindung(qintptr deskriptor) {
  QTcpSocket* s = _tls ? new QSslSocket(this) : new QTcpSocket(this);
  _kern.pforte().herein(s);
  if (!s->setSocketDescriptor(deskriptor)) {
    delete s;
    ::close(static_cast<int>(deskriptor));
    return;
  }
  const QHostAddress gegenstelle = s->peerAddress();
  QString schluessel;
  if (_rolle == Rolle::steuerung && !gegenstelle.isLoopback()) {
    s->abort();
    s->deleteLater();
    return;
  }
  if (!(grenzen.loopbackFrei && gegenstelle.isLoopback())) {
    schluessel = gegenstellenSchluessel(gegenstelle);
    int& offen = _jeGegenstelle[schluessel];
    if (offen >= grenzen.jeGegenstelle) {
      if (offen == 0) _jeGegenstelle.erase(schluessel);
      _kern.log().schreibe(LogStufe::warnung, "zugang",
                           QStringLiteral("Verbindung abgewiesen: zu viele von %1").arg(schluessel));
      s->abort();
      s->deleteLater();
      return;
    }
    ++offen;
  }
  auto neu = std::make_unique<Verbindung>();
  Verbindung& v = *neu;
  v.nummer = ++_naechsteNummer;
  v.socket = s;
  v.gegenstelle = gegenstelle;
  v.schluessel = schluessel;
  if (_rolle != Rolle::steuerung) v.peer = _kern.bremsen().peer(gegenstelle);
  const std::uint64_t nummer = v.nummer;
  _verbindungen.emplace(nummer, std::move(neu));
  s->setReadBufferSize(grenzen::kHttpLesepuffer);
  connect(s, &QTcpSocket::readyRead, this, [this, nummer] { lies(nummer); });
  connect(s, &QTcpSocket::bytesWritten, this, [this, nummer] { abfluss(nummer); });
  // Over TLS, bytes leaving the connection below are reported only here.
  if (_tls) {
    connect(static_cast<QSslSocket*>(s), &QSslSocket::encryptedBytesWritten, this, [this, nummer] { abfluss(nummer); });
  }
  connect(s, &QTcpSocket::disconnected, this, [this, nummer] { entferne(nummer); });
  connect(s, &QAbstractSocket::errorOccurred, this, [this, nummer](QAbstractSocket::SocketError fehler) {
    // A closing peer still gets its pending request read; every other error ends the connection.
    if (fehler == QAbstractSocket::RemoteHostClosedError) return;
    if (Verbindung* x = finde(nummer)) x->socket->abort();
    entferne(nummer);
  });
  if (!_tls) {
    v.eingangsEnde = new EingangsEnde(s, [this, nummer] { eingangZu(nummer); });
    // The head must be complete in time.
    setzeFrist(v, _kern.jetztMikros() + std::chrono::microseconds(grenzen.kopfFrist).count());
    return;
  }
  const std::int64_t jetzt = _kern.jetztMikros();
  // The handshake's turn: at once while its peer holds a handshake, else once the ones it took
  // ahead of it refilled. A connection that goes before its turn has spent it all the same.
  v.handschlagAb = jetzt + (v.peer ? _handschlaege.nimmAuf(*v.peer, 1, jetzt) : 0);
  if (v.handschlagAb <= jetzt) {
    beginneTls(v);
    return;
  }
  _kern.log().schreibe(LogStufe::debug, "zugang",
                       QStringLiteral("Verbindung %1 wartet auf ihren Handschlag").arg(nummer));
  v.handschlagWartet = true;
  setzeFrist(v, v.handschlagAb + std::chrono::microseconds(grenzen.kopfFrist).count());
  _handschlagWartend.push_back(nummer);
  planeHandschlaege();
}

void Zugang::beginneTls(Verbindung& v) {
  // The handshake and the head after it must be complete in time.
  setzeFrist(v, _kern.jetztMikros() + std::chrono::microseconds(grenzen.kopfFrist).count());
  auto* ssl = static_cast<QSslSocket*>(v.socket);
  ssl->setSslConfiguration(*_tls);
  ssl->startServerEncryption();
}

void Zugang::planeHandschlaege() {
  _handschlagWecker.cancel();
  std::optional<std::int64_t> erste;
  std::erase_if(_handschlagWartend, [&](std::uint64_t nummer) {
    const Verbindung* v = finde(nummer);
    if (!v) return true;
    if (!erste || v->handschlagAb < *erste) erste = v->handschlagAb;
    return false;
  });
  if (!erste) return;
  // Rounded up, so the turn has come when the timer fires.
  const std::int64_t warten = std::max<std::int64_t>(*erste - _kern.jetztMikros(), 0);
  _handschlagWecker = _kern.uhr().after(std::chrono::milliseconds((warten + 999) / 1000), [this] {
    QMetaObject::invokeMethod(this, &Zugang::handschlaegeWeiter, Qt::QueuedConnection);
  });
}

void Zugang::handschlaegeWeiter() {
  const std::int64_t jetzt = _kern.jetztMikros();
  std::erase_if(_handschlagWartend, [&](std::uint64_t nummer) {
    Verbindung* v = finde(nummer);
    if (!v) return true;
    if (v->handschlagAb > jetzt) return false;
    v->handschlagWartet = false;
    beginneTls(*v);
    return true;
  });
  planeHandschlaege();
}

void Zugang::lies(std::uint64_t nummer) {
  Verbindung* v = finde(nummer);
  // A connection whose turn ended reads on with its next turn, not when more input comes.
  // Before its handshake, what came is the peer's handshake, left for it.
  if (!v || v->imLesen || v->vertagt || v->anfragenWartet || v->ungelesenWartet || v->handschlagWartet) return;
  v->imLesen = true;
  std::size_t begonnen = 0;
  bool weiter = true;
  while (weiter && !v->zu) {
    switch (v->stand) {
      case Stand::frei:
      case Stand::kopf:
        if (v->socket->bytesAvailable() > 0) {
          if (ungelesen(*v) || wartetAufAnfrage(*v)) {
            weiter = false;
            break;
          }
          if (!nimmAnfrage(begonnen)) {
            vertage(*v);
            weiter = false;
            break;
          }
        }
        weiter = liesKopf(*v);
        break;
      case Stand::koerper:
        weiter = liesKoerper(*v);
        break;
      case Stand::schliesst:
        if (v->halbZu) verwirf(*v);
        weiter = false;
        break;
      case Stand::antwortet:
      case Stand::sendet:
        weiter = false;
        break;
    }
  }
  v->imLesen = false;
  // Nothing more comes: once the complete requests are answered, the connection ends; a request
  // begun stays incomplete.
  const bool wartet = v->stand == Stand::frei || v->stand == Stand::kopf || v->stand == Stand::koerper;
  if (v->eingangZu && !v->zu && !v->vertagt && !v->anfragenWartet && !v->ungelesenWartet && !v->gestaut && wartet)
    schliesse(*v);
}

void Zugang::eingangZu(std::uint64_t nummer) {
  Verbindung* v = finde(nummer);
  if (!v || v->eingangZu) return;
  v->eingangZu = true;
  if (v->stand == Stand::schliesst) {
    if (v->halbZu) entferne(nummer);
    return;
  }
  if (!v->imLesen && !v->vertagt) lies(nummer);
}

bool Zugang::nimmAnfrage(std::size_t& begonnen) {
  if (begonnen == grenzen::kAnfragenJeVerbindung || _rundeRest == 0) return false;
  ++begonnen;
  --_rundeRest;
  planeRunde();
  return true;
}

void Zugang::vertage(Verbindung& v) {
  v.vertagt = true;
  _vertagt.push_back(v.nummer);
  planeRunde();
}

void Zugang::planeRunde() {
  if (_rundeGeplant) return;
  _rundeGeplant = true;
  QMetaObject::invokeMethod(this, &Zugang::naechsteRunde, Qt::QueuedConnection);
}

void Zugang::naechsteRunde() {
  _rundeGeplant = false;
  _rundeRest = grenzen::kAnfragenJeRunde;
  // In the order their turns ended; who gets none this time stays ahead of those served now.
  std::deque<std::uint64_t> wartend = std::exchange(_vertagt, {});
  while (!wartend.empty() && _rundeRest > 0) {
    const std::uint64_t nummer = wartend.front();
    wartend.pop_front();
    if (Verbindung* v = finde(nummer)) {
      v->vertagt = false;
      lies(nummer);
    }
  }
  _vertagt.insert(_vertagt.begin(), wartend.begin(), wartend.end());
  if (!_vertagt.empty()) planeRunde();
}

bool Zugang::liesKopf(Verbindung& v) {
  QTcpSocket* s = v.socket;
  if (s->bytesAvailable() <= 0) return false;
  // A peer that does not read the answers gets no further request read until they left.
  if (ausstehend(s) > grenzen::kAusgabeMax) {
    if (!v.gestaut) {
      v.gestaut = true;
      setzeFrist(v, _kern.jetztMikros() + std::chrono::microseconds(grenzen::kAbflussFrist).count());
    }
    return false;
  }
  if (v.stand == Stand::frei) {
    v.stand = Stand::kopf;
    setzeFrist(v, _kern.jetztMikros() + std::chrono::microseconds(grenzen.kopfFrist).count());
  }
  // Empty lines before a request are skipped.
  while (s->bytesAvailable() >= 2 && s->peek(2) == "\r\n") s->skip(2);
  if (s->bytesAvailable() <= 0 || (s->bytesAvailable() == 1 && s->peek(1) == "\r")) return false;
  const QByteArray roh = s->peek(grenzen.kopfMax);
  std::optional<qsizetype> ende;
  try {
    ende = http::kopfEnde(roh);
    if (!ende) {
      if (roh.size() >= grenzen.kopfMax) weiseAb(v, {431, Grund::kopfZuGross});
      return false;
    }
    v.kopf = http::liesKopf(QByteArrayView(roh).first(*ende));
    if (v.kopf.anzahl("content-type") > 1) lehneAb(400, Grund::kopfzeileUngueltig, QStringLiteral("Content-Type"));
  } catch (const Ablehnung& f) {
    weiseAb(v, f);
    return false;
  }
  const QUrl url = QUrl::fromEncoded("http://h" + v.kopf.ziel, QUrl::StrictMode);
  if (!url.isValid()) {
    weiseAb(v, {400, Grund::anfragezeileUngueltig});
    return false;
  }
  Anfrage& a = v.anfrage;
  a = Anfrage();
  a.methode = v.kopf.methode;
  a.pfad = url.path(QUrl::FullyDecoded);
  if (a.pfad.isEmpty()) a.pfad = QStringLiteral("/");
  a.mitAbfrage = url.hasQuery();
  a.abfrage = url.query(QUrl::FullyEncoded);
  a.kopf = v.kopf.felder;
  a.host = hostOhnePort(v.kopf.wert("host").value_or(QByteArray()));
  a.gegenstelle = v.gegenstelle;
  a.dateiErlaubt = true;

  if (v.kopf.upgrade && _rolle == Rolle::relay) {
    uebergib(v, a);
    return false;
  }
  s->skip(*ende);
  v.koerperRest = v.kopf.chunked ? -1 : v.kopf.laenge.value_or(0);
  if (v.kopf.upgrade) {
    weiseAb(v, {404, Grund::unbekannterPfad});
    return false;
  }
  v.grenze = koerperGrenze(a);
  if (v.kopf.laenge.value_or(0) > v.grenze) {
    weiseAb(v, {413, zuGross(v.grenze)});
    return false;
  }
  if (!v.kopf.chunked && v.kopf.laenge.value_or(0) == 0) {
    beantworte(v);
    return true;
  }
  // A piece is checked from its head, before its body is read, and goes to a file as it arrives.
  if (v.grenze == grenzen::kStueckMax && _rolle != Rolle::steuerung) {
    if (auto nein = _kern.vorAblage(a, _rolle == Rolle::lager, v.ablage)) {
      antworteZum(v, *nein);
      return false;
    }
    if (v.ablage) {
      v.koerperDatei = std::make_unique<QFile>(v.ablage->teil());
      if (!v.koerperDatei->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        v.koerperDatei.reset();
        weiseAb(v, {500, Grund::stueckNichtGeschrieben});
        return false;
      }
    }
  }
  if (v.kopf.weiterErwartet) s->write("HTTP/1.1 100 Continue\r\n\r\n");
  v.stand = Stand::koerper;
  v.offen = v.kopf.laenge.value_or(0);
  v.chunk = Chunk::groesse;
  v.anhang = 0;
  v.koerperBeginn = _kern.jetztMikros();
  // Fixed by the size announced, whatever arrives.
  const std::int64_t umfang = v.kopf.chunked ? v.grenze : v.offen;
  setzeFrist(v, v.koerperBeginn + std::chrono::microseconds(grenzen.koerperFrist).count() +
                    umfang * 1'000'000 / std::max<std::int64_t>(grenzen.koerperRate, 1));
  return true;
}

bool Zugang::liesKoerper(Verbindung& v) {
  QTcpSocket* s = v.socket;
  Anfrage& a = v.anfrage;
  const auto nimm = [&] {
    const qint64 n = std::min<qint64>(s->bytesAvailable(), v.offen);
    if (n <= 0) return false;
    if (v.koerperDatei) {
      const QByteArray teil = s->read(n);
      if (v.koerperDatei->write(teil) != teil.size()) lehneAb(500, Grund::stueckNichtGeschrieben);
    } else {
      a.body += s->read(n);
    }
    v.offen -= n;
    if (!v.kopf.chunked) v.koerperRest = v.offen;
    return true;
  };
  try {
    if (!v.kopf.chunked) {
      if (!nimm() || v.offen > 0) return false;
    } else {
      for (bool fertig = false; !fertig;) {
        switch (v.chunk) {
          case Chunk::groesse: {
            const QByteArray zeile = s->peek(kChunkZeileMax);
            const qsizetype nl = zeile.indexOf("\r\n");
            if (nl < 0) {
              if (zeile.size() >= kChunkZeileMax) lehneAb(400, Grund::chunkUngueltig);
              return false;
            }
            const std::int64_t n = http::chunkGroesse(QByteArrayView(zeile).first(nl));
            s->skip(nl + 2);
            if (n > v.grenze - a.body.size()) {
              lehneAb(413, zuGross(v.grenze));
            }
            v.offen = n;
            v.chunk = n == 0 ? Chunk::anhang : Chunk::daten;
            break;
          }
          case Chunk::daten:
            if (!nimm()) return false;
            if (v.offen == 0) v.chunk = Chunk::ende;
            break;
          case Chunk::ende:
            if (s->bytesAvailable() < 2) return false;
            if (s->read(2) != "\r\n") lehneAb(400, Grund::chunkUngueltig);
            v.chunk = Chunk::groesse;
            break;
          case Chunk::anhang: {
            const QByteArray zeile = s->peek(grenzen.kopfMax - v.anhang + 2);
            const qsizetype nl = zeile.indexOf("\r\n");
            if (nl < 0 || v.anhang + nl + 2 > grenzen.kopfMax) {
              if (zeile.size() > grenzen.kopfMax - v.anhang) lehneAb(431, Grund::kopfZuGross);
              return false;
            }
            s->skip(nl + 2);
            v.anhang += nl + 2;
            fertig = nl == 0;
            break;
          }
        }
      }
    }
  } catch (const Ablehnung& f) {
    weiseAb(v, f);
    return false;
  }
  v.koerperRest = 0;
  beantworte(v);
  return true;
}

void Zugang::beantworte(Verbindung& v) {
  Anfrage& a = v.anfrage;
  if (v.koerperDatei) {
    if (!v.koerperDatei->flush()) {
      weiseAb(v, {500, Grund::stueckNichtGeschrieben});
      return;
    }
    v.koerperDatei->close();
    a.koerperDatei = v.koerperDatei->fileName();
  }
  if (const auto art = a.kopfWert("content-type")) {
    try {
      http::pruefeZeichensatz(*art);
      const QByteArray medium = art->split(';').first().trimmed().toLower();
      if (medium != "application/octet-stream" && a.body.startsWith(kBom)) {
        lehneAb(400, Grund::bom);
      }
    } catch (const Ablehnung& f) {
      weiseAb(v, f);
      return;
    }
  }
  v.stand = Stand::antwortet;
  const std::uint64_t nummer = v.nummer;
  if (_rolle == Rolle::steuerung) {
    antworte(v, _kern.steuerung(a));
    return;
  }
  // A registration may answer on a later turn; the connection reads nothing more until then,
  // and one that went meanwhile gets nothing.
  _kern.http(a, _rolle == Rolle::lager, [zugang = QPointer<Zugang>(this), nummer](Antwort antwort) {
    Verbindung* x = zugang ? zugang->finde(nummer) : nullptr;
    if (x && x->stand == Stand::antwortet) zugang->antworte(*x, std::move(antwort));
  });
}

void Zugang::antworte(Verbindung& v, Antwort antwort) {
  const Anfrage& a = v.anfrage;
  // Taken by the route, or refused: gone either way.
  if (v.koerperDatei) {
    QFile::remove(v.koerperDatei->fileName());
    v.koerperDatei.reset();
  }
  v.ablage.reset();
  // An answer to HEAD would carry a body the client does not expect: the connection ends with it.
  const bool schliessen = !v.kopf.offenHalten || a.methode == "HEAD";
  if (schliessen) {
    antwort.kopf.append({QByteArray("Connection"), QByteArray("close")});
  } else if (v.kopf.http10) {
    antwort.kopf.append({QByteArray("Connection"), QByteArray("keep-alive")});
  }
  v.anfrage = Anfrage();
  const std::uint64_t nummer = v.nummer;
  if (!antwort.datei.isEmpty()) {
    // A piece: its head now, its bytes from the file as the socket takes them.
    auto datei = std::make_unique<QFile>(antwort.datei);
    if (!datei->open(QIODevice::ReadOnly)) {
      weiseAb(v, {500, Grund::internerFehler});
      return;
    }
    Antwort kopf = antwort;
    kopf.datei.clear();
    kopf.body.clear();
    QByteArray k = "HTTP/1.1 200 " + statusText(200) + "\r\nContent-Type: " + kopf.inhaltsArt +
                   "\r\nContent-Length: " + QByteArray::number(antwort.dateiGroesse) + "\r\n";
    for (const auto& [n, w] : kopf.kopf) k += n + ": " + w + "\r\n";
    v.socket->write(k + "\r\n");
    // A reader that takes its piece slowly gets no more of it into the kernel than is on its way
    // to it and a portion besides: the socket counts as writable again only once the bytes not
    // yet sent fell below a portion. What a fast reader has in flight is not limited by this.
    const int unterMarke = static_cast<int>(grenzen::kStromTeil);
    ::setsockopt(static_cast<int>(v.socket->socketDescriptor()), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unterMarke,
                 sizeof(unterMarke));
    v.antwortDatei = std::move(datei);
    v.antwortRest = antwort.dateiGroesse;
    v.schliessenNachDatei = schliessen;
    v.stand = Stand::sendet;
    // A limit for the whole piece, from its size at the least rate a reader must keep: taking a
    // portion now and then does not extend it. Each portion must leave within the drain limit.
    v.sendeEnde = _kern.jetztMikros() + std::chrono::microseconds(grenzen::kAbflussFrist).count() +
                  antwort.dateiGroesse * 1'000'000 / grenzen.koerperRate;
    setzeFrist(v,
               std::min(v.sendeEnde, _kern.jetztMikros() + std::chrono::microseconds(grenzen::kAbflussFrist).count()));
    sendeDatei(v);
    return;
  }
  schreibeAntwort(v.socket, antwort, _kern.uhr(), [this, nummer, schliessen] { nachAntwort(nummer, schliessen); });
}

void Zugang::nachAntwort(std::uint64_t nummer, bool schliessen) {
  Verbindung* x = finde(nummer);
  if (!x) return;
  if (schliessen) {
    schliesse(*x);
    return;
  }
  x->stand = Stand::frei;
  setzeFrist(*x, _kern.jetztMikros() + std::chrono::microseconds(grenzen.leerlauf).count());
  // Inside lies() the loop goes on by itself; after a pause the next request is read here.
  if (!x->imLesen) lies(nummer);
}

void Zugang::sendeDatei(Verbindung& v) {
  const std::uint64_t nummer = v.nummer;
  while (v.antwortRest > 0 && ausstehend(v.socket) < grenzen::kStromTeil) {
    const QByteArray teil = v.antwortDatei->read(std::min(v.antwortRest, grenzen::kStromTeil));
    if (teil.isEmpty()) {
      // The file ended early (removed or cut meanwhile): the client sees the connection end short.
      reisseAb(v.socket);
      entferne(nummer);
      return;
    }
    v.socket->write(teil);
    v.antwortRest -= teil.size();
    setzeFrist(v,
               std::min(v.sendeEnde, _kern.jetztMikros() + std::chrono::microseconds(grenzen::kAbflussFrist).count()));
  }
  if (v.antwortRest > 0) return;
  v.antwortDatei.reset();
  nachAntwort(nummer, v.schliessenNachDatei);
}

void Zugang::abfluss(std::uint64_t nummer) {
  Verbindung* v = finde(nummer);
  if (!v) return;
  if (v->stand == Stand::sendet) {
    sendeDatei(*v);
    return;
  }
  if (v->stand == Stand::schliesst) {
    schliesseHalb(*v);
    return;
  }
  if (!v->gestaut || ausstehend(v->socket) > grenzen::kAusgabeMax / 2) return;
  v->gestaut = false;
  setzeFrist(*v, _kern.jetztMikros() + std::chrono::microseconds(grenzen.leerlauf).count());
  if (!v->imLesen) lies(nummer);
}

void Zugang::schliesse(Verbindung& v) {
  v.stand = Stand::schliesst;
  setzeFrist(v, _kern.jetztMikros() + std::chrono::microseconds(grenzen::kSchlussGnade).count());
  if (_tls && v.koerperRest == 0) {
    // Nothing more is expected of the peer. May end the connection at once, when nothing waits
    // to be written.
    v.socket->disconnectFromHost();
    return;
  }
  schliesseHalb(v);
}

void Zugang::schliesseHalb(Verbindung& v) {
  // A socket closed with input unread is reset, and the reset can overtake the answer on its way:
  // a peer still sending a refused body would never read why. So once the answer has left, what
  // the peer still sends is dropped, as the budget for it allows, until it closes (the connection
  // goes then) or the grace ends. Our side ends once the rest of a refused body has come, at once
  // when none is announced: a peer that sees the end while still sending would only connect
  // again. Over TLS, which has no half-close, that end closes the session.
  if (v.halbZu || ausstehend(v.socket) > 0 || (_tls && v.koerperRest == 0)) return;
  v.halbZu = true;
  v.socket->setReadBufferSize(grenzen::kGehaltenLesepuffer);
  if (!_tls && v.koerperRest <= 0) ::shutdown(static_cast<int>(v.socket->socketDescriptor()), SHUT_WR);
  verwirf(v);
  if (v.zu) return;
  // The peer ended its side and the output left: the connection is done.
  if (v.eingangZu) {
    entferne(v.nummer);
    return;
  }
  _gehalten.insert(v.nummer);
  if (_gehalten.size() <= grenzen::kGehaltenMax) return;
  // The oldest has had its answer longest.
  const std::uint64_t aeltester = *_gehalten.begin();
  _kern.log().schreibe(LogStufe::debug, "zugang", QStringLiteral("Verbindung %1 zu lange gehalten").arg(aeltester));
  reisseAb(finde(aeltester)->socket);
  entferne(aeltester);
}

void Zugang::verwirf(Verbindung& v) {
  if (v.nachlaufWartet) return;
  const std::int64_t jetzt = _kern.jetztMikros();
  // Input stays unread while the budget is spent, so that connections waiting for it are
  // served in turn.
  std::int64_t warten = _nachlauf.wartet(kNachlaufSchluessel, jetzt);
  if (warten == 0) {
    const qint64 da = v.socket->bytesAvailable();
    if (da == 0) return;
    v.socket->skip(da);
    _verworfen += da;
    if (v.koerperRest > 0) {
      v.koerperRest = std::max<std::int64_t>(v.koerperRest - da, 0);
      if (v.koerperRest == 0 && !_tls) {
        ::shutdown(static_cast<int>(v.socket->socketDescriptor()), SHUT_WR);
      } else if (v.koerperRest == 0) {
        // Later, so that the connection does not go under its caller.
        QMetaObject::invokeMethod(v.socket, &QAbstractSocket::disconnectFromHost, Qt::QueuedConnection);
      }
    }
    warten = _nachlauf.nimmAuf(kNachlaufSchluessel, static_cast<double>(da), jetzt);
    if (warten == 0) return;
  }
  v.nachlaufWartet = true;
  _nachlaufWartend.push_back(v.nummer);
  planeNachlauf();
}

void Zugang::planeNachlauf() {
  if (_nachlaufWecker.isSet() || _nachlaufWartend.empty()) return;
  const std::int64_t warten = _nachlauf.wartet(kNachlaufSchluessel, _kern.jetztMikros());
  // Rounded up, so the budget holds bytes again when the timer fires.
  _nachlaufWecker = _kern.uhr().after(std::chrono::milliseconds((warten + 999) / 1000), [this] {
    QMetaObject::invokeMethod(this, &Zugang::nachlaufWeiter, Qt::QueuedConnection);
  });
}

void Zugang::nachlaufWeiter() {
  _nachlaufWecker.cancel();
  // In the order they waited; who gets nothing this time stays ahead of those read now.
  std::deque<std::uint64_t> wartend = std::exchange(_nachlaufWartend, {});
  while (!wartend.empty() && _nachlauf.wartet(kNachlaufSchluessel, _kern.jetztMikros()) == 0) {
    const std::uint64_t nummer = wartend.front();
    wartend.pop_front();
    Verbindung* v = finde(nummer);
    if (!v) continue;
    v->nachlaufWartet = false;
    if (!v->imLesen) lies(nummer);
  }
  _nachlaufWartend.insert(_nachlaufWartend.begin(), wartend.begin(), wartend.end());
  planeNachlauf();
}

std::size_t Zugang::wartenAufAnfragen() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(_verbindungen, [](const auto& eintrag) { return eintrag.second->anfragenWartet; }));
}

std::size_t Zugang::wartenAufsLesen() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(_verbindungen, [](const auto& eintrag) { return eintrag.second->ungelesenWartet; }));
}

std::size_t Zugang::wartenAufHandschlag() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(_verbindungen, [](const auto& eintrag) { return eintrag.second->handschlagWartet; }));
}

bool Zugang::ungelesen(Verbindung& v) {
  // Only between requests: a request begun is read to its end.
  if (v.stand != Stand::frei || ausstehend(v.socket) + imKernel(v.socket) <= grenzen::kAntwortenUngelesenMax)
    return false;
  v.ungelesenWartet = true;
  setzeFrist(v, _kern.jetztMikros() + std::chrono::microseconds(grenzen::kAbflussFrist).count());
  _ungelesenWartend.push_back(v.nummer);
  planeUngelesen();
  return true;
}

void Zugang::planeUngelesen() {
  if (_ungelesenWecker.isSet() || _ungelesenWartend.empty()) return;
  _ungelesenWecker = _kern.uhr().after(grenzen::kUngelesenTakt, [this] {
    _ungelesenWecker.cancel();
    QMetaObject::invokeMethod(this, &Zugang::ungelesenWeiter, Qt::QueuedConnection);
  });
}

void Zugang::ungelesenWeiter() {
  lassWeiter(_ungelesenWartend, &Verbindung::ungelesenWartet, [this](Verbindung& v) {
    if (ausstehend(v.socket) + imKernel(v.socket) > grenzen::kAntwortenUngelesenMax / 2) return true;
    setzeFrist(v, _kern.jetztMikros() + std::chrono::microseconds(grenzen.leerlauf).count());
    return false;
  });
  planeUngelesen();
}

void Zugang::lassWeiter(std::deque<std::uint64_t>& schlange, bool Verbindung::*wartet,
                        const std::function<bool(Verbindung&)>& haeltNoch) {
  // In the order they waited; who still waits stays ahead of those that wait anew.
  std::deque<std::uint64_t> wartend = std::exchange(schlange, {});
  std::deque<std::uint64_t> weiterWartend;
  for (const std::uint64_t nummer : wartend) {
    Verbindung* v = finde(nummer);
    if (!v) continue;
    if (haeltNoch(*v)) {
      weiterWartend.push_back(nummer);
      continue;
    }
    v->*wartet = false;
    if (!v->imLesen) lies(nummer);
  }
  schlange.insert(schlange.begin(), weiterWartend.begin(), weiterWartend.end());
}

bool Zugang::wartetAufAnfrage(Verbindung& v) {
  if (!v.peer || _anfragen.wartet(*v.peer, _kern.jetztMikros(), 1) == 0) return false;
  v.anfragenWartet = true;
  _anfragenWartend.push_back(v.nummer);
  planeAnfragen();
  return true;
}

void Zugang::planeAnfragen() {
  _anfragenWecker.cancel();
  // Waiting for the peer that holds a request first; connections that went are dropped here.
  const std::int64_t jetzt = _kern.jetztMikros();
  std::optional<std::int64_t> warten;
  std::erase_if(_anfragenWartend, [&](std::uint64_t nummer) {
    const Verbindung* v = finde(nummer);
    if (!v) return true;
    const std::int64_t w = _anfragen.wartet(*v->peer, jetzt, 1);
    if (!warten || w < *warten) warten = w;
    return false;
  });
  if (!warten) return;
  // Rounded up, so the peer holds its request when the timer fires.
  _anfragenWecker = _kern.uhr().after(std::chrono::milliseconds((*warten + 999) / 1000), [this] {
    QMetaObject::invokeMethod(this, &Zugang::anfragenWeiter, Qt::QueuedConnection);
  });
}

void Zugang::anfragenWeiter() {
  lassWeiter(_anfragenWartend, &Verbindung::anfragenWartet,
             [this](Verbindung& v) { return _anfragen.wartet(*v.peer, _kern.jetztMikros(), 1) > 0; });
  planeAnfragen();
}

void Zugang::antworteZum(Verbindung& v, const Antwort& antwort) {
  v.stand = Stand::antwortet;
  Antwort mitSchluss = antwort;
  mitSchluss.kopf.append({QByteArray("Connection"), QByteArray("close")});
  const std::uint64_t nummer = v.nummer;
  schreibeAntwort(v.socket, mitSchluss, _kern.uhr(), [this, nummer] {
    if (Verbindung* x = finde(nummer)) schliesse(*x);
  });
}

void Zugang::weiseAb(Verbindung& v, const Ablehnung& f) {
  _kern.log().schreibe(LogStufe::warnung, "zugang",
                       QStringLiteral("Anfrage abgelehnt %1 %2").arg(f.status).arg(f.detail()));
  antworteZum(v, Antwort::fehler(f.status, f.detail()));
}

void Zugang::uebergib(Verbindung& v, const Anfrage& a) {
  std::optional<Antwort> nein = _kern.pruefeUpgrade(a);
  if (!nein && !istGueltigesUpgrade(v.kopf)) nein = Antwort::fehler(400, text(Grund::anfrageUngueltig));
  QTcpSocket* s = v.socket;
  s->skip(*http::kopfEnde(s->peek(grenzen.kopfMax)));
  if (nein) {
    _kern.log().schreibe(LogStufe::warnung, "zugang",
                         QStringLiteral("Leitung abgelehnt %1 %2").arg(nein->status).arg(nein->detail()));
    antworteZum(v, *nein);
    return;
  }
  const QByteArray angenommen = upgradeAntwort(v.kopf.wert("sec-websocket-key").value_or(QByteArray()),
                                               v.kopf.wert("origin").value_or(QByteArray()).trimmed());
  // The line reads its socket itself, to the end; what came behind the request is its first input.
  delete v.eingangsEnde;
  s->disconnect(this);
  v.socket = nullptr;
  entferne(v.nummer);
  // Acks and receipts are small frames: Nagle's algorithm would hold them back.
  s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  s->setParent(nullptr);
  s->write(angenommen);
  _kern.neueLeitung(std::unique_ptr<QTcpSocket>(s), a);
}

void Zugang::setzeFrist(Verbindung& v, std::int64_t frist) {
  v.frist = frist;
  wecke(frist);
}

void Zugang::wecke(std::int64_t frist) {
  if (_wecker.isSet() && _weckerAuf <= frist) return;
  _weckerAuf = frist;
  const std::int64_t warten = std::max<std::int64_t>(frist - _kern.jetztMikros(), 0);
  // Rounded up, so the limit has passed when the timer fires. Its only work is to post the
  // check: the check arms the next timer, which must not happen inside the timer's own call.
  _wecker = _kern.uhr().after(std::chrono::milliseconds((warten + 999) / 1000), [this] {
    QMetaObject::invokeMethod(this, &Zugang::pruefeFristen, Qt::QueuedConnection);
  });
}

void Zugang::pruefeFristen() {
  const std::int64_t jetzt = _kern.jetztMikros();
  std::vector<std::uint64_t> abgelaufen;
  std::optional<std::int64_t> naechste;
  for (const auto& [nummer, v] : _verbindungen) {
    if (v->stand == Stand::antwortet) continue;
    if (v->frist <= jetzt) {
      abgelaufen.push_back(nummer);
    } else if (!naechste || v->frist < *naechste) {
      naechste = v->frist;
    }
  }
  _wecker.cancel();
  for (const std::uint64_t nummer : abgelaufen) {
    Verbindung* v = finde(nummer);
    if (!v) continue;
    _kern.log().schreibe(LogStufe::debug, "zugang", QStringLiteral("Verbindung %1 ueber der Frist").arg(nummer));
    reisseAb(v->socket);
    entferne(nummer);
  }
  if (naechste) wecke(*naechste);
}

void Zugang::entferne(std::uint64_t nummer) {
  const auto it = _verbindungen.find(nummer);
  if (it == _verbindungen.end()) return;
  std::unique_ptr<Verbindung> v = std::move(it->second);
  _verbindungen.erase(it);
  v->zu = true;
  if (v->halbZu) _gehalten.erase(nummer);
  if (!v->schluessel.isEmpty()) {
    const auto zahl = _jeGegenstelle.find(v->schluessel);
    if (zahl != _jeGegenstelle.end() && --zahl->second <= 0) _jeGegenstelle.erase(zahl);
  }
  if (v->socket) {
    v->socket->disconnect(this);
    v->socket->deleteLater();
  }
  // Callers up the stack may still hold it; it goes on the next turn of the loop.
  _weg.push_back(std::move(v));
  if (_weg.size() == 1) {
    QMetaObject::invokeMethod(
        this, [this] { _weg.clear(); }, Qt::QueuedConnection);
  }
}

std::int64_t Zugang::koerperGrenze(const Anfrage& a) const {
  if (_rolle == Rolle::steuerung) return grenzen::kSteuerKoerper;
  const QStringList teile = a.pfad.split(QLatin1Char('/'));
  if (teile.size() == 3 && teile[1] == QLatin1String("ablegen")) return grenzen::kStueckMax;
  if (_rolle != Rolle::relay) return kSonstMax;
  QString basis = _kern.optionen().basis;
  if (basis.endsWith(QLatin1Char('/'))) basis.chop(1);
  if (!a.pfad.startsWith(basis + QLatin1Char('/'))) return kSonstMax;
  const QString r = a.pfad.mid(basis.size());
  if (r == QLatin1String("/register")) return grenzen::kRegistrierungKoerper;
  if (r == QLatin1String("/register/challenge")) return grenzen::kChallengeKoerper;
  if (r == QLatin1String("/geraeteliste")) return grenzen::kListenKoerper;
  if (r == QLatin1String("/geraeteliste/beitritt")) return grenzen::kBeitrittKoerper;
  return kSonstMax;
}

}  // namespace kelto::relay
