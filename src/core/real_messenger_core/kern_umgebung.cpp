// The connection test's read-only view of the core.

#include "core/anhang/lager_client.h"
#include "core/nah/nahbereich.h"
#include "core/net/netzweg.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/verbindungstest/verbindungstest.h"

namespace kelto {

// Answers the connection test by reading the core's private members at the moment of each call;
// nothing is cached, so two calls may differ. Where the store or the nearby component is missing,
// the answer is nullopt, false or zero rather than an error. An instance holds only a reference to
// the core that testUmgebung() made it from, so it must not outlive that core.
class KernUmgebung final : public TestUmgebung {
 public:
  explicit KernUmgebung(RealMessengerCore& kern) : _kern(kern) {}

  std::optional<QString> eigeneAdresse() override {
    if (!_kern._store) return std::nullopt;
    return _kern._store->identity().address();
  }
  bool naheAn() override { return _kern._einstellungen.naheAn(); }
  bool nurNahbereich() override { return _kern._einstellungen.nurNahbereich(); }
  bool naheLaeuft() override { return _kern._nahbereich && _kern._nahbereich->laeuft(); }
  int naheKontakte() override {
    // The stored state is text with one entry per line; skipping empty parts makes an empty text
    // count 0 and "a\nb\n" count 2.
    if (!_kern._nahbereich || !_kern._naheKontaktStand) return 0;
    return static_cast<int>(_kern._naheKontaktStand->split(QLatin1Char('\n'), Qt::SkipEmptyParts).size());
  }
  int naheInReichweite() override {
    if (!_kern._nahbereich) return 0;
    return static_cast<int>(_kern._nahbereich->inReichweite().size());
  }
  std::shared_ptr<RelayClient> relay() override { return _kern._relay; }
  std::unique_ptr<LagerClient> lagerClient() override {
    return std::make_unique<LagerClient>(_kern._lagerUri, Netzweg::httpClient(LagerClient::kVerbindenZeit),
                                         std::chrono::milliseconds(60'000));
  }

 private:
  RealMessengerCore& _kern;
};

std::unique_ptr<TestUmgebung> RealMessengerCore::testUmgebung() { return std::make_unique<KernUmgebung>(*this); }

}  // namespace kelto
