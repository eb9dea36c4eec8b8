// Unlock factors, the fresh proof, the native key stores, the lock delay and the panic
// password as far as the factors need it.

#include "app_state/app_state.h"
#include "core/errors/fehler.h"
#include "core/lock/hardware_key_factor.h"

#include <algorithm>

namespace kelto {

namespace {

// The kinds other than deviceCredential all get the fingerprint text, which fits because the
// callers here ask only for deviceCredential and biometric.
QString fachLabel(UnlockFactorKind art) {
  return art == UnlockFactorKind::deviceCredential ? QStringLiteral("Geraetesperre") : QStringLiteral("Fingerabdruck");
}

}  // namespace

// Leaves out the slot whose id the settings hold as panic slot; without such an id the whole list
// comes back. With slots a, b, p and panikFach p the result is a and b. The proof checks build on
// this list, so a vault holding just the panic slot counts as having no factor.
std::vector<KeySlot> AppState::sichtbareFaktoren() const {
  std::vector<KeySlot> sichtbar;
  const std::optional<QString>& panik = einstellungen.panikFach();
  for (const KeySlot& fach : faecher) {
    if (!panik || fach.id != *panik) sichtbar.push_back(fach);
  }
  return sichtbar;
}

// Ignores the panic slot: if that is the only passphrase, this answers false for passphrase while
// sperreBietetPasswort answers true.
bool AppState::hatFaktor(UnlockFactorKind art) const {
  const std::vector<KeySlot> sichtbar = sichtbareFaktoren();
  return std::any_of(sichtbar.begin(), sichtbar.end(), [art](const KeySlot& f) { return f.kind == art; });
}

// Having a slot of the kind is not enough here; the vault must also accept that very slot for a
// proof.
bool AppState::kannNachweisen(UnlockFactorKind art) const {
  const std::vector<KeySlot> sichtbar = sichtbareFaktoren();
  return std::any_of(sichtbar.begin(), sichtbar.end(),
                     [this, art](const KeySlot& f) { return f.kind == art && vault->taugtAlsNachweis(f.id); });
}

bool AppState::sperreBietetPasswort() const {
  // The panic slot counts: its password must be typeable at the lock screen.
  return std::any_of(faecher.begin(), faecher.end(),
                     [](const KeySlot& f) { return f.kind == UnlockFactorKind::passphrase; });
}

std::shared_ptr<ErneuerndesOeffnen> AppState::_passwortFaktor(const QString& text) const {
  return std::make_shared<PassphraseFactor>(text);
}

std::shared_ptr<KeystoreFactor> AppState::_keystoreFaktor(UnlockFactorKind art) {
  return std::make_shared<KeystoreFactor>(ablageFuer(art), art, fachLabel(art));
}

std::shared_ptr<ErneuerndesOeffnen> AppState::_stickFaktor(std::optional<QString> pin, StickWeg weg) {
  // The lambda carries its own copy of stickZugang, so the factor can ask for a transport later
  // without reaching back into this object.
  HardwareKeyFactor::TransportQuelle quelle = [zugang = stickZugang, weg] { return zugang(weg); };
  return std::make_shared<HardwareKeyFactor>(std::move(quelle), std::move(pin));
}

// Creates the store for a kind on first request and keeps it in ablagen, so that proving, adding
// and removing a factor of one kind work on the same store.
std::shared_ptr<GeraeteFach> AppState::ablageFuer(UnlockFactorKind art) {
  auto it = ablagen.find(art);
  if (it == ablagen.end()) it = ablagen.emplace(art, fachFabrik(art)).first;
  return it->second;
}

QCoro::Task<GeraeteStand> AppState::fachStand(UnlockFactorKind art) {
  // The shared_ptr returned by ablageFuer is a temporary that lives until the whole co_await
  // expression is done, so the store outlasts the query.
  co_return co_await ablageFuer(art)->verfuegbar();
}

// ---- Fresh proof ----

QCoro::Task<bool> AppState::bestaetigeMitPasswort(QString text) {
  co_return co_await _bestaetigeMit(_passwortFaktor(text));
}

QCoro::Task<bool> AppState::bestaetigeMitGeraetePin() {
  co_return co_await _bestaetigeMit(_keystoreFaktor(UnlockFactorKind::deviceCredential));
}

QCoro::Task<bool> AppState::bestaetigeMitBiometrie() {
  co_return co_await _bestaetigeMit(_keystoreFaktor(UnlockFactorKind::biometric));
}

QCoro::Task<bool> AppState::bestaetigeMitStick(std::optional<QString> pin, StickWeg weg) {
  co_return co_await _bestaetigeMit(_stickFaktor(std::move(pin), weg));
}

// Common path of the proof calls. The outcome stays in locals until the watch shows that fields
// may still be written. Success stores the proof in nachweis and returns true, a wrong factor
// returns false, the panic password wipes and also returns false, and other exceptions reach the
// caller.
QCoro::Task<bool> AppState::_bestaetigeMit(std::shared_ptr<ErneuerndesOeffnen> faktor) {
  const async::LivenessToken::Watch w = _leben.watch();
  entsperrtGerade = true;
  std::optional<FrischerNachweis> beweis;
  bool panik = false;
  bool falsch = false;
  std::exception_ptr fehlschlag;
  try {
    beweis = co_await vault->weiseNach(faktor);
  } catch (const PanikAusgeloestException&) {
    // Only noted here: the wipe has to be awaited, and C++ does not allow co_await inside a catch
    // block.
    panik = true;
  } catch (const UnlockFailedException&) {
    falsch = true;
  } catch (...) {
    fehlschlag = std::current_exception();
  }
  if (!_lebt(w)) {
    if (fehlschlag) std::rethrow_exception(fehlschlag);
    co_return false;
  }
  entsperrtGerade = false;
  if (panik) {
    co_await allesLoeschen();
    if (!_lebt(w)) co_return false;
    notifyListeners();
    entsperrtGerade = false;
  }
  // beweis is empty after a failed attempt, so an earlier proof is not overwritten by it.
  if (beweis) nachweis = beweis;
  _planeHintergrundSperre();
  // Thrown last, so that a failure too clears the flag and plans the background lock again.
  if (fehlschlag) std::rethrow_exception(fehlschlag);
  co_return !panik && !falsch;
}

// ---- Adding and removing ----

QCoro::Task<> AppState::fuegePasswortHinzu(QString text) { co_await _fuegeHinzu(_passwortFaktor(text)); }

QCoro::Task<> AppState::fuegeGeraetePinHinzu() {
  co_await _fuegeHinzu(_keystoreFaktor(UnlockFactorKind::deviceCredential));
}

QCoro::Task<> AppState::fuegeBiometrieHinzu() { co_await _fuegeHinzu(_keystoreFaktor(UnlockFactorKind::biometric)); }

QCoro::Task<> AppState::fuegeStickHinzu(std::optional<QString> pin, StickWeg weg) {
  co_await _fuegeHinzu(_stickFaktor(std::move(pin), weg));
}

// Common path for adding a factor. nachweis may be empty at this point; it is passed on unchecked
// and the vault judges it. Success uses the proof up.
QCoro::Task<> AppState::_fuegeHinzu(std::shared_ptr<ErneuerndesOeffnen> faktor) {
  const async::LivenessToken::Watch w = _leben.watch();
  entsperrtGerade = true;
  std::exception_ptr fehlschlag;
  try {
    co_await vault->fuegeHinzu(faktor, nachweis);
  } catch (...) {
    fehlschlag = std::current_exception();
  }
  if (!_lebt(w)) {
    if (fehlschlag) std::rethrow_exception(fehlschlag);
    co_return;
  }
  // On failure the proof stays for another attempt.
  if (!fehlschlag) nachweis.reset();
  entsperrtGerade = false;
  // The factors are loaded again after a failure as well, before the exception goes on to the
  // caller.
  _ladeFaktoren();
  _planeHintergrundSperre();
  notifyListeners();
  if (fehlschlag) std::rethrow_exception(fehlschlag);
}

// Removes one slot. If it is the last visible one and a panic password exists, the panic password
// goes first, since it may not remain as the only slot. The proof, if there is one, is spent on
// the removal.
QCoro::Task<> AppState::entferneFaktor(QString id) {
  const async::LivenessToken::Watch w = _leben.watch();
  const std::vector<KeySlot> sichtbar = sichtbareFaktoren();
  const bool letzter = sichtbar.size() == 1 && sichtbar.front().id == id;
  if (hatPanikPasswort() && letzter) {
    // The last real slot goes only with a fresh proof. Checked before the panic password is
    // removed, so a refused removal does not leave the vault without its panic password.
    if (!nachweis || !vault->nachweisGilt(*nachweis)) {
      // A proof that no longer holds is dropped, so the next attempt starts without one.
      nachweis.reset();
      throw NachweisNoetigException();
    }
    // This leaves nachweis in place; the removal further down still needs it.
    co_await entfernePanikPasswort();
    if (!_lebt(w)) co_return;
  }
  std::optional<UnlockFactorKind> art;
  for (const KeySlot& fach : faecher) {
    if (fach.id == id) art = fach.kind;
  }
  std::optional<FrischerNachweis> beweis = std::move(nachweis);
  // Moving from an optional leaves it engaged with a moved-from value, so it has to be reset
  // explicitly. Doing this before the wait keeps a second call from using the same proof
  // meanwhile.
  nachweis.reset();
  std::shared_ptr<KeystoreFactor> fachFaktor;
  // An empty art, from an id that is not in faecher, compares unequal to both kinds, so it is
  // dereferenced only when it has a value. Other kinds go to the vault with a null factor.
  if (art == UnlockFactorKind::biometric || art == UnlockFactorKind::deviceCredential)
    fachFaktor = _keystoreFaktor(*art);
  co_await vault->entferne(id, fachFaktor, beweis);
  if (!_lebt(w)) co_return;
  _ladeFaktoren();
  notifyListeners();
}

// ---- Lock delay ----

QCoro::Task<> AppState::setzeSperrfrist(std::int64_t sekunden) {
  const async::LivenessToken::Watch w = _leben.watch();
  // Any negative number means never: -5 is stored as -1 and gives sperrfrist 0 with nieSperren
  // true, while 30 gives 30 seconds and false. A sperrfrist of 0 must therefore be read together
  // with nieSperren.
  const bool nie = sekunden < 0;
  co_await vault->setzeSperrfrist(nie ? -1 : sekunden);
  if (!_lebt(w)) co_return;
  sperrfrist = std::chrono::seconds(nie ? 0 : sekunden);
  nieSperren = nie;
  notifyListeners();
}

// ---- Panic password ----

bool AppState::hatPanikPasswort() const {
  const std::optional<QString>& panik = einstellungen.panikFach();
  // An id in the settings whose slot is not in faecher counts as no panic password.
  return panik && std::any_of(faecher.begin(), faecher.end(), [&](const KeySlot& f) { return f.id == *panik; });
}

// Replaces the panic password in a fixed order: check proof and text, add the new slot, remove the
// old one, then store the new id in the settings. The checks come before the proof is spent, so a
// rejected text costs nothing.
QCoro::Task<> AppState::setzePanikPasswort(QString text) {
  const async::LivenessToken::Watch w = _leben.watch();
  const std::vector<KeySlot> sichtbar = sichtbareFaktoren();
  if (!sichtbar.empty() && (!nachweis || !vault->nachweisGilt(*nachweis))) throw NachweisNoetigException();
  // The length is taken without outer blanks and checked first: " abc " is too short, while "
  // abcd" passes here and is refused for its edge blank in the next check.
  if (text.trimmed().size() < 4) throw PanikWortUngueltigException::fuer(PanikWortFehler::zuKurz);
  if (text != text.trimmed()) throw PanikWortUngueltigException::fuer(PanikWortFehler::randLeer);
  auto faktor = std::make_shared<PassphraseFactor>(text, true);
  // Reached without a proof only if there is no visible slot, because the first check has already
  // refused the other case.
  if (!nachweis) throw StateError(QStringLiteral("Ein Panik-Passwort braucht eine eingerichtete Sperre"));
  const std::optional<QString> altesFach = einstellungen.panikFach();
  const FrischerNachweis beweis = *nachweis;
  nachweis.reset();
  // The vault refuses a panic password that opens a real slot before it uses the proof.
  KeySlot neu;
  std::exception_ptr gleich;
  try {
    neu = co_await vault->fuegePanikHinzu(faktor, beweis);
  } catch (const PanikGleichException&) {
    gleich = std::current_exception();
  }
  if (!_lebt(w)) co_return;
  if (gleich) {
    // The same proof can serve for another word. Other exceptions from the vault leave it spent.
    nachweis = beweis;
    std::rethrow_exception(gleich);
  }
  // The settings may name a slot that is not in faecher; then there is nothing to remove.
  if (altesFach && std::any_of(faecher.begin(), faecher.end(), [&](const KeySlot& f) { return f.id == *altesFach; })) {
    co_await vault->entferne(*altesFach);
    if (!_lebt(w)) co_return;
  }
  AppPreferences::Aenderung aenderung;
  aenderung.panikFach = neu.id;
  std::exception_ptr fehlschlag;
  try {
    co_await setzeEinstellungen(einstellungen.copyWith(aenderung));
  } catch (...) {
    fehlschlag = std::current_exception();
  }
  if (fehlschlag) {
    // Unremembered, the new slot would count as a visible passphrase whose typing wipes
    // the device: it goes again before the failure is reported.
    co_await vault->entferne(neu.id);
    // The new slot is taken out of the vault even if the watch has ended; only reloading the
    // fields depends on it.
    if (_lebt(w)) _ladeFaktoren();
    std::rethrow_exception(fehlschlag);
  }
  if (!_lebt(w)) co_return;
  _ladeFaktoren();
  notifyListeners();
}

QCoro::Task<> AppState::entfernePanikPasswort() {
  const async::LivenessToken::Watch w = _leben.watch();
  // A copy, not a reference as in hatPanikPasswort, because the value is used across a wait during
  // which the settings can change.
  const std::optional<QString> panik = einstellungen.panikFach();
  if (!panik) co_return;
  if (std::any_of(faecher.begin(), faecher.end(), [&](const KeySlot& f) { return f.id == *panik; })) {
    // The slot goes before the setting. If this throws, the settings still name the slot and
    // sichtbareFaktoren keeps hiding it.
    co_await vault->entferne(*panik);
    if (!_lebt(w)) co_return;
  }
  AppPreferences::Aenderung aenderung;
  aenderung.loeschePanikFach = true;
  co_await setzeEinstellungen(einstellungen.copyWith(aenderung));
  if (!_lebt(w)) co_return;
  _ladeFaktoren();
  notifyListeners();
}

}  // namespace kelto
