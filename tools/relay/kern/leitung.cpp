// The WebSocket lines: challenge and signed login, client frames, queues and delivery.
#include "leitung.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "bremse.h"
#include "core/crypto/kelto_address.h"
#include "core/wire/geraeteliste.h"
#include "kern.h"
#include "lager.h"
#include "planer.h"
#include "pruefung.h"
#include "rahmenleser.h"
#include "signiert.h"
#include "speicher.h"
#include "zeit.h"
#include "zugang.h"

#include <QAbstractSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QUrlQuery>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>

namespace kelto::relay {

using json::Json;
using namespace grenzen;

namespace {

std::string leitungText(const QString& t) { return t.toStdString(); }

std::optional<QString> textId(const Json& w) {
  if (w.is_object() && w.contains("id") && w["id"].is_string())
    return QString::fromStdString(w["id"].get<std::string>());
  return std::nullopt;
}

// The delivery frame, written directly: each message passes here, and none of its parts needs
// escaping (a normalised address, checked base64, numbers).
QByteArray zustellungsRahmen(const QString& von, std::int64_t vonGeraet, const QByteArray& umschlagText,
                             std::int64_t ts, std::int64_t q) {
  // The fixed keys and numbers of the frame around the address and the ciphertext.
  constexpr qsizetype kRahmenRest = 110;
  QByteArray t;
  t.reserve(umschlagText.size() + von.size() + kRahmenRest);
  t += R"({"type":"message","from":")";
  t += von.toLatin1();
  t += R"(","from_device":)";
  t += QByteArray::number(vonGeraet);
  t += R"(,"ciphertext":")";
  t += umschlagText;
  t += R"(","ts":)";
  t += QByteArray::number(ts);
  t += R"(,"q":)";
  t += QByteArray::number(q);
  t += '}';
  return t;
}

// The ack frame, written directly like deliveries; only the client's id needs escaping.
QByteArray ackRahmen(const QString& id) {
  return R"({"type":"ack","id":)" + QByteArray::fromStdString(Json(leitungText(id)).dump()) + '}';
}

// A device id in a URL: 1 to 3 ASCII digits without a leading zero, within the id range.
bool istGeraetText(const QString& text) {
  bool ok = !text.isEmpty() && text.size() <= 3 && text[0] != QLatin1Char('0');
  for (const QChar c : text) ok = ok && c.isDigit() && c.unicode() < 128;
  const int n = ok ? text.toInt() : 0;
  return n >= 1 && n <= kGeraetMax;
}

// One delivery frame and its sender.
struct Zustellung {
  QString von;
  std::int64_t vonGeraet = 1;
  QByteArray text;
};

// Deliveries gathered by a reordering hook, sent once `anzahl` are together.
struct Umordnung {
  std::size_t anzahl = 0;
  bool innerhalb = false;    // also within one sender
  std::uint64_t nummer = 0;  // tells the time limit of this gathering from a later one
  std::vector<Zustellung> rahmen;
};

// Holds back the read notifications of a socket, whoever reads it: while it is on, the socket
// reads nothing more from the kernel and what it holds stays within its read buffer.
class Lesesperre : public QObject {
 public:
  void setze(QAbstractSocket* socket, bool an) {
    _an = an;
    if (!socket) return;
    // The notifiers of the socket, or of the plain socket under TLS, made when first needed.
    for (QSocketNotifier* n : socket->findChildren<QSocketNotifier*>()) {
      if (n->type() != QSocketNotifier::Read) continue;
      n->removeEventFilter(this);
      n->installEventFilter(this);
      if (!an) n->setEnabled(true);
    }
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (!_an || e->type() != QEvent::SockAct) return false;
    static_cast<QSocketNotifier*>(o)->setEnabled(false);
    return true;
  }

 private:
  bool _an = false;
};

// Marks the line whose socket's signal runs, for as long as it runs.
class ImSignal {
 public:
  ImSignal(std::uint64_t& ziel, std::uint64_t nummer) : _ziel(ziel), _vorher(std::exchange(ziel, nummer)) {}
  ~ImSignal() { _ziel = _vorher; }
  ImSignal(const ImSignal&) = delete;
  ImSignal& operator=(const ImSignal&) = delete;

 private:
  std::uint64_t& _ziel;
  std::uint64_t _vorher;
};

// Deliveries read from the store at a time.
constexpr std::int64_t kLieferStapel = 16;
// What one read of a line takes in at most and charges at once, in bytes and frames: a line over
// its budgets stops reading after the piece that spent them, and one that stays over them
// spends them again soon after each wait.
constexpr qint64 kLeseStueck = 64 * 1024;
constexpr std::int64_t kLeseRahmen = 64;
// What the lines of one peer (a spared loopback line: the line alone) take in within one turn of
// the loop; past it they read on in the next turn, after the other peers had theirs. A large
// message is so taken in, and its cost spread, over several turns, and a peer with many lines
// or accounts gets no more of each turn than one with a single line.
constexpr std::int64_t kLesenJeRunde = 128 * 1024;

}  // namespace

struct Leitungen::Leitung {
  std::unique_ptr<Rahmenstrom> ws;
  QString adresse;
  std::int64_t geraet = 1;
  QString schluessel;  // "adresse:geraet": what rate limits and counters charge
  bool mitGeraetId = false;
  QString host;
  std::optional<QString> peer;  // the key limits charge; none for a spared loopback peer
  QByteArray nonce;
  bool challengeGesendet = false;
  bool angemeldet = false;
  bool zu = false;
  bool empfangsnachweis = false;
  int vorAnmeldung = 0;
  std::deque<std::int64_t> fehlerZeiten;           // malformed frames, microseconds
  std::map<std::int64_t, std::int64_t> unterwegs;  // q -> bytes
  std::int64_t unterwegsBytes = 0;
  std::int64_t gesendetBis = 0;
  std::set<std::int64_t> zurueckgehalten;  // q held back by a hook until the next login
  std::optional<Umordnung> umordnung;
  std::int64_t letzterPong = 0;
  std::int64_t zuletztGelesen = 0;  // server time, microseconds; from the upgrade on
  async::TimerHandle anmeldeFrist;
  std::int64_t anmeldenBis = 0;  // server time, microseconds; 0 before the challenge
  std::uint64_t nummer = 0;
  // Output above its bound: nothing more is read or delivered until it fell to half, and the
  // line ends when that did not happen by `abflussFrist`. A closed line ends by `schlussFrist`.
  QPointer<QAbstractSocket> socket;
  Lesesperre sperre;
  bool gestaut = false;
  // Past its budgets the line is not read either, until they refilled.
  bool gedrosselt = false;
  // Set while its frames are handled. A TLS socket that writes during that (an answer, a
  // delivery) may take in more and report it at once; those frames wait for the running read,
  // which takes them after the ones it holds, so that a line's frames are handled in order.
  bool liest = false;
  // Its peer took its share of this turn of the loop with input of this line left: the line reads
  // on in the next turn, in the order the lines were held back.
  bool vertagt = false;
  // A frame or fragmented message unfinished since `stueckelnSeit` (server time, microseconds;
  // 0: none), checked by a planned call while `stueckelnGeplant`. What an unfinished fragmented
  // message announced counts `unfertig` toward its peer.
  std::int64_t stueckelnSeit = 0;
  bool stueckelnGeplant = false;
  std::int64_t unfertig = 0;
  // The relay ended the line itself, not its peer.
  bool vomRelay = false;
  // Work planned for the next turn of the loop because a signal of the socket reported it.
  bool abflussGeplant = false;
  bool abgabeGeplant = false;
  int rahmenUeber = 0;            // reads that left the frame budget spent
  std::int64_t abflussFrist = 0;  // server time, microseconds
  std::int64_t schlussFrist = 0;
  // A descriptor of our own for the connection once the line closes: its socket is closed at once
  // after the close frame, which resets a connection with input unread.
  int eigener = -1;

  ~Leitung() {
    if (eigener >= 0) ::close(eigener);
  }

  Geraet ziel() const { return {adresse, geraet}; }
  // What the line has sent that waits to leave, encrypted or not.
  qint64 ausgabe() const { return socket ? ausstehend(socket.data()) : 0; }
};

struct Leitungen::Nachlauf {
  int eigener = -1;
  std::optional<QString> peer;
  std::unique_ptr<QSocketNotifier> melder;
  std::int64_t frist = 0;  // server time, microseconds
  qint64 gelesen = 0;

  ~Nachlauf() {
    melder.reset();
    if (eigener >= 0) ::close(eigener);
  }
};

Leitungen::Leitungen(Teile teile)
    : _t(teile),
      _nachrichten(_t.bremsen["nachrichten"]),
      _geraeuschBremse(_t.bremsen["geraeusch"]),
      _marken(_t.bremsen["marken"]),
      _fehlversuche(_t.bremsen["fehlversuche"]),
      _nachrichtenBytes(_t.bremsen["nachrichten_bytes"]),
      _leitungRahmen(_t.bremsen["leitung_rahmen"]),
      _post(_t.o, _t.speicher, _t.log) {}

Leitungen::~Leitungen() {
  for (auto& [n, l] : _leitungen) {
    if (l->socket) l->socket->disconnect(this);
    if (l->ws) l->ws->vorSchluss = {};
  }
}

