/*
 * Feeds the identity, unlock and factor screens from public members, with a few answers computed
 * from them: the grouped address, the factor identifiers and the checks for an empty set.
 * Unlocking, confirming and restoring answer false, so a screen driven by it takes its refused
 * path; only the copy action reports success. Actions that add or remove a factor leave faktoren
 * alone, so a preview must fill the set beforehand.
 */
#pragma once

#include "oberflaeche/sicherheit/sicherheit_dienste.h"

#include <set>

namespace kelto {

// Still services of the identity screens for previews and screenshots: set the fields,
// the screens read them; every action answers at once and changes nothing.
class StandbildSicherheit : public SicherheitDienste {
 public:
  bool abgemeldet_ = false;
  std::optional<QString> abmelder;
  std::optional<QStringList> phrase;
  std::set<UnlockFactorKind> faktoren;
  // Independent of faktoren: a password factor in the set does not turn this on, so a preview that
  // wants both sets both.
  bool passwort = false;
  QString adresse;
  // Separate from geraeteliste; the two counts may differ, and neither is derived from the other.
  std::optional<int> geraete;
  std::optional<int> geraeteliste;  // entries of the signed list, none without one
  bool nachweisbar = false;         // the factors there are can confirm it is the person

  bool abgemeldet() const override { return abgemeldet_; }
  std::optional<QString> abmelderName() const override { return abmelder; }
  std::optional<QStringList> frischePhrase() const override { return phrase; }
  // Reports success although neither the text nor the duration is used.
  QCoro::Task<bool> kopiereGeheim(QString, std::chrono::seconds) override { co_return true; }
  QCoro::Task<bool> identitaetWiederherstellen(QStringList) override { co_return false; }
  QString eigeneAdresse() const override { return adresse; }
  QString eigeneAdresseFormatiert() const override {
    QStringList gruppen;
    // Cuts the address into groups of four; mid() returns just what is left at the end, so
    // "ab12cd" becomes "AB12-CD". An empty address gives no group and an empty result.
    for (qsizetype i = 0; i < adresse.size(); i += 4) gruppen.append(adresse.mid(i, 4).toUpper());
    return gruppen.join(u'-');
  }
  std::optional<int> geraeteZahl() const override { return geraete; }
  // A list with 0 entries still counts as a list; only nullopt means there is none, though
  // eigeneGeraeteAnzahl() gives 0 for both.
  bool hatGeraeteliste() const override { return geraeteliste.has_value(); }
  int eigeneGeraeteAnzahl() const override { return geraeteliste.value_or(0); }
  QCoro::Task<QStringList> phraseAusEinstellungen() override { co_return phrase.value_or(QStringList()); }
  bool hatFaktor(UnlockFactorKind art) const override { return faktoren.contains(art); }
  bool sperreBietetPasswort() const override { return passwort; }
  QCoro::Task<bool> entsperreMitPasswort(QString) override { co_return false; }
  QCoro::Task<bool> entsperreMitBiometrie() override { co_return false; }
  QCoro::Task<bool> entsperreMitGeraetePin() override { co_return false; }
  QCoro::Task<bool> entsperreMitStick(std::optional<QString>, StickWeg) override { co_return false; }
  // A kind in the set yields one identifier, and the text is the same for every kind, so two kinds
  // cannot be told apart by it.
  QStringList faktorKennungen(UnlockFactorKind art) const override {
    return faktoren.contains(art) ? QStringList{QStringLiteral("fach")} : QStringList();
  }
  bool hatFaecher() const override { return !faktoren.empty(); }
  QCoro::Task<> entferneFaktor(QString) override { co_return; }
  QCoro::Task<> fuegePasswortHinzu(QString) override { co_return; }
  QCoro::Task<> fuegeStickHinzu(std::optional<QString>, StickWeg) override { co_return; }
  bool brauchtFrischeAnmeldung() const override { return !faktoren.empty(); }
  // Ignores the kind asked about: with nachweisbar set, even a kind that is not in faktoren is
  // answered with true.
  bool kannNachweisen(UnlockFactorKind) const override { return nachweisbar; }
  QCoro::Task<bool> bestaetigeMitPasswort(QString) override { co_return false; }
  QCoro::Task<bool> bestaetigeMitBiometrie() override { co_return false; }
  QCoro::Task<bool> bestaetigeMitGeraetePin() override { co_return false; }
  QCoro::Task<bool> bestaetigeMitStick(std::optional<QString>, StickWeg) override { co_return false; }
};

}  // namespace kelto
