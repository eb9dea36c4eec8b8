// The emergency tools: the panic overlay and panic word, remote wipe with its code word,
// the banner of a pending wipe, and the recovery parts for trusted contacts.
#include "core/crypto/fern_codewort.h"
#include "core/crypto/teilgeheimnis.h"
#include "core/errors/fehler.h"
#include "core/lock/vault_store/vault_secret_store.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/ansicht/zugang.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/sicherheit/einstellungen.h"
#include "oberflaeche/sicherheit/sicherheit_teile.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace kelto {

using namespace sicherheit_teile;

namespace {

// Short way to a translated text; the keys are plain ASCII literals, which fromLatin1 turns into a
// QString unchanged.
QString notT(const Home& h, const char* key) { return h.t(QString::fromLatin1(key)); }

// A text in the danger colour that stays hidden until it has something to say.
TextAnsicht* notFehlerZeile(Home& h, const char* name) {
  auto* t = text(h, QString(), h.mono(h.p().accentText, 12), &Pal::accentText);
  t->setObjectName(QString::fromLatin1(name));
  t->hide();
  return t;
}

void notZeigeFehler(TextAnsicht* zeile, const QString& inhalt) {
  // Callers pass a QPointer that turns null once its dialog is destroyed, so a message that comes
  // too late is dropped here instead of touching a dead widget.
  if (!zeile) return;
  zeile->setzeText(inhalt);
  zeile->show();
  zugang::sage(zeile, inhalt);
}

// Two obscured fields in their boxes, with their names.
std::pair<QLineEdit*, QLineEdit*> notFelderpaar(Home& h, QVBoxLayout* l, const QString& eins, const char* nameEins,
                                                const QString& zwei, const char* nameZwei) {
  QLineEdit* a = bausteine::geheimFeld(h, eins, true);
  a->setObjectName(QString::fromLatin1(nameEins));
  // geheimFeld hands back the inner line edit, already sitting in its box. The layout therefore
  // takes the parent; adding the edit itself would pull it out of that box.
  l->addWidget(a->parentWidget());
  QLineEdit* b = bausteine::geheimFeld(h, zwei, false);
  b->setObjectName(QString::fromLatin1(nameZwei));
  l->addWidget(b->parentWidget());
  return {a, b};
}

// Empties the fields as soon as the dialog is gone and lets them go half a second later.
void notRaeumeFelder(QLineEdit* a, QLineEdit* b) {
  for (QLineEdit* f : {a, b}) {
    // Either pointer may be null, because callers pass QPointers whose fields may already have
    // gone with the card.
    if (!f) continue;
    f->clear();
    // The field is also the timer's context object: if it is destroyed within the half second, the
    // callback never runs and the box is not deleted through a dangling pointer.
    QTimer::singleShot(500, f, [f] { f->parentWidget()->deleteLater(); });
  }
}

// A tick row: the square mark and a label; the whole row toggles.
class HakenZeile : public Bedienbar {
 public:
  // The mark is drawn from the value given here and the row does not flip it on a click. The
  // action has to change the owner's state and build a new row, as FernDialog does through baue().
  HakenZeile(Home& h, const QString& label, bool an, std::function<void()> aktion) : _h(h) {
    setAccessibleName(label);
    setzeArt(Art::schalter);
    setzeMarkiert(an);
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(8, 8, 8, 8);
    l->setSpacing(10);
    l->addWidget(new bausteine::WahlZeichen(h, an, true), 0, Qt::AlignVCenter);
    l->addWidget(text(h, label, h.mono(h.p().text, 12.5), &Pal::text), 1);
    setzeAktion(std::move(aktion));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter maler(this);
    bausteine::maleZustand(maler, _h.p(), rect(), Kasten::Ecken::alle(6), fokussiert(), schwebt(), _h.p().surface);
  }

