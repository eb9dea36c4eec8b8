// Registrations, their challenges and the pre-key bundles handed out.
#include "registrierung.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "core/crypto/kelto_address.h"
#include "core/wire/geraeteliste.h"
#include "core/wire/prekey_bundle.h"
#include "kern.h"
#include "pruefung.h"
#include "signal/curve.h"
#include "signal/mlkem.h"
#include "signiert.h"
#include "speicher.h"
#include "zeit.h"

#include <algorithm>
#include <set>

namespace kelto::relay {

using json::Json;
using pruefung::Leser;
using namespace grenzen;

namespace {

QString b64(QByteArrayView b) { return codec::base64Encode(b); }
std::string stdText(const QString& t) { return t.toStdString(); }

// A serialised EC public key of the bundle, read through the Signal layer.
QByteArray ecSchluessel(const Leser& leser, const char* name) {
  const QByteArray k = leser.bytes(name, kEcSchluesselBytes, Grund::schluesselUngueltig);
  try {
    signalproto::PublicKey::deserialize(k);
  } catch (const std::exception&) {
    lehneAb(400, Grund::schluesselUngueltig, leser.name(name));
  }
  return k;
}

// A serialised Kyber public key, checked by the Signal layer reading it, never by a length.
QByteArray kyberSchluessel(const Leser& leser, const char* name) {
  const auto k = pruefung::base64(leser.wert(name));
  if (!k) lehneAb(400, Grund::schluesselUngueltig, leser.name(name));
  try {
    signalproto::kem::PublicKey::deserialize(*k);
  } catch (const std::exception&) {
    lehneAb(400, Grund::schluesselUngueltig, leser.name(name));
  }
  return *k;
}

// A signature field: 64 bytes in base64. Whether it verifies is found out later.
QByteArray signaturFeld(const Leser& leser, const char* name) {
  const auto sig = pruefung::base64(leser.wert(name));
  if (!sig || sig->size() != kSignaturBytes) lehneAb(400, Grund::signaturFeldUngueltig, leser.name(name));
  return *sig;
}

// The size of an array of one-time keys, before any of it is read.
void liesGroesse(const Leser& bundle, const char* name, std::size_t hoechstens) {
  const Json& liste = bundle.wert(name);
  if (!liste.is_array() || liste.size() > hoechstens) lehneAb(400, Grund::falscherTyp, bundle.name(name));
}

// Up to `hoechstens` more entries of an array of one-time keys in the bundle, from `gelesen` on,
// each an object read by `lies`, which returns its key id; ids are unique, also against those
// already in `ids`.
template <typename Lies>
void liesEinmal(const Leser& bundle, const char* name, std::size_t& gelesen, std::size_t hoechstens,
                std::set<std::int64_t>& ids, Lies&& lies) {
  const Json& liste = bundle.wert(name);
  const QString feld = bundle.name(name);
  const std::size_t bis = gelesen + std::min(hoechstens, liste.size() - gelesen);
  for (; gelesen < bis; ++gelesen) {
    const QString pfad = feld + QStringLiteral("[%1].").arg(gelesen);
    if (!liste[gelesen].is_object()) lehneAb(400, Grund::falscherTyp, pfad.chopped(1));
    const std::int64_t id = lies(Leser(liste[gelesen], pfad));
    if (!ids.insert(id).second)
      lehneAb(400, Grund::schluesselnummerDoppelt, feld + QLatin1Char(' ') + QString::number(id));
  }
}

constexpr Speicher::Schwellen kSchwellen{
    .ecVorrat = kEcVorrat, .kyberVorrat = kKyberVorrat, .ecKnapp = kEcKnapp, .kyberKnapp = kKyberKnapp};

}  // namespace

Registrierung::Registrierung(const Optionen& o, Speicher& speicher, Bremsen& bremsen, Log& log, const Serverzeit& zeit,
                             std::function<void(const QString&, std::int64_t)> vorratKnapp)
    : _o(o),
      _speicher(speicher),
      _bremsen(bremsen),
      _log(log),
      _zeit(zeit),
      _vorratKnapp(std::move(vorratKnapp)),
      _neueJePeer(o.geraeteJeTag, kTagesFenster) {
  _arbeiter.setMaxThreadCount(kPruefFaeden);
}

Registrierung::~Registrierung() {
  // A registration on the worker stops at its next part; what it queued on `_schritte` goes
  // with it.
  _aufgeben.store(true);
  _arbeiter.clear();
  _arbeiter.waitForDone();
}

void Registrierung::fege() {
  _neueJePeer.raeume(_zeit.jetzt());
  for (auto it = _challenges.begin(); it != _challenges.end();) {
    verwirfAbgelaufene(it->second);
    it = it->second.empty() ? _challenges.erase(it) : std::next(it);
  }
}

void Registrierung::vergiss() {
  _neueJePeer.leere();
  _challenges.clear();
  _challengeZahl = 0;
  _jePeer.clear();
}

Antwort Registrierung::challenge(const Anfrage& a) {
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
  const auto peer = _bremsen.peer(a.gegenstelle);
  if (peer && !_bremsen["anmeldung"].nimm(QStringLiteral("c:") + *peer, _zeit.jetztMikros())) {
    lehneAb(429, Grund::zuVieleAnfragen);
  }
  const QString slot = peer.value_or(QString());
  if (_challengeZahl >= _o.challengesMax) lehneAb(429, Grund::zuVieleAnfragen);
  auto& liste = _challenges[{adresse, geraet}];
  verwirfAbgelaufene(liste);
  const auto vomPeer = std::count_if(liste.begin(), liste.end(), [&](const Challenge& c) { return c.peer == slot; });
  const auto peerGesamt = _jePeer.find(slot);
  // Spared loopback peers in test mode share one slot; the total in all bounds them.
  const bool peerVoll = !slot.isEmpty() && peerGesamt != _jePeer.end() && peerGesamt->second >= kChallengesJePeerGesamt;
  if (static_cast<std::size_t>(vomPeer) >= kChallengesJePeer || peerVoll) {
    if (liste.empty()) _challenges.erase({adresse, geraet});
    lehneAb(429, Grund::zuVieleAnfragen);
  }
  const QByteArray nonce = randomBytes(kNonceBytes);
  liste.push_back({nonce, _zeit.jetzt() + kChallengeFrist, slot});
  ++_challengeZahl;
  ++_jePeer[slot];
  Json antwort = Json::object();
  antwort["nonce"] = stdText(b64(nonce));
  if (auto namen = namenJson(_o)) antwort["relay"] = std::move(*namen);
  return Antwort::ok(antwort);
}

template <typename F>
auto Registrierung::zaehlend(const std::optional<QString>& peer, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Ablehnung& e) {
    if (peer && e.status != 429) _bremsen["fehlversuche"].nimm(*peer, _zeit.jetztMikros());
    throw;
  }
}

