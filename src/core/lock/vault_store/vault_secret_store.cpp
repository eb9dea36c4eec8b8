/*
 * Holds a 16-byte secret either in the device store or sealed in the slots of a vault file, and
 * controls when it is in memory. Public changes queue a job on `_kette`; the private method of the
 * same name then loads the cached vault through `_roh`, edits a copy and saves it. An unlock runs
 * through `_oeffneMit`, keeps the opened secret in `_entropie` and then refreshes the file.
 * `weiseNach`, `read`, `faecher` and `_vergiss` do not go through the chain, so a lock can arrive
 * while a job is suspended. `_sperrGeneration` is how code resumed after a wait, and proofs issued
 * before it, notice that lock.
 */
#include "core/lock/vault_store/vault_secret_store.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "core/errors/fehler.h"
#include "core/lock/geraete_fach.h"
#include "core/wire/etiketten.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <functional>

namespace kelto {

namespace {

// The counter is shared by the whole process, so two stores never carry the same number. Lock
// generations start at 0 in each store and may coincide; this number is what ties a proof to its
// issuer.
std::uint64_t neueKennung() {
  static std::atomic<std::uint64_t> zaehler{1};
  return zaehler.fetch_add(1);
}

}  // namespace

QString vault_store::vaultDateiIn(const QString& directory) {
  return QDir(directory).filePath(QStringLiteral("kelto-faecher.json"));
}

// The marker is 16 bytes long, the same length an opened slot must have to count as the entropy.
// Length therefore cannot tell the two apart, and code that opens slots has to compare the
// content.
const QByteArray& VaultSecretStore::panikMarke() {
  static const QByteArray marke("KELTO-PANIK-v1!!");
  return marke;
}

// `_fachAblage` is built from the member `_vaultDatei`, because the parameter has already been
// moved from. This relies on `_vaultDatei` being declared first in the class. The clock and the
// channel registry are held by reference and must outlive the store.
VaultSecretStore::VaultSecretStore(std::shared_ptr<SecretStore> geraeteSpeicher, QString vaultDatei, async::Clock& uhr,
                                   ChannelRegistry& kanaele)
    : _geraeteSpeicher(std::move(geraeteSpeicher)),
      _vaultDatei(std::move(vaultDatei)),
      _fachAblage(std::make_unique<DateiFachAblage>(_vaultDatei)),
      _uhr(uhr),
      _kanaele(kanaele),
      _kennung(neueKennung()) {}

// --- reading and writing the file ---

std::optional<KeyVault> VaultSecretStore::_roh() {
  // The stored error is checked before the cache flag, so one failed read keeps failing on later
  // calls instead of looking like a missing vault.
  if (_lesefehler) std::rethrow_exception(_lesefehler);
  if (_geladen) return _zwischenspeicher;
  _geladen = true;
  _zwischenspeicher.reset();
  if (!_fachAblage->existiert()) return std::nullopt;
  try {
    // Whatever standard exception parsing raises ends up as a VaultFormatException in
    // `_lesefehler`, so callers deal with one type for an unreadable file.
    _zwischenspeicher = KeyVault::fromJsonString(_fachAblage->lies());
  } catch (const VaultFormatException&) {
    _lesefehler = std::current_exception();
  } catch (const KeltoException& e) {
    _lesefehler =
        std::make_exception_ptr(VaultFormatException(QStringLiteral("Fachdatei nicht lesbar (%1)").arg(e.name())));
  } catch (const std::exception&) {
    _lesefehler = std::make_exception_ptr(VaultFormatException(QStringLiteral("Fachdatei nicht lesbar (unbekannt)")));
  }
  if (_lesefehler) std::rethrow_exception(_lesefehler);
  return _zwischenspeicher;
}

// The MAC is computed last, on the vault already brought to its current form, so it covers what
// will be written. A vault without slots carries no MAC, since no slot could yield the entropy to
// check it. With a null `entropy` no new MAC is computed.
KeyVault VaultSecretStore::_mitPruefsumme(const KeyVault& vault, const SecretBytes* entropy) {
  KeyVault aktuell = vault.inAktuellerFassung();
  if (aktuell.isEmpty()) return aktuell.mitEinstellungsMac(std::nullopt);
  if (!entropy) return aktuell;
  return aktuell.mitEinstellungsMac(aktuell.berechneEinstellungsMac(*entropy));
}

QCoro::Task<> VaultSecretStore::_schreibe(KeyVault vault, const SecretBytes* entropy) {
  // A write after a failed read would replace slots that nobody could load, so the read error is
  // raised again here.
  if (_lesefehler) std::rethrow_exception(_lesefehler);
  // Callers that pass no entropy get the one in memory. The pointer is used only before the first
  // suspension, so a lock during the file write cannot leave it dangling in use.
  if (!entropy && _entropie) entropy = &*_entropie;
  KeyVault neu = _mitPruefsumme(vault, entropy);
  co_await _fachAblage->schreibe(neu.toJsonString());
  // The cache changes only after the write succeeded; if the write throws, memory still matches
  // the earlier vault.
  _zwischenspeicher = std::move(neu);
  _geladen = true;
}

// --- SecretStore ---

QCoro::Task<std::optional<SecretBytes>> VaultSecretStore::read() {
  // A vault file that holds only settings has no slots and is treated like no vault: the entropy
  // then comes from the device store.
  const std::optional<KeyVault> vault = _roh();
  if (vault && !vault->isEmpty()) {
    if (!_entropie) throw LockedException();
    co_return _entropie->clone();
  }
  co_return co_await _geraeteSpeicher->read();
}

QCoro::Task<> VaultSecretStore::write(SecretBytes entropy) {
  // This function is not a coroutine, so an unsuitable value throws at the call itself, before
  // anything is queued.
  pruefeEntropie(entropy);
  // std::function requires a copyable callable. The shared pointer lets the job be copied without
  // duplicating the secret bytes.
  auto geteilt = std::make_shared<SecretBytes>(std::move(entropy));
  std::function<QCoro::Task<>()> job = [this, geteilt] { return _write(geteilt); };
  return _kette.run<void>(std::move(job));
}

QCoro::Task<> VaultSecretStore::_write(std::shared_ptr<SecretBytes> entropy) {
  // The check runs inside the job, not in `write`, because a change queued earlier may add the
  // first slot in the meantime.
  const std::optional<KeyVault> vault = _roh();
  if (vault && !vault->isEmpty()) {
    throw StateError(
        QStringLiteral("Es gibt bereits Faecher — erst alle Faktoren entfernen, dann eine neue Identitaet anlegen"));
  }
  co_await _geraeteSpeicher->write(entropy->clone());
}

QCoro::Task<> VaultSecretStore::remove() {
  std::function<QCoro::Task<>()> job = [this] { return _remove(); };
  return _kette.run<void>(std::move(job));
}

QCoro::Task<> VaultSecretStore::_remove() {
  _vergiss();
  // A wipe also clears a vault file that could not be read: the user asked for it.
  try {
    _fachAblage->loesche();
  } catch (...) {
  }
  // Clearing `_lesefehler` is what makes the store usable again after an unreadable file. With
  // `_geladen` true and an empty cache, `_roh` reports no vault without going to the disk.
  _zwischenspeicher.reset();
  _geladen = true;
  _lesefehler = nullptr;
  _einstellungenGeprueft = false;
  _zuletztGeoeffnet.reset();
  // The key files go whatever the secure storage answers; its failure is reported after them.
  std::exception_ptr speicherFehler;
  try {
    co_await _geraeteSpeicher->remove();
  } catch (...) {
    speicherFehler = std::current_exception();
  }
  try {
    co_await GeraeteFach::loescheAlles(QFileInfo(_vaultDatei).absolutePath(), _kanaele);
  } catch (...) {
  }
  if (speicherFehler) std::rethrow_exception(speicherFehler);
}

// --- locking and unlocking ---

void VaultSecretStore::_vergiss() {
  // The bytes are wiped before the optional is reset. Raising the generation invalidates proofs
  // issued earlier and tells an unlock still waiting for its factor that it has been overtaken.
  if (_entropie) _entropie->clear();
  _entropie.reset();
  ++_sperrGeneration;
  _neueFaecher.clear();
  _faktorGeoeffnet = false;
}

QCoro::Task<VaultSecretStore::Geoeffnet> VaultSecretStore::_oeffneMit(ErneuerndesOeffnen& factor) {
  const std::optional<KeyVault> vault = _roh();
  if (!vault || vault->isEmpty()) throw StateError(QStringLiteral("Es gibt keine Faecher zu oeffnen"));
  std::vector<KeySlot> kandidaten = vault->slotsOf(factor.kind());
  if (kandidaten.empty()) throw UnlockFailedException();
  // No passphrase opens both the panic slot and a real one (every change refuses that), so the
  // first slot that opens decides; the slot of the last unlock goes first.
  const auto zuletzt = std::find_if(kandidaten.begin(), kandidaten.end(), [this](const KeySlot& s) {
    return _zuletztGeoeffnet && s.id == *_zuletztGeoeffnet;
  });
  if (zuletzt != kandidaten.end()) std::rotate(kandidaten.begin(), zuletzt, zuletzt + 1);

  std::exception_ptr letzterFehler;
  for (const KeySlot& slot : kandidaten) {
    std::optional<FachOeffnung> offen;
    try {
      offen = co_await factor.oeffne(slot);
    } catch (...) {
      // A slot that fails does not end the search. Its error is kept, and the last one is reported
      // if no slot opens.
      letzterFehler = std::current_exception();
      continue;
    }
    // This must come before the length check: the panic marker also has 16 bytes and would
    // otherwise be returned as the entropy.
    if (key_vault::gleichInKonstanterZeit(offen->klartext.view(), panikMarke())) {
      offen->klartext.clear();
      throw PanikAusgeloestException();
    }
    if (offen->klartext.size() != 16) {
      offen->klartext.clear();
      letzterFehler = std::make_exception_ptr(StorageException::keineIdentitaetImFach());
      continue;
    }
    co_return Geoeffnet{slot, std::move(*offen)};
  }
  if (letzterFehler) std::rethrow_exception(letzterFehler);
  throw UnlockFailedException();
}

QCoro::Task<> VaultSecretStore::_pruefeGetrennt(ErneuerndesOeffnen& factor, std::vector<KeySlot> slots,
                                                SecretBytes entropy, bool panik) {
  // Only passphrases can collide this way, so other kinds of factor pass without opening anything.
  if (factor.kind() != UnlockFactorKind::passphrase) co_return;
  for (const KeySlot& slot : slots) {
    // Nothing opens a decoy; the panic slot is found only by opening it.
    if (slot.kind != UnlockFactorKind::passphrase || _istAttrappe(slot, entropy)) continue;
    std::optional<FachOeffnung> offen;
    try {
      // Only UnlockFailedException means that the passphrase does not fit this slot. Any other
      // error leaves the loop and stops the change, because the question was not answered.
      offen = co_await factor.oeffne(slot);
    } catch (const UnlockFailedException&) {
      continue;
    }
    const bool oeffnetPanik = key_vault::gleichInKonstanterZeit(offen->klartext.view(), panikMarke());
    offen->klartext.clear();
    if (panik && !oeffnetPanik) throw PanikGleichException::instanz();
    if (!panik && oeffnetPanik) {
      throw PanikGleichException(QStringLiteral("ein echtes Passwort darf nicht das Panik-Passwort sein"));
    }
  }
}

QCoro::Task<SecretBytes> VaultSecretStore::entsperreMit(std::shared_ptr<ErneuerndesOeffnen> factor) {
  std::function<QCoro::Task<SecretBytes>()> job = [this, factor] { return _entsperreMit(factor); };
  return _kette.run<SecretBytes>(std::move(job));
}

QCoro::Task<SecretBytes> VaultSecretStore::_entsperreMit(std::shared_ptr<ErneuerndesOeffnen> factor) {
  // The factor may take seconds (Argon2id, a touch of the security key); a lock issued in
  // the meantime wins, and the opened secret is dropped.
  const std::int64_t generation = _sperrGeneration;
  // If no slot opens, the exception leaves here before any state is touched, so a failed attempt
  // does not lock a store that was already open.
  Geoeffnet offen = co_await _oeffneMit(*factor);
  if (generation != _sperrGeneration) {
    offen.oeffnung.klartext.clear();
    throw LockedException();
  }
  // Starting from a clean state raises the generation, so proofs from the previous unlocked period
  // end even when the store was already unlocked. It has to precede the assignments below, which
  // it would otherwise undo.
  _vergiss();
  _entropie = std::move(offen.oeffnung.klartext);
  _faktorGeoeffnet = true;
  _zuletztGeoeffnet = offen.slot.id;
  co_await _pflegeNachDemOeffnen(offen.slot, std::move(offen.oeffnung.neuesFach), offen.oeffnung.aktuell);
  if (!_entropie) throw LockedException();  // locked again while the file was written
  co_return _entropie->clone();
}

QCoro::Task<> VaultSecretStore::_pflegeNachDemOeffnen(KeySlot slot, std::optional<KeySlot> neuesFach, bool aktuell) {
  if (!_zwischenspeicher || !_entropie) co_return;
  const KeyVault vorher = *_zwischenspeicher;
  KeyVault neu = vorher;
  // A renewed slot is put in only if its original is still in the cached vault, so renewal cannot
  // bring back a removed slot.
  if (neuesFach && neu.slotById(slot.id)) neu = neu.mitErsetztemSlot(*neuesFach);

  // Settings can be checked only now, because their MAC needs the entropy. If they are not trusted
  // they fall back to 0 seconds and 15 minutes, so an edited file cannot switch off locking.
  bool vertraut = false;
  if (vorher.einstellungsMac()) {
    vertraut = vorher.einstellungenEcht(*_entropie);
  } else {
    // A file from before the MAC existed: a version-1 file opened by a format-1 slot.
    vertraut = !aktuell && vorher.version() <= 1;
  }
  if (!vertraut) neu = neu._kopie({.sperrfristSekunden = 0, .empfangsTaktMinuten = 15});
  _einstellungenGeprueft = true;

  neu = _gleicheAttrappenAus(neu, *_entropie);
  // The MAC comes after the decoys are balanced, so it is computed over the final set of slots.
  neu = _mitPruefsumme(neu, &*_entropie);
  const QByteArray text = neu.toJsonString();
  // When nothing was renewed, reset or balanced, both texts are equal and the unlock leaves the
  // file untouched.
  if (text == vorher.toJsonString()) co_return;
  try {
    co_await _fachAblage->schreibe(text);
  } catch (...) {
    // The unlock stands; the cache keeps the renewed vault and the next write stores it.
  }
  _zwischenspeicher = std::move(neu);
  _geladen = true;
}

QCoro::Task<FrischerNachweis> VaultSecretStore::weiseNach(std::shared_ptr<ErneuerndesOeffnen> factor) {
  if (!_entropie) throw LockedException();
  const std::int64_t generation = _sperrGeneration;
  Geoeffnet offen = co_await _oeffneMit(*factor);
  // The entropy is tested first because a lock may have emptied it while the factor was presented.
  // The generation also catches a lock followed by a new unlock, where `_entropie` is filled again
  // but the old request must not count.
  const bool gilt = _entropie && generation == _sperrGeneration && taugtAlsNachweis(offen.slot.id) &&
                    key_vault::gleichInKonstanterZeit(offen.oeffnung.klartext.view(), _entropie->view());
  offen.oeffnung.klartext.clear();
  if (!gilt) throw UnlockFailedException();
  // The time is taken after the factor has opened, so seconds spent on key derivation or a touch
  // do not use up the proof's validity.
  co_return FrischerNachweis(std::make_shared<FrischerNachweis::Zustand>(
      FrischerNachweis::Zustand{_kennung, generation, _uhr.nowMillis(), false}));
}

// After an unlock by a factor, slots added since then do not count: unlock with A, add B, and B
// proves nothing until the next unlock. Right after the first slot is set up `_faktorGeoeffnet` is
// false, so that slot does count.
bool VaultSecretStore::taugtAlsNachweis(const QString& id) const {
  return !_faktorGeoeffnet || !_neueFaecher.contains(id);
}

void VaultSecretStore::_pruefeNachweis(const FrischerNachweis& proof) const {
  // A negative age means the clock was set back, and the proof is refused. The upper limit is
  // inclusive: 120000 ms still passes, 120001 ms does not.
  const std::int64_t alter = _uhr.nowMillis() - proof.zeitMs();
  const bool gilt = proof.store() == _kennung && !proof.verbraucht() && proof.sperrGeneration() == _sperrGeneration &&
                    alter >= 0 && alter <= FrischerNachweis::kGueltigMs;
  if (!gilt) throw NachweisNoetigException();
}

// Check and consumption happen without a suspension between them, so two coroutines on the same
// thread cannot both spend one proof.
void VaultSecretStore::_loeseEin(const FrischerNachweis& proof) {
  _pruefeNachweis(proof);
  proof._z->verbraucht = true;
}

bool VaultSecretStore::nachweisGilt(const FrischerNachweis& proof) const {
  try {
    _pruefeNachweis(proof);
    return true;
  } catch (const NachweisNoetigException&) {
    return false;
  }
}

// --- decoys ---

QString VaultSecretStore::_attrappenKennung(const SecretBytes& entropy, const QByteArray& salt) {
  // The label separates this HMAC from other uses of the same key. The first 12 bytes encode to 16
  // base64url characters. Since the entropy is the key, a decoy can be recognised only by someone
  // who holds it.
  const QByteArray text = etiketten::alsBytes(etiketten::kAttrappenLabel).toByteArray() + salt;
  return codec::base64UrlEncode(crypto::hmacSha256(entropy.view(), text).first(12));
}

bool VaultSecretStore::_istAttrappe(const KeySlot& slot, const SecretBytes& entropy) {
  return slot.kind == UnlockFactorKind::passphrase && slot.kdf && slot.id == _attrappenKennung(entropy, slot.kdf->salt);
}

KeySlot VaultSecretStore::_neueAttrappe(const SecretBytes& entropy, std::optional<std::int64_t> erstelltAm) const {
  const Argon2Params params = Argon2Params::owasp();
  // Sealed under a KEK that is dropped at once: nothing ever opens a decoy.
  const SecretBytes inhalt = key_vault::zufallsGeheimnis(16);
  const SecretBytes kek = key_vault::zufallsGeheimnis(32);
  // The id is derived from the salt in the same `params` that the slot stores. With a different
  // salt `_istAttrappe` would not recognise the slot, and it would be counted as real.
  return KeyVault::sealSlot(erstelltAm.value_or(_uhr.nowMillis()), kek, UnlockFactorKind::passphrase,
                            QStringLiteral("Passwort"), inhalt,
                            SlotAngaben{.kdf = params, .id = _attrappenKennung(entropy, params.salt)});
}

// Keeps one decoy while there is exactly one real passphrase slot, and none otherwise. One real
// passphrase plus its decoy makes two entries; a second real one drops the decoy, and there are
// again two.
KeyVault VaultSecretStore::_gleicheAttrappenAus(const KeyVault& vault, const SecretBytes& entropy,
                                                std::optional<std::int64_t> stelle,
                                                std::optional<std::int64_t> erstelltAm) const {
  int echte = 0;
  std::vector<QString> attrappen;
  for (const KeySlot& s : vault.slots()) {
    if (s.kind != UnlockFactorKind::passphrase) continue;
    if (_istAttrappe(s, entropy)) {
      attrappen.push_back(s.id);
    } else {
      ++echte;  // a panic slot counts as real
    }
  }
  const std::size_t gewollt = echte == 1 ? 1 : 0;
  if (attrappen.size() == gewollt) return vault;
  std::vector<KeySlot> slots = vault.slots();
  if (attrappen.size() > gewollt) {
    // The first `gewollt` decoys stay and the surplus goes: with two decoys and one wanted, only
    // the second is removed.
    const std::vector<QString> weg(attrappen.begin() + static_cast<std::ptrdiff_t>(gewollt), attrappen.end());
    std::erase_if(slots, [&](const KeySlot& s) { return std::find(weg.begin(), weg.end(), s.id) != weg.end(); });
  } else {
    KeySlot neu = _neueAttrappe(entropy, erstelltAm);
    if (stelle) {
      // The position may lie past the end after slots were removed. With two slots left, position
      // 5 becomes 2, which appends.
      const auto index = std::clamp<std::int64_t>(*stelle, 0, static_cast<std::int64_t>(slots.size()));
      slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(index), std::move(neu));
    } else {
      slots.push_back(std::move(neu));
    }
  }
  return vault._kopie({.slots = std::move(slots)});
}

