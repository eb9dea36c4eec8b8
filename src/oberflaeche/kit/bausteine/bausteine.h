#pragma once

#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/kasten.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/bausteine/aussehen.h"
#include "oberflaeche/kit/bewegung/bewegung.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class QScrollArea;

// The shared building blocks every screen is made of. Each reads the palette and the
// text styles from its Aussehen when it paints, so it follows a theme switch frame by
// frame.
namespace kelto::bausteine {

// Draws one line of text in a style inside a rectangle.
void maleText(QPainter& maler, const QRectF& r, const SchriftStil& stil, const QString& text,
              Qt::Alignment ausrichtung = Qt::AlignCenter);
// Height of one line of a style (its line height, else the font's).
double zeilenHoehe(const SchriftStil& stil);

// The colour of the focus ring over a ground: the focus colour, or where it stands out
// less than 3:1 from the ground (a fill in the accent), the text or background colour,
// whichever stands out more.
QRgb fokusFarbe(const Pal& p, QRgb grund);
// How a control shows its state, drawn over what it painted inside its outline `umriss`:
// under the pointer a light accent tint; with the keyboard focus a ring 2 wide just inside
// the outline's 1 px border, in fokusFarbe over `grund`, the colour the ring covers.
void maleZustand(QPainter& maler, const Pal& p, const QRectF& umriss, Kasten::Ecken ecken, bool fokus, bool schwebt,
                 QRgb grund);

// Buttons side by side stand this far apart.
inline constexpr int kKnopfAbstand = 8;
// The least room between a button's label and its sides: a label never touches its box.
inline constexpr double kKnopfInnenrand = 14;

// A row of buttons, kKnopfAbstand apart, gathered at the start or at the end of the line.
QHBoxLayout* knopfReihe(const QList<QWidget*>& knoepfe, Qt::Alignment seite = Qt::AlignLeft);

struct UmrissOptionen {
  bool accent = true;
  double fontSize = 12;
  std::optional<Slot> fuellung;
  // Absent: 13 above and below. The label keeps at least kKnopfInnenrand at the sides, the
  // rest of the width the box is given centres it.
  std::optional<QMarginsF> padding;
  std::optional<Slot> rahmen;
  std::optional<Slot> textColor;
  int weight = 600;
};

// outlineBtn: fills the width it is given.
class UmrissKnopf : public Bedienbar {
  Q_OBJECT
 public:
  UmrissKnopf(const Aussehen& a, QString label, std::function<void()> aktion, UmrissOptionen o = {},
              QWidget* eltern = nullptr);
  void setzeLabel(const QString& label);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  SchriftStil stil() const;
  const Aussehen& _aus;
  QString _label;
  UmrissOptionen _o;
};

// smallBtn.
class KleinKnopf : public Bedienbar {
  Q_OBJECT
 public:
  KleinKnopf(const Aussehen& a, QString label, std::function<void()> aktion, QWidget* eltern = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const Aussehen& _aus;
  QString _label;
};

// iconBtn: the back button "‹", 30 × 30, in a tap area of 48 × 48.
class SymbolKnopf : public Bedienbar {
  Q_OBJECT
 public:
  SymbolKnopf(const Aussehen& a, std::function<void()> aktion, QWidget* eltern = nullptr);
  QSize sizeHint() const override { return {48, 48}; }
  QRectF kasten() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const Aussehen& _aus;
};

// _kleinerKnopf: small filled text button, tap area ≥ 48 × 48.
class KleinerKnopf : public Bedienbar {
  Q_OBJECT
 public:
  KleinerKnopf(const Aussehen& a, QString label, std::function<void()> aktion, QWidget* eltern = nullptr);
  QSize sizeHint() const override;
  QRectF kasten() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QSizeF inhalt() const;
  const Aussehen& _aus;
  QString _label;
};

// settingCard: a card around a content layout; tappable with an action. Without one it is read
// as the texts it holds (or as the group of its controls).
class EinstellungsKarte : public Bedienbar {
  Q_OBJECT
 public:
  explicit EinstellungsKarte(const Aussehen& a, std::function<void()> aktion = {}, QWidget* eltern = nullptr);
  QVBoxLayout* inhalt() const { return _inhalt; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const Aussehen& _aus;
  QVBoxLayout* _inhalt;
};

// toggleRow: title and sub line, and the switch at the right.
class SchalterZeile : public EinstellungsKarte {
  Q_OBJECT
 public:
  SchalterZeile(const Aussehen& a, const QString& titel, const QString& unter, bool wert, std::function<void()> aktion,
                QWidget* eltern = nullptr);
  void setzeWert(bool wert);
  bool wert() const { return _wert; }
  // The switch track within the row.
  QRectF spur() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const Aussehen& _aus;
  QHBoxLayout* _kopf;  // title and sub line: the switch stands beside them, not beside what is added below
  bool _wert;
  double _lage;  // 0 off … 1 on, animated over 180 ms
  Steuerung* _bewegung;
};

// segmented: one segment per key, equal widths, 3 apart, in a track.
class Segmente : public QWidget {
  Q_OBJECT
 public:
  Segmente(const Aussehen& a, QStringList keys, QStringList labels, QString gewaehlt,
           std::function<void(const QString&)> aktion, QWidget* eltern = nullptr);
  QSize sizeHint() const override;
  // Marks the segment of `key` (none for an unknown key); the segments stay the same widgets.
  void setzeGewaehlt(const QString& key);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const Aussehen& _aus;
};

// wahlZeichen: a 14 × 14 choice mark, round for one choice, square for several.
class WahlZeichen : public QWidget {
  Q_OBJECT
 public:
  WahlZeichen(const Aussehen& a, bool gewaehlt, bool mehrere, QWidget* eltern = nullptr);
  QSize sizeHint() const override { return {14, 14}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const Aussehen& _aus;
  bool _gewaehlt;
  bool _mehrere;
};

// marke: an upper-case tag in an unfilled box.
class Marke : public QWidget {
  Q_OBJECT
 public:
  Marke(const Aussehen& a, QString text, QWidget* eltern = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const Aussehen& _aus;
  QString _text;
};

// ungelesenMarke: nothing but 16 of height below 1, else a pill with the count or "99+".
class UngelesenMarke : public QWidget {
  Q_OBJECT
 public:
  UngelesenMarke(const Aussehen& a, int anzahl, QWidget* eltern = nullptr);
  QSize sizeHint() const override;
  static QString text(int anzahl);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const Aussehen& _aus;
  int _anzahl;
};

// fortschrittsBalken: a 3-high track filled to the fraction, and the percentage below.
class FortschrittsBalken : public QWidget {
  Q_OBJECT
 public:
  FortschrittsBalken(const Aussehen& a, double anteil, bool mitZahl = true, QWidget* eltern = nullptr);
  QSize sizeHint() const override;
  static QString zahl(double anteil);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const Aussehen& _aus;
  double _anteil;
  bool _mitZahl;
};

// _hinweisKasten: a hint box, warning style by default.
class HinweisKasten : public QWidget {
  Q_OBJECT
 public:
  HinweisKasten(const Aussehen& a, const QString& text, bool warnend = true, QWidget* eltern = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const Aussehen& _aus;
  bool _warnend;
};

// Text blocks as text views with their styles.
TextAnsicht* h2(const Aussehen& a, const QString& text, double size = 26, QWidget* eltern = nullptr);
TextAnsicht* label6(const Aussehen& a, const QString& text, QWidget* eltern = nullptr);

// scrim: the dimmer over the whole stack with the child placed at the bottom (or centre);
// a tap on the dimmed area runs onTapOutside. A bottom sheet takes the column of the frame that
// holds what opened it (the widget with the focus when the scrim is made), a dialog that column
// too where it is as wide as the card, else the middle of the window. A child taller than the room it may take scrolls
// in that room.
class Scrim : public QWidget {
  Q_OBJECT
 public:
  Scrim(const Aussehen& a, QWidget* kind, Qt::Alignment ausrichtung = Qt::AlignBottom | Qt::AlignHCenter,
        std::function<void()> onTapOutside = {}, QWidget* eltern = nullptr);
  // Where the child shows (with the scroll bar beside it while it scrolls), in the scrim.
  QRect kartenFeld() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;
  // Tab and Shift+Tab go round the controls on the card: nothing behind the dimmer is reached.
  bool focusNextPrevChild(bool next) override;

