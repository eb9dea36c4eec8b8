/*
 * Shows one open chat and carries out what the user does in it: header, pinned bar, message list,
 * input, message menu, scheduled sending and the encryption sheet. State flows one way: actions
 * change fields of Home or call the services, Home builds and sends `gebaut`, and the view and the
 * sheet then read everything again and compare it with what they last showed, so that unchanged
 * parts keep their widgets, focus and scroll position. Waiting work runs as coroutines begun
 * through starteAufgabe(); as Home or the view can be gone after a wait, they hold a UiWache and
 * test it before touching either again. The input's text belongs to Home, so a rebuilt view finds
 * it as it was.
 */
#include "oberflaeche/gespraech/unterhaltung.h"

#include "oberflaeche/gespraech/anhaenge.h"
#include "oberflaeche/gespraech/befehle.h"
#include "oberflaeche/gespraech/gespraech_logik.h"
#include "oberflaeche/gespraech/gespraech_teile.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/home/navigation.h"
#include "oberflaeche/kit/ansicht/fluss_layout.h"
#include "oberflaeche/kit/ansicht/formatierter_text.h"
#include "oberflaeche/kit/ansicht/mehrzeilen_feld.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/ansicht/virtuelle_liste.h"
#include "oberflaeche/kit/ansicht/zugang.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/bilder/identicon.h"
#include "oberflaeche/kit/bilder/schluesselbild.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/kit/text/entschluesseln.h"
#include "oberflaeche/kit/text/formatierung.h"
#include "oberflaeche/kit/thema/themen.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/zahlung/zahlung.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCalendarWidget>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextCharFormat>
#include <QTimeEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

namespace kelto {
namespace {

using namespace gespraech;
using namespace gespraech_teile;

// With no chat open this gives the placeholder id, so the view and the sheet have an id to ask the
// services with. The sending functions test `h.chatId` instead, so nothing is sent to the
// placeholder.
QString offenerChat(const Home& h) { return h.chatId.value_or(kPlatzhalterId); }

// Takes the interface clock and not the system's, the same one that times the reveal and decides
// the menu's entries, so that the times shown and the scheduling checks agree with them.
QDateTime jetztLokal() { return QDateTime::fromMSecsSinceEpoch(uhr::jetztMs()); }

// --- the bubble ---

// Long press, secondary click or the keyboard (Menu, Shift+F10, Enter) opens the menu; the
// body's own controls keep their taps. The bubble takes the focus only from the list's arrow
// keys (no Tab stop of its own): arrows, Home and End go on to the list, which moves the focus
// to the next message; Space reveals hidden spoilers, else opens the menu too. Tab leaves it
// as it leaves the list.
class Blase : public QWidget {
 public:
  // Home is kept by reference and asked at each paint, so colours follow the theme without a new
  // bubble. What the menu shows is left to the callback, and the bubble itself knows no more of
  // its message than the id.
  Blase(const Home& h, bool eigen, QString id, std::function<void()> menue)
      : _h(h),
        _eigen(eigen),
        _id(std::move(id)),
        _menue(std::move(menue)),
        _druck(new Steuerung(QGuiApplication::styleHints()->mousePressAndHoldInterval(), this)) {
    // The hold is timed by the interface clock.
    QObject::connect(_druck, &Steuerung::fertig, this, [this] { _menue(); });
    // The reactions below a bubble are cut and limited to the same 252; a change here has to be
    // made in reaktionsLeiste() too.
    setMaximumWidth(252);
  }

  const QString& id() const { return _id; }
  void oeffneMenue() { _menue(); }
  QString aufdeckenText() const { return _h.t(QStringLiteral("revealSpoiler")); }
  // What assistive technology reads: the sender, the texts inside in their order, the time
  // and the delivery status in words.
  void setzeName(QString absender, QString status) {
    _absender = std::move(absender);
    _status = std::move(status);
  }
  // Put together at each question and not stored, so it follows a reveal or a changed text inside.
  // Line breaks and runs of spaces shrink to one space and empty parts drop out: "A", "hi\n there"
  // and an empty status give "A, hi there".
  QString name() const {
    QStringList teile{_absender};
    sammleTexte(this, teile);
    teile << _status;
    QStringList namen;
    for (const QString& t : std::as_const(teile)) {
      if (const QString s = t.simplified(); !s.isEmpty()) namen << s;
    }
    return namen.join(QStringLiteral(", "));
  }
  // The body's hidden spoilers, or null when there are none.
  FormatierterText* verdeckt() const {
    // Gives the first match. A bubble whose body has been revealed yields null, and with that the
    // reveal action disappears and Space opens the menu.
    for (auto* f : findChildren<FormatierterText*>()) {
      if (f->hatVerdeckteSpoiler()) return f;
    }
    return nullptr;
  }
  // Tells whether there was something to reveal, which is how the Space key decides between this
  // and the menu. The bubble's name is made from the texts inside it, so assistive technology is
  // told to read it again.
  bool deckeAuf() {
    FormatierterText* f = verdeckt();
    if (!f) return false;
    f->deckeAufWieGetippt();
    QAccessibleEvent ereignis(this, QAccessible::NameChanged);
    zugang::melde(ereignis);
    return true;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _h.p();
    QPainter m(this);
    m.setRenderHint(QPainter::Antialiasing);
    // The corners are rounded by 8, but the lower one on the bubble's own side by 2: right for own
    // messages, left for those of others.
    Kasten::Ecken e = Kasten::Ecken::alle(8);
    (_eigen ? e.untenRechts : e.untenLinks) = 2;
    const QRgb grund = _eigen ? p.accentBox : p.surface;
    Kasten{e, grund, _eigen ? std::optional<QRgb>(p.accentLine) : std::nullopt, 1}.male(m, QRectF(rect()));
    bausteine::maleZustand(m, p, QRectF(rect()), e, hasFocus(), false, grund);
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::RightButton) {
      // The secondary button opens the menu on the press. The context menu event that the same
      // click brings is therefore accepted below without a second menu.
      _menue();
    } else if (e->button() == Qt::LeftButton) {
      // A hidden spoiler takes the tap and its release: no hold starts under it.
      const auto* text = dynamic_cast<const FormatierterText*>(childAt(e->position().toPoint()));
      if (!text || !text->hatVerdeckteSpoiler()) _druck->vorwaerts();
    }
  }
  // Ends the hold begun by the press; without this a short tap would go on to open the menu.
  void mouseReleaseEvent(QMouseEvent*) override { _druck->stop(); }
  void keyPressEvent(QKeyEvent* e) override {
    // Enter on the number pad carries the keypad modifier. It is taken off first, else that key
    // would not count as unmodified and would not open the menu.
    const auto mods = e->modifiers() & ~Qt::KeypadModifier;
    const bool menueTaste = e->key() == Qt::Key_Menu || (e->key() == Qt::Key_F10 && mods == Qt::ShiftModifier) ||
                            ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && mods == Qt::NoModifier);
    if (menueTaste) {
      _menue();
    } else if (e->key() == Qt::Key_Space && mods == Qt::NoModifier) {
      if (!deckeAuf()) _menue();
    } else {
      // An ignored key travels up through the parents and reaches the list, whose event filter in
      // Unterhaltung moves the focus. Accepting arrows, Home or End here would stop them at the
      // bubble.
      e->ignore();
    }
  }
  // The menu key as the window system sends it; a secondary click opened the menu already.
  void contextMenuEvent(QContextMenuEvent* e) override {
    if (e->reason() == QContextMenuEvent::Keyboard) _menue();
    e->accept();
  }
  void focusInEvent(QFocusEvent*) override { update(); }
  void focusOutEvent(QFocusEvent*) override { update(); }
  // Tab goes on from the list, not from wherever the bubble was put in the chain.
  bool focusNextPrevChild(bool weiter) override {
    // Qt looks for the next control from the window's current focus widget, so the list has to
    // hold the focus before the base class is asked. The loop finds the scroll area around the
    // bubble whatever lies between.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
      if (auto* liste = qobject_cast<QScrollArea*>(w)) {
        liste->setFocus(Qt::OtherFocusReason);
        break;
      }
    }
    return QWidget::focusNextPrevChild(weiter);
  }

 private:
  static void sammleTexte(const QWidget* w, QStringList& texte) {
    // Goes depth first in the order of the children. isHidden() asks about the child's own state,
    // so the texts are also found while the window as a whole is not on screen.
    for (const QObject* o : w->children()) {
      const auto* kind = qobject_cast<const QWidget*>(o);
      if (!kind || kind->isHidden()) continue;
      // These object names are a contract with fuelleZeile() and fussZeile(): under another name
      // the sender would be read twice and the mark as a bare sign next to the status in words.
      const QString name = kind->objectName();
      // The sender and the status come in words.
      if (name == QLatin1StringView("absender") || name == QLatin1StringView("marke")) continue;
      if (const auto* b = qobject_cast<const Bedienbar*>(kind)) {
        // Controls are nodes of their own; a tag without action is read with the text.
        if (!b->aktiv()) texte << b->accessibleName();
      } else if (qobject_cast<const TextAnsicht*>(kind) || qobject_cast<const EntschluesselnderText*>(kind)) {
        texte << (kind->accessibleName().isEmpty() ? static_cast<const TextAnsicht*>(kind)->text()
                                                   : kind->accessibleName());
      } else {
        // A plain container, such as the quote or the foot line, has nothing to say of its own;
        // its texts are collected in its place.
        sammleTexte(kind, texte);
      }
    }
  }

  const Home& _h;
  bool _eigen;
  QString _id;
  std::function<void()> _menue;
  Steuerung* _druck;
  QString _absender;
  QString _status;
};

// The action's internal name, which is not translated. What the user hears comes from
// aufdeckenText() by way of the two localized functions below.
constexpr auto kAufdecken = "reveal";

// A bubble to assistive technology: a list item named by what it says, with the menu as its
// action (and the reveal while spoilers are hidden). Controls inside it (a file's, a poll's)
// are its children; plain texts are read in its name only.
class BlasenZugang : public QAccessibleWidget {
 public:
  explicit BlasenZugang(Blase* b) : QAccessibleWidget(b, QAccessible::ListItem) {}

  QString text(QAccessible::Text art) const override {
    return art == QAccessible::Name ? blase()->name() : QAccessibleWidget::text(art);
  }
  // Set by hand, because the bubble has no focus policy of its own and Qt would report it as not
  // focusable, although the arrow keys do bring the focus to it.
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.focusable = true;
    s.focused = blase()->hasFocus();
    return s;
  }
  // The functions about children have to agree: a bubble without a working control reports 0
  // children, gives none out and finds none. Otherwise its texts would be met a second time as
  // nodes after being read in the name.
  int childCount() const override { return haeltSteuerung() ? QAccessibleWidget::childCount() : 0; }
  QAccessibleInterface* child(int i) const override { return haeltSteuerung() ? QAccessibleWidget::child(i) : nullptr; }
  int indexOfChild(const QAccessibleInterface* kind) const override {
    return haeltSteuerung() ? QAccessibleWidget::indexOfChild(kind) : -1;
  }
  // The menu stands first as the main action. The reveal is listed while there is a hidden
  // spoiler, so a client that asks again afterwards no longer sees it.
  QStringList actionNames() const override {
    QStringList namen{showMenuAction()};
    if (blase()->verdeckt()) namen << QString::fromLatin1(kAufdecken);
    namen << setFocusAction();
    return namen;
  }
  QString localizedActionName(const QString& name) const override {
    return name == QLatin1StringView(kAufdecken) ? blase()->aufdeckenText()
                                                 : QAccessibleWidget::localizedActionName(name);
  }
  QString localizedActionDescription(const QString& name) const override {
    return name == QLatin1StringView(kAufdecken) ? blase()->aufdeckenText()
                                                 : QAccessibleWidget::localizedActionDescription(name);
  }
  void doAction(const QString& name) override {
    if (name == showMenuAction()) {
      blase()->oeffneMenue();
    } else if (name == QLatin1StringView(kAufdecken)) {
      blase()->deckeAuf();
    } else if (name == setFocusAction()) {
      blase()->setFocus(Qt::OtherFocusReason);
    }
  }

 private:
  Blase* blase() const { return static_cast<Blase*>(widget()); }
  // Counts controls that have an action and are not hidden. The "via nearby" tag has none, so a
  // text bubble with that tag stays a node without children.
  bool haeltSteuerung() const {
    for (const Bedienbar* b : widget()->findChildren<Bedienbar*>()) {
      if (b->aktiv() && !b->isHidden()) return true;
    }
    return false;
  }
};

// The bubble a row shows; one of an earlier fill waits hidden for its deletion.
Blase* blaseIn(QWidget* zeile) {
  // Blase has no Q_OBJECT, so Qt cannot search for its type: the object name narrows the search
  // and dynamic_cast confirms it.
  for (QWidget* w : zeile->findChildren<QWidget*>(QStringLiteral("blase"))) {
    bool gezeigt = true;
    // The row's ancestors between it and the bubble are tested too, because a bubble being dropped
    // can sit in a wrapper that is what was hidden. isHidden() is used and not isVisible(), so a
    // row not yet on screen still finds its bubble.
    for (const QWidget* a = w; a && a != zeile; a = a->parentWidget()) gezeigt = gezeigt && !a->isHidden();
    if (auto* b = dynamic_cast<Blase*>(w); b && gezeigt) return b;
  }
  return nullptr;
}

