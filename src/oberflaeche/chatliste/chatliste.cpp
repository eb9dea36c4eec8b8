/*
 * Builds the chat list: its header, notices, search field, filter strip and rows, the chat menu
 * and a yes/no sheet. registriereChatliste() creates the Chatliste as a child of Home and
 * registers the builders of its screens. The chats screen builds its frame once; after each
 * Home::gebaut it works out the list of places wanted and gleiche() matches the layout to it by
 * key, so focus can be kept. Taps change Home or start guarded tasks on ChatlisteDienste. Filter,
 * archive view and open chat live in Home and the data in the services, so a row is only a picture
 * of both.
 */
#include "oberflaeche/chatliste/chatliste.h"

#include "oberflaeche/chatliste/chatliste_logik.h"
#include "oberflaeche/chatliste/chatliste_teile.h"
#include "oberflaeche/chatliste/platz.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/formatierter_text.h"
#include "oberflaeche/kit/ansicht/schluessel_liste.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/ansicht/zugang.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/bilder/identicon.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/kit/text/formatierung.h"
#include "oberflaeche/kit/thema/themen.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include <cmath>

namespace kelto {
namespace chatliste_teile {

// The colour is looked up through the slot when it is asked for, not copied from `stil`, so the
// text follows a change of palette. The lambda keeps a reference to `h`, which must outlive the
// text. A `zeilen` of 0 sets no line limit.
TextAnsicht* text(const Home& h, const QString& inhalt, const SchriftStil& stil, Slot slot, int zeilen) {
  auto* t = new TextAnsicht(inhalt, stil);
  t->setzeFarbQuelle([&h, slot] { return h.p().*slot; });
  if (zeilen > 0) t->setzeZeilenGrenze(zeilen);
  return t;
}

// Fill and outline are kept as pointers to palette members and resolved in paintEvent(). Only a
// box with an outline listens for focus changes, since only its outline depends on focus; it
// repaints when the focus leaves or enters one of its descendants.
Rahmen::Rahmen(const Aussehen& a, Slot fuellung, std::optional<Slot> rand, double radius, QMargins innen)
    : _aus(a), _fuellung(fuellung), _rand(rand), _radius(radius) {
  _inhalt = new QVBoxLayout(this);
  _inhalt->setContentsMargins(innen);
  _inhalt->setSpacing(0);
  if (_rand) {
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* alt, QWidget* neu) {
      if ((alt && isAncestorOf(alt)) || (neu && isAncestorOf(neu))) update();
    });
  }
}

namespace {
// Whether the keyboard focus is in a text field inside the box (the search field).
bool feldMitFokusIn(const QWidget* kasten) {
  // Another focused control inside the box, such as a button, does not count: it has to be one of
  // the two text field types.
  QWidget* f = QApplication::focusWidget();
  return f && kasten->isAncestorOf(f) && (qobject_cast<QLineEdit*>(f) || qobject_cast<QPlainTextEdit*>(f));
}
}  // namespace

void Rahmen::paintEvent(QPaintEvent*) {
  // `p.*_fuellung` reads the palette member the slot points to. For the outline there is one star
  // more, `p.**_rand`, because the slot first has to be taken out of its optional.
  const Pal p = _aus.p();
  QPainter maler(this);
  maler.setRenderHint(QPainter::Antialiasing);
  Kasten k;
  k.ecken = Kasten::Ecken::alle(_radius);
  k.fuellung = p.*_fuellung;
  // A box around a text field shows the focus in the field by its outline in the accent.
  if (_rand) k.rand = feldMitFokusIn(this) ? p.accent : p.**_rand;
  k.male(maler, rect());
}

// Hovering replaces the given fill with the soft accent, and hovering or keyboard focus replaces
// the given outline with the focus colour. maleZustand() is told the fill that was really painted,
// or the page background if there is none, so it works against the right ground.
void maleKnopfRahmen(QPainter& maler, const QRectF& r, double radius, const Pal& p, const Bedienbar& b, QRgb rand,
                     std::optional<QRgb> fuellung) {
  maler.setRenderHint(QPainter::Antialiasing);
  Kasten k;
  k.ecken = Kasten::Ecken::alle(radius);
  k.fuellung = b.schwebt() ? std::optional<QRgb>(p.accentSoft) : fuellung;
  k.rand = b.fokussiert() || b.schwebt() ? p.focus : rand;
  k.male(maler, r);
  bausteine::maleZustand(maler, p, r, k.ecken, b.fokussiert(), false, k.fuellung.value_or(p.bg));
}

// Rounded up, so a fractional width never cuts the label: an advance of 41.2 with 24 added gives
// 65.2 and becomes 66.
QSize textGroesse(const SchriftStil& s, const QString& label, double breiter, double hoeher) {
  return {static_cast<int>(std::ceil(QFontMetricsF(s.font()).horizontalAdvance(label) + breiter)),
          static_cast<int>(std::ceil(bausteine::zeilenHoehe(s) + hoeher))};
}

QList<QColor> avatarFarben(const Home& h) {
  QList<QColor> farben;
  for (const QRgb f : h.schriftThema().avatarFarben) farben.append(QColor::fromRgba(f));
  return farben;
}

// A withdrawn message is handled before its kind is looked at, so its former content cannot show
// up in the list. The labelled kinds return from inside the switch; plain text is the one that
// leaves it and goes through schlicht() at the end.
QString auszug(const Home& h, const ListenNachricht& n) {
  using A = ListenNachricht::Art;
  if (n.widerrufen) return h.t(QStringLiteral("deletedMsg"));
  // Adds the separator only when there is text to follow: a payment request without text shows the
  // bare label, one with text shows label, " · " and text.
  const auto mit = [&](const char* key, const QString& trenner) {
    const QString kopf = h.t(QString::fromLatin1(key));
    return n.text.isEmpty() ? kopf : kopf + trenner + n.text;
  };
  switch (n.art) {
    case A::sprache:
      return h.t(QStringLiteral("voice"));
    case A::anhang:
      return h.t(QStringLiteral("attachment")) + QStringLiteral(": ") + n.text;
    case A::umfrage:
      return h.t(QStringLiteral("poll")) + QStringLiteral(": ") + n.text;
    case A::zahlung:
      return mit("payReq", QStringLiteral(" · "));
    case A::zahlungsbeleg:
      return mit("paySent", QStringLiteral(" · "));
    case A::text:
      break;
  }
  return formatierung::Merker::gemeinsam().schlicht(n.id, n.text);
}

// The button has stretch 1 against the spacer's 0, so it takes the width first, up to
// `hoechstens`; what remains beyond that goes to the spacer and the button stays at the left. The
// returned row becomes the button's parent.
QWidget* knopfBreite(QWidget* knopf, int hoechstens) {
  auto* zeile = new QWidget;
  auto* l = new QHBoxLayout(zeile);
  l->setContentsMargins(0, 0, 0, 0);
  knopf->setMaximumWidth(hoechstens);
  l->addWidget(knopf, 1);
  l->addStretch(0);
  return zeile;
}

}  // namespace chatliste_teile

using namespace chatliste_teile;

namespace {

// Side margin shared by the header, the notices, the rows and the links, so their left edges line
// up.
constexpr int kRand = 16;

QDateTime jetzt() { return QDateTime::fromMSecsSinceEpoch(uhr::jetztMs()); }

// The "+" button of the header: 32 square, accent outline, focus outline when hovered.
class PlusKnopf : public Bedienbar {
 public:
  PlusKnopf(const Home& h, std::function<void()> aktion) : _h(h) {
    setObjectName(QStringLiteral("kontakt-hinzufuegen"));
    setAccessibleName(h.t(QStringLiteral("addContact")));
    setzeAktion(std::move(aktion));
    setFixedSize(32, 32);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _h.p();
    QPainter maler(this);
    maler.setRenderHint(QPainter::Antialiasing);
    maleKnopfRahmen(maler, rect(), 8, p, *this, p.accent);
    // The sign is drawn, not set in a font: it sits in the middle whatever font is there.
    QPen stift(QColor::fromRgba(p.accentText), 1.6);
    maler.setPen(stift);
    // The button is 32 square, so the middle is (16, 16) and both strokes run from 7 to 25.
    const QPointF m = QRectF(rect()).center();
    maler.drawLine(QPointF(m.x() - 9, m.y()), QPointF(m.x() + 9, m.y()));
    maler.drawLine(QPointF(m.x(), m.y() - 9), QPointF(m.x(), m.y() + 9));
  }

