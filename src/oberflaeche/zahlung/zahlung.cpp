// Payment requests and receipts in a conversation.
#include "oberflaeche/zahlung/zahlung.h"

#include "core/zahlung/zahlungsbeleg.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/fluss_layout.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/bilder/qr_bild.h"
#include "oberflaeche/kit/bilder/schluesselbild.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/sicherheit_teile.h"
#include "oberflaeche/wallet/wallet.h"
#include "oberflaeche/wallet/wallet_teile.h"

#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include <memory>

namespace kelto {

using namespace sicherheit_teile;
using namespace wallet_teile;

namespace zahlung {

// The first test that applies decides, so the order is the rule: an old payment is called old even
// if it is also too small. For 5000 sat, 4999 received gives payReceiptShort whatever the
// confirmations. With 5000 received, a count of 0 gives payReceiptMempool, no count
// payReceiptInBlock and a count of 3 payReceiptFound.
BelegStand belegStand(const wallet::Zahlungspruefung& p, std::int64_t sat, const QDateTime& grenze) {
  if (!p.gefunden) return {QStringLiteral("payReceiptMissing"), std::nullopt};
  // A time equal to the limit still passes, and a transaction without a time skips this test. This
  // is the one result that carries a time, for the text in pruefeBeleg.
  if (p.zeit && *p.zeit < grenze) return {QStringLiteral("payReceiptOld"), p.zeit};
  if (p.anAdresse < sat) return {QStringLiteral("payReceiptShort"), std::nullopt};
  // An empty optional doesn't equal 0, so an unknown count falls through to the next test instead
  // of passing for unconfirmed.
  if (p.bestaetigungen == 0) return {QStringLiteral("payReceiptMempool"), std::nullopt};
  // In a block whose height the server did not give: found, without a made-up count.
  if (!p.bestaetigungen) return {QStringLiteral("payReceiptInBlock"), std::nullopt};
  return {QStringLiteral("payReceiptFound"), std::nullopt};
}

}  // namespace zahlung

namespace {

// Expiry tests, the check of a new request and the displayed times take the current time from
// here, so they share one clock.
QDateTime jetztZahlung() { return QDateTime::fromMSecsSinceEpoch(uhr::jetztMs()); }

// Only a request with an invoice can expire; without one the answer is false. The result holds for
// this moment only, which is why bestaetigeZahlung asks again around its dialog.
bool abgelaufenJetzt(const Zahlungsanfrage& a) {
  const std::optional<LightningRechnung> r = a.rechnung();
  return r && r->abgelaufen(zeitAus(jetztZahlung()));
}

QString schemaVon(Waehrung w) {
  switch (w.wert()) {
    case Waehrung::lightning:
      return QStringLiteral("lightning");
    case Waehrung::monero:
      return QStringLiteral("monero");
    case Waehrung::bitcoin:
      break;
  }
  // Reached for bitcoin and for any value the switch doesn't name.
  return QStringLiteral("bitcoin");
}

// `stil` holds the colour as it is now and `slot` the palette member it came from, so both have to
// name the same colour.
TextAnsicht* zahlungsText(Home& h, const QString& s, const SchriftStil& stil, Slot slot, const QString& name = {}) {
  auto* t = text(h, s, stil, slot);
  if (!name.isEmpty()) t->setObjectName(name);
  return t;
}

// The state of one open request dialog.
struct AnfrageDialog {
  Waehrung waehrung = Waehrung::bitcoin;
  // Empty before the first check, and again when the currency is switched while the target is
  // blank; no error is shown then.
  std::optional<ZahlungsPruefung> pruefung;
  // Set by a press of "Send" that failed; from then on the error for an empty entry is shown too.
  bool versucht = false;
  // Set when the wallet's own address is taken over; pruefe passes it on only for bitcoin.
  std::optional<QString> testnetz;
  // The widget tree of the dialog owns the fields, not this struct. The QPointers turn null when
  // the tree is deleted, and the accessors below then give empty text.
  QPointer<QLineEdit> ziel;
  QPointer<QPlainTextEdit> zielMehr;
  QPointer<QLineEdit> betrag;
  QPointer<QLineEdit> notiz;
  // The content of the latest build. It is also the context object of the delayed rebuilds, which
  // are dropped if it is deleted first.
  QPointer<QWidget> inhalt;
  // Stored in the state itself, so it may hold only a weak pointer to it; a strong one would form
  // a cycle and keep the state alive.
  std::function<void()> baue;

