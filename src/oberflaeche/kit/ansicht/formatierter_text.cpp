/*
 * Provides text and motion widgets for a view, plus helpers for Ctrl+Enter and swipes. The text is
 * split once into parts, and formatiere turns these into runs again whenever the spoilers are
 * revealed. The moving widgets keep no opacity or offset of their own: they derive it from a
 * Steuerung or the clock each time they are asked, and bewegung::aus() puts the slide and the dot
 * straight into their resting look. The decrypting text instead swaps two stacked children, driven
 * by the shared Taktgeber until it is finished.
 */
#include "oberflaeche/kit/ansicht/formatierter_text.h"

#include "oberflaeche/kit/bewegung/bewegung.h"
#include "oberflaeche/kit/text/entschluesseln.h"

#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace kelto {

// --- formatted text ---

FormatierterText::FormatierterText(const QString& text, SchriftStil stil, SchriftStil festStil, QRgb deckfarbe,
                                   QWidget* eltern)
    : TextAnsicht(eltern), _festStil(std::move(festStil)), _deckfarbe(deckfarbe), _roh(text) {
  setzeStil(stil);
  _teile = formatierung::zerlege(text);
  for (const Abschnitt& a : _teile) _spoiler |= a.spoiler;
  formatiere();
}

// Joins the parts into one string and records each run as an offset into it, so von must be read
// before the part is appended. A plain "Hi " followed by a bold "du" gives a run with von 3 and
// laenge 2.
void FormatierterText::formatiere() {
  QString sichtbar;
  QList<Lauf> laeufe;
  for (const Abschnitt& a : _teile) {
    Lauf l;
    l.von = sichtbar.size();
    l.laenge = a.text.size();
    if (a.fest) {
      l.format.setFontFamilies(_festStil.familien());
    }
    if (a.fett) l.format.setFontWeight(700);
    if (a.kursiv) l.format.setFontItalic(true);
    if (a.durch) l.format.setFontStrikeOut(true);
    if (a.spoiler && !_aufgedeckt) {
      // Text and background share one colour, so the letters vanish into the bar while still
      // taking up their space.
      l.format.setForeground(QColor::fromRgba(_deckfarbe));
      l.format.setBackground(QColor::fromRgba(_deckfarbe));
    }
    if (!a.schlicht()) laeufe.append(l);
    sichtbar += a.text;
  }
  setzeText(sichtbar);
  setzeLaeufe(laeufe);
  // Hidden spoilers: the readable label covers them; the text takes taps.
  setAccessibleName(hatVerdeckteSpoiler() ? formatierung::schlicht(_roh, u" ▒▒▒ ") : sichtbar);
  setCursor(hatVerdeckteSpoiler() ? Qt::PointingHandCursor : Qt::IBeamCursor);
}

void FormatierterText::deckeAuf() {
  if (!hatVerdeckteSpoiler()) return;
  // Must be set before formatiere, which reads it to decide on colours, accessible name and
  // cursor.
  _aufgedeckt = true;
  formatiere();
}

void FormatierterText::deckeAufWieGetippt() {
  if (!hatVerdeckteSpoiler()) return;
  deckeAuf();
  Q_EMIT spoilerAufgedeckt();
}

void FormatierterText::mouseReleaseEvent(QMouseEvent* e) {
  // The release that reveals is used up here; later ones reach the base class as usual.
  if (hatVerdeckteSpoiler() && e->button() == Qt::LeftButton) {
    deckeAufWieGetippt();
    e->accept();
    return;
  }
  TextAnsicht::mouseReleaseEvent(e);
}

// --- slide-in ---

Hereingleiten::Hereingleiten(QWidget* inhalt, bool vonRechts, QWidget* eltern)
    : QWidget(eltern), _inhalt(inhalt), _vonRechts(vonRechts), _steuerung(new Steuerung(160, this)) {
  _inhalt->setParent(this);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(_inhalt);
  // Without motion there is nothing to fade; a finished slide drops its effect too, so the
  // content paints (and renders into images) directly again.
  if (bewegung::aus()) return;
  auto* deckung = new QGraphicsOpacityEffect(_inhalt);
  deckung->setOpacity(0.0);
  _inhalt->setGraphicsEffect(deckung);
  connect(_steuerung, &Steuerung::wertGeaendert, this, [this, deckung] {
    _inhalt->move(versatz().toPoint());
    deckung->setOpacity(deckkraft());
  });
  connect(_steuerung, &Steuerung::fertig, this, [this] { _inhalt->setGraphicsEffect(nullptr); });
}

