/*
 * Checks both directions of the relay's JSON: reading an answer into RelayBundleResponse, and
 * writing a RelayPreKeyBundle as ordered JSON or as canonical bytes. Reading tests start from
 * antwort() and drop, change or add members; writing tests start from eigenes(). The registration
 * challenge hashes the canonical bytes, so their exact text matters, down to sorting and escaping.
 * KanonischeTeile produces the same bytes in pieces and keeps its position between calls, so each
 * pass needs a new one.
 */
#include "core/wire/prekey_bundle.h"

#include "base/crypto.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelto {
namespace {

using json::Json;

// A relay answer for one device, with every key the relay sends.
Json antwort() {
  // The key members hold short placeholder texts. Reading keeps them as text and does not check
  // them for key length; that belongs to the later conversion.
  return Json{{"user_id", "besitzer"},
              {"identity_key", "SUQ="},
              {"device_id", 2},
              {"registration_id", 77},
              {"signed_prekey_id", 5},
              {"signed_prekey", "U1BL"},
              {"signed_prekey_sig", "U0lH"},
              {"spk_geraete_sig", "R0VS"},
              {"one_time_prekey", {{"key_id", 9}, {"public_key", "T1RL"}}},
              {"kyber_prekey_id", 11},
              {"kyber_prekey", "S1lC"},
              {"kyber_prekey_sig", "S1NJ"}};
}

TEST(RelayBundleResponse, ReadsEveryKeyAndTheDefaults) {
  Json a = antwort();
  // An inner pair that starts with a text is taken as a member, so this is the object
  // {"liste":"x"} and not an array.
  a["geraeteliste"] = {{"liste", "x"}};
  const RelayBundleResponse r = RelayBundleResponse::fromJson(a);
  EXPECT_EQ(r.userId(), QStringLiteral("besitzer"));
  EXPECT_EQ(r.identityKey(), QStringLiteral("SUQ="));
  EXPECT_EQ(r.deviceId(), 2);
  EXPECT_EQ(r.registrationId(), 77);
  EXPECT_EQ(r.signedPrekeyId(), 5);
  EXPECT_EQ(r.signedPrekey(), QStringLiteral("U1BL"));
  EXPECT_EQ(r.signedPrekeySig(), QStringLiteral("U0lH"));
  EXPECT_EQ(r.spkGeraeteSig(), QStringLiteral("R0VS"));
  ASSERT_TRUE(r.oneTimePrekey());
  EXPECT_EQ(r.oneTimePrekey()->keyId, 9);
  EXPECT_EQ(r.oneTimePrekey()->publicKey, QStringLiteral("T1RL"));
  EXPECT_EQ(r.kyberPrekeyId(), 11);
  EXPECT_EQ(r.kyberPrekey(), QStringLiteral("S1lC"));
  EXPECT_EQ(r.kyberPrekeySig(), QStringLiteral("S1NJ"));
  EXPECT_EQ(r.geraeteliste(), (Json{{"liste", "x"}}));

  // Only the members an answer can do without are removed. Their absence gives registration id 0,
  // device id 1 and otherwise empty optionals.
  Json knapp = antwort();
  for (const char* k : {"registration_id", "device_id", "one_time_prekey", "kyber_prekey_id", "kyber_prekey",
                        "kyber_prekey_sig", "spk_geraete_sig"}) {
    knapp.erase(k);
  }
  knapp["geraeteliste"] = Json::array();  // not an object: ignored
  const RelayBundleResponse k = RelayBundleResponse::fromJson(knapp);
  EXPECT_EQ(k.registrationId(), 0);
  EXPECT_EQ(k.deviceId(), 1);
  // One value that is present makes the whole expression true, so this single check covers all
  // six.
  EXPECT_FALSE(k.oneTimePrekey() || k.kyberPrekeyId() || k.kyberPrekey() || k.kyberPrekeySig() || k.spkGeraeteSig() ||
               k.geraeteliste());
  // Without a "geraete" list the answer itself counts as the only device.
  ASSERT_EQ(k.alleGeraete().size(), 1u);
  EXPECT_EQ(k.alleGeraete()[0].userId(), QStringLiteral("besitzer"));
  EXPECT_EQ(k.alleGeraete()[0].signedPrekeyId(), 5);
}

TEST(RelayBundleResponse, DevicesInheritOwnerAndIdentityAndMayOverrideThem) {
  Json a = antwort();
  // This device names no owner and no identity key, so both have to come from the enclosing
  // answer.
  Json erstes = antwort();
  erstes.erase("user_id");
  erstes.erase("identity_key");
  erstes["device_id"] = 1;
  Json zweites = erstes;
  zweites["device_id"] = 3;
  // Only the owner is overridden here. The identity key is still inherited, which shows that each
  // member is taken over separately.
  zweites["user_id"] = "anderer";
  zweites["geraete"] = Json::array({antwort(), antwort()});  // a device lists no devices
  a["geraete"] = Json::array({erstes, zweites});

  // When a list is present, the device described at the top level (id 2) is not added to it: the
  // result holds just devices 1 and 3.
  const std::vector<RelayBundleResponse> alle = RelayBundleResponse::fromJson(a).alleGeraete();
  ASSERT_EQ(alle.size(), 2u);
  EXPECT_EQ(alle[0].userId(), QStringLiteral("besitzer"));
  EXPECT_EQ(alle[0].identityKey(), QStringLiteral("SUQ="));
  EXPECT_EQ(alle[0].deviceId(), 1);
  EXPECT_EQ(alle[1].userId(), QStringLiteral("anderer"));
  EXPECT_EQ(alle[1].identityKey(), QStringLiteral("SUQ="));
  EXPECT_EQ(alle[1].deviceId(), 3);
  EXPECT_TRUE(alle[1].geraete().empty());

  // A "geraete" value that is not an array counts as absent, so the answer falls back to its own
  // single device.
  a["geraete"] = "keine Liste";
  EXPECT_EQ(RelayBundleResponse::fromJson(a).alleGeraete().size(), 1u);
}

TEST(RelayBundleResponse, MissingOrWronglyTypedValuesFailTheWholeAnswer) {
  // Optional members appear here too: leaving one out is fine, but a wrong type in it fails the
  // answer and does not count as absent. The messages name the innermost member without a path, so
  // a missing id inside one_time_prekey reads "key_id: fehlt".
  const struct {
    const char* fall;
    std::function<void(Json&)> aendere;
    const char* text;
  } rows[] = {
      {"no user_id", [](Json& a) { a.erase("user_id"); }, "TypeError: user_id: fehlt"},
      {"identity_key number", [](Json& a) { a["identity_key"] = 5; },
       "TypeError: identity_key: erwartet string, war integer"},
      {"no signed_prekey_sig", [](Json& a) { a.erase("signed_prekey_sig"); }, "TypeError: signed_prekey_sig: fehlt"},
      {"signed_prekey_id text", [](Json& a) { a["signed_prekey_id"] = "5"; },
       "TypeError: signed_prekey_id: erwartet integer, war string"},
      {"registration_id decimal", [](Json& a) { a["registration_id"] = 1.5; },
       "TypeError: registration_id: erwartet integer, war decimal"},
      {"device_id text", [](Json& a) { a["device_id"] = "2"; }, "TypeError: device_id: erwartet integer, war string"},
      {"one_time_prekey text", [](Json& a) { a["one_time_prekey"] = "x"; },
       "TypeError: one_time_prekey: erwartet object, war string"},
      {"one_time_prekey without key_id", [](Json& a) { a["one_time_prekey"].erase("key_id"); },
       "TypeError: key_id: fehlt"},
      {"kyber_prekey array", [](Json& a) { a["kyber_prekey"] = Json::array(); },
       "TypeError: kyber_prekey: erwartet string, war array"},
      {"spk_geraete_sig bool", [](Json& a) { a["spk_geraete_sig"] = true; },
       "TypeError: spk_geraete_sig: erwartet string, war boolean"},
      {"device not an object",
       [](Json& a) {
         // The first device is good; the number after it is enough to fail the whole answer, so no
         // shortened device list is returned.
         a["geraete"] = Json::array({antwort(), 1});
       },
       "TypeError: geraete: erwartet object, war integer"},
      {"device with a bad value",
       [](Json& a) {
         // The braces nest as array, object, member, giving [{"user_id":1}]. The bad type is
         // reported even though an absent user_id would have been inherited.
         a["geraete"] = Json::array({{{"user_id", 1}}});
       },
       "TypeError: user_id: erwartet string, war integer"},
      {"not an object", [](Json& a) { a = Json::array(); }, "TypeError: Prekey-Antwort: erwartet object, war array"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fall);
    // Every row works on a new copy, so changes do not add up.
    Json a = antwort();
    row.aendere(a);
    try {
      RelayBundleResponse::fromJson(a);
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_EQ(e.text(), QString::fromUtf8(row.text));
    }
  }
}

// A relay may answer with values nested as deep as the JSON reader allows (deeper answers
// it refuses); reading must not keep such a value as the device list.
TEST(RelayBundleResponse, DeeplyNestedValuesAreNotKept) {
  // The deepest value stands in a member of a device's object in the array of devices.
  const std::size_t kTiefe = json::kMaxDepth - 4;
  // Four containers enclose the deepest value: the answer, the device array, the device and its
  // one_time_prekey. With kTiefe more brackets the nesting reaches exactly kMaxDepth, which the
  // reader still accepts.
  const std::string tief = std::string(kTiefe, '[') + std::string(kTiefe, ']');
  Json geraet = antwort();
  geraet.erase("user_id");
  geraet.erase("identity_key");
  // The text below writes its own one_time_prekey into this device, so the original has to go or
  // the name would occur twice.
  geraet.erase("one_time_prekey");
  geraet["device_id"] = 3;
  // Each deep value stands before further members of its object.
  const std::string text = json::compact(antwort()).chopped(1).toStdString() + R"(,"geraeteliste":{"liste":)" + tief +
                           R"(,"sig_identitaet":"QQ=="},"geraete":[{"x":)" + tief + R"(,"one_time_prekey":{"y":)" +
                           tief + R"(,"key_id":4,"public_key":"QQ=="},)" + json::compact(geraet).mid(1).toStdString() +
                           "]}";
  // The text was joined by hand: chopped(1) removes the answer's closing brace so that members can
  // follow, and mid(1) removes the device's opening brace because one has already been written.
  const RelayBundleResponse r = RelayBundleResponse::fromJson(json::parse(QByteArray::fromStdString(text)));
  // Placed inside an object, these brackets reach kMaxDepth + 1, one level more than the reader
  // allows.
  const std::string zuTief = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  EXPECT_THROW(json::parse(QByteArray::fromStdString(json::compact(antwort()).chopped(1).toStdString() + R"(,"x":)" +
                                                     zuTief + "}")),
               FormatError);
  // The member is dropped as a whole, although sig_identitaet beside the nested value is an
  // ordinary text.
  EXPECT_FALSE(r.geraeteliste());
  ASSERT_EQ(r.alleGeraete().size(), 1u);
  EXPECT_EQ(r.alleGeraete()[0].deviceId(), 3);
  EXPECT_EQ(r.alleGeraete()[0].userId(), QStringLiteral("besitzer"));
  // The unknown deep member "y" comes before key_id, so this also shows that reading carries on
  // correctly after skipping it.
  ASSERT_TRUE(r.alleGeraete()[0].oneTimePrekey());
  EXPECT_EQ(r.alleGeraete()[0].oneTimePrekey()->keyId, 4);

  // A device list of texts, as it is signed, is kept.
  Json flach = antwort();
  flach["geraeteliste"] = {{"liste", "{}"}, {"sig_identitaet", "QQ=="}, {"sig_geraet", "Qg=="}};
  EXPECT_EQ(RelayBundleResponse::fromJson(flach).geraeteliste(), flach["geraeteliste"]);
}

// Both one-time lists have the higher id first, so keeping the order and sorting give different
// output. The ids 10 and 3 also tell sorting by number (3, 10) from sorting by text ("10", "3").
RelayPreKeyBundle eigenes() {
  return RelayPreKeyBundle{
      .deviceId = 2,
      .userId = QStringLiteral("ich"),
      .identityKey = QStringLiteral("SUQ="),
      .registrationId = 77,
      .signedPrekeyId = 5,
      .signedPrekey = QStringLiteral("U1BL"),
      .signedPrekeySig = QStringLiteral("U0lH"),
      .oneTimePrekeys = {{.keyId = 10, .publicKey = QStringLiteral("QQ==")},
                         {.keyId = 3, .publicKey = QStringLiteral("Qg==")}},
      .kyberPrekeyId = 1,
      .kyberPrekey = QStringLiteral("S1lC"),
      .kyberPrekeySig = QStringLiteral("S1NJ"),
      .oneTimeKyberPrekeys = {{.keyId = 8, .publicKey = QStringLiteral("Sw=="), .signature = QStringLiteral("cw==")},
                              {.keyId = 2, .publicKey = QStringLiteral("TA=="), .signature = QStringLiteral("dA==")}},
  };
}

TEST(RelayPreKeyBundle, ToJsonKeepsTheMemberOrder) {
  EXPECT_EQ(json::compact(eigenes().toJson()),
            QByteArray(R"({"device_id":2,"user_id":"ich","identity_key":"SUQ=","registration_id":77,)"
                       R"("signed_prekey_id":5,"signed_prekey":"U1BL","signed_prekey_sig":"U0lH",)"
                       R"("one_time_prekeys":[{"key_id":10,"public_key":"QQ=="},{"key_id":3,"public_key":"Qg=="}],)"
                       R"("kyber_prekey_id":1,"kyber_prekey":"S1lC","kyber_prekey_sig":"S1NJ",)"
                       R"("one_time_kyber_prekeys":[{"key_id":8,"public_key":"Sw==","signature":"cw=="},)"
                       R"({"key_id":2,"public_key":"TA==","signature":"dA=="}]})"));
  RelayPreKeyBundle ohne = eigenes();
  // An unset device id leaves the member out altogether; it is not written as null.
  ohne.deviceId.reset();
  EXPECT_FALSE(ohne.toJson().contains("device_id"));
  EXPECT_EQ(ohne.toJson().begin().key(), "user_id");
}

TEST(RelayPreKeyBundle, CanonicalBytesAreSortedAndIgnoreTheOrderOfOneTimeKeys) {
  // Members are sorted by name, and one-time keys become bare arrays sorted by id: [id, public
  // key], with the signature as third element for Kyber keys.
  const QByteArray erwartet =
      R"({"device_id":2,"identity_key":"SUQ=","kyber_prekey":"S1lC","kyber_prekey_id":1,"kyber_prekey_sig":"S1NJ",)"
      R"("one_time_kyber_prekeys":[[2,"TA==","dA=="],[8,"Sw==","cw=="]],"one_time_prekeys":[[3,"Qg=="],[10,"QQ=="]],)"
      R"("registration_id":77,"signed_prekey":"U1BL","signed_prekey_id":5,"signed_prekey_sig":"U0lH","user_id":"ich"})";
  EXPECT_EQ(eigenes().canonicalBytes(), erwartet);

  RelayPreKeyBundle umgestellt = eigenes();
  std::reverse(umgestellt.oneTimePrekeys.begin(), umgestellt.oneTimePrekeys.end());
  std::reverse(umgestellt.oneTimeKyberPrekeys.begin(), umgestellt.oneTimeKyberPrekeys.end());
  EXPECT_EQ(umgestellt.canonicalBytes(), erwartet);

  RelayPreKeyBundle ohne = eigenes();
  ohne.deviceId.reset();
  // Removes the 15 characters of the opening brace and the device member, then puts the brace
  // back.
  EXPECT_EQ(ohne.canonicalBytes(), QByteArray("{") + erwartet.mid(int(std::strlen(R"({"device_id":2,)"))));

  // Text with characters to escape is written as the JSON writer writes it.
  RelayPreKeyBundle seltsam = eigenes();
  seltsam.userId = QStringLiteral("a\"b\\c\n\u00fc\x7f");
  // user_id sorts last, so cutting the six characters "ich"} leaves room for the new value. Quote,
  // backslash and newline are escaped, while the umlaut stays as its two UTF-8 bytes and 0x7f
  // stays as it is.
  EXPECT_EQ(seltsam.canonicalBytes(), erwartet.chopped(6) + "\"a\\\"b\\\\c\\n\xc3\xbc\x7f\"}");

  const QByteArray nonce(32, '\x07');
  // The challenge is the nonce followed by the hash of the canonical bytes, not by the bytes
  // themselves.
  EXPECT_EQ(eigenes().registrationChallenge(nonce), nonce + crypto::sha256(erwartet));
}

// The canonical bytes written a part at a time are the same bytes, each part about as long as
// asked: a part ends once it is that long, after the key that made it so.
TEST(RelayPreKeyBundle, CanonicalBytesInPartsAreTheSameBytes) {
  RelayPreKeyBundle gross = eigenes();
  // The ids run down from 1000 to 1 and so repeat the 10 and 3 from eigenes() with other key
  // texts. Both ways of writing must put such equal ids in the same order.
  for (int i = 0; i < 1000; ++i)
    gross.oneTimePrekeys.push_back({.keyId = 1000 - i, .publicKey = QStringLiteral("QUFB")});
  // With 2000 characters of key text an entry comes to about 2015 bytes, which is where the
  // allowance of 2100 below comes from.
  for (int i = 0; i < 50; ++i) {
    gross.oneTimeKyberPrekeys.push_back(
        {.keyId = 500 - i, .publicKey = QString(2000, QLatin1Char('K')), .signature = QStringLiteral("c2ln")});
  }
  // Empty lists and no device id exercise the places where separators are easily written wrongly.
  RelayPreKeyBundle leer = eigenes();
  leer.oneTimePrekeys.clear();
  leer.oneTimeKyberPrekeys.clear();
  leer.deviceId.reset();
  for (const RelayPreKeyBundle* b : {&gross, &leer}) {
    const QByteArray ganz = b->canonicalBytes();
    // The sizes run from the smallest request to one byte more than the whole, which can only be
    // answered by a single part.
    for (const qsizetype groesse : {qsizetype(1), qsizetype(100), qsizetype(4096), ganz.size(), ganz.size() + 1}) {
      SCOPED_TRACE(groesse);
      KanonischeTeile teile(*b);
      QByteArray zusammen;
      int anzahl = 0;
      for (bool fertig = false; !fertig;) {
        QByteArray teil;
        // Returns true with the last part, which may therefore be shorter than asked; the lower
        // bound applies only to the parts before it.
        fertig = teile.schreibe(teil, groesse);
        // The longest piece written at once is a Kyber key's entry, or the members before the lists.
        EXPECT_LE(teil.size(), groesse + 2100);
        if (!fertig) {
          EXPECT_GE(teil.size(), groesse);
        }
        zusammen += teil;
        // Parts before the last hold at least one byte each, so more calls than this mean the
        // writer makes no progress. The assertion then ends what would be an endless loop.
        ASSERT_LE(++anzahl, ganz.size() + 1);
      }
      EXPECT_EQ(zusammen, ganz);
      if (groesse == 4096 && b == &gross) {
        // No part exceeds 4096 + 2100 bytes. For about 114,000 bytes that requires at least 18
        // parts, so the output cannot have come in one piece.
        EXPECT_GE(anzahl, ganz.size() / (4096 + 2100));
      }
    }
  }
}

TEST(GegenstelleOhneKyberException, TextForm) {
  // Address and device number can be read separately, so a caller need not take them out of the
  // text.
  const GegenstelleOhneKyberException e(QStringLiteral("abc"), 3);
  EXPECT_EQ(e.text(), QStringLiteral("GegenstelleOhneKyberException: abc Geraet 3 hat keine Kyber-Prekeys (alte App)"));
  EXPECT_EQ(e.address(), QStringLiteral("abc"));
  EXPECT_EQ(e.deviceId(), 3);
}

}  // namespace
}  // namespace kelto
