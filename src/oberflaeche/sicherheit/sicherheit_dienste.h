#pragma once

#include "core/fido/stick_zugang.h"
#include "core/lock/key_vault/key_vault.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace kelto {

// What the screens of the identity's first start, its words, the restore and the lock
// need of the application state beyond the home view's own services. The application
// state implements it; tests hand the screens a fake.
class SicherheitDienste {
 public:
  // How long copied recovery words and a copied share stay on the secret clipboard.
  static constexpr std::chrono::seconds kWoerterFrist{60};
  static constexpr std::chrono::seconds kTeilFrist{30};

  virtual ~SicherheitDienste() = default;

  // This device was signed out by another device; the name of that device when known.
  virtual bool abgemeldet() const = 0;
  virtual std::optional<QString> abmelderName() const = 0;
  // The twelve words of the identity just created, until they are confirmed.
  virtual std::optional<QStringList> frischePhrase() const = 0;
  // The secret clipboard: true when the text is there and its clearing timer runs; it is
  // cleared after `frist` unless the clipboard changed meanwhile.
  virtual QCoro::Task<bool> kopiereGeheim(QString text, std::chrono::seconds frist) = 0;
  // False when the words do not make an identity; other failures are thrown.
  virtual QCoro::Task<bool> identitaetWiederherstellen(QStringList woerter) = 0;

  // The own address as stored (56 lower-case characters) and formatted for people; empty
  // while no identity is open.
  virtual QString eigeneAdresse() const = 0;
  virtual QString eigeneAdresseFormatiert() const = 0;
  // The own devices: the count the relay reported (none until it did), whether the identity
  // has a signed device list, and the number of its entries.
  virtual std::optional<int> geraeteZahl() const = 0;
  virtual bool hatGeraeteliste() const = 0;
  virtual int eigeneGeraeteAnzahl() const = 0;
  // The words of the open identity from the vault.
  virtual QCoro::Task<QStringList> phraseAusEinstellungen() = 0;

  // The visible slots of a kind (the panic slot never counts).
  virtual bool hatFaktor(UnlockFactorKind art) const = 0;
  // Any slot of the passphrase kind, the panic slot included.
  virtual bool sperreBietetPasswort() const = 0;
  // Each answers true when the vault opened; false also when a panic word wiped everything.
  virtual QCoro::Task<bool> entsperreMitPasswort(QString text) = 0;
  virtual QCoro::Task<bool> entsperreMitBiometrie() = 0;
  virtual QCoro::Task<bool> entsperreMitGeraetePin() = 0;
  virtual QCoro::Task<bool> entsperreMitStick(std::optional<QString> pin, StickWeg weg) = 0;

  // The ids of the visible slots of a kind, in vault order; whether the vault has any slot.
  virtual QStringList faktorKennungen(UnlockFactorKind art) const = 0;
  virtual bool hatFaecher() const = 0;
  virtual QCoro::Task<> entferneFaktor(QString id) = 0;
  // New slots; the vault refuses a weak password and, while slots exist, wants a fresh proof.
  virtual QCoro::Task<> fuegePasswortHinzu(QString text) = 0;
  virtual QCoro::Task<> fuegeStickHinzu(std::optional<QString> pin, StickWeg weg) = 0;

  // The fresh proof before a sensitive action: whether one is needed, whether a slot of a
  // kind counts as proof now, and presenting a factor while unlocked (true: the proof is
  // kept for the next sensitive operation).
  virtual bool brauchtFrischeAnmeldung() const = 0;
  virtual bool kannNachweisen(UnlockFactorKind art) const = 0;
  virtual QCoro::Task<bool> bestaetigeMitPasswort(QString text) = 0;
  virtual QCoro::Task<bool> bestaetigeMitBiometrie() = 0;
  virtual QCoro::Task<bool> bestaetigeMitGeraetePin() = 0;
  virtual QCoro::Task<bool> bestaetigeMitStick(std::optional<QString> pin, StickWeg weg) = 0;
};

}  // namespace kelto
