#pragma once

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/channels.h"
#include "core/lock/lock_test_hilfe.h"
#include "core/lock/vault_store/vault_secret_store.h"
#include "core/net/netzweg.h"
#include "core/real_messenger_core/kern_schritte.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kelto::test {

// What every call but opening answers while the core is not open.
inline const QString kGesperrt = QStringLiteral("NotInitializedException: call initialize() first");

// Writes down every step the core hands over, with the network path in force at that moment
// where it matters ("connect 9050": connected through the proxy on port 9050).
class AufzeichnendeSchritte final : public KernSchritte {
 public:
  QStringList log;
  // Runs inside the nearby set-up, the last step of opening.
  std::function<void()> beimNahe;
  bool naheScheitert = false;

  QCoro::Task<> connect() override {
    log << QStringLiteral("connect") + weg();
    co_return;
  }
  QCoro::Task<> disconnect() override {
    log << QStringLiteral("disconnect") + weg();
    co_return;
  }
  void _planeGeraeusch() override { log << QStringLiteral("planeGeraeusch"); }
  QCoro::Task<> _setzeNaheAuf() override {
    log << QStringLiteral("setzeNaheAuf") + weg();
    if (beimNahe) beimNahe();
    if (naheScheitert) throw StateError(QStringLiteral("Funk kaputt"));
    co_return;
  }
  QCoro::Task<> _haltNahe() override {
    log << QStringLiteral("haltNahe");
    co_return;
  }
  QCoro::Task<> _sendeUnversandtes() override {
    log << QStringLiteral("sendeUnversandtes");
    co_return;
  }
  void beendeHinzufuegen() override { log << QStringLiteral("beendeHinzufuegen"); }

 private:
  static QString weg() {
    return Netzweg::socksZiel ? QStringLiteral(" ") + QString::number(Netzweg::socksZiel->port) : QString();
  }
};

// A vault store that records what the core asks of it and what lay on disk at the moment the
// entropy was deleted.
class BeobachteterTresor final : public SecretStore {
 public:
  BeobachteterTresor(std::shared_ptr<SecretStore> innen, std::function<QStringList()> stand)
      : _innen(std::move(innen)), _stand(std::move(stand)) {}

  int gelesen = 0;
  QStringList beimLoeschen;
  // When set, a read waits for it, as a read waits for a key store's prompt.
  std::optional<async::Completer<>> leseTor;

  QCoro::Task<std::optional<SecretBytes>> read() override {
    ++gelesen;
    if (leseTor) co_await *leseTor;
    co_return co_await _innen->read();
  }
  QCoro::Task<> write(SecretBytes entropy) override { co_await _innen->write(std::move(entropy)); }
  QCoro::Task<> remove() override {
    beimLoeschen = _stand();
    co_await _innen->remove();
  }

 private:
  std::shared_ptr<SecretStore> _innen;
  std::function<QStringList()> _stand;
};

// One installation: a temp folder with the database path, a real vault over an in-memory
// platform secret store, a manual clock as the program's clock, and a core.
class Installation {
 public:
  Installation() : Installation(QUrl(QStringLiteral("https://relay.kelto.test"))) {}
  // A core for a relay of its own (and, when given, that relay's storage server).
  explicit Installation(QUrl relay, std::optional<QUrl> lager = std::nullopt)
      : relayUri(std::move(relay)), lagerUri(std::move(lager)), _scoped(uhr) {
    Netzweg::socksZiel.reset();
    tresor = std::make_shared<BeobachteterTresor>(
        std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(speicher),
                                           vault_store::vaultDateiIn(ordner.path()), uhr, kanaele),
        [this] { return aufDerPlatte(); });
    neuerKern();
  }
  ~Installation() { schliesse(); }

  QString pfad(const QString& name) const { return ordner.path() + QLatin1Char('/') + name; }
  QString dbPfad() const { return pfad(QStringLiteral("kelto.db")); }

  // Which of the things a wipe removes are still there.
  QStringList aufDerPlatte() const {
    QStringList da;
    for (const QString& name : {QStringLiteral("anhaenge/.klar"), QStringLiteral("anhaenge"), QStringLiteral("sprache"),
                                QStringLiteral("kelto.db")}) {
      if (QFileInfo::exists(pfad(name))) da << name;
    }
    return da;
  }

  void neuerKern() {
    schliesse();
    schritte = std::make_shared<AufzeichnendeSchritte>();
    kern = std::make_unique<RealMessengerCore>(dbPfad(), lagerUri, relayUri,
                                               QUrl(QStringLiteral("https://kelto.onion")), tresor, schritte);
  }
  // Disposes the core and lets every queued delivery run before it goes.
  void schliesse() {
    if (!kern) return;
    runTask(kern->dispose());
    QCoreApplication::processEvents();
    kern.reset();
  }

  QUrl relayUri;
  std::optional<QUrl> lagerUri;
  QTemporaryDir ordner;
  async::ManualClock uhr;
  ChannelRegistry kanaele;
  SpeicherImSpeicher speicher;
  std::shared_ptr<BeobachteterTresor> tresor;
  std::shared_ptr<AufzeichnendeSchritte> schritte;
  std::unique_ptr<RealMessengerCore> kern;

 private:
  async::ScopedClock _scoped;
};

// A commit the core planned on the clock for writes that nobody waits for (a receipt's row
// leaving) is made now: for waits until a core is done, which must not hang on a clock that only
// the test moves. Called on each turn of such a wait, it also takes what is planned while the
// rest finishes.
inline void macheGeplantenCommit(RealMessengerCore& kern) {
  if (!kern._spaeterCommitGeplant()) return;
  try {
    kern._machDauerhaft();
  } catch (const KeltoException&) {
    // Lost, as it would have been on the clock: nothing gathered is left.
  }
}

inline void legeDateiAn(const QString& pfad) {
  QDir().mkpath(QFileInfo(pfad).absolutePath());
  QFile datei(pfad);
  ASSERT_TRUE(datei.open(QIODevice::WriteOnly));
  datei.write("x");
}

}  // namespace kelto::test
