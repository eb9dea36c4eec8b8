// Sending from the wallet: the send section, the confirm sheet and paying a chat's request.
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/fluss_layout.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/sicherheit_teile.h"
#include "oberflaeche/wallet/wallet.h"
#include "oberflaeche/wallet/wallet_teile.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include <map>
#include <memory>
#include <variant>

namespace kelto {

using namespace sicherheit_teile;
using namespace wallet_teile;

namespace wallet_seite {
// One decimal below 10, whole numbers from there on: 1.5 stays \"1.5\" and 12.6 becomes \"13\".
// The limit looks at the value before rounding, so 9.96 gives \"10.0\".
QString rateText(double rate) { return rate < 10 ? QString::number(rate, 'f', 1) : QString::number(qRound64(rate)); }
}  // namespace wallet_seite

namespace {

// One rate's build: the payment, or the text that says why there is none.
using SendeBau = std::variant<wallet::GebauteZahlung, QString>;

// Shared by the sheet and the coroutine that waits for it. The sheet may be gone when the
// coroutine continues, so the chosen rate, the builds and the decision live here and not in the
// widget.
struct Rueckfrage {
  wallet::Gebuehren stufen;
  double gewaehlt = 0;
  // The key is the exact rate. That works because the rates looked up are copies of the three
  // levels and are never calculated anew; two equal levels share one build.
  std::map<double, SendeBau> gebaut;
  // Stays false unless the send button was pressed, so closing the sheet in another way counts as
  // a refusal.
  bool senden = false;
};

// Turns each failed build into a text the card can show. No exception gets out, which matters
// because the first build runs inside the card's constructor.
SendeBau baueFuer(Home& h, WalletDienste& d, std::optional<std::int64_t> betrag, const QString& ziel, double rate) {
  try {
    return d.baue(betrag, ziel, rate);
  } catch (const wallet::BauFehlerException& e) {
    // Keeps what follows the first dot, so a name such as \"A.b\" gives \"b\" and the text key
    // wpErr_b. A name without a dot would give an empty part.
    const QString name = wallet::toString(e.fehler()).section(u'.', 1);
    return h.t(QStringLiteral("wpErr_") + name);
  } catch (const ArgumentError&) {
    return h.t(QStringLiteral("walletAddrBad"));
  } catch (...) {
    // No refreshed state, a signature that does not check: nothing the user can act on
    // beyond refreshing and trying again.
    return h.t(QStringLiteral("wpErrBau"));
  }
}

QWidget* wertZeile(Home& h, const QString& label, const QString& wert, const QString& name) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 3, 0, 3);
  l->addWidget(text(h, label, h.mono(h.p().textDim, 11.5), &Pal::textDim), 1);
  auto* t = text(h, wert, h.mono(h.p().text, 12, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 600}),
                 &Pal::text);
  // Rows that nobody needs to find may pass an empty name.
  if (!name.isEmpty()) t->setObjectName(name);
  l->addWidget(t);
  return w;
}

// The confirm sheet's card; rebuilt when a chip is chosen.
class SendeBlatt : public bausteine::BlattKarte {
 public:
  // The chosen rate must be set in the shared record before this runs, because the last step
  // builds the card for it.
  SendeBlatt(Home& h, WalletDienste& d, std::shared_ptr<Rueckfrage> r, std::optional<std::int64_t> betrag, QString ziel,
             std::optional<QString> chatId, std::optional<QString> von)
      : BlattKarte(h),
        _h(h),
        _d(d),
        _r(std::move(r)),
        _betrag(betrag),
        _ziel(std::move(ziel)),
        _chat(std::move(chatId)),
        _von(std::move(von)) {
    setObjectName(QStringLiteral("wallet-rueckfrage"));
    setMaximumWidth(560);
    // The body fills the card, so wrapped lines get the height they need.
    inhalt()->setAlignment(Qt::Alignment());
    baue();
  }

