#pragma once

#include "anfrage.h"
#include "base/crypto.h"
#include "bremse.h"
#include "core/wire/prekey_bundle.h"
#include "grund.h"
#include "signal/curve.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kelto::relay {

class Log;
class Serverzeit;
class Speicher;
struct Optionen;

// Registrations: their challenges, the signed registration with the pre-key stock it adds,
// and the bundles handed out from that stock.
class Registrierung {
 public:
  // `vorratKnapp` is told of a device whose stock fell below its thresholds.
  Registrierung(const Optionen& o, Speicher& speicher, Bremsen& bremsen, Log& log, const Serverzeit& zeit,
                std::function<void(const QString&, std::int64_t)> vorratKnapp);
  // Registrations under way are dropped unanswered; the one on the worker is given up.
  ~Registrierung();

  // What a registration verified in steps answers, and why it was refused.
  using Fertig = std::function<void(Antwort, std::optional<Grund>)>;

  Antwort challenge(const Anfrage& a);
  // Verifies every signature at once.
  Antwort registriere(const Anfrage& a);
  // Checks the request's budgets, size and media type now, refusing it with an Ablehnung, then
  // parses it, reads its keys and verifies their signatures on the worker thread, and checks it
  // against the stored state a signature on each turn of the event loop, so that other peers are
  // served in between; `fertig` gets the answer on a later turn.
  void registriere(const Anfrage& a, Fertig fertig);
  Antwort buendel(const QString& adresse, const Anfrage& a);
  Antwort nurGeraete(const QString& adresse);

  // The worker thread that reads and verifies registrations.
  QThreadPool& arbeiter() { return _arbeiter; }
  // Drops expired challenges.
  void fege();
  // Drops every challenge (a relay that lost its data).
  void vergiss();

 private:
  struct Challenge {
    QByteArray nonce;
    std::int64_t ablauf;
    QString peer;  // the requesting peer's key: each peer has its own slots
  };
  // A signature of the identity over `ueber` that is still to be verified, and the field it
  // came in.
  struct Offen {
    QByteArray ueber;
    QByteArray signatur;
    QString feld;
  };
  // A registration request read and checked on its own: the bundle with its keys, the
  // signatures of its keys still to verify, and the proofs that still need the stored state.
  struct Gelesen {
    RelayPreKeyBundle bundle;
    std::optional<signalproto::xeddsa::VerifyingKey> identitaet;
    QByteArray signatur;
    std::optional<QString> relay;
    std::optional<QByteArray> geraeteSignatur;
    std::optional<QByteArray> spkGeraeteSig;
    std::vector<Offen> offen;
  };
  // What a registration on its way does next: parse the request, read its one-time EC keys,
  // then the Kyber keys, verify the key signatures, write and hash the canonical bytes (these on
  // the worker thread, a part at a time); verify ahead the proofs against the stored state as it
  // stands, a part on each turn; then, on a turn of their own, the proofs against the stored state
  // as it then is, and the store.
  enum class Phase { json, ecSchluessel, kyberSchluessel, signaturen, hash, vorab, abschluss };
  // A signature verified ahead: by the identity (no key) or by a device key.
  struct Vorab {
    QByteArray schluessel;
    QByteArray ueber;
    QByteArray signatur;
    bool gilt;
  };
  struct Vorgang {
    std::unique_ptr<json::Stueckleser> leser;  // the request being parsed
    json::Json body;                           // the request, parsed; its key lists are read from it in steps
    Gelesen g;
    std::optional<QString> peer;
    QString host;
    Phase phase = Phase::json;
    std::size_t gelesen = 0;                     // entries of the key list being read
    std::set<std::int64_t> ids;                  // their key ids
    std::exception_ptr fehler;                   // the worker's refusal
    std::unique_ptr<KanonischeTeile> kanonisch;  // the bundle's canonical bytes, being hashed
    std::unique_ptr<crypto::Sha256Hasher> hasher;
    QByteArray hash;  // SHA-256 of the canonical bytes
    std::vector<Vorab> vorab;
    Fertig fertig;
    std::int64_t kosten = 0;  // what it counts toward the bound of registrations under way
  };

