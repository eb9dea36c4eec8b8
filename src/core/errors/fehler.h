#pragma once

#include "base/errors.h"

#include <QString>

#include <cstdint>

namespace kelto {

// Base of the messenger core's failures. The application state catches this family and
// picks a screen text by class, never by message.
KELTO_FAILURE_KIND(MessengerException, KeltoException);

class NotInitializedException : public MessengerException {
 public:
  explicit NotInitializedException(QString message)
      : MessengerException(QStringLiteral("NotInitializedException"), std::move(message)) {}
  static const NotInitializedException& instanz();
};

class UnknownContactException : public MessengerException {
 public:
  explicit UnknownContactException(QString message)
      : MessengerException(QStringLiteral("UnknownContactException"), std::move(message)) {}
  // `wer`: an address or a chat id.
  static UnknownContactException fuer(const QString& wer);
  // No identity key of the peer is known yet, so there is no safety number.
  static UnknownContactException ohneSitzung(const QString& adresse);
};

class InvalidAddressException : public MessengerException {
 public:
  explicit InvalidAddressException(QString message)
      : MessengerException(QStringLiteral("InvalidAddressException"), std::move(message)) {}
  // `eingabe` as the user entered it.
  static InvalidAddressException fuer(const QString& eingabe, bool eigeneAdresse = false);
};

class MessageTooLargeException : public MessengerException {
 public:
  static constexpr std::int64_t kGrenze = 4096;
  explicit MessageTooLargeException(QString message)
      : MessengerException(QStringLiteral("MessageTooLargeException"), std::move(message)) {}
  static MessageTooLargeException fuer(std::int64_t bytes);
};

class BearbeitungNichtMoeglichException : public MessengerException {
 public:
  explicit BearbeitungNichtMoeglichException(QString message)
      : MessengerException(QStringLiteral("BearbeitungNichtMoeglichException"), std::move(message)) {}
  static const BearbeitungNichtMoeglichException& keineSolcheNachricht();
  static const BearbeitungNichtMoeglichException& keineTauglicheStimme();
  static const BearbeitungNichtMoeglichException& nichtWiderrufbar();
  static const BearbeitungNichtMoeglichException& nichtBearbeitbar();
  static const BearbeitungNichtMoeglichException& leererText();
  static const BearbeitungNichtMoeglichException& nichtMehrMitglied();
  static const BearbeitungNichtMoeglichException& nurDerAdmin();
};

class AnhangFehltException : public MessengerException {
 public:
  explicit AnhangFehltException(QString message)
      : MessengerException(QStringLiteral("AnhangFehltException"), std::move(message)) {}
  static const AnhangFehltException& instanz();
};

class NurNahbereichException : public MessengerException {
 public:
  explicit NurNahbereichException(QString message)
      : MessengerException(QStringLiteral("NurNahbereichException"), std::move(message)) {}
  static const NurNahbereichException& instanz();
};

class InvalidRecoveryPhraseException : public MessengerException {
 public:
  explicit InvalidRecoveryPhraseException(QString message)
      : MessengerException(QStringLiteral("InvalidRecoveryPhraseException"), std::move(message)) {}
  static const InvalidRecoveryPhraseException& instanz();
};

class StorageException : public MessengerException {
 public:
  explicit StorageException(QString message)
      : MessengerException(QStringLiteral("StorageException"), std::move(message)) {}
  static const StorageException& identitaetBeschaedigt();
  static const StorageException& identitaetFalscheGroesse();
  static const StorageException& keineIdentitaetImFach();

 protected:
  StorageException(QString kind, QString message) : MessengerException(std::move(kind), std::move(message)) {}
};

// An identity was to be created while the data folder holds a database: an earlier
// identity's, which only the person may have deleted.
class FremdeDatenbankException : public MessengerException {
 public:
  explicit FremdeDatenbankException(QString message)
      : MessengerException(QStringLiteral("FremdeDatenbankException"), std::move(message)) {}
};

// Recovery words that are valid but do not open the database in the data folder: another
// identity's words, or a mistyped word that still passed the check. Nothing was stored.
class FremdeWoerterException : public MessengerException {
 public:
  FremdeWoerterException()
      : MessengerException(QStringLiteral("FremdeWoerterException"),
                           QStringLiteral("die Woerter oeffnen die Datenbank in diesem Datenordner nicht")) {}
};

// The operating system's secure storage failed; `fehlerArt` is the stable type name of the
// underlying error.
class SchluesselspeicherException : public StorageException {
 public:
  explicit SchluesselspeicherException(QString message)
      : StorageException(QStringLiteral("SchluesselspeicherException"), std::move(message)) {}
  static SchluesselspeicherException nichtBeschreibbar(const QString& fehlerArt);
  static SchluesselspeicherException nichtLesbar(const QString& fehlerArt);
  static SchluesselspeicherException nichtLoeschbar(const QString& fehlerArt);
};

class PanikGleichException : public MessengerException {
 public:
  explicit PanikGleichException(QString message)
      : MessengerException(QStringLiteral("PanikGleichException"), std::move(message)) {}
  static const PanikGleichException& instanz();
};

// Why a panic password is unsuitable; stored and mapped by index.
enum class PanikWortFehler { zuKurz = 0, randLeer = 1 };

class PanikWortUngueltigException : public MessengerException {
 public:
  PanikWortUngueltigException(QString message, PanikWortFehler fehler)
      : MessengerException(QStringLiteral("PanikWortUngueltigException"), std::move(message)), _fehler(fehler) {}
  static const PanikWortUngueltigException& fuer(PanikWortFehler fehler);
  PanikWortFehler fehler() const noexcept { return _fehler; }

 private:
  PanikWortFehler _fehler;
};

// Storage layer: none of these is a MessengerException.

// A handle's idea of the database is older than the file: another writer committed since.
class StaleStateException : public KeltoException {
 public:
  StaleStateException(std::int64_t erwartet, std::int64_t gefunden);
  std::int64_t erwartet() const noexcept { return _erwartet; }
  std::int64_t gefunden() const noexcept { return _gefunden; }

 private:
  std::int64_t _erwartet;
  std::int64_t _gefunden;
};

KELTO_FAILURE_KIND(DatabaseUnlockException, KeltoException);

class DatabaseNotEncryptedException : public KeltoException {
 public:
  static const DatabaseNotEncryptedException& instanz();

 private:
  DatabaseNotEncryptedException();
};

class SicherungPasstNichtException : public KeltoException {
 public:
  explicit SicherungPasstNichtException(QString message)
      : KeltoException(QStringLiteral("SicherungPasstNichtException"), std::move(message)) {}
  static const SicherungPasstNichtException& zuKurz();
  static const SicherungPasstNichtException& keineKeltoSicherung();
  static const SicherungPasstNichtException& andereIdentitaetOderBeschaedigt();
  static const SicherungPasstNichtException& unbekannteFassung();
};

}  // namespace kelto
