/*
 * Paints and lays out the kit's small blocks: buttons, cards, switch rows, segments, badges,
 * progress bars, text rows and input fields, and the dimmed layers and full pages that lie over a
 * view. The painted blocks keep a reference to one Aussehen and ask it for palette and fonts while
 * painting, so it must outlive them. Size hints and paint events share a style function and the
 * same margins, so a margin changed in one must change in the other. Scrim and GanzeSeite place
 * their content by the column Aussehen reports and do so again on a resize or a layout request.
 */
#include "oberflaeche/kit/bausteine/bausteine.h"

#include "oberflaeche/kit/ansicht/routen.h"
#include "oberflaeche/kit/ansicht/zugang.h"
#include "oberflaeche/kit/bewegung/bewegung.h"

#include <QAccessible>
#include <QApplication>
#include <QDesktopServices>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace kelto::bausteine {
namespace {

// QColor's constructor from a QRgb drops the alpha; fromRgba keeps it, which translucent palette
// colours such as the dimmer need.
QColor farbe(QRgb argb) { return QColor::fromRgba(argb); }

// Source-over of a translucent colour on an opaque one.
QRgb ueber(QRgb oben, QRgb unten) {
  // With an alpha of 51, a is 0.2, and a channel of 200 over one of 100 gives 200 * 0.2 + 100 *
  // 0.8 = 120. On an opaque ground the result is opaque, since the larger alpha is kept.
  const double a = qAlpha(oben) / 255.0;
  const auto kanal = [a](int o, int u) { return static_cast<int>(std::lround(o * a + u * (1 - a))); };
  return qRgba(kanal(qRed(oben), qRed(unten)), kanal(qGreen(oben), qGreen(unten)), kanal(qBlue(oben), qBlue(unten)),
               std::max(qAlpha(unten), qAlpha(oben)));
}

// Measures the string exactly as given, so a block that paints its label in upper case must pass
// it in upper case here too, or the size hint will not fit the painted text.
double textBreite(const SchriftStil& stil, const QString& text) {
  return QFontMetricsF(stil.font()).horizontalAdvance(text);
}

}  // namespace

// A style's line height is a factor of its font size: 1.5 at size 11.5 gives 17.25 pixels. Without
// a factor the font's own height counts.
double zeilenHoehe(const SchriftStil& stil) {
  if (stil.zeilenhoehe) return *stil.zeilenhoehe * stil.groesse;
  return QFontMetricsF(stil.font()).height();
}

// Saves and restores the painter, so the caller's font and pen survive the call. A style without a
// colour paints in opaque black, and line breaks in the text are drawn as spaces.
void maleText(QPainter& maler, const QRectF& r, const SchriftStil& stil, const QString& text,
              Qt::Alignment ausrichtung) {
  maler.save();
  maler.setFont(stil.font());
  maler.setPen(farbe(stil.farbe.value_or(0xFF000000)));
  maler.drawText(r, static_cast<int>(ausrichtung) | Qt::TextSingleLine, text);
  maler.restore();
}

QRgb fokusFarbe(const Pal& p, QRgb grund) {
  constexpr double kGenug = 3.0;
  // Contrast is measured between solid colours, so a translucent ground is first laid on the
  // background it is seen on.
  const QRgb unten = qAlpha(grund) == 255 ? grund : ueber(grund, p.bg);
  if (themen::kontrast(p.focus, unten) >= kGenug) return p.focus;
  return themen::kontrast(p.text, unten) >= themen::kontrast(p.bg, unten) ? p.text : p.bg;
}

// Goes over a box the caller has already painted: first the hover tint, then the focus ring, so
// that the tint does not cover the ring. A caller whose own fill already holds the hover colour
// passes false for `schwebt`, else the tint would be laid on twice. `grund` must be the fill the
// ring really lies on, as its colour is chosen against it.
void maleZustand(QPainter& maler, const Pal& p, const QRectF& umriss, Kasten::Ecken ecken, bool fokus, bool schwebt,
                 QRgb grund) {
  if (schwebt) Kasten{ecken, p.accentSoft, std::nullopt, 0}.male(maler, umriss);
  if (!fokus) return;
  // Inside the border, so that the ring covers only the ground and never a coloured outline
  // it would hardly differ from.
  const auto weniger = [](double r) { return std::max(0.0, r - 1); };
  // The ring's outline lies one pixel further in, so its radii shrink by one to run parallel to
  // the border: 8 becomes 7, and a square corner stays at 0.
  const Kasten::Ecken innen{weniger(ecken.obenLinks), weniger(ecken.obenRechts), weniger(ecken.untenRechts),
                            weniger(ecken.untenLinks)};
  Kasten{innen, std::nullopt, fokusFarbe(p, grund), 2}.male(maler, umriss.adjusted(1, 1, -1, -1));
}

// The stretch stands before the buttons for AlignRight and after them for other alignments, so
// whatever lacks AlignRight ends up on the left. The row is returned without a parent: the caller
// must add it to a layout or widget, which then takes the buttons as children.
QHBoxLayout* knopfReihe(const QList<QWidget*>& knoepfe, Qt::Alignment seite) {
  auto* reihe = new QHBoxLayout;
  reihe->setContentsMargins(0, 0, 0, 0);
  reihe->setSpacing(kKnopfAbstand);
  if (seite & Qt::AlignRight) reihe->addStretch(1);
  for (QWidget* k : knoepfe) reihe->addWidget(k);
  if (!(seite & Qt::AlignRight)) reihe->addStretch(1);
  return reihe;
}

// --- outlineBtn ---

UmrissKnopf::UmrissKnopf(const Aussehen& a, QString label, std::function<void()> aktion, UmrissOptionen o,
                         QWidget* eltern)
    : Bedienbar(eltern), _aus(a), _label(std::move(label)), _o(o) {
  setzeAktion(std::move(aktion));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Reads the member, since the parameter was moved into it. The name keeps the label's own case;
  // upper case is applied just for measuring and painting.
  setAccessibleName(_label);
}

void UmrissKnopf::setzeLabel(const QString& label) {
  // An unchanged label stops here, so that a repeated call does not make a screen reader speak the
  // name again.
  if (label == _label) return;
  _label = label;
  setAccessibleName(label);
  // A hidden button sends no event from here; its new name is already set for whoever asks later.
  if (isVisible()) {
    QAccessibleEvent ereignis(this, QAccessible::NameChanged);
    zugang::melde(ereignis);
  }
  // The width follows from the label, so the layout has to ask for the size hint again; a repaint
  // alone would leave the old width.
  updateGeometry();
  update();
}

