// Device lists, announcements and join requests from peers: the readers fail only with
// GeraetelisteUngueltig (announcements give nothing), and what they accept writes back to the
// wire object it came from.
#include "core/wire/geraeteliste.h"

#include <cstdint>
#include <cstdlib>

namespace {

using kelto::Ankuendigung;
using kelto::Beitrittsanfrage;
using kelto::Geraeteliste;
using kelto::GeraetelisteUngueltig;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto wert = kelto::json::tryParse(bytes);
  if (!wert) return 0;
  // The address a relay would take from the signed text itself.
  QString adresse;
  for (const char* innen : {"liste", "anfrage"}) {
    if (!wert->is_object() || !wert->contains(innen) || !(*wert)[innen].is_string()) continue;
    const auto text = kelto::json::tryParse(QByteArray::fromStdString((*wert)[innen].get<std::string>()));
    if (text && text->is_object() && text->contains("adresse") && (*text)["adresse"].is_string()) {
      adresse = QString::fromStdString((*text)["adresse"].get<std::string>());
    }
  }
  try {
    const Geraeteliste liste = Geraeteliste::pruefe(*wert, adresse);
    check(Geraeteliste::pruefe(liste.alsJson(), adresse) == liste);
    check(liste.listenText() == Geraeteliste::kanonisch(liste.adresse(), liste.epoche(), liste.eintraege(),
                                                        liste.unterzeichner(), liste.zeit()));
  } catch (const GeraetelisteUngueltig&) {
  }
  try {
    const Beitrittsanfrage anfrage = Beitrittsanfrage::pruefe(*wert, adresse);
    check(Beitrittsanfrage::pruefe(anfrage.alsJson(), adresse) == anfrage);
  } catch (const GeraetelisteUngueltig&) {
  }
  if (const auto a = Ankuendigung::lies(*wert)) check(Ankuendigung::lies(a->alsJson()) == a);
  return 0;
}
