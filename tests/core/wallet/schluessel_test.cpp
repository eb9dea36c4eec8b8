/*
 * Checks key derivation, hashing and signing against published vectors, and adds cases for the
 * edges that those leave out. Derived keys are compared with the raw bytes inside the serialised
 * keys of the vector files, so most of the helper code here cuts fields out of Base58 payloads or
 * groups text lines into records. Each loop over a file ends with a count or is preceded by one,
 * so an empty or misread file cannot pass unnoticed.
 */
#include "core/wallet/schluessel.h"

#include "../zahlung/vektoren.h"
#include "base/errors.h"
#include "core/crypto/bip39.h"
#include "core/wallet/adresse.h"
#include "core/zahlung/base58.h"
#include "support/testdata.h"

#include <gtest/gtest.h>

#include <map>

namespace kelto::wallet {
namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// "name = value" lines of a vector file; later names overwrite earlier ones unless `alle`.
QList<std::pair<QString, QString>> kvZeilen(const QString& datei) {
  // Pairs stay in file order and repeated names are all kept. The BIP84 test needs this, because
  // the same names come back for every address and only their order tells the blocks apart.
  QList<std::pair<QString, QString>> zeilen;
  for (const QString& zeile : test::testdataLines(datei)) {
    if (zeile.startsWith(QLatin1Char('#')) || !zeile.contains(QStringLiteral(" = "))) continue;
    const qsizetype teil = zeile.indexOf(QStringLiteral(" = "));
    zeilen.append({zeile.left(teil).trimmed(), zeile.mid(teil + 3).trimmed()});
  }
  return zeilen;
}

// The chain code and private key inside a serialised extended private key.
struct Erweitert {
  QByteArray kette;
  QByteArray privat;
};
Erweitert ausXprv(const QString& text) {
  const std::optional<QByteArray> nutzlast = base58::base58CheckLesen(text);
  // ASSERT cannot be used in a function that returns a value. The failure is recorded here, and
  // the empty result below keeps the code from cutting fields out of a payload with the wrong
  // size.
  EXPECT_TRUE(nutzlast && nutzlast->size() == 78) << qPrintable(text);
  if (!nutzlast || nutzlast->size() != 78) return {};
  // The 78 bytes begin with version 4, depth 1, parent fingerprint 4 and child number 4, so the
  // chain code starts at 13 and ends at 45. A zero byte pads the private key to 33 bytes, so the
  // key itself starts at 46.
  return {nutzlast->mid(13, 32), nutzlast->mid(46, 32)};
}

TEST(HdSchluessel, Bip32VectorsAtEveryLevel) {
  KELTO_REQUIRE_TESTDATA(QStringLiteral("bip32-bip84/bip32-vectors.txt"));
  int geprueft = 0;
  for (const QStringList& zeile : test::tabZeilen(QStringLiteral("bip32-bip84/bip32-vectors.txt"))) {
    ASSERT_EQ(zeile.size(), 5);
    const QByteArray seed = QByteArray::fromHex(zeile[1].toLatin1());
    // The file marks hardened steps with H, which is rewritten here to the apostrophe form.
    const QString pfad = QString(zeile[2]).replace(QLatin1Char('H'), QLatin1Char('\''));
    // Every line derives from the seed again, so a line's result does not depend on the one before
    // it.
    const HdSchluessel schluessel = HdSchluessel::ausSeed(seed).pfad(pfad);
    const Erweitert erwartet = ausXprv(zeile[4]);
    EXPECT_EQ(schluessel.privat().toByteArrayUnsafe().toHex(), erwartet.privat.toHex()) << qPrintable(pfad);
    EXPECT_EQ(schluessel.kette().toByteArrayUnsafe().toHex(), erwartet.kette.toHex()) << qPrintable(pfad);
    // The public key sits at the end of the matching xpub.
    const QByteArray xpub = *base58::base58CheckLesen(zeile[3]);
    // A compressed public key fills all 33 bytes and has no padding, hence 45 here and not 46 as
    // for the private key.
    EXPECT_EQ(schluessel.oeffentlicherSchluessel().toHex(), xpub.mid(45, 33).toHex()) << qPrintable(pfad);
    ++geprueft;
  }
  EXPECT_GE(geprueft, 17);
}

TEST(HdSchluessel, Bip84AccountAndAddresses) {
  KELTO_REQUIRE_TESTDATA(QStringLiteral("bip32-bip84/bip84-vectors.txt"));
  const auto zeilen = kvZeilen(QStringLiteral("bip32-bip84/bip84-vectors.txt"));
  QStringList woerter;
  // These paths start at the account key, not at the root: m stands for the key on which pfad is
  // called. They match the address blocks of the file by position, so the order matters.
  QStringList pfade{QStringLiteral("m/0/0"), QStringLiteral("m/0/1"), QStringLiteral("m/1/0")};
  QList<std::map<QString, QString>> adressen;
  for (const auto& [name, wert] : zeilen) {
    if (name == QLatin1String("mnemonic")) woerter = wert.split(QLatin1Char(' '));
    // A privkey line opens a new address block, and the next statement stores that same line in
    // it. Names before the first such line belong to no address and are passed over, so this check
    // must come before the storing.
    if (name == QLatin1String("privkey")) adressen.append(std::map<QString, QString>());
    if (!adressen.isEmpty()) adressen.last()[name] = wert;
  }
  ASSERT_EQ(woerter.size(), 12);
  ASSERT_EQ(adressen.size(), 3);
  const SecretBytes seed = Bip39::mnemonicToSeedSync(woerter);
  const HdSchluessel konto = HdSchluessel::ausSeed(seed.view()).pfad(netz::kontoPfad(BitcoinNetz::mainnet));
  for (qsizetype i = 0; i < adressen.size(); ++i) {
    const HdSchluessel schluessel = konto.pfad(pfade[i]);
    // The decoded WIF text has one version byte in front of the 32 key bytes.
    const QByteArray wif = *base58::base58CheckLesen(adressen[i][QStringLiteral("privkey")]);
    EXPECT_EQ(schluessel.privat().toByteArrayUnsafe().toHex(), wif.mid(1, 32).toHex());
    EXPECT_EQ(schluessel.oeffentlicherSchluessel().toHex(), adressen[i][QStringLiteral("pubkey")].toLatin1());
    EXPECT_EQ(adresse::p2wpkhAdresse(schluessel.oeffentlicherSchluessel(), BitcoinNetz::mainnet),
              adressen[i][QStringLiteral("address")]);
  }
}

TEST(HdSchluessel, PathSyntax) {
  const HdSchluessel wurzel = HdSchluessel::ausSeed(hex("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(wurzel.pfad(QStringLiteral("m/84h/1h/0h")).privat().toByteArrayUnsafe(),
            wurzel.pfad(QStringLiteral("m/84'/1'/0'")).privat().toByteArrayUnsafe());
  EXPECT_EQ(wurzel.pfad(QStringLiteral("m")).privat().toByteArrayUnsafe(), wurzel.privat().toByteArrayUnsafe());
  // The apostrophe adds the hardened offset to the number, so 7' is child kGehaertet + 7.
  EXPECT_EQ(wurzel.pfad(QStringLiteral("m/7'")).privat().toByteArrayUnsafe(),
            wurzel.kind(HdSchluessel::kGehaertet + 7).privat().toByteArrayUnsafe());
  // Numbers outside the range and a wrong first letter are argument errors that name the whole
  // path. 2147483648 is 2^31, the first index that is taken by the hardened half; the next loop
  // holds parts that are no number at all, including empty ones, and these give a FormatError.
  for (const char* falsch : {"x/0", "m/2147483648", "m/-1", "M/0"}) {
    try {
      wurzel.pfad(QString::fromLatin1(falsch));
      ADD_FAILURE() << falsch;
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.message(), QStringLiteral("pfad: ") + QString::fromLatin1(falsch));
    }
  }
  for (const char* keineZahl : {"m/a", "m/", "m/1/'"}) {
    EXPECT_THROW(wurzel.pfad(QString::fromLatin1(keineZahl)), FormatError) << keineZahl;
  }
}

TEST(HdSchluessel, InvalidMasterKeyIsRefused) {
  // No seed with IL = 0 or IL >= n is known; the check itself is the library's range test,
  // exercised here through ausTeilen with the two boundary values.
  const QByteArray n = hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  // Private keys run from 1 to n - 1, where n is the order of the curve's group, so 0 and n are
  // the nearest values on either side that must be refused.
  for (const QByteArray& privat : {QByteArray(32, '\0'), n}) {
    EXPECT_THROW(HdSchluessel::ausTeilen(SecretBytes::copyOf(privat), SecretBytes(32)), ArgumentError);
  }
}

TEST(Schluessel, HashHelpers) {
  EXPECT_EQ(schluessel::sha256("abc").toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The second round hashes the 32 raw bytes of the first digest, not their hex text.
  EXPECT_EQ(schluessel::sha256d("").toHex(), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
  // The P2WPKH program of the BIP143 example key.
  EXPECT_EQ(schluessel::hash160(hex("025476c2e83188368da1ff3e292e7acafcdb3566bb0ad253f62fc70f07aeee6357")).toHex(),
            "1d0f172a0ecb48aee1be1f2687d2963ae33f71a1");
}

TEST(Schluessel, Rfc6979SignaturesAreByteExact) {
  KELTO_REQUIRE_TESTDATA(QStringLiteral("rfc6979/secp256k1-sha256.txt"));
  std::map<QString, QString> satz;
  int geprueft = 0;
  // Checks the record gathered so far and clears it for the next. An empty record is skipped, so
  // several blank lines in a row, or one at the end of the file, do not count as a vector.
  const auto pruefe = [&] {
    if (satz.empty()) return;
    const SecretBytes d = SecretBytes::copyOf(QByteArray::fromHex(satz[QStringLiteral("d")].toLatin1()));
    const QByteArray z = schluessel::sha256(satz[QStringLiteral("message")].toUtf8());
    // Comparing the hash first shows whether a wrong signature comes from the hashing or from the
    // signing.
    EXPECT_EQ(z.toHex(), satz[QStringLiteral("z")].toLatin1());
    const QByteArray der = schluessel::signiere(z, d);
    EXPECT_EQ(der.toHex(), satz[QStringLiteral("der")].toLatin1());
    EXPECT_EQ(schluessel::oeffentlich(d).toHex(), satz[QStringLiteral("pubkey")].toLatin1());
    EXPECT_TRUE(schluessel::pruefeSignatur(z, der, schluessel::oeffentlich(d)));
    ++geprueft;
    satz.clear();
  };
  for (const QString& zeile : test::testdataLines(QStringLiteral("rfc6979/secp256k1-sha256.txt"))) {
    if (zeile.startsWith(QLatin1Char('#'))) continue;
    if (zeile.trimmed().isEmpty()) {
      pruefe();
      continue;
    }
    const qsizetype teil = zeile.indexOf(QStringLiteral(" = "));
    // The value is not trimmed, unlike the name: blanks at the edge of a message are part of what
    // gets signed.
    if (teil > 0) satz[zeile.left(teil).trimmed()] = zeile.mid(teil + 3);
  }
  // The last record need not be followed by a blank line, so it is checked here.
  pruefe();
  EXPECT_EQ(geprueft, 5);
}

TEST(Schluessel, SignatureChecks) {
  const SecretBytes d = SecretBytes::copyOf(hex("619c45bbe49a7b75f1e1443841da444f04f3640e6d901fa789a8dbe8c67ced63"));
  const QByteArray pub = schluessel::oeffentlich(d);
  const QByteArray hash = schluessel::sha256("nachricht");
  const QByteArray der = schluessel::signiere(hash, d);
  EXPECT_TRUE(schluessel::pruefeSignatur(hash, der, pub));

  // Low-S: s below n/2 fits 32 bytes without a sign pad; DER-minimal r and s; stable.
  for (int i = 0; i < 64; ++i) {
    const QByteArray h = schluessel::sha256(QByteArray::number(i));
    const QByteArray sig = schluessel::signiere(h, d);
    // The nonce is derived from key and hash, so signing the same input twice must give the same
    // bytes.
    EXPECT_EQ(sig, schluessel::signiere(h, d));
    // The DER form is 30, total length, 02, length of r, r, 02, length of s, s. The length of r is
    // thus at index 3, r starts at 4, and s starts two bytes after its end, at l + 6; for a
    // 32-byte r that is 38.
    const qsizetype l = static_cast<std::uint8_t>(sig[3]);
    const QByteArray r = sig.mid(4, l);
    const QByteArray s = sig.mid(l + 6);
    EXPECT_LE(s.size(), 32);
    EXPECT_LT(static_cast<std::uint8_t>(s[0]), 0x80);
    for (const QByteArray& zahl : {r, s}) {
      // A leading zero byte is allowed only if the next byte has its top bit set and would
      // otherwise read as negative. This is why r may take 33 bytes.
      EXPECT_FALSE(zahl.size() > 1 && zahl[0] == '\0' && static_cast<std::uint8_t>(zahl[1]) < 0x80) << i;
    }
    EXPECT_TRUE(schluessel::pruefeSignatur(h, sig, pub));
  }
  EXPECT_FALSE(schluessel::pruefeSignatur(schluessel::sha256("x"), der, pub));
  QByteArray kaputt = der;
  // Raises the total length by one, so it no longer agrees with the bytes that follow. Damaged,
  // cut or empty signatures must give false, not an exception.
  kaputt[1] = static_cast<char>(kaputt[1] + 1);
  EXPECT_FALSE(schluessel::pruefeSignatur(hash, kaputt, pub));
  EXPECT_FALSE(schluessel::pruefeSignatur(hash, der.left(7), pub));
  EXPECT_FALSE(schluessel::pruefeSignatur(hash, der, QByteArray(33, '\x02')));
  EXPECT_FALSE(schluessel::pruefeSignatur(hash, QByteArray(), pub));

  try {
    // Signing takes a finished 32-byte hash; any other size is a caller's mistake, and the message
    // names the size found.
    schluessel::signiere(QByteArray(31, 'a'), d);
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("hash: 31"));
  }
}

}  // namespace
}  // namespace kelto::wallet
