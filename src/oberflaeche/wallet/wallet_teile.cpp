/*
 * Builds the themed controls and fields of the wallet and payment views: chips, check boxes,
 * buttons, framed inputs, badges, a white QR panel and a dialog card whose answer can be awaited.
 * The painted controls read their colours from Home when they paint, and the choice controls ask a
 * callback for their state instead of storing it, so a changed state shows with the next repaint.
 * The factory functions hand back widgets without a parent, which the caller has to place. frage
 * shares one string with the card's buttons: the pressed button stores its key there, then closes
 * the route, and the coroutine reads the key once it resumes.
 */
#include "oberflaeche/wallet/wallet_teile.h"

#include "oberflaeche/kit/ansicht/kasten.h"
#include "oberflaeche/kit/ansicht/mehrzeilen_feld.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/bilder/qr_bild.h"
#include "oberflaeche/sicherheit/sicherheit_teile.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include <cmath>
#include <memory>

namespace kelto::wallet_teile {

namespace {

// Rounds up, since a width cut to the whole pixel below could clip the last glyph: an advance of
// 61.2 gives 62.
int walletTextBreite(const SchriftStil& s, const QString& text) {
  // The font carries the letter spacing, so the advance includes it.
  return static_cast<int>(std::ceil(QFontMetricsF(s.font()).horizontalAdvance(text)));
}

// The selected state lives in the callback and not in the chip. The callback runs in the
// constructor and several times per paint, so it has to be cheap and has to stay callable for as
// long as the chip lives.
class WalletChip : public Bedienbar {
 public:
  WalletChip(Home& h, QString label, std::function<bool()> gewaehlt)
      : _h(h), _label(std::move(label)), _gewaehlt(std::move(gewaehlt)) {
    setAccessibleName(_label);
    setzeArt(Art::wahl);
    // Until the first paint, this is the one place where the chip sets its marked state.
    setzeMarkiert(_gewaehlt());
  }
  SchriftStil stil() const {
    const Pal p = _h.p();
    return _h.mono(_gewaehlt() ? p.onAccentBox : p.textDim, 10.5,
                   {.hoehe = std::nullopt, .abstand = 0.2, .gewicht = 500});
  }
  // The height of 34 goes with the corner radius of 17 in paintEvent, which rounds the ends to
  // half circles; change the two together.
  QSize sizeHint() const override { return {walletTextBreite(stil(), _label) + 20, 34}; }
  // The same size as the hint, so a layout doesn't squeeze the chip below the width of its label.
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    // What assistive technology reads follows what is drawn.
    setzeMarkiert(_gewaehlt());
    const Pal p = _h.p();
    QPainter m(this);
    m.setRenderHint(QPainter::Antialiasing);
    Kasten k{Kasten::Ecken::alle(17), std::nullopt, p.line, 1};
    // Selection is tested first, so a selected chip keeps its fill under the pointer and with the
    // focus.
    if (_gewaehlt()) {
      k.fuellung = p.accentBox;
      k.rand = p.accent;
    } else if (schwebt() || fokussiert()) {
      k.fuellung = p.accentSoft;
    }
    // The inset of half a pixel keeps a stroke of width 1, centred on the edge, inside the widget
    // instead of half cut off.
    k.male(m, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    // Hover is passed as false because an unselected chip already shows it with its fill.
    bausteine::maleZustand(m, p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), k.ecken, fokussiert(), false,
                           k.fuellung.value_or(p.surface));
    bausteine::maleText(m, QRectF(rect()), stil(), _label);
  }

