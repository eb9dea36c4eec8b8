#pragma once

#include "anfrage.h"
#include "base/json.h"

namespace kelto::relay {

class Kern;
class Lager;
class Speicher;
class Stoerungen;

// The control port for tests: state, fault rules, clock, line control. It never faces a peer.
class Steuerung {
 public:
  Steuerung(Kern& kern, Speicher& speicher, Lager& lager, Stoerungen& stoerungen);

  Antwort route(const Anfrage& a);

 private:
  json::Json zustand();

  Kern& _kern;
  Speicher& _speicher;
  Lager& _lager;
  Stoerungen& _stoerungen;
};

}  // namespace kelto::relay
