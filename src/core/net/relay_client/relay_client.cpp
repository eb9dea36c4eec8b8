/*
 * Talks to a relay in two ways: JSON requests over HTTP for key bundles, registration and device
 * lists, and one WebSocket line for login, messages, receipts and upload tokens. HTTP calls run
 * through _anfrage, which turns relay errors into RelayException. The line's state sits in a
 * shared Linie, which frame handlers reach weakly and suspended coroutines strongly, so it can
 * outlast the client object. Incoming frames go through verarbeite, which answers the login,
 * settles a stored waiter or emits an event. connect() has to open the line before messages can be
 * sent, and when the line goes, waiters still open are failed.
 */
#include "core/net/relay_client/relay_client.h"

#include "base/codec.h"
#include "core/crypto/kelto_address.h"
#include "core/net/netz_fehler.h"
#include "core/net/netzweg.h"
#include "core/wire/etiketten.h"

#include "base/async/clock.h"
#include "base/async/spawn.h"
#include "base/secret.h"
#include "core/net/ws_leitung.h"

#include <QRegularExpression>
#include <QUrlQuery>
#include <QtEndian>

#include <algorithm>

namespace kelto {

namespace {

// A string comes back bare, without JSON quotes; other values come back as compact JSON, so 5
// gives "5" and null gives "null".
QString textVon(const json::Json& wert) {
  if (wert.is_string()) return QString::fromStdString(wert.get<std::string>());
  return QString::fromUtf8(json::compact(wert));
}

// 0 <= r < 2^32 from the secure random source.
std::uint32_t zufall32() {
  const QByteArray b = randomBytes(4);
  return qFromBigEndian<quint32>(b.constData());
}

// Holds the line until its close has completed.
QCoro::Task<> schliesseLeitung(std::shared_ptr<WsLeitung> leitung) { co_await leitung->schliesse(); }

std::optional<QString> text(const json::Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// Accepts one to four number groups with an optional suffix: "1.12.3-beta.2" passes, "v1.2" and
// "1.2.3.4.5" do not. The cap of 32 characters applies on top, so four six-digit groups (27
// characters with dots) leave room for a sign and four more.
bool gueltigeFassung(const QString& t) {
  static const QRegularExpression muster(QStringLiteral(R"(^\d{1,6}(\.\d{1,6}){0,3}([-+][0-9A-Za-z.-]{1,24})?$)"));
  return !t.isEmpty() && t.size() <= 32 && muster.match(t).hasMatch();
}

// The label goes directly in front of the bytes to be signed, with no separator added here. A
// signature made for one purpose then does not verify for another, as long as no label is the
// beginning of another.
QByteArray mitEtikett(std::string_view etikett, const QByteArray& bytes) {
  QByteArray out = etiketten::alsBytes(etikett).toByteArray();
  out += bytes;
  return out;
}

}  // namespace

// The message carries the status while `_reason` keeps the bare text: "voll" with status 507 gives
// the message "voll (HTTP 507)". The base class is initialised first and copies `reason`, so
// moving it into the member afterwards is fine.
RelayException::RelayException(QString reason, std::optional<int> status)
    : KeltoException(QStringLiteral("RelayException"),
                     status ? reason + QStringLiteral(" (HTTP %1)").arg(*status) : reason),
      _reason(std::move(reason)),
      _status(status) {}

QString RelayException::toString() const { return QStringLiteral("RelayException: ") + message(); }

// Drops one trailing slash so that a path starting with "/" can be appended: "/relay/" becomes
// "/relay", then "/relay/ws"; a plain "/" becomes empty, then "/ws".
QString pfadOhneSchraegstrich(const QUrl& basis) {
  QString pfad = basis.path();
  if (pfad.endsWith(QLatin1Char('/'))) pfad.chop(1);
  return pfad;
}

// The address is put into a URL path as it stands, so it has to be in normalised form already; a
// valid address in another spelling is refused rather than converted. The callers use this before
// they send a request.
QString pfadAdresse(const QString& adresse) {
  if (adresse.size() != KeltoAddress::kLength || !KeltoAddress::isValid(adresse) ||
      KeltoAddress::normalize(adresse) != adresse) {
    throw RelayException(QStringLiteral("ungueltige Adresse"));
  }
  return adresse;
}

// Everything of the line that a frame handler or a waiting task touches. Handlers hold it
// through a weak or shared pointer, so a destroyed client leaves nothing dangling.
struct RelayClient::Linie {
  Linie(QUrl b, SignalIdentity i) : basis(std::move(b)), identitaet(std::move(i)) {}

  QUrl basis;
  SignalIdentity identitaet;
  // Id and key as connect() found them on the client. Changes to the client's own fields take
  // effect on the line with the next connect().
  std::optional<std::int64_t> geraetId;
  std::optional<signalproto::PrivateKey> geraeteSchluessel;