// ---- opening

std::optional<Antwort> Leitungen::pruefeUpgrade(const Anfrage& a) {
  QString basis = _t.o.basis;
  if (basis.endsWith(QLatin1Char('/'))) basis.chop(1);
  if (a.pfad != basis + QStringLiteral("/ws")) return Antwort::fehler(404, text(Grund::unbekannterPfad));
  if (a.host.startsWith(QLatin1String("dateien."))) return Antwort::fehler(421, text(Grund::falscherHost));
  const QUrlQuery q(a.abfrage);
  int nutzer = 0;
  int geraet = 0;
  QString adresse;
  QString geraetText;
  for (const auto& [k, v] : q.queryItems(QUrl::FullyDecoded)) {
    if (k == QLatin1String("user_id")) {
      ++nutzer;
      adresse = v;
    } else if (k == QLatin1String("device_id")) {
      ++geraet;
      geraetText = v;
    } else {
      return Antwort::fehler(400, text(Grund::anfrageUngueltig));
    }
  }
  if (nutzer != 1 || geraet > 1) return Antwort::fehler(400, text(Grund::anfrageUngueltig));
  if (!pruefung::istAdresse(adresse)) return Antwort::fehler(400, text(Grund::adresseUngueltig));
  if (geraet == 1 && !istGeraetText(geraetText)) return Antwort::fehler(400, text(Grund::geraetenummerUngueltig));
  const auto peer = _t.bremsen.peer(a.gegenstelle);
  std::size_t vonHier = 0;
  if (peer) {
    for (const auto& [n, l] : _leitungen) vonHier += l->peer == peer ? 1 : 0;
    for (const auto& [n, l] : _nachlaeufe) vonHier += l->peer == peer ? 1 : 0;
  }
  if (_leitungen.size() >= static_cast<std::size_t>(_t.o.leitungenMax) || vonHier >= kLeitungenJePeer) {
    return Antwort::fehler(503, text(Grund::zuVieleLeitungen));
  }
  // A peer whose logins keep failing, or that spent its budgets or broke a limit of its lines,
  // waits, whatever address it names next.
  const std::int64_t jetzt = _t.zeit.jetztMikros();
  if (peer && (!_fehlversuche.hat(*peer, jetzt) || _nachrichtenBytes.wartet(*peer, jetzt) > 0 ||
               _leitungRahmen.wartet(*peer, jetzt) > 0)) {
    return Antwort::fehler(429, text(Grund::zuVieleAnfragen));
  }
  return std::nullopt;
}

void Leitungen::machePlatzVorAnmeldung() {
  std::size_t offen = 0;
  for (const auto& [n, l] : _leitungen) offen += !l->angemeldet && !l->zu ? 1 : 0;
  while (offen >= static_cast<std::size_t>(std::max(_t.o.unangemeldetMax, 1))) {
    Leitung* aelteste = nullptr;
    for (const auto& [n, l] : _leitungen) {
      if (l->angemeldet || l->zu) continue;
      if (!aelteste || l->zuletztGelesen < aelteste->zuletztGelesen) aelteste = l.get();
    }
    if (!aelteste) return;
    _t.log.schreibe(LogStufe::info, "leitung",
                    QStringLiteral("reisse ab adresse=%1: zu viele Leitungen ohne Anmeldung")
                        .arg(_t.log.adresse(aelteste->adresse)));
    reisseAb(aelteste);
    --offen;
  }
}

void Leitungen::neueLeitung(std::unique_ptr<QTcpSocket> socket, const Anfrage& upgrade) {
  // Lines before their login cost memory that no address's own limit bounds in sum.
  machePlatzVorAnmeldung();
  auto eigen = std::make_unique<Leitung>();
  Leitung* l = eigen.get();
  const QUrlQuery q(upgrade.abfrage);
  l->adresse = q.queryItemValue(QStringLiteral("user_id"), QUrl::FullyDecoded);
  l->mitGeraetId = q.hasQueryItem(QStringLiteral("device_id"));
  l->geraet = l->mitGeraetId ? q.queryItemValue(QStringLiteral("device_id")).toLongLong() : 1;
  l->schluessel = l->adresse + QLatin1Char(':') + QString::number(l->geraet);
  l->host = upgrade.host;
  l->peer = _t.bremsen.peer(upgrade.gegenstelle);
  l->nummer = ++_leitungsNummer;
  l->letzterPong = _t.zeit.jetzt();
  l->zuletztGelesen = _t.zeit.jetztMikros();
  // One read takes in at most this much; the rest waits in the kernel.
  socket->setReadBufferSize(kLeitungLesepuffer);
  l->socket = socket.get();
  l->ws = std::make_unique<Rahmenstrom>(socket.release());
  const std::uint64_t nummer = l->nummer;
  _leitungen.emplace(nummer, std::move(eigen));
  connect(l->socket, &QIODevice::readyRead, this, [this, nummer] {
    const ImSignal signal(_imSignal, nummer);
    lies(nummer);
  });
  // A report of written bytes comes from inside the socket's own write, which may just have failed:
  // what it lets out is written on the next turn of the loop.
  connect(l->socket, &QIODevice::bytesWritten, this, [this, nummer] { planeAbfluss(nummer); });
  // Over TLS the bytes above are only encrypted; they leave the connection below later, and
  // only this reports it.
  if (auto* ssl = qobject_cast<QSslSocket*>(l->socket.data())) {
    connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this, nummer] { planeAbfluss(nummer); });
  }
  connect(l->socket, &QAbstractSocket::disconnected, this, [this, nummer] {
    if (Leitung* x = leitung(nummer)) leitungZu(x);
  });
  // The close frame is written; the socket is closed right after.
  l->ws->vorSchluss = [this, nummer] {
    Leitung* x = leitung(nummer);
    if (!x || x->eigener >= 0 || !x->socket || x->socket->socketDescriptor() < 0) return;
    x->eigener = ::fcntl(static_cast<int>(x->socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
  };
  // Frames that came right behind the upgrade request are read after the challenge.
  QMetaObject::invokeMethod(
      this, [this, nummer] { lies(nummer); }, Qt::QueuedConnection);

  const ChallengeEingriff eingriff = _t.haken.challenge(Merkmale{.adresse = l->adresse, .geraet = l->geraet});
  if (eingriff.schweigen) return;
  l->nonce = randomBytes(static_cast<std::size_t>(eingriff.nonceLaenge.value_or(kNonceBytes)));
  Json challenge{{"type", "challenge"}, {"nonce", leitungText(codec::base64Encode(l->nonce))}};
  const std::optional<Json> namen = eingriff.namen.value_or(namenJson(_t.o));
  if (namen) challenge["relay"] = *namen;
  sende(l, challenge);
  l->challengeGesendet = true;
  l->anmeldenBis = _t.zeit.jetztMikros() + std::chrono::microseconds(kAnmeldeFrist).count();
  planeAnmeldeFrist(l, kAnmeldeFrist);
}

void Leitungen::planeAnmeldeFrist(Leitung* l, std::chrono::milliseconds warten) {
  const std::uint64_t nummer = l->nummer;
  l->anmeldeFrist = _t.planer.uhr().after(warten, [this, nummer] {
    Leitung* x = offen(nummer);
    if (!x || x->angemeldet) return;
    // On the server's clock, which the control port may have held or moved.
    const std::int64_t rest = x->anmeldenBis - _t.zeit.jetztMikros();
    if (rest <= 0) {
      schliesse(x, schluss::kRegelverstoss, QStringLiteral("Anmeldung zu spaet"));
      return;
    }
    planeAnmeldeFrist(x, std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(rest)));
  });
}

// ---- finding lines

Leitungen::Leitung* Leitungen::leitung(std::uint64_t nummer) const {
  const auto it = _leitungen.find(nummer);
  return it == _leitungen.end() ? nullptr : it->second.get();
}

Leitungen::Leitung* Leitungen::offen(std::uint64_t nummer) const {
  Leitung* l = leitung(nummer);
  return l && !l->zu ? l : nullptr;
}

Leitungen::Leitung* Leitungen::angemeldet(const QString& adresse, std::int64_t geraet) const {
  const auto it = _angemeldet.find({adresse, geraet});
  return it == _angemeldet.end() ? nullptr : leitung(it->second);
}

std::vector<std::uint64_t> Leitungen::nummern() const {
  std::vector<std::uint64_t> alle;
  alle.reserve(_leitungen.size());
  for (const auto& [n, l] : _leitungen) alle.push_back(n);
  return alle;
}

// ---- sending and ending

void Leitungen::sende(Leitung* l, const Json& rahmen) { sendeText(l, json::compact(rahmen)); }

void Leitungen::sendeText(Leitung* l, const QByteArray& rahmen) {
  if (l->zu || !l->ws) return;
  l->ws->sendeText(rahmen);
  pruefeAusgabe(l);
}