 private:
  const Home& _h;
};

// A filter chip: a pill outline, filled while it is the current filter.
class FilterChip : public Bedienbar {
 public:
  FilterChip(Chatliste& c, QString key, QString label, QString name) : _c(c), _key(std::move(key)), _label(label) {
    setObjectName(QStringLiteral("filter-") + _key);
    setAccessibleName(name);
    // The filter is stored in Home before baue(), because the rebuild reads it from there. The
    // starred messages need loading first; the other filters work on what the services already
    // hold. The guard is tested when the task runs, since the view may have gone by then.
    setzeAktion([this] {
      Home& h = _c.home();
      h.filter = _key;
      h.baue();
      if (_key == u"stern") {
        starteAufgabe("load stars", [wache = UiWache<Chatliste>(&_c)]() -> QCoro::Task<> {
          if (wache) co_await wache->st().ladeSterne();
        });
      }
    });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setzeArt(Art::wahl);
    setzeMarkiert(gewaehlt());
  }
  // Read from Home each time instead of being stored in the chip, so two chips cannot both count
  // as chosen.
  bool gewaehlt() const { return _c.home().filter == _key; }
  QSize sizeHint() const override { return textGroesse(stil(), _label, 24, 12); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _c.home().p();
    QPainter maler(this);
    maler.setRenderHint(QPainter::Antialiasing);
    const bool an = gewaehlt();
    // What assistive technology reads follows what is drawn.
    setzeMarkiert(an);
    // Half the height as radius makes the ends round. A chip that is not chosen passes no fill, so
    // the page shows through unless it is hovered.
    maleKnopfRahmen(maler, rect(), height() / 2.0, p, *this, an ? p.accentLine : p.line,
                    an ? std::optional<QRgb>(p.accentBox) : std::nullopt);
    bausteine::maleText(maler, rect(), stil(), _label);
  }

 private:
  SchriftStil stil() const {
    const Home& h = _c.home();
    const Pal p = h.p();
    return h.mono(gewaehlt() ? p.onAccentBox : p.textDim, 9.5, {.hoehe = std::nullopt, .abstand = 0.9, .gewicht = 600});
  }
  Chatliste& _c;
  QString _key;
  QString _label;
};

// A link of the list: mono 12 in the accent text colour (or the archive link's look).
class Link : public Bedienbar {
 public:
  Link(const Home& h, QString label, std::function<void()> aktion, bool archiv = false)
      : _h(h), _label(std::move(label)), _archiv(archiv) {
    setAccessibleName(_label);
    setzeArt(Art::verweis);
    setzeAktion(std::move(aktion));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  // The height follows the font's line height plus 20. The 200 is just a wish: the size policy
  // lets the link grow to the full width of the list.
  QSize sizeHint() const override { return {200, static_cast<int>(std::ceil(bausteine::zeilenHoehe(stil()) + 20))}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter maler(this);
    bausteine::maleZustand(maler, _h.p(), rect(), Kasten::Ecken::alle(6), fokussiert(), schwebt(), _h.p().bg);
    bausteine::maleText(maler, QRectF(kRand, 0, width() - 2 * kRand, height()), stil(), _label,
                        Qt::AlignLeft | Qt::AlignVCenter);
  }

 private:
  SchriftStil stil() const {
    const Pal p = _h.p();
    if (_archiv) return _h.mono(p.textFaint, 11, {.hoehe = std::nullopt, .abstand = 1.2, .gewicht = 400});
    return _h.mono(p.accentText, 12);
  }
  const Home& _h;
  QString _label;
  bool _archiv;
};

// A row that also answers a long press and a right click (the chat menu).
class ZeilenFlaeche : public Bedienbar {
 public:
  explicit ZeilenFlaeche(const Home& h) : _h(h) {
    // The timer is started by a left press and stopped by the release. If it runs out after 500
    // ms, the press is marked as held and the menu opens while the button is still down.
    _halten.setSingleShot(true);
    _halten.setInterval(500);
    QObject::connect(&_halten, &QTimer::timeout, this, [this] {
      _gehalten = true;
      if (_menue) _menue();
    });
  }
  void setzeMenue(std::function<void()> menue) { _menue = std::move(menue); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter maler(this);
    bausteine::maleZustand(maler, _h.p(), rect(), Kasten::Ecken::alle(6), fokussiert(), schwebt(), _h.p().bg);
  }
  void mousePressEvent(QMouseEvent* e) override {
    // Cleared at each press as well as at the release, because the menu opened by a long press may
    // keep the release from arriving here. The mark would otherwise swallow the next tap.
    _gehalten = false;
    if (e->button() == Qt::LeftButton && _menue) _halten.start();
    Bedienbar::mousePressEvent(e);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    _halten.stop();
    if (_gehalten) {
      // The long press opened the menu; the release is not a tap.
      _gehalten = false;
      e->accept();
      // The base class still needs a release to end the press it was told about. It gets one at
      // (-1, -1), outside the row, so the press ends without counting as a tap.
      QMouseEvent aus(QEvent::MouseButtonRelease, QPointF(-1, -1), e->globalPosition(), e->button(), e->buttons(),
                      e->modifiers());
      Bedienbar::mouseReleaseEvent(&aus);
      return;
    }
    Bedienbar::mouseReleaseEvent(e);
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    // A row without a menu leaves the event to QWidget, which ignores it, so a parent can still
    // answer.
    if (!_menue) return QWidget::contextMenuEvent(e);
    e->accept();
    _menue();
  }

