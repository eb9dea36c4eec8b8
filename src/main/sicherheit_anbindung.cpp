/*
 * Serves the security screens: the sign-out notice, recovery phrase, own address and devices,
 * unlocking, factors and fresh confirmation. Methods read from the application state or forward to
 * it, except that copying a secret goes to `GeheimeAblage`. Tasks are returned as they come, so
 * results and exceptions reach the awaiting screen unchanged. Unlocking and confirming are
 * separate families of calls, each with a variant for password, biometrics, device PIN and stick.
 */
#include "main/sicherheit_anbindung.h"

#include "app_state/app_state.h"
#include "core/geheime_ablage/geheime_ablage.h"

namespace kelto {

bool SicherheitAnbindung::abgemeldet() const { return _app.abgemeldet; }

// The name of the device that signed the list without this one; none when it had no readable
// name or this device signed itself out.
std::optional<QString> SicherheitAnbindung::abmelderName() const {
  // Presence is tested before the reason is dereferenced; an empty name then counts the same as no
  // reason, so the screen has one case to handle.
  if (!_app.abmeldeGrund || _app.abmeldeGrund->unterzeichner.isEmpty()) return std::nullopt;
  return _app.abmeldeGrund->unterzeichner;
}

// Returns a copy, so clearing the state's field does not clear what a caller still holds.
std::optional<QStringList> SicherheitAnbindung::frischePhrase() const { return _app.frischePhrase; }

QCoro::Task<bool> SicherheitAnbindung::kopiereGeheim(QString text, std::chrono::seconds frist) {
  return GeheimeAblage::kopiere(std::move(text), frist);
}

QCoro::Task<bool> SicherheitAnbindung::identitaetWiederherstellen(QStringList woerter) {
  return _app.identitaetWiederherstellen(std::move(woerter));
}

QString SicherheitAnbindung::eigeneAdresse() const { return _app.eigeneAdresse; }
QString SicherheitAnbindung::eigeneAdresseFormatiert() const {
  // While the address is empty the formatter is skipped and the result is empty too, so a caller
  // can test it with `isEmpty`.
  return _app.eigeneAdresse.isEmpty() ? QString() : app_state::adresseFormatiert(_app.eigeneAdresse);
}
std::optional<int> SicherheitAnbindung::geraeteZahl() const { return _app.geraeteZahl(); }
bool SicherheitAnbindung::hatGeraeteliste() const { return _app.hatGeraeteliste(); }
int SicherheitAnbindung::eigeneGeraeteAnzahl() const { return static_cast<int>(_app.eigeneGeraete().size()); }
QCoro::Task<QStringList> SicherheitAnbindung::phraseAusEinstellungen() { return _app.phraseAusEinstellungen(); }

bool SicherheitAnbindung::hatFaktor(UnlockFactorKind art) const { return _app.hatFaktor(art); }
bool SicherheitAnbindung::sperreBietetPasswort() const { return _app.sperreBietetPasswort(); }

QCoro::Task<bool> SicherheitAnbindung::entsperreMitPasswort(QString text) {
  return _app.entsperreMitPasswort(std::move(text));
}
QCoro::Task<bool> SicherheitAnbindung::entsperreMitBiometrie() { return _app.entsperreMitBiometrie(); }
QCoro::Task<bool> SicherheitAnbindung::entsperreMitGeraetePin() { return _app.entsperreMitGeraetePin(); }
QCoro::Task<bool> SicherheitAnbindung::entsperreMitStick(std::optional<QString> pin, StickWeg weg) {
  // An absent PIN is passed on as absent, not turned into an empty string; the other stick calls
  // keep to this as well.
  return _app.entsperreMitStick(std::move(pin), weg);
}

QStringList SicherheitAnbindung::faktorKennungen(UnlockFactorKind art) const {
  QStringList aus;
  for (const KeySlot& fach : _app.sichtbareFaktoren()) {
    // Several slots may share a kind, hence a list: visible ids a, b and c, with a and c of the
    // asked kind, give a, c in that order.
    if (fach.kind == art) aus.append(fach.id);
  }
  return aus;
}
// Looks at the slots themselves rather than at `sichtbareFaktoren`, so true here does not promise
// an id from `faktorKennungen`.
bool SicherheitAnbindung::hatFaecher() const { return !_app.faecher.empty(); }
QCoro::Task<> SicherheitAnbindung::entferneFaktor(QString id) { return _app.entferneFaktor(std::move(id)); }
QCoro::Task<> SicherheitAnbindung::fuegePasswortHinzu(QString text) { return _app.fuegePasswortHinzu(std::move(text)); }
QCoro::Task<> SicherheitAnbindung::fuegeStickHinzu(std::optional<QString> pin, StickWeg weg) {
  return _app.fuegeStickHinzu(std::move(pin), weg);
}

bool SicherheitAnbindung::brauchtFrischeAnmeldung() const { return _app.brauchtFrischeAnmeldung(); }
bool SicherheitAnbindung::kannNachweisen(UnlockFactorKind art) const { return _app.kannNachweisen(art); }
QCoro::Task<bool> SicherheitAnbindung::bestaetigeMitPasswort(QString text) {
  return _app.bestaetigeMitPasswort(std::move(text));
}
QCoro::Task<bool> SicherheitAnbindung::bestaetigeMitBiometrie() { return _app.bestaetigeMitBiometrie(); }
QCoro::Task<bool> SicherheitAnbindung::bestaetigeMitGeraetePin() { return _app.bestaetigeMitGeraetePin(); }
QCoro::Task<bool> SicherheitAnbindung::bestaetigeMitStick(std::optional<QString> pin, StickWeg weg) {
  return _app.bestaetigeMitStick(std::move(pin), weg);
}

}  // namespace kelto
