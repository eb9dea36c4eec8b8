/*
 * Checks that wallet addresses turn into the right output scripts, and that every refusal gives an
 * empty result. The published segwit addresses are each tried on all four networks, so acceptance
 * on the right network and refusal on the others come out of the same loop. The hand-built cases
 * then vary version, program length, checksum kind, letter case and prefix. Expected scripts are
 * written as raw opcode bytes plus the hash, so they do not lean on the code under test. The last
 * test goes from a public key to an address and back to the script.
 */
#include "core/wallet/adresse.h"

#include "../zahlung/vektoren.h"
#include "support/testdata.h"

#include <gtest/gtest.h>

namespace kelto::wallet {
namespace {

// Codes match exactly: the case matters, and the code for mainnet is "main", not "mainnet". The
// second number in the account path is 0 on mainnet and 1 on signet, which keeps test coins on
// other keys than real ones.
TEST(BitcoinNetz, ConstantsAndCodes) {
  EXPECT_EQ(netz::vonCode(u"signet"), BitcoinNetz::signet);
  EXPECT_EQ(netz::vonCode(u"main"), BitcoinNetz::mainnet);
  EXPECT_EQ(netz::vonCode(u"regtest"), BitcoinNetz::regtest);
  EXPECT_EQ(netz::vonCode(u"Signet"), std::nullopt);
  EXPECT_EQ(netz::vonCode(QString()), std::nullopt);
  EXPECT_EQ(netz::vonCode(u"mainnet"), std::nullopt);
  EXPECT_EQ(netz::kontoPfad(BitcoinNetz::mainnet), QStringLiteral("m/84'/0'/0'"));
  EXPECT_EQ(netz::kontoPfad(BitcoinNetz::signet), QStringLiteral("m/84'/1'/0'"));
  EXPECT_EQ(toString(BitcoinNetz::regtest), QStringLiteral("BitcoinNetz.regtest"));
  EXPECT_EQ(netz::esploraStandard(BitcoinNetz::regtest), QStringLiteral("http://127.0.0.1:3002"));
  EXPECT_TRUE(netz::esploraStandard(BitcoinNetz::signet).endsWith(QStringLiteral("/signet/api")));
  EXPECT_TRUE(netz::esploraStandard(BitcoinNetz::testnet).endsWith(QStringLiteral("/testnet4/api")));
  EXPECT_TRUE(netz::esploraStandard(BitcoinNetz::mainnet).startsWith(QStringLiteral("https://")));
}

// Which published segwit addresses the wallet pays to: v0 with 20 or 32 bytes, v1 with 32.
bool zahlbar(const QByteArray& skript) {
  // A segwit script is a version opcode, a push length and the program: 2 + 20 = 22 bytes or 2 +
  // 32 = 34 bytes. The explicit length 2 is needed because the prefix may start with a zero byte;
  // read as a C string it would be empty, and every script starts with an empty prefix.
  return (skript.size() == 22 && skript.startsWith(QByteArray("\x00\x14", 2))) ||
         (skript.size() == 34 && skript.startsWith(QByteArray("\x00\x20", 2))) ||
         (skript.size() == 34 && skript.startsWith(QByteArray("\x51\x20", 2)));
}

TEST(SkriptFuer, PublishedSegwitAddresses) {
  KELTO_REQUIRE_TESTDATA(QStringLiteral("bech32/segwit-addresses.txt"));
  int gueltig = 0;
  for (const QStringList& zeile : test::tabZeilen(QStringLiteral("bech32/segwit-addresses.txt"))) {
    const QString& text = zeile[1];
    const bool valid = zeile[0] == QLatin1String("valid");
    for (BitcoinNetz n : {BitcoinNetz::mainnet, BitcoinNetz::testnet, BitcoinNetz::signet, BitcoinNetz::regtest}) {
      const std::optional<QByteArray> skript = adresse::skriptFuer(text, n);
      // The separator 1 belongs to the comparison: without it a bcrt1... address would also pass
      // as one with the prefix bc. Lower case is used because a valid address may be written
      // wholly in capitals.
      const bool diesesNetz = text.toLower().startsWith(netz::praefix(n) + QLatin1Char('1'));
      // The script column is read only for valid lines on their own network, so other lines may do
      // without it. A valid address with another version or program length falls into the branch
      // that expects a refusal.
      if (valid && diesesNetz && zahlbar(QByteArray::fromHex(zeile[2].toLatin1()))) {
        ASSERT_TRUE(skript) << qPrintable(text);
        EXPECT_EQ(skript->toHex(), zeile[2].toLatin1()) << qPrintable(text);
        ++gueltig;
      } else {
        EXPECT_EQ(skript, std::nullopt) << qPrintable(text) << " " << qPrintable(toString(n));
      }
    }
  }
  // Guards against a loop that accepted nothing and so compared no script at all.
  EXPECT_GE(gueltig, 4);
}

TEST(SkriptFuer, FormsAndNetworks) {
  const QByteArray h20(20, '\x11');
  const QByteArray h32(32, '\x22');
  const QString v0 = test::segwitAdresse(QStringLiteral("bc"), 0, h20, Bech32Art::bech32);
  const QString v0lang = test::segwitAdresse(QStringLiteral("bc"), 0, h32, Bech32Art::bech32);
  const QString tr = test::segwitAdresse(QStringLiteral("bc"), 1, h32, Bech32Art::bech32m);
  // Version 0 goes with the bech32 checksum and version 1 with bech32m. This address and v0m swap
  // the two and must be refused although their checksums are right in themselves.
  const QString trFalsch = test::segwitAdresse(QStringLiteral("bc"), 1, h32, Bech32Art::bech32);
  const QString v0m = test::segwitAdresse(QStringLiteral("bc"), 0, h20, Bech32Art::bech32m);
  const QString tb = test::segwitAdresse(QStringLiteral("tb"), 0, h20, Bech32Art::bech32);
  const QString bcrt = test::segwitAdresse(QStringLiteral("bcrt"), 0, h20, Bech32Art::bech32);

  EXPECT_EQ(adresse::skriptFuer(v0, BitcoinNetz::mainnet), QByteArray("\x00\x14", 2) + h20);
  EXPECT_EQ(adresse::skriptFuer(v0.toUpper(), BitcoinNetz::mainnet), QByteArray("\x00\x14", 2) + h20);
  QString gemischt = v0;
  // Index 5 must hold a letter for this to mix the case. Bytes 0x11 split into the 5-bit groups
  // 00010, 00100, ..., so the text starts with bc1qzy and the y becomes Y.
  gemischt[5] = gemischt[5].toUpper();
  EXPECT_EQ(adresse::skriptFuer(gemischt, BitcoinNetz::mainnet), std::nullopt);
  EXPECT_EQ(adresse::skriptFuer(v0lang, BitcoinNetz::mainnet), QByteArray("\x00\x20", 2) + h32);
  EXPECT_EQ(adresse::skriptFuer(tr, BitcoinNetz::mainnet), QByteArray("\x51\x20", 2) + h32);
  EXPECT_EQ(adresse::skriptFuer(trFalsch, BitcoinNetz::mainnet), std::nullopt);
  EXPECT_EQ(adresse::skriptFuer(v0m, BitcoinNetz::mainnet), std::nullopt);
  EXPECT_EQ(adresse::skriptFuer(tb, BitcoinNetz::mainnet), std::nullopt);
  EXPECT_EQ(adresse::skriptFuer(tb, BitcoinNetz::signet), QByteArray("\x00\x14", 2) + h20);
  EXPECT_EQ(adresse::skriptFuer(bcrt, BitcoinNetz::signet), std::nullopt);
  EXPECT_EQ(adresse::skriptFuer(bcrt, BitcoinNetz::regtest), QByteArray("\x00\x14", 2) + h20);
  EXPECT_EQ(adresse::skriptFuer(v0, BitcoinNetz::regtest), std::nullopt);

  // Base58: the BIP13/Bitcoin Core forms of hash 0x00..: P2PKH 1..., P2SH 3..., testnet m/n and 2.
  struct Fall {
    const char* adresse;
    BitcoinNetz netz;
    // P2PKH is 3 opcode bytes, 20 hash bytes and 2 opcode bytes, 25 in all; P2SH is 2 + 20 + 1 =
    // 23.
    qsizetype laenge;
  };
  for (const Fall& f : {Fall{"1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2", BitcoinNetz::mainnet, 25},
                        Fall{"3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy", BitcoinNetz::mainnet, 23},
                        Fall{"mipcBbFg9gMiCh81Kj8tqqdgoZub1ZJRfn", BitcoinNetz::signet, 25},
                        Fall{"2MzQwSSnBHWHqSAqtTVQ6v47XtaisrJa1Vc", BitcoinNetz::testnet, 23}}) {
    const std::optional<QByteArray> skript = adresse::skriptFuer(QString::fromLatin1(f.adresse), f.netz);
    ASSERT_TRUE(skript) << f.adresse;
    EXPECT_EQ(skript->size(), f.laenge) << f.adresse;
    // The other network is picked across the line between mainnet and the test networks, because
    // testnet and signet share their Base58 version bytes and could not be told apart.
    EXPECT_EQ(adresse::skriptFuer(QString::fromLatin1(f.adresse),
                                  f.netz == BitcoinNetz::mainnet ? BitcoinNetz::testnet : BitcoinNetz::mainnet),
              std::nullopt)
        << f.adresse;
  }
  // Only the last character differs from the valid address above, so it is the checksum that
  // fails.
  EXPECT_EQ(adresse::skriptFuer(QStringLiteral("1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN3"), BitcoinNetz::mainnet),
            std::nullopt);
  EXPECT_EQ(adresse::skriptFuer(QString(), BitcoinNetz::mainnet), std::nullopt);
}

// The q after tb1 is the version 0 in bech32 letters. Reading the address back and cutting off the
// version and length bytes leaves the 20-byte hash of the public key.
TEST(P2wpkhAdresse, SignetBeginsWithTb1q) {
  const QByteArray pub = QByteArray::fromHex("0330d54fd0dd420a6e5f8d3624f5f3482cae350f79d5f0753bf5beef9c2d91af3c");
  const QString a = adresse::p2wpkhAdresse(pub, BitcoinNetz::signet);
  EXPECT_TRUE(a.startsWith(QStringLiteral("tb1q")));
  EXPECT_EQ(adresse::skriptFuer(a, BitcoinNetz::signet)->mid(2).toHex(), "c0cebcd6c3d3ca8c75dc5ec62ebe55330ef910e2");
}

}  // namespace
}  // namespace kelto::wallet
