/*
 * Compares the readers for Base58, Base58Check and Monero's Base58, and the Keccak-256 and SHA-256
 * functions, with published vectors and with small cases worked out by hand. The readers return
 * optional bytes, and hex() turns both outcomes into text so that one comparison covers success
 * and refusal. The vector tests also check how many rows they had, so a nearly empty data file
 * cannot pass unnoticed.
 */
#include "core/zahlung/base58.h"

#include "base/codec.h"
#include "base/json.h"
#include "support/testdata.h"
#include "vektoren.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

// A refusal becomes "(null)" and an empty result becomes "", so the two cannot be confused.
QString hex(const std::optional<QByteArray>& bytes) {
  return bytes ? codec::hexEncode(*bytes) : QStringLiteral("(null)");
}

QString textAus(const json::Json& value) { return QString::fromStdString(value.get<std::string>()); }

TEST(Base58, PublishedPairsDecode) {
  KELTO_REQUIRE_TESTDATA("base58/base58_encode_decode.json");
  const auto pairs = json::parse(test::readTestdata(QStringLiteral("base58/base58_encode_decode.json")));
  ASSERT_GE(pairs.size(), 10u);
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.dump());
    // The empty text is refused rather than read as no bytes.
    const QString erwartet = textAus(pair[1]).isEmpty() ? QStringLiteral("(null)") : textAus(pair[0]).toLower();
    EXPECT_EQ(hex(base58::base58Lesen(textAus(pair[1]))), erwartet);
  }
}

TEST(Base58, PublishedBase58CheckAddressesAndKeys) {
  KELTO_REQUIRE_TESTDATA("base58/key_io_valid.json");
  const auto rows = json::parse(test::readTestdata(QStringLiteral("base58/key_io_valid.json")));
  int gelesen = 0;
  for (const auto& row : rows) {
    const QString s = textAus(row[0]);
    const QString nutzlast = textAus(row[1]);
    const bool privat = row[2]["isPrivkey"].get<bool>();
    const bool haupt = row[2]["chain"].get<std::string>() == "main";
    QString erwartet;
    if (privat) {
      const bool komprimiert = row[2]["isCompressed"].get<bool>();
      // A private key is its version byte, the key, and a trailing 01 if it belongs to a
      // compressed public key.
      erwartet = (haupt ? QStringLiteral("80") : QStringLiteral("ef")) + nutzlast +
                 (komprimiert ? QStringLiteral("01") : QString());
    } else if (nutzlast.startsWith(QLatin1String("76a914")) && nutzlast.size() == 50) {
      // A pay-to-public-key-hash script is 76a914, a 20-byte hash and 88ac: 25 bytes or 50 hex
      // digits. Skipping six digits and taking 40 yields the hash.
      erwartet = (haupt ? QStringLiteral("00") : QStringLiteral("6f")) + nutzlast.mid(6, 40);
    } else if (nutzlast.startsWith(QLatin1String("a914")) && nutzlast.size() == 46) {
      // A pay-to-script-hash script is a914, the hash and 87, which makes 46 hex digits with the
      // hash starting at the fifth.
      erwartet = (haupt ? QStringLiteral("05") : QStringLiteral("c4")) + nutzlast.mid(4, 40);
    } else {
      continue;  // segwit: bech32
    }
    SCOPED_TRACE(s.toStdString());
    EXPECT_EQ(hex(base58::base58CheckLesen(s)), erwartet);
    ++gelesen;
  }
  // Counts only the rows really compared, so skipping too many of them fails the test.
  EXPECT_GE(gelesen, 20);
}

TEST(Base58, EdgeCases) {
  struct Fall {
    const char* text;
    const char* hex;  // nullptr: refused
  };
  const Fall faelle[] = {
      {"", nullptr},  {"1", "00"},      {"11", "0000"},        {"0", nullptr}, {"O", nullptr},
      {"I", nullptr}, {"l", nullptr},   {"2g0", nullptr},      {"z", "39"},    {"21", "3a"},
      {"1z", "0039"}, {" 2g", nullptr}, {"2g\u00e9", nullptr},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.text);
    EXPECT_EQ(hex(base58::base58Lesen(QString::fromUtf8(f.text))),
              f.hex ? QString::fromLatin1(f.hex) : QStringLiteral("(null)"));
  }
  // Four bytes that equal the checksum of the empty payload are still too short.
  EXPECT_EQ(hex(base58::base58Lesen(u"3QJmnh")), QStringLiteral("5df6e0e2"));
  EXPECT_EQ(base58::base58CheckLesen(u"3QJmnh"), std::nullopt);
  // A single payload byte plus the four checksum bytes is accepted. Changing the last character
  // breaks the checksum.
  EXPECT_EQ(hex(base58::base58CheckLesen(u"1Wh4bh")), QStringLiteral("00"));
  EXPECT_EQ(base58::base58CheckLesen(u"1Wh4bi"), std::nullopt);
}

