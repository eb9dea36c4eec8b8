#pragma once

#include "core/net/netzweg.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kelto {

class LagerClient;
class RelayClient;

// The outcome of one step; the order is that of the screen texts.
enum class Befund { gut, schlecht, uebersprungen, hinweis };
// "Befund.<name>".
QString toString(Befund befund);

// Why a step came out as it did, beside its German detail text: the screens show a text of
// their own for it in the person's language. `keiner` where the step has no detail.
enum class SchrittGrund {
  keiner,
  keineIdentitaet,
  funkAus,
  funkLaeuft,  // werte: contacts, contacts in range
  funkSteht,
  keineAntwort,  // werte: the step limit in whole seconds
  torStumm,      // werte: host:port, then those of `ursache`, what the proxy did
  torAntwortet,  // werte: host:port
  socksAbgelehnt,
  socksStumm,
  keinSocks,
  relayZu,
  lagerVoll,
  lagerFehler,
  relayFehler,
  netzFehler,
  tlsFehler,
  httpFehler,
  unbekannt,
};

struct Schritt {
  QString pruefung;
  Befund befund = Befund::gut;
  std::optional<QString> text;
  std::optional<std::chrono::milliseconds> dauer;
  SchrittGrund grund = SchrittGrund::keiner;
  // The numbers and the address the detail names, in the order given at `SchrittGrund`.
  QStringList werte{};
  SchrittGrund ursache = SchrittGrund::keiner;

  friend bool operator==(const Schritt&, const Schritt&) = default;
};

// Carries nothing: the steps reach the caller one by one.
struct Testbericht {};

// What the connection test may read of the core.
class TestUmgebung {
 public:
  virtual ~TestUmgebung() = default;
  // None when no identity is open.
  virtual std::optional<QString> eigeneAdresse() = 0;
  virtual bool naheAn() = 0;
  virtual bool nurNahbereich() = 0;
  virtual bool naheLaeuft() = 0;
  virtual int naheKontakte() = 0;
  virtual int naheInReichweite() = 0;
  virtual std::shared_ptr<RelayClient> relay() = 0;
  // A new storage client for the core's storage server.
  virtual std::unique_ptr<LagerClient> lagerClient() = 0;
};

// Checks the way from this device outwards, step by step: identity, radio, nearby-only mode,
// the Tor proxy, the relay line, the relay's knowledge of the own address and a storage round
// trip. Every limit runs on async::systemClock(). A timed-out step is reported at once; the
// operation runs on and its late result is dropped, so every probe owns what it touches.
class Verbindungstest {
 public:
  static constexpr std::chrono::seconds kSchrittGrenze{12};
  static constexpr std::chrono::seconds kSocksGrenze{4};
  static constexpr std::int64_t kProbeGroesse = 64;

  explicit Verbindungstest(std::shared_ptr<TestUmgebung> umgebung,
                           std::chrono::milliseconds schrittGrenze = kSchrittGrenze);

  // Runs every step in order, handing each to `melde` as it is decided; fails only when
  // `melde` fails.
  QCoro::Task<Testbericht> lauf(std::function<void(const Schritt&)> melde);
  const std::vector<Schritt>& schritte() const { return _schritte; }

  // A failed operation: its German text and its reason.
  struct Fehlschlag {
    QString text;
    SchrittGrund grund = SchrittGrund::unbekannt;
    QStringList werte;
  };
  // One operation under the step limit: (failure or none, elapsed time).
  QCoro::Task<std::pair<std::optional<Fehlschlag>, std::chrono::milliseconds>> _messen(
      std::function<QCoro::Task<>()> operation);
  static QString _lesbar(std::exception_ptr fehler);
  static SchrittGrund _grund(std::exception_ptr fehler);
  static QCoro::Task<> _pruefeSocks(SocksZiel ziel);
  static QCoro::Task<> _lagerDurchstich(std::shared_ptr<TestUmgebung> umgebung);
  // 52 characters of the storage alphabet from the secure generator.
  static QString _kennung();

 private:
  void _melde(const std::function<void(const Schritt&)>& melde, Schritt schritt);

  std::shared_ptr<TestUmgebung> _umgebung;
  std::chrono::milliseconds _grenze;
  std::vector<Schritt> _schritte;
};

}  // namespace kelto
