/*
 * Carries the core's common frame: the limit on cores per process, the forwarding of sending and
 * contact calls to the replaceable steps, the effect of changed preferences, the closing of the
 * relay line and the timing of background work. Resend passes and nearby set-ups queue on serial
 * chains; those nobody awaits are counted in a Hintergrund record that can outlive the core.
 * Sleeps share one timer, armed for the earliest due time. The timer and resend callbacks test
 * _lebt before they touch the core.
 */
#include "core/real_messenger_core/real_messenger_core.h"

#include "base/async/spawn.h"
#include "base/errors.h"
#include "core/errors/fehler.h"
#include "core/net/netzweg.h"
#include "core/real_messenger_core/versand.h"
#include "core/store/meta_schluessel.h"

#include <QFileInfo>

#include <limits>

namespace kelto {

namespace {

// At most one core per process, unless a test of several installations allows more.
int gKerne = 0;
// Read only when a core is constructed; switching it off leaves cores that already exist alone.
bool gMehrereErlaubt = false;

// Owns the steps through its by-value parameter, so they last for the whole pass even if the core
// is given others meanwhile.
QCoro::Task<> schluckeFehler(std::shared_ptr<KernSchritte> schritte) {
  try {
    co_await schritte->_sendeUnversandtes();
  } catch (...) {
    // A failed pass leaves the chain usable for the next one.
  }
}

// An empty link: awaiting it on a serial chain means waiting for the work queued before it.
QCoro::Task<> nichts() { co_return; }

// Holds the count of the core's background work, not the core, so that it is safe to end
// after the core.
QCoro::Task<> gezaehlt(QCoro::Task<> task, QString what, std::shared_ptr<RealMessengerCore::Hintergrund> h) {
  // Counted before the first await, so the task is already visible to whoever waits for the count
  // to reach 0.
  ++h->laufend;
  try {
    co_await std::move(task);
  } catch (...) {
    async::reportUnhandled(what, std::current_exception());
  }
  // Only the task that brings the count to 0 goes on: it takes back the one raise of `ruht` a
  // sign-out made, then wakes whoever waits on `leer`.
  if (--h->laufend > 0) co_return;
  if (h->nachAbmeldung) {
    h->nachAbmeldung = false;
    --h->ruht;
  }
  if (h->leer) h->leer->complete();
}

}  // namespace

// Members are built in the order the header declares them, so _relayUri must stay declared before
// _lagerUri, which is derived from it. The default steps receive the core while the members
// declared after _schritte, the database and streams among them, do not exist yet.
RealMessengerCore::RealMessengerCore(QString dbPfad, std::optional<QUrl> lagerUri, QUrl relayUri, QUrl torRelayUri,
                                     std::shared_ptr<SecretStore> tresor, std::shared_ptr<KernSchritte> schritte)
    : _tresor(std::move(tresor)),
      _dbPfad(std::move(dbPfad)),
      _relayUri(std::move(relayUri)),
      _torRelayUri(std::move(torRelayUri)),
      _lagerUri(lagerUri ? *lagerUri : lagerAdresse(_relayUri)),
      _schritte(schritte ? std::move(schritte) : std::make_shared<KernVersandSchritte>(*this)),
      _quittungsVerzug([] { return std::chrono::milliseconds(300 + randomUniform(2200)); }) {
  // Throws before counting: no destructor runs for a constructor that failed, so with one core
  // alive the count stays 1.
  if (gKerne > 0 && !gMehrereErlaubt) throw StateError(QStringLiteral("es gibt bereits einen Kern in diesem Prozess"));
  ++gKerne;
}

// Callbacks hold their own copy of the _lebt pointer and can still read the false after the core
// is gone.
RealMessengerCore::~RealMessengerCore() {
  *_lebt = false;
  --gKerne;
}

void RealMessengerCore::_erlaubeMehrereKerne(bool an) { gMehrereErlaubt = an; }

std::shared_ptr<KernVersandSchritte> RealMessengerCore::_versandSchritte() const {
  std::shared_ptr<KernVersandSchritte> versand = std::dynamic_pointer_cast<KernVersandSchritte>(_schritte);
  if (!versand) throw StateError(QStringLiteral("diese Schritte senden nicht"));
  return versand;
}

// The forwarders hold the steps for the whole operation, so that replacing them meanwhile
// cannot pull them away underneath.
QCoro::Task<Message> RealMessengerCore::sendMessage(QString chatId, QString text, std::optional<QString> antwortAuf,
                                                    bool geheim, std::optional<Zeit> um) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_return co_await versand->sendMessage(std::move(chatId), std::move(text), std::move(antwortAuf), geheim, um);
}

