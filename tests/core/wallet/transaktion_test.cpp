/*
 * Checks how payments are built and signed: byte encodings and the BIP143 sighash against known
 * values, coin selection and fees against a table, and the conversion between BTC text and
 * satoshis. The fixture derives one account from a fixed seed, makes coins on its keys and hands
 * them to baueZahlung. pruefeSignaturen then takes the finished bytes apart, rebuilds the sighash
 * from the coins and the expected outputs, and verifies each witness with the key found in it. A
 * wrong amount, order or script therefore shows up as a failed signature.
 */
#include "core/wallet/transaktion.h"

#include "core/wallet/adresse.h"
#include "support/testdata.h"

#include <gtest/gtest.h>

#include <map>

namespace kelto::wallet {
namespace {

using transaktion::_u32;

QByteArray hex(const QString& text) { return QByteArray::fromHex(text.toLatin1()); }

// Splits at the first " = ", so a value may itself contain that text. Lines that start with # or
// have nothing before the separator are dropped, and a repeated name keeps its last value.
std::map<QString, QString> kv(const QString& datei) {
  std::map<QString, QString> werte;
  for (const QString& zeile : test::testdataLines(datei)) {
    const qsizetype teil = zeile.indexOf(QStringLiteral(" = "));
    if (!zeile.startsWith(QLatin1Char('#')) && teil > 0) werte[zeile.left(teil)] = zeile.mid(teil + 3);
  }
  return werte;
}

TEST(Transaktion, Bip143NativeP2wpkhExample) {
  KELTO_REQUIRE_TESTDATA(QStringLiteral("bip143-sighash/native-p2wpkh.kv"));
  auto v = kv(QStringLiteral("bip143-sighash/native-p2wpkh.kv"));
  // The unsigned transaction: version, two inputs with empty scripts, two outputs, lock time.
  const QByteArray roh = hex(v[QStringLiteral("unsigned_tx")]);
  // The fixed offsets below rest on these 160 bytes: inputs start at 5 after version and count,
  // outputs at 88 after their own count, and the lock time at 156.
  ASSERT_EQ(roh.size(), 4 + 1 + 2 * 41 + 1 + 2 * 34 + 4);
  const auto u32 = [&](qsizetype at) {
    std::uint32_t w = 0;
    // Little-endian, read from the highest byte down. Without the cast a byte from 0x80 up could
    // be sign-extended and set the upper bits of the result.
    for (int i = 3; i >= 0; --i) w = (w << 8) | static_cast<std::uint8_t>(roh[at + i]);
    return w;
  };
  transaktion::Rohform tx;
  tx.version = u32(0);
  for (qsizetype at = 5; at < 5 + 82; at += 41) {
    // An input is 32 bytes of txid, 4 of output index, one zero script length and 4 of sequence,
    // hence the step from 32 to 37. The txid stays in wire order here.
    tx.eingaenge.push_back({roh.mid(at, 32), u32(at + 32), u32(at + 37)});
  }
  for (qsizetype at = 88; at < 88 + 68; at += 34) {
    std::int64_t wert = 0;
    for (int i = 7; i >= 0; --i) wert = (wert << 8) | static_cast<std::uint8_t>(roh[at + i]);
    // 8 bytes of value and one length byte come before the 25-byte script.
    tx.ausgaenge.push_back({roh.mid(at + 9, 25), wert});
  }
  tx.sperrzeit = u32(156);

  const transaktion::Zwischenhashes hashes = transaktion::_zwischenhashes(tx);
  EXPECT_EQ(hashes.prevouts.toHex(), v[QStringLiteral("hashPrevouts")].toLatin1());
  EXPECT_EQ(hashes.sequenzen.toHex(), v[QStringLiteral("hashSequence")].toLatin1());
  EXPECT_EQ(hashes.ausgaenge.toHex(), v[QStringLiteral("hashOutputs")].toLatin1());

  const SecretBytes privat = SecretBytes::copyOf(hex(v[QStringLiteral("input1_privkey")]));
  const QByteArray pub = schluessel::oeffentlich(privat);
  EXPECT_EQ(pub.toHex(), v[QStringLiteral("input1_pubkey")].toLatin1());
  // Signs for the second input, index 1. The amount has to come from the vector because the
  // unsigned transaction does not contain the value of the coin it spends.
  const QByteArray vorbild = transaktion::_vorbild(tx, hashes, 1, schluessel::hash160(pub),
                                                   v[QStringLiteral("input1_amount_sat")].toLongLong());
  // 4 version + 32 + 32 for the two input hashes + 36 outpoint + 26 script code + 8 amount + 4
  // sequence + 32 output hash + 4 lock time + 4 hash type = 182.
  EXPECT_EQ(vorbild.size(), 182);
  EXPECT_EQ(vorbild.toHex(), v[QStringLiteral("preimage")].toLatin1());
  const QByteArray sighash = schluessel::sha256d(vorbild);
  EXPECT_EQ(sighash.toHex(), v[QStringLiteral("sighash")].toLatin1());
  // Comparing the signature byte for byte works only with a deterministic nonce. signiere returns
  // plain DER, so the hash type byte is appended by the caller.
  EXPECT_EQ((schluessel::signiere(sighash, privat) + '\x01').toHex(),
            v[QStringLiteral("input1_signature_der_plus_hashtype")].toLatin1());
}

TEST(Transaktion, Encodings) {
  // One byte reaches up to 252. From 253 a prefix fd announces two little-endian bytes, and from
  // 65,536 a prefix fe announces four.
  EXPECT_EQ(transaktion::_varint(252).toHex(), "fc");
  EXPECT_EQ(transaktion::_varint(253).toHex(), "fdfd00");
  EXPECT_EQ(transaktion::_varint(0xFFFF).toHex(), "fdffff");
  EXPECT_EQ(transaktion::_varint(0x10000).toHex(), "fe00000100");
  EXPECT_EQ(transaktion::_u64(600000000).toHex(), "0046c32300000000");
  const QString id = QStringLiteral("00ff") + QString(60, QLatin1Char('a'));
  // Upper case is accepted and the byte order of the text is kept; callers that need wire order
  // reverse the result themselves.
  EXPECT_EQ(transaktion::_ausHex(id.toUpper()).toHex(), id.toLatin1());
  for (const QString& falsch : {QString(63, QLatin1Char('a')), QString(64, QLatin1Char('g')), QString()}) {
    EXPECT_THROW(transaktion::_ausHex(falsch), ArgumentError);
  }
}

class Bau : public ::testing::Test {
 protected:
  // The members below are derived from konto in their initialisers, so it has to be declared
  // first. Their paths m/0/9 and m/1/0 continue from this account key.
  HdSchluessel konto = HdSchluessel::ausSeed(QByteArray(32, '\x07')).pfad(QStringLiteral("m/84'/1'/0'"));
  QByteArray ziel = *adresse::skriptFuer(
      adresse::p2wpkhAdresse(konto.pfad(QStringLiteral("m/0/9")).oeffentlicherSchluessel(), BitcoinNetz::signet),
      BitcoinNetz::signet);
  QByteArray wechsel = *adresse::skriptFuer(
      adresse::p2wpkhAdresse(konto.pfad(QStringLiteral("m/1/0")).oeffentlicherSchluessel(), BitcoinNetz::signet),
      BitcoinNetz::signet);