  // The line in use; null means not connected. It is set before the login has finished, so a set
  // pointer does not mean that the relay has accepted us.
  std::shared_ptr<WsLeitung> leitung;
  std::shared_ptr<WsLeitung> beendet;  // the last line, kept until its end was handled
  async::Subscription abo;
  async::Stream<RelayEreignis> ereignisse;
  // What connect() waits for. It stays set after it was settled, so code that wants to settle it
  // has to ask anmeldungOffen() first.
  std::optional<async::Completer<>> anmeldung;
  // Waiters for message receipts, keyed by the id of the frame sent. An entry is taken out before
  // its waiter is settled, so a second answer for the same id finds nothing.
  std::map<QString, async::Completer<>> quittungen;
  // Token waiters are keyed by the requested id, which may be asked for twice; `nr` tells the
  // requests apart so that an older one's timeout leaves a newer entry alone.
  struct MarkenWarter {
    std::uint64_t nr;
    async::Completer<Marke> w;
  };
  std::map<QString, MarkenWarter> marken;
  std::uint64_t markenNr = 0;
  std::uint64_t zaehler = 0;
  // Taken from each successful auth_result; false until the first one.
  bool fluechtigErlaubt = false;
  bool entsorgt = false;
  // Runs before each HTTP request in _anfrage and before each frame in sende(); opening the line
  // does not trigger it.
  std::function<void()> vorDemSenden;
  // Runs out when the client is disposed or goes: requests still waiting end with it.
  Frist abbruch = Frist::bisBeendet(QStringLiteral("Verbindung geschlossen"));

  bool anmeldungOffen() const { return anmeldung && !anmeldung->isCompleted(); }
  void scheitereAnmeldung(std::exception_ptr e) {
    if (anmeldungOffen()) anmeldung->fail(std::move(e));
  }
  // Once the client is disposed, events are dropped here, so callers need not check for it
  // themselves.
  void melde(RelayEreignis e) {
    if (!entsorgt) ereignisse.add(std::move(e));
  }
  // Only reports the problem as an event; a caller that wants the line closed has to do that
  // itself.
  void protokollfehler(const QString& grund) {
    auto e = std::make_shared<RelayProtocolError>();
    e->reason = grund;
    melde(e);
  }
  // The counter keeps ids distinct within one Linie, for example "0-305419896" and then "1-" with
  // a new number. It starts at 0 again for each new client, so the random part is what keeps ids
  // of different clients apart.
  QString naechsteId() {
    const QString id = QString::number(zaehler) + QLatin1Char('-') + QString::number(zufall32());
    ++zaehler;
    return id;
  }
  // The maps are emptied before the first waiter fails: code that resumes and sends again then
  // puts its new waiter into a fresh map, where this loop does not touch it. The clear() is needed
  // because a moved-from map is in an unspecified state.
  void scheitereAlle(const QString& grund) {
    auto q = std::move(quittungen);
    auto m = std::move(marken);
    quittungen.clear();
    marken.clear();
    for (auto& [id, w] : q) w.fail(std::make_exception_ptr(RelayException(grund)));
    for (auto& [id, w] : m) w.w.fail(std::make_exception_ptr(RelayException(grund)));
  }
  // Without a line this does nothing and raises no error, so callers that must report it check
  // `leitung` beforehand.
  void sende(const json::Json& rahmen) {
    if (!leitung) return;
    if (vorDemSenden) vorDemSenden();
    leitung->sende(QString::fromUtf8(json::compact(rahmen)));
  }