Registrierung::Vorgang Registrierung::beginne(const Anfrage& a) {
  // Failed attempts cost the peer that made them; a peer out of attempts is refused before any
  // work. So does every attempt, whatever its outcome: a registration refused for its address's
  // budget keeps its nonce, and would otherwise be free to send again. The address's own budget
  // is spent only once its signature verified.
  Vorgang v;
  v.peer = _bremsen.peer(a.gegenstelle);
  if (v.peer && !_bremsen["fehlversuche"].hat(*v.peer, _zeit.jetztMikros())) lehneAb(429, Grund::zuVieleAnfragen);
  if (v.peer && !_bremsen["anmeldung"].nimm(QStringLiteral("r:") + *v.peer, _zeit.jetztMikros())) {
    lehneAb(429, Grund::zuVieleAnfragen);
  }
  v.host = a.host;
  zaehlend(v.peer, [&] { pruefung::pruefeKoerper(a, kRegistrierungKoerper); });
  // The key lists, the bulk of a large request, are parsed a few keys at a time.
  v.leser = std::make_unique<json::Stueckleser>(
      a.body,
      std::vector<std::vector<std::string>>{{"bundle", "one_time_prekeys"}, {"bundle", "one_time_kyber_prekeys"}});
  return v;
}

bool Registrierung::arbeite(Vorgang& v) {
  // What the worker refused the request for.
  if (v.fehler) std::rethrow_exception(std::exchange(v.fehler, nullptr));
  if (v.phase < Phase::vorab) {
    arbeiteAllein(v, nullptr);
    return false;
  }
  if (v.phase == Phase::vorab) {
    if (pruefeVorab(v)) v.phase = Phase::abschluss;
    return false;
  }
  return true;
}

