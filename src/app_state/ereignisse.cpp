// The core's thirteen streams and the loaders of the caches.

#include "app_state/app_state.h"
#include "app_state/benachrichtigungen.h"
#include "core/errors/fehler.h"

#include <QDateTime>

#include <algorithm>
#include <tuple>
#include <utility>

namespace kelto {

QString app_state::adresseFormatiert(const QString& adresse) {
  QStringList gruppen;
  // mid() gives a shorter last group when fewer than four characters are left: "abcdefghij"
  // becomes "ABCD-EFGH-IJ", and an empty address stays empty.
  for (qsizetype i = 0; i < adresse.size(); i += 4) gruppen << adresse.mid(i, 4).toUpper();
  return gruppen.join(QLatin1Char('-'));
}

QString AppState::erwaehnungVon(const QString& adresse) {
  const QString form = app_state::adresseFormatiert(adresse);
  // "abcdefghijkl" gives "@ABCD…IJKL". erwaehntMich searches for exactly this text, so whatever
  // writes a mention has to use the same form.
  return QStringLiteral("@") + form.left(4) + QChar(0x2026) + form.right(4);
}

bool AppState::erwaehntMich(const Message& nachricht) const {
  // Without an own address the mark would shrink to "@…" and match foreign text, so that is ruled
  // out first. Only group messages of others can mention.
  return !eigeneAdresse.isEmpty() && Gruppe::istGruppenId(nachricht.chatId()) && !nachricht.isMine() &&
         nachricht.body().contains(erwaehnungVon(eigeneAdresse));
}

// Connects one signal of the core. The event reaches the handler after the core's emitting
// step, and only while the subscription it came in under is still the current one: events
// queued before a lock or dispose are dropped.
template <typename... A>
void AppState::_abonniere(void (MessengerCore::*signal)(A...), void (AppState::*handler)(std::decay_t<A>...),
                          bool gehalten) {
  const std::uint64_t generation = _aboGeneration;
  _abos.push_back(QObject::connect(_core.get(), signal, this, [this, generation, handler, gehalten](A... werte) {
    // The values are copied now, because the queued step runs after the signal has returned and
    // references to its arguments may be dead by then.
    auto kopie = std::make_tuple(std::decay_t<A>(werte)...);
    QMetaObject::invokeMethod(
        this,
        [this, generation, handler, gehalten, kopie]() {
          // Checked when it runs: a held event may outlive its subscription.
          std::function<void()> behandle = [this, generation, handler, kopie] {
            if (entsorgt || !_abosAktiv || generation != _aboGeneration) return;
            std::apply([this, handler](const auto&... w) { (this->*handler)(w...); }, kopie);
          };
          // Asked when the event arrives in the queue, not when the signal fires, so an event
          // emitted before the opening is held too if its turn comes during it.
          if (gehalten && _haelt) {
            _gehalten.push_back(std::move(behandle));
          } else {
            behandle();
          }
        },
        Qt::QueuedConnection);
  }));
}

void AppState::_hoereZu() {
  // A repeated call must not connect twice, or each event would be handled twice.
  if (_abosAktiv) return;
  ++_aboGeneration;
  _abosAktiv = true;
  // Must not be held: it is one of the two steps that release the held events, and would otherwise
  // wait for itself.
  _abonniere(&MessengerCore::oeffnungGemeldet, &AppState::_beiOeffnungGemeldet, false);
  _abonniere(&MessengerCore::connectionStateChanges, &AppState::_beiVerbindung);
  _abonniere(&MessengerCore::incomingMessages, &AppState::_beiNachricht);
  _abonniere(&MessengerCore::contactEvents, &AppState::_beiKontakten);
  _abonniere(&MessengerCore::verlaufGeaendert, &AppState::_beiVerlauf);
  _abonniere(&MessengerCore::tippen, &AppState::_beiTippen);
  _abonniere(&MessengerCore::gruppenGeaendert, &AppState::_beiGruppen);
  _abonniere(&MessengerCore::fernloeschungAusgeloest, &AppState::_beiFernloeschung);
  _abonniere(&MessengerCore::neuesteFassungGemeldet, &AppState::_nimmNeuesteFassung);
  _abonniere(&MessengerCore::geraeteGeaendert, &AppState::_beiGeraeten);
  _abonniere(&MessengerCore::messageStatusUpdates, &AppState::_uebernehmeStatus);
  _abonniere(&MessengerCore::anhangAenderungen, &AppState::_beiAnhang);
  _abonniere(&MessengerCore::anhangFortschritt, &AppState::_beiFortschritt);
}

void AppState::_hoereAuf() {
  for (const QMetaObject::Connection& abo : _abos) QObject::disconnect(abo);
  _abos.clear();
  _abosAktiv = false;
  // Disconnecting does not recall steps already queued. The new number makes them drop out when
  // they run, even if _hoereZu has subscribed again by then.
  ++_aboGeneration;
  _haelt = false;
  _haltAbonniert = false;
  _gehalten.clear();
}

void AppState::_halteBeimOeffnen() {
  // What an earlier opening still holds stays held: it was stored before this one too.
  _haltAbonniert = (_haelt && _haltAbonniert) || !_abosAktiv;
  // Comes after the line above, which needs _abosAktiv from before this call: _haltAbonniert notes
  // that the opening itself made the subscription, so that _oeffnenOhneErfolg can undo it.
  _hoereZu();
  _haelt = true;
  _oeffnungDurch = false;
  _geladen = false;
}

void AppState::_oeffnenOhneErfolg() {
  if (!_haelt) return;
  // This opening brought the subscription, so a failure takes it away again together with
  // everything held.
  if (_haltAbonniert) {
    _hoereAuf();
    return;
  }
  // Subscribed before: what came meanwhile is handled as it would have been.
  _behandleGehaltene(false);
}

void AppState::_zustandGeladen() {
  _geladen = true;
  _gibGehalteneFrei();
}

void AppState::_beiOeffnungGemeldet() {
  _oeffnungDurch = true;
  _gibGehalteneFrei();
}

void AppState::_gibGehalteneFrei() {
  // The core's report and the end of loading may come in either order. Both call this, and
  // whichever comes second finds all three conditions met; the first returns here.
  if (!_haelt || !_oeffnungDurch || !_geladen) return;
  _behandleGehaltene(true);
  // One notification for all that were held.
  if (std::exchange(_meldungFaellig, false) && !entsorgt) _zeigeMeldung();
  notifyListeners();
}

void AppState::_behandleGehaltene(bool geladen) {
  _haelt = false;
  _haltAbonniert = false;
  // The list is moved out with _haelt already false, so events arising in the loop are not added
  // to the vector being walked. If a handler ends the subscription, the rest fail their generation
  // check.
  const std::vector<std::function<void()>> gehalten = std::exchange(_gehalten, {});
  // _beiNachricht reads this flag to know that the loaded state already contains the message it is
  // given.
  _gibtFrei = geladen;
  for (const std::function<void()>& behandle : gehalten) behandle();
  _gibtFrei = false;
}

// ---- Handlers ----

void AppState::_beiVerbindung(ConnectionState zustand) {
  verbindung = zustand;
  if (zustand == ConnectionState::online) {
    fehlversuche = 0;
    _wiederverbindung.aus();
    // In push mode the endpoint is handed to the core again on each change to online.
    if (empfangsTakt == EmpfangsTakt::push && pushEndpunkt)
      _nebenbei(_core->setPushEndpoint(pushEndpunkt), "Push-Endpunkt");
  } else if (zustand == ConnectionState::disconnected || zustand == ConnectionState::error) {
    _planeWiederverbindung();
  }
  notifyListeners();
}

void AppState::_beiNachricht(Message m) {
  const QString c = m.chatId();
  // A message held at an opening was stored before it: the state loaded since then shows it
  // in a chat it loaded and counts it already.
  const bool geladen = _gibtFrei;
  if (!geladen || !nachrichten.contains(c)) nachrichten[c].push_back(m);
  if (!m.isMine()) {
    // Bounds the set by emptying it whole once it has passed the limit, so older marks are lost
    // together.
    if (neueNachrichten.size() > kNeueHoechstens) neueNachrichten.clear();
    neueNachrichten.insert(m.id());
    if (offenerChat == c && vordergrundAktiv) {
      // The loaded count includes this message although its chat is open in front, so the count is
      // removed; for a live message nothing was counted.
      if (geladen) ungelesen.erase(c);
      _nebenbei(_core->markRead(c), "Gelesen melden");
    } else if (!geladen) {
      ++ungelesen[c];
    }
  }
  const QDateTime jetzt = QDateTime::fromMSecsSinceEpoch(_uhr.nowMillis());
  const bool ruhig = einstellungen.inRuhezeit(jetzt) && !_istAngeheftet(c);
  const bool erwaehnt = erwaehntMich(m);
  if (!vordergrundAktiv && !m.isMine()) {
    // A mention breaks through both mute and quiet hours. A pinned chat is exempt from quiet
    // hours, but not from its own mute.
    if (erwaehnt || !(_istStumm(c) || ruhig)) {
      ++meldungZahl;
      if (geladen) {
        // While held events are released, the messages are only counted; _gibGehalteneFrei then
        // shows one notice with the total, so three held messages give one notice for three.
        _meldungFaellig = true;
      } else {
        _zeigeMeldung();
      }
    }
  }
  // The state was loaded after this message was stored, so a reload would bring nothing new.
  if (geladen) return;
  // The listeners learn of the message when the reload has ended.
  _nebenbei(_ladeKontakteNeu(), "Kontakte neu laden");
  _nebenbei(_planeVerfall(), "Verfall planen");
}

void AppState::_zeigeMeldung() {
  const QString text = meldungZahl == 1 ? meldungTitel : meldungViele(meldungZahl);
  _nebenbei(_meldungen().zeigeNeueNachricht(text), "Meldung zeigen");
}

void AppState::_beiKontakten() { _nebenbei(_ladeKontakteNeu(), "Kontakte neu laden"); }

void AppState::_beiVerlauf(QString chatId) { _nebenbei(_ladeNeu(std::move(chatId)), "Verlauf neu laden"); }

void AppState::_beiTippen(TippMeldung meldung) {
  if (meldung.tippt()) {
    // Each new report pushes the end back. The duration is converted to microseconds, the unit in
    // which _jetzt() is compared here.
    tipptBis[meldung.chatId()] = _jetzt() + std::chrono::duration_cast<std::chrono::microseconds>(kTippDauer).count();
  } else {
    tipptBis.erase(meldung.chatId());
  }
  _planeTippen();
  notifyListeners();
}

void AppState::_planeTippen() {
  // One timer for all marks: it wakes at the earliest lapse, tells the listeners and
  // drops what has lapsed.
  std::erase_if(tipptBis, [jetzt = _jetzt()](const auto& eintrag) { return eintrag.second <= jetzt; });
  if (tipptBis.empty()) {
    _tippWecker.aus();
    return;
  }
  const auto frueheste = std::min_element(tipptBis.begin(), tipptBis.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
  // Waking runs the same method again: with marks lapsing at 5 s and 8 s it wakes at 5, drops the
  // first, sets itself for 8, and then switches off.
  _tippWecker.stelleAuf(frueheste->second, [this] {
    _planeTippen();
    notifyListeners();
  });
}

void AppState::_beiGruppen(QString) { _nebenbei(_ladeGruppenNeu(), "Gruppen neu laden"); }

void AppState::_beiFernloeschung(Fernloeschung f) {
  fernloeschung = std::move(f);
  _planeFernloeschung();
  notifyListeners();
}

void AppState::_beiGeraeten(ListenStand stand) {
  // With an identity, the sign-out work takes over and the notification below is skipped; without
  // one, listeners are just told.
  if (stand == ListenStand::abgemeldet && hatIdentitaet) {
    _nebenbei(_nachAbmeldung(), "Abmeldung");
    return;
  }
  notifyListeners();
}

void AppState::_uebernehmeStatus(MessageStatusUpdate update) {
  const auto verlauf = nachrichten.find(update.chatId());
  if (verlauf != nachrichten.end()) {
    for (Message& m : verlauf->second) {
      if (m.id() == update.messageId()) {
        m = m.copyWith(update.status());
        notifyListeners();
        return;
      }
    }
  }
  // The message is not in the cache, so its status is set aside. An earlier entry for it is
  // replaced, which leaves one per message, and beyond the limit the oldest goes.
  std::erase_if(offeneStatus, [&](const auto& e) { return e.first == update.messageId(); });
  offeneStatus.emplace_back(update.messageId(), update.status());
  if (offeneStatus.size() > kOffeneStatusHoechstens) offeneStatus.pop_front();
}

void AppState::_beiAnhang(AnhangEintrag eintrag) {
  // Progress belongs to a running transfer only; any other state makes the old figure stale.
  if (eintrag.zustand() != AnhangZustand::laedt) fortschritt.erase(eintrag.messageId());
  anhaenge[eintrag.chatId()].setze(eintrag.messageId(), eintrag);
  notifyListeners();
}

void AppState::_beiFortschritt(AnhangFortschritt p) {
  fortschritt.insert_or_assign(p.messageId(), p);
  if (anhangLaeuft && anhangChat == p.chatId()) {
    const auto zeilen = anhaenge.find(p.chatId());
    const bool hatZeile = zeilen != anhaenge.end() && zeilen->second.enthaelt(p.messageId());
    // While the transfer's message has no row yet, its progress is stored under the key in
    // anhangLaeuft as well, and the message id is remembered for later.
    if (!hatZeile) {
      fortschritt.insert_or_assign(*anhangLaeuft, p);
      anhangNachricht = p.messageId();
    }
  }
  const std::int64_t jetzt = _uhr.nowMillis();
  // Listeners hear of the first step, then at most once per interval, and of completion regardless
  // of the interval, so the last figure is not held back.
  const bool faellig =
      !letzterFortschritt || jetzt - *letzterFortschritt >= kFortschrittTakt.count() || p.fertig() >= p.gesamt();
  if (!faellig) return;
  letzterFortschritt = jetzt;
  notifyListeners();
}

// ---- Loaders ----

QCoro::Task<> AppState::_ladeKontakteNeu() {
  const async::LivenessToken::Watch w = _leben.watch();
  std::vector<Contact> neueKontakte = co_await _core->getContacts();
  if (!_lebt(w)) co_return;
  // Contacts are replaced before the groups are asked for: if that second call throws, they are
  // already new but listeners were not told.
  kontakte = std::move(neueKontakte);
  std::vector<Gruppe> neueGruppen = co_await _core->getGruppen();
  if (!_lebt(w)) co_return;
  gruppen = std::move(neueGruppen);
  notifyListeners();
}

QCoro::Task<> AppState::_ladeGruppenNeu() {
  const async::LivenessToken::Watch w = _leben.watch();
  std::vector<Gruppe> neueGruppen = co_await _core->getGruppen();
  if (!_lebt(w)) co_return;
  gruppen = std::move(neueGruppen);
  notifyListeners();
}

QCoro::Task<> AppState::_ladeNeu(QString chatId, bool auchUngeladen) {
  // By default a chat that is not cached stays unloaded, so a change in it costs no query;
  // auchUngeladen forces the load.
  if (!auchUngeladen && !nachrichten.contains(chatId)) co_return;
  const async::LivenessToken::Watch w = _leben.watch();
  std::vector<Message> verlauf = co_await _core->getMessages(chatId, _umfang(chatId));
  // Checked after each wait, since the state may end between any two queries. Parts stored so far
  // stay, and listeners are told once, after the last.
  if (!_lebt(w)) co_return;
  nachrichten[chatId] = std::move(verlauf);
  Reaktionen r = co_await _core->getReaktionen(chatId);
  if (!_lebt(w)) co_return;
  reaktionen[chatId] = std::move(r);
  Stimmen s = co_await _core->getStimmen(chatId);
  if (!_lebt(w)) co_return;
  stimmen[chatId] = std::move(s);
  Anhaenge a = co_await _core->getAnhaenge(chatId);
  if (!_lebt(w)) co_return;
  anhaenge[chatId] = std::move(a);
  notifyListeners();
}

QCoro::Task<> AppState::_ladeVorschauen() {
  const async::LivenessToken::Watch w = _leben.watch();
  QStringList chats;
  for (const Contact& k : kontakte) {
    if (k.state() == ContactState::active) chats << k.address();
  }
  for (const Gruppe& g : gruppen) chats << g.id();
  // Walks a copy of the ids, because kontakte and gruppen can be replaced by a reload while a
  // query is awaited.
  for (const QString& chat : chats) {
    // A chat with cached messages is skipped, so a preview of one message does not take the place
    // of a loaded history.
    if (nachrichten.contains(chat)) continue;
    std::optional<std::vector<Message>> neueste;
    try {
      neueste = co_await _core->getMessages(chat, 1);
    } catch (const MessengerException&) {
      // One chat that cannot be read does not keep the others from the list.
    }
    if (!_lebt(w)) co_return;
    if (neueste && !neueste->empty()) nachrichten[chat] = std::move(*neueste);
  }
}

QCoro::Task<> AppState::_ladeUngelesen() {
  const async::LivenessToken::Watch w = _leben.watch();
  std::optional<std::map<QString, std::int64_t>> zahlen;
  try {
    zahlen = co_await _core->ungelesenJeChat();
  } catch (const MessengerException&) {
    // On an error the previous counts stay, rather than showing everything as read.
    co_return;
  }
  if (!_lebt(w)) co_return;
  ungelesen = std::move(*zahlen);
  notifyListeners();
}

QCoro::Task<> AppState::_ladeVerteiler() {
  const async::LivenessToken::Watch w = _leben.watch();
  std::optional<std::vector<Verteiler>> listen;
  try {
    listen = co_await _core->getVerteiler();
  } catch (const MessengerException&) {
    co_return;
  }
  if (!_lebt(w)) co_return;
  // Unlike the neighbouring loaders this one tells no listeners; a caller that needs the view
  // refreshed has to do it.
  verteiler = std::move(*listen);
}

QCoro::Task<> AppState::_ladeFernloeschung() {
  const async::LivenessToken::Watch w = _leben.watch();
  try {
    Fernloeschung f = co_await _core->getFernloeschung();
    if (!_lebt(w)) co_return;
    fernloeschung = std::move(f);
    const bool codewort = co_await _core->hatFernCodewort();
    if (!_lebt(w)) co_return;
    hatFernCodewort = codewort;
  } catch (const MessengerException&) {
    // What was read stays; nothing is planned from half of it.
    co_return;
  }
  // Reached only when both values were read.
  _planeFernloeschung();
}

bool AppState::_istAngeheftet(const QString& chatId) const {
  // The id may be a contact's address or a group's id, so both lists are searched; an unknown chat
  // counts as not pinned.
  return std::any_of(kontakte.begin(), kontakte.end(),
                     [&](const Contact& k) { return k.address() == chatId && k.angeheftet(); }) ||
         std::any_of(gruppen.begin(), gruppen.end(),
                     [&](const Gruppe& g) { return g.id() == chatId && g.angeheftet(); });
}

bool AppState::_istStumm(const QString& chatId) const {
  // An unknown chat counts as not muted, so a message from it can still raise a notice.
  return std::any_of(kontakte.begin(), kontakte.end(),
                     [&](const Contact& k) { return k.address() == chatId && k.stumm(); }) ||
         std::any_of(gruppen.begin(), gruppen.end(), [&](const Gruppe& g) { return g.id() == chatId && g.stumm(); });
}

}  // namespace kelto
