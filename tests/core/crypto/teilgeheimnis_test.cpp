/*
 * Exercises splitting a secret into numbered shares and joining them again, from the GF(256)
 * arithmetic up to the share texts people type in. Most tests split the same twelve words with
 * teileWoerter, then reorder, rewrite or damage the shares before handing them to woerterAusTeilen
 * or setzeZusammen. A share exists as a Teil object or as text: alsText writes it with a checksum
 * and Teil::ausText reads it back. The failure tests pin exact messages and, for inputs with
 * several faults, which one is reported.
 */
#include "core/crypto/teilgeheimnis.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "core/crypto/bip39.h"

#include "support/fehler_text.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace kelto {
namespace {

const QStringList& woerter() {
  static const QStringList w = [] {
    SecretBytes e(16);
    // Gives 3, 20, 37 and so on; the last value, 15 * 17 + 3 = 258, wraps to 2 in the cast.
    // Sixteen bytes are what twelve words encode.
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(i * 17 + 3);
    return Bip39::entropyToMnemonic(e);
  }();
  return w;
}

QString teilFehler(const QString& message) { return QStringLiteral("TeilgeheimnisException: ") + message; }

// A share whose bytes were changed and whose text was then written anew, checksum included.
Teil veraendert(const Teil& teil) {
  // Works on a clone so that the caller's share stays intact. XOR with a nonzero constant is
  // certain to change the byte, while the old fingerprint is kept. Since alsText computes a
  // matching checksum for the new bytes, ausText accepts the share and the change can first show
  // up when shares are combined.
  SecretBytes daten = teil.daten().clone();
  daten[0] ^= 0x5A;
  return Teil::ausText(
      Teil(teil.fingerabdruck(), teil.gruppenKennung(), teil.schwelle(), teil.teilnummer(), daten).alsText());
}

TEST(Gf256, FieldArithmetic) {
  EXPECT_EQ(Gf256::mul(0x57, 0x83), 0xC1);  // the worked example of the AES standard
  EXPECT_EQ(Gf256::mul(0x57, 0x13), 0xFE);
  // Starts at 1 because 0 has no inverse; the 255 other field elements are all covered.
  for (int a = 1; a < 256; ++a) {
    EXPECT_EQ(Gf256::mul(static_cast<std::uint8_t>(a), Gf256::inv(static_cast<std::uint8_t>(a))), 1) << a;
  }
  EXPECT_EQ(Gf256::div(Gf256::mul(0x35, 0x9C), 0x9C), 0x35);
  EXPECT_EQ(test::fehlerTextVon([] { Gf256::inv(0); }),
            QStringLiteral("ArgumentError: 0 hat in GF(256) kein Inverses"));
}

TEST(Teilgeheimnis, ThreeOfFiveRecombineFromAnyThreeInAnyOrderAndFromAll) {
  const std::vector<Teil> teile = teileWoerter(woerter(), 5, 3);
  ASSERT_EQ(teile.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(teile[static_cast<std::size_t>(i)].teilnummer(), i + 1);
    EXPECT_EQ(teile[static_cast<std::size_t>(i)].beschreibung(), QStringLiteral("Teil(%1 von mind. 3)").arg(i + 1));
  }
  for (int a = 0; a < 5; ++a) {
    for (int b = 0; b < 5; ++b) {
      for (int c = 0; c < 5; ++c) {
        // Leaves 5 * 4 * 3 = 60 ordered triples of distinct shares out of 125, so the order of the
        // shares is tested along with the choice.
        if (a == b || b == c || a == c) continue;
        const std::vector<Teil> auswahl = {teile[static_cast<std::size_t>(a)], teile[static_cast<std::size_t>(b)],
                                           teile[static_cast<std::size_t>(c)]};
        EXPECT_EQ(woerterAusTeilen(auswahl), woerter()) << a << b << c;
      }
    }
  }
  // Two shares more than the threshold: they have to agree with the others, not merely be
  // tolerated.
  std::vector<Teil> alle = teile;
  std::reverse(alle.begin(), alle.end());
  EXPECT_EQ(woerterAusTeilen(alle), woerter());
}

TEST(Teilgeheimnis, ShareTextsRoundTripInAnySpelling) {
  const std::vector<Teil> teile = teileWoerter(woerter(), 5, 3);
  const QString text = teile[1].alsText();
  // The head reads version 2, threshold 3, share number 2. The payload is 4 bytes of group id, 4
  // of fingerprint and 16 of share data: 192 bits need 39 base32 characters, hence nine groups of
  // four and one of three. The last four characters are the checksum.
  static const QRegularExpression form(QStringLiteral("^KELTO-TEIL-2-3-2(-[A-Z2-7]{4}){9}-[A-Z2-7]{3}-[A-Z2-7]{4}$"));
  EXPECT_TRUE(form.match(text).hasMatch()) << text.toStdString();
  // Case does not matter, and hyphens, blanks, underscores and line breaks are equal as
  // separators, even several in a row.
  const QString varianten[] = {
      text,
      text.toLower(),
      QString(text).replace(QLatin1Char('-'), QLatin1Char(' ')),
      QString(text).replace(QLatin1Char('-'), QLatin1Char('_')),
      QStringLiteral("  ") + QString(text).replace(QLatin1Char('-'), QStringLiteral(" -\n_")) + QStringLiteral("\t"),
  };
  for (const QString& variante : varianten) {
    SCOPED_TRACE(variante.toStdString());
    EXPECT_EQ(Teil::ausText(variante), teile[1]);
  }
}

TEST(Teilgeheimnis, AShareTextWrittenByHandReadsByTheFormat) {
  // Group id 00 01 02 03, fingerprint 04 05 06 07, share bytes 08..17; checksum computed apart.
  const Teil teil =
      Teil::ausText(QStringLiteral("KELTO-TEIL-2-3-1-AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CEQT-CQKR-MFY-ZYJT"));
  // Worked through for the start of the payload: AAAQEAYE has the values 0 0 0 16 4 0 24 4, which
  // as 40 bits are the bytes 00 01 02 03 04. Four of them form the group id, and the fifth already
  // belongs to the fingerprint.
  EXPECT_EQ(teil.gruppenKennung(), QByteArray::fromHex("00010203"));
  EXPECT_EQ(teil.fingerabdruck(), QByteArray::fromHex("04050607"));
  EXPECT_EQ(teil.daten().view(), QByteArray::fromHex("08090a0b0c0d0e0f1011121314151617"));
  EXPECT_EQ(teil.schwelle(), 3);
  EXPECT_EQ(teil.teilnummer(), 1);
  EXPECT_EQ(teil.alsText(), QStringLiteral("KELTO-TEIL-2-3-1-AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CEQT-CQKR-MFY-ZYJT"));
}

TEST(Teilgeheimnis, VersionOneTextsWithoutFingerprintReadAndCombine) {
  const std::vector<Teil> teile = teileWoerter(woerter(), 4, 2);
  // A share built without a fingerprint is written as version 1, so passing the shares through
  // text yields genuine version 1 input.
  std::vector<Teil> alt;
  for (const Teil& teil : teile) {
    alt.push_back(Teil::ausText(
        Teil(std::nullopt, teil.gruppenKennung(), teil.schwelle(), teil.teilnummer(), teil.daten()).alsText()));
  }
  EXPECT_TRUE(alt[0].alsText().startsWith(QStringLiteral("KELTO-TEIL-1-2-1-")));
  EXPECT_EQ(alt[0].fingerabdruck(), std::nullopt);
  EXPECT_EQ(woerterAusTeilen({alt[3], alt[1]}), woerter());
  // Without a fingerprint a wrong share goes unnoticed unless an extra share contradicts it.
  EXPECT_NE(woerterAusTeilen({veraendert(alt[0]), alt[1]}), woerter());
}

TEST(Teilgeheimnis, ATamperedShareIsCaughtByFingerprintOrCrossCheck) {
  const std::vector<Teil> t = teileWoerter(woerter(), 5, 3);
  const Teil falsch = veraendert(t[3]);
  // Exactly three shares at threshold three leave no spare one to compare with. The combination
  // itself succeeds with a wrong secret, and the fingerprint is what exposes it.
  EXPECT_EQ(test::fehlerTextVon([&] {
              setzeZusammen({t[0], falsch, t[2]});
            }),
            teilFehler("das zusammengesetzte Geheimnis passt nicht zum Fingerabdruck; mindestens ein Teil ist "
                       "beschaedigt oder veraendert"));
  // The first three shares determine the polynomial and the fourth is checked against it. The
  // altered share is t[3], which carries number 4 because share numbers start at 1.
  EXPECT_EQ(test::fehlerTextVon([&] {
              setzeZusammen({t[0], t[1], t[2], falsch});
            }),
            teilFehler("die Teile widersprechen sich; mindestens einer ist beschaedigt (auffaellig: Teil 4)"));
  EXPECT_EQ(test::fehlerTextVon([&] {
              setzeZusammen({t[0], t[1], t[2], t[4], falsch});
            }),
            teilFehler("die Teile widersprechen sich; mindestens einer ist beschaedigt (auffaellig: Teil 4)"));
  // A tampered base share makes the first extra share the one that disagrees.
  EXPECT_EQ(test::fehlerTextVon([&] {
              setzeZusammen({falsch, t[1], t[2], t[4]});
            }),
            teilFehler("die Teile widersprechen sich; mindestens einer ist beschaedigt (auffaellig: Teil 5)"));
}

TEST(Teilgeheimnis, CombiningFailuresInTheirOrder) {
  const std::vector<Teil> a = teileWoerter(woerter(), 5, 3);
  const std::vector<Teil> b = teileWoerter(woerter(), 5, 3);
  // An eight-byte secret can be split and joined, but it is too short for twelve words, which need
  // sixteen bytes.
  const std::vector<Teil> kurz = teile(randomSecret(8), 5, 3);
  const Teil andererFingerabdruck(QByteArray(4, 'f'), a[2].gruppenKennung(), 3, 3, a[2].daten());
  const Teil andereSchwelle(a[2].fingerabdruck(), a[2].gruppenKennung(), 4, 3, a[2].daten());
  struct Fall {
    const char* name;
    std::vector<Teil> teile;
    QString text;
  };
  // Where a row has two faults, it fixes their order. In "Laenge" the third share differs in
  // length and also lacks a fingerprint, and the length is reported. "doppelt" names the repeated
  // share although three different ones are present. "keine Woerter" joins without trouble and
  // fails afterwards, when the result turns out to have 8 bytes instead of 16.
  const Fall faelle[] = {
      {"keine", {}, teilFehler("keine Teile angegeben")},
      {"zwei Zerlegungen", {a[0], b[1], a[2]}, teilFehler("die Teile stammen aus verschiedenen Zerlegungen")},
      {"Laenge",
       {kurz[0], kurz[1], Teil(std::nullopt, kurz[2].gruppenKennung(), 3, 3, a[2].daten())},
       teilFehler("die Teile passen nicht zueinander (Schwelle oder Laenge weicht ab)")},
      {"Schwelle",
       {a[0], a[1], andereSchwelle},
       teilFehler("die Teile passen nicht zueinander (Schwelle oder Laenge weicht ab)")},
      {"doppelt", {a[0], a[1], a[1], a[2]}, teilFehler("Teil 2 ist doppelt angegeben")},
      {"Fingerabdruck",
       {a[0], a[1], andererFingerabdruck},
       teilFehler("die Teile widersprechen sich; mindestens einer ist beschaedigt")},
      {"zu wenige", {a[4], a[0]}, teilFehler("es werden mindestens 3 Teile gebraucht, angegeben sind 2")},
      {"keine Woerter",
       {kurz[0], kurz[1], kurz[2]},
       teilFehler("die Teile enthalten keine Wiederherstellungswoerter (8 statt 16 Byte)")},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    EXPECT_EQ(test::fehlerTextVon([&] { woerterAusTeilen(fall.teile); }), fall.text);
  }
}

TEST(Teilgeheimnis, SplittingChecksItsArguments) {
  const SecretBytes geheimnis = randomSecret(16);
  const QString grenzen =
      QStringLiteral("ArgumentError: es muss 2 <= schwelle <= anzahl <= 10 gelten (schwelle=%1, anzahl=%2)");
  // The call takes the count before the threshold while the message names the threshold first, so
  // the numbers swap places: (5, 1) is reported as schwelle=1, anzahl=5.
  EXPECT_EQ(test::fehlerTextVon([&] { teile(geheimnis, 5, 1); }), grenzen.arg(1).arg(5));
  EXPECT_EQ(test::fehlerTextVon([&] { teile(geheimnis, 3, 4); }), grenzen.arg(4).arg(3));
  EXPECT_EQ(test::fehlerTextVon([&] { teile(geheimnis, 11, 3); }), grenzen.arg(3).arg(11));
  EXPECT_EQ(test::fehlerTextVon([&] { teile(SecretBytes(), 5, 3); }),
            QStringLiteral("ArgumentError: geheimnis: darf nicht leer sein"));
  // Dropping the first word leaves eleven. The failure comes from the word check and therefore is
  // a MnemonicException, not an ArgumentError.
  EXPECT_EQ(test::fehlerTextVon([&] { teileWoerter(woerter().mid(1), 5, 3); }),
            QStringLiteral("MnemonicException: erwartet 12 Woerter, erhalten 11"));
  EXPECT_EQ(teile(geheimnis, 10, 10).size(), 10u);
  EXPECT_EQ(teile(geheimnis, 2, 2).size(), 2u);
}

TEST(Teilgeheimnis, ReadingFailuresInTheirOrder) {
  const Teil teil = teileWoerter(woerter(), 5, 3)[0];
  const QString gut = teil.alsText();
  // A share text with the right checksum for any payload text.
  const auto mitPruefsumme = [](const QString& kopf, const QString& nutzlast) {
    // The checksum covers the head, a hyphen and the payload without its inner group hyphens; it
    // is the first 20 bits of the SHA-256, written as four characters.
    const QString ohne = kopf + QLatin1Char('-') + nutzlast;
    return ohne + QLatin1Char('-') + codec::base32Encode(crypto::sha256(ohne.toUtf8())).left(4);
  };
  QString vertippt = gut;
  // The head "KELTO-TEIL-2-3-1-" takes 17 characters, so index 20 is the last character of the
  // first payload group.
  vertippt[20] = vertippt[20] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
  struct Fall {
    const char* name;
    QString text;
    QString message;
  };
  // Rows with a correct checksum get past that check to the later ones. Nine characters cannot be
  // whole bytes, since the ninth adds just 5 bits. Fifteen characters are 75 bits, nine bytes and
  // three spare bits, and the final B leaves one of those set. Payloads of 8 bytes (version 2) and
  // 4 bytes (version 1) end where the share data would begin; 9 bytes hold one data byte, so that
  // the range checks are reached.
  const Fall faelle[] = {
      {"leer", QString(), "kein KelTO-Teil; der Text muss mit \"KELTO-TEIL\" beginnen"},
      {"andere Marke", QString(gut).replace(0, 5, QStringLiteral("KILTO")),
       "kein KelTO-Teil; der Text muss mit \"KELTO-TEIL\" beginnen"},
      {"fuenf Stuecke", QStringLiteral("KELTO-TEIL-2-3-1"),
       "kein KelTO-Teil; der Text muss mit \"KELTO-TEIL\" beginnen"},
      {"Version 3", QString(gut).replace(11, 1, QStringLiteral("3")),
       "unbekannte Formatversion \"3\". App aktualisieren?"},
      {"Version x", QString(gut).replace(11, 1, QStringLiteral("x")),
       "unbekannte Formatversion \"X\". App aktualisieren?"},
      {"Schwelle", QString(gut).replace(13, 1, QStringLiteral("Q")),
       "Schwelle oder Teilnummer ist keine Zahl. Vertippt?"},
      {"unvollstaendig", QStringLiteral("KELTO-TEIL-2-3-1-ABCD"), "Teil ist unvollstaendig"},
      {"vertippt", vertippt, "Pruefsumme stimmt nicht; der Teil ist vertippt oder unvollstaendig"},
      {"Laenge", mitPruefsumme(QStringLiteral("KELTO-TEIL-2-3-1"), QStringLiteral("AAAAAAAAA")),
       "Teil hat eine ungueltige Laenge"},
      {"Zeichen", mitPruefsumme(QStringLiteral("KELTO-TEIL-2-3-1"), QStringLiteral("AAAAAAA8AAAAAAAA")),
       "ungueltiges Zeichen \"8\" im Teil; erlaubt sind A-Z und 2-7"},
      {"Fuellbits", mitPruefsumme(QStringLiteral("KELTO-TEIL-2-3-1"), QStringLiteral("AAAAAAAAAAAAAAB")),
       "Teil ist beschaedigt (Fuellbits)"},
      {"nur Kopf", mitPruefsumme(QStringLiteral("KELTO-TEIL-2-3-1"), codec::base32Encode(QByteArray(8, 'k'))),
       "Teil enthaelt keine Daten"},
      {"v1 nur Kennung", mitPruefsumme(QStringLiteral("KELTO-TEIL-1-3-1"), codec::base32Encode(QByteArray(4, 'k'))),
       "Teil enthaelt keine Daten"},
      {"Teilnummer 11", mitPruefsumme(QStringLiteral("KELTO-TEIL-2-3-11"), codec::base32Encode(QByteArray(9, 'k'))),
       "Teilnummer muss zwischen 1 und 10 liegen, war 11"},
      {"Schwelle 1", mitPruefsumme(QStringLiteral("KELTO-TEIL-2-1-1"), codec::base32Encode(QByteArray(9, 'k'))),
       "Schwelle muss zwischen 2 und 10 liegen, war 1"},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    EXPECT_EQ(test::fehlerTextVon([&] { Teil::ausText(fall.text); }), teilFehler(fall.message));
  }
  // The unaltered text still reads, so the failures above come from the alterations.
  EXPECT_EQ(Teil::ausText(gut), teil);
}

TEST(Teilgeheimnis, ConstructionChecksInOrder) {
  const SecretBytes daten = randomSecret(16);
  const QByteArray kennung(4, 'g');
  // The first call is wrong in all five arguments, and the following ones correct them step by
  // step. This pins the order: fingerprint, threshold, share number, group id, data. Threshold 11
  // also covers the upper bound.
  EXPECT_EQ(test::fehlerTextVon([&] { Teil(QByteArray(3, 'f'), QByteArray(), 1, 0, SecretBytes()); }),
            teilFehler("Fingerabdruck muss 4 Byte lang sein"));
  EXPECT_EQ(test::fehlerTextVon([&] { Teil(std::nullopt, QByteArray(), 11, 0, SecretBytes()); }),
            teilFehler("Schwelle muss zwischen 2 und 10 liegen, war 11"));
  EXPECT_EQ(test::fehlerTextVon([&] { Teil(std::nullopt, QByteArray(), 2, 0, SecretBytes()); }),
            teilFehler("Teilnummer muss zwischen 1 und 10 liegen, war 0"));
  EXPECT_EQ(test::fehlerTextVon([&] { Teil(std::nullopt, QByteArray(5, 'g'), 2, 1, SecretBytes()); }),
            teilFehler("Gruppenkennung muss 4 Byte lang sein"));
  EXPECT_EQ(test::fehlerTextVon([&] { Teil(std::nullopt, kennung, 2, 1, SecretBytes()); }),
            teilFehler("Teil enthaelt keine Daten"));
  const Teil a(std::nullopt, kennung, 2, 1, daten);
  EXPECT_EQ(a, Teil(std::nullopt, kennung, 2, 1, daten));
  // Equal shares must have equal hashes, or Qt's hash containers would not find them again.
  EXPECT_EQ(qHash(a), qHash(Teil(std::nullopt, kennung, 2, 1, daten)));
  EXPECT_FALSE(a == Teil(QByteArray(4, 'f'), kennung, 2, 1, daten));
}

}  // namespace
}  // namespace kelto