  void verarbeite(const WsNachricht& n);
  void beantworte(const json::Json& rahmen);
  void anmeldeErgebnis(const json::Json& rahmen);
  void ende(const std::shared_ptr<WsLeitung>& l);
};

// Linie gets its own clone of the identity and can sign a challenge independently of the client
// object. The initialiser reads the members, as the parameters are already moved from, so `_linie`
// must be declared after `_basis` and `_identitaet`.
RelayClient::RelayClient(QUrl basis, std::optional<std::int64_t> id, SignalIdentity identitaet)
    : geraetId(id),
      _basis(std::move(basis)),
      _identitaet(std::move(identitaet)),
      _linie(std::make_shared<Linie>(_basis, _identitaet.clone())) {}

// `_linie` is null after a move, and then there is nothing to end. Otherwise `entsorgt` is set
// first, so that failing the waiters emits no further events, and the subscription is cancelled
// before the line is closed.
RelayClient::~RelayClient() {
  if (_linie) {
    _linie->entsorgt = true;
    _linie->abbruch.beende();
    _linie->abo.cancel();
    _linie->scheitereAlle(QStringLiteral("Verbindung geschlossen"));
    _linie->scheitereAnmeldung(std::make_exception_ptr(RelayException(QStringLiteral("Verbindung geschlossen"))));
    // A destructor cannot wait, so a separate task owns the line until its close is done.
    if (_linie->leitung) async::spawn(schliesseLeitung(std::move(_linie->leitung)), QStringLiteral("relay line close"));
    _linie->ereignisse.close();
  }
}

// Handlers and waiting tasks refer to the Linie, not to the client, so a move does not disturb an
// open line. The moved-from object has no Linie left, and methods such as connect() use it
// unchecked, so it may only be destroyed.
RelayClient::RelayClient(RelayClient&& o) noexcept
    : geraetId(o.geraetId),
      geraeteSchluessel(std::move(o.geraeteSchluessel)),
      _basis(std::move(o._basis)),
      _identitaet(std::move(o._identitaet)),
      _geraeteAbfrageAn(o._geraeteAbfrageAn),
      _linie(std::move(o._linie)) {}

QString RelayClient::address() const { return _identitaet.address(); }

// Returns our own host if the relay lists it among its names, else nothing. The result goes into
// signed data, so it is the host this client dialled and not a name picked by the relay. List
// entries are compared as they stand: "relay" matches, "Relay" does not.
std::optional<QString> RelayClient::relayName(const json::Json& relay) const {
  const QString host = _basis.host().toLower();
  if (host.isEmpty() || !relay.is_array()) return std::nullopt;
  for (const auto& n : relay) {
    if (n.is_string() && QString::fromStdString(n.get<std::string>()) == host) return host;
  }
  return std::nullopt;
}

// Base of the JSON calls: returns the answer's object or throws. After the wait it uses `li` and
// local values but no member of the client, so the client may be destroyed while the request is
// running.
QCoro::Task<json::Json> RelayClient::_anfrage(QString methode, QString pfad, std::optional<json::Json> body,
                                              std::optional<Abfrage> abfrage) {
  const std::shared_ptr<Linie> li = _linie;
  if (li->vorDemSenden) li->vorDemSenden();
  QUrl adresse = _basis;
  adresse.setPath(pfadOhneSchraegstrich(_basis) + pfad);
  // Clears a query that the base URL may carry, so that only `abfrage` is sent.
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
    antwort = co_await netzAnfrage(methode, adresse, text, li->abbruch);
  } catch (const NetzNichtErreichbar& e) {
    throw RelayException(QStringLiteral("Relay nicht erreichbar: ") + e.message());
  } catch (const async::TimeoutException&) {
    // A timeout has two possible sources. If `abbruch` has run out, the client was closed, and
    // that is reported as a RelayException; a request that merely took too long keeps its
    // TimeoutException.
    if (li->abbruch.abgelaufen()) throw RelayException(li->abbruch.text());
    throw;
  }
  // Statuses below 400 have to bring a JSON object; an array such as [] is refused, so callers can
  // look up members without checking the type again.
  if (antwort.status < 400) {
    json::Json wert = json::parseText(antwort.body);
    if (!wert.is_object()) throw RelayException(QStringLiteral("unerwartete Antwort"));
    co_return wert;
  }
  // The raw body serves as the reason unless it is an object with a non-null "detail":
  // {"detail":"voll"} gives "voll", while a plain text page is passed on whole.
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

// Nothing and an empty list mean different things: nothing says that the relay does not answer
// this query, an empty list that it named no usable device.
QCoro::Task<std::optional<std::vector<std::int64_t>>> RelayClient::geraeteliste(QString adresse) {
  if (!_geraeteAbfrageAn) co_return std::nullopt;
  const QString pfad = QStringLiteral("/prekey/") + pfadAdresse(adresse);
  Abfrage abfrage;
  abfrage.insert(QStringLiteral("nur_geraete"), QStringLiteral("1"));
  const json::Json antwort = co_await _getJson(pfad, std::move(abfrage));
  const auto it = antwort.find("geraete");
  if (it == antwort.end() || !it->is_array()) {
    // One answer without a "geraete" array switches the query off for this client, and later calls
    // return at once without a request. A failed request throws before this point and leaves it
    // on.
    _geraeteAbfrageAn = false;
    co_return std::nullopt;
  }
  std::vector<std::int64_t> ids;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    const auto d = e.find("device_id");
    // Entries without an integer id are skipped; the others still count.
    if (d != e.end() && d->is_number_integer()) ids.push_back(d->get<std::int64_t>());
  }
  co_return ids;
}

// Registers in two steps: fetch a challenge, then send the bundle with signatures over it. Returns
// the number of one-time prekeys the relay reports, or 0 if it reports none.
QCoro::Task<std::int64_t> RelayClient::registriere(RelayPreKeyBundle bundle) {
  const QString ich = address();
  if (bundle.userId != ich) throw RelayException(QStringLiteral("Bundle gehoert zu einer anderen Adresse"));
  json::Json c{{"user_id", ich.toStdString()}};
  if (bundle.deviceId) c["device_id"] = *bundle.deviceId;
  const json::Json challenge = co_await _postJson(QStringLiteral("/register/challenge"), std::move(c));
  const QByteArray nonce =
      codec::base64Decode(QString::fromStdString(json::requireMember(challenge, "nonce").get<std::string>()));
  // The nonce becomes part of what the identity key signs, so its length is checked before
  // anything is signed.
  if (nonce.size() != 32) throw RelayException(QStringLiteral("der Server hat eine unzulaessige Challenge geschickt"));
  const auto relayIt = challenge.find("relay");
  const std::optional<QString> name = relayIt == challenge.end() ? std::nullopt : relayName(*relayIt);

  QByteArray bytes = bundle.registrationChallenge(nonce);
  // With a known name the signed bytes are the label, the host, a newline and then the bundle's
  // challenge bytes, which ties the signature to this relay. Without one the challenge bytes are
  // signed alone.
  if (name) bytes = mitEtikett(etiketten::kRegistrierung, (*name + QLatin1Char('\n')).toUtf8() + bytes);

  json::Json body{{"bundle", bundle.toJson()},
                  {"signature", codec::base64Encode(_identitaet.keyPair().sign(bytes)).toStdString()}};
  // Tells the relay which of the two forms was signed; it needs the same name to rebuild the
  // bytes.
  if (name) body["relay"] = name->toStdString();
  if (geraeteSchluessel) {
    // The device key signs the same bytes as the identity key with its own label in front. With a
    // known name the data therefore carries two labels, this one outermost.
    body["geraete_signatur"] =
        codec::base64Encode(geraeteSchluessel->sign(mitEtikett(etiketten::kGeraeteAnmeldung, bytes))).toStdString();
    // A bundle without a device id is signed as device 1.
    const QByteArray spk =
        kelto::geraeteliste::spkNachricht(ich, bundle.deviceId.value_or(1), bundle.signedPrekeyId, bundle.signedPrekey);
    body["spk_geraete_sig"] = codec::base64Encode(geraeteSchluessel->sign(spk)).toStdString();
  }
  const json::Json antwort = co_await _postJson(QStringLiteral("/register"), std::move(body));
  const auto n = antwort.find("one_time_prekeys");
  if (n == antwort.end()) co_return 0;
  // Only a JSON integer passes; 3.0 is a floating-point number and is refused.
  if (!n->is_number_integer()) {
    throw TypeError(QStringLiteral("one_time_prekeys: ") + json::typeName(*n));
  }
  co_return n->get<std::int64_t>();
}

// A 404 means that there is no list and yields nothing; other failures pass on, so the caller can
// tell "no list" from "could not ask".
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
  // If the relay names no epoch, the one of the list just sent is returned.
  if (e == antwort.end() || e->is_null()) co_return liste.epoche();
  if (!e->is_number()) throw TypeError(QStringLiteral("epoche: ") + json::typeName(*e));
  co_return e->get<std::int64_t>();
}

