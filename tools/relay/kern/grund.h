/*
 * Expands one list of names and texts into an enum, its size and, in grund.cpp, a lookup table, so
 * that the three agree in order and length. A check that fails calls `lehneAb`, which throws an
 * `Ablehnung`; whoever catches it has the HTTP status, the reason and, through `detail()`, the
 * text with its suffix. Counting is a separate step: throwing leaves the counters alone, and a
 * refusal is counted when its reason is passed to `zaehle` of an `Ablehnungen`. That object holds
 * plain numbers indexed by reason, and the key strings are built when `gegeben()` is called.
 */
#pragma once

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

// The reasons the server refuses something: a fixed set with fixed German texts. A reason may
// carry a suffix naming a field ("Zahl ungueltig: bundle.registration_id"); text a peer chose
// enters that suffix only cut short (`peerText`), and counters are kept by reason alone, so no
// peer can grow a map or a log line with its own text.
namespace kelto::relay {

// A new reason takes one line here; the enumerator, the count and the table row follow from it.
// The name must be a valid C++ identifier not used by another entry. The text is read as Latin-1,
// so it stays in ASCII: an umlaut saved as UTF-8 would reach the client as two wrong characters.
// End a text with ": " when a suffix follows, since `detail()` adds no separator and `schluessel`
// strips exactly that one. Changing a text also changes its counter key. Put no line comment
// between the entries: the backslashes join the lines first, so it would swallow the rest of the
// list.
#define KELTO_RELAY_GRUENDE(X)                                                 \
  X(anfrageZuGross, "Anfrage zu gross")                                        \
  X(inhaltsart, "Inhaltsart muss application/json sein")                       \
  X(keinJson, "kein JSON")                                                     \
  X(keinJsonObjekt, "kein JSON-Objekt")                                        \
  X(schluesselDoppelt, "Schluessel doppelt")                                   \
  X(unbekannterSchluessel, "unbekannter Schluessel: ")                         \
  X(fehlt, "fehlt: ")                                                          \
  X(falscherTyp, "falscher Typ: ")                                             \
  X(zahlUngueltig, "Zahl ungueltig: ")                                         \
  X(adresseUngueltig, "Adresse ungueltig")                                     \
  X(schluesselUngueltig, "Schluessel ungueltig: ")                             \
  X(signaturFeldUngueltig, "Signatur ungueltig: ")                             \
  X(schluesselnummerDoppelt, "Schluesselnummer doppelt: ")                     \
  X(identitaetPasstNicht, "Identitaetsschluessel passt nicht zur Adresse")     \
  X(geraetenummerUngueltig, "Geraetenummer ungueltig")                         \
  X(anfrageUngueltig, "Anfrage ungueltig")                                     \
  X(unbekannterPfad, "unbekannter Pfad")                                       \
  X(methodeNichtErlaubt, "Methode nicht erlaubt")                              \
  X(falscherHost, "falscher Host")                                             \
  X(zuVieleAnfragen, "zu viele Anfragen")                                      \
  X(zuVieleLeitungen, "zu viele Leitungen")                                    \
  X(relayNameUnbekannt, "Relay-Name unbekannt")                                \
  X(relayNameFehlt, "Relay-Name fehlt")                                        \
  X(challengeUnbekannt, "Challenge unbekannt oder abgelaufen")                 \
  X(signaturUngueltig, "Signatur ungueltig")                                   \
  X(keineGeraeteliste, "keine Geraeteliste")                                   \
  X(nichtGelistet, "Geraet steht nicht in der Geraeteliste")                   \
  X(geraetesignaturUngueltig, "Geraetesignatur ungueltig")                     \
  X(vorschluesselSignaturUngueltig, "Vorschluessel-Geraetesignatur ungueltig") \
  X(zuVieleGeraete, "zu viele Geraete")                                        \
  X(unbekannteAdresse, "unbekannte Adresse")                                   \
  X(listenAus, "Geraetelisten gibt es hier nicht")                             \
  X(listeUngueltig, "")                                                        \
  X(epocheVergeben, "Epoche schon vergeben")                                   \
  X(geraetenummerVergeben, "Geraetenummer schon vergeben")                     \
  X(schonGelistet, "Geraet steht schon in der Liste")                          \
  X(kennungUngueltig, "Kennung ungueltig")                                     \
  X(laengeFehlt, "Laenge fehlt")                                               \
  X(kopfzeileUngueltig, "Kopfzeile ungueltig: ")                               \
  X(groessePasstNicht, "Groesse passt nicht zur Laenge")                       \
  X(stueckZuGross, "Stueck zu gross")                                          \
  X(markeUngueltig, "Marke ungueltig")                                         \
  X(markeAbgelaufen, "Marke abgelaufen")                                       \
  X(kennungBelegt, "Kennung schon belegt")                                     \
  X(keinPlatz, "kein Platz mehr")                                              \
  X(stueckNichtGeschrieben, "Stueck nicht geschrieben")                        \
  X(gibtEsNicht, "gibt es nicht (mehr)")                                       \
  X(internerFehler, "interner Fehler")                                         \
  X(erstAnmelden, "erst anmelden")                                             \
  X(unlesbarerRahmen, "unlesbarer Rahmen")                                     \
  X(unbekannteNachrichtenart, "unbekannte Nachrichtenart")                     \
  X(idFehlt, "id fehlt oder hat den falschen Typ")                             \
  X(empfaengerUngueltig, "Empfaenger ungueltig")                               \
  X(inhaltUngueltig, "Inhalt ungueltig")                                       \
  X(nachrichtZuGross, "Nachricht zu gross")                                    \
  X(fluechtigUngueltig, "fluechtig ungueltig")                                 \
  X(fluechtigAus, "fluechtige Rahmen sind aus")                                \
  X(zielIstAbsender, "Ziel ist der Absender")                                  \
  X(zielUnbekannt, "Zielgeraet unbekannt")                                     \
  X(zuVieleNachrichten, "zu viele Nachrichten")                                \
  X(idsUngueltig, "ids ungueltig")                                             \
  X(keinZwischenlager, "kein Zwischenlager")                                   \
  X(groesseUngueltig, "Groesse ungueltig")                                     \
  X(zuVieleMarken, "zu viele Marken")                                          \
  X(tagesmenge, "Tagesmenge erreicht")                                         \
  X(pushEndpunktUngueltig, "Push-Endpunkt ungueltig")                          \
  X(anfragezeileUngueltig, "Anfragezeile ungueltig")                           \
  X(httpFassung, "HTTP-Fassung nicht unterstuetzt")                            \
  X(laengeUngueltig, "Content-Length ungueltig")                               \
  X(laengeDoppelt, "Content-Length doppelt")                                   \
  X(laengeUndKodierung, "Content-Length und Transfer-Encoding zugleich")       \
  X(kodierungUnbekannt, "Transfer-Kodierung nicht unterstuetzt")               \
  X(zeilenende, "Zeilenende ungueltig")                                        \
  X(kopfzeileFehlerhaft, "Kopfzeile ungueltig")                                \
  X(hostFehlt, "Host fehlt oder doppelt")                                      \
  X(expectUnbekannt, "Expect nicht unterstuetzt")                              \
  X(chunkUngueltig, "Chunk ungueltig")                                         \
  X(zeichensatz, "Zeichensatz muss utf-8 sein")                                \
  X(bom, "Byte-Order-Mark nicht erlaubt")                                      \
  X(kopfZuGross, "Kopf zu gross")                                              \
  X(stoerung, "")                                                              \
  X(steuerung, "")

// Values run from 0 without gaps in list order, which lets them serve as array indexes. Giving an
// enumerator a value of its own would break those lookups, and inserting or moving an entry
// renumbers the ones after it, so the numbers mean nothing outside one build. With one byte
// underneath, the list can hold 256 reasons; a further one does not compile.
enum class Grund : std::uint8_t {
#define KELTO_RELAY_GRUND_ENUM(name, text) name,
  KELTO_RELAY_GRUENDE(KELTO_RELAY_GRUND_ENUM)
#undef KELTO_RELAY_GRUND_ENUM
};

// Each entry contributes "+1", so a list of three would read 0 +1 +1 +1 = 3. Being a compile-time
// constant, it sizes both the text table and the counters, which therefore grow with the list
// without being touched.
inline constexpr std::size_t kGrundZahl = 0
#define KELTO_RELAY_GRUND_ZAHL(name, text) +1
    KELTO_RELAY_GRUENDE(KELTO_RELAY_GRUND_ZAHL)
#undef KELTO_RELAY_GRUND_ZAHL
    ;

// The fixed text of a reason, as the client reads it (a suffix may follow).
QString text(Grund grund);
// The key of a reason in counters: its text without a trailing ": ", or its enum name for the
// reasons whose text is carried wholly by the suffix.
QString schluessel(Grund grund);

// How often each reason was given, for the control port.
class Ablehnungen {
 public:
  // There is no range check: `grund` must be one of the enumerators, not a number cast from
  // elsewhere. The increment is neither atomic nor locked, so calls from several threads on the
  // same object need their own synchronisation, also against `gegeben()`.
  void zaehle(Grund grund) { ++_zahl[static_cast<std::size_t>(grund)]; }
  // Reason key -> count, for the reasons given at least once.
  std::map<QString, std::int64_t> gegeben() const;

 private:
  // The braces matter: they start every count at zero, where a default-initialised array would
  // hold indeterminate values.
  std::array<std::int64_t, kGrundZahl> _zahl{};
};

// Text a peer chose, cut to a length that fits a log line.
QString peerText(const QString& text);

// A refusal with its HTTP status, its reason and an optional suffix naming a field.
struct Ablehnung {
  // `lehneAb` fills these members by position, so their order has to match its braces.
  int status;
  Grund grund;
  QString zusatz{};

  // The two parts are joined as they are: `fehlt` with the suffix "bundle.registration_id" gives
  // "fehlt: bundle.registration_id".
  QString detail() const { return text(grund) + zusatz; }
};

// Control leaves by exception, so callers need no return after it, and [[noreturn]] lets the
// compiler rely on that; a path that returned would be undefined behaviour. The thrown type does
// not derive from std::exception, so a handler has to name `Ablehnung` (or catch everything) to
// receive it. The suffix is passed on uncut: text from a peer goes through `peerText` before it is
// handed in here.
[[noreturn]] inline void lehneAb(int status, Grund grund, QString zusatz = {}) {
  throw Ablehnung{status, grund, std::move(zusatz)};
}

}  // namespace kelto::relay
