#pragma once

#include "anfrage.h"
#include "base/json.h"
#include "stoerung.h"

namespace kelto::relay {

class Kern;

// The control port for tests: state, fault rules, clock, line control. It never faces a peer.
class Steuerung {
 public:
  explicit Steuerung(Kern& kern);

  // The hooks the relay runs with: under test those of this port's fault rules, otherwise
  // hooks that do nothing.
  Haken& haken();

  Antwort route(const Anfrage& a);

 private:
  json::Json zustand();

  Kern& _kern;
  StoerHaken _stoerungen;
};

}  // namespace kelto::relay
