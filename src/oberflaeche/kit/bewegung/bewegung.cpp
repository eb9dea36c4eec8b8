/*
 * Drives animations from one shared timer and a clock that can be set by hand. A running Steuerung
 * is counted as a listener of the Taktgeber, whose timer runs only while that count is above zero
 * and manual mode is off. Each takt makes it recompute its value from the time passed since its
 * start, so a late or lost frame costs smoothness but not duration. The emitted value is linear in
 * time; no curve is applied to it here.
 */
#include "oberflaeche/kit/bewegung/bewegung.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace kelto {

namespace bewegung {
namespace {
bool gAus = false;
}  // namespace

bool aus() { return gAus; }
void setzeAus(bool aus) { gAus = aus; }

double easeOutCubic(double t) { return 1.0 - std::pow(1.0 - t, 3); }
double easeInCubic(double t) { return t * t * t; }

double easeInOut(double t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  const auto bezier = [](double a, double b, double s) {
    const double u = 1 - s;
    return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
  };
  // x(s) rises monotonically: halve the interval until it finds t.
  double lo = 0, hi = 1, s = t;
  for (int i = 0; i < 40; ++i) {
    s = (lo + hi) / 2;
    if (bezier(0.42, 0.58, s) < t) {
      lo = s;
    } else {
      hi = s;
    }
  }
  // s now solves x(s) = t to within about 2^-40, and the same parameter gives the height. For t =
  // 0.5, s is 0.5 and the result 0.375 + 0.125 = 0.5.
  return bezier(0.0, 1.0, s);
}

}  // namespace bewegung

namespace uhr {
namespace {
std::optional<std::int64_t> gManuell;
}  // namespace

std::int64_t jetztMs() { return gManuell ? *gManuell : QDateTime::currentMSecsSinceEpoch(); }
void setzeManuell(std::optional<std::int64_t> ms) { gManuell = ms; }
void vor(std::int64_t ms) {
  if (gManuell) *gManuell += ms;
}
}  // namespace uhr

Taktgeber& Taktgeber::instanz() {
  static Taktgeber* t = new Taktgeber;  // lives as long as the program
  return *t;
}

Taktgeber::Taktgeber() {
  _zeitgeber.setInterval(16);
  _zeitgeber.setTimerType(Qt::PreciseTimer);
  connect(&_zeitgeber, &QTimer::timeout, this, &Taktgeber::takt);
}

void Taktgeber::setzeManuell(bool manuell) {
  _manuell = manuell;
  if (manuell) {
    _zeitgeber.stop();
  } else if (_hoerer > 0) {
    // Listeners may have registered while manual mode held the timer off; they get their frames
    // from here on.
    _zeitgeber.start();
  }
}

void Taktgeber::anmelden() {
  if (++_hoerer == 1 && !_manuell) _zeitgeber.start();
}

void Taktgeber::abmelden() {
  if (--_hoerer == 0) _zeitgeber.stop();
}

Steuerung::Steuerung(std::int64_t dauerMs, QObject* eltern) : QObject(eltern), _dauer(dauerMs) {}

Steuerung::~Steuerung() {
  // Qt drops the signal connection by itself, but not the listener count, which would keep the
  // timer running.
  if (_laeuft) Taktgeber::instanz().abmelden();
}

void Steuerung::starte() {
  _start = uhr::jetztMs();
  // A restart during a run only moves the start time. Registering twice would leave the count too
  // high, since stop() signs off once.
  if (!_laeuft) {
    _laeuft = true;
    Taktgeber::instanz().anmelden();
    connect(&Taktgeber::instanz(), &Taktgeber::takt, this, &Steuerung::schritt, Qt::UniqueConnection);
  }
}

void Steuerung::vorwaerts(double von) {
  _wiederholt = false;
  _von = std::clamp(von, 0.0, 1.0);
  _nach = 1;
  _laufDauer = _dauer;
  _wert = _von;
  starte();
  Q_EMIT wertGeaendert(_wert);
}

void Steuerung::zurueck(std::int64_t ms) {
  _wiederholt = false;
  // Starting from the current value avoids a jump when a run is reversed halfway. The way back
  // takes the full `ms` however short it is.
  _von = _wert;
  _nach = 0;
  _laufDauer = ms;
  starte();
}

void Steuerung::wiederhole() {
  _wiederholt = true;
  _von = 0;
  _nach = 1;
  _laufDauer = _dauer;
  starte();
}

void Steuerung::stop() {
  if (!_laeuft) return;
  _laeuft = false;
  disconnect(&Taktgeber::instanz(), &Taktgeber::takt, this, &Steuerung::schritt);
  Taktgeber::instanz().abmelden();
}

void Steuerung::schritt() {
  const std::int64_t vergangen = uhr::jetztMs() - _start;
  if (_wiederholt) {
    const std::int64_t periode = std::max<std::int64_t>(1, _laufDauer);
    // The value climbs for one period and falls for the next. With a period of 1000 and 1500 ms
    // passed, the phase is 1500 and the value 2.0 - 1.5 = 0.5, falling.
    const std::int64_t phase = vergangen % (2 * periode);
    _wert = phase < periode ? static_cast<double>(phase) / static_cast<double>(periode)
                            : 2.0 - static_cast<double>(phase) / static_cast<double>(periode);
    Q_EMIT wertGeaendert(_wert);
    return;
  }
  const double t =
      _laufDauer <= 0 ? 1.0 : std::min(1.0, static_cast<double>(vergangen) / static_cast<double>(_laufDauer));
  _wert = _von + (_nach - _von) * t;
  if (t >= 1.0) {
    _wert = _nach;
    // Stopping before the signals lets a slot on fertig() start a new run that is not cancelled
    // afterwards.
    stop();
    Q_EMIT wertGeaendert(_wert);
    Q_EMIT fertig();
    return;
  }
  Q_EMIT wertGeaendert(_wert);
}

}  // namespace kelto