void Leitungen::pruefeAusgabe(Leitung* l) {
  if (l->gestaut || l->zu || !l->ws || l->ausgabe() <= kAusgabeMax) return;
  l->gestaut = true;
  l->abflussFrist = _t.zeit.jetztMikros() + std::chrono::microseconds(kAbflussFrist).count();
  l->sperre.setze(l->socket, true);
  const std::uint64_t nummer = l->nummer;
  _t.planer.plane(kAbflussFrist, [this] { pruefeFristen(); });
  _t.log.schreibe(LogStufe::debug, "leitung", QStringLiteral("Leitung %1 liest nicht").arg(nummer));
}

void Leitungen::planeAbfluss(std::uint64_t nummer) {
  Leitung* l = offen(nummer);
  if (l && l->gestaut && l->ausgabe() <= kAusgabeMax / 2)
    naechsteRunde(l, &Leitung::abflussGeplant, &Leitungen::abfluss);
}

void Leitungen::naechsteRunde(Leitung* l, bool Leitung::*geplant, void (Leitungen::*tu)(Leitung*)) {
  if (l->*geplant) return;
  l->*geplant = true;
  // By its number: the line may be gone by then.
  const std::uint64_t nummer = l->nummer;
  QMetaObject::invokeMethod(
      this,
      [this, nummer, geplant, tu] {
        Leitung* x = offen(nummer);
        if (!x) return;
        x->*geplant = false;
        (this->*tu)(x);
      },
      Qt::QueuedConnection);
}

void Leitungen::abfluss(Leitung* l) {
  if (!l->gestaut || l->ausgabe() > kAusgabeMax / 2) return;
  l->gestaut = false;
  liesWeiter(l);
  liefere(l);
}

void Leitungen::liesWeiter(Leitung* l) {
  if (l->gestaut || l->gedrosselt) return;
  l->sperre.setze(l->socket, false);
  // The time the line was not read does not count against an unfinished message.
  if (l->stueckelnSeit != 0) l->stueckelnSeit = _t.zeit.jetztMikros();
  // What arrived meanwhile is read on the next turn, after what is handled now.
  const std::uint64_t nummer = l->nummer;
  QMetaObject::invokeMethod(
      this, [this, nummer] { lies(nummer); }, Qt::QueuedConnection);
}

QString Leitungen::leseAnteil(const Leitung* l) {
  return l->peer.value_or(QLatin1Char('#') + QString::number(l->nummer));
}

bool Leitungen::nimmLeseAnteil(Leitung* l, qint64& stueck) {
  std::int64_t& genommen = _rundeGelesen[leseAnteil(l)];
  if (genommen >= kLesenJeRunde) {
    l->vertagt = true;
    ++_vertagungen;
    _vertagt.push_back(l->nummer);
    return false;
  }
  stueck = std::min<qint64>(kLeseStueck, kLesenJeRunde - genommen);
  if (!_leserundeGeplant) {
    _leserundeGeplant = true;
    QMetaObject::invokeMethod(this, &Leitungen::naechsteLeserunde, Qt::QueuedConnection);
  }
  return true;
}

void Leitungen::naechsteLeserunde() {
  _leserundeGeplant = false;
  _rundeGelesen.clear();
  // In the order they were held back; those held back again line up behind the ones that come now.
  const std::deque<std::uint64_t> wartend = std::exchange(_vertagt, {});
  for (const std::uint64_t nummer : wartend) {
    Leitung* l = offen(nummer);
    if (!l) continue;
    l->vertagt = false;
    lies(nummer);
  }
}

void Leitungen::lies(std::uint64_t nummer) {
  Leitung* erste = offen(nummer);
  if (!erste || erste->liest || erste->vertagt) return;
  erste->liest = true;
  // Cleared however the read ends; the line may be gone by then.
  struct Lesend {
    Leitungen* self;
    std::uint64_t nummer;
    ~Lesend() {
      if (Leitung* x = self->leitung(nummer)) x->liest = false;
    }
  } lesend{this, nummer};
  // What the socket holds, piece by piece, unless the line's output or budgets stop it.
  for (Leitung* l = erste; l && !l->gestaut && !l->gedrosselt; l = offen(nummer)) {
    qint64 stueck = 0;
    if (!nimmLeseAnteil(l, stueck)) break;
    const Rahmenstrom::Gelesen g = l->ws->lies(stueck, kLeseRahmen);
    if (g.bytes == 0) break;
    _rundeGelesenMax = std::max(_rundeGelesenMax, _rundeGelesen[leseAnteil(l)] += g.bytes);
    l->zuletztGelesen = _t.zeit.jetztMikros();
    if (!miss(l, g)) return;
    for (const Rahmenleser::Nachricht& n : g.e.nachrichten) {
      Leitung* x = offen(nummer);
      if (!x) return;
      gelesen(x, n);
    }
    Leitung* x = offen(nummer);
    if (x && g.e.verstoss) {
      // As if its peer had ended the line there.
      if (x->ws->leser().imStueckeln()) strafe(x);
      schliesse(x, g.e.verstoss->code, g.e.verstoss->grund);
      return;
    }
  }
  // Pongs went out too.
  if (Leitung* x = offen(nummer)) pruefeAusgabe(x);
}

void Leitungen::gelesen(Leitung* l, const Rahmenleser::Nachricht& n) {
  switch (n.art) {
    case Rahmenleser::text:
      rahmen(l, n.daten);
      break;
    case Rahmenleser::binaer:
      schliesse(l, schluss::kNurText, QStringLiteral("nur Textrahmen"));
      break;
    case Rahmenleser::ping:
      l->ws->sendePong(n.daten);
      break;
    case Rahmenleser::pong:
      l->letzterPong = _t.zeit.jetzt();
      break;
    case Rahmenleser::schluss:
      // The peer closes: its close frame is answered with its code and reason.
      l->ws->schliesse(n.code.value_or(schluss::kNormal), n.text);
      break;
    case Rahmenleser::fortsetzung:
      break;
  }
}

bool Leitungen::miss(Leitung* l, const Rahmenstrom::Gelesen& g) {
  const std::uint64_t nummer = l->nummer;
  if (!drossele(l, g.bytes, g.e.rahmen)) return false;
  const Rahmenleser& leser = l->ws->leser();
  // A fragmented message has its time from its first frame on; a single frame whose payload
  // comes slowly has it from the last piece that came.
  if (!leser.mittendrin()) {
    l->stueckelnSeit = 0;
  } else if (g.e.begonnen || l->stueckelnSeit == 0 || !leser.imStueckeln()) {
    l->stueckelnSeit = _t.zeit.jetztMikros();
    if (!l->stueckelnGeplant) {
      l->stueckelnGeplant = true;
      _t.planer.plane(kStueckelFrist, [this, nummer] { pruefeStueckeln(nummer); });
    }
  }
  const QString peer = l->peer.value_or(QStringLiteral("loopback"));
  std::int64_t& summe = _unfertigJePeer[peer];
  summe += leser.unfertig() - l->unfertig;
  l->unfertig = leser.unfertig();
  if (summe == 0) _unfertigJePeer.erase(peer);
  if (l->unfertig > 0 && summe > kUnfertigJePeer) {
    schliesseStrafe(l, QStringLiteral("zu viele unfertige Nachrichten"));
    return false;
  }
  return offen(nummer) != nullptr;
}

void Leitungen::pruefeStueckeln(std::uint64_t nummer) {
  Leitung* l = offen(nummer);
  if (!l) return;
  l->stueckelnGeplant = false;
  if (l->stueckelnSeit == 0) return;
  if (stueckelnVorbei(l)) {
    schliesseUnfertig(l);
    return;
  }
  // Begun again, or not read meanwhile: checked once more when its time may be up.
  const std::int64_t rest = std::max<std::int64_t>(
      l->stueckelnSeit + std::chrono::microseconds(kStueckelFrist).count() - _t.zeit.jetztMikros(),
      std::chrono::microseconds(kStueckelFrist).count() / 10);
  l->stueckelnGeplant = true;
  _t.planer.plane(std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(rest)),
                  [this, nummer] { pruefeStueckeln(nummer); });
}

void Leitungen::schliesseUnfertig(Leitung* l) {
  if (l->ws->leser().imStueckeln()) {
    schliesseStrafe(l, QStringLiteral("Nachricht nicht beendet"));
  } else {
    // Its peer may just have lost its connection.
    schliesse(l, schluss::kWeg, QStringLiteral("Rahmen nicht beendet"));
  }
}

bool Leitungen::stueckelnVorbei(const Leitung* l) const {
  // A line that is not read cannot finish its message.
  return !l->zu && !l->gedrosselt && !l->gestaut && l->stueckelnSeit != 0 &&
         l->stueckelnSeit + std::chrono::microseconds(kStueckelFrist).count() <= _t.zeit.jetztMikros();
}

std::int64_t Leitungen::budgetWartet(const Leitung* l, bool nurRahmen) const {
  const std::int64_t jetzt = _t.zeit.jetztMikros();
  std::int64_t warte = 0;
  const auto pruefe = [&](const QString& schluessel) {
    warte = std::max(warte, _leitungRahmen.wartet(schluessel, jetzt));
    if (!nurRahmen) warte = std::max(warte, _nachrichtenBytes.wartet(schluessel, jetzt));
  };
  pruefe(QLatin1Char('#') + QString::number(l->nummer));
  if (l->angemeldet) pruefe(l->schluessel);
  if (l->peer) pruefe(*l->peer);
  return warte;
}

