/*
 * Checks the Bech32 and Bech32m reader, the checksum writer and the regrouping of bits against
 * published strings and addresses, then rule by rule. The reader reports which checksum kind
 * matched and leaves it to the caller whether that kind is acceptable. segwitSkript makes that
 * decision for addresses, combining the reader with bitsUmpacken and the segwit rules, while
 * schreibe builds texts with a valid checksum for round trips and length limits.
 */
#include "core/zahlung/bech32.h"

#include "base/codec.h"
#include "base/errors.h"
#include "support/testdata.h"
#include "vektoren.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

// A character's position is its 5-bit value: q is 0 and l is 31.
constexpr char kZeichensatz[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Through the program's checksum writer.
QString schreibe(const QString& hrp, std::vector<int> daten) {
  // The checksum covers the data alone, so it is computed before anything is appended.
  const auto pruef = bech32::bech32Pruefsumme(hrp, daten);
  daten.insert(daten.end(), pruef.begin(), pruef.end());
  QString out = hrp + QLatin1Char('1');
  for (const int w : daten) out += QLatin1Char(kZeichensatz[w]);
  return out;
}

// A segwit address decoded after BIP173/BIP350 into its scriptPubKey (hex), or "" when refused.
QString segwitSkript(const QString& adresse) {
  const auto teile = bech32::bech32Lesen(adresse);
  if (!teile || (teile->hrp != QLatin1String("bc") && teile->hrp != QLatin1String("tb")) || teile->daten.empty()) {
    return {};
  }
  const int version = teile->daten.front();
  // The first value is the version and not part of the packed bits. Without padding allowed,
  // non-zero left-over bits make the address invalid.
  const auto programm = bech32::bitsUmpacken(std::vector<int>(teile->daten.begin() + 1, teile->daten.end()), 5, 8);
  if (!programm || version > 16 || programm->size() < 2 || programm->size() > 40) return {};
  if (version == 0 && (programm->size() != 20 && programm->size() != 32)) return {};
  // Refuses both mismatches: version 0 with a Bech32m checksum, and versions 1 to 16 with a Bech32
  // one.
  if ((version == 0) != (teile->art == Bech32Art::bech32)) return {};
  QByteArray skript;
  // Version 0 is opcode 00, and versions 1 to 16 are 0x51 to 0x60.
  skript += static_cast<char>(version == 0 ? 0 : 0x50 + version);
  skript += static_cast<char>(programm->size());
  for (const int b : *programm) skript += static_cast<char>(b);
  return codec::hexEncode(skript);
}

TEST(Bech32, PublishedStringsReadWithTheirChecksumKind) {
  KELTO_REQUIRE_TESTDATA("bech32/strings.txt");
  const auto rows = test::tabZeilen(QStringLiteral("bech32/strings.txt"));
  ASSERT_EQ(rows.size(), 47);
  for (const QStringList& row : rows) {
    const QString text = test::entschluesselEscapes(row[2]);
    SCOPED_TRACE(row.join(QLatin1Char(' ')).toStdString());
    const Bech32Art erwartet = row[0] == QLatin1String("bech32") ? Bech32Art::bech32 : Bech32Art::bech32m;
    const auto teile = bech32::bech32Lesen(text);
    if (row[1] == QLatin1String("valid")) {
      ASSERT_TRUE(teile.has_value());
      EXPECT_EQ(teile->art, erwartet);
      // The separator is the last "1", because the part before it may contain that character too.
      EXPECT_EQ(teile->hrp, text.left(text.lastIndexOf(QLatin1Char('1'))).toLower());
      if (erwartet == Bech32Art::bech32) {
        EXPECT_EQ(schreibe(teile->hrp, teile->daten), text.toLower());
      }
    } else {
      // A string invalid for its named kind may still read correctly as the other, so only a match
      // with the named kind is an error.
      EXPECT_TRUE(!teile.has_value() || teile->art != erwartet);
    }
  }
}

TEST(Bech32, PublishedSegwitAddressesDecodeToTheirScripts) {
  KELTO_REQUIRE_TESTDATA("bech32/segwit-addresses.txt");
  const auto rows = test::tabZeilen(QStringLiteral("bech32/segwit-addresses.txt"));
  ASSERT_EQ(rows.size(), 34);
  for (const QStringList& row : rows) {
    SCOPED_TRACE(row.join(QLatin1Char(' ')).toStdString());
    EXPECT_EQ(segwitSkript(row[1]), row[0] == QLatin1String("valid") ? row[2] : QString());
  }
}

TEST(Bech32, LengthCaseAndSeparatorRules) {
  // The shortest form: one character, the separator and six checksum characters, with no data.
  const auto a = bech32::bech32Lesen(u"A12UEL5L");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (Bech32Teile{QStringLiteral("a"), {}, Bech32Art::bech32}));
  EXPECT_EQ(bech32::bech32Lesen(u"a12uel5l"), a);

  // 1 + 1 + 83 + 6 = 91 characters, one above the default limit; 82 values give exactly 90.
  const QString lang = schreibe(QStringLiteral("a"), std::vector<int>(83, 7));
  ASSERT_EQ(lang.size(), 91);
  const QString grenze = schreibe(QStringLiteral("a"), std::vector<int>(82, 7));
  ASSERT_EQ(grenze.size(), 90);

  struct Fall {
    const char* name;
    QString text;
  };
  const Fall abgelehnt[] = {
      {"mixed case", QStringLiteral("A12uEL5L")},
      {"seven characters", QStringLiteral("a1uel5l")},
      {"91 characters under the default limit", lang},
      {"separator first", QStringLiteral("1qqqqqqqqq")},
      {"five characters after the separator", QStringLiteral("abcdef1qpzry")},
      {"blank in the human-readable part", QStringLiteral("a b12uel5l")},
      {"character above 126", QStringLiteral("a\u00e912uel5l")},
      {"checksum broken", QStringLiteral("a12uel5m")},
      {"b is not a data character", QStringLiteral("a12uebl5l")},
  };
  for (const Fall& f : abgelehnt) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(bech32::bech32Lesen(f.text).has_value());
  }
  EXPECT_TRUE(bech32::bech32Lesen(grenze).has_value());
  const auto mitGrenze = bech32::bech32Lesen(lang, 2048);
  // The same text is accepted once the limit is raised, which proves that its length alone caused
  // the refusal above.
  ASSERT_TRUE(mitGrenze.has_value());
  EXPECT_EQ(mitGrenze->daten, std::vector<int>(83, 7));
}