QCoro::Task<Contact> RealMessengerCore::addContact(QString text) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_return co_await versand->addContact(std::move(text));
}

QCoro::Task<> RealMessengerCore::acceptRequest(QString address) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_await versand->acceptRequest(std::move(address));
}

QCoro::Task<> RealMessengerCore::declineRequest(QString address) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_await versand->declineRequest(std::move(address));
}

QCoro::Task<> RealMessengerCore::removeContact(QString address) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_await versand->removeContact(std::move(address));
}

QString RealMessengerCore::oeffneNotizen() { return _versandSchritte()->oeffneNotizen(); }

QUrl RealMessengerCore::lagerAdresse(const QUrl& relayUri) {
  const QString host = relayUri.host();
  if (!host.startsWith(QStringLiteral("relay."))) return relayUri;
  QUrl lager = relayUri;
  // The prefix "relay." has six characters, so "relay.beispiel" keeps "beispiel" and becomes
  // "dateien.beispiel".
  lager.setHost(QStringLiteral("dateien.") + host.mid(6));
  return lager;
}

QString RealMessengerCore::klarOrdnerFuer(const QString& dbPfad) {
  return QFileInfo(dbPfad).absolutePath() + QStringLiteral("/anhaenge/.klar");
}

void RealMessengerCore::_fordereOffen() const {
  if (!_store) throw NotInitializedException(QString::fromLatin1(kNichtInitialisiert));
}

void RealMessengerCore::_fordereChats() const {
  if (!_chats) throw NotInitializedException(QString::fromLatin1(kNichtInitialisiert));
}

QString RealMessengerCore::_eigeneAdresse() const {
  _fordereOffen();
  return _store->identity().address();
}

QCoro::Task<AppPreferences> RealMessengerCore::getPreferences() {
  _fordereChats();
  // QCoro's return_value moves from any non-const lvalue, a member included: hand out a copy.
  AppPreferences kopie = _einstellungen;
  co_return kopie;
}

QCoro::Task<> RealMessengerCore::setPreferences(AppPreferences neu) {
  _fordereChats();
  // The old values are needed after _einstellungen is overwritten: each step below runs only for a
  // setting that differs.
  const AppPreferences alt = _einstellungen;
  _einstellungen = neu;
  _chats->speichereEinstellungen(neu);
  _schritte->_planeGeraeusch();
  const std::shared_ptr<KernSchritte> schritte = _schritte;
  if (alt.tor() != neu.tor() || alt.torPort() != neu.torPort()) {
    _setzeNetzweg();
    // In nearby-only mode a changed Tor setting must not open a line. If that mode is switched on
    // in the same call, this block is skipped and the disconnect below ends the old line.
    if (!neu.nurNahbereich()) {
      co_await schritte->disconnect();
      co_await schritte->connect();
    }
  }
  if (alt.naheAn() != neu.naheAn()) co_await _richteNaheEin();
  if (!alt.nurNahbereich() && neu.nurNahbereich()) {
    co_await schritte->disconnect();
  } else if (alt.nurNahbereich() && !neu.nurNahbereich()) {
    co_await schritte->connect();
  }
}

// The contact event goes out only after the repository reported a change, so repeating the same
// flag stays silent. The own address is never marked.
bool RealMessengerCore::_merkeAppFassung(const QString& address, bool flag) {
  _fordereOffen();
  if (address == _store->identity().address()) return false;
  if (!_chats || !_chats->setzeBrauchtNeuereApp(address, flag)) return false;
  _contactEvents.add(ContactEvent{});
  return true;
}

