// Device lists and join requests.
#include "listen.h"

#include "core/wire/geraeteliste.h"
#include "grenzen.h"
#include "grund.h"
#include "kern.h"
#include "pruefung.h"
#include "speicher.h"
#include "zeit.h"

namespace kelto::relay {

using json::Json;
using pruefung::Leser;
using namespace grenzen;

namespace {

// The stored list of an address as the shared check reads it.
std::optional<Geraeteliste> gespeicherteListe(Speicher& speicher, const QString& adresse) {
  const auto wire = speicher.listenWire(adresse);
  if (!wire) return std::nullopt;
  return Geraeteliste::pruefe(*wire, adresse);
}

// The "adresse" of a signed text, or the empty text when none in normal form can be read.
QString adresseAus(const Json& wire, const char* innen) {
  if (!wire.is_object() || !wire.contains(innen) || !wire[innen].is_string()) return {};
  const auto text = json::tryParse(QByteArray::fromStdString(wire[innen].get<std::string>()));
  if (!text || !text->is_object() || !text->contains("adresse") || !(*text)["adresse"].is_string()) return {};
  const QString a = QString::fromStdString((*text)["adresse"].get<std::string>());
  return pruefung::istAdresse(a) ? a : QString();
}

}  // namespace

Listen::Listen(const Optionen& o, Speicher& speicher, Bremsen& bremsen, Log& log, const Serverzeit& zeit, Folgen folgen)
    : _o(o), _speicher(speicher), _bremsen(bremsen), _log(log), _zeit(zeit), _folgen(std::move(folgen)) {}

Antwort Listen::hole(const QString& adresse) {
  if (_o.listenAus) lehneAb(404, Grund::listenAus);
  auto wire = _speicher.listenWire(adresse);
  if (!wire) lehneAb(404, Grund::keineGeraeteliste);
  return Antwort::ok(*wire);
}

Antwort Listen::setze(const Anfrage& a) {
  if (_o.listenAus) lehneAb(405, Grund::listenAus);
  const Json body = pruefung::koerper(a, kListenKoerper);
  Leser(body).nurDiese({"liste", "sig_identitaet", "sig_geraet"});
  const QString adresse = adresseAus(body, "liste");
  std::optional<Geraeteliste> gespeichert;
  if (!adresse.isEmpty()) gespeichert = gespeicherteListe(_speicher, adresse);
  // Fresh identities cost nothing to make, so lists of identities without a registered device
  // cost the peer that sends them as well; a peer out of that budget is refused before any
  // signature is checked.
  const auto peer = _bremsen.peer(a.gegenstelle);
  const bool ohneGeraet = !adresse.isEmpty() && _speicher.geraete(adresse).empty();
  if (peer && ohneGeraet && !_bremsen["listen"].hat(QStringLiteral("p:") + *peer, _zeit.jetztMikros())) {
    lehneAb(429, Grund::zuVieleAnfragen);
  }
  Geraeteliste neu = [&] {
    try {
      return Geraeteliste::pruefe(body, adresse, gespeichert ? &*gespeichert : nullptr);
    } catch (const GeraetelisteUngueltig& e) {
      lehneAb(400, Grund::listeUngueltig, e.message());
    }
  }();
  if (!_bremsen["listen"].nimm(adresse, _zeit.jetztMikros())) lehneAb(429, Grund::zuVieleAnfragen);
  if (peer && ohneGeraet && !_bremsen["listen"].nimm(QStringLiteral("p:") + *peer, _zeit.jetztMikros())) {
    lehneAb(429, Grund::zuVieleAnfragen);
  }
  if (gespeichert && neu.epoche() <= gespeichert->epoche()) {
    if (neu.listenText() == gespeichert->listenText()) return Antwort::ok(Json{{"epoche", neu.epoche()}});
    lehneAb(409, Grund::epocheVergeben);
  }

  // Devices that the new list drops or re-keys lose their registration now, their line and
  // queue after the grace period.
  const std::vector<std::int64_t> fallen = _speicher.setzeListe(adresse, neu, _zeit.jetzt());
  _log.schreibe(LogStufe::info, "listen",
                QStringLiteral("liste adresse=%1 epoche=%2").arg(_log.adresse(adresse)).arg(neu.epoche()));

  _folgen.neueListe(adresse, neu.epoche(), fallen);
  return Antwort::ok(Json{{"epoche", neu.epoche()}});
}

Antwort Listen::holeBeitritte(const QString& adresse) {
  if (_o.listenAus) lehneAb(404, Grund::listenAus);
  return Antwort::ok(Json{{"beitritte", _speicher.beitritte(adresse, _zeit.jetzt())}});
}

Antwort Listen::beitritt(const Anfrage& a) {
  if (_o.listenAus) lehneAb(405, Grund::listenAus);
  const Json body = pruefung::koerper(a, kBeitrittKoerper);
  Leser(body).nurDiese({"anfrage", "sig_identitaet", "sig_geraet"});
  const QString adresse = adresseAus(body, "anfrage");
  const Beitrittsanfrage anfrage = [&] {
    try {
      return Beitrittsanfrage::pruefe(body, adresse);
    } catch (const GeraetelisteUngueltig& e) {
      lehneAb(400, Grund::listeUngueltig, e.message());
    }
  }();
  if (!_speicher.hatListe(adresse)) lehneAb(404, Grund::keineGeraeteliste);
  if (_speicher.gelisteterSchluessel(adresse, anfrage.geraetId())) lehneAb(409, Grund::geraetenummerVergeben);
  if (_speicher.schluesselGelistet(adresse, anfrage.geraeteSchluessel())) lehneAb(409, Grund::schonGelistet);
  if (!_bremsen["beitritte"].nimm(adresse, _zeit.jetztMikros())) lehneAb(429, Grund::zuVieleAnfragen);

  // At most eight wait; the oldest give way.
  _speicher.legeBeitrittAb(adresse, anfrage, _zeit.jetztMikros(), _zeit.jetzt() + kBeitrittFrist, kBeitritteJeAdresse);
  _log.schreibe(LogStufe::info, "listen",
                QStringLiteral("beitritt adresse=%1 geraet=%2").arg(_log.adresse(adresse)).arg(anfrage.geraetId()));
  _folgen.neuerBeitritt(adresse);
  return Antwort::ok(Json::object());
}

}  // namespace kelto::relay
