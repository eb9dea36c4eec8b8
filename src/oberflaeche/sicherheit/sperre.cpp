// The lock screen, the secret dialog, the security key's PIN loop and the error texts.
#include "core/fido/client_pin.h"
#include "core/fido/ctap2.h"
#include "core/lock/geraete_fach.h"
#include "core/lock/hardware_key_factor.h"
#include "oberflaeche/chatliste/chatliste.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/sicherheit_identitaet.h"
#include "oberflaeche/sicherheit/sicherheit_teile.h"

#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QTimer>

namespace kelto {

using namespace sicherheit_teile;

namespace {

// A transport chip: upper-case label, highlighted while its way is the chosen one.
class WegChip : public Bedienbar {
 public:
  // The chip keeps no copy of the choice: gewaehlt() compares its own way with the shared
  // stickWeg, so the chips of a row cannot disagree about which way is chosen.
  WegChip(Sicherheit& s, StickWeg weg, const QString& label) : _s(s), _weg(weg), _label(label.toUpper()) {
    setObjectName(weg == StickWeg::usb ? QStringLiteral("weg-usb") : QStringLiteral("weg-nfc"));
    setAccessibleName(_label);
    setzeArt(Art::wahl);
    setzeMarkiert(gewaehlt());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setzeAktion([this] {
      // A running key step keeps its way.
      if (_s.h.stickSchritt) return;
      // The way has to be set before the rebuild, because new chips read it in their constructor
      // to decide whether they are marked.
      _s.stickWeg = _weg;
      _s.h.neuBauen();
    });
  }
  SchriftStil stil() const {
    const Pal p = _s.h.p();
    return _s.h.mono(gewaehlt() ? p.onAccentBox : p.textDim, 10.5,
                     {.hoehe = std::nullopt, .abstand = 1.2, .gewicht = 500});
  }
  bool gewaehlt() const { return _s.stickWeg == _weg; }
  // The 80 is only a preferred width; with the expanding policy the chips of a row share the space
  // there is. The 18 is room above and below the one line of text.
  QSize sizeHint() const override { return {80, static_cast<int>(std::ceil(bausteine::zeilenHoehe(stil()))) + 18}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _s.h.p();
    QPainter maler(this);
    Kasten k{Kasten::Ecken::alle(6), std::nullopt, p.line, 1};
    // The chosen look wins over hover and focus, so pointing at the chosen chip does not change
    // its fill.
    if (gewaehlt()) {
      k.fuellung = p.accentBox;
      k.rand = p.accent;
    } else if (schwebt() || fokussiert()) {
      k.fuellung = p.accentSoft;
    }
    k.male(maler, rect());
    // The state painter is told the colour that lies under it; a chip without a fill lets the
    // surface show, hence the fallback.
    bausteine::maleZustand(maler, p, rect(), k.ecken, fokussiert(), false, k.fuellung.value_or(p.surface));
    bausteine::maleText(maler, rect(), stil(), _label);
  }

