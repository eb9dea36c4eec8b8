#pragma once

#include "base/async/completer.h"
#include "base/crypto.h"
#include "core/crypto/bip39.h"
#include "core/crypto/kelto_address.h"
#include "core/errors/fehler.h"
#include "core/messenger_core/messenger_core.h"
#include "core/secret_store/secret_store.h"

#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kelto::test {

// QCoro moves from what co_return names, members included: the fake hands out copies.
template <typename T>
T kopie(const T& wert) {
  return wert;
}

// The core's interface over data in memory. Opening, creating, restoring, locking and wiping
// go through the shared vault store as the real core's do (so a locked vault answers
// LockedException, a missing secret "no identity"); the chat data is what the test puts
// in. Every call is written down; `initTor` and `verbindeTor` hold those calls until the
// test opens them.
class FalscherKern final : public MessengerCore {
 public:
  explicit FalscherKern(std::shared_ptr<SecretStore> tresor) : _tresor(std::move(tresor)) {}

  // Outlives the core, which the application state disposes of.
  std::shared_ptr<QStringList> protokoll = std::make_shared<QStringList>();
  QStringList& aufrufe = *protokoll;
  bool offen = false;
  // What connect() reports after `connecting`; none: stays connecting.
  std::optional<ConnectionState> verbindeZu = ConnectionState::online;
  std::optional<async::Completer<>> initTor;
  std::optional<async::Completer<>> verbindeTor;
  std::optional<QString> initScheitertMit;  // a StateError with this text

  ConnectionState zustand = ConnectionState::disconnected;
  AppPreferences einstellungen;
  std::vector<Contact> kontakte;
  std::vector<Gruppe> gruppen;
  std::map<QString, std::vector<Message>> verlauf;
  std::map<QString, std::int64_t> ungelesen;
  std::vector<Verteiler> verteiler;
  Fernloeschung fern;
  std::optional<Zeit> verfall;
  std::int64_t abgelaufen = 0;
  bool abgewiesenFlag = false;
  std::optional<AbmeldeGrund> abmeldeGrund;
  std::optional<QString> fassung;
  ListenStand stand = ListenStand::mitglied;
  std::optional<QString> pushEndpunkt;

  // Reports as the core does: after the calling step.
  void melde(ConnectionState s) {
    zustand = s;
    Q_EMIT connectionStateChanges(s);
  }

  QCoro::Task<bool> initialize() override {
    aufrufe << QStringLiteral("initialize");
    if (initTor) co_await *initTor;
    if (initScheitertMit) throw StateError(*initScheitertMit);
    if (offen) co_return true;
    const std::optional<SecretBytes> entropie = co_await _tresor->read();
    if (!entropie) co_return false;
    _oeffne(*entropie);
    co_return true;
  }
  QCoro::Task<QStringList> createIdentity() override {
    aufrufe << QStringLiteral("createIdentity");
    co_await _keineIdentitaet();
    const QStringList woerter = Bip39::generate();
    SecretBytes entropie = Bip39::mnemonicToEntropy(woerter);
    co_await _tresor->write(entropie.clone());
    _oeffne(entropie);
    co_return woerter;
  }
  QCoro::Task<QString> restoreIdentity(QStringList woerter) override {
    aufrufe << QStringLiteral("restoreIdentity");
    co_await _keineIdentitaet();
    if (!Bip39::validate(woerter)) throw InvalidRecoveryPhraseException::instanz();
    SecretBytes entropie = Bip39::mnemonicToEntropy(woerter);
    co_await _tresor->write(entropie.clone());
    _oeffne(entropie);
    co_return kopie(_adresse);
  }
  QCoro::Task<QStringList> getRecoveryPhrase() override {
    const std::optional<SecretBytes> entropie = co_await _tresor->read();
    if (!entropie) throw NotInitializedException(QStringLiteral("call initialize() first"));
    co_return Bip39::entropyToMnemonic(*entropie);
  }
  QCoro::Task<> lock() override {
    aufrufe << QStringLiteral("lock");
    _schliesse();
    co_return;
  }
  QCoro::Task<> wipeEverything() override {
    aufrufe << QStringLiteral("wipeEverything");
    _schliesse();
    kontakte.clear();
    gruppen.clear();
    verlauf.clear();
    co_await _tresor->remove();
  }
  QCoro::Task<> dispose() override {
    aufrufe << QStringLiteral("dispose");
    co_return;
  }
  QString eigeneAdresse() const override {
    _fordereOffen();
    return _adresse;
  }

