// Storage tokens and the storage server for attachment pieces.
#include "base/codec.h"
#include "base/crypto.h"
#include "kern.h"
#include "kern_intern.h"
#include "pruefung.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace kelto::relay {

using json::Json;

namespace {

constexpr std::int64_t kStueckMax = 33554448;  // one 32 MiB piece and its 16-byte tag
// Private to the server: binds the token MAC to its use.
constexpr QByteArrayView kMarkenEtikett = "KELTO-LAGERMARKE-V1\n";

[[noreturn]] void lehneAb(int status, const QString& detail) { throw pruefung::Ablehnung{status, detail}; }

// Plain decimal of 1..20 digits without sign.
std::optional<std::int64_t> dezimal(const std::optional<QByteArray>& wert) {
  if (!wert || wert->isEmpty() || wert->size() > 20) return std::nullopt;
  for (const char c : *wert) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  bool ok = false;
  const qint64 n = wert->toLongLong(&ok);
  if (!ok) return std::nullopt;
  return n;
}

}  // namespace

QString Kern::marke(const QString& kennung, std::int64_t groesse, std::int64_t ablauf) const {
  const QByteArray daten = kMarkenEtikett.toByteArray() + kennung.toUtf8() + '\n' + QByteArray::number(groesse) + '\n' +
                           QByteArray::number(ablauf);
  return codec::base64UrlEncode(crypto::hmacSha256(_markenSchluessel.view(), daten));
}

QString Kern::lagerPfad(const QString& kennung) const {
  return _lagerOrdner + QLatin1Char('/') + kennung.left(2) + QLatin1Char('/') + kennung;
}