void Registrierung::arbeiteAllein(Vorgang& v, const std::atomic<bool>* aufgeben) {
  switch (v.phase) {
    case Phase::json:
      if (!v.leser->weiter(kJsonJeSchritt)) return;
      v.body = pruefung::koerper(*v.leser);
      v.leser.reset();
      liesKopf(v);
      v.phase = Phase::ecSchluessel;
      return;
    case Phase::ecSchluessel:
      liesEinmalEc(v, kEcSchluesselJeSchritt);
      return;
    case Phase::kyberSchluessel:
      liesEinmalKyber(v, kKyberSchluesselJeSchritt);
      return;
    case Phase::signaturen:
      for (const Offen& o : v.g.offen) {
        if (aufgeben && aufgeben->load()) return;
        if (!v.g.identitaet->verify(o.ueber, o.signatur)) lehneAb(400, Grund::signaturFeldUngueltig, o.feld);
      }
      v.phase = Phase::hash;
      return;
    case Phase::hash: {
      // The canonical bytes written and hashed a part at a time.
      if (!v.kanonisch) {
        v.kanonisch = std::make_unique<KanonischeTeile>(v.g.bundle);
        v.hasher = std::make_unique<crypto::Sha256Hasher>();
      }
      QByteArray teil;
      const bool alles = v.kanonisch->schreibe(teil, kHashJeSchritt);
      v.hasher->add(teil);
      if (!alles) return;
      v.hash = v.hasher->finish();
      v.hasher.reset();
      v.kanonisch.reset();
      v.phase = Phase::vorab;
      return;
    }
    case Phase::vorab:
    case Phase::abschluss:
      return;
  }
}

void Registrierung::gibAb(std::uint64_t nummer, Vorgang& v) {
  // The registration stays where it is in `_vorgaenge`; the loop's thread leaves it alone (it is
  // in no turn) until the worker posts its number back, and a core that goes waits for the worker
  // before `_schritte`, and with it what was posted, goes.
  _arbeiter.start([this, vorgang = &v, nummer] {
    try {
      while (vorgang->phase < Phase::vorab && !_aufgeben.load()) arbeiteAllein(*vorgang, &_aufgeben);
    } catch (...) {
      vorgang->fehler = std::current_exception();
    }
    if (_aufgeben.load()) return;
    QMetaObject::invokeMethod(
        &_schritte,
        [this, nummer] {
          if (!_vorgaenge.contains(nummer)) return;
          _reihe.push_back(nummer);
          plane();
        },
        Qt::QueuedConnection);
  });
}

Antwort Registrierung::registriere(const Anfrage& a) {
  Vorgang v = beginne(a);
  return zaehlend(v.peer, [&] {
    while (!arbeite(v)) {
    }
    return schliesseAb(v);
  });
}

void Registrierung::registriere(const Anfrage& a, Fertig fertig) {
  // Registrations waiting for the worker and their turns hold their bodies and what is read of
  // them: bounded in all, and each peer to its share, so that one peer's cannot fill the bound.
  const std::int64_t kosten = std::max<qsizetype>(a.body.size(), 1) * kRegistrierungAufwand;
  const auto peer = _bremsen.peer(a.gegenstelle);
  const std::int64_t vomPeer = peer ? _unterwegsJePeer[*peer] : 0;
  if (peer && vomPeer == 0) _unterwegsJePeer.erase(*peer);
  if (_unterwegs + kosten > _o.registrierungenBytes ||
      (peer && vomPeer + kosten > _o.registrierungenBytes / kRegistrierungenAnteil)) {
    lehneAb(429, Grund::zuVieleAnfragen);
  }
  Vorgang v = beginne(a);
  v.fertig = std::move(fertig);
  v.kosten = kosten;
  _unterwegs += kosten;
  if (v.peer) _unterwegsJePeer[*v.peer] += kosten;
  const std::uint64_t nummer = ++_vorgangNummer;
  gibAb(nummer, _vorgaenge.emplace(nummer, std::move(v)).first->second);
}

void Registrierung::plane() {
  if (_geplant || _reihe.empty()) return;
  _geplant = true;
  // On a later turn, after what else waits.
  QMetaObject::invokeMethod(
      &_schritte,
      [this] {
        _geplant = false;
        schritt();
      },
      Qt::QueuedConnection);
}