  QString zielText() const {
    if (waehrung == Waehrung::bitcoin) return ziel ? ziel->text() : QString();
    return zielMehr ? zielMehr->toPlainText() : QString();
  }
  // Writes both forms, so the target is readable whichever form the check that follows ends up
  // using.
  void setzeZiel(const QString& s) {
    if (ziel) ziel->setText(s);
    if (zielMehr) zielMehr->setPlainText(s);
  }
  // Stores the result in `pruefung` and may also change `waehrung`. Callers rebuild afterwards,
  // because the marked chip, the form of the target and the amount row depend on the currency.
  void pruefe() {
    const std::optional<QString> netz = waehrung == Waehrung::bitcoin ? testnetz : std::nullopt;
    const QString betragText = betrag ? betrag->text() : QString();
    const QString notizText = notiz ? notiz->text() : QString();
    // Read once, so that both checks judge an invoice against the same moment.
    const Zeit jetzt = zeitAus(jetztZahlung());
    ZahlungsPruefung p = Zahlungsanfrage::pruefe(waehrung, zielText(), netz, betragText, notizText, jetzt);
    if (p.fehler() == ZahlungsFehler::falscheWaehrung && p.erkannt() && *p.erkannt() != waehrung) {
      waehrung = *p.erkannt();
      const std::optional<QString> netz2 = waehrung == Waehrung::bitcoin ? testnetz : std::nullopt;
      p = Zahlungsanfrage::pruefe(waehrung, zielText(), netz2, betragText, notizText, jetzt);
    }
    pruefung = p;
  }
};

}  // namespace

// Home is the parent and deletes this object. The object name is what zahlungVon searches for, so
// the two strings have to stay equal.
Zahlung::Zahlung(Home& home, WalletDienste& dienste) : QObject(&home), h(home), d(dienste) {
  setObjectName(QStringLiteral("zahlung"));
}

// Searches only the direct children of Home and gives null as long as registriereZahlung hasn't
// run.
Zahlung* zahlungVon(const Home& home) {
  return home.findChild<Zahlung*>(QStringLiteral("zahlung"), Qt::FindDirectChildrenOnly);
}

// The object isn't lost, since Home owns it as its parent. Call this once per Home: a second call
// would add another child of the same name.
void registriereZahlung(Home& home, WalletDienste& dienste) { new Zahlung(home, dienste); }

// --- the request dialog ---

QCoro::Task<> Zahlung::legeZahlungsanfrageAn(QString chatId) {
  UiWache<Home> wache(&h);
  // This coroutine and the clean-up function of the route hold the strong references to the state.
  // The callbacks of the widgets hold weak ones and do nothing once it is gone.
  auto s = std::make_shared<AnfrageDialog>();
  // The fields live as long as the dialog; the target has a one-line and a multi-line form.
  auto* traeger = new QWidget;
  traeger->setObjectName(QStringLiteral("zahlung-dialog-inhalt"));
  auto* tl = new QVBoxLayout(traeger);
  tl->setContentsMargins(0, 0, 0, 0);
  s->ziel = zeilenFeld(h, QString(), QStringLiteral("zahlung-ziel"));
  // Has the same object name as the one-line form, as a build places just one of the two.
  s->zielMehr = textFeld(h, QString(), QStringLiteral("zahlung-ziel"), 1, 3);
  s->betrag = zeilenFeld(h, QString(), QStringLiteral("zahlung-betrag"));
  s->betrag->setMaxLength(24);
  s->betrag->setInputMethodHints(s->betrag->inputMethodHints() | Qt::ImhFormattedNumbersOnly);
  s->notiz = zeilenFeld(h, h.t(QStringLiteral("payReqNote")), QStringLiteral("zahlung-notiz"));
  s->notiz->setMaxLength(140);
  // Parks the frames hidden under `traeger`. This gives them an owner, so a field that is never
  // placed is still deleted with the dialog.
  for (QWidget* f : {static_cast<QWidget*>(s->ziel), static_cast<QWidget*>(s->zielMehr),
                     static_cast<QWidget*>(s->betrag), static_cast<QWidget*>(s->notiz)}) {
    f->parentWidget()->setParent(traeger);
    f->parentWidget()->hide();
  }
  std::weak_ptr<AnfrageDialog> schwach = s;
  auto neuPruefen = [schwach] {
    if (auto st = schwach.lock()) {
      st->pruefe();
      st->baue();
    }
  };
  // textEdited comes from the user's typing and not from setText, so text written by a rebuild
  // doesn't start another check.
  QObject::connect(s->ziel, &QLineEdit::textEdited, traeger, neuPruefen);
  // QPlainTextEdit has no signal for typing alone: textChanged fires for setPlainText too, which a
  // rebuild calls. The focus test tells the two apart.
  QObject::connect(s->zielMehr, &QPlainTextEdit::textChanged, traeger, [schwach, neuPruefen] {
    // Only typing in the shown form counts.
    if (auto st = schwach.lock(); st && st->waehrung != Waehrung::bitcoin && st->zielMehr && st->zielMehr->hasFocus())
      neuPruefen();
  });
  QObject::connect(s->betrag, &QLineEdit::textEdited, traeger, neuPruefen);
  QObject::connect(s->notiz, &QLineEdit::textEdited, traeger, neuPruefen);

  // Makes the content anew from the state and moves the kept fields into it. The order matters:
  // the target is read first, then the fields go back under `traeger`, and only then is the old
  // content discarded, since deleting it with the fields still inside would delete them as well.
  s->baue = [this, schwach, traeger, tl] {
    auto st = schwach.lock();
    if (!st) return;
    // Has to exist before the fields are hidden, which takes their focus. It ends when this
    // function returns, after the new content is shown, so the field can take the focus again.
    const FokusHalter fokus;
    const QString zielJetzt = st->zielText();
    for (QWidget* f : {static_cast<QWidget*>(st->ziel), static_cast<QWidget*>(st->zielMehr),
                       static_cast<QWidget*>(st->betrag), static_cast<QWidget*>(st->notiz)}) {
      f->parentWidget()->hide();
      f->parentWidget()->setParent(traeger);
    }
    // The old content is deleted later, from the event loop, because a rebuild can be started by a
    // button inside it whose callback is still running.
    if (st->inhalt) {
      st->inhalt->hide();
      st->inhalt->deleteLater();
    }
    // The target keeps its text when its form changes with the currency.
    if (st->ziel->text() != zielJetzt) st->ziel->setText(zielJetzt);
    // Writes only on a difference, since setPlainText moves the cursor to the start and would
    // disturb typing.
    if (st->zielMehr->toPlainText() != zielJetzt) st->zielMehr->setPlainText(zielJetzt);
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    auto* chips = new QWidget;
    auto* fluss = new FlussLayout(6, 6, chips);
    fluss->setContentsMargins(0, 0, 0, 0);
    for (Waehrung wa : Waehrung::werte()) {
      fluss->addWidget(chip(
          h, wa.anzeigeName(),
          [schwach, wa] {
            // A chip may still paint after the state is gone; it then shows as not selected.
            auto x = schwach.lock();
            return x && x->waehrung == wa;
          },
          [schwach, wa] {
            auto x = schwach.lock();
            if (!x) return;
            x->waehrung = wa;
            // Switching the currency over a blank target isn't a mistake, so the old result is
            // dropped together with its message instead of being checked again.
            if (x->zielText().trimmed().isEmpty()) {
              x->pruefung.reset();
            } else {
              x->pruefe();
            }
            // The rebuild discards this very chip, so it waits until the chip's action has
            // returned.
            QTimer::singleShot(0, x->inhalt.data(), [schwach] {
              if (auto y = schwach.lock()) y->baue();
            });
          },
          QStringLiteral("waehrung-") + wa.code()));
    }
    l->addWidget(chips);
    l->addSpacing(12);
    auto* zielZeile = new QHBoxLayout;
    zielZeile->setSpacing(8);
    const bool btc = st->waehrung == Waehrung::bitcoin;
    QWidget* zielFeld = btc ? static_cast<QWidget*>(st->ziel) : static_cast<QWidget*>(st->zielMehr);
    // The currency code completes the text key, so a new currency needs its own text under this
    // prefix. Both forms get the hint, as they were created without one.
    const QString zielHinweis = h.t(QStringLiteral("payReqTarget_") + st->waehrung.code());
    st->ziel->setPlaceholderText(zielHinweis);
    st->zielMehr->setPlaceholderText(zielHinweis);
    st->ziel->setAccessibleName(zielHinweis);
    st->zielMehr->setAccessibleName(zielHinweis);
    zielZeile->addWidget(kastenVon(zielFeld), 1);
    zielZeile->addWidget(kartenKnopf(
        h, h.t(QStringLiteral("payReqPaste")),
        [schwach] {
          auto x = schwach.lock();
          const QMimeData* m = QGuiApplication::clipboard()->mimeData();
          // The clipboard may be empty or hold something other than text, such as an image; the
          // dialog then stays as it is.
          if (!x || !m || !m->hasText()) return;
          x->setzeZiel(m->text());
          // The check is called by hand, since setText doesn't send the signal that typing sends.
          x->pruefe();
          QTimer::singleShot(0, x->inhalt.data(), [schwach] {
            if (auto y = schwach.lock()) y->baue();
          });
        },
        false, QStringLiteral("zahlung-einfuegen")));
    l->addLayout(zielZeile);
    // The offer needs a configured wallet network and the bitcoin form, because it fills in the
    // receiving address of the wallet.
    if (btc && d.walletNetz()) {
      l->addSpacing(4);
      auto* ausWallet = textKnopf(
          h, QStringLiteral("+ ") + h.t(QStringLiteral("payFromWallet")),
          [this, schwach] {
            starteAufgabe("zahlung aus wallet", [this, schwach]() -> QCoro::Task<> {
              // The wallet state may not have been loaded yet. It is fetched if needed and read
              // again afterwards; without a receiving address the dialog isn't changed.
              if (!d.walletStand()) co_await d.aktualisiereWallet();
              auto x = schwach.lock();
              const std::optional<wallet::WalletStand> stand = d.walletStand();
              if (!x || !stand || stand->empfangsAdresse.isEmpty()) co_return;
              // Has to be set before the check, which reads it together with the address.
              x->testnetz = d.walletTestnetz();
              x->setzeZiel(stand->empfangsAdresse);
              x->pruefe();
              x->baue();
            });
          },
          QStringLiteral("zahlung-aus-wallet"));
      auto* zeile = new QHBoxLayout;
      zeile->addWidget(ausWallet);
      zeile->addStretch(1);
      l->addLayout(zeile);
    }
    if (st->testnetz) {
      l->addSpacing(6);
      l->addWidget(zahlungsText(h, fuelle(h.t(QStringLiteral("payTestnet")), u"{n}", *st->testnetz),
                                h.mono(h.p().accentText, 11, {.hoehe = 1.4, .abstand = std::nullopt, .gewicht = 600}),
                                &Pal::accentText, QStringLiteral("zahlung-testnetz-zeile")));
    }
    l->addSpacing(10);
    // For Lightning a note takes the place of the amount. The field stays parked under `traeger`
    // and keeps its text for a switch back.
    if (st->waehrung == Waehrung::lightning) {
      l->addWidget(notiz(h, h.t(QStringLiteral("payReqLnAmount"))));
    } else {
      st->betrag->setPlaceholderText(h.t(QStringLiteral("payReqAmount")) + QStringLiteral(" · ") +
                                     st->waehrung.einheit());
      st->betrag->setAccessibleName(st->betrag->placeholderText());
      l->addWidget(kastenVon(st->betrag));
    }
    l->addSpacing(8);
    l->addWidget(kastenVon(st->notiz));
    // The error `leer` waits for a press of "Send", while any other error shows at once. A user
    // who clears the target and goes on typing therefore isn't told that it is empty.
    if (st->pruefung && st->pruefung->fehler() && (*st->pruefung->fehler() != ZahlungsFehler::leer || st->versucht)) {
      const std::optional<Waehrung> erkannt = st->pruefung->erkannt();
      l->addSpacing(8);
      // {w} becomes empty text when the check recognised no currency.
      l->addWidget(zahlungsText(
          h, fuelle(h.t(textSchluessel(*st->pruefung->fehler())), u"{w}", erkannt ? erkannt->anzeigeName() : QString()),
          h.mono(h.p().accentText, 11.5, {.hoehe = 1.4, .abstand = std::nullopt, .gewicht = 500}), &Pal::accentText,
          QStringLiteral("zahlung-fehler")));
    }
    l->addSpacing(10);
    l->addWidget(notiz(h, h.t(QStringLiteral("payReqInfo"))));
    st->inhalt = w;
    tl->addWidget(w);
    w->show();
  };
  s->baue();

  // "Send" checks at once and closes only for a valid request.
  auto gewaehlt = std::make_shared<std::optional<Zahlungsanfrage>>();
  // Built on the bare ground instead of with frage, whose buttons close the dialog with each
  // press, while "Send" has to leave it open for an invalid request.
  QWidget* karte = dialogGrund(h, QStringLiteral("zahlung-dialog"));
  auto* kl = new QVBoxLayout(karte);
  kl->setContentsMargins(20, 20, 20, 16);
  kl->setSpacing(0);
  kl->addWidget(text(h, h.t(QStringLiteral("payReqNew")),
                     h.doto(h.p().text, 17, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 700}),
                     &Pal::text));
  kl->addSpacing(14);
  kl->addWidget(traeger);
  kl->addSpacing(16);
  auto* knoepfe = new QHBoxLayout;
  knoepfe->setSpacing(8);
  knoepfe->addStretch(1);
  auto* nein = new bausteine::KleinKnopf(h, h.t(QStringLiteral("cancel")), [this] { h.routen().nimmOben(false); });
  nein->setObjectName(QStringLiteral("zahlung-abbrechen"));
  auto* ja = new bausteine::KleinKnopf(h, h.t(QStringLiteral("send")), [this, schwach, gewaehlt] {
    auto x = schwach.lock();
    if (!x) return;
    // Checks again instead of using the stored result: there is none if nothing was edited, and an
    // invoice may have expired since the last edit.
    x->pruefe();
    // The result can be read without a test, as the check just above has set it.
    if (const std::optional<Zahlungsanfrage> a = x->pruefung->anfrage()) {
      *gewaehlt = a;
      h.routen().nimmOben(true);
      return;
    }
    // Has to be set before the rebuild, otherwise an empty request would be refused without a
    // message.
    x->versucht = true;
    x->baue();
  });
  ja->setObjectName(QStringLiteral("zahlung-senden"));
  knoepfe->addWidget(nein);
  knoepfe->addWidget(ja);
  kl->addLayout(knoepfe);
  auto* scrim = new bausteine::Scrim(h, karte, Qt::AlignCenter, [this] { h.routen().nimmOben(false); });
  // The dialog's state goes with it.
  std::function<void(bool)> aufraeumen = [s](bool) { s->baue = nullptr; };
  // Suspends until the dialog is closed. The result of the route isn't needed: only "Send" fills
  // `gewaehlt`, so every other way of closing leaves it empty.
  co_await zeigeRoute(h, scrim, std::move(aufraeumen));
  if (!wache || !*gewaehlt) co_return;
  h.geradeGesendet = true;
  try {
    co_await d.sendeZahlungsanfrage(chatId, **gewaehlt);
  } catch (...) {
    // The dialog is gone: the failure shows as a notice instead of vanishing.
    if (wache) h.hinweis(fuelle(h.t(QStringLiteral("payReqFailed")), u"{e}", fehlerText(h, std::current_exception())));
  }
}