// A missing or malformed array gives an empty result. Entries are checked only for being objects,
// so their contents are still unverified when they reach the caller.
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

// The answer's content is not used, but a refusal or an answer that is no JSON object still
// throws.
QCoro::Task<> RelayClient::beantrageBeitritt(Beitrittsanfrage anfrage) {
  co_await _postJson(QStringLiteral("/geraeteliste/beitritt"), anfrage.alsJson());
}

// ---- the WebSocket line ----

void RelayClient::Linie::verarbeite(const WsNachricht& n) {
  // Handles one incoming item of the line. Known frames with unusable fields are mostly dropped
  // without a report, whereas unreadable and unknown ones become protocol error events.
  if (entsorgt) return;
  if (n.istFehler()) {
    QString t;
    try {
      std::rethrow_exception(n.fehler);
    } catch (const KeltoException& e) {
      t = e.text();
    } catch (const std::exception& e) {
      t = QString::fromUtf8(e.what());
    }
    // Matters only while connect() is still waiting. Open receipts are not failed here; they end
    // with the line or by their own timeout.
    scheitereAnmeldung(std::make_exception_ptr(RelayException(QStringLiteral("Verbindungsfehler: ") + t)));
    return;
  }
  std::optional<json::Json> r;
  // Binary frames are not parsed; `r` stays empty and they are reported as unreadable.
  if (!n.binaer) r = json::tryParse(n.text.toUtf8());
  if (!r || !r->is_object()) {
    protokollfehler(QStringLiteral("unlesbare Antwort"));
    return;
  }
  const json::Json& f = *r;
  const auto typIt = f.find("type");
  const QString typ = typIt == f.end() ? QStringLiteral("null") : textVon(*typIt);
  try {
    if (typ == QLatin1String("challenge")) {
      beantworte(f);
    } else if (typ == QLatin1String("auth_result")) {
      anmeldeErgebnis(f);
    } else if (typ == QLatin1String("message")) {
      const auto c = text(f, "ciphertext");
      if (!c) return;
      auto m = std::make_shared<RelayMessage>();
      m->umschlag = codec::base64Decode(*c);
      const auto von = f.find("from");
      if (von != f.end()) {
        // A missing sender is accepted and leaves `from` at its default; one that is not a string
        // makes the frame unusable.
        if (!von->is_string()) return;
        m->from = QString::fromStdString(von->get<std::string>());
      }
      // The time is not handed on; it only decides whether the frame is usable.
      if (const auto ts = f.find("ts"); ts != f.end()) {
        // Seconds within the range of valid times (years 1..9999).
        if (!ts->is_number() || ts->get<double>() < -62135596800.0 || ts->get<double>() > 253402300799.0) return;
      }
      // Numbers are cut to integers; one that no 64-bit integer holds makes the frame unusable.
      if (const auto q = f.find("q"); q != f.end()) {
        m->q = json::truncatedIntValue(*q);
        if (!m->q) return;
      }
      if (const auto d = f.find("from_device"); d != f.end()) {
        const std::optional<std::int64_t> geraet = json::truncatedIntValue(*d);
        if (!geraet) return;
        m->fromDevice = *geraet;
      }
      melde(m);
    } else if (typ == QLatin1String("prekeys_low")) {
      if (const auto x = f.find("remaining"); x != f.end() && !x->is_number_integer()) return;
      melde(std::make_shared<RelayPreKeysLow>());
    } else if (typ == QLatin1String("ack")) {
      const auto id = text(f, "id");
      if (!id) return;
      const auto it = quittungen.find(*id);
      if (it == quittungen.end()) return;
      // The waiter is copied out because erase() destroys the entry; the copies share one state,
      // so completing this one wakes the sender. An ack for an id no longer in the map, for
      // instance after a timeout, was already ignored above.
      auto w = it->second;
      quittungen.erase(it);
      w.complete();
    } else if (typ == QLatin1String("blob_marke_ok")) {
      const auto k = text(f, "kennung");
      if (!k) return;
      const auto it = marken.find(*k);
      if (it == marken.end()) return;
      auto w = it->second.w;
      marken.erase(it);
      if (w.isCompleted()) return;
      const auto g = f.find("groesse");
      const auto a = f.find("ablauf");
      const auto m = text(f, "marke");
      // An answer with missing or wrong fields does not settle the waiter; the request then ends
      // by its timeout.
      if (g == f.end() || !g->is_number_integer() || a == f.end() || !a->is_number_integer() || !m) return;
      w.complete(Marke{*k, g->get<std::int64_t>(), a->get<std::int64_t>(), *m});
    } else if (typ == QLatin1String("error")) {
      const QString grund = text(f, "reason").value_or(QStringLiteral("unbekannter Fehler"));
      // An error is matched to a waiter first by "kennung", then by "id". If neither names an open
      // request, it concerns no particular caller and goes out as an event.
      if (const auto k = text(f, "kennung")) {
        if (const auto it = marken.find(*k); it != marken.end()) {
          auto w = it->second.w;
          marken.erase(it);
          w.fail(std::make_exception_ptr(RelayException(grund)));
          return;
        }
      }
      if (const auto id = text(f, "id")) {
        if (const auto it = quittungen.find(*id); it != quittungen.end()) {
          auto w = it->second;
          quittungen.erase(it);
          w.fail(std::make_exception_ptr(RelayException(grund)));
          return;
        }
      }
      protokollfehler(grund);
    } else if (typ == QLatin1String("abgemeldet") || typ == QLatin1String("geraeteliste")) {
      // The epoch is checked for its form but not passed on; the events only say that something
      // changed.
      if (const auto e = f.find("epoche"); e != f.end() && !e->is_number()) return;
      if (typ == QLatin1String("abgemeldet")) {
        melde(std::make_shared<RelayAbgemeldet>());
      } else {
        melde(std::make_shared<RelayGeraetelisteNeu>());
      }
    } else if (typ == QLatin1String("beitritt")) {
      static const RelayEreignis beitritt = std::make_shared<RelayBeitritt>();
      melde(beitritt);
    } else if (typ == QLatin1String("push_ok")) {
    } else {
      // "push_ok" has its own empty branch above because it needs no action and must not be
      // reported as unknown here.
      protokollfehler(QStringLiteral("unbekannte Nachrichtenart: ") + typ);
    }
  } catch (const KeltoException&) {
    // A known frame with keys of the wrong form (bad base64 included) is dropped.
  } catch (const json::Json::exception&) {
  }
}

