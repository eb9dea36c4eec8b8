// The request cards and the notice cards of the chat list.
#include "oberflaeche/chatliste/chatliste.h"
#include "oberflaeche/chatliste/chatliste_logik.h"
#include "oberflaeche/chatliste/chatliste_teile.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/fluss_layout.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/bilder/identicon.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include <cmath>

namespace kelto {
namespace chatliste_teile {
namespace {

constexpr auto kWebseite = "https://kelto.app";

// The style of a card's secondary button. The side padding is optional because buttons that share
// a row by stretch get their width from the layout, while those in a flow depend on their own
// size.
bausteine::UmrissOptionen ohneAkzent(bool seitenRaum = false) {
  bausteine::UmrissOptionen o;
  o.accent = false;
  if (seitenRaum) o.padding = QMarginsF(16, 13, 16, 13);
  return o;
}

// Buttons that wrap in a flow need room at their sides.
bausteine::UmrissOptionen mitSeitenRaum() {
  bausteine::UmrissOptionen o;
  o.padding = QMarginsF(16, 13, 16, 13);
  return o;
}

// Accept and decline: upper case mono 11 in a small outline of radius 4.
class AnfrageKnopf : public Bedienbar {
 public:
  AnfrageKnopf(const Home& h, QString label, bool annehmen, std::function<void()> aktion)
      : _h(h), _label(label.toUpper()), _annehmen(annehmen) {
    // The accessible name keeps the label's original case; only the painted text is upper case.
    setAccessibleName(label);
    setzeAktion(std::move(aktion));
    // Fixed in both directions, so the stretch at the end of the button row takes the spare width
    // instead of the buttons.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  // Measured with the same style that paints the label; if the two differed, the text could be cut
  // off.
  QSize sizeHint() const override { return textGroesse(stil(), _label, 28, 14); }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The palette is fetched on each paint, so a repaint is enough to show changed colours.
    const Pal p = _h.p();
    QPainter maler(this);
    maleKnopfRahmen(maler, rect(), 4, p, *this, _annehmen ? p.accent : p.line);
    bausteine::maleText(maler, rect(), stil(), _label);
  }

