#pragma once

#include "oberflaeche/kit/thema/material_schema.h"
#include "oberflaeche/kit/thema/schrift.h"
#include "oberflaeche/kit/thema/themen.h"

#include <QObject>
#include <QSizeF>

#include <optional>

namespace kelto {

// Colours and text styles of the toolkit's own components (dialogs, sheets, text buttons,
// text fields, checkboxes, date and time pickers, snack bars), made from a theme.
struct KelThema {
  // The seeded scheme of Pal::accent with primary, onPrimary, surface, onSurface,
  // onSurfaceVariant and outline taken from the palette and no surface tint.
  material::Schema farben;
  bool dunkel = false;
  std::optional<QString> grundSchrift;  // absent: the platform's default font
  QStringList fallback;
  QRgb seite = 0;  // page background

  struct {
    QRgb hintergrund = 0;
    double radius = 14;
    QRgb rand = 0;
    double randBreite = 1;
    SchriftStil titel, inhalt;
  } dialog;
  struct {
    QRgb vordergrund = 0;
    SchriftStil beschriftung;
    double radius = 8;
  } textKnopf;
  struct {
    QRgb hintergrund = 0;
    bool griff = true;
    QRgb griffFarbe = 0;
    QSizeF griffGroesse{36, 3};
  } blatt;
  struct {
    SchriftStil label, hinweis, zaehler;
    bool labelSchwebt = true;
    bool dicht = false;
    bool gefuellt = false;
  } feld;
  struct {
    QRgb cursor = 0;
    QRgb griffe = 0;
    QRgb auswahl = 0;
  } textAuswahl;
  struct {
    QRgb fuellungAn = 0;
    QRgb fuellungAus = 0;
    QRgb haken = 0;
    double radius = 3;
    QRgb rand = 0;
    double randBreite = 1.4;
  } kontrollkaestchen;
  struct {
    QRgb hintergrund = 0;
    QRgb kopfHintergrund = 0;
    double radius = 14;
    QRgb rand = 0;
    QRgb kopfVordergrund = 0;
    SchriftStil kopfZeile, kopfHilfe, wochentag, tag, jahr;
    QRgb heuteRand = 0;
    QRgb trenner = 0;
    QRgb abbrechen = 0;
    QRgb bestaetigen = 0;
  } datum;
  struct {
    QRgb hintergrund = 0;
    double radius = 14;
    QRgb rand = 0;
    QRgb zifferblatt = 0;
    SchriftStil zifferblattText;
    QRgb felder = 0;
    SchriftStil felderText;
    QRgb tageszeitRand = 0;
    SchriftStil tageszeit;
    QRgb eingabeSymbol = 0;
    SchriftStil hilfe;
    QRgb abbrechen = 0;
    QRgb bestaetigen = 0;
  } zeit;
  struct {
    QRgb hintergrund = 0;
    SchriftStil inhalt;
  } snackBar;
};

// A pure function of its arguments. Its sizes are not scaled on onboarding-type screens.
KelThema kelThema(const Pal& pal, bool dunkel, const std::optional<QString>& monoSchrift,
                  const std::optional<QString>& grundSchrift);

namespace app_thema {

// The theme the whole application shows. Starts with the first theme of an unseeded
// list ("nocturne"); tells its listeners when it is set to another record.
class AnzeigeThema : public QObject {
  Q_OBJECT
 public:
  AnzeigeThema();
  const ThemaRef& wert() const { return _wert; }
  void setze(ThemaRef thema);

 Q_SIGNALS:
  void geaendert();

 private:
  ThemaRef _wert;
};

AnzeigeThema& anzeigeThema();

}  // namespace app_thema
}  // namespace kelto
