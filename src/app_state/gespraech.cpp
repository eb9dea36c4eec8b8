/*
 * Serves the chat view from caches keyed by chat id and sends changes on to _core. Opening a chat
 * fills the caches for messages, attachments, reactions and votes together; the reading methods
 * then answer from memory without waiting. Sent messages are appended to the cache directly, while
 * changes to existing ones run through _versuche, which turns expected refusals into an error key
 * for the interface. Methods that wait check their watch before writing fields, because the object
 * may have ended in between.
 */
#include "app_state/app_state.h"
#include "core/errors/fehler.h"
#include "core/models/gruppe.h"

#include <algorithm>
#include <utility>

namespace kelto {

namespace {

// 24 hours are 86'400'000'000 microseconds, more than 32 bits hold, so the product has to start as
// LL. The limit itself still counts as changeable.
constexpr std::int64_t kAenderbarMikros = 24LL * 3600 * 1'000'000;

bool nochAenderbar(const Message& m) {
  return m.isMine() && !m.widerrufen() && async::systemClock().nowMicros() - mikrosVon(m.sentAt()) <= kAenderbarMikros;
}

}  // namespace

// ---- Reading ----

std::vector<Message> AppState::verlaufVon(const QString& chatId) const {
  const auto it = nachrichten.find(chatId);
  // Returns a copy, so callers can change the list without touching the cache; _haengeEigeneAn
  // relies on this.
  return it == nachrichten.end() ? std::vector<Message>{} : it->second;
}

std::int64_t AppState::ungelesenIn(const QString& chatId) const {
  const auto it = ungelesen.find(chatId);
  return it == ungelesen.end() ? 0 : it->second;
}

// Searches only the loaded part of the history. A quoted message older than that gives nothing,
// just like a message without a reference.
std::optional<Message> AppState::bezugVon(const Message& nachricht) const {
  if (!nachricht.antwortAuf()) return std::nullopt;
  const auto it = nachrichten.find(nachricht.chatId());
  if (it == nachrichten.end()) return std::nullopt;
  for (const Message& m : it->second) {
    if (m.id() == *nachricht.antwortAuf()) return m;
  }
  return std::nullopt;
}

Geordnet<QString, QString> AppState::reaktionenZu(const QString& chatId, const QString& messageId) const {
  const auto it = reaktionen.find(chatId);
  if (it == reaktionen.end()) return {};
  // finde gives a pointer into the cache, null if the message has no entry. The result is copied,
  // so it stays valid when the cache is replaced.
  const Geordnet<QString, QString>* je = it->second.finde(messageId);
  return je ? *je : Geordnet<QString, QString>{};
}

Geordnet<QString, std::vector<std::int64_t>> AppState::stimmenZu(const QString& chatId,
                                                                 const QString& messageId) const {
  const auto it = stimmen.find(chatId);
  if (it == stimmen.end()) return {};
  const Geordnet<QString, std::vector<std::int64_t>>* je = it->second.finde(messageId);
  return je ? *je : Geordnet<QString, std::vector<std::int64_t>>{};
}

std::vector<Message> AppState::angeheftete(const QString& chatId) const {
  std::vector<Message> mit;
  const auto it = nachrichten.find(chatId);
  if (it == nachrichten.end()) return mit;
  std::copy_if(it->second.begin(), it->second.end(), std::back_inserter(mit),
               [](const Message& m) { return m.angeheftet().has_value(); });
  // Latest pin first, with equal times kept in history order. The comparison may dereference
  // because the filter above let through only messages with a value.
  std::stable_sort(mit.begin(), mit.end(),
                   [](const Message& a, const Message& b) { return *a.angeheftet() > *b.angeheftet(); });
  return mit;
}

bool AppState::tipptGerade(const QString& chatId) const {
  const auto it = tipptBis.find(chatId);
  // An entry may outlast its time in the map; the comparison with the clock decides, not its
  // presence.
  return it != tipptBis.end() && _jetzt() < it->second;
}

// Editing needs a text message, while widerrufbar accepts other kinds too. Both share the same
// time limit and refuse foreign or already withdrawn messages.
bool AppState::bearbeitbar(const Message& nachricht) {
  return nachricht.kind() == MessageKind::text && nochAenderbar(nachricht);
}

bool AppState::widerrufbar(const Message& nachricht) { return nochAenderbar(nachricht); }

// Three cases: no value of its own, or an unknown chat, falls back to the general setting; 0
// switches expiry off for this chat even if the general setting has one; any other number counts
// as seconds, so 3600 gives one hour.
std::optional<std::chrono::seconds> AppState::fristFuer(const QString& chatId) const {
  std::optional<std::int64_t> eigene;
  if (Gruppe::istGruppenId(chatId)) {
    const auto g = std::find_if(gruppen.begin(), gruppen.end(), [&](const Gruppe& x) { return x.id() == chatId; });
    if (g != gruppen.end()) eigene = g->fristSekunden();
  } else {
    const auto k =
        std::find_if(kontakte.begin(), kontakte.end(), [&](const Contact& x) { return x.address() == chatId; });
    if (k != kontakte.end()) eigene = k->fristSekunden();
  }
  if (!eigene) return einstellungen.messageLifetime();
  if (*eigene == 0) return std::nullopt;
  return std::chrono::seconds(*eigene);
}

bool AppState::brauchtNeuereApp(const QString& adresse) const {
  const auto k =
      std::find_if(kontakte.begin(), kontakte.end(), [&](const Contact& x) { return x.address() == adresse; });
  return k != kontakte.end() && k->brauchtNeuereApp();
}

bool AppState::geraetelisteWiderspruch(const QString& chatId) const {
  if (Gruppe::istGruppenId(chatId)) return false;
  return _core->geraetelisteWiderspruch(chatId);
}

// ---- Changing ----

QCoro::Task<> AppState::unterhaltungOeffnen(QString chatId) {
  // The empty message id means that no particular message is looked for, so the first page is
  // enough.
  co_await unterhaltungOeffnenBei(std::move(chatId), QString());
}

QCoro::Task<bool> AppState::unterhaltungOeffnenBei(QString chatId, QString messageId) {
  const async::LivenessToken::Watch w = _leben.watch();
  const auto haelt = [&messageId](const std::vector<Message>& v) {
    return std::any_of(v.begin(), v.end(), [&](const Message& m) { return m.id() == messageId; });
  };
  // Read everything first: a failure (an unknown chat) leaves the caches as they were. A
  // message asked for is looked for in pages that double, so that an old one costs few reads.
  std::int64_t umfang = kSeite;
  std::vector<Message> verlauf = co_await _core->getMessages(chatId, umfang);
  if (!_lebt(w)) co_return false;
  // A page shorter than requested means the history is exhausted and ends the search. If kSeite
  // were 50, the reads would ask for 50, 100, 200 and so on, each from scratch and not as a
  // continuation.
  while (!messageId.isEmpty() && !haelt(verlauf) && std::cmp_equal(verlauf.size(), umfang)) {
    umfang *= 2;
    verlauf = co_await _core->getMessages(chatId, umfang);
    if (!_lebt(w)) co_return false;
  }
  const bool gefunden = !messageId.isEmpty() && haelt(verlauf);
  if (!gefunden) umfang = kSeite;
  // After a search without a hit only the last kSeite messages are kept, so a failed jump does not
  // leave the whole history in memory.
  if (!gefunden && std::cmp_greater(verlauf.size(), umfang)) verlauf.erase(verlauf.begin(), verlauf.end() - umfang);
  Anhaenge a = co_await _core->getAnhaenge(chatId);
  if (!_lebt(w)) co_return false;
  Reaktionen r = co_await _core->getReaktionen(chatId);
  if (!_lebt(w)) co_return false;
  Stimmen s = co_await _core->getStimmen(chatId);
  if (!_lebt(w)) co_return false;
  // From here to notifyListeners there is no wait, so listeners see the caches change together.
  nachrichten[chatId] = std::move(verlauf);
  // Only a size above one page is recorded; _umfang supplies kSeite for chats without an entry.
  if (umfang > kSeite) {
    verlaufUmfang[chatId] = umfang;
  } else {
    verlaufUmfang.erase(chatId);
  }
  anhaenge[chatId] = std::move(a);
  reaktionen[chatId] = std::move(r);
  stimmen[chatId] = std::move(s);
  ungelesen.erase(chatId);
  notifyListeners();
  // Runs alongside, so the opened chat does not wait for it; the unread count is already gone from
  // the view.
  _nebenbei(_core->markRead(chatId), "Als gelesen merken");
  co_return gefunden;
}

std::int64_t AppState::_umfang(const QString& chatId) const {
  const auto u = verlaufUmfang.find(chatId);
  return u == verlaufUmfang.end() ? kSeite : u->second;
}

// A full page suggests that more exists, but does not prove it. If exactly as many messages exist
// as were requested, this says true once more, and the next load returns fewer than asked for and
// ends it.
bool AppState::hatAeltere(const QString& chatId) const {
  const auto v = nachrichten.find(chatId);
  return v != nachrichten.end() && std::cmp_greater_equal(v->second.size(), _umfang(chatId));
}

QCoro::Task<> AppState::ladeAeltere(QString chatId) {
  if (!hatAeltere(chatId)) co_return;
  const async::LivenessToken::Watch w = _leben.watch();
  // Reads the enlarged range as a whole and replaces the cached list, so there is no seam to join
  // between old and new pages.
  const std::int64_t umfang = _umfang(chatId) + kSeite;
  std::vector<Message> verlauf = co_await _core->getMessages(chatId, umfang);
  // The chat may have gone (removed, locked) while the page was read.
  if (!_lebt(w) || !nachrichten.contains(chatId)) co_return;
  nachrichten[chatId] = std::move(verlauf);
  verlaufUmfang[chatId] = umfang;
  notifyListeners();
}

QCoro::Task<QString> AppState::notizenOeffnen() {
  const async::LivenessToken::Watch w = _leben.watch();
  co_await _core->oeffneNotizen();
  // co_return moves from what it names: hand out a copy of the field.
  QString adresse = eigeneAdresse;
  if (_lebt(w)) co_await _ladeKontakteNeu();
  co_return adresse;
}

QCoro::Task<> AppState::senden(QString chatId, QString text, std::optional<QString> antwortAuf, bool geheim,
                               std::optional<Zeit> um) {
  const QString getrimmt = text.trimmed();
  // Text of nothing but blanks is dropped silently, before _core is asked.
  if (getrimmt.isEmpty()) co_return;
  const async::LivenessToken::Watch w = _leben.watch();
  std::optional<Message> gesendet;
  try {
    gesendet = co_await _core->sendMessage(chatId, getrimmt, std::move(antwortAuf), geheim, um);
  } catch (const MessageTooLargeException&) {
    if (!_lebt(w)) co_return;
    // An oversized message becomes an error key for the interface; other exceptions go to the
    // caller.
    setzeFehler(QStringLiteral("zuLang"));
    co_return;
  }
  if (!_lebt(w)) co_return;
  _haengeEigeneAn(chatId, std::move(*gesendet));
  notifyListeners();
}

QCoro::Task<> AppState::sendeUmfrage(QString chatId, Umfrage umfrage) {
  const async::LivenessToken::Watch w = _leben.watch();
  Message m = co_await _core->sendeUmfrage(chatId, std::move(umfrage));
  if (!_lebt(w)) co_return;
  _haengeEigeneAn(chatId, std::move(m));
  notifyListeners();
}

// Appends a message just sent to its cached history and plans expiry again. A status can arrive
// before the message is in the list; such early ones wait in offeneStatus under the message id and
// are applied here.
void AppState::_haengeEigeneAn(const QString& chatId, Message nachricht) {
  const auto frueher =
      std::find_if(offeneStatus.begin(), offeneStatus.end(), [&](const auto& e) { return e.first == nachricht.id(); });
  if (frueher != offeneStatus.end()) {
    // A status only moves forward: an early one that is not higher than the message's own is
    // discarded. The entry is erased in both cases, as it has served its purpose.
    if (frueher->second > nachricht.status()) nachricht = nachricht.copyWith(frueher->second);
    offeneStatus.erase(frueher);
  }
  std::vector<Message> neu = verlaufVon(chatId);
  neu.push_back(std::move(nachricht));
  nachrichten[chatId] = std::move(neu);
  _nebenbei(_planeVerfall(), "Verfall planen");
}

// Runs a change and turns two expected refusals into error keys; other exceptions pass through.
// The operation is taken by value, so its captured ids and texts live in this coroutine's frame
// until the task has finished.
QCoro::Task<> AppState::_versuche(std::function<QCoro::Task<>()> operation) {
  const async::LivenessToken::Watch w = _leben.watch();
  std::optional<QString> schluessel;
  try {
    co_await operation();
  } catch (const BearbeitungNichtMoeglichException&) {
    schluessel = QStringLiteral("nichtMehrMoeglich");
  } catch (const MessageTooLargeException&) {
    schluessel = QStringLiteral("zuLang");
  }
  // Sets the error only after the catch blocks and only while the object lives, because
  // setzeFehler writes a field and notifies listeners.
  if (schluessel && _lebt(w)) setzeFehler(*schluessel);
}

QCoro::Task<> AppState::bearbeite(QString chatId, QString messageId, QString text) {
  const QString getrimmt = text.trimmed();
  if (getrimmt.isEmpty()) co_return;
  std::function<QCoro::Task<>()> operation = [this, chatId, messageId, getrimmt] {
    return _core->bearbeite(chatId, messageId, getrimmt);
  };
  co_await _versuche(std::move(operation));
}

QCoro::Task<> AppState::widerrufe(QString chatId, QString messageId) {
  std::function<QCoro::Task<>()> operation = [this, chatId, messageId] { return _core->widerrufe(chatId, messageId); };
  co_await _versuche(std::move(operation));
}

QCoro::Task<> AppState::loescheFuerMich(QString chatId, QString messageId) {
  std::function<QCoro::Task<>()> operation = [this, chatId, messageId] {
    return _core->loescheFuerMich(chatId, messageId);
  };
  co_await _versuche(std::move(operation));
}

QCoro::Task<> AppState::reagiere(QString chatId, QString messageId, std::optional<QString> reaktion) {
  std::function<QCoro::Task<>()> operation = [this, chatId, messageId, reaktion] {
    return _core->reagiere(chatId, messageId, reaktion);
  };
  co_await _versuche(std::move(operation));
}

QCoro::Task<> AppState::stimme(QString chatId, QString messageId, std::vector<std::int64_t> auswahl) {
  std::function<QCoro::Task<>()> operation = [this, chatId, messageId, auswahl] {
    return _core->stimme(chatId, messageId, auswahl);
  };
  co_await _versuche(std::move(operation));
}

QCoro::Task<> AppState::hefteAn(QString chatId, QString messageId, bool angeheftet) {
  std::function<QCoro::Task<>()> operation = [this, chatId, messageId, angeheftet] {
    return _core->hefteAn(chatId, messageId, angeheftet);
  };
  co_await _versuche(std::move(operation));
}

QCoro::Task<> AppState::setzeStern(QString chatId, QString messageId, bool stern) {
  const async::LivenessToken::Watch w = _leben.watch();
  std::function<QCoro::Task<>()> operation = [this, chatId, messageId, stern] {
    return _core->setzeStern(chatId, messageId, stern);
  };
  co_await _versuche(std::move(operation));
  // _versuche also returns normally after a refusal it has reported, so the starred list is read
  // again in that case too.
  if (!_lebt(w)) co_return;
  co_await ladeSterne();
}

QCoro::Task<> AppState::ladeSterne() {
  const async::LivenessToken::Watch w = _leben.watch();
  std::vector<Message> neu = co_await _core->sterne();
  if (!_lebt(w)) co_return;
  sterne = std::move(neu);
  notifyListeners();
}

// Stores the query before waiting, so that each running search can tell whether it is still the
// current one. A blank query skips _core and ends with an empty hit list.
QCoro::Task<> AppState::suche(QString text) {
  const async::LivenessToken::Watch w = _leben.watch();
  suchText = text;
  std::vector<Message> treffer;
  if (!text.trimmed().isEmpty()) treffer = co_await _core->suche(text);
  // A newer search has overtaken this one: its hits win.
  if (!_lebt(w) || suchText != text) co_return;
  suchTreffer = std::move(treffer);
  notifyListeners();
}

// Reports typing at most once every five seconds per chat and its end when the field becomes
// empty. With keystrokes at 0, 3 and 5 seconds, the first and the last are reported. Switching to
// another chat reports at once, because tippChat no longer matches.
void AppState::eingabeGeaendert(const QString& chatId, const QString& text) {
  if (!einstellungen.tippAnzeige()) return;
  if (!text.isEmpty()) {
    const std::int64_t jetzt = _jetzt();
    if (tippChat == chatId && tippGesendetUm && jetzt - *tippGesendetUm < 5'000'000) return;
    tippChat = chatId;
    tippGesendetUm = jetzt;
    _nebenbei(_core->meldeTippen(chatId, true), "Tippen melden");
    return;
  }
  // An end is sent only for the chat last reported as typing; clearing the field elsewhere stays
  // silent.
  if (tippChat != chatId) return;
  tippChat.reset();
  tippGesendetUm.reset();
  _nebenbei(_core->meldeTippen(chatId, false), "Tippen beenden");
}

QCoro::Task<> AppState::setzeChatFrist(QString chatId, std::optional<std::chrono::seconds> frist) {
  const async::LivenessToken::Watch w = _leben.watch();
  co_await _core->setzeChatFrist(chatId, frist);
  if (!_lebt(w)) co_return;
  // The lifetime is part of the contact or group entry that fristFuer reads, so those are loaded
  // again.
  co_await _ladeKontakteNeu();
}

QCoro::Task<> AppState::setzeOrdnung(QString chatId, std::optional<bool> angeheftet, std::optional<bool> archiviert,
                                     std::optional<bool> stumm) {
  const async::LivenessToken::Watch w = _leben.watch();
  co_await _core->setzeOrdnung(chatId, angeheftet, archiviert, stumm);
  if (!_lebt(w)) co_return;
  co_await _ladeKontakteNeu();
}

QCoro::Task<> AppState::setzeAnwesenheit(QString adresse, bool zeigt) {
  const async::LivenessToken::Watch w = _leben.watch();
  co_await _core->setContactPresence(adresse, zeigt);
  if (!_lebt(w)) co_return;
  // Reads the contacts into a local first, so the old list stays in use until the new one is
  // complete.
  std::vector<Contact> neu = co_await _core->getContacts();
  if (!_lebt(w)) co_return;
  kontakte = std::move(neu);
  notifyListeners();
}

// Not a coroutine: the task from _core goes straight to the caller. No field is touched
// afterwards, so no watch is needed.
QCoro::Task<SafetyNumber> AppState::pruefnummer(QString chatId) { return _core->getSafetyNumber(std::move(chatId)); }

QCoro::Task<> AppState::sendeLoeschanfrage(QString chatId) { return _core->sendeLoeschanfrage(std::move(chatId)); }

QCoro::Task<> AppState::updateSpaeter() {
  const std::optional<QString> fassung = updateHinweis();
  if (!fassung) co_return;
  const async::LivenessToken::Watch w = _leben.watch();
  AppPreferences::Aenderung aenderung;
  // Remembers the very version that was on offer, taken before the wait, and not merely that a
  // notice was dismissed.
  aenderung.fassungSpaeter = *fassung;
  co_await _merkeEinstellung(aenderung);
  if (!_lebt(w)) co_return;
  notifyListeners();
}

void AppState::setzeFehler(QString schluessel) {
  fehler = std::move(schluessel);
  notifyListeners();
}

void AppState::vergissFehler() {
  // Without a pending error the listeners are not notified for nothing.
  if (!fehler) return;
  fehler.reset();
  notifyListeners();
}

}  // namespace kelto
