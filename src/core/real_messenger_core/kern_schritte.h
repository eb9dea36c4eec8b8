#pragma once

#include "core/wire/geraeteliste.h"
#include "core/wire/payload.h"
#include "core/wire/prekey_bundle.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

namespace kelto {

class RealMessengerCore;
class RelayClient;

// The steps that opening, locking, the preference operations and the relay connection of the
// core hand to the connection, nearby, outbox, receive and joining code. The core calls them at
// fixed points and in a fixed order; each implementation does its own work there.
class KernSchritte {
 public:
  virtual ~KernSchritte() = default;

  // Relay connection: connect and disconnect as the application state would, and (re)plan
  // cover traffic for the current preferences and connection state.
  virtual QCoro::Task<> connect() = 0;
  virtual QCoro::Task<> disconnect() = 0;
  virtual void _planeGeraeusch() = 0;

  // Nearby transport: one set-up for the current contacts and preferences (the core runs it
  // on its nearby chain), and halting the component.
  virtual QCoro::Task<> _setzeNaheAuf() = 0;
  virtual QCoro::Task<> _haltNahe() = 0;

  // Outbox: one pass over everything still unsent (the core runs it on its resend chain).
  virtual QCoro::Task<> _sendeUnversandtes() = 0;

  // One unkeyed send attempt of a payload to a chat (receipts, contact requests).
  virtual QCoro::Task<> _versucheZuSenden(QString /*chatId*/, Payload /*payload*/) { co_return; }

  // Joining: ends an open join window.
  virtual void beendeHinzufuegen() = 0;

  // The own list before a login: false when this device may not log in. Hands the device key
  // to the client when this device is on its own list.
  virtual QCoro::Task<bool> _pruefeEigeneListe(std::shared_ptr<RelayClient> /*client*/) { co_return true; }
  // Fetches and applies the own list (after 4410, and when the relay says it changed).
  virtual QCoro::Task<> _frischeEigeneListeAuf() { co_return; }
  // Looks at waiting join requests.
  virtual QCoro::Task<> _pruefeBeitritte() { co_return; }
  // Sends open contact requests again once online.
  virtual QCoro::Task<> _wiederholeKontaktanfragen() { co_return; }
  // One envelope from the relay for the receive path; `q` is confirmed there.
  virtual QCoro::Task<> _nimmUmschlag(std::optional<std::int64_t> /*q*/, QByteArray /*umschlag*/, QString /*from*/,
                                      std::int64_t /*fromDevice*/) {
    co_return;
  }
  // The device set an announcement names while the peer's list is stale; none otherwise.
  virtual std::optional<std::set<std::int64_t>> _nurAn(const QString& /*address*/) { return std::nullopt; }
  // Whether a peer's bundle agrees with its list; false skips the bundle.
  virtual bool _buendelPasstZurListe(const QString& /*address*/, const RelayBundleResponse& /*bundle*/,
                                     const Geraeteliste* /*list*/) {
    return true;
  }
};

// The steps as far as the core has them: the relay connection is the core's own; nearby,
// outbox, receiving, joining and the own-list checks do nothing yet. Derive from it to watch
// or replace single steps.
class KernVerbindungsSchritte : public KernSchritte {
 public:
  explicit KernVerbindungsSchritte(RealMessengerCore& kern) : _kern(kern) {}

  QCoro::Task<> connect() override;
  QCoro::Task<> disconnect() override;
  void _planeGeraeusch() override;
  QCoro::Task<> _setzeNaheAuf() override { co_return; }
  QCoro::Task<> _haltNahe() override { co_return; }
  QCoro::Task<> _sendeUnversandtes() override { co_return; }
  void beendeHinzufuegen() override {}

 protected:
  RealMessengerCore& kern() { return _kern; }

 private:
  RealMessengerCore& _kern;
};

}  // namespace kelto
