#include "core/net/relay_client/relay_client.h"

#include "base/codec.h"
#include "core/crypto/kelto_address.h"
#include "core/net/netz_fehler.h"
#include "core/net/netzweg.h"
#include "core/wire/etiketten.h"

#include <QUrlQuery>

namespace kelto {

namespace {

QString textVon(const json::Json& wert) {
  if (wert.is_string()) return QString::fromStdString(wert.get<std::string>());
  return QString::fromUtf8(json::compact(wert));
}

QByteArray mitEtikett(std::string_view etikett, const QByteArray& bytes) {
  QByteArray out = etiketten::alsBytes(etikett).toByteArray();
  out += bytes;
  return out;
}

}  // namespace

RelayException::RelayException(QString reason, std::optional<int> status)
    : KeltoException(QStringLiteral("RelayException"),
                     status ? reason + QStringLiteral(" (HTTP %1)").arg(*status) : reason),
      _reason(std::move(reason)),
      _status(status) {}

QString RelayException::toString() const { return QStringLiteral("RelayException: ") + message(); }

QString pfadOhneSchraegstrich(const QUrl& basis) {
  QString pfad = basis.path();
  if (pfad.endsWith(QLatin1Char('/'))) pfad.chop(1);
  return pfad;
}

QString pfadAdresse(const QString& adresse) {
  if (adresse.size() != KeltoAddress::kLength || !KeltoAddress::isValid(adresse) ||
      KeltoAddress::normalize(adresse) != adresse) {
    throw RelayException(QStringLiteral("ungueltige Adresse"));
  }
  return adresse;
}

RelayClient::RelayClient(QUrl basis, std::optional<std::int64_t> id, SignalIdentity identitaet)
    : geraetId(id), _basis(std::move(basis)), _identitaet(std::move(identitaet)) {}

QString RelayClient::address() const { return _identitaet.address(); }

std::optional<QString> RelayClient::relayName(const json::Json& relay) const {
  const QString host = _basis.host().toLower();
  if (host.isEmpty() || !relay.is_array()) return std::nullopt;
  for (const auto& n : relay) {
    if (n.is_string() && QString::fromStdString(n.get<std::string>()) == host) return host;
  }
  return std::nullopt;
}

QCoro::Task<json::Json> RelayClient::_anfrage(QString methode, QString pfad, std::optional<json::Json> body,
                                              std::optional<Abfrage> abfrage) {
  QUrl adresse = _basis;
  adresse.setPath(pfadOhneSchraegstrich(_basis) + pfad);
  adresse.setQuery(QString());
  if (abfrage) {
    QUrlQuery q;
    for (auto it = abfrage->cbegin(); it != abfrage->cend(); ++it) q.addQueryItem(it.key(), it.value());
    adresse.setQuery(q);
  }
  std::optional<QString> text;
  if (body) text = QString::fromUtf8(json::compact(*body));
  NetzAntwort antwort;
  try {
    antwort = co_await netzAnfrage(methode, adresse, text);
  } catch (const NetzNichtErreichbar& e) {
    throw RelayException(QStringLiteral("Relay nicht erreichbar: ") + e.message());
  }
  if (antwort.status < 400) {
    json::Json wert = json::parseText(antwort.body);
    if (!wert.is_object()) throw RelayException(QStringLiteral("unerwartete Antwort"));
    co_return wert;
  }
  QString grund = antwort.body;
  if (const auto wert = json::tryParse(antwort.body.toUtf8()); wert && wert->is_object()) {
    const auto it = wert->find("detail");
    if (it != wert->end() && !it->is_null()) grund = textVon(*it);
  }
  throw RelayException(grund, antwort.status);
}

QCoro::Task<json::Json> RelayClient::_getJson(QString pfad, std::optional<Abfrage> abfrage) {
  co_return co_await _anfrage(QStringLiteral("GET"), std::move(pfad), std::nullopt, std::move(abfrage));
}

QCoro::Task<json::Json> RelayClient::_postJson(QString pfad, json::Json body) {
  co_return co_await _anfrage(QStringLiteral("POST"), std::move(pfad), std::move(body), std::nullopt);
}

QCoro::Task<RelayBundleResponse> RelayClient::fetchBundle(QString adresse) {
  const QString pfad = QStringLiteral("/prekey/") + pfadAdresse(adresse);
  co_return RelayBundleResponse::fromJson(co_await _getJson(pfad));
}

QCoro::Task<std::optional<std::vector<std::int64_t>>> RelayClient::geraeteliste(QString adresse) {
  if (!_geraeteAbfrageAn) co_return std::nullopt;
  const QString pfad = QStringLiteral("/prekey/") + pfadAdresse(adresse);
  Abfrage abfrage;
  abfrage.insert(QStringLiteral("nur_geraete"), QStringLiteral("1"));
  const json::Json antwort = co_await _getJson(pfad, std::move(abfrage));
  const auto it = antwort.find("geraete");
  if (it == antwort.end() || !it->is_array()) {
    _geraeteAbfrageAn = false;
    co_return std::nullopt;
  }
  std::vector<std::int64_t> ids;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    const auto d = e.find("device_id");
    if (d != e.end() && d->is_number_integer()) ids.push_back(d->get<std::int64_t>());
  }
  co_return ids;
}

