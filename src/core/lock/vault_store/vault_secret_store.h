#pragma once

#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/channels.h"
#include "base/errors.h"
#include "core/lock/key_vault/fach_ablage.h"
#include "core/lock/key_vault/key_vault.h"
#include "core/lock/unlock_factor.h"
#include "core/secret_store/secret_store.h"

#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>

namespace kelto {

class LockedException : public KeltoException {
 public:
  LockedException() : KeltoException(QStringLiteral("LockedException"), QStringLiteral("die App ist gesperrt")) {}
};

// The panic passphrase was presented: the caller wipes the identity.
class PanikAusgeloestException : public KeltoException {
 public:
  PanikAusgeloestException() : KeltoException(QStringLiteral("PanikAusgeloestException"), QString()) {}
};

class NachweisNoetigException : public KeltoException {
 public:
  NachweisNoetigException()
      : KeltoException(QStringLiteral("NachweisNoetigException"),
                       QStringLiteral("zum Aendern der Sperre muss ein Faktor frisch vorgelegt werden")) {}
};

// A fresh proof that a factor was just presented. Valid for 120 s, for the store that
// issued it, within the same unlocked period, and only once. Copies share one state, so
// consuming one copy consumes all.
class FrischerNachweis {
 public:
  static constexpr std::int64_t kGueltigMs = 120000;

  std::uint64_t store() const { return _z->store; }
  std::int64_t sperrGeneration() const { return _z->sperrGeneration; }
  std::int64_t zeitMs() const { return _z->zeitMs; }
  bool verbraucht() const { return _z->verbraucht; }

 private:
  friend class VaultSecretStore;
  struct Zustand {
    std::uint64_t store;
    std::int64_t sperrGeneration;
    std::int64_t zeitMs;
    bool verbraucht = false;
  };
  explicit FrischerNachweis(std::shared_ptr<Zustand> z) : _z(std::move(z)) {}
  std::shared_ptr<Zustand> _z;
};

namespace vault_store {
// The vault file "kelto-faecher.json" in `directory`.
QString vaultDateiIn(const QString& directory);
}  // namespace vault_store

// The one holder of the identity entropy. Without slots the entropy lies in the device
// secret store; with slots it exists at rest only sealed in the vault file and, while
// unlocked, here in memory. The store is the vault file's only writer; every change runs
// on one serial chain, so overlapping changes all persist. A vault file that cannot be
// read stays an error for every later operation and is never written over.
class VaultSecretStore final : public SecretStore {
 public:
  // "KELTO-PANIK-v1!!": what a panic slot seals instead of the entropy.
  static const QByteArray& panikMarke();

  VaultSecretStore(std::shared_ptr<SecretStore> geraeteSpeicher, QString vaultDatei, async::Clock& uhr,
                   ChannelRegistry& kanaele = ChannelRegistry::instance());

  // SecretStore: the entropy (LockedException while locked), write without slots, delete.
  QCoro::Task<std::optional<SecretBytes>> read() override;
  QCoro::Task<> write(SecretBytes entropy) override;
  // Wipes the identity: the vault file, the secure-storage entry and every key-store entry.
  QCoro::Task<> remove() override;

  // Opens a slot with `factor` and keeps the entropy; returns a copy of it. A lock while the
  // factor was presented wins: LockedException, and the store stays locked.
  QCoro::Task<SecretBytes> entsperreMit(std::shared_ptr<ErneuerndesOeffnen> factor);
  // A proof that `factor` opens a slot holding the entropy in memory.
  QCoro::Task<FrischerNachweis> weiseNach(std::shared_ptr<ErneuerndesOeffnen> factor);
  bool taugtAlsNachweis(const QString& id) const;
  bool nachweisGilt(const FrischerNachweis& proof) const;
  // Checks and consumes the proof; NachweisNoetigException when it is not valid.
  void _loeseEin(const FrischerNachweis& proof);
  // Locks: wipes the entropy in memory and ends every proof issued so far.
  void _vergiss();
  bool istEntsperrt() const { return _entropie.has_value(); }

  // The vault as the user interface may see it: decoys hidden while unlocked.
  std::optional<KeyVault> faecher();
  QCoro::Task<> setzeSperrfrist(std::int64_t sekunden);
  QCoro::Task<> setzeEmpfangsTakt(std::int64_t minuten);