 private:
  Home& _h;
  QString _label;
  std::function<bool()> _gewaehlt;
};

// The label is a child in the layout, so its wrapped height sets the height of the row. The box
// and the tick are painted at fixed coordinates inside the left margin of 26, which therefore
// can't shrink without the text running into the box.
class Haken : public Bedienbar {
 public:
  Haken(Home& h, QString text, std::function<bool()> wert) : _h(h), _text(std::move(text)), _wert(std::move(wert)) {
    setAccessibleName(_text);
    setzeArt(Art::schalter);
    setzeMarkiert(_wert());
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(26, 6, 0, 6);
    auto* t = sicherheit_teile::text(
        h, _text, h.mono(h.p().text, 11.5, {.hoehe = 1.4, .abstand = std::nullopt, .gewicht = 400}), &Pal::text);
    // Lets clicks on the label reach the row beneath it, so that the text works as part of the
    // check box.
    t->setAttribute(Qt::WA_TransparentForMouseEvents);
    l->addWidget(t, 1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    setzeMarkiert(_wert());
    const Pal p = _h.p();
    QPainter m(this);
    m.setRenderHint(QPainter::Antialiasing);
    // Spans 1 to 17 across and 8.5 to 24.5 down, counted from the top, so the box stays beside the
    // first line when the label wraps. The points of the tick below lie inside these bounds and
    // have to move with them.
    const QRectF kasten(1, 8.5, 16, 16);
    const bool an = _wert();
    Kasten{Kasten::Ecken::alle(3), an ? std::optional<QRgb>(p.accent) : std::nullopt,
           fokussiert() || schwebt() ? p.focus : (an ? p.accent : p.textDim), 1.5}
        .male(m, kasten);
    // The focus ring goes round the whole row: the box alone is too small to carry it.
    bausteine::maleZustand(m, p, QRectF(rect()), Kasten::Ecken::alle(6), fokussiert(), schwebt(), p.surface);
    if (an) {
      QPen stift(QColor::fromRgba(p.onAccent), 2);
      m.setPen(stift);
      m.drawPolyline(QPolygonF({{4.5, 16.5}, {8, 20}, {14, 12.5}}));
    }
  }

 private:
  Home& _h;
  QString _text;
  std::function<bool()> _wert;
};

class KartenKnopf : public Bedienbar {
 public:
  // The label is turned to upper case once, here, so that painting, measuring and the accessible
  // name use the same text.
  KartenKnopf(Home& h, QString label, bool betont) : _h(h), _label(label.toUpper()), _betont(betont) {
    setAccessibleName(_label);
  }
  SchriftStil stil() const {
    const Pal p = _h.p();
    return _h.mono(aktiv() ? p.text : p.textFaint, 10.5, {.hoehe = std::nullopt, .abstand = 0.8, .gewicht = 600});
  }
  // 30 high inside a tap area of at least 48.
  QSize sizeHint() const override { return {std::max(48, walletTextBreite(stil(), _label) + 24), 48}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _h.p();
    QPainter m(this);
    m.setRenderHint(QPainter::Antialiasing);
    // Runs from 9.5 to 38.5; with a stroke of width 1 it covers 9 to 39, which is the visible 30
    // in the middle of the 48 high tap area.
    const QRectF r(0.5, 9.5, width() - 1, 29);
    // An inactive button loses the accent border even when it is emphasised, so it can't be taken
    // for the main choice.
    const QRgb rand = !aktiv() ? p.line : (_betont ? p.accent : p.line);
    Kasten{Kasten::Ecken::alle(8), schwebt() || fokussiert() ? std::optional<QRgb>(p.accentSoft) : std::nullopt, rand,
           _betont && aktiv() ? 1.5 : 1}
        .male(m, r);
    bausteine::maleZustand(m, p, r, Kasten::Ecken::alle(8), fokussiert(), false, p.surface);
    bausteine::maleText(m, r, stil(), _label);
  }

 private:
  Home& _h;
  QString _label;
  bool _betont;
};

class TextKnopf : public Bedienbar {
 public:
  TextKnopf(Home& h, QString label) : _h(h), _label(label.toUpper()) { setAccessibleName(_label); }
  SchriftStil stil() const {
    const Pal p = _h.p();
    return _h.mono(aktiv() ? ((schwebt() || fokussiert()) ? p.focus : p.accentText) : p.textFaint, 11,
                   {.hoehe = std::nullopt, .abstand = 1, .gewicht = 600});
  }
  // stil() changes only its colour with the state, not its font, so the width stays the same under
  // the pointer.
  QSize sizeHint() const override { return {walletTextBreite(stil(), _label) + 12, 36}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter m(this);
    bausteine::maleZustand(m, _h.p(), QRectF(rect()), Kasten::Ecken::alle(6), fokussiert(), false, _h.p().bg);
    bausteine::maleText(m, QRectF(rect()), stil(), _label);
  }

