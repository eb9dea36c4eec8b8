#pragma once

#include "base/json.h"
#include "haken.h"

#include <QString>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <variant>
#include <vector>

// Fault rules for tests, set on the control port, and the hooks that answer from them.
namespace kelto::relay {

// One fault rule of the control port: at `ort`, do `art`, `mal` times (0: always) after `nach`
// matching events passed.
struct Regel {
  std::int64_t id = 0;
  QString ort;
  QString art;
  json::Json filter = json::Json::object();
  std::int64_t mal = 1;
  std::int64_t nach = 0;
  json::Json wert;
  std::int64_t treffer = 0;
  std::int64_t gesehen = 0;

  json::Json alsJson() const;
};

class Stoerungen {
 public:
  // Reads a rule; a detail text for a malformed one.
  static std::variant<Regel, QString> lies(const json::Json& wert);

  std::int64_t fuegeHinzu(Regel regel);
  bool entferne(std::int64_t id);
  void leere() {
    _regeln.clear();
    _zufall.reset();
  }
  // Seeded random faults: each named "ort.art" fires with its probability.
  void setzeZufall(std::uint64_t saat, std::map<QString, double> raten);

  // The first rule at `ort` whose filter matches and that fires now, counted; or, failing that,
  // a random fault of that place.
  // `arten`, when given, limits the rules to these kinds (one place, two moments).
  // `bei`, when given, takes only rules whose value names that moment ({"bei": ...}).
  std::optional<Regel> pruefe(const QString& ort, const Merkmale& m, std::initializer_list<const char*> arten = {},
                              const char* bei = nullptr);
  json::Json alsJson() const;
  std::int64_t trefferGesamt() const { return _trefferGesamt; }

 private:
  std::vector<Regel> _regeln;
  std::int64_t _naechsteId = 1;
  std::int64_t _trefferGesamt = 0;
  struct Zufall {
    std::mt19937_64 rng;
    std::map<QString, double> raten;
  };
  std::optional<Zufall> _zufall;
};

// The hooks of a relay under test: what its fault rules say at each point.
class StoerHaken final : public Haken {
 public:
  Stoerungen& regeln() { return _regeln; }

  AntwortEingriff antwort(AntwortOrt ort, const Merkmale& m) override;
  ChallengeEingriff challenge(const Merkmale& m) override;
  AnmeldeEingriff anmeldung(const Merkmale& m) override;
  std::optional<QString> nachricht(const Merkmale& m) override;
  AckEingriff ack(const Merkmale& m) override;
  ZustellEingriff zustellung(const Merkmale& m) override;
  std::optional<LeitungsEnde> leitungsEnde(const Merkmale& m, Moment moment) override;
  MarkenEingriff marke(const Merkmale& m) override;

 private:
  Stoerungen _regeln;
};

}  // namespace kelto::relay
