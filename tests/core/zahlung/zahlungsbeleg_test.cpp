/*
 * Exercises a payment receipt along its two ways in, baue from separate values and lies from JSON
 * text, and its ways out as JSON, plain text and amount text. The tables start from one valid set
 * of values and change as little as possible per row, so a failing row points at one rule. Both
 * ways in report a refusal as an empty optional, which the tests read through has_value. The round
 * trip ties the two together: what alsJson writes, lies must read back as an equal receipt.
 */
#include "core/zahlung/zahlungsbeleg.h"

#include "base/errors.h"
#include "vektoren.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

const QString kP2wpkh = QStringLiteral("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4");
const QString kP2pkh = QStringLiteral("1FsSia9rv4NeEwvJ2GvXrX7LyxYspbN2mo");
const QString kTestP2wsh = QStringLiteral("tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7");
const QString kTxid = QStringLiteral("4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");

// The initialiser is positional: address, request id, amount in sat, test network, txid. Both
// optionals are empty here, so swapping them in the struct would still compile.
Zahlungsbeleg::Angaben angaben() { return {kP2wpkh, std::nullopt, 150'000, std::nullopt, kTxid}; }

TEST(Zahlungsbeleg, FactoryRefusesInvalidValues) {
  struct Fall {
    const char* name;
    Zahlungsbeleg::Angaben angaben;
    bool gebaut;
  };
  // Each row works on a fresh copy of the valid values, so no change leaks into the next row.
  const auto mit = [](auto aendern) {
    Zahlungsbeleg::Angaben a = angaben();
    aendern(a);
    return a;
  };
  // The upper bound is 21 million coins of 100'000'000 sat, which makes 2'100'000'000'000'000;
  // that value passes and one more is refused. A request id may have 64 characters, not 65.
  // Assigning QString() gives a request id that is present but empty, which is refused, while the
  // absent one of the plain row passes. Upper-case bech32 is refused too, because a receipt takes
  // the address in its normal form and does not convert it.
  const Fall faelle[] = {
      {"plain", angaben(), true},
      {"Base58 address", mit([](auto& a) { a.adresse = kP2pkh; }), true},
      {"sat 0", mit([](auto& a) { a.sat = 0; }), false},
      {"sat negative", mit([](auto& a) { a.sat = -1; }), false},
      {"sat at the maximum", mit([](auto& a) { a.sat = 2'100'000'000'000'000; }), true},
      {"sat above the maximum", mit([](auto& a) { a.sat = 2'100'000'000'000'001; }), false},
      {"txid upper case", mit([](auto& a) { a.txid = kTxid.toUpper(); }), false},
      {"txid of 63 digits", mit([](auto& a) { a.txid = kTxid.left(63); }), false},
      {"txid with a line break", mit([](auto& a) { a.txid = kTxid + QLatin1Char('\n'); }), false},
      {"request id", mit([](auto& a) { a.anfrageId = QString(64, QLatin1Char('-')); }), true},
      {"request id of 65 characters", mit([](auto& a) { a.anfrageId = QString(65, QLatin1Char('a')); }), false},
      {"request id with a point", mit([](auto& a) { a.anfrageId = QStringLiteral("a.b"); }), false},
      {"request id with a blank", mit([](auto& a) { a.anfrageId = QStringLiteral("a b"); }), false},
      {"empty request id", mit([](auto& a) { a.anfrageId = QString(); }), false},
      {"bech32 in upper case", mit([](auto& a) { a.adresse = kP2wpkh.toUpper(); }), false},
      {"address with a blank", mit([](auto& a) { a.adresse = QLatin1Char(' ') + kP2wpkh; }), false},
      {"signet address on signet", mit([](auto& a) {
         // Address and network have to change together: either change alone is refused in the two
         // rows that follow.
         a.adresse = kTestP2wsh;
         a.testnetz = QStringLiteral("signet");
       }),
       true},
      {"signet address without network", mit([](auto& a) { a.adresse = kTestP2wsh; }), false},
      {"main address on a test network", mit([](auto& a) { a.testnetz = QStringLiteral("test"); }), false},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(Zahlungsbeleg::baue(f.angaben).has_value(), f.gebaut);
  }
  // The network name main throws instead of giving an empty optional, so it stays out of the
  // table, where an exception would end the loop. In JSON the same name is an ordinary refusal.
  Zahlungsbeleg::Angaben haupt = angaben();
  haupt.testnetz = QStringLiteral("main");
  EXPECT_THROW(Zahlungsbeleg::baue(haupt), ArgumentError);
}

TEST(Zahlungsbeleg, JsonRoundTripAndMemberOrder) {
  const Zahlungsbeleg einfach = *Zahlungsbeleg::baue(angaben());
  // Comparing the whole string fixes the member order and shows that absent optionals leave no key
  // behind, not even a null.
  EXPECT_EQ(einfach.alsJson(), QStringLiteral("{\"v\":1,\"a\":\"") + kP2wpkh +
                                   QStringLiteral("\",\"s\":150000,\"x\":\"") + kTxid + QStringLiteral("\"}"));
  EXPECT_EQ(Zahlungsbeleg::lies(einfach.alsJson()), einfach);

  // With both optionals set, t and r follow x in that order.
  const Zahlungsbeleg voll =
      *Zahlungsbeleg::baue({kTestP2wsh, QStringLiteral("m_1-x"), 1, QStringLiteral("test"), kTxid});
  EXPECT_EQ(voll.alsJson(), QStringLiteral("{\"v\":1,\"a\":\"") + kTestP2wsh + QStringLiteral("\",\"s\":1,\"x\":\"") +
                                kTxid + QStringLiteral("\",\"t\":\"test\",\"r\":\"m_1-x\"}"));
  EXPECT_EQ(Zahlungsbeleg::lies(voll.alsJson()), voll);
}

TEST(Zahlungsbeleg, ReadingRefusesInvalidTexts) {
  const QString kopf = QStringLiteral("{\"v\":1,\"a\":\"") + kP2wpkh + QStringLiteral("\",");
  const QString x = QStringLiteral("\"x\":\"") + kTxid + QLatin1Char('"');
  // Text passed as mehr must bring its own leading comma, since it lands between the txid and the
  // closing brace.
  const auto mit = [&](const QString& s, const QString& mehr = {}) {
    return kopf + s + QLatin1Char(',') + x + mehr + QLatin1Char('}');
  };
  // Drops the closing brace, opens a filler member and pads it. The 2 stands for the final quote
  // and brace, so the text has exactly laenge code units. The key q is ignored like other foreign
  // keys, which leaves the length to decide.
  const auto aufLaenge = [&](qsizetype laenge) {
    const QString anfang = mit(QStringLiteral("\"s\":1")).chopped(1) + QStringLiteral(",\"q\":\"");
    return anfang + QString(laenge - anfang.size() - 2, QLatin1Char('q')) + QStringLiteral("\"}");
  };
  struct Fall {
    const char* name;
    QString text;
    bool gelesen;
  };
  // A null t or r counts as absent, but a wrong type or value refuses the whole text.
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit amount. In the v 2 row, mid(6)
  // cuts off the six characters of {"v":1 so that the other version can take their place.
  const Fall faelle[] = {
      {"plain", mit(QStringLiteral("\"s\":1")), true},
      {"1024 code units", aufLaenge(1024), true},
      {"1025 code units", aufLaenge(1025), false},
      {"s 1.0", mit(QStringLiteral("\"s\":1.0")), false},
      {"s as text", mit(QStringLiteral("\"s\":\"1\"")), false},
      {"s above 64 bits", mit(QStringLiteral("\"s\":18446744073709551615")), false},
      {"s missing", kopf + x + QLatin1Char('}'), false},
      {"x missing", kopf + QStringLiteral("\"s\":1}"), false},
      {"x a number", kopf + QStringLiteral("\"s\":1,\"x\":5}"), false},
      {"v 2", QStringLiteral("{\"v\":2") + mit(QStringLiteral("\"s\":1")).mid(6), false},
      {"t null", mit(QStringLiteral("\"s\":1"), QStringLiteral(",\"t\":null")), true},
      {"t main", mit(QStringLiteral("\"s\":1"), QStringLiteral(",\"t\":\"main\"")), false},
      {"t a number", mit(QStringLiteral("\"s\":1"), QStringLiteral(",\"t\":1")), false},
      {"r null", mit(QStringLiteral("\"s\":1"), QStringLiteral(",\"r\":null")), true},
      {"r invalid", mit(QStringLiteral("\"s\":1"), QStringLiteral(",\"r\":\"a b\"")), false},
      {"other keys", mit(QStringLiteral("\"s\":1"), QStringLiteral(",\"zz\":{\"a\":[]}")), true},
      {"not JSON", QStringLiteral("{\"v\":1"), false},
      {"empty", QString(), false},
      {"an array", QStringLiteral("[]"), false},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(Zahlungsbeleg::lies(f.text).has_value(), f.gelesen);
  }
}

TEST(Zahlungsbeleg, AmountAndPlainText) {
  const auto betrag = [](std::int64_t sat) {
    Zahlungsbeleg::Angaben a = angaben();
    a.sat = sat;
    return Zahlungsbeleg::baue(a)->betragText();
  };
  // One coin is 100'000'000 sat, so 150'000 sat are 0.00150000; trailing zeros go, and for whole
  // coins the decimal point goes as well.
  EXPECT_EQ(betrag(1), QStringLiteral("0.00000001 BTC"));
  EXPECT_EQ(betrag(150'000), QStringLiteral("0.0015 BTC"));
  EXPECT_EQ(betrag(100'000'000), QStringLiteral("1 BTC"));
  EXPECT_EQ(betrag(2'100'000'000'000'000), QStringLiteral("21000000 BTC"));

  EXPECT_EQ(Zahlungsbeleg::baue(angaben())->alsKlartext(),
            QStringLiteral("Zahlung gesendet / Payment sent\nBitcoin \u00b7 0.0015 BTC\n`") + kP2wpkh +
                QStringLiteral("`\ntxid `") + kTxid + QLatin1Char('`'));
  Zahlungsbeleg::Angaben test = angaben();
  test.adresse = kTestP2wsh;
  test.testnetz = QStringLiteral("signet");
  // On a test network the second line is the warning, where the main network shows the amount.
  EXPECT_EQ(Zahlungsbeleg::baue(test)->alsKlartext().split(QLatin1Char('\n'))[1],
            QStringLiteral("TESTNETZ signet / TESTNET"));
}

}  // namespace
}  // namespace kelto
