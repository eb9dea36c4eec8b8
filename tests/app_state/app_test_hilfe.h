#pragma once

#include "app_state/app_state.h"
#include "app_state/benachrichtigungen.h"
#include "app_state/falscher_kern.h"
#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/channels.h"
#include "core/fido/stick_zugang.h"
#include "core/lock/lock_test_hilfe.h"
#include "core/lock/vault_store/vault_secret_store.h"
#include "core/wallet/wallet_daten.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace kelto::test {

inline const QString kPasswort = QStringLiteral("Korrekt-Pferd-Batterie-Heftklammer-42");
inline const QString kPanik = QStringLiteral("rot-rot-rot");

// What another local user could do with a file or folder of ours.
constexpr auto kFremdeRechte =
    QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

// The wallet record's place; its reading and its deletion can be held until the test lets
// them finish.
class WalletFach final : public wallet::WalletAblage {
 public:
  std::optional<QByteArray> eintrag = QByteArray("{\"v\":1}");
  std::optional<async::Completer<>> loeschTor;
  std::optional<async::Completer<>> lesTor;  // a secret service that answers late
  bool lesenScheitert = false;               // the secret service does not answer

  QCoro::Task<std::optional<SecretBytes>> lies() override {
    if (lesTor) co_await *lesTor;
    if (lesenScheitert) throw SchluesselspeicherException(QStringLiteral("Geheimdienst antwortet nicht"));
    if (!eintrag) co_return std::nullopt;
    co_return SecretBytes::copyOf(*eintrag);
  }
  QCoro::Task<> schreibe(SecretBytes text) override {
    eintrag = text.toByteArrayUnsafe();
    co_return;
  }
  QCoro::Task<> loesche() override {
    if (loeschTor) co_await *loeschTor;
    eintrag.reset();
  }
};

// The application state over `kern` with the program's unlock factors in `ordner` and no
// security key.
inline std::unique_ptr<AppState> appOhneStick(std::unique_ptr<MessengerCore> kern, const QString& ordner,
                                              ChannelRegistry& kanaele, std::shared_ptr<VaultSecretStore> vault,
                                              const AppDienste& dienste) {
  return std::make_unique<AppState>(
      std::move(kern),
      [ordner, &kanaele](UnlockFactorKind art) {
        return std::make_shared<GeraeteFach>(GeraeteFach::artFuer(art), ordner, kanaele);
      },
      [](StickWeg) -> QCoro::Task<std::unique_ptr<CtapTransport>> { throw StateError(QStringLiteral("kein Stick")); },
      std::move(vault), dienste);
}

// The application state over `kern` as the program builds it for the data folder `ordner`:
// the wallet record among the installation's entries `ablage`, the unlock factors in the
// folder, no security key.
inline std::unique_ptr<AppState> appWieImProgramm(std::unique_ptr<MessengerCore> kern, const QString& ordner,
                                                  SchluesselAblage& ablage, std::shared_ptr<VaultSecretStore> vault,
                                                  async::Clock& uhr, ChannelRegistry& kanaele,
                                                  Benachrichtigungen& meldungen) {
  AppDienste dienste;
  dienste.uhr = &uhr;
  dienste.meldungen = &meldungen;
  dienste.kanaele = &kanaele;
  dienste.walletAblage = std::make_shared<wallet::GeraeteWalletAblage>(ablage);
  dienste.datenOrdner = ordner;
  // The program's own storage of a folder can be given a new id; the shared one of old cannot.
  dienste.installation = dynamic_cast<InstallationsAblage*>(&ablage);
  return appOhneStick(std::move(kern), ordner, kanaele, std::move(vault), dienste);
}

// One installation of the program around the fake core: a temp folder with the vault file,
// a real vault store over an in-memory secret storage, a manual clock as the program's
// clock, notifications without a bus (never ready), and the application state.
class AppUmgebung {
 public:
  // `andere`: notifications on a bus of the test instead of none.
  explicit AppUmgebung(Benachrichtigungen* andere = nullptr) : _scoped(uhr) {
    vault = std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(speicher),
                                               vault_store::vaultDateiIn(ordner.path()), uhr, kanaele);
    auto k = std::make_unique<FalscherKern>(vault);
    kern = k.get();
    kern->klarOrdner = ordner.path();
    AppDienste dienste;
    dienste.uhr = &uhr;
    dienste.meldungen = andere ? andere : &meldungen;
    dienste.walletAblage = walletFach;
    dienste.kanaele = &kanaele;
    dienste.zufallsKeim = 7;
    dienste.kurzOrdner = ordner.path() + QStringLiteral("/kurz");
    dienste.datenOrdner = ordner.path();
    app = std::make_unique<AppState>(
        std::move(k),
        [this](UnlockFactorKind art) {
          return std::make_shared<GeraeteFach>(GeraeteFach::artFuer(art), ordner.path(), kanaele);
        },
        // Security keys by cable come over the test's channels (a software key there, or none).
        [this](StickWeg weg) -> QCoro::Task<std::unique_ptr<CtapTransport>> {
          if (weg == StickWeg::usb) return stick_zugang::_ueberUsb(kanaele);
          return stick_zugang::_ueberNfc();
        },
        vault, dienste);
  }
  ~AppUmgebung() {
    app.reset();
    QCoreApplication::processEvents();
  }

  // Lets queued deliveries (the core's events, unawaited reloads) run.
  static void laufen() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  // An identity with a passphrase, open, as after the onboarding.
  void mitPasswort() {
    runTask(app->boot());
    runTask(app->identitaetAnlegen());
    runTask(app->fuegePasswortHinzu(kPasswort));
    laufen();
  }

  // From now on the state reads its unlock factors from a damaged file (the core keeps its
  // store): the next load of the factors fails.
  void faecherKaputt() {
    const QString datei = vault_store::vaultDateiIn(kaputtOrdner.path());
    schreibeDatei(datei, QByteArrayLiteral("{kein json"));
    app->vault = std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(speicher), datei, uhr, kanaele);
  }

  bool vaultDateiDa() const { return QFileInfo::exists(vault_store::vaultDateiIn(ordner.path())); }

  QTemporaryDir ordner;
  QTemporaryDir kaputtOrdner;
  async::ManualClock uhr;
  ChannelRegistry kanaele;
  SpeicherImSpeicher speicher;
  Benachrichtigungen meldungen{QDBusConnection(QStringLiteral("kein-bus"))};
  std::shared_ptr<WalletFach> walletFach = std::make_shared<WalletFach>();
  std::shared_ptr<VaultSecretStore> vault;
  FalscherKern* kern = nullptr;
  std::unique_ptr<AppState> app;

 private:
  async::ScopedClock _scoped;
};

}  // namespace kelto::test