TEST(MoneroBase58, PublishedVectors) {
  KELTO_REQUIRE_TESTDATA("monero/base58.txt");
  int zeilen = 0;
  for (const QStringList& row : test::tabZeilen(QStringLiteral("monero/base58.txt"))) {
    SCOPED_TRACE(row.join(QLatin1Char(' ')).toStdString());
    // The data file writes an empty value as two quotation marks.
    const auto ohneAnfuehrung = [](const QString& s) { return s == QLatin1String("\"\"") ? QString() : s; };
    const QString& art = row[0];
    if (art == QLatin1String("encode") || art == QLatin1String("decode")) {
      EXPECT_EQ(hex(base58::moneroBase58Lesen(ohneAnfuehrung(row[2]))), row[1]);
    } else if (art == QLatin1String("reject")) {
      EXPECT_EQ(base58::moneroBase58Lesen(row[1]), std::nullopt);
    } else if (art == QLatin1String("addr")) {
      // varint(tag) || data || first four bytes of Keccak-256 over both.
      const auto bytes = base58::moneroBase58Lesen(row[3]);
      ASSERT_TRUE(bytes.has_value());
      const QString daten = ohneAnfuehrung(row[2]);
      // The tag in front varies in length, so the data is located from the end, directly before
      // the four checksum bytes.
      EXPECT_TRUE(codec::hexEncode(*bytes).endsWith(daten + codec::hexEncode(bytes->right(4))));
      EXPECT_EQ(base58::keccak256(bytes->left(bytes->size() - 4)).left(4), bytes->right(4));
    } else if (art == QLatin1String("addr-reject")) {
      const QString s = test::entschluesselEscapes(row[1]);
      const auto bytes = base58::moneroBase58Lesen(s);
      const QString& grund = row[2];
      if (grund.startsWith(QLatin1String("invalid checksum"))) {
        ASSERT_TRUE(bytes.has_value());
        // The reader does not verify address checksums: it returns the bytes, and the mismatch
        // only shows when the hash is computed here.
        EXPECT_NE(base58::keccak256(bytes->left(bytes->size() - 4)).left(4), bytes->right(4));
      } else if (grund.startsWith(QLatin1String("block overflow")) || grund.startsWith(QLatin1String("invalid"))) {
        EXPECT_EQ(bytes, std::nullopt);
      } else {
        continue;  // too short for an address or a bad tag: address rules, not the codec's
      }
    }
    ++zeilen;
  }
  EXPECT_GE(zeilen, 100);
}

TEST(MoneroBase58, BlockLengths) {
  // Eleven characters hold eight bytes, and a rest of seven holds five: 95 = 8 * 11 + 7 gives 8 *
  // 8 + 5 = 69, and 106 gives 77.
  EXPECT_EQ(base58::moneroBase58Lesen(QString(95, QLatin1Char('1')))->size(), 69);
  EXPECT_EQ(base58::moneroBase58Lesen(QString(106, QLatin1Char('1')))->size(), 77);
  // No number of bytes encodes to a last block of 1, 4 or 8 characters.
  for (const int rest : {1, 4, 8}) {
    SCOPED_TRACE(rest);
    EXPECT_EQ(base58::moneroBase58Lesen(QString(11 + rest, QLatin1Char('1'))), std::nullopt);
  }
  // Eleven times the highest digit exceeds 2^64 - 1 and does not fit in eight bytes; the next line
  // reads the largest value that does.
  EXPECT_EQ(base58::moneroBase58Lesen(QString(11, QLatin1Char('z'))), std::nullopt);
  EXPECT_EQ(hex(base58::moneroBase58Lesen(u"jpXCZedGfVQ")), QStringLiteral("ffffffffffffffff"));
}

TEST(Keccak256, PublishedVectorsWithOriginalPadding) {
  KELTO_REQUIRE_TESTDATA("monero/keccak256.txt");
  int zeilen = 0;
  for (const QString& line : test::testdataLines(QStringLiteral("monero/keccak256.txt"))) {
    if (line.startsWith(QLatin1Char('#')) || line.isEmpty()) continue;
    const QStringList teile = line.split(QLatin1Char(' '));
    // The file writes the empty message as "x".
    const QByteArray nachricht = teile[1] == QLatin1String("x") ? QByteArray() : codec::hexDecode(teile[1]);
    EXPECT_EQ(codec::hexEncode(base58::keccak256(nachricht)), teile[0]);
    ++zeilen;
  }
  EXPECT_EQ(zeilen, 13);
  EXPECT_EQ(codec::hexEncode(base58::sha256("abc")),
            QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

}  // namespace
}  // namespace kelto
