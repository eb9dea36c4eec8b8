// Creating and restoring the identity, the recovery words and the safety number.

#include "base/crypto.h"
#include "core/crypto/bip39.h"
#include "core/crypto/kelto_address.h"
#include "core/crypto/key_derivation.h"
#include "core/crypto/signal_identity_bridge.h"
#include "core/errors/fehler.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/store/encrypted_database.h"
#include "core/store/meta_schluessel.h"

#include <QFile>

namespace kelto {

namespace {

// Whether the key the identity `entropy` derives opens the database at `pfad`.
QCoro::Task<bool> oeffnetDatenbank(QString pfad, SecretBytes entropy) {
  const DerivedKeys schluessel = co_await KeyDerivation::fromEntropy(std::move(entropy));
  co_return EncryptedDatabase::oeffnetMit(pfad, schluessel.databaseKey());
}

}  // namespace

QCoro::Task<> RealMessengerCore::_pruefeKeineIdentitaet() {
  bool vorhanden = _store != nullptr;
  if (!vorhanden) vorhanden = (co_await _tresor->read()).has_value();
  if (vorhanden) throw StateError(QStringLiteral("es gibt bereits eine Identitaet"));
}

QCoro::Task<QStringList> RealMessengerCore::createIdentity() {
  std::function<QCoro::Task<QStringList>()> arbeit = [this] { return _erzeugeIdentitaet(); };
  co_return co_await _oeffnenKette.run<QStringList>(std::move(arbeit));
}

QCoro::Task<QStringList> RealMessengerCore::_erzeugeIdentitaet() {
  _oeffnenSeit = _sperrStand;
  co_await _pruefeKeineIdentitaet();
  // A database file here belongs to an earlier identity, which a new key never opens: its
  // messages go only when the person chooses to start over (wipeEverything), never on the
  // side of creating an identity. Checked before anything is written.
  if (QFile::exists(_dbPfad)) {
    throw FremdeDatenbankException(QStringLiteral("im Datenordner liegt die Datenbank einer anderen Identitaet"));
  }
  _abmeldung.reset();
  _abgewiesen = false;
  const QStringList words = Bip39::generate();
  SecretBytes entropy = Bip39::mnemonicToEntropy(words);
  co_await _tresor->write(entropy.clone());
  co_await _oeffne(std::move(entropy));
  co_return words;
}

QCoro::Task<QString> RealMessengerCore::restoreIdentity(QStringList words) {
  std::function<QCoro::Task<QString>()> arbeit = [this, words] { return _stelleIdentitaetHer(words); };
  co_return co_await _oeffnenKette.run<QString>(std::move(arbeit));
}

QCoro::Task<QString> RealMessengerCore::_stelleIdentitaetHer(QStringList words) {
  _oeffnenSeit = _sperrStand;
  if (_store) throw StateError(QStringLiteral("es gibt bereits eine Identitaet"));
  std::optional<SecretBytes> gespeichert = co_await _tresor->read();
  const bool datenbank = QFile::exists(_dbPfad);
  // A stored entry that opens no database here (a wrong key was stored) gives way to words
  // that open it; one that opens it is the identity there.
  if (gespeichert && (!datenbank || co_await oeffnetDatenbank(_dbPfad, std::move(*gespeichert)))) {
    throw StateError(QStringLiteral("es gibt bereits eine Identitaet"));
  }
  if (!Bip39::validate(words)) throw InvalidRecoveryPhraseException::instanz();
  SecretBytes entropy = Bip39::mnemonicToEntropy(words);
  // Words that do not open the database here store nothing: the next words are tried as freely.
  if (datenbank && !co_await oeffnetDatenbank(_dbPfad, entropy.clone())) throw FremdeWoerterException();
  _abmeldung.reset();
  _abgewiesen = false;
  co_await _tresor->write(entropy.clone());
  // A database of the same identity opens with the same key, so every failure is reported.
  co_await _oeffne(std::move(entropy));
  if (_datenbank) {
    _datenbank->transaction([](SqliteVerbindung& verbindung) {
      EncryptedDatabase::_metaSchreiben(verbindung, meta(meta_schluessel::kWiederherstellungOffen),
                                        QStringLiteral("1"));
    });
  }
  co_return _eigeneAdresse();
}

QCoro::Task<QStringList> RealMessengerCore::getRecoveryPhrase() {
  const std::optional<SecretBytes> entropy = co_await _tresor->read();
  if (!entropy) throw NotInitializedException(QString::fromLatin1(kNichtInitialisiert));
  co_return Bip39::entropyToMnemonic(*entropy);
}

QCoro::Task<SafetyNumber> RealMessengerCore::getSafetyNumber(QString address) {
  _fordereOffen();
  // Both sides hash the address in the form the peer computes for itself.
  const QString adresse = KeltoAddress::normalize(address);
  if (!_chats->kontakt(adresse)) throw UnknownContactException::fuer(address);
  const std::optional<signalproto::PublicKey> schluessel =
      _store->getIdentity(signalproto::ProtocolAddress{adresse, 1});
  if (!schluessel) throw UnknownContactException::ohneSitzung(address);
  const SignalIdentity& eigene = _store->identity();
  const QString meine = _fingerabdruck(eigene.rawPublicKey(), eigene.address());
  const QString seine = _fingerabdruck(SignalIdentityBridge::rawPublicKeyOf(*schluessel), adresse);
  co_return SafetyNumber(meine < seine ? meine + seine : seine + meine);
}

QString RealMessengerCore::_fingerabdruck(QByteArrayView publicKey, const QString& address) {
  QByteArray eingabe(2, '\0');
  eingabe += publicKey;
  eingabe += address.toUtf8();
  QByteArray h = crypto::sha512(eingabe);
  for (int i = 1; i < 5200; ++i) {
    h += publicKey;
    h = crypto::sha512(h);
  }
  QString ziffern;
  ziffern.reserve(30);
  for (int gruppe = 0; gruppe < 6; ++gruppe) {
    std::uint64_t wert = 0;
    for (int i = 0; i < 5; ++i) wert = (wert << 8) | static_cast<std::uint8_t>(h[gruppe * 5 + i]);
    ziffern += QStringLiteral("%1").arg(wert % 100000, 5, 10, QLatin1Char('0'));
  }
  return ziffern;
}

bool RealMessengerCore::wiederhergestelltUnbekannt() {
  if (!_datenbank) return false;
  return _datenbank->meta(meta(meta_schluessel::kWiederherstellungUnbekannt)) == QStringLiteral("1");
}

void RealMessengerCore::vergissWiederhergestelltUnbekannt() {
  if (!_datenbank) return;
  _datenbank->transaction([](SqliteVerbindung& verbindung) {
    SqliteAnweisung loesche(verbindung,
                            "DELETE FROM meta WHERE key IN ('wiederherstellung_unbekannt', 'wiederherstellung_offen')");
    loesche.fuehreAus();
  });
}

}  // namespace kelto