TEST(Bech32, RegroupingBits) {
  // Eight one-bits split into 11111 and 111; padding the second group with two zeros gives 11100,
  // or 28.
  EXPECT_EQ(bech32::bitsUmpacken({255}, 8, 5, true), (std::vector<int>{31, 28}));
  EXPECT_EQ(bech32::bitsUmpacken({255}, 8, 5), std::nullopt);
  EXPECT_EQ(bech32::bitsUmpacken({31, 28}, 5, 8), (std::vector<int>{255}));
  EXPECT_EQ(bech32::bitsUmpacken({31, 29}, 5, 8), std::nullopt);     // non-zero left-over bit
  EXPECT_EQ(bech32::bitsUmpacken({31, 28, 0}, 5, 8), std::nullopt);  // five bits left over
  // 32 needs six bits, so it is refused and not cut down to five.
  EXPECT_EQ(bech32::bitsUmpacken({32}, 5, 8), std::nullopt);
  EXPECT_EQ(bech32::bitsUmpacken({-1}, 5, 8), std::nullopt);
  EXPECT_EQ(bech32::bitsUmpacken({}, 5, 8), std::vector<int>{});
  // A group width of zero is a caller's error and throws, whereas bad data only gives an empty
  // result.
  EXPECT_THROW(bech32::bitsUmpacken({1}, 0, 8), ArgumentError);
}

TEST(Bech32, ToStringNamesTheKind) {
  EXPECT_EQ(toString(Bech32Art::bech32), QStringLiteral("Bech32Art.bech32"));
  EXPECT_EQ(toString(Bech32Art::bech32m), QStringLiteral("Bech32Art.bech32m"));
}

}  // namespace
}  // namespace kelto
