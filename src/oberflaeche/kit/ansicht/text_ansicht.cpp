#include "oberflaeche/kit/ansicht/text_ansicht.h"

#include "oberflaeche/kit/ansicht/zugang.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QStyle>
#include <QTextBoundaryFinder>

#include <cmath>

namespace kelto {

TextAnsicht::TextAnsicht(QWidget* eltern) : QWidget(eltern) {
  zugang::installiere();
  QSizePolicy politik(QSizePolicy::Preferred, QSizePolicy::Preferred);
  politik.setHeightForWidth(true);
  setSizePolicy(politik);
}

TextAnsicht::TextAnsicht(QString text, SchriftStil stil, QWidget* eltern) : TextAnsicht(eltern) {
  _text = std::move(text);
  _stil = std::move(stil);
  setAccessibleName(_text);
}

void TextAnsicht::setzeText(const QString& text) {
  if (text == _text) return;
  // The name follows the text unless it was set apart from it (the plain text behind the
  // decrypting effect's noise, which changes every frame and must not be announced).
  if (accessibleName() == _text) setAccessibleName(text);
  _text = text;
  vergiss();
}

void TextAnsicht::setzeStil(const SchriftStil& stil) {
  _stil = stil;
  vergiss();
}

void TextAnsicht::setzeFarbQuelle(std::function<QRgb()> quelle) {
  _farbe = std::move(quelle);
  update();
}

void TextAnsicht::setzeLaeufe(QList<Lauf> laeufe) {
  _laeufe = std::move(laeufe);
  vergiss();
}

void TextAnsicht::setzeZeilenGrenze(int zeilen) {
  _grenze = zeilen;
  vergiss();
}

void TextAnsicht::setzeAusrichtung(Qt::Alignment a) {
  _ausrichtung = a;
  update();
}

void TextAnsicht::setzeRichtungNachText(bool an) {
  _richtungNachText = an;
  vergiss();
}

void TextAnsicht::setzeGrossbuchstaben(bool an) {
  _gross = an;
  vergiss();
}

QString TextAnsicht::gezeigt() const {
  QString s = _gross ? _text.toUpper() : _text;
  // Line breaks become the layout's own separator.
  s.replace(QLatin1Char('\n'), QChar::LineSeparator);
  return s;
}

double TextAnsicht::zeilenAbstand(const QFont& f) const {
  // A line height is a multiple of the size; without one the font's own spacing applies.
  if (_stil.zeilenhoehe) return *_stil.zeilenhoehe * _stil.groesse;
  return QFontMetricsF(f).height();
}

namespace {

constexpr QChar kBindestrich = u'-';

// Whether a line ending at `ende` splits a word: a letter or digit on both sides and no place
// where a line may end (as between two CJK characters). Lines wrap between words wherever a
// word fits; only a word wider than the line alone is split.
bool endetImWort(const QString& text, qsizetype ende) {
  if (ende <= 0 || ende >= text.size() || !text[ende - 1].isLetterOrNumber() || !text[ende].isLetterOrNumber()) {
    return false;
  }
  QTextBoundaryFinder umbruch(QTextBoundaryFinder::Line, text);
  umbruch.setPosition(ende);
  return !umbruch.isAtBoundary();
}

}  // namespace

double TextAnsicht::legeAus(QTextLayout& layout, double breite, int& letzte, QList<int>* getrennt) const {
  const QFont f = _stil.font();
  layout.setFont(f);
  QTextOption option(_ausrichtung);
  if (_richtungNachText) {
    // QTextLayout places a line by the alignment as it stands (left is left, whatever the
    // direction): the leading edge of a right-to-left text is turned into the right one here.
    const Qt::LayoutDirection r = layout.text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    option.setTextDirection(r);
    option.setAlignment(QStyle::visualAlignment(r, _ausrichtung));
  }
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QList<QTextLayout::FormatRange> formate;
  if (_stil.punktFamilie) {
    QTextCharFormat punkt;
    SchriftStil ersatz = _stil;
    ersatz.familie = _stil.punktFamilie;
    punkt.setFontFamilies(ersatz.familien());
    const QString text = layout.text();
    for (qsizetype i = 0; i < text.size(); ++i) {
      if (text[i] == u'.' || text[i] == u',') formate.append({static_cast<int>(i), 1, punkt});
    }
  }
  for (const Lauf& l : _laeufe) formate.append({static_cast<int>(l.von), static_cast<int>(l.laenge), l.format});
  // Last, so that it wins the family where a run sets one; the runs' other properties stay.
  QTextCharFormat bunt;
  bunt.setFontFamilies(QStringList{schriften::emojiFamilie()} + _stil.familien());
  for (const auto& [von, laenge] : schriften::emojiBereiche(layout.text())) {
    formate.append({static_cast<int>(von), static_cast<int>(laenge), bunt});
  }
  layout.setFormats(formate);
  const double abstand = zeilenAbstand(f);
  const QFontMetricsF masse(f);
  double y = 0;
  letzte = 0;
  layout.beginLayout();
  while (true) {
    QTextLine zeile = layout.createLine();
    if (!zeile.isValid()) break;
    zeile.setLineWidth(breite);
    if (endetImWort(layout.text(), zeile.textStart() + zeile.textLength())) {
      // The line holds only a part of one word: laid out again narrower, so that the hyphen
      // fits beside the part.
      zeile.setLineWidth(std::max(1.0, breite - masse.horizontalAdvance(kBindestrich)));
      if (getrennt && endetImWort(layout.text(), zeile.textStart() + zeile.textLength())) getrennt->append(letzte);
    }
    // The extra leading is split above and below the glyphs, as the line height asks.
    zeile.setPosition(QPointF(0, y + (abstand - masse.height()) / 2));
    y += abstand;
    ++letzte;
  }
  layout.endLayout();
  if (_grenze > 0 && letzte > _grenze) return _grenze * abstand;
  return y;
}

int TextAnsicht::heightForWidth(int breite) const {
  if (breite == _hoeheBreite) return _hoehe;
  QTextLayout layout(gezeigt());
  int zeilen = 0;
  _hoehe = static_cast<int>(std::ceil(legeAus(layout, std::max(1, breite), zeilen)));
  _hoeheBreite = breite;
  return _hoehe;
}

void TextAnsicht::vergiss() {
  _hoeheBreite = -1;
  updateGeometry();
  update();
}

QSize TextAnsicht::sizeHint() const {
  const QFontMetricsF masse(_stil.font());
  double breite = 0;
  for (const QString& zeile : gezeigt().split(QChar::LineSeparator)) {
    breite = std::max(breite, masse.horizontalAdvance(zeile));
  }
  // Within a maximum width the text wraps there: it asks for the height of its lines at
  // that width, so that a layout that gives no height for a width still shows them.
  const int b = std::min(static_cast<int>(std::ceil(breite)) + 1, maximumWidth());
  return {b, heightForWidth(b)};
}

QSize TextAnsicht::minimumSizeHint() const { return {0, heightForWidth(std::max(1, width()))}; }

QStringList TextAnsicht::zeilen(int breite) const {
  const QString text = gezeigt();
  QTextLayout layout(text);
  int anzahl = 0;
  QList<int> getrennt;
  legeAus(layout, breite, anzahl, &getrennt);
  QStringList aus;
  const int sichtbar = _grenze > 0 ? std::min(anzahl, _grenze) : anzahl;
  for (int i = 0; i < sichtbar; ++i) {
    const QTextLine z = layout.lineAt(i);
    aus.append(text.mid(z.textStart(), z.textLength()) + (getrennt.contains(i) ? QString(kBindestrich) : QString()));
  }
  return aus;
}

QList<QGlyphRun> TextAnsicht::glyphLaeufe(int breite, int von, int laenge) const {
  QTextLayout layout(gezeigt());
  int anzahl = 0;
  legeAus(layout, breite, anzahl);
  return layout.glyphRuns(von, laenge);
}

void TextAnsicht::paintEvent(QPaintEvent*) {
  QPainter maler(this);
  maler.setRenderHint(QPainter::TextAntialiasing);
  maler.setPen(QColor::fromRgba(farbe()));
  const QString text = gezeigt();
  QTextLayout layout(text);
  int anzahl = 0;
  QList<int> getrennt;
  legeAus(layout, width(), anzahl, &getrennt);
  const int sichtbar = _grenze > 0 ? std::min(anzahl, _grenze) : anzahl;
  const bool linksHin = layout.textOption().textDirection() == Qt::RightToLeft;
  for (int i = 0; i < sichtbar; ++i) {
    const QTextLine z = layout.lineAt(i);
    if (i == sichtbar - 1 && sichtbar < anzahl) {
      // The last visible line ends in an ellipsis over the rest of the text.
      const QFontMetricsF masse(_stil.font());
      const QString rest = text.mid(z.textStart()).replace(QChar::LineSeparator, QLatin1Char(' '));
      const QString gekuerzt = masse.elidedText(rest, Qt::ElideRight, width());
      maler.setFont(_stil.font());
      if (linksHin) {
        // Read from the right: the line starts at the right edge and its ellipsis is on the left.
        maler.drawText(QRectF(0, z.y(), width(), z.height()),
                       static_cast<int>(layout.textOption().alignment()) | Qt::TextForceRightToLeft, gekuerzt);
      } else {
        maler.drawText(QPointF(0, z.y() + z.ascent()), gekuerzt);
      }
      continue;
    }
    z.draw(&maler, QPointF(0, 0));
    if (getrennt.contains(i)) {
      // After the last glyph of the line, wherever the alignment put it.
      const int ende = z.textStart() + z.textLength();
      const double x = z.cursorToX(ende);
      maler.setFont(layout.font());
      // A right-to-left line ends on its left: the hyphen stands before that end.
      const double vor = linksHin ? QFontMetricsF(layout.font()).horizontalAdvance(kBindestrich) : 0.0;
      maler.drawText(QPointF(x - vor, z.y() + z.ascent()), QString(kBindestrich));
    }
  }
}

void TextAnsicht::changeEvent(QEvent* e) {
  if (e->type() == QEvent::FontChange || e->type() == QEvent::ScreenChangeInternal) vergiss();
  QWidget::changeEvent(e);
}

QRgb TextAnsicht::farbe() const {
  return _farbe ? _farbe() : _stil.farbe.value_or(palette().color(QPalette::WindowText).rgba());
}

}  // namespace kelto
