// Foreground and background, the automatic lock, reconnecting, message expiry, and the
// receive modes with push.

#include "app_state/app_state.h"
#include "app_state/benachrichtigungen.h"
#include "app_state/empfangs_dienst.h"
#include "app_state/push_anbindung.h"
#include "core/errors/fehler.h"

#include <algorithm>

namespace kelto {

namespace {

std::int64_t mikros(std::chrono::microseconds d) { return d.count(); }

}  // namespace

// ---- Foreground and background ----

void AppState::vordergrund(bool aktiv) {
  // Repeated calls with the same state stop here, so a second report of going to the background
  // cannot move hintergrundSeit forward and delay the lock.
  if (aktiv == vordergrundAktiv) return;
  vordergrundAktiv = aktiv;
  if (aktiv) {
    _sperrWecker.aus();
    _nebenbei(_beendeHintergrundempfang(), "Hintergrundempfang beenden");
    meldungZahl = 0;
    _nebenbei(_meldungen().raeumeAuf(), "Meldungen wegnehmen");
    _gibExterneFrei();
    // The lock is decided before anything else is resumed: when it is due, the open chat is not
    // marked as read and no connection is tried.
    if (_sollWiederSperren()) {
      _nebenbei(sperreWieder(), "Sperren beim Zurueckkommen");
      return;
    }
    if (gesperrt) return;
    if (offenerChat && ungelesen.contains(*offenerChat)) {
      ungelesen.erase(*offenerChat);
      _nebenbei(_core->markRead(*offenerChat), "Gelesen melden");
    }
    _nebenbei(raeumeAbgelaufeneWeg(), "Abgelaufenes wegraeumen");
    // Starts the waiting times between reconnects from the shortest again after a return to the
    // foreground.
    fehlversuche = 0;
    if (verbindung != ConnectionState::online && !loeschungOffen) _nebenbei(_versucheVerbindung(), "Verbinden");
    return;
  }
  // Must be set before planning the lock, which counts from this moment and does nothing without
  // it.
  hintergrundSeit = _jetzt();
  _planeHintergrundSperre();
  _verfallWecker.aus();
  if (!verbundenBleiben) {
    _wiederverbindung.aus();
    _nebenbei(_starteHintergrundempfang(), "Hintergrundempfang");
  }
}

// True when going to the background locks with no waiting time; empfangMoeglich() then rules out
// background reception from the start.
bool AppState::_sperrtGleich() const { return !faecher.empty() && !nieSperren && sperrfrist.count() == 0; }

// Locks once sperrfrist has passed since the move to the background, or sets the timer for that
// moment. An open dialog or a running unlock extends this to kGnadeImDialog after the move; a
// dialog that ended recently extends it to kGnadeNachDialog after its end, but not beyond the
// first limit. The grace can only lengthen the wait: with a sperrfrist longer than both, it
// changes nothing.
void AppState::_planeHintergrundSperre() {
  _sperrWecker.aus();
  if (vordergrundAktiv || entsorgt || !hintergrundSeit || faecher.empty() || gesperrt || nieSperren) return;
  std::int64_t faellig = *hintergrundSeit + mikros(sperrfrist);
  std::optional<std::int64_t> gnade;
  const std::int64_t imDialog = *hintergrundSeit + mikros(kGnadeImDialog);
  if (entsperrtGerade || offeneDialoge > 0) {
    gnade = imDialog;
  } else if (dialogEnde && *dialogEnde + mikros(kGnadeNachDialog) > _jetzt()) {
    gnade = std::min(*dialogEnde + mikros(kGnadeNachDialog), imDialog);
  }
  if (gnade && *gnade > faellig) faellig = *gnade;
  if (faellig > _jetzt()) {
    // Plans again rather than locking: a dialog or unlock that started meanwhile pushes it out.
    _sperrWecker.stelleAuf(faellig, [this] { _planeHintergrundSperre(); });
  } else {
    _nebenbei(sperreWieder(), "Automatisch sperren");
  }
}

// Makes the same decision on return from the time elapsed, since vordergrund() has already
// switched the timer off. Once sperrfrist is over, it locks if kGnadeImDialog has passed too, or
// if no dialog is open and the last one ended at least kGnadeNachDialog ago.
bool AppState::_sollWiederSperren() const {
  if (faecher.empty() || gesperrt || nieSperren || entsperrtGerade || !hintergrundSeit) return false;
  const std::int64_t weg = _jetzt() - *hintergrundSeit;
  if (weg < mikros(sperrfrist)) return false;
  const bool dialogVorbei = offeneDialoge == 0 && (!dialogEnde || _jetzt() - *dialogEnde >= mikros(kGnadeNachDialog));
  return weg >= mikros(kGnadeImDialog) || dialogVorbei;
}

void AppState::_dialogEndet() {
  offeneDialoge = std::max(0, offeneDialoge - 1);
  // Set before planning again, because the grace after a dialog is counted from here.
  dialogEnde = _jetzt();
  _planeHintergrundSperre();
}

// ---- Reconnecting ----

void AppState::_planeWiederverbindung() {
  if (!vordergrundAktiv && !verbundenBleiben) return;
  // A timer that is already set stays as it is, so several calls in a row neither push the attempt
  // back nor raise fehlversuche.
  if (gesperrt || loeschungOffen || _wiederverbindung.gestellt() || einstellungen.nurNahbereich() || abgewiesen())
    return;
  // The wait doubles with each planned attempt, up to the cap, plus a random extra of up to half.
  // With fehlversuche at 3 it is 1000 << 3 = 8000 ms plus 0 to 4000 ms, if the cap allows that
  // much. The clamp stops the doubling at 32000 ms.
  const int n = std::clamp(fehlversuche, 0, 5);
  const std::int64_t verzugMs = std::min<std::int64_t>(std::int64_t{1000} << n, kWiederverbindungDeckel.count() * 1000);
  std::uniform_int_distribution<std::int64_t> zittern(0, verzugMs / 2);
  const std::int64_t gesamt = verzugMs + zittern(_zufall);
  ++fehlversuche;
  _wiederverbindung.stelleIn(std::chrono::milliseconds(gesamt),
                             [this] { _nebenbei(_versucheVerbindung(), "Wiederverbinden"); });
}

QCoro::Task<> AppState::_versucheVerbindung() {
  // An attempt started by another route replaces the waiting one, so the two do not follow each
  // other.
  _wiederverbindung.aus();
  const bool offen = hatIdentitaet && !gesperrt && !eigeneAdresse.isEmpty();
  if (!offen || (!vordergrundAktiv && !verbundenBleiben) || loeschungOffen) co_return;
  co_await _core->connect();
}

// ---- Message expiry ----

QCoro::Task<> AppState::_planeVerfall() {
  // Switched off before the checks, so no old timer remains when the app is locked or in the
  // background.
  _verfallWecker.aus();
  if (!hatIdentitaet || gesperrt || !vordergrundAktiv) co_return;
  const async::LivenessToken::Watch w = _leben.watch();
  std::optional<Zeit> naechster;
  try {
    naechster = co_await _core->naechsterVerfall();
  } catch (const KeltoException&) {
    co_return;
  }
  if (!_lebt(w) || !naechster) co_return;
  // At least one second ahead even if the expiry has already passed. raeumeAbgelaufeneWeg() plans
  // again after each successful run, so without this gap the two could call each other without a
  // pause.
  const std::int64_t faellig = std::max(mikrosVon(*naechster), _jetzt()) + 1'000'000;
  _verfallWecker.stelleAuf(faellig, [this] { _nebenbei(raeumeAbgelaufeneWeg(), "Abgelaufenes wegraeumen"); });
}

QCoro::Task<> AppState::raeumeAbgelaufeneWeg() {
  if (!hatIdentitaet || gesperrt) co_return;
  const async::LivenessToken::Watch w = _leben.watch();
  std::int64_t weg = 0;
  try {
    weg = co_await _core->purgeExpiredMessages();
  } catch (const MessengerException&) {
    co_return;
  }
  if (!_lebt(w)) co_return;
  // Plans the next expiry even when nothing was removed; only the reloading below is skipped then.
  co_await _planeVerfall();
  if (!_lebt(w) || weg == 0) co_return;
  // The chat names are copied first because nachrichten may change during each co_await, which
  // could invalidate an iterator over it.
  QStringList geladen;
  for (const auto& [chat, liste] : nachrichten) geladen << chat;
  for (const QString& chat : geladen) {
    std::vector<Message> verlauf = co_await _core->getMessages(chat, _umfang(chat));
    if (!_lebt(w)) co_return;
    nachrichten[chat] = std::move(verlauf);
  }
  co_await _ladeUngelesen();
  if (!_lebt(w)) co_return;
  if (!sterne.empty()) {
    std::vector<Message> neu = co_await _core->sterne();
    if (!_lebt(w)) co_return;
    sterne = std::move(neu);
  }
  if (!suchText.trimmed().isEmpty()) {
    std::vector<Message> treffer = co_await _core->suche(suchText);
    if (!_lebt(w)) co_return;
    suchTreffer = std::move(treffer);
  }
  notifyListeners();
}

// ---- Receive modes ----

bool AppState::empfangMoeglich() const {
  return empfangsTakt != EmpfangsTakt::aus && hatIdentitaet && !gesperrt && !_sperrtGleich();
}

bool AppState::empfangEndetMitFrist() const { return empfangMoeglich() && !faecher.empty() && !nieSperren; }

QCoro::Task<> AppState::setzeEmpfangsTakt(EmpfangsTakt takt) {
  const async::LivenessToken::Watch w = _leben.watch();
  const EmpfangsTakt alt = empfangsTakt;
  // Push is started before the choice is saved: if that throws, the stored and the current mode
  // both stay as they were. The old push is ended only after the new mode is in place.
  if (takt == EmpfangsTakt::push && alt != EmpfangsTakt::push) {
    co_await _startePush();
    if (!_lebt(w)) co_return;
  }
  co_await vault->setzeEmpfangsTakt(empfangs_takt::minuten(takt));
  if (!_lebt(w)) co_return;
  empfangsTakt = takt;
  if (takt == EmpfangsTakt::aus) {
    co_await _beendeHintergrundempfang();
    if (!_lebt(w)) co_return;
  }
  if (alt == EmpfangsTakt::push && takt != EmpfangsTakt::push) {
    co_await _beendePush();
    if (!_lebt(w)) co_return;
  }
  notifyListeners();
}

QCoro::Task<> AppState::_starteHintergrundempfang() {
  if (!empfangMoeglich() || empfangsTakt == EmpfangsTakt::push || !empfangsDienst) co_return;
  const async::LivenessToken::Watch w = _leben.watch();
  co_await empfangsDienst->starte(hintergrundText, hintergrundTitel);
  if (!_lebt(w)) co_return;
  // Every mode but staendig drops the connection and lets the timer fetch at intervals; staendig
  // keeps it open or connects now.
  if (empfangsTakt != EmpfangsTakt::staendig) {
    co_await _core->disconnect();
    if (!_lebt(w)) co_return;
    _empfangsWecker.stelleIn(empfangs_takt::abstand(empfangsTakt), [this] { _empfangsTick(); });
  } else if (verbindung != ConnectionState::online) {
    _nebenbei(_core->connect(), "Verbinden im Hintergrund");
  }
}

void AppState::_empfangsTick() {
  // Conditions may have changed since the last tick, for example through the lock; the tick then
  // ends reception instead of setting itself again.
  if (!empfangMoeglich()) {
    _nebenbei(_beendeHintergrundempfang(), "Hintergrundempfang beenden");
    return;
  }
  // Set before fetching, so a slow or failed connection does not hold up the next tick.
  _empfangsWecker.stelleIn(empfangs_takt::abstand(empfangsTakt), [this] { _empfangsTick(); });
  _nebenbei(_holeKurz(), "Kurz empfangen");
}

QCoro::Task<> AppState::_holeKurz() {
  const async::LivenessToken::Watch w = _leben.watch();
  co_await _core->connect();
  if (!_lebt(w)) co_return;
  co_await _uhr.sleep(kAnstossHalten);
  // If the app came to the foreground during the wait, the connection stays up for it.
  if (!_lebt(w) || vordergrundAktiv) co_return;
  co_await _core->disconnect();
}

QCoro::Task<> AppState::_beendeHintergrundempfang() {
  // The timer goes first, so no tick can start a fetch while the service is stopping.
  _empfangsWecker.aus();
  if (empfangsDienst && empfangsDienst->laeuft()) co_await empfangsDienst->stoppe();
}

QCoro::Task<> AppState::_startePush() {
  if (!push) throw PushException(PushHindernis::keinVerteiler);
  co_await push->melde();
}

// Forgets the endpoint locally, then in the core, then signs off from push. A KeltoException from
// the core does not stop the last step.
QCoro::Task<> AppState::_beendePush() {
  const async::LivenessToken::Watch w = _leben.watch();
  pushEndpunkt.reset();
  try {
    co_await _core->setPushEndpoint(std::nullopt);
  } catch (const KeltoException&) {
    // The relay forgets the endpoint with the connection anyway.
  }
  if (!_lebt(w) || !push) co_return;
  co_await push->melde_ab();
}

QCoro::Task<> AppState::nimmPushEndpunkt(QString endpunkt) {
  const async::LivenessToken::Watch w = _leben.watch();
  // An endpoint that fails this check is neither stored nor passed to the core; listeners only
  // learn of the error.
  if (PushAnbindung::eigenerServer(endpunkt)) {
    pushEndpunkt = endpunkt;
    co_await _core->setPushEndpoint(endpunkt);
    if (!_lebt(w)) co_return;
  } else {
    fehler = QStringLiteral("pushFremd");
  }
  notifyListeners();
}

// Fetches like a timer tick, but sets no further one.
QCoro::Task<> AppState::beiAnstoss() {
  if (!empfangMoeglich()) co_return;
  co_await _holeKurz();
}

}  // namespace kelto
