#pragma once

#include "anfrage.h"
#include "base/async/clock.h"
#include "base/json.h"
#include "grund.h"
#include "haken.h"
#include "post.h"
#include "rahmenleser.h"
#include "speicher.h"

#include <QObject>
#include <QString>
#include <QTcpSocket>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kelto::relay {

class Bremse;
class Bremsen;
class Lager;
class Log;
class Planer;
class Serverzeit;
class Speicher;
class Tagesmenge;
struct Optionen;

// The WebSocket lines and the queues behind them: challenge and signed login, the client's
// frames, group commit and delivery, the grace period of devices a new list dropped, push
// nudges. Queued work refers to a line by its number, never by its address.
class Leitungen : public QObject {
  Q_OBJECT

 public:
  // What a line needs from the rest of the server.
  struct Teile {
    const Optionen& o;
    const Serverzeit& zeit;
    Planer& planer;
    Log& log;
    Speicher& speicher;
    Bremsen& bremsen;
    Tagesmenge& tagesmenge;
    Haken& haken;
    Lager& lager;
    Ablehnungen& ablehnungen;
  };

  explicit Leitungen(Teile teile);
  ~Leitungen() override;

  // Checks a WebSocket upgrade; nothing when it may become a line.
  std::optional<Antwort> pruefeUpgrade(const Anfrage& anfrage);
  // Takes over the socket of an accepted upgrade, answered already, and sends its challenge.
  void neueLeitung(std::unique_ptr<QTcpSocket> socket, const Anfrage& upgrade);
  // Counts lines that have not logged in; the limit reached, the ones idle longest are reset.
  void machePlatzVorAnmeldung();

  // A new list: its devices hear of it, those it dropped leave after the grace period.
  void neueListe(const QString& adresse, std::int64_t epoche, const std::vector<std::int64_t>& fallen);
  // A frame to every logged-in line of an address.
  void anAlle(const QString& adresse, const json::Json& rahmen);
  // Tells a device that its pre-key stock runs low, now or after its next login.
  void vorratKnapp(const QString& adresse, std::int64_t geraet);

  // Commits the pending batch now (also done on the next turn of the event loop), then
  // acknowledges and delivers what it held. Unless `alles`, each peer's share is capped and
  // the rest is planned for the next turn (Post::schreibe).
  void schreibeStapel(bool alles = true);
  // Periodic work: the store dropped old entries (`schlangenGekuerzt`; what they held in `weg`),
  // old nudges go.
  void fege(bool schlangenGekuerzt, const std::vector<Speicher::Absender>& weg);
  // A device that never logged in was dropped: its queue goes.
  void ungenutztWeg(const QString& adresse, std::int64_t geraet);
  // Closes every line with 1001 and commits what is pending.
  void beende();
  // Closes every line and drops every state (a relay that lost its data).
  void vergiss();
  // Aborts lines whose output did not drain, or whose close was not completed, in time (also
  // when the clock was moved).
  void pruefeFristen();

  // For the control port. Lines to end: all, or those whose address and device equal the
  // given values.
  struct Trennung {
    std::optional<json::Json> adresse{};
    std::optional<json::Json> geraet{};
    int code = grenzen::schluss::kNormal;
    QString grund{};
    bool abreissen = false;
  };
  std::size_t trenne(const Trennung& t);
  // A raw text frame to a logged-in line; false without one.
  bool sendeRoh(const QString& adresse, std::int64_t geraet, const QString& text);
  // Whether queue entry q is out on the device's line, unconfirmed.
  bool unterwegs(const QString& adresse, std::int64_t geraet, std::int64_t q) const;
  // Bytes a device's logged-in line has sent that wait to leave, encrypted or not.
  qint64 ungeschrieben(const QString& adresse, std::int64_t geraet) const;
  // Lines that read nothing more until their output leaves.
  std::size_t gestaute() const;
  // Lines that read nothing more until their budget of bytes refilled.
  std::size_t gedrosselte() const;
  // Push nudges sent, oldest first.
  json::Json anstoesse() const;
  // The counters of tokens and noise, added to `z`.
  void zaehler(json::Json& z) const;
  std::size_t anzahl() const { return _leitungen.size(); }
  std::size_t angemeldete() const { return _angemeldet.size(); }