// An explicit textColor wins over the accent flag, which in turn chooses between the text and the
// dimmed text colour. Letter spacing grows with the size: 12 gives 1.44.
SchriftStil UmrissKnopf::stil() const {
  const Pal p = _aus.p();
  const QRgb text = _o.textColor ? p.*(*_o.textColor) : (_o.accent ? p.text : p.textDim);
  return _aus.mono(text, _o.fontSize, {.hoehe = std::nullopt, .abstand = _o.fontSize * 0.12, .gewicht = _o.weight});
}

QSize UmrissKnopf::sizeHint() const {
  const QMarginsF rand = _o.padding.value_or(QMarginsF(0, 13, 0, 13));
  const SchriftStil s = stil();
  // For the hint the sides count with at least kKnopfInnenrand, while painting takes off just the
  // padding given. With the default padding of 0 at the sides the label may therefore use the full
  // width when the layout makes the button narrower than its hint.
  const double seiten = std::max(rand.left(), kKnopfInnenrand) + std::max(rand.right(), kKnopfInnenrand);
  return {static_cast<int>(std::ceil(textBreite(s, _label.toUpper()) + seiten + 2)),
          static_cast<int>(std::ceil(zeilenHoehe(s) + rand.top() + rand.bottom()))};
}

void UmrissKnopf::paintEvent(QPaintEvent*) {
  const Pal p = _aus.p();
  QPainter maler(this);
  Kasten k;
  k.ecken = Kasten::Ecken::alle(8);
  // Hover goes before the button's own fill. The fill chosen here is also the ground handed to
  // maleZustand, with the palette's background standing in when there is none.
  if (schwebt()) {
    k.fuellung = p.accentSoft;
  } else if (_o.fuellung) {
    k.fuellung = p.*(*_o.fuellung);
  }
  // Focus and hover override the frame colour; after them comes an explicit `rahmen`, then the
  // accent flag, then the plain line colour.
  k.rand = fokussiert() || schwebt() ? p.focus : (_o.rahmen ? p.*(*_o.rahmen) : (_o.accent ? p.accent : p.line));
  k.male(maler, rect());
  maleZustand(maler, p, rect(), k.ecken, fokussiert(), false, k.fuellung.value_or(p.bg));
  const QMarginsF rand = _o.padding.value_or(QMarginsF(0, 13, 0, 13));
  maleText(maler, QRectF(rect()).marginsRemoved(rand), stil(), _label.toUpper());
}

// --- smallBtn ---

KleinKnopf::KleinKnopf(const Aussehen& a, QString label, std::function<void()> aktion, QWidget* eltern)
    : Bedienbar(eltern), _aus(a), _label(std::move(label)) {
  setzeAktion(std::move(aktion));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(_label);
}

namespace {
// Focus changes the colour and nothing that affects the width, so the size hint can measure
// without it and still fit both states.
SchriftStil kleinStil(const Aussehen& a, bool fokus) {
  const Pal p = a.p();
  return a.mono(fokus ? p.focus : p.textDim, 11, {.hoehe = std::nullopt, .abstand = 1.2, .gewicht = 400});
}
}  // namespace

QSize KleinKnopf::sizeHint() const {
  const SchriftStil s = kleinStil(_aus, false);
  // 22 and 16 are twice the margins of 11 and 8 that paintEvent takes off. A label 40.5 pixels
  // wide gives 62.5, rounded up to 63 so that it is not cut.
  return {static_cast<int>(std::ceil(textBreite(s, _label.toUpper()) + 22)),
          static_cast<int>(std::ceil(zeilenHoehe(s) + 16))};
}

void KleinKnopf::paintEvent(QPaintEvent*) {
  const Pal p = _aus.p();
  QPainter maler(this);
  Kasten k;
  k.ecken = Kasten::Ecken::alle(4);
  if (schwebt()) k.fuellung = p.accentSoft;
  k.rand = fokussiert() || schwebt() ? p.focus : p.line;
  k.male(maler, rect());
  maleZustand(maler, p, rect(), k.ecken, fokussiert(), false, k.fuellung.value_or(p.bg));
  maleText(maler, QRectF(rect()).adjusted(11, 8, -11, -8), kleinStil(_aus, fokussiert()), _label.toUpper());
}

// --- iconBtn ---

SymbolKnopf::SymbolKnopf(const Aussehen& a, std::function<void()> aktion, QWidget* eltern)
    : Bedienbar(eltern), _aus(a) {
  setzeAktion(std::move(aktion));
  // The widget that takes the clicks is 48 by 48, larger than the 30 by 30 box drawn in its
  // middle.
  setFixedSize(48, 48);
  // The painted sign tells a screen reader nothing, so the name comes from the translated word.
  setAccessibleName(a.t(QStringLiteral("back")));
}

// Centres the drawn box in the widget: (48 - 30) / 2 leaves 9 pixels on each side.
QRectF SymbolKnopf::kasten() const { return {(width() - 30) / 2.0, (height() - 30) / 2.0, 30, 30}; }

void SymbolKnopf::paintEvent(QPaintEvent*) {
  const Pal p = _aus.p();
  QPainter maler(this);
  Kasten k;
  k.ecken = Kasten::Ecken::alle(8);
  if (schwebt()) k.fuellung = p.accentSoft;
  k.rand = fokussiert() || schwebt() ? p.focus : p.line;
  k.male(maler, kasten());
  maleZustand(maler, p, kasten(), k.ecken, fokussiert(), false, k.fuellung.value_or(p.bg));
  SchriftStil s = _aus.schlicht(fokussiert() ? p.focus : p.textDim, 15);
  s.zeilenhoehe = 1.0;
  maleText(maler, kasten(), s, QStringLiteral("‹"));
}

// --- _kleinerKnopf ---

KleinerKnopf::KleinerKnopf(const Aussehen& a, QString label, std::function<void()> aktion, QWidget* eltern)
    : Bedienbar(eltern), _aus(a), _label(std::move(label)) {
  setzeAktion(std::move(aktion));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(_label);
}

namespace {
SchriftStil kleinerStil(const Aussehen& a) {
  return a.mono(a.p().accentText, 10, {.hoehe = std::nullopt, .abstand = 1.1, .gewicht = 500});
}
}  // namespace

// The size of the drawn box, with margins of 11 at the sides and 7 above and below as paintEvent
// takes them off. sizeHint and kasten both start from it, so the box keeps its size when the
// widget around it is larger.
QSizeF KleinerKnopf::inhalt() const {
  const SchriftStil s = kleinerStil(_aus);
  return {std::ceil(textBreite(s, _label.toUpper()) + 22), std::ceil(zeilenHoehe(s) + 14)};
}

