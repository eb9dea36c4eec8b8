#pragma once

#include "core/wire/geraeteliste.h"
#include "oberflaeche/kit/bausteine/bausteine.h"

#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kelto {

class Einstellungen;
class TextAnsicht;

// The own devices: the devices dialog with sign-out and adding, the code dialog, and the
// join card the chat list shows while this device waits to be admitted.
namespace geraete_seite {

// Opens the devices dialog; completes when it closes.
QCoro::Task<> zeigeGeraete(Einstellungen& ei, bausteine::GeraeteStil stil);
// The device's name, else "Device <id>".
QString geraeteName(const GeraetAnzeige& g, const std::function<QString(const QString&)>& t);
// "3.11.2026": day, month and year in local time without leading zeros.
QString beitrittsDatum(const Zeit& zeit);

}  // namespace geraete_seite

// The join card: the code field, confirm and reset, or the waiting row.
class BeitrittsKarte : public QWidget {
  Q_OBJECT
 public:
  BeitrittsKarte(Einstellungen& ei, bausteine::GeraeteStil stil, QWidget* eltern = nullptr);

  QLineEdit* codeEingabe;
  std::optional<QString> fehler;
  bool laeuft = false;

  void bestaetigen();
  void zuruecksetzen();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void baue();
  Einstellungen& _e;
  bausteine::GeraeteStil _stil;
  QWidget* _inhalt = nullptr;
  std::optional<ListenStand> _gebaut;
};

}  // namespace kelto
