// The wallet page: opening it, the set-up, the wallet view, the words dialog and the delete.
#include "core/wallet/esplora.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/fluss_layout.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/ansicht/zugang.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/bilder/qr_bild.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/sicherheit_teile.h"
#include "oberflaeche/wallet/wallet.h"
#include "oberflaeche/wallet/wallet_teile.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kelto {

using namespace sicherheit_teile;
using namespace wallet_teile;
using wallet::BitcoinNetz;

namespace {

// The page's ground in the theme's background colour.
class WalletGrund : public bausteine::GanzeSeite {
 public:
  explicit WalletGrund(Home& h) : GanzeSeite(h), _h(h) { setObjectName(QStringLiteral("wallet-seite")); }

 protected:
  // The colour is read from the palette at each paint and not kept, so after a change of theme a
  // repaint is enough.
  void paintEvent(QPaintEvent*) override {
    QPainter m(this);
    m.fillRect(rect(), QColor::fromRgba(_h.p().bg));
  }

 private:
  Home& _h;
};

// Parks a kept field's box on the page, hidden, while the body it was in goes away.
void parkeWalletFeld(QWidget* feld, QWidget* seite) {
  // Without a field or without a page there is nothing to park, so both cases end here.
  if (!feld || !seite) return;
  // The field moves together with the box around it, which is its parent widget, so typed text and
  // cursor survive. It has to happen before the old body is deleted, because a Qt parent deletes
  // its children with it.
  QWidget* kasten = feld->parentWidget();
  kasten->hide();
  kasten->setParent(seite);
}

// Why the wallet asks no server (Tor is on) stands alone; another failure is the server's.
QString walletFehlerText(const Home& h, const std::exception_ptr& fehler) {
  // An exception_ptr does not reveal its type, so it is thrown again and sorted by the catch
  // clauses. The pointer must not be null, since rethrowing a null one is undefined; ansicht()
  // calls this only after testing it.
  try {
    std::rethrow_exception(fehler);
  } catch (const wallet::TorGesperrt&) {
    return fehlerText(h, fehler);
  } catch (...) {
    // The failure's own text replaces the {e} in the general network sentence. The Tor text above
    // is returned without that frame.
    return fuelle(h.t(QStringLiteral("wpErrNetz")), u"{e}", fehlerText(h, fehler));
  }
}

TextAnsicht* walletFehlerZeile(Home& h, const QString& text, const QString& name) {
  auto* t = sicherheit_teile::text(
      h, text, h.mono(h.p().accentText, 11.5, {.hoehe = 1.4, .abstand = std::nullopt, .gewicht = 500}),
      &Pal::accentText);
  t->setObjectName(name);
  return t;
}

}  // namespace

// Home is the Qt parent, so this object dies with it, and the object name is what walletVon
// searches for. A rebuild of Home replaces the contents only while a page is open.
WalletSeite::WalletSeite(Home& home, WalletDienste& dienste) : QObject(&home), h(home), d(dienste) {
  setObjectName(QStringLiteral("wallet"));
  connect(&h, &Home::gebaut, this, [this] {
    if (_seite) baueInhalt();
  });
}

// Only direct children of Home are searched, and the result is null when registriereWallet has not
// run for this Home.
WalletSeite* walletVon(Home& home) {
  return home.findChild<WalletSeite*>(QStringLiteral("wallet"), Qt::FindDirectChildrenOnly);
}

// Home owns the new object as its parent. The services are kept by reference, so they must outlive
// it.
void registriereWallet(Home& home, WalletDienste& dienste) { new WalletSeite(home, dienste); }

