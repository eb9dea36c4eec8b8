// The control port for tests: state, fault rules, clock, line control.
#include "steuerung.h"

#include "kern.h"
#include "lager.h"
#include "pruefung.h"
#include "speicher.h"

#include <QFile>

namespace kelto::relay {

using json::Json;

namespace {

// The control port's own refusals: it never faces a peer, so its texts need no fixed set.
[[noreturn]] void steuerFehler(int status, const QString& detail) { lehneAb(status, Grund::steuerung, detail); }

bool passt(const Json& filter, const Merkmale& m) {
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    const auto text = [&v](const std::optional<QString>& wert) {
      return v.is_string() && wert && *wert == QString::fromStdString(v.get<std::string>());
    };
    if (k == "adresse" && !text(m.adresse)) return false;
    if (k == "von" && !text(m.von)) return false;
    if (k == "route" && !text(m.route)) return false;
    if (k == "kennung" && !text(m.kennung)) return false;
    if (k == "geraet" && !(v.is_number_integer() && m.geraet && *m.geraet == v.get<std::int64_t>())) return false;
  }
  return true;
}

}  // namespace

QString stoerungsText(const Regel& r) {
  return r.wert.is_string() ? QString::fromStdString(r.wert.get<std::string>()) : QStringLiteral("Stoerung");
}

json::Json Regel::alsJson() const {
  return Json{{"id", id},
              {"ort", ort.toStdString()},
              {"art", art.toStdString()},
              {"filter", filter},
              {"mal", mal},
              {"nach", nach},
              {"wert", wert},
              {"treffer", treffer},
              {"rest", mal == 0 ? Json(nullptr) : Json(mal - treffer)}};
}

std::variant<Regel, QString> Stoerungen::lies(const Json& w) {
  static const std::map<std::string, std::set<std::string>> kArten = {
      {"ws.ack", {"weglassen", "verzoegern"}},
      {"ws.nachricht", {"fehler"}},
      {"ws.zustellung", {"doppelt", "zurueckhalten", "verzoegern", "umordnen", "umordnen_innerhalb"}},
      {"ws.leitung", {"schliessen", "abreissen"}},
      {"ws.anmeldung", {"schliessen", "ablehnen", "ok_als_text", "schweigen", "nonce", "namen", "neueste"}},
      {"ws.marke", {"fehler", "weglassen", "verfaelschen"}},
      {"http", {"status", "leer", "verzoegern", "abbrechen"}},
      {"lager.ablegen", {"status", "verzoegern", "abbrechen"}},
      {"lager.holen", {"status", "kurz", "lang", "abbrechen", "stocken", "tropfen"}},
  };
  if (!w.is_object()) return QStringLiteral("Regel ist kein Objekt");
  for (const auto& [k, v] : w.items()) {
    if (k != "ort" && k != "art" && k != "filter" && k != "mal" && k != "nach" && k != "wert") {
      return QStringLiteral("unbekannter Schluessel: ") + QString::fromStdString(k);
    }
  }
  if (!w.contains("ort") || !w["ort"].is_string() || !w.contains("art") || !w["art"].is_string()) {
    return QStringLiteral("ort und art fehlen");
  }
  const auto ort = kArten.find(w["ort"].get<std::string>());
  if (ort == kArten.end() || !ort->second.count(w["art"].get<std::string>())) {
    return QStringLiteral("unbekannte Stoerung");
  }
  Regel r;
  r.ort = QString::fromStdString(w["ort"].get<std::string>());
  r.art = QString::fromStdString(w["art"].get<std::string>());
  if (w.contains("filter")) {
    if (!w["filter"].is_object()) return QStringLiteral("filter ist kein Objekt");
    for (const auto& [k, v] : w["filter"].items()) {
      if (k != "adresse" && k != "geraet" && k != "von" && k != "route" && k != "kennung") {
        return QStringLiteral("unbekannter Filter: ") + QString::fromStdString(k);
      }
    }
    r.filter = w["filter"];
  }
  if (w.contains("mal")) {
    const auto n = pruefung::ganzzahl(w["mal"], 0, std::numeric_limits<std::int64_t>::max());
    if (!n) return QStringLiteral("mal ungueltig");
    r.mal = *n;
  }
  if (w.contains("nach")) {
    const auto n = pruefung::ganzzahl(w["nach"], 0, std::numeric_limits<std::int64_t>::max());
    if (!n) return QStringLiteral("nach ungueltig");
    r.nach = *n;
  }
  if (w.contains("wert")) r.wert = w["wert"];
  // Kinds whose value says how: checked here, so a rule never fires half understood.
  const auto zahl = [&](const Json& v, const char* name, std::int64_t von) {
    return v.is_object() && v.contains(name) && pruefung::ganzzahl(v[name], von, std::int64_t{1} << 31).has_value();
  };
  if (r.art.startsWith(QLatin1String("umordnen")) && !pruefung::ganzzahl(r.wert, 2, 1000)) {
    return QStringLiteral("wert ungueltig: Anzahl 2..1000");
  }
  if (r.art == QLatin1String("stocken") && !(zahl(r.wert, "nach", 0) && zahl(r.wert, "ms", 0) && r.wert.size() == 2)) {
    return QStringLiteral("wert ungueltig: {\"nach\", \"ms\"}");
  }
  if (r.art == QLatin1String("tropfen") && !(zahl(r.wert, "bytes", 1) && zahl(r.wert, "ms", 0) && r.wert.size() == 2)) {
    return QStringLiteral("wert ungueltig: {\"bytes\", \"ms\"}");
  }
  return r;
}

