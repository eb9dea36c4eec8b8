// Storage tokens and the storage server for attachment pieces.
#include "base/codec.h"
#include "base/crypto.h"
#include "haken.h"
#include "kern.h"
#include "kern_intern.h"
#include "pruefung.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace kelto::relay {

using json::Json;

namespace {

using namespace grenzen;
// Private to the server: binds the token MAC to its use.
constexpr QByteArrayView kMarkenEtikett = "KELTO-LAGERMARKE-V1\n";

// Plain decimal of 1..20 digits without sign.
// fsync of a folder, so that a rename in it survives a crash.
bool ordnerSynchron(const QString& ordner) {
  const int fd = ::open(QFile::encodeName(ordner).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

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
  auto fehler = [&](Grund grund, bool zaehlt, const QString& zusatz = {}) {
    fehlerRahmen(l, grund, kennungRoh, zaehlt, "kennung", zusatz);
  };
  try {
    pruefung::Leser(w).nurDiese({"type", "kennung", "groesse"});
  } catch (const Ablehnung& e) {
    fehler(e.grund, true, e.zusatz);
    return;
  }
  if (_o.ohneLager) return fehler(Grund::keinZwischenlager, true);
  if (!kennungRoh || !pruefung::istKennung(*kennungRoh)) return fehler(Grund::kennungUngueltig, true);
  const auto groesse = w.contains("groesse") ? pruefung::ganzzahl(w["groesse"], 1, kStueckMax) : std::nullopt;
  if (!groesse) return fehler(Grund::groesseUngueltig, true);
  Merkmale m{.adresse = l->adresse, .geraet = l->geraet, .kennung = *kennungRoh};
  const MarkenEingriff eingriff = _haken->marke(m);
  if (eingriff.weglassen) return;
  if (eingriff.fehler) return fehler(Grund::stoerung, false, *eingriff.fehler);
  if (!bremse("marken").nimm(l->adresse + QLatin1Char(':') + QString::number(l->geraet), jetztMikros())) {
    return fehler(Grund::zuVieleMarken, false);
  }
  if (!_o.ohneBremse && !_tagesmenge.nimm(l->adresse, *groesse, jetzt())) {
    return fehler(Grund::tagesmenge, false);
  }
  const std::int64_t ablauf = jetzt() + _o.markenFrist;
  QString m2 = marke(*kennungRoh, *groesse, ablauf);
  if (eingriff.verfaelschen) m2[0] = m2[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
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
  const AntwortEingriff eingriff = _haken->ablegen(m);
  if (eingriff.statt) return *eingriff.statt;
  const std::int64_t beginn = jetzt();
  if (!pruefung::istKennung(kennung)) lehneAb(400, Grund::kennungUngueltig);
  const auto te = a.kopfWert("transfer-encoding");
  if ((te && te->toLower().contains("chunked")) || !a.kopfWert("content-length")) {
    lehneAb(411, Grund::laengeFehlt);
  }
  const auto groesse = dezimal(a.kopfWert("x-kelto-size"));
  if (!groesse) lehneAb(400, Grund::kopfzeileUngueltig, QStringLiteral("X-Kelto-Size"));
  const auto ablauf = dezimal(a.kopfWert("x-kelto-expires"));
  if (!ablauf) lehneAb(400, Grund::kopfzeileUngueltig, QStringLiteral("X-Kelto-Expires"));
  const auto token = a.kopfWert("x-kelto-token");
  if (!token || token->isEmpty()) lehneAb(400, Grund::kopfzeileUngueltig, QStringLiteral("X-Kelto-Token"));
  const auto laenge = dezimal(a.kopfWert("content-length"));
  if (!laenge || *groesse != *laenge || *laenge != a.body.size()) {
    lehneAb(400, Grund::groessePasstNicht);
  }
  if (*groesse > kStueckMax) lehneAb(413, Grund::stueckZuGross);
  if (!constantTimeEquals(marke(kennung, *groesse, *ablauf).toLatin1(), *token)) {
    lehneAb(403, Grund::markeUngueltig);
  }
  if (*ablauf < beginn) lehneAb(403, Grund::markeAbgelaufen);
  SqliteAnweisung da(_speicher->db(), "SELECT geloescht_am FROM lager WHERE kennung = ?");
  da.binde(1, kennung);
  if (da.schritt()) lehneAb(409, Grund::kennungBelegt);
  if (_lagerBelegt + *groesse > _o.lagerMax) lehneAb(507, Grund::keinPlatz);

  const QString teil = _lagerOrdner + QStringLiteral("/.teil/") + kennung;
  const QString ziel = lagerPfad(kennung);
  {
    QFile f(teil);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(a.body) != a.body.size() || !f.flush() ||
        ::fsync(f.handle()) != 0) {
      QFile::remove(teil);
      lehneAb(500, Grund::stueckNichtGeschrieben);
    }
  }
  const QString ordner = _lagerOrdner + QLatin1Char('/') + kennung.left(2);
  QDir().mkpath(ordner);
  QFile::remove(ziel);
  // The rename is durable only once its folder is synced; the 200 promises that.
  if (!QFile::rename(teil, ziel)) {
    QFile::remove(teil);
    lehneAb(500, Grund::stueckNichtGeschrieben);
  }
  if (!ordnerSynchron(ordner)) {
    QFile::remove(ziel);
    lehneAb(500, Grund::stueckNichtGeschrieben);
  }
  try {
    _speicher->transaktion([&](SqliteVerbindung& db) {
      SqliteAnweisung neu(db, "INSERT INTO lager (kennung, groesse, abgelegt_am, ablauf) VALUES (?, ?, ?, ?)");
      neu.binde(1, kennung).binde(2, *groesse).binde(3, jetzt()).binde(4, jetzt() + _o.lagerFrist).fuehreAus();
    });
  } catch (const std::exception&) {
    // No row, no piece: the file would otherwise lie around outside every count.
    QFile::remove(ziel);
    ordnerSynchron(ordner);
    throw;
  }
  _lagerBelegt += *groesse;
  _log.schreibe(LogStufe::info, "lager", QStringLiteral("abgelegt groesse=%1").arg(*groesse));
  Antwort ok = Antwort::ok(Json::object());
  eingriff.wendeAn(ok);
  return ok;
}

Antwort Kern::holen(const QString& kennung, const Anfrage&) {
  if (!pruefung::istKennung(kennung)) lehneAb(400, Grund::kennungUngueltig);
  Merkmale m{.route = QStringLiteral("holen"), .kennung = kennung};
  const AntwortEingriff eingriff = _haken->holen(m);
  if (eingriff.statt) return *eingriff.statt;
  SqliteAnweisung da(_speicher->db(), "SELECT 1 FROM lager WHERE kennung = ? AND geloescht_am IS NULL AND ablauf > ?");
  da.binde(1, kennung).binde(2, jetzt());
  if (!da.schritt()) lehneAb(404, Grund::gibtEsNicht);
  QFile f(lagerPfad(kennung));
  if (!f.open(QIODevice::ReadOnly)) lehneAb(404, Grund::gibtEsNicht);
  Antwort a;
  a.inhaltsArt = "application/octet-stream";
  a.body = f.readAll();
  eingriff.wendeAn(a);
  _log.schreibe(LogStufe::info, "lager", QStringLiteral("geholt groesse=%1").arg(a.body.size()));
  return a;
}

Antwort Kern::wegwerfen(const QString& kennung) {
  if (!pruefung::istKennung(kennung)) lehneAb(400, Grund::kennungUngueltig);
  SqliteAnweisung da(_speicher->db(), "SELECT groesse FROM lager WHERE kennung = ? AND geloescht_am IS NULL");
  da.binde(1, kennung);
  if (!da.schritt()) lehneAb(404, Grund::gibtEsNicht);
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
