// Fault rules for tests: reading them, matching them against events, and the hooks that
// answer from them. The one place that reads a rule.
#include "stoerung.h"

#include "pruefung.h"

#include <algorithm>
#include <set>
#include <string>

namespace kelto::relay {

using json::Json;

namespace {

// Every key of the filter must match, and an empty filter matches each event. A feature the event
// does not carry counts as a mismatch: {"adresse": "a", "geraet": 2} fails for an event from "a"
// without a device. Keys unknown here would be ignored, which is why lies() refuses them
// beforehand.
bool passt(const Json& filter, const Merkmale& m) {
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    // A filter value of the wrong type is no error, it just never matches.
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

// A longer nonce asked for by a rule is cut to this, not refused.
constexpr int kNonceLaengeMax = 1024;

// The fallback also serves random faults, whose wert is null at the places that ask without a
// moment.
int ganzOder(const Json& wert, int sonst) { return wert.is_number_integer() ? wert.get<int>() : sonst; }

bool ist(const Regel& r, const char* art) { return r.art == QLatin1String(art); }

// The reason a rule of kind "fehler" names, or "Stoerung".
QString stoerungsText(const Regel& r) {
  return r.wert.is_string() ? QString::fromStdString(r.wert.get<std::string>()) : QStringLiteral("Stoerung");
}

// The names by which rules pick their place and moment.
const char* ortName(AntwortOrt ort) {
  // No default label, so a compiler can point out an enumerator without a name. The empty string
  // after the switch matches no posted rule, since lies() admits no empty place.
  switch (ort) {
    case AntwortOrt::relay:
      return "http";
    case AntwortOrt::ablegen:
      return "lager.ablegen";
    case AntwortOrt::holen:
      return "lager.holen";
  }
  return "";
}

const char* momentName(Moment moment) {
  // Must not give null: pruefe() would then skip its check of "bei" and take rules meant for
  // another moment.
  switch (moment) {
    case Moment::ack:
      return "ack";
    case Moment::zustellung:
      return "zustellung";
    case Moment::empfangen:
      return "empfangen";
  }
  return "";
}

}  // namespace

json::Json Regel::alsJson() const {
  // "rest" is null for a rule without limit; otherwise mal 3 with treffer 1 gives 2. It does not
  // fall below 0, because pruefe() passes over a rule once treffer has reached mal.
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

// Stops at the first fault and returns its text. It stores nothing: the id comes from
// fuegeHinzu(), and the counters start at 0.
std::variant<Regel, QString> Stoerungen::lies(const Json& w) {
  // The kinds each place accepts. A new kind needs its entry here and a branch in the hook of that
  // place; with the entry alone the rule would fire and be counted without any effect.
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
  // The contains() checks come first because operator[] on a const object needs the key to exist.
  if (!w.contains("ort") || !w["ort"].is_string() || !w.contains("art") || !w["art"].is_string()) {
    return QStringLiteral("ort und art fehlen");
  }
  // Place and kind are checked as a pair: "kurz" is known at "lager.holen" but refused at "http".
  const auto ort = kArten.find(w["ort"].get<std::string>());
  if (ort == kArten.end() || !ort->second.count(w["art"].get<std::string>())) {
    return QStringLiteral("unbekannte Stoerung");
  }
  // What the request leaves out keeps the defaults of Regel: an empty filter, one hit, no events
  // let pass first.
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
  // The prefix covers "umordnen" and "umordnen_innerhalb". A posted rule without a count is
  // refused here, as null is no integer.
  if (r.art.startsWith(QLatin1String("umordnen")) && !pruefung::ganzzahl(r.wert, 2, 1000)) {
    return QStringLiteral("wert ungueltig: Anzahl 2..1000");
  }
  // Exactly these two keys, since antwort() reads them without looking again.
  if (r.art == QLatin1String("stocken") && !(zahl(r.wert, "nach", 0) && zahl(r.wert, "ms", 0) && r.wert.size() == 2)) {
    return QStringLiteral("wert ungueltig: {\"nach\", \"ms\"}");
  }
  // "bytes" starts at 1 because schreibeTeile() takes a portion of 0 as all that is left. With 100
  // bytes, a body of 250 goes out as 100, 100 and 50.
  if (r.art == QLatin1String("tropfen") && !(zahl(r.wert, "bytes", 1) && zahl(r.wert, "ms", 0) && r.wert.size() == 2)) {
    return QStringLiteral("wert ungueltig: {\"bytes\", \"ms\"}");
  }
  return r;
}

// New rules go to the end, and pruefe() searches from the front, so of two that fit the older one
// has precedence.
std::int64_t Stoerungen::fuegeHinzu(Regel regel) {
  regel.id = _naechsteId++;
  _regeln.push_back(std::move(regel));
  return _regeln.back().id;
}

bool Stoerungen::entferne(std::int64_t id) {
  return std::erase_if(_regeln, [id](const Regel& r) { return r.id == id; }) > 0;
}

// Replaces the earlier rates and restarts the generator. The same seed gives the same faults only
// if the same events come in the same order, since each fitting rate takes a draw.
void Stoerungen::setzeZufall(std::uint64_t saat, std::map<QString, double> raten) {
  _zufall = Zufall{std::mt19937_64(saat), std::move(raten)};
}

// Rules go before random faults, and at most one of them answers an event. The result is a copy,
// so it stays valid when the rule is removed.
std::optional<Regel> Stoerungen::pruefe(const QString& ort, const Merkmale& m, std::initializer_list<const char*> arten,
                                        const char* bei) {
  const auto artPasst = [&](const QString& art) {
    return arten.size() == 0 ||
           std::any_of(arten.begin(), arten.end(), [&](const char* a) { return art == QLatin1String(a); });
  };
  for (Regel& r : _regeln) {
    // Used-up rules stay in the list, where alsJson() still shows them, and are passed over here.
    // All these checks stand before the counters, so an event that does not fit uses up nothing.
    if (r.ort != ort || !artPasst(r.art) || (r.mal != 0 && r.treffer >= r.mal) || !passt(r.filter, m)) continue;
    if (bei && !(r.wert.is_object() && r.wert.value("bei", std::string()) == bei)) continue;
    // The old count is compared, then raised. With nach 2 and mal 1, the first two fitting events
    // see 0 and 1 and pass, the third sees 2 and fires, and the fourth is stopped by mal. An event
    // let pass still goes to the later rules, but one that fires ends the search, so the later
    // rules do not count it.
    if (r.gesehen++ < r.nach) continue;
    ++r.treffer;
    ++_trefferGesamt;
    return r;
  }
  if (_zufall) {
    // Tried in the order of the names, each with its own draw, until one hits. The dot belongs to
    // the comparison: at "ws.ack" the name "ws.ack.weglassen" leaves the kind "weglassen". No
    // filter applies to random faults.
    for (const auto& [name, p] : _zufall->raten) {
      // Random line ends happen at deliveries.
      if (!name.startsWith(ort + QLatin1Char('.')) || !artPasst(name.mid(ort.size() + 1))) continue;
      if (bei && std::string_view(bei) != "zustellung") continue;
      // Draws lie from 0 up to but not including 1, so a rate of 0 never fires and a rate of 1
      // does at every draw.
      if (std::uniform_real_distribution<double>(0, 1)(_zufall->rng) < p) {
        // Built for this one event and not put in the list: its id stays 0. With a moment given,
        // wert becomes the object from which leitungsEnde() takes its code.
        Regel r;
        r.ort = ort;
        r.art = name.mid(ort.size() + 1);
        if (bei) r.wert = Json{{"bei", bei}, {"code", grenzen::schluss::kStoerung}};
        ++_trefferGesamt;
        return r;
      }
    }
  }
  return std::nullopt;
}

// Only rules appear here, not the random rates.
json::Json Stoerungen::alsJson() const {
  Json liste = Json::array();
  for (const Regel& r : _regeln) liste.push_back(r.alsJson());
  return liste;
}

// Without a fitting rule the untouched default goes back, which changes nothing. Otherwise one
// branch fills in the fields of its kind.
AntwortEingriff StoerHaken::antwort(AntwortOrt ort, const Merkmale& m) {
  AntwortEingriff e;
  const auto r = _regeln.pruefe(QString::fromLatin1(ortName(ort)), m);
  if (!r) return e;
  if (ist(*r, "status")) {
    e.statt = Antwort::fehler(static_cast<int>(r->wert.value("status", 500)),
                              QString::fromStdString(r->wert.value("detail", std::string("Stoerung"))));
  } else if (ist(*r, "leer")) {
    e.statt = Antwort::ok(Json::object());
  } else if (ist(*r, "abbrechen") && ort != AntwortOrt::holen) {
    // Everywhere but at "lager.holen" this kind replaces the whole answer by one for which
    // schreibeAntwort() aborts the socket before writing. Fetching a piece reaches the later
    // branch instead, which cuts after "nach" bytes, 0 by default.
    e.statt = Antwort();
    e.statt->abbrechen = true;
  } else if (ist(*r, "verzoegern")) {
    e.verzoegerungMs = ganzOder(r->wert, 0);
  } else if (ist(*r, "kurz")) {
    e.laengeAendern = -1;
  } else if (ist(*r, "lang")) {
    e.laengeAendern = 1;
  } else if (ist(*r, "abbrechen")) {
    e.abbrechenNach = r->wert.value("nach", 0);
  } else if (ist(*r, "stocken")) {
    e.ersterTeil = r->wert["nach"].get<qsizetype>();
    e.pauseMs = r->wert["ms"].get<int>();
  } else if (ist(*r, "tropfen")) {
    e.teil = r->wert["bytes"].get<qsizetype>();
    e.pauseMs = r->wert["ms"].get<int>();
  }
  return e;
}

ChallengeEingriff StoerHaken::challenge(const Merkmale& m) {
  ChallengeEingriff e;
  // challenge() and anmeldung() share one place, so each names its own kinds. Without the list, a
  // rule meant for the other moment would be counted and used up here. A new kind for
  // "ws.anmeldung" must go into one of the two lists.
  const auto r = _regeln.pruefe(QStringLiteral("ws.anmeldung"), m, {"schweigen", "nonce", "namen"});
  if (!r) return e;
  e.schweigen = ist(*r, "schweigen");
  if (ist(*r, "nonce") && r->wert.is_number_integer()) {
    // -5 becomes 0 and 5000 becomes 1024. A value that is no integer leaves the length unset.
    e.nonceLaenge = std::clamp(r->wert.get<int>(), 0, kNonceLaengeMax);
  }
  if (ist(*r, "namen")) e.namen = r->wert.is_array() ? std::optional<Json>(r->wert) : std::nullopt;
  return e;
}

AnmeldeEingriff StoerHaken::anmeldung(const Merkmale& m) {
  AnmeldeEingriff e;
  const auto r =
      _regeln.pruefe(QStringLiteral("ws.anmeldung"), m, {"schliessen", "ablehnen", "ok_als_text", "neueste"});
  if (!r) return e;
  // The value is the close code; without an integer it is kStoerung.
  if (ist(*r, "schliessen")) e.schliessen = ganzOder(r->wert, grenzen::schluss::kStoerung);
  e.ablehnen = ist(*r, "ablehnen");
  e.okAlsText = ist(*r, "ok_als_text");
  if (ist(*r, "neueste") && r->wert.is_string()) e.neueste = QString::fromStdString(r->wert.get<std::string>());
  return e;
}

std::optional<QString> StoerHaken::nachricht(const Merkmale& m) {
  const auto r = _regeln.pruefe(QStringLiteral("ws.nachricht"), m);
  // The kind is checked although lies() admits only "fehler" here: the names of random rates are
  // not checked against the table, so another kind can arrive.
  if (!r || !ist(*r, "fehler")) return std::nullopt;
  return stoerungsText(*r);
}

AckEingriff StoerHaken::ack(const Merkmale& m) {
  AckEingriff e;
  const auto r = _regeln.pruefe(QStringLiteral("ws.ack"), m);
  if (!r) return e;
  e.weglassen = ist(*r, "weglassen");
  // A delay without an integer value counts as a hit but waits 0 ms.
  if (ist(*r, "verzoegern")) e.verzoegerungMs = ganzOder(r->wert, 0);
  return e;
}

ZustellEingriff StoerHaken::zustellung(const Merkmale& m) {
  ZustellEingriff e;
  const auto r = _regeln.pruefe(QStringLiteral("ws.zustellung"), m);
  if (!r) return e;
  if (ist(*r, "doppelt")) {
    e.art = ZustellEingriff::Art::doppelt;
  } else if (ist(*r, "zurueckhalten")) {
    e.art = ZustellEingriff::Art::zurueckhalten;
  } else if (ist(*r, "verzoegern")) {
    e.art = ZustellEingriff::Art::verzoegern;
    e.verzoegerungMs = ganzOder(r->wert, 0);
  } else if (r->art.startsWith(QLatin1String("umordnen"))) {
    // A random fault carries no count: it swaps pairs.
    e.art = ZustellEingriff::Art::umordnen;
    e.anzahl = r->wert.is_number_integer() ? r->wert.get<std::size_t>() : 2;
    // Both reordering kinds share this branch, and only the full name tells them apart.
    e.innerhalb = ist(*r, "umordnen_innerhalb");
  }
  return e;
}

// A rule fires only at the moment its value names: {"bei": "ack"} answers at Moment::ack and stays
// uncounted at the other two. One without "bei" never fires, because a moment is given on every
// call.
std::optional<LeitungsEnde> StoerHaken::leitungsEnde(const Merkmale& m, Moment moment) {
  const auto r = _regeln.pruefe(QStringLiteral("ws.leitung"), m, {}, momentName(moment));
  if (!r) return std::nullopt;
  if (ist(*r, "abreissen")) return LeitungsEnde{.abreissen = true};
  // value() needs an object, and pruefe() has seen to that: a rule passes its check of "bei" only
  // with one, and a random fault is given one.
  return LeitungsEnde{.abreissen = false, .code = r->wert.value("code", grenzen::schluss::kStoerung)};
}

// Each admitted kind sets one of the three fields; the text for "fehler" is the rule's own string
// or the general one.
MarkenEingriff StoerHaken::marke(const Merkmale& m) {
  MarkenEingriff e;
  const auto r = _regeln.pruefe(QStringLiteral("ws.marke"), m);
  if (!r) return e;
  e.weglassen = ist(*r, "weglassen");
  if (ist(*r, "fehler")) e.fehler = stoerungsText(*r);
  e.verfaelschen = ist(*r, "verfaelschen");
  return e;
}

}  // namespace kelto::relay