 private:
  const Home& _h;
  QTimer _halten;
  bool _gehalten = false;
  std::function<void()> _menue;
};

QWidget* identiconVon(const Home& h, const QString& id, double kante, double radius) {
  auto* i = new Identicon(id, kante, avatarFarben(h), radius);
  i->setFixedSize(static_cast<int>(kante), static_cast<int>(kante));
  return i;
}

// --- rows ---

struct ZeilenDaten {
  // What a row shows, worked out before a widget exists. The same values serve to build the row
  // and, through signatur(), to tell whether it has to be built again.
  QString titel;
  QString auszug;
  QStringList marken;
  QString zeit;
  int ungelesen = 0;
  // A group row shows its unread badge above the tags, a contact row below them.
  bool zahlVorMarken = false;
  // The unit separator keeps neighbouring fields apart: title "ab" with excerpt "c" differs from
  // "a" with "bc". The position of the badge is not included, as it is fixed for each kind of row.
  // A new field that a row displays belongs in here, or the row may keep showing its old value.
  QString signatur() const {
    return QStringList{titel, auszug, marken.join(u','), zeit, QString::number(ungelesen)}.join(QChar(0x1f));
  }
};

// `kontakt` is the row's contact from the list the caller holds (none for a chat without one).
// `nun` is the time of the pass over all rows (made once: a local time costs a time-zone look-up).
ZeilenDaten kontaktDaten(const Chatliste& c, const QString& id, const ListenKontakt* kontakt, const QDateTime& nun) {
  const Home& h = c.home();
  const ChatlisteDienste& st = c.st();
  ZeilenDaten d;
  // The notes to oneself are the chat whose id is the own address. That changes the title and the
  // text shown while there is no message.
  const bool notizen = id == st.eigeneAdresse();
  const auto letzte = st.letzteNachricht(id);
  d.auszug = letzte    ? auszug(h, *letzte)
             : notizen ? h.t(QStringLiteral("notesEmpty"))
                       : h.t(QStringLiteral("newContact"));
  if (kontakt) {
    if (kontakt->angeheftet) d.marken.append(h.t(QStringLiteral("pinnedTag")));
    if (kontakt->stumm) d.marken.append(h.t(QStringLiteral("mutedTag")));
  }
  if (letzte) d.zeit = bausteine::zeitVon(letzte->gesendet, nun);
  // The chat that is open on the screen shows no unread count, even if the service still reports
  // one.
  const bool offen = h.screen == u"chat" && h.chatId == id;
  d.ungelesen = offen ? 0 : st.ungelesenIn(id);
  d.titel = notizen ? h.t(QStringLiteral("notes")) : chatliste::kurzform(id);
  return d;
}

// The frame of a chat row: identicon, title over a sub line; a tap opens the chat, a long
// press or right click opens its menu. Answers the row and its line for more columns.
std::pair<ZeilenFlaeche*, QHBoxLayout*> zeilenGeruest(Chatliste& c, const QString& id, const QString& titel,
                                                      TextAnsicht* unter, bool oeffnen, QWidget* avatar = nullptr,
                                                      Slot titelFarbe = &Pal::text) {
  // With `oeffnen` false the row has neither action nor menu, and the caller sets its own, as
  // verteilerZeile() does. Without an `avatar` an identicon of `id` is made. The widgets passed in
  // become children of the row; the returned layout ends after the title column, so columns added
  // to it stand at the right.
  const Home& h = c.home();
  auto* zeile = new ZeilenFlaeche(h);
  zeile->setAccessibleName(titel);
  if (oeffnen) {
    // `id` is captured by value, since the tap comes long after this function has returned; `c` is
    // captured by reference and has to outlive the row.
    zeile->setzeAktion([&c, id] {
      starteAufgabe("open chat", [wache = UiWache<Chatliste>(&c), id]() -> QCoro::Task<> {
        if (wache) co_await wache->oeffneChat(id);
      });
    });
    zeile->setzeMenue([&c, id] { c.unterhaltungMenue(id); });
  }
  auto* l = new QHBoxLayout(zeile);
  l->setContentsMargins(kRand, 10, kRand, 10);
  l->setSpacing(12);
  l->addWidget(avatar ? avatar : identiconVon(h, id, 40, 8), 0, Qt::AlignVCenter);
  auto* mitte = new QVBoxLayout;
  mitte->setSpacing(3);
  auto* kopf =
      text(h, titel, h.doto(h.p().*titelFarbe, 15, {.hoehe = 1.1, .abstand = 0.8, .gewicht = 600}), titelFarbe, 1);
  kopf->setObjectName(QStringLiteral("zeilen-titel"));
  mitte->addWidget(kopf);
  mitte->addWidget(unter);
  l->addLayout(mitte, 1);
  return {zeile, l};
}

// The excerpt as the row's one line shows it: far longer than any row is wide, it is cut
// (between whole characters) before it is laid out, so a long text costs its row no more than
// a line's worth of shaping; the line still ends in an ellipsis.
QString zeilenAuszug(const QString& auszug) {
  // A row is at most 560 wide; 160 characters of its 12-px monospaced font are twice that.
  constexpr qsizetype kHoechstens = 160;
  if (auszug.size() <= kHoechstens) return auszug;
  // If the cut falls inside a surrogate pair it moves back by one. Example: a character stored at
  // positions 159 and 160 has its low half at 160, so the text is cut to 159 units and the
  // character is left out whole.
  qsizetype ende = kHoechstens;
  if (auszug.at(ende).isLowSurrogate()) --ende;
  return auszug.left(ende);
}

// A row of a contact or a group: the frame, the time, the tags and the unread badge.
QWidget* datenZeile(Chatliste& c, const QString& id, const ZeilenDaten& d, QWidget* avatar = nullptr,
                    Slot titelFarbe = &Pal::text) {
  const Home& h = c.home();
  const Pal p = h.p();
  const Slot auszugFarbe = textSlot(TextRolle::notiz);
  auto* a = text(h, zeilenAuszug(d.auszug), h.mono(p.*auszugFarbe, 12), auszugFarbe, 1);
  a->setObjectName(QStringLiteral("auszug"));
  // Passes `oeffnen` as true, so the row opens its chat and has the chat menu. The time, badge and
  // tags are then added as a right-hand column to the layout it returns.
  auto [zeile, l] = zeilenGeruest(c, id, d.titel, a, true, avatar, titelFarbe);
  zeile->setObjectName(QStringLiteral("zeile-") + id);
  // A screen reader reads the row as it shows: title, last message, time, tags, unread count.
  QStringList name{d.titel, d.auszug};
  if (!d.zeit.isEmpty()) name << d.zeit;
  name << d.marken;
  if (d.ungelesen > 0)
    name << h.t(QStringLiteral("unreadCount")).replace(QStringLiteral("{n}"), QString::number(d.ungelesen));
  // Replaces the bare title that zeilenGeruest() set. It uses the whole excerpt rather than the
  // shortened one, and leaves out an empty time and a count of 0 so that no empty parts are read
  // between the commas.
  zeile->setAccessibleName(name.join(QStringLiteral(", ")));
  auto* rechts = new QVBoxLayout;
  rechts->setSpacing(4);
  auto* zeit = text(h, d.zeit, h.mono(p.textFaint, 10.5), &Pal::textFaint, 1);
  zeit->setzeAusrichtung(Qt::AlignRight);
  rechts->addWidget(zeit, 0, Qt::AlignRight);
  // Created for a count of 0 as well, and placed before or after the tags depending on
  // zahlVorMarken.
  auto* ungelesen = new bausteine::UngelesenMarke(h, d.ungelesen);
  ungelesen->setObjectName(QStringLiteral("ungelesen"));
  ungelesen->setProperty("anzahl", d.ungelesen);
  if (d.zahlVorMarken) rechts->addWidget(ungelesen, 0, Qt::AlignRight);
  if (!d.marken.isEmpty()) {
    auto* marken = new QHBoxLayout;
    marken->setSpacing(4);
    for (const QString& m : d.marken) {
      auto* marke = new bausteine::Marke(h, m);
      marke->setObjectName(QStringLiteral("marke-") + m);
      marken->addWidget(marke);
    }
    rechts->addLayout(marken);
  }
  if (!d.zahlVorMarken) rechts->addWidget(ungelesen, 0, Qt::AlignRight);
  l->addLayout(rechts);
  return zeile;
}

QWidget* kontaktZeile(Chatliste& c, const QString& id, const ZeilenDaten& d) { return datenZeile(c, id, d); }

// A group: the member count in a box instead of the identicon; "New group" or "You left
// this group" while no message is loaded; the name faint once the own identity left.
ZeilenDaten gruppenDaten(const Chatliste& c, const ListenGruppe& g, const QDateTime& nun) {
  const Home& h = c.home();
  const ChatlisteDienste& st = c.st();
  ZeilenDaten d;
  d.zahlVorMarken = true;
  d.titel = data::isoliert(g.name);
  const auto letzte = st.letzteNachricht(g.id);
  // The last message wins over both fixed texts, so a group that was left still shows its message
  // as long as one is loaded.
  d.auszug = letzte ? auszug(h, *letzte) : h.t(g.verlassen ? QStringLiteral("groupLeft") : QStringLiteral("groupNew"));
  if (g.angeheftet) d.marken.append(h.t(QStringLiteral("pinnedTag")));
  if (g.stumm) d.marken.append(h.t(QStringLiteral("mutedTag")));
  if (letzte) d.zeit = bausteine::zeitVon(letzte->gesendet, nun);
  const bool offen = h.screen == u"chat" && h.chatId == g.id;
  // A negative count from the service is raised to 0.
  d.ungelesen = offen ? 0 : std::max(0, st.ungelesenIn(g.id));
  return d;
}

// `umriss` chooses between the outlined box of a distribution list and the filled box of a group;
// the text colour has to change with it to stay readable. The 40 square equals the identicon in
// the other rows, and the stretches above and below centre the text vertically.
QWidget* zahlKasten(const Home& h, const QString& inhalt, bool umriss, const char* name) {
  auto* kasten =
      umriss ? new Rahmen(h, &Pal::surface, &Pal::accentLine, 8) : new Rahmen(h, &Pal::accentBox, &Pal::accentLine, 8);
  kasten->setObjectName(QString::fromLatin1(name));
  kasten->setFixedSize(40, 40);
  auto* t = text(h, inhalt,
                 h.doto(umriss ? h.p().accentText : h.p().onAccentBox, 15,
                        {.hoehe = 1.2, .abstand = std::nullopt, .gewicht = 700}),
                 umriss ? &Pal::accentText : &Pal::onAccentBox, 1);
  t->setzeAusrichtung(Qt::AlignHCenter);
  kasten->inhalt()->addStretch(1);
  kasten->inhalt()->addWidget(t);
  kasten->inhalt()->addStretch(1);
  return kasten;
}

QWidget* gruppenZeile(Chatliste& c, const ListenGruppe& g, const ZeilenDaten& d) {
  // The member count and the left state are taken from `g`, not from `d`, which is why
  // erneuereListe() adds both to the signature of a group's place.
  auto* zeile = datenZeile(c, g.id, d, zahlKasten(c.home(), QString::number(g.mitglieder), false, "gruppen-zahl"),
                           g.verlassen ? &Pal::textFaint : &Pal::text);
  zeile->setObjectName(QStringLiteral("zeile-") + g.id);
  return zeile;
}

// A distribution list: no menu, no time, no badge; a tap opens its sheet.
QWidget* verteilerZeile(Chatliste& c, const ListenVerteiler& v) {
  Home& h = c.home();
  auto* unter = text(h,
                     h.t(QStringLiteral("listTag")) + QStringLiteral(" · ") + QString::number(v.empfaenger) + u' ' +
                         h.t(QStringLiteral("groupMembers")),
                     h.mono(h.p().textFaint, 12), &Pal::textFaint, 1);
  unter->setObjectName(QStringLiteral("auszug"));
  auto [zeile, l] =
      zeilenGeruest(c, v.id, v.name, unter, false, zahlKasten(h, QStringLiteral("⇉"), true, "verteiler-kasten"));
  // The id is copied, as `v` is only a reference. The sheet comes from the ChatlisteTeile; if none
  // was given, a tap does nothing.
  zeile->setzeAktion([&c, id = v.id] {
    if (c.teile().verteilerBlatt) c.teile().verteilerBlatt(c.home(), id);
  });
  zeile->setObjectName(QStringLiteral("verteiler-") + v.id);
  return zeile;
}

// --- search hits and stars ---

QWidget* trefferZeile(Chatliste& c, const ListenNachricht& n) {
  const Home& h = c.home();
  const Pal p = h.p();
  const ChatlisteDienste& st = c.st();
  // Stays empty if the hit belongs to no group. That decides between the member count box and an
  // identicon, and between the group's name and a title made from the chat id.
  std::optional<ListenGruppe> gruppe;
  for (const auto& g : st.gruppen())
    if (g.id == n.chatId) gruppe = g;
  auto* zeile = new ZeilenFlaeche(h);
  // The search is emptied both in the field and in the service before the chat opens, so coming
  // back shows the chats instead of the old hits. Chat and message id are copied, because the row
  // may be gone by the time the tasks run.
  zeile->setzeAktion([&c, chatId = n.chatId, id = n.id] {
    Home& home = c.home();
    home.suchEingabe->clear();
    starteAufgabe("search reset", [wache = UiWache<Chatliste>(&c)]() -> QCoro::Task<> {
      if (wache) co_await wache->st().suche(QString());
    });
    starteAufgabe("open chat", [wache = UiWache<Chatliste>(&c), chatId, id]() -> QCoro::Task<> {
      if (wache) co_await wache->oeffneChatBei(chatId, id);
    });
  });
  auto* l = new QHBoxLayout(zeile);
  l->setContentsMargins(kRand, 10, kRand, 10);
  l->setSpacing(12);
  if (gruppe) {
    auto* avatar = new Rahmen(h, &Pal::accentBox, &Pal::accentLine, 8);
    avatar->setFixedSize(32, 32);
    auto* zahl =
        text(h, QString::number(gruppe->mitglieder),
             h.doto(p.onAccentBox, 13, {.hoehe = 1.2, .abstand = std::nullopt, .gewicht = 600}), &Pal::onAccentBox, 1);
    zahl->setzeAusrichtung(Qt::AlignHCenter);
    avatar->inhalt()->addStretch(1);
    avatar->inhalt()->addWidget(zahl);
    avatar->inhalt()->addStretch(1);
    l->addWidget(avatar, 0, Qt::AlignTop);
  } else {
    l->addWidget(identiconVon(h, n.chatId, 32, 8), 0, Qt::AlignTop);
  }
  QString titel;
  // A group without a name falls through to the short form of its id, so the title is not left
  // blank.
  if (gruppe && !gruppe->name.isEmpty()) {
    titel = data::isoliert(gruppe->name);
  } else if (n.chatId == st.eigeneAdresse()) {
    titel = h.t(QStringLiteral("notes"));
  } else {
    titel = chatliste::kurzform(n.chatId);
  }
  auto* mitte = new QVBoxLayout;
  mitte->setSpacing(3);
  mitte->addWidget(text(h, titel, h.doto(p.text, 13, {.hoehe = 1.2, .abstand = 0.8, .gewicht = 600}), &Pal::text, 1));
  mitte->addWidget(text(h, auszug(h, n), h.mono(p.textDim, 12), &Pal::textDim, 2));
  l->addLayout(mitte, 1);
  auto* zeit = text(h, bausteine::zeitVon(n.gesendet, jetzt()), h.mono(p.textFaint, 10.5), &Pal::textFaint, 1);
  l->addWidget(zeit, 0, Qt::AlignTop);
  zeile->setAccessibleName(titel);
  return zeile;
}

// --- the screen ---

class ChatsBildschirm : public QWidget {
 public:
  // Sets up the parts that stay for the life of the screen. The connection place, the notices and
  // the list are left empty here and filled by erneuere(), which therefore runs once at the end,
  // after the members it uses have been set.
  explicit ChatsBildschirm(Chatliste& c) : _c(c), _h(c.home()) {
    setObjectName(QStringLiteral("chats"));
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    const Pal p = _h.p();

    auto* kopf = new QHBoxLayout;
    kopf->setContentsMargins(kRand, 14, kRand, 12);
    kopf->setSpacing(12);
    kopf->addWidget(bausteine::h2(_h, _h.t(QStringLiteral("chats"))), 0, Qt::AlignVCenter);
    _punkt = new Platz;
    // Ignores the content's own width: the place takes the space left between heading and button,
    // and a long status text cannot push the button out of the window.
    _punkt->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    kopf->addWidget(_punkt, 1, Qt::AlignVCenter);
    kopf->addWidget(new PlusKnopf(_h, [this] { _c.zumHinzufuegen(); }), 0, Qt::AlignVCenter);
    l->addLayout(kopf);

    auto* linie = new Rahmen(_h, &Pal::divider, std::nullopt, 0);
    linie->setFixedHeight(1);
    l->addWidget(linie);

    _hinweise = new QVBoxLayout;
    _hinweise->setContentsMargins(kRand, 0, kRand, 0);
    _hinweise->setSpacing(0);
    l->addLayout(_hinweise);

    auto* suche = new Rahmen(_h, &Pal::card, &Pal::line, 8, QMargins(12, 2, 12, 2));
    suche->setObjectName(QStringLiteral("such-kasten"));
    // Borrowed from Home, not created here, so the typed text survives when this screen is built
    // anew. The destructor gives it back.
    QLineEdit* feld = _h.suchEingabe;
    _feld = feld;
    feld->setParent(suche);
    feld->setFrame(false);
    feld->setPlaceholderText(_h.t(QStringLiteral("search")));
    feld->setAccessibleName(_h.t(QStringLiteral("search")));
    feld->setFont(_h.mono(p.text, 13).font());
    QPalette fp = feld->palette();
    fp.setColor(QPalette::Base, Qt::transparent);
    fp.setColor(QPalette::Text, QColor::fromRgba(p.text));
    fp.setColor(QPalette::PlaceholderText, QColor::fromRgba(p.textFaint));
    feld->setPalette(fp);
    feld->setMinimumHeight(34);
    suche->inhalt()->addWidget(feld);
    // Needed because setParent() hides a widget.
    feld->show();
    // Bound to this screen, so the connection ends with it although the field lives on. The new
    // text is copied into the task.
    QObject::connect(feld, &QLineEdit::textChanged, this, [this](const QString& neu) {
      starteAufgabe("search", [wache = UiWache<Chatliste>(&_c), neu]() -> QCoro::Task<> {
        if (wache) co_await wache->st().suche(neu);
      });
    });
    auto* sucheRand = new QVBoxLayout;
    sucheRand->setContentsMargins(kRand, 12, kRand, 8);
    sucheRand->addWidget(suche);
    l->addLayout(sucheRand);

    _filter = new QWidget;
    _filter->setObjectName(QStringLiteral("filter-leiste"));
    auto* fl = new QHBoxLayout(_filter);
    fl->setContentsMargins(kRand, 2, kRand, 8);
    fl->setSpacing(6);
    // The two arrays belong together by index: entry 0 pairs the filter "alle" with the text
    // "filterAll". The last chip shows a star but keeps the written name for screen readers.
    const char* keys[] = {"alle", "ungelesen", "gruppen", "stern"};
    const char* texte[] = {"filterAll", "filterUnread", "filterGroups", "filterStarred"};
    for (int i = 0; i < 4; ++i) {
      const QString name = _h.t(QString::fromLatin1(texte[i]));
      const QString label = i == 3 ? QStringLiteral("★") : name.toUpper();
      fl->addWidget(new FilterChip(_c, QString::fromLatin1(keys[i]), label, name));
    }
    fl->addStretch(1);
    auto* filterRolle = new QScrollArea;
    filterRolle->setObjectName(QStringLiteral("filter-rolle"));
    // Not a Tab stop of its own, where its focus could not be seen: Tab reaches each chip and
    // scrolls it into view.
    filterRolle->setFocusPolicy(Qt::NoFocus);
    filterRolle->setWidget(_filter);
    filterRolle->setWidgetResizable(true);
    filterRolle->setFrameShape(QFrame::NoFrame);
    filterRolle->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    filterRolle->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The height is fixed to that of the chips, so the strip can move only sideways; with both
    // scroll bars off it takes no extra room.
    filterRolle->setFixedHeight(_filter->sizeHint().height());
    filterRolle->viewport()->setAutoFillBackground(false);
    _filter->setAutoFillBackground(false);
    _filterRolle = filterRolle;
    l->addWidget(filterRolle);

    _rolle = new QScrollArea;
    _rolle->setObjectName(QStringLiteral("chat-rolle"));
    _rolle->setFocusPolicy(Qt::NoFocus);  // Tab goes to the rows, each scrolled into view
    _rolle->setFrameShape(QFrame::NoFrame);
    _rolle->setWidgetResizable(true);
    _rolle->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inhalt = new QWidget;
    inhalt->setObjectName(QStringLiteral("chat-liste"));
    inhalt->setAutoFillBackground(false);
    _liste = new QVBoxLayout(inhalt);
    _liste->setContentsMargins(0, 0, 0, 16);
    _liste->setSpacing(0);
    // Pushes a short list to the top. gleiche() expects this stretch as the last item when it is
    // called with mitStrecke.
    _liste->addStretch(1);
    _rolle->setWidget(inhalt);
    _rolle->viewport()->setAutoFillBackground(false);
    l->addWidget(_rolle, 1);

    QObject::connect(&_h, &Home::gebaut, this, [this] { erneuere(); });
    erneuere();
  }

