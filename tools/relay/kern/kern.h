#pragma once

#include "anfrage.h"
#include "base/async/clock.h"
#include "base/json.h"
#include "base/secret.h"
#include "bremse.h"
#include "grenzen.h"
#include "grund.h"
#include "speicher.h"
#include "stoerung.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWebSocket>

#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace kelto::relay {

class Haken;
class Lager;
class Listen;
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
  std::int64_t lagerFrist = 1209600;
  std::int64_t markenFrist = 3600;
  std::int64_t warteschlangeMax = 10000;
  std::int64_t warteschlangeBytes = std::int64_t{256} << 20;
  std::int64_t warteschlangeFrist = 1209600;
  int fenster = 1000;
  std::map<QString, Rate> bremsen;
  bool ohneBremse = false;
  int leitungenMax = 10000;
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

// The relay and storage server on one event loop: it routes requests to registration, lists,
// storage and the control port, and holds the lines and queues. Durable state lives behind the
// store interface. Handlers that change state are synchronous; nothing is announced before it
// is committed.
class Kern : public QObject {
  Q_OBJECT

 public:
  Kern(Optionen optionen, async::Clock& uhr, Log& log);
  ~Kern() override;

  // Relay and storage routes. `lagerListener`: the request came in on the storage listener.
  Antwort http(const Anfrage& anfrage, bool lagerListener = false);
  // Checks a WebSocket upgrade; nothing when it may become a line.
  std::optional<Antwort> pruefeUpgrade(const Anfrage& anfrage);
  // Takes over an accepted line and sends its challenge.
  void neueLeitung(std::unique_ptr<QWebSocket> ws, const Anfrage& upgrade);
  // The control port's routes.
  Antwort steuerung(const Anfrage& anfrage);

  // What the control port does to lines and queues. Lines to end: all, or those whose address
  // and device equal the given values.
  struct Trennung {
    std::optional<json::Json> adresse{};
    std::optional<json::Json> geraet{};
    int code = 1000;
    QString grund{};
    bool abreissen = false;
  };
  std::size_t trenne(const Trennung& t);
  // A raw text frame to a logged-in line; false without one.
  bool sendeRoh(const QString& adresse, std::int64_t geraet, const QString& text);
  // Whether queue entry q is out on the device's line, unconfirmed.
  bool unterwegs(const QString& adresse, std::int64_t geraet, std::int64_t q) const;
  // Moves the server clock forward and sweeps; returns the new time.
  std::int64_t stelleVor(std::int64_t sekunden);
  // Closes every line and drops every state (a relay that lost its data).
  void vergiss();
  // Push notices sent, oldest first.
  json::Json anstoesse() const;
  // The counters of tokens, noise and refusals, added to `z`.
  void zaehler(json::Json& z) const;
  std::size_t angemeldete() const { return _angemeldet.size(); }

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
  async::Clock& uhr() const { return _uhr; }
  Log& log() const { return _log; }
  std::size_t leitungen() const { return _leitungen.size(); }

 Q_SIGNALS:
  // Asked for by the control port.
  void beendenVerlangt();
  // The control port moved the clock: time limits may have run out.
  void uhrVerstellt();

 private:
  struct Leitung;
  struct Nachricht;
  struct Warteschlange;

  // HTTP relay routes.
  Antwort route(const Anfrage& a, bool lagerListener, QString& routenName);

  // Relay names and signatures.
  bool inSchonfrist(const QString& adresse, std::int64_t geraet) const;