QSize KleinerKnopf::sizeHint() const {
  const QSizeF i = inhalt();
  // The widget is at least 48 pixels both ways for the finger, whatever the box needs. A label 18
  // pixels wide makes a box of 40, which kasten then sets 4 pixels in from either side.
  return {std::max(48, static_cast<int>(i.width())), std::max(48, static_cast<int>(i.height()))};
}

QRectF KleinerKnopf::kasten() const {
  const QSizeF i = inhalt();
  return {(width() - i.width()) / 2, (height() - i.height()) / 2, i.width(), i.height()};
}

void KleinerKnopf::paintEvent(QPaintEvent*) {
  const Pal p = _aus.p();
  QPainter maler(this);
  Kasten k;
  k.ecken = Kasten::Ecken::alle(6);
  k.fuellung = p.surface;
  k.rand = p.line;
  k.male(maler, kasten());
  // The box keeps its surface fill while hovered, so here maleZustand lays the hover tint over it.
  maleZustand(maler, p, kasten(), k.ecken, fokussiert(), schwebt(), p.surface);
  maleText(maler, kasten().adjusted(11, 7, -11, -7), kleinerStil(_aus), _label.toUpper());
}

// --- settingCard ---

EinstellungsKarte::EinstellungsKarte(const Aussehen& a, std::function<void()> aktion, QWidget* eltern)
    : Bedienbar(eltern), _aus(a), _inhalt(new QVBoxLayout(this)) {
  _inhalt->setContentsMargins(11, 11, 11, 11);
  _inhalt->setSpacing(0);
  // Without an action the card only shows what it holds: a text, not a disabled button.
  if (!aktion) setzeArt(Art::text);
  // Stands after the test of `aktion` above because the move leaves the function in an unspecified
  // state.
  setzeAktion(std::move(aktion));
}

void EinstellungsKarte::paintEvent(QPaintEvent*) {
  const Pal p = _aus.p();
  QPainter maler(this);
  Kasten k;
  k.ecken = Kasten::Ecken::alle(8);
  // The tint is blended into the card colour beforehand, so the card has one fill and the ring's
  // contrast is measured against what is really seen. A card without an action takes no tint.
  k.fuellung = aktiv() && (fokussiert() || schwebt()) ? ueber(p.accentSoft, p.card) : p.card;
  k.male(maler, rect());
  maleZustand(maler, p, rect(), k.ecken, fokussiert(), false, *k.fuellung);
}

// --- toggleRow ---

SchalterZeile::SchalterZeile(const Aussehen& a, const QString& titel, const QString& unter, bool wert,
                             std::function<void()> aktion, QWidget* eltern)
    : EinstellungsKarte(a, std::move(aktion), eltern),
      _aus(a),
      _kopf(new QHBoxLayout),
      _wert(wert),
      _lage(wert ? 1 : 0),
      _bewegung(new Steuerung(180, this)) {
  auto* zeile = _kopf;
  zeile->setSpacing(12);
  auto* spalte = new QVBoxLayout;
  spalte->setSpacing(0);
  auto* t = new TextAnsicht(titel, a.schlicht(a.p().text, 13.5));
  // The lambda refers to the Aussehen object itself, not to the constructor's parameter, so it
  // stays valid after the constructor as long as that object lives.
  t->setzeFarbQuelle([&a] { return a.p().text; });
  auto* u = new TextAnsicht(unter, a.mono(a.p().textFaint, 11));
  u->setzeFarbQuelle([&a] { return a.p().textFaint; });
  spalte->addWidget(t);
  spalte->addWidget(u);
  zeile->addLayout(spalte, 1);
  // Keeps room at the right for the switch's track, which is painted and is not a widget the
  // layout knows. The 40 is the track's width in spur().
  zeile->addSpacing(40);
  inhalt()->addLayout(zeile);
  setAccessibleName(titel);
  setAccessibleDescription(unter);
  // Comes after the base constructor, which marks a card without an action as text: a switch stays
  // a switch even then.
  setzeArt(Art::schalter);
  setzeMarkiert(wert);
  connect(_bewegung, &Steuerung::wertGeaendert, this, [this](double v) {
    _lage = bewegung::easeOutCubic(v);
    // The animation drives the same rising value in both directions, so it is mirrored for
    // switching off: an eased 0.875 puts the knob at 0.125 of its way.
    if (!_wert) _lage = 1 - _lage;
    update();
  });
}

void SchalterZeile::setzeWert(bool wert) {
  if (wert == _wert) return;
  // Set before the animation starts, because its handler reads _wert to know the direction. The
  // colours follow _wert at once; just the knob slides.
  _wert = wert;
  setzeMarkiert(wert);
  if (bewegung::aus()) {
    _lage = wert ? 1 : 0;
    update();
  } else {
    _bewegung->vorwaerts();
  }
}

// The track's rectangle: 40 by 22, ending 11 pixels before the right edge. It is centred on the
// head row and not on the card, since content added below the head makes the card taller. At a
// width of 300, with the head at 11 and 34 high, it starts at x 249 and y 17. Before the first
// layout the head has no valid geometry and the card's middle is used.
QRectF SchalterZeile::spur() const {
  const QRect kopf = _kopf->geometry();
  const double mitte = kopf.isValid() ? kopf.top() + kopf.height() / 2.0 : height() / 2.0;
  return {width() - 11.0 - 40, mitte - 11, 40, 22};
}

void SchalterZeile::paintEvent(QPaintEvent* e) {
  // The base paints the card and its own painter ends with that call; the painter below can then
  // begin on the same widget and draw the track on top.
  EinstellungsKarte::paintEvent(e);
  const Pal p = _aus.p();
  QPainter maler(this);
  const QRectF s = spur();
  Kasten k;
  k.ecken = Kasten::Ecken::alle(99);
  k.fuellung = _wert ? p.accentBox : p.surface;
  k.rand = _wert ? p.accent : p.line;
  k.male(maler, s);
  // The knob travels 40 - 4 - 16 = 20 pixels: it starts 2 from the left end of the track and stops
  // 2 before the right end. The 3 above it centres 16 in 22.
  const QRectF knopf(s.left() + 2 + _lage * (40 - 4 - 16), s.top() + 3, 16, 16);
  maler.setRenderHint(QPainter::Antialiasing);
  maler.setPen(Qt::NoPen);
  maler.setBrush(farbe(_wert ? p.accentText : p.textDim));
  maler.drawEllipse(knopf);
}