  // For fuzzing: one text frame on a line without a socket, logged in as (adresse, geraet) or
  // still waiting for its login answer. The line is gone afterwards.
  void rahmenOhneSocket(const QString& adresse, std::int64_t geraet, bool angemeldet, const QString& text);

 private:
  struct Leitung;
  struct Nachlauf;
  using Geraet = std::pair<QString, std::int64_t>;

  // Frames of a line.
  // A text message, as UTF-8.
  void rahmen(Leitung* l, const QByteArray& text);
  void anmeldung(Leitung* l, const json::Json& wert);
  enum class Anmeldepruefung { abgelehnt, nichtGelistet, gilt };
  Anmeldepruefung pruefeAnmeldung(Leitung* l, const json::Json& wert);
  void nachricht(Leitung* l, const json::Json& wert, const std::optional<QString>& id);
  void empfangen(Leitung* l, const json::Json& wert);
  void blobMarke(Leitung* l, const json::Json& wert);
  void pushEndpunkt(Leitung* l, const json::Json& wert);
  void geraeusch(Leitung* l, const json::Json& wert);
  void fehlerRahmen(Leitung* l, Grund grund, const std::optional<QString>& id, bool zaehlt,
                    const char* idSchluessel = "id", const QString& zusatz = {});

  // Sending and ending.
  void sende(Leitung* l, const json::Json& rahmen);
  // A text message, as UTF-8.
  void sendeText(Leitung* l, const QByteArray& rahmen);
  void schliesse(Leitung* l, int code, const QString& grund);
  // Closes, or aborts without a close frame.
  void beende(Leitung* l, const LeitungsEnde& ende);
  void leitungZu(Leitung* l, bool sofort = false);
  // Output bounds: stops reading a line whose output passed its bound, reads again once it
  // drained, and aborts lines past their drain or close limit.
  void pruefeAusgabe(Leitung* l);
  void abfluss(Leitung* l);
  // abfluss() on the next turn of the loop, once the output fell far enough: a report of written
  // bytes comes from inside the socket's write.
  void planeAbfluss(std::uint64_t nummer);
  // Runs `tu` on the line on the next turn of the loop while it is open, once however often it is
  // asked for until then (`geplant` tells).
  void naechsteRunde(Leitung* l, bool Leitung::*geplant, void (Leitungen::*tu)(Leitung*));
  // Reads the line again unless its output or its budget of bytes still holds it back.
  void liesWeiter(Leitung* l);
  // Reads what arrived on the line's socket and handles its frames in order, unless its output
  // or its budgets hold it back.
  void lies(std::uint64_t nummer);
  // The key of the share of a turn a line's reads are charged to: its peer, or the line alone.
  static QString leseAnteil(const Leitung* l);
  // The bytes the line may read now within its share of the turn (in `stueck`); false when the
  // share is spent, and the line reads on in the next turn.
  bool nimmLeseAnteil(Leitung* l, qint64& stueck);
  // A new turn: fresh shares, and the lines held back read on in their order.
  void naechsteLeserunde();
  void gelesen(Leitung* l, const Rahmenleser::Nachricht& n);
  // Charges what one read took: every frame and byte; an unfinished message is timed and what
  // fragmented messages announced is summed per peer. False when the line was closed for it.
  bool miss(Leitung* l, const Rahmenstrom::Gelesen& g);
  // Closes a line whose message stayed unfinished past its limit; checks it again later otherwise.
  void pruefeStueckeln(std::uint64_t nummer);
  bool stueckelnVorbei(const Leitung* l) const;
  // Closes a line past that limit: within a fragmented message as one that broke a limit.
  void schliesseUnfertig(Leitung* l);
  // Charges `bytes` and `rahmen` to the line's budgets and stops reading the line while they are
  // spent; reading resumes once they refilled on the server's clock. A line that would wait too
  // long is closed; false then.
  bool drossele(Leitung* l, std::int64_t bytes, std::int64_t rahmen);
  // The microseconds until every budget of the line (or only its frame budget) holds tokens again.
  std::int64_t budgetWartet(const Leitung* l, bool nurRahmen = false) const;
  // Closes a line that broke a limit; its peer waits before it opens another.
  void schliesseStrafe(Leitung* l, const QString& grund);
  // Its peer waits kStrafe before it opens another line.
  void strafe(const Leitung* l);
  void planeLesen(std::uint64_t nummer, std::int64_t warteMikros);
  void budgetWieder(std::uint64_t nummer);
  void reisseAb(Leitung* l);
  // The connection of a closed line once its socket closed: its output is followed
  // by our end of the stream, and the peer's further input is read only as far as needed to
  // notice the peer's end. It goes then, or with a reset when its grace ended.
  void laufeNach(const Leitung& l, int eigener);
  void liesNach(std::uint64_t nummer);
  void endeNachlauf(std::uint64_t nummer);
  // Ends the line when a fault hook says so at this moment.
  bool beendeBei(Leitung* l, const Merkmale& m, Moment moment);
  void pinge(std::uint64_t nummer);
  // Closes the line when its login did not come by `anmeldenBis` on the server's clock; checked
  // after `warten` and again until then.
  void planeAnmeldeFrist(Leitung* l, std::chrono::milliseconds warten);

