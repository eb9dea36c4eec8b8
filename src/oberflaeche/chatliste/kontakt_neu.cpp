// The add-contact screen: an ID typed or pasted, the request, and what came of it.
#include "oberflaeche/chatliste/chatliste.h"
#include "oberflaeche/chatliste/chatliste_logik.h"
#include "oberflaeche/chatliste/chatliste_teile.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/home/navigation.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/ansicht/zugang.h"
#include "oberflaeche/kit/bausteine/bausteine.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTextBlock>

#include <cmath>

namespace kelto {

namespace chatliste_teile {
// The shared header doesn't list this function, so it is declared here; it must match the
// definition in karten.cpp or linking fails.
QWidget* warteMarke(const Home& h, bool gefuellt);
}

using namespace chatliste_teile;

namespace {

// The field's box: card fill, accent outline while the field has the focus.
class FeldKasten : public QWidget {
 public:
  // Adding the field to the layout makes it a child of this box, so whoever owns the field has to
  // take it out before the box is destroyed.
  FeldKasten(const Home& h, QWidget* feld) : _h(h), _feld(feld) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(12, 6, 12, 6);
    l->addWidget(feld);
    // A focus change concerns the field, not the box around it. The box has to watch for it to
    // repaint its own outline.
    feld->installEventFilter(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _h.p();
    QPainter maler(this);
    maler.setRenderHint(QPainter::Antialiasing);
    Kasten{Kasten::Ecken::alle(8), p.card, _feld->hasFocus() ? p.accent : p.line, 1}.male(maler, rect());
  }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut) update();
    return QWidget::eventFilter(o, e);
  }

 private:
  const Home& _h;
  QWidget* _feld;
};

// Ctrl+Enter (also on the keypad) inside the field sends; plain Enter makes a new line.
class StrgEingabe : public QObject {
 public:
  StrgEingabe(QObject* eltern, std::function<void()> senden) : QObject(eltern), _senden(std::move(senden)) {}

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::KeyPress) {
      const auto* k = static_cast<QKeyEvent*>(e);
      // Enter on the keypad carries an extra modifier, which is masked out. The comparison is
      // exact after that, so Ctrl+Shift+Enter doesn't send.
      const auto mods = k->modifiers() & ~Qt::KeypadModifier;
      if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) && mods == Qt::ControlModifier) {
        _senden();
        // Swallows the key press, so that sending leaves no line break in the field.
        return true;
      }
    }
    return QObject::eventFilter(o, e);
  }

 private:
  std::function<void()> _senden;
};

