/*
 * Carries a theme over to the widgets of the application. wendeAn builds the toolkit theme, turns
 * it into a palette and sets style, palettes and font in one go; folgeAnzeigeThema calls it once
 * at the start and again on each change signal of the displayed theme. For a change it then puts
 * the previous palette back and lets an animation mix old and new, so the end state is known
 * before the first step is drawn.
 */
#include "oberflaeche/kit/thema/anwendung.h"

#include "oberflaeche/kit/bewegung/bewegung.h"

#include <QApplication>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QToolTip>

#include <algorithm>
#include <memory>

namespace kelto::app_thema {

namespace {

// Fusion, which draws every stock part from the palette alone, the same on every platform;
// its scroll bars without arrow buttons: the groove runs the bar's whole length, as on a
// touch screen, and a person drags the handle or the content.
class KitStil : public QProxyStyle {
 public:
  // QProxyStyle takes ownership of the Fusion style it wraps.
  KitStil() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

  // Splits the bar's whole length into the stretch before the handle, the handle and the stretch
  // after it, with no gap between them. The same rectangles serve drawing and hit testing, so a
  // point on the bar falls into the part seen there.
  QRect subControlRect(ComplexControl cc, const QStyleOptionComplex* opt, SubControl sc,
                       const QWidget* w) const override {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(opt);
    if (cc != CC_ScrollBar || !bar) return QProxyStyle::subControlRect(cc, opt, sc, w);
    const QRect ganz = bar->rect;
    const bool quer = bar->orientation == Qt::Horizontal;
    const int laenge = quer ? ganz.width() : ganz.height();
    const int spanne = bar->maximum - bar->minimum;
    // With nothing to scroll the handle fills the groove.
    int griff = laenge;
    if (spanne > 0) {
      const qint64 seite = std::max(1, bar->pageStep);
      // The handle's share of the groove is the page's share of the content: 200 px, a range of 0
      // to 300 and a page of 100 give 200 × 100 / 400 = 50 px. The product is taken in 64 bits
      // because a large page step would overflow an int.
      griff = static_cast<int>(qint64(laenge) * seite / (spanne + seite));
      // The inner min keeps the lower bound from exceeding laenge on a bar shorter than the
      // style's minimum handle, since std::clamp requires ordered bounds.
      griff = std::clamp(griff, std::min(laenge, pixelMetric(PM_ScrollBarSliderMin, bar, w)), laenge);
    }
    // Only laenge - griff pixels are left to travel: in the example above the start runs from 0 to
    // 150, and at the maximum the handle ends exactly at 200.
    const int start =
        sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, laenge - griff, bar->upsideDown);
    const auto strecke = [&](int von, int bis) {
      return quer ? QRect(ganz.x() + von, ganz.y(), bis - von, ganz.height())
                  : QRect(ganz.x(), ganz.y() + von, ganz.width(), bis - von);
    };
    switch (sc) {
      case SC_ScrollBarAddLine:
      case SC_ScrollBarSubLine:
        return {};
      case SC_ScrollBarGroove:
        return ganz;
      case SC_ScrollBarSlider:
        return strecke(start, start + griff);
      case SC_ScrollBarSubPage:
        return strecke(0, start);
      case SC_ScrollBarAddPage:
        return strecke(start + griff, laenge);
      default:
        return QProxyStyle::subControlRect(cc, opt, sc, w);
    }
  }

  void drawComplexControl(ComplexControl cc, const QStyleOptionComplex* opt, QPainter* p,
                          const QWidget* w) const override {
    if (const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(opt); cc == CC_ScrollBar && bar) {
      // The option is const, so the arrow parts are removed from a copy.
      QStyleOptionSlider ohnePfeile = *bar;
      ohnePfeile.subControls &= ~(SC_ScrollBarAddLine | SC_ScrollBarSubLine);
      QProxyStyle::drawComplexControl(cc, &ohnePfeile, p, w);
      return;
    }
    QProxyStyle::drawComplexControl(cc, opt, p, w);
  }
};

}  // namespace