  QCoro::Task<> connect() override {
    aufrufe << QStringLiteral("connect");
    _fordereOffen();
    if (zustand == ConnectionState::online || zustand == ConnectionState::connecting) co_return;
    melde(ConnectionState::connecting);
    if (verbindeTor) co_await *verbindeTor;
    if (verbindeZu && offen) melde(*verbindeZu);
  }
  QCoro::Task<> disconnect() override {
    aufrufe << QStringLiteral("disconnect");
    if (zustand != ConnectionState::disconnected) melde(ConnectionState::disconnected);
    co_return;
  }
  QCoro::Task<> setPushEndpoint(std::optional<QString> endpunkt) override {
    pushEndpunkt = std::move(endpunkt);
    co_return;
  }
  QCoro::Task<AppPreferences> getPreferences() override {
    _fordereOffen();
    co_return kopie(einstellungen);
  }
  QCoro::Task<> setPreferences(AppPreferences neu) override {
    _fordereOffen();
    einstellungen = std::move(neu);
    co_return;
  }

  bool abgewiesen() const override { return abgewiesenFlag; }
  std::optional<AbmeldeGrund> abmeldung() const override { return abmeldeGrund; }
  std::optional<QString> neuesteFassung() const override { return fassung; }
  ListenStand geraeteStand() const override { return stand; }

  QCoro::Task<std::vector<Contact>> getContacts() override {
    _fordereOffen();
    co_return kopie(kontakte);
  }
  QCoro::Task<std::vector<Gruppe>> getGruppen() override {
    _fordereOffen();
    co_return kopie(gruppen);
  }
  QCoro::Task<std::vector<Message>> getMessages(QString chatId, std::int64_t limit) override {
    _fordereOffen();
    aufrufe << QStringLiteral("getMessages %1 %2").arg(chatId.left(8)).arg(limit);
    const std::vector<Message>& alle = verlauf[chatId];
    const std::size_t ab = alle.size() > static_cast<std::size_t>(limit) ? alle.size() - limit : 0;
    co_return std::vector<Message>(alle.begin() + static_cast<std::ptrdiff_t>(ab), alle.end());
  }
  QCoro::Task<Reaktionen> getReaktionen(QString) override {
    _fordereOffen();
    co_return Reaktionen{};
  }
  QCoro::Task<Stimmen> getStimmen(QString) override {
    _fordereOffen();
    co_return Stimmen{};
  }
  QCoro::Task<Anhaenge> getAnhaenge(QString) override {
    _fordereOffen();
    co_return Anhaenge{};
  }
  QCoro::Task<std::map<QString, std::int64_t>> ungelesenJeChat() override {
    _fordereOffen();
    co_return kopie(ungelesen);
  }
  QCoro::Task<std::vector<Verteiler>> getVerteiler() override {
    _fordereOffen();
    co_return kopie(verteiler);
  }
  QCoro::Task<Fernloeschung> getFernloeschung() override {
    _fordereOffen();
    co_return kopie(fern);
  }
  QCoro::Task<bool> hatFernCodewort() override {
    _fordereOffen();
    co_return false;
  }
  QCoro::Task<> markRead(QString chatId) override {
    _fordereOffen();
    aufrufe << QStringLiteral("markRead ") + chatId.left(8);
    ungelesen.erase(chatId);
    co_return;
  }
  QCoro::Task<std::int64_t> purgeExpiredMessages() override {
    if (!offen) co_return 0;
    aufrufe << QStringLiteral("purge");
    co_return std::exchange(abgelaufen, 0);
  }
  QCoro::Task<std::optional<Zeit>> naechsterVerfall() override {
    _fordereOffen();
    co_return kopie(verfall);
  }
  QCoro::Task<std::vector<Message>> sterne() override {
    _fordereOffen();
    co_return std::vector<Message>{};
  }
  QCoro::Task<std::vector<Message>> suche(QString) override {
    _fordereOffen();
    co_return std::vector<Message>{};
  }

 private:
  void _fordereOffen() const {
    if (!offen) throw NotInitializedException(QStringLiteral("call initialize() first"));
  }
  QCoro::Task<> _keineIdentitaet() {
    bool da = offen;
    if (!da) {
      const std::optional<SecretBytes> entropie = co_await _tresor->read();
      da = entropie.has_value();
    }
    if (da) throw StateError(QStringLiteral("es gibt bereits eine Identitaet"));
  }
  void _oeffne(const SecretBytes& entropie) {
    // A stable address per identity: the hash of its secret stands in for its public key.
    _adresse = KeltoAddress::encode(crypto::sha256(entropie.toByteArrayUnsafe()));
    offen = true;
  }
  void _schliesse() {
    offen = false;
    if (zustand != ConnectionState::disconnected) melde(ConnectionState::disconnected);
  }

  std::shared_ptr<SecretStore> _tresor;
  QString _adresse;
};

}  // namespace kelto::test
