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
#include "zeit.h"

#include <algorithm>
#include <set>

namespace kelto::relay {

using json::Json;
using pruefung::Leser;
using namespace grenzen;

namespace {

QString b64(QByteArrayView b) { return codec::base64Encode(b); }
std::string s(const QString& t) { return t.toStdString(); }

}  // namespace

Registrierung::Registrierung(const Optionen& o, Speicher& speicher, Bremsen& bremsen, Log& log, const Serverzeit& zeit,
                             std::function<void(const QString&, std::int64_t)> vorratKnapp)
    : _o(o), _speicher(speicher), _bremsen(bremsen), _log(log), _zeit(zeit), _vorratKnapp(std::move(vorratKnapp)) {}

void Registrierung::fege() {
  const std::int64_t t = _zeit.jetzt();
  for (auto it = _challenges.begin(); it != _challenges.end();) {
    std::erase_if(it->second, [&](const Challenge& c) {
      const bool alt = c.ablauf < t;
      if (alt) --_challengeZahl;
      return alt;
    });
    it = it->second.empty() ? _challenges.erase(it) : std::next(it);
  }
}

void Registrierung::vergiss() {
  _challenges.clear();
  _challengeZahl = 0;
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
  const std::int64_t t = _zeit.jetzt();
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
  if (auto namen = namenJson(_o)) antwort["relay"] = std::move(*namen);
  return Antwort::ok(antwort);
}

Antwort Registrierung::registriere(const Anfrage& a) {
  // Failed attempts cost the peer that made them; a peer out of attempts is refused before any
  // work. The address's own budget is spent only once its signature verified.
  const auto peer = _bremsen.peer(a.gegenstelle);
  if (peer && !_bremsen["fehlversuche"].hat(*peer, _zeit.jetztMikros())) lehneAb(429, Grund::zuVieleAnfragen);
  try {
    return registriereGeprueft(a);
  } catch (const Ablehnung& e) {
    if (peer && e.status != 429) _bremsen["fehlversuche"].nimm(*peer, _zeit.jetztMikros());
    throw;
  }
}

Antwort Registrierung::registriereGeprueft(const Anfrage& a) {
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
  if (const auto fehler = pruefeRelayName(_o, relay, a.host)) lehneAb(403, *fehler);

  // The outstanding nonces of this device, newest first; the one that verifies is used up.
  const auto offenIt = _challenges.find({adresse, geraet});
  if (offenIt == _challenges.end()) lehneAb(403, Grund::challengeUnbekannt);
  auto& offen = offenIt->second;
  std::erase_if(offen, [&](const Challenge& c) {
    const bool alt = c.ablauf < _zeit.jetzt();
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
  if (!_bremsen["anmeldung"].nimm(adresse, _zeit.jetztMikros())) lehneAb(429, Grund::zuVieleAnfragen);
  offen.erase(verwendet);
  --_challengeZahl;
  if (offen.empty()) _challenges.erase(offenIt);

  std::optional<QByteArray> gelistet;
  if (!_o.listenAus) {
    if (!_speicher.hatListe(adresse)) lehneAb(403, Grund::keineGeraeteliste);
    gelistet = _speicher.gelisteterSchluessel(adresse, geraet);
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
  if (!_speicher.registriert(adresse, geraet)) {
    SqliteAnweisung zahl(_speicher.db(), "SELECT COUNT(*) FROM geraete WHERE adresse = ?");
    zahl.binde(1, adresse);
    zahl.schritt();
    if (zahl.ganzzahl(0) >= _o.geraeteMax) lehneAb(507, Grund::zuVieleGeraete);
  }

  std::int64_t ecZahl = 0;
  std::int64_t kyberZahl = 0;
  _speicher.transaktion([&](SqliteVerbindung& db) {
    SqliteAnweisung alt(db,
                        "SELECT registrierung_id, ec_ausgegeben_bis, kyber_ausgegeben_bis FROM geraete "
                        "WHERE adresse = ? AND geraet = ?");
    alt.binde(1, adresse).binde(2, geraet);
    std::int64_t ecMarke = -1;
    std::int64_t kyberMarke = -1;
    if (!alt.schritt() || alt.ganzzahl(0) != bundle.registrationId) {
      // A new installation under this id: nothing of the old one is handed out any more.
      Speicher::loescheGeraet(db, adresse, geraet);
      SqliteAnweisung neu(db,
                          "INSERT INTO geraete (adresse, geraet, registrierung_id, spk_id, spk, spk_sig, kyber_id, "
                          "kyber, kyber_sig, angemeldet_am) VALUES (?, ?, ?, 0, '', '', 0, '', '', ?)");
      neu.binde(1, adresse).binde(2, geraet).binde(3, bundle.registrationId).binde(4, _zeit.jetzt()).fuehreAus();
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

Antwort Registrierung::buendel(const QString& adresse, const Anfrage& a) {
  // Fetches cost the fetching peer, never the address fetched, so nobody can keep a victim's
  // contacts from its bundle. Local peers outside test mode share one larger budget.
  if (const auto peer = _bremsen.peer(a.gegenstelle)) {
    const char* name = *peer == QLatin1String("loopback") ? "buendel_lokal" : "buendel";
    if (!_bremsen[name].nimm(*peer, _zeit.jetztMikros())) lehneAb(429, Grund::zuVieleAnfragen);
  }
  Json geraete = Json::array();
  std::vector<std::int64_t> knapp;
  _speicher.transaktion([&](SqliteVerbindung& db) {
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
  for (const std::int64_t g : knapp) _vorratKnapp(adresse, g);

  Json antwort = Json::object();
  antwort["user_id"] = s(adresse);
  antwort["identity_key"] = s(b64(KeltoAddress::decode(adresse).left(32)));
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
  SqliteAnweisung st(_speicher.db(), "SELECT geraet FROM geraete WHERE adresse = ? ORDER BY geraet");
  st.binde(1, adresse);
  while (st.schritt()) geraete.push_back(Json{{"device_id", st.ganzzahl(0)}});
  if (geraete.empty() && !_speicher.hatListe(adresse)) lehneAb(404, Grund::unbekannteAdresse);
  return Antwort::ok(Json{{"geraete", std::move(geraete)}});
}

}  // namespace kelto::relay