// --- segmented ---

namespace {
// One choice of a Segmente row. Its action reports the press and does not move the mark; the mark
// moves when waehle is called from setzeGewaehlt.
class Segment : public Bedienbar {
 public:
  Segment(const Aussehen& a, QString label, bool gewaehlt, std::function<void()> aktion)
      : _aus(a), _label(std::move(label)), _gewaehlt(gewaehlt) {
    setzeAktion(std::move(aktion));
    setAccessibleName(_label);
    setzeArt(Art::wahl);
    setzeMarkiert(gewaehlt);
    // The marked segment can be asked for (tests, assistive tools).
    setProperty("gewaehlt", gewaehlt);
  }
  void waehle(bool gewaehlt) {
    if (gewaehlt == _gewaehlt) return;
    // The choice is kept in three places that must change together: the field for painting, the
    // marked state for assistive technology, and the property for lookups.
    _gewaehlt = gewaehlt;
    setzeMarkiert(gewaehlt);
    setProperty("gewaehlt", gewaehlt);
    updateGeometry();
    update();
  }
  SchriftStil stil() const {
    const Pal p = _aus.p();
    return _aus.mono(_gewaehlt ? p.onAccentBox : p.textDim, 11,
                     {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 500});
  }
  QSize sizeHint() const override {
    const SchriftStil s = stil();
    // Adds no side margin: the row gives its segments equal widths and ignores this one. The 12 is
    // the 6 above and 6 below that paintEvent takes off.
    return {static_cast<int>(std::ceil(textBreite(s, _label))), static_cast<int>(std::ceil(zeilenHoehe(s) + 12))};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _aus.p();
    QPainter maler(this);
    Kasten k;
    k.ecken = Kasten::Ecken::alle(4);
    // The chosen segment keeps its fill under the pointer or the focus; the soft tint is for the
    // others.
    if (_gewaehlt) {
      k.fuellung = p.accentBox;
    } else if (fokussiert() || schwebt()) {
      k.fuellung = p.accentSoft;
    }
    k.male(maler, rect());
    maleZustand(maler, p, rect(), k.ecken, fokussiert(), false, k.fuellung.value_or(p.bg));
    maleText(maler, QRectF(rect()).adjusted(0, 6, 0, -6), stil(), _label);
  }

 private:
  const Aussehen& _aus;
  QString _label;
  bool _gewaehlt;
};
}  // namespace

Segmente::Segmente(const Aussehen& a, QStringList keys, QStringList labels, QString gewaehlt,
                   std::function<void(const QString&)> aktion, QWidget* eltern)
    : QWidget(eltern), _aus(a) {
  zugang::alsWahlGruppe(this);
  auto* zeile = new QHBoxLayout(this);
  zeile->setContentsMargins(3, 3, 3, 3);
  zeile->setSpacing(3);
  for (qsizetype i = 0; i < keys.size(); ++i) {
    // A copy for the lambda, which outlives the parameter list it came from.
    const QString key = keys[i];
    // value() gives an empty label when there are fewer labels than keys, where an index would run
    // past the end of the list.
    auto* s = new Segment(a, labels.value(i), key == gewaehlt, [aktion, key] {
      if (aktion) aktion(key);
    });
    s->setObjectName(QStringLiteral("segment-") + key);
    // Ignored drops the label's width, and with the equal stretch below, segments of short and
    // long labels become equally wide.
    s->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    zeile->addWidget(s, 1);
  }
}

// The width is a fixed wish, as the segments report none; the height comes from the layout.
QSize Segmente::sizeHint() const { return {200, QWidget::sizeHint().height()}; }

// Moves the mark without calling the action. Segments are compared by the object name the
// constructor gave them, so a key that is not in the row clears the mark from all of them.
void Segmente::setzeGewaehlt(const QString& key) {
  const QString name = QStringLiteral("segment-") + key;
  // The row holds the segments the constructor made, and nothing else.
  QLayout* zeile = layout();
  for (int i = 0; i < zeile->count(); ++i) {
    if (auto* s = static_cast<Segment*>(zeile->itemAt(i)->widget())) s->waehle(s->objectName() == name);
  }
}

void Segmente::paintEvent(QPaintEvent*) {
  QPainter maler(this);
  Kasten k;
  k.ecken = Kasten::Ecken::alle(8);
  k.fuellung = _aus.p().bg;
  k.male(maler, rect());
}

// --- wahlZeichen ---

WahlZeichen::WahlZeichen(const Aussehen& a, bool gewaehlt, bool mehrere, QWidget* eltern)
    : QWidget(eltern), _aus(a), _gewaehlt(gewaehlt), _mehrere(mehrere) {
  setFixedSize(14, 14);
}

void WahlZeichen::paintEvent(QPaintEvent*) {
  const QRgb f = _aus.p().accentText;
  QPainter maler(this);
  Kasten rand;
  // Several choices show a rounded square, a single one a circle: 7 is half of the 14 pixel side.
  rand.ecken = Kasten::Ecken::alle(_mehrere ? 3 : 7);
  rand.rand = f;
  rand.randBreite = 1.4;
  rand.male(maler, QRectF(0, 0, 14, 14));
  if (_gewaehlt) {
    Kasten punkt;
    punkt.ecken = Kasten::Ecken::alle(_mehrere ? 1.5 : 3.5);
    punkt.fuellung = f;
    // 3.5 is (14 - 7) / 2, which centres the mark; for a single choice its radius of 3.5 makes it
    // a dot.
    punkt.male(maler, QRectF(3.5, 3.5, 7, 7));
  }
}

// --- marke ---