std::int64_t Stoerungen::fuegeHinzu(Regel regel) {
  regel.id = _naechsteId++;
  _regeln.push_back(std::move(regel));
  return _regeln.back().id;
}

bool Stoerungen::entferne(std::int64_t id) {
  return std::erase_if(_regeln, [id](const Regel& r) { return r.id == id; }) > 0;
}

void Stoerungen::setzeZufall(std::uint64_t saat, std::map<QString, double> raten) {
  _zufall = Zufall{std::mt19937_64(saat), std::move(raten)};
}

std::optional<Regel> Stoerungen::pruefe(const QString& ort, const Merkmale& m, std::initializer_list<const char*> arten,
                                        const char* bei) {
  const auto artPasst = [&](const QString& art) {
    return arten.size() == 0 ||
           std::any_of(arten.begin(), arten.end(), [&](const char* a) { return art == QLatin1String(a); });
  };
  for (Regel& r : _regeln) {
    if (r.ort != ort || !artPasst(r.art) || (r.mal != 0 && r.treffer >= r.mal) || !passt(r.filter, m)) continue;
    if (bei && !(r.wert.is_object() && r.wert.value("bei", std::string()) == bei)) continue;
    if (r.gesehen++ < r.nach) continue;
    ++r.treffer;
    ++_trefferGesamt;
    return r;
  }
  if (_zufall) {
    for (const auto& [name, p] : _zufall->raten) {
      // Random line ends happen at deliveries.
      if (!name.startsWith(ort + QLatin1Char('.')) || !artPasst(name.mid(ort.size() + 1))) continue;
      if (bei && std::string_view(bei) != "zustellung") continue;
      if (std::uniform_real_distribution<double>(0, 1)(_zufall->rng) < p) {
        Regel r;
        r.ort = ort;
        r.art = name.mid(ort.size() + 1);
        if (bei) r.wert = Json{{"bei", bei}, {"code", 1011}};
        ++_trefferGesamt;
        return r;
      }
    }
  }
  return std::nullopt;
}

json::Json Stoerungen::alsJson() const {
  Json liste = Json::array();
  for (const Regel& r : _regeln) liste.push_back(r.alsJson());
  return liste;
}

Steuerung::Steuerung(Kern& kern, Speicher& speicher, Lager& lager, Stoerungen& stoerungen)
    : _kern(kern), _speicher(speicher), _lager(lager), _stoerungen(stoerungen) {}

json::Json Steuerung::zustand() {
  _kern.schreibeStapel();
  Json z = Json::object();
  const Speicher::Bestand b = _speicher.bestand();
  z["geraete"] = b.geraete;
  z["leitungen"] = static_cast<std::int64_t>(_kern.leitungen());
  z["angemeldet"] = static_cast<std::int64_t>(_kern.angemeldete());
  z["warteschlange"] = b.warteschlange;
  z["einmal_ec"] = b.einmalEc;
  z["einmal_kyber"] = b.einmalKyber;
  // Per device ("adresse:geraet"): the one-time key stock of every registered device, and the
  // length of every queue that holds messages.
  Json vorrat = Json::object();
  for (const auto& [g, v] : b.vorrat) vorrat[g.toStdString()] = Json{{"ec", v.ec}, {"kyber", v.kyber}};
  z["vorrat"] = std::move(vorrat);
  Json schlangen = Json::object();
  for (const auto& [g, n] : b.warteschlangen) schlangen[g.toStdString()] = n;
  z["warteschlangen"] = std::move(schlangen);
  Json listen = Json::object();
  for (const auto& [adresse, epoche] : b.listen) listen[adresse.toStdString()] = epoche;
  z["listen"] = std::move(listen);
  z["beitritte"] = b.beitritte;
  z["stuecke"] = _lager.stuecke();
  _kern.zaehler(z);
  z["stoerungen"] = _stoerungen.trefferGesamt();
  return z;
}

