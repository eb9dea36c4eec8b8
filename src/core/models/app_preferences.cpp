/*
 * Copies and queries the settings value. copyWith changes a copy of the fields and wraps it in a
 * new object, so the original stays as it was; inRuhezeit only reads the three quiet-hours fields.
 */
#include "core/models/app_preferences.h"

namespace kelto {

AppPreferences::AppPreferences() : AppPreferences(Werte{}) {}

AppPreferences AppPreferences::copyWith(const Aenderung& a) const {
  Werte w = _werte;
  w.readReceipts = a.readReceipts.value_or(w.readReceipts);
  if (a.messageLifetime) w.messageLifetime = a.messageLifetime;
  w.blockScreenshots = a.blockScreenshots.value_or(w.blockScreenshots);
  w.nurNahbereich = a.nurNahbereich.value_or(w.nurNahbereich);
  w.naheAn = a.naheAn.value_or(w.naheAn);
  w.autoScroll = a.autoScroll.value_or(w.autoScroll);
  w.tippAnzeige = a.tippAnzeige.value_or(w.tippAnzeige);
  if (a.panikFach) w.panikFach = a.panikFach;
  // No flag clears this field or the next, so here they can be replaced but not emptied.
  if (a.fassungSpaeter) w.fassungSpaeter = a.fassungSpaeter;
  if (a.fassungGemeldet) w.fassungGemeldet = a.fassungGemeldet;
  w.thema = a.thema.value_or(w.thema);
  w.themaWandern = a.themaWandern.value_or(w.themaWandern);
  if (a.sprache) w.sprache = a.sprache;
  w.entschluesseln = a.entschluesseln.value_or(w.entschluesseln);
  w.tor = a.tor.value_or(w.tor);
  w.tarnverkehr = a.tarnverkehr.value_or(w.tarnverkehr);
  w.ruheAn = a.ruheAn.value_or(w.ruheAn);
  w.ruheVon = a.ruheVon.value_or(w.ruheVon);
  w.ruheBis = a.ruheBis.value_or(w.ruheBis);
  // Runs after the assignments, so a clear flag wins over a new value in the same change.
  if (a.loescheLebensdauer) w.messageLifetime.reset();
  if (a.loeschePanikFach) w.panikFach.reset();
  if (a.loescheSprache) w.sprache.reset();
  return AppPreferences(std::move(w));
}

bool AppPreferences::inRuhezeit(const QDateTime& zeit) const {
  const std::int64_t von = _werte.ruheVon;
  const std::int64_t bis = _werte.ruheBis;
  // Equal bounds mean no quiet hours, not a whole day.
  if (!_werte.ruheAn || von == bis) return false;
  const QTime uhr = zeit.time();
  const std::int64_t m = uhr.hour() * 60 + uhr.minute();
  if (von < bis) return von <= m && m < bis;
  // The span crosses midnight: with 1320 to 420, 23:30 is 1410 and inside, 07:00 is 420 and
  // outside.
  return m >= von || m < bis;
}

}  // namespace kelto