// Loading starts as a task of its own and the page is built without waiting for it. If the page is
// already open, only the loading is started again and what the user has typed stays as it is.
void WalletSeite::oeffneWallet() {
  starteAufgabe("wallet laden", [this, wache = UiWache<WalletSeite>(this)]() -> QCoro::Task<> {
    co_await d.ladeWallet();
    // A refresh follows only when a wallet is open and has no state yet; a state that is already
    // there is kept. The guard comes first because this object may have gone during the wait.
    if (wache && d.walletNetz() && !d.walletStand()) co_await d.aktualisiereWallet();
  });
  if (_seite) return;
  // A fresh page starts its set-up anew.
  netz = BitcoinNetz::signet;
  mainnetOk = false;
  einrichtFehler.reset();
  alles = false;
  sendeFehler.reset();

  // The page stays in a local variable until its fields exist. baueInhalt() returns at once
  // without _seite and _rumpf, so both must be set before it is called below.
  auto* seite = new WalletGrund(h);
  auto* l = new QVBoxLayout(seite->inhalt());
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  auto* leiste = new QHBoxLayout;
  leiste->setContentsMargins(8, 8, 16, 4);
  leiste->addWidget(new bausteine::SymbolKnopf(h, [this] { h.routen().nimmOben(false); }));
  auto* titel =
      text(h, h.t(QStringLiteral("wallet")),
           h.doto(h.p().text, 18, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 700}), &Pal::text);
  titel->setObjectName(QStringLiteral("wallet-titel"));
  leiste->addWidget(titel, 1, Qt::AlignVCenter);
  l->addLayout(leiste);
  auto* rolle = new QScrollArea;
  rolle->setFrameShape(QFrame::NoFrame);
  rolle->setWidgetResizable(true);
  rolle->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  rolle->setAutoFillBackground(false);
  // Neither the scroll area nor its viewport paints a ground, so the colour painted by WalletGrund
  // shows through.
  rolle->viewport()->setAutoFillBackground(false);
  auto* traeger = new QWidget;
  traeger->setAutoFillBackground(false);
  _rumpf = new QVBoxLayout(traeger);
  _rumpf->setContentsMargins(0, 0, 0, 0);
  rolle->setWidget(traeger);
  l->addWidget(rolle, 1);

  // The four fields are made once per page and not once per body. Each rebuild takes them out of
  // the old body and places them in the new one if it has a use for them, which is why typed text
  // outlasts a rebuild.
  _server = zeilenFeld(h, QString(), QStringLiteral("wallet-server"));
  // This reads the chosen network, so that must already be back at its start value.
  _server->setText(wallet::netz::esploraStandard(netz));
  _server->setAccessibleName(h.t(QStringLiteral("walletServer")));
  _woerter = textFeld(h, h.t(QStringLiteral("walletRestoreHint")), QStringLiteral("wallet-einspielen-woerter"), 2, 3);
  _ziel = zeilenFeld(h, QString(), QStringLiteral("wallet-senden-ziel"));
  _ziel->setAccessibleName(h.t(QStringLiteral("walletSendTo")));
  _betrag = zeilenFeld(h, h.t(QStringLiteral("wpAmount")), QStringLiteral("wallet-senden-betrag"));
  // The hint only asks an on-screen keyboard for digits and does not restrict the input. Whether
  // the text is an amount is decided by satAusBtc when the payment is prepared.
  _betrag->setInputMethodHints(_betrag->inputMethodHints() | Qt::ImhFormattedNumbersOnly);
  // A field without a place in the coming body stays parked here: the send fields during the
  // set-up, the server and words fields in the wallet view.
  for (QWidget* f : {static_cast<QWidget*>(_server), static_cast<QWidget*>(_woerter), static_cast<QWidget*>(_ziel),
                     static_cast<QWidget*>(_betrag)})
    parkeWalletFeld(f, seite);
  _seite = seite;
  baueInhalt();
  // The page is pushed only after its body is built, so it is complete when it appears.
  h.routen().schiebe(seite);
}

// Every change of state that the page shows ends in this call: the body is thrown away and built
// anew from the members and the services. It may be called without an open page and then does
// nothing.
void WalletSeite::baueInhalt() {
  if (!_seite || !_rumpf) return;
  // Made before the fields are parked and destroyed only after the new body is shown, so it spans
  // the whole exchange.
  const FokusHalter fokus;
  // The fields have to leave the old body before it is scheduled for deletion, or they would be
  // deleted with it.
  for (QWidget* f : {static_cast<QWidget*>(_server), static_cast<QWidget*>(_woerter), static_cast<QWidget*>(_ziel),
                     static_cast<QWidget*>(_betrag)})
    parkeWalletFeld(f, _seite);
  if (_inhalt) {
    _inhalt->hide();
    // The call often comes from a control inside this very body, such as a tick, so the body must
    // not be deleted while that control's handler still runs. It is hidden at once because the
    // deletion waits for the event loop.
    _inhalt->deleteLater();
  }
  // An open wallet decides between the two bodies, and ansicht() relies on this test when it reads
  // the network.
  _inhalt = d.walletNetz() ? ansicht() : einrichtung();
  _rumpf->addWidget(_inhalt);
  // Shown at once, not on the next turn of the loop, so the page never shows a gap.
  _inhalt->show();
}

