/*
 * Converts the remote-wipe settings to and from JSON and counts incoming wipe requests.
 * nimmAnfrage works on a value and returns a new one, so its result has to be kept and stored by
 * the caller for a request to count. Request times are held as milliseconds, the due time as a
 * Zeit that is converted at the JSON boundary.
 */
#include "core/models/fernloeschung.h"

#include "base/errors.h"
#include "base/json.h"

#include <algorithm>

namespace kelto {

using json::Json;

Fernloeschung Fernloeschung::ausJson(const Json& map) {
  if (!map.is_object()) throw TypeError(QStringLiteral("fernloeschung: erwartet object, war ") + json::typeName(map));
  Werte w;
  const auto an = map.find("an");
  // Unlike the other fields, a missing or non-boolean "an" does not throw but reads as off.
  w.an = an != map.end() && an->is_boolean() && an->get<bool>();
  w.schwelle = json::optionalInt(map, "k").value_or(kStandardSchwelle);
  if (json::findValue(map, "v")) {
    for (const Json& v : json::requireArray(map, "v")) w.vertraute.append(json::asString(v, "v"));
  }
  if (json::findValue(map, "a")) {
    for (const auto& [adresse, zeit] : json::requireObject(map, "a").items()) {
      w.anfragen.setze(QString::fromStdString(adresse), json::asInt(zeit, "a"));
    }
  }
  if (const std::optional<std::int64_t> f = json::optionalInt(map, "f")) {
    // Checked before the conversion, so that a number outside the range of times is never turned
    // into a Zeit.
    if (!millisImBereich(*f)) throw FormatError(QStringLiteral("f: Zeitpunkt ausserhalb des Bereichs"));
    w.faellig = zeitAusMillis(*f);
  }
  return Fernloeschung(std::move(w));
}

Json Fernloeschung::alsJson() const {
  Json vertraute = Json::array();
  for (const QString& v : _werte.vertraute) vertraute.push_back(json::str(v));
  Json anfragen = Json::object();
  for (const auto& [adresse, zeit] : _werte.anfragen) anfragen[adresse.toStdString()] = zeit;
  Json out = {{"an", _werte.an}, {"k", _werte.schwelle}, {"v", std::move(vertraute)}, {"a", std::move(anfragen)}};
  if (_werte.faellig) out["f"] = millisVon(*_werte.faellig);
  return out;
}

Fernloeschung Fernloeschung::copyWith(const Aenderung& a) const {
  Werte w = _werte;
  w.an = a.an.value_or(w.an);
  w.schwelle = a.schwelle.value_or(w.schwelle);
  if (a.vertraute) w.vertraute = *a.vertraute;
  if (a.anfragen) w.anfragen = *a.anfragen;
  if (a.faellig) w.faellig = a.faellig;
  if (a.ohneFaellig) w.faellig.reset();
  return Fernloeschung(std::move(w));
}

Fernloeschung Fernloeschung::nimmAnfrage(const QString& address, Zeit now, Zeit sentAt) const {
  // Once a due time is set, further requests change nothing, so they cannot push the wipe back.
  if (!_werte.an || !_werte.vertraute.contains(address) || _werte.faellig) return *this;
  // Compared without subtracting the two: a peer's date may lie at the end of the range.
  if (sentAt > now + kHoechstVoraus || sentAt < now - kGueltigkeit) return *this;

  const std::int64_t grenze = millisVon(now) - std::chrono::milliseconds(kGueltigkeit).count();
  Zuordnung anfragen;
  for (const auto& [adresse, zeit] : _werte.anfragen) {
    // Drops requests that have expired or whose sender is no longer trusted, so neither counts
    // towards the quorum.
    if (zeit >= grenze && _werte.vertraute.contains(adresse)) anfragen.setze(adresse, zeit);
  }
  // A date ahead of the clock is stored as now: one sent 300 s ahead would otherwise stay valid
  // 300 s too long.
  anfragen.setze(address, millisVon(std::min(sentAt, now)));

  Werte w = _werte;
  // The count includes the new request. A threshold below 2 never sets a due time, so one contact
  // alone cannot trigger the wipe.
  if (static_cast<std::int64_t>(anfragen.size()) >= w.schwelle && w.schwelle >= 2) w.faellig = now + kVorlauf;
  w.anfragen = std::move(anfragen);
  return Fernloeschung(std::move(w));
}

}  // namespace kelto