QCoro::Task<> RealMessengerCore::_gibAuf(std::shared_ptr<RelayClient> client) {
  if (!client) co_return;
  try {
    co_await client->dispose();
  } catch (...) {
    // The attempt was overtaken; nothing of it matters any more.
  }
}

void RealMessengerCore::_setzeVerbindung(ConnectionState state) {
  if (state == _verbindung) return;
  _verbindung = state;
  _connectionStateChanges.add(state);
}

QCoro::Task<> RealMessengerCore::_raeumeVerbindungAb() {
  _relayAbo.cancel();
  // Confirmations still waiting for their commit leave on this line: on the next one the relay
  // would deliver those envelopes again.
  if (_relay && !_bestaetigungen.empty()) {
    try {
      _machDauerhaft();
    } catch (...) {
      // Lost: the envelopes were not confirmed and come again.
    }
  }
  // The member is emptied before the await, so code that runs during the disposal finds no relay,
  // and a client set meanwhile is not touched. The local pointer keeps the old one alive until it
  // is done.
  std::shared_ptr<RelayClient> relay = std::move(_relay);
  _relay.reset();
  if (relay) co_await relay->dispose();
}

void RealMessengerCore::_setzeNetzweg() {
  if (_einstellungen.tor()) {
    Netzweg::socksZiel = SocksZiel{QStringLiteral("127.0.0.1"), static_cast<int>(_einstellungen.torPort())};
  } else {
    Netzweg::socksZiel.reset();
  }
  if (_torRelayUri.isValid() && _torRelayUri.scheme() == QStringLiteral("https") &&
      _torRelayUri.host() != _relayUri.host()) {
    Netzweg::zertifikatsName.insert(_torRelayUri.host(), _relayUri.host());
  }
  // The next use needs a client made for the new path; an operation that holds the old one by
  // shared pointer keeps it.
  _lagerClient.reset();
}

void RealMessengerCore::_setzeGeraetId(int id) {
  _fordereOffen();
  _geraetId = id;
  // Only device 1, or a device without an id, may use the radio, so any other id makes nearby set
  // itself up again.
  if (id != 1) {
    QCoro::Task<> aufbau = _richteNaheEin();
    _imHintergrund(std::move(aufbau), QStringLiteral("Nahbereich nach neuer Geraete-Id"));
  }
  _datenbank->transaction([id](SqliteVerbindung& verbindung) {
    EncryptedDatabase::_metaSchreiben(verbindung, QString::fromLatin1(meta_schluessel::kDeviceId), QString::number(id));
  });
}

// Clears memory only and writes nothing to the database, from which lists and announcements are
// read again when next asked for.
void RealMessengerCore::_vergissListenZustand() {
  _listen.clear();
  _ankuendigungen.clear();
  _listenAbrufe.clear();
  _listeFrischBis.clear();
  _listeNichtVor.clear();
  _listeGeschickt.clear();
  _geraeteSperren.clear();
  _relayVerschweigtListe.reset();
  _relayEpoche.reset();
}

void RealMessengerCore::_stosseNachversandAn() {
  if (_nachversandWartet) return;
  // Set before the chain gets the work: if the pass started at once, setting it afterwards would
  // leave the flag up and block every later request.
  _nachversandWartet = true;
  std::function<QCoro::Task<>()> durchgang = [this, lebt = _lebt, schritte = _schritte] {
    // Lowered as the pass starts, not when it ends: a request made during the pass may concern
    // something already read past and must queue another. Three requests during a running pass
    // queue one more pass, not three.
    if (*lebt) _nachversandWartet = false;
    return schluckeFehler(schritte);
  };
  QCoro::Task<> lauf = _nachversandKette.run<void>(std::move(durchgang));
  _imHintergrund(std::move(lauf), QStringLiteral("Nachversand"));
}

QCoro::Task<> RealMessengerCore::_nachversandDurch() {
  std::function<QCoro::Task<>()> leer = nichts;
  co_await _nachversandKette.run<void>(std::move(leer));
}

QCoro::Task<> RealMessengerCore::_richteNaheEin() {
  std::function<QCoro::Task<>()> aufbau = [schritte = _schritte] { return schritte->_setzeNaheAuf(); };
  co_await _naheKette.run<void>(std::move(aufbau));
}

