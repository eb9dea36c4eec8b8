/*
 * Pins the exact wording of the failure classes and the way catch clauses can tell them apart.
 * Exceptions come from named factories or from constructors, and their text has the form class
 * name, colon, message, readable as a QString through text() and as UTF-8 bytes through what().
 * Further tests look at the values some classes carry besides the text, and at which base class a
 * handler can use to catch them.
 */
#include "core/errors/fehler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kelto {
namespace {

// Every failure text the program shows, in one place.
TEST(Fehler, TextFormsAreExact) {
  struct Row {
    // Held by value, so copying a derived exception into the row keeps just its KeltoException
    // part. text() and what() therefore have to work from data stored in the base class; a text
    // produced by an override in a derived class would be lost here.
    KeltoException fehler;
    const char* text;
  };
  // Inputs are quoted as typed: " AB-cd " keeps its blanks and capitals, which is why two blanks
  // follow the colon. 4097 is the smallest size above the limit of 4096. Both PanikWortFehler
  // causes share one text, so a caller must ask fehler() for the difference. The
  // StaleStateException rows run from -1 to the largest 64-bit value, which would expose a
  // narrower integer on the way into the text.
  const Row rows[] = {
      {NotInitializedException::instanz(), "NotInitializedException: call initialize() first"},
      {UnknownContactException::fuer(QStringLiteral("abc")), "UnknownContactException: unknown contact: abc"},
      {UnknownContactException::ohneSitzung(QStringLiteral("abc")),
       "UnknownContactException: unknown contact: abc (noch keine Sitzung — erst eine Nachricht "
       "austauschen)"},
      {InvalidAddressException::fuer(QStringLiteral(" AB-cd ")), "InvalidAddressException: invalid address:  AB-cd "},
      {InvalidAddressException::fuer(QStringLiteral("abcd"), true),
       "InvalidAddressException: invalid address: abcd (das ist die eigene Adresse)"},
      {MessageTooLargeException::fuer(4097), "MessageTooLargeException: message too large: 4097 > 4096 bytes"},
      {BearbeitungNichtMoeglichException::keineSolcheNachricht(),
       "BearbeitungNichtMoeglichException: keine solche Nachricht"},
      {BearbeitungNichtMoeglichException::keineTauglicheStimme(),
       "BearbeitungNichtMoeglichException: keine taugliche Stimme"},
      {BearbeitungNichtMoeglichException::nichtWiderrufbar(), "BearbeitungNichtMoeglichException: nicht widerrufbar"},
      {BearbeitungNichtMoeglichException::nichtBearbeitbar(), "BearbeitungNichtMoeglichException: nicht bearbeitbar"},
      {BearbeitungNichtMoeglichException::leererText(), "BearbeitungNichtMoeglichException: leerer Text"},
      {BearbeitungNichtMoeglichException::nichtMehrMitglied(),
       "BearbeitungNichtMoeglichException: nicht mehr Mitglied"},
      {BearbeitungNichtMoeglichException::nurDerAdmin(), "BearbeitungNichtMoeglichException: nur der Admin"},
      {AnhangFehltException::instanz(), "AnhangFehltException: die Datei des Anhangs fehlt"},
      {NurNahbereichException::instanz(), "NurNahbereichException: nur in der Naehe: dafuer braeuchte es einen Server"},
      {InvalidRecoveryPhraseException::instanz(), "InvalidRecoveryPhraseException: invalid recovery phrase"},
      {StorageException::identitaetBeschaedigt(), "StorageException: die gespeicherte Identitaet ist beschaedigt"},
      {StorageException::identitaetFalscheGroesse(),
       "StorageException: die gespeicherte Identitaet hat die falsche Groesse"},
      {StorageException::keineIdentitaetImFach(),
       "StorageException: Das Fach enthielt etwas anderes als eine Identitaet"},
      {SchluesselspeicherException::nichtBeschreibbar(QStringLiteral("KeychainFehler")),
       "SchluesselspeicherException: Schluesselspeicher nicht beschreibbar (KeychainFehler)"},
      {SchluesselspeicherException::nichtLesbar(QStringLiteral("KeychainFehler")),
       "SchluesselspeicherException: Schluesselspeicher nicht lesbar (KeychainFehler)"},
      {SchluesselspeicherException::nichtLoeschbar(QStringLiteral("TimeoutException")),
       "SchluesselspeicherException: Schluesselspeicher nicht loeschbar (TimeoutException)"},
      {PanikGleichException::instanz(), "PanikGleichException: das Panik-Passwort darf kein echtes Passwort sein"},
      {PanikWortUngueltigException::fuer(PanikWortFehler::zuKurz),
       "PanikWortUngueltigException: das Panik-Wort taugt so nicht"},
      {PanikWortUngueltigException::fuer(PanikWortFehler::randLeer),
       "PanikWortUngueltigException: das Panik-Wort taugt so nicht"},
      {StaleStateException(3, 5),
       "StaleStateException: erwartete Stand 3, gefunden 5; der Zustand im Arbeitsspeicher ist "
       "veraltet"},
      {StaleStateException(-1, std::numeric_limits<std::int64_t>::max()),
       "StaleStateException: erwartete Stand -1, gefunden 9223372036854775807; der Zustand im "
       "Arbeitsspeicher ist veraltet"},
      {DatabaseUnlockException(QStringLiteral("Aufschliessen fehlgeschlagen (SQLite-Code 1)")),
       "DatabaseUnlockException: Aufschliessen fehlgeschlagen (SQLite-Code 1)"},
      {SicherungPasstNichtException::zuKurz(), "SicherungPasstNichtException: zu kurz"},
      {SicherungPasstNichtException::keineKeltoSicherung(), "SicherungPasstNichtException: keine Kelto-Sicherung"},
      {SicherungPasstNichtException::andereIdentitaetOderBeschaedigt(),
       "SicherungPasstNichtException: gehoert zu einer anderen Identitaet oder ist beschaedigt"},
      {SicherungPasstNichtException::unbekannteFassung(), "SicherungPasstNichtException: unbekannte Fassung"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The expected texts are UTF-8, and one contains a long dash; reading them as Latin-1 would
    // turn that dash into three characters.
    EXPECT_EQ(row.fehler.text(), QString::fromUtf8(row.text));
    // Wrapped in std::string because EXPECT_EQ on two char pointers would compare addresses
    // instead of contents.
    EXPECT_EQ(std::string(row.fehler.what()), std::string(row.text));
  }
}

TEST(Fehler, NotEncryptedStartsWithItsFixedSentenceAndAddsAHint) {
  const QString fest = QStringLiteral(
      "DatabaseNotEncryptedException: die geladene SQLite-Bibliothek kennt keine Verschluesselung "
      "(PRAGMA cipher leer).");
  const QString text = DatabaseNotEncryptedException::instanz().text();
  EXPECT_TRUE(text.startsWith(fest)) << text.toStdString();
  // Requires more than ten further characters after the fixed sentence without pinning the wording
  // of the hint.
  EXPECT_GT(text.size(), fest.size() + 10);
}

TEST(Fehler, StaleStateKeepsItsNumbers) {
  // Two different numbers, so swapped accessors would be noticed.
  const StaleStateException e(7, 9);
  EXPECT_EQ(e.erwartet(), 7);
  EXPECT_EQ(e.gefunden(), 9);
}

TEST(Fehler, PanikWortFehlerIndexesAndValues) {
  // Pins the numeric values, so reordering the enumerators or inserting one in front fails here.
  EXPECT_EQ(static_cast<int>(PanikWortFehler::zuKurz), 0);
  EXPECT_EQ(static_cast<int>(PanikWortFehler::randLeer), 1);
  EXPECT_EQ(PanikWortUngueltigException::fuer(PanikWortFehler::zuKurz).fehler(), PanikWortFehler::zuKurz);
  EXPECT_EQ(PanikWortUngueltigException::fuer(PanikWortFehler::randLeer).fehler(), PanikWortFehler::randLeer);
}

// Callers tell failures apart by class: the core's family is one tree, the storage layer's
// failures stand apart from it.
TEST(Fehler, ClassesSortIntoTheirFamilies) {
  // The handler type is the actual check. If the class no longer derived from StorageException,
  // the exception would leave the test body and GoogleTest would report a failure. Catching by
  // reference keeps the whole object, and name() still gives the concrete class.
  try {
    throw SchluesselspeicherException::nichtLesbar(QStringLiteral("X"));
  } catch (const StorageException& e) {
    EXPECT_EQ(e.name(), QStringLiteral("SchluesselspeicherException"));
    EXPECT_TRUE(e.text().startsWith(QStringLiteral("SchluesselspeicherException: ")));
  }
  try {
    throw BearbeitungNichtMoeglichException::leererText();
  } catch (const MessengerException& e) {
    EXPECT_EQ(e.text(), QStringLiteral("BearbeitungNichtMoeglichException: leerer Text"));
  }
  try {
    throw PanikWortUngueltigException::fuer(PanikWortFehler::randLeer);
  } catch (const MessengerException& e) {
    // The pointer form of dynamic_cast returns null on a mismatch; the ASSERT ends the test before
    // the next line would dereference it.
    const auto* panik = dynamic_cast<const PanikWortUngueltigException*>(&e);
    ASSERT_NE(panik, nullptr);
    EXPECT_EQ(panik->fehler(), PanikWortFehler::randLeer);
  }

  const StaleStateException stale(1, 2);
  const DatabaseUnlockException unlock(QStringLiteral("x"));
  const SicherungPasstNichtException sicherung(QStringLiteral("x"));
  // The list type is spelled out because pointers to different classes do not deduce to a common
  // element type. The three local exceptions outlive the loop that points at them.
  for (const KeltoException* e : std::initializer_list<const KeltoException*>{
           &stale, &unlock, &DatabaseNotEncryptedException::instanz(), &sicherung}) {
    SCOPED_TRACE(e->name().toStdString());
    // Null means that a handler for MessengerException would let these four pass, so callers have
    // to catch them separately.
    EXPECT_EQ(dynamic_cast<const MessengerException*>(e), nullptr);
  }
}

}  // namespace
}  // namespace kelto
