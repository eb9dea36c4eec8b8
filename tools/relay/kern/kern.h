#pragma once

#include "anfrage.h"
#include "base/async/clock.h"
#include "base/json.h"
#include "base/secret.h"
#include "bremse.h"
#include "grenzen.h"
#include "grund.h"
#include "lager.h"
#include "pforte.h"
#include "speicher.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace kelto::relay {

class Haken;
class Leitungen;
class Listen;
class Planer;
class Registrierung;
class Serverzeit;
class Steuerung;

// Everything the command line sets that changes behaviour.
struct Optionen {
  QString daten;  // empty: in memory
  QString basis = QStringLiteral("/");
  QStringList namen;
  bool keineNamen = false;
  bool listenAus = false;
  bool ohneFluechtig = false;
  std::optional<QString> neueste;
  int geraeteMax = 5;
  bool ohneLager = false;
  bool lagerEigen = false;  // the storage routes have their own listener
  std::int64_t lagerMax = std::int64_t{8} << 30;
  // The percentage of the store's space that the others leave free which one account or peer may
  // hold, and the bytes one address is granted tokens for in a rolling day (below lagerMax).
  std::int64_t lagerAnteil = 25;
  std::int64_t tagesmenge = std::int64_t{4} << 30;
  // What registrations waiting for their verification may hold, all together (a peer a quarter).
  std::int64_t registrierungenBytes = std::int64_t{64} << 20;
  // A device that never logged in goes this many seconds after its registration; one peer may
  // register this many new devices in a rolling day.
  std::int64_t ungenutztFrist = 86400;
  std::int64_t geraeteJeTag = 50;
  std::int64_t lagerFrist = 1209600;
  std::int64_t markenFrist = 3600;
  std::int64_t warteschlangeMax = 10000;
  std::int64_t warteschlangeBytes = std::int64_t{256} << 20;
  std::int64_t warteschlangeFrist = 1209600;
  // Undelivered bytes one sending account, one peer, and all queues together may have: a quota
  // on disk, a memory cap in memory (where the command line makes it smaller).
  std::int64_t schlangeJeKonto = std::int64_t{32} << 20;
  std::int64_t schlangeJePeer = std::int64_t{48} << 20;
  std::int64_t schlangenGesamt = std::int64_t{4} << 30;
  int fenster = 1000;
  std::map<QString, Rate> bremsen;
  bool ohneBremse = false;
  int leitungenMax = 10000;
  // Open connections of every listener together (kelto-relay derives it from its open-file limit).
  std::int64_t verbindungenMax = grenzen::kVerbindungenMax;
  int unangemeldetMax = grenzen::kUnangemeldetMax;
  // The relay runs under tests: the control port's fault rules act, and limits keyed by the
  // peer's network address spare loopback peers (every local client shares one address).
  // Otherwise no fault rule acts and loopback peers share one budget.
  bool testModus = false;
  std::size_t challengesMax = grenzen::kChallengesMax;
};

// The default rate limits by name; `--bremse` overrides them one by one.
const std::map<QString, Rate>& standardBremsen();

// Relay names: those announced, as the challenges carry them (none with --keine-namen), and
// the rule a signed request's "relay" must meet for the host it came to.
QStringList angekuendigteNamen(const Optionen& o);
std::optional<json::Json> namenJson(const Optionen& o);
std::optional<Grund> pruefeRelayName(const Optionen& o, const std::optional<QString>& relay, const QString& host);

enum class LogStufe { fehler, warnung, info, debug };

// One line per event, never a secret. Addresses are shortened below debug.
class Log {
 public:
  void setze(LogStufe stufe, FILE* ziel) {
    _stufe = stufe;
    _ziel = ziel;
  }
  bool an(LogStufe stufe) const { return stufe <= _stufe; }
  void schreibe(LogStufe stufe, const char* modul, const QString& text) const;
  QString adresse(const QString& a) const;

 private:
  LogStufe _stufe = LogStufe::info;
  FILE* _ziel = stderr;
};

// Runs a route's handler: its answer, or the answer to its refusal (with `grund`) or to an
// internal error, which is logged.
Antwort sicher(const std::function<Antwort()>& handler, std::optional<Grund>& grund, const Log& log);

// The relay and storage server on one event loop. It builds the parts along the server's
// sections (registration and bundles, device lists and joins, lines and queues, storage, control
// port), routes requests to them and runs the periodic sweep. Durable state lives behind the
// store interface. Handlers that change state are synchronous; nothing is announced before it
// is committed.
class Kern : public QObject {
  Q_OBJECT

 public:
  Kern(Optionen optionen, async::Clock& uhr, Log& log);
  ~Kern() override;