// --- the request bubble ---

QString Zahlung::signatur(const QString& chatId, const GNachricht& n) const {
  // Only a payment message is parsed. For other kinds `a` stays empty and the two values that
  // depend on it are 0.
  const std::optional<Zahlungsanfrage> a =
      n.art == GNachricht::Art::zahlung ? Zahlungsanfrage::lies(n.body) : std::nullopt;
  // Joins the state outside the message that the two bubbles read, so that a change can be noticed
  // by comparing strings. A payable, unexpired request the wallet can't pay, with a wallet network
  // but no test network and no receipt result, gives "1|-|1|0|0|". A bubble that starts to read
  // further state needs it here as well.
  return QStringList{QString::number(d.zahlungMoeglich(chatId, n)), d.walletTestnetz().value_or(QStringLiteral("-")),
                     QString::number(d.walletNetz().has_value()),   QString::number(a && d.walletKannZahlen(*a)),
                     QString::number(a && abgelaufenJetzt(*a)),     h.belegPruefung.value(n.id)}
      .join(u'|');
}

// The address of whoever asks for the money: the user's own for an own request, otherwise the
// sender's.
QString Zahlung::zahlungVon(const GNachricht& n) const { return n.eigen ? d.eigeneAdresse() : n.senderId; }

// Builds the request card from the message body; a body that can't be parsed gives a single line.
// Expiry and payability are read once, at this call, so the card shows the state at build time.
// The buttons capture copies of the message and the request, because they are pressed long after
// this call has returned.
QWidget* Zahlung::zahlungInhalt(const QString& chatId, const GNachricht& n) {
  const Pal p = h.p();
  const std::optional<Zahlungsanfrage> a = Zahlungsanfrage::lies(n.body);
  if (!a) {
    return zahlungsText(h, h.t(QStringLiteral("payReq")), h.mono(p.textDim, 11), &Pal::textDim,
                        QStringLiteral("zahlung-unlesbar"));
  }
  const std::optional<LightningRechnung> rechnung = a->rechnung();
  const bool abgelaufen = abgelaufenJetzt(*a);
  const bool zahlbar = d.zahlungMoeglich(chatId, n);
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("zahlung-") + n.id);
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(6);
  l->addWidget(
      zahlungsText(h, (h.t(QStringLiteral("payReq")) + QStringLiteral(" · ") + a->waehrung().anzeigeName()).toUpper(),
                   h.mono(p.textDim, 10, {.hoehe = std::nullopt, .abstand = 1.2, .gewicht = 600}), &Pal::textDim));
  if (a->testnetz()) l->addWidget(testnetzMarke(h, *a->testnetz()));
  auto* wer = new QHBoxLayout;
  wer->setSpacing(8);
  auto* bild = new SchluesselbildAnsicht(zahlungVon(n), QColor::fromRgba(p.accentText), QColor::fromRgba(p.line),
                                         h.t(QStringLiteral("keyArtLabel")), 2.5);
  wer->addWidget(bild);
  wer->addWidget(
      zahlungsText(h,
                   n.eigen ? h.t(QStringLiteral("payMine"))
                           : h.t(QStringLiteral("payFrom")) + u' ' + data::shortId(d.adresseFormatiert(n.senderId)),
                   h.mono(p.textDim, 11), &Pal::textDim),
      1);
  l->addLayout(wer);
  if (const std::optional<QString> betrag = a->betragText()) {
    l->addWidget(zahlungsText(h, *betrag,
                              h.doto(p.text, 22, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 700}),
                              &Pal::text, QStringLiteral("zahlung-betrag-") + n.id));
  } else {
    l->addWidget(zahlungsText(h, h.t(QStringLiteral("payOpen")), h.mono(p.textDim, 12), &Pal::textDim,
                              QStringLiteral("zahlung-betrag-") + n.id));
  }
  if (rechnung && a->satText()) l->addWidget(zahlungsText(h, *a->satText(), h.mono(p.textDim, 11), &Pal::textDim));
  // The note of the request takes precedence; the description in the invoice is used only when
  // there is none.
  const std::optional<QString> notizText =
      a->notiz() ? a->notiz() : (rechnung ? rechnung->beschreibung() : std::nullopt);
  if (notizText) {
    auto* nt = zahlungsText(h, *notizText, h.schlicht(p.text, 13), &Pal::text, QStringLiteral("zahlung-notiz-") + n.id);
    nt->setzeZeilenGrenze(3);
    l->addWidget(nt);
  }
  QWidget* qr = weisserQr(a->qrInhalt(), 168, QStringLiteral("zahlung-qr-") + n.id);
  // An expired code is faded but stays in place. The widget takes ownership of the effect.
  if (abgelaufen) {
    auto* blass = new QGraphicsOpacityEffect(qr);
    blass->setOpacity(0.35);
    qr->setGraphicsEffect(blass);
  }
  l->addWidget(qr);
  // An invoice is far too long for the card, so its first 16 and last 8 characters stand for it.
  // Other targets are shown in full, in groups that can be compared by eye; the full invoice
  // appears in bestaetigeZahlung.
  const QString ziel = a->waehrung() == Waehrung::lightning
                           ? a->ziel().left(16) + QStringLiteral("…") + a->ziel().right(8)
                           : inGruppen(a->ziel());
  l->addWidget(zahlungsText(h, ziel, h.mono(p.text, 11.5, {.hoehe = 1.4, .abstand = std::nullopt, .gewicht = 400}),
                            &Pal::text, QStringLiteral("zahlung-ziel-") + n.id));
  if (rechnung) {
    if (abgelaufen) {
      l->addWidget(zahlungsText(h, h.t(QStringLiteral("payExpired")), h.mono(p.accentText, 11), &Pal::accentText,
                                QStringLiteral("zahlung-abgelaufen-") + n.id));
    } else {
      const QDateTime ablauf = alsDateTime(rechnung->ablauf()).toLocalTime();
      const QDateTime jetzt = jetztZahlung().toLocalTime();
      QString wann = bausteine::zeitVon(ablauf, jetzt);
      // The year is added only when it differs from the current one, as for an invoice from late
      // December that ends in January. Both times are local, so the year changes at the user's
      // midnight.
      if (ablauf.date().year() != jetzt.date().year()) wann += u' ' + QString::number(ablauf.date().year());
      l->addWidget(zahlungsText(h, fuelle(h.t(QStringLiteral("payValidUntil")), u"{t}", wann), h.mono(p.textDim, 11),
                                &Pal::textDim, QStringLiteral("zahlung-gueltig-") + n.id));
    }
  }
  auto* knoepfe = new QWidget;
  auto* kf = new FlussLayout(6, 0, knoepfe);
  kf->setContentsMargins(0, 0, 0, 0);
  kf->addWidget(kartenKnopf(
      h, h.t(QStringLiteral("payCopy")), [this, anfrage = *a] { kopiereZiel(anfrage); }, false,
      QStringLiteral("zahlung-kopieren-") + n.id));
  if (!n.eigen) {
    // Decides for both pay buttons. When it is false their functions stay empty, which leaves the
    // buttons visible but dimmed.
    const bool los = zahlbar && !abgelaufen;
    std::function<void()> zahlen;
    if (los) {
      zahlen = [this, n, anfrage = *a] {
        starteAufgabe("bezahlen", [this, n, anfrage] { return bestaetigeZahlung(n, anfrage); });
      };
    }
    kf->addWidget(
        kartenKnopf(h, h.t(QStringLiteral("payPay")), zahlen, true, QStringLiteral("zahlung-bezahlen-") + n.id));
    // This second button is left out, not dimmed, when the wallet can't pay the request.
    if (d.walletKannZahlen(*a)) {
      std::function<void()> mitWallet;
      if (los) {
        mitWallet = [this, chatId, n, anfrage = *a] {
          // Looked up when the button is pressed, not when the card is built; without a wallet
          // page the press does nothing.
          WalletSeite* ws = walletVon(h);
          if (!ws) return;
          starteAufgabe("mit wallet zahlen",
                        [ws, chatId, n, anfrage] { return ws->zahleMitWallet(chatId, n, anfrage); });
        };
      }
      kf->addWidget(kartenKnopf(h, h.t(QStringLiteral("payWithWallet")), mitWallet, true,
                                QStringLiteral("zahlung-wallet-") + n.id));
    }
  }
  l->addWidget(knoepfe);
  // Explains the dimmed buttons of a request that isn't payable yet. An expired one has its own
  // line above, and a revoked one gets none here.
  if (!n.eigen && !zahlbar && !n.widerrufen) {
    l->addWidget(zahlungsText(h, h.t(QStringLiteral("payNotAccepted")),
                              h.mono(p.accentText, 11, {.hoehe = 1.4, .abstand = std::nullopt, .gewicht = 400}),
                              &Pal::accentText, QStringLiteral("zahlung-erst-annehmen-") + n.id));
  }
  return w;
}