// --- set-up ---

QWidget* WalletSeite::einrichtung() {
  QVBoxLayout* l = nullptr;
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("wallet-einrichtung"));
  l = new QVBoxLayout(w);
  l->setContentsMargins(24, 12, 24, 24);
  l->setSpacing(0);
  l->addWidget(fliesstext(h, h.t(QStringLiteral("walletIntro"))));
  l->addSpacing(20);
  l->addWidget(bausteine::label6(h, h.t(QStringLiteral("walletNet"))));
  l->addSpacing(8);
  auto* chips = new QWidget;
  zugang::alsWahlGruppe(chips);
  auto* fluss = new FlussLayout(6, 6, chips);
  fluss->setContentsMargins(0, 0, 0, 0);
  // The selection is asked through a callback that compares with the member, so the chip keeps no
  // copy of it. The object name uses the network's code for all four, while the main network's
  // label is written out.
  for (BitcoinNetz n : {BitcoinNetz::signet, BitcoinNetz::testnet, BitcoinNetz::regtest, BitcoinNetz::mainnet}) {
    const QString code = wallet::netz::code(n);
    fluss->addWidget(chip(
        h, n == BitcoinNetz::mainnet ? QStringLiteral("Mainnet") : code, [this, n] { return netz == n; },
        [this, n] { waehleNetz(n); }, QStringLiteral("wallet-wahl-") + code));
  }
  l->addWidget(chips);
  // The tick exists only for the main network; choosing another network removes it with the next
  // rebuild.
  if (netz == BitcoinNetz::mainnet) {
    l->addSpacing(10);
    l->addWidget(haken(
        h, h.t(QStringLiteral("walletMainnetOk")), [this] { return mainnetOk; },
        [this] {
          // The rebuild is needed because the two buttons below get their action from this flag
          // when they are built.
          mainnetOk = !mainnetOk;
          baueInhalt();
        },
        QStringLiteral("wallet-mainnet-ok")));
  }
  l->addSpacing(16);
  l->addWidget(bausteine::label6(h, h.t(QStringLiteral("walletServer"))));
  l->addSpacing(6);
  l->addWidget(kastenVon(_server));
  // Signet is free at once, the main network only after the tick, and no network while a wallet is
  // being created or restored. Both buttons depend on it and get an empty function when it is
  // false.
  const bool frei = (netz != BitcoinNetz::mainnet || mainnetOk) && !entsteht;
  l->addSpacing(16);
  l->addWidget(knopfBreite(hauptKnopf(
      h, h.t(QStringLiteral("walletCreate")),
      frei ? std::function<void()>([this] { starteAufgabe("wallet anlegen", [this] { return lege(); }); }) : nullptr,
      "wallet-anlegen")));
  l->addSpacing(24);
  l->addWidget(kastenVon(_woerter));
  // This one place shows the refusal of a restore and the refusal of the server address, the
  // latter also when it came from creating a wallet. The member holds a text key, not the text.
  if (einrichtFehler) {
    l->addSpacing(8);
    l->addWidget(walletFehlerZeile(h, h.t(*einrichtFehler), QStringLiteral("wallet-fehler")));
  }
  l->addSpacing(12);
  l->addWidget(knopfBreite(umrissKnopf(
      h, h.t(QStringLiteral("walletRestore")),
      frei ? std::function<void()>([this] { starteAufgabe("wallet einspielen", [this] { return spieleEin(); }); })
           : nullptr,
      "wallet-einspielen")));
  l->addStretch(1);
  return w;
}

// A new choice withdraws the consent given for the main network, so going back to it asks again.
// The server text is replaced by the default of the chosen network, even where the user had typed
// another one.
void WalletSeite::waehleNetz(BitcoinNetz n) {
  netz = n;
  mainnetOk = false;
  if (_server) _server->setText(wallet::netz::esploraStandard(n));
  baueInhalt();
}

// Returns the trimmed address, or none after storing the error key and rebuilding the page so that
// the error is visible. Callers need only stop on none. A missing field counts as an empty address
// and goes through the same check.
std::optional<QString> WalletSeite::serverOderFehler() {
  const QString server = _server ? _server->text().trimmed() : QString();
  if (wallet::esplora::esploraUrlTaugt(server)) return server;
  einrichtFehler = QStringLiteral("walletServerHttps");
  baueInhalt();
  return std::nullopt;
}