Marke::Marke(const Aussehen& a, QString text, QWidget* eltern) : QWidget(eltern), _aus(a), _text(std::move(text)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

namespace {
SchriftStil markenStil(const Aussehen& a) {
  return a.mono(a.p().accentText, 8, {.hoehe = std::nullopt, .abstand = 0.9, .gewicht = 600});
}
}  // namespace

QSize Marke::sizeHint() const {
  const SchriftStil s = markenStil(_aus);
  // The 10 and 4 are twice the margins of 5 and 2 used in paintEvent.
  return {static_cast<int>(std::ceil(textBreite(s, _text.toUpper()) + 10)),
          static_cast<int>(std::ceil(zeilenHoehe(s) + 4))};
}

void Marke::paintEvent(QPaintEvent*) {
  QPainter maler(this);
  Kasten k;
  k.ecken = Kasten::Ecken::alle(4);
  k.rand = _aus.p().accentLine;
  k.male(maler, rect());
  maleText(maler, QRectF(rect()).adjusted(5, 2, -5, -2), markenStil(_aus), _text.toUpper());
}

// --- ungelesenMarke ---

UngelesenMarke::UngelesenMarke(const Aussehen& a, int anzahl, QWidget* eltern)
    : QWidget(eltern), _aus(a), _anzahl(anzahl) {
  // A badge without a count gets no name, so a search by this name finds just those that show a
  // number.
  if (anzahl >= 1) setObjectName(QStringLiteral("ungelesen-zahl"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// 0 and below give an empty text, 99 gives "99", and from 100 on it stays "99+", which keeps the
// badge narrow.
QString UngelesenMarke::text(int anzahl) {
  if (anzahl < 1) return {};
  return anzahl > 99 ? QStringLiteral("99+") : QString::number(anzahl);
}

namespace {
SchriftStil zahlStil(const Aussehen& a) {
  return a.mono(a.p().onAccent, 9.5, {.hoehe = 1.0, .abstand = std::nullopt, .gewicht = 700});
}
}  // namespace

QSize UngelesenMarke::sizeHint() const {
  // An empty badge takes no width but still asks for some height, and paintEvent draws nothing for
  // it.
  if (_anzahl < 1) return {0, 16};
  // At least as wide as it is high, so that one digit sits in a circle: 5.7 for the digit plus 10
  // rounds up to 16, which is raised to 18.
  const double b = std::max(18.0, std::ceil(textBreite(zahlStil(_aus), text(_anzahl)) + 10));
  return {static_cast<int>(b), 18};
}

void UngelesenMarke::paintEvent(QPaintEvent*) {
  if (_anzahl < 1) return;
  QPainter maler(this);
  Kasten k;
  k.ecken = Kasten::Ecken::alle(99);
  k.fuellung = _aus.p().accent;
  k.male(maler, rect());
  maleText(maler, rect(), zahlStil(_aus), text(_anzahl));
}

// --- fortschrittsBalken ---

FortschrittsBalken::FortschrittsBalken(const Aussehen& a, double anteil, bool mitZahl, QWidget* eltern)
    : QWidget(eltern), _aus(a), _anteil(std::clamp(anteil, 0.0, 1.0)), _mitZahl(mitZahl) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QString FortschrittsBalken::zahl(double anteil) {
  // Limits the value itself, since it can be called without a bar and its constructor's limit.
  // 0.125 gives 12.5 and is rounded to "13 %"; 1.2 gives "100 %".
  return QString::number(std::lround(std::clamp(anteil * 100, 0.0, 100.0))) + QStringLiteral(" %");
}

namespace {
SchriftStil prozentStil(const Aussehen& a) { return a.mono(a.p().textFaint, 9.5); }
}  // namespace

QSize FortschrittsBalken::sizeHint() const {
  // 3 for the bar, 4 for the gap and then the number's line; paintEvent starts the number at 7 for
  // the same reason.
  const int h = _mitZahl ? 3 + 4 + static_cast<int>(std::ceil(zeilenHoehe(prozentStil(_aus)))) : 3;
  return {100, h};
}

void FortschrittsBalken::paintEvent(QPaintEvent*) {
  const Pal p = _aus.p();
  QPainter maler(this);
  Kasten spur;
  spur.ecken = Kasten::Ecken::alle(2);
  spur.fuellung = p.line;
  spur.male(maler, QRectF(0, 0, width(), 3));
  if (_anteil > 0) {
    Kasten voll;
    voll.ecken = Kasten::Ecken::alle(2);
    voll.fuellung = p.accent;
    voll.male(maler, QRectF(0, 0, width() * _anteil, 3));
  }
  if (_mitZahl) {
    maleText(maler, QRectF(0, 7, width(), height() - 7), prozentStil(_aus), zahl(_anteil),
             Qt::AlignLeft | Qt::AlignTop);
  }
}

// --- _hinweisKasten ---

HinweisKasten::HinweisKasten(const Aussehen& a, const QString& text, bool warnend, QWidget* eltern)
    : QWidget(eltern), _aus(a), _warnend(warnend) {
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(11, 11, 11, 11);
  auto* t = new TextAnsicht(text, a.mono(warnend ? a.p().onAccentBox : a.p().textDim, 11.5,
                                         {.hoehe = 1.5, .abstand = std::nullopt, .gewicht = 400}));
  // The style above holds the colour of this moment, while the source can be asked again after a
  // theme switch. `warnend` is copied in, so the kind of box is settled when it is made.
  t->setzeFarbQuelle([&a, warnend] { return warnend ? a.p().onAccentBox : a.p().textDim; });
  l->addWidget(t);
}

void HinweisKasten::paintEvent(QPaintEvent*) {
  const Pal p = _aus.p();
  QPainter maler(this);
  Kasten k;
  k.ecken = Kasten::Ecken::alle(8);
  k.fuellung = _warnend ? p.accentBox : p.card;
  k.rand = _warnend ? p.accentLine : p.line;
  k.male(maler, rect());
}

// --- text blocks ---

TextAnsicht* h2(const Aussehen& a, const QString& text, double size, QWidget* eltern) {
  auto* t = new TextAnsicht(text, a.doto(a.p().text, size, {.hoehe = 1.1, .abstand = 0.4, .gewicht = 700}), eltern);
  t->setzeGrossbuchstaben(true);
  t->setzeFarbQuelle([&a] { return a.p().text; });
  return t;
}

TextAnsicht* label6(const Aussehen& a, const QString& text, QWidget* eltern) {
  auto* t = new TextAnsicht(text, a.mono(a.p().textFaint, 10, {.hoehe = std::nullopt, .abstand = 1.8, .gewicht = 400}),
                            eltern);
  t->setzeGrossbuchstaben(true);
  t->setzeFarbQuelle([&a] { return a.p().textFaint; });
  return t;
}

// --- scrim and sheet ---

Scrim::Scrim(const Aussehen& a, QWidget* kind, Qt::Alignment ausrichtung, std::function<void()> onTapOutside,
             QWidget* eltern)
    : QWidget(eltern),
      _aus(a),
      _kind(kind),
      _rolle(new QScrollArea(this)),
      _anker(QApplication::focusWidget()),
      _ausrichtung(ausrichtung),
      _draussen(std::move(onTapOutside)) {
  // The anchor, the widget that had the focus, was taken in the initializers, before anything in
  // the card could get it. platziere uses it to find the column the layer was opened from.
  zugang::alsDialog(this);
  _rolle->setObjectName(QStringLiteral("scrim-rolle"));
  _rolle->setFrameShape(QFrame::NoFrame);
  _rolle->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab goes to the card's controls, never to the area around them.
  _rolle->setFocusPolicy(Qt::NoFocus);
  _rolle->setAutoFillBackground(false);
  _rolle->viewport()->setAutoFillBackground(false);
  // The scroll area becomes the card's owner and deletes it with itself. It is not told to resize
  // its widget, so platziere has to set the card's size.
  _rolle->setWidget(_kind);
  // The card's content grew or shrank (a message appeared in it): it gets its new height.
  _rolle->viewport()->installEventFilter(this);
  _kind->installEventFilter(this);
}

// The scroll area's rectangle in the layer's coordinates: the visible part of the card, and the
// scroll bar when there is one.
QRect Scrim::kartenFeld() const { return _rolle->geometry(); }

void Scrim::resizeEvent(QResizeEvent*) { platziere(); }

bool Scrim::event(QEvent* e) {
  // Asked to lay out again: the columns of the frame under it moved.
  if (e->type() == QEvent::LayoutRequest) platziere();
  return QWidget::event(e);
}

bool Scrim::eventFilter(QObject* o, QEvent* e) {
  // Just watches: the event still goes on to the card or the viewport, which need it for their own
  // layout.
  if ((o == _kind || o == _rolle->viewport()) && e->type() == QEvent::LayoutRequest) platziere();
  return QWidget::eventFilter(o, e);
}

// Finds the column, then the card's width, then the height its content needs at that width, and
// sets area and card from these. The order matters, because a scroll bar can narrow the card and
// so change its height. It runs on a resize and on layout requests to the layer, the card or the
// viewport.
void Scrim::platziere() {
  QRect spalte = rect();
  // A sheet takes the column of what opened it; a dialog too where the column has room for
  // the card (the right pane of two), else the middle of the window.
  {
    const QRect imFenster = _aus.spalteVon(_anker.data());
    if (!imFenster.isEmpty()) {
      // The column comes in window coordinates; it is moved into the layer's own and cut to the
      // part the layer covers.
      const QRect hier = QRect(mapFrom(window(), imFenster.topLeft()), imFenster.size()) & rect();
      // A dialog limited to 420 pixels fits a pane of 500 and is placed in it; in a pane of 400 it
      // goes to the middle of the window instead. A card without a maximum width counts with the
      // layer's width, so it takes the column just when that is as wide. Bottom sheets skip this
      // test.
      const bool platz = (_ausrichtung & Qt::AlignBottom) || hier.width() >= std::min(_kind->maximumWidth(), width());
      if (!hier.isEmpty() && platz) spalte = QRect(hier.x(), 0, hier.width(), height());
    }
  }
  // A card narrower than its column (a dialog, a sheet of limited width) keeps its width, sits
  // centred when asked, and gets the height its text needs at that width, up to 85 % of the
  // height; more scrolls, with the bar beside the card where the column has room for it. The
  // card gets the height of its text at its width: its minimum size knows nothing of the width.
  const auto hoeheBei = [this](int breite) {
    // Wrapped text gets taller as it gets narrower, so a card that supports it is asked for its
    // height at this very width.
    return _kind->hasHeightForWidth() ? _kind->heightForWidth(breite) : _kind->sizeHint().height();
  };
  const int breite = std::min(spalte.width(), _kind->maximumWidth());
  const int hoechstens = static_cast<int>(height() * 0.85);
  int kartenBreite = breite;
  int feldBreite = breite;
  int noetig = hoeheBei(breite);
  const bool rollt = noetig > hoechstens;
  // With a bar of 14, a card of 420 in a column of 500 keeps its 420 and the area grows to 434. In
  // a column of 360 there is no room beside it: the area stays at 360 and the card shrinks to 346.
  if (rollt) {
    const int leiste = _rolle->verticalScrollBar()->sizeHint().width();
    feldBreite = std::min(spalte.width(), breite + leiste);
    kartenBreite = feldBreite - leiste;
    // Measured again, as a narrower card may wrap into more lines.
    noetig = hoeheBei(kartenBreite);
  }
  // Set outright and not left to the scroll area, which could otherwise show or hide the bar
  // against the widths worked out above.
  _rolle->setVerticalScrollBarPolicy(rollt ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  const int hoehe = std::min(noetig, hoechstens);
  const int x = (_ausrichtung & Qt::AlignHCenter) ? spalte.x() + (spalte.width() - feldBreite) / 2 : spalte.x();
  // In a layer 800 high, a card of 300 starts at 500 as a sheet and at 250 as a dialog.
  const int y = (_ausrichtung & Qt::AlignBottom) ? height() - hoehe : (height() - hoehe) / 2;
  _rolle->setGeometry(x, y, feldBreite, hoehe);
  // The card gets its full height even when the area is lower; the difference is what scrolls.
  _kind->resize(kartenBreite, noetig);
}

bool Scrim::focusNextPrevChild(bool next) {
  // While it is being hidden the focus leaves it as anywhere else.
  if (isHidden()) return QWidget::focusNextPrevChild(next);
  // Tab moves on within the layer, and the true returned below tells Qt that the step is done, so
  // it does not look for a next widget beneath the layer.
  fokusReihum(this, next);
  return true;
}

void Scrim::paintEvent(QPaintEvent*) {
  QPainter maler(this);
  maler.fillRect(rect(), farbe(_aus.p().dimmer));
}

void Scrim::mousePressEvent(QMouseEvent* e) {
  // Accepted wherever it lands, so the press does not travel on to the parent under the layer. A
  // press inside the card's area that the card left unhandled ends here too, without calling
  // _draussen.
  e->accept();
  if (!_rolle->geometry().contains(e->position().toPoint()) && _draussen) _draussen();
}

BlattKarte::BlattKarte(const Aussehen& a, QWidget* eltern) : QWidget(eltern), _aus(a), _inhalt(new QVBoxLayout(this)) {
  _inhalt->setContentsMargins(22, 22, 22, 22);
  _inhalt->setSpacing(0);
}

void BlattKarte::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // The window's focus widget is known even while the window is not active, unlike the
  // application's. If a field in the card has already taken the focus, as geheimFeld can, it keeps
  // it.
  const QWidget* jetzt = window()->focusWidget();
  if (jetzt && isAncestorOf(jetzt)) return;
  const QList<QWidget*> stellen = fokusStellen(this);
  // A card without a focus stop leaves the focus where it was.
  if (!stellen.isEmpty()) stellen.front()->setFocus(Qt::TabFocusReason);
}

void BlattKarte::paintEvent(QPaintEvent*) {
  const Pal p = _aus.p();
  QPainter maler(this);
  Kasten k;
  // Rounded at the top and square at the bottom, where the sheet meets the window's edge.
  k.ecken = {14, 14, 0, 0};
  k.fuellung = p.surface;
  k.rand = p.line;
  // The box reaches one pixel past the widget, so its lower border is cut off and no line shows at
  // the window's edge.
  k.male(maler, QRectF(rect()).adjusted(0, 0, 0, 1));
}

GanzeSeite::GanzeSeite(const Aussehen& a, QWidget* eltern) : QWidget(eltern), _aus(a), _inhalt(new QWidget(this)) {
  _inhalt->setObjectName(QStringLiteral("seite-spalte"));
  zugang::alsSeite(this);
}

void GanzeSeite::resizeEvent(QResizeEvent*) { platziere(); }

bool GanzeSeite::event(QEvent* e) {
  // Asked to lay out again: the column of the screen below moved.
  if (e->type() == QEvent::LayoutRequest) platziere();
  return QWidget::event(e);
}

void GanzeSeite::platziere() {
  QRect spalte = rect();
  // A page that is its own window has no screen beneath it and uses its full width.
  if (!isWindow()) {
    const QRect imFenster = _aus.spalteVon(this);
    const QRect hier = QRect(mapFrom(window(), imFenster.topLeft()), imFenster.size()) & rect();
    // Without a column the intersection is empty and the content fills the page. Otherwise it
    // takes the column's left edge and width, but the page's full height.
    if (!hier.isEmpty()) spalte = QRect(hier.x(), 0, hier.width(), height());
  }
  _inhalt->setGeometry(spalte);
}

bool GanzeSeite::focusNextPrevChild(bool next) {
  // While it is being hidden the focus leaves it as anywhere else.
  if (isHidden()) return QWidget::focusNextPrevChild(next);
  fokusReihum(this, next);
  return true;
}

// --- rows ---

namespace {
// Pairs a style with a palette slot. The colour in `stil` and the slot should name the same
// colour, or the text would change colour once the source is asked.
TextAnsicht* farbText(const Aussehen& a, const QString& text, const SchriftStil& stil, Slot slot) {
  auto* t = new TextAnsicht(text, stil);
  t->setzeFarbQuelle([&a, slot] { return a.p().*slot; });
  return t;
}
}  // namespace

QWidget* settingHead(const Aussehen& a, const QString& titel, const QString& unter, QWidget* eltern) {
  auto* w = new QWidget(eltern);
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  l->addWidget(farbText(a, titel, a.schlicht(a.p().text, 13.5), &Pal::text));
  l->addWidget(farbText(a, unter, a.mono(a.p().textFaint, 11), &Pal::textFaint));
  return w;
}

QWidget* kvRow(const Aussehen& a, const QString& key, const QString& wert, QWidget* eltern) {
  auto* w = new QWidget(eltern);
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 8);
  l->setSpacing(16);
  auto* k = farbText(a, key, a.mono(a.p().textDim, 12), &Pal::textDim);
  k->setObjectName(QStringLiteral("kv-schluessel"));
  auto* v = farbText(a, wert, a.schlicht(a.p().text, 12), &Pal::text);
  v->setObjectName(QStringLiteral("kv-wert"));
  v->setzeAusrichtung(Qt::AlignRight);
  // The key takes the spare width and wraps in it; the value keeps its own width at the right and
  // stays level with the key's first line.
  l->addWidget(k, 1);
  l->addWidget(v, 0, Qt::AlignTop);
  return w;
}

namespace {
class Quadrat : public QWidget {
 public:
  Quadrat(const Aussehen& a, double seite, double radius) : _aus(a), _radius(radius) {
    // Fractions are cut off, so a side below 1 would give an empty widget.
    setFixedSize(static_cast<int>(seite), static_cast<int>(seite));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter maler(this);
    Kasten{Kasten::Ecken::alle(_radius), _aus.p().accent, std::nullopt, 0}.male(maler, rect());
  }

 private:
  const Aussehen& _aus;
  double _radius;
};

class SchrittKreis : public QWidget {
 public:
  SchrittKreis(const Aussehen& a, int nummer) : _aus(a), _nummer(nummer) { setFixedSize(22, 22); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _aus.p();
    QPainter maler(this);
    // A radius of 11, half the side of 22, makes the box a circle.
    Kasten{Kasten::Ecken::alle(11), p.accentBox, p.accentLine, 1}.male(maler, rect());
    maleText(maler, rect(),
             _aus.mono(p.onAccentBox, 10.5, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 600}),
             QString::number(_nummer));
  }

 private:
  const Aussehen& _aus;
  int _nummer;
};

// Adds an empty column to the row and returns it; the row's layout owns it. Callers end it with a
// stretch, so that a small mark stays at the top while the text beside it grows over several
// lines.
QVBoxLayout* oben(QBoxLayout* l) {
  auto* spalte = new QVBoxLayout;
  spalte->setContentsMargins(0, 0, 0, 0);
  spalte->setSpacing(0);
  l->addLayout(spalte);
  return spalte;
}
}  // namespace

QWidget* bullet(const Aussehen& a, const QString& text, QWidget* eltern) {
  auto* w = new QWidget(eltern);
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 8);
  l->setSpacing(10);
  auto* spalte = oben(l);
  // Lowers the 5 pixel square from the top edge to about the middle of the text's first line.
  spalte->addSpacing(7);
  spalte->addWidget(new Quadrat(a, 5, 1));
  spalte->addStretch(1);
  l->addWidget(farbText(a, text, a.mono(a.p().textFaint, 12), &Pal::textFaint), 1);
  return w;
}

QWidget* schritt(const Aussehen& a, int nummer, const QString& titel, const QString& text,
                 const QList<QWidget*>& knoepfe, QWidget* eltern) {
  auto* w = new QWidget(eltern);
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 14);
  l->setSpacing(10);
  auto* links = oben(l);
  links->addWidget(new SchrittKreis(a, nummer));
  links->addStretch(1);
  auto* rechts = new QVBoxLayout;
  rechts->setSpacing(0);
  rechts->addWidget(farbText(a, titel, a.schlicht(a.p().text, 13.5), &Pal::text));
  rechts->addSpacing(3);
  rechts->addWidget(farbText(
      a, text, a.mono(a.p().textDim, 11.5, {.hoehe = 1.5, .abstand = std::nullopt, .gewicht = 400}), &Pal::textDim));
  // Without buttons the gap is left out too, so the step ends directly with its text.
  if (!knoepfe.isEmpty()) {
    rechts->addSpacing(8);
    auto* zeile = new QHBoxLayout;
    zeile->setSpacing(6);
    for (QWidget* k : knoepfe) zeile->addWidget(k);
    zeile->addStretch(1);
    rechts->addLayout(zeile);
  }
  l->addLayout(rechts, 1);
  return w;
}