// Qt asks its factories for each object that needs an interface. Null for other objects passes
// them on, so they keep the interface they would have had.
QAccessibleInterface* blasenFabrik(const QString&, QObject* objekt) {
  if (auto* b = dynamic_cast<Blase*>(objekt)) return new BlasenZugang(b);
  return nullptr;
}

// Decides whether a text appears at once or through the decoding effect, and returns the widget to
// put in the row: `formatiert` itself or an animation made around it. The start time is kept in
// Home by message id, so a row built again in the middle of the effect goes on where it was.
QWidget* revealOderText(Home& h, GespraechDienste& st, const GNachricht& n, const SchriftStil& stil,
                        FormatierterText* formatiert) {
  if (n.eigen || !st.einstellungen().entschluesseln) return formatiert;
  if (!h.enthuelltSeit.contains(n.id)) {
    // Asking takes the mark away, so it is asked last, after own messages and the setting are
    // ruled out: while the effect is switched off the mark stays.
    if (!st.nimmNeu(n.id)) return formatiert;
    h.enthuelltSeit.insert(n.id, uhr::jetztMs());
  }
  // Tested after the start was noted. A message first shown with motion reduced therefore counts
  // as begun and does not play from its start when motion is allowed again later.
  if (bewegung::aus()) return formatiert;
  const qint64 seit = h.enthuelltSeit.value(n.id);
  // The end is exclusive: begun at 1000 with a duration of 600, the effect is shown at 1599, and
  // from 1600 on the formatted text stands alone.
  if (uhr::jetztMs() - seit >= entschluesseln::dauerMs(n.body)) return formatiert;
  auto* r = new EntschluesselnderText(formatierung::Merker::gemeinsam().schlicht(n.id, n.body), stil, seit,
                                      h.thema->chiffreZeichen, formatiert);
  r->setObjectName(QStringLiteral("entschluesseln-") + n.id);
  return r;
}

// Picks the widget for the body. Deletion is tested before the kind, so a deleted file or poll
// shows the same notice as a deleted text. Kinds that no branch answers fall through to the short
// excerpt at the end.
QWidget* inhaltVon(Home& h, GespraechDienste& st, const QString& chatId, const GNachricht& n) {
  const Pal p = h.p();
  if (n.widerrufen) {
    auto* t = text(h, h.t(n.eigen ? QStringLiteral("deletedMine") : QStringLiteral("deletedMsg")),
                   h.schlicht(p.textFaint, 13.5), &Pal::textFaint);
    QTextCharFormat kursiv;
    kursiv.setFontItalic(true);
    // One run from 0 over the whole length makes the notice italic.
    t->setzeLaeufe({{0, t->text().size(), kursiv}});
    t->setObjectName(QStringLiteral("widerrufen"));
    return t;
  }
  if (n.art == GNachricht::Art::text) {
    SchriftStil stil = h.schlicht(p.text, 13.5);
    stil.zeilenhoehe = 1.4;
    const SchriftStil fest = h.mono(p.text, 12.5);
    auto* f = new FormatierterText(n.body, stil, fest, p.textDim);
    // The row's signature holds no theme, so a changed theme alone does not fill the row again;
    // the colour is asked for instead of being fixed here.
    f->setzeFarbQuelle([&h] { return h.p().text; });
    f->setObjectName(QStringLiteral("koerper"));
    // A right-to-left text reads from the bubble's right edge, as the input shows it.
    f->setzeRichtungNachText(true);
    // The row is built anew on every change (a reaction, a status): the reveal outlives it.
    if (h.aufgedeckt.contains(n.id)) f->deckeAuf();
    // The id is captured by value: `n` refers to the caller's message, while this connection lives
    // as long as the text.
    QObject::connect(f, &FormatierterText::spoilerAufgedeckt, f, [&h, id = n.id] { h.aufgedeckt.insert(id); });
    return revealOderText(h, st, n, stil, f);
  }
  if (n.art == GNachricht::Art::anhang) return anhangInhalt(h, st, chatId, n);
  if (n.art == GNachricht::Art::umfrage) return umfrageInhalt(h, st, chatId, n);
  if (n.art == GNachricht::Art::zahlung || n.art == GNachricht::Art::zahlungsbeleg) {
    // Without a payment part in Home no branch returns, and the payment is shown as an excerpt
    // like an unknown kind.
    if (Zahlung* z = zahlungVon(h))
      return n.art == GNachricht::Art::zahlung ? z->zahlungInhalt(chatId, n) : z->belegInhalt(chatId, n);
  }
  auto* t = text(h, auszug(n, st, [&h](const QString& k) { return h.t(k); }), h.mono(p.textDim, 12), &Pal::textDim);
  t->setObjectName(QStringLiteral("koerper-karte"));
  return t;
}

// Builds the line under the body. The stretch in front pushes everything to the right edge, and
// the order is fixed: nearby tag, star, "edited", time, delivery mark.
QWidget* fussZeile(Home& h, const GNachricht& n) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(6);
  l->addStretch(1);
  const Pal p = h.p();
  if (n.ueberNaehe) {
    // A button with an empty action is a mere tag: it cannot be triggered, and the bubble reads
    // its accessible name together with the texts.
    auto* tag = new Taste(h, {}, [&h](QPainter& m, const QRectF& r) {
      const Pal pp = h.p();
      Kasten{Kasten::Ecken::alle(3), std::nullopt, pp.accentLine, 1}.male(m, r.adjusted(0.5, 0.5, -0.5, -0.5));
      bausteine::maleText(m, r, h.mono(pp.accentText, 9, {.hoehe = std::nullopt, .abstand = 1, .gewicht = 600}),
                          h.t(QStringLiteral("viaNearby")).toUpper());
    });
    tag->setzeUmriss(Kasten::Ecken::alle(3));
    tag->setObjectName(QStringLiteral("ueber-naehe"));
    tag->setAccessibleName(h.t(QStringLiteral("viaNearbyTitle")));
    tag->setFixedSize(
        QFontMetrics(h.mono(p.accentText, 9).font()).horizontalAdvance(h.t(QStringLiteral("viaNearby")).toUpper()) + 14,
        16);
    l->addWidget(tag);
  }
  const SchriftStil klein = h.mono(p.textFaint, 10);
  if (n.sternMs && !n.widerrufen) {
    auto* s = text(h, QStringLiteral("★"), h.mono(p.accentText, 10), &Pal::accentText);
    s->setObjectName(QStringLiteral("stern-") + n.id);
    l->addWidget(s);
  }
  if (n.bearbeitet && !n.widerrufen) {
    auto* b = text(h, h.t(QStringLiteral("edited")), klein, &Pal::textFaint);
    b->setObjectName(QStringLiteral("bearbeitet"));
    l->addWidget(b);
  }
  const QDateTime jetzt = jetztLokal();
  // A message still waiting for its time shows when it is due instead of when it was written, and
  // no delivery mark. The due time is dereferenced below on the word of wartetGeplant(), so that
  // function may answer true only for messages that have one.
  const bool geplant = wartetGeplant(n);
  TextAnsicht* zeit = geplant ? text(h,
                                     h.t(QStringLiteral("scheduledFor")) + u' ' +
                                         bausteine::zeitVon(QDateTime::fromMSecsSinceEpoch(*n.faelligMs), jetzt),
                                     h.mono(p.accentText, 10), &Pal::accentText)
                              : text(h, bausteine::zeitVon(QDateTime::fromMSecsSinceEpoch(n.gesendetMs), jetzt), klein,
                                     &Pal::textFaint);
  zeit->setObjectName(QStringLiteral("zeit"));
  l->addWidget(zeit);
  if (n.eigen && !geplant) {
    const Marke m = lieferMarke(n.status);
    // The layout already leaves 6 between neighbours; adding 5 − 6 = −1 brings the mark to 5 from
    // the time.
    l->addSpacing(5 - l->spacing());
    auto* mark = text(h, m.zeichen, h.mono(m.akzent ? p.accentText : p.textFaint, 10),
                      m.akzent ? &Pal::accentText : &Pal::textFaint);
    mark->setObjectName(QStringLiteral("marke"));
    l->addWidget(mark);
  }
  return w;
}

QWidget* reaktionsLeiste(Home& h, GespraechDienste& st, const QString& chatId, const GNachricht& n,
                         const QList<std::pair<QString, QString>>& reaktionen) {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("reaktionen"));
  auto* fluss = new FlussLayout(4, 4, w);
  fluss->setContentsMargins(0, 3, 0, 0);
  // Starts at −4 because the loop adds a gap with each chip and one gap too many would remain:
  // chips of 30 and 40 give −4 + 34 + 44 = 74, which is 30 + 4 + 40.
  int breite = -4;
  const QFontMetrics masse(h.mono(h.p().text, 12).font());
  for (const Chip& c : reaktionsChips(reaktionen, st.eigeneAdresse())) {
    // A long reaction (up to 64 bytes) is cut with "…" so that its chip fits the row; the
    // count stays whole.
    const QString zahl = c.anzahl > 1 ? u' ' + QString::number(c.anzahl) : QString();
    // What remains for the reaction's text in a row of 252: less the 18 that the chip adds around
    // its text, less the count. With a count 14 wide that leaves 220, so the finished chip is at
    // most 252 wide.
    const int platz = 252 - 18 - masse.horizontalAdvance(zahl);
    const QString anzeige = masse.elidedText(c.text, Qt::ElideRight, platz) + zahl;
    std::function<void()> aktion;
    // A tap on the own chip withdraws the reaction, which is what nullopt stands for. Chips
    // without an own reaction get no action and only show.
    if (c.eigen) {
      aktion = [&st, chatId, id = n.id] {
        starteAufgabe("react", [&st, chatId, id] { return st.reagiere(chatId, id, std::nullopt); });
      };
    }
    auto* chip = new Taste(h, aktion, [&h, anzeige, eigen = c.eigen](QPainter& m, const QRectF& r) {
      const Pal p = h.p();
      Kasten{Kasten::Ecken::alle(r.height() / 2), eigen ? p.accentBox : p.surface, eigen ? p.accentLine : p.line, 1}
          .male(m, r.adjusted(0.5, 0.5, -0.5, -0.5));
      bausteine::maleText(m, r, h.mono(p.text, 12), anzeige);
    });
    chip->setzeUmriss(Kasten::Ecken::alle(12));
    chip->setObjectName(QStringLiteral("chip-") + c.text);
    // The name carries the full reaction and the count even where the drawn text is cut or leaves
    // out a count of 1.
    chip->setAccessibleName(c.text + u' ' + QString::number(c.anzahl));
    chip->setProperty("ausgewaehlt", c.eigen);
    chip->setzeArt(Bedienbar::Art::wahl);
    chip->setzeMarkiert(c.eigen);
    chip->setProperty("text", anzeige);
    chip->setFixedSize(masse.horizontalAdvance(anzeige) + 18, 24);
    breite += chip->width() + 4;
    fluss->addWidget(chip);
  }
  // As wide as its chips, so that the row sits on the bubble's side.
  w->setFixedWidth(std::min(252, breite));
  return w;
}

// One row of the list: the bubble on its side, the reactions below, 8 of gap.
class BlasenZeile : public QWidget {
  Q_OBJECT
 public:
  // The layout is made once with the row and stays; fuelleZeile() relies on it being a QVBoxLayout
  // and only changes what is in it.
  BlasenZeile() { new QVBoxLayout(this); }
  // What the row was last filled from. It is empty in a new row and no real signature is, so the
  // first fill builds the bubble in any case.
  QString signatur;
};

// Joins what a row is drawn from into one text; fuelleZeile() builds again when it differs. A
// value that is left out here does not by itself cause a rebuild. The separator keeps neighbours
// apart: "ab" and "c" differ from "a" and "bc". Reactions come last because their number varies.
QString signaturVon(const Home& h, const GNachricht& n, const QList<std::pair<QString, QString>>& r,
                    const QString& bezug, bool letzte, const QString& inhalt) {
  QStringList teile{n.id,
                    n.body,
                    QString::number(int(n.status)),
                    QString::number(int(n.art)),
                    QString::number(n.bearbeitet),
                    QString::number(n.widerrufen),
                    QString::number(n.sternMs.has_value()),
                    QString::number(n.faelligMs.value_or(0)),
                    bezug,
                    QString::number(letzte),
                    h.sprache,
                    inhalt};
  for (const auto& [wer, was] : r) teile << wer << was;
  return teile.join(QChar(0x1f));
}

