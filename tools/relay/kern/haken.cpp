// The hooks of the relay in service, and how an answer takes a hook's changes.
#include "haken.h"

namespace kelto::relay {

namespace {

// Hands back default-constructed results, whose defaults mean no change: -1 for the cut and first
// portion, 0 for times, empty optionals.
class OhneEingriff final : public Haken {
 public:
  AntwortEingriff antwort(AntwortOrt, const Merkmale&) override { return {}; }
  ChallengeEingriff challenge(const Merkmale&) override { return {}; }
  AnmeldeEingriff anmeldung(const Merkmale&) override { return {}; }
  std::optional<QString> nachricht(const Merkmale&) override { return std::nullopt; }
  AckEingriff ack(const Merkmale&) override { return {}; }
  ZustellEingriff zustellung(const Merkmale&) override { return {}; }
  std::optional<LeitungsEnde> leitungsEnde(const Merkmale&, Moment) override { return std::nullopt; }
  MarkenEingriff marke(const Merkmale&) override { return {}; }
};

}  // namespace

Haken& keinEingriff() {
  static OhneEingriff ohne;
  return ohne;
}

// Touches only the fields a hook has set. `statt` is not looked at, so the caller must deal with
// it first, as Kern::route does.
void AntwortEingriff::wendeAn(Antwort& a) const {
  if (verzoegerungMs > 0) a.verzoegerungMs = verzoegerungMs;
  // Only the sign counts: one byte goes or comes, and an empty body cannot be shortened.
  if (laengeAendern < 0 && !a.body.isEmpty()) a.body.chop(1);
  if (laengeAendern > 0) a.body.append('\0');
  if (abbrechenNach >= 0) a.abbrechenNach = abbrechenNach;
  if (ersterTeil >= 0) a.ersterTeil = ersterTeil;
  if (teil > 0) a.teil = teil;
  if (pauseMs > 0) a.pauseMs = pauseMs;
}

}  // namespace kelto::relay