  ~ChatsBildschirm() override {
    // The field belongs to the home view: it outlives this screen. While the home view
    // itself goes away (its extension is gone first) the field goes with the screen.
    if (_wache && _feld && isAncestorOf(_feld)) {
      _feld->hide();
      _feld->setParent(_heim);
    }
  }

  // Brings the whole screen in line with the present state and may be called as often as needed.
  // The search text is read once and used for both the field and the filter strip.
  void erneuere() {
    const ChatlisteDienste& st = _c.st();
    const auto anzeige = chatliste::verbindungsAnzeige(st.verbindung(), st.beitrittOffen(), st.abgewiesen());
    _punkt->setze(anzeige.key, [this, anzeige] { return verbindungsPunkt(anzeige); });
    erneuereHinweise();
    const QString suchText = st.suchText();
    // The field is emptied only if the service has no search text and the field is not being typed
    // in. Example: "a" has just been typed and a rebuild comes before the service has stored it;
    // the text differs, but the focus keeps the "a" in place.
    if (_h.suchEingabe->text() != suchText && !_h.suchEingabe->hasFocus() && suchText.isEmpty()) {
      _h.suchEingabe->clear();
    }
    _filterRolle->setVisible(suchText.trimmed().isEmpty() && !_h.archivAnsicht);
    // Chips are not built again; a repaint is enough, as each one reads the current filter while
    // painting.
    for (auto* chip : _filter->findChildren<FilterChip*>()) chip->update();
    erneuereListe();
  }