  // Lines.
  void rahmen(Leitung* l, const QString& text);
  void anmeldung(Leitung* l, const json::Json& wert);
  void nachricht(Leitung* l, const json::Json& wert, const std::optional<QString>& id);
  void empfangen(Leitung* l, const json::Json& wert);
  void blobMarke(Leitung* l, const json::Json& wert);
  void pushEndpunkt(Leitung* l, const json::Json& wert);
  void fehlerRahmen(Leitung* l, Grund grund, const std::optional<QString>& id, bool zaehlt,
                    const char* idSchluessel = "id", const QString& zusatz = {});
  void sende(Leitung* l, const json::Json& rahmen);
  void sendeText(Leitung* l, const QString& rahmen);
  void schliesse(Leitung* l, int code, const QString& grund);
  void leitungZu(Leitung* l);
  void liefere(Leitung* l);
  void liefereAn(const QString& adresse, std::int64_t geraet);
  void gibUmordnungFrei(Leitung* l);
  Leitung* angemeldet(const QString& adresse, std::int64_t geraet) const;
  void anAlle(const QString& adresse, const json::Json& rahmen, const Leitung* ausser = nullptr);
  void vorratKnapp(const QString& adresse, std::int64_t geraet);
  void plane(std::chrono::milliseconds ms, std::function<void()> tat);
  // The live line of that number; none once it ended. Queued work holds numbers, never lines.
  Leitung* leitung(std::uint64_t nummer) const;
  // The same, while it is still open.
  Leitung* offen(std::uint64_t nummer) const;
  void pinge(std::uint64_t nummer);
  // Ends the line when a fault rule says so at this moment ("ack", "zustellung", "empfangen").
  bool beendeBei(Leitung* l, const Merkmale& m, const char* moment);

  // Queues.
  void planeStapel();
  Warteschlange& schlange(const QString& adresse, std::int64_t geraet);
  // A new list: its devices hear of it, those it dropped leave after the grace period.
  void neueListe(const QString& adresse, std::int64_t epoche, const std::vector<std::int64_t>& fallen);
  void nachSchonfrist(const QString& adresse, std::int64_t geraet, std::int64_t epoche);

  // Periodic work: one timer, armed once.
  void fegeRegelmaessig();
  void fege();

  Bremse& bremse(const char* name);
  // The key under which limits charge the peer of a request: its IPv4 address, its IPv6 /64,
  // one key for all loopback peers; nothing when loopback peers are spared.
  std::optional<QString> peerSchluessel(const QHostAddress& gegenstelle) const;
  void zaehle(Grund grund) { ++_ablehnungen[static_cast<std::size_t>(grund)]; }

  Optionen _o;
  async::Clock& _uhr;
  Log& _log;
  std::unique_ptr<Serverzeit> _zeit;  // moved forward by the control port
  std::unique_ptr<Speicher> _speicher;

  std::map<std::uint64_t, std::unique_ptr<Leitung>> _leitungen;
  std::map<std::pair<QString, std::int64_t>, std::uint64_t> _angemeldet;
  std::uint64_t _leitungsNummer = 0;
  std::uint64_t _umordnungen = 0;
  std::map<std::pair<QString, std::int64_t>, std::int64_t> _schonfrist;  // ends at (seconds)
  std::map<std::pair<QString, std::int64_t>, std::unique_ptr<Warteschlange>> _schlangen;

  // Group commit: messages accepted but not yet committed, and receipts to delete.
  std::vector<Nachricht> _stapel;
  std::vector<Speicher::Quittung> _quittiert;
  bool _stapelGeplant = false;

  std::unique_ptr<Bremsen> _bremsen;
  Tagesmenge _tagesmenge{grenzen::kTagesmenge, grenzen::kTagesFenster};
  Stoerungen _stoerungen;
  std::unique_ptr<Haken> _haken;
  std::unique_ptr<Lager> _lager;
  std::unique_ptr<Registrierung> _registrierung;
  std::unique_ptr<Listen> _listen;
  std::unique_ptr<Steuerung> _steuerung;

  // Counters for the control port.
  std::array<std::int64_t, kGrundZahl> _ablehnungen{};
  std::map<QString, std::pair<std::int64_t, std::int64_t>> _geraeusch;  // count, bytes
  std::int64_t _markenVergeben = 0;
  std::deque<json::Json> _anstoesse;  // newest last
  std::map<std::pair<QString, std::int64_t>, std::int64_t> _letzterAnstoss;

  struct Geplant {
    async::TimerHandle handle;
    bool fertig = false;
  };
  std::list<std::shared_ptr<Geplant>> _geplant;
};

}  // namespace kelto::relay
