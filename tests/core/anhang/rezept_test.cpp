/*
 * Turns `Rezept` objects into their JSON text and back, and pins down which texts
 * `Rezept::ausText` refuses and with what message. Random objects go through `alsText` and
 * `ausText` and must come back equal, while one fixed object is compared character by character.
 * The faulty texts are built from a valid one with small lambdas, and `fehler` turns the exception
 * into a string that can be compared. The last test makes sure that such a message does not give
 * away key material from the text.
 */
#include "core/anhang/rezept.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "support/fehler_text.h"
#include "support/test_random.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

// 52 characters from a to z and 2 to 7, the form `ausText` accepts. Chance duplicates, which it
// would refuse, are out of the question at 32 to the power of 52 possibilities.
QString zufallsKennung() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  QString k;
  // The array also holds the terminating zero as its 33rd element; the remainder of 32 never
  // reaches it.
  for (int i = 0; i < 52; ++i) k += QChar(alphabet[test::rng()() % 32]);
  return k;
}

// Key and nonce have the only lengths that `ausText` lets through, 32 and 12 bytes.
Stueck zufallsStueck(std::int64_t groesse) {
  return Stueck(zufallsKennung(), SecretBytes::copyOf(test::randomTestBytes(32)), test::randomTestBytes(12), groesse);
}

QString fehler(const QString& text) {
  return test::fehlerTextVon<RezeptFormatException>([&] { Rezept::ausText(text); });
}

TEST(RezeptTest, ZufaelligeRundreise) {
  for (int runde = 0; runde < 50; ++runde) {
    SCOPED_TRACE(runde);
    const int n = 1 + static_cast<int>(test::rng()() % Rezept::kMaxStuecke);
    std::vector<Stueck> stuecke;
    std::int64_t summe = 0;
    for (int i = 0; i < n; ++i) {
      // Sizes run from 1 to 2^40, as zero is refused. Even 256 pieces add up to no more than 2^48,
      // so `summe` cannot overflow.
      const std::int64_t g = 1 + static_cast<std::int64_t>(test::rng()() % (std::int64_t{1} << 40));
      summe += g;
      stuecke.push_back(zufallsStueck(g));
    }
    QString name;
    const int laenge = 1 + static_cast<int>(test::rng()() % 255);
    // Gives characters from 0x20 to 0xD01F. That includes quotes and backslashes, which need
    // escaping, but stays below the surrogates at 0xD800, which would not be valid on their own.
    for (int i = 0; i < laenge; ++i) name += QChar(static_cast<char16_t>(0x20 + test::rng()() % 0xD000));
    const Rezept r(runde % 2 == 0, name, summe, test::randomTestBytes(32), stuecke);
    const QString text = r.alsText();
    EXPECT_EQ(Rezept::ausText(text), r);
    // The "e" key appears only for a view-once object. A name cannot imitate it, because its
    // quotes are escaped.
    EXPECT_EQ(text.contains(QLatin1String("\"e\":")), r.einmal());
    EXPECT_TRUE(Rezept::ausText(r.alsEinmal().alsText()).einmal());
  }
}

// Fixes the order of the keys and the absence of spaces, which a round trip would not notice. "e"
// is left out when false and comes last when true.
TEST(RezeptTest, GenauesFormat) {
  const QByteArray key(32, 'k');
  const QByteArray nonce(12, 'n');
  const QString kennung(52, QLatin1Char('a'));
  const Rezept r(false, "a.txt", 5, QByteArray(32, 'p'), {Stueck(kennung, SecretBytes::copyOf(key), nonce, 5)});
  EXPECT_EQ(r.alsText(), QStringLiteral("{\"v\":1,\"n\":\"a.txt\",\"g\":5,\"p\":\"") +
                             codec::base64Encode(QByteArray(32, 'p')) + "\",\"st\":[{\"k\":\"" + kennung +
                             "\",\"s\":\"" + codec::base64Encode(key) + "\",\"n\":\"" + codec::base64Encode(nonce) +
                             "\",\"g\":5}]}");
  EXPECT_TRUE(r.alsEinmal().alsText().endsWith(QLatin1String(",\"e\":true}")));
}

