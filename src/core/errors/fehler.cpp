/*
 * Builds the exceptions of the program with their message texts. Those that name a contact, an
 * address, a size or a failure kind come from factories that return a new object. Those with a
 * fixed text are handed out as references to a constant that is created on the first call and
 * lives until the program ends. A few also carry values beside the text, so a handler need not
 * parse the message.
 */
#include "core/errors/fehler.h"

namespace kelto {

// The constant instances: thrown by copy, never changed.
#define KELTO_KONSTANTE(Klasse, name, text)      \
  const Klasse& Klasse::name() {                 \
    static const Klasse e(QStringLiteral(text)); \
    return e;                                    \
  }

UnknownContactException UnknownContactException::fuer(const QString& wer) {
  return UnknownContactException(QStringLiteral("unknown contact: ") + wer);
}

// Same type and same beginning as fuer; only the added hint tells that the address is known but
// has no session yet.
UnknownContactException UnknownContactException::ohneSitzung(const QString& adresse) {
  return UnknownContactException(QStringLiteral("unknown contact: ") + adresse +
                                 QStringLiteral(" (noch keine Sitzung — erst eine Nachricht austauschen)"));
}

// The flag only adds the explanation; whether the address is the user's own must be settled by the
// caller.
InvalidAddressException InvalidAddressException::fuer(const QString& eingabe, bool eigeneAdresse) {
  QString text = QStringLiteral("invalid address: ") + eingabe;
  if (eigeneAdresse) text += QStringLiteral(" (das ist die eigene Adresse)");
  return InvalidAddressException(text);
}

// Compares nothing itself: the caller must already have found bytes above kGrenze, or the message
// would state a false inequality.
MessageTooLargeException MessageTooLargeException::fuer(std::int64_t bytes) {
  return MessageTooLargeException(QStringLiteral("message too large: %1 > %2 bytes").arg(bytes).arg(kGrenze));
}

// Each line defines one static accessor with its own constant, whose creation is thread-safe. The
// class needs a constructor that takes just the text, and the text must be a string literal
// because QStringLiteral is resolved at compile time.
KELTO_KONSTANTE(NotInitializedException, instanz, "call initialize() first")
KELTO_KONSTANTE(BearbeitungNichtMoeglichException, keineSolcheNachricht, "keine solche Nachricht")
KELTO_KONSTANTE(BearbeitungNichtMoeglichException, keineTauglicheStimme, "keine taugliche Stimme")
KELTO_KONSTANTE(BearbeitungNichtMoeglichException, nichtWiderrufbar, "nicht widerrufbar")
KELTO_KONSTANTE(BearbeitungNichtMoeglichException, nichtBearbeitbar, "nicht bearbeitbar")
KELTO_KONSTANTE(BearbeitungNichtMoeglichException, leererText, "leerer Text")
KELTO_KONSTANTE(BearbeitungNichtMoeglichException, nichtMehrMitglied, "nicht mehr Mitglied")
KELTO_KONSTANTE(BearbeitungNichtMoeglichException, nurDerAdmin, "nur der Admin")
KELTO_KONSTANTE(AnhangFehltException, instanz, "die Datei des Anhangs fehlt")
KELTO_KONSTANTE(NurNahbereichException, instanz, "nur in der Naehe: dafuer braeuchte es einen Server")
KELTO_KONSTANTE(InvalidRecoveryPhraseException, instanz, "invalid recovery phrase")
KELTO_KONSTANTE(StorageException, identitaetBeschaedigt, "die gespeicherte Identitaet ist beschaedigt")
KELTO_KONSTANTE(StorageException, identitaetFalscheGroesse, "die gespeicherte Identitaet hat die falsche Groesse")
KELTO_KONSTANTE(StorageException, keineIdentitaetImFach, "Das Fach enthielt etwas anderes als eine Identitaet")
KELTO_KONSTANTE(PanikGleichException, instanz, "das Panik-Passwort darf kein echtes Passwort sein")
KELTO_KONSTANTE(SicherungPasstNichtException, zuKurz, "zu kurz")
KELTO_KONSTANTE(SicherungPasstNichtException, keineKeltoSicherung, "keine Kelto-Sicherung")
KELTO_KONSTANTE(SicherungPasstNichtException, andereIdentitaetOderBeschaedigt,
                "gehoert zu einer anderen Identitaet oder ist beschaedigt")
KELTO_KONSTANTE(SicherungPasstNichtException, unbekannteFassung, "unbekannte Fassung")

#undef KELTO_KONSTANTE

SchluesselspeicherException SchluesselspeicherException::nichtBeschreibbar(const QString& fehlerArt) {
  return SchluesselspeicherException(QStringLiteral("Schluesselspeicher nicht beschreibbar (") + fehlerArt +
                                     QLatin1Char(')'));
}

SchluesselspeicherException SchluesselspeicherException::nichtLesbar(const QString& fehlerArt) {
  return SchluesselspeicherException(QStringLiteral("Schluesselspeicher nicht lesbar (") + fehlerArt +
                                     QLatin1Char(')'));
}

SchluesselspeicherException SchluesselspeicherException::nichtLoeschbar(const QString& fehlerArt) {
  return SchluesselspeicherException(QStringLiteral("Schluesselspeicher nicht loeschbar (") + fehlerArt +
                                     QLatin1Char(')'));
}

// Both constants carry the same text and differ only in the PanikWortFehler value, so callers have
// to look at that value to tell the user the reason.
const PanikWortUngueltigException& PanikWortUngueltigException::fuer(PanikWortFehler fehler) {
  static const PanikWortUngueltigException zuKurz(QStringLiteral("das Panik-Wort taugt so nicht"),
                                                  PanikWortFehler::zuKurz);
  static const PanikWortUngueltigException randLeer(QStringLiteral("das Panik-Wort taugt so nicht"),
                                                    PanikWortFehler::randLeer);
  // Every value other than zuKurz gives randLeer, so a new enumerator needs its own constant and
  // its own branch here.
  return fehler == PanikWortFehler::zuKurz ? zuKurz : randLeer;
}

// Keeps both numbers beside the text. Called with 7 and 9 it reads "erwartete Stand 7, gefunden
// 9", so swapped arguments would compile and only mislead.
StaleStateException::StaleStateException(std::int64_t erwartet, std::int64_t gefunden)
    : KeltoException(QStringLiteral("StaleStateException"),
                     QStringLiteral("erwartete Stand %1, gefunden %2; der Zustand im Arbeitsspeicher "
                                    "ist veraltet")
                         .arg(erwartet)
                         .arg(gefunden)),
      _erwartet(erwartet),
      _gefunden(gefunden) {}

DatabaseNotEncryptedException::DatabaseNotEncryptedException()
    : KeltoException(QStringLiteral("DatabaseNotEncryptedException"),
                     QStringLiteral("die geladene SQLite-Bibliothek kennt keine Verschluesselung (PRAGMA cipher "
                                    "leer). Ist im Build die SQLite-Bibliothek mit Verschluesselung (SQLCipher, "
                                    "pkg-config-Modul \"sqlcipher\") statt der einfachen SQLite gewaehlt?")) {}

// Written out by hand because the macro passes a text to the constructor, and this constructor
// takes none.
const DatabaseNotEncryptedException& DatabaseNotEncryptedException::instanz() {
  static const DatabaseNotEncryptedException e;
  return e;
}

}  // namespace kelto