bool Leitungen::drossele(Leitung* l, std::int64_t bytes, std::int64_t rahmen) {
  // Before login the line pays for itself: the address it named is not proven yet.
  const QString schluessel = l->angemeldet ? l->schluessel : QLatin1Char('#') + QString::number(l->nummer);
  const std::int64_t jetzt = _t.zeit.jetztMikros();
  const auto nimm = [&](const QString& k) {
    _nachrichtenBytes.nimmAuf(k, static_cast<double>(bytes), jetzt);
    if (rahmen > 0) _leitungRahmen.nimmAuf(k, static_cast<double>(rahmen), jetzt);
  };
  nimm(schluessel);
  if (l->peer) nimm(*l->peer);
  // One read takes in at most a read buffer of bytes, so the byte budget only holds the line
  // back. No client sends so many frames that one read would make it wait long for its frame
  // budget, nor keeps spending it again and again.
  const std::int64_t rahmenWarte = budgetWartet(l, true);
  if (rahmenWarte > 0) ++l->rahmenUeber;
  if (rahmenWarte > kDrosselFrist || l->rahmenUeber > kRahmenUeberMax) {
    schliesseStrafe(l, QStringLiteral("zu viele Rahmen"));
    return false;
  }
  const std::int64_t warte = budgetWartet(l);
  if (warte == 0 || l->gedrosselt) return true;
  l->gedrosselt = true;
  l->sperre.setze(l->socket, true);
  planeLesen(l->nummer, warte);
  return true;
}

void Leitungen::schliesseStrafe(Leitung* l, const QString& grund) {
  strafe(l);
  schliesse(l, schluss::kRegelverstoss, grund);
}

void Leitungen::strafe(const Leitung* l) {
  if (l->peer) _fehlversuche.sperre(*l->peer, std::chrono::microseconds(kStrafe).count(), _t.zeit.jetztMikros());
}

void Leitungen::planeLesen(std::uint64_t nummer, std::int64_t warteMikros) {
  _t.planer.plane(std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(warteMikros)),
                  [this, nummer] { budgetWieder(nummer); });
}

void Leitungen::budgetWieder(std::uint64_t nummer) {
  Leitung* l = offen(nummer);
  if (!l || !l->gedrosselt) return;
  // Also when the clock moved less far than planned.
  if (const std::int64_t warte = budgetWartet(l); warte > 0) {
    planeLesen(nummer, warte);
    return;
  }
  l->gedrosselt = false;
  liesWeiter(l);
}

void Leitungen::pruefeFristen() {
  const std::int64_t jetzt = _t.zeit.jetztMikros();
  for (const std::uint64_t n : nummern()) {
    Leitung* l = leitung(n);
    if (!l) continue;
    // The pong limit of a line whose output waits, also when the clock moved between two pings.
    if (!l->zu && l->angemeldet && l->ws && l->ausgabe() > 0 && _t.zeit.jetzt() - l->letzterPong > kPongFrist) {
      schliesse(l, schluss::kWeg, QStringLiteral("kein Pong"));
      continue;
    }
    if (stueckelnVorbei(l)) {
      schliesseUnfertig(l);
      continue;
    }
    if (!l->zu && !l->angemeldet && l->anmeldenBis != 0 && l->anmeldenBis <= jetzt) {
      schliesse(l, schluss::kRegelverstoss, QStringLiteral("Anmeldung zu spaet"));
      continue;
    }
    const bool gestaut = !l->zu && l->gestaut && l->abflussFrist <= jetzt;
    const bool schluss = l->zu && l->schlussFrist != 0 && l->schlussFrist <= jetzt;
    if (!gestaut && !schluss) continue;
    _t.log.schreibe(
        LogStufe::info, "leitung",
        QStringLiteral("reisse ab adresse=%1 geraet=%2 %3")
            .arg(_t.log.adresse(l->adresse))
            .arg(l->geraet)
            .arg(gestaut ? QStringLiteral("Ausgabe fliesst nicht ab") : QStringLiteral("Schliessen nicht beendet")));
    reisseAb(l);
  }
  std::vector<std::uint64_t> vorbei;
  for (const auto& [n, lauf] : _nachlaeufe) {
    if (lauf->frist <= jetzt) vorbei.push_back(n);
  }
  for (const std::uint64_t n : vorbei) {
    const linger sofort{1, 0};
    ::setsockopt(_nachlaeufe[n]->eigener, SOL_SOCKET, SO_LINGER, &sofort, sizeof(sofort));
    endeNachlauf(n);
  }
}

void Leitungen::reisseAb(Leitung* l) {
  const std::uint64_t nummer = l->nummer;
  l->vomRelay = true;
  l->sperre.setze(l->socket, false);
  // The socket's own descriptor is then the last, and its abort resets the connection.
  if (l->eigener >= 0) ::close(std::exchange(l->eigener, -1));
  if (l->socket) relay::reisseAb(l->socket.data());
  // A socket that had ended already reports nothing more.
  if (Leitung* x = leitung(nummer)) leitungZu(x, true);
}

void Leitungen::anAlle(const QString& adresse, const Json& rahmen) {
  for (const auto& [n, l] : _leitungen) {
    if (l->angemeldet && !l->zu && l->adresse == adresse) sende(l.get(), rahmen);
  }
}

void Leitungen::schliesse(Leitung* l, int code, const QString& grund) {
  if (l->zu || !l->ws) return;
  const bool auffaellig = code >= schluss::kEigeneAb || code == schluss::kRegelverstoss;
  _t.log.schreibe(auffaellig ? LogStufe::warnung : LogStufe::info, "leitung",
                  QStringLiteral("schliesse adresse=%1 geraet=%2 code=%3 %4")
                      .arg(_t.log.adresse(l->adresse))
                      .arg(l->geraet)
                      .arg(code)
                      .arg(grund));
  // Closing may end the line at once (its socket reports the end synchronously).
  const std::uint64_t nummer = l->nummer;
  l->vomRelay = true;
  l->schlussFrist = _t.zeit.jetztMikros() + std::chrono::microseconds(kSchlussGnade).count();
  l->ws->schliesse(code, grund);
  if (Leitung* x = leitung(nummer)) {
    leitungZu(x);
    // A peer that never completes the close does not keep the line.
    if (leitung(nummer)) _t.planer.plane(kSchlussGnade, [this] { pruefeFristen(); });
  }
}

void Leitungen::beende(Leitung* l, const LeitungsEnde& ende) {
  if (ende.abreissen) {
    l->vomRelay = true;
    // The socket's own descriptor is then the last, and its abort ends the connection.
    if (l->eigener >= 0) ::close(std::exchange(l->eigener, -1));
    if (l->socket) l->socket->abort();
  } else {
    schliesse(l, ende.code, ende.grund);
  }
}

bool Leitungen::beendeBei(Leitung* l, const Merkmale& m, Moment moment) {
  const auto ende = _t.haken.leitungsEnde(m, moment);
  if (!ende) return false;
  beende(l, *ende);
  return true;
}

void Leitungen::leitungZu(Leitung* l, bool sofort) {
  const auto it = _leitungen.find(l->nummer);
  if (it == _leitungen.end()) return;
  if (!l->zu) {
    l->zu = true;
    // A line that its peer ended within a fragmented message costs its peer what a broken limit
    // costs: it does not start afresh on another line at once.
    if (l->ws && l->ws->leser().imStueckeln() && !l->vomRelay) strafe(l);
    if (l->unfertig > 0) {
      const auto u = _unfertigJePeer.find(l->peer.value_or(QStringLiteral("loopback")));
      if (u != _unfertigJePeer.end() && (u->second -= std::exchange(l->unfertig, 0)) <= 0) _unfertigJePeer.erase(u);
    }
    if (l->angemeldet) {
      const auto a = _angemeldet.find(l->ziel());
      if (a != _angemeldet.end() && a->second == l->nummer) _angemeldet.erase(a);
      // A dropped device whose line ends before its grace period loses its queue now.
      const auto frist = _schonfrist.find(l->ziel());
      if (frist != _schonfrist.end()) {
        const std::int64_t e = frist->second;
        const QString adresse = l->adresse;
        const std::int64_t geraet = l->geraet;
        QMetaObject::invokeMethod(
            this, [this, adresse, geraet, e] { nachSchonfrist(adresse, geraet, e); }, Qt::QueuedConnection);
      }
    }
  }
  if (!sofort && l->socket && l->socket->state() != QAbstractSocket::UnconnectedState) return;  // wait for its end
  std::unique_ptr<Leitung> eigen = std::move(it->second);
  _leitungen.erase(it);
  if (eigen->eigener >= 0) laufeNach(*eigen, std::exchange(eigen->eigener, -1));
  if (eigen->socket) eigen->socket->disconnect(this);
  if (eigen->ws) {
    eigen->ws->vorSchluss = {};
    eigen->ws.release()->deleteLater();
  }
}

