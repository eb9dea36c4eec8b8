#pragma once

#include "oberflaeche/kit/thema/themen.h"

#include <QtGui/qrgb.h>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <utility>

namespace kelto {

// A text style in logical pixels. The weight stands for the variable "wght" axis: the
// bundled fonts carry a static instance for each weight in use.
struct SchriftStil {
  std::optional<QString> familie;  // absent: the platform's default font
  QStringList fallback;            // tried in order after the family
  double groesse = 14;
  int gewicht = 400;
  std::optional<QRgb> farbe;             // absent: the component's default colour
  std::optional<double> zeichenabstand;  // absent: the toolkit's default
  std::optional<double> zeilenhoehe;     // a multiple of the size
  // A monospaced style keeps one cell per character: no ligatures ("ffl" stays three).
  bool ohneLigaturen = false;
  // The family that draws decimal points and commas: the dotted display family draws "."
  // as a small cross, which turns "0.0015" into something else.
  std::optional<QString> punktFamilie;

  // The family (or the platform's default family), the colour emoji family, then the
  // fallbacks.
  QStringList familien() const;
  // Fractional pixel sizes become point sizes at the given dots per inch (96 when absent
  // or no screen is there).
  QFont font(std::optional<double> dpi = std::nullopt) const;
};

namespace schriften {

// "Kelto Symbole", then "Kelto Mathe": the fallback of every text style.
QStringList fallback();

// The colour emoji family, placed right after the main family of every style so that
// emoji never take the monochrome glyphs of a symbol font.
QString emojiFamilie();

// Where a text shows emoji: the grapheme clusters (start, length in UTF-16 units) that are
// emoji by default or asked for as emoji with U+FE0F, flags, keycaps, skin tones and joined
// sequences. They take the colour family first: the main family may hold monochrome glyphs
// of the same code points ("❤", "😂"), and a family list would pick those.
QList<std::pair<qsizetype, qsizetype>> emojiBereiche(QStringView text);

// The real family of the platform's default font (never an alias such as "Sans Serif").
QString standardFamilie();

// Registers the bundled font files (and the system's colour emoji file when fontconfig
// does not list it) with the application once; answers the families found.
// Needs a QGuiApplication.
QStringList lade();

// The onboarding-type screens, whose own text styles are 1.15 times larger.
bool istAbfolgeBildschirm(QStringView bildschirm);

// The style maker behind mono and doto.
SchriftStil stil(const std::optional<QString>& familie, int gewicht, QRgb farbe, std::optional<double> abstand,
                 double groesse, double hoehe, QStringView bildschirm);

struct Optionen {
  std::optional<double> hoehe;  // absent: 1.4 for mono, 1.2 for doto
  std::optional<double> abstand;
  int gewicht = 400;
};

// Styles in the mono and the display family of the font theme (the theme whose fonts are
// shown), on the given screen.
SchriftStil mono(const Thema& schriftThema, QStringView bildschirm, QRgb farbe, double groesse, Optionen o = {});
SchriftStil doto(const Thema& schriftThema, QStringView bildschirm, QRgb farbe, double groesse, Optionen o = {});

}  // namespace schriften
}  // namespace kelto
