#pragma once

#include <qcoro/qcorotask.h>

namespace kelto {

// The steps that opening, locking and the preference operations of the core hand to the
// connection, nearby, outbox and joining code. The core calls them at fixed points
// and in a fixed order; each implementation does its own work there.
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

  // Joining: ends an open join window.
  virtual void beendeHinzufuegen() = 0;
};

// What runs before the connection, nearby, outbox and joining code exist: every step
// does nothing.
class OhneKernSchritte final : public KernSchritte {
 public:
  QCoro::Task<> connect() override { co_return; }
  QCoro::Task<> disconnect() override { co_return; }
  void _planeGeraeusch() override {}
  QCoro::Task<> _setzeNaheAuf() override { co_return; }
  QCoro::Task<> _haltNahe() override { co_return; }
  QCoro::Task<> _sendeUnversandtes() override { co_return; }
  void beendeHinzufuegen() override {}
};

}  // namespace kelto