// Runs a creation or a restore with the buttons out of action. The flag is set and the page
// rebuilt before the wait, and both are done again in reverse at the end.
template <typename T>
QCoro::Task<T> WalletSeite::einzeln(QCoro::Task<T> aufgabe) {
  UiWache<WalletSeite> wache(this);
  entsteht = true;
  baueInhalt();
  // A destructor does the reset so that it also happens when the task throws; otherwise the
  // buttons would stay without action. It runs before the caller continues, so lege() and
  // spieleEin() already find the flag cleared. It is declared after the guard it refers to and is
  // therefore destroyed before it.
  struct Ende {
    UiWache<WalletSeite>& w;
    ~Ende() {
      if (!w) return;
      w->entsteht = false;
      w->baueInhalt();
    }
  } ende{wache};
  co_return co_await std::move(aufgabe);
}

QCoro::Task<> WalletSeite::lege() {
  UiWache<WalletSeite> wache(this);
  const std::optional<QString> server = serverOderFehler();
  // The second test catches a call that was started before the rebuild took the action from the
  // button.
  if (!server || entsteht) co_return;
  einrichtFehler.reset();
  const QStringList woerter = co_await einzeln(d.legeWalletAn(netz, *server));
  // If the page was closed meanwhile, the words are not shown. They can still be shown later from
  // the wallet view.
  if (!wache || !_seite) co_return;
  co_await zeigeWalletWoerter(woerter);
  if (!wache) co_return;
  // The refresh starts only after the words dialog has ended, and as a separate task, so this one
  // can finish.
  starteAufgabe("wallet aktualisieren", [this] { return d.aktualisiereWallet(); });
}

QCoro::Task<> WalletSeite::spieleEin() {
  UiWache<WalletSeite> wache(this);
  const std::optional<QString> server = serverOderFehler();
  if (!server) co_return;
  // The typed words leave the screen whatever the outcome.
  if (entsteht) co_return;
  const QString woerter = _woerter ? _woerter->toPlainText() : QString();
  // The field is emptied before the wait begins; the service works on the text copied above.
  if (_woerter) _woerter->clear();
  const std::optional<QString> ergebnis = co_await einzeln(d.spieleWalletEin(woerter, netz, *server));
  if (!wache) co_return;
  // None means success and also removes an earlier refusal. A key means a refusal, and the rebuild
  // below shows it under the words field.
  einrichtFehler = ergebnis;
  baueInhalt();
  if (!ergebnis) starteAufgabe("wallet aktualisieren", [this] { return d.aktualisiereWallet(); });
}

// Used for the new wallet's words and for showing them again. The guard watches Home and not this
// object, because the count of shown secrets is reached through Home.
QCoro::Task<> WalletSeite::zeigeWalletWoerter(QStringList woerter) {
  UiWache<Home> wache(&h);
  // Raised before the first word is put into a widget. The object below lowers it again, also on
  // the early return for a closed page.
  h.st().geheimnisSichtbar(true);
  // Whatever happens to the dialog, the count of shown secrets goes down again.
  struct Ende {
    UiWache<Home>& w;
    ~Ende() {
      if (w) w->st().geheimnisSichtbar(false);
    }
  } ende{wache};
  if (!_seite) co_return;
  auto* inhalt = new QWidget;
  auto* l = new QVBoxLayout(inhalt);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(12);
  l->addWidget(fliesstext(h, h.t(QStringLiteral("walletWordsText"))));
  auto* feld = new QWidget;
  feld->setObjectName(QStringLiteral("wallet-woerter-liste"));
  auto* fluss = new FlussLayout(6, 6, feld);
  fluss->setContentsMargins(0, 0, 0, 0);
  // The index starts at 0 and the numbering at 1, so the first word is shown as \"1. \" and the
  // word, in a box named wallet-wort-1.
  for (qsizetype i = 0; i < woerter.size(); ++i) {
    const QString wort = QString::number(i + 1) + QStringLiteral(". ") + woerter[i];
    auto* kasten = new bausteine::HinweisKasten(h, wort, false);
    kasten->setObjectName(QStringLiteral("wallet-wort-") + QString::number(i + 1));
    fluss->addWidget(kasten);
  }
  l->addWidget(feld);
  // The list is no longer needed once the boxes exist. Each box was given a newly built string, so
  // emptying the list does not change what the dialog shows.
  woerter.fill(QString());
  const QList<std::pair<QString, QString>> knoepfe{
      {QStringLiteral("wallet-woerter-fertig"), h.t(QStringLiteral("walletWordsDone"))}};
  // Waiting here keeps the count of shown secrets raised for as long as the dialog is open.
  co_await frage(h, QStringLiteral("wallet-woerter"), h.t(QStringLiteral("walletWordsTitle")), inhalt, knoepfe, false);
}