 private:
  void platziere();
  const Aussehen& _aus;
  QWidget* _kind;
  QScrollArea* _rolle;
  QPointer<QWidget> _anker;
  Qt::Alignment _ausrichtung;
  std::function<void()> _draussen;
};

// sheetCard: surface, top corners 14, at most 85 % of the screen height. Its rows take the
// full width; when it shows, the keyboard focus moves to its first control unless it is in
// the card already.
class BlattKarte : public QWidget {
  Q_OBJECT
 public:
  explicit BlattKarte(const Aussehen& a, QWidget* eltern = nullptr);
  QVBoxLayout* inhalt() const { return _inhalt; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent* e) override;

 private:
  const Aussehen& _aus;
  QVBoxLayout* _inhalt;
};

// A full page over the home view (the wallet, the security-key probe): its ground covers the
// window, its content keeps to the column of the screen it covers (the whole page when it stands
// alone as a window), and Tab and Shift+Tab go round its own controls, as on a sheet: nothing the
// page covers is reached. Assistive technology sees it as a pane named by `name`.
class GanzeSeite : public QWidget {
  Q_OBJECT
 public:
  GanzeSeite(const Aussehen& a, QWidget* eltern = nullptr);
  // What the page shows; it takes the column.
  QWidget* inhalt() const { return _inhalt; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* e) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void platziere();
  const Aussehen& _aus;
  QWidget* _inhalt;
};

// settingHead: the title (plain 13.5) over the sub line (mono 11).
QWidget* settingHead(const Aussehen& a, const QString& titel, const QString& unter, QWidget* eltern = nullptr);
// kvRow: the key (mono 12, may wrap) at the left, the value (plain 12) at the right, at
// least 16 apart, 8 below.
QWidget* kvRow(const Aussehen& a, const QString& key, const QString& wert, QWidget* eltern = nullptr);
// bullet: a 5 × 5 accent square 7 below the line's top, 10 of gap, the text; 8 below.
QWidget* bullet(const Aussehen& a, const QString& text, QWidget* eltern = nullptr);
// _schritt: a numbered step with a 22 × 22 circle, title, text and optional buttons.
QWidget* schritt(const Aussehen& a, int nummer, const QString& titel, const QString& text,
                 const QList<QWidget*>& knoepfe = {}, QWidget* eltern = nullptr);
// _feld: a one-line field (mono 13) in a card box (its parentWidget(), which the caller
// places) whose outline takes the accent while the field has the focus; the input method
// learns nothing. The hint is also its accessible name.
QLineEdit* feld(const Aussehen& a, const QString& hinweis, const QString& name, QWidget* eltern = nullptr);
// _geheimFeld: the field obscured.
QLineEdit* geheimFeld(const Aussehen& a, const QString& hinweis, bool autofokus = false, QWidget* eltern = nullptr);

// The bundle handed to pages built outside the home view: the palette of the moment it
// was made, the text lookup, the two style makers, hint boxes and the fresh confirmation.
struct GeraeteStil {
  Pal pal;
  std::function<QString(const QString& key)> t;
  std::function<SchriftStil(double size, QRgb farbe, bool fett)> mono;  // size first
  std::function<SchriftStil(double size, QRgb farbe)> doto;             // weight 700
  std::function<QWidget*(const QString& text, bool warnend)> hinweis;
  std::function<QCoro::Task<bool>()> frischBestaetigt;
};
GeraeteStil geraeteStil(const Aussehen& a, std::function<QCoro::Task<bool>()> frischBestaetigt);

// fristText: the text key of a message lifetime ("off", "h1", "h24", "d7").
QString fristSchluessel(std::optional<std::chrono::minutes> frist);
// zeitVon: "09:05" for today (local), else "03.11. 09:05".
QString zeitVon(const QDateTime& zeit, const QDateTime& jetzt);

// Links opened from the interface: only https addresses with a host are handed to the
// system (its handler would also launch file: and custom schemes). Answers an error text
// or none.
std::optional<QString> pruefeLink(const QString& adresse);
std::optional<QString> oeffneLink(const QString& adresse);

}  // namespace kelto::bausteine