// Fills one row of the virtual list. It is called for the rows in sight on each build of the home
// view, most of which change nothing, so it first gathers the data, compares signatures and stops
// there if they match. Otherwise the whole content is replaced and the keyboard focus is carried
// over.
void fuelleZeile(Home& h, GespraechDienste& st, BlasenZeile& z, const QString& chatId, const GNachricht& n,
                 bool letzte) {
  const auto reaktionen = st.reaktionenZu(chatId, n.id);
  const auto bezug = n.antwortAuf && !n.widerrufen ? st.bezugVon(chatId, n) : std::nullopt;
  // Three outcomes: a null string when there is no quote to show, the excerpt of the quoted
  // message, or the notice that it is gone. The test further down asks for null and not for empty,
  // so a quote whose excerpt is empty still gets its box.
  const QString bezugText = !n.antwortAuf || n.widerrufen ? QString()
                            : bezug ? auszug(*bezug, st, [&h](const QString& k) { return h.t(k); })
                                    : h.t(QStringLiteral("replyGone"));
  QString inhalt;
  if (n.art == GNachricht::Art::anhang) {
    inhalt = anhangSignatur(st, chatId, n);
  } else if (n.art == GNachricht::Art::umfrage) {
    // Which votes are the own ones depends on the own address, so a change of it has to redraw the
    // poll.
    inhalt = umfrageSignatur(st, chatId, n) + st.eigeneAdresse();
  } else if (n.art == GNachricht::Art::zahlung || n.art == GNachricht::Art::zahlungsbeleg) {
    // A payment card also changes with the wallet, the contact and its last check.
    if (Zahlung* zahlung = zahlungVon(h)) inhalt = zahlung->signatur(chatId, n);
  }
  const QString sig = signaturVon(h, n, reaktionen, bezugText, letzte, inhalt);
  // Leaving here keeps the widgets as they are, and with them the focus, running effects and the
  // state of controls in the bubble.
  if (sig == z.signatur) return;
  z.signatur = sig;
  // The row built anew keeps the keyboard's focus: on the bubble, or on the control of the same
  // name in it (a poll's option voted for, a reaction chip).
  const Blase* alt = blaseIn(&z);
  // The focus is looked up before the old content is cleared, since afterwards it can no longer be
  // told from the widgets. An empty name means that the bubble itself had it.
  const QWidget* jetzt = z.window()->focusWidget();
  const bool fokus = jetzt && (jetzt == alt || z.isAncestorOf(jetzt));
  const QString fokusName = fokus && jetzt != alt ? jetzt->objectName() : QString();
  auto* spalte = static_cast<QVBoxLayout*>(z.layout());
  leere(spalte);
  spalte->setContentsMargins(0, 0, 0, 8);
  spalte->setSpacing(0);
  const Pal p = h.p();

  auto* blase = new Blase(h, n.eigen, n.id, [&h, &st, chatId, n] { nachrichtMenue(h, st, chatId, n); });
  blase->setObjectName(QStringLiteral("blase"));
  // The status in words belongs to own messages that have really been sent: neither waiting ones
  // nor deleted ones get it, and the empty string drops out of the bubble's name.
  blase->setzeName(n.eigen ? h.t(QStringLiteral("groupYou")) : data::shortId(st.adresseFormatiert(n.senderId)),
                   n.eigen && !wartetGeplant(n) && !n.widerrufen ? h.t(statusSchluessel(n.status)) : QString());
  auto* innen = new QVBoxLayout(blase);
  innen->setContentsMargins(11, 8, 11, 8);
  innen->setSpacing(0);
  // The sender stands above the text only in groups and only for others; in a chat of two the side
  // of the bubble tells it.
  if (!n.eigen && st.istGruppenId(chatId)) {
    auto* wer = text(h, data::shortId(st.adresseFormatiert(n.senderId)),
                     h.mono(p.accentText, 10.5, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 600}),
                     &Pal::accentText);
    wer->setObjectName(QStringLiteral("absender"));
    innen->addWidget(wer);
    innen->addSpacing(3);
  }
  if (!bezugText.isNull()) {
    auto* zitat = new Flaeche([&h](QPainter& m, const QRectF& r) {
      const Pal pp = h.p();
      Kasten{Kasten::Ecken::alle(4), pp.card, std::nullopt, 0}.male(m, r);
      m.fillRect(QRectF(r.left(), r.top(), 2, r.height()), QColor::fromRgba(pp.accent));
    });
    zitat->setObjectName(QStringLiteral("zitat"));
    auto* zl = new QVBoxLayout(zitat);
    zl->setContentsMargins(9, 5, 8, 5);
    auto* zt = text(h, bezugText, h.mono(p.textDim, 11), &Pal::textDim);
    zt->setzeZeilenGrenze(2);
    zl->addWidget(zt);
    innen->addWidget(zitat);
    innen->addSpacing(5);
  }
  innen->addWidget(inhaltVon(h, st, chatId, n));
  innen->addSpacing(3);
  innen->addWidget(fussZeile(h, n));

  QWidget* gezeigt = blase;
  // The newest message is wrapped so that it slides in. As `letzte` is part of the signature, the
  // row is built again without the wrapper as soon as a newer message follows it.
  if (letzte) {
    auto* gleiten = new Hereingleiten(blase, n.eigen);
    gleiten->setObjectName(QStringLiteral("gleiten-") + n.id);
    gezeigt = gleiten;
  }
  auto* reihe = new QHBoxLayout;
  reihe->setContentsMargins(0, 0, 0, 0);
  // A stretch on one side pushes the bubble to the other: in front of it for own messages, which
  // stand on the right, behind it for the rest. The reactions below follow the same rule.
  if (n.eigen) reihe->addStretch(1);
  reihe->addWidget(gezeigt, 0, Qt::AlignTop);
  if (!n.eigen) reihe->addStretch(1);
  spalte->addLayout(reihe);
  QWidget* leiste = nullptr;
  if (!reaktionen.isEmpty()) {
    auto* r = new QHBoxLayout;
    r->setContentsMargins(0, 0, 0, 0);
    leiste = reaktionsLeiste(h, st, chatId, n, reaktionen);
    if (n.eigen) r->addStretch(1);
    r->addWidget(leiste);
    if (!n.eigen) r->addStretch(1);
    spalte->addLayout(r);
  }
  // Runs last, when the new widgets are in the window and can take the focus. The control is
  // sought by name in the new bubble and then in the reactions; if it no longer exists, as after
  // withdrawing one's own reaction, the bubble takes the focus so that the keyboard does not lose
  // its place.
  if (fokus) {
    QWidget* ziel = blase;
    for (QWidget* neu : {static_cast<QWidget*>(blase), leiste}) {
      if (QWidget* w = neu && !fokusName.isEmpty() ? neu->findChild<QWidget*>(fokusName) : nullptr) {
        ziel = w;
        break;
      }
    }
    ziel->setFocus(Qt::OtherFocusReason);
  }
}

// --- the input ---

class Feld : public MehrzeilenFeld {
 public:
  Feld(Home& h, GespraechDienste& st) : _h(h), _st(st) {
    setObjectName(QStringLiteral("eingabe-feld"));
    // The field shows the document of `h.eingabe` and has no text of its own; Qt leaves the
    // ownership where it was. What was typed outlives a rebuilt view, and sende() can read it
    // without knowing this field.
    setDocument(h.eingabe->document());
    // Asks the input method not to suggest words and not to store what is typed, for instance in
    // its dictionary.
    setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    setPlaceholderText(h.t(QStringLiteral("message")));
    setAccessibleName(h.t(QStringLiteral("message")));
    setFrameShape(QFrame::NoFrame);
    // Tab moves on to the next control, as in every other field.
    setTabChangesFocus(true);
    // It grows to six lines and then scrolls with the cursor and the wheel: a scroll bar with
    // arrow buttons has no room in a box a few lines high.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("background: transparent;"));
    QFont f = h.mono(h.p().text, 13).font();
    setFont(f);
    connect(document(), &QTextDocument::contentsChanged, this, [this] { passeHoeheAn(); });
    // The lines of a paste are counted only when the view lays them out, after the change
    // was told: the height follows the layout's count too.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { passeHoeheAn(); });
    passeHoeheAn();
  }
  void passeHoeheAn() {
    const int zeile = fontMetrics().lineSpacing();
    // The layout of a plain text edit gives the document's height in lines and not in pixels. With
    // a line of 16 and a margin of 4, three lines make 3 × 16 + 8 + 2 = 58, and nine are held at
    // six, 106. An empty input keeps one line.
    const int zeilen = std::clamp(static_cast<int>(document()->size().height()), 1, 6);
    setFixedHeight(zeilen * zeile + 2 * static_cast<int>(document()->documentMargin()) + 2);
  }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    // Enter sends and Shift+Enter breaks the line. Both return without the base class, which would
    // put a line break of its own into the text.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
      if (e->modifiers() & Qt::ShiftModifier) {
        neueZeile(_h);
      } else {
        starteAufgabe("send", [&h = _h, &st = _st] { return sende(h, st); });
      }
      return;
    }
    MehrzeilenFeld::keyPressEvent(e);
  }
  // The box around the field draws the focus.
  void focusInEvent(QFocusEvent* e) override {
    MehrzeilenFeld::focusInEvent(e);
    if (parentWidget()) parentWidget()->update();
  }
  void focusOutEvent(QFocusEvent* e) override {
    MehrzeilenFeld::focusOutEvent(e);
    if (parentWidget()) parentWidget()->update();
  }

 private:
  Home& _h;
  GespraechDienste& _st;
};

// True while the program itself changes the input. The text signals arrive inside the changing
// call, so setting it before and clearing it right after is enough. beiAenderung() then updates
// the send button and neither reports typing nor opens suggestions.
bool gProgrammAendert = false;

// What the group screens add to the conversation view, kept by the home view.
class TeileHalter : public QObject {
 public:
  // Becomes a child of Home and is deleted with it. The class has no Q_OBJECT, so teileVon() in
  // fact finds it by its object name, which no other direct child of Home may carry.
  TeileHalter(Home& h, GespraechTeile gegeben) : QObject(&h), teile(std::move(gegeben)) {
    setObjectName(QStringLiteral("gespraech-teile"));
  }
  GespraechTeile teile;
};

// When nothing was registered, an empty set is returned whose functions are unset. Callers
// therefore test the function they want before calling it.
const GespraechTeile& teileVon(const Home& h) {
  static const GespraechTeile keine;
  auto* halter = h.findChild<TeileHalter*>(QStringLiteral("gespraech-teile"), Qt::FindDirectChildrenOnly);
  return halter ? halter->teile : keine;
}

// Searches the loaded history of the chat. No id and an id that is not loaded give the same
// nullopt, so the reply bar is simply missing while its target is not there.
std::optional<GNachricht> nachrichtMitId(GespraechDienste& st, const QString& chatId,
                                         const std::optional<QString>& id) {
  if (!id) return std::nullopt;
  // Read through a const list: a loop over a temporary would copy every message.
  const QList<GNachricht> verlauf = st.verlaufVon(chatId);
  for (const GNachricht& n : verlauf) {
    if (n.id == *id) return n;
  }
  return std::nullopt;
}

// --- the view ---

class Unterhaltung : public QWidget {
 public:
  // Builds the frame that stays for the life of the view; the changing parts are filled by
  // erneuere(), which runs once at the end here and then after each build of Home. The input row
  // has to exist before that first call, since baueUnten() sets its buttons.
  Unterhaltung(Home& h, GespraechDienste& st) : _h(h), _st(st) {
    setObjectName(QStringLiteral("unterhaltung"));
    auto* spalte = new QVBoxLayout(this);
    spalte->setContentsMargins(0, 0, 0, 0);
    spalte->setSpacing(0);
    _kopf = new QHBoxLayout;
    _kopf->setContentsMargins(8, 8, 12, 8);
    spalte->addLayout(_kopf);
    spalte->addWidget(trennlinie(h));
    _angeheftet = new QVBoxLayout;
    spalte->addLayout(_angeheftet);
    _liste = new QScrollArea;
    _liste->setObjectName(QStringLiteral("nachrichten"));
    zugang::alsListe(_liste, _h.t(QStringLiteral("messageList")));
    // A static with an initializer runs once in the process, so the factory is installed a single
    // time however many views are built.
    static const bool blasenZugang = [] {
      QAccessible::installFactory(&blasenFabrik);
      return true;
    }();
    Q_UNUSED(blasenZugang);
    // The ring lies over the list as its child and lets the mouse through, so taps still reach the
    // messages. The event filter gives it its size and shows it.
    _listenRing = new Flaeche(
        [&h](QPainter& m, const QRectF& r) {
          bausteine::maleZustand(m, h.p(), r, Kasten::Ecken::alle(6), true, false, h.p().bg);
        },
        _liste);
    _listenRing->setObjectName(QStringLiteral("listen-ring"));
    _listenRing->setAttribute(Qt::WA_TransparentForMouseEvents);
    _listenRing->setFocusPolicy(Qt::NoFocus);
    _listenRing->hide();
    // The filter sees the list's own focus and size changes as well as the keys that a focused
    // bubble ignored and that travelled up to the list.
    _liste->installEventFilter(this);
    _liste->setWidgetResizable(true);
    _liste->setFrameShape(QFrame::NoFrame);
    _liste->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inhalt = new QWidget;
    inhalt->setObjectName(QStringLiteral("nachrichten-inhalt"));
    auto* il = new QVBoxLayout(inhalt);
    il->setContentsMargins(14, 10, 14, 10);
    il->setSpacing(0);
    _hinweis = text(h, QString(), h.mono(h.p().textFaint, 10.5), &Pal::textFaint);
    _hinweis->setObjectName(QStringLiteral("hinweiszeile"));
    _hinweis->setzeAusrichtung(Qt::AlignHCenter);
    il->addWidget(_hinweis);
    il->addSpacing(12);
    // Only the bubbles in sight and near it are built: a chat may hold ten thousand messages.
    _zeilen = new VirtuelleListe(
        *_liste, [](const QString&) { return new BlasenZeile; },
        [this](QWidget& z, const QString& id) {
          // Rows are filled from the index kept in this view, not from the services. The chat, the
          // messages by id and the newest id must therefore be set before the list is given its
          // ids.
          fuelleZeile(_h, _st, static_cast<BlasenZeile&>(z), _chat, _nachId.value(id), id == _letzte);
        });
    _zeilen->setObjectName(QStringLiteral("nachrichten-zeilen"));
    il->addWidget(_zeilen);
    _karte = new QVBoxLayout;
    il->addLayout(_karte);
    il->addStretch(1);
    _liste->setWidget(inhalt);
    _liste->viewport()->setAutoFillBackground(false);
    inhalt->setAutoFillBackground(false);
    spalte->addWidget(_liste, 1);
    _unten = new QVBoxLayout;
    _unten->setSpacing(0);
    spalte->addLayout(_unten);
    spalte->addWidget(baueEingabeZeile());
    _nichtMitglied = new QWidget;
    _nichtMitglied->setObjectName(QStringLiteral("kein-mitglied"));
    auto* nm = new QVBoxLayout(_nichtMitglied);
    nm->setContentsMargins(0, 0, 0, 0);
    nm->addWidget(trennlinie(h));
    auto* nmt = text(h, h.t(QStringLiteral("groupNotMember")), h.mono(h.p().textFaint, 11.5), &Pal::textFaint);
    nmt->setzeAusrichtung(Qt::AlignHCenter);
    nm->addSpacing(16);
    nm->addWidget(nmt);
    nm->addSpacing(16);
    spalte->addWidget(_nichtMitglied);
    QScrollBar* sb = _liste->verticalScrollBar();
    // The range changes when rows are laid out and their real heights become known. Following the
    // end at that moment keeps the view there although the content was still growing after the
    // first jump.
    connect(sb, &QScrollBar::rangeChanged, this, [this] { folge(); });
    // Qt sends this for what the user does with the wheel, the bar or the keys and not for
    // setValue(), so the view's own scrolling does not end the following.
    connect(sb, &QScrollBar::actionTriggered, this, [this] { _folgen = false; });
    // Scrolled up to the first loaded message (by wheel, bar or keys): the page before it is
    // loaded, and the rows in sight stay where they are while it comes in above them.
    connect(sb, &QScrollBar::valueChanged, this, [this, sb](int wert) {
      // After the scroll has settled: the page may come in at once, while the bar still moves.
      if (wert == sb->minimum() && sb->maximum() > 0 && !_folgen)
        QTimer::singleShot(0, this, [this] { ladeAeltere(); });
    });
    connect(&h, &Home::gebaut, this, [this] { erneuere(); });
    // A view built anew (theme fonts, language, one or two columns) has no scroll position
    // to keep: it starts at the end like a chat just opened.
    _h.scrollChat.reset();
    erneuere();
  }