  // Relay and storage routes. `lagerListener`: the request came in on the storage listener.
  Antwort http(const Anfrage& anfrage, bool lagerListener = false);
  // The same with the answer given to `fertig`: at once, or, for a registration read and verified
  // on a worker thread and then against the stored state on the loop, once it is done.
  // `fertig` is not called when the core goes first.
  void http(const Anfrage& anfrage, bool lagerListener, std::function<void(Antwort)> fertig);
  // The worker thread that reads and verifies registrations (tests hold it).
  QThreadPool& pruefArbeiter();
  // An upload of a piece, from its head: a refusal, or nothing and the upload under way whose file
  // its body goes to (none when the route answers after the body as usual).
  std::optional<Antwort> vorAblage(const Anfrage& anfrage, bool lagerListener,
                                   std::unique_ptr<Lager::Unterwegs>& ablage);
  // Checks a WebSocket upgrade; nothing when it may become a line.
  std::optional<Antwort> pruefeUpgrade(const Anfrage& anfrage);
  // Takes over the socket of an accepted upgrade, answered already, and sends its challenge.
  void neueLeitung(std::unique_ptr<QTcpSocket> socket, const Anfrage& upgrade);
  // The control port's routes.
  Antwort steuerung(const Anfrage& anfrage);

  // Moves the server clock forward and sweeps; returns the new time.
  std::int64_t stelleVor(std::int64_t sekunden);
  // Holds the server clock where it stands (it moves only by stelleVor), or lets it run on.
  void halteUhr(bool halten);
  // Closes every line and drops every state (a relay that lost its data).
  void vergiss();

  // For fuzzing: one text frame on a line without a socket, logged in as (adresse, geraet) or
  // still waiting for its login answer. The line is gone afterwards.
  void rahmenOhneSocket(const QString& adresse, std::int64_t geraet, bool angemeldet, const QString& text);
  // Closes every line with 1001 and commits what is pending.
  void beende();
  // Commits the pending batch now (also done on the next turn of the event loop).
  void schreibeStapel();
  // Server time in whole seconds and microseconds (moved by the control port's clock offset).
  std::int64_t jetzt() const;
  std::int64_t jetztMikros() const;

  const Optionen& optionen() const { return _o; }
  // For tests of failure paths: the store.
  Speicher& speicher() { return *_speicher; }
  Lager& lager() { return *_lager; }
  // The lines and queues.
  Leitungen& netz() { return *_leitungen; }
  const Ablehnungen& ablehnungen() const { return _ablehnungen; }
  async::Clock& uhr() const { return _uhr; }
  Log& log() const { return _log; }
  Bremsen& bremsen() const { return *_bremsen; }
  // The connections of every listener, bounded below the open-file limit.
  Pforte& pforte() const { return *_pforte; }
  // Open lines.
  std::size_t leitungen() const;

 Q_SIGNALS:
  // Asked for by the control port.
  void beendenVerlangt();
  // The control port moved the clock: time limits may have run out.
  void uhrVerstellt();

 private:
  // HTTP relay routes. With `spaeter` a registration takes it and answers through it later;
  // `verschoben` tells so, and the answer returned means nothing then.
  Antwort route(const Anfrage& a, bool lagerListener, QString& routenName,
                std::function<void(Antwort)>* spaeter = nullptr, bool* verschoben = nullptr);
  // The answer of a route, counted and logged when it refuses; `verschoben` as with route().
  Antwort bearbeite(const Anfrage& a, bool lagerListener, std::function<void(Antwort)>* spaeter, bool& verschoben);
  // Counts and logs a refused request.
  void vermerke(const QByteArray& methode, const QString& pfad, const QString& routenName, const Antwort& antwort,
                std::optional<Grund> grund);
  Antwort lagerRoute(const Anfrage& a, const QString& art, const QString& kennung, QString& routenName);

  // Periodic work: one timer, armed again each time it fired.
  void fegeRegelmaessig();
  void fege();

  Optionen _o;
  async::Clock& _uhr;
  Log& _log;
  std::unique_ptr<Serverzeit> _zeit;  // moved forward by the control port
  std::unique_ptr<Planer> _planer;
  // Before the parts that hold sockets, so that it outlives them.
  std::unique_ptr<Pforte> _pforte;
  std::unique_ptr<Speicher> _speicher;
  std::unique_ptr<Bremsen> _bremsen;
  Tagesmenge _tagesmenge{_o.tagesmenge, grenzen::kTagesFenster};
  Ablehnungen _ablehnungen;
  std::unique_ptr<Steuerung> _steuerung;
  Haken& _haken;
  std::unique_ptr<Lager> _lager;
  std::unique_ptr<Leitungen> _leitungen;
  std::unique_ptr<Registrierung> _registrierung;
  std::unique_ptr<Listen> _listen;
};

}  // namespace kelto::relay