namespace {
class FeldKasten : public QWidget {
 public:
  explicit FeldKasten(const Aussehen& a) : _aus(a) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _aus.p();
    QPainter maler(this);
    // With no focus widget, as when the application is in the background, this is false and the
    // plain outline shows.
    const bool fokus = isAncestorOf(QApplication::focusWidget());
    Kasten{Kasten::Ecken::alle(8), p.card, fokus ? p.accent : p.line, 1}.male(maler, rect());
  }

 private:
  const Aussehen& _aus;
};
}  // namespace

// Returns the line edit, but what has to be placed in a layout is the box around it, its parent
// widget. The box owns the field; when `eltern` is null the caller must give the box a parent.
QLineEdit* feld(const Aussehen& a, const QString& hinweis, const QString& name, QWidget* eltern) {
  auto* kasten = new FeldKasten(a);
  kasten->setParent(eltern);
  auto* l = new QHBoxLayout(kasten);
  l->setContentsMargins(12, 0, 12, 0);
  auto* f = new QLineEdit;
  f->setObjectName(name);
  // Asks on-screen keyboards not to suggest words and not to store what is typed.
  f->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
  f->setFrame(false);
  f->setPlaceholderText(hinweis);
  // The hint names the field to a screen reader too; a caller whose hint is an example names it.
  f->setAccessibleName(hinweis);
  f->setFont(a.mono(a.p().text, 13).font());
  QPalette pal = f->palette();
  // The field paints no ground of its own, so the rounded card of FeldKasten shows through.
  pal.setColor(QPalette::Base, Qt::transparent);
  pal.setColor(QPalette::Text, QColor::fromRgba(a.p().text));
  pal.setColor(QPalette::PlaceholderText, QColor::fromRgba(a.p().textFaint));
  f->setPalette(pal);
  l->addWidget(f);
  kasten->setMinimumHeight(44);
  // The outline follows the focus.
  QObject::connect(qApp, &QApplication::focusChanged, kasten, qOverload<>(&QWidget::update));
  return f;
}

