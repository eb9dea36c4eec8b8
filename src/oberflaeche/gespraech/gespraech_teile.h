#pragma once

#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/kasten.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/bausteine/aussehen.h"
#include "oberflaeche/kit/bausteine/bausteine.h"

#include <QPainter>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <utility>

class QLayout;
class QVBoxLayout;

namespace kelto {
class Home;

// Pieces the conversation screens and the group screens share.
namespace gespraech_teile {

inline const bausteine::UmrissOptionen kSchlicht{.accent = false,
                                                 .fontSize = 12,
                                                 .fuellung = std::nullopt,
                                                 .padding = std::nullopt,
                                                 .rahmen = std::nullopt,
                                                 .textColor = std::nullopt,
                                                 .weight = 600};

// A text view whose colour is a palette slot read at paint time.
TextAnsicht* text(const Home& h, const QString& s, const SchriftStil& stil, Slot slot);

// Widgets of the last build leave at once and are deleted back in the event loop (a tap
// may be running inside one of them).
void leere(QLayout* l);

// A painted box behind its children; with Qt::WA_Hover it is painted anew as the pointer
// comes and goes.
class Flaeche : public QWidget {
 public:
  using Maler = std::function<void(QPainter&, const QRectF&)>;
  explicit Flaeche(Maler maler, QWidget* eltern = nullptr) : QWidget(eltern), _maler(std::move(maler)) {}

 protected:
  void paintEvent(QPaintEvent*) override;
  bool event(QEvent* e) override;

 private:
  Maler _maler;
};

Flaeche* trennlinie(const Home& h);

// An unpainted widget named `name` around a column without margins.
std::pair<QWidget*, QVBoxLayout*> spalte(const QString& name, int abstand);

// A tappable painted area (buttons, chips, menu rows). Over what its painter draws it shows
// the pointer and the keyboard focus along its outline: the whole area with corners of 6
// unless set otherwise.
class Taste : public Bedienbar {
 public:
  Taste(const Aussehen& a, std::function<void()> aktion, Flaeche::Maler maler, QWidget* eltern = nullptr)
      : Bedienbar(eltern), _aus(a), _maler(std::move(maler)) {
    setzeAktion(std::move(aktion));
  }
  // The outline: its corners, and with `kasten` a box of that size in the middle of the area.
  void setzeUmriss(Kasten::Ecken ecken, std::optional<QSizeF> kasten = std::nullopt) {
    _ecken = ecken;
    _kasten = kasten;
  }
  // What the focus ring covers, read when painting; the background when not set.
  void setzeGrund(std::function<QRgb()> grund) { _grund = std::move(grund); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const Aussehen& _aus;
  Flaeche::Maler _maler;
  Kasten::Ecken _ecken = Kasten::Ecken::alle(6);
  std::optional<QSizeF> _kasten;
  std::function<QRgb()> _grund;
};

// Pushes a card as a centred dialog and completes with the result it was closed with.
QCoro::Task<bool> frage(Home& h, QWidget* karte);
// A dialog card: title, optional text and middle, "cancel" (false) and `ja` (true). With
// `pruefe`, `ja` closes only when it answers true.
QWidget* dialogKarte(Home& h, const QString& titel, const QString& textS, QWidget* mitte, const QString& ja,
                     const char* name, std::function<bool()> pruefe = {});

}  // namespace gespraech_teile
}  // namespace kelto