// Copies the bare target, without the blanks of the display and without the link form.
void Zahlung::kopiereZiel(const Zahlungsanfrage& anfrage) {
  QGuiApplication::clipboard()->setText(anfrage.ziel());
  h.hinweis(h.t(QStringLiteral("payCopied")));
}

// Asks the user and then hands a payment link to another program; no money is moved here. The
// message and the request are taken by value, because the question can stay open while the
// conversation changes.
QCoro::Task<> Zahlung::bestaetigeZahlung(GNachricht n, Zahlungsanfrage anfrage) {
  UiWache<Home> wache(&h);
  if (abgelaufenJetzt(anfrage)) {
    h.hinweis(h.t(QStringLiteral("payExpired")));
    co_return;
  }
  const Pal p = h.p();
  auto* inhalt = new QWidget;
  auto* l = new QVBoxLayout(inhalt);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(4);
  auto marke = [&](const QString& label) {
    l->addSpacing(8);
    l->addWidget(bausteine::label6(h, label));
  };
  const QString von = zahlungVon(n);
  marke(h.t(QStringLiteral("payAskFrom")));
  auto* wer = new QHBoxLayout;
  wer->setSpacing(10);
  wer->addWidget(new SchluesselbildAnsicht(von, QColor::fromRgba(p.accentText), QColor::fromRgba(p.line),
                                           h.t(QStringLiteral("keyArtLabel")), 4));
  wer->addWidget(
      zahlungsText(h, d.adresseFormatiert(von), h.mono(p.text, 11), &Pal::text, QStringLiteral("zahlung-frage-von")),
      1);
  l->addLayout(wer);
  const bool ln = anfrage.waehrung() == Waehrung::lightning;
  marke(anfrage.waehrung().anzeigeName() + QStringLiteral(" · ") +
        h.t(ln ? QStringLiteral("payAskToLn") : QStringLiteral("payAskTo")));
  // The whole target is shown here, invoices included, because this is the last place to compare
  // it before the wallet opens.
  auto* ziel = new bausteine::HinweisKasten(h, inGruppen(anfrage.ziel()), false);
  ziel->setObjectName(QStringLiteral("zahlung-frage-ziel"));
  l->addWidget(ziel);
  marke(h.t(QStringLiteral("payAskAmount")));
  QString betrag = h.t(QStringLiteral("payAskAmountOpen"));
  if (anfrage.betragText()) {
    betrag = *anfrage.betragText();
    // The amount in sat is appended only if there is one, so other amounts stand alone.
    if (anfrage.satText()) betrag += QStringLiteral(" · ") + *anfrage.satText();
  }
  l->addWidget(zahlungsText(h, betrag, h.mono(p.text, 12, {.hoehe = 1.4, .abstand = std::nullopt, .gewicht = 600}),
                            &Pal::text, QStringLiteral("zahlung-frage-betrag")));
  if (anfrage.notiz()) {
    marke(h.t(QStringLiteral("payAskNote")));
    l->addWidget(zahlungsText(h, *anfrage.notiz(), h.schlicht(p.text, 13), &Pal::text));
  }
  l->addSpacing(12);
  l->addWidget(notiz(h, h.t(QStringLiteral("payAskInfo"))));
  const QList<std::pair<QString, QString>> knoepfe{
      {QStringLiteral("zahlung-frage-nein"), h.t(QStringLiteral("cancel"))},
      {QStringLiteral("zahlung-wallet-oeffnen"), h.t(QStringLiteral("payAskOpen"))}};
  const auto antwort =
      co_await frage(h, QStringLiteral("zahlung-frage"), h.t(QStringLiteral("payAskTitle")), inhalt, knoepfe);
  // A dismissed dialog gives no value, which also differs from the key, so it ends like "cancel".
  if (!wache || antwort != QStringLiteral("zahlung-wallet-oeffnen")) co_return;
  // Tested a second time, since the invoice can run out while the question is on the screen.
  if (abgelaufenJetzt(anfrage)) {
    h.hinweis(h.t(QStringLiteral("payExpired")));
    co_return;
  }
  const bool ok = co_await oeffneWalletApp(anfrage.bezahlLink());
  // The watch is needed again, as Home may have gone while the other program was being looked for.
  if (!ok && wache) co_await keineWallet(anfrage);
}

