#include "base/json.h"

#include "base/errors.h"
#include "support/fehler_text.h"
#include "support/test_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kelto::json {
namespace {

// What parse says about the text: its FormatError's text, or that it read it.
std::string lesefehler(QByteArrayView text) {
  return test::fehlerTextVon<FormatError>([&] { parse(text); }).toStdString();
}

// Same kinds, values and member order at every level (5 unsigned is not 5 signed here).
bool gleich(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !gleich(*i, *j)) return false;
    }
    return true;
  }
  if (a.is_array()) return std::equal(a.begin(), a.end(), b.begin(), gleich);
  return a == b;
}

TEST(Json, KeepsMemberOrderAndNumberKinds) {
  const Json v = parse(QByteArrayLiteral(R"({"z":1,"a":5.0,"m":[true,null],"b":"ü"})"));
  EXPECT_EQ(compact(v), QByteArray(R"({"z":1,"a":5.0,"m":[true,null],"b":"ü"})"));
  EXPECT_TRUE(isInteger(v["z"]));
  EXPECT_FALSE(isInteger(v["a"]));
  EXPECT_EQ(pretty(Json{{"b", 1}, {"a", Json::array({2})}}), QByteArray("{\n  \"b\": 1,\n  \"a\": [\n    2\n  ]\n}"));
}

TEST(Json, TypedAccessorsReadOrThrowTypeError) {
  const Json v = parse(QByteArrayLiteral(
      R"({"s":"x","i":-7,"big":18446744073709551615,"d":1.5,"f":5.0,"b":false,"o":{},"a":[],"n":null})"));
  EXPECT_EQ(requireString(v, "s"), QStringLiteral("x"));
  EXPECT_EQ(requireInt(v, "i"), -7);
  EXPECT_EQ(requireNumber(v, "d"), 1.5);
  EXPECT_FALSE(requireBool(v, "b"));
  EXPECT_TRUE(requireObject(v, "o").is_object());
  EXPECT_TRUE(requireArray(v, "a").is_array());
  EXPECT_EQ(optionalString(v, "n"), std::nullopt);
  EXPECT_EQ(optionalInt(v, "missing"), std::nullopt);
  EXPECT_EQ(optionalBool(v, "b"), false);

  struct Row {
    std::function<void()> read;
    const char* text;
  };
  const Row rows[] = {
      {[&] { requireInt(v, "f"); }, "TypeError: f: erwartet integer, war decimal"},
      {[&] { requireInt(v, "s"); }, "TypeError: s: erwartet integer, war string"},
      {[&] { requireInt(v, "big"); }, "TypeError: big: Zahl zu gross"},
      {[&] { requireString(v, "i"); }, "TypeError: i: erwartet string, war integer"},
      {[&] { requireString(v, "missing"); }, "TypeError: missing: fehlt"},
      {[&] { requireBool(v, "n"); }, "TypeError: n: erwartet boolean, war null"},
      {[&] { requireObject(v, "a"); }, "TypeError: a: erwartet object, war array"},
      {[&] { requireArray(v, "o"); }, "TypeError: o: erwartet array, war object"},
      {[&] { optionalString(v, "b"); }, "TypeError: b: erwartet string, war boolean"},
      {[&] { requireString(v["a"], "x"); }, "TypeError: x: erwartet object, war array"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    try {
      row.read();
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_EQ(e.text(), QString::fromUtf8(row.text));
    }
  }
}

// Whatever follows the value but blanks makes the text malformed; a NUL byte is no end of
// the text, and a raw NUL has no place inside a string either.
TEST(Json, TextAfterTheValueIsMalformed) {
  struct Fall {
    QByteArray text;
    const char* fehler;  // nullptr: read
  };
  const Fall faelle[] = {
      {QByteArray("[1]\0garbage{", 13), "FormatError: kein gueltiges JSON: NUL-Byte an Stelle 3"},
      {QByteArray("{\"a\":1}\0{\"b\":2}", 15), "FormatError: kein gueltiges JSON: NUL-Byte an Stelle 7"},
      {QByteArray("[1]\0", 4), "FormatError: kein gueltiges JSON: NUL-Byte an Stelle 3"},
      {QByteArray("\0", 1), "FormatError: kein gueltiges JSON: NUL-Byte an Stelle 0"},
      {QByteArray("[\"a\0b\"]", 7), "FormatError: kein gueltiges JSON: NUL-Byte an Stelle 3"},
      {"[1] x", "FormatError"},
      {"{} {}", "FormatError"},
      {"[1]]", "FormatError"},
      {" [1] \n\t\r ", nullptr},
      {"[\"a\\u0000b\"]", nullptr},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.text.toStdString());
    if (!fall.fehler) {
      EXPECT_TRUE(tryParse(fall.text).has_value());
      continue;
    }
    EXPECT_EQ(lesefehler(fall.text).rfind(fall.fehler, 0), 0u) << lesefehler(fall.text);
    EXPECT_FALSE(tryParse(fall.text).has_value());
  }
}