  // Seals the entropy under a new factor. The proof may be absent while no slot exists.
  QCoro::Task<KeySlot> fuegeHinzu(std::shared_ptr<ErneuerndesOeffnen> factor,
                                  std::optional<FrischerNachweis> proof = std::nullopt);
  // Removes a slot. `faktor`: the slot's key-store factor, so its entry goes too.
  // `nachweis` is needed only for the last real slot.
  QCoro::Task<> entferne(QString id, std::shared_ptr<KeystoreFactor> faktor = nullptr,
                         std::optional<FrischerNachweis> nachweis = std::nullopt);
  // Adds the panic slot in the place and with the creation time of the decoy.
  QCoro::Task<KeySlot> fuegePanikHinzu(std::shared_ptr<PassphraseFactor> factor, FrischerNachweis proof);

  QString toString() const;

  static QString _attrappenKennung(const SecretBytes& entropy, const QByteArray& salt);
  static bool _istAttrappe(const KeySlot& slot, const SecretBytes& entropy);

 private:
  struct Geoeffnet {
    KeySlot slot;
    FachOeffnung oeffnung;
  };
  // One slot's attempt: what it opened to, or why it did not open.
  struct Versuch {
    std::optional<FachOeffnung> offen;
    std::exception_ptr fehler;
  };

  std::optional<KeyVault> _roh();
  QCoro::Task<> _schreibe(KeyVault vault, const SecretBytes* entropy = nullptr);
  static KeyVault _mitPruefsumme(const KeyVault& vault, const SecretBytes* entropy);
  void _pruefeNachweis(const FrischerNachweis& proof) const;
  KeyVault _gleicheAttrappenAus(const KeyVault& vault, const SecretBytes& entropy,
                                std::optional<std::int64_t> stelle = std::nullopt,
                                std::optional<std::int64_t> erstelltAm = std::nullopt) const;
  KeySlot _neueAttrappe(const SecretBytes& entropy, std::optional<std::int64_t> erstelltAm) const;
  QCoro::Task<Geoeffnet> _oeffneMit(ErneuerndesOeffnen& factor);
  // Opens every slot of `slots` at the same time; the attempts in the order of `slots`.
  static QCoro::Task<std::vector<Versuch>> _oeffneJedes(ErneuerndesOeffnen& factor, std::vector<KeySlot> slots);
  QCoro::Task<Geoeffnet> _oeffneJedesPassphraseFach(ErneuerndesOeffnen& factor, std::vector<KeySlot> kandidaten);
  // Refuses a passphrase that opens a slot of the other side: a new real passphrase that
  // opens the panic slot (`panik` false), or a panic passphrase that opens a real slot.
  QCoro::Task<> _pruefeGetrennt(ErneuerndesOeffnen& factor, std::vector<KeySlot> slots, SecretBytes entropy,
                                bool panik);
  QCoro::Task<> _pflegeNachDemOeffnen(KeySlot slot, std::optional<KeySlot> neuesFach, bool aktuell);

  QCoro::Task<> _write(std::shared_ptr<SecretBytes> entropy);
  QCoro::Task<> _remove();
  QCoro::Task<SecretBytes> _entsperreMit(std::shared_ptr<ErneuerndesOeffnen> factor);
  QCoro::Task<> _setzeSperrfrist(std::int64_t sekunden);
  QCoro::Task<> _setzeEmpfangsTakt(std::int64_t minuten);
  QCoro::Task<KeySlot> _fuegeHinzu(std::shared_ptr<ErneuerndesOeffnen> factor, std::optional<FrischerNachweis> proof);
  QCoro::Task<> _entferne(QString id, std::shared_ptr<KeystoreFactor> faktor, std::optional<FrischerNachweis> nachweis);
  QCoro::Task<KeySlot> _fuegePanikHinzu(std::shared_ptr<PassphraseFactor> factor, FrischerNachweis proof);

  std::shared_ptr<SecretStore> _geraeteSpeicher;
  QString _vaultDatei;
  std::unique_ptr<FachAblage> _fachAblage;
  async::Clock& _uhr;
  ChannelRegistry& _kanaele;
  const std::uint64_t _kennung;

  std::optional<KeyVault> _zwischenspeicher;
  bool _geladen = false;
  std::exception_ptr _lesefehler;  // sticky: an unreadable file is never written over
  bool _einstellungenGeprueft = false;
  std::optional<SecretBytes> _entropie;
  std::int64_t _sperrGeneration = 0;
  QSet<QString> _neueFaecher;
  bool _faktorGeoeffnet = false;
  // The slot the last unlock opened, tried first by the next one of a kind other than the
  // passphrase (whose slots are all tried). Kept in memory only.
  std::optional<QString> _zuletztGeoeffnet;
  async::SerialExecutor _kette;
};

}  // namespace kelto
