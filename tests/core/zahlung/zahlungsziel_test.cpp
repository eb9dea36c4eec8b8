// Target checks of payment requests: Bitcoin addresses on each network, Lightning
// invoices and Monero addresses.
#include "core/zahlung/base58.h"
#include "core/zahlung/zahlungsanfrage.h"

#include "base/codec.h"
#include "base/json.h"
#include "support/testdata.h"
#include "vektoren.h"

#include <gtest/gtest.h>

#include <map>

namespace kelto {

// Readable failure output for the tables below.
void PrintTo(const ZielErgebnis& e, std::ostream* os) {
  *os << (e.fehler() ? toString(*e.fehler()).toStdString() : "gut(" + e.ziel().value_or(QString()).toStdString() + ")");
}

namespace {

using test::segwitAdresse;

// Expected values are whole results, so one comparison covers both the kind of failure and the
// exact text of an accepted target.
ZielErgebnis gut(const QString& ziel) { return ZielErgebnis::gut(ziel); }
ZielErgebnis schlecht(ZahlungsFehler f) { return ZielErgebnis::schlecht(f); }

const QString kP2wpkh = QStringLiteral("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4");
const QString kP2tr = QStringLiteral("bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0");
const QString kP2pkh = QStringLiteral("1FsSia9rv4NeEwvJ2GvXrX7LyxYspbN2mo");
const QString kP2sh = QStringLiteral("36j4NfKv6Akva9amjWrLG6MuSQym1GuEmm");
const QString kTestP2pkh = QStringLiteral("mzK2FFDEhxqHcmrJw1ysqFkVyhUULo45hZ");
const QString kTestP2sh = QStringLiteral("2NC2hEhe28ULKAJkW5MjZ3jtTMJdvXmByvK");
const QString kTestP2wsh = QStringLiteral("tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7");

QByteArray bytes(int anzahl, char wert) { return QByteArray(anzahl, wert); }

// One character replaced by the next one of the same alphabet.
QString vertippt(QString text, qsizetype stelle, const char* alphabet) {
  // The modulo wraps the last character to the first, so in bech32 an l becomes a q. Staying
  // inside the alphabet makes the checksum the thing that fails, not a foreign character. The
  // character at stelle must belong to the alphabet, in the same case; otherwise indexOf gives -1
  // and the first character is put in. At position 20 of kP2wpkh an r becomes a y.
  const QString a = QString::fromLatin1(alphabet);
  text[stelle] = a[(a.indexOf(text[stelle]) + 1) % a.size()];
  return text;
}

constexpr char kBech32[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

TEST(ZielPruefung, BitcoinMainNetwork) {
  // Version 0 goes with bech32 and 20 or 32 bytes, version 1 with bech32m and 32 bytes. The first
  // four addresses each break one such rule but carry a checksum that is right for the encoding
  // they were written in, so the table expects unbekannt for them and not pruefsumme.
  const QString v0Mit21 = segwitAdresse(QStringLiteral("bc"), 0, bytes(21, 7), Bech32Art::bech32);
  const QString v1Bech32 = segwitAdresse(QStringLiteral("bc"), 1, bytes(32, 7), Bech32Art::bech32);
  const QString v0Bech32m = segwitAdresse(QStringLiteral("bc"), 0, bytes(20, 7), Bech32Art::bech32m);
  const QString v2 = segwitAdresse(QStringLiteral("bc"), 2, bytes(32, 7), Bech32Art::bech32m);
  const QString v0Wsh = segwitAdresse(QStringLiteral("bc"), 0, bytes(32, 7), Bech32Art::bech32);
  QString einBuchstabeKlein = kP2wpkh.toUpper();
  // Position 10 must hold a letter. On a digit toLower would change nothing, and the row would
  // test a plain upper-case address, which is accepted; the assertion below catches that.
  einBuchstabeKlein[10] = einBuchstabeKlein[10].toLower();
  ASSERT_NE(einBuchstabeKlein, kP2wpkh.toUpper());

  struct Fall {
    const char* name;
    QString ziel;
    ZielErgebnis erwartet;
  };
  // Targets of a test network get their own failure, testnetz, so that they can be told apart from
  // text that is no address at all. An all upper-case bech32 address is accepted and comes back in
  // lower case, while mixed case counts as a checksum failure. Empty data has a valid checksum but
  // not even a witness version.
  const Fall faelle[] = {
      {"P2WPKH", kP2wpkh, gut(kP2wpkh)},
      {"P2WPKH upper case is normalised", kP2wpkh.toUpper(), gut(kP2wpkh)},
      {"one letter in the other case", einBuchstabeKlein, schlecht(ZahlungsFehler::pruefsumme)},
      {"P2WSH", v0Wsh, gut(v0Wsh)},
      {"P2TR", kP2tr, gut(kP2tr)},
      {"P2PKH", kP2pkh, gut(kP2pkh)},
      {"P2SH", kP2sh, gut(kP2sh)},
      {"version 1 with bech32", v1Bech32, schlecht(ZahlungsFehler::unbekannt)},
      {"version 0 with bech32m", v0Bech32m, schlecht(ZahlungsFehler::unbekannt)},
      {"version 2", v2, schlecht(ZahlungsFehler::unbekannt)},
      {"version 0 of 21 bytes", v0Mit21, schlecht(ZahlungsFehler::unbekannt)},
      {"empty data", test::bech32Schreiben(QStringLiteral("bc"), {}), schlecht(ZahlungsFehler::unbekannt)},
      {"tb1", kTestP2wsh, schlecht(ZahlungsFehler::testnetz)},
      {"bcrt1", segwitAdresse(QStringLiteral("bcrt"), 0, bytes(20, 1), Bech32Art::bech32),
       schlecht(ZahlungsFehler::testnetz)},
      {"Base58 version 111", kTestP2pkh, schlecht(ZahlungsFehler::testnetz)},
      {"Base58 version 196", kTestP2sh, schlecht(ZahlungsFehler::testnetz)},
      {"bech32 character changed", vertippt(kP2wpkh, 20, kBech32), schlecht(ZahlungsFehler::pruefsumme)},
      {"Base58 character changed", vertippt(kP2pkh, 20, kBase58), schlecht(ZahlungsFehler::pruefsumme)},
      // Correct checksums, version 5, but 22 and 23 bytes of payload.
      {"Base58 payload of 22 bytes", QStringLiteral("9vsdTNNVzA1ReFAnGuBY4Yqo8z31zY9Q6Uc"),
       schlecht(ZahlungsFehler::unbekannt)},
      {"Base58 of 36 characters", QStringLiteral("gQnTuPKtwGksmPYAqBKW6fYNeEjuNsZXzwK8"),
       schlecht(ZahlungsFehler::unbekannt)},
      {"another human-readable part", segwitAdresse(QStringLiteral("bcx"), 0, bytes(20, 1), Bech32Art::bech32),
       schlecht(ZahlungsFehler::unbekannt)},
      {"Monero address",
       QStringLiteral(
           "42ey1afDFnn4886T7196doS9GPMzexD9gXpsZJDwVjeRVdFCSoHnv7KPbBeGpzJBzHRCAs9UxqeoyFQMYbqSWYTfJJQAWDm"),
       schlecht(ZahlungsFehler::unbekannt)},
      {"empty", QString(), schlecht(ZahlungsFehler::unbekannt)},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // Each row runs against the Bitcoin check itself and through the choice by currency. Leaving
    // out the network in the second call has to mean the main network.
    EXPECT_EQ(Zahlungsanfrage::_pruefeBitcoin(f.ziel), f.erwartet);
    EXPECT_EQ(Zahlungsanfrage::_pruefeZiel(Waehrung::bitcoin, f.ziel), f.erwartet);
  }
}

TEST(ZielPruefung, BitcoinTestNetworks) {
  const QString regtest = segwitAdresse(QStringLiteral("bcrt"), 0, bytes(20, 1), Bech32Art::bech32);
  const QString regtestTr = segwitAdresse(QStringLiteral("bcrt"), 1, bytes(32, 1), Bech32Art::bech32m);
  const QString regtestV1Bech32 = segwitAdresse(QStringLiteral("bcrt"), 1, bytes(32, 1), Bech32Art::bech32);
  struct Fall {
    const char* netz;
    QString ziel;
    ZielErgebnis erwartet;
  };
  // The names test and signet accept the same addresses, since both use tb1 and the Base58
  // versions 111 and 196. The name regtest takes bcrt1 and no Base58. An address of a wrong
  // network is unbekannt here, in contrast to the main-network check with its testnetz. A damaged
  // checksum is still reported as pruefsumme.
  const Fall faelle[] = {
      {"test", kTestP2wsh, gut(kTestP2wsh)},
      {"signet", kTestP2wsh, gut(kTestP2wsh)},
      {"signet", kTestP2wsh.toUpper(), gut(kTestP2wsh)},
      {"test", kTestP2pkh, gut(kTestP2pkh)},
      {"signet", kTestP2sh, gut(kTestP2sh)},
      {"regtest", regtest, gut(regtest)},
      {"regtest", regtestTr, gut(regtestTr)},
      {"regtest", regtestV1Bech32, schlecht(ZahlungsFehler::unbekannt)},
      {"regtest", kTestP2wsh, schlecht(ZahlungsFehler::unbekannt)},
      {"regtest", kTestP2pkh, schlecht(ZahlungsFehler::unbekannt)},
      {"test", regtest, schlecht(ZahlungsFehler::unbekannt)},
      {"signet", kP2wpkh, schlecht(ZahlungsFehler::unbekannt)},
      {"test", kP2pkh, schlecht(ZahlungsFehler::unbekannt)},
      {"test", vertippt(kTestP2wsh, 20, kBech32), schlecht(ZahlungsFehler::pruefsumme)},
      {"test", vertippt(kTestP2pkh, 20, kBase58), schlecht(ZahlungsFehler::pruefsumme)},
      {"regtest", vertippt(regtest, 20, kBech32), schlecht(ZahlungsFehler::pruefsumme)},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(std::string(f.netz) + " " + f.ziel.toStdString());
    EXPECT_EQ(Zahlungsanfrage::_pruefeBitcoinTest(f.ziel, QString::fromLatin1(f.netz)), f.erwartet);
    EXPECT_EQ(Zahlungsanfrage::_pruefeZiel(Waehrung::bitcoin, f.ziel, QString::fromLatin1(f.netz)), f.erwartet);
  }
}

// The outputs a request may name: P2PKH, P2SH, P2WPKH, P2WSH and P2TR.
bool zahlbaresSkript(const QString& skript) {
  // Sizes are in hex digits, two per byte. P2PKH has 6 digits of prefix, 40 of hash and 4 of
  // closing opcodes, which makes 50; P2SH has 4 + 40 + 2 = 46. The witness scripts have 4 digits
  // in front of 40 or 64. Witness versions above 1 match no line and so count as not payable.
  return (skript.startsWith(QLatin1String("76a914")) && skript.size() == 50) ||
         (skript.startsWith(QLatin1String("a914")) && skript.size() == 46) ||
         (skript.startsWith(QLatin1String("0014")) && skript.size() == 44) ||
         (skript.startsWith(QLatin1String("0020")) && skript.size() == 68) ||
         (skript.startsWith(QLatin1String("5120")) && skript.size() == 68);
}

TEST(ZielPruefung, PublishedAddressesOnTheirChains) {
  KELTO_REQUIRE_TESTDATA("base58/key_io_valid.json");
  const auto rows = json::parse(test::readTestdata(QStringLiteral("base58/key_io_valid.json")));
  // Chain names of the data file mapped to the network names the check takes. A chain missing here
  // makes at() throw, so new data fails the test instead of being skipped; main never reaches the
  // lookup.
  const std::map<std::string, QString> netze = {{"testnet4", QStringLiteral("test")},
                                                {"signet", QStringLiteral("signet")},
                                                {"regtest", QStringLiteral("regtest")}};
  int angenommen = 0;
  for (const auto& row : rows) {
    const QString adresse = QString::fromStdString(row[0].get<std::string>());
    const QString skript = QString::fromStdString(row[1].get<std::string>());
    const std::string kette = row[2]["chain"].get<std::string>();
    SCOPED_TRACE(kette + " " + adresse.toStdString());
    // Private keys share the file with addresses and must be refused like scripts that cannot be
    // paid to.
    const bool zahlbar = !row[2]["isPrivkey"].get<bool>() && zahlbaresSkript(skript);
    // Base58 is found by exclusion. The prefix bc covers bcrt as well, and lowering the case first
    // catches addresses written in capitals.
    const bool base58 =
        !adresse.toLower().startsWith(QLatin1String("bc")) && !adresse.toLower().startsWith(QLatin1String("tb"));
    const ZielErgebnis ergebnis = kette == "main" ? Zahlungsanfrage::_pruefeBitcoin(adresse)
                                                  : Zahlungsanfrage::_pruefeBitcoinTest(adresse, netze.at(kette));
    // Base58 addresses of regtest look like test-network ones and are not taken there.
    const bool erwartetGut = zahlbar && !(kette == "regtest" && base58);
    if (erwartetGut) {
      // Base58 is case-sensitive and has to come back unchanged, while a segwit address comes back
      // in lower case.
      EXPECT_EQ(ergebnis, gut(base58 ? adresse : adresse.toLower()));
      ++angenommen;
    } else {
      EXPECT_TRUE(ergebnis.fehler().has_value());
    }
    // The condition is zahlbar and not erwartetGut on purpose: Base58 addresses of regtest,
    // refused by their own network's check above, must still be recognised as test-network ones by
    // the main-network check.
    if (kette != "main" && zahlbar) {
      EXPECT_EQ(Zahlungsanfrage::_pruefeBitcoin(adresse), schlecht(ZahlungsFehler::testnetz));
    }
  }
  // Without a floor the loop would also pass on a file that holds nothing payable.
  EXPECT_GE(angenommen, 20);
}

TEST(ZielPruefung, PublishedInvalidAddressesAreRefusedEverywhere) {
  KELTO_REQUIRE_TESTDATA("base58/key_io_invalid.json");
  const auto rows = json::parse(test::readTestdata(QStringLiteral("base58/key_io_invalid.json")));
  ASSERT_GE(rows.size(), 50u);
  for (const auto& row : rows) {
    const QString s = QString::fromStdString(row[0].get<std::string>());
    SCOPED_TRACE(s.toStdString());
    // The strings are broken in different ways, so the test asks for some failure and not for a
    // particular one. Each string is tried on all four networks, because being invalid must not
    // depend on the network chosen.
    EXPECT_TRUE(Zahlungsanfrage::_pruefeBitcoin(s).fehler().has_value());
    for (const char* netz : {"test", "signet", "regtest"}) {
      EXPECT_TRUE(Zahlungsanfrage::_pruefeBitcoinTest(s, QString::fromLatin1(netz)).fehler().has_value());
    }
  }
}

TEST(ZielPruefung, PublishedSegwitAddresses) {
  KELTO_REQUIRE_TESTDATA("bech32/segwit-addresses.txt");
  for (const QStringList& row : test::tabZeilen(QStringLiteral("bech32/segwit-addresses.txt"))) {
    const QString& adresse = row[1];
    SCOPED_TRACE(adresse.toStdString());
    // The digit 1 belongs to the prefix: with bc alone, a bcrt1 address would go to the
    // main-network check. Everything else goes to the test-network check, whatever its prefix.
    const bool haupt = adresse.toLower().startsWith(QLatin1String("bc1"));
    const ZielErgebnis ergebnis = haupt ? Zahlungsanfrage::_pruefeBitcoin(adresse)
                                        : Zahlungsanfrage::_pruefeBitcoinTest(adresse, QStringLiteral("test"));
    // Being valid segwit is not enough. An address with a later witness version is well formed,
    // yet it has to be refused because its script is not one a request may name. The script column
    // is read for valid rows alone.
    if (row[0] == QLatin1String("valid") && zahlbaresSkript(row[2])) {
      EXPECT_EQ(ergebnis, gut(adresse.toLower()));
    } else {
      EXPECT_TRUE(ergebnis.fehler().has_value());
    }
  }
}

TEST(ZielPruefung, PublishedMoneroAddresses) {
  KELTO_REQUIRE_TESTDATA("monero/addresses.txt");
  int zeilen = 0;
  for (const QStringList& row : test::tabZeilen(QStringLiteral("monero/addresses.txt"))) {
    SCOPED_TRACE(row.mid(0, 4).join(QLatin1Char(' ')).toStdString());
    const QString& adresse = row[3];
    // The first column names the network. Addresses of the others must be recognised as Monero and
    // fail with testnetz, not with unbekannt.
    if (row[0] == QLatin1String("mainnet")) {
      EXPECT_EQ(Zahlungsanfrage::_pruefeMonero(adresse), gut(adresse));
    } else {
      EXPECT_EQ(Zahlungsanfrage::_pruefeMonero(adresse), schlecht(ZahlungsFehler::testnetz));
    }
    // The decoded keys are the address's own: network byte, spend key, view key, payment id.
    const auto roh = base58::moneroBase58Lesen(adresse);
    ASSERT_TRUE(roh.has_value());
    const QString hex = codec::hexEncode(*roh);
    const QString id = row[6] == QLatin1String("-") ? QString() : row[6];
    // The last 8 hex digits are the 4-byte checksum and are cut off before the comparison. The
    // network byte is decimal in the file and becomes two hex digits, so 18 turns into 12. A dash
    // in the payment id column means that there is none and adds nothing.
    EXPECT_EQ(hex.left(hex.size() - 8),
              QStringLiteral("%1").arg(row[2].toInt(), 2, 16, QLatin1Char('0')) + row[4] + row[5] + id);
    ++zeilen;
  }
  // An exact count, so a shortened file or a reader that drops rows is noticed.
  EXPECT_EQ(zeilen, 21);
}

TEST(ZielPruefung, PublishedInvalidMoneroAddresses) {
  KELTO_REQUIRE_TESTDATA("monero/addresses-invalid.txt");
  // The check reads the form, the checksum and the network byte; it does not decode the
  // keys as curve points, so those two strings pass it.
  const std::map<QString, std::optional<ZahlungsFehler>> nachGrund = {
      {QStringLiteral("empty string"), ZahlungsFehler::unbekannt},
      {QStringLiteral("too short"), ZahlungsFehler::unbekannt},
      {QStringLiteral("last character changed (m -> 9): checksum mismatch"), ZahlungsFehler::pruefsumme},
      {QStringLiteral("single space"), ZahlungsFehler::unbekannt},
      {QStringLiteral("not in the alphabet"), ZahlungsFehler::unbekannt},
      {QStringLiteral("prefix 0 instead of 18"), ZahlungsFehler::unbekannt},
      {QStringLiteral("data one byte short (63 bytes of keys)"), ZahlungsFehler::unbekannt},
      {QStringLiteral("spend key not a curve point (first byte set to 00)"), std::nullopt},
      {QStringLiteral("view key not a curve point (last byte set to 01)"), std::nullopt},
      {QStringLiteral("first character changed to 0 (not in the alphabet)"), ZahlungsFehler::unbekannt},
  };
  int zeilen = 0;
  for (const QStringList& row : test::tabZeilen(QStringLiteral("monero/addresses-invalid.txt"))) {
    // Strings that would be invisible in a table are quoted in the file. Taking size - 2
    // characters from position 1 strips both quotes: a quoted blank gives one blank, and two bare
    // quotes give the empty string.
    const QString adresse = row[0].startsWith(QLatin1Char('"')) ? row[0].mid(1, row[0].size() - 2) : row[0];
    SCOPED_TRACE(row[1].toStdString());
    // A reason missing from the map stops here with the row named in the trace, before at() could
    // throw.
    ASSERT_TRUE(nachGrund.count(row[1]));
    EXPECT_EQ(Zahlungsanfrage::_pruefeMonero(adresse).fehler(), nachGrund.at(row[1]));
    ++zeilen;
  }
  EXPECT_EQ(zeilen, 11);
}

TEST(ZielPruefung, MoneroNetworkBytesAndLengths) {
  const QString standard =
      QStringLiteral("42ey1afDFnn4886T7196doS9GPMzexD9gXpsZJDwVjeRVdFCSoHnv7KPbBeGpzJBzHRCAs9UxqeoyFQMYbqSWYTfJJQAWDm");
  const QByteArray roh = *base58::moneroBase58Lesen(standard);
  // Keeps the network byte and the two 32-byte keys, 65 bytes in all, replaces the first byte and
  // appends the first 4 bytes of a new Keccak-256 hash. The checksum is therefore right for every
  // network byte, and a refusal comes from the byte or the length.
  const auto mitNetz = [&](int netz) {
    QByteArray b = roh.left(65);
    b[0] = static_cast<char>(netz);
    return test::moneroBase58(b + base58::keccak256(b).left(4));
  };
  // Rebuilding with the original byte must give the original address; otherwise the results below
  // would say nothing.
  ASSERT_EQ(mitNetz(18), standard);
  EXPECT_EQ(Zahlungsanfrage::_pruefeMonero(mitNetz(42)), gut(mitNetz(42)));
  // Byte 19 stands for an integrated address, which also carries an 8-byte payment id. These 65
  // bytes have none, so the address is unbekannt. Byte 25 is the stagenet counterpart and lacks
  // the id as well, yet it gives testnetz: the foreign network is reported ahead of the wrong
  // length.
  EXPECT_EQ(Zahlungsanfrage::_pruefeMonero(mitNetz(19)), schlecht(ZahlungsFehler::unbekannt));
  EXPECT_EQ(Zahlungsanfrage::_pruefeMonero(mitNetz(53)), schlecht(ZahlungsFehler::testnetz));
  EXPECT_EQ(Zahlungsanfrage::_pruefeMonero(mitNetz(25)), schlecht(ZahlungsFehler::testnetz));
  EXPECT_EQ(Zahlungsanfrage::_pruefeMonero(mitNetz(17)), schlecht(ZahlungsFehler::unbekannt));
  // A damaged character and the block below that cannot decode end in the same failure. Eleven
  // characters encode 8 bytes, and eleven z stand for 58^11 - 1, about 2.5 * 10^19, while 64 bits
  // end near 1.8 * 10^19.
  EXPECT_EQ(Zahlungsanfrage::_pruefeMonero(vertippt(standard, 40, kBase58)), schlecht(ZahlungsFehler::pruefsumme));
  // A block above 2^64 - 1 does not decode.
  EXPECT_EQ(Zahlungsanfrage::_pruefeMonero(QString(11, QLatin1Char('z')) + standard.mid(11)),
            schlecht(ZahlungsFehler::pruefsumme));
  EXPECT_EQ(Zahlungsanfrage::_pruefeZiel(Waehrung::monero, standard), gut(standard));
}

// ---- Lightning invoices ----

using test::beschreibung;
using test::feld;
using test::Feld;
using test::kZeit;
using test::pflichtfelder;
using test::rechnung;
using test::zahl;

// Puts success and failure into one string, so that tables can hold a single expected text for
// both.
QString fehlerText(const RechnungsErgebnis& e) {
  return e.fehler() ? toString(*e.fehler()) : QStringLiteral("gelesen");
}

TEST(LightningRechnung, PublishedInvoices) {
  KELTO_REQUIRE_TESTDATA("bolt11/invoices.txt");
  const QString text = QString::fromUtf8(test::readTestdata(QStringLiteral("bolt11/invoices.txt")));
  // Signatures and feature bits are not this reader's business: those invalid examples read.
  const std::map<QString, QString> ungueltigNachGrund = {
      {QStringLiteral("Same, but adding invalid unknown feature 100"), QStringLiteral("gelesen")},
      {QStringLiteral("Bech32 checksum is invalid."), QStringLiteral("ZahlungsFehler.pruefsumme")},
      {QStringLiteral("Malformed bech32 string (no 1)"), QStringLiteral("ZahlungsFehler.unbekannt")},
      {QStringLiteral("Malformed bech32 string (mixed case)"), QStringLiteral("ZahlungsFehler.pruefsumme")},
      {QStringLiteral("Signature is not recoverable."), QStringLiteral("gelesen")},
      {QStringLiteral("String is too short."), QStringLiteral("ZahlungsFehler.unbekannt")},
      {QStringLiteral("Invalid multiplier"), QStringLiteral("ZahlungsFehler.unbekannt")},
      {QStringLiteral("Invalid sub-millisatoshi precision."), QStringLiteral("ZahlungsFehler.unbekannt")},
      {QStringLiteral("Missing required `s` field."), QStringLiteral("ZahlungsFehler.unbekannt")},
      // Refused, though for its second payment secret field.
      {QStringLiteral("Non canonical signature (high-S) with 'n' field defined"),
       QStringLiteral("ZahlungsFehler.unbekannt")},
  };
  int gueltige = 0;
  int ungueltige = 0;
  // Records are separated by blank lines and consist of lines of the form key = value. Each line
  // is split at its first separator, so a value may contain another one. Blocks without an
  // invoice, such as introductory comments, are skipped.
  for (const QString& satz : text.split(QStringLiteral("\n\n"))) {
    std::map<QString, QString> f;
    for (const QString& zeile : satz.split(QLatin1Char('\n'))) {
      const qsizetype gleich = zeile.indexOf(QStringLiteral(" = "));
      if (!zeile.startsWith(QLatin1Char('#')) && gleich > 0) f[zeile.left(gleich)] = zeile.mid(gleich + 3);
    }
    if (!f.count(QStringLiteral("invoice"))) continue;
    // Reading with [] inserts an empty entry for a missing key. That does no harm for title and
    // reason, but for expiry and description count has to be asked first, or an absent field would
    // look present.
    SCOPED_TRACE(f[QStringLiteral("title")].toStdString() + f[QStringLiteral("reason")].toStdString());
    const RechnungsErgebnis e = LightningRechnung::lies(f[QStringLiteral("invoice")]);
    if (f[QStringLiteral("expect")] == QLatin1String("invalid")) {
      // The reason may go on with an explanation after a dash; the map knows the part before it.
      const QString grund = f[QStringLiteral("reason")].section(QStringLiteral(" \u2014 "), 0, 0);
      ASSERT_TRUE(ungueltigNachGrund.count(grund)) << grund.toStdString();
      EXPECT_EQ(fehlerText(e), ungueltigNachGrund.at(grund));
      ++ungueltige;
      continue;
    }
    // Counted ahead of the two special cases below, so the total of 16 includes valid invoices
    // that this reader refuses.
    ++gueltige;
    if (f[QStringLiteral("network")] == QLatin1String("bitcoin testnet")) {
      EXPECT_EQ(fehlerText(e), QStringLiteral("ZahlungsFehler.testnetz"));
      continue;
    }
    if (f[QStringLiteral("title")] == QLatin1String("Same, but including fields which must be ignored.")) {
      // Its payee key fields of 52 and 54 words are refused here rather than skipped.
      EXPECT_EQ(fehlerText(e), QStringLiteral("ZahlungsFehler.unbekannt"));
      continue;
    }
    // Must be an assertion that stops the test, because the next line dereferences the result.
    ASSERT_TRUE(e.rechnung().has_value()) << fehlerText(e).toStdString();
    const LightningRechnung r = *e.rechnung();
    const QString msat = f[QStringLiteral("amount_msat")];
    EXPECT_EQ(r.betragMsat(), msat == QLatin1String("none") ? std::nullopt : std::optional(msat.toULongLong()));
    EXPECT_EQ(millisVon(r.zeitstempel()), f[QStringLiteral("timestamp")].toLongLong() * 1000);
    // An invoice without an expiry field is valid for 3600 seconds.
    const QString ablauf = f.count(QStringLiteral("expiry")) ? f[QStringLiteral("expiry")] : QStringLiteral("3600");
    EXPECT_EQ(r.gueltigkeit().count(), ablauf.toLongLong());
    if (f.count(QStringLiteral("description"))) {
      // The reader hands out the cleaned description, so the published text has to pass through
      // the same cleaning before it is compared.
      EXPECT_EQ(r.beschreibung(), Zahlungsanfrage::bereinigeText(f[QStringLiteral("description")]));
    } else {
      EXPECT_EQ(r.beschreibung(), std::nullopt);
    }
    const ZielErgebnis ziel = Zahlungsanfrage::_pruefeLightning(f[QStringLiteral("invoice")]);
    // Some published invoices may be in capitals; the accepted target is the lower-case form.
    EXPECT_EQ(ziel, gut(f[QStringLiteral("invoice")].toLower()));
  }
  EXPECT_EQ(gueltige, 16);
  EXPECT_EQ(ungueltige, 10);
}

TEST(LightningRechnung, Amounts) {
  struct Fall {
    const char* hrp;
    QString erwartet;  // msat, "-" for none, or the failure
  };
  // One coin is 10^11 msat, so 2500u is 2500 * 10^5 = 250000000 and 3n is 300. A p is a tenth of a
  // msat: 10p gives 1, and 15p is no whole number and is refused. The limit of 21 million coins is
  // 21 * 10^17 msat, reached exactly by 21000000 and by 21000000000m. The two longest rows exceed
  // 64 bits and must not wrap around; the one ending in 9 shows that a broken msat is reported
  // ahead of an excessive amount.
  const Fall faelle[] = {
      {"lnbc", QStringLiteral("-")},
      {"lnbc2500u", QStringLiteral("250000000")},
      {"lnbc10p", QStringLiteral("1")},
      {"lnbc15p", QStringLiteral("ZahlungsFehler.unbekannt")},
      {"lnbc0", QStringLiteral("ZahlungsFehler.unbekannt")},
      {"lnbc05m", QStringLiteral("ZahlungsFehler.unbekannt")},
      {"lnbc1x", QStringLiteral("ZahlungsFehler.unbekannt")},
      {"lnbcm", QStringLiteral("ZahlungsFehler.unbekannt")},
      {"lnbc3n", QStringLiteral("300")},
      {"lnbc21000000", QStringLiteral("2100000000000000000")},
      {"lnbc21000001", QStringLiteral("ZahlungsFehler.betrag")},
      {"lnbc21000000000m", QStringLiteral("2100000000000000000")},
      {"lnbc21000000001m", QStringLiteral("ZahlungsFehler.betrag")},
      {"lnbc99999999999999999999999999999990p", QStringLiteral("ZahlungsFehler.betrag")},
      {"lnbc99999999999999999999999999999999p", QStringLiteral("ZahlungsFehler.unbekannt")},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.hrp);
    // The fields are the valid minimum in every row, so the result depends on the human-readable
    // part alone.
    const RechnungsErgebnis e = LightningRechnung::lies(rechnung(QString::fromLatin1(f.hrp), pflichtfelder()));
    const QString ist =
        e.rechnung() ? (e.rechnung()->betragMsat() ? QString::number(*e.rechnung()->betragMsat()) : QStringLiteral("-"))
                     : fehlerText(e);
    EXPECT_EQ(ist, f.erwartet);
  }
}

TEST(LightningRechnung, FieldsAndFailures) {
  // A word has 5 bits. A 32-byte hash needs 52 words, 260 bits with 4 of padding, and a 33-byte
  // node key needs 53.
  const Feld p = feld('p', 52);
  const Feld s = feld('s', 52);
  const Feld d = beschreibung("kaffee");
  const QString hrp = QStringLiteral("lnbc");
  struct Fall {
    const char* name;
    QString text;
    const char* erwartet;
  };
  const QString ohneFelder = rechnung(hrp, {});
  // The 7 words of the timestamp and the 104 of the signature make 111, so 110 is one short of the
  // smallest possible invoice. The checksum is correct, which leaves the length as the reason.
  const QString zuKurz = test::bech32Schreiben(hrp, std::vector<int>(110, 0));
  // A payment hash of the wrong length is skipped, so it does no harm beside a good one but cannot
  // replace it, while two good ones are refused. A node key of the wrong length refuses the
  // invoice outright. The expiry is limited by its words, not its value: 60 passes in 7 words and
  // fails in 8. In the UTF-8 row, c3 announces a second byte that 28 cannot be. The bech32m row
  // has 120 words, so it is not refused for being too short.
  const Fall faelle[] = {
      {"the three needed fields", rechnung(hrp, {p, s, d}), "gelesen"},
      {"a description hash instead of a description", rechnung(hrp, {p, s, feld('h', 52)}), "gelesen"},
      {"an empty description", rechnung(hrp, {p, s, beschreibung("")}), "gelesen"},
      {"two payment hashes", rechnung(hrp, {p, p, s, d}), "ZahlungsFehler.unbekannt"},
      {"payment hash of 51 words only", rechnung(hrp, {feld('p', 51), s, d}), "ZahlungsFehler.unbekannt"},
      {"payment hash of 51 words beside a good one", rechnung(hrp, {feld('p', 51), p, s, d}), "gelesen"},
      {"no payment secret", rechnung(hrp, {p, d}), "ZahlungsFehler.unbekannt"},
      {"neither description nor its hash", rechnung(hrp, {p, s}), "ZahlungsFehler.unbekannt"},
      {"a hash of 51 words is no description hash", rechnung(hrp, {p, s, feld('h', 51)}), "ZahlungsFehler.unbekannt"},
      {"node key of 53 words", rechnung(hrp, {p, s, d, feld('n', 53)}), "gelesen"},
      {"node key of 52 words", rechnung(hrp, {p, s, d, feld('n', 52)}), "ZahlungsFehler.unbekannt"},
      {"expiry of 7 words", rechnung(hrp, {p, s, d, {'x', zahl(60, 7)}}), "gelesen"},
      {"expiry of 8 words", rechnung(hrp, {p, s, d, {'x', zahl(60, 8)}}), "ZahlungsFehler.unbekannt"},
      {"unknown fields are skipped", rechnung(hrp, {feld('9', 3), p, s, d, feld('r', 100)}), "gelesen"},
      {"description with bad padding", rechnung(hrp, {p, s, {'d', {31}}}), "ZahlungsFehler.unbekannt"},
      {"description not UTF-8", rechnung(hrp, {p, s, beschreibung("\xc3\x28")}), "ZahlungsFehler.unbekannt"},
      {"timestamp and signature only", ohneFelder, "ZahlungsFehler.unbekannt"},
      {"110 words", zuKurz, "ZahlungsFehler.unbekannt"},
      {"bech32m checksum", test::bech32Schreiben(hrp, std::vector<int>(120, 0), Bech32Art::bech32m),
       "ZahlungsFehler.pruefsumme"},
      {"lntb", rechnung(QStringLiteral("lntb"), {p, s, d}), "ZahlungsFehler.testnetz"},
      {"lnsb", rechnung(QStringLiteral("lnsb"), {p, s, d}), "ZahlungsFehler.testnetz"},
      {"lnbcrt", rechnung(QStringLiteral("lnbcrt"), {p, s, d}), "ZahlungsFehler.testnetz"},
      {"lnxy", rechnung(QStringLiteral("lnxy"), {p, s, d}), "ZahlungsFehler.unbekannt"},
      {"not an invoice", QStringLiteral("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"), "ZahlungsFehler.unbekannt"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fehlerText(LightningRechnung::lies(f.text)), QString::fromLatin1(f.erwartet));
  }

  // A field that runs into the signature.
  QString ueberlang = rechnung(hrp, {p, s, d});
  std::vector<int> worte = bech32::bech32Lesen(ueberlang, 2048)->daten;
  // Words 0 to 6 are the timestamp, 7 is the first field's type, and 8 and 9 are its length. The
  // length 52 is stored as 1 * 32 + 20; with 31 in front it becomes 1012, far more than the
  // invoice holds. Writing the words out again gives a correct checksum, so the field's length is
  // what gets refused.
  worte[7 + 1] = 31;  // the first field's length grows past the end
  EXPECT_EQ(fehlerText(LightningRechnung::lies(test::bech32Schreiben(hrp, worte))),
            QStringLiteral("ZahlungsFehler.unbekannt"));
}

TEST(LightningRechnung, ValidityAndExpiry) {
  // Extra fields go behind the required ones, so a repeated field shows whether the later one
  // counts. The invoice must be readable, since the result is dereferenced unchecked.
  const auto lies = [](const std::vector<Feld>& extra) {
    std::vector<Feld> felder = pflichtfelder();
    felder.insert(felder.end(), extra.begin(), extra.end());
    return *LightningRechnung::lies(rechnung(QStringLiteral("lnbc"), felder)).rechnung();
  };
  const LightningRechnung ohne = lies({});
  EXPECT_EQ(ohne.gueltigkeit(), std::chrono::seconds(3600));
  EXPECT_EQ(ohne.beschreibung(), QStringLiteral("kaffee"));
  EXPECT_EQ(ohne.ablauf(), zeitAusMillis((kZeit + 3600) * 1000));
  // The expiry instant itself already counts as expired; one microsecond earlier the invoice is
  // still good.
  EXPECT_FALSE(ohne.abgelaufen(zeitAusMikros((kZeit + 3600) * 1'000'000 - 1)));
  EXPECT_TRUE(ohne.abgelaufen(zeitAusMillis((kZeit + 3600) * 1000)));

  // Longer validities are cut to 315'360'000 seconds, ten years of 365 days, and not refused.
  EXPECT_EQ(lies({{'x', zahl(315'360'001, 7)}}).gueltigkeit(), std::chrono::seconds(315'360'000));
  // An explicit 0 stays 0 and does not fall back to the default of 3600.
  EXPECT_EQ(lies({{'x', zahl(0, 1)}}).gueltigkeit(), std::chrono::seconds(0));
  // Of repeated expiry or description fields the last one wins, unlike the payment hash, where
  // repetition is refused.
  EXPECT_EQ(lies({{'x', zahl(60, 2)}, {'x', zahl(90, 2)}}).gueltigkeit(), std::chrono::seconds(90));
  EXPECT_EQ(lies({beschreibung("erste"), beschreibung("  zweite\n ")}).beschreibung(), QStringLiteral("zweite"));
  // The last description replaces the earlier one even when nothing is left of it after cleaning:
  // the result is empty and not the kaffee of the required fields.
  EXPECT_EQ(lies({beschreibung("\xe2\x80\x8b")}).beschreibung(), std::nullopt);  // only a zero-width space
}

TEST(LightningRechnung, LengthLimit) {
  // Filler fields bring an otherwise valid invoice to 2048 and 2049 characters.
  const auto aufLaenge = [](qsizetype laenge) {
    std::vector<Feld> felder = pflichtfelder();
    qsizetype rest = laenge - rechnung(QStringLiteral("lnbc"), felder).size();
    while (rest > 0) {
      // Each filler costs 3 words on top of its content, one for the type and two for the length.
      // Those two length words can express at most 1023, hence the cap of 1000. A rest of 1803
      // becomes 1000 + 3 and then 797 + 3. The rest must not come down to 1 or 2, because worte
      // would turn negative.
      const qsizetype worte = std::min<qsizetype>(rest - 3, 1000);
      felder.push_back(feld('r', static_cast<int>(worte)));
      rest -= worte + 3;
    }
    return rechnung(QStringLiteral("lnbc"), felder);
  };
  const QString grenze = aufLaenge(2048);
  const QString drueber = aufLaenge(2049);
  // Checks the helper's arithmetic first; an invoice that missed its length would prove nothing
  // about the limit.
  ASSERT_EQ(grenze.size(), 2048);
  ASSERT_EQ(drueber.size(), 2049);
  EXPECT_EQ(Zahlungsanfrage::_pruefeLightning(grenze), gut(grenze));
  EXPECT_EQ(Zahlungsanfrage::_pruefeLightning(drueber), schlecht(ZahlungsFehler::unbekannt));
  // Capitals are accepted at full length too and come back in lower case.
  EXPECT_EQ(Zahlungsanfrage::_pruefeLightning(grenze.toUpper()), gut(grenze));
}

}  // namespace
}  // namespace kelto
