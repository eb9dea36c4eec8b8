#pragma once

#include "base/async/serial_executor.h"

#include <QDBusConnection>
#include <QString>

#include <qcoro/qcorotask.h>

#include <array>
#include <cstdint>

namespace kelto {

// The program's one door to the desktop's notifications (org.freedesktop.Notifications on the
// session bus). Two kinds exist, each under one id, so a later notification of a kind replaces
// the shown one and removal targets it. Texts are fixed per language and carry at most a
// count: never a sender, never a message. Nothing here fails outward; without a notification
// service every operation does nothing.
class Benachrichtigungen {
 public:
  static constexpr auto kDienst = "org.freedesktop.Notifications";
  static constexpr auto kPfad = "/org/freedesktop/Notifications";

  explicit Benachrichtigungen(QDBusConnection bus);
  Benachrichtigungen(const Benachrichtigungen&) = delete;
  Benachrichtigungen& operator=(const Benachrichtigungen&) = delete;

  // The instance on the session bus, made on first use.
  static Benachrichtigungen& instanz();

  // Asks the service for its identity once; success makes the instance ready.
  QCoro::Task<> starte();
  bool bereit() const { return _bereit; }
  // The desktop asks nobody: permitted exactly when a service answered.
  QCoro::Task<bool> frageErlaubnis();

  QCoro::Task<> zeigeNeueNachricht(QString text);
  QCoro::Task<> zeigeWarnung(QString text);
  QCoro::Task<> raeumeAuf();
  QCoro::Task<> nimmWarnungWeg();

 private:
  enum Art { neueNachricht = 0, warnung = 1 };
  QCoro::Task<> _zeige(Art art, QString text);
  QCoro::Task<> _schliesse(Art art);
  QCoro::Task<> _sendeZeige(Art art, QString text);
  QCoro::Task<> _sendeSchliesse(Art art);

  QDBusConnection _bus;
  bool _bereit = false;
  std::array<std::uint32_t, 2> _ids{};
  // One request at a time: a notification shown right after another must know the id the
  // first one got, or it would appear beside it instead of replacing it.
  async::SerialExecutor _kette;
};

}  // namespace kelto