// Signs the relay's login challenge and sends the answer; the verdict arrives later as
// auth_result. A frame without a nonce is ignored, which leaves the login to its timeout.
void RelayClient::Linie::beantworte(const json::Json& f) {
  const auto n = text(f, "nonce");
  if (!n) return;
  const QByteArray nonce = codec::base64Decode(*n);
  if (nonce.size() != 32) {
    protokollfehler(QStringLiteral("Challenge mit unzulaessiger Nonce-Laenge"));
    scheitereAnmeldung(std::make_exception_ptr(
        RelayException(QStringLiteral("der Server hat eine unzulaessige Challenge geschickt"))));
    if (leitung) {
      // The line is taken out of `leitung` first, so the client counts as not connected while the
      // close is running. `beendet` keeps it alive, so that ende() can still read its close code.
      auto l = std::move(leitung);
      scheitereAlle(QStringLiteral("Verbindung geschlossen"));
      beendet = l;
      async::spawn(schliesseLeitung(std::move(l)), QStringLiteral("relay line close"));
    }
    return;
  }
  std::optional<QString> name;
  if (const auto r = f.find("relay"); r != f.end() && r->is_array()) {
    // Same rule as relayName(), applied to the Linie's own copy of the base URL.
    const QString host = basis.host().toLower();
    for (const auto& e : *r) {
      if (!host.isEmpty() && e.is_string() && QString::fromStdString(e.get<std::string>()) == host) name = host;
    }
  }
  // Three forms are signed. With a known name: label, host, address and device id, each of the
  // last three followed by a newline, then the nonce; a missing id is written as 1. Without a
  // name: the nonce alone if there is no device id, else the nonce plus the id as four big-endian
  // bytes, so device 2 adds 00 00 00 02 and gives 36 bytes.
  QByteArray bytes;
  if (name) {
    bytes = etiketten::alsBytes(etiketten::kAnmeldung).toByteArray() +
            (*name + QLatin1Char('\n') + identitaet.address() + QLatin1Char('\n') +
             QString::number(geraetId.value_or(1)) + QLatin1Char('\n'))
                .toUtf8() +
            nonce;
  } else if (!geraetId) {
    bytes = nonce;
  } else {
    char id[4];
    qToBigEndian<quint32>(static_cast<quint32>(*geraetId), id);
    bytes = nonce + QByteArray(id, 4);
  }
  json::Json antwort{{"signature", codec::base64Encode(identitaet.keyPair().sign(bytes)).toStdString()}};
  if (name) antwort["relay"] = name->toStdString();
  antwort["empfangsnachweis"] = true;
  if (geraeteSchluessel) {
    antwort["geraete_signatur"] =
        codec::base64Encode(geraeteSchluessel->sign(mitEtikett(etiketten::kGeraeteAnmeldung, bytes))).toStdString();
  }
  sende(antwort);
}