 private:
  Home& _h;
};

// The remote-wipe dialog over its working copy.
class FernDialog : public DialogKarte {
 public:
  FernDialog(Einstellungen& ei, const Fernloeschung& f)
      : DialogKarte(ei.h, QStringLiteral("fern-dialog"), notT(ei.h, "wipeTitle"), 360), _e(ei) {
    // The dialog edits only these copies. Nothing reaches the stored setup until
    // richteFernloeschungEin has read them back, so cancelling needs no undo.
    an = f.an();
    k = static_cast<int>(f.schwelle());
    for (const QString& a : f.vertraute()) menge.insert(a);
    for (const QString& a : ei.e.aktiveKontakte()) {
      // The chat with oneself is left out: it is an active contact in the list, but no other
      // person who could send a request.
      if (!ei.e.istNotizen(a)) aktive.append(a);
    }
    // Trusted addresses whose contacts are gone can never ask; they are listed (to be
    // removed) but do not count.
    for (const QString& a : f.vertraute()) {
      // With trusted A, B and C but only A and B still active, C lands here. It stays ticked in
      // menge and gets a row of its own, so the user can untick it.
      if (!aktive.contains(a)) fort.append(a);
    }
    // The body takes the height it needs; in a window too low for it the whole dialog scrolls.
    _innen = new QWidget;
    _innen->setObjectName(QStringLiteral("fern-inhalt"));
    _l = new QVBoxLayout(_innen);
    _l->setContentsMargins(0, 0, 0, 0);
    _l->setSpacing(6);
    inhalt->addWidget(_innen);
    fehler = notFehlerZeile(ei.h, "fern-fehler");
    inhalt->addWidget(fehler);
    // The body first: the focus chain follows the order widgets are made in, and Tab goes down the
    // body before it reaches the buttons.
    baue();
    Home& h = ei.h;
    _abbrechen = knopf(
        notT(h, "cancel"), [&h] { h.routen().nimmOben(false); }, "fern-abbrechen");
    _speichern = knopf(
        notT(h, "actSave"), [this] { speichere(); }, "fern-speichern");
  }

  // How many of the ticked contacts can ask.
  int zaehlende() const {
    // Counts over aktive, not over menge, so ticked addresses from fort add nothing. With A, B and
    // C ticked and C gone the result is 2, and a threshold of 3 is refused in speichere().
    int n = 0;
    for (const QString& a : aktive) n += menge.contains(a) ? 1 : 0;
    return n;
  }

  // These fields are public because richteFernloeschungEin reads an, k and menge straight from the
  // dialog when its route closes.
  bool an = false;
  int k = 2;
  QSet<QString> menge;
  QStringList aktive;
  QStringList fort;
  TextAnsicht* fehler;