void Kern::blobMarke(Leitung* l, const Json& w) {
  const auto kennungRoh = w.contains("kennung") && w["kennung"].is_string()
                              ? std::optional(QString::fromStdString(w["kennung"].get<std::string>()))
                              : std::nullopt;
  auto fehler = [&](const QString& grund, bool zaehlt) { fehlerRahmen(l, grund, kennungRoh, zaehlt, "kennung"); };
  try {
    pruefung::Leser(w).nurDiese({"type", "kennung", "groesse"});
  } catch (const pruefung::Ablehnung& e) {
    fehler(e.detail, true);
    return;
  }
  if (_o.ohneLager) return fehler(QStringLiteral("kein Zwischenlager"), true);
  if (!kennungRoh || !pruefung::istKennung(*kennungRoh)) return fehler(QStringLiteral("Kennung ungueltig"), true);
  const auto groesse = w.contains("groesse") ? pruefung::ganzzahl(w["groesse"], 1, kStueckMax) : std::nullopt;
  if (!groesse) return fehler(QStringLiteral("Groesse ungueltig"), true);
  Merkmale m{.adresse = l->adresse, .geraet = l->geraet, .kennung = *kennungRoh};
  const auto regel = stoerung(QStringLiteral("ws.marke"), m);
  if (regel && regel->art == QLatin1String("weglassen")) return;
  if (regel && regel->art == QLatin1String("fehler")) {
    return fehler(
        regel->wert.is_string() ? QString::fromStdString(regel->wert.get<std::string>()) : QStringLiteral("Stoerung"),
        false);
  }
  if (!bremse("marken").nimm(l->adresse + QLatin1Char(':') + QString::number(l->geraet), jetztMikros())) {
    return fehler(QStringLiteral("zu viele Marken"), false);
  }
  if (!_o.ohneBremse && !_tagesmenge.nimm(l->adresse, *groesse, jetzt())) {
    return fehler(QStringLiteral("Tagesmenge erreicht"), false);
  }
  const std::int64_t ablauf = jetzt() + _o.markenFrist;
  QString m2 = marke(*kennungRoh, *groesse, ablauf);
  if (regel && regel->art == QLatin1String("verfaelschen"))
    m2[0] = m2[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
  ++_markenVergeben;
  _log.schreibe(LogStufe::info, "marken",
                QStringLiteral("marke adresse=%1 groesse=%2").arg(_log.adresse(l->adresse)).arg(*groesse));
  sende(l, Json{{"type", "blob_marke_ok"},
                {"kennung", kennungRoh->toStdString()},
                {"groesse", *groesse},
                {"ablauf", ablauf},
                {"marke", m2.toStdString()}});
}

Antwort Kern::ablegen(const QString& kennung, const Anfrage& a) {
  Merkmale m{.route = QStringLiteral("ablegen"), .kennung = kennung};
  const auto regel = stoerung(QStringLiteral("lager.ablegen"), m);
  if (regel && regel->art == QLatin1String("status")) {
    return Antwort::fehler(regel->wert.value("status", 500),
                           QString::fromStdString(regel->wert.value("detail", std::string("Stoerung"))));
  }
  if (regel && regel->art == QLatin1String("abbrechen")) {
    Antwort x;
    x.abbrechen = true;
    return x;
  }
  const std::int64_t beginn = jetzt();
  if (!pruefung::istKennung(kennung)) lehneAb(400, QStringLiteral("Kennung ungueltig"));
  const auto te = a.kopfWert("transfer-encoding");
  if ((te && te->toLower().contains("chunked")) || !a.kopfWert("content-length")) {
    lehneAb(411, QStringLiteral("Laenge fehlt"));
  }
  const auto groesse = dezimal(a.kopfWert("x-kelto-size"));
  if (!groesse) lehneAb(400, QStringLiteral("Kopfzeile ungueltig: X-Kelto-Size"));
  const auto ablauf = dezimal(a.kopfWert("x-kelto-expires"));
  if (!ablauf) lehneAb(400, QStringLiteral("Kopfzeile ungueltig: X-Kelto-Expires"));
  const auto token = a.kopfWert("x-kelto-token");
  if (!token || token->isEmpty()) lehneAb(400, QStringLiteral("Kopfzeile ungueltig: X-Kelto-Token"));
  const auto laenge = dezimal(a.kopfWert("content-length"));
  if (!laenge || *groesse != *laenge || *laenge != a.body.size()) {
    lehneAb(400, QStringLiteral("Groesse passt nicht zur Laenge"));
  }
  if (*groesse > kStueckMax) lehneAb(413, QStringLiteral("Stueck zu gross"));
  if (!constantTimeEquals(marke(kennung, *groesse, *ablauf).toLatin1(), *token)) {
    lehneAb(403, QStringLiteral("Marke ungueltig"));
  }
  if (*ablauf < beginn) lehneAb(403, QStringLiteral("Marke abgelaufen"));
  SqliteAnweisung da(_speicher->db(), "SELECT geloescht_am FROM lager WHERE kennung = ?");
  da.binde(1, kennung);
  if (da.schritt()) lehneAb(409, QStringLiteral("Kennung schon belegt"));
  if (_lagerBelegt + *groesse > _o.lagerMax) lehneAb(507, QStringLiteral("kein Platz mehr"));

  const QString teil = _lagerOrdner + QStringLiteral("/.teil/") + kennung;
  const QString ziel = lagerPfad(kennung);
  {
    QFile f(teil);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(a.body) != a.body.size() || !f.flush()) {
      QFile::remove(teil);
      lehneAb(500, QStringLiteral("Stueck nicht geschrieben"));
    }
    ::fsync(f.handle());
  }
  QDir().mkpath(_lagerOrdner + QLatin1Char('/') + kennung.left(2));
  QFile::remove(ziel);
  if (!QFile::rename(teil, ziel)) {
    QFile::remove(teil);
    lehneAb(500, QStringLiteral("Stueck nicht geschrieben"));
  }
  _speicher->transaktion([&](SqliteVerbindung& db) {
    SqliteAnweisung neu(db, "INSERT INTO lager (kennung, groesse, abgelegt_am, ablauf) VALUES (?, ?, ?, ?)");
    neu.binde(1, kennung).binde(2, *groesse).binde(3, jetzt()).binde(4, jetzt() + _o.lagerFrist).fuehreAus();
  });
  _lagerBelegt += *groesse;
  _log.schreibe(LogStufe::info, "lager", QStringLiteral("abgelegt groesse=%1").arg(*groesse));
  Antwort ok = Antwort::ok(Json::object());
  if (regel && regel->art == QLatin1String("verzoegern"))
    ok.verzoegerungMs = regel->wert.is_number_integer() ? regel->wert.get<int>() : 0;
  return ok;
}

