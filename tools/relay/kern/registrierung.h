#pragma once

#include "anfrage.h"
#include "bremse.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
  Antwort registriereGeprueft(const Anfrage& a);

  struct Challenge {
    QByteArray nonce;
    std::int64_t ablauf;
    QString peer;  // the requesting peer's key: each peer has its own slots
  };

  const Optionen& _o;
  Speicher& _speicher;
  Bremsen& _bremsen;
  Log& _log;
  const Serverzeit& _zeit;
  std::function<void(const QString&, std::int64_t)> _vorratKnapp;
  std::map<std::pair<QString, std::int64_t>, std::deque<Challenge>> _challenges;
  std::size_t _challengeZahl = 0;
};

}  // namespace kelto::relay