void RelayClient::Linie::anmeldeErgebnis(const json::Json& f) {
  const auto ok = f.find("ok");
  // Only the JSON value true counts as success; a missing "ok" or the number 1 is a refusal.
  if (ok != f.end() && ok->is_boolean() && ok->get<bool>()) {
    const auto fl = f.find("fluechtig");
    // Set before the login completes, so whoever waited for connect() can read it straight away.
    fluechtigErlaubt = fl != f.end() && fl->is_boolean() && fl->get<bool>();
    if (const auto neu = text(f, "neueste")) {
      const QString t = neu->trimmed();
      // The version text comes from the relay and is passed on only in the expected form;
      // otherwise it is dropped and the login still succeeds.
      if (gueltigeFassung(t)) {
        auto e = std::make_shared<RelayNeuesteFassung>();
        e->fassung = t;
        melde(e);
      }
    }
    if (anmeldungOffen()) anmeldung->complete();
    return;
  }
  scheitereAnmeldung(std::make_exception_ptr(RelayException(QStringLiteral("der Server hat die Anmeldung abgelehnt"))));
}

void RelayClient::Linie::ende(const std::shared_ptr<WsLeitung>& l) {
  // -1: the relay sent no close code.
  const int code = l ? l->schlusscode().value_or(-1) : -1;
  // Compared before clearing, because the line that ended may be an earlier one while a newer one
  // is in use.
  if (leitung == l) leitung.reset();
  if (beendet == l) beendet.reset();
  scheitereAlle(QStringLiteral("Verbindung beendet"));
  if (anmeldungOffen()) {
    // These two codes get exception types of their own, and connect() passes them on unchanged.
    // After the login the code is not evaluated; listeners then get only RelayDisconnected.
    if (code == 4401) {
      anmeldung->fail(std::make_exception_ptr(RelayUnbekannt()));
    } else if (code == 4410) {
      anmeldung->fail(std::make_exception_ptr(RelayAbgemeldetFehler()));
    } else {
      anmeldung->fail(std::make_exception_ptr(
          RelayException(QStringLiteral("Verbindung vor der Anmeldung beendet (Code %1)")
                             .arg(code >= 0 ? QString::number(code) : QStringLiteral("null")))));
    }
  }
  // Sent for a failed login as well as for a line that ended later. dispose() may already have
  // closed the stream, hence the check.
  if (!ereignisse.isClosed()) melde(std::make_shared<RelayDisconnected>());
}

async::Stream<RelayEreignis>& RelayClient::events() { return _linie->ereignisse; }

// True as soon as the line is open, even if the login is still running.
bool RelayClient::isConnected() const { return _linie->leitung && _linie->leitung->offen(); }

bool RelayClient::fluechtigErlaubt() const { return _linie->fluechtigErlaubt; }

