// The set-up sheets of the app password and the security key, and the repeat of a vault
// change after a fresh confirmation.
#include "core/lock/unlock_factor.h"
#include "core/lock/vault_store/vault_secret_store.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/sicherheit_identitaet.h"
#include "oberflaeche/sicherheit/sicherheit_teile.h"
#include "oberflaeche/sicherheit/stick_probe.h"

#include <QHBoxLayout>
#include <QLineEdit>

namespace kelto {

using namespace sicherheit_teile;

namespace {

// The sheet's message and progress follow the home view's fields without a rebuild, so
// that the entries keep their text.
class MeldungsPlatz : public QWidget {
 public:
  // The rebuild signal has this widget as receiver, so the connection ends with the sheet. The
  // direct call at the end fills the place without waiting for the next signal.
  explicit MeldungsPlatz(Home& h) : _h(h) {
    setObjectName(QStringLiteral("einrichten-meldung"));
    _l = new QVBoxLayout(this);
    _l->setContentsMargins(0, 0, 0, 0);
    connect(&h, &Home::gebaut, this, &MeldungsPlatz::zeige);
    zeige();
  }
  // Compares Home's two fields with the copies from the last run and leaves the layout alone when
  // neither changed. The count test is for the first run: both copies are still empty then and may
  // equal the fields, yet the layout has nothing in it.
  void zeige() {
    const std::optional<QString> jetzt = _h.modalMeldung;
    const std::optional<QString> schritt = _h.stickSchritt;
    if (jetzt == _meldung && schritt == _schritt && _l->count() > 0) return;
    _meldung = jetzt;
    _schritt = schritt;
    // What goes is hidden at once: until its deletion it would lie under what replaces it.
    while (QLayoutItem* alt = _l->takeAt(0)) {
      if (QWidget* w = alt->widget()) {
        w->hide();
        w->deleteLater();
      }
      delete alt;
    }
    if (jetzt) {
      _l->addSpacing(12);
      _l->addWidget(new bausteine::HinweisKasten(_h, *jetzt, true));
    }
    if (schritt) {
      _l->addSpacing(12);
      auto* t = text(_h, *schritt, _h.mono(_h.p().accentText, 12), &Pal::accentText);
      t->setObjectName(QStringLiteral("stick-schritt"));
      _l->addWidget(t);
    }
    // This spacer stands even without message or step, so the count is at least 1 after a full run
    // and the early return above can take hold. With both set the layout holds five items: gap,
    // box, gap, text, spacer.
    _l->addSpacing(1);
  }