  // Brings the view up to date after each build of Home. The order matters: the scroll distance,
  // the kind of change and the focused message are taken from the old state, then the index is
  // replaced, then the rows are filled, and the scrolling is decided last.
  void erneuere() {
    // Home can build while another screen is open and this view still exists; it then leaves its
    // state alone.
    if (_h.screen != QLatin1StringView("chat")) return;
    const QString chat = offenerChat(_h);
    baueKopf(chat);
    baueAngeheftet(chat);
    const GEinstellungen e = _st.einstellungen();
    _hinweis->setzeText(
        hinweisTeile(_st.screenshotSperre(), _st.fristFuer(chat), e.nurNahbereich, [this](const QString& k) {
          return _h.t(k);
        }).join(QStringLiteral(" · ")));
    const QList<GNachricht> verlauf = inSendeFolge(_st.verlaufVon(chat));
    // How far the view is from the end before the new rows are laid out, and whether only the
    // rows' content changed (a reaction, a status).
    QScrollBar* sb = _liste->verticalScrollBar();
    // The distance from the end in pixels: at 800 of a maximum of 900 it is 100. It has to be
    // taken before the rows change, because new rows move the maximum and the end would seem far
    // away.
    const int vomEnde = sb->maximum() - sb->value();
    const QString letzteId = verlauf.isEmpty() ? QString() : verlauf.back().id;
    // The same chat, number and newest message as in the last build. It compares with fields that
    // are overwritten a few steps further down and has to stay above them.
    const bool nurInhalt = _h.scrollChat == chat && _h.letzteAnzahl == verlauf.size() && _letzteId == letzteId;
    HaltLage lage{_h.scrollChat, _h.letzteAnzahl, _letzteId, _h.geradeGesendet};
    // The decision works on a copy of the scroll state and may change it; the result is written
    // back below. A change of chat, count or newest message ends an earlier following before the
    // new decision can start one.
    const Halt halt = haltUnten(lage, chat, static_cast<int>(verlauf.size()), letzteId, e.autoScroll);
    if (lage.letzteAnzahl != _h.letzteAnzahl || lage.letzteId != _letzteId || lage.scrollChat != _h.scrollChat)
      _folgen = false;
    _h.scrollChat = lage.scrollChat;
    _h.letzteAnzahl = lage.letzteAnzahl;
    _letzteId = lage.letzteId;
    _h.geradeGesendet = lage.geradeGesendet;
    // A notification that leaves the history as it was (a typing notice, a text in another
    // chat) keeps the rows' index; the rows in sight are refilled all the same.
    // A focused message that goes away hands the focus to the one now in its place.
    const Blase* fokus = blaseMitFokus();
    const QString fokusId = fokus ? fokus->id() : QString();
    // The place is looked up in the old ids, before they are replaced. It is −1 when no bubble had
    // the focus or another chat was opened, and then no focus is moved.
    const qsizetype fokusStelle = fokus && chat == _chat ? _ids.indexOf(fokusId) : -1;
    if (chat != _chat || verlauf != _verlauf) {
      // A message that comes into the open chat is read out.
      if (chat == _chat && !verlauf.isEmpty() && !verlauf.back().eigen && !_nachId.contains(verlauf.back().id)) {
        // Reached when the newest message is from someone else and was not in the index before.
        // Opening a chat reads nothing out, a page of older messages does not either, and of
        // several that arrive in one build the newest alone is read.
        const GNachricht& neu = verlauf.back();
        zugang::sage(
            this, _h.t(QStringLiteral("newMessageFrom"))
                      .replace(QStringLiteral("{name}"), data::shortId(_st.adresseFormatiert(neu.senderId)))
                      .replace(QStringLiteral("{t}"), auszug(neu, _st, [this](const QString& k) { return _h.t(k); })));
      }
      _chat = chat;
      _verlauf = verlauf;
      _nachId.clear();
      _nachId.reserve(verlauf.size());
      _ids.clear();
      _ids.reserve(verlauf.size());
      for (const GNachricht& n : verlauf) {
        _nachId.insert(n.id, n);
        _ids << n.id;
      }
      _letzte = _ids.isEmpty() ? QString() : _ids.back();
    }
    // The newest bubble stays built: its slide-in plays once.
    _zeilen->setzeIds(_ids, _letzte);
    // The place is limited to the new end: with the focus on the last of five messages, place 4,
    // and that one removed, min(4, 3) = 3 takes the one now last. An emptied chat has nothing to
    // focus.
    if (fokusStelle >= 0 && !_ids.isEmpty() && !_nachId.contains(fokusId))
      fokussiere(_ids[std::min(fokusStelle, _ids.size() - 1)]);
    leere(_karte);
    if (QWidget* k = schwebenderAnhang(_h, _st)) _karte->addWidget(k);
    baueUnten(chat);
    // A target that is not in the loaded history stays set, so a later build that contains it can
    // still make the jump.
    if (_h.sprungZiel && _nachId.contains(*_h.sprungZiel)) {
      // A tapped search hit: the view opens at its message instead of the end.
      const QString ziel = *std::exchange(_h.sprungZiel, std::nullopt);
      // The following and a running glide are stopped first, otherwise the next layout would pull
      // the list from the target back to its end.
      _folgen = false;
      delete _lauf;
      // Put off until the event loop runs again, when the rows have been laid out. The history can
      // have changed by then, so the target is tested once more.
      QTimer::singleShot(0, this, [this, ziel] {
        if (_nachId.contains(ziel)) fokussiere(ziel);
      });
    } else if (halt != Halt::nichts) {
      planeScroll(halt, vomEnde);
    } else if (nurInhalt && vomEnde == 0 && sb->maximum() > 0) {
      // At the end, a row that grows (a reaction on the last message) keeps the end in sight.
      planeScroll(Halt::springen, vomEnde);
    }
  }

  ~Unterhaltung() override = default;

 private:
  // Opens what belongs to the chat: a group's own sheet if one was registered, nothing for the
  // notes, and the encryption sheet for a contact. The sheet appears with the build here and shows
  // a placeholder until the number has been fetched.
  void oeffneDetails(const QString& chat) {
    if (_st.istGruppenId(chat)) {
      if (teileVon(_h).gruppenBlatt) teileVon(_h).gruppenBlatt(_h, chat);
      return;
    }
    if (_st.istNotizen(chat)) return;
    _h.blattOffen = true;
    _h.baue();
    starteAufgabe("safety number", [&h = _h, &st = _st, chat] { return ladePruefnummer(h, st, chat); });
  }

  // The sub line says "typing" while the peer types: its text and colour change in place.
  void setzeUnterzeile(bool tippt) {
    // The label is gone when the header was cleared, and the pointer is null then; a full build
    // makes the next one.
    if (!_unterzeile) return;
    _unterzeile->setzeText(_h.t(tippt ? QStringLiteral("typing") : QStringLiteral("encDetails")));
    _unterzeile->setzeFarbQuelle([&h = _h, tippt] { return tippt ? h.p().accentText : h.p().textFaint; });
    _unterzeile->update();
  }