// The readers of peer input never throw: a missing member, a null, another type or an
// outer value that is no object all give nothing.
TEST(Json, PeerReadersGiveNothingInsteadOfThrowing) {
  const Json v = parse(QByteArrayLiteral(
      R"({"s":"x","i":-7,"max":9223372036854775807,"big":9223372036854775808,"f":5.0,"n":null,"a":[[1]]})"));
  EXPECT_EQ(findMember(v, "n"), &v["n"]);
  EXPECT_EQ(findValue(v, "n"), nullptr);
  EXPECT_EQ(findValue(v, "s"), &v["s"]);
  EXPECT_EQ(findMember(v, "missing"), nullptr);
  EXPECT_EQ(findMember(v["a"], "s"), nullptr);
  EXPECT_EQ(findValue(v["s"], "s"), nullptr);

  EXPECT_EQ(stringValue(v["s"]), QStringLiteral("x"));
  EXPECT_EQ(stringValue(v["i"]), std::nullopt);
  EXPECT_EQ(intValue(v["i"]), -7);
  EXPECT_EQ(intValue(v["max"]), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(intValue(v["big"]), std::nullopt);
  EXPECT_EQ(intValue(v["f"]), std::nullopt);
  EXPECT_EQ(intValue(v["s"]), std::nullopt);

  EXPECT_FALSE(nestedDeeperThan(v["s"], 0));
  EXPECT_FALSE(nestedDeeperThan(v["a"], 2));
  EXPECT_TRUE(nestedDeeperThan(v["a"], 1));
  EXPECT_TRUE(nestedDeeperThan(v, 2));
}

TEST(Json, TruncatedIntegersFitOrAreNone) {
  struct Fall {
    const char* text;
    std::optional<std::int64_t> wert;
  };
  const Fall faelle[] = {
      {"7", 7},
      {"-7", -7},
      {"7.9", 7},
      {"-3.5", -3},
      {"0.99", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775808.0", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"9223372036854775808.0", std::nullopt},
      {"-9223372036854777856.0", std::nullopt},  // the next double below -2^63
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"\"7\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.text);
    EXPECT_EQ(truncatedIntValue(parse(QByteArray(f.text))), f.wert);
  }
}

TEST(Json, MalformedTextFailsOrGivesNothing) {
  EXPECT_THROW(parse(QByteArrayLiteral("{\"a\":")), FormatError);
  EXPECT_THROW(parse(QByteArrayLiteral("[1,]")), FormatError);
  EXPECT_FALSE(tryParse("{").has_value());
  EXPECT_FALSE(tryParse("").has_value());
  EXPECT_EQ(tryParse("[1]")->size(), 1u);
  // A number beyond the range of a double is malformed text too, not another kind of failure.
  for (const char* text : {"1e999", "{\"t\":-1e400}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse(QByteArrayView(text)), FormatError);
    EXPECT_FALSE(tryParse(QByteArrayView(text)).has_value());
  }
}

// Nesting up to the limit is read, also before further members; one level more is malformed
// input, refused before the parser goes deeper (a peer's 8 million levels cost nothing).
TEST(Json, NestingIsReadUpToTheLimitAndRefusedBeyond) {
  const auto tief = [](std::size_t ebenen) {
    return QByteArray(qsizetype(ebenen), '[') + QByteArray(qsizetype(ebenen), ']');
  };
  // The object is one level, "b" another.
  const QByteArray text =
      "{\"d\":" + tief(kMaxDepth - 1) + ",\"b\":{\"x\":" + tief(kMaxDepth - 2) + ",\"y\":2},\"c\":3}";
  const Json v = parse(text);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_TRUE(v["d"].is_array());
  EXPECT_EQ(v["b"]["y"], 2);
  EXPECT_EQ(v["c"], 3);
  EXPECT_TRUE(tryParse(tief(kMaxDepth)).has_value());

  const std::string zuTief = "FormatError: kein gueltiges JSON: tiefer als 256 Ebenen verschachtelt";
  for (const QByteArray& falsch :
       {tief(kMaxDepth + 1), "{\"d\":" + tief(kMaxDepth) + "}", "{\"b\":{\"x\":" + tief(kMaxDepth - 1) + "}}",
        QByteArray("{\"a\":").repeated(1'600'000), QByteArray(8'000'000, '[')}) {
    EXPECT_EQ(lesefehler(falsch), zuTief) << falsch.left(40).toStdString();
    EXPECT_FALSE(tryParse(falsch).has_value());
  }
  EXPECT_THROW(parse(tief(10) + "]"), FormatError);

  // Repeated keys keep the first place and the last value, as before.
  EXPECT_EQ(compact(parse(QByteArrayLiteral(R"({"a":1,"b":2,"a":3,"c":4,"b":5,"a":6})"))),
            QByteArray(R"({"a":6,"b":5,"c":4})"));
  EXPECT_EQ(compact(parse(QByteArrayLiteral(R"({"a":1,"b":[2],"a":{"c":[]}})"))),
            QByteArray(R"({"a":{"c":[]},"b":[2]})"));
  EXPECT_EQ(compact(parse(QByteArrayLiteral(R"([{},[],"s",-1,18446744073709551615,0.5,true,null])"))),
            QByteArray(R"([{},[],"s",-1,18446744073709551615,0.5,true,null])"));
}

// A peer's object of 100,000 members (a megabyte) is read in time linear in its size, not
// with a lookup of every key among all members before it (many seconds on the UI thread).
TEST(Json, StrictPeerReadingRefusesRepeatedKeysAtAnyDepth) {
  struct Fall {
    const char* text;
    bool gelesen;
  };
  for (const Fall& f : std::vector<Fall>{
           {R"({"a":1,"b":2})", true},
           {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", true},
           {R"({"a":1,"a":1})", false},
           {R"({"a":1,"b":2,"a":3})", false},
           {R"({"x":{"a":1,"a":2}})", false},
           {R"([1,{"k":[{"a":0,"a":0}]}])", false},
           {R"({"a":1)", false},
       }) {
    SCOPED_TRACE(f.text);
    EXPECT_EQ(tryParseOhneDoppelte(f.text).has_value(), f.gelesen);
  }
  EXPECT_EQ(*tryParseOhneDoppelte(R"({"b":[1],"a":"x"})"), parse(R"({"b":[1],"a":"x"})"));
}

// Frames of the common form are read in one pass of our own, the rest by the full parser. Both
// and the forms at their border read exactly as the full parser alone reads them: number
// kinds, member order, escapes and other characters; malformed text in the common form fails.
TEST(Json, CommonFormsReadAsTheFullParserAloneReadsThem) {
  QByteArray vieleMitglieder = "{";
  for (int i = 0; i < 40; ++i)
    vieleMitglieder += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":" + QByteArray::number(i);
  vieleMitglieder += "}";
  const auto tief = [](int ebenen) { return QByteArray(ebenen, '[') + "1" + QByteArray(ebenen, ']'); };
  const QByteArray gelesen[] = {
      R"({"type":"message","id":"n1","to":"abc","to_device":2,"ciphertext":"a2trCg==","fluechtig":true})",
      R"({"type":"empfangen","ids":[0,1,999999999999999999,-5,-0]})",
      " {\t\"a\" :\r\n[ ] , \"b\": { } ,\"c\":null,\"d\":false } ",
      R"([[[["x"]]],{"a":{"b":{"c":[1,2]}}},"",0])",
      R"("allein")",
      "42",
      // Past the common form: the full parser reads these.
      R"({"n":1000000000000000000,"m":-1000000000000000000,"u":18446744073709551615})",
      R"({"d":1.5,"e":1e3,"f":-0.0,"g":5.0})",
      R"({"esc":"a\"b\\c\u00fc\n","utf8":"ü€😀","tab":"\t"})",
      // Long strings, read eight characters at a time up to the first that is not plain.
      R"({"c":"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/==","d":"01234567"})",
      R"({"a":"01234567\"x","b":"0123456789abcde\\","c":"0123456789ü","d":"0123456\u0041"})",
      vieleMitglieder,
      tief(17),
      tief(40),
  };
  for (const QByteArray& text : gelesen) {
    SCOPED_TRACE(text.left(60).toStdString());
    const Json erwartet = Json::parse(text.begin(), text.end());
    const auto peer = tryParseOhneDoppelte(text);
    ASSERT_TRUE(peer.has_value());
    EXPECT_TRUE(gleich(*peer, erwartet)) << peer->dump();
    EXPECT_TRUE(gleich(parse(text), erwartet)) << parse(text).dump();
  }
  for (const char* text : {"{\"a\":1,}",
                           "[1,]",
                           "{\"a\" 1}",
                           "{\"a\":01}",
                           "{\"a\":-}",
                           "{\"a\":tru}",
                           "{\"a\":1}x",
                           "{\"a\":\"b",
                           "{,}",
                           "{\"a\":1 \"b\":2}",
                           "[\"a\"",
                           "{\"a\":1.}",
                           "{\"a\":\"\x01\"}",
                           "{\"a\":\"0123456789\x01"
                           "abcdefgh\"}",
                           "{\"a\":\"01234567\x1f"
                           "abcdefgh\"}",
                           "{\"a\":\"0123456789\xff"
                           "abcdefgh\"}",
                           "{\"a\":\"0123456789abcdef",
                           "{\"a\":[1 2]}",
                           "{1:2}",
                           "nul",
                           "-",
                           "[-01]",
                           "{\"a\":1,\"a\":2",
                           ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(lesefehler(text).rfind("FormatError: kein gueltiges JSON: ", 0), 0u) << lesefehler(text);
    EXPECT_FALSE(tryParseOhneDoppelte(text).has_value());
  }
}

// Reads `text` with a Stueckleser `schritt` bytes at a time, and checks that it says what the
// one-piece readers say: the value, whether the text is JSON at all, and whether an object.
void wieInEinemStueck(const QByteArray& text, qsizetype schritt) {
  Stueckleser leser(text, {{"b", "l"}, {"b", "m"}, {"x"}});
  std::size_t aufrufe = 0;
  while (!leser.weiter(schritt)) ASSERT_LE(++aufrufe, static_cast<std::size_t>(text.size())) << "never done";
  const auto streng = tryParseOhneDoppelte(text);
  const auto locker = tryParse(text);
  const auto wert = leser.ergebnis();
  ASSERT_EQ(wert.has_value(), streng.has_value());
  if (wert) {
    EXPECT_TRUE(gleich(*wert, *streng)) << wert->dump();
  }
  ASSERT_EQ(leser.gueltig(), locker.has_value());
  if (locker) {
    EXPECT_EQ(leser.objekt(), locker->is_object());
  }
}

// A text read a part at a time, its named arrays element by element, reads as in one piece:
// the same value, and the same failure (malformed, repeated key, not an object) wherever in
// the text it lies, also where it confuses where elements end.
TEST(Json, TextReadInPartsReadsAsInOnePiece) {
  const auto tief = [](std::size_t ebenen) {
    return QByteArray(qsizetype(ebenen), '[') + QByteArray(qsizetype(ebenen), ']');
  };
  QByteArray gross = R"({"b":{"l":[)";
  for (int i = 0; i < 300; ++i) gross += (i ? "," : "") + (R"({"k":)" + QByteArray::number(i) + R"(,"p":"AAAA"})");
  gross += R"(],"m":[]},"x":[1]})";
  const QByteArray texte[] = {
      gross,
      R"({"b":{"l":[1,2,3],"m":[[1,[2]],{"a":"],[,\"}"}, "\u005d" ]},"x":[],"y":[1,2]})",
      " \t{ \"x\" : [ 1 , 2 ] , \"b\" : { \"l\" : [ ] , \"m\" : [\r\n] } }\n ",
      R"({"b":{"l":[{"c":{"d":[1,2]}}]},"x":[[],[[]],{}]})",
      // Names written with escapes name the same member; that array is read with the rest.
      R"({"b":{"\u006c":[1,2],"m":[3]},"\u0078":[4]})",
      R"({"a":{"l":[1,2]},"l":[3],"x":{"l":[4]}})",
      // A byte order mark leads the text, never an element.
      "\xEF\xBB\xBF{\"x\":[1,2]}",
      "{\"x\":[1,\xEF\xBB\xBF"
      "2]}",
      "{\"x\":[\xEF\xBB\xBF"
      "1]}",
      // Empty, missing and extra elements, and separators out of place.
      R"({"x":[1,]})",
      R"({"x":[,1]})",
      R"({"x":[1,,2]})",
      R"({"x":[ , ]})",
      R"({"x":[1 2]})",
      R"({"x":[1],})",
      R"({"x":[1]]})",
      R"({"x":[1})",
      R"({"x":[{]})",
      R"({"x":[1,{"a":1]})",
      R"({"x":["a]})",
      R"({"x":["a\"]})",
      R"({"x":[1,"\x"]})",
      R"({"x":[1]} x)",
      R"({"x":[1]}})",
      R"(]{"x":[1]})",
      R"({"x":[1], "b" {"l":[]}})",
      R"({"x" [1]})",
      R"({"x":[1]:[2]})",
      "{\"x\":[1,\x01]}",
      "{\"x\":[\"\xFF\"]}",
      // NUL bytes: between elements, in one, after the text.
      QByteArray("{\"x\":[1,\0 2]}", 13),
      QByteArray("{\"x\":[\"a\0\"]}", 12),
      QByteArray("{\"x\":[1]}\0", 10),
      // Repeated names: inside an element, beside the arrays, the arrays themselves.
      R"({"x":[{"a":1,"a":2}]})",
      R"({"x":[1],"x":[2]})",
      R"({"b":{"l":[1]},"b":{"m":[2]}})",
      R"({"b":{"l":[1],"l":[2]}})",
      R"({"x":[{"a":1,"a":2}],"x":"kaputt)",
      // Not an object, or not the path.
      R"([{"x":[1]}])",
      R"("x")",
      R"({"x":{"b":[1]}})",
      R"([[1,2],{"x":[3]}])",
      R"({"x":[1]} )",
      "",
      " ",
      // Nested as deep as allowed in an element, and one level deeper.
      "{\"x\":[" + tief(kMaxDepth - 2) + "]}",
      "{\"x\":[" + tief(kMaxDepth - 1) + "]}",
      "{\"x\":[1," + tief(kMaxDepth - 2) + "]}",
      "{\"b\":{\"l\":[" + tief(kMaxDepth - 3) + "," + tief(kMaxDepth - 2) + "]}}",
      "{\"x\":" + tief(kMaxDepth) + "}",
  };
  for (const QByteArray& text : texte) {
    for (const qsizetype schritt : {1, 7, 64, 1 << 20}) {
      SCOPED_TRACE(text.left(80).toStdString() + " in parts of " + std::to_string(schritt));
      wieInEinemStueck(text, schritt);
    }
  }

  // The parts are bounded: a large text takes calls in proportion to its size.
  Stueckleser leser(gross, {{"b", "l"}});
  std::size_t aufrufe = 1;
  while (!leser.weiter(1024)) ++aufrufe;
  EXPECT_EQ(aufrufe, static_cast<std::size_t>((gross.size() + 1023) / 1024));
  ASSERT_TRUE(leser.ergebnis().has_value());

  // Texts changed at random around the places where elements end read as in one piece too.
  std::mt19937_64& zufall = test::rng();
  const QByteArray zeichen[] = {
      "[", "]", "{", "}", ",", ":", "\"", "\\", " ", "1", "\xEF\xBB\xBF", QByteArray(1, '\0')};
  const QByteArray grund = R"({"b":{"l":[{"k":1,"p":"a,]"},[2,[3]],"\\",{}],"m":[4]},"x":[[5],{"y":[6]}],"z":"[,]"})";
  for (int i = 0; i < 3000; ++i) {
    QByteArray text = grund;
    for (int j = 1 + static_cast<int>(zufall() % 3); j > 0; --j) {
      const auto stelle = static_cast<qsizetype>(zufall() % static_cast<std::uint64_t>(text.size() + 1));
      const QByteArray& z = zeichen[zufall() % std::size(zeichen)];
      switch (zufall() % 3) {
        case 0:
          text.insert(stelle, z);
          break;
        case 1:
          if (stelle < text.size()) text.remove(stelle, 1);
          break;
        default:
          if (stelle < text.size()) text.replace(stelle, 1, z);
      }
    }
    SCOPED_TRACE(text.toStdString());
    wieInEinemStueck(text, 1 + static_cast<qsizetype>(zufall() % 16));
    if (HasFatalFailure()) return;
  }
}

TEST(Json, ManyMembersAreReadInLinearTime) {
  QByteArray text = "{";
  for (int i = 0; i < 100'000; ++i) text += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":0";
  text += "}";
  // A generous guard only: the quadratic fault does some 5e9 key comparisons here, while a
  // loaded machine must never decide the result for the linear reader.
  const auto start = std::chrono::steady_clock::now();
  const Json v = parse(text);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  EXPECT_EQ(v.size(), 100'000u);
  EXPECT_EQ(v.back(), 0);
  EXPECT_EQ(v.begin().key(), "k0");
}

}  // namespace
}  // namespace kelto::json