 private:
  Home& _h;
  QVBoxLayout* _l;
  std::optional<QString> _meldung;
  std::optional<QString> _schritt;
};

// geheimFeld puts the entry inside a parent widget; that parent goes into the layout, while the
// caller gets the entry itself to read, focus and clear.
QLineEdit* feld(Home& h, QVBoxLayout* l, const QString& hinweis, const char* name) {
  QLineEdit* f = bausteine::geheimFeld(h, hinweis, false);
  f->setObjectName(QString::fromLatin1(name));
  l->addWidget(f->parentWidget());
  return f;
}

QWidget* knopfPaar(QWidget* links, QWidget* rechts) {
  auto* zeile = new QWidget;
  auto* l = new QHBoxLayout(zeile);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(10);
  l->addWidget(links, 1);
  l->addWidget(rechts, 1);
  return zeile;
}

QWidget* passwortBlatt(Sicherheit& s, QVBoxLayout* l) {
  Home& h = s.h;
  l->addWidget(bausteine::h2(h, h.t(QStringLiteral("enrollPw")).toUpper(), 20));
  l->addSpacing(10);
  l->addWidget(fliesstext(h, h.t(QStringLiteral("pwIntro"))));
  l->addSpacing(14);
  QLineEdit* eins = feld(h, l, h.t(QStringLiteral("pwHint")), "passwort-neu");
  l->addSpacing(8);
  QLineEdit* zwei = feld(h, l, h.t(QStringLiteral("pwAgain")), "passwort-wiederholung");
  // The sheet is still being put together here, so the focus is asked for once the event loop runs
  // again. With the field as context the call is dropped if the field is gone by then.
  QTimer::singleShot(0, eins, [eins] { eins->setFocus(Qt::OtherFocusReason); });
  l->addWidget(new MeldungsPlatz(h));
  l->addSpacing(14);
  const auto anlegen = [&s, eins = QPointer<QLineEdit>(eins), zwei = QPointer<QLineEdit>(zwei)] {
    if (eins && zwei) s.passwortAnlegen(eins, zwei);
  };
  // Enter in either field adds, as the main button does.
  QObject::connect(eins, &QLineEdit::returnPressed, eins, anlegen);
  QObject::connect(zwei, &QLineEdit::returnPressed, zwei, anlegen);
  l->addWidget(knopfPaar(umrissKnopf(
                             h, h.t(QStringLiteral("cancel")), [&s] { s.schliesseBlatt(); }, "einrichten-abbrechen"),
                         hauptKnopf(h, h.t(QStringLiteral("add")), anlegen, "einrichten-ok")));
  l->addSpacing(12);
  l->addWidget(notiz(h, h.t(QStringLiteral("pwLostNote"))));
  return nullptr;
}

QWidget* stickBlatt(Sicherheit& s, QVBoxLayout* l) {
  Home& h = s.h;
  l->addWidget(bausteine::h2(h, s.stickText(QStringLiteral("enrollHw")).toUpper(), 20));
  l->addSpacing(10);
  l->addWidget(fliesstext(h, h.t(QStringLiteral("stickIntro"))));
  l->addSpacing(14);
  l->addWidget(wegZeile(s));
  l->addSpacing(14);
  auto* label =
      text(h, h.t(QStringLiteral("stickPinLabel")).toUpper(),
           h.mono(h.p().textDim, 10.5, {.hoehe = std::nullopt, .abstand = 1.2, .gewicht = 600}), &Pal::textDim);
  l->addWidget(label);
  l->addSpacing(6);
  QLineEdit* pin = feld(h, l, QStringLiteral("••••••"), "stick-pin");
  pin->setAccessibleName(h.t(QStringLiteral("stickPinLabel")));
  // A hint for on-screen keyboards, added to the ones the field already has; it does not check
  // what is typed.
  pin->setInputMethodHints(pin->inputMethodHints() | Qt::ImhDigitsOnly);
  l->addSpacing(6);
  l->addWidget(notiz(h, h.t(QStringLiteral("stickPinHint"))));
  l->addWidget(new MeldungsPlatz(h));
  l->addSpacing(14);
  l->addWidget(knopfPaar(umrissKnopf(
                             h, h.t(QStringLiteral("cancel")),
                             [&s] {
                               // A running request keeps its sheet: cancel, like the click beside
                               // the card in einrichten(), has no effect until stickAnlegen has
                               // cleared the step.
                               if (!s.h.stickSchritt) s.schliesseBlatt();
                             },
                             "einrichten-abbrechen"),
                         hauptKnopf(
                             h, h.t(QStringLiteral("add")),
                             [&s, pin = QPointer<QLineEdit>(pin)] {
                               if (pin && !s.h.stickSchritt) s.stickAnlegen(pin);
                             },
                             "einrichten-ok")));
  l->addSpacing(12);
  l->addWidget(notiz(h, h.t(QStringLiteral("stickLostNote"))));
  l->addSpacing(8);
  Bedienbar* probe = verweis(h, h.t(QStringLiteral("fidoProbe")), {}, "stick-probe-link");
  l->addWidget(probe, 0, Qt::AlignLeft);
  // While the key is asked, the PIN cannot change and the key cannot be probed.
  const auto folge = [&h, &s, pin, probe] {
    pin->setEnabled(!h.stickSchritt);
    if (h.stickSchritt) {
      probe->setzeAktion({});
    } else {
      probe->setzeAktion([&h, &s] { starteAufgabe("probe", [&h, &s] { return pruefeStick(h, s.nfc); }); });
    }
  };
  QObject::connect(&h, &Home::gebaut, probe, folge);
  folge();
  return nullptr;
}

QWidget* einrichten(Sicherheit& s) {
  Home& h = s.h;
  // The push guide comes with its own scrim, so it leaves here before a card is made around it.
  // The hook is filled by registriereEinstellungen.
  if (h.modal == QLatin1StringView("pushHilfe") && s.pushHilfe) return s.pushHilfe();
  auto* karte = new bausteine::BlattKarte(h);
  karte->setObjectName(QStringLiteral("einrichten-") + h.modal.value_or(QString()));
  karte->setMaximumWidth(rahmen::kSpaltenBreite);
  // The rows take the card's width and wrapped texts the height they need at it: an aligned
  // layout would size them by their one-line hints.
  karte->inhalt()->setAlignment({});
  if (h.modal == QLatin1StringView("pw")) {
    passwortBlatt(s, karte->inhalt());
  } else if (h.modal == QLatin1StringView("hw")) {
    stickBlatt(s, karte->inhalt());
  }
  return new bausteine::Scrim(h, karte, Qt::AlignBottom | Qt::AlignHCenter, [&s] {
    if (!s.h.stickSchritt) s.schliesseBlatt();
  });
}

}  // namespace

// All three fields are cleared before the rebuild, because the views read them: a message or step
// left behind would turn up in the next sheet that has a MeldungsPlatz.
void Sicherheit::schliesseBlatt() {
  h.modal.reset();
  h.modalMeldung.reset();
  h.stickSchritt.reset();
  h.baue();
}

// Runs the change, and on NachweisNoetigException asks for a fresh confirmation and runs it a
// second time. The repeat stands behind the handler because co_await is not allowed inside a catch
// block. Any other error, and whatever the second run throws, reaches the caller; false means that
// the confirmation did not come. aktion is taken by value so that it lives in the coroutine's
// frame for both runs.
QCoro::Task<bool> Sicherheit::mitNachweis(std::function<QCoro::Task<>()> aktion) {
  try {
    co_await aktion();
    co_return true;
  } catch (const NachweisNoetigException&) {
  }
  if (!co_await frischBestaetigt()) co_return false;
  co_await aktion();
  co_return true;
}

void Sicherheit::passwortAnlegen(QLineEdit* eins, QLineEdit* zwei) {
  // Sealing a slot takes a while (Argon2id); a second press would add a second slot.
  if (anlegenLaeuft) return;
  const QString text = eins->text();
  if (text != zwei->text()) {
    h.modalMeldung = h.t(QStringLiteral("pwMismatch"));
    h.baue();
    return;
  }
  h.modalMeldung.reset();
  h.baue();
  anlegenLaeuft = true;
  starteAufgabe("add password",
                [wache = UiWache<Home>(&h), this, eins = QPointer<QLineEdit>(eins), zwei = QPointer<QLineEdit>(zwei),
                 text]() -> QCoro::Task<> {
                  std::exception_ptr fehler;
                  bool ok = false;
                  // The password was copied before the task started, so both runs inside
                  // mitNachweis use the text that was compared, whatever the fields hold by then.
                  auto aktion = [this, text]() { return d.fuegePasswortHinzu(text); };
                  try {
                    ok = co_await mitNachweis(aktion);
                  } catch (...) {
                    fehler = std::current_exception();
                  }
                  // Home may have gone during the wait; nothing of this object is touched before
                  // the guard has been asked. The flag is then freed for success, failure and
                  // refusal alike.
                  if (!wache) co_return;
                  anlegenLaeuft = false;
                  if (fehler) {
                    try {
                      std::rethrow_exception(fehler);
                    } catch (const WeakPassphraseException& e) {
                      h.modalMeldung =
                          fuelle(fuelle(h.t(QStringLiteral("pwWeak")), u"{ist}", QString::number(e.geschaetzt())),
                                 u"{soll}", QString::number(e.verlangt()));
                    } catch (...) {
                      h.modalMeldung = fehlerText(h, fehler);
                    }
                    h.baue();
                    co_return;
                  }
                  // A refused confirmation leaves the sheet and its entries as they are; nothing
                  // shown has changed, so no rebuild is needed.
                  if (!ok) co_return;
                  if (eins) eins->clear();
                  if (zwei) zwei->clear();
                  schliesseBlatt();
                });
}

void Sicherheit::stickAnlegen(QLineEdit* pinFeld) {
  if (anlegenLaeuft) return;
  // The step is set before the rebuild because it is also the lock: while it is there, PIN entry,
  // probe link, cancel and scrim are out of use.
  h.stickSchritt = h.t(QStringLiteral("stickWorking"));
  h.modalMeldung.reset();
  h.baue();
  // An empty entry becomes "no PIN" rather than an empty one. PIN and path are copied now, so the
  // repeat after a confirmation asks with the same values.
  const std::optional<QString> pin = pinFeld->text().isEmpty() ? std::nullopt : std::optional(pinFeld->text());
  const StickWeg weg = stickWeg;
  anlegenLaeuft = true;
  starteAufgabe("add security key",
                [wache = UiWache<Home>(&h), this, feld = QPointer<QLineEdit>(pinFeld), pin, weg]() -> QCoro::Task<> {
                  std::exception_ptr fehler;
                  bool ok = false;
                  auto aktion = [this, pin, weg]() { return d.fuegeStickHinzu(pin, weg); };
                  try {
                    ok = co_await mitNachweis(aktion);
                  } catch (...) {
                    fehler = std::current_exception();
                  }
                  if (!wache) co_return;
                  anlegenLaeuft = false;
                  // Cleared on each outcome, before the rebuild or the closing. After a refusal
                  // there is neither error nor success: the rebuild below then just unlocks the
                  // sheet again.
                  h.stickSchritt.reset();
                  if (fehler) {
                    h.modalMeldung = fehlerText(h, fehler);
                  } else if (ok) {
                    if (feld) feld->clear();
                    schliesseBlatt();
                    co_return;
                  }
                  h.baue();
                });
}

void registriereEinrichten(Sicherheit& s) {
  // The builder keeps a reference to s, so s has to live as long as Home can build this view.
  s.h.setzeBauer(QStringLiteral("#enroll"), [&s](Home&) { return einrichten(s); });
}

}  // namespace kelto