  // Checks the request's size and media type; failed attempts cost the asking peer, and every
  // attempt the peer's budget of registrations.
  Vorgang beginne(const Anfrage& a);
  // The next part of the work before the store (first the refusal the worker found, if it found
  // one); true once it is all done (then nothing was done).
  bool arbeite(Vorgang& v);
  // Reads up to `hoechstens` more entries of the one-time key list of the phase.
  static void liesEinmalEc(Vorgang& v, std::size_t hoechstens);
  static void liesEinmalKyber(Vorgang& v, std::size_t hoechstens);
  // A part of the work that the request alone decides (parse it, read its keys, verify their
  // signatures, hash its canonical bytes); touches nothing else, so that the worker thread can do
  // it. Stops early once `aufgeben` is set.
  static void arbeiteAllein(Vorgang& v, const std::atomic<bool>* aufgeben);
  // Hands registration `nummer` to the worker thread for that work; it takes its turns on the loop
  // once the worker is done.
  void gibAb(std::uint64_t nummer, Vorgang& v);
  // Verifies the next signature that the proofs against the stored state as it stands would
  // verify; true once there is none left.
  bool pruefeVorab(Vorgang& v);
  // The signature as verified ahead, if it was.
  static const Vorab* vorab(const Vorgang& v, const QByteArray& schluessel, const QByteArray& ueber,
                            const QByteArray& signatur);
  // Whether the signature verifies, verified ahead or now: with the identity when `schluessel`
  // is empty, else with that device key.
  static bool gilt(const Vorgang& v, const QByteArray& schluessel, const QByteArray& ueber, const QByteArray& signatur);
  // The proofs against the stored state, then the store.
  Antwort schliesseAb(const Vorgang& v);
  // Counts a failed attempt against the peer and passes the refusal on.
  template <typename F>
  auto zaehlend(const std::optional<QString>& peer, F&& f) -> decltype(f());
  // One step of the registration whose turn it is, which then waits behind the others: all
  // registrations together take one step on each turn of the event loop.
  void schritt();
  void plane();
  // The members of the request and of its bundle before the one-time EC keys; the key lists
  // are sized.
  static void liesKopf(Vorgang& v);
  // The last-resort Kyber key, read when the EC keys are.
  static void liesLetzteRettung(Vorgang& v);
  // The outstanding nonces of a device that a registration's signature is tried with, in the
  // order tried: the asking peer's first, each newest first. Expired ones are left out.
  std::vector<std::size_t> kandidaten(const std::deque<Challenge>& offen, const QString& slot) const;
  // Uses up the outstanding nonce of the device with which the signature verifies; returns
  // the bytes it signed. `v.hash` is that of the bundle's canonical bytes.
  QByteArray loeseChallenge(const Vorgang& v, const QString& adresse, std::int64_t geraet, const QString& slot);
  // With lists on: the listed key of the device, once both its co-signatures verify.
  std::optional<QByteArray> pruefeGelistet(const Vorgang& v, const QString& adresse, std::int64_t geraet,
                                           const QByteArray& signiert);
  void verwirfAbgelaufene(std::deque<Challenge>& liste);
  void zaehleAb(const Challenge& c);

  const Optionen& _o;
  Speicher& _speicher;
  Bremsen& _bremsen;
  Log& _log;
  const Serverzeit& _zeit;
  std::function<void(const QString&, std::int64_t)> _vorratKnapp;
  std::map<std::pair<QString, std::int64_t>, std::deque<Challenge>> _challenges;
  std::size_t _challengeZahl = 0;
  std::map<QString, std::size_t> _jePeer;  // outstanding challenges by asking peer
  // Registrations being verified in steps, by number, and the order of their turns; the next
  // step is a queued call on `_schritte`, so none outlives this object.
  std::map<std::uint64_t, Vorgang> _vorgaenge;
  // What the registrations under way hold (grenzen::kRegistrierungAufwand times their bodies), in
  // all and by peer.
  // New devices registered per peer in a rolling day.
  Tagesmenge _neueJePeer;
  std::int64_t _unterwegs = 0;
  std::map<QString, std::int64_t> _unterwegsJePeer;
  void gibFrei(const Vorgang& v);
  std::deque<std::uint64_t> _reihe;
  bool _geplant = false;
  std::uint64_t _vorgangNummer = 0;
  QObject _schritte;
  // The worker, and the flag that makes a registration under way on it give up.
  QThreadPool _arbeiter;
  std::atomic<bool> _aufgeben{false};
};

}  // namespace kelto::relay