// A valid text with one change, and the message it must give.
TEST(RezeptTest, FehlerhafteTexte) {
  const QString k1(52, QLatin1Char('a'));
  const QString k2(52, QLatin1Char('b'));
  const QString s = codec::base64Encode(QByteArray(32, 's'));
  const QString n = codec::base64Encode(QByteArray(12, 'n'));
  const QString p = codec::base64Encode(QByteArray(32, 'p'));
  // The size is passed as text and goes into the JSON as it stands, which makes values such as 5.0
  // possible. `rezept` does the same for version, total and the piece list, and puts `rest` just
  // before the closing brace.
  auto stueck = [&](const QString& k, const QString& g) {
    return QStringLiteral(R"({"k":"%1","s":"%2","n":"%3","g":%4})").arg(k, s, n, g);
  };
  auto rezept = [&](const QString& v, const QString& st, const QString& g, const QString& rest = {}) {
    return QStringLiteral(R"({"v":%1,"n":"a","g":%2,"p":"%3","st":[%4]%5})").arg(v, g, p, st, rest);
  };
  QStringList viele;
  // One piece more than allowed; the end of the test drops one and expects the remaining 256 to be
  // accepted.
  for (int i = 0; i < 257; ++i) viele << stueck(zufallsKennung(), "1");
  const QString ein = stueck(k1, "1");
  struct Fall {
    QString text;
    QString meldung;  // after "RezeptFormatException: "
  };
  // Some cases also fix the order of the checks: a duplicate id with sizes 1 and 1 but a total of
  // 3 reports the sum, and only a total of 2 gets as far as "doppelte Kennung". The two pieces of
  // 9223372036854775807 bytes must be reported as 18446744073709551614, so the sum may not wrap at
  // 64 bits signed.
  const Fall faelle[] = {
      {"kein json", "unlesbare Anleitung: kein gueltiges JSON: "},
      {"[1]", "unlesbare Anleitung: kein JSON-Objekt"},
      {rezept("2", ein, "1"), "unbekannte Fassung 2"},
      {rezept("1.0", ein, "1"), "unbekannte Fassung 1.0"},
      {QStringLiteral(R"({"n":"a","g":1,"st":[%1]})").arg(ein), "unbekannte Fassung null"},
      {rezept("1", "", "1"), "keine Stuecke"},
      {rezept("1", viele.join(','), "257"), "zu viele Stuecke"},
      {rezept("1", "1", "1"), "ein Stueck ist kein Objekt"},
      {rezept("1", stueck(QString(51, 'a'), "1"), "1"), "Kennung ungueltig"},
      {rezept("1", stueck(QString(53, 'a'), "1"), "1"), "Kennung ungueltig"},
      {rezept("1", stueck(QString(51, 'a') + "1", "1"), "1"), "Kennung ungueltig"},
      {rezept("1", stueck(QString(51, 'a') + "A", "1"), "1"), "Kennung ungueltig"},
      {rezept("1", stueck(QString(51, 'a') + "\\n", "1"), "1"), "Kennung ungueltig"},
      {rezept("1", stueck(k1, "5.0"), "5"), "Stueckgroesse ungueltig"},
      {rezept("1", stueck(k1, "0"), "1"), "Stueckgroesse ungueltig"},
      {rezept("1", QStringLiteral(R"({"k":"%1","s":"%2","g":1})").arg(k1, s), "1"), "Schluessel oder Nonce unlesbar"},
      {rezept("1", QStringLiteral(R"({"k":"%1","s":"%2","n":"%3=","g":1})").arg(k1, s, n), "1"),
       "Schluessel oder Nonce unlesbar"},
      {rezept(
           "1",
           QStringLiteral(R"({"k":"%1","s":"%2","n":"%3","g":1})").arg(k1, codec::base64Encode(QByteArray(31, 's')), n),
           "1"),
       "Schluessel ist nicht 32 Byte"},
      {rezept(
           "1",
           QStringLiteral(R"({"k":"%1","s":"%2","n":"%3","g":1})").arg(k1, s, codec::base64Encode(QByteArray(16, 'n'))),
           "1"),
       "Nonce ist nicht 12 Byte"},
      {rezept("1", ein, "1.0"), "Gesamtgroesse ungueltig"},
      {rezept("1", ein + "," + stueck(k2, "2"), "4"), "Stuecke ergeben 3 Byte, angekuendigt sind 4"},
      {rezept("1", stueck(k1, "9223372036854775807") + "," + stueck(k2, "9223372036854775807"), "1"),
       "Stuecke ergeben 18446744073709551614 Byte, angekuendigt sind 1"},
      {rezept("1", ein + "," + stueck(k1, "1"), "2"), "doppelte Kennung"},
      {rezept("1", ein + "," + stueck(k1, "1"), "3"), "Stuecke ergeben 2 Byte, angekuendigt sind 3"},
      {QStringLiteral(R"({"v":1,"n":"a","g":1,"st":[%1]})").arg(ein), "Pruefsumme unlesbar"},
      {QStringLiteral(R"({"v":1,"n":"a","g":1,"p":"%1","st":[%2]})").arg(codec::base64Encode("x"), ein),
       "Pruefsumme ist nicht 32 Byte"},
      {QStringLiteral(R"({"v":1,"n":"","g":1,"p":"%1","st":[%2]})").arg(p, ein), "Name fehlt oder ist zu lang"},
      {QStringLiteral(R"({"v":1,"n":"%1","g":1,"p":"%2","st":[%3]})").arg(QString(256, 'x'), p, ein),
       "Name fehlt oder ist zu lang"},
      {QStringLiteral(R"({"v":1,"g":1,"p":"%1","st":[%2]})").arg(p, ein), "Name fehlt oder ist zu lang"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(qPrintable(f.text.left(200)));
    const QString text = fehler(f.text);
    // A message that ends in a colon and a space is followed by details from the JSON parser, so
    // only its beginning is compared.
    if (f.meldung.endsWith(QLatin1String(": "))) {
      EXPECT_TRUE(text.startsWith(QStringLiteral("RezeptFormatException: ") + f.meldung)) << qPrintable(text);
    } else {
      EXPECT_EQ(text, QStringLiteral("RezeptFormatException: ") + f.meldung);
    }
  }
  viele.removeLast();
  EXPECT_EQ(Rezept::ausText(rezept("1", viele.join(','), "256")).stuecke().size(), 256u);
  EXPECT_EQ(
      Rezept::ausText(QStringLiteral(R"({"v":1,"n":"%1","g":1,"p":"%2","st":[%3]})").arg(QString(255, 'x'), p, ein))
          .name()
          .size(),
      255);
  // Only the JSON value true marks view-once; unknown keys are ignored.
  EXPECT_FALSE(Rezept::ausText(rezept("1", ein, "1", R"(,"e":"true","x":[1])")).einmal());
  EXPECT_TRUE(Rezept::ausText(rezept("1", ein, "1", R"(,"e":true)")).einmal());
}

TEST(RezeptTest, FehlertexteZeigenKeineSchluessel) {
  const QString s = codec::base64Encode(QByteArray("geheimgeheimgeheimgeheimgeheim!!"));
  // The text breaks off inside the value of "s", right after the complete key, so the parser fails
  // with the key as the last thing it read.
  const QString text = QStringLiteral(R"({"v":1,"st":[{"k":"%1","s":"%2)").arg(QString(52, 'a'), s);
  const QString meldung = fehler(text);
  EXPECT_TRUE(meldung.startsWith(QLatin1String("RezeptFormatException: unlesbare Anleitung: "))) << qPrintable(meldung);
  // Eight characters are enough to catch a message that quotes just part of the key.
  EXPECT_FALSE(meldung.contains(s.left(8))) << qPrintable(meldung);
  EXPECT_TRUE(meldung.contains(QLatin1String("kein gueltiges JSON"))) << qPrintable(meldung);
}

}  // namespace
}  // namespace kelto