 private:
  Home& _h;
  QString _label;
};

// The framed box around an input field.
class WalletFeldKasten : public QWidget {
 public:
  explicit WalletFeldKasten(Home& h) : _h(h) {
    // The outline follows the focus: it is drawn anew when the focus comes or goes.
    QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget* alt, QWidget* neu) {
      // The signal reports focus moves of the whole application; the test limits the repaint to
      // boxes that lose or gain the focus. Either pointer is null when no widget had the focus or
      // none gets it.
      if ((alt && isAncestorOf(alt)) || (neu && isAncestorOf(neu))) update();
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _h.p();
    QPainter m(this);
    m.setRenderHint(QPainter::Antialiasing);
    const bool fokus = isAncestorOf(QApplication::focusWidget());
    Kasten{Kasten::Ecken::alle(8), p.card, fokus ? p.accent : p.line, 1}.male(
        m, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  }

 private:
  Home& _h;
};

// A template because QLineEdit and QPlainTextEdit have these setters but no common base that
// declares them all. Font and colours are read from Home once, at this call.
template <typename Feld>
void richteEin(Home& h, Feld* feld, const QString& hinweis, const QString& name) {
  feld->setObjectName(name);
  // This call replaces the whole set of hints. A caller that needs another one has to combine it
  // with the existing hints, as the request dialog does for its amount.
  feld->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase);
  feld->setPlaceholderText(hinweis);
  feld->setAccessibleName(hinweis);
  feld->setFont(h.mono(h.p().text, 12.5).font());
  QPalette pal = feld->palette();
  // The transparent base lets the ground painted by WalletFeldKasten show through the field.
  pal.setColor(QPalette::Base, Qt::transparent);
  pal.setColor(QPalette::Text, QColor::fromRgba(h.p().text));
  pal.setColor(QPalette::PlaceholderText, QColor::fromRgba(h.p().textFaint));
  feld->setPalette(pal);
}

class DialogGrund : public QWidget {
 public:
  DialogGrund(Home& h, const QString& name) : _h(h) {
    setObjectName(name);
    setMaximumWidth(400);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter m(this);
    m.setRenderHint(QPainter::Antialiasing);
    Kasten{Kasten::Ecken::alle(12), _h.p().surface, _h.p().line, 1}.male(m, rect());
  }

 private:
  Home& _h;
};

// A dialog card: the title, the content and a row of buttons.
class DialogKarte : public DialogGrund {
 public:
  // The layout makes the content a child of the card, which then owns it; a null content is left
  // out together with its gap. Each button holds a share of `gewaehlt`, so the string stays valid
  // whether the card or the waiting coroutine goes first.
  DialogKarte(Home& h, const QString& name, const QString& titel, QWidget* inhalt,
              const QList<std::pair<QString, QString>>& knoepfe, std::shared_ptr<QString> gewaehlt)
      : DialogGrund(h, name) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(20, 20, 20, 16);
    l->setSpacing(0);
    l->addWidget(sicherheit_teile::text(
        h, titel, h.doto(h.p().text, 17, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 700}),
        &Pal::text));
    if (inhalt) {
      l->addSpacing(14);
      l->addWidget(inhalt);
    }
    l->addSpacing(16);
    auto* zeile = new QHBoxLayout;
    zeile->setSpacing(8);
    zeile->addStretch(1);
    for (const auto& [key, label] : knoepfe) {
      // The key has to be stored before the route closes, because frage reads it when it resumes.
      // An empty key would count as a dismissal there.
      auto* k = new bausteine::KleinKnopf(h, label, [&h, gewaehlt, key] {
        *gewaehlt = key;
        h.routen().nimmOben(true);
      });
      // The key doubles as the object name, so keys have to be distinct within a card.
      k->setObjectName(key);
      zeile->addWidget(k);
    }
    l->addLayout(zeile);
  }
};

}  // namespace

QWidget* dialogGrund(Home& h, const QString& name) { return new DialogGrund(h, name); }

// Ten characters become pieces of 4, 4 and 2 with two blanks between them; empty text stays empty,
// as the loop doesn't run. The result is for display: kopiereZiel copies the target without these
// blanks.
QString inGruppen(const QString& text) {
  QStringList gruppen;
  for (qsizetype i = 0; i < text.size(); i += 4) gruppen << text.mid(i, 4);
  return gruppen.join(u' ');
}

