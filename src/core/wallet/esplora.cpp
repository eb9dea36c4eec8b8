/*
 * Asks an Esplora server about addresses, transactions, fees and the chain tip, and turns its
 * replies into wallet values. A request builds a path, awaits _anfrage for the text of a 200 reply
 * and, except in senden, hands that text to a reader function that does no network work. The
 * readers expect odd data: unusable list entries are skipped, unusable numbers become 0 and sums
 * are clamped. For a payment check, brauchtHoehe tells whether the tip height is needed before
 * pruefung combines it with the transaction. An EsploraHttp object keeps just its base address and
 * the lock callback between requests.
 */
#include "core/wallet/esplora.h"

#include "core/net/http_client.h"
#include "core/net/netzweg.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

#include <cmath>
#include <limits>

namespace kelto::wallet {

EsploraFehler::EsploraFehler(QString text, std::optional<int> status)
    : KeltoException(QStringLiteral("EsploraFehler"), std::move(text)), _status(status) {}

QString EsploraFehler::alsText() const {
  const QString status = _status ? QString::number(*_status) : QStringLiteral("-");
  return QStringLiteral("EsploraFehler(%1): %2").arg(status, message());
}

namespace esplora {

namespace {

using json::Json;

Json parseAntwort(const QString& text) { return json::parseText(text); }

bool istWahr(const Json* wert) { return wert != nullptr && wert->is_boolean() && wert->get<bool>(); }

}  // namespace

bool esploraUrlTaugt(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString schema = url.scheme().toLower();
  if (schema == QLatin1String("https")) return true;
  if (schema != QLatin1String("http")) return false;
  const QString host = url.host().toLower();
  if (host == QLatin1String("localhost") || host == QLatin1String("::1") || host.endsWith(QLatin1String(".onion"))) {
    return true;
  }
  // The private ranges count only for an IPv4 literal: "10.example.com" is a public name.
  QHostAddress adresse;
  if (!adresse.setAddress(host) || adresse.protocol() != QAbstractSocket::IPv4Protocol) return false;
  static const QRegularExpression kPrivat(
      QStringLiteral("^(127\\.|10\\.|192\\.168\\.|172\\.(1[6-9]|2[0-9]|3[01])\\.)"));
  return kPrivat.match(adresse.toString()).hasMatch();
}

std::int64_t zahl(const Json* wert) {
  if (wert == nullptr || !wert->is_number()) return 0;
  // is_number_integer is also true for unsigned values, hence the second test. Those go to the
  // branch below, where a value above 2^63 - 1 is clamped instead of turning negative.
  if (wert->is_number_integer() && !wert->is_number_unsigned()) return wert->get<std::int64_t>();
  if (wert->is_number_unsigned()) {
    const auto u = wert->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  // Cut toward zero: 2.9 gives 2 and -2.9 gives -2. The range tests must come before the cast,
  // which is undefined for a double outside the 64-bit range.
  const double d = std::trunc(wert->get<double>());
  // 2^63 is the first double past the range; NaN cannot come from JSON text.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::int64_t summe(std::int64_t a, std::int64_t b) {
  std::int64_t s = 0;
  if (!__builtin_add_overflow(a, b, &s)) return s;
  // An addition overflows only when both operands have the same sign, so the sign of b tells which
  // end was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t differenz(std::int64_t a, std::int64_t b) {
  std::int64_t d = 0;
  if (!__builtin_sub_overflow(a, b, &d)) return d;
  // A subtraction passes the upper end only when b is negative and the lower end only when b is
  // positive, so the test is the reverse of the one in summe.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::optional<QDateTime> blockzeit(const Json* sekunden) {
  if (sekunden == nullptr) return std::nullopt;
  const std::optional<std::int64_t> s = json::intValue(*sekunden);
  if (!s) return std::nullopt;
  return QDateTime::fromSecsSinceEpoch(*s, Qt::UTC);
}

std::int64_t leseAnzahl(const QString& text) {
  const Json antwort = parseAntwort(text);
  if (!antwort.is_object()) throw EsploraFehler(QStringLiteral("kein Objekt"));
  std::int64_t anzahl = 0;
  // The server counts confirmed and unconfirmed transactions apart: 3 in the chain and 1 in the
  // mempool give 4. A missing part adds 0.
  for (const char* teil : {"chain_stats", "mempool_stats"}) {
    if (const Json* stats = json::findMember(antwort, teil))
      anzahl = summe(anzahl, zahl(json::findMember(*stats, "tx_count")));
  }
  return anzahl;
}

std::vector<Utxo> leseUtxos(const QString& text) {
  const Json antwort = parseAntwort(text);
  if (!antwort.is_array()) throw EsploraFehler(QStringLiteral("keine Liste"));
  std::vector<Utxo> liste;
  for (const Json& eintrag : antwort) {
    const Json* txid = json::findMember(eintrag, "txid");
    if (txid == nullptr || !txid->is_string()) continue;
    const Json* status = json::findMember(eintrag, "status");
    liste.push_back(Utxo{*json::stringValue(*txid), zahl(json::findMember(eintrag, "vout")),
                         zahl(json::findMember(eintrag, "value")),
                         status != nullptr && istWahr(json::findMember(*status, "confirmed"))});
  }
  return liste;
}

std::vector<Json> leseTransaktionen(const QString& text) {
  Json antwort = parseAntwort(text);
  if (!antwort.is_array()) throw EsploraFehler(QStringLiteral("keine Liste"));
  std::vector<Json> liste;
  for (Json& eintrag : antwort) {
    if (eintrag.is_object()) liste.push_back(std::move(eintrag));
  }
  return liste;
}

std::map<int, double> leseGebuehren(const QString& text) {
  const Json antwort = parseAntwort(text);
  if (!antwort.is_object()) throw EsploraFehler(QStringLiteral("kein Objekt"));
  std::map<int, double> raten;
  for (const auto& [schluessel, wert] : antwort.items()) {
    bool ok = false;
    // The keys are confirmation targets in blocks, written as text: {"6": 12.5} gives raten[6] =
    // 12.5. A key that is no int or a value that is no number drops just that entry.
    const int ziel = QString::fromStdString(schluessel).toInt(&ok, 10);
    if (!ok || !wert.is_number()) continue;
    raten[ziel] = wert.get<double>();
  }
  return raten;
}

std::int64_t leseBlockhoehe(const QString& text) {
  // At most eighteen digits keep the value below 10^18, well inside 64 bits, so toLongLong cannot
  // overflow.
  static const QRegularExpression kGanzzahl(QStringLiteral("^\\s*(-?[0-9]{1,18})\\s*$"));
  const QRegularExpressionMatch treffer = kGanzzahl.match(text);
  if (!treffer.hasMatch()) throw FormatError(QStringLiteral("Blockhoehe ist keine Zahl: ") + text.left(40));
  return treffer.captured(1).toLongLong();
}

std::optional<Json> leseTransaktion(const QString& text) {
  Json antwort = parseAntwort(text);
  if (!antwort.is_object()) return std::nullopt;
  return antwort;
}

// True only for a confirmed transaction with a numeric block height. Without that height the tip
// could not yield a count, so asking for it would be wasted.
bool brauchtHoehe(const std::optional<Json>& tx) {
  if (!tx) return false;
  const Json* status = json::findMember(*tx, "status");
  if (status == nullptr || !istWahr(json::findMember(*status, "confirmed"))) return false;
  const Json* hoehe = json::findMember(*status, "block_height");
  return hoehe != nullptr && hoehe->is_number();
}

Zahlungspruefung pruefung(const std::optional<Json>& tx, const QString& adresse, std::optional<std::int64_t> hoehe) {
  Zahlungspruefung p;
  if (!tx) return p;
  p.gefunden = true;
  const std::string ziel = adresse.toStdString();
  // All outputs to the address are added up, since one transaction may pay it more than once: 1000
  // and 500 satoshi give 1500. The comparison is exact, including case.
  if (const Json* vout = json::findMember(*tx, "vout"); vout != nullptr && vout->is_array()) {
    for (const Json& ausgang : *vout) {
      const Json* an = json::findMember(ausgang, "scriptpubkey_address");
      if (an != nullptr && an->is_string() && an->get_ref<const std::string&>() == ziel) {
        p.anAdresse = summe(p.anAdresse, zahl(json::findMember(ausgang, "value")));
      }
    }
  }
  const Json* status = json::findMember(*tx, "status");
  if (status == nullptr || !istWahr(json::findMember(*status, "confirmed"))) {
    p.bestaetigungen = 0;
    return p;
  }
  // In a block but without a height: known, with confirmations unknown.
  if (brauchtHoehe(tx) && hoehe) {
    // The block holding the transaction is itself the first confirmation, hence the 1: tip 850002
    // and block 850000 give 3. Both helpers clamp, since the block height is whatever number the
    // server sent.
    p.bestaetigungen = summe(differenz(*hoehe, zahl(json::findMember(*status, "block_height"))), 1);
  }
  p.zeit = blockzeit(json::findMember(*status, "block_time"));
  return p;
}

}  // namespace esplora

namespace {

QString dauerText(std::chrono::seconds dauer) { return QString::number(dauer.count()) + QStringLiteral(" s"); }

QString komponente(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

}  // namespace

EsploraHttp::EsploraHttp(QString basis, std::function<bool()> gesperrt)
    : _basis(std::move(basis)), _gesperrt(std::move(gesperrt)) {
  // The request paths begin with "/", so a slash kept here would be doubled in front of "/tx".
  if (_basis.endsWith(QLatin1Char('/'))) _basis.chop(1);
}

QCoro::Task<QString> EsploraHttp::_anfrage(QString pfad, std::optional<QString> body) {
  // Both checks run before a client exists, so a refusal sends nothing. The callback is asked
  // again for each request because its answer may change in between; an empty callback means never
  // locked.
  if (_gesperrt && _gesperrt()) throw TorGesperrt(QString());
  if (!esplora::esploraUrlTaugt(_basis)) throw EsploraFehler(QStringLiteral("https erforderlich"));

  HttpAnfrage anfrage;
  anfrage.methode = body ? QByteArray("POST") : QByteArray("GET");
  anfrage.adresse = QUrl(_basis + pfad);
  anfrage.kopf.append({QByteArray("User-Agent"), QByteArray("Kelto")});
  QByteArray inhalt;
  std::optional<qint64> laenge;
  if (body) {
    inhalt = body->toUtf8();
    laenge = inhalt.size();
    anfrage.kopf.append({QByteArray("Content-Type"), QByteArray("text/plain; charset=utf-8")});
  }

  // Always direct, whatever mode the rest of the program's network path is in, and trusting
  // only the platform's store: the CA given for our relay vouches for nobody else.
  HttpClient client{Verbinder(&Netzweg::verbindeFremd)};
  std::unique_ptr<HttpStrom> strom = co_await client.oeffne(
      std::move(anfrage), laenge,
      Frist::in(kVerbinden, QStringLiteral("keine Verbindung innerhalb von ") + dauerText(kVerbinden)));
  const QString stockt = QStringLiteral("keine Antwort innerhalb von ") + dauerText(kAntwort);
  strom->setzeFrist(Frist::in(kAntwort, stockt));
  if (body) {
    strom->schreibe(inhalt);
    co_await strom->flush();
  }
  const HttpAntwort kopf = co_await strom->kopf();

  QByteArray bytes;
  while (true) {
    // Each piece of the body gets its own limit: a server may send slowly, but not stall.
    strom->setzeFrist(Frist::in(kAntwort, stockt));
    const QByteArray teil = co_await strom->lies();
    if (teil.isEmpty()) break;
    bytes += teil;
    // Checked after each piece, so the buffer exceeds the limit by one piece at most. The stream
    // is aborted rather than read to its end.
    if (bytes.size() > kMaxAntwort) {
      strom->abbrechen();
      throw EsploraFehler(QStringLiteral("Antwort zu gross"));
    }
  }
  QString text = QString::fromUtf8(bytes);
  // The status is judged only after the body is read, because the server's own words become the
  // error text. The status travels in the exception, where transaktion looks at it.
  if (kopf.status != 200) throw EsploraFehler(text.left(300), kopf.status);
  co_return text;
}

QCoro::Task<std::int64_t> EsploraHttp::anzahlTransaktionen(QString adresse) {
  co_return esplora::leseAnzahl(co_await _anfrage(QStringLiteral("/address/") + komponente(adresse)));
}

QCoro::Task<std::vector<Utxo>> EsploraHttp::utxos(QString adresse) {
  co_return esplora::leseUtxos(
      co_await _anfrage(QStringLiteral("/address/") + komponente(adresse) + QStringLiteral("/utxo")));
}

QCoro::Task<std::vector<json::Json>> EsploraHttp::transaktionen(QString adresse) {
  co_return esplora::leseTransaktionen(
      co_await _anfrage(QStringLiteral("/address/") + komponente(adresse) + QStringLiteral("/txs")));
}

QCoro::Task<std::map<int, double>> EsploraHttp::gebuehren() {
  co_return esplora::leseGebuehren(co_await _anfrage(QStringLiteral("/fee-estimates")));
}

QCoro::Task<QString> EsploraHttp::senden(QString hex) {
  co_return (co_await _anfrage(QStringLiteral("/tx"), std::move(hex))).trimmed();
}

QCoro::Task<std::int64_t> EsploraHttp::blockhoehe() {
  co_return esplora::leseBlockhoehe(co_await _anfrage(QStringLiteral("/blocks/tip/height")));
}

QCoro::Task<std::optional<json::Json>> EsploraHttp::transaktion(QString txid) {
  static const QRegularExpression kTxid(QStringLiteral("^[0-9a-f]{64}$"));
  if (!kTxid.match(txid).hasMatch()) co_return std::nullopt;
  QString text;
  try {
    text = co_await _anfrage(QStringLiteral("/tx/") + txid);
  } catch (const EsploraFehler& e) {
    // For this request 400 and 404 are an ordinary "not known". An error without a status, such as
    // an oversized reply, compares unequal to both numbers and so is passed on like the other
    // failures.
    if (e.status() != 404 && e.status() != 400) throw;
    co_return std::nullopt;
  }
  co_return esplora::leseTransaktion(text);
}

}  // namespace kelto::wallet
