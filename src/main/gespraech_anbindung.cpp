/*
 * Translates between AppState's message, contact and attachment types and the plain G records of
 * the conversation view. GespraechLeser covers the reading side: it looks things up and copies
 * them into records, with an empty list or nullopt when nothing is found. GespraechAnbindung
 * covers the operations, mostly by handing on AppState's task, and in a few places turns an
 * exception or a missing entry into a result the view can show. File selection and voice playback
 * go through the channel registry. Records are snapshots, so operations on attachments look the
 * entry up again by message id.
 */
#include "main/gespraech_anbindung.h"

#include "app_state/app_state.h"
#include "app_state/dienste.h"
#include "base/channels.h"
#include "core/errors/fehler.h"
#include "core/models/gruppe.h"
#include "core/models/umfrage.h"
#include "core/zahlung/zahlungsanfrage.h"
#include "core/zahlung/zahlungsbeleg.h"

namespace kelto {

namespace {

// The switch has no default label, so compilers that check enum switches can point out a new kind.
// Text leaves by break, and a value outside the list ends up as text too.
GNachricht::Art art(MessageKind k) {
  switch (k) {
    case MessageKind::anhang:
      return GNachricht::Art::anhang;
    case MessageKind::umfrage:
      return GNachricht::Art::umfrage;
    case MessageKind::zahlung:
      return GNachricht::Art::zahlung;
    case MessageKind::zahlungsbeleg:
      return GNachricht::Art::zahlungsbeleg;
    case MessageKind::text:
      break;
  }
  return GNachricht::Art::text;
}

// Failed is the fallback as well as a case of its own, so an unlisted value is not shown as sent
// or delivered.
GNachricht::Status status(MessageStatus s) {
  switch (s) {
    case MessageStatus::sending:
      return GNachricht::Status::sending;
    case MessageStatus::sent:
      return GNachricht::Status::sent;
    case MessageStatus::delivered:
      return GNachricht::Status::delivered;
    case MessageStatus::read:
      return GNachricht::Status::read;
    case MessageStatus::failed:
      break;
  }
  return GNachricht::Status::failed;
}

// An absent time stays absent. It must not become 0, which would read as a real point in time.
std::optional<std::int64_t> millis(const std::optional<Zeit>& z) {
  return z ? std::optional<std::int64_t>(millisVon(*z)) : std::nullopt;
}

// The spent state doubles as the fallback, so an unlisted value shows as used up rather than as
// available.
GAnhang::Zustand zustandVon(AnhangZustand z) {
  switch (z) {
    case AnhangZustand::angekuendigt:
      return GAnhang::Zustand::angekuendigt;
    case AnhangZustand::laedt:
      return GAnhang::Zustand::laedt;
    case AnhangZustand::da:
      return GAnhang::Zustand::da;
    case AnhangZustand::gescheitert:
      return GAnhang::Zustand::gescheitert;
    case AnhangZustand::weg:
      return GAnhang::Zustand::weg;
    case AnhangZustand::verbraucht:
      break;
  }
  return GAnhang::Zustand::verbraucht;
}

// The longest message text the core sends, in UTF-8 bytes; a poll's JSON text counts.
constexpr qsizetype kUmfrageHoechstBytes = 4096;

}  // namespace

// Copies a message into the view's record, with its times in milliseconds. The body goes over
// unparsed whatever the kind: polls and payments carry their data as text, which umfrageLesen and
// zahlungsTeile read on demand.
GNachricht GespraechLeser::ansicht(const Message& m) {
  GNachricht n;
  n.id = m.id();
  n.senderId = m.senderId();
  n.body = m.body();
  n.art = art(m.kind());
  n.eigen = m.isMine();
  n.gesendetMs = millisVon(m.sentAt());
  n.status = status(m.status());
  n.ueberNaehe = m.ueberNaehe();
  n.antwortAuf = m.antwortAuf();
  n.bearbeitet = m.bearbeitet();
  n.widerrufen = m.widerrufen();
  n.angeheftetMs = millis(m.angeheftet());
  n.sternMs = millis(m.stern());
  n.faelligMs = millis(m.faellig());
  return n;
}

bool GespraechLeser::hatAeltere(const QString& chatId) const { return _app.hatAeltere(chatId); }

// An unknown chat gives an empty list, the same answer as a chat without messages. The lookup uses
// find because operator[] on a standard map would insert an entry, even from this const method.
QList<GNachricht> GespraechLeser::verlaufVon(const QString& chatId) const {
  QList<GNachricht> liste;
  const auto it = _app.nachrichten.find(chatId);
  if (it == _app.nachrichten.end()) return liste;
  liste.reserve(static_cast<qsizetype>(it->second.size()));
  for (const Message& m : it->second) liste << ansicht(m);
  return liste;
}

QList<GNachricht> GespraechLeser::angeheftete(const QString& chatId) const {
  QList<GNachricht> pins;
  for (const Message& m : _app.angeheftete(chatId)) pins << ansicht(m);
  return pins;
}

// Searches the groups the state holds and returns the first with this id. A nullopt does not prove
// that the id is no group id: istGruppenId decides that from the id alone, without consulting the
// state.
std::optional<GGruppe> GespraechLeser::gruppeZu(const QString& chatId) const {
  for (const Gruppe& g : _app.gruppen) {
    if (g.id() == chatId) return GGruppe{g.id(), g.name(), g.aktiv(), g.admin(), g.mitglieder()};
  }
  return std::nullopt;
}

bool GespraechLeser::istGruppenId(const QString& chatId) const { return Gruppe::istGruppenId(chatId); }

bool GespraechLeser::istNotizen(const QString& chatId) const { return _app.istNotizen(chatId); }

// Unwraps the duration to its bare count. A chat without a limit gives nullopt, which is distinct
// from a count of zero.
std::optional<std::int64_t> GespraechLeser::fristFuer(const QString& chatId) const {
  const auto frist = _app.fristFuer(chatId);
  return frist ? std::optional<std::int64_t>(frist->count()) : std::nullopt;
}

bool GespraechLeser::screenshotSperre() const { return _app.screenshotSperre; }

// The values are matched to the record's fields by position, so their order must follow the
// declaration of GEinstellungen; two swapped flags could still compile.
GEinstellungen GespraechLeser::einstellungen() const {
  const AppPreferences& e = _app.einstellungen;
  return {e.nurNahbereich(), e.autoScroll(), e.entschluesseln(), e.readReceipts(), e.naheAn()};
}

std::optional<QString> GespraechLeser::fehler() const { return _app.fehler; }
std::exception_ptr GespraechLeser::fehlerFehlschlag() const { return _app.fehlerFehlschlag(); }
std::optional<QString> GespraechLeser::anhangChat() const { return _app.anhangChat; }
std::optional<QString> GespraechLeser::anhangLaeuft() const { return _app.anhangLaeuft; }
bool GespraechLeser::spracheVerfuegbar() const { return _app.spracheVerfuegbar; }

// Looks in two steps, first for the chat and then for the message within it. A miss at either step
// gives an empty list. Each pair holds who reacted, then the reaction.
QList<std::pair<QString, QString>> GespraechLeser::reaktionenZu(const QString& chatId, const QString& id) const {
  QList<std::pair<QString, QString>> liste;
  const auto it = _app.reaktionen.find(chatId);
  if (it == _app.reaktionen.end()) return liste;
  if (const auto* zu = it->second.finde(id)) {
    for (const auto& [wer, was] : *zu) liste.append({wer, was});
  }
  return liste;
}

// Finds the message that n answers. Only the messages held for this chat are searched, so a
// reference to one that is not among them gives nullopt, just as a message that answers nothing
// does.
std::optional<GNachricht> GespraechLeser::bezugVon(const QString& chatId, const GNachricht& n) const {
  if (!n.antwortAuf) return std::nullopt;
  const auto it = _app.nachrichten.find(chatId);
  if (it == _app.nachrichten.end()) return std::nullopt;
  for (const Message& m : it->second) {
    if (m.id() == *n.antwortAuf) return ansicht(m);
  }
  return std::nullopt;
}

QString GespraechLeser::eigeneAdresse() const { return _app.eigeneAdresse; }

QList<GKontakt> GespraechLeser::kontakte() const {
  QList<GKontakt> liste;
  for (const Contact& k : _app.kontakte) liste << GKontakt{k.address(), k.fristSekunden(), k.zeigtAnwesenheit()};
  return liste;
}

QString GespraechLeser::adresseFormatiert(const QString& adresse) const {
  return app_state::adresseFormatiert(adresse);
}

// Parses the whole poll and keeps only its question; nullopt means the body is not a readable
// poll.
std::optional<QString> GespraechLeser::umfrageFrage(const QString& body) const {
  const auto u = Umfrage::lies(body);
  return u ? std::optional<QString>(u->frage()) : std::nullopt;
}

// Asks and consumes in one step: erase returns the number of removed entries. The first call for a
// new id gives true and a repeat gives false, so a caller must keep the answer if it needs it
// twice.
bool GespraechLeser::nimmNeu(const QString& id) { return _app.neueNachrichten.erase(id) > 0; }

// The returned record is a copy, and its state ages as a download moves on. That is why
// anhangVorschau and anhangOeffnen take only the message id from it.
std::optional<GAnhang> GespraechLeser::anhangZu(const QString& chatId, const QString& id) const {
  const auto e = _app.anhangZu(chatId, id);
  if (!e) return std::nullopt;
  return GAnhang{e->messageId(), e->name(), e->groesse(), zustandVon(e->zustand()), e->pfad(), e->einmal()};
}

// No entry gives nullopt rather than zero of zero, so the view can tell no known progress from
// progress at its start.
std::optional<GFortschritt> GespraechLeser::fortschritt(const QString& id) const {
  const auto it = _app.fortschritt.find(id);
  if (it == _app.fortschritt.end()) return std::nullopt;
  return GFortschritt{it->second.fertig(), it->second.gesamt()};
}

std::optional<QString> GespraechLeser::anhangName() const { return _app.anhangName; }

// The desktop has a file dialog.
bool GespraechLeser::dateiAuswahlFehlt() const { return false; }

std::optional<GUmfrage> GespraechLeser::umfrageLesen(const QString& body) const {
  const auto u = Umfrage::lies(body);
  if (!u) return std::nullopt;
  return GUmfrage{u->frage(), u->optionen(), u->mehrfach()};
}

// Lists for each voter the chosen option indices. Indices outside the poll are not removed, so a
// reader has to check them against the number of options.
QList<std::pair<QString, QList<int>>> GespraechLeser::stimmenZu(const QString& chatId, const QString& id) const {
  QList<std::pair<QString, QList<int>>> liste;
  for (const auto& [wer, wahl] : _app.stimmenZu(chatId, id)) {
    QList<int> indizes;
    // Clamping comes before the cast so that a large 64-bit index cannot wrap into a valid one:
    // 4294967296 would commonly turn into 0, a vote for the first option, but becomes 1048576
    // here. Likewise -7 becomes -1, which is no option either.
    for (const std::int64_t i : wahl) indizes << static_cast<int>(std::clamp<std::int64_t>(i, -1, 1 << 20));
    liste.append({wer, indizes});
  }
  return liste;
}

// Checks a poll by writing it as text and reading that text back, so the rules are those of the
// parser. Returns a text key for the problem, or nullopt if the poll can be sent. An unreadable
// poll is reported as invalid before its length is considered.
std::optional<QString> GespraechLeser::umfrageFehler(const GUmfrage& u) const {
  const QString text = Umfrage(u.frage, u.optionen, u.mehrere).alsText();
  if (!Umfrage::lies(text)) return QStringLiteral("pollInvalid");
  // The limit applies to encoded bytes, not characters: 4096 bytes pass and 4097 do not, and a
  // letter such as ü takes two.
  if (text.toUtf8().size() > kUmfrageHoechstBytes) return QStringLiteral("pollTooLong");
  return std::nullopt;
}

bool GespraechAnbindung::tipptGerade(const QString& chatId) const { return _app.tipptGerade(chatId); }
bool GespraechAnbindung::brauchtNeuereApp(const QString& chatId) const { return _app.brauchtNeuereApp(chatId); }
bool GespraechAnbindung::geraetelisteWiderspruch(const QString& chatId) const {
  return _app.geraetelisteWiderspruch(chatId);
}

// The kelto:: qualifier is required. Without it the name would resolve to this member, which would
// call itself without end.
QStringList GespraechAnbindung::zahlungsTeile(const QString& body, bool beleg) const {
  return kelto::zahlungsTeile(body, beleg);
}

// The length of the list tells the cases apart. A receipt gives one entry, its amount. A request
// gives the currency name and, if it names an amount, that as a second entry. A body that cannot
// be read gives an empty list.
QStringList zahlungsTeile(const QString& body, bool beleg) {
  QStringList teile;
  if (beleg) {
    if (const auto b = Zahlungsbeleg::lies(body)) teile << b->betragText();
    return teile;
  }
  if (const auto a = Zahlungsanfrage::lies(body)) {
    teile << a->waehrung().anzeigeName();
    if (const auto betrag = a->betragText()) teile << *betrag;
  }
  return teile;
}

QCoro::Task<> GespraechAnbindung::ladeAeltere(QString chatId) { return _app.ladeAeltere(std::move(chatId)); }

// The fixed false is the flag that EinstellungenAnbindung::sendeGeheim sets to true. Without a
// time in um, none is passed on.
QCoro::Task<> GespraechAnbindung::senden(QString chatId, QString text, std::optional<QString> antwortAuf,
                                         std::optional<QDateTime> um) {
  const std::optional<Zeit> wann = um ? std::optional<Zeit>(zeitAus(*um)) : std::nullopt;
  return _app.senden(std::move(chatId), std::move(text), std::move(antwortAuf), false, wann);
}

QCoro::Task<> GespraechAnbindung::bearbeite(QString chatId, QString id, QString text) {
  return _app.bearbeite(std::move(chatId), std::move(id), std::move(text));
}

void GespraechAnbindung::eingabeGeaendert(const QString& chatId, const QString& text) {
  _app.eingabeGeaendert(chatId, text);
}
void GespraechAnbindung::setzeFehler(const QString& key) { _app.setzeFehler(key); }
void GespraechAnbindung::vergissFehler() { _app.vergissFehler(); }

QCoro::Task<> GespraechAnbindung::reagiere(QString chatId, QString id, std::optional<QString> reaktion) {
  return _app.reagiere(std::move(chatId), std::move(id), std::move(reaktion));
}
QCoro::Task<> GespraechAnbindung::hefteAn(QString chatId, QString id, bool an) {
  return _app.hefteAn(std::move(chatId), std::move(id), an);
}
QCoro::Task<> GespraechAnbindung::setzeStern(QString chatId, QString id, bool an) {
  return _app.setzeStern(std::move(chatId), std::move(id), an);
}
QCoro::Task<> GespraechAnbindung::widerrufe(QString chatId, QString id) {
  return _app.widerrufe(std::move(chatId), std::move(id));
}
QCoro::Task<> GespraechAnbindung::loescheFuerMich(QString chatId, QString id) {
  return _app.loescheFuerMich(std::move(chatId), std::move(id));
}

// Only UnknownContactException becomes nullopt; other failures reach the awaiting caller.
QCoro::Task<std::optional<QString>> GespraechAnbindung::pruefnummer(QString chatId) {
  // The core refuses a peer without an identity key (no session yet) as unknown; the sheet
  // says so instead of failing.
  try {
    // Awaited inside the try block, because a task returned directly would fail only after the
    // handler was left.
    const SafetyNumber nummer = co_await _app.pruefnummer(std::move(chatId));
    co_return nummer.value();
  } catch (const UnknownContactException&) {
    co_return std::nullopt;
  }
}

// Counts in seconds, so 3600 is one hour. The conversion keeps nullopt and 0 apart and leaves
// their meaning to AppState.
QCoro::Task<> GespraechAnbindung::setzeChatFrist(QString chatId, std::optional<std::int64_t> sekunden) {
  const auto frist = sekunden ? std::optional<std::chrono::seconds>(*sekunden) : std::nullopt;
  return _app.setzeChatFrist(std::move(chatId), frist);
}

// Messenger failures end here, so a caller cannot tell from the finished task whether the value
// was stored. Exceptions of other types still pass through.
QCoro::Task<> GespraechAnbindung::setzeAnwesenheit(QString chatId, bool an) {
  try {
    co_await _app.setzeAnwesenheit(std::move(chatId), an);
  } catch (const MessengerException&) {
    // The switch shows the stored value again on the next rebuild.
  }
}

QCoro::Task<> GespraechAnbindung::entferneKontakt(QString adresse) { return _app.entferneKontakt(std::move(adresse)); }

QCoro::Task<> GespraechAnbindung::sendeLoeschanfrage(QString chatId) {
  return _app.sendeLoeschanfrage(std::move(chatId));
}

// The dialog is started by the lambda, so imSystemDialog controls when it opens and wraps the
// whole wait. Without a chosen file the result is nullopt.
QCoro::Task<std::optional<GDatei>> GespraechAnbindung::waehleDatei() {
  const auto datei = co_await _app.imSystemDialog<std::optional<GewaehlteDatei>>(
      [] { return Dateien::waehlen(ChannelRegistry::instance()); });
  if (!datei) co_return std::nullopt;
  co_return GDatei{datei->pfad, datei->name, datei->groesse, datei->zettel};
}

// Goes to the channel registry directly, as the file dialog does, and not through AppState.
QCoro::Task<> GespraechAnbindung::gibFrei(QString ticket) {
  return Dateien::gibFrei(ChannelRegistry::instance(), std::move(ticket));
}

QCoro::Task<bool> GespraechAnbindung::wartBisOffen() { return _app.wartBisOffen(); }

QCoro::Task<> GespraechAnbindung::anhangSenden(QString chatId, QString pfad, bool einmal, std::int64_t groesse,
                                               QString name) {
  return _app.anhangSenden(std::move(chatId), std::move(pfad), einmal, groesse, std::move(name));
}

QCoro::Task<> GespraechAnbindung::brichAnhangAb() { return _app.brichAnhangAb(); }

QCoro::Task<> GespraechAnbindung::anhangHolen(QString chatId, QString id) {
  return _app.anhangHolen(std::move(chatId), std::move(id));
}

// Looks the attachment up again, since the view's record may be out of date; if the entry is gone,
// the result is nullopt.
QCoro::Task<std::optional<QByteArray>> GespraechAnbindung::anhangVorschau(QString chatId, GAnhang a) {
  const auto e = _app.anhangZu(chatId, a.nachrichtId);
  if (!e) co_return std::nullopt;
  // Awaiting here, instead of returning the task, keeps e alive in this coroutine's frame until
  // the preview is done. The chat id may be moved now because the lookup above has already used
  // it.
  co_return co_await _app.anhangVorschau(std::move(chatId), *e);
}

QCoro::Task<std::optional<QByteArray>> GespraechAnbindung::anhangBytes(QString chatId, QString id) {
  return _app.anhangBytes(std::move(chatId), std::move(id));
}

QCoro::Task<std::optional<QString>> GespraechAnbindung::anhangAlsDatei(QString chatId, QString id) {
  return _app.anhangAlsDatei(std::move(chatId), std::move(id));
}

// A copy that could not be made has its error key set already: that is no "no app".
QCoro::Task<bool> GespraechAnbindung::anhangOeffnen(QString chatId, GAnhang a) {
  const auto e = _app.anhangZu(chatId, a.nachrichtId);
  // An entry that has disappeared also counts as true, because false would make the view report
  // that no app was found.
  if (!e) co_return true;
  const std::optional<bool> geoeffnet = co_await _app.anhangOeffnen(*e);
  // Three outcomes become two: true stays true, false stays false, and an empty result becomes
  // true.
  co_return geoeffnet.value_or(true);
}

QCoro::Task<> GespraechAnbindung::gibAnhangFrei(QString pfad) { return _app.gibAnhangFrei(std::move(pfad)); }

QCoro::Task<> GespraechAnbindung::verbraucheEinmal(QString chatId, QString id, std::optional<QString> pfad) {
  return _app.verbraucheEinmal(std::move(chatId), std::move(id), std::move(pfad));
}

// The desktop serves no recorder: no permission, nothing recorded, nothing to discard.
QCoro::Task<GMikrofon> GespraechAnbindung::mikrofonRechte() { co_return GMikrofon::nein; }
QCoro::Task<bool> GespraechAnbindung::starteAufnahme() { co_return false; }
QCoro::Task<std::optional<QString>> GespraechAnbindung::stoppeAufnahme() { co_return std::nullopt; }
QCoro::Task<> GespraechAnbindung::verwirfAufnahme() { co_return; }

// Where no player is registered on the channel, the missing plugin is reported as false, like a
// playback that did not start. The await must stay inside the try block for the catch to see it.
QCoro::Task<bool> GespraechAnbindung::spiele(QString pfad) {
  try {
    co_return co_await Sprache::spiele(ChannelRegistry::instance(), std::move(pfad));
  } catch (const MissingPluginException&) {
    co_return false;
  }
}

// Wraps the bare path in the Aufnahme type that AppState expects.
QCoro::Task<> GespraechAnbindung::sendeSprachnachricht(QString chatId, QString pfad, bool einmal) {
  return _app.sendeSprachnachricht(std::move(chatId), Aufnahme{std::move(pfad)}, einmal);
}

// Widens the view's int indices to the 64-bit ones AppState uses, the reverse of stimmenZu. No
// clamping is needed, since every int fits.
QCoro::Task<> GespraechAnbindung::stimme(QString chatId, QString id, QList<int> auswahl) {
  return _app.stimme(std::move(chatId), std::move(id), std::vector<std::int64_t>(auswahl.begin(), auswahl.end()));
}

// Builds the poll and forwards it without checking it. umfrageFehler is the place for that, so
// call it first and send only when it returns nullopt.
QCoro::Task<> GespraechAnbindung::sendeUmfrage(QString chatId, GUmfrage u) {
  return _app.sendeUmfrage(std::move(chatId), Umfrage(u.frage, u.optionen, u.mehrere));
}

}  // namespace kelto