  // Finding lines. The live line of that number; none once it ended.
  Leitung* leitung(std::uint64_t nummer) const;
  // The same, while it is still open.
  Leitung* offen(std::uint64_t nummer) const;
  Leitung* angemeldet(const QString& adresse, std::int64_t geraet) const;
  std::vector<std::uint64_t> nummern() const;

  // Queues and delivery.
  void planeStapel();
  // A commit for confirmed deliveries when no message waits: after kQuittungenSpaetestens,
  // unless a batch takes them first.
  void planeQuittungen();
  // The planned commit of batch `nummer`, unless it was written in between.
  void stapelFaellig(std::uint64_t nummer);
  void quittiereGeschrieben(const Post::Nachricht& n);
  void liefereAn(const QString& adresse, std::int64_t geraet);
  void liefere(Leitung* l);
  // Hands what the line has sent to the kernel now, instead of on the next turn of the loop; within
  // a signal of the line's own socket on the next turn. The write may end the line.
  void gibAb(Leitung* l);
  // Sends these entries; false when the line takes no more now.
  bool liefere(Leitung* l, const std::vector<Speicher::Eintrag>& stapel);
  void gibUmordnungFrei(Leitung* l);
  void stosseAn(const QString& adresse, std::int64_t geraet);

  // The grace period of dropped devices.
  bool inSchonfrist(const QString& adresse, std::int64_t geraet) const;
  void nachSchonfrist(const QString& adresse, std::int64_t geraet, std::int64_t epoche);

  Teile _t;
  Bremse& _nachrichten;
  Bremse& _geraeuschBremse;
  Bremse& _marken;
  Bremse& _fehlversuche;
  Bremse& _nachrichtenBytes;
  Bremse& _leitungRahmen;
  Post _post;
  bool _stapelGeplant = false;
  std::uint64_t _stapelNummer = 0;
  // The plan of planeQuittungen; a batch written in between cancels it.
  async::TimerHandle _quittungenPlan;

  std::map<std::uint64_t, std::unique_ptr<Leitung>> _leitungen;
  std::map<Geraet, std::uint64_t> _angemeldet;
  std::map<std::uint64_t, std::unique_ptr<Nachlauf>> _nachlaeufe;  // by the number of their line
  std::uint64_t _leitungsNummer = 0;
  std::uint64_t _imSignal = 0;  // the line whose socket reports what it read, 0: none
  std::uint64_t _umordnungen = 0;
  std::map<Geraet, std::int64_t> _schonfrist;       // the epoch of the list that dropped it
  std::map<QString, std::int64_t> _unfertigJePeer;  // bytes announced by unfinished messages
  // Bytes read in this turn of the loop by share (leseAnteil), the lines held back for the next
  // turn in their order; how often one was held back, and the most one share took in a turn.
  std::map<QString, std::int64_t> _rundeGelesen;
  std::deque<std::uint64_t> _vertagt;
  bool _leserundeGeplant = false;
  std::int64_t _vertagungen = 0;
  std::int64_t _rundeGelesenMax = 0;

  // Counters for the control port.
  std::map<QString, std::pair<std::int64_t, std::int64_t>> _geraeusch;  // count, bytes
  std::int64_t _markenVergeben = 0;
  std::deque<json::Json> _anstoesse;  // newest last
  std::map<Geraet, std::int64_t> _letzterAnstoss;
};

}  // namespace kelto::relay