 private:
  Sicherheit& _s;
  StickWeg _weg;
  QString _label;
};

// The buttons of the unlock factors there are, or the note that there are none.
void entsperrKnoepfe(Sicherheit& s, QVBoxLayout& inhalt) {
  // The order of the table is the order on the screen, and the first factor that is there becomes
  // the accented button. With only a password and a security key, the password is the main button
  // 22 below the text and the key an outlined one 10 below that.
  Home& h = s.h;
  // One row of the table: whether to show the button, its text key, its object name and what it
  // does. The action is copied into the button, so it outlives this local table, but it refers to
  // `s`, which has to outlive the button.
  struct Knopf {
    bool zeigen;
    const char* text;
    const char* name;
    std::function<void()> aktion;
  };
  const Knopf knoepfe[] = {
      {s.d.hatFaktor(UnlockFactorKind::biometric), "unlockBio", "entsperren-bio",
       [&s] { s.versucheEntsperren([&s] { return s.d.entsperreMitBiometrie(); }); }},
      {s.d.hatFaktor(UnlockFactorKind::deviceCredential), "unlockDevPin", "entsperren-geraetepin",
       [&s] { s.versucheEntsperren([&s] { return s.d.entsperreMitGeraetePin(); }); }},
      {s.d.sperreBietetPasswort(), "unlockPw", "entsperren-passwort", [&s] { s.fragePasswort(); }},
      {s.d.hatFaktor(UnlockFactorKind::hardwareKey), "unlockStick", "entsperren-stick",
       [&s] { s.entsperreMitStick(); }},
  };
  bool erster = true;
  for (const Knopf& k : knoepfe) {
    if (!k.zeigen) continue;
    inhalt.addSpacing(erster ? 22 : 10);
    QWidget* knopf = erster ? hauptKnopf(h, h.t(QString::fromLatin1(k.text)), k.aktion, k.name)
                            : umrissKnopf(h, h.t(QString::fromLatin1(k.text)), k.aktion, k.name);
    inhalt.addWidget(knopfBreite(knopf));
    // Compared as a string_view so that the characters count and not the pointers. The transport
    // chips belong right under the security key's button.
    if (k.name == std::string_view("entsperren-stick")) {
      inhalt.addSpacing(8);
      inhalt.addWidget(knopfBreite(wegZeile(s)));
    }
    erster = false;
  }
  // Still true only when the loop skipped every row, so no button was added.
  if (erster) {
    inhalt.addSpacing(18);
    auto* kein = fliesstext(h, h.t(QStringLiteral("lockedNoFactor")));
    kein->setObjectName(QStringLiteral("kein-faktor"));
    inhalt.addWidget(kein);
  }
}

// Builds the fixed heading once and two bound parts below it, one for the message and one for the
// buttons. The unlock methods of Sicherheit only set or reset h.modalMeldung and rebuild; the
// first part turns that into the visible box.
QWidget* gesperrt(Sicherheit& s) {
  Home& h = s.h;
  QVBoxLayout* l = nullptr;
  QWidget* w = spalte(l, QStringLiteral("gesperrt"));
  l->addWidget(bausteine::h2(h, h.t(QStringLiteral("locked"))));
  l->addSpacing(10);
  l->addWidget(fliesstext(h, h.t(QStringLiteral("lockedSub"))));
  // The message and the unlock buttons follow the state in place: the rest of the screen stays.
  l->addWidget(
      h.bindungen().teil<std::optional<QString>>([&h] { return h.modalMeldung; },
                                                 [&h](QVBoxLayout& inhalt, const std::optional<QString>& text) {
                                                   // Without a message the part stays empty, and even
                                                   // the spacing is left out.
                                                   if (!text) return;
                                                   inhalt.addSpacing(14);
                                                   auto* meldung = new bausteine::HinweisKasten(h, *text, true);
                                                   meldung->setObjectName(QStringLiteral("sperre-meldung"));
                                                   inhalt.addWidget(meldung);
                                                 }));
  l->addWidget(h.bindungen().teil<QString>(
      [&s] {
        // The four answers are joined into one comparable value: password and security key alone
        // give "0|0|1|1". It has to ask the same questions as the table in entsperrKnoepfe,
        // otherwise a new factor would not bring up its button.
        return QStringList{QString::number(s.d.hatFaktor(UnlockFactorKind::biometric)),
                           QString::number(s.d.hatFaktor(UnlockFactorKind::deviceCredential)),
                           QString::number(s.d.sperreBietetPasswort()),
                           QString::number(s.d.hatFaktor(UnlockFactorKind::hardwareKey))}
            .join(u'|');
      },
      [&s](QVBoxLayout& inhalt, const QString&) { entsperrKnoepfe(s, inhalt); }));
  l->addStretch(1);
  return w;
}

// The key store's retry: boots again; while a boot runs it reads "trying" and does nothing.
// It follows the state on every rebuild of the home view, and its own boot.
QWidget* nochmalKnopf(Home& h) {
  // The holder stays in the screen while the button inside it is exchanged between "retry" and
  // "trying". Both the click and the home view's rebuild signal go through the one function
  // `zeige`.
  auto* halter = new QWidget;
  auto* l = new QHBoxLayout(halter);
  l->setContentsMargins(0, 0, 0, 0);
  // Marks a boot started from this button. It is shared with the running task and is combined with
  // the application's own bootLaeuft(), so a boot begun elsewhere disables the button as well.
  auto laeuft = std::make_shared<bool>(false);
  // The function needs itself for the redraw after a boot. It holds itself only weakly, since a
  // strong reference inside its own capture would keep it alive for good; the connection at the
  // end is the lasting owner.
  auto zeige = std::make_shared<std::function<void()>>();
  *zeige = [&h, halter, l, laeuft, selbst = std::weak_ptr(zeige)] {
    const bool bootLaeuft = *laeuft || h.st().bootLaeuft();
    auto* alt = halter->findChild<QWidget*>(QStringLiteral("schluesselspeicher-nochmal"));
    // The button remembers the state it was built for. When that still fits, nothing is exchanged,
    // so an ordinary rebuild does not take away focus or a press in progress.
    if (alt && alt->property("laeuft").toBool() == bootLaeuft) return;
    std::function<void()> aktion;
    // While a boot runs the action stays empty, which is what makes the "trying" button do
    // nothing.
    if (!bootLaeuft) {
      aktion = [&h, halter, laeuft, selbst] {
        *laeuft = true;
        // Shows "trying" before the boot begins, so a second press cannot start another one.
        if (auto z = selbst.lock()) (*z)();
        starteAufgabe("boot again", [wache = UiWache<QWidget>(halter), &h, laeuft, selbst]() -> QCoro::Task<> {
          co_await h.starte();
          // The screen may have been replaced during the boot; then there is no button left to
          // update.
          if (!wache) co_return;
          *laeuft = false;
          if (auto z = selbst.lock()) (*z)();
        });
      };
    }
    auto* knopf = new bausteine::UmrissKnopf(
        h, h.t(bootLaeuft ? QStringLiteral("keyStoreTrying") : QStringLiteral("keyStoreRetry")), std::move(aktion));
    knopf->setObjectName(QStringLiteral("schluesselspeicher-nochmal"));
    knopf->setProperty("laeuft", bootLaeuft);
    knopf->setMaximumWidth(rahmen::kKnopfHoechstens);
    if (alt) {
      // replaceWidget hands back the old layout item, which the caller has to delete; the widget
      // itself is not deleted with it.
      delete l->replaceWidget(alt, knopf);
      // The old button may be the one whose click is running right now, so it is deleted later.
      // Until then it is still a child of the holder, and without losing its name the next
      // findChild could return it instead of the new button.
      alt->setObjectName(QString());
      alt->deleteLater();
    } else {
      l->addWidget(knopf, 1);
      l->addStretch(0);
    }
  };
  (*zeige)();
  // With the holder as context the connection ends when the holder is destroyed, and the last
  // strong reference to the function goes with it.
  QObject::connect(&h, &Home::gebaut, halter, [zeige] { (*zeige)(); });
  return halter;
}

// The boot found no key store: nothing was deleted, nothing created.
QWidget* schluesselspeicher(Home& h) {
  // This screen offers nothing but the retry; unlike ordnerProblem it has no way to restore or to
  // start over.
  QVBoxLayout* l = nullptr;
  QWidget* w = spalte(l, QStringLiteral("schluesselspeicher-zu"));
  l->addWidget(bausteine::h2(h, h.t(QStringLiteral("keyStoreTitle"))));
  l->addSpacing(14);
  l->addWidget(fliesstext(h, h.t(QStringLiteral("keyStoreLinux"))));
  l->addSpacing(14);
  l->addWidget(new bausteine::HinweisKasten(h, h.t(QStringLiteral("keyStoreSafe")), false));
  l->addSpacing(22);
  l->addWidget(nochmalKnopf(h));
  l->addStretch(1);
  return w;
}

// The data folder's identity is out of reach: which file, that nothing was deleted, and the
// person's two ways. Starting over names what it deletes and asks once more.
QWidget* ordnerProblem(Home& h) {
  // The hint decides the explanation and which ways are offered: the restore in each case, the
  // retry only for a locked keyring, starting over only when the keyring is not locked and there
  // are files to name.
  QVBoxLayout* l = nullptr;
  QWidget* w = spalte(l, QStringLiteral("ordner-problem"));
  const std::optional<OrdnerHinweis> hinweis = h.st().ordnerHinweis();
  // The state may have moved on before the screen is built; the caller then still gets a valid,
  // empty column and no null pointer.
  if (!hinweis) return w;
  l->addWidget(bausteine::h2(h, h.t(QStringLiteral("folderTitle"))));
  l->addSpacing(14);
  // This first value is the text for a foreign database, which is why that case below only breaks.
  const char* key = "folderForeignDb";
  switch (hinweis->art) {
    case OrdnerHinweis::Art::idBeschaedigt:
      key = "folderIdDamaged";
      break;
    case OrdnerHinweis::Art::idFehlt:
      key = "folderIdMissing";
      break;
    case OrdnerHinweis::Art::schluesselbundZu:
      key = "folderKeyringLocked";
      break;
    case OrdnerHinweis::Art::eintragFehlt:
      key = "folderNoEntry";
      break;
    case OrdnerHinweis::Art::oeffnetNicht:
      key = "folderDbWontOpen";
      break;
    case OrdnerHinweis::Art::fremdeDatenbank:
      break;
  }
  // A locked keyring may hold the folder's entry: it is tried again, never started over.
  const bool gesperrt = hinweis->art == OrdnerHinweis::Art::schluesselbundZu;
  // The placeholder {f} becomes the path of the file in question, written with the platform's
  // separators.
  auto* erklaerung =
      fliesstext(h, fuelle(h.t(QString::fromLatin1(key)), u"{f}", QDir::toNativeSeparators(hinweis->datei)));
  erklaerung->setObjectName(QStringLiteral("ordner-text"));
  l->addWidget(erklaerung);
  l->addSpacing(14);
  l->addWidget(new bausteine::HinweisKasten(h, h.t(QStringLiteral("folderSafe")), false));
  l->addSpacing(22);
  if (gesperrt) {
    l->addWidget(nochmalKnopf(h));
    l->addSpacing(14);
  }
  l->addWidget(knopfBreite(hauptKnopf(
      h, h.t(QStringLiteral("restoreLink")),
      [&h] {
        // The task guards the Home and asks the guard again after each wait, because the view may
        // be gone by then.
        starteAufgabe("folder: restore", [wache = UiWache<Home>(&h)]() -> QCoro::Task<> {
          co_await wache->st().beginneNeu(false);
          if (!wache) co_return;
          // Words typed earlier and the message of an earlier failure are dropped before the
          // restore screen opens, so it starts empty.
          wache->woerterEingabe->clear();
          wache->wiederherstellFehler.reset();
          wache->go(QStringLiteral("restore"));
        });
      },
      "ordner-woerter")));
  if (!gesperrt && !hinweis->loeschbar.isEmpty()) {
    l->addSpacing(26);
    l->addWidget(knopfBreite(umrissKnopf(
        h, h.t(QStringLiteral("folderStartOver")),
        [&h] {
          starteAufgabe("folder: start over", [wache = UiWache<Home>(&h)]() -> QCoro::Task<> {
            // Nothing is begun until the person has agreed; a refusal leaves the folder screen as
            // it is. Only this path passes true to beginneNeu, the restore above passes false.
            const bool ja = co_await frageBestaetigung(*wache.get(), wache->t(QStringLiteral("folderStartOverAsk")),
                                                       wache->t(QStringLiteral("folderStartOverYes")),
                                                       QStringLiteral("ordner-frage"));
            if (!ja || !wache) co_return;
            co_await wache->st().beginneNeu(true);
            if (!wache) co_return;
            wache->go(QStringLiteral("onboard"));
          });
        },
        "ordner-neu")));
    l->addSpacing(8);
    // Lists the files one per line, from the same list that decides whether the button is offered
    // at all.
    auto* loescht = notiz(h, fuelle(h.t(QStringLiteral("folderDeletes")), u"{f}", hinweis->loeschbar.join(u'\n')));
    loescht->setObjectName(QStringLiteral("ordner-loescht"));
    l->addWidget(loescht);
  }
  l->addStretch(1);
  return w;
}

// The dialog of the secret question: a card in the middle over the dimmer.
class GeheimDialog : public QWidget {
 public:
  // The dialog keeps no result. Its buttons close the top route with true or false, and
  // frageGeheimnis, which pushed it, reads the text from `feld` as it closes.
  GeheimDialog(Home& h, const QString& titel, const QString& hinweis, bool nurZahlen) : _h(h) {
    setObjectName(QStringLiteral("geheim-dialog"));
    setMaximumWidth(360);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(20, 20, 20, 16);
    l->setSpacing(0);
    l->addWidget(text(h, titel,
                      h.doto(h.p().text, 17, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 700}),
                      &Pal::text));
    l->addSpacing(14);
    auto* halter = new QWidget;
    auto* hl = new QVBoxLayout(halter);
    hl->setContentsMargins(0, 0, 0, 0);
    feld = bausteine::geheimFeld(h, QStringLiteral("••••••"), false, halter);
    feld->setAccessibleName(titel);
    // The layout takes the field's parent and not the field, so whatever surrounds the line edit
    // is placed along with it.
    hl->addWidget(feld->parentWidget());
    // This is a hint for on-screen keyboards and other input methods; it does not stop letters
    // typed on a real keyboard.
    if (nurZahlen) feld->setInputMethodHints(feld->inputMethodHints() | Qt::ImhDigitsOnly);
    l->addWidget(halter);
    l->addSpacing(8);
    l->addWidget(notiz(h, hinweis));
    l->addSpacing(16);
    auto* nein = new bausteine::KleinKnopf(h, h.t(QStringLiteral("cancel")), [&h] { h.routen().nimmOben(false); });
    nein->setObjectName(QStringLiteral("geheim-abbrechen"));
    auto* ja = new bausteine::KleinKnopf(h, h.t(QStringLiteral("unlock")), [&h] { h.routen().nimmOben(true); });
    ja->setObjectName(QStringLiteral("geheim-ok"));
    l->addLayout(bausteine::knopfReihe({nein, ja}, Qt::AlignRight));
    // Enter confirms here and goes no further: the line edit passes it on to the view
    // behind, whose main action would run as well.
    feld->installEventFilter(this);
  }
  QLineEdit* feld;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    // Space counts as an activation key elsewhere but is left to the field here, since a password
    // may contain one. Returning true keeps the key press from the line edit.
    if (o == feld && e->type() == QEvent::KeyPress && istAktivierung(static_cast<QKeyEvent*>(e)) &&
        static_cast<QKeyEvent*>(e)->key() != Qt::Key_Space) {
      e->accept();
      _h.routen().nimmOben(true);
      return true;
    }
    return QWidget::eventFilter(o, e);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter maler(this);
    Kasten{Kasten::Ecken::alle(12), _h.p().surface, _h.p().line, 1}.male(maler, rect());
  }