// True only if a program for the scheme exists and the link was opened. The scheme is the part
// before the first colon in lower case, so "BITCOIN:abc" is handled as "bitcoin". A failure on the
// way counts as false, which leads the caller to keineWallet.
QCoro::Task<bool> Zahlung::oeffneWalletApp(QString link) {
  const QString schema = link.section(u':', 0, 0).toLower();
  // Only the three payment schemes are ever asked about or opened.
  if (schema != QLatin1StringView("bitcoin") && schema != QLatin1StringView("lightning") &&
      schema != QLatin1StringView("monero"))
    co_return false;
  try {
    // Asks for a program first, so that a missing one leads to the dialog with the address instead
    // of a failed opening.
    if (!co_await d.hatZustaendigen(schema)) co_return false;
    co_return d.oeffneZahlLink(link);
  } catch (...) {
    co_return false;
  }
}

// The way out when the link couldn't be opened: the dialog names the scheme and offers the target
// for copying. The text widget goes to the card in frage, which owns it from then on.
QCoro::Task<> Zahlung::keineWallet(Zahlungsanfrage anfrage) {
  auto* text = fliesstext(h, fuelle(h.t(QStringLiteral("payNoWallet")), u"{schema}", schemaVon(anfrage.waehrung())));
  text->setObjectName(QStringLiteral("zahlung-keine-wallet"));
  UiWache<Home> wache(&h);
  const QList<std::pair<QString, QString>> knoepfe{
      {QStringLiteral("zahlung-keine-schliessen"), h.t(QStringLiteral("close"))},
      {QStringLiteral("zahlung-adresse-kopieren"), h.t(QStringLiteral("payCopyAddress"))}};
  const auto antwort = co_await frage(h, QStringLiteral("zahlung-keine-wallet-dialog"),
                                      h.t(QStringLiteral("payNoWalletTitle")), text, knoepfe);
  if (wache && antwort == QStringLiteral("zahlung-adresse-kopieren")) kopiereZiel(anfrage);
}