double Hereingleiten::wert() const {
  if (bewegung::aus()) return 1.0;
  // Before the first show the value is 0, so the content waits transparent and fully offset.
  return bewegung::easeOutCubic(_gestartet ? _steuerung->wert() : 0.0);
}

// For a widget of 400 × 100 coming from the right, the offset starts at (32, 15), is (16, 7.5) at
// an eased value of 0.5 and ends at (0, 0).
QPointF Hereingleiten::versatz() const {
  const double rest = 1.0 - wert();
  return {(_vonRechts ? 0.08 : -0.08) * width() * rest, 0.15 * height() * rest};
}

double Hereingleiten::deckkraft() const { return wert(); }

void Hereingleiten::showEvent(QShowEvent* e) {
  // Runs once, when first shown; rebuilds do not restart it.
  if (!_gestartet) {
    _gestartet = true;
    _steuerung->vorwaerts();
  }
  QWidget::showEvent(e);
}

// Applies the current offset to the new size, so a resize during the slide does not make the
// content jump to its final place.
void Hereingleiten::resizeEvent(QResizeEvent*) { _inhalt->setGeometry(QRect(versatz().toPoint(), size())); }

// --- pulsing dot ---

AtmenderPunkt::AtmenderPunkt(QRgb farbe, bool atmet, double groesse, QWidget* eltern)
    : QWidget(eltern), _farbe(farbe), _atmet(atmet), _steuerung(new Steuerung(1100, this)) {
  setFixedSize(static_cast<int>(std::ceil(groesse)), static_cast<int>(std::ceil(groesse)));
  connect(_steuerung, &Steuerung::wertGeaendert, this, qOverload<>(&QWidget::update));
  if (atmet) _steuerung->wiederhole();
}

void AtmenderPunkt::setzeAtmet(bool atmet) {
  if (atmet == _atmet) return;
  _atmet = atmet;
  if (atmet && !_steuerung->laeuft()) {
    _steuerung->wiederhole();
  } else if (!atmet) {
    _steuerung->zurueck(160);  // back to full opacity
  }
}

bool AtmenderPunkt::laeuft() const { return _steuerung->laeuft(); }

// The value 0 gives full opacity and 1 gives 0.45.
double AtmenderPunkt::deckkraft() const { return bewegung::aus() ? 1.0 : 1.0 - 0.55 * _steuerung->wert(); }

void AtmenderPunkt::paintEvent(QPaintEvent*) {
  QPainter maler(this);
  maler.setRenderHint(QPainter::Antialiasing);
  maler.setOpacity(deckkraft());
  maler.setPen(Qt::NoPen);
  maler.setBrush(QColor::fromRgba(_farbe));
  maler.drawEllipse(QRectF(rect()));
}

// --- decrypting text ---

EntschluesselnderText::EntschluesselnderText(QString klartext, SchriftStil stil, qint64 seitMs, QString zeichen,
                                             QWidget* ziel, QWidget* eltern)
    : QWidget(eltern),
      _klartext(std::move(klartext)),
      _zeichen(std::move(zeichen)),
      _seit(seitMs),
      _rauschen(new TextAnsicht(QString(), std::move(stil), this)),
      _ziel(ziel) {
  _ziel->setParent(this);
  // The real text is there for screen readers throughout.
  setAccessibleName(_klartext);
  _rauschen->setAccessibleName(_klartext);
  if (!fertig()) {
    // Remembers the registration with the clock, so that tick gives it up only once.
    _tickt = true;
    Taktgeber::instanz().anmelden();
    connect(&Taktgeber::instanz(), &Taktgeber::takt, this, &EntschluesselnderText::tick);
  }
  // Sets the visibility of both children at once, so a text that is already finished shows its
  // final view without any noise.
  tick();
}

bool EntschluesselnderText::fertig() const {
  return _zeichen.isEmpty() || entschluesseln::fortschritt(_klartext, _seit, uhr::jetztMs()) >= 1.0;
}

QString EntschluesselnderText::gezeigt() const {
  const qint64 jetzt = uhr::jetztMs();
  return entschluesseln::bild(_klartext, _zeichen, entschluesseln::fortschritt(_klartext, _seit, jetzt),
                              entschluesseln::bildNummer(jetzt));
}