QLineEdit* geheimFeld(const Aussehen& a, const QString& hinweis, bool autofokus, QWidget* eltern) {
  QLineEdit* f = feld(a, hinweis, QStringLiteral("geheim-feld"), eltern);
  f->setEchoMode(QLineEdit::Password);
  // Added to the hints set by feld; setting ImhHiddenText alone would drop them.
  f->setInputMethodHints(f->inputMethodHints() | Qt::ImhHiddenText);
  f->setFont(a.mono(a.p().text, 14, {.hoehe = std::nullopt, .abstand = 2, .gewicht = 400}).font());
  // Works before the field is shown as well: Qt remembers the wish, and BlattKarte then finds the
  // focus inside and leaves it there.
  if (autofokus) f->setFocus(Qt::OtherFocusReason);
  return f;
}

// Bundles the look for the devices' view. The palette is a copy from the time of the call, while
// the functions ask `a` whenever they are called, so `a` must outlive the bundle.
GeraeteStil geraeteStil(const Aussehen& a, std::function<QCoro::Task<bool>()> frischBestaetigt) {
  GeraeteStil g;
  g.pal = a.p();
  g.t = [&a](const QString& key) { return a.t(key); };
  g.mono = [&a](double size, QRgb farbe, bool fett) {
    return a.mono(farbe, size, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = fett ? 600 : 400});
  };
  g.doto = [&a](double size, QRgb farbe) {
    return a.doto(farbe, size, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 700});
  };
  // The box is made without a parent; whoever calls this has to place it, or it is not deleted.
  g.hinweis = [&a](const QString& text, bool warnend) -> QWidget* { return new HinweisKasten(a, text, warnend); };
  g.frischBestaetigt = std::move(frischBestaetigt);
  return g;
}