// --- the receipt bubble ---

QWidget* Zahlung::belegInhalt(const QString& chatId, const GNachricht& n) {
  const Pal p = h.p();
  const std::optional<Zahlungsbeleg> b = Zahlungsbeleg::lies(n.body);
  if (!b) {
    return zahlungsText(h, h.t(QStringLiteral("paySent")), h.mono(p.textDim, 11), &Pal::textDim,
                        QStringLiteral("beleg-unlesbar"));
  }
  // The receipt and the wallet have to be on the same network. Two empty values compare as equal,
  // which stands for the main network on both sides, so the wallet network has to be tested
  // separately: without a wallet the second half could still be true.
  const bool pruefbar = d.walletNetz().has_value() && b->testnetz() == d.walletTestnetz();
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("beleg-") + n.id);
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(6);
  l->addWidget(zahlungsText(h, (h.t(QStringLiteral("paySent")) + QStringLiteral(" · Bitcoin")).toUpper(),
                            h.mono(p.textDim, 10, {.hoehe = std::nullopt, .abstand = 1.2, .gewicht = 600}),
                            &Pal::textDim));
  if (b->testnetz()) l->addWidget(testnetzMarke(h, *b->testnetz()));
  l->addWidget(zahlungsText(h, b->betragText(),
                            h.doto(p.text, 22, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 700}),
                            &Pal::text, QStringLiteral("beleg-betrag-") + n.id));
  l->addWidget(zahlungsText(h, inGruppen(b->adresse()),
                            h.mono(p.text, 11.5, {.hoehe = 1.4, .abstand = std::nullopt, .gewicht = 400}), &Pal::text));
  // Only the first 16 characters are shown; the button below copies the whole id.
  l->addWidget(zahlungsText(h, QStringLiteral("txid ") + b->txid().left(16) + QStringLiteral("…"),
                            h.mono(p.textDim, 11), &Pal::textDim));
  // Results are kept in Home under the message id, so they survive a rebuild of the bubble.
  // Without an entry the receipt is shown as a mere claim.
  const auto stand = h.belegPruefung.constFind(n.id);
  if (stand != h.belegPruefung.constEnd()) {
    l->addWidget(zahlungsText(h, *stand, h.mono(p.text, 11.5, {.hoehe = 1.4, .abstand = std::nullopt, .gewicht = 500}),
                              &Pal::text, QStringLiteral("beleg-stand-") + n.id));
  } else {
    l->addWidget(zahlungsText(h, h.t(QStringLiteral("payReceiptClaim")),
                              h.mono(p.textFaint, 11, {.hoehe = 1.4, .abstand = std::nullopt, .gewicht = 400}),
                              &Pal::textFaint, QStringLiteral("beleg-stand-") + n.id));
  }
  auto* knoepfe = new QWidget;
  auto* kf = new FlussLayout(6, 0, knoepfe);
  kf->setContentsMargins(0, 0, 0, 0);
  kf->addWidget(kartenKnopf(
      h, h.t(QStringLiteral("payCopyTxid")),
      [this, txid = b->txid()] {
        QGuiApplication::clipboard()->setText(txid);
        h.hinweis(h.t(QStringLiteral("payTxidCopied")));
      },
      false, QStringLiteral("beleg-txid-") + n.id));
  // Only a receipt from the other side can be checked, and only by a wallet on its network.
  if (!n.eigen && pruefbar) {
    kf->addWidget(kartenKnopf(
        h, h.t(QStringLiteral("payReceiptCheck")),
        [this, chatId, n] { starteAufgabe("beleg pruefen", [this, chatId, n] { return pruefeBeleg(chatId, n); }); },
        false, QStringLiteral("beleg-pruefen-") + n.id));
  }
  l->addWidget(knoepfe);
  return w;
}

