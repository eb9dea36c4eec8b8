#pragma once

#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/bewegung/bewegung.h"
#include "oberflaeche/kit/text/formatierung.h"

namespace kelto {

// A marked-up message text drawn as runs of our text view (never by a rich-text
// renderer). Spoilers show as solid bars in the cover colour until the first tap reveals
// all of them for the life of the view; a view built anew for the same text starts revealed
// through `deckeAuf`.
class FormatierterText : public TextAnsicht {
  Q_OBJECT
 public:
  FormatierterText(const QString& text, SchriftStil stil, SchriftStil festStil, QRgb deckfarbe,
                   QWidget* eltern = nullptr);
  bool aufgedeckt() const { return _aufgedeckt; }
  bool hatVerdeckteSpoiler() const { return _spoiler && !_aufgedeckt; }
  void deckeAuf();
  // Reveals the spoilers as a tap does (by key or by action), telling those who listen.
  void deckeAufWieGetippt();

 Q_SIGNALS:
  // A tap (or what stands for one) revealed the spoilers.
  void spoilerAufgedeckt();

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void formatiere();
  QList<Abschnitt> _teile;
  SchriftStil _festStil;
  QRgb _deckfarbe;
  QString _roh;
  bool _spoiler = false;
  bool _aufgedeckt = false;
};

// The newest message slides and fades in once over 160 ms (from 0.08 of its width on its
// side and 0.15 of its height below); with reduced motion it shows in place at once.
class Hereingleiten : public QWidget {
  Q_OBJECT
 public:
  Hereingleiten(QWidget* inhalt, bool vonRechts, QWidget* eltern = nullptr);
  double wert() const;
  // Offset and opacity of the content now.
  QPointF versatz() const;
  double deckkraft() const;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  QWidget* _inhalt;
  bool _vonRechts;
  Steuerung* _steuerung;
  bool _gestartet = false;
};

// A dot that pulses (opacity 1 − 0.55 × v over 1100 ms forth and back) while `atmet`.
class AtmenderPunkt : public QWidget {
  Q_OBJECT
 public:
  AtmenderPunkt(QRgb farbe, bool atmet, double groesse, QWidget* eltern = nullptr);
  void setzeAtmet(bool atmet);
  double deckkraft() const;
  bool laeuft() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QRgb _farbe;
  bool _atmet;
  Steuerung* _steuerung;
};

// The decrypting-text effect: noise that resolves into the text, then the finished view.
// It takes the height the finished view needs at its width, and while the noise shows,
// the noise's if that is more, so neither is ever cut.
class EntschluesselnderText : public QWidget {
  Q_OBJECT
 public:
  EntschluesselnderText(QString klartext, SchriftStil stil, qint64 seitMs, QString zeichen, QWidget* ziel,
                        QWidget* eltern = nullptr);
  // The text shown now (the plain text once finished).
  QString gezeigt() const;
  bool fertig() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int breite) const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void tick();
  QString _klartext;
  QString _zeichen;
  qint64 _seit;
  TextAnsicht* _rauschen;
  QWidget* _ziel;
  bool _tickt = false;
  bool _rauschtNoch = false;
};

// A tap area of at least 48 × 48 around a child, centred; a tap anywhere in it runs the
// action.
class Trefferflaeche : public QWidget {
  Q_OBJECT
 public:
  Trefferflaeche(QWidget* kind, std::function<void()> aktion, QWidget* eltern = nullptr);
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QWidget* _kind;
  std::function<void()> _aktion;
};

// Ctrl+Enter and Ctrl+keypad Enter (repeats included) inside the widget run the action;
// a plain Enter stays the widget's own (a new line).
void mitStrgEingabe(QWidget* feld, std::function<void()> aktion);

// The end of a horizontal drag on a tab screen, by its velocity in px/s, as a tab step:
// 1 (next) for a velocity below −200, -1 (previous) above 200, else 0.
int wischSchritt(double geschwindigkeit);

}  // namespace kelto
