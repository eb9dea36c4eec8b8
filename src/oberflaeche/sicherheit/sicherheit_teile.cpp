/*
 * Builds the small widgets that the identity screens are put together from, and turns a pushed
 * route into an answer a coroutine can wait for. The text helpers all go through text(), which
 * ties a style to a palette slot, so the colour is read from the Home again rather than fixed at
 * creation. Links and texts keep a reference to that Home, which therefore has to outlive them.
 * The widgets come back without a parent, so the caller has to place them in a layout or another
 * widget that takes them over.
 */
#include "oberflaeche/sicherheit/sicherheit_teile.h"

#include "oberflaeche/home/navigation.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"

#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include <cmath>

namespace kelto::sicherheit_teile {

namespace {

// Paints its label itself and asks stil() for the colour on each paint, so hover, focus and a
// changed palette show without the link being rebuilt. The accessible name is the upper-cased
// label too.
class Verweis : public Bedienbar {
 public:
  Verweis(const Home& h, const QString& label, std::function<void()> aktion) : _h(h), _text(label.toUpper()) {
    setAccessibleName(_text);
    setzeArt(Art::verweis);
    setzeAktion(std::move(aktion));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  SchriftStil stil() const {
    const Pal p = _h.p();
    const bool hell = fokussiert() || schwebt();
    return _h.mono(hell ? p.focus : p.accentText, 11, {.hoehe = std::nullopt, .abstand = 1.2, .gewicht = 600});
  }
  // The 1.2 letter spacing is added once per character: a label of 10 characters gets 12 for it,
  // then 2 spare. The extra 12 of height are the 6 above and 6 below that paintEvent takes off
  // again, so the two must change together.
  QSize sizeHint() const override {
    const QFontMetricsF m(stil().font());
    return {static_cast<int>(std::ceil(m.horizontalAdvance(_text) + _text.size() * 1.2)) + 2,
            static_cast<int>(std::ceil(bausteine::zeilenHoehe(stil()))) + 12};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter maler(this);
    if (!aktiv()) maler.setOpacity(0.5);
    SchriftStil s = stil();
    QFont f = s.font();
    f.setUnderline(fokussiert() || schwebt());
    maler.setFont(f);
    maler.setPen(QColor::fromRgba(s.farbe.value_or(_h.p().accentText)));
    maler.drawText(rect().adjusted(0, 6, 0, -6), Qt::AlignLeft | Qt::AlignVCenter, _text);
  }

 private:
  const Home& _h;
  QString _text;
};

}  // namespace

// Joins the callback of the route stack to the waiting coroutine through a Zusage, a helper object
// whose signal carries the answer. The route's close callback runs beimSchliessen at once and
// fires the signal afterwards.
QCoro::Task<bool> zeigeRoute(Home& h, QWidget* route, std::function<void(bool)> beimSchliessen) {
  auto* zusage = new Zusage;
  h.routen().schiebe(route, [zusage, beimSchliessen = std::move(beimSchliessen)](bool antwort) {
    if (beimSchliessen) beimSchliessen(antwort);
    // Firing from the event loop lets the close callback return before the waiting coroutine goes
    // on, and also covers a route that closes before the wait below has begun. With zusage as
    // context the timer dies with it.
    QTimer::singleShot(0, zusage, [zusage, antwort] { zusage->erfuelle(antwort); });
  });
  const bool antwort = co_await qCoro(zusage, &Zusage::erfuellt);
  // The coroutine resumes from this object's own signal, so deleting it directly here would pull
  // it away while it is still emitting.
  zusage->deleteLater();
  co_return antwort;
}

// The scroll area takes ownership of `innen`. A `hoehe` of 0 sets no minimum height.
QWidget* rollBereich(QWidget* innen, int hoehe) {
  auto* bereich = new QScrollArea;
  bereich->setFrameShape(QFrame::NoFrame);
  bereich->setWidgetResizable(true);
  bereich->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  bereich->setAutoFillBackground(false);
  bereich->viewport()->setAutoFillBackground(false);
  if (hoehe > 0) bereich->setMinimumHeight(hoehe);
  innen->setAutoFillBackground(false);
  bereich->setWidget(innen);
  return bereich;
}

Bedienbar* verweis(const Home& h, const QString& label, std::function<void()> aktion, const char* name) {
  auto* v = new Verweis(h, label, std::move(aktion));
  v->setObjectName(QString::fromLatin1(name));
  return v;
}

// Returns the outer scroll area, while `l` is the layout of the inner column; rows added to `l`
// later still scroll because the area resizes its widget. NoFocus keeps the area itself out of the
// tab order.
QWidget* spalte(QVBoxLayout*& l, const QString& name) {
  auto* bereich = new QScrollArea;
  bereich->setObjectName(name);
  bereich->setFrameShape(QFrame::NoFrame);
  bereich->setWidgetResizable(true);
  bereich->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  bereich->setFocusPolicy(Qt::NoFocus);
  bereich->setAutoFillBackground(false);
  bereich->viewport()->setAutoFillBackground(false);
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("spalte"));
  w->setAutoFillBackground(false);
  l = new QVBoxLayout(w);
  l->setContentsMargins(24, 40, 24, 24);
  l->setSpacing(0);
  l->setAlignment(Qt::AlignTop);
  // The layout has to be on the column before this call, otherwise Qt does not show the column
  // properly.
  bereich->setWidget(w);
  return bereich;
}

// The slot is a pointer to a palette member. The colour inside `stil` is only the starting value;
// the source set here looks the slot up in the current palette, so both should name the same slot.
TextAnsicht* text(const Home& h, const QString& inhalt, const SchriftStil& stil, Slot slot) {
  auto* t = new TextAnsicht(inhalt, stil);
  t->setzeFarbQuelle([&h, slot] { return h.p().*slot; });
  return t;
}

TextAnsicht* fliesstext(const Home& h, const QString& inhalt) {
  return text(h, inhalt, h.mono(h.p().textDim, 12, {.hoehe = 1.5, .abstand = std::nullopt, .gewicht = 400}),
              &Pal::textDim);
}

TextAnsicht* notiz(const Home& h, const QString& inhalt) {
  const Slot farbe = textSlot(TextRolle::notiz);
  return text(h, inhalt, h.mono(h.p().*farbe, 11, {.hoehe = 1.5, .abstand = std::nullopt, .gewicht = 400}), farbe);
}

// Returns the row, not the button, so names and properties belong on the button before it is
// wrapped. The button has all the stretch and grows up to its maximum width; what is left over
// stays empty behind it.
QWidget* knopfBreite(QWidget* knopf) {
  auto* zeile = new QWidget;
  auto* l = new QHBoxLayout(zeile);
  l->setContentsMargins(0, 0, 0, 0);
  knopf->setMaximumWidth(rahmen::kKnopfHoechstens);
  l->addWidget(knopf, 1);
  l->addStretch(0);
  return zeile;
}

QWidget* hauptKnopf(Home& h, const QString& label, std::function<void()> aktion, const char* name) {
  auto* k = new bausteine::UmrissKnopf(h, label, std::move(aktion),
                                       {.accent = true,
                                        .fontSize = 12,
                                        .fuellung = &Pal::accentBox,
                                        .padding = std::nullopt,
                                        .rahmen = std::nullopt,
                                        .textColor = &Pal::onAccentBox,
                                        .weight = 500});
  k->setObjectName(QString::fromLatin1(name));
  return k;
}

QWidget* umrissKnopf(Home& h, const QString& label, std::function<void()> aktion, const char* name) {
  auto* k = new bausteine::UmrissKnopf(h, label, std::move(aktion),
                                       {.accent = false,
                                        .fontSize = 12,
                                        .fuellung = std::nullopt,
                                        .padding = std::nullopt,
                                        .rahmen = std::nullopt,
                                        .textColor = std::nullopt,
                                        .weight = 400});
  k->setObjectName(QString::fromLatin1(name));
  return k;
}

// Replaces one occurrence and does not scan the inserted value again: "{f} and {f}" with "x"
// becomes "x and {f}". A text without the placeholder comes back unchanged.
QString fuelle(QString text, QStringView platzhalter, const QString& wert) {
  const qsizetype i = text.indexOf(platzhalter);
  if (i >= 0) text.replace(i, platzhalter.size(), wert);
  return text;
}

// Word i goes to row i / 2, column i % 2: the fifth word (i = 4) is in row 2, column 0, and its
// label reads 5. An odd count leaves the last right cell empty, an empty list gives an empty grid.
QWidget* woerterGitter(const Home& h, const QStringList& woerter, double groesse, double abstand) {
  auto* gitter = new QWidget;
  gitter->setObjectName(QStringLiteral("woerter-gitter"));
  auto* g = new QGridLayout(gitter);
  g->setContentsMargins(0, 0, 0, 0);
  g->setSpacing(static_cast<int>(rahmen::kGitterAbstand));
  g->setColumnStretch(0, 1);
  g->setColumnStretch(1, 1);
  for (qsizetype i = 0; i < woerter.size(); ++i) {
    auto* zelle = new QWidget;
    zelle->setObjectName(QStringLiteral("wort-") + QString::number(i + 1));
    auto* z = new QHBoxLayout(zelle);
    z->setContentsMargins(0, 4, 0, 4);
    z->setSpacing(0);
    const Slot nummerFarbe = textSlot(TextRolle::notiz);
    auto* nummer = text(h, QString::number(i + 1), h.mono(h.p().*nummerFarbe, 10.5), nummerFarbe);
    // A fixed width makes the words start at the same place behind one-digit and two-digit
    // numbers.
    nummer->setFixedWidth(20);
    z->addWidget(nummer);
    z->addWidget(text(h, woerter[i],
                      h.doto(h.p().*textSlot(TextRolle::abschrift), groesse,
                             {.hoehe = std::nullopt, .abstand = abstand, .gewicht = 600}),
                      textSlot(TextRolle::abschrift)),
                 1);
    g->addWidget(zelle, static_cast<int>(i / 2), static_cast<int>(i % 2));
  }
  return gitter;
}

}  // namespace kelto::sicherheit_teile