 private:
  QWidget* verbindungsPunkt(const chatliste::VerbindungsAnzeige& a) {
    using F = chatliste::VerbindungsAnzeige::Farbe;
    const Slot slot = a.farbe == F::accentText ? &Pal::accentText
                      : a.farbe == F::textDim  ? &Pal::textDim
                                               : &Pal::textFaint;
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("verbindung"));
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(6);
    auto* punkt = new AtmenderPunkt(_h.p().*slot, a.atmet, 7);
    punkt->setFixedSize(7, 7);
    l->addWidget(punkt, 0, Qt::AlignVCenter);
    auto* label = text(_h, _h.t(a.key),
                       _h.mono(_h.p().*slot, 10, {.hoehe = std::nullopt, .abstand = 1.1, .gewicht = 500}), slot, 1);
    // The label's colour follows a change of state over 160 ms, eased out.
    const std::optional<Slot> vorher = std::exchange(_labelFarbe, slot);
    // The first label appears in its colour at once, because there is no earlier one to fade from.
    // The same holds for an unchanged colour and when motion is switched off.
    if (vorher && *vorher != slot && !bewegung::aus()) {
      // A child of the label, so both disappear together if the state changes again during the
      // fade.
      auto* wechsel = new Steuerung(160, label);
      connect(wechsel, &Steuerung::wertGeaendert, label, qOverload<>(&QWidget::update));
      // Both slots are resolved on each call, so a palette change during the fade is followed. As
      // soon as the control no longer runs, the target colour is returned unmixed.
      label->setzeFarbQuelle([&h = _h, wechsel, von = *vorher, slot] {
        const QRgb nach = h.p().*slot;
        if (!wechsel->laeuft()) return nach;
        return mischeFarbe(h.p().*von, nach, bewegung::easeOutCubic(wechsel->wert()));
      });
      wechsel->vorwaerts();
    }
    label->setzeGrossbuchstaben(true);
    label->setObjectName(QStringLiteral("verbindung-text"));
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    l->addWidget(label, 1, Qt::AlignVCenter);
    w->setAccessibleName(_h.t(a.key));
    return w;
  }

  // One wanted entry of a layout: `key` says which entry it is across rebuilds, `signatur` what it
  // shows, and `mache` builds the widget when one is needed. The maker may be called after the
  // building pass has ended, so it must own copies of what it uses.
  struct Stelle {
    QString key;
    QString signatur;
    std::function<QWidget*()> mache;
    // The place this one takes over ("+ Note to self" becomes the notes' row): the focus follows.
    QString ersetzt = {};
  };