// --- what the user interface sees, settings ---

std::optional<KeyVault> VaultSecretStore::faecher() {
  const std::optional<KeyVault> vault = _roh();
  if (!vault || vault->isEmpty()) return vault;
  if (!_entropie) {
    // Without the entropy, decoys look like any passphrase slot, and "never lock" is not
    // believed until an unlock has checked the settings' MAC.
    if (vault->sperrfristSekunden() == -1 && !_einstellungenGeprueft) return vault->_kopie({.sperrfristSekunden = 0});
    return vault;
  }
  // This filtered copy is for display only. Writing it back would drop the decoy from the file,
  // which is why the changing methods start from `_roh` instead.
  std::vector<KeySlot> slots;
  for (const KeySlot& s : vault->slots()) {
    if (!_istAttrappe(s, *_entropie)) slots.push_back(s);
  }
  return vault->_kopie({.slots = std::move(slots)});
}

QCoro::Task<> VaultSecretStore::setzeSperrfrist(std::int64_t sekunden) {
  // -1 is accepted as a special value beside the range 0 to 3600; -2 and 3601 are refused before
  // anything is queued.
  if (sekunden != -1 && (sekunden < 0 || sekunden > 3600)) {
    throw argumentError("sekunden", QStringLiteral("keine gueltige Frist"));
  }
  std::function<QCoro::Task<>()> job = [this, sekunden] { return _setzeSperrfrist(sekunden); };
  return _kette.run<void>(std::move(job));
}

