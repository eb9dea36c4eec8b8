/*
 * Manages a scheduled wipe: the code word, the due time in fernloeschung and the alarm that starts
 * allesLoeschen. Changes go to _core first and reach the fields once it has finished. Planning
 * turns the due time into a warning and an alarm, and cancelling takes both back before it clears
 * the stored request.
 */
#include "app_state/app_state.h"
#include "app_state/benachrichtigungen.h"
#include "core/crypto/fern_codewort.h"

namespace kelto {

namespace {

// An overdue wipe still waits this long after the unlock: time to cancel it.
constexpr std::int64_t kNachfristMikros = 60'000'000;

}  // namespace

QCoro::Task<> AppState::setzeFernCodewort(std::optional<QString> codewort) {
  if (codewort && !FernCodewort::taugt(*codewort))
    throw argumentError("codewort", QStringLiteral("Codewort zu kurz oder zu lang"));
  if (!sichtbareFaktoren().empty()) {
    // Emptied before anything can throw, so one proof serves for one attempt.
    const std::optional<FrischerNachweis> beweis = std::exchange(nachweis, std::nullopt);
    if (!beweis) throw NachweisNoetigException();
    vault->_loeseEin(*beweis);
  } else {
    nachweis.reset();
  }
  const async::LivenessToken::Watch w = _leben.watch();
  const bool gesetzt = codewort.has_value();
  co_await _core->setzeFernCodewort(std::move(codewort));
  if (!_lebt(w)) co_return;
  hatFernCodewort = gesetzt;
  notifyListeners();
}

QCoro::Task<> AppState::setzeFernloeschung(Fernloeschung neu) {
  const async::LivenessToken::Watch w = _leben.watch();
  co_await _core->setzeFernloeschung(std::move(neu));
  if (!_lebt(w)) co_return;
  // Read back because neu has been moved from, and so that the field follows what _core returns.
  Fernloeschung gelesen = co_await _core->getFernloeschung();
  if (!_lebt(w)) co_return;
  fernloeschung = std::move(gelesen);
  notifyListeners();
}

void AppState::_planeFernloeschung() {
  _loeschWecker.aus();
  if (!fernloeschung.faellig()) {
    loeschungUm.reset();
    loeschungOffen = false;
    return;
  }
  const std::int64_t jetzt = _jetzt();
  std::int64_t faellig = mikrosVon(*fernloeschung.faellig());
  loeschungOffen = faellig <= jetzt;
  // With now at 100 s, a due time of 90 s moves to 160 s, while one of 130 s stays.
  if (loeschungOffen) faellig = jetzt + kNachfristMikros;
  loeschungUm = faellig;
  _nebenbei(_meldungen().zeigeWarnung(warnText), "Warnung zeigen");
  _loeschWecker.stelleAuf(faellig, [this] { _nebenbei(allesLoeschen(), "Fernloeschung"); });
  notifyListeners();
}

QCoro::Task<> AppState::brichFernloeschungAb() {
  const async::LivenessToken::Watch w = _leben.watch();
  // Stopped before the first wait, so the alarm cannot fire while the cancellation is being
  // stored.
  _loeschWecker.aus();
  _nebenbei(_meldungen().nimmWarnungWeg(), "Warnung wegnehmen");
  loeschungUm.reset();
  loeschungOffen = false;
  Fernloeschung::Aenderung ohne;
  ohne.anfragen = Zuordnung();
  ohne.ohneFaellig = true;
  co_await setzeFernloeschung(fernloeschung.copyWith(ohne));
  if (!_lebt(w)) co_return;
  if (verbindungZurueck) {
    verbindungZurueck = false;
    _nebenbei(_core->connect(), "Verbinden");
  }
}

}  // namespace kelto
