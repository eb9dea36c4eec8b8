#pragma once

#include "core/models/app_preferences.h"
#include "core/models/contact.h"
#include "core/models/enums.h"
#include "core/models/events.h"
#include "core/models/fernloeschung.h"
#include "core/models/gruppe.h"
#include "core/models/message.h"
#include "core/models/verteiler.h"
#include "core/models/zeit.h"
#include "core/store/chat_repository/geordnet.h"
#include "core/wire/geraeteliste.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace kelto {

// Who signed this device out, and when (milliseconds since the epoch).
struct AbmeldeGrund {
  QString unterzeichner;
  std::int64_t zeit = 0;
};

using Reaktionen = Geordnet<QString, Geordnet<QString, QString>>;
using Stimmen = Geordnet<QString, Geordnet<QString, std::vector<std::int64_t>>>;
using Anhaenge = Geordnet<QString, AnhangEintrag>;

// The messenger core as the application state uses it. Every operation that needs an open
// identity fails with NotInitializedException while none is open. The core reports what
// happens below the interface on the twelve signals; it emits them on the event loop's
// thread, never from inside a caller's step (listeners may call back into the core).
class MessengerCore : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~MessengerCore() override = default;

  // Life of the core: true when open afterwards, false when no identity exists;
  // LockedException while the vault is locked, SchluesselspeicherException when the
  // operating system's secret storage does not answer.
  virtual QCoro::Task<bool> initialize() = 0;
  virtual QCoro::Task<QStringList> createIdentity() = 0;
  // The own address.
  virtual QCoro::Task<QString> restoreIdentity(QStringList words) = 0;
  virtual QCoro::Task<QStringList> getRecoveryPhrase() = 0;
  virtual QCoro::Task<> lock() = 0;
  virtual QCoro::Task<> wipeEverything() = 0;
  virtual QCoro::Task<> dispose() = 0;
  // The own address of the open identity.
  virtual QString eigeneAdresse() const = 0;

  // Connection and settings.
  virtual QCoro::Task<> connect() = 0;
  virtual QCoro::Task<> disconnect() = 0;
  virtual QCoro::Task<> setPushEndpoint(std::optional<QString> endpunkt) = 0;
  virtual QCoro::Task<AppPreferences> getPreferences() = 0;
  virtual QCoro::Task<> setPreferences(AppPreferences einstellungen) = 0;

  // State read directly.
  virtual bool abgewiesen() const = 0;
  virtual std::optional<AbmeldeGrund> abmeldung() const = 0;
  virtual std::optional<QString> neuesteFassung() const = 0;
  virtual ListenStand geraeteStand() const = 0;

  // Chat data.
  virtual QCoro::Task<std::vector<Contact>> getContacts() = 0;
  virtual QCoro::Task<std::vector<Gruppe>> getGruppen() = 0;
  // The newest `limit` messages of the chat, oldest first.
  virtual QCoro::Task<std::vector<Message>> getMessages(QString chatId, std::int64_t limit = 50) = 0;
  virtual QCoro::Task<Reaktionen> getReaktionen(QString chatId) = 0;
  virtual QCoro::Task<Stimmen> getStimmen(QString chatId) = 0;
  virtual QCoro::Task<Anhaenge> getAnhaenge(QString chatId) = 0;
  virtual QCoro::Task<std::map<QString, std::int64_t>> ungelesenJeChat() = 0;
  virtual QCoro::Task<std::vector<Verteiler>> getVerteiler() = 0;
  virtual QCoro::Task<Fernloeschung> getFernloeschung() = 0;
  virtual QCoro::Task<bool> hatFernCodewort() = 0;
  virtual QCoro::Task<> markRead(QString chatId) = 0;
  // How many expired messages were removed; 0 without an open identity.
  virtual QCoro::Task<std::int64_t> purgeExpiredMessages() = 0;
  virtual QCoro::Task<std::optional<Zeit>> naechsterVerfall() = 0;
  virtual QCoro::Task<std::vector<Message>> sterne() = 0;
  virtual QCoro::Task<std::vector<Message>> suche(QString text) = 0;

 Q_SIGNALS:
  void connectionStateChanges(kelto::ConnectionState zustand);
  void incomingMessages(const kelto::Message& nachricht);
  void contactEvents();
  void verlaufGeaendert(const QString& chatId);
  void tippen(const kelto::TippMeldung& meldung);
  void gruppenGeaendert(const QString& gruppenId);
  void fernloeschungAusgeloest(const kelto::Fernloeschung& fernloeschung);
  void neuesteFassungGemeldet(const QString& fassung);
  void geraeteGeaendert(kelto::ListenStand stand);
  void messageStatusUpdates(const kelto::MessageStatusUpdate& update);
  void anhangAenderungen(const kelto::AnhangEintrag& eintrag);
  void anhangFortschritt(const kelto::AnhangFortschritt& fortschritt);
};

}  // namespace kelto