QPalette palette(const KelThema& k) {
  const auto& f = k.farben;
  QPalette p;
  const auto farbe = [](QRgb argb) { return QColor::fromRgba(argb); };
  // The loop writes the disabled group too, so the dimmed colours must be set after it.
  for (const auto gruppe : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(gruppe, QPalette::Window, farbe(k.seite));
    p.setColor(gruppe, QPalette::WindowText, farbe(f.onSurface));
    p.setColor(gruppe, QPalette::Base, farbe(f.surface));
    p.setColor(gruppe, QPalette::AlternateBase, farbe(k.dialog.hintergrund));
    p.setColor(gruppe, QPalette::Text, farbe(f.onSurface));
    // This colour and that of snackBar.inhalt are optional and read unchecked; kelThema sets both,
    // and a KelThema built any other way must do so too.
    p.setColor(gruppe, QPalette::PlaceholderText, farbe(*k.feld.hinweis.farbe));
    p.setColor(gruppe, QPalette::Button, farbe(f.surface));
    p.setColor(gruppe, QPalette::ButtonText, farbe(k.textKnopf.vordergrund));
    p.setColor(gruppe, QPalette::BrightText, farbe(f.onPrimary));
    p.setColor(gruppe, QPalette::Highlight, farbe(k.textAuswahl.auswahl));
    p.setColor(gruppe, QPalette::HighlightedText, farbe(f.onSurface));
    p.setColor(gruppe, QPalette::Link, farbe(f.primary));
    p.setColor(gruppe, QPalette::LinkVisited, farbe(f.primary));
    p.setColor(gruppe, QPalette::ToolTipBase, farbe(k.snackBar.hintergrund));
    p.setColor(gruppe, QPalette::ToolTipText, farbe(*k.snackBar.inhalt.farbe));
    p.setColor(gruppe, QPalette::Light, farbe(f.outline));
    p.setColor(gruppe, QPalette::Midlight, farbe(f.outline));
    p.setColor(gruppe, QPalette::Mid, farbe(f.outline));
    p.setColor(gruppe, QPalette::Dark, farbe(f.outline));
    p.setColor(gruppe, QPalette::Shadow, farbe(k.seite));
  }
  // Disabled parts read dimmed, as the toolkit theme's onSurfaceVariant.
  p.setColor(QPalette::Disabled, QPalette::WindowText, farbe(f.onSurfaceVariant));
  p.setColor(QPalette::Disabled, QPalette::Text, farbe(f.onSurfaceVariant));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, farbe(f.onSurfaceVariant));
  return p;
}

void wendeAn(QApplication& app, const Thema& thema) {
  // The style is installed once; later theme changes find it in place and replace only palette and
  // font.
  if (!dynamic_cast<KitStil*>(app.style())) app.setStyle(new KitStil);
  const KelThema k = kelThema(thema.pal, thema.dunkel, thema.monoSchrift, thema.grundSchrift);
  const QPalette p = palette(k);
  QApplication::setPalette(p);
  QToolTip::setPalette(p);
  SchriftStil grund;
  grund.familie = k.grundSchrift;
  grund.fallback = k.fallback;
  grund.groesse = k.dialog.inhalt.groesse;
  // Ligatures go off only when the body font is the monospace font. The has_value test keeps two
  // absent fonts from counting as equal.
  grund.ohneLigaturen = thema.grundSchrift.has_value() && thema.grundSchrift == thema.monoSchrift;
  QApplication::setFont(grund.font());
}

QPalette mische(const QPalette& a, const QPalette& b, double t) {
  QPalette p = b;
  for (const auto gruppe : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    for (int r = 0; r < QPalette::NColorRoles; ++r) {
      const auto rolle = static_cast<QPalette::ColorRole>(r);
      // NoRole lies within the counted range but stands for no colour.
      if (rolle == QPalette::NoRole) continue;
      p.setColor(gruppe, rolle,
                 QColor::fromRgba(mischeFarbe(a.color(gruppe, rolle).rgba(), b.color(gruppe, rolle).rgba(), t)));
    }
  }
  return p;
}

namespace {

void setzePalette(const QPalette& p) {
  QApplication::setPalette(p);
  QToolTip::setPalette(p);
}

}  // namespace

void folgeAnzeigeThema(QApplication& app) {
  wendeAn(app, *anzeigeThema().wert());
  // A change blends the palette from what is on screen to the new theme's over 200 ms;
  // style and font change at once.
  struct Wechsel {
    QPalette von;
    QPalette nach;
  };
  // Shared by both lambdas, so it lives as long as either connection.
  auto wechsel = std::make_shared<Wechsel>();
  auto* steuerung = new Steuerung(200, &app);
  QObject::connect(steuerung, &Steuerung::wertGeaendert, &app,
                   [wechsel](double t) { setzePalette(mische(wechsel->von, wechsel->nach, t)); });
  QObject::connect(&anzeigeThema(), &AnzeigeThema::geaendert, &app, [&app, wechsel, steuerung] {
    // Must be read before wendeAn replaces it. During a running blend this is the mixed palette on
    // screen, so a second change continues from there without a jump.
    const QPalette vorher = QApplication::palette();
    wendeAn(app, *anzeigeThema().wert());
    steuerung->stop();
    // The new palette is already set by wendeAn, so without motion nothing is left to do.
    if (bewegung::aus()) return;
    wechsel->von = vorher;
    wechsel->nach = QApplication::palette();
    // Back to the old palette before the blend starts, or the new one could flash up first.
    setzePalette(vorher);
    steuerung->vorwaerts();
  });
}

}  // namespace kelto::app_thema