 private:
  void speichere() {
    // The count matters only while the wipe is switched on; switched off, any selection may be
    // saved. On a refusal the route stays open, so the ticks are kept.
    if (an && zaehlende() < k) {
      notZeigeFehler(fehler, fuelle(notT(_e.h, "wipeTooFew"), u"{k}", QString::number(k)));
      return;
    }
    // Closes the route with true, the result richteFernloeschungEin waits for. The saving itself
    // happens there, after the dialog.
    _e.h.routen().nimmOben(true);
  }
  void baue() {
    Home& h = _e.h;
    // The whole body is thrown away and made again from an, k, menge, aktive and fort after each
    // change. State that is kept only in a row widget would be lost here.
    leereLayout(_l);
    auto* erklaerung = notiz(h, notT(h, "wipeExplain"));
    erklaerung->setObjectName(QStringLiteral("fern-erklaerung-text"));
    _l->addWidget(erklaerung);
    auto* schalter = new bausteine::SchalterZeile(h, notT(h, "wipeEnable"), QString(), an, [this] {
      an = !an;
      // Rebuilding replaces the very row whose action is running, so it waits for the next turn of
      // the event loop. With the dialog as context, the call lapses if the dialog is destroyed
      // first.
      QTimer::singleShot(0, this, [this] { baue(); });
    });
    schalter->setObjectName(QStringLiteral("fern-an"));
    _l->addWidget(schalter);
    _l->addWidget(text(h, notT(h, "wipeThreshold"), h.schlicht(h.p().text, 13), &Pal::text));
    auto* segmente = new bausteine::Segmente(h, {QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4")},
                                             {QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4")},
                                             QString::number(k), [this](const QString& v) {
                                               // The segment values are the numbers themselves, so
                                               // toInt() gives 2, 3 or 4 directly. The rebuild is
                                               // put off for the same reason as at the switch.
                                               k = v.toInt();
                                               QTimer::singleShot(0, this, [this] { baue(); });
                                             });
    segmente->setObjectName(QStringLiteral("fern-schwelle"));
    _l->addWidget(segmente);
    auto zeile = [this, &h](const QString& adresse, const QString& label, const QString& name) {
      // The address is captured by value, because the row outlives the loop variable it was made
      // from. The object name carries the full address, while the label shows only the short form.
      auto* z = new HakenZeile(h, label, menge.contains(adresse), [this, adresse] {
        if (menge.contains(adresse)) {
          menge.remove(adresse);
        } else {
          menge.insert(adresse);
        }
        QTimer::singleShot(0, this, [this] { baue(); });
      });
      z->setObjectName(name);
      _l->addWidget(z);
    };
    for (const QString& a : std::as_const(aktive))
      zeile(a, kurzAdresse(formatiereAdresse(a)), QStringLiteral("vertraut-") + a);
    for (const QString& a : std::as_const(fort)) {
      zeile(a, kurzAdresse(formatiereAdresse(a)) + QStringLiteral(" · ") + notT(h, "wipeGone"),
            QStringLiteral("vertraut-fort-") + a);
    }
    // A body made anew joins the focus chain after the buttons: it is put back before them, so
    // Tab goes down the body first and the dialog keeps its first control, not "Cancel" at the bottom.
    QWidget* vorher = nullptr;
    for (QWidget* w : _innen->findChildren<QWidget*>()) {
      // New rows are not shown yet; the rows on their way out are hidden.
      if (!(w->focusPolicy() & Qt::TabFocus) || (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)))
        continue;
      if (vorher) QWidget::setTabOrder(vorher, w);
      vorher = w;
    }
    // On the first run, from the constructor, both buttons are still null and setTabOrder leaves
    // the chain alone; the order of creation is already right then. From the second run on, this
    // hooks the last body control to the buttons.
    if (vorher) QWidget::setTabOrder(vorher, _abbrechen);
    QWidget::setTabOrder(_abbrechen, _speichern);
  }

  Einstellungen& _e;
  QWidget* _innen;
  QVBoxLayout* _l;
  // Null until the constructor has made the buttons, which is after the first baue().
  QWidget* _abbrechen = nullptr;
  QWidget* _speichern = nullptr;
};

// The banner of a pending wipe; its text follows the state's clock on every tick.
class FernBanner : public QWidget {
 public:
  explicit FernBanner(Einstellungen& ei) : _e(ei) {
    Home& h = ei.h;
    setObjectName(QStringLiteral("fern-banner"));
    // The box is drawn 12 in from the sides and 4 from the top and bottom; the text and the
    // button keep clear of its border.
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(12 + 12, 4 + 6, 12 + 8, 4 + 6);
    l->setSpacing(10);
    _text = text(h, ei.fernBannerText(),
                 h.mono(h.p().text, 12, {.hoehe = 1.4, .abstand = std::nullopt, .gewicht = 600}), &Pal::text);
    _text->setObjectName(QStringLiteral("fern-banner-text"));
    l->addWidget(_text, 1);
    auto* abbrechen = new bausteine::KleinKnopf(h, notT(h, "cancel"), [&ei] {
      // The confirmation can stay open for long, and Home may be gone when it ends. The guard is
      // therefore checked after each wait, before anything of the window is touched again. A
      // refused confirmation leaves the wipe pending.
      starteAufgabe("cancel the wipe", [&ei, wache = UiWache<Home>(&ei.h)]() -> QCoro::Task<> {
        if (!co_await ei.s.frischBestaetigt(notT(ei.h, "wipeCancelAsk"))) co_return;
        if (!wache) co_return;
        co_await ei.e.brichFernloeschungAb();
        if (wache) wache->hinweis(notT(*wache.get(), "wipeCancelled"));
      });
    });
    abbrechen->setObjectName(QStringLiteral("fern-banner-abbrechen"));
    l->addWidget(abbrechen, 0, Qt::AlignVCenter);
    // Each tick and each change of the state brings the time up to date.
    connect(&ei, &Einstellungen::fernTick, this, [this] { _text->setzeText(_e.fernBannerText()); });
    connect(&ei.h, &Home::gebaut, this, [this] { _text->setzeText(_e.fernBannerText()); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _e.h.p();
    QPainter maler(this);
    // The 12 and 4 are the same numbers as the first summands of the margins in the constructor.
    // Change them together, or the text will no longer keep its distance from the border.
    Kasten{Kasten::Ecken::alle(8), p.accentBox, p.accentLine, 1}.male(maler, rect().adjusted(12, 4, -12, -4));
  }

 private:
  Einstellungen& _e;
  TextAnsicht* _text;
};

}  // namespace

// --- panic ---

QWidget* Einstellungen::panicModal() {
  // This overlay is not a route: it is shown while h.panikOffen is set. Cancel and a click on the
  // scrim therefore both clear the flag and have Home build itself again, instead of calling
  // nimmOben().
  auto* karte = new DialogKarte(h, QStringLiteral("panik-karte-dialog"), notT(h, "panicTitle"));
  karte->inhalt->addWidget(fliesstext(h, notT(h, "panicBody")));
  karte->knopf(
      notT(h, "cancel"),
      [this] {
        h.panikOffen = false;
        h.baue();
      },
      "panik-abbrechen");
  auto* loeschen = new bausteine::UmrissKnopf(h, notT(h, "delete"),
                                              [this] { starteAufgabe("panic wipe", [this] { return doWipe(); }); },
                                              {.accent = true,
                                               .fontSize = 12,
                                               .fuellung = &Pal::accentBox,
                                               .padding = QMarginsF(14, 8, 14, 8),
                                               .rahmen = &Pal::accentText,
                                               .textColor = &Pal::accentText,
                                               .weight = 600});
  loeschen->setObjectName(QStringLiteral("panik-loeschen"));
  karte->knoepfe->addWidget(loeschen);
  auto* scrim = new bausteine::Scrim(h, karte, Qt::AlignCenter, [this] {
    h.panikOffen = false;
    h.baue();
  });
  scrim->setObjectName(QStringLiteral("panik"));
  return scrim;
}

QCoro::Task<> Einstellungen::doWipe() {
  // Watches Home across the deletion; if the window closes meanwhile, the rest of the method,
  // which only resets the view, is skipped.
  UiWache<Home> wache(&h);
  h.panikOffen = false;
  // The view changes before the deletion starts, so no chat stays on screen while its data is
  // being removed.
  h.go(QStringLiteral("creating"));
  co_await e.allesLoeschen();
  if (!wache) co_return;
  // The view's own state is not part of what e deletes. Open chat, sheets, filter and the three
  // input fields are reset by hand, before the last go() builds the first page from them. A new
  // field in Home that remembers something about the user belongs in this list.
  h.chatId.reset();
  h.modal.reset();
  h.blattOffen = false;
  h.kopiert = false;
  h.geloescht = true;
  h.filter = QStringLiteral("alle");
  h.archivAnsicht = false;
  h.suchEingabe->clear();
  h.eingabe->clear();
  h.adressEingabe->clear();
  h.go(QStringLiteral("onboard"));
}

QCoro::Task<> Einstellungen::richtePanikPasswortEin() {
  UiWache<Home> wache(&h);
  auto* karte = new DialogKarte(h, QStringLiteral("panik-dialog"), notT(h, "panicPw"), 380);
  karte->inhalt->addWidget(fliesstext(h, notT(h, "panicPwBody")));
  // Only a notice: without a passphrase factor the dialog can still be filled in and saved.
  if (!s.d.hatFaktor(UnlockFactorKind::passphrase)) {
    auto* ohne = new bausteine::HinweisKasten(h, notT(h, "panicPwNoPw"), false);
    ohne->setObjectName(QStringLiteral("panik-ohne-passwort"));
    karte->inhalt->addWidget(ohne);
  }
  auto [eins, zwei] =
      notFelderpaar(h, karte->inhalt, notT(h, "panicPwHint"), "panik-eins", notT(h, "panicPwAgain"), "panik-zwei");
  TextAnsicht* fehler = notFehlerZeile(h, "panik-fehler");
  karte->inhalt->addWidget(fehler);
  // The save button and the clean-up after the dialog may both run when the fields are already
  // destroyed; the QPointers make that visible as null.
  QPointer<QLineEdit> a = eins, b = zwei;
  // Shared by the button and speicherePanikWort. It is set before the task starts and cleared when
  // the attempt has ended, so a second click in between does not start a second save.
  auto laeuft = std::make_shared<bool>(false);
  karte->knopf(
      notT(h, "cancel"), [this] { h.routen().nimmOben(false); }, "panik-abbrechen-dialog");
  karte->knopf(
      notT(h, "actSave"),
      [this, a, b, fehler = QPointer<TextAnsicht>(fehler), karte = QPointer<QWidget>(karte), laeuft] {
        if (!a || !b || *laeuft) return;
        // The two entries are compared exactly, letter by letter, unlike the code word of the
        // remote wipe, which is compared in its normalised form.
        if (a->text() != b->text()) {
          notZeigeFehler(fehler, notT(h, "pwMismatch"));
          return;
        }
        *laeuft = true;
        // Handed over as a named object: the task keeps a copy of its own.
        const auto speichern = [this, text = a->text(), fehler, karte, laeuft] {
          return speicherePanikWort(text, fehler, karte, laeuft);
        };
        starteAufgabe("panic word", speichern);
      },
      "panik-speichern");
  // The result is not needed: the word is saved while the dialog is still open, and
  // speicherePanikWort closes the route only on success. That way a refused word can be corrected
  // in place.
  co_await zeigeDialog(karte);
  notRaeumeFelder(a, b);
}

// Text, pointers and flag are taken by value, since the coroutine goes on after the button's
// callback has returned. It runs the save behind mitNachweis, then turns the outcome into a
// message in the dialog or into closing it.
QCoro::Task<> Einstellungen::speicherePanikWort(QString text, QPointer<TextAnsicht> fehler, QPointer<QWidget> karte,
                                                std::shared_ptr<bool> laeuft) {
  std::optional<QString> meldung;
  bool ok = false;
  std::exception_ptr fehlschlag;
  // Named, not a temporary: the compiler destroys a temporary argument twice when the
  // failure leaves the coroutine.
  const std::function<QCoro::Task<>()> aktion = [this, text]() { return e.setzePanikPasswort(text); };
  try {
    ok = co_await s.mitNachweis(aktion);
  } catch (...) {
    // The failure is only kept here, so that the busy flag is cleared on both paths before it is
    // sorted. Otherwise the save button would stay dead after a failed attempt.
    fehlschlag = std::current_exception();
  }
  *laeuft = false;
  if (fehlschlag) {
    try {
      // Only the two kinds below become a message in the dialog. A failure of a different kind is
      // not caught and leaves the coroutine, for the task that runs it.
      std::rethrow_exception(fehlschlag);
    } catch (const PanikWortUngueltigException& x) {
      // zuKurz has its own text; every other reason shares the second one.
      meldung = notT(h, x.fehler() == PanikWortFehler::zuKurz ? "panicPwShort" : "panicPwEdge");
    } catch (const PanikGleichException&) {
      meldung = notT(h, "panicPwSame");
    }
  }
  // The dialog may have been closed during the wait; then there is no place for a message and no
  // route of ours to take down.
  if (!karte) co_return;
  if (meldung) {
    notZeigeFehler(fehler, *meldung);
  } else if (ok && h.routen().oben() && h.routen().oben()->isAncestorOf(karte)) {
    // Reached only if the topmost route still contains this card. If another route had opened
    // above it during the wait, nimmOben() would close that one instead. With ok false and no
    // message, the dialog simply stays open.
    h.routen().nimmOben(true);
  }
}

// --- remote wipe ---

QCoro::Task<> Einstellungen::richteFernloeschungEin() {
  UiWache<Home> wache(&h);
  // A copy of the setup as it was when the dialog opened. It fills the dialog, decides below
  // whether something changed, and is the base of the new setup.
  const Fernloeschung gespeichert = e.fernloeschung();
  auto* karte = new FernDialog(*this, gespeichert);
  QPointer<FernDialog> dialog = karte;
  // The working copy is read before the card goes.
  bool an = false;
  int k = 0;
  QStringList menge;
  // Copies the dialog's choice into the locals of this coroutine. They live in its frame across
  // the wait, so the references held by the callback stay valid until zeigeRoute returns.
  auto lies = [&] {
    if (!dialog) return;
    an = dialog->an;
    k = dialog->k;
    menge = QStringList(dialog->menge.begin(), dialog->menge.end());
  };
  auto* scrim = new bausteine::Scrim(h, karte, Qt::AlignCenter, [this] { h.routen().nimmOben(false); });
  // Runs as the route closes, while the card still exists. Reading the dialog after the co_await
  // would be too late.
  const std::function<void(bool)> beimSchliessen = [&lies](bool) { lies(); };
  const bool ok = co_await zeigeRoute(h, scrim, beimSchliessen);
  if (!wache || !ok) co_return;
  // A QSet gives its entries in no fixed order; sorting makes the saved list the same for the same
  // choice.
  std::sort(menge.begin(), menge.end());
  // Equal sizes plus every saved address being in menge means the same set: saved A, B against A,
  // C has equal size but fails on B. As an is part of it, switching the wipe off also counts as a
  // change.
  bool gleich = an && k == gespeichert.schwelle() && menge.size() == gespeichert.vertraute().size();
  for (const QString& a : gespeichert.vertraute()) gleich = gleich && menge.contains(a);
  // A setup that is already on needs a fresh confirmation before it is altered or switched off.
  // Saving it unchanged, or saving over one that was off, does not ask at this point.
  if (gespeichert.an() && !gleich) {
    if (!co_await s.frischBestaetigt(notT(h, "wipeChangeAsk"))) co_return;
    if (!wache) co_return;
  }
  Fernloeschung::Aenderung neu;
  neu.an = an;
  neu.schwelle = k;
  neu.vertraute = menge;
  // Set to empty on purpose, so that the anfragen of the previous setup are not carried over into
  // the new one.
  neu.anfragen = Zuordnung();
  try {
    // copyWith stands inside the try as well, so a failure while putting the new setup together is
    // reported in the same way as one while storing it.
    Fernloeschung neuer = gespeichert.copyWith(neu);
    co_await e.setzeFernloeschung(neuer);
  } catch (...) {
    if (wache) wache->hinweis(fehlerText(*wache.get(), std::current_exception()));
  }
}

QCoro::Task<> Einstellungen::zeigeFernErklaerung() {
  auto* karte = new DialogKarte(h, QStringLiteral("fern-erklaerung"), notT(h, "wipeTitle"), 380);
  karte->inhalt->addWidget(rollBereich(fliesstext(h, notT(h, "wipeExplain")), 300));
  karte->knopf(
      notT(h, "close"), [this] { h.routen().nimmOben(false); }, "fern-erklaerung-schliessen");
  co_await zeigeDialog(karte);
}

QCoro::Task<> Einstellungen::richteCodewortEin() {
  UiWache<Home> wache(&h);
  auto* karte = new DialogKarte(h, QStringLiteral("codewort-dialog"), notT(h, "wipeCodeTitle"), 380);
  karte->inhalt->addWidget(fliesstext(h, notT(h, "wipeCodeBody")));
  auto [eins, zwei] = notFelderpaar(h, karte->inhalt, notT(h, "wipeCodeHint"), "codewort-eins",
                                    notT(h, "wipeCodeAgain"), "codewort-zwei");
  TextAnsicht* fehler = notFehlerZeile(h, "codewort-fehler");
  karte->inhalt->addWidget(fehler);
  QPointer<QLineEdit> a = eins, b = zwei;
  // Carries the word out of the dialog: the save button writes it, and the coroutine reads it
  // after the card and its fields are gone.
  auto wort = std::make_shared<QString>();
  karte->knopf(
      notT(h, "cancel"), [this] { h.routen().nimmOben(false); }, "codewort-abbrechen");
  karte->knopf(
      notT(h, "actSave"),
      [this, a, b, fehler, wort] {
        if (!a || !b) return;
        // Both checks run before the route closes, so a wrong entry keeps the dialog open. Entries
        // that differ only in what normalisiere evens out count as equal, and the mismatch is
        // reported ahead of a word that is too weak.
        if (FernCodewort::normalisiere(a->text()) != FernCodewort::normalisiere(b->text())) {
          notZeigeFehler(fehler, notT(h, "pwMismatch"));
        } else if (!FernCodewort::taugt(a->text())) {
          notZeigeFehler(fehler, notT(h, "wipeCodeShort"));
        } else {
          *wort = a->text();
          h.routen().nimmOben(true);
        }
      },
      "codewort-speichern");
  const bool ok = co_await zeigeDialog(karte);
  // The fields are emptied on saving and on cancelling alike, before the next question appears;
  // from here on only wort holds the text.
  notRaeumeFelder(a, b);
  if (!ok || !wache) co_return;
  if (!co_await s.frischBestaetigt(notT(h, "wipeCodeAsk"))) co_return;
  if (!wache) co_return;
  try {
    const std::optional<QString> codewort = *wort;
    co_await e.setzeFernCodewort(codewort);
  } catch (const NachweisNoetigException&) {
    if (wache) wache->hinweis(notT(*wache.get(), "unlockFailed"));
    co_return;
  }
  if (wache) h.hinweis(notT(h, "wipeCodeSaved"));
}

QCoro::Task<> Einstellungen::entferneCodewort() {
  UiWache<Home> wache(&h);
  if (!co_await s.frischBestaetigt(notT(h, "wipeCodeRemoveAsk"))) co_return;
  if (!wache) co_return;
  try {
    // An empty optional removes the code word, through the same call that sets it in
    // richteCodewortEin.
    co_await e.setzeFernCodewort(std::nullopt);
  } catch (const NachweisNoetigException&) {
    if (wache) wache->hinweis(notT(*wache.get(), "unlockFailed"));
    co_return;
  }
  if (wache) h.hinweis(notT(h, "wipeCodeRemoved"));
}

std::optional<std::int64_t> Einstellungen::fernFaellig() const {
  // A deadline from loeschungUm() goes first, and that of the stored setup counts only without it.
  // Both are used as microseconds on the clock of jetztMikros(), which the callers subtract. No
  // value means that no wipe is pending.
  if (const auto um = e.loeschungUm()) return um;
  if (const auto f = e.fernloeschung().faellig()) return f->time_since_epoch().count();
  return std::nullopt;
}

QString Einstellungen::fernBannerText() const {
  const std::optional<std::int64_t> faellig = fernFaellig();
  if (!faellig) return QString();
  const std::int64_t ms = (*faellig - e.jetztMikros()) / 1000;
  // Rounded up, so the text does not run ahead of the deadline: 90,500,000 µs left are 90,500 ms
  // and become 91 seconds.
  const auto sekunden = static_cast<std::int64_t>(std::ceil(static_cast<double>(ms) / 1000.0));
  if (sekunden > 60) {
    // Minutes are rounded up too: 91 seconds give (91 + 59) / 60 = 2, and 120 still give 2. From
    // 60 seconds down the text counts single seconds.
    return fuelle(notT(h, "wipeBanner"), u"{m}", QString::number((sekunden + 59) / 60));
  }
  // A deadline that has passed gives a negative rest; it is shown as 0.
  return fuelle(notT(h, "wipeBannerSec"), u"{s}", QString::number(std::max<std::int64_t>(sekunden, 0)));
}

QWidget* Einstellungen::fernBanner() { return new FernBanner(*this); }

int fernWarteMs(std::int64_t restSekunden) {
  if (restSekunden > 61) {
    // Waits until the rest is a whole number of minutes, since the text changes no more often than
    // that: 150 seconds left give 30, so the next tick falls at 120. A rest of exactly 120 gives 0
    // and waits a full 60 instead of firing at once.
    const std::int64_t rest = restSekunden % 60;
    return static_cast<int>((rest == 0 ? 60 : rest) * 1000);
  }
  // From 61 seconds down the text is about to count seconds, or already does, so it ticks every
  // second.
  return 1000;
}

void Einstellungen::planeFernAnzeige() {
  const std::optional<std::int64_t> faellig = fernFaellig();
  if (!faellig) {
    fernTakt.stop();
    return;
  }
  // A running wait is left alone. Starting it anew on each call would push the tick back again and
  // again if calls come faster than the interval.
  if (fernTakt.isActive()) return;
  fernTakt.start(fernWarteMs((*faellig - e.jetztMikros()) / 1'000'000));
}

// --- recovery parts ---

namespace {

// The sheet of the parts: title, warning and one card per part.
class TeileBlatt : public bausteine::BlattKarte {
 public:
  TeileBlatt(Einstellungen& ei, const std::vector<Teil>& teile, int k, int n) : BlattKarte(ei.h) {
    Home& h = ei.h;
    setObjectName(QStringLiteral("teile-blatt"));
    auto* innen = new QWidget;
    auto* l = new QVBoxLayout(innen);
    l->setContentsMargins(0, 0, 4, 0);
    l->setSpacing(10);
    const QString titel =
        fuelle(fuelle(notT(h, "trustSheetTitle"), u"{k}", QString::number(k)), u"{n}", QString::number(n));
    auto* kopf = bausteine::h2(h, titel, 18);
    kopf->setObjectName(QStringLiteral("teile-titel"));
    l->addWidget(kopf);
    auto* warnung = new bausteine::HinweisKasten(h, fuelle(notT(h, "trustWarn"), u"{k}", QString::number(k)));
    warnung->setObjectName(QStringLiteral("teile-warnung"));
    l->addWidget(warnung);
    for (std::size_t i = 0; i < teile.size(); ++i) {
      // Each callback below gets its own copy of this text, so none of them depends on the vector,
      // which belongs to the calling coroutine.
      const QString inhalt = teile[i].alsText();
      auto* karte = new bausteine::EinstellungsKarte(h);
      karte->setObjectName(QStringLiteral("teil-") + QString::number(i));
      karte->inhalt()->addWidget(bausteine::label6(h, notT(h, "trustPart") + u' ' +
                                                          QString::number(teile[i].teilnummer()) +
                                                          QStringLiteral(" / ") + QString::number(n)));
      auto* t = waehlbarerText(h, inhalt, 12, &Pal::text);
      t->setObjectName(QStringLiteral("teil-text"));
      karte->inhalt()->addWidget(t);
      auto* kopiere = umrissKnopf(
          h, notT(h, "copy"),
          [&ei, inhalt] {
            starteAufgabe("copy a part", [&ei, inhalt, wache = UiWache<Home>(&ei.h)]() -> QCoro::Task<> {
              // kopiereGeheim gets the time limit meant for parts, and its result picks between
              // the success and the failure hint.
              const bool ok = co_await ei.s.d.kopiereGeheim(inhalt, SicherheitDienste::kTeilFrist);
              if (wache) wache->hinweis(notT(*wache.get(), ok ? "copiedSecret" : "copySecretFailed"));
            });
          },
          "teil-kopieren");
      auto* sende = umrissKnopf(
          h, notT(h, "trustSend"),
          [&ei, inhalt] { starteAufgabe("send a part", [&ei, inhalt] { return ei.sendeTeil(inhalt); }); },
          "teil-senden");
      auto* zeile = new QHBoxLayout;
      zeile->setSpacing(8);
      zeile->addWidget(kopiere, 1);
      zeile->addWidget(sende, 1);
      karte->inhalt()->addLayout(zeile);
      l->addWidget(karte);
    }
    inhalt()->addWidget(rollBereich(innen));
    auto* zu = umrissKnopf(
        h, notT(h, "close"), [&h] { h.routen().nimmOben(false); }, "teile-schliessen");
    inhalt()->addWidget(zu);
  }
};

}  // namespace

QCoro::Task<> Einstellungen::erzeugeTeile() {
  UiWache<Home> wache(&h);
  // The confirmation comes before the scheme dialog; without it the recovery words are never
  // fetched.
  if (!co_await s.frischBestaetigt()) co_return;
  if (!wache) co_return;
  // The scheme dialog: three segments, "3/5" marked at first.
  auto schema = std::make_shared<QString>(QStringLiteral("3/5"));
  auto* karte = new DialogKarte(h, QStringLiteral("teile-schema"), notT(h, "trustTitle"));
  karte->inhalt->addWidget(fliesstext(h, notT(h, "trustHow")));
  auto* platz = new QVBoxLayout;
  karte->inhalt->addLayout(platz);
  // The function holds a shared pointer to itself, so that a choice can rebuild the segments with
  // the new mark. This is a cycle of ownership: it is broken after the dialog by setting the
  // function to nullptr, without which it would never be freed.
  auto zeigeSegmente = std::make_shared<std::function<void()>>();
  *zeigeSegmente = [this, platz, schema, zeigeSegmente] {
    leereLayout(platz);
    auto* seg = new bausteine::Segmente(h, {QStringLiteral("2/3"), QStringLiteral("3/5"), QStringLiteral("4/7")},
                                        {QStringLiteral("2 / 3"), QStringLiteral("3 / 5"), QStringLiteral("4 / 7")},
                                        *schema, [platz, schema, zeigeSegmente](const QString& v) {
                                          *schema = v;
                                          // Put off to the next turn of the event loop, because
                                          // the rebuild removes the segments whose callback is
                                          // still running. The layout as context cancels it once
                                          // the dialog is gone.
                                          QTimer::singleShot(0, platz, [zeigeSegmente] { (*zeigeSegmente)(); });
                                        });
    seg->setObjectName(QStringLiteral("teile-wahl"));
    platz->addWidget(seg);
  };
  (*zeigeSegmente)();
  karte->knopf(
      notT(h, "cancel"), [this] { h.routen().nimmOben(false); }, "teile-abbrechen");
  karte->knopf(
      notT(h, "actCreate"), [this] { h.routen().nimmOben(true); }, "teile-erstellen");
  const bool erstellen = co_await zeigeDialog(karte);
  *zeigeSegmente = nullptr;
  if (!wache || !erstellen) co_return;
  // The choice is written as needed/total: "3/5" gives k = 3 parts needed out of n = 5.
  const int k = schema->section(u'/', 0, 0).toInt();
  const int n = schema->section(u'/', 1, 1).toInt();
  std::vector<Teil> teile;
  try {
    // The words live only inside this block; after it, only the parts made from them remain.
    const QStringList woerter = co_await s.d.phraseAusEinstellungen();
    // Mind the order of the numbers: teileWoerter takes the total first and then the threshold,
    // while TeileBlatt takes k before n. Both are int, so a swap would compile without complaint.
    teile = teileWoerter(woerter, n, k);
  } catch (...) {
    if (wache) wache->hinweis(fehlerText(*wache.get(), std::current_exception()));
    co_return;
  }
  if (!wache) co_return;
  // Set before the sheet is built and taken back by verbirg when its route closes, whichever way
  // it closes. An early return added between the two would leave the state switched on.
  h.st().geheimnisSichtbar(true);
  auto* blatt = new TeileBlatt(*this, teile, k, n);
  auto* scrim =
      new bausteine::Scrim(h, blatt, Qt::AlignBottom | Qt::AlignHCenter, [this] { h.routen().nimmOben(false); });
  const std::function<void(bool)> verbirg = [&st = h.st()](bool) { st.geheimnisSichtbar(false); };
  co_await zeigeRoute(h, scrim, verbirg);
}

QCoro::Task<> Einstellungen::sendeTeil(QString teilText) {
  UiWache<Home> wache(&h);
  // Pairs of address and label: the first is what comes back as the choice, the second is what the
  // user reads.
  QList<std::pair<QString, QString>> wahl;
  for (const QString& a : e.aktiveKontakte()) {
    if (!e.istNotizen(a)) wahl.append({a, kurzAdresse(formatiereAdresse(a))});
  }
  if (wahl.isEmpty()) {
    h.hinweis(notT(h, "trustNoContacts"));
    co_return;
  }
  // Without a choice the result is empty and nothing is sent.
  const auto an = co_await s.frageAuswahl(QStringLiteral("teil-empfaenger"), notT(h, "trustSend"), std::nullopt, wahl);
  if (!wache || !an) co_return;
  // The part stands alone after a blank line, so the receiver can tell it from the accompanying
  // sentence.
  const QString nachricht = notT(h, "trustMsg") + QStringLiteral("\n\n") + teilText;
  co_await e.sendeGeheim(*an, nachricht);
  if (wache) h.hinweis(notT(h, "trustSent"));
}

}  // namespace kelto
