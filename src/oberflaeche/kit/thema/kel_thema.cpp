/*
 * Derives the toolkit theme from a palette and holds the theme on display. kelThema generates a
 * colour scheme, puts the palette's own colours over it and then fills the parts one after
 * another, with komponente making their text styles. AnzeigeThema keeps the current theme and
 * signals a change; a listener reads the new value and derives its toolkit theme afresh.
 */
#include "oberflaeche/kit/thema/kel_thema.h"

namespace kelto {
namespace {

// An omitted farbe or abstand stays unset in the style, so a reader must check the colour before
// using it unless the style was given one here.
SchriftStil komponente(const std::optional<QString>& mono, double groesse, int gewicht,
                       std::optional<QRgb> farbe = std::nullopt, std::optional<double> abstand = std::nullopt) {
  SchriftStil s;
  s.familie = mono;
  s.fallback = schriften::fallback();
  s.groesse = groesse;
  s.gewicht = gewicht;
  s.farbe = farbe;
  s.zeichenabstand = abstand;
  s.ohneLigaturen = true;
  return s;
}

}  // namespace

KelThema kelThema(const Pal& p, bool dunkel, const std::optional<QString>& mono,
                  const std::optional<QString>& grundSchrift) {
  KelThema k;
  // The generated scheme has to come first, as it assigns the whole of farben; roles not
  // overwritten below keep their generated colour.
  k.farben = material::tonalSpot(p.accent, dunkel);
  k.farben.primary = p.accentText;
  k.farben.onPrimary = p.onAccent;
  k.farben.surface = p.surface;
  k.farben.onSurface = p.text;
  k.farben.onSurfaceVariant = p.textDim;
  k.farben.outline = p.line;
  // Alpha 0, so the tint is fully transparent.
  k.farben.surfaceTint = 0x00000000;
  k.dunkel = dunkel;
  k.grundSchrift = grundSchrift;
  k.fallback = schriften::fallback();
  k.seite = p.bg;

  k.dialog.hintergrund = p.surface;
  k.dialog.rand = p.line;
  k.dialog.titel = komponente(mono, 15, 600, p.text);
  k.dialog.inhalt = komponente(mono, 13, 400, p.textDim);

  k.textKnopf.vordergrund = p.accentText;
  k.textKnopf.beschriftung = komponente(mono, 12, 600, std::nullopt, 0.8);

  k.blatt.hintergrund = p.surface;
  k.blatt.griffFarbe = p.line;

  k.feld.label = komponente(mono, 13, 400, p.textDim);
  k.feld.hinweis = komponente(mono, 13, 400, p.textFaint);
  k.feld.zaehler = komponente(mono, 10, 400, p.textFaint);

  k.textAuswahl.cursor = p.accentText;
  k.textAuswahl.griffe = p.accentText;
  k.textAuswahl.auswahl = themen::mitDeckkraft(p.accent, 0.35);

  k.kontrollkaestchen.fuellungAn = p.accentText;
  k.kontrollkaestchen.fuellungAus = 0x00000000;
  k.kontrollkaestchen.haken = p.onAccent;
  k.kontrollkaestchen.rand = p.textDim;

  k.datum.hintergrund = p.surface;
  k.datum.kopfHintergrund = p.surface;
  k.datum.rand = p.line;
  k.datum.kopfVordergrund = p.text;
  k.datum.kopfZeile = komponente(mono, 26, 500, p.text);
  k.datum.kopfHilfe = komponente(mono, 11, 600, p.textFaint, 1.2);
  k.datum.wochentag = komponente(mono, 12, 400, p.textFaint);
  k.datum.tag = komponente(mono, 13, 400);
  k.datum.jahr = komponente(mono, 13, 400);
  k.datum.heuteRand = p.accentText;
  k.datum.trenner = p.line;
  k.datum.abbrechen = p.textDim;
  k.datum.bestaetigen = p.accentText;

  k.zeit.hintergrund = p.surface;
  k.zeit.rand = p.line;
  k.zeit.zifferblatt = p.card;
  k.zeit.zifferblattText = komponente(mono, 13, 400);
  k.zeit.felder = p.card;
  k.zeit.felderText = komponente(mono, 40, 500, p.text);
  k.zeit.tageszeitRand = p.line;
  k.zeit.tageszeit = komponente(mono, 12, 600);
  k.zeit.eingabeSymbol = p.textDim;
  k.zeit.hilfe = komponente(mono, 11, 600, p.textFaint, 1.2);
  k.zeit.abbrechen = p.textDim;
  k.zeit.bestaetigen = p.accentText;

  k.snackBar.hintergrund = p.card;
  k.snackBar.inhalt = komponente(mono, 12.5, 400, p.text);
  return k;
}

namespace app_thema {

// Starting with the first built-in theme gives wert() a value before the first setze; the list
// must therefore not be empty.
AnzeigeThema::AnzeigeThema() : _wert(themen::bauThemen().constFirst()) {}

// Null is refused, so listeners can dereference wert(), and setting the current theme again
// signals nothing. The value is stored before the signal because folgeAnzeigeThema reads it inside
// its slot.
void AnzeigeThema::setze(ThemaRef thema) {
  if (!thema || thema == _wert) return;
  _wert = std::move(thema);
  Q_EMIT geaendert();
}

// Created on the first call and never deleted, so static destruction at exit cannot remove it
// while something still refers to it.
AnzeigeThema& anzeigeThema() {
  static AnzeigeThema* einzig = new AnzeigeThema;  // lives for the whole run
  return *einzig;
}

}  // namespace app_thema
}  // namespace kelto
