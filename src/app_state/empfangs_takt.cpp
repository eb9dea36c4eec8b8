/*
 * Translates receive modes to stored minutes, intervals and names through one table, and minutes
 * back to a mode.
 */
#include "app_state/empfangs_takt.h"

#include <algorithm>
#include <array>

namespace kelto::empfangs_takt {

namespace {

struct Eintrag {
  EmpfangsTakt takt;
  std::int64_t minuten;
  const char* name;
};

// The rows must follow the enum's order, because eintrag uses the enum value as index; a swapped
// row would silently give another mode's data.
constexpr std::array<Eintrag, 6> kTakte = {{
    {EmpfangsTakt::aus, 0, "aus"},
    {EmpfangsTakt::staendig, -1, "staendig"},
    {EmpfangsTakt::viertelstunde, 15, "viertelstunde"},
    {EmpfangsTakt::stunde, 60, "stunde"},
    {EmpfangsTakt::vierStunden, 240, "vierStunden"},
    {EmpfangsTakt::push, -2, "push"},
}};

const Eintrag& eintrag(EmpfangsTakt takt) { return kTakte.at(static_cast<std::size_t>(takt)); }

}  // namespace

std::int64_t minuten(EmpfangsTakt takt) { return eintrag(takt).minuten; }

EmpfangsTakt vonMinuten(std::int64_t minuten) {
  for (const Eintrag& e : kTakte) {
    if (e.minuten == minuten) return e.takt;
  }
  return EmpfangsTakt::aus;
}

std::chrono::minutes abstand(EmpfangsTakt takt) {
  // The marks -1 and -2 are no durations, so they become zero.
  return std::chrono::minutes(std::max<std::int64_t>(0, minuten(takt)));
}

QString name(EmpfangsTakt takt) { return QString::fromLatin1(eintrag(takt).name); }

}  // namespace kelto::empfangs_takt
