#pragma once

// One installation of the program as a user has it: the window over the application state on
// the real core, a real encrypted database and vault file in a folder of its own, its entries
// in the secret storage (in memory, its own or one that several installations share, as on
// one desktop) kept apart as the program keeps them, and a manual clock that is the program's
// clock while the installation lives (installations made later put theirs in force over it).

#include "app_state/app_test_hilfe.h"
#include "core/messenger_core/echter_kern.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/secret_store/installation.h"
#include "main/fenster.h"
#include "main/hand.h"
#include "oberflaeche/home/home.h"

#include <QPointer>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>
#include <optional>

namespace kelto::test {

class ProgrammInstallation {
 public:
  // Without a relay the address is a closed loopback port, so every connect fails at once.
  // `torRelay` is the relay's address in Tor mode.
  explicit ProgrammInstallation(QUrl relay = QUrl(QStringLiteral("https://127.0.0.1:1")),
                                std::optional<QUrl> lager = std::nullopt,
                                QUrl torRelay = QUrl(QStringLiteral("https://kelto.onion")))
      : _relay(std::move(relay)), _lager(std::move(lager)), _torRelay(std::move(torRelay)), _scoped(uhr) {}
  ~ProgrammInstallation() { beende(); }

  // Builds the program's state and window over the folder (again).
  void starte() {
    ablage = std::make_unique<InstallationsAblage>(ordner.path(), bund->dienste(), bund->verzeichnis());
    vault = std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(*ablage),
                                               vault_store::vaultDateiIn(ordner.path()), uhr, kanaele);
    auto kern =
        std::make_unique<RealMessengerCore>(installation::datenbankIn(ordner.path()), _lager, _relay, _torRelay, vault);
    echt = kern.get();
    auto schnitt = std::make_unique<EchterKern>(std::move(kern));
    _kern = schnitt.get();
    app = appWieImProgramm(std::move(schnitt), ordner.path(), *ablage, vault, uhr, kanaele, meldungen);
    fenster = std::make_unique<Hauptfenster>(*app);
    fenster->resize(420, 3600);
    fenster->show();
  }
  // Closes the window and the state, and waits until the core's disposal, which runs on after
  // the state, has ended: no task of the core outlives the installation.
  void beende() {
    fenster.reset();
    app.reset();
    echt = nullptr;
    if (_kern) {
      EXPECT_TRUE(waitUntil([this] { return _kern.isNull(); }));
    }
    AppUmgebung::laufen();
    vault.reset();
    ablage.reset();
  }
  Home& h() { return fenster->home(); }
  Hand hand() { return Hand(h()); }

  QTemporaryDir ordner;
  async::ManualClock uhr;
  ChannelRegistry kanaele;
  SchluesselbundImSpeicher eigenerBund;
  SchluesselbundImSpeicher* bund = &eigenerBund;  // the desktop's secret storage
  std::unique_ptr<InstallationsAblage> ablage;
  Benachrichtigungen meldungen{QDBusConnection(QStringLiteral("kein-bus"))};
  std::shared_ptr<VaultSecretStore> vault;
  RealMessengerCore* echt = nullptr;  // the core behind `app`, while it lives
  std::unique_ptr<AppState> app;
  std::unique_ptr<Hauptfenster> fenster;

 private:
  QUrl _relay;
  std::optional<QUrl> _lager;
  QUrl _torRelay;
  async::ScopedClock _scoped;
  QPointer<MessengerCore> _kern;
};

}  // namespace kelto::test