  void baueKopf(const QString& chat) {
    const bool tippt = _st.tipptGerade(chat);
    const auto gruppeJetzt = _st.gruppeZu(chat);
    // Everything the header shows but the typing line; the same header keeps its widgets (and
    // the keyboard focus on its buttons).
    const QString stand = QStringList{chat,
                                      _h.zweiSpalten() ? QStringLiteral("2") : QStringLiteral("1"),
                                      gruppeJetzt ? gruppeJetzt->name : QString(),
                                      _st.istNotizen(chat) ? QStringLiteral("n") : QString(),
                                      _st.adresseFormatiert(chat),
                                      _h.thema->id,
                                      _h.sprache}
                              .join(QChar(0x1f));
    if (stand == _kopfStand && _unterzeile) {
      setzeUnterzeile(tippt);
      return;
    }
    _kopfStand = stand;
    leere(_kopf);
    const Pal p = _h.p();
    // With two columns the list of chats stays beside the conversation, so there is nothing to go
    // back to.
    if (!_h.zweiSpalten()) {
      auto* zurueck = new bausteine::SymbolKnopf(_h, [&h = _h] { h.go(QStringLiteral("chats")); });
      zurueck->setObjectName(QStringLiteral("zurueck"));
      _kopf->addWidget(zurueck);
    }
    const bool notizen = _st.istNotizen(chat);
    std::function<void()> tippe;
    if (!notizen) tippe = [this, chat] { oeffneDetails(chat); };
    auto* titelFlaeche = new Taste(_h, tippe, [](QPainter&, const QRectF&) {});
    titelFlaeche->setObjectName(QStringLiteral("kopf-titel"));
    // Notes have no details to open: their title only shows.
    if (notizen) titelFlaeche->setzeArt(Bedienbar::Art::text);
    auto* tl = new QHBoxLayout(titelFlaeche);
    tl->setContentsMargins(4, 0, 0, 0);
    tl->setSpacing(10);
    QList<QColor> farben;
    for (QRgb f : _h.thema->avatarFarben) farben << QColor::fromRgba(f);
    tl->addWidget(new Identicon(chat, 32, farben, 6));
    auto* zeilen = new QVBoxLayout;
    zeilen->setSpacing(2);
    const auto& gruppe = gruppeJetzt;
    // A group whose data is not known has no name to show and falls through to the shortened id,
    // like a contact.
    const QString titel = gruppe    ? data::isoliert(gruppe->name)
                          : notizen ? _h.t(QStringLiteral("notes"))
                                    : data::shortId(_st.adresseFormatiert(chat));
    auto* t = text(_h, titel, _h.doto(p.text, 17, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 700}),
                   &Pal::text);
    t->setObjectName(QStringLiteral("titel"));
    t->setzeZeilenGrenze(1);
    titelFlaeche->setAccessibleName(titel);
    zugang::alsTitel(titelFlaeche);
    zeilen->addWidget(t);
    auto* unter =
        text(_h, _h.t(tippt ? QStringLiteral("typing") : QStringLiteral("encDetails")),
             _h.mono(tippt ? p.accentText : p.textFaint, 10, {.hoehe = std::nullopt, .abstand = 1, .gewicht = 400}),
             tippt ? &Pal::accentText : &Pal::textFaint);
    unter->setzeGrossbuchstaben(true);
    unter->setObjectName(QStringLiteral("unterzeile"));
    zeilen->addWidget(unter);
    _unterzeile = unter;
    tl->addLayout(zeilen, 1);
    _kopf->addWidget(titelFlaeche, 1);
    if (!notizen) {
      auto* info = new Taste(
          _h, [this, chat] { oeffneDetails(chat); },
          [&h = _h](QPainter& m, const QRectF& r) {
            const Pal pp = h.p();
            const QRectF k(r.center().x() - 14, r.center().y() - 14, 28, 28);
            Kasten{Kasten::Ecken::alle(4), std::nullopt, pp.line, 1}.male(m, k);
            bausteine::maleText(m, k, h.mono(pp.textDim, 12), QStringLiteral("i"));
          });
      // The drawn square and its focus outline measure 28, while the control takes taps over 48 by
      // 48.
      info->setzeUmriss(Kasten::Ecken::alle(4), QSizeF(28, 28));
      info->setObjectName(QStringLiteral("info"));
      info->setAccessibleName(_h.t(QStringLiteral("encDetails")));
      info->setFixedSize(48, 48);
      _kopf->addWidget(info);
    }
  }

  void baueAngeheftet(const QString& chat) {
    leere(_angeheftet);
    const QList<GNachricht> pins = _st.angeheftete(chat);
    const int n = static_cast<int>(pins.size());
    if (n == 0) return;
    // The counter in Home only grows and knows nothing of how many pins there are, so it is
    // brought into range here. With three pins 5 becomes 2, and the second step would turn a
    // negative −1 into 2 as well. A removed pin can thus not lead outside the list.
    const int i = ((_h.angeheftetIndex % n) + n) % n;
    std::function<void()> weiter;
    if (n > 1)
      weiter = [&h = _h] {
        ++h.angeheftetIndex;
        h.baue();
      };
    auto* leiste = new Taste(_h, weiter, [&h = _h](QPainter& m, const QRectF& r) {
      m.fillRect(r, QColor::fromRgba(h.p().surface));
      m.fillRect(QRectF(r.left(), r.bottom() - 1, r.width(), 1), QColor::fromRgba(h.p().divider));
    });
    leiste->setObjectName(QStringLiteral("angeheftet"));
    leiste->setAccessibleName(_h.t(QStringLiteral("pinnedTitle")));
    // A single pin is a plain label; several are a button that shows the next one.
    if (n == 1) leiste->setzeArt(Bedienbar::Art::text);
    auto* l = new QHBoxLayout(leiste);
    l->setContentsMargins(14, 8, 14, 8);
    l->setSpacing(10);
    l->addWidget(new bausteine::Marke(_h, _h.t(QStringLiteral("pinnedTag"))));
    auto* a = text(_h, auszug(pins[i], _st, [this](const QString& k) { return _h.t(k); }), _h.mono(_h.p().text, 12),
                   &Pal::text);
    a->setzeZeilenGrenze(1);
    a->setObjectName(QStringLiteral("angeheftet-auszug"));
    l->addWidget(a, 1);
    if (n > 1) {
      auto* pos =
          text(_h, QString::number(i + 1) + u'/' + QString::number(n), _h.mono(_h.p().textFaint, 11), &Pal::textFaint);
      pos->setObjectName(QStringLiteral("angeheftet-position"));
      l->addWidget(pos);
    }
    _angeheftet->addWidget(leiste);
  }

  // Rebuilds the bars between the messages and the input. The input row is not among them: it is
  // only shown, hidden or given new actions, so typing keeps its focus and cursor through the many
  // builds that a message, a notice or a suggestion causes.
  void baueUnten(const QString& chat) {
    leere(_unten);
    const Pal p = _h.p();
    if (QWidget* b = befehlsLeiste(_h, _st)) _unten->addWidget(b);
    if (QWidget* b = erwaehnungsLeiste(_h, _st)) _unten->addWidget(b);
    // The reply or edit bar.
    const auto bezugId = _h.bearbeitet ? _h.bearbeitet : _h.antwortAuf;
    // Editing goes before replying. If the message is no longer in the loaded history the bar is
    // left out, while the id in Home stays as it is.
    if (const auto bezug = nachrichtMitId(_st, chat, bezugId)) {
      auto* bar = new Flaeche([&h = _h](QPainter& m, const QRectF& r) {
        m.fillRect(r, QColor::fromRgba(h.p().surface));
        m.fillRect(QRectF(r.left(), r.top(), 3, r.height()), QColor::fromRgba(h.p().accent));
      });
      bar->setObjectName(QStringLiteral("eingabe-bezug"));
      auto* bl = new QHBoxLayout(bar);
      bl->setContentsMargins(14, 6, 0, 6);
      auto* sp = new QVBoxLayout;
      sp->setSpacing(2);
      auto* was =
          text(_h, _h.t(_h.bearbeitet ? QStringLiteral("editing") : QStringLiteral("replyTo")),
               _h.mono(p.accentText, 10, {.hoehe = std::nullopt, .abstand = 1, .gewicht = 600}), &Pal::accentText);
      was->setzeGrossbuchstaben(true);
      sp->addWidget(was);
      auto* a = text(_h, auszug(*bezug, _st, [this](const QString& k) { return _h.t(k); }), _h.mono(p.textDim, 11.5),
                     &Pal::textDim);
      a->setzeZeilenGrenze(1);
      a->setObjectName(QStringLiteral("bezug-auszug"));
      sp->addWidget(a);
      bl->addLayout(sp, 1);
      auto* weg = new Taste(
          _h,
          [&h = _h] {
            // Noted before the fields are cleared, since it decides about the text. An edit had
            // put the old message into the input and cancelling takes it out again; a cancelled
            // reply leaves what was typed.
            const bool warBearbeitung = h.bearbeitet.has_value();
            h.antwortAuf.reset();
            h.bearbeitet.reset();
            if (warBearbeitung) setzeEingabe(h, QString());
            h.baue();
          },
          [&h = _h](QPainter& m, const QRectF& r) {
            bausteine::maleText(m, r, h.mono(h.p().textDim, 16), QStringLiteral("×"));
          });
      weg->setObjectName(QStringLiteral("bezug-weg"));
      weg->setAccessibleName(_h.t(QStringLiteral("cancel")));
      weg->setFixedSize(48, 48);
      bl->addWidget(weg);
      _unten->addWidget(bar);
    }
    if (_st.brauchtNeuereApp(chat)) {
      auto* k = new bausteine::HinweisKasten(_h, _h.t(QStringLiteral("peerNeedsUpdate")), false);
      k->setObjectName(QStringLiteral("hinweis-neuere-app"));
      _unten->addWidget(k);
    }
    if (!_st.istGruppenId(chat) && _st.geraetelisteWiderspruch(chat)) {
      auto* k = new bausteine::HinweisKasten(_h, _h.t(QStringLiteral("geraetelisteWiderspruch")), true);
      k->setObjectName(QStringLiteral("hinweis-geraeteliste-widerspruch"));
      _unten->addWidget(k);
    }
    if (const auto f = _st.fehler()) {
      // An error is either a key with a translation, the text form of a failure, or a text shown
      // as it stands. The failure object is asked for only when there is no key.
      const auto key = fehlerSchluessel(*f);
      auto* box = new Flaeche([&h = _h](QPainter& m, const QRectF& r) {
        Kasten{Kasten::Ecken::alle(0), h.p().accentBox, h.p().accentLine, 1}.male(m, r);
      });
      box->setObjectName(QStringLiteral("fehlerzeile"));
      auto* bl = new QVBoxLayout(box);
      bl->setContentsMargins(14, 9, 14, 9);
      // A failure's text form names its class: the person reads the text for its kind.
      const std::exception_ptr fehlschlag = key ? nullptr : _st.fehlerFehlschlag();
      const QString zeile = key ? _h.t(*key) : fehlschlag ? fehlerText(_h, fehlschlag) : *f;
      auto* t = text(_h, zeile, _h.mono(p.onAccentBox, 11.5), &Pal::onAccentBox);
      t->setObjectName(QStringLiteral("fehlertext"));
      bl->addWidget(t);
      _unten->addWidget(box);
    }
    const bool gruppenChat = _st.istGruppenId(chat);
    const auto gruppe = _st.gruppeZu(chat);
    // Holds for group chats alone: the group is unknown or no longer active. The input row and the
    // notice are then exchanged for each other, so exactly one of the two is allowed to show.
    const bool ausgeschlossen = gruppenChat && (!gruppe || !gruppe->aktiv);
    _eingabeZeile->setVisible(!ausgeschlossen);
    _nichtMitglied->setVisible(ausgeschlossen);
    const bool laeuft = _st.anhangLaeuft().has_value();
    // During an upload the button gets an empty action, matching its dimmed look, so that no
    // second attachment is chosen. It is set on each build because the chat is captured in it.
    _plus->setzeAktion(laeuft ? std::function<void()>() : [this, chat] { plusMenue(_h, _st, chat); });
    leere(_sprache);
    if (QWidget* s = sprachSteuerung(_h, _st, chat)) _sprache->addWidget(s);
    _plus->update();
    pruefeSendeAussehen();
    _sendeKnopf->update();
  }

  // Called once from the constructor. It makes the field, the buttons and the place for the voice
  // control that baueUnten() and pruefeSendeAussehen() use without testing for null.
  QWidget* baueEingabeZeile() {
    _eingabeZeile = new QWidget;
    _eingabeZeile->setObjectName(QStringLiteral("eingabe-zeile"));
    auto* sp = new QVBoxLayout(_eingabeZeile);
    sp->setContentsMargins(0, 0, 0, 0);
    sp->setSpacing(0);
    sp->addWidget(trennlinie(_h));
    auto* l = new QHBoxLayout;
    l->setContentsMargins(10, 8, 10, 10);
    l->setSpacing(8);
    sp->addLayout(l);
    // While an upload runs the plus button is dimmed.
    _plus = new Taste(_h, {}, [&h = _h, &st = _st](QPainter& m, const QRectF& r) {
      const Pal p = h.p();
      const bool laeuft = st.anhangLaeuft().has_value();
      Kasten{Kasten::Ecken::alle(6), std::nullopt, laeuft ? p.divider : p.line, 1}.male(
          m, r.adjusted(0.5, 0.5, -0.5, -0.5));
      bausteine::maleText(m, r, h.mono(laeuft ? p.textFaint : p.textDim, 18), QStringLiteral("+"));
    });
    _plus->setObjectName(QStringLiteral("plus"));
    _plus->setAccessibleName(_h.t(QStringLiteral("plusMenu")));
    _plus->setFixedSize(48, 48);
    l->addWidget(_plus, 0, Qt::AlignBottom);
    // The box shows the pointer over it and the keyboard focus in the field inside it.
    auto* box = new Flaeche([this](QPainter& m, const QRectF& r) {
      const Pal p = _h.p();
      const QRectF k = r.adjusted(0.5, 0.5, -0.5, -0.5);
      Kasten{Kasten::Ecken::alle(6), p.card, p.line, 1}.male(m, k);
      // The box is made before the field it contains, so its painting tests the pointer.
      bausteine::maleZustand(m, p, k, Kasten::Ecken::alle(6), _feld && _feld->hasFocus(),
                             _feld && _feld->parentWidget()->underMouse(), p.card);
    });
    // Makes Qt repaint the box when the pointer enters or leaves it; the hover look would
    // otherwise appear with some later repaint.
    box->setAttribute(Qt::WA_Hover);
    box->setMinimumHeight(48);
    auto* bl = new QVBoxLayout(box);
    bl->setContentsMargins(10, 6, 6, 6);
    _feld = new Feld(_h, _st);
    QPalette fp = _feld->palette();
    fp.setColor(QPalette::Text, QColor::fromRgba(_h.p().text));
    fp.setColor(QPalette::PlaceholderText, QColor::fromRgba(_h.p().textFaint));
    _feld->setPalette(fp);
    bl->addWidget(_feld, 0, Qt::AlignVCenter);
    l->addWidget(box, 1, Qt::AlignBottom);
    _sprache = new QHBoxLayout;
    _sprache->setContentsMargins(0, 0, 0, 0);
    l->addLayout(_sprache);
    connect(_feld, &QPlainTextEdit::textChanged, this, [this] { beiAenderung(); });
    _sendeKnopf = new Taste(
        _h, [&h = _h, &st = _st] { starteAufgabe("send", [&h, &st] { return sende(h, st); }); },
        [this](QPainter& m, const QRectF& r) {
          // 0: drawn like the input box, 1: filled with the accent.
          const Pal p = _h.p();
          // The share of the accent colour, mixed into ground, line and text alike. The running
          // value goes from 0 to 1 in both directions and is turned round for emptying: at 0.5 the
          // easing gives 0.875, so the button is filled to 0.875 on the way in and to 0.125 on the
          // way out.
          double voll = _sendeVoll ? 1.0 : 0.0;
          if (_sendeWechsel && _sendeWechsel->laeuft()) {
            const double e = bewegung::easeOutCubic(_sendeWechsel->wert());
            voll = _sendeVoll ? e : 1.0 - e;
          }
          Kasten{Kasten::Ecken::alle(6), mischeFarbe(p.card, p.accent, voll), mischeFarbe(p.line, p.accent, voll), 1}
              .male(m, r.adjusted(0.5, 0.5, -0.5, -0.5));
          bausteine::maleText(m, r,
                              _h.mono(mischeFarbe(p.textDim, p.onAccent, voll), 11,
                                      {.hoehe = std::nullopt, .abstand = 1.2, .gewicht = 600}),
                              _h.t(QStringLiteral("send")).toUpper());
        });
    // A long press on the same button opens the dialogs for sending later; a short one sends at
    // once.
    _sendeKnopf->setzeLangDruck(
        [&h = _h, &st = _st] { starteAufgabe("schedule", [&h, &st] { return planeSenden(h, st); }); });
    _sendeKnopf->setzeGrund([this] { return _sendeVoll ? _h.p().accent : _h.p().card; });
    _sendeKnopf->setObjectName(QStringLiteral("senden"));
    _sendeKnopf->setAccessibleName(_h.t(QStringLiteral("send")));
    _sendeKnopf->setFixedSize(
        QFontMetrics(_h.mono(0, 11).font()).horizontalAdvance(_h.t(QStringLiteral("send")).toUpper()) + 32, 48);
    l->addWidget(_sendeKnopf, 0, Qt::AlignBottom);
    // Set directly and without an animation, so that a view opened over a waiting draft shows the
    // filled button from its first paint.
    _sendeVoll = !_h.eingabe->toPlainText().trimmed().isEmpty();
    return _eingabeZeile;
  }

  // The send button changes its look with the input, over 160 ms unless motion is reduced;
  // a change during the change turns back from where it is.
  void pruefeSendeAussehen() {
    const bool voll = !_h.eingabe->toPlainText().trimmed().isEmpty();
    if (voll == _sendeVoll) return;
    _sendeVoll = voll;
    if (bewegung::aus()) {
      _sendeKnopf->update();
      return;
    }
    if (!_sendeWechsel) {
      // Made at the first change of look and used again for the later ones. The button is its
      // parent and takes it along when it is deleted.
      _sendeWechsel = new Steuerung(160, _sendeKnopf);
      connect(_sendeWechsel, &Steuerung::wertGeaendert, _sendeKnopf, qOverload<>(&QWidget::update));
    }
    _sendeWechsel->vorwaerts(_sendeWechsel->laeuft() ? 1.0 - _sendeWechsel->wert() : 0.0);
  }

  // Follows a change of the input: the button's look in every case, and for the user's own typing
  // the error line, the report to the services and the suggestions.
  void beiAenderung() {
    pruefeSendeAussehen();
    if (gProgrammAendert) return;
    const QString chat = offenerChat(_h);
    // Typing clears the "too long" error alone, because the text it was about is being changed.
    // Other errors stay until something else clears them.
    if (_st.fehler() == QStringLiteral("zuLang")) _st.vergissFehler();
    const QString s = _h.eingabe->toPlainText();
    // A text that begins with "/" is a command in the making and is reported as empty, so the
    // services do not take it for a message being written.
    _st.eingabeGeaendert(chat, s.startsWith(u'/') ? QString() : s);
    const auto gruppe = _st.gruppeZu(chat);
    // Suggestions show for a command, or for an "@" in a group that is known. Home is built while
    // they show and once more when they end: "/h" builds, deleting it builds a last time to remove
    // the bar, and ordinary letters after that build nothing.
    const bool leiste = s.startsWith(u'/') || (s.contains(u'@') && gruppe.has_value());
    if (leiste || _h.vorschlaegeOffen) {
      _h.vorschlaegeOffen = leiste;
      _h.baue();
    }
    _h.vorschlaegeOffen = leiste;
  }

  // The bubble that holds the keyboard's focus or a control inside it; null when none does.
  Blase* blaseMitFokus() const {
    // Walks up from the focused widget, so a button inside a bubble counts for its bubble. The
    // window is asked and not the application, which also gives an answer while the window is not
    // the active one.
    for (QWidget* w = window()->focusWidget(); w && w != _liste; w = w->parentWidget()) {
      if (auto* b = dynamic_cast<Blase*>(w)) return _liste->isAncestorOf(b) ? b : nullptr;
    }
    return nullptr;
  }

  void ladeAeltere() {
    // One page at a time, and none when the services say there is nothing before the loaded
    // messages. Reaching the top again during the wait therefore does nothing.
    if (_laedtAeltere || _chat.isEmpty() || !_st.hatAeltere(_chat)) return;
    // Set before the task starts. The page can come without a wait, and the task then clears the
    // flag before starteAufgabe() returns; setting it afterwards would leave it on for good and
    // block further pages.
    _laedtAeltere = true;
    starteAufgabe("older messages", [wache = UiWache<Unterhaltung>(this), chat = _chat]() -> QCoro::Task<> {
      // Read through the guard while the view is certain to exist, before the first wait. Later
      // the view may be gone, and the guard is tested before its flag is cleared.
      GespraechDienste& st = wache->_st;
      try {
        co_await st.ladeAeltere(chat);
      } catch (...) {
        // The flag is cleared after a failure too, else scrolling up would load nothing from then
        // on. The failure itself is passed on to whoever runs the task.
        if (wache) wache->_laedtAeltere = false;
        throw;
      }
      if (wache) wache->_laedtAeltere = false;
    });
  }

  // Brings a message into sight and gives its bubble the focus; the list stops following its
  // end.
  Blase* fokussiere(const QString& id) {
    _folgen = false;
    // A message out of sight may have no widget at all, since only the rows near the view are
    // built. Showing the row comes first and its bubble is looked for afterwards; null is returned
    // when there is no such row.
    QWidget* zeile = _zeilen->zeigeZeile(id);
    Blase* b = zeile ? blaseIn(zeile) : nullptr;
    if (b) b->setFocus(Qt::OtherFocusReason);
    return b;
  }

  // The message list by key: Up and Down move the focus between messages, Home and End to
  // the first and the last; from the list itself the first key goes to the newest message
  // in sight, and the keys that open the menu or reveal a spoiler act on it.
  bool eventFilter(QObject* o, QEvent* e) override {
    // These events are looked at and passed on, so the list still handles them itself.
    if (o == _liste && (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut || e->type() == QEvent::Resize)) {
      // The list itself with the focus shows it by a ring around it.
      _listenRing->setGeometry(_liste->rect());
      _listenRing->setVisible(_liste->hasFocus());
      _listenRing->raise();
    }
    if (o != _liste || e->type() != QEvent::KeyPress || _ids.isEmpty()) return QWidget::eventFilter(o, e);
    auto* k = static_cast<QKeyEvent*>(e);
    // Keys with Ctrl, Alt or Shift are left to others. F10 is let through because its Shift is
    // tested further down.
    if ((k->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier && k->key() != Qt::Key_F10) return false;
    const Blase* jetzt = blaseMitFokus();
    // −1 when the focus is on the list itself. Up and Down then both go to the last message in
    // sight, and otherwise to the neighbour, stopping at the ends: Up on message 0 stays on
    // message 0.
    const qsizetype stelle = jetzt ? _ids.indexOf(jetzt->id()) : -1;
    const auto inSicht = [this] {
      const QList<QString> ids = _zeilen->inSicht();
      return ids.isEmpty() ? _ids.back() : ids.back();
    };
    const qsizetype letzte = _ids.size() - 1;
    switch (k->key()) {
      case Qt::Key_Up:
        fokussiere(stelle < 0 ? inSicht() : _ids[std::max<qsizetype>(0, stelle - 1)]);
        return true;
      case Qt::Key_Down:
        fokussiere(stelle < 0 ? inSicht() : _ids[std::min(letzte, stelle + 1)]);
        return true;
      case Qt::Key_Home:
        fokussiere(_ids.front());
        return true;
      case Qt::Key_End:
        fokussiere(_ids.back());
        return true;
      case Qt::Key_Menu:
      case Qt::Key_F10:
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Space: {
        if (k->key() == Qt::Key_F10 && (k->modifiers() & ~Qt::KeypadModifier) != Qt::ShiftModifier) return false;
        // Only keys the list itself has: a control inside a bubble acts on its own.
        if (window()->focusWidget() != _liste) return false;
        // The list has no menu of its own, so the message gets the focus and then the same key,
        // and its bubble handles it as if it had been pressed there. The event lives on the stack,
        // which is fine because sendEvent() returns after it was handled.
        if (Blase* b = fokussiere(inSicht())) {
          QKeyEvent weiter(QEvent::KeyPress, k->key(), k->modifiers(), k->text());
          QCoreApplication::sendEvent(b, &weiter);
        }
        // Counted as handled even when no bubble was found, so that Space does not scroll the list
        // instead.
        return true;
      }
      default:
        return false;
    }
  }

  // Nearness is measured before the new rows are laid out; the list then follows its end
  // until the layout has settled, the user scrolls or the next decision comes.
  void planeScroll(Halt halt, int vomEnde) {
    // For the decision that depends on nearness, the list moves if at most 140 were left to the
    // end: at 120 it glides, at 200 it stays where the user is reading. The other decisions do not
    // ask for the distance.
    if (halt == Halt::gleitenWennNah && vomEnde > 140) return;
    _folgen = true;
    // A glide is meant once; a jump or reduced motion sets the end directly.
    _gleiten = halt != Halt::springen && !bewegung::aus();
    QTimer::singleShot(0, this, [this] { folge(); });
  }

  // Called by the timer and on each change of the range. While a glide runs it leaves the bar
  // alone, because the glide asks for the end in each frame. The first call after planeScroll()
  // may glide, and later ones jump, so rows that are still growing do not start one glide after
  // another.
  void folge() {
    if (!_folgen || (_lauf && _lauf->laeuft())) return;
    QScrollBar* sb = _liste->verticalScrollBar();
    if (!_gleiten) {
      sb->setValue(sb->maximum());
      return;
    }
    _gleiten = false;
    delete _lauf;
    _lauf = new Steuerung(260, this);
    // Each frame covers its share of what is left, from where the list stands now to where its
    // end is now: rows that come or go meanwhile move both (the rows in sight keep their place),
    // and the glide goes on from there instead of throwing the list back.
    connect(_lauf, &Steuerung::wertGeaendert, this, [sb, bisher = 0.0](double v) mutable {
      const double e = bewegung::easeOutCubic(v);
      // Turns the overall progress into a share of what is left. Over 200, progress 0.5 moves 100;
      // at 0.75 the share is 0.25 / 0.5 = 0.5 of the remaining 100, so 150 in total. At the end
      // the divisor would be 0, and the share is then 1.
      const double anteil = bisher < 1 ? (e - bisher) / (1 - bisher) : 1;
      bisher = e;
      const int jetzt = sb->value();
      sb->setValue(jetzt + static_cast<int>(std::lround((sb->maximum() - jetzt) * anteil)));
    });
    _lauf->vorwaerts();
  }

  Home& _h;
  GespraechDienste& _st;
  QHBoxLayout* _kopf;
  QString _kopfStand;  // what the header showed when it was made
  QPointer<TextAnsicht> _unterzeile;
  QVBoxLayout* _angeheftet;
  QScrollArea* _liste;
  QWidget* _listenRing;
  TextAnsicht* _hinweis;
  VirtuelleListe* _zeilen;
  // What the rows are filled from: the open chat's messages of the last build.
  QString _chat;
  QList<GNachricht> _verlauf;  // the history the index below was made from
  QList<QString> _ids;
  // The messages by id, so that filling a row does not search the history. It holds the same
  // messages as `_ids`, and both are replaced together in erneuere().
  QHash<QString, GNachricht> _nachId;
  QString _letzte;
  QVBoxLayout* _karte;
  QVBoxLayout* _unten;
  QHBoxLayout* _sprache = nullptr;
  QWidget* _eingabeZeile = nullptr;
  QWidget* _nichtMitglied = nullptr;
  Taste* _plus = nullptr;
  Taste* _sendeKnopf = nullptr;
  bool _sendeVoll = false;
  Steuerung* _sendeWechsel = nullptr;
  Feld* _feld = nullptr;
  // The list is being held at its end. planeScroll() sets it; a scroll by the user, a jump to a
  // message or the next change of the history takes it back.
  bool _folgen = false;
  // The next folge() is to glide and not to jump; used up by that one call.
  bool _gleiten = false;
  // The newest message of the last build: a full page keeps its count as one comes. A view
  // built anew starts at the end anyway (the chat in `Home::scrollChat` is forgotten).
  QString _letzteId;
  // Deleted whenever a new glide or a jump to a message begins, and also by Qt as a child of the
  // view; the pointer turns null in either case.
  QPointer<Steuerung> _lauf;
  bool _laedtAeltere = false;  // a page of older messages is on its way
};

