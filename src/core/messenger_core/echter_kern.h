#pragma once

#include "base/async/stream.h"
#include "core/messenger_core/messenger_core.h"

#include <memory>
#include <vector>

namespace kelto {

class RealMessengerCore;

// The real core behind the application state's interface: its twelve streams become the
// interface's signals, and every operation goes to the core. Where the core has no
// operation of its own yet, reads and local marks go to its chat repository, which is what
// the core's own operation does; connecting does nothing until the core has a relay
// connection (the connection state then stays `disconnected`).
class EchterKern final : public MessengerCore {
  Q_OBJECT

 public:
  // Subscribes to the core's streams; touches no file.
  explicit EchterKern(std::unique_ptr<RealMessengerCore> kern, QObject* parent = nullptr);
  ~EchterKern() override;

  RealMessengerCore& kern() { return *_kern; }

  QCoro::Task<bool> initialize() override;
  QCoro::Task<QStringList> createIdentity() override;
  QCoro::Task<QString> restoreIdentity(QStringList words) override;
  QCoro::Task<QStringList> getRecoveryPhrase() override;
  QCoro::Task<> lock() override;
  QCoro::Task<> wipeEverything() override;
  QCoro::Task<> dispose() override;
  QString eigeneAdresse() const override;

  QCoro::Task<> connect() override;
  QCoro::Task<> disconnect() override;
  QCoro::Task<> setPushEndpoint(std::optional<QString> endpunkt) override;
  QCoro::Task<AppPreferences> getPreferences() override;
  QCoro::Task<> setPreferences(AppPreferences einstellungen) override;

  bool abgewiesen() const override;
  std::optional<AbmeldeGrund> abmeldung() const override;
  std::optional<QString> neuesteFassung() const override;
  ListenStand geraeteStand() const override;

  QCoro::Task<std::vector<Contact>> getContacts() override;
  QCoro::Task<std::vector<Gruppe>> getGruppen() override;
  QCoro::Task<std::vector<Message>> getMessages(QString chatId, std::int64_t limit) override;
  QCoro::Task<Reaktionen> getReaktionen(QString chatId) override;
  QCoro::Task<Stimmen> getStimmen(QString chatId) override;
  QCoro::Task<Anhaenge> getAnhaenge(QString chatId) override;
  QCoro::Task<std::map<QString, std::int64_t>> ungelesenJeChat() override;
  QCoro::Task<std::vector<Verteiler>> getVerteiler() override;
  QCoro::Task<Fernloeschung> getFernloeschung() override;
  QCoro::Task<bool> hatFernCodewort() override;
  QCoro::Task<> markRead(QString chatId) override;
  QCoro::Task<std::int64_t> purgeExpiredMessages() override;
  QCoro::Task<std::optional<Zeit>> naechsterVerfall() override;
  QCoro::Task<std::vector<Message>> sterne() override;
  QCoro::Task<std::vector<Message>> suche(QString text) override;

 private:
  std::unique_ptr<RealMessengerCore> _kern;
  std::vector<async::Subscription> _abos;
};

}  // namespace kelto