  // Draws the card for the chosen rate. Run once by the constructor and again after each choice of
  // a chip; the whole content is replaced, not changed in place.
  void baue() {
    if (_teil) {
      _teil->hide();
      _teil->deleteLater();
    }
    // The build of a rate runs when the rate is first shown.
    if (!_r->gebaut.contains(_r->gewaehlt))
      _r->gebaut.emplace(_r->gewaehlt, baueFuer(_h, _d, _betrag, _ziel, _r->gewaehlt));
    const SendeBau& bau = _r->gebaut.at(_r->gewaehlt);
    // Null when the build failed. The amounts and the action of the send button depend on it.
    const auto* zahlung = std::get_if<wallet::GebauteZahlung>(&bau);

    _teil = new QWidget;
    auto* l = new QVBoxLayout(_teil);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    l->addWidget(text(_h, _h.t(QStringLiteral("wpTitle")),
                      _h.doto(_h.p().text, 18, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 700}),
                      &Pal::text));
    l->addSpacing(10);
    // The mark is left out when no wallet is open, since the sheet can outlast the wallet it was
    // opened for.
    if (const auto netz = _d.walletNetz()) l->addWidget(netzMarke(_h, *netz));
    if (_von) {
      l->addSpacing(10);
      auto* von = notiz(_h, _h.t(QStringLiteral("payAskFrom")) + QStringLiteral(": ") + _d.adresseFormatiert(*_von));
      von->setObjectName(QStringLiteral("wallet-frage-von"));
      l->addWidget(von);
    }
    l->addSpacing(10);
    auto* ziel = new bausteine::HinweisKasten(_h, inGruppen(_ziel), false);
    ziel->setObjectName(QStringLiteral("wallet-frage-ziel"));
    l->addWidget(ziel);
    l->addSpacing(12);
    // The three levels share a row where they fit whole; longer labels (German) wrap the last
    // onto a second row rather than squeeze a label past its outline.
    auto* chipReihe = new QWidget;
    auto* chips = new FlussLayout(6, 6, chipReihe);
    const std::pair<const char*, double> stufen[] = {
        {"wpSlow", _r->stufen.langsam}, {"wpNormal", _r->stufen.normal}, {"wpFast", _r->stufen.schnell}};
    for (const auto& [key, rate] : stufen) {
      const QString label =
          _h.t(QString::fromLatin1(key)) + u' ' + wallet_seite::rateText(rate) + QStringLiteral(" sat/vB");
      // Comparing doubles for equality is right here, as both values are copies of the same level.
      // The callback holds its own share of the record and does not need the card.
      chips->addWidget(chip(
          _h, label, [r = _r, rate] { return r->gewaehlt == rate; },
          [this, rate] {
            _r->gewaehlt = rate;
            // The pressed chip belongs to the content that is about to be replaced, so the rebuild
            // waits until its handler has returned. With the card as context, the call is dropped
            // if the card is destroyed first.
            QTimer::singleShot(0, this, [this] { baue(); });
          },
          QStringLiteral("wallet-stufe-") + QString::fromLatin1(key)));
    }
    l->addWidget(chipReihe);
    l->addSpacing(12);
    if (zahlung) {
      // The amount comes from the built payment and not from the request, since sending everything
      // leaves the requested amount empty.
      l->addWidget(wertZeile(_h, _h.t(QStringLiteral("payAskAmount")),
                             wallet::btcText(zahlung->betrag) + QStringLiteral(" BTC"),
                             QStringLiteral("wallet-frage-betrag")));
      l->addWidget(wertZeile(_h, _h.t(QStringLiteral("wpFee")),
                             wallet::btcText(zahlung->gebuehr) + QStringLiteral(" BTC (") +
                                 QString::number(zahlung->vbytes) + QStringLiteral(" vB)"),
                             QStringLiteral("wallet-frage-gebuehr")));
      // What leaves the wallet in total: 100000 sat and a fee of 1400 sat are shown as the sum of
      // 101400 sat, written in BTC.
      l->addWidget(wertZeile(_h, _h.t(QStringLiteral("wpTotal")),
                             wallet::btcText(zahlung->betrag + zahlung->gebuehr) + QStringLiteral(" BTC"),
                             QStringLiteral("wallet-frage-gesamt")));
    } else {
      // Only this rate has failed. The chips above stay usable, so another level can be chosen.
      auto* f = text(_h, std::get<QString>(bau),
                     _h.mono(_h.p().accentText, 11.5, {.hoehe = 1.4, .abstand = std::nullopt, .gewicht = 500}),
                     &Pal::accentText);
      f->setObjectName(QStringLiteral("wallet-frage-fehler"));
      l->addWidget(f);
    }
    // The note appears only when the payment belongs to a chat; a payment from the wallet page has
    // none.
    if (_chat) {
      l->addSpacing(10);
      auto* beleg = notiz(_h, _h.t(QStringLiteral("wpReceipt")));
      beleg->setObjectName(QStringLiteral("wallet-frage-beleg"));
      l->addWidget(beleg);
    }
    l->addSpacing(10);
    l->addWidget(notiz(_h, _h.t(QStringLiteral("wpInfo"))));
    l->addSpacing(16);
    auto* knoepfe = new QHBoxLayout;
    knoepfe->setSpacing(8);
    auto* nein = umrissKnopf(
        _h, _h.t(QStringLiteral("cancel")), [this] { _h.routen().nimmOben(false); }, "wallet-abbrechen");
    knoepfe->addWidget(nein, 1);
    // Stays empty when the rate has no payment, so the button has nothing to start.
    std::function<void()> senden;
    if (zahlung) {
      senden = [this] {
        // The decision has to be recorded before the sheet is closed, because closing it lets
        // walletRueckfrage continue, and that reads this flag.
        _r->senden = true;
        _h.routen().nimmOben(true);
      };
    }
    knoepfe->addWidget(hauptKnopf(_h, _h.t(QStringLiteral("wpSend")), senden, "wallet-jetzt-senden"), 1);
    l->addLayout(knoepfe);
    inhalt()->addWidget(_teil);
    _teil->show();
  }

 private:
  Home& _h;
  WalletDienste& _d;
  std::shared_ptr<Rueckfrage> _r;
  std::optional<std::int64_t> _betrag;
  QString _ziel;
  std::optional<QString> _chat;
  std::optional<QString> _von;
  // Becomes null by itself when the widget is deleted; it is also null on the first build, when
  // there is nothing to replace.
  QPointer<QWidget> _teil;
};

}  // namespace

