/*
 * Exercises the signed device list of one identity, together with the announcement, join code,
 * join request and encrypted device info that go with it. Lists and requests are canonical JSON
 * texts carried with two signatures, one by the identity and one by a device key. The signing
 * helpers here accept altered texts, so a mutated text still arrives with matching signatures and
 * has to be refused for its content. The fixture holds one identity and three devices with fresh
 * keys, and the join tests extend it with a code. Refusals are compared by exact text, so which
 * check answers first is part of what is tested.
 */
#include "core/wire/geraeteliste.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "core/crypto/signal_identity_bridge.h"
#include "core/wire/etiketten.h"
#include "support/fehler_text.h"
#include "support/test_random.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelto {
namespace {

using json::Json;
using test::randomTestBytes;

// The key is generated when the object is constructed, so two objects with the same id stand for
// one device number under two different keys.
struct Geraet {
  int id;
  signalproto::PrivateKey privat = signalproto::PrivateKey::generate();
  QByteArray roh() const { return geraeteliste::rohOeffentlich(privat); }
  GeraeteEintrag eintrag(QString info = {}) const { return {id, roh(), std::move(info)}; }
};

SignalIdentity neueIdentitaet() { return SignalIdentity(signalproto::IdentityKeyPair::generate(), 7); }

// The signed bytes are the label followed directly by the UTF-8 text, with no separator. This has
// to match what the verifier rebuilds, or even an unaltered text would be refused for its
// signature.
QByteArray mitEtikett(std::string_view etikett, const QString& text) {
  return etiketten::alsBytes(etikett).toByteArray() + text.toUtf8();
}

// A wire list over any text, with valid signatures, so a mutation reaches the check it aims at.
Json signiereListe(const QString& text, const SignalIdentity& id, const signalproto::PrivateKey& geraet) {
  const QByteArray b = mitEtikett(etiketten::kGeraeteliste, text);
  return Json{{"liste", text.toStdString()},
              {"sig_identitaet", codec::base64Encode(id.keyPair().sign(b)).toStdString()},
              {"sig_geraet", codec::base64Encode(geraet.sign(b)).toStdString()}};
}

class GeraetelisteTest : public ::testing::Test {
 protected:
  SignalIdentity ich = neueIdentitaet();
  Geraet g1{1};
  Geraet g2{2};
  Geraet g3{3};
  // Read from ich, so it must stay declared after it: members are initialised in declaration
  // order.
  QString adresse = ich.address();