void EntschluesselnderText::tick() {
  const bool ende = fertig();
  if (ende && _tickt) {
    _tickt = false;
    disconnect(&Taktgeber::instanz(), &Taktgeber::takt, this, &EntschluesselnderText::tick);
    Taktgeber::instanz().abmelden();
  }
  // Measured before _rauschtNoch and the noise text change, since heightForWidth depends on both;
  // otherwise a change in height would go unnoticed.
  const int vorher = heightForWidth(width());
  const bool warRauschen = _rauschtNoch;
  _rauschtNoch = !ende;
  _rauschen->setVisible(!ende);
  _ziel->setVisible(ende);
  if (!ende) _rauschen->setzeText(gezeigt());
  // The layout learns of a new height only when it asks again.
  if (warRauschen != _rauschtNoch || vorher != heightForWidth(width())) updateGeometry();
}

QSize EntschluesselnderText::sizeHint() const {
  QSize s = _ziel->sizeHint();
  if (_rauschtNoch) s = s.expandedTo(_rauschen->sizeHint());
  // The height comes last because it depends on the width settled above.
  s.setHeight(heightForWidth(s.width()));
  return s;
}

QSize EntschluesselnderText::minimumSizeHint() const {
  QSize s = _ziel->minimumSizeHint();
  if (_rauschtNoch) s = s.expandedTo(_rauschen->minimumSizeHint());
  return s;
}

int EntschluesselnderText::heightForWidth(int breite) const {
  const auto hoehe = [breite](const QWidget* w) {
    return w->hasHeightForWidth() ? w->heightForWidth(breite) : w->sizeHint().height();
  };
  return _rauschtNoch ? std::max(hoehe(_ziel), hoehe(_rauschen)) : hoehe(_ziel);
}

void EntschluesselnderText::resizeEvent(QResizeEvent*) {
  _rauschen->setGeometry(rect());
  _ziel->setGeometry(rect());
}

// --- tap target ---

Trefferflaeche::Trefferflaeche(QWidget* kind, std::function<void()> aktion, QWidget* eltern)
    : QWidget(eltern), _kind(kind), _aktion(std::move(aktion)) {
  _kind->setParent(this);
  // Mouse events pass through the child to this widget, so a tap on the child counts as well.
  _kind->setAttribute(Qt::WA_TransparentForMouseEvents);
  setCursor(Qt::PointingHandCursor);
}

QSize Trefferflaeche::sizeHint() const { return _kind->sizeHint().expandedTo(QSize(48, 48)); }

void Trefferflaeche::resizeEvent(QResizeEvent*) {
  // The child keeps its preferred size unless the area is smaller. A 20 × 20 child in a 48 × 48
  // area sits at (14, 14).
  const QSize k = _kind->sizeHint().boundedTo(size());
  _kind->setGeometry((width() - k.width()) / 2, (height() - k.height()) / 2, k.width(), k.height());
}

void Trefferflaeche::mouseReleaseEvent(QMouseEvent* e) {
  // A release after the pointer has been dragged out of the area is no tap.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _aktion) {
    e->accept();
    _aktion();
    return;
  }
  QWidget::mouseReleaseEvent(e);
}

// --- Ctrl+Enter ---

namespace {
class StrgEingabe : public QObject {
 public:
  StrgEingabe(QObject* eltern, std::function<void()> aktion) : QObject(eltern), _aktion(std::move(aktion)) {}

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::KeyPress) return false;
    const auto* k = static_cast<QKeyEvent*>(e);
    // Keypad Enter carries the keypad modifier, which would break the exact comparison below.
    // Further modifiers such as Shift still prevent a match.
    const auto mods = k->modifiers() & ~Qt::KeypadModifier;
    if (mods == Qt::ControlModifier && (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter)) {
      _aktion();
      // Stops the key here, so the field does not handle it as well.
      return true;
    }
    return false;
  }

 private:
  std::function<void()> _aktion;
};
}  // namespace

void mitStrgEingabe(QWidget* feld, std::function<void()> aktion) {
  // The field is the filter's parent, so the filter and its action live as long as the field does.
  feld->installEventFilter(new StrgEingabe(feld, std::move(aktion)));
}

// Both limits are exclusive: exactly 200 or −200 gives 0.
int wischSchritt(double geschwindigkeit) {
  if (geschwindigkeit < -200) return 1;
  if (geschwindigkeit > 200) return -1;
  return 0;
}

}  // namespace kelto