 private:
  // Accept stands out by the stronger text colour and weight 600, decline stays dim at 400. The
  // size hint depends on this too.
  SchriftStil stil() const {
    const Pal p = _h.p();
    return _h.mono(_annehmen ? p.text : p.textDim, 11,
                   {.hoehe = std::nullopt, .abstand = 1.2, .gewicht = _annehmen ? 600 : 400});
  }
  const Home& _h;
  QString _label;
  bool _annehmen;
};

// The "pending" tag: upper case mono 10 in an outline of radius 4.
class WarteMarke : public QWidget {
 public:
  WarteMarke(const Home& h, QString label, bool gefuellt) : _h(h), _label(label.toUpper()), _gefuellt(gefuellt) {
    setObjectName(QStringLiteral("ausstehend"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return textGroesse(stil(), _label, 12, 4); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _h.p();
    QPainter maler(this);
    maler.setRenderHint(QPainter::Antialiasing);
    Kasten k;
    k.ecken = Kasten::Ecken::alle(4);
    // Either the fill or the outline is set, not both, and the text colour in stil() switches with
    // the same flag.
    if (_gefuellt) {
      k.fuellung = p.accentBox;
    } else {
      k.rand = p.line;
    }
    k.male(maler, rect());
    bausteine::maleText(maler, rect(), stil(), _label);
  }

 private:
  SchriftStil stil() const {
    const Pal p = _h.p();
    return _h.mono(_gefuellt ? p.onAccentBox : p.textFaint, 10,
                   {.hoehe = std::nullopt, .abstand = 1.2, .gewicht = _gefuellt ? 500 : 400});
  }
  const Home& _h;
  QString _label;
  bool _gefuellt;
};

}  // namespace

// Stands outside the unnamed namespace because the add screen uses it as well, through a
// declaration of its own in kontakt_neu.cpp. A changed signature has to be changed there too. The
// filled form belongs to the add screen's result card, the outlined one to the waiting row.
QWidget* warteMarke(const Home& h, bool gefuellt) {
  return new WarteMarke(h, h.t(QStringLiteral("pending")), gefuellt);
}

// The card of an incoming request. It holds no state: both buttons only start a task on the chat
// list or its services. The returned widget has no parent yet, so the caller has to place it.
QWidget* pendingCard(Chatliste& c, const QString& adresse) {
  Home& h = c.home();
  const Pal p = h.p();
  auto* karte = new Rahmen(h, &Pal::accentBox, &Pal::accentLine, 8, QMargins(14, 14, 14, 14));
  // This wrapper supplies the distance to the list's edges and is what gets returned; the object
  // name sits on the card inside.
  auto* rand = new QWidget;
  auto* rl = new QVBoxLayout(rand);
  rl->setContentsMargins(16, 6, 16, 6);
  rl->addWidget(karte);
  karte->setObjectName(QStringLiteral("anfrage-karte"));
  auto* kopf = new QHBoxLayout;
  kopf->setSpacing(12);
  auto* bild = new Identicon(adresse, 36, avatarFarben(h), 7);
  bild->setFixedSize(36, 36);
  kopf->addWidget(bild, 0, Qt::AlignTop);
  auto* spalte = new QVBoxLayout;
  spalte->setSpacing(4);
  spalte->addWidget(text(h, chatliste::kurzform(adresse),
                         h.doto(p.onAccentBox, 13, {.hoehe = std::nullopt, .abstand = 0.8, .gewicht = 600}),
                         &Pal::onAccentBox, 1));
  // Selectable, with the usual copy menu; plain text, never markup.
  auto* voll = new QLabel(chatliste::adresseFormatiert(adresse));
  // The address in the object name keeps the labels and buttons of several request cards apart.
  voll->setObjectName(QStringLiteral("anfrage-adresse-") + adresse);
  voll->setTextFormat(Qt::PlainText);
  voll->setWordWrap(true);
  voll->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  voll->setFont(h.mono(p.onAccentBox, 10.5, {.hoehe = 1.45, .abstand = std::nullopt, .gewicht = 400}).font());
  // A plain label doesn't follow a palette slot as the text views do; its colour is fixed when the
  // card is built.
  QPalette vp = voll->palette();
  vp.setColor(QPalette::WindowText, QColor::fromRgba(p.onAccentBox));
  voll->setPalette(vp);
  spalte->addWidget(voll);
  kopf->addLayout(spalte, 1);
  karte->inhalt()->addLayout(kopf);
  karte->inhalt()->addSpacing(10);
  karte->inhalt()->addWidget(text(h, h.t(QStringLiteral("wantsChat")), h.mono(p.textDim, 11.5), &Pal::textDim));
  karte->inhalt()->addSpacing(12);
  auto* knoepfe = new QHBoxLayout;
  knoepfe->setSpacing(8);
  auto* ja = new AnfrageKnopf(h, h.t(QStringLiteral("accept")), true, [&c, adresse] {
    // The task carries a guard and its own copy of the address, because the card or the whole chat
    // list may be gone before it runs or ends. With the chat list gone, it does nothing.
    starteAufgabe("accept request", [wache = UiWache<Chatliste>(&c), adresse]() -> QCoro::Task<> {
      if (wache) co_await wache->acceptReq(adresse);
    });
  });
  ja->setObjectName(QStringLiteral("annehmen-") + adresse);
  // Declining goes straight to the service, without the permission question or the change of
  // screen that acceptReq brings.
  auto* nein = new AnfrageKnopf(h, h.t(QStringLiteral("decline")), false, [&c, adresse] {
    starteAufgabe("decline request", [wache = UiWache<Chatliste>(&c), adresse]() -> QCoro::Task<> {
      if (wache) co_await wache->st().anfrageAblehnen(adresse);
    });
  });
  nein->setObjectName(QStringLiteral("ablehnen-") + adresse);
  knoepfe->addWidget(ja);
  knoepfe->addWidget(nein);
  knoepfe->addStretch(1);
  karte->inhalt()->addLayout(knoepfe);
  return rand;
}

// The row of a request sent by the user that is still unanswered. It is display only and offers no
// action, unlike the card for incoming requests.
QWidget* wartendeAnfrage(Chatliste& c, const QString& adresse) {
  const Home& h = c.home();
  const Pal p = h.p();
  auto* zeile = new QWidget;
  zeile->setObjectName(QStringLiteral("wartend-") + adresse);
  auto* l = new QHBoxLayout(zeile);
  l->setContentsMargins(16, 10, 16, 10);
  l->setSpacing(12);
  auto* bild = new Identicon(adresse, 40, avatarFarben(h), 8);
  bild->setFixedSize(40, 40);
  // The effect fades the picture alone; the texts get their weaker look from the dim palette
  // slots. The picture takes ownership of the effect.
  auto* blass = new QGraphicsOpacityEffect(bild);
  blass->setOpacity(0.45);
  bild->setGraphicsEffect(blass);
  l->addWidget(bild, 0, Qt::AlignVCenter);
  auto* mitte = new QVBoxLayout;
  mitte->setSpacing(3);
  mitte->addWidget(text(h, chatliste::kurzform(adresse),
                        h.doto(p.textDim, 15, {.hoehe = 1.1, .abstand = 0.8, .gewicht = 600}), &Pal::textDim, 1));
  mitte->addWidget(text(h, h.t(QStringLiteral("waitingForAccept")), h.mono(p.textFaint, 12), &Pal::textFaint, 1));
  l->addLayout(mitte, 1);
  l->addWidget(warteMarke(h, false), 0, Qt::AlignVCenter);
  return zeile;
}

QWidget* updateKarte(Chatliste& c, const QString& fassung) {
  Home& h = c.home();
  const Pal p = h.p();
  auto* karte = new Rahmen(h, &Pal::card, &Pal::line, 8, QMargins(14, 14, 14, 14));
  karte->setObjectName(QStringLiteral("update-hinweis"));
  QString inhalt = h.t(QStringLiteral("updateAvail"));
  // Replaces the first placeholder only, 5 being the length of "{neu}". With version "2.1", "{neu}
  // is out" becomes "2.1 is out"; a translation without the placeholder is shown unchanged.
  const qsizetype i = inhalt.indexOf(u"{neu}");
  if (i >= 0) inhalt.replace(i, 5, fassung);
  karte->inhalt()->addWidget(
      text(h, inhalt, h.mono(p.text, 12, {.hoehe = 1.4, .abstand = std::nullopt, .gewicht = 400}), &Pal::text));
  karte->inhalt()->addSpacing(12);
  auto* knoepfe = new QHBoxLayout;
  knoepfe->setSpacing(8);
  auto* seite = new bausteine::UmrissKnopf(h, h.t(QStringLiteral("updateSite")), [&h] {
    // A returned value means that the link couldn't be opened; its message then goes to the home
    // view for display.
    if (const auto fehler = bausteine::oeffneLink(QString::fromLatin1(kWebseite))) h.modalMeldung = *fehler;
  });
  seite->setObjectName(QStringLiteral("update-seite"));
  auto* spaeter = new bausteine::UmrissKnopf(
      h, h.t(QStringLiteral("updateLater")),
      [&c] {
        starteAufgabe("update later", [wache = UiWache<Chatliste>(&c)]() -> QCoro::Task<> {
          if (wache) co_await wache->st().updateSpaeter();
        });
      },
      ohneAkzent());
  spaeter->setObjectName(QStringLiteral("update-spaeter"));
  // Equal stretch factors divide the row evenly between the two buttons, which is why they need no
  // extra side padding.
  knoepfe->addWidget(seite, 1);
  knoepfe->addWidget(spaeter, 1);
  karte->inhalt()->addLayout(knoepfe);
  auto* rand = new QWidget;
  auto* rl = new QVBoxLayout(rand);
  rl->setContentsMargins(0, 10, 0, 0);
  rl->addWidget(karte);
  return rand;
}

// Offers two ways out of a restore whose ID is unknown: entering the words again, which leads to a
// wipe through woerterNeu(), or confirming that they are right, which only informs the service.
QWidget* unbekannteWoerterKarte(Chatliste& c) {
  Home& h = c.home();
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("woerter-unbekannt"));
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 10, 0, 0);
  l->setSpacing(10);
  l->addWidget(new bausteine::HinweisKasten(h, h.t(QStringLiteral("restoreUnknownId")), true));
  auto* knoepfe = new QWidget;
  // A flow instead of a row lets the second button move to the next line when the width or a long
  // translation requires it.
  auto* fluss = new FlussLayout(8, 8, knoepfe);
  auto* neu = new bausteine::UmrissKnopf(
      h, h.t(QStringLiteral("restoreUnknownAgain")),
      [&c] {
        starteAufgabe("words again", [wache = UiWache<Chatliste>(&c)]() -> QCoro::Task<> {
          if (wache) co_await wache->woerterNeu();
        });
      },
      mitSeitenRaum());
  neu->setObjectName(QStringLiteral("woerter-neu"));
  auto* stimmt = new bausteine::UmrissKnopf(
      h, h.t(QStringLiteral("restoreUnknownOk")),
      [&c] {
        starteAufgabe("words right", [wache = UiWache<Chatliste>(&c)]() -> QCoro::Task<> {
          if (wache) co_await wache->st().wiederhergestelltStimmt();
        });
      },
      ohneAkzent(true));
  stimmt->setObjectName(QStringLiteral("woerter-stimmen"));
  for (auto* k : {neu, stimmt}) {
    k->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    fluss->addWidget(k);
  }
  l->addWidget(knoepfe);
  return w;
}

}  // namespace chatliste_teile

// Accepts a request and ends in its chat. The answer to the permission question is not looked at,
// so a refusal doesn't hold up the acceptance. The address serves as the chat id, and the screen
// changes only after the chat has been opened in the state.
QCoro::Task<> Chatliste::acceptReq(QString adresse) {
  // The chat list can be destroyed during any wait. `_st` and `_home` are reached through this
  // object, so the guard has to be tested after each co_await before they are used again.
  UiWache<Chatliste> wache(this);
  co_await _st.frageErlaubnis();
  if (!wache) co_return;
  co_await _st.anfrageAnnehmen(adresse);
  if (!wache) co_return;
  co_await _st.unterhaltungOeffnen(adresse);
  if (!wache) co_return;
  // The id is set before the switch, so that the chat screen doesn't start with the previous chat.
  _home.chatId = adresse;
  _home.go(QStringLiteral("chat"));
}

// Wipes everything and leads to the restore screen. The question is skipped when there are no
// contacts, groups or lists; a single open request already counts as a contact and brings it up.
QCoro::Task<> Chatliste::woerterNeu() {
  UiWache<Chatliste> wache(this);
  // Wiping takes the identity with everything stored under it: ask while anything exists.
  const bool etwasDa = !_st.kontakte().empty() || !_st.gruppen().empty() || !_st.verteiler().empty();
  if (etwasDa) {
    const bool ja =
        co_await frageBestaetigung(_home, _home.t(QStringLiteral("restoreUnknownAsk")),
                                   _home.t(QStringLiteral("restoreUnknownAgain")), QStringLiteral("woerter-frage"));
    // Both a refusal and a chat list that vanished during the dialog end here, before anything is
    // deleted.
    if (!ja || !wache) co_return;
  }
  // The wipe has to finish before the restore screen appears, or it could still be running while
  // new words are entered.
  co_await _st.allesLoeschen();
  if (!wache) co_return;
  _home.go(QStringLiteral("restore"));
}

}  // namespace kelto
