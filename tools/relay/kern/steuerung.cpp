// The control port for tests: state, fault rules, clock, line control.
#include "steuerung.h"

#include "kern.h"
#include "lager.h"
#include "leitung.h"
#include "pruefung.h"
#include "speicher.h"

#include <QFile>

namespace kelto::relay {

using json::Json;

namespace {

// The control port's own refusals: it never faces a peer, so its texts need no fixed set.
[[noreturn]] void steuerFehler(int status, const QString& detail) { lehneAb(status, Grund::steuerung, detail); }

}  // namespace

Steuerung::Steuerung(Kern& kern) : _kern(kern) {}

// Without testModus, rules posted to route() are still stored and listed, but the hooks handed out
// here come from keinEingriff(), so those rules do not act.
Haken& Steuerung::haken() { return _kern.optionen().testModus ? _stoerungen : keinEingriff(); }

// Gathers the figures from the store, the lines, the gate and the fault rules into one object.
// schreibeStapel() stands before bestand(), as it does before lies() in route(), so that the store
// is read after the batch was written.
json::Json Steuerung::zustand() {
  _kern.schreibeStapel();
  Json z = Json::object();
  const Speicher::Bestand b = _kern.speicher().bestand();
  z["geraete"] = b.geraete;
  z["leitungen"] = static_cast<std::int64_t>(_kern.netz().anzahl());
  z["angemeldet"] = static_cast<std::int64_t>(_kern.netz().angemeldete());
  z["warteschlange"] = b.warteschlange;
  z["einmal_ec"] = b.einmalEc;
  z["einmal_kyber"] = b.einmalKyber;
  // Per device ("adresse:geraet"): the one-time key stock of every registered device, and the
  // length of every queue that holds messages.
  Json vorrat = Json::object();
  // The keys of a Json object are std::string, so the QString names here and in the loops below
  // are turned into UTF-8.
  for (const auto& [g, v] : b.vorrat) vorrat[g.toStdString()] = Json{{"ec", v.ec}, {"kyber", v.kyber}};
  z["vorrat"] = std::move(vorrat);
  Json schlangen = Json::object();
  for (const auto& [g, n] : b.warteschlangen) schlangen[g.toStdString()] = n;
  z["warteschlangen"] = std::move(schlangen);
  Json listen = Json::object();
  for (const auto& [adresse, epoche] : b.listen) listen[adresse.toStdString()] = epoche;
  z["listen"] = std::move(listen);
  z["beitritte"] = b.beitritte;
  z["stuecke"] = _kern.lager().stuecke();
  const Pforte& pforte = _kern.pforte();
  z["verbindungen"] = Json{{"offen", pforte.offen()},
                           {"max", pforte.max()},
                           {"runden", pforte.runden},
                           {"pausen", pforte.pausen},
                           {"fortsetzungen", pforte.fortsetzungen},
                           {"fehlschlaege", pforte.fehlschlaege},
                           {"halten", pforte.halten}};
  // Gets the whole object rather than returning a part, so its keys share the top level with those
  // set here: a new key must not clash with either side.
  _kern.netz().zaehler(z);
  Json ablehnungen = Json::object();
  for (const auto& [grund, zahl] : _kern.ablehnungen().gegeben()) ablehnungen[grund.toStdString()] = zahl;
  z["ablehnungen"] = std::move(ablehnungen);
  // Counts the hits of rules and of random faults together. Neither entferne() nor leere() lowers
  // it, so a test has to compare two readings instead of expecting 0 after a clean-up.
  z["stoerungen"] = _stoerungen.regeln().trefferGesamt();
  return z;
}

// Tries the paths from top to bottom, and the first that fits answers. A refusal thrown anywhere
// on the way, by steuerFehler() or by the checks of a body, ends in the catch below and becomes
// the error answer.
Antwort Steuerung::route(const Anfrage& a) {
  try {
    // The leading slash makes an empty first part: "/warteschlange/a/1" gives "", "warteschlange",
    // "a", "1", so size 4, with the name at index 1.
    const QStringList t = a.pfad.split(QLatin1Char('/'));
    // Called only by the routes that need a body. An empty one counts as {}, so a route whose
    // fields all have defaults can be called without any.
    const auto koerper = [&] {
      return a.body.isEmpty() ? Json::object() : pruefung::koerper(a, grenzen::kSteuerKoerper);
    };
    if (a.methode == "GET" && a.pfad == QLatin1String("/zustand")) return Antwort::ok(zustand());
    if (a.methode == "GET" && t.size() == 4 && t[1] == QLatin1String("warteschlange")) {
      const QString adresse = t[2];
      // A part that is no number becomes 0 here, not a refusal.
      const std::int64_t geraet = t[3].toLongLong();
      _kern.schreibeStapel();
      Json liste = Json::array();
      // From 0 to the largest value: the whole queue, without paging.
      for (const Speicher::Eintrag& e :
           _kern.speicher().lies(adresse, geraet, 0, std::numeric_limits<std::int64_t>::max())) {
        liste.push_back(Json{{"q", e.q},
                             {"von", e.von.toStdString()},
                             {"von_geraet", e.vonGeraet},
                             {"ts", e.ts},
                             {"groesse", e.groesse},
                             {"unterwegs", _kern.netz().unterwegs(adresse, geraet, e.q)}});
      }
      return Antwort::ok(liste);
    }
    if (a.pfad == QLatin1String("/stoerungen") && a.methode == "POST") {
      const auto r = Stoerungen::lies(koerper());
      // steuerFehler() throws, so the std::get below is reached only when lies() gave a Regel.
      if (const QString* f = std::get_if<QString>(&r)) steuerFehler(400, *f);
      return Antwort::ok(Json{{"id", _stoerungen.regeln().fuegeHinzu(std::get<Regel>(r))}});
    }
    if (a.pfad == QLatin1String("/stoerungen") && a.methode == "GET")
      return Antwort::ok(_stoerungen.regeln().alsJson());
    if (a.pfad == QLatin1String("/stoerungen") && a.methode == "DELETE") {
      // Drops the random faults along with the rules. The ids go on counting, so an id from before
      // never names a later rule.
      _stoerungen.regeln().leere();
      return Antwort::ok(Json::object());
    }
    if (t.size() == 3 && t[1] == QLatin1String("stoerungen") && a.methode == "DELETE") {
      // Ids start at 1 and text that is no number becomes 0, so such a path ends in the 404 too.
      if (!_stoerungen.regeln().entferne(t[2].toLongLong())) steuerFehler(404, QStringLiteral("keine solche Regel"));
      return Antwort::ok(Json::object());
    }
    if (a.pfad == QLatin1String("/stoerungen/zufall") && a.methode == "POST") {
      const Json b = koerper();
      const pruefung::Leser leser(b);
      leser.nurDiese({"saat", "raten"});
      // No negative seed passes, so the cast to unsigned below keeps its value.
      const auto saat = pruefung::ganzzahl(leser.wert("saat"), 0, std::numeric_limits<std::int64_t>::max());
      if (!saat || !leser.wert("raten").is_object()) steuerFehler(400, QStringLiteral("saat und raten noetig"));
      // Filled completely before setzeZufall() is called: a bad rate in the middle leaves the
      // earlier random faults as they were. Only the type is checked, so a name that no place asks
      // for simply never fires.
      std::map<QString, double> raten;
      for (const auto& [k, v] : leser.wert("raten").items()) {
        if (!v.is_number()) steuerFehler(400, QStringLiteral("Rate ungueltig: ") + QString::fromStdString(k));
        raten[QString::fromStdString(k)] = v.get<double>();
      }
      _stoerungen.regeln().setzeZufall(static_cast<std::uint64_t>(*saat), std::move(raten));
      return Antwort::ok(Json::object());
    }
    if (a.pfad == QLatin1String("/leitungen/trennen") && a.methode == "POST") {
      const Json b = koerper();
      // With an empty body this is a normal close without a reason and without tearing off. The
      // two fields below are set only when their key is present, so that leaving one out differs
      // from naming a value.
      Leitungen::Trennung trennung{.code = b.value("code", grenzen::schluss::kNormal),
                                   .grund = QString::fromStdString(b.value("grund", std::string())),
                                   .abreissen = b.value("abreissen", false)};
      if (b.contains("adresse")) trennung.adresse = b["adresse"];
      if (b.contains("geraet")) trennung.geraet = b["geraet"];
      return Antwort::ok(Json{{"getrennt", _kern.netz().trenne(trennung)}});
    }
    if (a.pfad == QLatin1String("/leitungen/senden") && a.methode == "POST") {
      const Json b = koerper();
      const pruefung::Leser leser(b);
      leser.nurDiese({"adresse", "geraet", "text"});
      if (!_kern.netz().sendeRoh(leser.text("adresse"), leser.zahl("geraet", 1, grenzen::kGeraetMax),
                                 leser.text("text"))) {
        steuerFehler(404, QStringLiteral("keine Leitung"));
      }
      return Antwort::ok(Json::object());
    }
    if (a.pfad == QLatin1String("/uhr") && a.methode == "POST") {
      // {"vor": seconds} moves the clock forward; {"halten": true} holds it where it stands, so that
      // it moves only by "vor", until {"halten": false}.
      const Json b = koerper();
      // Holding and moving are separate requests: "halten" is taken only as the sole key, and any
      // other body must carry a valid "vor".
      if (b.is_object() && b.size() == 1 && b.contains("halten")) {
        if (!b["halten"].is_boolean()) steuerFehler(400, QStringLiteral("halten ungueltig"));
        _kern.halteUhr(b["halten"].get<bool>());
        return Antwort::ok(Json{{"jetzt", _kern.jetzt()}});
      }
      // The clock cannot be set back from here. The upper bound keeps the step within 64 bits once
      // Serverzeit::vor() turns seconds into microseconds: 2^40 times 1'000'000 is about 1.1e18,
      // and the type ends near 9.2e18.
      const auto vor = pruefung::ganzzahl(pruefung::Leser(b).wert("vor"), 0, std::int64_t{1} << 40);
      if (!vor) steuerFehler(400, QStringLiteral("vor ungueltig"));
      return Antwort::ok(Json{{"jetzt", _kern.stelleVor(*vor)}});
    }
    if (a.pfad == QLatin1String("/vergessen") && a.methode == "POST") {
      _kern.vergiss();
      return Antwort::ok(Json::object());
    }
    if (a.pfad == QLatin1String("/lager/kippen") && a.methode == "POST") {
      const Json b = koerper();
      const pruefung::Leser leser(b);
      const QString kennung = leser.text("kennung");
      const std::int64_t stelle = leser.zahl("stelle", 0, std::numeric_limits<std::int64_t>::max());
      // Checked before the store is asked, so a malformed name gets 400 and only a well-formed one
      // can get the 404.
      if (!pruefung::istKennung(kennung)) steuerFehler(400, QStringLiteral("Kennung ungueltig"));
      if (!_kern.lager().kippe(kennung, stelle)) steuerFehler(404, QStringLiteral("gibt es nicht (mehr)"));
      return Antwort::ok(Json::object());
    }
    if (a.pfad == QLatin1String("/anstoesse") && a.methode == "GET") {
      return Antwort::ok(_kern.netz().anstoesse());
    }
    if (a.pfad == QLatin1String("/beenden") && a.methode == "POST") {
      // Queued, so it runs from the event loop after this call has returned its answer. A direct
      // call would begin the shutdown in the middle of the request.
      QMetaObject::invokeMethod(&_kern, &Kern::beendenVerlangt, Qt::QueuedConnection);
      return Antwort::ok(Json::object());
    }
    // A known path with the wrong method falls through to here as well and gets 404.
    steuerFehler(404, QStringLiteral("unbekannter Pfad"));
  } catch (const Ablehnung& e) {
    return Antwort::fehler(e.status, e.detail());
  }
}

}  // namespace kelto::relay
