#pragma once

#include "anfrage.h"
#include "bremse.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

namespace kelto::relay {

class Log;
class Serverzeit;
class Speicher;
struct Optionen;

// Device lists and join requests: the signed list of an address, the devices it drops, and the
// requests of new devices waiting to be listed.
class Listen {
 public:
  // What the lines learn of it: a new list with its epoch and the registered devices it dropped,
  // and a new join request for an address.
  struct Folgen {
    std::function<void(const QString& adresse, std::int64_t epoche, const std::vector<std::int64_t>& fallen)> neueListe;
    std::function<void(const QString& adresse)> neuerBeitritt;
  };

  Listen(const Optionen& o, Speicher& speicher, Bremsen& bremsen, Log& log, const Serverzeit& zeit, Folgen folgen);

  Antwort hole(const QString& adresse);
  Antwort setze(const Anfrage& a);
  Antwort holeBeitritte(const QString& adresse);
  Antwort beitritt(const Anfrage& a);

 private:
  const Optionen& _o;
  Speicher& _speicher;
  Bremsen& _bremsen;
  Log& _log;
  const Serverzeit& _zeit;
  Folgen _folgen;
};

}  // namespace kelto::relay
