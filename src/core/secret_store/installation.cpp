#include "core/secret_store/installation.h"

#include "base/codec.h"
#include "core/crypto/key_derivation.h"
#include "core/lock/geraete_fach.h"
#include "core/lock/key_vault/fach_ablage.h"
#include "core/lock/key_vault/key_vault.h"
#include "core/lock/vault_store/vault_secret_store.h"
#include "core/store/encrypted_database.h"
#include "core/wallet/wallet_daten.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <array>

namespace kelto {

namespace {

// The entries an installation keeps in the secret storage. Slot keys of the key-store factor
// do not belong here: they lie wrapped in files of the data folder.
const std::array<const char*, 2> kNamen{DeviceSecretStore::kEintrag, wallet::GeraeteWalletAblage::kEintrag};

// The id file's second line while entries are still to be moved from the old service.
const QString kUmzugOffen = QStringLiteral("umzug");

struct Kennung {
  QString id;
  bool umzugOffen = false;
};

bool istKennung(const QString& text) {
  if (text.size() != 32) return false;
  for (const QChar c : text) {
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')))) {
      return false;
    }
  }
  return true;
}

// A damaged id file is an error: a new id would leave this installation's entries behind.
Kennung liesKennung(DateiFachAblage& datei) {
  const QStringList zeilen = QString::fromUtf8(datei.lies()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  if (zeilen.isEmpty() || zeilen.size() > 2 || !istKennung(zeilen.front()) ||
      (zeilen.size() == 2 && zeilen.back() != kUmzugOffen)) {
    throw InstallationsdateiException(datei.pfad(), false);
  }
  return Kennung{zeilen.front(), zeilen.size() == 2};
}

const QString kDienstVorsilbe = QStringLiteral("kelto-");

QString dienstFuer(const QString& id) { return kDienstVorsilbe + id; }

// The ids of the installations' services among `dienste`; other services are left out.
QStringList kennungenIn(const QStringList& dienste) {
  QStringList ids;
  for (const QString& dienst : dienste) {
    const QString id = dienst.mid(kDienstVorsilbe.size());
    if (dienst.startsWith(kDienstVorsilbe) && istKennung(id)) ids.append(id);
  }
  return ids;
}

QString dateiIn(const QString& ordner) {
  return QDir(ordner).filePath(QString::fromLatin1(InstallationsAblage::kDatei));
}

// Whether the vault file in `ordner` seals an identity (has a slot). An unreadable file
// proves nothing.
bool versiegeltIdentitaet(const QString& ordner) {
  DateiFachAblage vault(vault_store::vaultDateiIn(ordner));
  if (!vault.existiert()) return false;
  try {
    return !KeyVault::fromJsonString(vault.lies()).isEmpty();
  } catch (const KeltoException&) {
    return false;
  }
}

}  // namespace

QString installation::datenbankIn(const QString& ordner) { return ordner + QStringLiteral("/kelto.db"); }

InstallationsAblage::InstallationsAblage(QString datenOrdner, Dienste dienste, Verzeichnis verzeichnis)
    : _ordner(std::move(datenOrdner)), _dienste(std::move(dienste)), _verzeichnis(std::move(verzeichnis)) {}

QCoro::Task<> InstallationsAblage::beginneNeu() {
  std::function<QCoro::Task<>()> job = [this] { return _richteNeuEin(); };
  co_await _einrichtung.run<void>(std::move(job));
}

QCoro::Task<> InstallationsAblage::_richteNeuEin() {
  const QString id = QString::fromLatin1(randomBytes(16).toHex());
  _dienst = dienstFuer(id);
  _eigeneAblage = _dienste(*_dienst);
  _neuUngeschrieben = id;
  co_return;
}

void InstallationsAblage::verwirfNeu() {
  if (!_neuUngeschrieben) return;
  _neuUngeschrieben.reset();
  _dienst.reset();
  _eigeneAblage.reset();
}

QCoro::Task<std::optional<SecretBytes>> InstallationsAblage::lies(QString key) {
  SchluesselAblage* eigene = co_await _eigene();
  co_return co_await eigene->lies(std::move(key));
}

QCoro::Task<> InstallationsAblage::schreibe(QString key, SecretBytes value) {
  co_await _eigene();
  if (_neuUngeschrieben) {
    co_await _legeNeuAn(std::move(key), std::move(value));
    co_return;
  }
  co_await _eigeneAblage->schreibe(std::move(key), std::move(value));
}

QCoro::Task<> InstallationsAblage::_legeNeuAn(QString key, SecretBytes value) {
  QString id = *_neuUngeschrieben;
  if (key == QString::fromLatin1(DeviceSecretStore::kEintrag)) {
    if (std::optional<QString> frueher = co_await _sucheMitWert(value.clone())) id = std::move(*frueher);
  }
  // The entry first, the id file after it: a keyring that refuses the entry leaves the folder
  // pointing where it pointed before.
  std::shared_ptr<SchluesselAblage> ablage = _dienste(dienstFuer(id));
  co_await ablage->schreibe(std::move(key), std::move(value));
  co_await _schreibeDatei(id, false);
  _neuUngeschrieben.reset();
  _dienst = dienstFuer(id);
  _eigeneAblage = std::move(ablage);
}

QCoro::Task<std::optional<QString>> InstallationsAblage::_sucheMitWert(SecretBytes wert) {
  const QString eintrag = QString::fromLatin1(DeviceSecretStore::kEintrag);
  QStringList ids;
  try {
    ids = kennungenIn(co_await _verzeichnis(eintrag));
  } catch (const KeltoException&) {
    co_return std::nullopt;  // nothing to take up: the new id stays
  }
  for (const QString& id : std::as_const(ids)) {
    // An entry that cannot be read (a locked keyring) may be the folder's own: the read's
    // failure ends the write rather than leave that entry behind a new id.
    const std::optional<SecretBytes> da = co_await _dienste(dienstFuer(id))->lies(eintrag);
    if (da && constantTimeEquals(da->view(), wert.view())) co_return id;
  }
  co_return std::nullopt;
}

QCoro::Task<> InstallationsAblage::loesche(QString key) {
  SchluesselAblage* eigene = co_await _eigene();
  co_await eigene->loesche(std::move(key));
}

QCoro::Task<SchluesselAblage*> InstallationsAblage::_eigene() {
  // Calls that come together wait for one set-up; once it succeeded they pass straight on.
  if (!_eigeneAblage) {
    std::function<QCoro::Task<>()> job = [this] { return _richteEin(); };
    co_await _einrichtung.run<void>(std::move(job));
  }
  co_return _eigeneAblage.get();
}

QCoro::Task<> InstallationsAblage::_richteEin() {
  if (_eigeneAblage) co_return;
  const std::shared_ptr<SchluesselAblage> alt = _dienste(QString::fromLatin1(kAlterDienst));
  DateiFachAblage datei(dateiIn(_ordner));
  Kennung kennung;
  bool gelesen = false;
  bool beschaedigt = false;
  if (datei.existiert()) {
    try {
      kennung = liesKennung(datei);
      gelesen = true;
    } catch (const InstallationsdateiException&) {
      // Without an identity's files beside it there is nothing to look for.
      if (!_hatIdentitaetsDateien()) throw;
      beschaedigt = true;
    }
  }
  if (!gelesen) {
    bool altUnlesbar = false;
    try {
      std::optional<SecretBytes> entropie = co_await alt->lies(QString::fromLatin1(DeviceSecretStore::kEintrag));
      kennung.umzugOffen = co_await _gehoertDazu(*alt, std::move(entropie));
    } catch (const KeltoException&) {
      if (!_hatIdentitaetsDateien()) throw;
      altUnlesbar = true;
    }
    if (!kennung.umzugOffen && _hatIdentitaetsDateien()) {
      // The id file went missing or was damaged: the folder's entries are under a service
      // of their own, or the person must say what happens.
      const Suche suche = co_await _sucheEigene();
      if (!suche.id) {
        throw InstallationsdateiException(datei.pfad(), !beschaedigt, suche.unvollstaendig || altUnlesbar);
      }
      kennung.id = *suche.id;
    } else {
      kennung.id = QString::fromLatin1(randomBytes(16).toHex());
    }
    co_await _schreibeDatei(kennung.id, kennung.umzugOffen);
  }
  std::shared_ptr<SchluesselAblage> neu = _dienste(dienstFuer(kennung.id));
  if (kennung.umzugOffen) {
    co_await _zieheUm(*alt, *neu);
    co_await _schreibeDatei(kennung.id, false);
  }
  _dienst = dienstFuer(kennung.id);
  _eigeneAblage = std::move(neu);
}

QCoro::Task<bool> InstallationsAblage::_gehoertDazu(SchluesselAblage& alt, std::optional<SecretBytes> entropie) {
  if (!entropie) {
    // Without an identity in the old entries the wallet record belongs to the installation
    // whose vault file holds one.
    const std::optional<SecretBytes> wallet =
        co_await alt.lies(QString::fromLatin1(wallet::GeraeteWalletAblage::kEintrag));
    co_return wallet&& versiegeltIdentitaet(_ordner);
  }
  co_return co_await _oeffnetDatenbank(std::move(entropie));
}

QCoro::Task<bool> InstallationsAblage::_oeffnetDatenbank(std::optional<SecretBytes> entropie) {
  if (!entropie || !QFile::exists(installation::datenbankIn(_ordner))) co_return false;
  SecretBytes roh;
  try {
    roh = codec::base64DecodeSecret(entropie->view());
  } catch (const FormatError&) {
    co_return false;
  }
  if (roh.size() != 16) co_return false;
  const DerivedKeys schluessel = co_await KeyDerivation::fromEntropy(std::move(roh));
  co_return EncryptedDatabase::oeffnetMit(installation::datenbankIn(_ordner), schluessel.databaseKey());
}

QCoro::Task<InstallationsAblage::Suche> InstallationsAblage::_sucheEigene() {
  const QString eintrag = QString::fromLatin1(DeviceSecretStore::kEintrag);
  const QStringList ids = kennungenIn(co_await _verzeichnis(eintrag));
  Suche suche;
  for (const QString& id : ids) {
    std::optional<SecretBytes> entropie;
    try {
      entropie = co_await _dienste(dienstFuer(id))->lies(eintrag);
    } catch (const KeltoException&) {
      // Locked, or refused: it may be this folder's, so the search is not conclusive.
      suche.unvollstaendig = true;
      continue;
    }
    if (co_await _oeffnetDatenbank(std::move(entropie))) {
      suche.id = id;
      co_return suche;
    }
  }
  co_return suche;
}

bool InstallationsAblage::_hatIdentitaetsDateien() const {
  if (QFile::exists(installation::datenbankIn(_ordner)) || QFile::exists(vault_store::vaultDateiIn(_ordner))) {
    return true;
  }
  return !GeraeteFach::dateienIn(_ordner).isEmpty();
}

QCoro::Task<> InstallationsAblage::_zieheUm(SchluesselAblage& alt, SchluesselAblage& neu) {
  for (const char* name : kNamen) {
    const QString key = QString::fromLatin1(name);
    const std::optional<SecretBytes> wert = co_await alt.lies(key);
    // Gone from the old service: already under the new one.
    if (!wert) continue;
    co_await neu.schreibe(key, wert->clone());
    const std::optional<SecretBytes> zurueck = co_await neu.lies(key);
    if (!zurueck || !constantTimeEquals(zurueck->view(), wert->view())) {
      throw SichererSpeicherException(QStringLiteral("Eintrag nach dem Umzug nicht gleich: ") + key);
    }
    co_await alt.loesche(key);
  }
}

QCoro::Task<> InstallationsAblage::_schreibeDatei(QString kennung, bool umzugOffen) {
  QByteArray text = kennung.toLatin1() + '\n';
  if (umzugOffen) text += kUmzugOffen.toLatin1() + '\n';
  DateiFachAblage datei(dateiIn(_ordner));
  co_await datei.schreibe(std::move(text));
}

}  // namespace kelto
