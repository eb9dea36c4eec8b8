// The signed bytes of the relay protocol against vectors that vektoren.py wrote from the rules
// alone, so a fault shared by the server and the client cannot hide.
#include "base/codec.h"
#include "core/wire/etiketten.h"
#include "core/wire/geraeteliste.h"
#include "core/wire/prekey_bundle.h"
#include "kern/signiert.h"

#include <gtest/gtest.h>

#include <QFile>

namespace kelto::relay {
namespace {

using json::Json;

// Reads the JSON vectors from a path built into the test, assembles the same messages with the
// production functions and compares both as hex text. buendel() turns the JSON bundle into the
// production type, and its canonical bytes feed the registration messages. Those and the login
// messages are in turn the input of the co-signature cases. An unreadable file gives a null Json,
// which the test has to refuse before it looks anything up.
Json vektoren() {
  QFile f(QStringLiteral(KELTO_RELAY_VEKTOREN));
  if (!f.open(QIODevice::ReadOnly)) return Json();
  return json::parse(f.readAll());
}

QString hex(QByteArrayView b) { return codec::hexEncode(b); }
QString text(const Json& j) { return QString::fromStdString(j.get<std::string>()); }

// Copies field by field and checks nothing: a value of the wrong JSON type throws from get().
// One-time keys keep the order of the file.
RelayPreKeyBundle buendel(const Json& b) {
  RelayPreKeyBundle r;
  r.deviceId = b["device_id"].get<std::int64_t>();
  r.userId = text(b["user_id"]);
  r.identityKey = text(b["identity_key"]);
  r.registrationId = b["registration_id"].get<std::int64_t>();
  r.signedPrekeyId = b["signed_prekey_id"].get<std::int64_t>();
  r.signedPrekey = text(b["signed_prekey"]);
  r.signedPrekeySig = text(b["signed_prekey_sig"]);
  for (const Json& k : b["one_time_prekeys"])
    r.oneTimePrekeys.push_back({k["key_id"].get<std::int64_t>(), text(k["public_key"])});
  r.kyberPrekeyId = b["kyber_prekey_id"].get<std::int64_t>();
  r.kyberPrekey = text(b["kyber_prekey"]);
  r.kyberPrekeySig = text(b["kyber_prekey_sig"]);
  for (const Json& k : b["one_time_kyber_prekeys"]) {
    r.oneTimeKyberPrekeys.push_back({k["key_id"].get<std::int64_t>(), text(k["public_key"]), text(k["signature"])});
  }
  return r;
}

TEST(RelayVektoren, SignedBytesMatchTheIndependentVectors) {
  const Json v = vektoren();
  // An ASSERT, not an EXPECT, because every lookup below needs an object; a null Json from
  // vektoren() ends the test here.
  ASSERT_TRUE(v.is_object()) << "vektoren.json fehlt";
  const QString adresse = text(v["adresse"]);
  const QByteArray nonce = codec::hexDecode(text(v["nonce"]));
  const QByteArray kanonisch = buendel(v["bundle"]).canonicalBytes();
  const QString name = QStringLiteral("localhost");
  struct Fall {
    const char* name;
    QByteArray bytes;
  };
  // Kept in variables because each is compared by itself and is also what geraeteMitzeichnung()
  // gets further down.
  const QByteArray registrierung = signiert::registrierung(name, nonce, kanonisch);
  const QByteArray anmeldung = signiert::anmeldung(name, adresse, 2, true, nonce);
  const std::vector<Fall> faelle = {
      {"kanonisches_buendel", kanonisch},
      {"registrierung_benannt", registrierung},
      {"registrierung_unbenannt", signiert::registrierung(std::nullopt, nonce, kanonisch)},
      {"registrierung_mitzeichnung", signiert::geraeteMitzeichnung(registrierung)},
      {"anmeldung_benannt_geraet_2", anmeldung},
      {"anmeldung_unbenannt_ohne_geraet", signiert::anmeldung(std::nullopt, adresse, 1, false, nonce)},
      {"anmeldung_unbenannt_geraet_5", signiert::anmeldung(std::nullopt, adresse, 5, true, nonce)},
      {"anmeldung_mitzeichnung", signiert::geraeteMitzeichnung(anmeldung)},
      {"vorschluessel_nachweis", geraeteliste::spkNachricht(adresse, 2, 5, QStringLiteral("BVNQSw=="))},
  };
  // The name of a case is also its key in the JSON, so a new case needs an entry of the same name
  // there. Hex on both sides keeps a mismatch readable.
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(hex(f.bytes), text(v[f.name]));
  }
  // The chain of lists: a removal and a reset.
  for (const Json& l : v["listen"]) {
    SCOPED_TRACE(l.dump());
    std::vector<GeraeteEintrag> eintraege;
    // Given in reverse: the canonical text sorts by id.
    for (auto it = l["geraete"].rbegin(); it != l["geraete"].rend(); ++it) {
      const int id = it->get<int>();
      // The key bytes follow from the id: device 2 gets 32 bytes of 0x02. A mixed-up order
      // therefore changes the text.
      eintraege.push_back({id, QByteArray(32, static_cast<char>(id)), {}});
    }
    const QString t = Geraeteliste::kanonisch(adresse, l["epoche"].get<std::int64_t>(), eintraege,
                                              l["unterzeichner"].get<int>(), l["zeit"].get<std::int64_t>());
    // The signed bytes are the label's bytes followed directly by the canonical text in UTF-8.
    EXPECT_EQ(hex(etiketten::alsBytes(etiketten::kGeraeteliste).toByteArray() + t.toUtf8()), text(l["signiert"]));
  }
  const Json& b = v["beitritt"];
  const QString anfrage =
      Beitrittsanfrage::_kanonisch(adresse, b["geraet"].get<std::int64_t>(), {}, codec::hexDecode(text(b["nachweis"])),
                                   QByteArray(32, 3), b["zeit"].get<std::int64_t>());
  EXPECT_EQ(hex(etiketten::alsBytes(etiketten::kBeitritt).toByteArray() + anfrage.toUtf8()), text(b["signiert"]));
}

}  // namespace
}  // namespace kelto::relay