Antwort Kern::holen(const QString& kennung, const Anfrage&) {
  if (!pruefung::istKennung(kennung)) lehneAb(400, QStringLiteral("Kennung ungueltig"));
  Merkmale m{.route = QStringLiteral("holen"), .kennung = kennung};
  const auto regel = stoerung(QStringLiteral("lager.holen"), m);
  if (regel && regel->art == QLatin1String("status")) {
    return Antwort::fehler(regel->wert.value("status", 500),
                           QString::fromStdString(regel->wert.value("detail", std::string("Stoerung"))));
  }
  SqliteAnweisung da(_speicher->db(), "SELECT 1 FROM lager WHERE kennung = ? AND geloescht_am IS NULL AND ablauf > ?");
  da.binde(1, kennung).binde(2, jetzt());
  if (!da.schritt()) lehneAb(404, QStringLiteral("gibt es nicht (mehr)"));
  QFile f(lagerPfad(kennung));
  if (!f.open(QIODevice::ReadOnly)) lehneAb(404, QStringLiteral("gibt es nicht (mehr)"));
  Antwort a;
  a.inhaltsArt = "application/octet-stream";
  a.body = f.readAll();
  if (regel && regel->art == QLatin1String("kurz") && !a.body.isEmpty()) a.body.chop(1);
  if (regel && regel->art == QLatin1String("lang")) a.body.append('\0');
  if (regel && regel->art == QLatin1String("abbrechen")) a.abbrechenNach = regel->wert.value("nach", 0);
  if (regel && regel->art == QLatin1String("stocken")) {
    a.ersterTeil = regel->wert["nach"].get<qsizetype>();
    a.pauseMs = regel->wert["ms"].get<int>();
  }
  if (regel && regel->art == QLatin1String("tropfen")) {
    a.teil = regel->wert["bytes"].get<qsizetype>();
    a.pauseMs = regel->wert["ms"].get<int>();
  }
  _log.schreibe(LogStufe::info, "lager", QStringLiteral("geholt groesse=%1").arg(a.body.size()));
  return a;
}

Antwort Kern::wegwerfen(const QString& kennung) {
  if (!pruefung::istKennung(kennung)) lehneAb(400, QStringLiteral("Kennung ungueltig"));
  SqliteAnweisung da(_speicher->db(), "SELECT groesse FROM lager WHERE kennung = ? AND geloescht_am IS NULL");
  da.binde(1, kennung);
  if (!da.schritt()) lehneAb(404, QStringLiteral("gibt es nicht (mehr)"));
  const std::int64_t groesse = da.ganzzahl(0);
  // The id stays blocked as long as a token for it could still be valid.
  _speicher->transaktion([&](SqliteVerbindung& db) {
    SqliteAnweisung tot(db, "UPDATE lager SET geloescht_am = ? WHERE kennung = ?");
    tot.binde(1, jetzt()).binde(2, kennung).fuehreAus();
  });
  QFile::remove(lagerPfad(kennung));
  _lagerBelegt -= groesse;
  _log.schreibe(LogStufe::info, "lager", QStringLiteral("weggeworfen"));
  return Antwort::ok(Json::object());
}

}  // namespace kelto::relay