// --- helpers ---

QString fristSchluessel(std::optional<std::chrono::minutes> frist) {
  if (!frist) return QStringLiteral("off");
  // Rounds down to whole hours before choosing: 90 minutes count as 1 and give "h1", 120 give
  // "h24", 24 hours and 59 minutes still give "h24", and 25 hours give "d7". Zero also falls under
  // "h1"; just a missing value gives "off".
  const auto stunden = std::chrono::floor<std::chrono::hours>(*frist).count();
  if (stunden <= 1) return QStringLiteral("h1");
  if (stunden > 24) return QStringLiteral("d7");
  return QStringLiteral("h24");
}

QString zeitVon(const QDateTime& zeit, const QDateTime& jetzt) {
  const QDateTime lokal = zeit.toLocalTime();
  const QString uhrzeit = lokal.toString(QStringLiteral("HH:mm"));
  // Compares calendar days in local time, not a span of 24 hours: a time of 23:59 seen two minutes
  // later already carries its date. The date has no year.
  if (lokal.date() == jetzt.toLocalTime().date()) return uhrzeit;
  return lokal.toString(QStringLiteral("dd.MM. ")) + uhrzeit;
}

// Gives the reason for a refusal, or nothing when the address may be opened. Strict mode reports
// malformed input as an error, where the tolerant mode would repair it.
std::optional<QString> pruefeLink(const QString& adresse) {
  const QUrl url(adresse, QUrl::StrictMode);
  if (!url.isValid()) return QStringLiteral("invalid address: ") + url.errorString();
  // QUrl puts the scheme in lower case, so "HTTPS" passes as well. An http or file address, or an
  // https one without a host, is refused.
  if (url.scheme() != QLatin1StringView("https") || url.host().isEmpty()) {
    return QStringLiteral("only https addresses are opened");
  }
  return std::nullopt;
}

std::optional<QString> oeffneLink(const QString& adresse) {
  if (auto fehler = pruefeLink(adresse)) return fehler;
  // Parsed in the same strict mode as in pruefeLink, so what is opened is what was checked.
  // Success means that the system took the address, not that a page has loaded.
  if (!QDesktopServices::openUrl(QUrl(adresse, QUrl::StrictMode)))
    return QStringLiteral("the system could not open it");
  return std::nullopt;
}

}  // namespace kelto::bausteine
