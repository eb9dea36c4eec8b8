#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

class QWidget;

namespace kelto {

// Whether the person has the program in front of them: the top-level window shown and not
// minimised, the session's screen saver off and the session unlocked. Focus moving to another
// window changes nothing. Reports each change; until the window was first shown only the
// session counts.
class Vordergrund final : public QObject {
  Q_OBJECT

 public:
  // Where the session's state is read: the screen saver on the session bus, logind's session
  // on the system bus.
  struct Busse {
    QDBusConnection sitzung;
    QDBusConnection system;
    static Busse desDesktops();
  };

  Vordergrund(QWidget& fenster, std::function<void(bool)> melde, std::optional<Busse> busse);

  bool vorn() const;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private Q_SLOTS:
  void schonerGeaendert(bool aktiv);
  void sitzungGesperrt();
  void sitzungEntsperrt();
  void sitzungsEigenschaften(const QString& schnittstelle, const QVariantMap& geaendert, const QStringList& ungueltig);

 private:
  void _beobachteSchoner(QDBusConnection bus);
  void _beobachteSitzung(QDBusConnection bus);
  void _folgeSitzung(QDBusConnection bus, const QString& pfad);
  void _pruefe();

  QWidget& _fenster;
  std::function<void(bool)> _melde;
  bool _gezeigt = false;
  bool _schoner = false;
  bool _gesperrt = false;
  bool _gemeldet = true;
};

}  // namespace kelto
