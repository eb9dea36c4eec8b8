/*
 * Gives tests a D-Bus session bus of their own and a notification service that records what it is
 * told. The constructor starts the daemon and reads the bus address from its output; verbinde
 * opens named connections to it, which the destructor drops before it kills the daemon.
 */
#include "app_state/meldungs_server.h"

#include <QDBusConnectionInterface>
#include <QDeadlineTimer>

#include <algorithm>

namespace kelto::test {

EigenerBus::EigenerBus() {
  _daemon.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
  if (!_daemon.waitForStarted(30000)) return;
  // The address is the first line the daemon prints.
  const QDeadlineTimer frist(30000);
  // Output can arrive in pieces, so this waits for a whole line, but stops when 30 seconds are
  // over or the daemon has ended. Without output the address stays empty and laeuft() is false.
  while (!_daemon.canReadLine() && !frist.hasExpired() && _daemon.state() == QProcess::Running) {
    _daemon.waitForReadyRead(static_cast<int>(std::max<qint64>(1, frist.remainingTime())));
  }
  _adresse = QString::fromUtf8(_daemon.readLine()).trimmed();
}

EigenerBus::~EigenerBus() {
  for (const QString& name : _namen) QDBusConnection::disconnectFromBus(name);
  _daemon.kill();
  _daemon.waitForFinished(30000);
}

QDBusConnection EigenerBus::verbinde(const QString& name) const {
  _namen << name;
  return QDBusConnection::connectToBus(_adresse, name);
}

bool MeldungsServer::registriere(QDBusConnection bus) {
  return bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportAllSlots) &&
         bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

uint MeldungsServer::Notify(const QString& app, uint ersetzt, const QString&, const QString& titel, const QString& text,
                            const QStringList&, const QVariantMap& hinweise, int) {
  // Only an id still on screen is reused. After 1 was closed, replacing 1 yields a new id; ids
  // start at 1, so 0 never matches.
  const bool ersetzbar = std::find(offen.begin(), offen.end(), ersetzt) != offen.end();
  const uint id = ersetzbar ? ersetzt : _naechste++;
  if (!ersetzbar) offen.push_back(id);
  gezeigt.push_back({app, ersetzt, titel, text, hinweise, id});
  return id;
}

void MeldungsServer::CloseNotification(uint id) {
  geschlossen.push_back(id);
  std::erase(offen, id);
}

QString MeldungsServer::GetServerInformation(QString& hersteller, QString& fassung, QString& spezifikation) {
  hersteller = QStringLiteral("Test");
  fassung = QStringLiteral("1");
  spezifikation = QStringLiteral("1.2");
  return QStringLiteral("meldungs-server");
}

}  // namespace kelto::test