void Registrierung::schritt() {
  const std::uint64_t nummer = _reihe.front();
  _reihe.pop_front();
  const auto it = _vorgaenge.find(nummer);
  Vorgang& v = it->second;
  bool spaeter = false;
  std::optional<Grund> grund;
  Antwort antwort = sicher(
      [&] {
        spaeter = !zaehlend(v.peer, [&] { return arbeite(v); });
        return spaeter ? Antwort() : zaehlend(v.peer, [&] { return schliesseAb(v); });
      },
      grund, _log);
  if (spaeter) {
    _reihe.push_back(nummer);
  } else {
    const Fertig fertig = std::move(v.fertig);
    gibFrei(v);
    _vorgaenge.erase(it);
    fertig(std::move(antwort), grund);
  }
  plane();
}

void Registrierung::gibFrei(const Vorgang& v) {
  _unterwegs -= v.kosten;
  if (!v.peer) return;
  const auto it = _unterwegsJePeer.find(*v.peer);
  if (it != _unterwegsJePeer.end() && (it->second -= v.kosten) <= 0) _unterwegsJePeer.erase(it);
}

Antwort Registrierung::schliesseAb(const Vorgang& v) {
  const Gelesen& g = v.g;
  const QString& adresse = g.bundle.userId;
  const std::int64_t geraet = g.bundle.deviceId.value_or(1);
  if (const auto fehler = pruefeRelayName(_o, g.relay, v.host)) lehneAb(403, *fehler);
  const QByteArray signiert = loeseChallenge(v, adresse, geraet, v.peer.value_or(QString()));
  const std::optional<QByteArray> gelistet = pruefeGelistet(v, adresse, geraet, signiert);
  if (!_speicher.registriert(adresse, geraet)) {
    if (_speicher.geraeteZahl(adresse) >= _o.geraeteMax) lehneAb(507, Grund::zuVieleGeraete);
    // Each new device stays until it expires unused: a peer's new ones a day are bounded.
    if (v.peer && !_neueJePeer.nimm(*v.peer, 1, _zeit.jetzt())) lehneAb(429, Grund::zuVieleAnfragen);
  }

  const auto ergebnis =
      _speicher.registriere({.adresse = adresse,
                             .geraet = geraet,
                             .bundle = g.bundle,
                             .spkGeraeteSig = g.spkGeraeteSig ? std::optional(b64(*g.spkGeraeteSig)) : std::nullopt,
                             .geraeteschluessel = gelistet,
                             .jetzt = _zeit.jetzt()},
                            kSchwellen);
  if (const auto* doppelt = std::get_if<Speicher::SchluesselDoppelt>(&ergebnis)) {
    lehneAb(400, Grund::schluesselnummerDoppelt,
            QLatin1String(doppelt->kyber ? "bundle.one_time_kyber_prekeys " : "bundle.one_time_prekeys ") +
                QString::number(doppelt->keyId));
  }
  const auto [ecZahl, kyberZahl] = std::get<Speicher::Vorrat>(ergebnis);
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

void Registrierung::liesKopf(Vorgang& v) {
  const Leser oben(v.body);
  oben.nurDiese({"bundle", "signature", "relay", "geraete_signatur", "spk_geraete_sig"});
  const Json& bundleWert = oben.wert("bundle");
  if (!bundleWert.is_object()) lehneAb(400, Grund::falscherTyp, QStringLiteral("bundle"));
  Gelesen& g = v.g;
  g.signatur = oben.bytes("signature", kSignaturBytes, Grund::signaturFeldUngueltig);
  if (oben.hat("relay")) g.relay = oben.text("relay");
  if (oben.hat("geraete_signatur")) {
    g.geraeteSignatur = oben.bytes("geraete_signatur", kSignaturBytes, Grund::signaturFeldUngueltig);
  }
  if (oben.hat("spk_geraete_sig")) {
    g.spkGeraeteSig = oben.bytes("spk_geraete_sig", kSignaturBytes, Grund::signaturFeldUngueltig);
  }

  const Leser b(bundleWert, QStringLiteral("bundle."));
  b.nurDiese({"device_id", "user_id", "identity_key", "registration_id", "signed_prekey_id", "signed_prekey",
              "signed_prekey_sig", "one_time_prekeys", "kyber_prekey_id", "kyber_prekey", "kyber_prekey_sig",
              "one_time_kyber_prekeys"});
  // The lists are sized before any key in them is read.
  liesGroesse(b, "one_time_prekeys", kEinmalEcMax);
  liesGroesse(b, "one_time_kyber_prekeys", kEinmalKyberMax);
  RelayPreKeyBundle& bundle = g.bundle;
  if (b.hat("device_id")) bundle.deviceId = b.zahl("device_id", 1, kGeraetMax);
  bundle.userId = b.adresse("user_id");
  const QByteArray identitaetRoh = b.bytes("identity_key", kSchluesselBytes, Grund::schluesselUngueltig);
  bundle.identityKey = b.text("identity_key");
  if (identitaetRoh != KeltoAddress::decode(bundle.userId).left(kSchluesselBytes)) {
    lehneAb(400, Grund::identitaetPasstNicht);
  }
  g.identitaet.emplace(signalproto::PublicKey::fromRaw(identitaetRoh));
  bundle.registrationId = b.zahl("registration_id", 1, kRegistrierungIdMax);
  bundle.signedPrekeyId = b.zahl("signed_prekey_id", 0, kMax32);
  const QByteArray spk = ecSchluessel(b, "signed_prekey");
  bundle.signedPrekey = b.text("signed_prekey");
  g.offen.push_back({spk, signaturFeld(b, "signed_prekey_sig"), b.name("signed_prekey_sig")});
  bundle.signedPrekeySig = b.text("signed_prekey_sig");
  bundle.oneTimePrekeys.reserve(b.wert("one_time_prekeys").size());
  bundle.oneTimeKyberPrekeys.reserve(b.wert("one_time_kyber_prekeys").size());
}

void Registrierung::liesEinmalEc(Vorgang& v, std::size_t hoechstens) {
  const Leser b(v.body.at("bundle"), QStringLiteral("bundle."));
  RelayPreKeyBundle& bundle = v.g.bundle;
  liesEinmal(b, "one_time_prekeys", v.gelesen, hoechstens, v.ids, [&](const Leser& k) {
    k.nurDiese({"key_id", "public_key"});
    RelayOneTimePreKey otk;
    otk.keyId = k.zahl("key_id", 0, kMax32);
    ecSchluessel(k, "public_key");
    otk.publicKey = k.text("public_key");
    bundle.oneTimePrekeys.push_back(otk);
    return otk.keyId;
  });
  if (v.gelesen < b.wert("one_time_prekeys").size()) return;
  liesLetzteRettung(v);
  v.phase = Phase::kyberSchluessel;
}

void Registrierung::liesLetzteRettung(Vorgang& v) {
  const Leser b(v.body.at("bundle"), QStringLiteral("bundle."));
  RelayPreKeyBundle& bundle = v.g.bundle;
  bundle.kyberPrekeyId = b.zahl("kyber_prekey_id", 0, kMax32);
  const QByteArray kyber = kyberSchluessel(b, "kyber_prekey");
  bundle.kyberPrekey = b.text("kyber_prekey");
  v.g.offen.push_back({kyber, signaturFeld(b, "kyber_prekey_sig"), b.name("kyber_prekey_sig")});
  bundle.kyberPrekeySig = b.text("kyber_prekey_sig");
  // One id space with the one-time Kyber keys.
  v.gelesen = 0;
  v.ids = {bundle.kyberPrekeyId};
}

void Registrierung::liesEinmalKyber(Vorgang& v, std::size_t hoechstens) {
  const Leser b(v.body.at("bundle"), QStringLiteral("bundle."));
  RelayPreKeyBundle& bundle = v.g.bundle;
  liesEinmal(b, "one_time_kyber_prekeys", v.gelesen, hoechstens, v.ids, [&](const Leser& k) {
    k.nurDiese({"key_id", "public_key", "signature"});
    RelayKyberPreKey kk;
    kk.keyId = k.zahl("key_id", 0, kMax32);
    const QByteArray pk = kyberSchluessel(k, "public_key");
    kk.publicKey = k.text("public_key");
    v.g.offen.push_back({pk, signaturFeld(k, "signature"), k.name("signature")});
    kk.signature = k.text("signature");
    bundle.oneTimeKyberPrekeys.push_back(kk);
    return kk.keyId;
  });
  if (v.gelesen < b.wert("one_time_kyber_prekeys").size()) return;
  // The request's bytes are all read.
  v.body = Json();
  v.ids.clear();
  v.phase = Phase::signaturen;
}

const Registrierung::Vorab* Registrierung::vorab(const Vorgang& v, const QByteArray& schluessel,
                                                 const QByteArray& ueber, const QByteArray& signatur) {
  for (const Vorab& x : v.vorab) {
    if (x.schluessel == schluessel && x.ueber == ueber && x.signatur == signatur) return &x;
  }
  return nullptr;
}

bool Registrierung::gilt(const Vorgang& v, const QByteArray& schluessel, const QByteArray& ueber,
                         const QByteArray& signatur) {
  if (const Vorab* x = vorab(v, schluessel, ueber, signatur)) return x->gilt;
  return schluessel.isEmpty() ? v.g.identitaet->verify(ueber, signatur)
                              : geraeteliste::signaturGilt(schluessel, ueber, signatur);
}

bool Registrierung::pruefeVorab(Vorgang& v) {
  // What schliesseAb would verify now, one signature a turn; schliesseAb then finds them here,
  // while what it reads of the stored state is read on its own turn. A relay name it refuses
  // needs none.
  const Gelesen& g = v.g;
  if (pruefeRelayName(_o, g.relay, v.host)) return true;
  const QString& adresse = g.bundle.userId;
  const std::int64_t geraet = g.bundle.deviceId.value_or(1);
  // Whether a signature verifies, once verified; nothing when it was verified on this turn.
  const auto einmal = [&](const QByteArray& schluessel, const QByteArray& ueber,
                          const QByteArray& signatur) -> std::optional<bool> {
    if (const Vorab* x = vorab(v, schluessel, ueber, signatur)) return x->gilt;
    v.vorab.push_back({schluessel, ueber, signatur, gilt(v, schluessel, ueber, signatur)});
    return std::nullopt;
  };
  const auto offenIt = _challenges.find({adresse, geraet});
  if (offenIt == _challenges.end()) return true;
  std::optional<QByteArray> signiert;
  for (const std::size_t i : kandidaten(offenIt->second, v.peer.value_or(QString()))) {
    QByteArray kandidat = signiert::registrierungMitHash(g.relay, offenIt->second[i].nonce, v.hash);
    const auto ok = einmal({}, kandidat, g.signatur);
    if (!ok) return false;
    if (*ok) {
      signiert = std::move(kandidat);
      break;
    }
  }
  if (!signiert || _o.listenAus || !g.geraeteSignatur) return true;
  const std::optional<QByteArray> gelistet = _speicher.gelisteterSchluessel(adresse, geraet);
  if (!gelistet) return true;
  const auto co = einmal(*gelistet, signiert::geraeteMitzeichnung(*signiert), *g.geraeteSignatur);
  if (!co) return false;
  if (!*co || !g.spkGeraeteSig) return true;
  return einmal(*gelistet, geraeteliste::spkNachricht(adresse, geraet, g.bundle.signedPrekeyId, g.bundle.signedPrekey),
                *g.spkGeraeteSig)
      .has_value();
}

std::vector<std::size_t> Registrierung::kandidaten(const std::deque<Challenge>& offen, const QString& slot) const {
  const std::int64_t t = _zeit.jetzt();
  std::vector<std::size_t> reihe;
  std::size_t fremde = 0;
  for (const bool eigene : {true, false}) {
    for (std::size_t i = offen.size(); i-- > 0;) {
      const Challenge& c = offen[i];
      if ((c.peer == slot) != eigene || c.ablauf < t) continue;
      if (!eigene && ++fremde > kChallengesGeprueft) break;
      reihe.push_back(i);
    }
  }
  return reihe;
}

QByteArray Registrierung::loeseChallenge(const Vorgang& v, const QString& adresse, std::int64_t geraet,
                                         const QString& slot) {
  const Gelesen& g = v.g;
  // The outstanding nonces of this device, the asking peer's first, each newest first; the one
  // that verifies is used up.
  const auto offenIt = _challenges.find({adresse, geraet});
  if (offenIt == _challenges.end()) lehneAb(403, Grund::challengeUnbekannt);
  auto& offen = offenIt->second;
  verwirfAbgelaufene(offen);
  if (offen.empty()) {
    _challenges.erase(offenIt);
    lehneAb(403, Grund::challengeUnbekannt);
  }
  std::optional<QByteArray> signiertMit;
  std::optional<std::size_t> verwendet;
  for (const std::size_t i : kandidaten(offen, slot)) {
    const QByteArray kandidat = signiert::registrierungMitHash(g.relay, offen[i].nonce, v.hash);
    if (gilt(v, {}, kandidat, g.signatur)) {
      signiertMit = kandidat;
      verwendet = i;
      break;
    }
  }
  if (!signiertMit) lehneAb(403, Grund::signaturUngueltig);
  // Proven: now the address pays. A refused attempt keeps its nonce for a retry.
  if (!_bremsen["anmeldung"].nimm(adresse, _zeit.jetztMikros())) lehneAb(429, Grund::zuVieleAnfragen);
  const auto it = offen.begin() + static_cast<std::ptrdiff_t>(*verwendet);
  zaehleAb(*it);
  offen.erase(it);
  if (offen.empty()) _challenges.erase(offenIt);
  return *signiertMit;
}

std::optional<QByteArray> Registrierung::pruefeGelistet(const Vorgang& v, const QString& adresse, std::int64_t geraet,
                                                        const QByteArray& signiert) {
  const Gelesen& g = v.g;
  if (_o.listenAus) return std::nullopt;
  if (!_speicher.hatListe(adresse)) lehneAb(403, Grund::keineGeraeteliste);
  const std::optional<QByteArray> gelistet = _speicher.gelisteterSchluessel(adresse, geraet);
  if (!gelistet) lehneAb(403, Grund::nichtGelistet);
  const QByteArray co = signiert::geraeteMitzeichnung(signiert);
  if (!g.geraeteSignatur || !gilt(v, *gelistet, co, *g.geraeteSignatur)) {
    lehneAb(403, Grund::geraetesignaturUngueltig);
  }
  const QByteArray spkBytes =
      geraeteliste::spkNachricht(adresse, geraet, g.bundle.signedPrekeyId, g.bundle.signedPrekey);
  if (!g.spkGeraeteSig || !gilt(v, *gelistet, spkBytes, *g.spkGeraeteSig)) {
    lehneAb(403, Grund::vorschluesselSignaturUngueltig);
  }
  return gelistet;
}

void Registrierung::verwirfAbgelaufene(std::deque<Challenge>& liste) {
  const std::int64_t t = _zeit.jetzt();
  std::erase_if(liste, [&](const Challenge& c) {
    const bool alt = c.ablauf < t;
    if (alt) zaehleAb(c);
    return alt;
  });
}

void Registrierung::zaehleAb(const Challenge& c) {
  --_challengeZahl;
  const auto it = _jePeer.find(c.peer);
  if (it != _jePeer.end() && --it->second == 0) _jePeer.erase(it);
}

Antwort Registrierung::buendel(const QString& adresse, const Anfrage& a) {
  // Fetches cost the fetching peer, never the address fetched, so nobody can keep a victim's
  // contacts from its bundle. Local peers outside test mode share one larger budget.
  if (const auto peer = _bremsen.peer(a.gegenstelle)) {
    const char* name = *peer == QLatin1String("loopback") ? "buendel_lokal" : "buendel";
    if (!_bremsen[name].nimm(*peer, _zeit.jetztMikros())) lehneAb(429, Grund::zuVieleAnfragen);
  }
  std::vector<std::int64_t> knapp;
  Json geraete = _speicher.gibBuendelAus(adresse, kSchwellen, knapp);
  if (geraete.empty()) lehneAb(404, Grund::unbekannteAdresse);
  for (const std::int64_t g : knapp) _vorratKnapp(adresse, g);

  Json antwort = Json::object();
  antwort["user_id"] = stdText(adresse);
  antwort["identity_key"] = stdText(b64(KeltoAddress::decode(adresse).left(kSchluesselBytes)));
  for (const auto& [k, v] : geraete.front().items()) antwort[k] = v;
  antwort["geraete"] = std::move(geraete);
  if (!_o.listenAus) {
    if (auto wire = _speicher.listenWire(adresse)) antwort["geraeteliste"] = std::move(*wire);
  }
  return Antwort::ok(antwort);
}

Antwort Registrierung::nurGeraete(const QString& adresse) {
  if (_o.listenAus) return Antwort::ok(Json::object());
  Json geraete = Json::array();
  for (const std::int64_t g : _speicher.geraete(adresse)) geraete.push_back(Json{{"device_id", g}});
  if (geraete.empty() && !_speicher.hatListe(adresse)) lehneAb(404, Grund::unbekannteAdresse);
  return Antwort::ok(Json{{"geraete", std::move(geraete)}});
}

}  // namespace kelto::relay
