#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <optional>

// Time and motion of the interface: one clock and one frame source for every animation,
// both replaceable by tests (a manual clock, frames on demand), and the reduced-motion
// switch.
namespace kelto {

namespace bewegung {

// The platform asks for reduced motion. Linux reports none; tests and the host set it.
bool aus();
void setzeAus(bool aus);

// Curves over 0..1.
double easeOutCubic(double t);
double easeInCubic(double t);
// The cubic Bézier with control points (0.42, 0) and (0.58, 1).
double easeInOut(double t);

}  // namespace bewegung

// Milliseconds since the epoch; a manual clock moves only when told.
namespace uhr {
std::int64_t jetztMs();
void setzeManuell(std::optional<std::int64_t> ms);
void vor(std::int64_t ms);
}  // namespace uhr

// Emits one tick per display frame while anyone listens. With manual frames the timer
// stays off and tests call tick().
class Taktgeber : public QObject {
  Q_OBJECT
 public:
  static Taktgeber& instanz();
  void setzeManuell(bool manuell);
  void tick() { Q_EMIT takt(); }
  void anmelden();
  void abmelden();

 Q_SIGNALS:
  void takt();

 private:
  Taktgeber();
  QTimer _zeitgeber;
  int _hoerer = 0;
  bool _manuell = false;
};

// An animation controller: a value from 0 to 1 over a duration, read from the clock on
// every frame. Repeating controllers run forth and back.
class Steuerung : public QObject {
  Q_OBJECT
 public:
  explicit Steuerung(std::int64_t dauerMs, QObject* eltern = nullptr);
  ~Steuerung() override;

  double wert() const { return _wert; }
  bool laeuft() const { return _laeuft; }
  void setzeDauer(std::int64_t ms) { _dauer = ms; }
  std::int64_t dauer() const { return _dauer; }

  // Runs from `von` to 1.
  void vorwaerts(double von = 0.0);
  // Runs to 0 from the current value, over `ms`.
  void zurueck(std::int64_t ms);
  // Forth and back without end.
  void wiederhole();
  // Stops where it is, without completing.
  void stop();

 Q_SIGNALS:
  void wertGeaendert(double wert);
  void fertig();

 private:
  void schritt();
  void starte();

  std::int64_t _dauer;
  std::int64_t _start = 0;
  std::int64_t _laufDauer = 0;
  double _von = 0;
  double _nach = 1;
  double _wert = 0;
  bool _laeuft = false;
  bool _wiederholt = false;
};

}  // namespace kelto
