#pragma once

#include <QHostAddress>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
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
    fuelle(e, jetztMikros);
    if (e.marken < 1) return false;
    e.marken -= 1;
    return true;
  }
  // Whether `schluessel` has a token left, taking none.
  bool hat(const QString& schluessel, std::int64_t jetztMikros) {
    if (_aus) return true;
    const auto it = _eimer.find(schluessel);
    if (it == _eimer.end()) return true;
    fuelle(it->second, jetztMikros);
    return it->second.marken >= 1;
  }
  // Takes `menge` tokens for `schluessel` even when it holds fewer: the bucket may fall below
  // zero. Returns the microseconds until it holds tokens again, 0 while it does.
  std::int64_t nimmAuf(const QString& schluessel, double menge, std::int64_t jetztMikros) {
    if (_aus) return 0;
    Eimer& e = _eimer.try_emplace(schluessel, Eimer{_rate.burst, jetztMikros}).first->second;
    fuelle(e, jetztMikros);
    e.marken -= menge;
    return wartezeit(e);
  }
  // The microseconds until `schluessel` holds `marken` tokens (by default: is no longer below
  // zero), 0 while it does.
  std::int64_t wartet(const QString& schluessel, std::int64_t jetztMikros, double marken = 0) {
    if (_aus) return 0;
    const auto it = _eimer.find(schluessel);
    if (it == _eimer.end()) return 0;
    fuelle(it->second, jetztMikros);
    return wartezeit(it->second, marken);
  }
  // Empties the bucket of `schluessel` so that it holds a token again only after `mikros`.
  void sperre(const QString& schluessel, std::int64_t mikros, std::int64_t jetztMikros) {
    if (_aus) return;
    Eimer& e = _eimer.try_emplace(schluessel, Eimer{_rate.burst, jetztMikros}).first->second;
    fuelle(e, jetztMikros);
    e.marken = std::min(e.marken, 1.0 - _rate.rate * static_cast<double>(mikros) / 1e6);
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
  void fuelle(Eimer& e, std::int64_t jetztMikros) const {
    const double vergangen = static_cast<double>(jetztMikros - e.zuletzt) / 1e6;
    if (vergangen > 0) {
      e.marken = std::min(_rate.burst, e.marken + vergangen * _rate.rate);
      e.zuletzt = jetztMikros;
    }
  }
  std::int64_t wartezeit(const Eimer& e, double ziel = 0) const {
    if (e.marken >= ziel) return 0;
    // A bucket that never refills keeps its holder waiting; it is asked again after a day.
    constexpr double kLangeMikros = 86400e6;
    if (_rate.rate <= 0) return static_cast<std::int64_t>(kLangeMikros);
    return static_cast<std::int64_t>(std::ceil(std::min(kLangeMikros, (ziel - e.marken) / _rate.rate * 1e6)));
  }
  Rate _rate;
  bool _aus = false;
  std::map<QString, Eimer> _eimer;
};

// The named buckets of the server, and the key under which a peer is charged.
class Bremsen {
 public:
  // `standard` with `eigene` overriding it by name; `aus`: every bucket always grants.
  // `loopbackFrei`: limits keyed by the peer spare loopback peers (test mode).
  Bremsen(const std::map<QString, Rate>& standard, const std::map<QString, Rate>& eigene, bool aus, bool loopbackFrei)
      : _loopbackFrei(loopbackFrei) {
    for (const auto& [name, rate] : standard) {
      const auto it = eigene.find(name);
      _bremsen.emplace(name, Bremse(it == eigene.end() ? rate : it->second, aus));
    }
  }
  Bremse& operator[](const char* name) { return _bremsen.at(QString::fromLatin1(name)); }
  // The key under which limits charge a peer: its IPv4 address, its IPv6 /64, one key for all
  // loopback peers; nothing when loopback peers are spared.
  std::optional<QString> peer(const QHostAddress& gegenstelle) const {
    if (gegenstelle.isNull() || gegenstelle.isLoopback()) {
      if (_loopbackFrei) return std::nullopt;
      return QStringLiteral("loopback");
    }
    bool v4 = false;
    const quint32 ip4 = gegenstelle.toIPv4Address(&v4);
    if (v4) return QHostAddress(ip4).toString();
    // One household or host usually holds a whole /64.
    const Q_IPV6ADDR ip6 = gegenstelle.toIPv6Address();
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(ip6.c), 8).toHex()) + QStringLiteral("::/64");
  }
  void raeume(std::int64_t jetztMikros) {
    for (auto& [n, b] : _bremsen) b.raeume(jetztMikros);
  }
  void leere() {
    for (auto& [n, b] : _bremsen) b.leere();
  }

 private:
  std::map<QString, Bremse> _bremsen;
  bool _loopbackFrei;
};

// Bytes granted per key over a rolling window.
class Tagesmenge {
 public:
  Tagesmenge(std::int64_t grenze, std::int64_t fensterSekunden) : _grenze(grenze), _fenster(fensterSekunden) {}
  bool nimm(const QString& schluessel, std::int64_t bytes, std::int64_t jetzt) {
    Konto& k = _konten[schluessel];
    verfalle(k, jetzt);
    if (k.summe + bytes > _grenze) {
      if (k.vergeben.empty()) _konten.erase(schluessel);
      return false;
    }
    k.vergeben.emplace_back(jetzt, bytes);
    k.summe += bytes;
    return true;
  }
  // Forgets grants older than the window, and keys without any left.
  void raeume(std::int64_t jetzt) {
    for (auto it = _konten.begin(); it != _konten.end();) {
      verfalle(it->second, jetzt);
      it = it->second.vergeben.empty() ? _konten.erase(it) : std::next(it);
    }
  }
  std::size_t schluessel() const { return _konten.size(); }
  void leere() { _konten.clear(); }

 private:
  struct Konto {
    std::deque<std::pair<std::int64_t, std::int64_t>> vergeben;  // when, bytes
    std::int64_t summe = 0;
  };
  void verfalle(Konto& k, std::int64_t jetzt) const {
    while (!k.vergeben.empty() && k.vergeben.front().first <= jetzt - _fenster) {
      k.summe -= k.vergeben.front().second;
      k.vergeben.pop_front();
    }
  }

  std::int64_t _grenze;
  std::int64_t _fenster;
  std::map<QString, Konto> _konten;
};

}  // namespace kelto::relay