  // Makes `layout` show `stellen` in their order. First the successor of a focused place that is
  // about to go is found, while that place still exists; then the places are matched by key and
  // given their content; last the focus goes to the successor, which may not have existed before.
  // With mitStrecke a closing stretch stays at the end.
  static void gleiche(QVBoxLayout& layout, const QList<Stelle>& stellen, bool mitStrecke) {
    QList<QString> ids;
    // Holds pointers into `stellen`, which therefore must not change during the call. Keys have to
    // be unique within one list: of two equal ones only the later would be found here.
    QHash<QString, const Stelle*> nach;
    // Places carry "@" and the key; their content carries the key itself.
    for (const Stelle& s : stellen) {
      ids.append(u'@' + s.key);
      nach.insert(u'@' + s.key, &s);
    }
    // A focused place that goes and has a successor hands the focus on instead of letting it
    // fall to the next control.
    QString nachfolger;
    if (QWidget* fokus = QApplication::focusWidget()) {
      for (int i = 0; i < layout.count() && nachfolger.isEmpty(); ++i) {
        auto* p = qobject_cast<Platz*>(layout.itemAt(i)->widget());
        // A place that stays needs no successor, its focus is dealt with when its content is set.
        // The search ends at the first place that holds the focus and is named in some `ersetzt`.
        if (!p || !p->isAncestorOf(fokus) || nach.contains(p->objectName())) continue;
        for (const Stelle& s : stellen)
          if (!s.ersetzt.isEmpty() && u'@' + s.ersetzt == p->objectName()) nachfolger = u'@' + s.key;
      }
    }
    QLayoutItem* strecke = nullptr;
    // The stretch has no widget and no key, so it is taken out while the places are matched and
    // added again behind them.
    if (mitStrecke && layout.count() > 0 && layout.itemAt(layout.count() - 1)->spacerItem()) {
      strecke = layout.takeAt(layout.count() - 1);
    }
    gleicheAb<Platz>(
        layout, ids, [](const QString&) { return new Platz; },
        [&nach](Platz& p, const QString& id) {
          const Stelle* s = nach.value(id);
          QWidget* fokus = QApplication::focusWidget();
          // Asked before setze(), because replacing the content can destroy the focused widget and
          // the question could no longer be answered. If the new content does not hold the focus
          // afterwards, it receives it.
          const bool hatteFokus = p.inhalt() && fokus && (p.inhalt() == fokus || p.inhalt()->isAncestorOf(fokus));
          p.setze(s->signatur, s->mache);
          if (hatteFokus && p.inhalt() && !p.inhalt()->isAncestorOf(QApplication::focusWidget())) {
            p.inhalt()->setFocus(Qt::OtherFocusReason);
          }
        });
    if (strecke) layout.addItem(strecke);
    for (int i = 0; i < layout.count() && !nachfolger.isEmpty(); ++i) {
      auto* p = qobject_cast<Platz*>(layout.itemAt(i)->widget());
      if (!p || p->objectName() != nachfolger || !p->inhalt()) continue;
      // The row itself, the control that carries the chat's name.
      QWidget* ziel = p->inhalt();
      for (QWidget* w : p->inhalt()->findChildren<QWidget*>()) {
        // Looks for the row that Tab can reach, by the "zeile-" at the start of its name; without
        // one the content of the place itself takes the focus.
        if (w->objectName().startsWith(QLatin1StringView("zeile-")) && (w->focusPolicy() & Qt::TabFocus)) {
          ziel = w;
          break;
        }
      }
      ziel->setFocus(Qt::OtherFocusReason);
    }
  }

  // The order of the appends is the order on the screen. Cards from the ChatlisteTeile are left
  // out if no maker was given. The update card has the announced value as its signature, so a
  // different value counts as different content; the others have an empty one and depend on their
  // key alone.
  void erneuereHinweise() {
    const ChatlisteDienste& st = _c.st();
    QList<Stelle> stellen;
    const ChatlisteTeile& teile = _c.teile();
    if (st.fernloeschungFaellig() && teile.fernBanner)
      stellen.append({QStringLiteral("fern-banner"), {}, [this] { return _c.teile().fernBanner(_h); }});
    if (const auto neu = st.updateHinweis())
      stellen.append({QStringLiteral("update"), *neu, [this, v = *neu] { return updateKarte(_c, v); }});
    if (st.beitrittOffen() && teile.beitrittsKarte)
      stellen.append({QStringLiteral("beitritt"), {}, [this] { return _c.teile().beitrittsKarte(_h); }});
    if (st.wiederhergestelltUnbekannt())
      stellen.append({QStringLiteral("woerter"), {}, [this] { return unbekannteWoerterKarte(_c); }});
    gleiche(*_hinweise, stellen, false);
  }

  // The text is the signature as well, so going from "no results" to "no stars" counts as new
  // content although the key stays "leer".
  void leer(QList<Stelle>& stellen, const QString& inhalt) {
    stellen.append({QStringLiteral("leer"), inhalt, [this, inhalt] {
                      auto* w = new QWidget;
                      auto* l = new QVBoxLayout(w);
                      l->setContentsMargins(kRand, 14, kRand, 14);
                      auto* t =
                          text(_h, inhalt,
                               _h.mono(_h.p().textFaint, 12, {.hoehe = 1.5, .abstand = std::nullopt, .gewicht = 400}),
                               &Pal::textFaint);
                      t->setObjectName(QStringLiteral("leer-text"));
                      l->addWidget(t);
                      return w;
                    }});
  }

  // Shared by search and stars. The prefix keeps their keys apart: message x is "treffer-x" as a
  // hit and "stern-x" as a star, so switching the view does not carry a place over.
  void treffer(QList<Stelle>& stellen, const std::vector<ListenNachricht>& liste, const QString& leerText,
               const QString& praefix) {
    if (liste.empty()) {
      leer(stellen, leerText);
      return;
    }
    for (const ListenNachricht& n : liste) {
      // Chat, excerpt and time to the millisecond; an edited message changes its excerpt and with
      // it the signature.
      const QString sig = QStringList{n.chatId, auszug(_h, n), n.gesendet.toString(Qt::ISODateWithMs)}.join(u'|');
      stellen.append({praefix + n.id, sig, [this, n, praefix] {
                        QWidget* w = trefferZeile(_c, n);
                        w->setObjectName(praefix + n.id);
                        return w;
                      }});
    }
  }

  void erneuereListe() {
    // Exactly one of the three modes fills the list, and gleiche() then removes the places of the
    // mode before.
    ChatlisteDienste& st = _c.st();
    QList<Stelle> stellen;
    switch (chatliste::modus(st.suchText(), _h.filter, _h.archivAnsicht)) {
      case chatliste::Modus::suche:
        treffer(stellen, st.suchTreffer(), _h.t(QStringLiteral("noResults")), QStringLiteral("treffer-"));
        break;
      case chatliste::Modus::sterne:
        treffer(stellen, st.sterne(), _h.t(QStringLiteral("starEmpty")), QStringLiteral("stern-"));
        break;
      case chatliste::Modus::chats:
        chats(stellen);
        break;
    }
    gleiche(*_liste, stellen, true);
  }