// Opens the line and returns once the relay has accepted the login; otherwise it throws. Events
// have to be read from events(), which stays the same stream across reconnects.
QCoro::Task<> RelayClient::connect() {
  const std::shared_ptr<Linie> li = _linie;
  if (li->leitung) throw RelayException(QStringLiteral("bereits verbunden"));
  li->geraetId = geraetId;
  li->geraeteSchluessel.reset();
  if (geraeteSchluessel) li->geraeteSchluessel = geraeteSchluessel->clone();

  QUrl ws = _basis;
  // "https" becomes "wss"; any other scheme becomes "ws".
  ws.setScheme(_basis.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
  ws.setPath(pfadOhneSchraegstrich(_basis) + QStringLiteral("/ws"));
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("user_id"), address());
  if (geraetId) q.addQueryItem(QStringLiteral("device_id"), QString::number(*geraetId));
  ws.setQuery(q);

  std::shared_ptr<WsLeitung> leitung;
  try {
    leitung = co_await wsOeffnen(ws);
  } catch (const KeltoException& e) {
    throw RelayException(QStringLiteral("Verbindung fehlgeschlagen: ") + e.text());
  } catch (const std::exception& e) {
    throw RelayException(QStringLiteral("Verbindung fehlgeschlagen: ") + QString::fromUtf8(e.what()));
  }
  // The client was disposed or destroyed while the line was being opened. Nobody else knows this
  // line yet, so it has to be closed here.
  if (li->entsorgt) {
    co_await leitung->schliesse();
    throw RelayException(QStringLiteral("Verbindung geschlossen"));
  }
  li->leitung = leitung;
  async::Completer<> anmeldung;
  // Both copies share one state: the handlers settle the stored one, this coroutine waits on the
  // local one. It must be in place before listen(), as the relay's frames may arrive from then on.
  li->anmeldung = anmeldung;
  // The handlers hold weak pointers because the Linie owns the line and its subscription; strong
  // ones could keep them all alive in a circle.
  const std::weak_ptr<Linie> schwach = li;
  const std::weak_ptr<WsLeitung> diese = leitung;
  std::function<void(const WsNachricht&)> beiNachricht = [schwach](const WsNachricht& n) {
    if (const auto l = schwach.lock()) l->verarbeite(n);
  };
  std::function<void()> beiEnde = [schwach, diese] {
    if (const auto l = schwach.lock()) l->ende(diese.lock());
  };
  li->abo = leitung->eingang().listen(std::move(beiNachricht), std::move(beiEnde));

  auto zuLange = std::make_shared<bool>(false);
  std::function<void()> fire = [anmeldung, zuLange]() mutable {
    *zuLange = true;
    anmeldung.fail(std::make_exception_ptr(RelayException(QStringLiteral("Anmeldung hat zu lange gedauert"))));
  };
  const async::TimerHandle wecker = async::systemClock().after(kAnmeldeFrist, std::move(fire));
  try {
    co_await anmeldung;
  } catch (...) {
    // co_await is not allowed in a catch block, so our own timeout is only let through here and
    // handled below, where the line can be closed. Other failures go straight to the caller.
    if (!*zuLange) throw;
  }
  if (*zuLange) {
    // close() may have taken the line away during the wait; then it is not ours to close any more.
    if (li->leitung == leitung) {
      li->leitung.reset();
      li->beendet = leitung;
      li->scheitereAlle(QStringLiteral("Verbindung geschlossen"));
      co_await leitung->schliesse();
    }
    throw RelayException(QStringLiteral("Anmeldung hat zu lange gedauert"));
  }
}

namespace {
// Awaits `w` for at most `dauer`; then `entferne` runs and the wait fails with `text`.
template <typename T>
QCoro::Task<T> mitFrist(async::Completer<T> w, std::chrono::milliseconds dauer, QString zuSpaet,
                        std::function<void()> entferne) {
  // The answer and the timer hold copies of the same completer, and the first to come settles it.
  // On a timeout the map entry goes before the waiter fails, so a late answer finds nothing to
  // settle.
  std::function<void()> fire = [w, zuSpaet, entferne]() mutable {
    if (w.isCompleted()) return;
    entferne();
    w.fail(std::make_exception_ptr(RelayException(zuSpaet)));
  };
  const async::TimerHandle wecker = async::systemClock().after(dauer, std::move(fire));
  co_return co_await w;
}
}  // namespace

// Sends one message and waits for the relay's ack with the same id. A timeout does not tell
// whether the relay received the message, and sending it again uses a new id.
QCoro::Task<> RelayClient::_sendeNachricht(QString to, std::optional<std::int64_t> toDevice, QByteArray umschlag,
                                           bool fluechtig) {
  const std::shared_ptr<Linie> li = _linie;
  if (!li->leitung) throw RelayException(QStringLiteral("nicht verbunden"));
  if (fluechtig && !li->fluechtigErlaubt) {
    throw RelayException(QStringLiteral("dieser Relay kennt keine fluechtigen Rahmen"));
  }
  const QString id = li->naechsteId();
  json::Json f{{"type", "message"}, {"id", id.toStdString()}, {"to", to.toStdString()}};
  if (toDevice) f["to_device"] = *toDevice;
  f["ciphertext"] = codec::base64Encode(umschlag).toStdString();
  if (fluechtig) f["fluechtig"] = true;
  async::Completer<> w;
  // Registered before sending, so that a quick ack finds its waiter.
  li->quittungen[id] = w;
  li->sende(f);
  const std::weak_ptr<Linie> schwach = li;
  std::function<void()> entferne = [schwach, id] {
    if (const auto l = schwach.lock()) l->quittungen.erase(id);
  };
  QString zuSpaet = QStringLiteral("keine Bestaetigung vom Server");
  auto warten = mitFrist(w, kAntwortFrist, std::move(zuSpaet), std::move(entferne));
  co_await std::move(warten);
}

QCoro::Task<> RelayClient::sendeAnGeraet(QString to, std::optional<std::int64_t> toDevice, QByteArray umschlag) {
  return _sendeNachricht(std::move(to), toDevice, std::move(umschlag), false);
}

QCoro::Task<> RelayClient::send(QString to, QByteArray umschlag) {
  return _sendeNachricht(std::move(to), std::nullopt, std::move(umschlag), false);
}

// Throws unless the relay allowed such frames in its last successful login answer.
QCoro::Task<> RelayClient::sendeFluechtig(QString to, std::optional<std::int64_t> toDevice, QByteArray umschlag) {
  return _sendeNachricht(std::move(to), toDevice, std::move(umschlag), true);
}