QCoro::Task<> VaultSecretStore::_setzeSperrfrist(std::int64_t sekunden) {
  const std::optional<KeyVault> vault = _roh();
  if (!vault) throw StateError(QStringLiteral("Es gibt keine Faecher"));
  // Changing a setting needs the entropy because the MAC over the settings must be computed anew.
  if (!_entropie) throw LockedException();
  co_await _schreibe(vault->_kopie({.sperrfristSekunden = sekunden}));
}

QCoro::Task<> VaultSecretStore::setzeEmpfangsTakt(std::int64_t minuten) {
  if (minuten < -2 || minuten > 1440) throw argumentError("minuten", QStringLiteral("kein gueltiger Takt"));
  std::function<QCoro::Task<>()> job = [this, minuten] { return _setzeEmpfangsTakt(minuten); };
  return _kette.run<void>(std::move(job));
}

QCoro::Task<> VaultSecretStore::_setzeEmpfangsTakt(std::int64_t minuten) {
  const std::optional<KeyVault> vault = _roh();
  if (!vault) {
    // This setting may be stored before any slot exists, so a vault without slots is created to
    // hold it.
    co_await _schreibe(KeyVault::leer()._kopie({.empfangsTaktMinuten = minuten}));
    co_return;
  }
  // A vault without slots carries no MAC, so only one with slots requires the store to be
  // unlocked.
  if (!vault->isEmpty() && !_entropie) throw LockedException();
  co_await _schreibe(vault->_kopie({.empfangsTaktMinuten = minuten}));
}

