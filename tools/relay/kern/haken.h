#pragma once

#include "anfrage.h"
#include "base/json.h"
#include "grenzen.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

// The points at which tests may interfere with the protocol. Each hook says what to do instead
// of or on top of the normal course. The relay in service runs with hooks that do nothing
// (`keinEingriff`); under test the control port's fault rules answer them (stoerung.h), so
// protocol code never reads a rule.
namespace kelto::relay {

// What an event offers to the filters of fault rules.
struct Merkmale {
  std::optional<QString> adresse{};
  std::optional<std::int64_t> geraet{};
  std::optional<QString> von{};
  std::optional<QString> route{};
  std::optional<QString> kennung{};
};

// Where an HTTP answer is made.
enum class AntwortOrt { relay, ablegen, holen };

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
  // Whether it changes the route's own answer at all.
  bool aendert() const {
    return verzoegerungMs > 0 || laengeAendern != 0 || abbrechenNach >= 0 || ersterTeil >= 0 || teil > 0 || pauseMs > 0;
  }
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

// The moments at which a hook may end a line: after an ack was sent, after a delivery, after
// a receipt was taken.
enum class Moment { ack, zustellung, empfangen };

// How a line ends: closed with a code, or aborted without a close frame.
struct LeitungsEnde {
  bool abreissen = false;
  int code = grenzen::schluss::kStoerung;
  QString grund = QStringLiteral("Stoerung");
};

struct MarkenEingriff {
  bool weglassen = false;
  std::optional<QString> fehler;
  bool verfaelschen = false;
};

class Haken {
 public:
  virtual ~Haken() = default;

  virtual AntwortEingriff antwort(AntwortOrt ort, const Merkmale& m) = 0;
  virtual ChallengeEingriff challenge(const Merkmale& m) = 0;
  virtual AnmeldeEingriff anmeldung(const Merkmale& m) = 0;
  // A refusal reason for an accepted message.
  virtual std::optional<QString> nachricht(const Merkmale& m) = 0;
  virtual AckEingriff ack(const Merkmale& m) = 0;
  virtual ZustellEingriff zustellung(const Merkmale& m) = 0;
  virtual std::optional<LeitungsEnde> leitungsEnde(const Merkmale& m, Moment moment) = 0;
  virtual MarkenEingriff marke(const Merkmale& m) = 0;
};

// The hooks of the relay in service: nothing interferes.
Haken& keinEingriff();

}  // namespace kelto::relay