// The ids are taken by value because the coroutine goes on after its caller has returned. Home can
// disappear while the question is open, so the guard is tested together with the answer before
// anything is deleted for the others.
QCoro::Task<> bestaetigeWiderruf(Home& h, GespraechDienste& st, QString chatId, QString id) {
  UiWache<Home> wache(&h);
  const bool ja =
      co_await frage(h, dialogKarte(h, h.t(QStringLiteral("deleteAllAsk")), h.t(QStringLiteral("deleteAllBody")),
                                    nullptr, h.t(QStringLiteral("deleteAll")), "widerruf-frage"));
  if (!ja || !wache) co_return;
  co_await st.widerrufe(chatId, id);
}

}  // namespace

namespace gespraech {

// Replaces the input by program, without the reports that typing causes. It does not build Home;
// callers do that when more has changed. setPlainText() leaves the cursor at the start, so it is
// moved to the end for typing on.
void setzeEingabe(Home& h, const QString& s) {
  gProgrammAendert = true;
  h.eingabe->setPlainText(s);
  gProgrammAendert = false;
  if (auto* f = h.findChild<QPlainTextEdit*>(QStringLiteral("eingabe-feld"))) f->moveCursor(QTextCursor::End);
}

void fokusAufEingabe(Home& h) {
  // Fields of an earlier build wait hidden for their deletion.
  for (auto* f : h.findChildren<QPlainTextEdit*>(QStringLiteral("eingabe-feld"))) {
    if (f->isVisible()) {
      f->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
}

// Inserts at the cursor of the field, or at the end of the text when no field exists. Inserting
// through a cursor keeps the undo history, which setPlainText() would clear; giving the cursor
// back to the field moves the visible one behind the break.
void neueZeile(Home& h) {
  auto* feld = h.findChild<QPlainTextEdit*>(QStringLiteral("eingabe-feld"));
  QTextCursor c = feld ? feld->textCursor() : QTextCursor(h.eingabe->document());
  if (!feld) c.movePosition(QTextCursor::End);
  gProgrammAendert = true;
  c.insertText(QStringLiteral("\n"));
  gProgrammAendert = false;
  if (feld) feld->setTextCursor(c);
}

// The send clears the input before the state answers; a refused text and its target come
// back when the input is still empty and the same chat is open.
QCoro::Task<> sende(Home& h, GespraechDienste& st) {
  UiWache<Home> wache(&h);
  const QString textS = h.eingabe->toPlainText().trimmed();
  if (textS.isEmpty() || !h.chatId) co_return;
  // Copied, since another chat can be opened during the waits below. The copy says where the text
  // belongs and whether it may come back.
  const QString chat = *h.chatId;
  vergissAltenFehler(st);
  // A command keeps the input until it has run: a failing one leaves the text in place.
  if (textS.startsWith(u'/') && !h.bearbeitet) {
    // False means that the text was no command after all, and it goes on as an ordinary message.
    // While a message is being edited this is not asked, so an edited text may begin with "/".
    const bool befehl = co_await fuehreBefehlAus(h, st, textS);
    if (!wache) co_return;
    if (befehl) {
      // The input is cleared only if it still holds the command: what was typed while it ran
      // stays.
      if (h.eingabe->toPlainText().trimmed() == textS) setzeEingabe(h, QString());
      h.baue();
      co_return;
    }
  }
  // Cleared before the first wait of the send, so a second Enter meanwhile finds an empty input
  // and stops at the test above instead of sending the message twice.
  setzeEingabe(h, QString());
  // The targets are taken out of Home, which removes the bar in the next build, and kept here for
  // the case that the send is refused.
  const auto bearbeitet = std::exchange(h.bearbeitet, std::nullopt);
  const auto antwortAuf = std::exchange(h.antwortAuf, std::nullopt);
  h.baue();
  const auto vorher = st.fehler();
  bool gescheitert = false;
  std::exception_ptr fehlschlag;
  try {
    if (!bearbeitet) {
      // Set before the call because the new message can show up in the history during it; the view
      // reads the flag in that build to decide about scrolling. An edit adds no message and does
      // not set it.
      h.geradeGesendet = true;
      co_await st.senden(chat, textS, antwortAuf, std::nullopt);
    } else {
      co_await st.bearbeite(chat, *bearbeitet, textS);
    }
  } catch (...) {
    // Kept and not handled here: the text has to be put back first, and the failure is thrown
    // again at the very end.
    fehlschlag = std::current_exception();
  }
  if (!wache) co_return;
  const auto nachher = st.fehler();
  // Failed means an exception or an error that was not there before. "zuLang" counts even if it
  // equals the earlier one, because two messages that are too long in a row leave the same text
  // and would look like no change.
  gescheitert = fehlschlag || (nachher && (nachher != vorher || *nachher == QLatin1StringView("zuLang")));
  if (gescheitert && h.eingabe->toPlainText().isEmpty() && h.screen == QLatin1StringView("chat") && h.chatId == chat) {
    setzeEingabe(h, textS);
    // If a new target was chosen during the wait it stays; the old one comes back only where there
    // is none.
    if (!h.antwortAuf && !h.bearbeitet) {
      h.bearbeitet = bearbeitet;
      h.antwortAuf = antwortAuf;
    }
    h.baue();
  }
  if (fehlschlag) std::rethrow_exception(fehlschlag);
}

// Asks for a day, then for a time, and sends with that due time. An edit cannot be scheduled, so
// it ends at once while one is open. Until both answers are in and valid, the input and the reply
// target stay untouched, and cancelling loses nothing.
QCoro::Task<> planeSenden(Home& h, GespraechDienste& st) {
  UiWache<Home> wache(&h);
  const QString textS = h.eingabe->toPlainText().trimmed();
  if (textS.isEmpty() || !h.chatId || h.bearbeitet) co_return;
  const QString chat = *h.chatId;
  vergissAltenFehler(st);
  const PlanStart start = planStart(jetztLokal());
  auto* kalender = new QCalendarWidget;
  kalender->setObjectName(QStringLiteral("datum"));
  kalender->setMinimumDate(start.erstes);
  kalender->setMaximumDate(start.letztes);
  kalender->setSelectedDate(start.datum);
  kalender->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  // Each dialog hands its value over as it closes: the answer comes after the card is gone.
  // The cards are made before the await: a closure made inside the co_await expression was
  // freed under it before the dialog closed.
  auto datum = std::make_shared<QDate>();
  QWidget* datumKarte = dialogKarte(h, h.t(QStringLiteral("scheduleTitle")), QString(), kalender, QStringLiteral("›"),
                                    "datum-wahl", [kalender, datum] {
                                      *datum = kalender->selectedDate();
                                      return true;
                                    });
  if (!co_await frage(h, datumKarte)) co_return;
  // A default QDate is invalid, so this also catches a dialog that closed without handing a day
  // over.
  if (!wache || !datum->isValid()) co_return;
  auto* uhrzeit = new QTimeEdit(start.zeit);
  uhrzeit->setObjectName(QStringLiteral("uhrzeit"));
  uhrzeit->setDisplayFormat(QStringLiteral("HH:mm"));
  auto zeit = std::make_shared<QTime>();
  QWidget* zeitKarte = dialogKarte(h, h.t(QStringLiteral("scheduleTitle")), QString(), uhrzeit,
                                   h.t(QStringLiteral("send")), "zeit-wahl", [uhrzeit, zeit] {
                                     *zeit = uhrzeit->time();
                                     return true;
                                   });
  if (!co_await frage(h, zeitKarte)) co_return;
  if (!wache || !zeit->isValid()) co_return;
  // Due at the full minute, as the dialog shows hours and minutes only.
  const QDateTime faellig(*datum, QTime(zeit->hour(), zeit->minute(), 0));
  // Tested after the dialogs, since time passes while they are open. Choosing 14:30 at 14:30:20
  // gives 14:30:00, which counts as past and sets the error; the text is still in the input then.
  if (faellig <= jetztLokal()) {
    st.setzeFehler(QStringLiteral("geplantVorbei"));
    co_return;
  }
  const auto antwortAuf = std::exchange(h.antwortAuf, std::nullopt);
  setzeEingabe(h, QString());
  h.baue();
  const auto vorher = st.fehler();
  co_await st.senden(chat, textS, antwortAuf, faellig);
  if (!wache) co_return;
  const auto nachher = st.fehler();
  // The same rule as in sende(): a new error or a repeated "zuLang" brings the text back, provided
  // the input is empty and the chat still open.
  if (nachher && (nachher != vorher || *nachher == QLatin1StringView("zuLang")) && h.eingabe->toPlainText().isEmpty() &&
      h.screen == QLatin1StringView("chat") && h.chatId == chat) {
    setzeEingabe(h, textS);
    if (!h.antwortAuf && !h.bearbeitet) h.antwortAuf = antwortAuf;
    h.baue();
  }
}

// Builds the card for one message, with the quick reactions on top and the entries that
// menueEintraege() allows below, and pushes it as a route over the screen.
void nachrichtMenue(Home& h, GespraechDienste& st, const QString& chatId, const GNachricht& n) {
  const auto eigene = eigeneReaktion(st.reaktionenZu(chatId, n.id), st.eigeneAdresse());
  auto* karte = new bausteine::BlattKarte(h);
  karte->setObjectName(QStringLiteral("nachricht-menue"));
  auto* l = karte->inhalt();
  l->setSpacing(0);
  // Wraps each action so that the menu closes first. An action may open a route of its own, such
  // as the question before deleting, and closing the topmost one afterwards would take away that
  // route and not the menu.
  auto nachSchliessen = [&h](std::function<void()> tu) {
    return [&h, tu = std::move(tu)] {
      h.routen().nimmOben(false);
      tu();
    };
  };
  if (!n.widerrufen) {
    auto* reihe = new QHBoxLayout;
    reihe->setContentsMargins(8, 12, 8, 12);
    reihe->setSpacing(0);
    // Spread evenly: the same space before, between and after the circles.
    reihe->addStretch(1);
    for (const QString& r : kSchnellReaktionen) {
      const bool gewaehlt = eigene == r;
      auto* kreis = new Taste(
          h, nachSchliessen([&st, chatId, id = n.id, r, gewaehlt] {
            starteAufgabe("react", [&st, chatId, id, r, gewaehlt] {
              // A tap on the reaction already chosen withdraws it, any other replaces it or sets
              // the first one.
              return st.reagiere(chatId, id, gewaehlt ? std::nullopt : std::optional<QString>(r));
            });
          }),
          [&h, r, gewaehlt](QPainter& m, const QRectF& rr) {
            const Pal p = h.p();
            if (gewaehlt) {
              Kasten{Kasten::Ecken::alle(22), p.accentBox, p.accentLine, 1}.male(m, rr.adjusted(0.5, 0.5, -0.5, -0.5));
            }
            bausteine::maleText(m, rr, h.emoji(p.text, 22), r);
          });
      kreis->setzeUmriss(Kasten::Ecken::alle(22));
      kreis->setObjectName(QStringLiteral("schnell-") + r);
      kreis->setAccessibleName(r);
      kreis->setProperty("ausgewaehlt", gewaehlt);
      kreis->setzeArt(Bedienbar::Art::wahl);
      kreis->setzeMarkiert(gewaehlt);
      kreis->setFixedSize(44, 44);
      reihe->addWidget(kreis);
      reihe->addStretch(1);
    }
    l->addLayout(reihe);
  }
  l->addWidget(trennlinie(h));
  const bool gruppe = st.gruppeZu(chatId).has_value();
  for (const QString& e : menueEintraege(n, gruppe, uhr::jetztMs())) {
    std::function<void()> tu;
    if (e == QLatin1StringView("reply")) {
      tu = [&h, id = n.id] {
        // A reply and an edit exclude each other, so each of the two entries clears the other's
        // field. The focus goes to the input after the build, which may have changed what is on
        // screen.
        h.antwortAuf = id;
        h.bearbeitet.reset();
        h.baue();
        fokusAufEingabe(h);
      };
    } else if (e == QLatin1StringView("pinMsg") || e == QLatin1StringView("unpinMsg")) {
      tu = [&st, chatId, id = n.id, an = !n.angeheftetMs] {
        starteAufgabe("pin", [&st, chatId, id, an] { return st.hefteAn(chatId, id, an); });
      };
    } else if (e == QLatin1StringView("star") || e == QLatin1StringView("unstar")) {
      tu = [&st, chatId, id = n.id, an = !n.sternMs] {
        starteAufgabe("star", [&st, chatId, id, an] { return st.setzeStern(chatId, id, an); });
      };
    } else if (e == QLatin1StringView("copyMsg")) {
      // Copies the body as it was sent, with its formatting signs, not the plain form that is
      // shown.
      tu = [body = n.body] { QGuiApplication::clipboard()->setText(body); };
    } else if (e == QLatin1StringView("edit")) {
      tu = [&h, id = n.id, body = n.body] {
        h.bearbeitet = id;
        h.antwortAuf.reset();
        setzeEingabe(h, body);
        h.baue();
        fokusAufEingabe(h);
      };
    } else if (e == QLatin1StringView("deleteAll")) {
      tu = [&h, &st, chatId, id = n.id] {
        starteAufgabe("revoke", [&h, &st, chatId, id] { return bestaetigeWiderruf(h, st, chatId, id); });
      };
    } else if (e == QLatin1StringView("deleteMe")) {
      tu = [&st, chatId, id = n.id] {
        starteAufgabe("delete", [&st, chatId, id] { return st.loescheFuerMich(chatId, id); });
      };
    } else {
      // The entry left over by the names above leads to the delivery details, which the group
      // screens supply; without them it only closes the menu.
      tu = [&h, chatId, n] {
        if (teileVon(h).zustellung) teileVon(h).zustellung(h, chatId, n);
      };
    }
    const bool warnend = istWarnend(e);
    auto* zeile = new Taste(h, nachSchliessen(tu), [&h, label = h.t(e), warnend](QPainter& m, const QRectF& r) {
      const Pal p = h.p();
      if (warnend) m.fillRect(r.adjusted(0, 1, 0, -1), QColor::fromRgba(p.accentBox));
      bausteine::maleText(m, r.adjusted(20, 0, -20, 0), h.mono(warnend ? p.onAccentBox : p.text, 13), label,
                          Qt::AlignLeft | Qt::AlignVCenter);
    });
    zeile->setObjectName(QStringLiteral("menue-") + e);
    zeile->setAccessibleName(h.t(e));
    zeile->setFixedHeight(46);
    l->addWidget(zeile);
  }
  l->addSpacing(6);
  auto* scrim =
      new bausteine::Scrim(h, karte, Qt::AlignBottom | Qt::AlignHCenter, [&h] { h.routen().nimmOben(false); });
  h.routen().schiebe(scrim);
}

// Asks, removes the contact and leaves the chat. The chat id is copied before the question, so the
// answer applies to the contact it was asked about even if another chat is open by then.
QCoro::Task<> entferneOffenenKontakt(Home& h, GespraechDienste& st) {
  UiWache<Home> wache(&h);
  if (!h.chatId) co_return;
  const QString chat = *h.chatId;
  const bool ja =
      co_await frage(h, dialogKarte(h, h.t(QStringLiteral("removeContact")), h.t(QStringLiteral("removeAsk")), nullptr,
                                    h.t(QStringLiteral("removeDo")), "entfernen-frage"));
  if (!ja || !wache) co_return;
  co_await st.entferneKontakt(chat);
  if (!wache) co_return;
  // The sheet and the chat id are cleared before the change of screen, so that the build it causes
  // finds no trace of the removed contact.
  h.blattOffen = false;
  h.chatId.reset();
  h.go(QStringLiteral("chats"));
}

// Fetches the safety number for the sheet. The old number and error are cleared and built first,
// so the sheet shows its placeholder during the wait and not the number of another contact.
QCoro::Task<> ladePruefnummer(Home& h, GespraechDienste& st, QString chatId) {
  UiWache<Home> wache(&h);
  // Numbers the requests so that a late answer can be told. If request 3 waits and request 4
  // starts, 3 comes back, sees 4 in the counter and drops its result.
  const int lauf = ++h.pruefnummerLauf;
  h.pruefnummer.reset();
  h.pruefnummerFehler.reset();
  h.baue();
  const std::optional<QString> nummer = co_await st.pruefnummer(chatId);
  // The guard stands first in the test, because Home may not be read once it is gone. The chat is
  // compared as well, since leaving it does not start a new request.
  if (!wache || h.pruefnummerLauf != lauf || offenerChat(*wache.get()) != chatId) co_return;
  if (nummer) {
    h.pruefnummer = *nummer;
  } else {
    // Stored as a text key and translated when the sheet is filled, so it follows a change of
    // language.
    h.pruefnummerFehler = QStringLiteral("verifyNoSession");
  }
  h.baue();
}

}  // namespace gespraech

namespace {

// The encryption sheet; refills its card on every build of the home view.
class Blatt : public bausteine::Scrim {
 public:
  // The callback for a tap beside the card only marks the sheet as closed and builds Home. The
  // card is filled here once and then again after each build in which its content changed.
  Blatt(Home& h, GespraechDienste& st, bausteine::BlattKarte* karte)
      : bausteine::Scrim(h, karte, Qt::AlignBottom | Qt::AlignHCenter,
                         [&h] {
                           h.blattOffen = false;
                           h.baue();
                         }),
        _h(h),
        _st(st),
        _karte(karte) {
    setObjectName(QStringLiteral("verschluesselung"));
    connect(&h, &Home::gebaut, this, [this] { fuelle(); });
    fuelle();
  }

 private:
  // The contact's own lifetime and presence setting.
  std::pair<std::optional<std::int64_t>, bool> kontaktLage(const QString& chat) const {
    // A contact that is not in the list has no lifetime of its own and counts as present, so the
    // sheet can also be filled for an unknown address.
    for (const GKontakt& k : _st.kontakte()) {
      if (k.adresse == chat) return {k.fristSekunden, k.anwesenheit};
    }
    return {std::nullopt, true};
  }

  // Everything the card shows: a notification that changes none of it leaves the card alone.
  QString stand(const QString& chat) const {
    const auto t = [this](const QString& k) { return _h.t(k); };
    // The contact's own lifetime goes in next to the effective one: "-" for none differs from a
    // set 0, and a contact that follows the general setting can show the same effective text as
    // one that chose it.
    const auto [eigene, anwesenheit] = kontaktLage(chat);
    const GEinstellungen e = _st.einstellungen();
    return QStringList{chat,
                       fristText(_st.fristFuer(chat), t),
                       eigene ? QString::number(*eigene) : QStringLiteral("-"),
                       anwesenheit ? QStringLiteral("a") : QString(),
                       e.lesebestaetigungen ? QStringLiteral("l") : QString(),
                       e.naheAn ? QStringLiteral("n") : QString(),
                       _h.pruefnummerFehler.value_or(QString()),
                       _h.pruefnummer.value_or(QStringLiteral("-")),
                       _h.thema->id,
                       _h.schriftThema().id,
                       _h.sprache}
        .join(QChar(0x1f));
  }

  void fuelle() {
    // A closed sheet can still receive builds before it is deleted; it keeps what it showed.
    if (!_h.blattOffen) return;
    const QString chat = offenerChat(_h);
    const QString jetzt = stand(chat);
    // Leaving an unchanged card alone keeps its focus and its running switches, although Home
    // builds on each message that comes in.
    if (jetzt == _stand) return;
    _stand = jetzt;
    auto* l = _karte->inhalt();
    leere(l);
    l->setSpacing(0);
    const Pal p = _h.p();
    auto* griff = new Flaeche([&h = _h](QPainter& m, const QRectF& r) {
      Kasten{Kasten::Ecken::alle(2), h.p().line, std::nullopt, 0}.male(m,
                                                                       QRectF(r.center().x() - 18, r.top() + 2, 36, 4));
    });
    griff->setFixedHeight(14);
    l->addWidget(griff);
    l->addWidget(bausteine::h2(_h, _h.t(QStringLiteral("encryption")), 20));
    l->addSpacing(14);
    const auto t = [this](const QString& k) { return _h.t(k); };
    l->addWidget(bausteine::kvRow(_h, _h.t(QStringLiteral("protocol")), QStringLiteral("Double-Ratchet, X25519")));
    l->addWidget(bausteine::kvRow(_h, _h.t(QStringLiteral("selfDestruct")), fristText(_st.fristFuer(chat), t)));
    const auto [eigene, anwesenheit] = kontaktLage(chat);
    // Keys and labels belong together by position, so both lists have to be changed in step. The
    // key goes to fristWert() on a choice, and chatFristSchluessel() finds the selected one from
    // the stored value.
    const QStringList keys{QStringLiteral("std"), QStringLiteral("off"), QStringLiteral("1h"), QStringLiteral("24h"),
                           QStringLiteral("7d")};
    const QStringList labels{t(QStringLiteral("chatFristStd")), t(QStringLiteral("off")), t(QStringLiteral("h1")),
                             t(QStringLiteral("h24")), t(QStringLiteral("d7"))};
    auto* seg =
        new bausteine::Segmente(_h, keys, labels, chatFristSchluessel(eigene), [&st = _st, chat](const QString& k) {
          starteAufgabe("lifetime", [&st, chat, k] { return st.setzeChatFrist(chat, fristWert(k)); });
        });
    seg->setObjectName(QStringLiteral("frist-wahl"));
    seg->setProperty("gewaehlt", chatFristSchluessel(eigene));
    l->addWidget(seg);
    l->addSpacing(10);
    l->addWidget(
        bausteine::kvRow(_h, _h.t(QStringLiteral("readReceipts")),
                         _h.t(_st.einstellungen().lesebestaetigungen ? QStringLiteral("on") : QStringLiteral("off"))));
    l->addSpacing(6);
    l->addWidget(bausteine::label6(_h, _h.t(QStringLiteral("safetyNumber"))));
    l->addSpacing(6);
    // Three states in this order: the error, the placeholder while neither an error nor a number
    // is there, and the number in groups.
    if (_h.pruefnummerFehler) {
      auto* f = text(_h, _h.t(*_h.pruefnummerFehler), _h.mono(p.textFaint, 11.5), &Pal::textFaint);
      f->setObjectName(QStringLiteral("pruefnummer-fehler"));
      l->addWidget(f);
    } else if (!_h.pruefnummer) {
      auto* f = text(_h, QStringLiteral("…"), _h.mono(p.textFaint, 12), &Pal::textFaint);
      f->setObjectName(QStringLiteral("pruefnummer-laedt"));
      l->addWidget(f);
    } else {
      auto* gruppen = new QWidget;
      gruppen->setObjectName(QStringLiteral("pruefnummer"));
      auto* fluss = new FlussLayout(6, 6, gruppen);
      fluss->setContentsMargins(0, 0, 0, 0);
      SchriftStil stil =
          schriften::stil(_h.schriftThema().titelSchrift, 600, p.text, std::nullopt, 14, 1.0, _h.bildschirm());
      for (const QString& g : pruefnummerGruppen(*_h.pruefnummer)) {
        auto* k = new Flaeche([&h = _h, g, stil](QPainter& m, const QRectF& r) {
          Kasten{Kasten::Ecken::alle(4), h.p().card, h.p().line, 1}.male(m, r.adjusted(0.5, 0.5, -0.5, -0.5));
          // The style is copied so that the colour can be taken from the present theme at each
          // paint, while font and size stay those of the fill.
          SchriftStil s = stil;
          s.farbe = h.p().text;
          bausteine::maleText(m, r, s, g);
        });
        k->setObjectName(QStringLiteral("gruppe"));
        // The group is painted and not a text widget, so its digits are given to assistive
        // technology separately.
        zugang::alsText(k, g);
        // Measured with five zeros and not with the group itself, so the boxes come out equally
        // wide and stand in columns.
        k->setFixedSize(QFontMetrics(stil.font()).horizontalAdvance(QStringLiteral("00000")) + 16, 28);
        fluss->addWidget(k);
      }
      l->addWidget(gruppen);
    }
    l->addSpacing(12);
    l->addWidget(bausteine::label6(_h, _h.t(QStringLiteral("keyArt"))));
    l->addSpacing(6);
    auto* bildZeile = new QHBoxLayout;
    bildZeile->setSpacing(12);
    // The picture is drawn from the chat id, which for a contact is the address, so it is there
    // before the safety number has arrived.
    auto* bild = new SchluesselbildAnsicht(chat, QColor::fromRgba(p.accentText), QColor::fromRgba(p.line),
                                           _h.t(QStringLiteral("keyArtLabel")), 8);
    bild->setObjectName(QStringLiteral("schluesselbild"));
    bildZeile->addWidget(bild, 0, Qt::AlignTop);
    bildZeile->addWidget(text(_h, _h.t(QStringLiteral("keyArtPeer")), _h.mono(p.textDim, 11), &Pal::textDim), 1);
    l->addLayout(bildZeile);
    l->addSpacing(12);
    l->addWidget(trennlinie(_h));
    l->addSpacing(10);
    l->addWidget(text(_h, _h.t(QStringLiteral("verifyNote")), _h.mono(p.textFaint, 11), &Pal::textFaint));
    // The presence switch belongs to the nearby function and is left out while that is off;
    // `naheAn` is part of stand(), so turning it on fills the card again.
    if (_st.einstellungen().naheAn) {
      l->addSpacing(10);
      l->addWidget(trennlinie(_h));
      l->addSpacing(10);
      l->addWidget(bausteine::label6(_h, _h.t(QStringLiteral("nearby"))));
      auto* schalter =
          new bausteine::SchalterZeile(_h, _h.t(QStringLiteral("presence")), _h.t(QStringLiteral("presenceSub")),
                                       anwesenheit, [&h = _h, &st = _st, chat, anwesenheit] {
                                         starteAufgabe("presence", [&h, &st, chat, anwesenheit]() -> QCoro::Task<> {
                                           UiWache<Home> wache(&h);
                                           // Asks for the opposite of what the switch showed when
                                           // it was made. The build afterwards reads the contact
                                           // again, finds a different stand and makes a new switch
                                           // with the new value.
                                           co_await st.setzeAnwesenheit(chat, !anwesenheit);
                                           if (wache) wache->baue();
                                         });
                                       });
      schalter->setObjectName(QStringLiteral("anwesenheit"));
      l->addWidget(schalter);
    }
    l->addSpacing(14);
    auto* entfernen = new bausteine::UmrissKnopf(
        _h, _h.t(QStringLiteral("removeContact")),
        [&h = _h, &st = _st] { starteAufgabe("removeContact", [&h, &st] { return entferneOffenenKontakt(h, st); }); },
        kSchlicht);
    entfernen->setObjectName(QStringLiteral("kontakt-entfernen"));
    l->addWidget(entfernen);
    l->addSpacing(8);
    auto* schliessen = new bausteine::UmrissKnopf(
        _h, _h.t(QStringLiteral("close")),
        [&h = _h] {
          h.blattOffen = false;
          h.baue();
        },
        kSchlicht);
    schliessen->setObjectName(QStringLiteral("schliessen"));
    l->addWidget(schliessen);
  }

  Home& _h;
  GespraechDienste& _st;
  bausteine::BlattKarte* _karte;
  QString _stand;  // what the card showed when it was filled
};

}  // namespace

// Connects the conversation with Home: the builder of the chat screen, the one of the sheet and
// the function that discards a recording. They keep references to the services, which therefore
// have to outlive Home's use of them.
void registriereGespraech(Home& home, GespraechDienste& st, GespraechTeile teile) {
  // Not a leak: the holder makes itself a child of Home. It has to be there before a view asks for
  // its parts, and a second registration would add another holder under the same name, of which a
  // search finds the first.
  new TeileHalter(home, std::move(teile));
  home.setzeBauer(QStringLiteral("chat"), [&st](Home& h) -> QWidget* { return new Unterhaltung(h, st); });
  home.setzeAufnahmeVerwerfer([&home, &st] { gespraech::verwirfAufnahmeStill(home, st); });
  home.setzeBauer(QStringLiteral("#sheet"), [&st](Home& h) -> QWidget* {
    auto* karte = new bausteine::BlattKarte(h);
    auto* scroll = karte;  // the card itself limits its height
    return new Blatt(h, st, scroll);
  });
}

}  // namespace kelto

#include "unterhaltung.moc"
