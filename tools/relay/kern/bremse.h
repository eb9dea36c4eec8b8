#pragma once

#include <QString>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>

namespace kelto::relay {

// A rate and a burst: `rate` tokens per second refill a bucket of `burst`.
struct Rate {
  double rate = 0;
  double burst = 0;

  // "RATE/BURST", RATE a decimal number of tokens per second.
  static std::optional<Rate> lies(const QString& text);
};

// Token buckets by key, kept in memory. Time comes from the caller (the server's clock).
class Bremse {
 public:
  Bremse() = default;
  Bremse(Rate rate, bool aus) : _rate(rate), _aus(aus) {}

  // Takes one token for `schluessel`; false when the bucket is empty.
  bool nimm(const QString& schluessel, std::int64_t jetztMikros) {
    if (_aus) return true;
    Eimer& e = _eimer.try_emplace(schluessel, Eimer{_rate.burst, jetztMikros}).first->second;
    const double vergangen = static_cast<double>(jetztMikros - e.zuletzt) / 1e6;
    if (vergangen > 0) {
      e.marken = std::min(_rate.burst, e.marken + vergangen * _rate.rate);
      e.zuletzt = jetztMikros;
    }
    if (e.marken < 1) return false;
    e.marken -= 1;
    return true;
  }
  // Drops buckets that are full again.
  void raeume(std::int64_t jetztMikros) {
    for (auto it = _eimer.begin(); it != _eimer.end();) {
      const double vergangen = static_cast<double>(jetztMikros - it->second.zuletzt) / 1e6;
      if (it->second.marken + vergangen * _rate.rate >= _rate.burst) {
        it = _eimer.erase(it);
      } else {
        ++it;
      }
    }
  }
  void leere() { _eimer.clear(); }

 private:
  struct Eimer {
    double marken;
    std::int64_t zuletzt;
  };
  Rate _rate;
  bool _aus = false;
  std::map<QString, Eimer> _eimer;
};

// Bytes granted per key over a rolling window.
class Tagesmenge {
 public:
  Tagesmenge(std::int64_t grenze, std::int64_t fensterSekunden) : _grenze(grenze), _fenster(fensterSekunden) {}
  bool nimm(const QString& schluessel, std::int64_t bytes, std::int64_t jetzt) {
    auto& eintraege = _vergeben[schluessel];
    while (!eintraege.empty() && eintraege.front().first <= jetzt - _fenster) {
      _summe[schluessel] -= eintraege.front().second;
      eintraege.pop_front();
    }
    if (_summe[schluessel] + bytes > _grenze) return false;
    eintraege.emplace_back(jetzt, bytes);
    _summe[schluessel] += bytes;
    return true;
  }
  void leere() {
    _vergeben.clear();
    _summe.clear();
  }

 private:
  std::int64_t _grenze;
  std::int64_t _fenster;
  std::map<QString, std::deque<std::pair<std::int64_t, std::int64_t>>> _vergeben;
  std::map<QString, std::int64_t> _summe;
};

}  // namespace kelto::relay