// --- wallet view ---

QWidget* WalletSeite::ansicht() {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("wallet-ansicht"));
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(24, 12, 24, 24);
  l->setSpacing(0);
  // One copy serves the whole view, so balance, address and history belong to the same refresh.
  const std::optional<wallet::WalletStand> stand = d.walletStand();
  const Pal p = h.p();

  auto* kopf = new QHBoxLayout;
  // The network is read without a test, so this method may run only while a wallet is open;
  // baueInhalt() sees to that.
  kopf->addWidget(netzMarke(h, *d.walletNetz()), 1);
  // During a refresh the button changes its label and gets an empty function, so it cannot start a
  // second one.
  const bool laedt = d.walletLaedt();
  kopf->addWidget(textKnopf(
      h, h.t(laedt ? QStringLiteral("walletLoading") : QStringLiteral("walletRefresh")),
      laedt ? std::function<void()>()
            : [this] { starteAufgabe("wallet aktualisieren", [this] { return d.aktualisiereWallet(); }); },
      QStringLiteral("wallet-aktualisieren")));
  l->addLayout(kopf);
  l->addSpacing(18);
  l->addWidget(bausteine::label6(h, h.t(QStringLiteral("walletBalance"))));
  l->addSpacing(6);
  // Before the first refresh the balance is unknown and shown as dots, not as zero.
  auto* guthaben =
      text(h, stand ? wallet::btcText(stand->bestaetigt) + QStringLiteral(" BTC") : QStringLiteral("…"),
           h.doto(p.text, 30, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 700}), &Pal::text);
  guthaben->setObjectName(QStringLiteral("wallet-guthaben"));
  l->addWidget(guthaben);
  if (stand && stand->unbestaetigt != 0) {
    auto* offen = notiz(h, QStringLiteral("+ ") + wallet::btcText(stand->unbestaetigt) + QStringLiteral(" BTC ") +
                               h.t(QStringLiteral("walletPending")));
    offen->setObjectName(QStringLiteral("wallet-unbestaetigt"));
    l->addSpacing(4);
    l->addWidget(offen);
  }
  // A failure stands beside the last known state and does not replace it, so the balance stays
  // readable after a failed refresh.
  if (const std::exception_ptr fehler = d.walletFehler()) {
    l->addSpacing(10);
    l->addWidget(walletFehlerZeile(h, walletFehlerText(h, fehler), QStringLiteral("wallet-fehlerzeile")));
  }
  // Receiving, sending and the history need a state. The buttons for the words and the delete come
  // after this block, so they are there even when no refresh has succeeded.
  if (stand) {
    l->addSpacing(22);
    l->addWidget(bausteine::label6(h, h.t(QStringLiteral("walletReceive"))));
    l->addSpacing(8);
    auto* zeile = new QHBoxLayout;
    zeile->setSpacing(14);
    // The code carries the bitcoin: scheme so that a scanning wallet recognises it as a payment
    // target. The text beside it shows the bare address.
    auto* qrKasten = weisserQr(QStringLiteral("bitcoin:") + stand->empfangsAdresse, 150, QStringLiteral("wallet-qr"));
    zeile->addWidget(qrKasten, 0, Qt::AlignTop);
    auto* rechts = new QVBoxLayout;
    auto* adresse = text(h, inGruppen(stand->empfangsAdresse),
                         h.mono(p.text, 12.5, {.hoehe = 1.5, .abstand = std::nullopt, .gewicht = 500}), &Pal::text);
    adresse->setObjectName(QStringLiteral("wallet-empfangsadresse"));
    rechts->addWidget(adresse);
    auto* kopieren = new QHBoxLayout;
    kopieren->addWidget(textKnopf(
        h, h.t(QStringLiteral("payCopy")),
        [this, a = stand->empfangsAdresse] {
          QGuiApplication::clipboard()->setText(a);
          h.hinweis(h.t(QStringLiteral("payCopied")));
        },
        QStringLiteral("wallet-adresse-kopieren")));
    kopieren->addStretch(1);
    rechts->addLayout(kopieren);
    rechts->addStretch(1);
    zeile->addLayout(rechts, 1);
    l->addLayout(zeile);
    l->addSpacing(22);
    l->addWidget(sendeTeil());
    l->addSpacing(22);
    l->addWidget(bausteine::label6(h, h.t(QStringLiteral("walletHistory"))));
    l->addSpacing(6);
    if (stand->buchungen.empty()) {
      auto* leer = notiz(h, h.t(QStringLiteral("walletNoHistory")));
      leer->setObjectName(QStringLiteral("wallet-kein-verlauf"));
      l->addWidget(leer);
    }
    const QDateTime jetzt = QDateTime::fromMSecsSinceEpoch(uhr::jetztMs());
    // At most 30 entries are shown: 45 give 30 rows, 12 give 12. An empty history gives none, and
    // the notice above stands alone.
    const std::size_t zeilen = std::min<std::size_t>(stand->buchungen.size(), 30);
    for (std::size_t i = 0; i < zeilen; ++i) {
      const wallet::WalletBuchung& b = stand->buchungen[i];
      auto* z = new QWidget;
      z->setObjectName(QStringLiteral("wallet-zeile"));
      auto* zl = new QHBoxLayout(z);
      zl->setContentsMargins(0, 5, 0, 5);
      // Three cases: confirmed with a time gives the local time, confirmed without one gives an
      // empty text, and unconfirmed gives its label.
      const QString wann = b.bestaetigt ? (b.zeit ? bausteine::zeitVon(b.zeit->toLocalTime(), jetzt) : QString())
                                        : h.t(QStringLiteral("walletUnconfirmed"));
      zl->addWidget(text(h, b.txid.left(10) + QStringLiteral("…  ") + wann, h.mono(p.textDim, 11.5), &Pal::textDim), 1);
      // A net amount of zero counts as incoming. A plus is added only here; a negative amount is
      // passed to btcText as it is.
      const bool herein = b.netto >= 0;
      auto* betrag =
          text(h, (herein ? QStringLiteral("+") : QString()) + wallet::btcText(b.netto) + QStringLiteral(" BTC"),
               h.mono(herein ? p.accentText : p.text, 11.5,
                      {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 600}),
               herein ? &Pal::accentText : &Pal::text);
      betrag->setObjectName(QStringLiteral("wallet-zeile-betrag"));
      zl->addWidget(betrag);
      l->addWidget(z);
    }
  }
  l->addSpacing(24);
  l->addWidget(knopfBreite(umrissKnopf(
      h, h.t(QStringLiteral("walletShowWords")),
      [this] { starteAufgabe("wallet woerter", [this] { return zeigeWoerter(); }); }, "wallet-woerter-zeigen")));
  l->addSpacing(10);
  l->addWidget(knopfBreite(umrissKnopf(
      h, h.t(QStringLiteral("walletDelete")),
      [this] { starteAufgabe("wallet loeschen", [this] { return loesche(); }); }, "wallet-loeschen")));
  l->addStretch(1);
  return w;
}

