/*
 * Checks a code word that is kept only as salt and hash. Each text is first brought to a normal
 * form, whose length decides whether it is accepted; aus() makes a record from it, and passt()
 * compares another text with that record. The record travels as JSON through alsJson() and
 * ausJson(). An unsuitable word throws, while an unreadable stored form simply gives no record.
 */
#include "core/crypto/fern_codewort.h"

#include "base/codec.h"
#include "base/errors.h"

#include <gtest/gtest.h>

#include <QString>

namespace kelto {
namespace {

TEST(FernCodewort, NormalFormFoldsBlanksTabsBreaksAndCase) {
  EXPECT_EQ(FernCodewort::normalisiere(QStringLiteral("  Geheim   WORT\t1 ")), QStringLiteral("geheim wort 1"));
  // A mixed run of tabs and line breaks becomes a single blank, just like a run of blanks.
  EXPECT_EQ(FernCodewort::normalisiere(QStringLiteral("Eins\t\t\nZwei\r\n DREI")), QStringLiteral("eins zwei drei"));
  // The no-break space and the em space count as blanks too. The sharp s stays as it is and is not
  // turned into "ss", while the capital umlaut becomes lower case.
  EXPECT_EQ(FernCodewort::normalisiere(QStringLiteral("\u00A0Stra\u00DFE\u2003\u00C4RGER ")),
            QStringLiteral("stra\u00DFe \u00E4rger"));

  const FernCodewort wort = FernCodewort::aus(QStringLiteral("  Geheim   WORT\t1 "));
  EXPECT_TRUE(wort.passt(QStringLiteral("geheim wort 1")));
  // passt() normalizes its argument itself, so callers hand over the text as typed.
  EXPECT_TRUE(wort.passt(QStringLiteral("GEHEIM\nWORT 1")));
  EXPECT_FALSE(wort.passt(QStringLiteral("geheim wort 2")));
  // Runs of blanks shrink to one but never vanish, so a missing blank makes a different word.
  EXPECT_FALSE(wort.passt(QStringLiteral("geheimwort 1")));
}

TEST(FernCodewort, LengthOfTheNormalFormDecides) {
  struct Fall {
    QString text;
    bool taugt;
  };
  // Both limits are tested from either side: 5 and 6, 200 and 201. The second row has 10
  // characters as typed but 5 in normal form and is refused; the last has 202 as typed but 200 in
  // normal form and is accepted.
  const Fall faelle[] = {
      {QStringLiteral("abcde"), false},
      {QStringLiteral("  ab  cd  "), false},  // "ab cd": 5 units
      {QStringLiteral("abcdef"), true},
      {QString(200, QLatin1Char('x')), true},
      {QString(201, QLatin1Char('x')), false},
      {QStringLiteral(" ") + QString(200, QLatin1Char('x')) + QStringLiteral("\t"), true},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.text.size());
    EXPECT_EQ(FernCodewort::taugt(fall.text), fall.taugt);
    if (fall.taugt) {
      EXPECT_TRUE(FernCodewort::aus(fall.text).passt(fall.text));
    } else {
      try {
        FernCodewort::aus(fall.text);
        // Reached only if aus() accepts a word that taugt() refuses; the two must agree.
        ADD_FAILURE() << "kein Fehler";
      } catch (const ArgumentError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Codewort braucht 6 bis 200 Zeichen"));
      }
    }
  }
  // A record never matches a text of the wrong length, even one that would hash alike.
  const FernCodewort wort = FernCodewort::aus(QStringLiteral("abcdef"));
  EXPECT_FALSE(wort.passt(QStringLiteral("abcde")));
  EXPECT_FALSE(wort.passt(QString(201, QLatin1Char('a'))));
}

TEST(FernCodewort, TwoRecordsOfOneWordDifferAndBothMatchAfterStoring) {
  const FernCodewort a = FernCodewort::aus(QStringLiteral("rotes Fahrrad"));
  const FernCodewort b = FernCodewort::aus(QStringLiteral("rotes Fahrrad"));
  // Each record draws its own salt, so equal words cannot be recognized by comparing stored
  // records.
  EXPECT_NE(a.salz(), b.salz());
  EXPECT_NE(a.hash(), b.hash());
  EXPECT_NE(a.alsJson(), b.alsJson());
  for (const FernCodewort& wort : {a, b}) {
    const QString text = wort.alsJson();
    EXPECT_TRUE(text.startsWith(QStringLiteral("{\"v\":1,\"s\":\"")));
    EXPECT_FALSE(text.contains(QStringLiteral("rotes")));
    const std::optional<FernCodewort> gelesen = FernCodewort::ausJson(text);
    ASSERT_TRUE(gelesen.has_value());
    EXPECT_TRUE(gelesen->passt(QStringLiteral("ROTES fahrrad")));
    // Reading keeps salt and hash as they were; a new salt would change the text.
    EXPECT_EQ(gelesen->alsJson(), text);
  }
}

TEST(FernCodewort, InvalidStoredFormsReadAsNone) {
  const QString s16 = codec::base64Encode(QByteArray(16, 's'));
  const QString h32 = codec::base64Encode(QByteArray(32, 'h'));
  // Apart from the first three, each row spoils one thing in an otherwise valid form. The version
  // must be the integer 1, so 2, 1.0 and "1" are refused; the salt must decode to 16 bytes and the
  // hash to 32.
  const QString faelle[] = {
      QString(),
      QStringLiteral("kein json"),
      QStringLiteral("[]"),
      QStringLiteral("{\"v\":2,\"s\":\"%1\",\"h\":\"%2\"}").arg(s16, h32),
      QStringLiteral("{\"v\":1.0,\"s\":\"%1\",\"h\":\"%2\"}").arg(s16, h32),
      QStringLiteral("{\"v\":\"1\",\"s\":\"%1\",\"h\":\"%2\"}").arg(s16, h32),
      QStringLiteral("{\"v\":1,\"s\":\"%1\",\"h\":\"%2\"}").arg(codec::base64Encode(QByteArray(15, 's')), h32),
      QStringLiteral("{\"v\":1,\"s\":\"%1\",\"h\":\"%2\"}").arg(s16, codec::base64Encode(QByteArray(31, 'h'))),
      QStringLiteral("{\"v\":1,\"s\":\"%1\",\"h\":\"nicht*base64\"}").arg(s16),
      QStringLiteral("{\"v\":1,\"s\":\"%1\"}").arg(s16),
      QStringLiteral("{\"v\":1,\"s\":7,\"h\":\"%1\"}").arg(h32),
  };
  for (const QString& text : faelle) {
    SCOPED_TRACE(text.toStdString());
    EXPECT_EQ(FernCodewort::ausJson(text).has_value(), false);
  }
  // Control with the same layout and nothing spoiled. It also shows that reading checks only the
  // form, as these bytes are made up.
  EXPECT_TRUE(FernCodewort::ausJson(QStringLiteral("{\"v\":1,\"s\":\"%1\",\"h\":\"%2\"}").arg(s16, h32)).has_value());
}

}  // namespace
}  // namespace kelto
