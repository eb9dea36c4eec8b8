/*
 * Takes one device's generated pre-keys through the whole exchange: registration bundle, relay
 * answer as JSON, parsed response, library bundle, session, and enveloped messages in both
 * directions. Geraet owns the key store and builds the registration, and relayAntwort plays the
 * relay by reshaping it into an answer. The private halves must be in the store before the first
 * message can be decrypted, and processPreKeyBundle must run before the sender encrypts. Further
 * tests damage a good answer or a frame and check which error results.
 */
#include "core/wire/envelope.h"
#include "core/wire/prekey_bundle.h"

#include "base/codec.h"
#include "core/crypto/key_derivation.h"
#include "core/crypto/signal_identity_bridge.h"
#include "signal/in_memory_stores.h"
#include "signal/session.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelto {
namespace {

using json::Json;
namespace sp = signalproto;

// One fixed time goes into key generation, session building and encryption, so none of these calls
// is handed the wall clock.
constexpr std::int64_t kJetzt = 1'700'000'000'000;

// Every call starts from a new random seed, so two devices get different identities; the refusal
// case with a foreign identity key depends on that.
SignalIdentity neueIdentitaet(std::uint32_t registrationId) {
  return SignalIdentityBridge::fromDerived(KeyDerivation::fromSeedSync(randomSecret(64)), registrationId);
}

// One device with its own store and the pre-keys it registered.
struct Geraet {
  explicit Geraet(std::uint32_t registrationId)
      : identity(neueIdentitaet(registrationId)), store(identity.keyPair().clone(), registrationId) {}

  // Generates the keys, puts the full records into the store and returns only the relay form. The
  // store has to receive them, because decrypting a first message looks up the private halves by
  // id.
  RelayPreKeyBundle registriere() {
    const sp::PrivateKey& privat = identity.keyPair().privateKey();
    const sp::SignedPreKeyRecord signiert = sp::SignedPreKeyRecord::generate(7, privat, kJetzt);
    const sp::KyberPreKeyRecord letzteRettung = sp::KyberPreKeyRecord::generate(1, privat, kJetzt);
    std::vector<sp::PreKeyRecord> einmal;
    // The higher id comes first, so choosing the lowest key (11) gives a different result from
    // choosing the first one (12). The Kyber ids 21 and 20 are arranged the same way.
    for (std::uint32_t id : {12u, 11u}) einmal.push_back(sp::PreKeyRecord::generate(id));
    std::vector<sp::KyberPreKeyRecord> kyber;
    for (std::uint32_t id : {21u, 20u}) kyber.push_back(sp::KyberPreKeyRecord::generate(id, privat, kJetzt));

    store.signedPreKeys.storeSignedPreKey(signiert);
    // The flag is true for this key alone. It also goes to toRelay as its own argument, while the
    // one-time Kyber keys travel in the options.
    store.kyberPreKeys.storeKyberPreKey(letzteRettung, true);
    for (const auto& k : einmal) store.preKeys.storePreKey(k);
    for (const auto& k : kyber) store.kyberPreKeys.storeKyberPreKey(k, false);
    return PreKeyBundleBridge::toRelay(identity, letzteRettung, einmal, signiert,
                                       {.deviceId = 1, .oneTimeKyberPreKeys = kyber});
  }

  // Device number 1 has to agree with the deviceId that registriere puts into the bundle.
  sp::ProtocolAddress adresse() const { return {identity.address(), 1}; }