  void chats(QList<Stelle>& stellen) {
    ChatlisteDienste& st = _c.st();
    chatliste::ListenDaten d{st.kontakte(), st.gruppen(), st.verteiler(), st.eigeneAdresse(),
                             [&st](const QString& id) { return st.ungelesenIn(id); }};
    const QDateTime nun = jetzt();
    // Points into d.kontakte and saves a search through the contacts for each row. The pointers
    // hold only while `d` exists unchanged, so the makers below capture the finished ZeilenDaten
    // and not the pointer.
    QHash<QString, const ListenKontakt*> nachAdresse;
    nachAdresse.reserve(static_cast<qsizetype>(d.kontakte.size()));
    for (const ListenKontakt& k : d.kontakte) nachAdresse.insert(k.adresse, &k);
    using A = chatliste::Eintrag::Art;
    // The label is the signature too: a link whose text changes, such as the archive link with its
    // count, counts as new content.
    const auto link = [this](const QString& key, const QString& label, std::function<void()> aktion,
                             bool archiv = false) {
      return Stelle{key, label, [this, key, label, aktion, archiv] {
                      auto* w = new Link(_h, label, aktion, archiv);
                      w->setObjectName(key);
                      return w;
                    }};
    };
    // eintraege() decides which entries appear and in what order; the switch just turns each into
    // a place. The prefix in the key keeps the kinds apart even for equal ids.
    for (const chatliste::Eintrag& e : chatliste::eintraege(d, _h.filter, _h.archivAnsicht)) {
      switch (e.art) {
        case A::zurueck:
          stellen.append(link(QStringLiteral("archiv-zurueck"),
                              QStringLiteral("‹ ") + _h.t(QStringLiteral("backToChats")), [this] {
                                _h.archivAnsicht = false;
                                _h.baue();
                              }));
          break;
        case A::anfrage:
          stellen.append({QStringLiteral("anfrage-") + e.id, {}, [this, id = e.id] { return pendingCard(_c, id); }});
          break;
        case A::eigeneAnfrage:
          stellen.append(
              {QStringLiteral("wartend-") + e.id, {}, [this, id = e.id] { return wartendeAnfrage(_c, id); }});
          break;
        case A::verteiler: {
          ListenVerteiler v;
          for (const auto& x : d.verteiler)
            if (x.id == e.id) v = x;
          stellen.append({QStringLiteral("verteiler-") + e.id, v.name + u'|' + QString::number(v.empfaenger),
                          [this, v] { return verteilerZeile(_c, v); }});
          break;
        }
        case A::gruppe: {
          ListenGruppe g;
          for (const auto& x : d.gruppen)
            if (x.id == e.id) g = x;
          const ZeilenDaten z = gruppenDaten(_c, g, nun);
          // Whether the group was left and how many members it has are not part of ZeilenDaten,
          // yet the row shows both, as a faint name and as the number in the box. They are added
          // so that a change of either changes the signature.
          stellen.append({QStringLiteral("gruppe-") + e.id,
                          z.signatur() + QString::number(g.verlassen) + QString::number(g.mitglieder),
                          [this, g, z] { return gruppenZeile(_c, g, z); }});
          break;
        }
        case A::kontakt: {
          // value() gives a null pointer for an id without a contact; kontaktDaten() then leaves
          // out the tags. The notes' row names "notizen-neu" as the place it replaces, so the
          // focus moves from that link to the row once the notes exist.
          const ZeilenDaten z = kontaktDaten(_c, e.id, nachAdresse.value(e.id), nun);
          stellen.append({QStringLiteral("kontakt-") + e.id, z.signatur(),
                          [this, id = e.id, z] { return kontaktZeile(_c, id, z); },
                          e.id == d.eigeneAdresse ? QStringLiteral("notizen-neu") : QString()});
          break;
        }
        case A::notizen:
          stellen.append(
              link(QStringLiteral("notizen-neu"), QStringLiteral("+ ") + _h.t(QStringLiteral("notes")), [this] {
                // The guard is tested again after the wait, because the view may have gone while
                // notizenOeffnen() was running.
                starteAufgabe("notes", [wache = UiWache<Chatliste>(&_c)]() -> QCoro::Task<> {
                  if (!wache) co_return;
                  const QString id = co_await wache->st().notizenOeffnen();
                  if (wache) co_await wache->oeffneChat(id);
                });
              }));
          break;
        case A::gruppeNeu:
          stellen.append(
              link(QStringLiteral("gruppe-neu"), QStringLiteral("+ ") + _h.t(QStringLiteral("groupCreate")), [this] {
                if (_c.teile().legeGruppeAn) _c.teile().legeGruppeAn(_h);
              }));
          break;
        case A::verteilerNeu:
          stellen.append(
              link(QStringLiteral("verteiler-neu"), QStringLiteral("+ ") + _h.t(QStringLiteral("listCreate")), [this] {
                if (_c.teile().legeVerteilerAn) _c.teile().legeVerteilerAn(_h);
              }));
          break;
        // Carries the number of the entry in its label: with 3 archived chats it ends in "(3)".
        case A::archiv:
          stellen.append(link(
              QStringLiteral("archiv-link"),
              _h.t(QStringLiteral("archived")).toUpper() + QStringLiteral(" (") + QString::number(e.zahl) + u')',
              [this] {
                _h.archivAnsicht = true;
                _h.baue();
              },
              true));
          break;
        case A::keineChats:
          stellen.append({QStringLiteral("keine-chats"), {}, [this] {
                            return absatz(_h.t(QStringLiteral("noChats")), 12, 1.6, "keine-chats");
                          }});
          break;
        case A::keineNamen:
          stellen.append({QStringLiteral("keine-namen"), {}, [this] {
                            return absatz(_h.t(QStringLiteral("noNames")), 11, 1.5, "keine-namen");
                          }});
          break;
      }
    }
  }

  // Unlike leer() this does not fill a list place itself but returns the widget; the text label
  // gets the given name with "-text" added, so it differs from the key of its place.
  QWidget* absatz(const QString& inhalt, double groesse, double hoehe, const char* name) {
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(kRand, 12, kRand, 4);
    auto* t =
        text(_h, inhalt, _h.mono(_h.p().textFaint, groesse, {.hoehe = hoehe, .abstand = std::nullopt, .gewicht = 400}),
             &Pal::textFaint);
    t->setObjectName(QString::fromLatin1(name) + QStringLiteral("-text"));
    l->addWidget(t);
    return w;
  }

  Chatliste& _c;
  Home& _h;
  // These initialisers read _h and _c, so both must stay declared above them. _wache tells the
  // destructor whether the Chatliste still exists, and _feld turns null if the field is deleted
  // elsewhere.
  QWidget* _heim = &_h;
  QPointer<Chatliste> _wache{&_c};
  QPointer<QLineEdit> _feld;
  Platz* _punkt;
  std::optional<Slot> _labelFarbe;
  QVBoxLayout* _hinweise;
  QWidget* _filter;
  QWidget* _filterRolle;
  QScrollArea* _rolle;
  QVBoxLayout* _liste;
};

// An entry of the chat menu: the width of the sheet, mono 13.5.
class MenueEintrag : public Bedienbar {
 public:
  MenueEintrag(const Home& h, QString label, std::function<void()> aktion) : _h(h), _label(std::move(label)) {
    setAccessibleName(_label);
    setzeAktion(std::move(aktion));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return {200, static_cast<int>(std::ceil(bausteine::zeilenHoehe(stil()) + 28))}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter maler(this);
    bausteine::maleZustand(maler, _h.p(), rect(), Kasten::Ecken::alle(6), fokussiert(), schwebt(), _h.p().surface);
    bausteine::maleText(maler, QRectF(20, 0, width() - 40, height()), stil(), _label, Qt::AlignLeft | Qt::AlignVCenter);
  }

 private:
  SchriftStil stil() const { return _h.mono(_h.p().text, 13.5); }
  const Home& _h;
  QString _label;
};

}  // namespace

// --- the extension ---

Chatliste::Chatliste(Home& home, ChatlisteDienste& st, ChatlisteTeile teile)
    : QObject(&home), _home(home), _st(st), _teile(std::move(teile)) {
  setObjectName(QStringLiteral("chatliste"));
  // Checked after each build of Home, whichever screen is showing, so a new request is announced
  // outside the chat list too.
  connect(&home, &Home::gebaut, this, [this] { sageNeueAnfragen(); });
}