// Builds the send section around the two kept fields, which baueInhalt() has parked shortly
// before. Their text is left alone; placeholder and enabled state are set anew each time.
QWidget* WalletSeite::sendeTeil() {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("wallet-senden"));
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  l->addWidget(bausteine::label6(h, h.t(QStringLiteral("walletSendTo"))));
  l->addSpacing(6);
  // Without an open wallet the main network's placeholder is used.
  const wallet::BitcoinNetz offen = d.walletNetz().value_or(wallet::BitcoinNetz::mainnet);
  // The digit 1 separates the network prefix from the rest of the address, so a prefix of tb gives
  // \"tb1…\".
  _ziel->setPlaceholderText(offen == wallet::BitcoinNetz::mainnet
                                ? QStringLiteral("bc1…")
                                : wallet::netz::praefix(offen) + QStringLiteral("1…"));
  l->addWidget(kastenVon(_ziel));
  l->addSpacing(8);
  auto* zeile = new QHBoxLayout;
  zeile->setSpacing(10);
  // The field outlives the body, so its state has to be set in both directions. A typed amount
  // stays in it while everything is to be sent and counts again once the tick is removed.
  _betrag->setEnabled(!alles);
  zeile->addWidget(kastenVon(_betrag), 1);
  zeile->addWidget(haken(
      h, h.t(QStringLiteral("walletSendAll")), [this] { return alles; },
      [this] {
        alles = !alles;
        // The rebuild carries the changed flag over to the amount field.
        baueInhalt();
      },
      QStringLiteral("wallet-senden-alles")));
  l->addLayout(zeile);
  if (sendeFehler) {
    l->addSpacing(6);
    auto* f =
        text(h, h.t(*sendeFehler),
             h.mono(h.p().accentText, 11.5, {.hoehe = 1.4, .abstand = std::nullopt, .gewicht = 500}), &Pal::accentText);
    f->setObjectName(QStringLiteral("wallet-senden-fehler"));
    l->addWidget(f);
  }
  l->addSpacing(10);
  l->addWidget(knopfBreite(umrissKnopf(
      h, h.t(QStringLiteral("walletPrepare")),
      [this] { starteAufgabe("zahlung vorbereiten", [this] { return bereite(); }); }, "wallet-vorbereiten")));
  return w;
}