// Stored in the Linie, so it stays in force across close() and a new connect().
void RelayClient::setzeVorDemSenden(std::function<void()> haken) { _linie->vorDemSenden = std::move(haken); }

void RelayClient::bestaetigeEmpfang(std::int64_t q) { bestaetigeEmpfang(std::vector<std::int64_t>{q}); }

void RelayClient::bestaetigeEmpfang(const std::vector<std::int64_t>& qs) {
  // Splits the numbers into frames of limited size: with a limit of 100, 250 numbers would go out
  // as 100, 100 and 50. The connection is checked before each frame, and if it is gone the rest is
  // silently left out.
  for (std::size_t anfang = 0; anfang < qs.size() && isConnected(); anfang += kBestaetigungenJeRahmen) {
    json::Json ids = json::Json::array();
    for (std::size_t i = anfang; i < std::min(qs.size(), anfang + kBestaetigungenJeRahmen); ++i) ids.push_back(qs[i]);
    try {
      _linie->sende(json::Json{{"type", "empfangen"}, {"ids", std::move(ids)}});
    } catch (const StateError&) {
      // The line closed at this moment: the relay delivers the messages again.
      return;
    }
  }
}

// Asks the relay for a token for a blob of `groesse`. The answer is matched by `kennung` and not
// by a frame id, so the waiter is stored under it.
QCoro::Task<Marke> RelayClient::holeMarke(QString kennung, std::int64_t groesse) {
  const std::shared_ptr<Linie> li = _linie;
  if (!li->leitung) throw RelayException(QStringLiteral("nicht verbunden"));
  static const QRegularExpression muster(QStringLiteral("^[a-z2-7]{52}$"));
  if (!muster.match(kennung).hasMatch()) throw RelayException(QStringLiteral("Kennung ungueltig"));
  async::Completer<Marke> w;
  // Example: request 1 and then request 2 ask for the same id. Entry 2 replaces entry 1 and gets
  // the next answer; when the timer of request 1 fires, it finds number 2 and leaves the entry in
  // place.
  const std::uint64_t nr = ++li->markenNr;
  li->marken.insert_or_assign(kennung, Linie::MarkenWarter{nr, w});
  li->sende(json::Json{{"type", "blob_marke"}, {"kennung", kennung.toStdString()}, {"groesse", groesse}});
  const std::weak_ptr<Linie> schwach = li;
  std::function<void()> entferne = [schwach, kennung, nr] {
    const auto l = schwach.lock();
    if (!l) return;
    // Only this request's waiter: a later request for the same id may have replaced it.
    if (const auto it = l->marken.find(kennung); it != l->marken.end() && it->second.nr == nr) l->marken.erase(it);
  };
  QString zuSpaet = QStringLiteral("keine Erlaubnis vom Server");
  auto warten = mitFrist(w, kAntwortFrist, std::move(zuSpaet), std::move(entferne));
  Marke marke = co_await std::move(warten);
  co_return marke;
}

void RelayClient::setzePushEndpunkt(std::optional<QString> endpunkt) {
  if (!_linie->leitung) throw RelayException(QStringLiteral("nicht verbunden"));
  // No endpoint is sent as an empty string. The call does not wait for the relay's answer.
  _linie->sende(json::Json{{"type", "push_endpoint"}, {"endpoint", endpunkt.value_or(QString()).toStdString()}});
}

// Sends a frame with a random recipient and random content. No waiter is stored, so an ack for its
// id is ignored, and without a line it simply returns instead of throwing.
void RelayClient::sendeGeraeusch() {
  const std::shared_ptr<Linie> li = _linie;
  if (!li->leitung) return;
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  QString to;
  for (int i = 0; i < KeltoAddress::kLength; ++i) to += QLatin1Char(kAlphabet[randomUniform(32)]);
  const QString id = li->naechsteId();
  // Gives one of three size ranges: 316 to 355, 572 to 611 or 828 to 867 bytes before base64.
  const std::size_t n = 256 * (randomUniform(3) + 1) + 60 + randomUniform(40);
  li->sende(json::Json{{"type", "geraeus"},
                       {"id", id.toStdString()},
                       {"to", to.toStdString()},
                       {"ciphertext", codec::base64Encode(randomBytes(n)).toStdString()}});
}

// The line is taken out first, so that new sends are refused while the close is still running.
// Without a line the call is harmless, and afterwards connect() may be used again.
QCoro::Task<> RelayClient::close() {
  const std::shared_ptr<Linie> li = _linie;
  std::shared_ptr<WsLeitung> l = std::move(li->leitung);
  li->leitung.reset();
  li->scheitereAlle(QStringLiteral("Verbindung geschlossen"));
  if (!l) co_return;
  li->beendet = l;
  co_await l->schliesse();
}

// Final, unlike close(): running HTTP requests are ended and a later connect() would close its new
// line at once. `entsorgt` is set only after the close, because from then on events are dropped,
// and the end of the line should still be reported.
QCoro::Task<> RelayClient::dispose() {
  const std::shared_ptr<Linie> li = _linie;
  li->abbruch.beende();
  co_await close();
  li->entsorgt = true;
  li->ereignisse.close();
}

}  // namespace kelto