void Chatliste::sageNeueAnfragen() {
  // Collects the open incoming requests of this pass and replaces the remembered set at the end. A
  // request that disappears and later returns is therefore announced again.
  QSet<QString> jetzt;
  for (const ListenKontakt& k : _st.kontakte()) {
    if (k.stand != ListenKontakt::Stand::anfrageEin) continue;
    jetzt.insert(k.adresse);
    // _anfragen is empty before the first pass, which only remembers what is there. Example: A is
    // open at the start and nothing is said; when A and B are open later, only B is announced.
    if (_anfragen && !_anfragen->contains(k.adresse)) {
      zugang::sage(&_home, _home.t(QStringLiteral("contactRequestFrom"))
                               .replace(QStringLiteral("{name}"), chatliste::kurzform(k.adresse)));
    }
  }
  _anfragen = std::move(jetzt);
}

QWidget* Chatliste::chatsScreen() { return new ChatsBildschirm(*this); }

// What was left from the last visit is cleared before go(), so the screen is built without it.
void Chatliste::zumHinzufuegen() {
  _home.adressEingabe->clear();
  hinzugefuegt.reset();
  angefragt.reset();
  _home.go(QStringLiteral("add"));
}

// Chat id and jump target are set before go(), because the screen built there reads them from
// Home. An old jump target has to be dropped, or the chat would open at a message from an earlier
// search. The screen changes at once, and the loading is awaited after that.
QCoro::Task<> Chatliste::oeffneChat(QString chatId) {
  _home.chatId = chatId;
  _home.sprungZiel.reset();
  _home.go(QStringLiteral("chat"));  // also closes an open encryption sheet
  co_await _st.unterhaltungOeffnen(chatId);
}

QCoro::Task<> Chatliste::oeffneChatBei(QString chatId, QString messageId) {
  _home.chatId = chatId;
  _home.sprungZiel = messageId;
  _home.go(QStringLiteral("chat"));
  // Taken before the wait to learn afterwards whether this object still exists. The target is
  // cleared only if it is still this message: if another hit was opened meanwhile, Home holds the
  // newer target and it must stay.
  const UiWache<Chatliste> wache(this);
  const bool da = co_await _st.unterhaltungOeffnenBei(chatId, messageId);
  // A message gone meanwhile is not waited for: the chat shows its end as usual.
  if (wache && !da && _home.sprungZiel == messageId) _home.sprungZiel.reset();
}

void Chatliste::unterhaltungMenue(const QString& chatId) {
  std::optional<ListenKontakt> kontakt;
  for (const auto& k : _st.kontakte()) {
    if (k.adresse == chatId) {
      kontakt = k;
      break;
    }
  }
  std::optional<ListenGruppe> gruppe;
  for (const auto& g : _st.gruppen())
    if (g.id == chatId) gruppe = g;
  // Neither contact nor group, so there is nothing to pin, archive or mute, and no sheet opens.
  // Below, exactly one source is read: the contact if there is one, otherwise the group, which
  // this test has shown to be present.
  if (!kontakt && !gruppe) return;
  const bool oben = kontakt ? kontakt->angeheftet : gruppe->angeheftet;
  const bool archiv = kontakt ? kontakt->archiviert : gruppe->archiviert;
  const bool stumm = kontakt ? kontakt->stumm : gruppe->stumm;

  auto* karte = new bausteine::BlattKarte(_home);
  karte->setObjectName(QStringLiteral("chat-menue"));
  // `a`, `b` and `c` are pinned, archived and muted. An entry sets one of them and passes nullopt
  // for the other two. The closure owns its values, as it runs after this method has returned.
  const auto eintrag = [this, karte, chatId](const char* key, const char* name, std::optional<bool> a,
                                             std::optional<bool> b, std::optional<bool> c) {
    auto* e = new MenueEintrag(_home, _home.t(QString::fromLatin1(key)), [this, chatId, a, b, c] {
      // The sheet is closed first and the change then runs as a task, so the sheet does not wait
      // for it.
      _home.routen().nimmOben(false);
      starteAufgabe("chat order", [wache = UiWache<Chatliste>(this), chatId, a, b, c]() -> QCoro::Task<> {
        if (wache) co_await wache->st().setzeOrdnung(chatId, a, b, c);
      });
    });
    e->setObjectName(QString::fromLatin1(name));
    karte->inhalt()->addWidget(e);
  };
  // Label and value are both the opposite of the present state: a pinned chat offers "unpin" and
  // sends false.
  eintrag(oben ? "unpin" : "pin", "menue-anheften", !oben, std::nullopt, std::nullopt);
  eintrag(archiv ? "unarchive" : "archive", "menue-archiv", std::nullopt, !archiv, std::nullopt);
  eintrag(stumm ? "unmute" : "mute", "menue-stumm", std::nullopt, std::nullopt, !stumm);
  auto* scrim = new bausteine::Scrim(_home, karte, Qt::AlignBottom | Qt::AlignHCenter,
                                     [this] { _home.routen().nimmOben(false); });
  _home.routen().schiebe(scrim);
}

// Shows a sheet and waits for the answer. The yes button closes the route with true; the no button
// and a tap beside the sheet close it with false. The arguments are taken by value because the
// coroutine goes on after the caller's expression has ended.
QCoro::Task<bool> frageBestaetigung(Home& home, QString inhalt, QString ja, QString objektName) {
  UiWache<Home> wache(&home);
  auto* karte = new bausteine::BlattKarte(home);
  karte->setObjectName(objektName);
  karte->inhalt()->addWidget(
      text(home, inhalt, home.mono(home.p().text, 12.5, {.hoehe = 1.5, .abstand = std::nullopt, .gewicht = 400}),
           &Pal::text));
  karte->inhalt()->addSpacing(16);
  auto* nein =
      new bausteine::KleinKnopf(home, home.t(QStringLiteral("cancel")), [&home] { home.routen().nimmOben(false); });
  nein->setObjectName(objektName + QStringLiteral("-nein"));
  auto* jaKnopf = new bausteine::KleinKnopf(home, ja, [&home] { home.routen().nimmOben(true); });
  jaKnopf->setObjectName(objektName + QStringLiteral("-ja"));
  karte->inhalt()->addLayout(bausteine::knopfReihe({nein, jaKnopf}, Qt::AlignRight));
  auto* scrim =
      new bausteine::Scrim(home, karte, Qt::AlignBottom | Qt::AlignHCenter, [&home] { home.routen().nimmOben(false); });
  // The promise outlives the view: a view going away still ends the wait (with false).
  auto* zusage = new Zusage;
  // The answer is delivered in a later turn of the event loop. The coroutine thus does not resume
  // in the middle of closing the route, and the signal cannot be emitted before the wait below has
  // begun, where it would be lost.
  home.routen().schiebe(scrim, [zusage](bool antwort) {
    QTimer::singleShot(0, zusage, [zusage, antwort] { zusage->erfuelle(antwort); });
  });
  const bool antwort = co_await qCoro(zusage, &Zusage::erfuellt);
  // The promise has no parent, so it has to be released here. The return value is true only for a
  // yes while Home still exists.
  zusage->deleteLater();
  co_return wache&& antwort;
}

// Home owns the new object as its parent, so the returned reference is valid as long as Home
// lives. `st` is kept as a reference and has to outlive it as well.
Chatliste& registriereChatliste(Home& home, ChatlisteDienste& st, ChatlisteTeile teile) {
  auto* c = new Chatliste(home, st, std::move(teile));
  // The main action of the "add" screen sends the contact request. The name must be the same one
  // that setzeBauer() below and go() use.
  home.setzeHauptaktion(QStringLiteral("add"), [c] {
    starteAufgabe("send request", [wache = UiWache<Chatliste>(c)]() -> QCoro::Task<> {
      if (wache) co_await wache->sendReq();
    });
  });
  // The builder makes a fresh widget at each call; what has to last between two builds is kept in
  // Home or in the Chatliste.
  home.setzeBauer(QStringLiteral("chats"), [c](Home&) { return c->chatsScreen(); });
  home.setzeBauer(QStringLiteral("add"), [c](Home&) { return c->addScreen(); });
  return *c;
}

}  // namespace kelto