QCoro::Task<> WalletSeite::bereite() {
  UiWache<WalletSeite> wache(this);
  const std::optional<wallet::BitcoinNetz> offen = d.walletNetz();
  if (!offen || !_ziel || !_betrag) co_return;
  const QString ziel = _ziel->text().trimmed();
  // The address is checked against the open wallet's network, so one that belongs to another
  // network is refused here, before any server is asked.
  if (!wallet::adresse::skriptFuer(ziel, *offen)) {
    sendeFehler = QStringLiteral("walletAddrBad");
    baueInhalt();
    co_return;
  }
  // None means that everything is to be sent. An unreadable amount must therefore stop below and
  // never be passed on as none.
  std::optional<std::int64_t> betrag;
  if (!alles) {
    betrag = wallet::satAusBtc(_betrag->text());
    if (!betrag) {
      sendeFehler = QStringLiteral("payErr_betrag");
      baueInhalt();
      co_return;
    }
  }
  // An earlier error disappears before the sheet opens.
  sendeFehler.reset();
  baueInhalt();
  const std::optional<QString> txid = co_await walletRueckfrage(betrag, ziel);
  // After a refusal or a failure there is no txid, and the fields keep their text for another try.
  if (!wache || !txid) co_return;
  // The txid also comes back when the outcome is unclear, so the fields are emptied then too. Each
  // is tested again because the page may have been closed during the wait.
  if (_ziel) _ziel->clear();
  if (_betrag) _betrag->clear();
}

// The way of a payment for both the wallet page and a chat: make sure of a state, fetch the fee
// levels, ask in the sheet, broadcast, report. Gives the txid when the broadcast returned one,
// even with an unclear outcome, and none when the user declined or a step failed.
QCoro::Task<std::optional<QString>> WalletSeite::walletRueckfrage(std::optional<std::int64_t> betrag, QString ziel,
                                                                  std::optional<QString> anfrageId,
                                                                  std::optional<QString> chatId,
                                                                  std::optional<QString> von) {
  UiWache<WalletSeite> wache(this);
  // Payments are built from the kept state, so a missing one is fetched before the sheet builds
  // its first rate.
  if (!d.walletStand()) {
    co_await d.aktualisiereWallet();
    if (!wache) co_return std::nullopt;
  }
  auto r = std::make_shared<Rueckfrage>();
  std::optional<QString> fehlschlag;
  try {
    r->stufen = co_await d.gebuehren();
  } catch (const wallet::TorGesperrt&) {
    fehlschlag = h.t(QStringLiteral("walletTor"));
  } catch (...) {
    // The text is made inside the handler because current_exception gives the running exception
    // only there. It is reported further down, after the guard has been tested.
    fehlschlag = fuelle(h.t(QStringLiteral("wpErrNetz")), u"{e}", fehlerText(h, std::current_exception()));
  }
  if (!wache) co_return std::nullopt;
  if (fehlschlag) {
    h.hinweis(*fehlschlag);
    co_return std::nullopt;
  }
  // The sheet opens on the middle level, and its constructor builds that rate, so this comes
  // first.
  r->gewaehlt = r->stufen.normal;
  auto* blatt = new SendeBlatt(h, d, r, betrag, ziel, chatId, von);
  auto* scrim =
      new bausteine::Scrim(h, blatt, Qt::AlignBottom | Qt::AlignHCenter, [this] { h.routen().nimmOben(false); });
  // Continues when the sheet has been closed. From here on only the shared record is read, not the
  // card.
  co_await zeigeRoute(h, scrim);
  if (!wache || !r->senden) co_return std::nullopt;
  // The sheet is closed before the payment goes out, so it cannot be sent twice.
  wallet::GebauteZahlung zahlung = std::get<wallet::GebauteZahlung>(r->gebaut.at(r->gewaehlt));
  // The chosen payment has been copied out above; the builds of the other rates are of no more
  // use.
  r->gebaut.clear();
  QString txid;
  try {
    txid = co_await d.sendeAusWallet(std::move(zahlung), anfrageId, chatId, ziel);
  } catch (const wallet::TorGesperrt&) {
    fehlschlag = h.t(QStringLiteral("walletTor"));
  } catch (...) {
    fehlschlag = fuelle(h.t(QStringLiteral("wpErrNetz")), u"{e}", fehlerText(h, std::current_exception()));
  }
  // If this object has gone, nothing can be reported on the screen, but a txid that was received
  // is still returned. An empty one means the broadcast threw.
  if (!wache) co_return txid.isEmpty() ? std::nullopt : std::optional<QString>(txid);
  if (fehlschlag) {
    h.hinweis(*fehlschlag);
    co_return std::nullopt;
  }
  // The comparison with this txid matters: an unclear outcome left by an earlier payment does not
  // count for this one, and none never equals it.
  if (d.walletUnklar() == txid) {
    // The server gave no clear answer: the payment may be out. Said so, with its id, and
    // never as a failure that would invite paying again.
    starteAufgabe("wallet aktualisieren", [this] { return d.aktualisiereWallet(); });
    auto* inhalt = fliesstext(h, fuelle(h.t(QStringLiteral("wpSentUnklar")), u"{t}", txid));
    inhalt->setObjectName(QStringLiteral("wallet-unklar-text"));
    // The dialog runs as a task of its own, so the txid is returned at once and bereite() can
    // empty its fields without waiting for the dialog to be closed.
    starteAufgabe("wallet unklar", [this, inhalt]() -> QCoro::Task<> {
      const QList<std::pair<QString, QString>> knoepfe{
          {QStringLiteral("wallet-unklar-ok"), h.t(QStringLiteral("close"))}};
      co_await frage(h, QStringLiteral("wallet-unklar"), h.t(QStringLiteral("wpSentUnklarTitle")), inhalt, knoepfe);
    });
    co_return txid;
  }
  // Only the first 12 characters are shown in the short notice; the caller gets the full txid.
  h.hinweis(fuelle(h.t(QStringLiteral("wpSentOk")), u"{t}", txid.left(12) + QStringLiteral("…")));
  co_return txid;
}

