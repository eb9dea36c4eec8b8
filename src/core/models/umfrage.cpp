/*
 * Converts a poll to and from the JSON text that travels, and checks votes against it. `lies`
 * gives up at the first invalid member, so a poll it returns has 2 to 10 options, none of them
 * blank; the constructor checks none of this.
 */
#include "core/models/umfrage.h"

#include "base/json.h"

#include <algorithm>

namespace kelto {

namespace {

using json::Json;

// Trimming only decides whether the text is blank. The length includes outer whitespace: 298
// letters and 3 spaces make 301 units, too long for a question.
bool taugtAlsText(const std::optional<QString>& text, int maxLaenge) {
  return text && text->size() <= maxLaenge && !text->trimmed().isEmpty();
}

}  // namespace

std::optional<Umfrage> Umfrage::lies(const QString& text) {
  const std::optional<Json> umfrage = json::tryParse(QByteArrayView(text.toUtf8()));
  if (!umfrage || !umfrage->is_object()) return std::nullopt;

  const Json* f = json::findMember(*umfrage, "f");
  const std::optional<QString> frage = f ? json::stringValue(*f) : std::nullopt;
  if (!taugtAlsText(frage, kMaxFrage)) return std::nullopt;

  const Json* o = json::findMember(*umfrage, "o");
  if (!o || !o->is_array() || o->size() < kMinOptionen || o->size() > kMaxOptionen) return std::nullopt;
  QStringList optionen;
  for (const Json& eintrag : *o) {
    const std::optional<QString> option = json::stringValue(eintrag);
    if (!taugtAlsText(option, kMaxOption)) return std::nullopt;
    optionen.append(*option);
  }

  const Json* m = json::findMember(*umfrage, "m");
  // A missing or null "m" means single choice, but a value of another type, such as 1, rejects the
  // whole poll.
  if (m && !m->is_null() && !m->is_boolean()) return std::nullopt;
  return Umfrage(*frage, optionen, m && m->is_boolean() && m->get<bool>());
}

QString Umfrage::alsText() const {
  Json optionen = Json::array();
  for (const QString& o : _optionen) optionen.push_back(json::str(o));
  Json umfrage = {{"f", json::str(_frage)}, {"o", std::move(optionen)}};
  if (_mehrfach) umfrage["m"] = true;
  return QString::fromUtf8(json::compact(umfrage));
}

bool Umfrage::gueltig(const std::vector<std::int64_t>& auswahl) const {
  if (auswahl.size() > 1 && !_mehrfach) return false;
  for (std::size_t i = 0; i < auswahl.size(); ++i) {
    if (auswahl[i] < 0 || auswahl[i] >= _optionen.size()) return false;
    // Searches only the entries before i, so {2, 0, 2} fails at i = 2.
    if (std::find(auswahl.begin(), auswahl.begin() + static_cast<std::ptrdiff_t>(i), auswahl[i]) !=
        auswahl.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

}  // namespace kelto