void Leitungen::laufeNach(const Leitung& l, int eigener) {
  auto lauf = std::make_unique<Nachlauf>();
  lauf->eigener = eigener;
  lauf->peer = l.peer;
  lauf->frist = _t.zeit.jetztMikros() + std::chrono::microseconds(kSchlussGnade).count();
  ::shutdown(eigener, SHUT_WR);
  lauf->melder = std::make_unique<QSocketNotifier>(eigener, QSocketNotifier::Read);
  const std::uint64_t nummer = l.nummer;
  connect(lauf->melder.get(), &QSocketNotifier::activated, this, [this, nummer] { liesNach(nummer); });
  _nachlaeufe[nummer] = std::move(lauf);
  _t.planer.plane(kSchlussGnade, [this] { pruefeFristen(); });
}

void Leitungen::liesNach(std::uint64_t nummer) {
  const auto it = _nachlaeufe.find(nummer);
  if (it == _nachlaeufe.end()) return;
  Nachlauf& lauf = *it->second;
  std::array<char, 4096> puffer{};
  while (lauf.gelesen < kNachlaufLesen) {
    const ssize_t n = ::recv(lauf.eigener, puffer.data(), puffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      lauf.gelesen += n;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // The peer ended its side too, or the connection broke.
    endeNachlauf(nummer);
    return;
  }
  // A peer that still sends is not read any further; the grace ends it.
  lauf.melder->setEnabled(false);
}

void Leitungen::endeNachlauf(std::uint64_t nummer) {
  const auto it = _nachlaeufe.find(nummer);
  if (it == _nachlaeufe.end()) return;
  // The notifier may be the caller.
  it->second->melder->setEnabled(false);
  it->second->melder.release()->deleteLater();
  _nachlaeufe.erase(it);
}

void Leitungen::pinge(std::uint64_t nummer) {
  Leitung* l = offen(nummer);
  if (!l) return;
  if (_t.zeit.jetzt() - l->letzterPong > kPongFrist) {
    schliesse(l, schluss::kWeg, QStringLiteral("kein Pong"));
    return;
  }
  l->ws->ping();
  _t.planer.plane(kPingTakt, [this, nummer] { pinge(nummer); });
}

// ---- frames

void Leitungen::fehlerRahmen(Leitung* l, Grund grund, const std::optional<QString>& id, bool zaehlt,
                             const char* idSchluessel, const QString& zusatz) {
  Json f{{"type", "error"}};
  if (id) f[idSchluessel] = leitungText(*id);
  f["reason"] = leitungText(text(grund) + zusatz);
  sende(l, f);
  _t.ablehnungen.zaehle(grund);
  _t.log.schreibe(LogStufe::warnung, "leitung",
                  QStringLiteral("rahmen abgelehnt adresse=%1 geraet=%2 %3")
                      .arg(_t.log.adresse(l->adresse))
                      .arg(l->geraet)
                      .arg(peerText(text(grund) + zusatz)));
  if (!zaehlt) return;
  const std::int64_t t = _t.zeit.jetztMikros();
  l->fehlerZeiten.push_back(t);
  while (!l->fehlerZeiten.empty() && l->fehlerZeiten.front() <= t - kFehlerFenster) l->fehlerZeiten.pop_front();
  const auto eigene = _t.o.bremsen.find(QStringLiteral("rahmen"));
  const double grenze = eigene != _t.o.bremsen.end() ? eigene->second.burst : kFehlerRahmenMax;
  if (!_t.o.ohneBremse && static_cast<double>(l->fehlerZeiten.size()) > grenze) {
    schliesse(l, schluss::kRegelverstoss, QStringLiteral("zu viele fehlerhafte Rahmen"));
  }
}

void Leitungen::rahmen(Leitung* l, const QByteArray& text) {
  if (l->zu) return;
  // One pass: a frame with a repeated key is as unreadable as one that is not JSON.
  const auto wert = json::tryParseOhneDoppelte(text);
  const bool objekt = wert && wert->is_object();
  if (!l->angemeldet) {
    if (objekt && !wert->contains("type") && l->challengeGesendet && !l->nonce.isEmpty()) {
      anmeldung(l, *wert);
      return;
    }
    // Frames that race the login are not executed; the line still waits for the answer.
    fehlerRahmen(l, Grund::erstAnmelden, objekt ? textId(*wert) : std::nullopt, false);
    if (++l->vorAnmeldung > kVorAnmeldungMax) {
      schliesse(l, schluss::kRegelverstoss, QStringLiteral("zu viele Rahmen vor der Anmeldung"));
    }
    return;
  }
  if (!objekt) {
    fehlerRahmen(l, Grund::unlesbarerRahmen, std::nullopt, true);
    return;
  }
  const Json& w = *wert;
  const std::string art = w.contains("type") && w["type"].is_string() ? w["type"].get<std::string>() : std::string();
  try {
    if (art == "message") {
      nachricht(l, w, textId(w));
    } else if (art == "empfangen") {
      empfangen(l, w);
    } else if (art == "blob_marke") {
      blobMarke(l, w);
    } else if (art == "push_endpoint") {
      pushEndpunkt(l, w);
    } else if (art == "geraeus") {
      geraeusch(l, w);
    } else {
      fehlerRahmen(l, Grund::unbekannteNachrichtenart, std::nullopt, true);
    }
  } catch (const Ablehnung& e) {
    fehlerRahmen(l, e.grund, art == "blob_marke" ? std::nullopt : textId(w), true, "id", e.zusatz);
  }
}

Leitungen::Anmeldepruefung Leitungen::pruefeAnmeldung(Leitung* l, const Json& w) {
  std::optional<QByteArray> signatur;
  std::optional<QString> relay;
  std::optional<QByteArray> geraeteSignatur;
  try {
    const pruefung::Leser leser(w);
    leser.nurDiese({"signature", "relay", "empfangsnachweis", "geraete_signatur"});
    signatur = leser.bytes("signature", kSignaturBytes, Grund::signaturFeldUngueltig);
    if (leser.hat("relay")) relay = leser.text("relay");
    if (leser.hat("empfangsnachweis")) {
      if (!leser.wert("empfangsnachweis").is_boolean()) lehneAb(400, Grund::falscherTyp);
      l->empfangsnachweis = leser.wert("empfangsnachweis").get<bool>();
    }
    if (leser.hat("geraete_signatur")) {
      geraeteSignatur = leser.bytes("geraete_signatur", kSignaturBytes, Grund::signaturFeldUngueltig);
    }
  } catch (const Ablehnung&) {
    return Anmeldepruefung::abgelehnt;
  }
  if (pruefeRelayName(_t.o, relay, l->host)) return Anmeldepruefung::abgelehnt;
  const QByteArray signiert = signiert::anmeldung(relay, l->adresse, l->geraet, l->mitGeraetId, l->nonce);
  const QByteArray identitaet = KeltoAddress::decode(l->adresse).left(kSchluesselBytes);
  if (!geraeteliste::signaturGilt(identitaet, signiert, *signatur)) return Anmeldepruefung::abgelehnt;
  if (_t.o.listenAus) return Anmeldepruefung::gilt;
  // Lists on: the device must be listed and co-sign with its listed key.
  const auto gelistet =
      _t.speicher.hatListe(l->adresse) ? _t.speicher.gelisteterSchluessel(l->adresse, l->geraet) : std::nullopt;
  if (!gelistet || !geraeteSignatur ||
      !geraeteliste::signaturGilt(*gelistet, signiert::geraeteMitzeichnung(signiert), *geraeteSignatur)) {
    return Anmeldepruefung::nichtGelistet;
  }
  return Anmeldepruefung::gilt;
}

void Leitungen::anmeldung(Leitung* l, const Json& w) {
  auto abgelehnt = [&] {
    // A failed proof costs the peer, never the address it named.
    if (l->peer) _fehlversuche.nimm(*l->peer, _t.zeit.jetztMikros());
    sende(l, Json{{"type", "auth_result"}, {"ok", false}});
    schliesse(l, schluss::kRegelverstoss, QStringLiteral("Anmeldung abgelehnt"));
  };
  const Anmeldepruefung pruefung = pruefeAnmeldung(l, w);
  if (pruefung == Anmeldepruefung::abgelehnt) {
    abgelehnt();
    return;
  }
  const AnmeldeEingriff eingriff = _t.haken.anmeldung(Merkmale{.adresse = l->adresse, .geraet = l->geraet});
  if (pruefung == Anmeldepruefung::nichtGelistet) {
    schliesse(l, schluss::kNichtGelistet, QStringLiteral("nicht in der Geraeteliste"));
    return;
  }
  if (!_t.speicher.registriert(l->adresse, l->geraet)) {
    schliesse(l, schluss::kUnbekannt, QStringLiteral("Geraet unbekannt"));
    return;
  }
  if (eingriff.schliessen) {
    schliesse(l, *eingriff.schliessen, QStringLiteral("Stoerung"));
    return;
  }
  if (eingriff.ablehnen) {
    abgelehnt();
    return;
  }
  if (!l->empfangsnachweis) {
    _t.log.schreibe(LogStufe::warnung, "leitung",
                    QStringLiteral("anmeldung ohne empfangsnachweis adresse=%1").arg(_t.log.adresse(l->adresse)));
  }
  if (Leitung* alt = angemeldet(l->adresse, l->geraet)) {
    // Its unconfirmed deliveries stay queued and go out on the new line.
    _angemeldet.erase(l->ziel());
    schliesse(alt, schluss::kErsetzt, QStringLiteral("ersetzt"));
  }
  l->angemeldet = true;
  l->anmeldeFrist.cancel();
  try {
    _t.speicher.erstmalsAngemeldet(l->adresse, l->geraet, _t.zeit.jetzt());
  } catch (const std::exception& e) {
    // Recorded with its next login; until then it may expire as unused, and registers again.
    _t.log.schreibe(LogStufe::fehler, "speicher",
                    QStringLiteral("Anmeldung nicht vermerkt: ") + QString::fromUtf8(e.what()));
  }
  _angemeldet[l->ziel()] = l->nummer;
  Json ergebnis{{"type", "auth_result"}, {"ok", true}, {"fluechtig", !_t.o.ohneFluechtig}};
  if (eingriff.okAlsText) ergebnis["ok"] = "true";
  const std::optional<QString> neueste = eingriff.neueste ? eingriff.neueste : _t.o.neueste;
  if (neueste) ergebnis["neueste"] = leitungText(*neueste);
  sende(l, ergebnis);
  _t.log.schreibe(LogStufe::info, "leitung",
                  QStringLiteral("anmeldung ok adresse=%1 geraet=%2").arg(_t.log.adresse(l->adresse)).arg(l->geraet));
  const std::uint64_t nummer = l->nummer;
  _t.planer.plane(kPingTakt, [this, nummer] { pinge(nummer); });
  if (_t.speicher.knappUngesagt(l->adresse, l->geraet)) vorratKnapp(l->adresse, l->geraet);
  l->zurueckgehalten.clear();
  // Receipts and messages still waiting for their commit count before anything is delivered.
  if (_post.offen()) schreibeStapel();
  liefere(l);
}

void Leitungen::nachricht(Leitung* l, const Json& w, const std::optional<QString>& idRoh) {
  const pruefung::Leser leser(w);
  if (!idRoh || idRoh->isEmpty() || idRoh->size() > kIdMax) {
    fehlerRahmen(l, Grund::idFehlt, std::nullopt, true);
    return;
  }
  const QString id = *idRoh;
  leser.nurDiese({"type", "id", "to", "to_device", "ciphertext", "fluechtig"});
  const QString an =
      w.contains("to") && w["to"].is_string() ? QString::fromStdString(w["to"].get<std::string>()) : QString();
  if (!pruefung::istAdresse(an)) lehneAb(400, Grund::empfaengerUngueltig);
  std::int64_t geraet = 1;
  if (w.contains("to_device")) {
    const auto g = pruefung::ganzzahl(w["to_device"], 1, kGeraetMax);
    if (!g) lehneAb(400, Grund::geraetenummerUngueltig);
    geraet = *g;
  }
  // The ciphertext is checked here and passed on as the sender wrote it, never decoded.
  const auto groesse = w.contains("ciphertext") ? pruefung::base64Groesse(w["ciphertext"]) : std::nullopt;
  if (!groesse || *groesse == 0) lehneAb(400, Grund::inhaltUngueltig);
  if (*groesse > kUmschlagMax) lehneAb(400, Grund::nachrichtZuGross);
  bool fluechtig = false;
  if (w.contains("fluechtig")) {
    if (!w["fluechtig"].is_boolean() || !w["fluechtig"].get<bool>()) lehneAb(400, Grund::fluechtigUngueltig);
    if (_t.o.ohneFluechtig) lehneAb(400, Grund::fluechtigAus);
    fluechtig = true;
  }
  if (an == l->adresse && geraet == l->geraet) lehneAb(400, Grund::zielIstAbsender);
  // A device dropped from its list keeps its queue through the grace period only for its own
  // identity's devices; a contact's message to it would be acknowledged and then vanish with that
  // queue, so the contact is told, fetches the new list and sends to the devices on it.
  // A client sends to an unknown device rarely (after a list change); a line that keeps doing it
  // spends its malformed-frame budget like any other refused frame.
  if (!_t.speicher.registriert(an, geraet) && !(inSchonfrist(an, geraet) && an == l->adresse)) {
    fehlerRahmen(l, Grund::zielUnbekannt, id, true);
    return;
  }
  // Answers a client acts on in normal operation do not count as malformed.
  if (!_nachrichten.nimm(l->schluessel, _t.zeit.jetztMikros())) {
    fehlerRahmen(l, Grund::zuVieleNachrichten, id, false);
    return;
  }
  if (const auto grund = _t.haken.nachricht(Merkmale{.adresse = an, .geraet = geraet, .von = l->adresse})) {
    fehlerRahmen(l, Grund::stoerung, id, false, "id", *grund);
    return;
  }
  if (fluechtig) {
    if (Leitung* ziel = angemeldet(an, geraet)) {
      sende(ziel, Json{{"type", "message"},
                       {"from", leitungText(l->adresse)},
                       {"from_device", l->geraet},
                       {"ciphertext", w["ciphertext"]},
                       {"ts", _t.zeit.jetzt()}});
    }
    sende(l, Json{{"type", "ack"}, {"id", leitungText(id)}});
    return;
  }
  if (!_post.nimmAn({.adresse = an,
                     .geraet = geraet,
                     .von = l->adresse,
                     .vonGeraet = l->geraet,
                     .ts = _t.zeit.jetzt(),
                     .umschlagText = QByteArray::fromStdString(w["ciphertext"].get_ref<const std::string&>()),
                     .groesse = *groesse,
                     .id = id,
                     .absender = l->nummer,
                     .anteil = l->peer.value_or(l->schluessel),
                     .peer = l->peer.value_or(QString())})) {
    fehlerRahmen(l, Grund::zuVieleNachrichten, id, false);
    return;
  }
  if (_post.wartend() >= kStapelMax) {
    schreibeStapel(false);
  } else {
    planeStapel();
  }
}

void Leitungen::empfangen(Leitung* l, const Json& w) {
  const pruefung::Leser leser(w);
  leser.nurDiese({"type", "ids"});
  const Json& ids = leser.wert("ids");
  if (!ids.is_array() || ids.empty() || ids.size() > kEmpfangenMax) lehneAb(400, Grund::idsUngueltig);
  for (const Json& id : ids) {
    if (!pruefung::ganzzahl(id, 0, std::numeric_limits<std::int64_t>::max())) lehneAb(400, Grund::idsUngueltig);
  }
  for (const Json& id : ids) {
    const std::int64_t q = id.get<std::int64_t>();
    const auto it = l->unterwegs.find(q);
    if (it == l->unterwegs.end()) continue;  // not ours, unknown or already gone
    _post.quittiere(l->adresse, l->geraet, q, it->second);
    l->unterwegsBytes -= it->second;
    l->unterwegs.erase(it);
  }
  if (_post.wartend() > 0) {
    planeStapel();
  } else if (_post.offen()) {
    planeQuittungen();
  }
  if (beendeBei(l, Merkmale{.adresse = l->adresse, .geraet = l->geraet}, Moment::empfangen)) return;
  liefere(l);
}

void Leitungen::pushEndpunkt(Leitung* l, const Json& w) {
  const pruefung::Leser leser(w);
  leser.nurDiese({"type", "endpoint"});
  const QString e = leser.text("endpoint");
  if (!e.isEmpty()) {
    const QUrl url(e, QUrl::StrictMode);
    if (e.size() > kPushEndpunktMax || !url.isValid() || url.scheme() != QLatin1String("https") ||
        url.host().isEmpty() || !url.userInfo().isEmpty()) {
      fehlerRahmen(l, Grund::pushEndpunktUngueltig, std::nullopt, true);
      return;
    }
  }
  _t.speicher.setzePushEndpunkt(l->adresse, l->geraet, e);
  sende(l, Json{{"type", "push_ok"}});
}

void Leitungen::geraeusch(Leitung* l, const Json& w) {
  // Cover traffic: counted, never answered, never an error.
  if (!_geraeuschBremse.nimm(l->schluessel, _t.zeit.jetztMikros())) return;
  auto& [zahl, bytes] = _geraeusch[l->schluessel];
  ++zahl;
  if (const auto c = w.contains("ciphertext") ? pruefung::base64Groesse(w["ciphertext"]) : std::nullopt) bytes += *c;
}

void Leitungen::blobMarke(Leitung* l, const Json& w) {
  const auto kennungRoh = w.contains("kennung") && w["kennung"].is_string()
                              ? std::optional(QString::fromStdString(w["kennung"].get<std::string>()))
                              : std::nullopt;
  auto fehler = [&](Grund grund, bool zaehlt, const QString& zusatz = {}) {
    fehlerRahmen(l, grund, kennungRoh, zaehlt, "kennung", zusatz);
  };
  try {
    pruefung::Leser(w).nurDiese({"type", "kennung", "groesse"});
  } catch (const Ablehnung& e) {
    fehler(e.grund, true, e.zusatz);
    return;
  }
  if (_t.o.ohneLager) return fehler(Grund::keinZwischenlager, true);
  if (!kennungRoh || !pruefung::istKennung(*kennungRoh)) return fehler(Grund::kennungUngueltig, true);
  const auto groesse = w.contains("groesse") ? pruefung::ganzzahl(w["groesse"], 1, kStueckMax) : std::nullopt;
  if (!groesse) return fehler(Grund::groesseUngueltig, true);
  const MarkenEingriff eingriff =
      _t.haken.marke(Merkmale{.adresse = l->adresse, .geraet = l->geraet, .kennung = *kennungRoh});
  if (eingriff.weglassen) return;
  if (eingriff.fehler) return fehler(Grund::stoerung, false, *eingriff.fehler);
  if (!_marken.nimm(l->schluessel, _t.zeit.jetztMikros())) return fehler(Grund::zuVieleMarken, false);
  if (!_t.o.ohneBremse && !_t.tagesmenge.nimm(l->adresse, *groesse, _t.zeit.jetzt())) {
    return fehler(Grund::tagesmenge, false);
  }
  const std::int64_t ablauf = _t.zeit.jetzt() + _t.o.markenFrist;
  QString marke = _t.lager.marke(*kennungRoh, *groesse, ablauf);
  _t.lager.merkeMarke(*kennungRoh, l->adresse, ablauf);
  if (eingriff.verfaelschen) marke[0] = marke[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
  ++_markenVergeben;
  _t.log.schreibe(LogStufe::info, "marken",
                  QStringLiteral("marke adresse=%1 groesse=%2").arg(_t.log.adresse(l->adresse)).arg(*groesse));
  sende(l, Json{{"type", "blob_marke_ok"},
                {"kennung", kennungRoh->toStdString()},
                {"groesse", *groesse},
                {"ablauf", ablauf},
                {"marke", marke.toStdString()}});
}

// ---- queues and delivery

void Leitungen::planeStapel() {
  // Group commit: everything the lines sent in one turn of the event loop shares the commit
  // posted to the next turn. What arrives while that commit syncs waits in the kernel and is
  // read in one turn after it, so the batches grow with the time a sync takes. Holding the
  // commit for further turns while entries kept coming saved no sync and held every
  // acknowledgement back.
  if (_stapelGeplant) return;
  _stapelGeplant = true;
  const std::uint64_t nummer = ++_stapelNummer;
  QMetaObject::invokeMethod(
      this, [this, nummer] { stapelFaellig(nummer); }, Qt::QueuedConnection);
}

void Leitungen::planeQuittungen() {
  if (_stapelGeplant || _quittungenPlan.isSet()) return;
  // One plan at a time, in a handle: a batch in between cancels it, so a plan made for earlier
  // receipts never commits the ones confirmed after that batch early.
  _quittungenPlan = _t.planer.uhr().after(kQuittungenSpaetestens, [this] {
    _quittungenPlan.cancel();
    planeStapel();
  });
}

void Leitungen::stapelFaellig(std::uint64_t nummer) {
  if (!_stapelGeplant || nummer != _stapelNummer) return;  // written in between
  schreibeStapel(false);
}

void Leitungen::schreibeStapel(bool alles) {
  _stapelGeplant = false;
  _quittungenPlan.cancel();
  if (!_post.offen()) return;
  const std::vector<Post::Nachricht> geschrieben = _post.schreibe(alles);
  if (_post.wartend() > 0) planeStapel();  // what a peer's share left for the next turn
  std::set<Geraet> ziele;
  std::set<std::uint64_t> absender;
  for (const Post::Nachricht& n : geschrieben) {
    ziele.insert({n.adresse, n.geraet});
    absender.insert(n.absender);
    quittiereGeschrieben(n);
  }
  // The acknowledgements go to the kernel before the deliveries are written: a sender waits for
  // them to send more, and left to its socket they would leave only on the next turn of the loop,
  // behind every delivery of the batch.
  for (const std::uint64_t nummer : absender) {
    if (Leitung* l = offen(nummer)) gibAb(l);
  }
  for (const auto& [adresse, geraet] : ziele) liefereAn(adresse, geraet);
}

void Leitungen::quittiereGeschrieben(const Post::Nachricht& n) {
  Leitung* absender = offen(n.absender);
  if (!absender) return;
  const Merkmale m{.adresse = n.von, .geraet = n.vonGeraet};
  const AckEingriff eingriff = _t.haken.ack(m);
  if (eingriff.weglassen) return;
  QByteArray ack = ackRahmen(n.id);
  if (eingriff.verzoegerungMs) {
    const std::uint64_t nummer = n.absender;
    _t.planer.plane(std::chrono::milliseconds(*eingriff.verzoegerungMs), [this, nummer, ack = std::move(ack)] {
      if (Leitung* x = offen(nummer)) sendeText(x, ack);
    });
    return;
  }
  sendeText(absender, ack);
  beendeBei(absender, m, Moment::ack);
}

void Leitungen::liefereAn(const QString& adresse, std::int64_t geraet) {
  if (Leitung* l = angemeldet(adresse, geraet)) {
    liefere(l);
    return;
  }
  stosseAn(adresse, geraet);
}

void Leitungen::stosseAn(const QString& adresse, std::int64_t geraet) {
  const auto push = _t.speicher.pushEndpunkt(adresse, geraet);
  if (!push || push->isEmpty()) return;
  const std::int64_t jetzt = _t.zeit.jetzt();
  auto& zuletzt = _letzterAnstoss[{adresse, geraet}];
  if (zuletzt != 0 && jetzt - zuletzt < kAnstossAbstand) return;
  zuletzt = jetzt;
  _anstoesse.push_back(Json{{"adresse", leitungText(adresse)}, {"geraet", geraet}, {"zeit", jetzt}});
  if (_anstoesse.size() > kAnstoesseMax) _anstoesse.pop_front();
}

void Leitungen::liefere(Leitung* l) {
  // The window counts messages and bytes; a line whose output does not leave takes nothing more
  // from its queue (what stays there stays on disk). The store is read a few entries at a time.
  const auto frei = [&] {
    if (!l->angemeldet || l->zu || l->gestaut || l->unterwegsBytes >= kUnterwegsBytesMax) return std::int64_t{0};
    return std::min<std::int64_t>(
        static_cast<std::int64_t>(_t.o.fenster) - static_cast<std::int64_t>(l->unterwegs.size()), kLieferStapel);
  };
  for (std::int64_t n = frei(); n > 0; n = frei()) {
    const std::vector<Speicher::Eintrag> stapel = _t.speicher.lies(l->adresse, l->geraet, l->gesendetBis, n);
    if (!liefere(l, stapel) || static_cast<std::int64_t>(stapel.size()) < n) break;
  }
  // What was sent goes to the kernel now. Left to the socket, its buffer leaves one block per turn
  // of the event loop, and a relay busy taking messages in would deliver them slower than it
  // accepts them until the receiver's queue is full. This is the last use of the line: the write
  // may end it.
  gibAb(l);
}

void Leitungen::gibAb(Leitung* l) {
  if (!l->ws || l->zu) return;
  const std::uint64_t nummer = l->nummer;
  if (nummer == _imSignal) {
    // Within a signal of its own socket the flush would write from inside the socket's own read
    // or write, where a failure tears down what the running call still uses: on the next turn.
    naechsteRunde(l, &Leitung::abgabeGeplant, &Leitungen::gibAb);
    return;
  }
  if (l->socket) l->socket->flush();
  // The flush may write without reporting it (a report already under way is not repeated): a bound
  // passed on the way would hold the line until its drain limit although nothing waits.
  if (Leitung* x = offen(nummer); x && x->gestaut) abfluss(x);
}

bool Leitungen::liefere(Leitung* l, const std::vector<Speicher::Eintrag>& stapel) {
  using Art = ZustellEingriff::Art;
  for (const Speicher::Eintrag& e : stapel) {
    if (l->zu || l->gestaut || l->unterwegsBytes >= kUnterwegsBytesMax) return false;
    const std::int64_t q = e.q;
    l->gesendetBis = q;
    if (l->zurueckgehalten.count(q)) continue;
    const Merkmale m{.adresse = l->adresse, .geraet = l->geraet, .von = e.von};
    // Deliveries gathered for reordering pass no further hooks until they are sent.
    const ZustellEingriff eingriff = l->umordnung ? ZustellEingriff() : _t.haken.zustellung(m);
    if (eingriff.art == Art::zurueckhalten) {
      l->zurueckgehalten.insert(q);
      continue;
    }
    const Zustellung rahmen{
        .von = e.von, .vonGeraet = e.vonGeraet, .text = zustellungsRahmen(e.von, e.vonGeraet, e.umschlagText, e.ts, q)};
    if (l->empfangsnachweis) {
      l->unterwegs[q] = e.groesse;
      l->unterwegsBytes += e.groesse;
    } else {
      // At most once: gone as soon as it is written.
      _post.quittiere(l->adresse, l->geraet, q, e.groesse);
      planeStapel();
    }
    if (eingriff.art == Art::umordnen) {
      // What has gathered after a second goes out as it stands, so a hook never holds the last
      // messages of a conversation forever.
      const std::uint64_t sammlung = ++_umordnungen;
      l->umordnung =
          Umordnung{.anzahl = eingriff.anzahl, .innerhalb = eingriff.innerhalb, .nummer = sammlung, .rahmen = {}};
      const std::uint64_t nummer = l->nummer;
      _t.planer.plane(kUmordnungFrist, [this, nummer, sammlung] {
        Leitung* x = offen(nummer);
        if (x && x->umordnung && x->umordnung->nummer == sammlung) gibUmordnungFrei(x);
      });
    }
    if (l->umordnung) {
      l->umordnung->rahmen.push_back(rahmen);
      if (l->umordnung->rahmen.size() >= l->umordnung->anzahl) gibUmordnungFrei(l);
      continue;
    }
    if (eingriff.art == Art::verzoegern) {
      const std::uint64_t nummer = l->nummer;
      _t.planer.plane(std::chrono::milliseconds(eingriff.verzoegerungMs), [this, nummer, rahmen] {
        if (Leitung* x = offen(nummer)) sendeText(x, rahmen.text);
      });
    } else {
      sendeText(l, rahmen.text);
      if (eingriff.art == Art::doppelt) sendeText(l, rahmen.text);
    }
    if (beendeBei(l, m, Moment::zustellung)) return false;
  }
  return true;
}

void Leitungen::gibUmordnungFrei(Leitung* l) {
  const Umordnung u = std::move(*l->umordnung);
  l->umordnung.reset();
  const std::size_t n = u.rahmen.size();
  std::vector<std::size_t> folge(n);
  for (std::size_t i = 0; i < n; ++i) folge[i] = n - 1 - i;
  if (!u.innerhalb) {
    // Reversed across senders only: each slot of the reversed order goes to the earliest
    // unsent frame of that slot's sender, so every sender's own frames keep their order.
    const auto sender = [&](std::size_t i) { return std::make_pair(u.rahmen[i].von, u.rahmen[i].vonGeraet); };
    std::map<Geraet, std::deque<std::size_t>> jeSender;
    for (std::size_t i = 0; i < n; ++i) jeSender[sender(i)].push_back(i);
    for (std::size_t& f : folge) {
      auto& eigene = jeSender[sender(f)];
      f = eigene.front();
      eigene.pop_front();
    }
  }
  for (const std::size_t i : folge) sendeText(l, u.rahmen[i].text);
}

void Leitungen::vorratKnapp(const QString& adresse, std::int64_t geraet) {
  if (adresse.isEmpty()) return;
  Leitung* l = angemeldet(adresse, geraet);
  if (!l) return;  // told right after its next login
  sende(l, Json{{"type", "prekeys_low"}, {"remaining", _t.speicher.vorrat(adresse, geraet).ec}});
  _t.speicher.knappGesagt(adresse, geraet);
}

// ---- lists and the grace period

bool Leitungen::inSchonfrist(const QString& adresse, std::int64_t geraet) const {
  return _schonfrist.count({adresse, geraet}) > 0;
}

void Leitungen::neueListe(const QString& adresse, std::int64_t epoche, const std::vector<std::int64_t>& fallen) {
  // Dropped devices keep their line and queue through the grace period.
  for (const std::int64_t g : fallen) {
    _schonfrist[{adresse, g}] = epoche;
    _t.planer.plane(kSchonfrist, [this, adresse, g, epoche] { nachSchonfrist(adresse, g, epoche); });
  }
  for (const auto& [n, l] : _leitungen) {
    if (!l->angemeldet || l->adresse != adresse || inSchonfrist(adresse, l->geraet)) continue;
    sende(l.get(), Json{{"type", "geraeteliste"}, {"epoche", epoche}});
  }
}

void Leitungen::nachSchonfrist(const QString& adresse, std::int64_t geraet, std::int64_t epoche) {
  const auto it = _schonfrist.find({adresse, geraet});
  if (it == _schonfrist.end() || it->second != epoche) return;
  _schonfrist.erase(it);
  if (_t.speicher.registriert(adresse, geraet)) return;  // a new installation registered under this id meanwhile
  if (Leitung* l = angemeldet(adresse, geraet)) {
    sende(l, Json{{"type", "abgemeldet"}, {"epoche", epoche}});
    schliesse(l, schluss::kNichtGelistet, QStringLiteral("nicht in der Geraeteliste"));
  }
  schreibeStapel();
  _post.leere(adresse, geraet);
}

// ---- periodic work, the end, and the control port

void Leitungen::fege(bool schlangenGekuerzt, const std::vector<Speicher::Absender>& weg) {
  if (schlangenGekuerzt) _post.zaehleNeu(weg);
  const std::int64_t t = _t.zeit.jetzt();
  while (!_anstoesse.empty() && _anstoesse.front().value("zeit", std::int64_t{0}) <= t - kAnstossAufbewahrung) {
    _anstoesse.pop_front();
  }
  std::erase_if(_letzterAnstoss, [&](const auto& e) { return e.second <= t - kAnstossAbstand; });
}

void Leitungen::ungenutztWeg(const QString& adresse, std::int64_t geraet) {
  if (Leitung* l = angemeldet(adresse, geraet)) schliesse(l, schluss::kUnbekannt, QStringLiteral("nicht registriert"));
  schreibeStapel();
  _post.leere(adresse, geraet);
}

void Leitungen::beende() {
  schreibeStapel();
  for (const std::uint64_t n : nummern()) {
    if (Leitung* l = leitung(n)) schliesse(l, schluss::kWeg, QStringLiteral("Relay wird beendet"));
  }
}

void Leitungen::vergiss() {
  for (const std::uint64_t n : nummern()) {
    if (Leitung* l = leitung(n)) schliesse(l, schluss::kWeg, QStringLiteral("Relay hat alles vergessen"));
  }
  _post.vergiss();
  _schonfrist.clear();
}

std::size_t Leitungen::trenne(const Trennung& t) {
  std::vector<std::uint64_t> treffer;
  for (const auto& [n, l] : _leitungen) {
    if (t.adresse && (!t.adresse->is_string() || l->adresse.toStdString() != t.adresse->get<std::string>())) continue;
    if (t.geraet && (!t.geraet->is_number_integer() || l->geraet != t.geraet->get<std::int64_t>())) continue;
    treffer.push_back(n);
  }
  for (const std::uint64_t n : treffer) {
    if (Leitung* l = leitung(n)) beende(l, LeitungsEnde{.abreissen = t.abreissen, .code = t.code, .grund = t.grund});
  }
  return treffer.size();
}

bool Leitungen::sendeRoh(const QString& adresse, std::int64_t geraet, const QString& text) {
  Leitung* l = angemeldet(adresse, geraet);
  if (!l) return false;
  l->ws->sendeText(text.toUtf8());
  return true;
}

qint64 Leitungen::ungeschrieben(const QString& adresse, std::int64_t geraet) const {
  const Leitung* l = angemeldet(adresse, geraet);
  return l != nullptr && l->ws ? l->ausgabe() : 0;
}

std::size_t Leitungen::gestaute() const {
  std::size_t n = 0;
  for (const auto& [nummer, l] : _leitungen) n += l->gestaut ? 1 : 0;
  return n;
}

std::size_t Leitungen::gedrosselte() const {
  std::size_t n = 0;
  for (const auto& [nummer, l] : _leitungen) n += l->gedrosselt ? 1 : 0;
  return n;
}

bool Leitungen::unterwegs(const QString& adresse, std::int64_t geraet, std::int64_t q) const {
  const Leitung* l = angemeldet(adresse, geraet);
  return l != nullptr && l->unterwegs.count(q) > 0;
}

json::Json Leitungen::anstoesse() const {
  Json liste = Json::array();
  for (const Json& e : _anstoesse) liste.push_back(e);
  return liste;
}

void Leitungen::zaehler(Json& z) const {
  z["marken"] = _markenVergeben;
  z["lesen"] = Json{{"vertagt", _vertagungen}, {"runde_max", _rundeGelesenMax}};
  Json geraeusch = Json::object();
  for (const auto& [k, v] : _geraeusch) geraeusch[k.toStdString()] = Json{{"zahl", v.first}, {"bytes", v.second}};
  z["geraeusch"] = std::move(geraeusch);
}

void Leitungen::rahmenOhneSocket(const QString& adresse, std::int64_t geraet, bool istAngemeldet, const QString& text) {
  auto eigen = std::make_unique<Leitung>();
  Leitung* l = eigen.get();
  l->adresse = adresse;
  l->geraet = geraet;
  l->schluessel = adresse + QLatin1Char(':') + QString::number(geraet);
  l->mitGeraetId = true;
  l->host = QStringLiteral("127.0.0.1");
  l->nummer = ++_leitungsNummer;
  l->nonce = QByteArray(kNonceBytes, 'n');
  l->challengeGesendet = true;
  l->angemeldet = istAngemeldet;
  l->empfangsnachweis = true;
  const std::uint64_t nummer = l->nummer;
  _leitungen.emplace(nummer, std::move(eigen));
  if (istAngemeldet) _angemeldet[{adresse, geraet}] = nummer;
  rahmen(l, text.toUtf8());
  schreibeStapel();
  const auto a = _angemeldet.find({adresse, geraet});
  if (a != _angemeldet.end() && a->second == nummer) _angemeldet.erase(a);
  _leitungen.erase(nummer);
}

}  // namespace kelto::relay