Bedienbar* chip(Home& h, const QString& label, std::function<bool()> gewaehlt, std::function<void()> aktion,
                const QString& name) {
  auto* c = new WalletChip(h, label, std::move(gewaehlt));
  c->setObjectName(name);
  c->setzeAktion(std::move(aktion));
  return c;
}

Bedienbar* haken(Home& h, const QString& text, std::function<bool()> wert, std::function<void()> aktion,
                 const QString& name) {
  auto* k = new Haken(h, text, std::move(wert));
  k->setObjectName(name);
  k->setzeAktion(std::move(aktion));
  return k;
}

// An empty `aktion` is passed on as it is. The payment card relies on this to show a dimmed button
// for a request that can't be paid now.
Bedienbar* kartenKnopf(Home& h, const QString& label, std::function<void()> aktion, bool betont, const QString& name) {
  auto* k = new KartenKnopf(h, label, betont);
  k->setObjectName(name);
  k->setzeAktion(std::move(aktion));
  return k;
}

Bedienbar* textKnopf(Home& h, const QString& label, std::function<void()> aktion, const QString& name) {
  auto* k = new TextKnopf(h, label);
  k->setObjectName(name);
  k->setzeAktion(std::move(aktion));
  return k;
}

// Returns the inner field, not its frame. Callers place the frame through kastenVon; adding the
// field itself to a layout would pull it out of its frame. The frame has no owner until it gets a
// parent.
QLineEdit* zeilenFeld(Home& h, const QString& hinweis, const QString& name) {
  auto* kasten = new WalletFeldKasten(h);
  auto* l = new QHBoxLayout(kasten);
  l->setContentsMargins(12, 0, 12, 0);
  auto* feld = new QLineEdit;
  feld->setFrame(false);
  richteEin(h, feld, hinweis, name);
  l->addWidget(feld);
  kasten->setMinimumHeight(42);
  return feld;
}

QPlainTextEdit* textFeld(Home& h, const QString& hinweis, const QString& name, int zeilenMin, int zeilenMax) {
  auto* kasten = new WalletFeldKasten(h);
  auto* l = new QHBoxLayout(kasten);
  l->setContentsMargins(8, 6, 8, 6);
  auto* feld = new MehrzeilenFeld;
  feld->setFrameShape(QFrame::NoFrame);
  // Tab moves to the next control instead of being typed into the text.
  feld->setTabChangesFocus(true);
  feld->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Has to run before the line height is measured, since it sets the font.
  richteEin(h, feld, hinweis, name);
  const int zeile = QFontMetrics(feld->font()).lineSpacing();
  // With a line spacing of 15, one to three lines give a height between 25 and 55.
  feld->setMinimumHeight(zeile * zeilenMin + 10);
  feld->setMaximumHeight(zeile * zeilenMax + 10);
  l->addWidget(feld);
  return feld;
}

// Remembers text fields alone. Chips and buttons are made anew by a rebuild, so there would be
// nothing to give the focus back to.
FokusHalter::FokusHalter() {
  QWidget* f = QApplication::focusWidget();
  if (qobject_cast<QLineEdit*>(f) || qobject_cast<QPlainTextEdit*>(f)) _feld = f;
}

// The field may have been deleted, which clears the QPointer, or may be hidden because the new
// content uses another one; in both cases the focus is left alone. The holder has to end after the
// new content is shown, as isVisible() is false until then.
FokusHalter::~FokusHalter() {
  if (_feld && _feld->isVisible()) _feld->setFocus(Qt::OtherFocusReason);
}

// The show() is needed because a rebuild hides the frames explicitly, and a widget hidden that way
// stays hidden when it is put into a new layout. The field has to sit directly in its frame.
QWidget* kastenVon(QWidget* feld) {
  QWidget* kasten = feld->parentWidget();
  kasten->show();
  return kasten;
}

