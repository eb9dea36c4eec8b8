#pragma once

#include "oberflaeche/kit/thema/schrift.h"
#include "oberflaeche/kit/thema/themen.h"

#include <QRect>
#include <QString>

class QWidget;

namespace kelto {

// What every block reads at paint time: the palette (blended during a theme switch), the
// theme whose fonts show, the screen shown (onboarding-type screens enlarge text) and the
// language. The home view implements it; a block never caches what it reads.
class Aussehen {
 public:
  virtual ~Aussehen() = default;
  virtual Pal p() const = 0;
  virtual const Thema& schriftThema() const = 0;
  virtual QString bildschirm() const = 0;
  virtual QString t(const QString& key) const = 0;
  // The column of the frame that holds a widget (a pane, the centred phone column), in its
  // window's coordinates, at the window's full height; empty where the view has no columns. A
  // bottom sheet opened from the widget takes its width.
  virtual QRect spalteVon(const QWidget*) const { return {}; }

  SchriftStil mono(QRgb farbe, double groesse, schriften::Optionen o = {}) const {
    return schriften::mono(schriftThema(), bildschirm(), farbe, groesse, o);
  }
  SchriftStil doto(QRgb farbe, double groesse, schriften::Optionen o = {}) const {
    return schriften::doto(schriftThema(), bildschirm(), farbe, groesse, o);
  }
  // A plain style sets only colour and size: the body font of the toolkit theme.
  SchriftStil schlicht(QRgb farbe, double groesse) const {
    SchriftStil s = schriften::stil(schriftThema().grundSchrift, 400, farbe, std::nullopt, groesse, 1.0, bildschirm());
    s.zeilenhoehe.reset();
    s.ohneLigaturen = schriftThema().grundSchrift && schriftThema().grundSchrift == schriftThema().monoSchrift;
    return s;
  }
  // Emoji on their own (the quick reactions): the colour emoji font first, so that no
  // character of them takes a monochrome glyph of the body font.
  SchriftStil emoji(QRgb farbe, double groesse) const {
    SchriftStil s = schlicht(farbe, groesse);
    s.familie = schriften::emojiFamilie();
    return s;
  }
};

// A palette slot, read when painting.
using Slot = QRgb Pal::*;

}  // namespace kelto
