#pragma once

#include "oberflaeche/chatliste/chatliste_dienste.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/bausteine/aussehen.h"

#include <QColor>
#include <QList>
#include <QMargins>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>

namespace kelto {

class Chatliste;
class Home;

// Pieces the chat list's screens share.
namespace chatliste_teile {

// A text view whose colour follows the palette slot; `zeilen` > 0 cuts with an ellipsis.
TextAnsicht* text(const Home& h, const QString& inhalt, const SchriftStil& stil, Slot slot, int zeilen = 0);

// A rounded box painted from palette slots around a column.
// The outline (with `rand`) takes the accent while a text field inside has the focus.
class Rahmen : public QWidget {
 public:
  Rahmen(const Aussehen& a, Slot fuellung, std::optional<Slot> rand, double radius, QMargins innen = {});
  QVBoxLayout* inhalt() const { return _inhalt; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const Aussehen& _aus;
  Slot _fuellung;
  std::optional<Slot> _rand;
  double _radius;
  QVBoxLayout* _inhalt;
};

// A button's outline: filled accentSoft while hovered, the focus colour while hovered or
// focused, else `rand` (and `fuellung`).
void maleKnopfRahmen(QPainter& maler, const QRectF& r, double radius, const Pal& p, const Bedienbar& b, QRgb rand,
                     std::optional<QRgb> fuellung = std::nullopt);
// The size of one line of text with room around it.
QSize textGroesse(const SchriftStil& s, const QString& label, double breiter, double hoeher);

QList<QColor> avatarFarben(const Home& h);
// The one-line excerpt of a message.
QString auszug(const Home& h, const ListenNachricht& n);
// A button limited in width at the start of its line.
QWidget* knopfBreite(QWidget* knopf, int hoechstens);

// The cards of the list.
QWidget* pendingCard(Chatliste& c, const QString& adresse);
QWidget* wartendeAnfrage(Chatliste& c, const QString& adresse);
QWidget* updateKarte(Chatliste& c, const QString& fassung);
QWidget* unbekannteWoerterKarte(Chatliste& c);

}  // namespace chatliste_teile
}  // namespace kelto