Antwort Steuerung::route(const Anfrage& a) {
  try {
    const QStringList t = a.pfad.split(QLatin1Char('/'));
    const auto koerper = [&] {
      return a.body.isEmpty() ? Json::object() : pruefung::koerper(a, grenzen::kSteuerKoerper);
    };
    if (a.methode == "GET" && a.pfad == QLatin1String("/zustand")) return Antwort::ok(zustand());
    if (a.methode == "GET" && t.size() == 4 && t[1] == QLatin1String("warteschlange")) {
      const QString adresse = t[2];
      const std::int64_t geraet = t[3].toLongLong();
      _kern.schreibeStapel();
      Json liste = Json::array();
      for (const Speicher::Eintrag& e : _speicher.lies(adresse, geraet, 0, std::numeric_limits<std::int64_t>::max())) {
        liste.push_back(Json{{"q", e.q},
                             {"von", e.von.toStdString()},
                             {"von_geraet", e.vonGeraet},
                             {"ts", e.ts},
                             {"groesse", e.umschlag.size()},
                             {"unterwegs", _kern.unterwegs(adresse, geraet, e.q)}});
      }
      return Antwort::ok(liste);
    }
    if (a.pfad == QLatin1String("/stoerungen") && a.methode == "POST") {
      const auto r = Stoerungen::lies(koerper());
      if (const QString* f = std::get_if<QString>(&r)) steuerFehler(400, *f);
      return Antwort::ok(Json{{"id", _stoerungen.fuegeHinzu(std::get<Regel>(r))}});
    }
    if (a.pfad == QLatin1String("/stoerungen") && a.methode == "GET") return Antwort::ok(_stoerungen.alsJson());
    if (a.pfad == QLatin1String("/stoerungen") && a.methode == "DELETE") {
      _stoerungen.leere();
      return Antwort::ok(Json::object());
    }
    if (t.size() == 3 && t[1] == QLatin1String("stoerungen") && a.methode == "DELETE") {
      if (!_stoerungen.entferne(t[2].toLongLong())) steuerFehler(404, QStringLiteral("keine solche Regel"));
      return Antwort::ok(Json::object());
    }
    if (a.pfad == QLatin1String("/stoerungen/zufall") && a.methode == "POST") {
      const Json b = koerper();
      const pruefung::Leser leser(b);
      leser.nurDiese({"saat", "raten"});
      const auto saat = pruefung::ganzzahl(leser.wert("saat"), 0, std::numeric_limits<std::int64_t>::max());
      if (!saat || !leser.wert("raten").is_object()) steuerFehler(400, QStringLiteral("saat und raten noetig"));
      std::map<QString, double> raten;
      for (const auto& [k, v] : leser.wert("raten").items()) {
        if (!v.is_number()) steuerFehler(400, QStringLiteral("Rate ungueltig: ") + QString::fromStdString(k));
        raten[QString::fromStdString(k)] = v.get<double>();
      }
      _stoerungen.setzeZufall(static_cast<std::uint64_t>(*saat), std::move(raten));
      return Antwort::ok(Json::object());
    }
    if (a.pfad == QLatin1String("/leitungen/trennen") && a.methode == "POST") {
      const Json b = koerper();
      Kern::Trennung trennung{.code = b.value("code", 1000),
                              .grund = QString::fromStdString(b.value("grund", std::string())),
                              .abreissen = b.value("abreissen", false)};
      if (b.contains("adresse")) trennung.adresse = b["adresse"];
      if (b.contains("geraet")) trennung.geraet = b["geraet"];
      return Antwort::ok(Json{{"getrennt", _kern.trenne(trennung)}});
    }
    if (a.pfad == QLatin1String("/leitungen/senden") && a.methode == "POST") {
      const Json b = koerper();
      const pruefung::Leser leser(b);
      leser.nurDiese({"adresse", "geraet", "text"});
      if (!_kern.sendeRoh(leser.text("adresse"), leser.zahl("geraet", 1, 127), leser.text("text"))) {
        steuerFehler(404, QStringLiteral("keine Leitung"));
      }
      return Antwort::ok(Json::object());
    }
    if (a.pfad == QLatin1String("/uhr") && a.methode == "POST") {
      const Json b = koerper();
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
      if (!pruefung::istKennung(kennung)) steuerFehler(400, QStringLiteral("Kennung ungueltig"));
      if (!_lager.kippe(kennung, stelle)) steuerFehler(404, QStringLiteral("gibt es nicht (mehr)"));
      return Antwort::ok(Json::object());
    }
    if (a.pfad == QLatin1String("/anstoesse") && a.methode == "GET") {
      return Antwort::ok(_kern.anstoesse());
    }
    if (a.pfad == QLatin1String("/beenden") && a.methode == "POST") {
      QMetaObject::invokeMethod(&_kern, &Kern::beendenVerlangt, Qt::QueuedConnection);
      return Antwort::ok(Json::object());
    }
    steuerFehler(404, QStringLiteral("unbekannter Pfad"));
  } catch (const Ablehnung& e) {
    return Antwort::fehler(e.status, e.detail());
  }
}

}  // namespace kelto::relay