 private:
  Home& _h;
};

// A dialog card: a title, an optional body and a row of buttons.
class AuswahlDialog : public QWidget {
 public:
  // The choice is written to a string shared with frageAuswahl, so it can still be read after the
  // dialog is gone.
  AuswahlDialog(Home& h, const QString& name, const QString& titel, const std::optional<QString>& inhalt,
                const QList<std::pair<QString, QString>>& wahl, std::shared_ptr<QString> gewaehlt)
      : _h(h) {
    setObjectName(name);
    setMaximumWidth(360);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(20, 20, 20, 16);
    l->setSpacing(0);
    l->addWidget(text(h, titel,
                      h.doto(h.p().text, 17, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 700}),
                      &Pal::text));
    if (inhalt) {
      l->addSpacing(12);
      l->addWidget(fliesstext(h, *inhalt));
    }
    l->addSpacing(16);
    auto* knoepfe = new QVBoxLayout;
    knoepfe->setSpacing(8);
    for (const auto& [key, label] : wahl) {
      // The key serves both as the answer and as the button's object name, so the keys of one
      // dialog must differ. It has to be stored before the route closes, because the waiting side
      // reads it after that.
      auto* k = umrissKnopf(
          h, label,
          [&h, gewaehlt, key] {
            *gewaehlt = key;
            h.routen().nimmOben(true);
          },
          "");
      k->setObjectName(key);
      knoepfe->addWidget(k);
    }
    l->addLayout(knoepfe);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter maler(this);
    Kasten{Kasten::Ecken::alle(12), _h.p().surface, _h.p().line, 1}.male(maler, rect());
  }

 private:
  Home& _h;
};

