#pragma once

#include "anfrage.h"
#include "bremse.h"
#include "core/wire/prekey_bundle.h"
#include "signal/curve.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>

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

  Antwort challenge(const Anfrage& a);
  Antwort registriere(const Anfrage& a);
  Antwort buendel(const QString& adresse, const Anfrage& a);
  Antwort nurGeraete(const QString& adresse);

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
  // A registration request read and checked on its own: the bundle with its keys and their
  // signatures, and the proofs that still need the stored state.
  struct Gelesen {
    RelayPreKeyBundle bundle;
    std::optional<signalproto::PublicKey> identitaet;
    QByteArray signatur;
    std::optional<QString> relay;
    std::optional<QByteArray> geraeteSignatur;
    std::optional<QByteArray> spkGeraeteSig;
  };

  Antwort registriereGeprueft(const Anfrage& a);
  static Gelesen lies(const json::Json& body);
  // Uses up the outstanding nonce of the device with which the signature verifies; returns
  // the bytes it signed.
  QByteArray loeseChallenge(const Gelesen& g, const QString& adresse, std::int64_t geraet, const QString& slot);
  // With lists on: the listed key of the device, once both its co-signatures verify.
  std::optional<QByteArray> pruefeGelistet(const Gelesen& g, const QString& adresse, std::int64_t geraet,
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
};

}  // namespace kelto::relay