QCoro::Task<> WalletSeite::zeigeWoerter() {
  UiWache<WalletSeite> wache(this);
  auto* s = h.findChild<Sicherheit*>(QStringLiteral("sicherheit"), Qt::FindDirectChildrenOnly);
  // Without the lock screens there is no way to confirm, so nothing is shown.
  if (!s) co_return;
  // The words are read from the services only after this confirmation has succeeded. The page may
  // be closed during the wait, so it is tested again afterwards.
  const bool ok = co_await s->frischBestaetigt();
  if (!wache || !ok || !_seite) co_return;
  co_await zeigeWalletWoerter(d.walletWoerter());
}

QCoro::Task<> WalletSeite::loesche() {
  UiWache<WalletSeite> wache(this);
  const QList<std::pair<QString, QString>> knoepfe{
      {QStringLiteral("wallet-loeschen-nein"), h.t(QStringLiteral("cancel"))},
      {QStringLiteral("wallet-loeschen-ja"), h.t(QStringLiteral("walletDelete"))}};
  const auto antwort = co_await frage(h, QStringLiteral("wallet-loeschen-frage"), h.t(QStringLiteral("walletDelete")),
                                      fliesstext(h, h.t(QStringLiteral("walletDeleteAsk"))), knoepfe);
  // The answer is the name of the pressed button. Only the name of the delete button goes on, so
  // cancelling and leaving the dialog in another way both keep the wallet.
  if (!wache || antwort != QStringLiteral("wallet-loeschen-ja")) co_return;
  co_await d.loescheWallet();
}

}  // namespace kelto