  Muenze muenze(std::int64_t wert, bool bestaetigt = true, int nummer = 0) {
    // The number makes the txid unique: 3 gives 63 times c and then 3, which is still valid hex.
    // It also serves as output index and spreads the coins over three keys, so signing with the
    // wrong coin's key is noticed.
    return Muenze{QString::number(nummer).rightJustified(64, QLatin1Char('c')), static_cast<std::uint32_t>(nummer),
                  wert, konto.kind(static_cast<std::uint32_t>(nummer % 3)), bestaetigt};
  }

  // Checks every witness signature against the sighash recomputed from the coins and outputs.
  void pruefeSignaturen(const GebauteZahlung& z, const std::vector<Ausgang>& ausgaenge) {
    // Version and lock time keep the defaults of Rohform. They go into the sighash, so they have
    // to equal what baueZahlung wrote.
    transaktion::Rohform tx;
    tx.ausgaenge = ausgaenge;
    for (const Muenze& m : z.muenzen) {
      // A txid is shown in the reverse of its wire order, and the outpoint needs the wire order.
      QByteArray vorher = transaktion::_ausHex(m.txid);
      std::reverse(vorher.begin(), vorher.end());
      tx.eingaenge.push_back({vorher, m.vout, transaktion::kSequenz});
    }
    const auto hashes = transaktion::_zwischenhashes(tx);
    // Witnesses start after version, marker, flag, inputs and outputs.
    qsizetype at = 4 + 2 + 1 + 41 * static_cast<qsizetype>(z.muenzen.size()) + 1;
    // An output with a 22-byte script takes 31 bytes. With one input and two such outputs the
    // witnesses start at 49 + 62 = 111.
    for (const Ausgang& a : ausgaenge) at += 8 + 1 + a.skript.size();
    for (std::size_t i = 0; i < z.muenzen.size(); ++i) {
      // A witness holds two items, signature and public key. The length at the next byte includes
      // the hash type byte, which is cut off again before verifying.
      ASSERT_EQ(z.bytes[at], '\x02');
      const qsizetype sigLaenge = static_cast<std::uint8_t>(z.bytes[at + 1]);
      const QByteArray sig = z.bytes.mid(at + 2, sigLaenge);
      ASSERT_EQ(sig.back(), '\x01');
      const QByteArray pub = z.bytes.mid(at + 2 + sigLaenge + 1, 33);
      EXPECT_EQ(pub, z.muenzen[i].schluessel.oeffentlicherSchluessel());
      const QByteArray sighash =
          schluessel::sha256d(transaktion::_vorbild(tx, hashes, i, schluessel::hash160(pub), z.muenzen[i].wert));
      EXPECT_TRUE(schluessel::pruefeSignatur(sighash, sig.chopped(1), pub)) << i;
      at += 2 + sigLaenge + 1 + 33;
    }
    // Only the lock time may be left, which also shows that the walk over the witnesses ended at
    // the right place.
    EXPECT_EQ(z.bytes.mid(at).toHex(), "00000000");
  }
};

TEST_F(Bau, OneInputTwoOutputsSerialisesSignsAndBalances) {
  const GebauteZahlung z = transaktion::baueZahlung(50'000, {muenze(100'000)}, wechsel, ziel, 2);
  // 141 vbytes at 2 sat each. The change is what remains: 100,000 - 50,000 - 282 = 49,718.
  EXPECT_EQ(z.gebuehr, 282);
  EXPECT_EQ(z.betrag, 50'000);
  EXPECT_EQ(z.vbytes, 141);
  // The DER signature grows by a byte when its r value needs a leading zero. Both lengths round up
  // to 141 vbytes: (3 * 113 + 222) / 4 = 140.25 and (3 * 113 + 223) / 4 = 140.5.
  EXPECT_TRUE(z.bytes.size() == 222 || z.bytes.size() == 223) << z.bytes.size();
  const std::vector<Ausgang> ausgaenge{{ziel, 50'000}, {wechsel, 49'718}};
  pruefeSignaturen(z, ausgaenge);
  // Inputs minus outputs is the fee.
  EXPECT_EQ(100'000 - 50'000 - 49'718, z.gebuehr);
  // Base serialisation: without marker, flag and witness; 113 bytes, and the txid is its hash.
  const QByteArray basis = z.bytes.left(4) + z.bytes.mid(6, 113 - 8) + z.bytes.right(4);
  QByteArray id = schluessel::sha256d(basis);
  std::reverse(id.begin(), id.end());
  EXPECT_EQ(z.txid, QString::fromLatin1(id.toHex()));
  EXPECT_EQ(z.hex(), QString::fromLatin1(z.bytes.toHex()));
  EXPECT_EQ(z.bytes.left(6).toHex(), "020000000001");
  // Deterministic: the same build gives the same bytes.
  EXPECT_EQ(transaktion::baueZahlung(50'000, {muenze(100'000)}, wechsel, ziel, 2).bytes, z.bytes);
}

