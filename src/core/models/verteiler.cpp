/*
 * Converts a distribution list to and from its JSON object. Both directions must use the same
 * keys, or a list written by `alsJson` could not be read back by `ausJson`; the order of the
 * members is kept.
 */
#include "core/models/verteiler.h"

namespace kelto {

using json::Json;

Verteiler Verteiler::ausJson(const Json& map) {
  QString id = json::requireString(map, "id");
  QString name = json::requireString(map, "n");
  QStringList mitglieder;
  for (const Json& m : json::requireArray(map, "m")) mitglieder.append(json::asString(m, "m"));
  return Verteiler(std::move(id), std::move(name), std::move(mitglieder));
}

Json Verteiler::alsJson() const {
  Json mitglieder = Json::array();
  for (const QString& m : _mitglieder) mitglieder.push_back(json::str(m));
  return Json{{"id", json::str(_id)}, {"n", json::str(_name)}, {"m", std::move(mitglieder)}};
}

}  // namespace kelto
