#pragma once

#include "anfrage.h"
#include "base/json.h"
#include "stoerung.h"

#include <QString>

#include <cstddef>
#include <optional>

// The points at which tests may interfere with the protocol. Each hook says what to do instead
// of or on top of the normal course; the production hooks say "nothing". The control port's
// fault rules implement them (`StoerHaken`), so protocol code never reads a rule.
namespace kelto::relay {

// An HTTP answer (relay routes, storing and fetching pieces): another answer, or the route's
// own answer late, cut short or in portions.
struct AntwortEingriff {
  std::optional<Antwort> statt;
  int verzoegerungMs = 0;
  int laengeAendern = 0;  // -1: one byte fewer; +1: one extra byte
  qsizetype abbrechenNach = -1;
  qsizetype ersterTeil = -1;
  qsizetype teil = 0;
  int pauseMs = 0;

  // Applies delay, length change, cut and portions to the route's own answer.
  void wendeAn(Antwort& a) const;
};

// The challenge of a new line.
struct ChallengeEingriff {
  bool schweigen = false;                          // send none
  std::optional<int> nonceLaenge;                  // a nonce of another length
  std::optional<std::optional<json::Json>> namen;  // other names; an empty inner value: no key
};

// The answer to a valid login.
struct AnmeldeEingriff {
  std::optional<int> schliessen;  // close with this code instead
  bool ablehnen = false;          // ok:false
  bool okAlsText = false;         // "ok": "true"
  std::optional<QString> neueste;
};

struct AckEingriff {
  bool weglassen = false;
  std::optional<int> verzoegerungMs;
};

struct ZustellEingriff {
  enum class Art { normal, doppelt, zurueckhalten, verzoegern, umordnen };
  Art art = Art::normal;
  int verzoegerungMs = 0;
  std::size_t anzahl = 2;  // deliveries gathered before reordering
  bool innerhalb = false;  // reordering also within one sender
};

struct LeitungsEnde {
  bool abreissen = false;  // abort the connection without a close frame
  int code = 1011;
};

struct MarkenEingriff {
  bool weglassen = false;
  std::optional<QString> fehler;
  bool verfaelschen = false;
};

class Haken {
 public:
  virtual ~Haken() = default;

  virtual AntwortEingriff http(const Merkmale&) { return {}; }
  virtual AntwortEingriff ablegen(const Merkmale&) { return {}; }
  virtual AntwortEingriff holen(const Merkmale&) { return {}; }
  virtual ChallengeEingriff challenge(const Merkmale&) { return {}; }
  virtual AnmeldeEingriff anmeldung(const Merkmale&) { return {}; }
  // A refusal reason for an accepted message.
  virtual std::optional<QString> nachricht(const Merkmale&) { return std::nullopt; }
  virtual AckEingriff ack(const Merkmale&) { return {}; }
  virtual ZustellEingriff zustellung(const Merkmale&) { return {}; }
  // Ends a line at a moment: "ack", "zustellung" or "empfangen".
  virtual std::optional<LeitungsEnde> leitungsEnde(const Merkmale&, const char*) { return std::nullopt; }
  virtual MarkenEingriff marke(const Merkmale&) { return {}; }
};

// The hooks of a relay under test: the fault rules of the control port.
class StoerHaken final : public Haken {
 public:
  explicit StoerHaken(Stoerungen& regeln) : _regeln(regeln) {}

  AntwortEingriff http(const Merkmale& m) override;
  AntwortEingriff ablegen(const Merkmale& m) override;
  AntwortEingriff holen(const Merkmale& m) override;
  ChallengeEingriff challenge(const Merkmale& m) override;
  AnmeldeEingriff anmeldung(const Merkmale& m) override;
  std::optional<QString> nachricht(const Merkmale& m) override;
  AckEingriff ack(const Merkmale& m) override;
  ZustellEingriff zustellung(const Merkmale& m) override;
  std::optional<LeitungsEnde> leitungsEnde(const Merkmale& m, const char* moment) override;
  MarkenEingriff marke(const Merkmale& m) override;

 private:
  AntwortEingriff antwort(const char* ort, const Merkmale& m);

  Stoerungen& _regeln;
};

}  // namespace kelto::relay