  // Must stay declared before store: members are initialised in declaration order, and the
  // initialiser of store clones the key pair out of identity.
  SignalIdentity identity;
  sp::InMemorySignalStore store;
};

// What the relay answers for a registered bundle: the owner, the first device's keys with
// its lowest one-time keys handed out, and the list of devices.
Json relayAntwort(const RelayPreKeyBundle& bundle) {
  // Going through text and back means the answer is built only from what survives serialisation.
  const Json b = json::parse(json::compact(bundle.toJson()));
  const auto niedrigste = [](const Json& liste) {
    // The list must not be empty, since the iterator is dereferenced without a check.
    return *std::min_element(liste.begin(), liste.end(),
                             [](const Json& x, const Json& y) { return x["key_id"] < y["key_id"]; });
  };
  const Json kyber = niedrigste(b["one_time_kyber_prekeys"]);
  // The chosen one-time Kyber key is flattened into three members, whereas the one-time pre-key
  // stays an object. The Kyber key with id 1 in the bundle is not handed out here, as key 20 takes
  // its member names.
  Json geraet = {{"device_id", b["device_id"]},
                 {"registration_id", b["registration_id"]},
                 {"signed_prekey_id", b["signed_prekey_id"]},
                 {"signed_prekey", b["signed_prekey"]},
                 {"signed_prekey_sig", b["signed_prekey_sig"]},
                 {"one_time_prekey", niedrigste(b["one_time_prekeys"])},
                 {"kyber_prekey_id", kyber["key_id"]},
                 {"kyber_prekey", kyber["public_key"]},
                 {"kyber_prekey_sig", kyber["signature"]}};
  Json antwort = {{"user_id", b["user_id"]}, {"identity_key", b["identity_key"]}};
  // The device's members appear twice, at the top level and inside the list, so the answer can be
  // read with or without "geraete".
  for (const auto& [k, v] : geraet.items()) antwort[k] = v;
  antwort["geraete"] = Json::array({geraet});
  return antwort;
}

TEST(PreKeyBundleBridge, BundleToSessionAndEnvelopesBothWays) {
  Geraet alice(101);
  Geraet bob(202);
  const RelayPreKeyBundle registriert = bob.registriere();
  EXPECT_EQ(registriert.userId, bob.identity.address());
  EXPECT_EQ(registriert.identityKey, codec::base64Encode(bob.identity.rawPublicKey()));
  EXPECT_EQ(registriert.registrationId, 202);

  const RelayBundleResponse antwort = RelayBundleResponse::fromJson(relayAntwort(registriert));
  // The list entry carries no user_id or identity_key of its own; it gets both from the top level
  // of the answer.
  const std::vector<RelayBundleResponse> geraete = antwort.alleGeraete();
  ASSERT_EQ(geraete.size(), 1u);
  const sp::PreKeyBundle bundle =
      PreKeyBundleBridge::fromRelay(geraete[0], static_cast<std::uint32_t>(geraete[0].deviceId()));
  EXPECT_EQ(bundle.registrationId(), 202u);
  EXPECT_EQ(bundle.preKeyId(), 11u);
  EXPECT_EQ(bundle.signedPreKeyId(), 7u);
  EXPECT_EQ(bundle.kyberPreKeyId(), 20u);
  EXPECT_EQ(bundle.identityKey(), bob.identity.keyPair().publicKey());

  // These handles work on the devices' own stores: keys consumed through bobStores are gone from
  // bob.store in the checks below.
  sp::Stores aliceStores = alice.store.stores();
  sp::Stores bobStores = bob.store.stores();
  sp::processPreKeyBundle(bob.adresse(), bundle, kJetzt, aliceStores);

  const QByteArray erste = Envelope::of(sp::encrypt(bob.adresse(), "hallo Bob", kJetzt, aliceStores)).toBytes();
  ASSERT_GE(erste.size(), 3);
  EXPECT_EQ(erste.at(0), 1);
  // The second byte is the message type. It is 3 for a first message, which still carries the
  // pre-key data the receiver needs to set up its session.
  EXPECT_EQ(erste.at(1), 3);
  EXPECT_EQ(Envelope::fromBytes(erste).decrypt(bobStores, alice.adresse()), QByteArray("hallo Bob"));
  // The handed-out one-time keys are used up; the others stay.
  EXPECT_FALSE(bob.store.preKeys.contains(11));
  EXPECT_TRUE(bob.store.preKeys.contains(12));
  EXPECT_FALSE(bob.store.kyberPreKeys.contains(20));
  EXPECT_TRUE(bob.store.kyberPreKeys.contains(21));

  const QByteArray antwortBytes =
      Envelope::of(sp::encrypt(alice.adresse(), "hallo Alice", kJetzt, bobStores)).toBytes();
  // Bob's session already exists from decrypting the first message, so his reply is an ordinary
  // message of type 2.
  EXPECT_EQ(antwortBytes.at(1), 2);
  EXPECT_EQ(Envelope::fromBytes(antwortBytes).decrypt(aliceStores, bob.adresse()), QByteArray("hallo Alice"));

  const QByteArray weiter = Envelope::of(sp::encrypt(bob.adresse(), "und weiter", kJetzt, aliceStores)).toBytes();
  // Alice also changes to type 2, but only because she has decrypted Bob's reply; until then her
  // messages would keep carrying the pre-key data.
  EXPECT_EQ(weiter.at(1), 2);
  EXPECT_EQ(Envelope::fromBytes(weiter).decrypt(bobStores, alice.adresse()), QByteArray("und weiter"));
}

// The receive path classifies decryption failures by the Signal layer's own error; a
// frame that parses but holds no readable message must end in it, for both types.
TEST(PreKeyBundleBridge, AOneByteCiphertextFailsToDecryptWithTheSignalLayersError) {
  Geraet alice(101);
  const Geraet bob(202);
  sp::Stores stores = alice.store.stores();
  for (const char typ : {'\x02', '\x03'}) {
    SCOPED_TRACE(static_cast<int>(typ));
    // Appending single characters keeps the zero byte, which a C string would lose. The frame is
    // 01, the type, then one byte of ciphertext.
    const QByteArray bytes = QByteArray(1, '\x01') + typ + '\x00';
    // Parsing stands outside the try block, so a frame refused here fails the test instead of
    // passing as a decryption error.
    const Envelope e = Envelope::fromBytes(bytes);
    try {
      e.decrypt(stores, bob.adresse());
      ADD_FAILURE() << "no error";
    } catch (const sp::SignalError& fehler) {
      EXPECT_EQ(fehler.kind(), sp::ErrorKind::unreadable);
    }
  }
}

TEST(PreKeyBundleBridge, SessionBuildingChecksBothSignaturesFromTheAnswer) {
  Geraet alice(101);
  Geraet bob(202);
  const Json richtig = relayAntwort(bob.registriere());
  for (const char* feld : {"signed_prekey_sig", "kyber_prekey_sig"}) {
    SCOPED_TRACE(feld);
    Json a = richtig;
    QByteArray sig = codec::base64Decode(QString::fromStdString(a[feld].get<std::string>()));
    // Flipping one bit keeps the length and the encoding valid, so only signature verification can
    // object.
    sig[5] = static_cast<char>(sig[5] ^ 0x01);
    a[feld] = codec::base64Encode(sig).toStdString();
    // The list holds an undamaged copy of the signature; removing it leaves the altered one as the
    // only source.
    a.erase("geraete");
    // The conversion itself must accept the bad signature. It is processPreKeyBundle that has to
    // refuse it.
    const sp::PreKeyBundle bundle = PreKeyBundleBridge::fromRelay(RelayBundleResponse::fromJson(a));
    sp::Stores aliceStores = alice.store.stores();
    try {
      sp::processPreKeyBundle(bob.adresse(), bundle, kJetzt, aliceStores);
      ADD_FAILURE() << "no error";
    } catch (const sp::SignalError& e) {
      EXPECT_EQ(e.detail(), sp::ErrorDetail::badSignature);
    }
  }
}

TEST(PreKeyBundleBridge, FromRelayRefusals) {
  Geraet bob(202);
  Geraet fremd(303);
  const Json richtig = relayAntwort(bob.registriere());
  const QString adresse = bob.identity.address();
  QByteArray mitTyp = codec::base64Decode(QString::fromStdString(richtig["identity_key"].get<std::string>()));
  // One type byte in front of 32 key bytes gives the 33 named in the expected text.
  mitTyp.prepend('\x05');

  // Each row makes one change to a good answer. The expected text begins with the error type's
  // name, so type and message are checked together. "Geraet 4" comes from the second argument of
  // fromRelay, as the answer itself says device 1. 4294967296 is 2^32, the first value that no
  // longer fits in 32 bits.
  const struct {
    const char* fall;
    std::function<void(Json&)> aendere;
    QString text;
  } rows[] = {
      {"identity key with its type byte",
       [&](Json& a) { a["identity_key"] = codec::base64Encode(mitTyp).toStdString(); },
       QStringLiteral("FormatError: Identitaetsschluessel hat 33 statt 32 Bytes")},
      {"identity key of another address",
       [&](Json& a) { a["identity_key"] = codec::base64Encode(fremd.identity.rawPublicKey()).toStdString(); },
       QStringLiteral("FremdeIdentitaet: Schluessel passt nicht zur Adresse ") + adresse},
      {"no Kyber key id", [](Json& a) { a.erase("kyber_prekey_id"); },
       QStringLiteral("GegenstelleOhneKyberException: %1 Geraet 4 hat keine Kyber-Prekeys (alte App)").arg(adresse)},
      {"no Kyber key", [](Json& a) { a.erase("kyber_prekey"); },
       QStringLiteral("GegenstelleOhneKyberException: %1 Geraet 4 hat keine Kyber-Prekeys (alte App)").arg(adresse)},
      {"Kyber key but no signature", [](Json& a) { a["kyber_prekey_sig"] = nullptr; },
       QStringLiteral("GegenstelleOhneKyberException: %1 Geraet 4 hat keine Kyber-Prekeys (alte App)").arg(adresse)},
      {"registration id beyond 32 bits", [](Json& a) { a["registration_id"] = 4294967296LL; },
       QStringLiteral("FormatError: registration_id ausserhalb des Bereichs: 4294967296")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fall);
    Json a = richtig;
    row.aendere(a);
    try {
      PreKeyBundleBridge::fromRelay(RelayBundleResponse::fromJson(a), 4);
      ADD_FAILURE() << "no error";
    } catch (const KeltoException& e) {
      EXPECT_EQ(e.text(), row.text);
    }
  }

  // The claimed address is compared in its normalised form.
  Json gross = richtig;
  gross["user_id"] = adresse.toUpper().toStdString();
  EXPECT_EQ(PreKeyBundleBridge::fromRelay(RelayBundleResponse::fromJson(gross)).identityKey(),
            bob.identity.keyPair().publicKey());
}

}  // namespace
}  // namespace kelto