namespace {
// The outer Bedienbar carries the object name and the accessible text and may be stretched by a
// column layout. The painted badge inside keeps its natural width, with the trailing stretch
// taking the rest.
QWidget* walletMarke(Home& h, const QString& text, const QString& name, bool warnend, double groesse) {
  auto* w = new Bedienbar;
  w->setObjectName(name);
  w->setAccessibleName(text);
  class Male : public QWidget {
   public:
    Male(Home& h, QString text, bool warnend, double groesse)
        : _h(h), _text(std::move(text)), _warnend(warnend), _groesse(groesse) {
      setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    }
    SchriftStil stil() const {
      const Pal p = _h.p();
      return _h.mono(_warnend ? p.onAccentBox : p.onAccent, _groesse,
                     {.hoehe = std::nullopt, .abstand = 1, .gewicht = 600});
    }
    // The height is cut to whole pixels: size 10 gives 22, size 9 gives 19.
    QSize sizeHint() const override { return {walletTextBreite(stil(), _text) + 16, static_cast<int>(_groesse * 2.2)}; }
    const QString& text() const { return _text; }

   protected:
    void paintEvent(QPaintEvent*) override {
      const Pal p = _h.p();
      QPainter m(this);
      m.setRenderHint(QPainter::Antialiasing);
      Kasten{Kasten::Ecken::alle(4), _warnend ? p.accentBox : p.accent, _warnend ? p.accentLine : p.accent, 1}.male(
          m, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
      bausteine::maleText(m, QRectF(rect()), stil(), _text);
    }

   private:
    Home& _h;
    QString _text;
    bool _warnend;
    double _groesse;
  };
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(new Male(h, text, warnend, groesse));
  l->addStretch(1);
  return w;
}
}  // namespace

// Black and white are fixed instead of taken from the palette, because scanners expect dark
// modules on a light ground. The fixed size policy keeps a column from stretching the white panel.
QWidget* weisserQr(const QString& inhalt, double kante, const QString& name) {
  auto* kasten = new QWidget;
  kasten->setObjectName(name);
  // A plain child widget doesn't paint its own window colour without this.
  kasten->setAutoFillBackground(true);
  QPalette weiss = kasten->palette();
  weiss.setColor(QPalette::Window, Qt::white);
  kasten->setPalette(weiss);
  auto* l = new QVBoxLayout(kasten);
  l->setContentsMargins(8, 8, 8, 8);
  l->addWidget(new QrBild(inhalt, Qt::black, Qt::white, kante));
  kasten->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return kasten;
}

QWidget* netzMarke(Home& h, wallet::BitcoinNetz netz) {
  const QString code = wallet::netz::code(netz);
  // Any network other than mainnet gets the warning look, so a value added to the enum later would
  // be marked as a test network too.
  const bool haupt = netz == wallet::BitcoinNetz::mainnet;
  const QString text = haupt ? QStringLiteral("MAINNET")
                             : sicherheit_teile::fuelle(h.t(QStringLiteral("payTestnet")), u"{n}", code).toUpper();
  // The main network is drawn solid in the accent, a test network in the warning box.
  return walletMarke(h, text, QStringLiteral("wallet-netz-") + code, !haupt, 10);
}

// `name` is the name of the network that goes into the text, not an object name; that one is
// fixed.
QWidget* testnetzMarke(Home& h, const QString& name) {
  return walletMarke(h, sicherheit_teile::fuelle(h.t(QStringLiteral("payTestnet")), u"{n}", name).toUpper(),
                     QStringLiteral("zahlung-testnetz"), true, 9);
}

// The strings and the button list are taken by value, since the coroutine goes on after the
// caller's arguments may be gone. The card takes over `inhalt`, so the caller must not use it
// after the wait.
QCoro::Task<std::optional<QString>> frage(Home& h, QString name, QString titel, QWidget* inhalt,
                                          QList<std::pair<QString, QString>> knoepfe, bool draussen) {
  UiWache<Home> wache(&h);
  auto gewaehlt = std::make_shared<QString>();
  auto* karte = new DialogKarte(h, name, titel, inhalt, knoepfe, gewaehlt);
  std::function<void()> tippDraussen;
  if (draussen) tippDraussen = [&h] { h.routen().nimmOben(false); };
  auto* scrim = new bausteine::Scrim(h, karte, Qt::AlignCenter, tippDraussen);
  const bool antwort = co_await sicherheit_teile::zeigeRoute(h, scrim);
  // Home may have gone during the wait, so the watch is tested first. A route closed with true but
  // without a stored key also gives no answer.
  if (!wache || !antwort || gewaehlt->isEmpty()) co_return std::nullopt;
  co_return *gewaehlt;
}

}  // namespace kelto::wallet_teile