TEST_F(Bau, CoinSelectionTable) {
  struct Fall {
    const char* name;
    // No value means that everything is sent, with the fee taken from the sum and no change
    // output.
    std::optional<std::int64_t> betrag;
    std::vector<std::pair<std::int64_t, bool>> muenzen;
    double rate;
    // When set, the build has to throw this, and the three fields after it are not looked at.
    std::optional<BauFehler> fehler;
    std::int64_t gebuehr;
    // The target comes first, then the change if there is any.
    std::vector<std::int64_t> ausgaenge;
    // In the order in which the coins were selected, which is also the order of the inputs.
    std::vector<std::int64_t> genommen;
  };
  // Change below 294 sat is left to the fee. From a coin of 10,000 at rate 2, an amount of 9,424
  // leaves exactly 294 after the fee of 282 and keeps its change output; 9,425 would leave 293, so
  // the output goes and the fee becomes 575. Sending everything from 25,000 at rate 3 costs 178 *
  // 3 = 534 for two inputs and one output.
  const std::vector<Fall> faelle = {
      {"change", 50'000, {{100'000, true}}, 2, {}, 282, {50'000, 49'718}, {100'000}},
      {"no change fits", 9'500, {{10'000, true}}, 2, {}, 500, {9'500}, {10'000}},
      {"too little", 9'800, {{10'000, true}}, 2, BauFehler::zuWenig, 0, {}, {}},
      {"change exactly dust", 10'000 - 282 - 294, {{10'000, true}}, 2, {}, 282, {9'424, 294}, {10'000}},
      {"change one below dust", 10'000 - 282 - 293, {{10'000, true}}, 2, {}, 575, {9'425}, {10'000}},
      {"dust amount", 293, {{10'000, true}}, 2, BauFehler::unterStaubgrenze, 0, {}, {}},
      {"smallest amount", 294, {{10'000, true}}, 1, {}, 141, {294, 10'000 - 294 - 141}, {10'000}},
      {"no coins", 1'000, {}, 2, BauFehler::keineMuenzen, 0, {}, {}},
      {"everything, too little", std::nullopt, {{500, true}}, 2, BauFehler::zuWenig, 0, {}, {}},
      {"everything", std::nullopt, {{5'000, false}, {20'000, true}}, 3, {}, 534, {24'466}, {20'000, 5'000}},
      {"confirmed first though smaller",
       30'000,
       {{90'000, false}, {20'000, true}, {15'000, true}},
       1,
       {},
       209,
       {30'000, 4'791},
       {20'000, 15'000}},
      {"unconfirmed after all confirmed",
       40'000,
       {{90'000, false}, {20'000, true}, {15'000, true}},
       1,
       {},
       277,
       {40'000, 84'723},
       {20'000, 15'000, 90'000}},
      {"fast rate", 50'000, {{100'000, true}}, 25.5, {}, 3'596, {50'000, 46'404}, {100'000}},
  };
  for (const Fall& f : faelle) {
    std::vector<Muenze> muenzen;
    int nummer = 0;
    for (const auto& [wert, bestaetigt] : f.muenzen) muenzen.push_back(muenze(wert, bestaetigt, ++nummer));
    if (f.fehler) {
      // Written out instead of EXPECT_THROW because the reason inside the exception has to be
      // compared too.
      try {
        transaktion::baueZahlung(f.betrag, muenzen, wechsel, ziel, f.rate);
        ADD_FAILURE() << f.name;
      } catch (const BauFehlerException& e) {
        EXPECT_EQ(e.fehler(), *f.fehler) << f.name;
      }
      continue;
    }
    const GebauteZahlung z = transaktion::baueZahlung(f.betrag, muenzen, wechsel, ziel, f.rate);
    EXPECT_EQ(z.gebuehr, f.gebuehr) << f.name;
    std::vector<std::int64_t> genommen;
    std::int64_t eingang = 0;
    for (const Muenze& m : z.muenzen) {
      genommen.push_back(m.wert);
      eingang += m.wert;
    }
    EXPECT_EQ(genommen, f.genommen) << f.name;
    std::vector<Ausgang> ausgaenge;
    std::int64_t ausgang = 0;
    for (std::size_t i = 0; i < f.ausgaenge.size(); ++i) {
      ausgaenge.push_back({i == 0 ? ziel : wechsel, f.ausgaenge[i]});
      ausgang += f.ausgaenge[i];
    }
    EXPECT_EQ(eingang - ausgang, z.gebuehr) << f.name;
    EXPECT_EQ(z.betrag, f.ausgaenge[0]) << f.name;
    // The fee pays at least the chosen rate on the real size.
    EXPECT_GE(static_cast<double>(z.gebuehr), f.rate * static_cast<double>(z.vbytes) - f.rate) << f.name;
    pruefeSignaturen(z, ausgaenge);
  }
}

TEST(Gebuehren, LevelsFromEstimates) {
  // The entry for 6 blocks is 0 and does not count, so normal comes from 5. The 0.5 for 144 blocks
  // is raised to 1.
  const Gebuehren g = transaktion::gebuehrenAus({{1, 30.2}, {2, 25}, {6, 0}, {5, 12.5}, {144, 0.5}});
  EXPECT_DOUBLE_EQ(g.schnell, 30.2);
  EXPECT_DOUBLE_EQ(g.normal, 12.5);
  EXPECT_DOUBLE_EQ(g.langsam, 1);
  const Gebuehren leer = transaktion::gebuehrenAus({});
  EXPECT_EQ(std::tuple(leer.langsam, leer.normal, leer.schnell), std::tuple(1.0, 2.0, 5.0));
  EXPECT_EQ(transaktion::schaetzeVbytes(1, {QByteArray(22, 'x')}), 110);
  EXPECT_EQ(transaktion::schaetzeVbytes(1, {QByteArray(22, 'x'), QByteArray(22, 'x')}), 141);
  // 141 * 1.01 = 142.41, and fees are rounded up.
  EXPECT_EQ(transaktion::gebuehrFuer(141, 1.01), 143);
}

TEST(Betraege, BtcTexts) {
  // Comma and point both separate decimals and blanks around the number are ignored, but digits
  // are needed on both sides of the separator, at most eight after it. Zero is refused, and so is
  // one satoshi above 21 million.
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> lesen = {
      {"0,0015", 150'000},
      {" 0.00000001 ", 1},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"0.000000001", std::nullopt},
      {"0", std::nullopt},
      {"21000000", 2'100'000'000'000'000},
      {"21000000.00000001", std::nullopt},
      {"123456789", std::nullopt},
      {"1,5,", std::nullopt},
      {"-1", std::nullopt},
      {"1\n", 100'000'000},
  };
  for (const auto& [text, sat] : lesen) EXPECT_EQ(satAusBtc(QString::fromLatin1(text)), sat) << text;
  // Trailing zeros and a bare point are dropped. The magnitude of INT64_MIN does not fit into the
  // signed type, so the last row fails if the sign is removed by simple negation.
  const std::vector<std::pair<std::int64_t, const char*>> schreiben = {{150'000, "0.0015"},
                                                                       {100'000'000, "1"},
                                                                       {-2'500, "-0.000025"},
                                                                       {0, "0"},
                                                                       {1, "0.00000001"},
                                                                       {2'100'000'000'000'000, "21000000"},
                                                                       {INT64_MIN, "-92233720368.54775808"}};
  for (const auto& [sat, text] : schreiben) EXPECT_EQ(btcText(sat), QString::fromLatin1(text)) << sat;
}

}  // namespace
}  // namespace kelto::wallet