  // The time is fixed because mutation rows search for the literal 1700000000. With another value
  // their replacement would find nothing and the text would stay valid.
  QString text(std::int64_t epoche, const std::vector<GeraeteEintrag>& e, int unterzeichner = 1) const {
    return Geraeteliste::kanonisch(adresse, epoche, e, unterzeichner, 1700000000);
  }
};

// The signatures cover the text itself, so it has to survive serialising and parsing byte for
// byte. The entries are passed in as 2, 1 on purpose, to show that signing sorts them.
TEST_F(GeraetelisteTest, SignedListReadsBackWithTheIdenticalText) {
  const Geraeteliste liste =
      Geraeteliste::unterschreibe(3, {g2.eintrag(QStringLiteral("AAAA")), g1.eintrag()}, g1.privat, ich, 1);
  const Geraeteliste zurueck = Geraeteliste::pruefe(Json::parse(json::compact(liste.alsJson()).toStdString()), adresse);
  EXPECT_EQ(zurueck, liste);
  EXPECT_EQ(zurueck.listenText(), liste.listenText());
  EXPECT_EQ(zurueck.kennungen(), (std::set<int>{1, 2}));
  EXPECT_TRUE(zurueck.enthaelt(2, g2.roh()));
  // Index 31 is the last byte of the 32-byte key, so a comparison that stops early would miss the
  // change. The 31-byte prefix below must not match either.
  QByteArray anders = g2.roh();
  anders[31] = static_cast<char>(anders[31] ^ 1);
  EXPECT_FALSE(zurueck.enthaelt(2, anders));
  EXPECT_FALSE(zurueck.enthaelt(2, g2.roh().left(31)));
  // The short hash is 12 bytes in base64: 12 / 3 * 4 = 16 characters, a multiple of three bytes
  // and therefore without padding.
  EXPECT_EQ(zurueck.kurzHash().size(), 16);
  EXPECT_FALSE(zurueck.kurzHash().contains(QLatin1Char('=')));
  // The exact canonical text: entries sorted by id, keys in standard base64.
  EXPECT_EQ(liste.listenText(),
            QStringLiteral("{\"adresse\":\"") + adresse + QStringLiteral("\",\"epoche\":3,\"geraete\":[[1,\"") +
                codec::base64Encode(g1.roh()) + QStringLiteral("\",\"\"],[2,\"") + codec::base64Encode(g2.roh()) +
                QStringLiteral("\",\"AAAA\"]],\"unterzeichner\":1,\"v\":1,\"zeit\":") + QString::number(liste.zeit()) +
                QLatin1Char('}'));
}

// Mutates one valid list text in one place per row and signs the result again, so the reason given
// must come from the check the row names. A replacement that finds nothing leaves the text valid,
// and the row then fails with "kein Fehler" instead of passing unnoticed.
TEST_F(GeraetelisteTest, EachSingleMutationIsRefusedWithItsReason) {
  const QString gut = text(4, {g1.eintrag(), g2.eintrag()});
  const QString k1 = codec::base64Encode(g1.roh());
  const QString k2 = codec::base64Encode(g2.roh());
  std::vector<GeraeteEintrag> viele;
  // The ids ascend and the keys are random 32-byte values, so neither the order check nor the
  // duplicate-key check can be what refuses this list; only its length is left.
  for (int i = 1; i <= 33; ++i) viele.push_back({i, randomTestBytes(32), {}});
  // kopf and fuss reproduce the canonical frame, with its keys in alphabetical order, so a row
  // below only has to write the geraete array.
  const QString kopf = QStringLiteral("{\"adresse\":\"") + adresse + QStringLiteral("\",\"epoche\":4,\"geraete\":");
  const QString fuss = QStringLiteral(",\"unterzeichner\":1,\"v\":1,\"zeit\":1700000000}");
  auto geraete = [&](const QString& g) { return kopf + g + fuss; };
  struct Fall {
    const char* name;
    QString text;
    const char* grund;
  };
  // Several rows decode to the same values as the valid text and are refused for their spelling
  // alone, such as the escaped letter, 1.0 and 4e0. A 32-byte key always ends in one "=" in
  // standard base64, so the unpadded form differs even when it has no special characters. The
  // length rows append blanks, which JSON allows after the closing brace: 4097 characters stop at
  // the length check, 4096 pass it and fail the canonical comparison. The info of 513 characters
  // is no valid base64 length either, so its reason shows that the size is checked before
  // decoding.
  const std::vector<Fall> faelle = {
      {"a blank after a colon", QString(gut).replace(QStringLiteral("\"epoche\":"), QStringLiteral("\"epoche\": ")),
       "nicht kanonisch"},
      {"two keys swapped",
       QString(gut).replace(QStringLiteral("\"v\":1,\"zeit\":1700000000"),
                            QStringLiteral("\"zeit\":1700000000,\"v\":1")),
       "nicht kanonisch"},
      {"a key twice", QString(gut).replace(QStringLiteral("\"v\":1,"), QStringLiteral("\"v\":1,\"v\":1,")),
       "nicht kanonisch"},
      {"an escaped letter",
       QString(gut).replace(QStringLiteral("\"adresse\":\"") + adresse.left(1),
                            QStringLiteral("\"adresse\":\"\\u00") + QString::number(adresse.at(0).unicode(), 16)),
       "nicht kanonisch"},
      {"a key in URL-safe base64 without padding", QString(gut).replace(k1, codec::base64UrlEncode(g1.roh())),
       "schluessel ist kein base64"},
      {"signer written 1.0",
       QString(gut).replace(QStringLiteral("\"unterzeichner\":1"), QStringLiteral("\"unterzeichner\":1.0")),
       "Zahl ungueltig"},
      {"epoch written 4e0", QString(gut).replace(QStringLiteral("\"epoche\":4"), QStringLiteral("\"epoche\":4e0")),
       "Zahl ungueltig"},
      {"epoch 2^53+1",
       QString(gut).replace(QStringLiteral("\"epoche\":4"), QStringLiteral("\"epoche\":9007199254740993")),
       "Zahl ungueltig"},
      {"epoch 0", QString(gut).replace(QStringLiteral("\"epoche\":4"), QStringLiteral("\"epoche\":0")),
       "Zahl ungueltig"},
      {"signer 128",
       QString(gut).replace(QStringLiteral("\"unterzeichner\":1"), QStringLiteral("\"unterzeichner\":128")),
       "Zahl ungueltig"},
      {"version 2", QString(gut).replace(QStringLiteral("\"v\":1"), QStringLiteral("\"v\":2")), "unbekannte Fassung"},
      {"a character above 127 in a string",
       QString(gut).replace(QStringLiteral("\"\"]"), QStringLiteral("\"\u00e9\"]")), "nicht kanonisch (nur ASCII)"},
      {"not JSON", gut.left(gut.size() - 1), "kein JSON"},
      {"an array instead of an object", QStringLiteral("[1]"), "liste fehlt"},
      {"4097 characters", gut + QString(4097 - gut.size(), QLatin1Char(' ')), "liste fehlt"},
      {"4096 characters pass the length check", gut + QString(4096 - gut.size(), QLatin1Char(' ')), "nicht kanonisch"},
      {"another address", QString(gut).replace(adresse, neueIdentitaet().address()), "fremde Adresse"},
      {"33 entries", text(4, viele), "geraete ungueltig"},
      {"no entries", geraete(QStringLiteral("[]")), "geraete ungueltig"},
      {"an entry of two elements", geraete(QStringLiteral("[[1,\"") + k1 + QStringLiteral("\"]]")),
       "Eintrag ungueltig"},
      {"ids 1, 1",
       geraete(QStringLiteral("[[1,\"") + k1 + QStringLiteral("\",\"\"],[1,\"") + k2 + QStringLiteral("\",\"\"]]")),
       "Kennungen nicht aufsteigend"},
      {"ids 3, 2",
       geraete(QStringLiteral("[[3,\"") + k1 + QStringLiteral("\",\"\"],[2,\"") + k2 + QStringLiteral("\",\"\"]]")),
       "Kennungen nicht aufsteigend"},
      {"an id written 1.0", geraete(QStringLiteral("[[1.0,\"") + k1 + QStringLiteral("\",\"\"]]")),
       "Kennungen nicht aufsteigend"},
      {"a key of 31 bytes",
       geraete(QStringLiteral("[[1,\"") + codec::base64Encode(g1.roh().left(31)) + QStringLiteral("\",\"\"]]")),
       "schluessel muss 32 Byte sein"},
      {"an info of 513 characters",
       geraete(QStringLiteral("[[1,\"") + k1 + QStringLiteral("\",\"") + QString(513, QLatin1Char('A')) +
               QStringLiteral("\"]]")),
       "info ungueltig"},
      {"an info that is no base64", geraete(QStringLiteral("[[1,\"") + k1 + QStringLiteral("\",\"A\"]]")),
       "info ist kein base64"},
      {"one key under two ids",
       geraete(QStringLiteral("[[1,\"") + k1 + QStringLiteral("\",\"\"],[2,\"") + k1 + QStringLiteral("\",\"\"]]")),
       "Geraeteschluessel doppelt"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(test::fehlerTextVon<GeraetelisteUngueltig>(
                  [&] { Geraeteliste::pruefe(signiereListe(f.text, ich, g1.privat), adresse); }),
              QStringLiteral("GeraetelisteUngueltig: ") + QString::fromLatin1(f.grund));
  }

  // The wire object and its signatures.
  const Json wire = signiereListe(gut, ich, g1.privat);
  struct WireFall {
    const char* name;
    std::function<void(Json&)> aendere;
    const char* grund;
  };
  // These rows leave the text alone, unless they remove it, and alter the object around it. In the
  // last row g2 is a listed device, yet its signature is refused: the text names device 1 as
  // signer, so only the key in entry 1 counts, not just any key on the list.
  const std::vector<WireFall> wireFaelle = {
      {"not an object", [](Json& w) { w = Json::array(); }, "geraeteliste fehlt"},
      {"liste missing", [](Json& w) { w.erase("liste"); }, "liste fehlt"},
      {"sig_geraet of 63 bytes",
       [](Json& w) { w["sig_geraet"] = codec::base64Encode(QByteArray(63, 'x')).toStdString(); },
       "sig_geraet muss 64 Byte sein"},
      {"sig_geraet a number", [](Json& w) { w["sig_geraet"] = 5; }, "sig_geraet fehlt"},
      {"sig_identitaet no base64", [](Json& w) { w["sig_identitaet"] = "!!"; }, "sig_identitaet ist kein base64"},
      {"signed by another identity",
       [&](Json& w) { w["sig_identitaet"] = signiereListe(gut, neueIdentitaet(), g1.privat)["sig_identitaet"]; },
       "Identitaetssignatur ungueltig"},
      {"signed by a device key the list does not give the signer",
       [&](Json& w) { w["sig_geraet"] = signiereListe(gut, ich, g2.privat)["sig_geraet"]; },
       "Geraetesignatur ungueltig"},
  };
  for (const WireFall& f : wireFaelle) {
    SCOPED_TRACE(f.name);
    // A copy for each row, so that one change does not carry over into the next.
    Json w = wire;
    f.aendere(w);
    EXPECT_EQ(test::fehlerTextVon<GeraetelisteUngueltig>([&] { Geraeteliste::pruefe(w, adresse); }),
              QStringLiteral("GeraetelisteUngueltig: ") + QString::fromLatin1(f.grund));
  }

  // The edges that pass: epoch 2^53 and time 0.
  const QString rand = Geraeteliste::kanonisch(adresse, std::int64_t{1} << 53, {g1.eintrag()}, 1, 0);
  EXPECT_EQ(Geraeteliste::pruefe(signiereListe(rand, ich, g1.privat), adresse).epoche(), std::int64_t{1} << 53);
}

// The previous list has epoch 4 with devices 1 and 2. For the direct successor, epoch 5, a member
// signs with the key it had there and may add devices or remove itself, while a stranger may only
// reset the list to itself alone. After a gap, epoch 6, the old list no longer decides: a signer
// found in the new list is checked against its key there, and one that is not listed is accepted
// without a check of the device signature.
TEST_F(GeraetelisteTest, PreviousListRule) {
  const Json vorigeWire = signiereListe(text(4, {g1.eintrag(), g2.eintrag()}), ich, g1.privat);
  const Geraeteliste vorige = Geraeteliste::pruefe(vorigeWire, adresse);
  // Device 2 under a new key. At epoch 5 it gets the same refusal as a stranger, although its id
  // is on the previous list; at epoch 6 the same entry is accepted.
  const Geraet g2neu{2};
  struct Fall {
    const char* name;
    std::int64_t epoche;
    std::vector<GeraeteEintrag> eintraege;
    int unterzeichner;
    // Points at keys held by the fixture or by g2neu, which have to outlive the table.
    const signalproto::PrivateKey* signiertMit;
    const char* grund;  // nullptr: accepted
  };
  const std::vector<Fall> faelle = {
      {"device 2 removes itself with its old key", 5, {g1.eintrag()}, 2, &g2.privat, nullptr},
      {"a member adds device 3", 5, {g1.eintrag(), g2.eintrag(), g3.eintrag()}, 1, &g1.privat, nullptr},
      {"the same list signed by device 3",
       5,
       {g1.eintrag()},
       3,
       &g3.privat,
       "nur ein Mitglied darf Geraete hinzufuegen"},
      {"device 3 resets the list to itself", 5, {g3.eintrag()}, 3, &g3.privat, nullptr},
      {"a member re-keyed signs with its new key",
       5,
       {g1.eintrag(), g2neu.eintrag()},
       2,
       &g2neu.privat,
       "nur ein Mitglied darf Geraete hinzufuegen"},
      {"device 2 removes itself but signs with another key",
       5,
       {g1.eintrag()},
       2,
       &g3.privat,
       "Geraetesignatur ungueltig"},
      {"an epoch gap, signer not listed: not verified", 6, {g1.eintrag()}, 3, &g3.privat, nullptr},
      {"an epoch gap, signer listed: verified with the new key",
       6,
       {g1.eintrag()},
       1,
       &g2.privat,
       "Geraetesignatur ungueltig"},
      {"an epoch gap, signer listed and right", 6, {g1.eintrag(), g2neu.eintrag()}, 2, &g2neu.privat, nullptr},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // The identity signature is right in all rows, so only the device signature and the membership
    // rule can decide the outcome.
    const Json wire = signiereListe(
        Geraeteliste::kanonisch(adresse, f.epoche, f.eintraege, f.unterzeichner, 1700000100), ich, *f.signiertMit);
    EXPECT_EQ(test::fehlerTextVon<GeraetelisteUngueltig>([&] { Geraeteliste::pruefe(wire, adresse, &vorige); }),
              f.grund ? QStringLiteral("GeraetelisteUngueltig: ") + QString::fromLatin1(f.grund)
                      : QStringLiteral("kein Fehler"));
  }
}

// One badly typed element refuses the whole announcement instead of being skipped, and 3.0 does
// not count as an integer. Repeated ids are merged and sorted, so [2,1,2] is written back as
// [1,2].
TEST(Ankuendigung, ReadsOnlyWellTypedValuesAndCollapsesIds) {
  EXPECT_FALSE(Ankuendigung::lies(Json::parse(R"({"e":3,"h":"x","g":[1,"2"]})")));
  EXPECT_FALSE(Ankuendigung::lies(Json::parse(R"({"e":3.0,"h":"x","g":[1]})")));
  EXPECT_FALSE(Ankuendigung::lies(Json::parse(R"({"e":3,"g":[1]})")));
  EXPECT_FALSE(Ankuendigung::lies(Json::parse(R"([3])")));
  const auto a = Ankuendigung::lies(Json::parse(R"({"e":3,"h":"x","g":[2,1,2]})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(json::compact(a->alsJson()), QByteArray(R"({"e":3,"h":"x","g":[1,2]})"));
}

QByteArray alsBytes(const SecretBytes& s) { return s.toByteArrayUnsafe(); }

TEST(Beitrittscode, TextFormRoundTripsAndReadsWhatPeopleType) {
  // Ten bytes are 80 bits, shown as 16 characters of 5 bits in groups of four. With the three
  // hyphens that makes 19 characters, and zero bits give the letter A.
  EXPECT_EQ(Beitrittscode::zeige(SecretBytes(10)), QStringLiteral("AAAA-AAAA-AAAA-AAAA"));
  // Lower case is accepted, and blanks and hyphens may be mixed as separators.
  const auto null = Beitrittscode::lies(QStringLiteral("aaaa aaaa-aaaa aaaa"));
  ASSERT_TRUE(null);
  EXPECT_EQ(alsBytes(*null), QByteArray(10, '\0'));
  bool mitO = false;
  bool mitI = false;
  for (int i = 0; i < 300; ++i) {
    const QByteArray b = randomTestBytes(10);
    const SecretBytes code = SecretBytes::copyOf(b);
    const QString t = Beitrittscode::zeige(code);
    ASSERT_EQ(t.size(), 19);
    const auto zurueck = Beitrittscode::lies(t);
    ASSERT_TRUE(zurueck) << t.toStdString();
    EXPECT_EQ(alsBytes(*zurueck), b);
    // Typed with digits for the letters that look like them.
    const QString getippt =
        QString(t).replace(QLatin1Char('O'), QLatin1Char('0')).replace(QLatin1Char('I'), QLatin1Char('1'));
    mitO |= t.contains(QLatin1Char('O'));
    mitI |= t.contains(QLatin1Char('I'));
    const auto ausZiffern = Beitrittscode::lies(getippt.toLower());
    ASSERT_TRUE(ausZiffern);
    EXPECT_EQ(alsBytes(*ausZiffern), b);
  }
  // Without this check the digit substitution could have been tested on codes that contain neither
  // letter.
  EXPECT_TRUE(mitO && mitI);
  // One character too few, one too many, then the digits 8 and 9: unlike 0 and 1 they are not read
  // as a letter. Failure is an empty result, not an exception.
  for (const char* falsch : {"AAAA-AAAA-AAAA-AAA", "AAAA-AAAA-AAAA-AAAAA", "AAAA-AAAA-AAAA-AAA8", "AAAA-AAAA-AAAA-AAA9",
                             "", "AAAA-AAAA-AAAA-AAA\u00c4"}) {
    SCOPED_TRACE(falsch);
    EXPECT_FALSE(Beitrittscode::lies(QString::fromUtf8(falsch)));
  }
}

class BeitrittTest : public GeraetelisteTest {
 protected:
  SecretBytes code = Beitrittscode::neu();

  // A request over any text, with valid signatures by the identity and the given device key.
  Json signiere(const QString& text, const signalproto::PrivateKey& geraet) const {
    const QByteArray b = mitEtikett(etiketten::kBeitritt, text);
    return Json{{"anfrage", text.toStdString()},
                {"sig_identitaet", codec::base64Encode(ich.keyPair().sign(b)).toStdString()},
                {"sig_geraet", codec::base64Encode(geraet.sign(b)).toStdString()}};
  }
};

// The proof ties the code to the address, device id and device key. The admitting side therefore
// recomputes it from the id and key in the request, and a different code or id must give a
// different proof.
TEST_F(BeitrittTest, RequestVerifiesAndItsProofMatchesOnlyTheCode) {
  const Beitrittsanfrage a = Beitrittsanfrage::unterschreibe(code, 4, g3.privat, ich, QStringLiteral("AAAA"));
  const Beitrittsanfrage b = Beitrittsanfrage::pruefe(Json::parse(json::compact(a.alsJson()).toStdString()), adresse);
  EXPECT_EQ(b, a);
  EXPECT_EQ(b.eintrag(), (GeraeteEintrag{4, g3.roh(), QStringLiteral("AAAA")}));
  // The admitting side recomputes the proof with the code it shows.
  EXPECT_TRUE(constantTimeEquals(Beitrittsanfrage::rechneNachweis(code, adresse, b.geraetId(), b.geraeteSchluessel()),
                                 b.nachweis()));
  EXPECT_FALSE(constantTimeEquals(
      Beitrittsanfrage::rechneNachweis(Beitrittscode::neu(), adresse, b.geraetId(), b.geraeteSchluessel()),
      b.nachweis()));
  EXPECT_NE(Beitrittsanfrage::rechneNachweis(code, adresse, 2, g3.roh()),
            Beitrittsanfrage::rechneNachweis(code, adresse, 3, g3.roh()));
  // The signatures are still valid here; the request is refused because it names another address
  // than the one the caller expects.
  EXPECT_EQ(test::fehlerTextVon<GeraetelisteUngueltig>(
                [&] { Beitrittsanfrage::pruefe(a.alsJson(), neueIdentitaet().address()); }),
            QStringLiteral("GeraetelisteUngueltig: fremde Adresse"));
}

TEST_F(BeitrittTest, RefusalsCarryTheirReasons) {
  const QByteArray nachweis = Beitrittsanfrage::rechneNachweis(code, adresse, 4, g3.roh());
  // Built directly from its parts instead of through unterschreibe, so the time is known and the
  // rows have an unsigned text to alter and sign again.
  const QString gut = Beitrittsanfrage::_kanonisch(adresse, 4, {}, nachweis, g3.roh(), 1700000000);
  struct Fall {
    const char* name;
    Json wire;
    const char* grund;
  };
  Json ohneAnfrage = signiere(gut, g3.privat);
  ohneAnfrage.erase("anfrage");
  Json fremdeIdentitaet = signiere(gut, g3.privat);
  const QByteArray b = mitEtikett(etiketten::kBeitritt, gut);
  // Only the identity signature is exchanged, over the same bytes; the device signature stays
  // valid, so the refusal can only come from the identity's side.
  fremdeIdentitaet["sig_identitaet"] = codec::base64Encode(neueIdentitaet().keyPair().sign(b)).toStdString();
  // The device signature is checked against the key named in the request itself, so g2 cannot sign
  // for g3. Both signature failures share one text, and version 2 is reported as "Zahl ungueltig",
  // in contrast to the list, which has separate texts for these.
  const std::vector<Fall> faelle = {
      {"not an object", Json(1), "beitritt fehlt"},
      {"anfrage missing", ohneAnfrage, "anfrage fehlt"},
      {"2049 characters", signiere(gut + QString(2049 - gut.size(), QLatin1Char(' ')), g3.privat), "anfrage fehlt"},
      {"signed by a device key other than the one it names", signiere(gut, g2.privat), "Signatur ungueltig"},
      {"signed by another identity", fremdeIdentitaet, "Signatur ungueltig"},
      {"version 2", signiere(QString(gut).replace(QStringLiteral("\"v\":1"), QStringLiteral("\"v\":2")), g3.privat),
       "Zahl ungueltig"},
      {"device 0",
       signiere(QString(gut).replace(QStringLiteral("\"device_id\":4"), QStringLiteral("\"device_id\":0")), g3.privat),
       "Zahl ungueltig"},
      {"a blank", signiere(QString(gut).replace(QStringLiteral("\"zeit\":"), QStringLiteral("\"zeit\": ")), g3.privat),
       "nicht kanonisch"},
      {"a proof of 31 bytes",
       signiere(QString(gut).replace(codec::base64Encode(nachweis), codec::base64Encode(nachweis.left(31))), g3.privat),
       "nachweis muss 32 Byte sein"},
      {"an array", signiere(QStringLiteral("[]"), g3.privat), "anfrage fehlt"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(test::fehlerTextVon<GeraetelisteUngueltig>([&] { Beitrittsanfrage::pruefe(f.wire, adresse); }),
              QStringLiteral("GeraetelisteUngueltig: ") + QString::fromLatin1(f.grund));
  }
  // The unaltered text passes, which shows that the refusals above come from the mutations and not
  // from the helper.
  EXPECT_EQ(Beitrittsanfrage::pruefe(signiere(gut, g3.privat), adresse).zeit(), 1700000000);
}

// Encrypting the same info twice gives different texts, so ciphertexts cannot be compared to find
// out whether two infos are equal. A wrong key, an empty text, bad base64 or changed bytes give an
// empty result instead of an exception.
TEST(GeraeteInfo, RoundTripsUnderItsKeyOnlyAndCutsNamesWhole) {
  const SecretBytes schluessel = randomSecret(32);
  const GeraeteInfo info{QStringLiteral("Laptop"), zeitAusMillis(1700000000000)};
  const QString t = info.verschluessle(schluessel);
  EXPECT_EQ(GeraeteInfo::entschluessle(schluessel, t), info);
  EXPECT_NE(info.verschluessle(schluessel), t);
  EXPECT_FALSE(GeraeteInfo::entschluessle(randomSecret(32), t));
  EXPECT_FALSE(GeraeteInfo::entschluessle(schluessel, QString()));
  EXPECT_FALSE(GeraeteInfo::entschluessle(schluessel, QStringLiteral("kein base64")));
  // The bit is flipped in the decoded bytes and the result encoded again, so the text remains
  // valid base64 and the refusal has to come from decryption.
  QByteArray gekippt = codec::base64Decode(t);
  gekippt[20] = static_cast<char>(gekippt[20] ^ 1);
  EXPECT_FALSE(GeraeteInfo::entschluessle(schluessel, codec::base64Encode(gekippt)));

  // Names are cut to 60 UTF-16 units, so the last of these 61 letters is lost.
  const QString lang(61, QLatin1Char('x'));
  EXPECT_EQ(GeraeteInfo::entschluessle(schluessel, GeraeteInfo{lang, info.zeit}.verschluessle(schluessel))->name,
            lang.left(60));
  // 59 letters and an emoji (two UTF-16 units): the cut falls before the emoji, not inside it.
  const QString mitEmoji = QString(59, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x98\x80");
  EXPECT_EQ(GeraeteInfo::entschluessle(schluessel, GeraeteInfo{mitEmoji, info.zeit}.verschluessle(schluessel))->name,
            QString(59, QLatin1Char('a')));
  // 58 letters and the two units of the emoji make exactly 60, so nothing is cut. Together with
  // the case above, this fixes the limit from both sides.
  const QString passt = QString(58, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x98\x80");
  EXPECT_EQ(GeraeteInfo::entschluessle(schluessel, GeraeteInfo{passt, info.zeit}.verschluessle(schluessel))->name,
            passt);
}

TEST(GeraetelisteBytes, ProofBytesAndLabels) {
  // These byte strings are what gets signed, so a changed label, field order or separator would
  // invalidate existing signatures. The fields are joined by line feeds with no trailing one, and
  // the key is passed in as base64 already.
  EXPECT_EQ(geraeteliste::spkNachricht(QStringLiteral("adr"), 2, 17, QStringLiteral("BQ==")),
            QByteArray("KELTO-PREKEY-V1\nadr\n2\n17\nBQ=="));
  // Here the key is passed as raw bytes and encoded inside: 05 01 becomes "BQE=". It comes last in
  // the message, although it is the third argument.
  EXPECT_EQ(geraeteliste::sitzungsNachricht(QStringLiteral("a"), 1, QByteArray("\x05\x01", 2), QStringLiteral("b"), 3),
            QByteArray("KELTO-SITZUNG-V1\na\n1\nb\n3\nBQE="));
  EXPECT_EQ(geraeteliste::listenKurzHash(QStringLiteral("abc")), codec::base64Encode(crypto::sha256("abc").left(12)));
  // A key or signature of the wrong length counts as an invalid signature and returns false, so
  // callers need no length check of their own to avoid an exception.
  EXPECT_FALSE(geraeteliste::signaturGilt(QByteArray(31, 'k'), "x", QByteArray(64, 's')));
  EXPECT_FALSE(geraeteliste::signaturGilt(QByteArray(32, 'k'), "x", QByteArray(63, 's')));
  EXPECT_EQ(toString(ListenStand::wartetAufBestaetigung), QStringLiteral("ListenStand.wartetAufBestaetigung"));
}

}  // namespace
}  // namespace kelto