// --- adding and removing factors ---

QCoro::Task<KeySlot> VaultSecretStore::fuegeHinzu(std::shared_ptr<ErneuerndesOeffnen> factor,
                                                  std::optional<FrischerNachweis> proof) {
  std::function<QCoro::Task<KeySlot>()> job = [this, factor, proof] { return _fuegeHinzu(factor, proof); };
  return _kette.run<KeySlot>(std::move(job));
}

QCoro::Task<KeySlot> VaultSecretStore::_fuegeHinzu(std::shared_ptr<ErneuerndesOeffnen> factor,
                                                   std::optional<FrischerNachweis> proof) {
  const std::optional<KeyVault> vault = _roh();
  const bool erste = !vault || vault->isEmpty();
  SecretBytes entropy;
  if (erste) {
    // For the first slot the entropy comes from memory if present, otherwise from the device
    // store. If neither has it, `entropy` stays empty and is refused below.
    if (_entropie) {
      entropy = _entropie->clone();
    } else if (std::optional<SecretBytes> gelesen = co_await _geraeteSpeicher->read()) {
      entropy = std::move(*gelesen);
    }
  } else {
    if (!_entropie) throw LockedException();
    if (!proof) throw NachweisNoetigException();
    // The proof is checked here without being consumed, so an invalid one fails before the user
    // has to present the new factor.
    _pruefeNachweis(*proof);
    entropy = _entropie->clone();
  }
  if (entropy.empty()) throw StateError(QStringLiteral("Ohne Identitaet gibt es nichts zu verschliessen"));
  if (!erste) co_await _pruefeGetrennt(*factor, vault->slots(), entropy.clone(), false);

  // May take seconds: Argon2id, touches on a security key, a biometric prompt.
  const KeySlot slot = co_await factor->createSlot(entropy.clone(), _uhr.nowMillis());

  if (!erste) {
    // The flag carries the failure out of the handler, because C++ does not allow co_await inside
    // a catch block and the cleanup has to be awaited. The proof can have expired, been used or
    // lost its lock period while the slot was made.
    bool abgelaufen = false;
    try {
      _loeseEin(*proof);
    } catch (const NachweisNoetigException&) {
      abgelaufen = true;
    }
    if (abgelaufen) {
      // Leave no trace of the slot that was made.
      entropy.clear();
      if (auto keystore = std::dynamic_pointer_cast<KeystoreFactor>(factor)) co_await keystore->_leiseLoeschen(slot.id);
      throw NachweisNoetigException();
    }
  }

  const KeyVault neu = _gleicheAttrappenAus((vault ? *vault : KeyVault::leer()).mitSlot(slot), entropy);
  // The entropy is passed explicitly since `_entropie` may still be unset during first setup. The
  // device store's copy is deleted only after this write, so a failed write does not lose the
  // identity.
  co_await _schreibe(neu, &entropy);
  if (erste) {
    _neueFaecher.clear();
    _faktorGeoeffnet = false;
    // The file now carries a MAC made with this entropy, so `faecher` may believe its settings
    // after a later lock.
    _einstellungenGeprueft = true;
  }
  if (!_entropie) _entropie = entropy.clone();
  _neueFaecher.insert(slot.id);
  // From here on the entropy exists at rest only sealed in the vault.
  if (erste) co_await _geraeteSpeicher->remove();
  co_return slot;
}