// The screen borrows the address field from the home view, hands it back on destruction and draws
// the outcome below it. Sending runs through Chatliste, which stores the outcome; erneuere() reads
// it from there, together with the service's error and the field's text. Because the outcome and
// the text live outside the screen, a newly built one shows the same state again.
class AddBildschirm : public QScrollArea {
 public:
  explicit AddBildschirm(Chatliste& c) : _c(c), _h(c.home()) {
    setObjectName(QStringLiteral("add"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    auto* inhalt = new QWidget;
    inhalt->setAutoFillBackground(false);
    auto* l = new QVBoxLayout(inhalt);
    l->setContentsMargins(16, 16, 24, 24);
    l->setSpacing(0);
    l->setAlignment(Qt::AlignTop);
    const Pal p = _h.p();

    auto* kopf = new QHBoxLayout;
    kopf->setSpacing(6);
    auto* zurueck = new bausteine::SymbolKnopf(_h, [this] { _h.go(QStringLiteral("chats")); });
    zurueck->setObjectName(QStringLiteral("zurueck"));
    kopf->addWidget(zurueck);
    kopf->addWidget(bausteine::h2(_h, _h.t(QStringLiteral("addTitle")), 20), 1, Qt::AlignVCenter);
    l->addLayout(kopf);
    l->addSpacing(18);

    auto* rumpf = new QVBoxLayout;
    rumpf->setContentsMargins(8, 0, 0, 0);
    rumpf->setSpacing(0);
    auto* label =
        text(_h, _h.t(QStringLiteral("idLabel")),
             _h.mono(p.textFaint, 10.5, {.hoehe = std::nullopt, .abstand = 1.6, .gewicht = 400}), &Pal::textFaint);
    label->setzeGrossbuchstaben(true);
    rumpf->addWidget(label);
    rumpf->addSpacing(8);

    // sendReq() reads the same field through the home view, so the text has one home however often
    // this screen is rebuilt.
    QPlainTextEdit* feld = _h.adressEingabe;
    _feld = feld;
    const SchriftStil stil = _h.doto(p.text, 15, {.hoehe = 1.7, .abstand = 1.4, .gewicht = 600});
    feld->setFont(stil.font());
    feld->setFrameShape(QFrame::NoFrame);
    // The hint is drawn wrapped at word boundaries only: a break opportunity after every
    // group keeps the sample whole on narrow screens.
    feld->setPlaceholderText(_c.st().beispielAdresse().replace(u'-', QStringLiteral("-\u200B")));
    feld->setAccessibleName(_h.t(QStringLiteral("idLabel")));
    // Tab moves on to the next control instead of putting a tab character into the ID.
    feld->setTabChangesFocus(true);
    feld->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    feld->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // An ID breaks between its groups ("ABCD-EFGH-"), a text without them anywhere.
    feld->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QPalette fp = feld->palette();
    fp.setColor(QPalette::Base, Qt::transparent);
    fp.setColor(QPalette::Text, QColor::fromRgba(p.text));
    fp.setColor(QPalette::PlaceholderText, QColor::fromRgba(p.textFaint));
    feld->setPalette(fp);
    // At most three lines show; more scroll inside the field.
    const double zeile = std::ceil(QFontMetricsF(stil.font()).lineSpacing());
    // Three lines, the document margin above and below, and 4 pixels to spare: a line spacing of
    // 26 and a margin of 4 give 78 + 8 + 4 = 90.
    feld->setFixedHeight(static_cast<int>(3 * zeile + 2 * feld->document()->documentMargin() + 4));
    // Kept in a member because the field outlives this screen and the destructor has to detach the
    // filter from it.
    _strg = new StrgEingabe(this, [this] { sende(); });
    feld->installEventFilter(_strg);
    auto* kasten = new FeldKasten(_h, feld);
    kasten->setObjectName(QStringLiteral("adress-kasten"));
    rumpf->addWidget(kasten);
    // Needed because the destructor of the previous screen hid the field when giving it back.
    feld->show();
    rumpf->addSpacing(10);

    auto* einfuegen = new bausteine::KleinKnopf(_h, _h.t(QStringLiteral("paste")), [this] { fuegeEin(); });
    einfuegen->setObjectName(QStringLiteral("einfuegen"));
    rumpf->addWidget(einfuegen, 0, Qt::AlignLeft);
    rumpf->addSpacing(16);
    auto* senden = new bausteine::UmrissKnopf(_h, _h.t(QStringLiteral("sendReq")), [this] { sende(); });
    senden->setObjectName(QStringLiteral("anfrage-senden"));
    rumpf->addWidget(knopfBreite(senden, rahmen::kKnopfHoechstens));

    _ergebnis = new QVBoxLayout;
    _ergebnis->setContentsMargins(0, 0, 0, 0);
    rumpf->addLayout(_ergebnis);
    rumpf->addSpacing(18);
    // The slot is a pointer to a member of the palette: `p.*fussFarbe` reads today's colour for
    // the style, while the slot itself lets the view follow later changes.
    const Slot fussFarbe = textSlot(TextRolle::notiz);
    rumpf->addWidget(text(_h, _h.t(QStringLiteral("addFoot")),
                          _h.mono(p.*fussFarbe, 11, {.hoehe = 1.5, .abstand = std::nullopt, .gewicht = 400}),
                          fussFarbe));
    l->addLayout(rumpf);
    l->addStretch(1);
    setWidget(inhalt);

    // Changes in the state arrive by the first connection, typing by the second. Both senders
    // outlive the screen, so `this` as the context object is what ends the connections with it.
    QObject::connect(&_h, &Home::gebaut, this, [this] { erneuere(); });
    QObject::connect(feld, &QPlainTextEdit::textChanged, this, [this] { erneuere(); });
    // Shows an outcome that was stored before this screen was built.
    erneuere();
  }

  // As a child of this screen the field would be deleted with it, so it goes back to the home view
  // first. That is skipped when the chat list or the field is already gone, as during the home
  // view's own teardown, and when a newer screen has taken the field over, which the ancestor test
  // detects.
  ~AddBildschirm() override {
    // The field belongs to the home view and keeps its text.
    if (_wache && _feld && widget() && widget()->isAncestorOf(_feld)) {
      _feld->removeEventFilter(_strg);
      _feld->hide();
      _feld->setParent(_heim);
    }
  }

 private:
  void sende() {
    // The guard watches the chat list, not this screen, so a request under way survives a rebuild
    // that replaces the screen.
    starteAufgabe("send request", [wache = UiWache<Chatliste>(&_c)]() -> QCoro::Task<> {
      if (wache) co_await wache->sendReq();
    });
  }

  void fuegeEin() {
    // An empty clipboard, or one without text, leaves the typed ID untouched.
    const QString neu = QGuiApplication::clipboard()->text().trimmed();
    if (neu.isEmpty()) return;
    // Replaces the whole content and triggers textChanged, which brings the result area up to
    // date.
    _feld->setPlainText(neu);
  }

  // The result card follows the field; the invalid-ID line follows the state's error key.
  // A pending request that the other side accepted opens its chat instead.
  void erneuere() {
    // May be true on several refreshes in a row; the task tests again and clears the pending
    // request, so the chat opens once.
    if (_c.angenommen()) {
      starteAufgabe("accepted request", [wache = UiWache<Chatliste>(&_c)]() -> QCoro::Task<> {
        if (wache) co_await wache->oeffneWennAngenommen();
      });
    }
    const auto art = _c.hinzugefuegt;
    const bool ungueltig = _c.st().fehler() == QStringLiteral("adresseUngueltig");
    const QString kurz = kurzVon(chatliste::bereinige(_feld->toPlainText()));
    // Sums up all that the result area depends on, with -1 for no outcome: a sent request gives
    // "1|0|ABCD…WXYZ". While this stays the same, as when characters in the middle of the ID
    // change, the widgets are kept.
    const QString sig = QStringLiteral("%1|%2|%3").arg(art ? static_cast<int>(*art) : -1).arg(ungueltig).arg(kurz);
    if (sig == _signatur) return;
    _signatur = sig;
    // Deleting a layout item doesn't delete its widget. The widget is hidden at once because
    // deleteLater() acts only when the event loop runs, and it would show under the new content
    // until then.
    while (QLayoutItem* it = _ergebnis->takeAt(0)) {
      if (QWidget* w = it->widget()) {
        w->hide();
        w->deleteLater();
      }
      delete it;
    }
    const Pal p = _h.p();
    if (art) {
      auto* karte = new Rahmen(_h, &Pal::surface, &Pal::line, 8, QMargins(14, 12, 14, 12));
      karte->setObjectName(QStringLiteral("ergebnis-karte"));
      auto* zeile = new QHBoxLayout;
      zeile->setSpacing(10);
      // Someone who is already a contact has nothing pending, so the tag is left out.
      if (*art != ListenHinzugefuegt::schonKontakt) zeile->addWidget(warteMarke(_h, true), 0, Qt::AlignVCenter);
      auto* id = text(_h, kurz, _h.doto(p.textDim, 13, {.hoehe = std::nullopt, .abstand = 0.8, .gewicht = 600}),
                      &Pal::textDim, 1);
      id->setObjectName(QStringLiteral("ergebnis-id"));
      zeile->addWidget(id, 1, Qt::AlignVCenter);
      karte->inhalt()->addLayout(zeile);
      karte->inhalt()->addSpacing(8);
      // Outcomes other than waiting and already known share the note for a sent request.
      const char* note = *art == ListenHinzugefuegt::wartet         ? "reqWaitsNote"
                         : *art == ListenHinzugefuegt::schonKontakt ? "reqKnownNote"
                                                                    : "reqSentNote";
      auto* n = text(_h, _h.t(QString::fromLatin1(note)),
                     _h.mono(p.textDim, 12, {.hoehe = 1.4, .abstand = std::nullopt, .gewicht = 400}), &Pal::textDim);
      n->setObjectName(QStringLiteral("ergebnis-text"));
      karte->inhalt()->addWidget(n);
      sageEinmal(n->text());
      _ergebnis->addSpacing(16);
      _ergebnis->addWidget(karte);
    }
    if (ungueltig) {
      auto* zeile =
          text(_h, _h.t(QStringLiteral("badAddress")),
               _h.mono(p.accentText, 11.5, {.hoehe = 1.5, .abstand = std::nullopt, .gewicht = 400}), &Pal::accentText);
      zeile->setObjectName(QStringLiteral("adresse-ungueltig"));
      _ergebnis->addSpacing(14);
      _ergebnis->addWidget(zeile);
      sageEinmal(zeile->text());
    }
    // With nothing on show, the memory is cleared, so the same result is read out again when it
    // next appears.
    if (!art && !ungueltig) _gesagt.clear();
  }

  // A result is read out when it appears, not again while the field changes under it.
  void sageEinmal(const QString& was) {
    if (was == _gesagt) return;
    _gesagt = was;
    zugang::sage(this, was);
  }

  // Fewer than four characters have no short form: they show as they are, formatted.
  static QString kurzVon(const QString& bereinigt) {
    // "abc" shows as "ABC", while "abcdefgh" becomes "ABCD-EFGH" and then "ABCD…EFGH".
    return bereinigt.size() < 4 ? bereinigt.toUpper() : chatliste::kurzform(bereinigt);
  }

  Chatliste& _c;
  Home& _h;
  // Initialised from `_h`, as `_wache` is from `_c`, so these members have to stay below the
  // references.
  QWidget* _heim = &_h;
  QPointer<Chatliste> _wache{&_c};
  // Turns null when the field is deleted first, which the destructor tests.
  QPointer<QPlainTextEdit> _feld;
  StrgEingabe* _strg;
  QVBoxLayout* _ergebnis;
  // Empty at first, which no computed signature can be, so the first refresh always draws.
  QString _signatur;
  QString _gesagt;  // the result last read out
};

}  // namespace

QWidget* Chatliste::addScreen() { return new AddBildschirm(*this); }

// Sends what the field holds, without blanks and hyphens: "abcd-efgh ijkl" goes out as
// "abcdefghijkl". Empty input changes nothing, not even the outcome on show. The text is read
// before the wait, so later typing doesn't affect the request.
QCoro::Task<> Chatliste::sendReq() {
  const QString text = chatliste::bereinige(_home.adressEingabe->toPlainText());
  if (text.isEmpty()) co_return;
  UiWache<Chatliste> wache(this);
  const HinzufuegenErgebnis e = co_await _st.kontaktHinzufuegen(text);
  if (!wache) co_return;
  // Only an accepted contact with a chat id leads on to the chat; everything else stays on this
  // screen.
  if (e.art != ListenHinzugefuegt::angenommen || !e.id) {
    if (e.art == ListenHinzugefuegt::ungueltig) {
      // An invalid ID has no card. Its line comes from the service's error key, so the earlier
      // outcome is just removed.
      hinzugefuegt.reset();
    } else {
      hinzugefuegt = e.art;
    }
    const bool wartetAufAntwort = e.art == ListenHinzugefuegt::angefragt || e.art == ListenHinzugefuegt::wartet;
    // Remembered only while an answer is awaited; for a known contact it is cleared, so
    // angenommen() stays false.
    angefragt = wartetAufAntwort ? e.id : std::nullopt;
    _home.baue();
    co_return;
  }
  // Drops an earlier pending request before the waits below, so that a refresh can't open its chat
  // in the meantime.
  angefragt.reset();
  co_await oeffneNeuenChat(*e.id);
}

// Needs a remembered request, an outcome that awaits an answer and an active contact with that
// address. Case is ignored, since stored addresses are lower case and the id might not be.
bool Chatliste::angenommen() const {
  if (!angefragt || !hinzugefuegt ||
      (*hinzugefuegt != ListenHinzugefuegt::angefragt && *hinzugefuegt != ListenHinzugefuegt::wartet)) {
    return false;
  }
  for (const ListenKontakt& k : _st.kontakte()) {
    if (k.stand == ListenKontakt::Stand::aktiv && k.adresse.compare(*angefragt, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

// Away from the add screen this does nothing and keeps the request, so a later call can still open
// the chat.
QCoro::Task<> Chatliste::oeffneWennAngenommen() {
  if (!angenommen() || _home.screen != QLatin1StringView("add")) co_return;
  // Copied first, because the reset destroys the stored id.
  const QString chat = *angefragt;
  // At once, so that the rebuilds on the way start no second opening.
  angefragt.reset();
  co_await oeffneNeuenChat(chat);
}

// Shared by a request accepted on sending and one accepted later. The permission answer has no
// influence on the opening.
QCoro::Task<> Chatliste::oeffneNeuenChat(QString chatId) {
  UiWache<Chatliste> wache(this);
  co_await _st.frageErlaubnis();
  if (!wache) co_return;
  co_await _st.unterhaltungOeffnen(chatId);
  if (!wache) co_return;
  // Cleared only once the chat is open in the state, so the result card stays until then and is
  // gone on the next visit.
  hinzugefuegt.reset();
  _home.chatId = chatId;
  _home.go(QStringLiteral("chat"));
}

}  // namespace kelto
