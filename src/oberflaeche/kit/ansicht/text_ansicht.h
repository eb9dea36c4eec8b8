#pragma once

#include "oberflaeche/kit/thema/schrift.h"

#include <QGlyphRun>
#include <QList>
#include <QTextLayout>
#include <QWidget>

#include <functional>

namespace kelto {

// A text view on QTextLayout: plain text only (peer text never reaches a rich-text
// renderer), the style's line height and letter spacing, a line limit with an ellipsis,
// and a height for every width. Runs may carry formats (bold, italic, strike, a cover
// colour) for marked-up text. Lines wrap between words; a word wider than its line alone is
// broken with a hyphen at the line's end.
class TextAnsicht : public QWidget {
  Q_OBJECT
 public:
  struct Lauf {
    qsizetype von = 0;
    qsizetype laenge = 0;
    QTextCharFormat format;
  };

  explicit TextAnsicht(QWidget* eltern = nullptr);
  TextAnsicht(QString text, SchriftStil stil, QWidget* eltern = nullptr);

  void setzeText(const QString& text);
  const QString& text() const { return _text; }
  void setzeStil(const SchriftStil& stil);
  const SchriftStil& stil() const { return _stil; }
  // The colour read at paint time (a theme switch blends it frame by frame); absent: the
  // style's colour.
  void setzeFarbQuelle(std::function<QRgb()> quelle);
  // The colour it paints with now.
  QRgb farbe() const;
  void setzeLaeufe(QList<Lauf> laeufe);
  void setzeZeilenGrenze(int zeilen);  // 0: no limit
  void setzeAusrichtung(Qt::Alignment a);
  // Lays the text out in its own direction, told by its first letter of a strong direction
  // (Arabic and Hebrew right to left); the alignment is then taken from the leading edge of
  // that direction. Off: the application's direction.
  void setzeRichtungNachText(bool an);
  void setzeGrossbuchstaben(bool an);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int breite) const override;

  // The lines as laid out for a width (after the line limit), a broken word's part with its
  // hyphen, for tests.
  QStringList zeilen(int breite) const;
  // The glyph runs of a stretch of the text (all of it for -1) as laid out for a width,
  // for tests.
  QList<QGlyphRun> glyphLaeufe(int breite, int von = -1, int laenge = -1) const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  QString gezeigt() const;
  double zeilenAbstand(const QFont& f) const;
  // Lays the text out at a width; `getrennt` receives the lines that end inside a word and
  // show a hyphen.
  double legeAus(QTextLayout& layout, double breite, int& letzte, QList<int>* getrennt = nullptr) const;

  void vergiss();

  QString _text;
  SchriftStil _stil;
  // The height for the last width asked: layouts ask again and again for the same width.
  mutable int _hoeheBreite = -1;
  mutable int _hoehe = 0;
  std::function<QRgb()> _farbe;
  QList<Lauf> _laeufe;
  int _grenze = 0;
  Qt::Alignment _ausrichtung = Qt::AlignLeft;
  bool _richtungNachText = false;
  bool _gross = false;
};

}  // namespace kelto