QCoro::Task<> VaultSecretStore::entferne(QString id, std::shared_ptr<KeystoreFactor> faktor,
                                         std::optional<FrischerNachweis> nachweis) {
  std::function<QCoro::Task<>()> job = [this, id, faktor, nachweis] { return _entferne(id, faktor, nachweis); };
  return _kette.run<void>(std::move(job));
}

QCoro::Task<> VaultSecretStore::_entferne(QString id, std::shared_ptr<KeystoreFactor> faktor,
                                          std::optional<FrischerNachweis> nachweis) {
  const std::optional<KeyVault> vault = _roh();
  if (!vault || vault->isEmpty()) throw StateError(QStringLiteral("Es gibt keine Faecher"));
  const auto& slots = vault->slots();
  const auto it = std::find_if(slots.begin(), slots.end(), [&](const KeySlot& s) { return s.id == id; });
  if (it == slots.end()) throw ArgumentError(QStringLiteral("kein Fach mit der Kennung ") + id);
  if (!_entropie) throw LockedException();

  // Position and creation time are remembered for a decoy that becomes due. Removing A from the
  // passphrase slots A and B leaves B as the only real one, and the decoy goes to index 0 with A's
  // time.
  const auto stelle = static_cast<std::int64_t>(it - slots.begin());
  const std::int64_t erstelltAm = it->createdAt;
  std::vector<KeySlot> rest;
  for (const KeySlot& s : slots) {
    if (s.id != id) rest.push_back(s);
  }
  // Decoys do not count as remaining, because their key was thrown away and nothing can open them.
  const bool echteBleiben =
      std::any_of(rest.begin(), rest.end(), [&](const KeySlot& s) { return !_istAttrappe(s, *_entropie); });
  // The copy keeps the job working if a lock wipes `_entropie` during one of the waits below.
  SecretBytes entropy = _entropie->clone();
  KeyVault neu = *vault;
  if (echteBleiben) {
    // A decoy that becomes due takes the removed slot's place and creation time.
    neu = _gleicheAttrappenAus(vault->_kopie({.slots = std::move(rest)}), entropy, stelle, erstelltAm);
  } else {
    if (!nachweis) throw NachweisNoetigException();
    _loeseEin(*nachweis);
    // The entropy goes back to the device store before the emptied vault is written. In the
    // reverse order, a failure between the two steps would leave it stored nowhere.
    co_await _geraeteSpeicher->write(entropy.clone());
    neu = vault->_kopie({.slots = std::vector<KeySlot>{}});
  }
  co_await _schreibe(neu, &entropy);
  // The key-store entry goes last: if the file write fails, the slot that is still in the file
  // keeps its key.
  if (faktor) co_await faktor->_leiseLoeschen(id);
}

