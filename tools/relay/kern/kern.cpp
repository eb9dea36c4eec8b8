#include "kern.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "core/crypto/kelto_address.h"
#include "core/wire/etiketten.h"
#include "core/wire/geraeteliste.h"
#include "core/wire/prekey_bundle.h"
#include "haken.h"
#include "kern_intern.h"
#include "lager.h"
#include "pruefung.h"
#include "signal/curve.h"
#include "signal/mlkem.h"
#include "signiert.h"
#include "zeit.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>

namespace kelto::relay {

using json::Json;
using pruefung::Leser;

namespace {

QString b64(QByteArrayView b) { return codec::base64Encode(b); }
std::string s(const QString& t) { return t.toStdString(); }

using namespace grenzen;

// The stored list of an address as the shared check reads it.
std::optional<Geraeteliste> gespeicherteListe(SqliteVerbindung& db, const QString& adresse) {
  const auto wire = Speicher::listenWire(db, adresse);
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

const std::map<QString, Rate>& standardBremsen() {
  static const std::map<QString, Rate> b = {
      {QStringLiteral("nachrichten"), {5000, 20000}}, {QStringLiteral("geraeusch"), {2, 10}},
      {QStringLiteral("rahmen"), {20.0 / 60, 20}},    {QStringLiteral("marken"), {50, 500}},
      {QStringLiteral("http"), {500, 2000}},          {QStringLiteral("buendel"), {1, 60}},
      {QStringLiteral("buendel_lokal"), {10, 600}},   {QStringLiteral("anmeldung"), {0.5, 30}},
      {QStringLiteral("fehlversuche"), {0.5, 30}},    {QStringLiteral("listen"), {0.5, 30}},
      {QStringLiteral("beitritte"), {0.5, 30}},
  };
  return b;
}

std::optional<Rate> Rate::lies(const QString& text) {
  const auto teile = text.split(QLatin1Char('/'));
  if (teile.size() != 2) return std::nullopt;
  bool ok1 = false;
  bool ok2 = false;
  const double r = teile[0].toDouble(&ok1);
  const double b = teile[1].toDouble(&ok2);
  if (!ok1 || !ok2 || r < 0 || b < 1) return std::nullopt;
  return Rate{r, b};
}

void Log::schreibe(LogStufe stufe, const char* modul, const QString& text) const {
  if (!an(stufe)) return;
  static const char* const kNamen[] = {"fehler", "warnung", "info", "debug"};
  const QByteArray zeile = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ' +
                           QByteArray(kNamen[static_cast<int>(stufe)]).leftJustified(8) +
                           QByteArray(modul).leftJustified(10) + text.toUtf8() + '\n';
  std::fwrite(zeile.constData(), 1, static_cast<std::size_t>(zeile.size()), _ziel);
  std::fflush(_ziel);
}

QString Log::adresse(const QString& a) const { return an(LogStufe::debug) ? a : a.left(8) + QStringLiteral("\u2026"); }

Kern::Kern(Optionen optionen, async::Clock& uhr, Log& log)
    : _o(std::move(optionen)), _uhr(uhr), _log(log), _zeit(std::make_unique<Serverzeit>(uhr)) {
  if (_o.daten.isEmpty()) {
    _speicher = std::make_unique<Speicher>(QString());
  } else {
    QDir().mkpath(_o.daten);
    QFile::setPermissions(_o.daten, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    _speicher = std::make_unique<Speicher>(_o.daten + QStringLiteral("/relay.db"));
  }
  for (const auto& [name, rate] : standardBremsen()) {
    const auto it = _o.bremsen.find(name);
    _bremsen.emplace(name, Bremse(it == _o.bremsen.end() ? rate : it->second, _o.ohneBremse));
  }
  // Under test the control port's fault rules act at the hooks; otherwise nothing does.
  if (_o.testModus) {
    _haken = std::make_unique<StoerHaken>(_stoerungen);
  } else {
    _haken = std::make_unique<Haken>();
  }
  _lager = std::make_unique<Lager>(_o, *_speicher, *_haken, _log, *_zeit);
  plane(kFegeTakt, [this] { fegeRegelmaessig(); });
}

Kern::~Kern() {
  for (auto& [n, l] : _leitungen) {
    if (l->ws) l->ws->disconnect(this);
  }
}

std::int64_t Kern::jetztMikros() const { return _zeit->jetztMikros(); }

std::int64_t Kern::jetzt() const { return _zeit->jetzt(); }

Bremse& Kern::bremse(const char* name) { return _bremsen.at(QString::fromLatin1(name)); }

void Kern::plane(std::chrono::milliseconds ms, std::function<void()> tat) {
  // Handles are kept until they fired and dropped later, never inside their own callback.
  auto g = std::make_shared<Geplant>();
  std::weak_ptr<Geplant> schwach = g;
  g->handle = _uhr.after(ms, [schwach, tat = std::move(tat)] {
    if (auto p = schwach.lock()) p->fertig = true;
    tat();
  });
  _geplant.push_back(std::move(g));
}

// ---- routing

Antwort Kern::http(const Anfrage& a, bool lagerListener) {
  QString routenName;
  Antwort antwort;
  std::optional<Grund> grund;
  try {
    antwort = route(a, lagerListener, routenName);
    // Answers made without a refusal: a wrong method, or a fault rule.
    if (antwort.status >= 400) grund = antwort.status == 405 ? Grund::methodeNichtErlaubt : Grund::stoerung;
  } catch (const Ablehnung& e) {
    antwort = Antwort::fehler(e.status, e.detail());
    grund = e.grund;
  } catch (const std::exception& e) {
    _log.schreibe(LogStufe::fehler, "zugang", QStringLiteral("interner Fehler: ") + QString::fromUtf8(e.what()));
    antwort = Antwort::fehler(500, text(Grund::internerFehler));
    grund = Grund::internerFehler;
  }
  if (grund) {
    zaehle(*grund);
    // The path and the detail may hold text of the peer: cut short.
    _log.schreibe(LogStufe::warnung, "zugang",
                  peerText(QString::fromLatin1(a.methode)) + QLatin1Char(' ') +
                      (routenName.isEmpty() ? peerText(a.pfad) : routenName) + QStringLiteral(" abgelehnt ") +
                      QString::number(antwort.status) + QLatin1Char(' ') + peerText(antwort.detail()));
  }
  return antwort;
}

Antwort Kern::route(const Anfrage& a, bool lagerListener, QString& routenName) {
  const QString& p = a.pfad;
  const QStringList teile = p.split(QLatin1Char('/'));  // leading "" first
  auto methode = [&](const char* erlaubt) {
    if (a.methode != erlaubt) {
      Antwort f = Antwort::fehler(405, text(Grund::methodeNichtErlaubt));
      f.kopf.append(qMakePair(QByteArray("Allow"), QByteArray(erlaubt)));
      return std::optional<Antwort>(f);
    }
    return std::optional<Antwort>();
  };
  if (const auto peer = peerSchluessel(a.gegenstelle); peer && !bremse("http").nimm(*peer, jetztMikros())) {
    lehneAb(429, Grund::zuVieleAnfragen);
  }

  // Storage routes at the root.
  const bool lagerPfad =
      teile.size() == 3 && (teile[1] == QLatin1String("ablegen") || teile[1] == QLatin1String("blob") ||
                            teile[1] == QLatin1String("wegwerfen"));
  if (lagerPfad && !_o.ohneLager && (lagerListener || !_o.lagerEigen)) {
    if (a.host.startsWith(QLatin1String("relay."))) lehneAb(421, Grund::falscherHost);
    const QString kennung = teile[2];
    routenName = QStringLiteral("lager.") + teile[1];
    if (teile[1] == QLatin1String("ablegen")) {
      if (auto f = methode("PUT")) return *f;
      return _lager->ablegen(kennung, a);
    }
    if (teile[1] == QLatin1String("blob")) {
      if (auto f = methode("GET")) return *f;
      return _lager->holen(kennung);
    }
    if (auto f = methode("DELETE")) return *f;
    return _lager->wegwerfen(kennung);
  }
  if (lagerListener) lehneAb(404, Grund::unbekannterPfad);

  // Relay routes below the base path.
  QString basis = _o.basis;
  if (basis.endsWith(QLatin1Char('/'))) basis.chop(1);
  if (!p.startsWith(basis + QLatin1Char('/'))) lehneAb(404, Grund::unbekannterPfad);
  const QStringList r = p.mid(basis.size()).split(QLatin1Char('/'));
  if (a.host.startsWith(QLatin1String("dateien."))) lehneAb(421, Grund::falscherHost);

  Merkmale m;
  auto mitStoerung = [&](const QString& name, const QString& adresse, const std::function<Antwort()>& f) {
    routenName = name;
    m.route = name;
    if (!adresse.isEmpty()) m.adresse = adresse;
    const AntwortEingriff e = _haken->http(m);
    if (e.statt) return *e.statt;
    Antwort x = f();
    e.wendeAn(x);
    return x;
  };

  if (r.size() == 3 && r[1] == QLatin1String("register") && r[2] == QLatin1String("challenge")) {
    if (auto f = methode("POST")) return *f;
    return mitStoerung(QStringLiteral("register_challenge"), {}, [&] { return registrierungsChallenge(a); });
  }
  if (r.size() == 2 && r[1] == QLatin1String("register")) {
    if (auto f = methode("POST")) return *f;
    return mitStoerung(QStringLiteral("register"), {}, [&] { return registriere(a); });
  }
  if (r.size() == 3 && r[1] == QLatin1String("prekey")) {
    if (auto f = methode("GET")) return *f;
    if (!pruefung::istAdresse(r[2])) lehneAb(400, Grund::adresseUngueltig);
    if (a.mitAbfrage) {
      if (a.abfrage != QLatin1String("nur_geraete=1")) lehneAb(400, Grund::anfrageUngueltig);
      return mitStoerung(QStringLiteral("prekey_geraete"), r[2], [&] { return nurGeraete(r[2]); });
    }
    return mitStoerung(QStringLiteral("prekey"), r[2], [&] { return buendel(r[2], a); });
  }
  if (r.size() == 2 && r[1] == QLatin1String("geraeteliste")) {
    if (auto f = methode("POST")) return *f;
    return mitStoerung(QStringLiteral("geraeteliste_setzen"), {}, [&] { return setzeListe(a); });
  }
  if (r.size() == 3 && r[1] == QLatin1String("geraeteliste") && r[2] == QLatin1String("beitritt")) {
    if (auto f = methode("POST")) return *f;
    return mitStoerung(QStringLiteral("beitritt"), {}, [&] { return beitritt(a); });
  }
  if (r.size() == 3 && r[1] == QLatin1String("geraeteliste")) {
    if (auto f = methode("GET")) return *f;
    if (!pruefung::istAdresse(r[2])) lehneAb(400, Grund::adresseUngueltig);
    return mitStoerung(QStringLiteral("geraeteliste_holen"), r[2], [&] { return holeListe(r[2]); });
  }
  if (r.size() == 4 && r[1] == QLatin1String("geraeteliste") && r[3] == QLatin1String("beitritte")) {
    if (auto f = methode("GET")) return *f;
    if (!pruefung::istAdresse(r[2])) lehneAb(400, Grund::adresseUngueltig);
    return mitStoerung(QStringLiteral("beitritte_holen"), r[2], [&] { return holeBeitritte(r[2]); });
  }
  lehneAb(404, Grund::unbekannterPfad);
}

std::optional<QString> Kern::peerSchluessel(const QHostAddress& gegenstelle) const {
  if (gegenstelle.isNull() || gegenstelle.isLoopback()) {
    if (_o.testModus) return std::nullopt;
    return QStringLiteral("loopback");
  }
  bool v4 = false;
  const quint32 ip4 = gegenstelle.toIPv4Address(&v4);
  if (v4) return QHostAddress(ip4).toString();
  // One household or host usually holds a whole /64.
  const Q_IPV6ADDR ip6 = gegenstelle.toIPv6Address();
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(ip6.c), 8).toHex()) + QStringLiteral("::/64");
}

// ---- relay names

QStringList Kern::angekuendigteNamen() const { return _o.keineNamen ? QStringList() : _o.namen; }

std::optional<Json> Kern::namenJson() const {
  if (_o.keineNamen) return std::nullopt;
  Json namen = Json::array();
  for (const QString& n : _o.namen) namen.push_back(s(n));
  return namen;
}

std::optional<Grund> Kern::pruefeRelayName(const std::optional<QString>& relay, const QString& host) const {
  const QStringList namen = angekuendigteNamen();
  if (relay) {
    if (!namen.contains(*relay) || *relay != host) return Grund::relayNameUnbekannt;
    return std::nullopt;
  }
  if (namen.contains(host)) return Grund::relayNameFehlt;
  return std::nullopt;
}

// ---- state queries

bool Kern::inSchonfrist(const QString& adresse, std::int64_t geraet) const {
  const auto it = _schonfrist.find({adresse, geraet});
  return it != _schonfrist.end();
}

// ---- registration

Antwort Kern::registrierungsChallenge(const Anfrage& a) {
  const Json body = pruefung::koerper(a, kChallengeKoerper);
  const Leser l(body);
  l.nurDiese({"user_id", "device_id"});
  const QString adresse = l.adresse("user_id");
  std::int64_t geraet = 1;
  if (l.hat("device_id")) {
    const auto g = pruefung::ganzzahl(l.wert("device_id"), 1, kGeraetMax);
    if (!g) lehneAb(400, Grund::geraetenummerUngueltig);
    geraet = *g;
  }
  // Challenges cost the asking peer, never the address it names: each peer has its own slots
  // of an address, and no new challenge pushes out one that is still valid.
  const auto peer = peerSchluessel(a.gegenstelle);
  if (peer && !bremse("anmeldung").nimm(QStringLiteral("c:") + *peer, jetztMikros())) {
    lehneAb(429, Grund::zuVieleAnfragen);
  }
  const QString slot = peer.value_or(QString());
  if (_challengeZahl >= _o.challengesMax) lehneAb(429, Grund::zuVieleAnfragen);
  auto& liste = _challenges[{adresse, geraet}];
  const std::int64_t t = jetzt();
  std::erase_if(liste, [&](const Challenge& c) {
    const bool alt = c.ablauf < t;
    if (alt) --_challengeZahl;
    return alt;
  });
  const auto vomPeer = std::count_if(liste.begin(), liste.end(), [&](const Challenge& c) { return c.peer == slot; });
  if (static_cast<std::size_t>(vomPeer) >= kChallengesJePeer || liste.size() >= kChallengesJeGeraet) {
    lehneAb(429, Grund::zuVieleAnfragen);
  }
  const QByteArray nonce = randomBytes(kNonceBytes);
  liste.push_back({nonce, t + kChallengeFrist, slot});
  ++_challengeZahl;
  Json antwort = Json::object();
  antwort["nonce"] = s(b64(nonce));
  if (auto namen = namenJson()) antwort["relay"] = std::move(*namen);
  return Antwort::ok(antwort);
}

Antwort Kern::registriere(const Anfrage& a) {
  // Failed attempts cost the peer that made them; a peer out of attempts is refused before any
  // work. The address's own budget is spent only once its signature verified.
  const auto peer = peerSchluessel(a.gegenstelle);
  if (peer && !bremse("fehlversuche").hat(*peer, jetztMikros())) lehneAb(429, Grund::zuVieleAnfragen);
  try {
    return registriereGeprueft(a);
  } catch (const Ablehnung& e) {
    if (peer && e.status != 429) bremse("fehlversuche").nimm(*peer, jetztMikros());
    throw;
  }
}

Antwort Kern::registriereGeprueft(const Anfrage& a) {
  const Json body = pruefung::koerper(a, kRegistrierungKoerper);
  const Leser oben(body);
  oben.nurDiese({"bundle", "signature", "relay", "geraete_signatur", "spk_geraete_sig"});
  const Json& bundleWert = oben.wert("bundle");
  if (!bundleWert.is_object()) lehneAb(400, Grund::falscherTyp, QStringLiteral("bundle"));
  const QByteArray signatur = oben.bytes("signature", 64, Grund::signaturFeldUngueltig);
  std::optional<QString> relay;
  if (oben.hat("relay")) relay = oben.text("relay");
  std::optional<QByteArray> geraeteSignatur;
  if (oben.hat("geraete_signatur")) geraeteSignatur = oben.bytes("geraete_signatur", 64, Grund::signaturFeldUngueltig);
  std::optional<QByteArray> spkGeraeteSig;
  if (oben.hat("spk_geraete_sig")) spkGeraeteSig = oben.bytes("spk_geraete_sig", 64, Grund::signaturFeldUngueltig);

  const Leser b(bundleWert, QStringLiteral("bundle."));
  b.nurDiese({"device_id", "user_id", "identity_key", "registration_id", "signed_prekey_id", "signed_prekey",
              "signed_prekey_sig", "one_time_prekeys", "kyber_prekey_id", "kyber_prekey", "kyber_prekey_sig",
              "one_time_kyber_prekeys"});
  RelayPreKeyBundle bundle;
  if (b.hat("device_id")) bundle.deviceId = b.zahl("device_id", 1, kGeraetMax);
  bundle.userId = b.adresse("user_id");
  const QByteArray identitaetRoh = b.bytes("identity_key", 32, Grund::schluesselUngueltig);
  bundle.identityKey = b.text("identity_key");
  if (identitaetRoh != KeltoAddress::decode(bundle.userId).left(32)) {
    lehneAb(400, Grund::identitaetPasstNicht);
  }
  const signalproto::PublicKey identitaet = signalproto::PublicKey::fromRaw(identitaetRoh);
  bundle.registrationId = b.zahl("registration_id", 1, kRegistrierungIdMax);
  bundle.signedPrekeyId = b.zahl("signed_prekey_id", 0, kMax32);

  auto ecSchluessel = [&](const Leser& leser, const char* name) {
    const QByteArray k = leser.bytes(name, 33, Grund::schluesselUngueltig);
    try {
      signalproto::PublicKey::deserialize(k);
    } catch (const std::exception&) {
      lehneAb(400, Grund::schluesselUngueltig, leser.name(name));
    }
    return k;
  };
  auto kyberSchluessel = [&](const Leser& leser, const char* name) {
    const auto k = pruefung::base64(leser.wert(name));
    if (!k) lehneAb(400, Grund::schluesselUngueltig, leser.name(name));
    try {
      signalproto::kem::PublicKey::deserialize(*k);
    } catch (const std::exception&) {
      lehneAb(400, Grund::schluesselUngueltig, leser.name(name));
    }
    return *k;
  };
  auto signaturUeber = [&](const Leser& leser, const char* name, const QByteArray& ueber) {
    const auto sig = pruefung::base64(leser.wert(name));
    if (!sig || sig->size() != 64 || !identitaet.verifySignature(ueber, *sig)) {
      lehneAb(400, Grund::signaturFeldUngueltig, leser.name(name));
    }
  };

  const QByteArray spk = ecSchluessel(b, "signed_prekey");
  bundle.signedPrekey = b.text("signed_prekey");
  signaturUeber(b, "signed_prekey_sig", spk);
  bundle.signedPrekeySig = b.text("signed_prekey_sig");

  const Json& einmal = b.wert("one_time_prekeys");
  if (!einmal.is_array() || einmal.size() > kEinmalEcMax)
    lehneAb(400, Grund::falscherTyp, QStringLiteral("bundle.one_time_prekeys"));
  std::set<std::int64_t> ecIds;
  for (std::size_t i = 0; i < einmal.size(); ++i) {
    const QString pfad = QStringLiteral("bundle.one_time_prekeys[%1].").arg(i);
    if (!einmal[i].is_object()) lehneAb(400, Grund::falscherTyp, pfad.chopped(1));
    const Leser k(einmal[i], pfad);
    k.nurDiese({"key_id", "public_key"});
    RelayOneTimePreKey otk;
    otk.keyId = k.zahl("key_id", 0, kMax32);
    ecSchluessel(k, "public_key");
    otk.publicKey = k.text("public_key");
    if (!ecIds.insert(otk.keyId).second) {
      lehneAb(400, Grund::schluesselnummerDoppelt,
              QStringLiteral("bundle.one_time_prekeys ") + QString::number(otk.keyId));
    }
    bundle.oneTimePrekeys.push_back(otk);
  }

  bundle.kyberPrekeyId = b.zahl("kyber_prekey_id", 0, kMax32);
  const QByteArray kyber = kyberSchluessel(b, "kyber_prekey");
  bundle.kyberPrekey = b.text("kyber_prekey");
  signaturUeber(b, "kyber_prekey_sig", kyber);
  bundle.kyberPrekeySig = b.text("kyber_prekey_sig");

  const Json& kyberEinmal = b.wert("one_time_kyber_prekeys");
  if (!kyberEinmal.is_array() || kyberEinmal.size() > kEinmalKyberMax) {
    lehneAb(400, Grund::falscherTyp, QStringLiteral("bundle.one_time_kyber_prekeys"));
  }
  std::set<std::int64_t> kyberIds{bundle.kyberPrekeyId};
  for (std::size_t i = 0; i < kyberEinmal.size(); ++i) {
    const QString pfad = QStringLiteral("bundle.one_time_kyber_prekeys[%1].").arg(i);
    if (!kyberEinmal[i].is_object()) lehneAb(400, Grund::falscherTyp, pfad.chopped(1));
    const Leser k(kyberEinmal[i], pfad);
    k.nurDiese({"key_id", "public_key", "signature"});
    RelayKyberPreKey kk;
    kk.keyId = k.zahl("key_id", 0, kMax32);
    const QByteArray pk = kyberSchluessel(k, "public_key");
    kk.publicKey = k.text("public_key");
    signaturUeber(k, "signature", pk);
    kk.signature = k.text("signature");
    if (!kyberIds.insert(kk.keyId).second) {
      lehneAb(400, Grund::schluesselnummerDoppelt,
              QStringLiteral("bundle.one_time_kyber_prekeys ") + QString::number(kk.keyId));
    }
    bundle.oneTimeKyberPrekeys.push_back(kk);
  }

  const QString adresse = bundle.userId;
  const std::int64_t geraet = bundle.deviceId.value_or(1);
  if (const auto fehler = pruefeRelayName(relay, a.host)) lehneAb(403, *fehler);

  // The outstanding nonces of this device, newest first; the one that verifies is used up.
  const auto offenIt = _challenges.find({adresse, geraet});
  if (offenIt == _challenges.end()) lehneAb(403, Grund::challengeUnbekannt);
  auto& offen = offenIt->second;
  std::erase_if(offen, [&](const Challenge& c) {
    const bool alt = c.ablauf < jetzt();
    if (alt) --_challengeZahl;
    return alt;
  });
  if (offen.empty()) {
    _challenges.erase(offenIt);
    lehneAb(403, Grund::challengeUnbekannt);
  }
  const QByteArray kanonisch = bundle.canonicalBytes();
  std::optional<QByteArray> signiertMit;
  auto verwendet = offen.end();
  for (auto it = offen.rbegin(); it != offen.rend(); ++it) {
    const QByteArray kandidat = signiert::registrierung(relay, it->nonce, kanonisch);
    if (identitaet.verifySignature(kandidat, signatur)) {
      signiertMit = kandidat;
      verwendet = std::next(it).base();
      break;
    }
  }
  if (!signiertMit) lehneAb(403, Grund::signaturUngueltig);
  // Proven: now the address pays. A refused attempt keeps its nonce for a retry.
  if (!bremse("anmeldung").nimm(adresse, jetztMikros())) lehneAb(429, Grund::zuVieleAnfragen);
  offen.erase(verwendet);
  --_challengeZahl;
  if (offen.empty()) _challenges.erase(offenIt);

  std::optional<QByteArray> gelistet;
  if (!_o.listenAus) {
    if (!_speicher->hatListe(adresse)) lehneAb(403, Grund::keineGeraeteliste);
    gelistet = _speicher->gelisteterSchluessel(adresse, geraet);
    if (!gelistet) lehneAb(403, Grund::nichtGelistet);
    const QByteArray co = signiert::geraeteMitzeichnung(*signiertMit);
    if (!geraeteSignatur || !geraeteliste::signaturGilt(*gelistet, co, *geraeteSignatur)) {
      lehneAb(403, Grund::geraetesignaturUngueltig);
    }
    const QByteArray spkBytes = geraeteliste::spkNachricht(adresse, geraet, bundle.signedPrekeyId, bundle.signedPrekey);
    if (!spkGeraeteSig || !geraeteliste::signaturGilt(*gelistet, spkBytes, *spkGeraeteSig)) {
      lehneAb(403, Grund::vorschluesselSignaturUngueltig);
    }
  }
  if (!_speicher->registriert(adresse, geraet)) {
    SqliteAnweisung zahl(_speicher->db(), "SELECT COUNT(*) FROM geraete WHERE adresse = ?");
    zahl.binde(1, adresse);
    zahl.schritt();
    if (zahl.ganzzahl(0) >= _o.geraeteMax) lehneAb(507, Grund::zuVieleGeraete);
  }

  std::int64_t ecZahl = 0;
  std::int64_t kyberZahl = 0;
  _speicher->transaktion([&](SqliteVerbindung& db) {
    SqliteAnweisung alt(db,
                        "SELECT registrierung_id, ec_ausgegeben_bis, kyber_ausgegeben_bis FROM geraete "
                        "WHERE adresse = ? AND geraet = ?");
    alt.binde(1, adresse).binde(2, geraet);
    std::int64_t ecMarke = -1;
    std::int64_t kyberMarke = -1;
    if (!alt.schritt() || alt.ganzzahl(0) != bundle.registrationId) {
      // A new installation under this id: nothing of the old one is handed out any more.
      loescheGeraet(db, adresse, geraet);
      SqliteAnweisung neu(db,
                          "INSERT INTO geraete (adresse, geraet, registrierung_id, spk_id, spk, spk_sig, kyber_id, "
                          "kyber, kyber_sig, angemeldet_am) VALUES (?, ?, ?, 0, '', '', 0, '', '', ?)");
      neu.binde(1, adresse).binde(2, geraet).binde(3, bundle.registrationId).binde(4, jetzt()).fuehreAus();
    } else {
      ecMarke = alt.ganzzahl(1);
      kyberMarke = alt.ganzzahl(2);
    }
    SqliteAnweisung setze(db,
                          "UPDATE geraete SET spk_id = ?, spk = ?, spk_sig = ?, spk_geraete_sig = ?, kyber_id = ?, "
                          "kyber = ?, kyber_sig = ?, geraeteschluessel = COALESCE(?, geraeteschluessel) "
                          "WHERE adresse = ? AND geraet = ?");
    setze.binde(1, bundle.signedPrekeyId).binde(2, bundle.signedPrekey).binde(3, bundle.signedPrekeySig);
    if (spkGeraeteSig) {
      setze.binde(4, b64(*spkGeraeteSig));
    } else {
      setze.bindeNull(4);
    }
    setze.binde(5, bundle.kyberPrekeyId).binde(6, bundle.kyberPrekey).binde(7, bundle.kyberPrekeySig);
    if (gelistet) {
      setze.bindeBytes(8, *gelistet);
    } else {
      setze.bindeNull(8);
    }
    setze.binde(9, adresse).binde(10, geraet).fuehreAus();

    SqliteAnweisung ecAlt(db, "SELECT public_key FROM einmal_ec WHERE adresse = ? AND geraet = ? AND key_id = ?");
    SqliteAnweisung ecNeu(db, "INSERT INTO einmal_ec (adresse, geraet, key_id, public_key) VALUES (?, ?, ?, ?)");
    for (const auto& k : bundle.oneTimePrekeys) {
      if (k.keyId <= ecMarke) continue;  // handed out before: never again
      ecAlt.zuruecksetzen();
      ecAlt.binde(1, adresse).binde(2, geraet).binde(3, k.keyId);
      if (ecAlt.schritt()) {
        if (ecAlt.text(0) != k.publicKey) {
          lehneAb(400, Grund::schluesselnummerDoppelt,
                  QStringLiteral("bundle.one_time_prekeys ") + QString::number(k.keyId));
        }
        continue;
      }
      ecNeu.zuruecksetzen();
      ecNeu.binde(1, adresse).binde(2, geraet).binde(3, k.keyId).binde(4, k.publicKey).fuehreAus();
    }
    SqliteAnweisung kAlt(db, "SELECT public_key FROM einmal_kyber WHERE adresse = ? AND geraet = ? AND key_id = ?");
    SqliteAnweisung kNeu(
        db, "INSERT INTO einmal_kyber (adresse, geraet, key_id, public_key, signatur) VALUES (?, ?, ?, ?, ?)");
    for (const auto& k : bundle.oneTimeKyberPrekeys) {
      if (k.keyId <= kyberMarke) continue;
      kAlt.zuruecksetzen();
      kAlt.binde(1, adresse).binde(2, geraet).binde(3, k.keyId);
      if (kAlt.schritt()) {
        if (kAlt.text(0) != k.publicKey) {
          lehneAb(400, Grund::schluesselnummerDoppelt,
                  QStringLiteral("bundle.one_time_kyber_prekeys ") + QString::number(k.keyId));
        }
        continue;
      }
      kNeu.zuruecksetzen();
      kNeu.binde(1, adresse).binde(2, geraet).binde(3, k.keyId).binde(4, k.publicKey).binde(5, k.signature).fuehreAus();
    }
    // Keep the keys with the highest ids, as the client trims its own stock.
    SqliteAnweisung trimmeEc(db,
                             "DELETE FROM einmal_ec WHERE adresse = ?1 AND geraet = ?2 AND key_id NOT IN "
                             "(SELECT key_id FROM einmal_ec WHERE adresse = ?1 AND geraet = ?2 "
                             "ORDER BY key_id DESC LIMIT ?3)");
    trimmeEc.binde(1, adresse).binde(2, geraet).binde(3, std::int64_t{kEcVorrat}).fuehreAus();
    SqliteAnweisung trimmeKyber(db,
                                "DELETE FROM einmal_kyber WHERE adresse = ?1 AND geraet = ?2 AND key_id NOT IN "
                                "(SELECT key_id FROM einmal_kyber WHERE adresse = ?1 AND geraet = ?2 "
                                "ORDER BY key_id DESC LIMIT ?3)");
    trimmeKyber.binde(1, adresse).binde(2, geraet).binde(3, std::int64_t{kKyberVorrat}).fuehreAus();
    std::tie(ecZahl, kyberZahl) = Speicher::vorrat(db, adresse, geraet);
    if (ecZahl >= kEcKnapp && kyberZahl >= kKyberKnapp) {
      SqliteAnweisung voll(db, "UPDATE geraete SET vorrat_knapp = 0 WHERE adresse = ? AND geraet = ?");
      voll.binde(1, adresse).binde(2, geraet).fuehreAus();
    }
  });
  _log.schreibe(LogStufe::info, "buendel",
                QStringLiteral("registriert adresse=%1 geraet=%2 ec=%3 kyber=%4")
                    .arg(_log.adresse(adresse))
                    .arg(geraet)
                    .arg(ecZahl)
                    .arg(kyberZahl));
  Json antwort = Json::object();
  antwort["one_time_prekeys"] = ecZahl;
  antwort["one_time_kyber_prekeys"] = kyberZahl;
  return Antwort::ok(antwort);
}

Antwort Kern::buendel(const QString& adresse, const Anfrage& a) {
  // Fetches cost the fetching peer, never the address fetched, so nobody can keep a victim's
  // contacts from its bundle. Local peers outside test mode share one larger budget.
  if (const auto peer = peerSchluessel(a.gegenstelle)) {
    const char* name = *peer == QLatin1String("loopback") ? "buendel_lokal" : "buendel";
    if (!bremse(name).nimm(*peer, jetztMikros())) lehneAb(429, Grund::zuVieleAnfragen);
  }
  Json geraete = Json::array();
  std::vector<std::int64_t> knapp;
  _speicher->transaktion([&](SqliteVerbindung& db) {
    SqliteAnweisung st(db,
                       "SELECT geraet, registrierung_id, spk_id, spk, spk_sig, spk_geraete_sig, kyber_id, kyber, "
                       "kyber_sig, vorrat_knapp FROM geraete WHERE adresse = ? ORDER BY geraet");
    st.binde(1, adresse);
    SqliteAnweisung ec(db,
                       "SELECT key_id, public_key FROM einmal_ec WHERE adresse = ? AND geraet = ? "
                       "ORDER BY key_id LIMIT 1");
    SqliteAnweisung ky(db,
                       "SELECT key_id, public_key, signatur FROM einmal_kyber WHERE adresse = ? AND geraet = ? "
                       "ORDER BY key_id LIMIT 1");
    while (st.schritt()) {
      const std::int64_t geraet = st.ganzzahl(0);
      Json g = Json::object();
      g["device_id"] = geraet;
      g["registration_id"] = st.ganzzahl(1);
      g["signed_prekey_id"] = st.ganzzahl(2);
      g["signed_prekey"] = s(st.text(3));
      g["signed_prekey_sig"] = s(st.text(4));
      if (!st.istNull(5)) g["spk_geraete_sig"] = s(st.text(5));
      ec.zuruecksetzen();
      ec.binde(1, adresse).binde(2, geraet);
      if (ec.schritt()) {
        const std::int64_t id = ec.ganzzahl(0);
        g["one_time_prekey"] = Json{{"key_id", id}, {"public_key", s(ec.text(1))}};
        SqliteAnweisung weg(db, "DELETE FROM einmal_ec WHERE adresse = ? AND geraet = ? AND key_id = ?");
        weg.binde(1, adresse).binde(2, geraet).binde(3, id).fuehreAus();
        SqliteAnweisung marke(db, "UPDATE geraete SET ec_ausgegeben_bis = ? WHERE adresse = ? AND geraet = ?");
        marke.binde(1, id).binde(2, adresse).binde(3, geraet).fuehreAus();
      }
      ky.zuruecksetzen();
      ky.binde(1, adresse).binde(2, geraet);
      if (ky.schritt()) {
        const std::int64_t id = ky.ganzzahl(0);
        g["kyber_prekey_id"] = id;
        g["kyber_prekey"] = s(ky.text(1));
        g["kyber_prekey_sig"] = s(ky.text(2));
        SqliteAnweisung weg(db, "DELETE FROM einmal_kyber WHERE adresse = ? AND geraet = ? AND key_id = ?");
        weg.binde(1, adresse).binde(2, geraet).binde(3, id).fuehreAus();
        SqliteAnweisung marke(db, "UPDATE geraete SET kyber_ausgegeben_bis = ? WHERE adresse = ? AND geraet = ?");
        marke.binde(1, id).binde(2, adresse).binde(3, geraet).fuehreAus();
      } else {
        g["kyber_prekey_id"] = st.ganzzahl(6);
        g["kyber_prekey"] = s(st.text(7));
        g["kyber_prekey_sig"] = s(st.text(8));
      }
      if (st.ganzzahl(9) == 0) {
        const auto [ecZahl, kyberZahl] = Speicher::vorrat(db, adresse, geraet);
        if (ecZahl < kEcKnapp || kyberZahl < kKyberKnapp) {
          // 1: marked, notice pending; 2: marked and told.
          SqliteAnweisung mark(db, "UPDATE geraete SET vorrat_knapp = 1 WHERE adresse = ? AND geraet = ?");
          mark.binde(1, adresse).binde(2, geraet).fuehreAus();
          knapp.push_back(geraet);
        }
      }
      geraete.push_back(std::move(g));
    }
  });
  if (geraete.empty()) lehneAb(404, Grund::unbekannteAdresse);
  for (const std::int64_t g : knapp) vorratKnapp(adresse, g);

  Json antwort = Json::object();
  antwort["user_id"] = s(adresse);
  antwort["identity_key"] = s(b64(KeltoAddress::decode(adresse).left(32)));
  for (const auto& [k, v] : geraete.front().items()) antwort[k] = v;
  antwort["geraete"] = std::move(geraete);
  if (!_o.listenAus) {
    if (auto wire = _speicher->listenWire(adresse)) antwort["geraeteliste"] = std::move(*wire);
  }
  return Antwort::ok(antwort);
}

Antwort Kern::nurGeraete(const QString& adresse) {
  if (_o.listenAus) return Antwort::ok(Json::object());
  Json geraete = Json::array();
  SqliteAnweisung st(_speicher->db(), "SELECT geraet FROM geraete WHERE adresse = ? ORDER BY geraet");
  st.binde(1, adresse);
  while (st.schritt()) geraete.push_back(Json{{"device_id", st.ganzzahl(0)}});
  if (geraete.empty() && !_speicher->hatListe(adresse)) lehneAb(404, Grund::unbekannteAdresse);
  return Antwort::ok(Json{{"geraete", std::move(geraete)}});
}

// ---- device lists

Antwort Kern::holeListe(const QString& adresse) {
  if (_o.listenAus) lehneAb(404, Grund::listenAus);
  auto wire = _speicher->listenWire(adresse);
  if (!wire) lehneAb(404, Grund::keineGeraeteliste);
  return Antwort::ok(*wire);
}

Antwort Kern::setzeListe(const Anfrage& a) {
  if (_o.listenAus) lehneAb(405, Grund::listenAus);
  const Json body = pruefung::koerper(a, kListenKoerper);
  Leser(body).nurDiese({"liste", "sig_identitaet", "sig_geraet"});
  const QString adresse = adresseAus(body, "liste");
  std::optional<Geraeteliste> gespeichert;
  if (!adresse.isEmpty()) gespeichert = gespeicherteListe(_speicher->db(), adresse);
  Geraeteliste neu = [&] {
    try {
      return Geraeteliste::pruefe(body, adresse, gespeichert ? &*gespeichert : nullptr);
    } catch (const GeraetelisteUngueltig& e) {
      lehneAb(400, Grund::listeUngueltig, e.message());
    }
  }();
  if (!bremse("listen").nimm(adresse, jetztMikros())) lehneAb(429, Grund::zuVieleAnfragen);
  if (gespeichert && neu.epoche() <= gespeichert->epoche()) {
    if (neu.listenText() == gespeichert->listenText()) return Antwort::ok(Json{{"epoche", neu.epoche()}});
    lehneAb(409, Grund::epocheVergeben);
  }

  // Devices that the new list drops or re-keys lose their registration now, their line and
  // queue after the grace period.
  std::vector<std::int64_t> fallen;
  _speicher->transaktion([&](SqliteVerbindung& db) {
    SqliteAnweisung setze(db,
                          "INSERT INTO listen (adresse, epoche, liste, sig_identitaet, sig_geraet, gespeichert_am) "
                          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (adresse) DO UPDATE SET epoche = excluded.epoche, "
                          "liste = excluded.liste, sig_identitaet = excluded.sig_identitaet, "
                          "sig_geraet = excluded.sig_geraet, gespeichert_am = excluded.gespeichert_am");
    setze.binde(1, adresse)
        .binde(2, neu.epoche())
        .binde(3, neu.listenText())
        .binde(4, b64(neu.sigIdentitaet()))
        .binde(5, b64(neu.sigGeraet()))
        .binde(6, jetzt())
        .fuehreAus();
    SqliteAnweisung leere(db, "DELETE FROM listen_eintraege WHERE adresse = ?");
    leere.binde(1, adresse).fuehreAus();
    SqliteAnweisung eintrag(db, "INSERT INTO listen_eintraege (adresse, geraet, schluessel) VALUES (?, ?, ?)");
    for (const GeraeteEintrag& e : neu.eintraege()) {
      eintrag.zuruecksetzen();
      eintrag.binde(1, adresse).binde(2, std::int64_t{e.id}).bindeBytes(3, e.key).fuehreAus();
    }
    SqliteAnweisung reg(db, "SELECT geraet, geraeteschluessel FROM geraete WHERE adresse = ?");
    reg.binde(1, adresse);
    while (reg.schritt()) {
      const std::int64_t g = reg.ganzzahl(0);
      const auto neuerSchluessel = neu.schluesselVon(static_cast<int>(g));
      const bool ohneSchluessel = reg.istNull(1);
      if (!neuerSchluessel || (!ohneSchluessel && !constantTimeEquals(*neuerSchluessel, reg.bytes(1)))) {
        fallen.push_back(g);
      }
    }
    for (const std::int64_t g : fallen) loescheGeraet(db, adresse, g);
    SqliteAnweisung beitritte(db, "SELECT schluessel, geraet FROM beitritte WHERE adresse = ?");
    beitritte.binde(1, adresse);
    std::vector<QByteArray> erledigt;
    while (beitritte.schritt()) {
      const QByteArray k = beitritte.bytes(0);
      bool gelistet = neu.schluesselVon(static_cast<int>(beitritte.ganzzahl(1))).has_value();
      for (const auto& e : neu.eintraege()) gelistet = gelistet || e.key == k;
      if (gelistet) erledigt.push_back(k);
    }
    SqliteAnweisung weg(db, "DELETE FROM beitritte WHERE adresse = ? AND schluessel = ?");
    for (const QByteArray& k : erledigt) {
      weg.zuruecksetzen();
      weg.binde(1, adresse).bindeBytes(2, k).fuehreAus();
    }
  });
  _log.schreibe(LogStufe::info, "listen",
                QStringLiteral("liste adresse=%1 epoche=%2").arg(_log.adresse(adresse)).arg(neu.epoche()));

  const std::int64_t epoche = neu.epoche();
  for (const std::int64_t g : fallen) {
    _schonfrist[{adresse, g}] = epoche;
    plane(kSchonfrist, [this, adresse, g, epoche] { nachSchonfrist(adresse, g, epoche); });
  }
  for (const auto& [p, l] : _leitungen) {
    if (!l->angemeldet || l->adresse != adresse || inSchonfrist(adresse, l->geraet)) continue;
    sende(l.get(), Json{{"type", "geraeteliste"}, {"epoche", epoche}});
  }
  return Antwort::ok(Json{{"epoche", epoche}});
}

void Kern::loescheGeraet(SqliteVerbindung& db, const QString& adresse, std::int64_t geraet) {
  for (const char* sql : {"DELETE FROM geraete WHERE adresse = ? AND geraet = ?",
                          "DELETE FROM einmal_ec WHERE adresse = ? AND geraet = ?",
                          "DELETE FROM einmal_kyber WHERE adresse = ? AND geraet = ?"}) {
    SqliteAnweisung d(db, sql);
    d.binde(1, adresse).binde(2, geraet).fuehreAus();
  }
}

void Kern::nachSchonfrist(const QString& adresse, std::int64_t geraet, std::int64_t epoche) {
  const auto it = _schonfrist.find({adresse, geraet});
  if (it == _schonfrist.end() || it->second != epoche) return;
  _schonfrist.erase(it);
  if (_speicher->registriert(adresse, geraet)) return;  // a new installation registered under this id meanwhile
  if (Leitung* l = angemeldet(adresse, geraet)) {
    sende(l, Json{{"type", "abgemeldet"}, {"epoche", epoche}});
    schliesse(l, 4410, QStringLiteral("nicht in der Geraeteliste"));
  }
  schreibeStapel();
  _speicher->transaktion([&](SqliteVerbindung& db) {
    SqliteAnweisung d(db, "DELETE FROM warteschlange WHERE adresse = ? AND geraet = ?");
    d.binde(1, adresse).binde(2, geraet).fuehreAus();
  });
  _schlangen.erase({adresse, geraet});
}

Antwort Kern::holeBeitritte(const QString& adresse) {
  if (_o.listenAus) lehneAb(404, Grund::listenAus);
  Json beitritte = Json::array();
  SqliteAnweisung st(_speicher->db(),
                     "SELECT wire FROM beitritte WHERE adresse = ? AND ablauf > ? ORDER BY eingang, rowid");
  st.binde(1, adresse).binde(2, jetzt());
  while (st.schritt()) beitritte.push_back(json::parse(st.text(0).toUtf8()));
  return Antwort::ok(Json{{"beitritte", std::move(beitritte)}});
}

Antwort Kern::beitritt(const Anfrage& a) {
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
  if (!_speicher->hatListe(adresse)) lehneAb(404, Grund::keineGeraeteliste);
  if (_speicher->gelisteterSchluessel(adresse, anfrage.geraetId())) lehneAb(409, Grund::geraetenummerVergeben);
  SqliteAnweisung gelistet(_speicher->db(), "SELECT 1 FROM listen_eintraege WHERE adresse = ? AND schluessel = ?");
  gelistet.binde(1, adresse).bindeBytes(2, anfrage.geraeteSchluessel());
  if (gelistet.schritt()) lehneAb(409, Grund::schonGelistet);
  if (!bremse("beitritte").nimm(adresse, jetztMikros())) lehneAb(429, Grund::zuVieleAnfragen);

  _speicher->transaktion([&](SqliteVerbindung& db) {
    SqliteAnweisung setze(db,
                          "INSERT OR REPLACE INTO beitritte (adresse, schluessel, geraet, wire, eingang, ablauf) "
                          "VALUES (?, ?, ?, ?, ?, ?)");
    setze.binde(1, adresse)
        .bindeBytes(2, anfrage.geraeteSchluessel())
        .binde(3, std::int64_t{anfrage.geraetId()})
        .binde(4, QString::fromUtf8(json::compact(anfrage.alsJson())))
        .binde(5, jetztMikros())
        .binde(6, jetzt() + kBeitrittFrist)
        .fuehreAus();
    // At most eight wait; the oldest give way.
    SqliteAnweisung kappe(db,
                          "DELETE FROM beitritte WHERE adresse = ?1 AND rowid NOT IN (SELECT rowid FROM beitritte "
                          "WHERE adresse = ?1 ORDER BY eingang DESC, rowid DESC LIMIT ?2)");
    kappe.binde(1, adresse).binde(2, kBeitritteJeAdresse).fuehreAus();
  });
  _log.schreibe(LogStufe::info, "listen",
                QStringLiteral("beitritt adresse=%1 geraet=%2").arg(_log.adresse(adresse)).arg(anfrage.geraetId()));
  anAlle(adresse, Json{{"type", "beitritt"}});
  return Antwort::ok(Json::object());
}

// ---- periodic work

void Kern::fegeRegelmaessig() {
  fege();
  // Not from inside the callback of a fired handle: posted to the event loop.
  QMetaObject::invokeMethod(
      this, [this] { _geplant.remove_if([](const auto& g) { return g->fertig; }); }, Qt::QueuedConnection);
  plane(kFegeTakt, [this] { fegeRegelmaessig(); });
}

void Kern::fege() {
  const std::int64_t t = jetzt();
  for (auto it = _challenges.begin(); it != _challenges.end();) {
    std::erase_if(it->second, [&](const Challenge& c) {
      const bool alt = c.ablauf < t;
      if (alt) --_challengeZahl;
      return alt;
    });
    it = it->second.empty() ? _challenges.erase(it) : std::next(it);
  }
  schreibeStapel();
  bool schlangenGekuerzt = false;
  try {
    _speicher->transaktion([&](SqliteVerbindung& db) {
      SqliteAnweisung b(db, "DELETE FROM beitritte WHERE ablauf <= ?");
      b.binde(1, t).fuehreAus();
      SqliteAnweisung w(db, "DELETE FROM warteschlange WHERE ts <= ?");
      w.binde(1, t - _o.warteschlangeFrist).fuehreAus();
      schlangenGekuerzt = db.geaendert() > 0;
    });
  } catch (const std::exception& e) {
    // Nothing changed; the next sweep tries again.
    _log.schreibe(LogStufe::fehler, "speicher", QStringLiteral("Fegen fehlgeschlagen: ") + QString::fromUtf8(e.what()));
    return;
  }
  if (schlangenGekuerzt) _schlangen.clear();  // counts are read again
  _lager->fege();
  const std::int64_t us = jetztMikros();
  for (auto& [n, b] : _bremsen) b.raeume(us);
  _tagesmenge.raeume(t);
  while (!_anstoesse.empty() && _anstoesse.front().value("zeit", std::int64_t{0}) <= t - kAnstossAufbewahrung) {
    _anstoesse.pop_front();
  }
  std::erase_if(_letzterAnstoss, [&](const auto& e) { return e.second <= t - kAnstossAbstand; });
}

}  // namespace kelto::relay