QCoro::Task<std::int64_t> RelayClient::registriere(RelayPreKeyBundle bundle) {
  const QString ich = address();
  if (bundle.userId != ich) throw RelayException(QStringLiteral("Bundle gehoert zu einer anderen Adresse"));
  json::Json c{{"user_id", ich.toStdString()}};
  if (bundle.deviceId) c["device_id"] = *bundle.deviceId;
  const json::Json challenge = co_await _postJson(QStringLiteral("/register/challenge"), std::move(c));
  const QByteArray nonce =
      codec::base64Decode(QString::fromStdString(json::requireMember(challenge, "nonce").get<std::string>()));
  if (nonce.size() != 32) throw RelayException(QStringLiteral("der Server hat eine unzulaessige Challenge geschickt"));
  const auto relayIt = challenge.find("relay");
  const std::optional<QString> name = relayIt == challenge.end() ? std::nullopt : relayName(*relayIt);

  QByteArray bytes = bundle.registrationChallenge(nonce);
  if (name) bytes = mitEtikett(etiketten::kRegistrierung, (*name + QLatin1Char('\n')).toUtf8() + bytes);

  json::Json body{{"bundle", bundle.toJson()},
                  {"signature", codec::base64Encode(_identitaet.keyPair().sign(bytes)).toStdString()}};
  if (name) body["relay"] = name->toStdString();
  if (geraeteSchluessel) {
    body["geraete_signatur"] =
        codec::base64Encode(geraeteSchluessel->sign(mitEtikett(etiketten::kGeraeteAnmeldung, bytes))).toStdString();
    const QByteArray spk =
        kelto::geraeteliste::spkNachricht(ich, bundle.deviceId.value_or(1), bundle.signedPrekeyId, bundle.signedPrekey);
    body["spk_geraete_sig"] = codec::base64Encode(geraeteSchluessel->sign(spk)).toStdString();
  }
  const json::Json antwort = co_await _postJson(QStringLiteral("/register"), std::move(body));
  const auto n = antwort.find("one_time_prekeys");
  if (n == antwort.end()) co_return 0;
  if (!n->is_number_integer()) {
    throw TypeError(QStringLiteral("one_time_prekeys: ") + json::typeName(*n));
  }
  co_return n->get<std::int64_t>();
}

QCoro::Task<std::optional<json::Json>> RelayClient::holeGeraeteliste(QString adresse) {
  const QString pfad = QStringLiteral("/geraeteliste/") + pfadAdresse(adresse);
  try {
    co_return co_await _getJson(pfad);
  } catch (const RelayException& e) {
    if (e.status() != 404) throw;
  }
  co_return std::nullopt;
}

QCoro::Task<std::int64_t> RelayClient::setzeGeraeteliste(Geraeteliste liste) {
  const json::Json antwort = co_await _postJson(QStringLiteral("/geraeteliste"), liste.alsJson());
  const auto e = antwort.find("epoche");
  if (e == antwort.end() || e->is_null()) co_return liste.epoche();
  if (!e->is_number()) throw TypeError(QStringLiteral("epoche: ") + json::typeName(*e));
  co_return e->get<std::int64_t>();
}

QCoro::Task<std::vector<json::Json>> RelayClient::holeBeitritte(QString adresse) {
  const QString pfad = QStringLiteral("/geraeteliste/") + pfadAdresse(adresse) + QStringLiteral("/beitritte");
  const json::Json antwort = co_await _getJson(pfad);
  std::vector<json::Json> out;
  const auto b = antwort.find("beitritte");
  if (b == antwort.end() || !b->is_array()) co_return out;
  for (const auto& e : *b) {
    if (e.is_object()) out.push_back(e);
  }
  co_return out;
}

QCoro::Task<> RelayClient::beantrageBeitritt(Beitrittsanfrage anfrage) {
  co_await _postJson(QStringLiteral("/geraeteliste/beitritt"), anfrage.alsJson());
}

}  // namespace kelto
