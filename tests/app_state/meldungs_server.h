#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <vector>

namespace kelto::test {

// A session bus of the test's own: a dbus-daemon process, gone with the object.
class EigenerBus {
 public:
  EigenerBus();
  ~EigenerBus();
  EigenerBus(const EigenerBus&) = delete;
  EigenerBus& operator=(const EigenerBus&) = delete;

  bool laeuft() const { return !_adresse.isEmpty(); }
  // A new connection to the bus under `name`.
  QDBusConnection verbinde(const QString& name) const;

 private:
  QProcess _daemon;
  QString _adresse;
  mutable QStringList _namen;
};

// The desktop's notification service as a test sees it: every notification shown, replaced
// and closed, with its id.
class MeldungsServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Gezeigt {
    QString app;
    uint ersetzt;
    QString titel;
    QString text;
    QVariantMap hinweise;
    uint id;
  };

  // Registers the service on `bus`; false when the name is taken.
  bool registriere(QDBusConnection bus);

  std::vector<Gezeigt> gezeigt;
  std::vector<uint> geschlossen;
  // Ids that are on screen now.
  std::vector<uint> offen;

 public Q_SLOTS:
  uint Notify(const QString& app, uint ersetzt, const QString& icon, const QString& titel, const QString& text,
              const QStringList& aktionen, const QVariantMap& hinweise, int ablauf);
  void CloseNotification(uint id);
  QString GetServerInformation(QString& hersteller, QString& fassung, QString& spezifikation);

 private:
  uint _naechste = 1;
};

}  // namespace kelto::test