// Throws the stored exception again just to learn its type. The pointer must not be null, so
// callers check that there is a failure first.
bool oeffneteNichts(std::exception_ptr fehler) {
  try {
    std::rethrow_exception(fehler);
  } catch (const UnlockFailedException&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Shows the dialog as a route and waits for it. Cancelling and a press on the dimmer both close it
// with false and give none; a confirmed empty field gives an empty text, which callers have to
// handle themselves.
QCoro::Task<std::optional<QString>> Sicherheit::frageGeheimnis(QString titel, QString hinweis, bool nurZahlen) {
  UiWache<Home> wache(&h);
  auto* dialog = new GeheimDialog(h, titel, hinweis, nurZahlen);
  auto* scrim = new bausteine::Scrim(h, dialog, Qt::AlignCenter, [this] { h.routen().nimmOben(false); });
  // The text is taken and the field emptied as the dialog closes.
  auto text = std::make_shared<QString>();
  // The dialog is not on the screen yet at this point, so the focus is set in the next turn of the
  // event loop. If the field is destroyed before, the timer does nothing.
  QTimer::singleShot(0, dialog->feld, [f = dialog->feld] { f->setFocus(Qt::OtherFocusReason); });
  // Named: a temporary argument of a coroutine call is not safe with this compiler.
  const std::function<void(bool)> nimmText = [text, feld = QPointer<QLineEdit>(dialog->feld)](bool) {
    if (!feld) return;
    *text = feld->text();
    // Runs on confirming and cancelling alike, so the secret does not stay in the field of a
    // dialog that is being taken down.
    feld->clear();
  };
  const bool antwort = co_await zeigeRoute(h, scrim, nimmText);
  if (!wache || !antwort) co_return std::nullopt;
  co_return *text;
}

QCoro::Task<std::optional<QString>> Sicherheit::frageAuswahl(QString name, QString titel, std::optional<QString> inhalt,
                                                             QList<std::pair<QString, QString>> wahl) {
  UiWache<Home> wache(&h);
  auto gewaehlt = std::make_shared<QString>();
  auto* dialog = new AuswahlDialog(h, name, titel, inhalt, wahl, gewaehlt);
  auto* scrim = new bausteine::Scrim(h, dialog, Qt::AlignCenter, [this] { h.routen().nimmOben(false); });
  const bool antwort = co_await zeigeRoute(h, scrim);
  // The empty check also covers a route that closed with true without any of the buttons having
  // stored a key.
  if (!wache || !antwort || gewaehlt->isEmpty()) co_return std::nullopt;
  co_return *gewaehlt;
}

// frischBestaetigt drops the kinds refused here before it looks at their slots. The lock screen's
// buttons go by the vault's own answers instead.
bool faktorGehtHier(UnlockFactorKind art) {
  // Here the vault opens with the app password and with a security key over USB HID; the
  // system's biometric and device-lock prompts have no counterpart on this desktop.
  return art == UnlockFactorKind::passphrase || art == UnlockFactorKind::hardwareKey;
}

// Works in three steps: collect the factors that can serve as proof, let the user pick when there
// are several, then present the chosen one. Each way out other than an accepted proof or an agreed
// question ends in false, so callers may go on only with true.
QCoro::Task<bool> Sicherheit::frischBestaetigt(std::optional<QString> frage) {
  UiWache<Home> wache(&h);
  // No proof is wanted now. Without a question the action simply goes on; with one, only the yes
  // button counts, and a dismissed dialog compares unequal to it and so refuses.
  if (!d.brauchtFrischeAnmeldung()) {
    if (!frage) co_return true;
    const QString titel = h.t(QStringLiteral("confirmTitle"));
    const QList<std::pair<QString, QString>> wahl{{QStringLiteral("nachfrage-nein"), h.t(QStringLiteral("cancel"))},
                                                  {QStringLiteral("nachfrage-ja"), h.t(QStringLiteral("confirmYes"))}};
    const auto antwort = co_await frageAuswahl(QStringLiteral("nachfrage"), titel, frage, wahl);
    co_return antwort == QStringLiteral("nachfrage-ja");
  }
  // The key is used twice: as the text key of the button label and, behind "frisch-", as the
  // answer of the choice dialog.
  struct Kandidat {
    const char* key;
    UnlockFactorKind art;
  };
  // The order matters: it is the order of the buttons in the choice dialog, and the first usable
  // entry is the starting value of the selection.
  static constexpr Kandidat kKandidaten[] = {{"bio", UnlockFactorKind::biometric},
                                             {"devpin", UnlockFactorKind::deviceCredential},
                                             {"hw", UnlockFactorKind::hardwareKey},
                                             {"pw", UnlockFactorKind::passphrase}};
  QList<Kandidat> brauchbar;
  // Tells two refusals apart: a factor exists but does not count as proof now, or there is none at
  // all. Each has its own message.
  bool irgendeiner = false;
  for (const Kandidat& k : kKandidaten) {
    if (!faktorGehtHier(k.art)) continue;
    irgendeiner = irgendeiner || d.hatFaktor(k.art);
    if (d.hatFaktor(k.art) && d.kannNachweisen(k.art)) brauchbar.append(k);
  }
  if (brauchbar.isEmpty()) {
    h.hinweis(h.t(irgendeiner ? QStringLiteral("freshAuthNew") : QStringLiteral("freshAuthNone")));
    co_return false;
  }
  Kandidat gewaehlt = brauchbar.front();
  // A single usable factor is presented directly, without a choice dialog that would have only one
  // answer.
  if (brauchbar.size() > 1) {
    QList<std::pair<QString, QString>> wahl;
    for (const Kandidat& k : std::as_const(brauchbar))
      wahl.append({QStringLiteral("frisch-") + QString::fromLatin1(k.key), h.t(QString::fromLatin1(k.key))});
    const QString titel = h.t(QStringLiteral("freshAuthTitle"));
    const auto antwort = co_await frageAuswahl(QStringLiteral("frisch-wahl"), titel, std::nullopt, wahl);
    if (!wache || !antwort) co_return false;
    for (const Kandidat& k : std::as_const(brauchbar)) {
      if (*antwort == QStringLiteral("frisch-") + QString::fromLatin1(k.key)) gewaehlt = k;
    }
  }
  std::optional<bool> ergebnis;
  std::exception_ptr fehler;
  try {
    switch (gewaehlt.art) {
      case UnlockFactorKind::biometric:
        ergebnis = co_await d.bestaetigeMitBiometrie();
        break;
      case UnlockFactorKind::deviceCredential:
        ergebnis = co_await d.bestaetigeMitGeraetePin();
        break;
      case UnlockFactorKind::passphrase: {
        const QString titel = h.t(QStringLiteral("freshAuthTitle"));
        const QString hinweis = h.t(QStringLiteral("freshAuthPw"));
        const std::optional<QString> pw = co_await frageGeheimnis(titel, hinweis, false);
        if (!wache || !pw) co_return false;
        ergebnis = co_await d.bestaetigeMitPasswort(*pw);
        break;
      }
      case UnlockFactorKind::hardwareKey: {
        // The way is copied before the first wait, so all PIN rounds use the same one even if
        // stickWeg changes in between.
        const StickWeg weg = stickWeg;
        auto aktion = [this, weg](std::optional<QString> pin) { return d.bestaetigeMitStick(std::move(pin), weg); };
        const std::optional<bool> r = co_await mitStickPin(aktion);
        // None means the user gave up at the PIN question. That is no failure, so no message is
        // shown.
        if (!r) {
          if (wache) wache->pinEingabe->clear();
          co_return false;
        }
        ergebnis = r;
        break;
      }
    }
  } catch (...) {
    // Kept for later, so that the check whether the view still exists comes before anything
    // touches it.
    fehler = std::current_exception();
  }
  if (!wache) co_return false;
  h.pinEingabe->clear();
  if (fehler) {
    try {
      std::rethrow_exception(fehler);
    } catch (const AnmeldungFehlgeschlagen& e) {
      // A prompt the user cancelled stays silent; other failures of the sign-in are explained.
      if (!e.abgebrochen()) h.hinweis(fehlerText(h, fehler));
    } catch (const UnlockFailedException&) {
      h.hinweis(h.t(QStringLiteral("unlockFailed")));
    } catch (...) {
      h.hinweis(fehlerText(h, fehler));
    }
    co_return false;
  }
  // Compared with true and not just tested for a value, so both an empty result and a false one
  // refuse.
  if (ergebnis != true) {
    h.hinweis(h.t(QStringLiteral("unlockFailed")));
    co_return false;
  }
  co_return true;
}

// Clears the old message first, then runs the attempt as a task. Success adds no message; a thrown
// failure and a plain false each set one, except when false came with the identity gone.
void Sicherheit::versucheEntsperren(std::function<QCoro::Task<bool>()> aktion) {
  h.modalMeldung.reset();
  h.neuBauen();
  starteAufgabe("unlock", [wache = UiWache<Home>(&h), this, aktion = std::move(aktion)]() -> QCoro::Task<> {
    std::exception_ptr fehler;
    bool ok = false;
    try {
      ok = co_await aktion();
    } catch (...) {
      fehler = std::current_exception();
    }
    if (!wache || ok) co_return;
    if (fehler) {
      // A factor that opened no slot gets the general "unlock failed" text, other failures the
      // text for their kind.
      wache->modalMeldung =
          oeffneteNichts(fehler) ? wache->t(QStringLiteral("unlockFailed")) : fehlerText(*wache.get(), fehler);
    } else if (wache->st().hatIdentitaet()) {
      // The identity is still there, so false means only that this attempt did not open the vault.
      wache->modalMeldung = wache->t(QStringLiteral("unlockFailed"));
    } else {
      // The panic word opened its slot: everything is gone, the view moves to onboarding.
      co_return;
    }
    wache->neuBauen();
  });
}

// Asks for the password in one task and hands it to versucheEntsperren, which starts its own. A
// cancelled dialog ends here without a message, while a confirmed empty text is tried like any
// other.
void Sicherheit::fragePasswort() {
  h.modalMeldung.reset();
  h.neuBauen();
  starteAufgabe("password", [wache = UiWache<Home>(&h), this]() -> QCoro::Task<> {
    const QString titel = wache->t(QStringLiteral("unlockPw"));
    const QString hinweis = wache->t(QStringLiteral("pwUnlockHint"));
    const std::optional<QString> text = co_await frageGeheimnis(titel, hinweis, false);
    if (!wache || !text) co_return;
    versucheEntsperren([this, pw = *text] { return d.entsperreMitPasswort(pw); });
  });
}

// Tries first without a PIN and asks only when the action throws for one. A typical run: no PIN,
// "PIN needed", the question, a wrong PIN, the question again with the error above the hint, then
// the result. Failures of other kinds pass through to the caller.
QCoro::Task<std::optional<bool>> Sicherheit::mitStickPin(
    std::function<QCoro::Task<bool>(std::optional<QString>)> aktion) {
  UiWache<Home> wache(&h);
  std::optional<QString> pin;
  for (;;) {
    std::optional<QString> meldung;
    try {
      const bool ergebnis = co_await aktion(pin);
      co_return ergebnis;
    } catch (const StickPinNoetigException&) {
      // A PIN that is merely needed is no mistake, so the question appears without an error text.
      meldung.reset();
    } catch (const PinFalschException& e) {
      // With no attempts left another question would be pointless; the exception goes to the
      // caller, which shows its text.
      if (e.versuche() == 0) throw;
      meldung = fehlerText(h, std::current_exception());
    }
    // The question is asked after the try block because a coroutine may not wait inside a catch
    // handler.
    if (!wache) co_return std::nullopt;
    const QString grund = wache->t(QStringLiteral("stickPinHint"));
    const QString hinweis = meldung ? *meldung + QStringLiteral("\n\n") + grund : grund;
    const QString titel = wache->t(QStringLiteral("stickPinLabel"));
    const std::optional<QString> neu = co_await frageGeheimnis(titel, hinweis, true);
    // An empty PIN counts as giving up, just like cancelling, and is not sent to the key.
    if (!wache || !neu || neu->isEmpty()) co_return std::nullopt;
    pin = *neu;
  }
}

// Has its own task instead of using versucheEntsperren, since mitStickPin has a third outcome:
// none when the user gave up, which must not be reported as a failed unlock.
void Sicherheit::entsperreMitStick() {
  h.modalMeldung.reset();
  h.neuBauen();
  starteAufgabe("security key", [wache = UiWache<Home>(&h), this]() -> QCoro::Task<> {
    const StickWeg weg = stickWeg;
    std::exception_ptr fehler;
    std::optional<bool> r;
    auto aktion = [this, weg](std::optional<QString> pin) { return d.entsperreMitStick(std::move(pin), weg); };
    try {
      r = co_await mitStickPin(aktion);
    } catch (...) {
      fehler = std::current_exception();
    }
    if (!wache) co_return;
    // The PIN field of the home view is emptied after success, failure and giving up alike.
    wache->pinEingabe->clear();
    if (fehler) {
      wache->modalMeldung = fehlerText(*wache.get(), fehler);
    } else if (r == false) {
      wache->modalMeldung = wache->t(QStringLiteral("unlockFailed"));
    } else {
      // Reached both when the vault opened and when the user gave up; neither needs a message.
      co_return;
    }
    wache->neuBauen();
  });
}

// Building the row can also change the state: without NFC there is only the USB chip, and the
// choice is set back to it.
QWidget* wegZeile(Sicherheit& s) {
  auto* zeile = new QWidget;
  zeile->setObjectName(QStringLiteral("weg-zeile"));
  auto* l = new QHBoxLayout(zeile);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(8);
  l->addWidget(new WegChip(s, StickWeg::usb, s.h.t(QStringLiteral("stickUsb"))), 1);
  if (s.nfc.vorhanden()) {
    l->addWidget(new WegChip(s, StickWeg::nfc, s.h.t(QStringLiteral("stickNfc"))), 1);
  } else {
    // Otherwise a way could stay chosen that has no chip, and the next key action would use it.
    s.stickWeg = StickWeg::usb;
  }
  return zeile;
}

void registriereSperre(Sicherheit& s) {
  // The builder keeps a reference to `s`, which has to live as long as the home view may build
  // this screen.
  s.h.setzeBauer(QStringLiteral("#gesperrt"), [&s](Home&) { return gesperrt(s); });
  // Built once per lock: the message and the buttons follow the state in place.
  s.h.folgeZustand(QStringLiteral("#gesperrt"), [] { return QString(); });
  // These two need only the Home, so they are registered directly. No followed state is set for
  // them here; the retry button keeps itself current through nochmalKnopf.
  s.h.setzeBauer(QStringLiteral("#schluesselspeicher"), schluesselspeicher);
  s.h.setzeBauer(QStringLiteral("#ordner"), ordnerProblem);
}

}  // namespace kelto