// Stores a "checking" text, has the view rebuilt, asks for the transaction, then replaces the text
// with the outcome and rebuilds again. A failed query ends in a text of its own, so the interim
// text is replaced in that case too.
QCoro::Task<> Zahlung::pruefeBeleg(QString chatId, GNachricht n) {
  UiWache<Home> wache(&h);
  const std::optional<Zahlungsbeleg> b = Zahlungsbeleg::lies(n.body);
  if (!b) co_return;
  h.belegPruefung.insert(n.id, h.t(QStringLiteral("payReceiptChecking")));
  h.neuBauen();
  QString status;
  try {
    const wallet::Zahlungspruefung p = co_await d.pruefeZahlung(b->txid(), b->adresse());
    // Texts, history and wallet services are used from here on, so the check stops if Home has
    // gone during the query.
    if (!wache) co_return;
    // The request the receipt answers, else the receipt itself, dates the payment.
    std::int64_t bezugMs = n.gesendetMs;
    // A receipt may name no request, or one that isn't in the history; the time of the receipt
    // then stays as the reference.
    if (b->anfrageId()) {
      for (const GNachricht& m : d.zahlungsVerlauf(chatId)) {
        if (m.id == *b->anfrageId()) {
          bezugMs = m.gesendetMs;
          break;
        }
      }
    }
    // The 7,200,000 ms are two hours of slack before the reference. For a request sent at 14:00, a
    // transaction time of 12:00 still counts, while 11:59 makes it an old payment.
    const QDateTime grenze = QDateTime::fromMSecsSinceEpoch(bezugMs - 7'200'000);
    const zahlung::BelegStand s = zahlung::belegStand(p, b->sat(), grenze);
    // This is the amount that reached the address according to the query, not the one the receipt
    // claims.
    const QString btc = wallet::btcText(p.anAdresse) + QStringLiteral(" BTC");
    status = h.t(s.key);
    if (s.zeit)
      status = fuelle(status, u"{t}", bausteine::zeitVon(s.zeit->toLocalTime(), jetztZahlung().toLocalTime()));
    // The count is present whenever payReceiptFound was chosen, since belegStand gives that key
    // only for a known count above 0.
    if (p.bestaetigungen) status = fuelle(status, u"{c}", QString::number(*p.bestaetigungen));
    status = fuelle(status, u"{b}", btc);
  } catch (const wallet::TorGesperrt&) {
    status = h.t(QStringLiteral("walletTor"));
  } catch (...) {
    status = fuelle(h.t(QStringLiteral("wpErrNetz")), u"{e}", fehlerText(h, std::current_exception()));
  }
  if (!wache) co_return;
  h.belegPruefung.insert(n.id, status);
  h.neuBauen();
}

}  // namespace kelto