QCoro::Task<KeySlot> VaultSecretStore::fuegePanikHinzu(std::shared_ptr<PassphraseFactor> factor,
                                                       FrischerNachweis proof) {
  std::function<QCoro::Task<KeySlot>()> job = [this, factor, proof] { return _fuegePanikHinzu(factor, proof); };
  return _kette.run<KeySlot>(std::move(job));
}

QCoro::Task<KeySlot> VaultSecretStore::_fuegePanikHinzu(std::shared_ptr<PassphraseFactor> factor,
                                                        FrischerNachweis proof) {
  const std::optional<KeyVault> vault = _roh();
  if (!vault || vault->isEmpty()) {
    throw StateError(QStringLiteral("Ein Panik-Passwort braucht eine eingerichtete Sperre"));
  }
  if (!_entropie) throw LockedException();
  // An early check that does not consume the proof; it is spent only after the slow work has
  // succeeded, so a refused passphrase does not cost the user the proof.
  _pruefeNachweis(proof);
  const SecretBytes entropy = _entropie->clone();
  co_await _pruefeGetrennt(*factor, vault->slots(), entropy.clone(), true);
  // The slot seals the marker in place of the entropy, so opening it reveals nothing about the
  // identity.
  const SecretBytes marke = SecretBytes::copyOf(panikMarke());
  KeySlot slot = co_await factor->createSlot(marke.clone(), _uhr.nowMillis());
  _loeseEin(proof);  // also fails when the store was locked meanwhile

  std::vector<KeySlot> slots = vault->slots();
  // A decoy exists only beside a single real passphrase slot. With two or more, or with none,
  // nothing is found and the panic slot is appended.
  const auto attrappe =
      std::find_if(slots.begin(), slots.end(), [&](const KeySlot& s) { return _istAttrappe(s, entropy); });
  if (attrappe != slots.end()) {
    // The panic slot takes the decoy's place and age: the file looks the same as before.
    slot = slot._kopie(attrappe->createdAt);
    *attrappe = slot;
  } else {
    slots.push_back(slot);
  }
  // The panic slot counts as a real passphrase slot here. One real passphrase plus the panic slot
  // makes two, so no new decoy is added beside them.
  const KeyVault neu = _gleicheAttrappenAus(vault->_kopie({.slots = std::move(slots)}), entropy);
  co_await _schreibe(neu, &entropy);
  _neueFaecher.insert(slot.id);
  co_return slot;
}

QString VaultSecretStore::toString() const {
  // Reads only the cache, so it shows 0 until the file has been loaded and does not throw for an
  // unreadable one.
  const std::size_t anzahl = _zwischenspeicher ? _zwischenspeicher->slots().size() : 0;
  return QStringLiteral("VaultSecretStore(%1 Faecher, %2)")
      .arg(anzahl)
      .arg(_entropie ? QStringLiteral("offen") : QStringLiteral("zu"));
}

}  // namespace kelto