// Merges requests as _stosseNachversandAn does: ten calls before the queued set-up starts lead to
// one, a call after its start to another.
void RealMessengerCore::_richteNaheEinBald() {
  if (_naheAufbauWartet) return;
  _naheAufbauWartet = true;
  std::function<QCoro::Task<>()> aufbau = [this, schritte = _schritte] {
    _naheAufbauWartet = false;
    return schritte->_setzeNaheAuf();
  };
  _imHintergrund(_naheKette.run<void>(std::move(aufbau)), QStringLiteral("Nahbereich nach Eingang"));
}

// The returned task is dropped on purpose. A QCoro coroutine starts at once and runs on without
// its Task object, and the shared record keeps the count valid to its end.
void RealMessengerCore::_imHintergrund(QCoro::Task<> task, QString what) {
  gezaehlt(std::move(task), std::move(what), _hintergrund);
}

QCoro::Task<> RealMessengerCore::_schlafe(std::chrono::milliseconds dauer) {
  if (_haeltInne()) co_return;
  async::Completer<> wach;
  // Saturates: a sleep too long to count in microseconds never ends by itself.
  constexpr std::int64_t kNie = std::numeric_limits<std::int64_t>::max();
  const std::int64_t jetzt = async::systemClock().nowMicros();
  const std::int64_t ms = std::max<std::int64_t>(dauer.count(), 0);
  // Compares by division because the product could overflow. At 5000000 microseconds a sleep of
  // 250 ms falls due at 5250000; a negative duration counts as 0.
  const std::int64_t faellig = ms > (kNie - jetzt) / 1000 ? kNie : jetzt + ms * 1000;
  // The running number keeps sleepers with the same due time apart, in the order they began; with
  // the time alone as key, the second would not be stored and would never wake. The entry must be
  // in the map before _stelleWecker looks for the earliest.
  _schlaefer.emplace(std::pair(faellig, ++_schlafNr), wach);
  // A sleep due no earlier than the armed time leaves the timer alone; it gets its turn when
  // _weckeFaellige arms it again.
  if (!_weckUm || faellig < *_weckUm) _stelleWecker(ms);
  co_await wach;
}

void RealMessengerCore::_stelleWecker(std::optional<std::int64_t> inMs) {
  _weckZeitgeber.cancel();
  _weckUm.reset();
  if (_schlaefer.empty()) return;
  const std::int64_t faellig = _schlaefer.begin()->first.first;
  if (!inMs) {
    // Rounded up: nobody wakes before the time drawn for them.
    const std::int64_t jetzt = async::systemClock().nowMicros();
    // With 1500 microseconds left this gives 2 ms, with 2000 also 2, and 0 for a time already
    // past.
    inMs = faellig <= jetzt ? 0 : (faellig - jetzt) / 1000 + ((faellig - jetzt) % 1000 != 0 ? 1 : 0);
  }
  _weckUm = faellig;
  std::function<void()> weck = [this, lebt = _lebt] {
    if (*lebt) _weckeFaellige();
  };
  _weckZeitgeber = async::systemClock().after(std::chrono::milliseconds(*inMs), std::move(weck));
}

// The limit is the later of now and the armed time, so the earliest sleeper wakes even if the
// clock reads slightly less than its due time when the timer fires.
void RealMessengerCore::_weckeFaellige() {
  // The timer fired for the earliest sleeper: it and all due by now wake together, and resume
  // in one turn, where what they write is gathered into one commit.
  const std::int64_t bis = std::max(async::systemClock().nowMicros(), _weckUm.value_or(0));
  // Taken out of the map first and completed last, because a resumed sleeper may sleep again and
  // change the map.
  std::vector<async::Completer<>> wach;
  while (!_schlaefer.empty() && _schlaefer.begin()->first.first <= bis) {
    wach.push_back(std::move(_schlaefer.begin()->second));
    _schlaefer.erase(_schlaefer.begin());
  }
  // Armed before anyone resumes, so that a new sleep compares itself with the current _weckUm and
  // not with the one that just fired.
  _stelleWecker();
  for (async::Completer<>& w : wach) w.complete();
}

}  // namespace kelto