// Pays a request from a chat. Its amount is used when it has a readable one, otherwise the user is
// asked for it; after that the way is the same as from the wallet page.
QCoro::Task<> WalletSeite::zahleMitWallet(QString chatId, GNachricht nachricht, Zahlungsanfrage anfrage) {
  UiWache<WalletSeite> wache(this);
  std::optional<std::int64_t> betrag;
  if (anfrage.betrag()) betrag = wallet::satAusBtc(*anfrage.betrag());
  if (!betrag) {
    // The typed text is collected outside the field, because the field belongs to the dialog and
    // may be gone when the answer is read.
    auto getippt = std::make_shared<QString>();
    QLineEdit* feld = zeilenFeld(h, h.t(QStringLiteral("wpAmount")), QStringLiteral("wallet-betrag-frage"));
    feld->setInputMethodHints(feld->inputMethodHints() | Qt::ImhFormattedNumbersOnly);
    QObject::connect(feld, &QLineEdit::textChanged, feld, [getippt](const QString& s) { *getippt = s; });
    // The focus is set on the next turn of the event loop, when the dialog has taken the field in.
    // With the field as context, nothing happens if it is deleted before.
    QTimer::singleShot(0, feld, [feld] { feld->setFocus(Qt::OtherFocusReason); });
    const QList<std::pair<QString, QString>> knoepfe{
        {QStringLiteral("wallet-betrag-abbrechen"), h.t(QStringLiteral("cancel"))},
        {QStringLiteral("wallet-betrag-weiter"), h.t(QStringLiteral("walletPrepare"))}};
    const auto antwort = co_await frage(h, QStringLiteral("wallet-betrag-dialog"), h.t(QStringLiteral("wpAmount")),
                                        feld->parentWidget(), knoepfe);
    if (!wache || antwort != QStringLiteral("wallet-betrag-weiter")) co_return;
    betrag = wallet::satAusBtc(*getippt);
    // walletRueckfrage takes none as an order to send everything, so an unreadable amount must not
    // get past this point.
    if (!betrag) co_return;
  }
  // The request's id and the chat travel on to the broadcast, and the sender's address is shown in
  // the sheet as the one who asks.
  co_await walletRueckfrage(betrag, anfrage.ziel(), nachricht.id, chatId, nachricht.senderId);
}

}  // namespace kelto
