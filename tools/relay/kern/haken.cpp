// The control port's fault rules behind the relay's hooks: the one place that reads them.
#include "haken.h"

#include <algorithm>
#include <string>

namespace kelto::relay {

using json::Json;

namespace {

constexpr int kNonceLaengeMax = 1024;
constexpr int kStandardCode = 1011;

int ganzOder(const Json& wert, int sonst) { return wert.is_number_integer() ? wert.get<int>() : sonst; }

bool ist(const Regel& r, const char* art) { return r.art == QLatin1String(art); }

}  // namespace

void AntwortEingriff::wendeAn(Antwort& a) const {
  if (verzoegerungMs > 0) a.verzoegerungMs = verzoegerungMs;
  if (laengeAendern < 0 && !a.body.isEmpty()) a.body.chop(1);
  if (laengeAendern > 0) a.body.append('\0');
  if (abbrechenNach >= 0) a.abbrechenNach = abbrechenNach;
  if (ersterTeil >= 0) a.ersterTeil = ersterTeil;
  if (teil > 0) a.teil = teil;
  if (pauseMs > 0) a.pauseMs = pauseMs;
}

AntwortEingriff StoerHaken::antwort(const char* ort, const Merkmale& m) {
  AntwortEingriff e;
  const auto r = _regeln.pruefe(QString::fromLatin1(ort), m);
  if (!r) return e;
  if (ist(*r, "status")) {
    e.statt = Antwort::fehler(static_cast<int>(r->wert.value("status", 500)),
                              QString::fromStdString(r->wert.value("detail", std::string("Stoerung"))));
  } else if (ist(*r, "leer")) {
    e.statt = Antwort::ok(Json::object());
  } else if (ist(*r, "abbrechen") && std::string_view(ort) != "lager.holen") {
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

AntwortEingriff StoerHaken::http(const Merkmale& m) { return antwort("http", m); }
AntwortEingriff StoerHaken::ablegen(const Merkmale& m) { return antwort("lager.ablegen", m); }
AntwortEingriff StoerHaken::holen(const Merkmale& m) { return antwort("lager.holen", m); }

ChallengeEingriff StoerHaken::challenge(const Merkmale& m) {
  ChallengeEingriff e;
  const auto r = _regeln.pruefe(QStringLiteral("ws.anmeldung"), m, {"schweigen", "nonce", "namen"});
  if (!r) return e;
  e.schweigen = ist(*r, "schweigen");
  if (ist(*r, "nonce") && r->wert.is_number_integer()) {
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
  if (ist(*r, "schliessen")) e.schliessen = ganzOder(r->wert, kStandardCode);
  e.ablehnen = ist(*r, "ablehnen");
  e.okAlsText = ist(*r, "ok_als_text");
  if (ist(*r, "neueste") && r->wert.is_string()) e.neueste = QString::fromStdString(r->wert.get<std::string>());
  return e;
}

std::optional<QString> StoerHaken::nachricht(const Merkmale& m) {
  const auto r = _regeln.pruefe(QStringLiteral("ws.nachricht"), m);
  if (!r || !ist(*r, "fehler")) return std::nullopt;
  return stoerungsText(*r);
}

AckEingriff StoerHaken::ack(const Merkmale& m) {
  AckEingriff e;
  const auto r = _regeln.pruefe(QStringLiteral("ws.ack"), m);
  if (!r) return e;
  e.weglassen = ist(*r, "weglassen");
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
    e.innerhalb = ist(*r, "umordnen_innerhalb");
  }
  return e;
}

std::optional<LeitungsEnde> StoerHaken::leitungsEnde(const Merkmale& m, const char* moment) {
  const auto r = _regeln.pruefe(QStringLiteral("ws.leitung"), m, {}, moment);
  if (!r) return std::nullopt;
  if (ist(*r, "abreissen")) return LeitungsEnde{.abreissen = true};
  return LeitungsEnde{.abreissen = false, .code = r->wert.value("code", kStandardCode)};
}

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
