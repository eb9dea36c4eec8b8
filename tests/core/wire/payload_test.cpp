/*
 * Checks that payloads survive the way from a factory through toBytes() and back through
 * fromBytes(), and that malformed input is refused with a fixed German message. The wire form
 * under test is a kind byte, a JSON object, the end mark 0x80 and zero padding up to a multiple of
 * 256 bytes. Most reader tests skip the factories: roh() frames hand-written JSON without padding,
 * lies() reads it, and fehlerText() turns a refusal into its message. Strict members end the read
 * with an exception, while lenient ones are dropped and the payload is still read. The tests share
 * constant fixtures and no changing state, so they can run in any order.
 */
#include "core/wire/payload.h"

#include "base/codec.h"
#include "core/crypto/kelto_address.h"
#include "support/fehler_text.h"

#include <gtest/gtest.h>

#include <set>

namespace kelto {

namespace {

// The bytes up to and with the end mark.
QByteArray ohnePadding(QByteArray bytes) {
  while (bytes.endsWith('\0')) bytes.chop(1);
  // The mark is not zero, so the loop stops there and leaves it in place. The parameter is a copy,
  // so the caller's array keeps its padding.
  return bytes;
}

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of Payload and not in the unnamed one. The padding goes first, because chopped(1) would
// otherwise remove a zero instead of the end mark; mid(1) drops the kind byte, which is already
// printed by name.
void PrintTo(const Payload& p, std::ostream* os) {
  *os << p.art().toString().toStdString() << ' ' << ohnePadding(p.toBytes()).mid(1).chopped(1).toStdString();
}

namespace {

// The 123 ms at the end make a loss of sub-second precision visible in the round trips.
const Zeit kPayloadZeit = zeitAusMillis(1'700'000'000'123);
const QString kGruppe = QStringLiteral("g-AAAAAAAAAAAAAAAAAAAAA_");
// Twelve bytes is the length the reader accepts for "lh"; the failure table shows 11 being
// refused.
const QString kHash = codec::base64Encode(QByteArray(12, '\x01'));
// Sixty-four bytes is the length the reader accepts for "gs"; 63 are refused.
const QString kNachweis = codec::base64Encode(QByteArray(64, '\x02'));
const QString kPayloadP2wpkh = QStringLiteral("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4");
const QString kTxid = QStringLiteral("4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");

// Repeats one byte 32 times as the key, so different arguments give different valid addresses. The
// nesting test uses 1 and 2 to tell the two mirror layers apart.
QString chat(char b = 7) { return KeltoAddress::encode(QByteArray(32, b)); }

// Tests compare what a payload returns with this exact text, so member order and the lack of
// blanks matter here.
QString anfrageJson() {
  return QStringLiteral("{\"v\":1,\"w\":\"btc\",\"a\":\"") + kPayloadP2wpkh + QStringLiteral("\"}");
}
// Must stay readable for Zahlungsbeleg::lies(), whose result the tests dereference without asking
// whether it holds a value.
QString belegJson() {
  return QStringLiteral("{\"v\":1,\"a\":\"") + kPayloadP2wpkh + QStringLiteral("\",\"s\":5,\"x\":\"") + kTxid +
         QStringLiteral("\"}");
}

// Kind byte, the JSON text as given and the end mark, without padding.
QByteArray roh(int code, const QString& json) {
  // The code is narrowed to one byte, so 0 to 255 can be framed, including codes that belong to no
  // kind. Nothing checks the JSON, which lets the tests frame broken text too.
  return QByteArray(1, static_cast<char>(code)) + json.toUtf8() + QByteArray(1, '\x80');
}

// The failure's message; its text form is "PayloadFormatException: " + message.
QString fehlerText(QByteArrayView bytes) {
  // Only PayloadFormatException is caught. Another exception type leaves this function and fails
  // the test that called it.
  try {
    Payload::fromBytes(bytes);
  } catch (const PayloadFormatException& e) {
    // Checked here once, so that the tables can list bare messages and still cover the prefix of
    // the text form.
    EXPECT_EQ(e.text(), QStringLiteral("PayloadFormatException: ") + e.message());
    return e.message();
  }
  // Reached when the bytes were read without a failure. It matches no expected message, so the
  // comparison fails and shows that the input was accepted.
  return QStringLiteral("(gelesen)");
}

// For input that should be readable; a refusal surfaces as an uncaught exception and fails the
// test.
Payload lies(int code, const QString& json) { return Payload::fromBytes(roh(code, json)); }

// The loop proves that code and kind map back to each other, but it would also pass if the kinds
// were renumbered consistently. The fixed codes 1, 8 and 20 pin the wire numbers, and 0 and 21 pin
// both ends of the range.
TEST(PayloadKind, CodesNamesAndTextForms) {
  ASSERT_EQ(PayloadKind::values().size(), 20u);
  for (const PayloadKind art : PayloadKind::values()) {
    EXPECT_EQ(PayloadKind::byCode(art.code()), art);
  }
  EXPECT_EQ(PayloadKind(PayloadKind::text).code(), 1);
  EXPECT_EQ(PayloadKind(PayloadKind::spiegel).code(), 8);
  EXPECT_EQ(PayloadKind(PayloadKind::geraeteliste).code(), 20);
  EXPECT_EQ(PayloadKind(PayloadKind::gruppenAustritt).toString(), QStringLiteral("PayloadKind.gruppenAustritt"));
  EXPECT_EQ(PayloadKind::byCode(0), std::nullopt);
  EXPECT_EQ(PayloadKind::byCode(21), std::nullopt);
}

TEST(Payload, EveryKindRoundTrips) {
  // The text mixes what a JSON writer has to escape (quote, backslash, newline, U+0001) with what
  // may stay raw: a two-byte umlaut, an emoji outside the 16-bit range and U+007F.
  const Payload text =
      Payload::text(QStringLiteral("m-1"), QStringLiteral("Hallo \"du\" \\ \u00fc \U0001F600\n\u0001\u007f"),
                    kPayloadZeit, QStringLiteral("m-0"), std::chrono::seconds(30));
  // Dereferencing needs a value, so both fixtures have to be valid records.
  const auto anfrage = *Zahlungsanfrage::lies(anfrageJson());
  const auto beleg = *Zahlungsbeleg::lies(belegJson());
  // Holds at least one payload for each of the 20 kinds, plus variants that take another path:
  // stamped, with a group, with an empty reaction, and with a switch both on and off. A new kind
  // needs an entry here as well as the new count at the end.
  const std::vector<Payload> faelle = {
      text,
      text.gestempelt(4, 7, kHash, kNachweis),
      Payload::control(PayloadKind::contactRequest, QStringLiteral("c1"), kPayloadZeit),
      Payload::control(PayloadKind::contactAccept, QStringLiteral("c2"), kPayloadZeit),
      Payload::control(PayloadKind::contactDecline, QStringLiteral("c3"), kPayloadZeit),
      Payload::control(PayloadKind::deliveryReceipt, QStringLiteral("c4"), kPayloadZeit, {QStringLiteral("m-1")},
                       QStringLiteral("nah")),
      Payload::control(PayloadKind::readReceipt, QStringLiteral("c5"), kPayloadZeit, {QStringLiteral("m-1")}),
      Payload::control(PayloadKind::deliveryReceipt, QStringLiteral("c6"), kPayloadZeit, {QStringLiteral("m-1")}, {},
                       kGruppe),
      Payload::anhang(QStringLiteral("a1"), QStringLiteral("{\"n\":\"bild.jpg\",\"g\":5}"), kPayloadZeit, std::nullopt,
                      QStringLiteral("m-1")),
      Payload::spiegel(chat(), text),
      Payload::reaktion(QStringLiteral("r1"), QStringLiteral("m-1"), QStringLiteral("\U0001F44D"), kPayloadZeit),
      Payload::reaktion(QStringLiteral("r2"), QStringLiteral("m-1"), QString(), kPayloadZeit),
      Payload::bearbeitung(QStringLiteral("b1"), QStringLiteral("m-1"), QStringLiteral("neu"), kPayloadZeit),
      Payload::widerruf(QStringLiteral("w1"), QStringLiteral("m-1"), kPayloadZeit),
      Payload::tippt(QStringLiteral("t1"), true, kPayloadZeit),
      Payload::tippt(QStringLiteral("t2"), false, kPayloadZeit),
      Payload::anheften(QStringLiteral("p1"), QStringLiteral("m-1"), true, kPayloadZeit),
      Payload::anheften(QStringLiteral("p2"), QStringLiteral("m-1"), false, kPayloadZeit),
      Payload::umfrage(QStringLiteral("u1"), QStringLiteral("{\"f\":\"?\"}"), kPayloadZeit, std::nullopt,
                       std::chrono::hours(1)),
      Payload::stimme(QStringLiteral("s1"), QStringLiteral("u1"), {0, 2}, kPayloadZeit),
      Payload::inGruppe(kGruppe, text),
      Payload::gruppenStand(QStringLiteral("g1"), kGruppe, QStringLiteral("{\"n\":\"Team\"}"), kPayloadZeit),
      Payload::gruppenAustritt(QStringLiteral("g2"), kGruppe, kPayloadZeit),
      Payload::control(PayloadKind::loeschanfrage, QStringLiteral("l1"), kPayloadZeit),
      Payload::geraeteliste(QStringLiteral("d1"), json::parse("{\"epoche\":3,\"geraete\":[]}"), kPayloadZeit),
      Payload::zahlung(QStringLiteral("z1"), anfrage, kPayloadZeit, std::nullopt, std::nullopt),
      Payload::beleg(QStringLiteral("z2"), beleg, kPayloadZeit, QStringLiteral("z1"), std::nullopt),
  };
  // A set, because several cases share a kind and must count once.
  std::set<int> arten;
  for (const Payload& p : faelle) {
    SCOPED_TRACE(p.art().toString().toStdString() + " " + p.id().toStdString());
    const QByteArray bytes = p.toBytes();
    // Fatal, because bytes[0] below needs a non-empty array, and because a size of 0 would pass
    // the check for a multiple of 256.
    ASSERT_GE(bytes.size(), 256);
    EXPECT_EQ(bytes.size() % 256, 0);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), p.art().code());
    // Compares whole payloads, so a member lost in writing or reading shows up even if the test
    // does not name it.
    EXPECT_EQ(Payload::fromBytes(bytes), p);
    arten.insert(p.art().code());
  }
  // Guards the list itself: without it, a kind missing from the cases would go unnoticed.
  EXPECT_EQ(arten.size(), 20u);
}

TEST(Payload, ExactBytesMemberOrderAndEscapes) {
  // Kind byte, 21 characters of JSON and the mark make 23 bytes, so 233 zeros follow. Members
  // without a value, such as the text and the references here, are left out of the JSON instead of
  // being written empty.
  QByteArray erwartet = QByteArray("\x02{\"id\":\"abc\",\"t\":1000}\x80");
  erwartet += QByteArray(256 - erwartet.size(), '\0');
  EXPECT_EQ(Payload::control(PayloadKind::contactRequest, QStringLiteral("abc"), zeitAusMillis(1000)).toBytes(),
            erwartet);

  // Every member but "z" and "zb" in their order, on a kind that keeps them all.
  const QString voll = QStringLiteral("{\"id\":\"q\",\"t\":-5,\"c\":\"") + chat() +
                       QStringLiteral(
                           "\",\"x\":\"\\\"\\\\\\n\\u0001\u00fc\U0001F600\u007f/\",\"r\":[\"a\",\"b\"],"
                           "\"l\":60,\"a\":\"m\",\"g\":\"") +
                       kGruppe + QStringLiteral("\",\"le\":9007199254740992,\"lh\":\"") + kHash +
                       QStringLiteral("\",\"ke\":0,\"gs\":\"") + kNachweis + QStringLiteral("\"}");
  // Kind 5 is used because it keeps "g", which a text payload drops. The values also sit on
  // accepted limits: "le" is 2^53, "ke" is 0 and the time is negative.
  const Payload p = lies(5, voll);
  EXPECT_EQ(p.text(), QStringLiteral("\"\\\n\u0001\u00fc\U0001F600\u007f/"));
  EXPECT_EQ(ohnePadding(p.toBytes()).toStdString(), roh(5, voll).toStdString());

  // "z" holds the record as a JSON string and not as a nested object.
  // json::compact(json::str(...)) adds the quotes and escapes those inside. The record goes on a
  // text payload, since other kinds drop it.
  const QString zahlung = QStringLiteral("{\"id\":\"q\",\"t\":1,\"x\":\"x\",\"z\":") +
                          QString::fromUtf8(json::compact(json::str(anfrageJson()))) + QLatin1Char('}');
  EXPECT_EQ(ohnePadding(lies(1, zahlung).toBytes()), roh(1, zahlung));
  // "zb" gets its own payload because it would be dropped beside a readable "z". Here it has to
  // follow "gs".
  const QString beleg = QStringLiteral("{\"id\":\"q\",\"t\":1,\"gs\":\"") + kNachweis + QStringLiteral("\",\"zb\":") +
                        QString::fromUtf8(json::compact(json::str(belegJson()))) + QLatin1Char('}');
  EXPECT_EQ(ohnePadding(lies(1, beleg).toBytes()), roh(1, beleg));
}

// The mark takes one byte of the block, so content that ends at index 254 still fits and one more
// byte opens a second block. The test finds this edge by search and then checks one character to
// either side.
TEST(Payload, PaddingBoundary) {
  // Grow the text until kind byte, JSON and mark fill exactly 256 bytes.
  const auto mitText = [](qsizetype laenge) {
    // Id and text are plain ASCII, so one more character is exactly one more byte and 0x80 cannot
    // occur before the mark. With other text, indexOf() could hit a UTF-8 continuation byte
    // instead.
    return Payload::control(PayloadKind::text, QStringLiteral("id"), kPayloadZeit, {},
                            QString(laenge, QLatin1Char('x')));
  };
  // The kind byte, 29 characters for id and time with the braces, and 7 for the empty text member
  // come to 37 bytes. The mark then stands at index 37 + laenge and reaches 255 at 218 characters.
  qsizetype laenge = 0;
  while (mitText(laenge).toBytes().indexOf('\x80') < 255) ++laenge;
  const QByteArray genau = mitText(laenge).toBytes();
  // Fatal, because the loop also ends when the mark jumps past 255, and the checks below would
  // then mean nothing.
  ASSERT_EQ(genau.indexOf('\x80'), 255);
  // A block filled to its last byte gets no extra block of padding.
  EXPECT_EQ(genau.size(), 256);
  // The mark moves to index 256, the first byte of a second block, and 255 zeros fill the rest.
  const QByteArray einMehr = mitText(laenge + 1).toBytes();
  EXPECT_EQ(einMehr.size(), 512);
  EXPECT_EQ(einMehr[256], '\x80');
  EXPECT_EQ(einMehr.mid(257), QByteArray(255, '\0'));
  // With one character less the mark stands at 254 and a single zero follows.
  const QByteArray bisZuPadding = mitText(laenge - 1).toBytes();
  EXPECT_EQ(bisZuPadding.size(), 256);
  EXPECT_EQ(bisZuPadding[255], '\0');
  EXPECT_EQ(Payload::fromBytes(genau), mitText(laenge));
  EXPECT_EQ(Payload::fromBytes(einMehr), mitText(laenge + 1));
  // Padding need not reach a block boundary, and may run past it.
  EXPECT_EQ(Payload::fromBytes(genau + QByteArray(3, '\0')), mitText(laenge));
  // Here the mark is the last byte, so a message with no padding at all is read too.
  EXPECT_EQ(Payload::fromBytes(roh(1, QStringLiteral("{\"id\":\"a\",\"t\":0}"))).id(), QStringLiteral("a"));
}

TEST(Payload, MalformedBytesFailWithTheirText) {
  // A valid, padded message as the base for damage. It is short enough that a zero follows its
  // mark, which the write at mark + 1 depends on.
  const QByteArray gut = Payload::tippt(QStringLiteral("t"), true, kPayloadZeit).toBytes();
  const QString id = QStringLiteral("\"id\":\"a\",\"t\":0");
  // Puts further members behind a valid id and time, so that a row fails for its own fault and not
  // for a missing basic member. The extra text has to begin with a comma.
  const auto mit = [&](const QString& mehr) { return QLatin1Char('{') + id + mehr + QLatin1Char('}'); };
  QByteArray nachMarke = gut;
  // The last byte that is not zero is now 0x01 instead of the mark, so the mark further forward
  // does not count.
  nachMarke[gut.indexOf('\x80') + 1] = '\x01';
  // 65 ASCII characters are 65 bytes, one over the limit; the lenient test shows 64 bytes being
  // accepted.
  const QString langeReaktion = QString(65, QLatin1Char('r'));
  // The expected text is the whole message without the exception's prefix, which fehlerText()
  // checks on its own.
  struct Fall {
    const char* name;
    QByteArray bytes;
    QString erwartet;
  };
  // Several rows sit one step outside a limit: times end at 8,640,000,000,000,000 ms either side
  // of zero, and epochs at 2^53. An 11-byte hash encodes to 16 characters just like a 12-byte one,
  // so the decoded length has to be checked. The last row nests a reference about 100 levels deep,
  // well under the JSON reader's 256, and shows that references have a lower limit of their own.
  // Byte literals with NULs inside need an explicit length, or the array would end at the first
  // one.
  const Fall faelle[] = {
      {"no bytes", QByteArray(), QStringLiteral("Endmarke fehlt")},
      {"only zeros", QByteArray(256, '\0'), QStringLiteral("Endmarke fehlt")},
      {"a byte after the mark", nachMarke, QStringLiteral("Endmarke fehlt")},
      {"mark first", QByteArray("\x80\0\0", 3), QStringLiteral("leerer Inhalt")},
      {"kind 0", roh(0, mit({})), QStringLiteral("unbekannte Art 0")},
      {"kind 21", roh(21, mit({})), QStringLiteral("unbekannte Art 21")},
      {"kind 255", roh(255, mit({})), QStringLiteral("unbekannte Art 255")},
      {"not UTF-8", QByteArray("\x01{\"id\":\"\xc0\xaf\",\"t\":0}\x80"),
       QStringLiteral("unlesbarer Inhalt: FormatError: kein gueltiges UTF-8")},
      {"an array", roh(1, QStringLiteral("[1]")),
       QStringLiteral("unlesbarer Inhalt: TypeError: Inhalt: erwartet object, war array")},
      {"id missing", roh(1, QStringLiteral("{\"t\":0}")), QStringLiteral("Kennung fehlt oder taugt nicht")},
      {"id of 65 characters", roh(1, QStringLiteral("{\"id\":\"%1\",\"t\":0}").arg(QString(65, QLatin1Char('a')))),
       QStringLiteral("Kennung fehlt oder taugt nicht")},
      {"id with a blank", roh(1, QStringLiteral("{\"id\":\"a b\",\"t\":0}")),
       QStringLiteral("Kennung fehlt oder taugt nicht")},
      {"id a number", roh(1, QStringLiteral("{\"id\":5,\"t\":0}")), QStringLiteral("Kennung fehlt oder taugt nicht")},
      {"t missing", roh(1, QStringLiteral("{\"id\":\"a\"}")), QStringLiteral("Zeitstempel fehlt")},
      {"t 1.5", roh(1, QStringLiteral("{\"id\":\"a\",\"t\":1.5}")), QStringLiteral("Zeitstempel fehlt")},
      {"t 1.0", roh(1, QStringLiteral("{\"id\":\"a\",\"t\":1.0}")), QStringLiteral("Zeitstempel fehlt")},
      {"t as text", roh(1, QStringLiteral("{\"id\":\"a\",\"t\":\"1\"}")), QStringLiteral("Zeitstempel fehlt")},
      {"t too late", roh(1, QStringLiteral("{\"id\":\"a\",\"t\":8640000000000001}")),
       QStringLiteral("Zeitstempel ausserhalb jedes Bereichs")},
      {"t too early", roh(1, QStringLiteral("{\"id\":\"a\",\"t\":-8640000000000001}")),
       QStringLiteral("Zeitstempel ausserhalb jedes Bereichs")},
      {"t beyond 63 bits", roh(1, QStringLiteral("{\"id\":\"a\",\"t\":18446744073709551615}")),
       QStringLiteral("Zeitstempel ausserhalb jedes Bereichs")},
      {"spiegel without c", roh(8, mit(QStringLiteral(",\"x\":\"AA==\""))), QStringLiteral("Spiegel ohne Ziel-Chat")},
      {"spiegel with c a number", roh(8, mit(QStringLiteral(",\"c\":5"))), QStringLiteral("Spiegel ohne Ziel-Chat")},
      {"c a number", roh(1, mit(QStringLiteral(",\"c\":5"))), QStringLiteral("Ziel-Chat ist keine Zeichenkette")},
      {"c no address", roh(1, mit(QStringLiteral(",\"c\":\"abc\""))),
       QStringLiteral("Ziel-Chat taugt nicht: InvalidAddressFormatException: Adresse muss 56 Zeichen haben, hatte 3")},
      {"x a number", roh(1, mit(QStringLiteral(",\"x\":5"))), QStringLiteral("Text ist keine Zeichenkette")},
      {"r a text", roh(6, mit(QStringLiteral(",\"r\":\"m\""))), QStringLiteral("Bezuege sind keine Liste")},
      {"widerruf with two targets", roh(11, mit(QStringLiteral(",\"r\":[\"a\",\"b\"]"))),
       QStringLiteral("widerruf ohne gueltiges Ziel")},
      {"widerruf without target", roh(11, mit({})), QStringLiteral("widerruf ohne gueltiges Ziel")},
      {"reaktion without target", roh(9, mit(QStringLiteral(",\"x\":\"+\""))),
       QStringLiteral("reaktion ohne gueltiges Ziel")},
      {"bearbeitung with a bad target", roh(10, mit(QStringLiteral(",\"x\":\"n\",\"r\":[\"a b\"]"))),
       QStringLiteral("bearbeitung ohne gueltiges Ziel")},
      {"anheften with an empty target", roh(13, mit(QStringLiteral(",\"r\":[\"\"]"))),
       QStringLiteral("anheften ohne gueltiges Ziel")},
      {"stimme without target", roh(15, mit(QStringLiteral(",\"x\":\"[0]\""))),
       QStringLiteral("stimme ohne gueltiges Ziel")},
      {"reaction of 65 bytes", roh(9, mit(QStringLiteral(",\"x\":\"%1\",\"r\":[\"m\"]").arg(langeReaktion))),
       QStringLiteral("Reaktion taugt nicht")},
      {"reaction with a blank", roh(9, mit(QStringLiteral(",\"x\":\"a b\",\"r\":[\"m\"]"))),
       QStringLiteral("Reaktion taugt nicht")},
      {"reaction with a control character", roh(9, mit(QStringLiteral(",\"x\":\"a\\u0007\",\"r\":[\"m\"]"))),
       QStringLiteral("Reaktion taugt nicht")},
      {"empty edit", roh(10, mit(QStringLiteral(",\"r\":[\"m\"]"))), QStringLiteral("leere Bearbeitung")},
      {"gruppe without g", roh(16, mit(QStringLiteral(",\"x\":\"AA==\""))),
       QStringLiteral("Gruppenkennung fehlt oder taugt nicht")},
      {"gruppe with a short g",
       roh(16,
           mit(QStringLiteral(",\"x\":\"AA==\",\"g\":\"g-") + QString(21, QLatin1Char('a')) + QStringLiteral("\""))),
       QStringLiteral("Gruppenkennung fehlt oder taugt nicht")},
      {"gruppenStand with a short g",
       roh(17, mit(QStringLiteral(",\"g\":\"g-") + QString(21, QLatin1Char('a')) + QStringLiteral("\""))),
       QStringLiteral("Gruppenkennung fehlt oder taugt nicht")},
      {"le 0", roh(1, mit(QStringLiteral(",\"le\":0,\"lh\":\"") + kHash + QStringLiteral("\""))),
       QStringLiteral("Listenepoche taugt nicht")},
      {"le 2^53+1", roh(1, mit(QStringLiteral(",\"le\":9007199254740993,\"lh\":\"") + kHash + QStringLiteral("\""))),
       QStringLiteral("Listenepoche taugt nicht")},
      {"le 5.0", roh(1, mit(QStringLiteral(",\"le\":5.0,\"lh\":\"") + kHash + QStringLiteral("\""))),
       QStringLiteral("Listenepoche taugt nicht")},
      {"le without lh", roh(1, mit(QStringLiteral(",\"le\":5"))), QStringLiteral("Listenhash taugt nicht")},
      {"lh without le", roh(1, mit(QStringLiteral(",\"lh\":\"") + kHash + QStringLiteral("\""))),
       QStringLiteral("Listenhash taugt nicht")},
      {"lh of 11 bytes",
       roh(1, mit(QStringLiteral(",\"le\":5,\"lh\":\"") + codec::base64Encode(QByteArray(11, 'h')) +
                  QStringLiteral("\""))),
       QStringLiteral("Listenhash taugt nicht")},
      {"lh not base64", roh(1, mit(QStringLiteral(",\"le\":5,\"lh\":\"!!!!\""))),
       QStringLiteral("Listenhash taugt nicht")},
      {"ke negative", roh(1, mit(QStringLiteral(",\"ke\":-1"))), QStringLiteral("bekannte Epoche taugt nicht")},
      {"ke 2^53+1", roh(1, mit(QStringLiteral(",\"ke\":9007199254740993"))),
       QStringLiteral("bekannte Epoche taugt nicht")},
      {"gs of 63 bytes",
       roh(1, mit(QStringLiteral(",\"gs\":\"") + codec::base64Encode(QByteArray(63, 's')) + QStringLiteral("\""))),
       QStringLiteral("Sitzungsnachweis taugt nicht")},
      {"geraeteliste without text", roh(20, mit({})), QStringLiteral("Geraeteliste ohne Inhalt")},
      {"a reference nested too deep",
       roh(1, mit(QStringLiteral(",\"r\":[") + QString(100, QLatin1Char('[')) + QString(100, QLatin1Char(']')) +
                  QLatin1Char(']'))),
       QStringLiteral("unlesbarer Inhalt: FormatError: Bezug zu tief verschachtelt")},
  };
  // The trace puts the row's name into the failure output, since the line number is the same for
  // all rows.
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fehlerText(f.bytes), f.erwartet);
  }
  // Just the beginning is compared, because the rest is the JSON parser's own wording. Kind byte
  // and mark with nothing between them count as unreadable JSON, while a mark with no kind byte
  // before it is reported as empty content.
  EXPECT_TRUE(fehlerText(roh(1, QString()))
                  .startsWith(QStringLiteral("unlesbarer Inhalt: FormatError: kein gueltiges JSON: ")));
  EXPECT_TRUE(
      fehlerText(roh(1, QStringLiteral("{\"id\":"))).startsWith(QStringLiteral("unlesbarer Inhalt: FormatError: ")));
  // Nesting beyond the reader's limit, and anything after the object: a NUL byte hides nothing.
  const auto tief = static_cast<qsizetype>(json::kMaxDepth);
  // The payload's object is one level itself, so kMaxDepth arrays inside it go one level too far.
  EXPECT_EQ(fehlerText(roh(1, QStringLiteral("{\"id\":\"a\",\"t\":0,\"neu\":") + QString(tief, QLatin1Char('[')) +
                                  QString(tief, QLatin1Char(']')) + QLatin1Char('}'))),
            QStringLiteral("unlesbarer Inhalt: FormatError: kein gueltiges JSON: tiefer als 256 Ebenen verschachtelt"));
  // The first object takes up positions 0 to 15, so the NUL is found at 16. Were it taken as the
  // end of the text, the second object would be ignored silently.
  EXPECT_EQ(fehlerText(roh(1, QStringLiteral("{\"id\":\"a\",\"t\":0}") + QChar(0) + QStringLiteral("{\"id\":\"b\"}"))),
            QStringLiteral("unlesbarer Inhalt: FormatError: kein gueltiges JSON: NUL-Byte an Stelle 16"));
}

// Inputs with two faults: the read stops at the earlier check, so a reordered reader shows here.
TEST(Payload, ChecksRunInTheirOrder) {
  // Left open on purpose; the lambda below adds the closing brace.
  const QString kopf = QStringLiteral("{\"id\":\"a\",\"t\":0");
  const auto mit = [&](int code, const QString& mehr) { return roh(code, kopf + mehr + QLatin1Char('}')); };
  struct Fall {
    const char* name;
    QByteArray bytes;
    QString erwartet;
  };
  // The later fault of one row is often the earlier fault of the next, which links the pairs into
  // a sequence. For example, "le" 0 without a hash reports the epoch, "le" 5 without a hash but
  // with "ke" -1 reports the hash, and "ke" -1 with a bad "gs" reports the known epoch. Moving a
  // check in the reader therefore changes the message of a row.
  const Fall faelle[] = {
      {"end mark before kind", roh(0, kopf + QLatin1Char('}')).chopped(1), QStringLiteral("Endmarke fehlt")},
      {"kind before JSON", roh(21, QStringLiteral("{")), QStringLiteral("unbekannte Art 21")},
      {"id before time", roh(1, QStringLiteral("{\"id\":\"a b\",\"t\":1.5}")),
       QStringLiteral("Kennung fehlt oder taugt nicht")},
      {"time before target chat", roh(1, QStringLiteral("{\"id\":\"a\",\"t\":1.5,\"c\":5}")),
       QStringLiteral("Zeitstempel fehlt")},
      {"mirror target chat before text", mit(8, QStringLiteral(",\"x\":5")), QStringLiteral("Spiegel ohne Ziel-Chat")},
      {"target chat before text", mit(1, QStringLiteral(",\"c\":5,\"x\":5")),
       QStringLiteral("Ziel-Chat ist keine Zeichenkette")},
      {"text before references", mit(1, QStringLiteral(",\"x\":5,\"r\":\"m\"")),
       QStringLiteral("Text ist keine Zeichenkette")},
      {"references before their target", mit(11, QStringLiteral(",\"r\":\"m\"")),
       QStringLiteral("Bezuege sind keine Liste")},
      {"target before the reaction", mit(9, QStringLiteral(",\"x\":\"a b\"")),
       QStringLiteral("reaktion ohne gueltiges Ziel")},
      {"target before the empty edit", mit(10, {}), QStringLiteral("bearbeitung ohne gueltiges Ziel")},
      {"reaction before the group", mit(9, QStringLiteral(",\"x\":\"a b\",\"r\":[\"m\"],\"le\":0")),
       QStringLiteral("Reaktion taugt nicht")},
      {"group before the list epoch", mit(18, QStringLiteral(",\"le\":0")),
       QStringLiteral("Gruppenkennung fehlt oder taugt nicht")},
      {"list epoch before list hash", mit(1, QStringLiteral(",\"le\":0")), QStringLiteral("Listenepoche taugt nicht")},
      {"list hash before known epoch", mit(1, QStringLiteral(",\"le\":5,\"ke\":-1")),
       QStringLiteral("Listenhash taugt nicht")},
      {"known epoch before session proof", mit(1, QStringLiteral(",\"ke\":-1,\"gs\":\"x\"")),
       QStringLiteral("bekannte Epoche taugt nicht")},
      {"session proof before the empty device list", mit(20, QStringLiteral(",\"gs\":\"x\"")),
       QStringLiteral("Sitzungsnachweis taugt nicht")},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fehlerText(f.bytes), f.erwartet);
  }
}

// Covers members whose bad values do not end the read. The value is treated as absent and the rest
// of the payload stays usable, in contrast to the strict members in the failure table.
TEST(Payload, LenientValuesAreDroppedOrKept) {
  const QString kopf = QStringLiteral("{\"id\":\"a\",\"t\":0");
  const auto mit = [&](int code, const QString& mehr) { return lies(code, kopf + mehr + QLatin1Char('}')); };
  // A lifetime counts from 1 to 31,536,000 seconds, which is 365 days, both ends included. Zero,
  // one second more, a text and the fraction form 60.0 all leave it unset.
  EXPECT_EQ(mit(1, QStringLiteral(",\"l\":0")).lebensdauer(), std::nullopt);
  EXPECT_EQ(mit(1, QStringLiteral(",\"l\":31536001")).lebensdauer(), std::nullopt);
  EXPECT_EQ(mit(1, QStringLiteral(",\"l\":\"60\"")).lebensdauer(), std::nullopt);
  EXPECT_EQ(mit(1, QStringLiteral(",\"l\":60.0")).lebensdauer(), std::nullopt);
  EXPECT_EQ(mit(1, QStringLiteral(",\"l\":31536000")).lebensdauer(), 31536000);
  EXPECT_EQ(mit(1, QStringLiteral(",\"a\":\"a b\"")).antwortAuf(), std::nullopt);
  EXPECT_EQ(mit(1, QStringLiteral(",\"a\":7")).antwortAuf(), std::nullopt);
  // The group id is well formed, but a text payload does not keep one.
  EXPECT_EQ(mit(1, QStringLiteral(",\"g\":\"") + kGruppe + QLatin1Char('"')).gruppe(), std::nullopt);
  // Kind 5 drops a malformed group id, whereas kinds 16 and 17 refuse the whole payload for the
  // same value.
  const QString kurzeGruppe = QStringLiteral(",\"g\":\"g-") + QString(21, QLatin1Char('a')) + QLatin1Char('"');
  EXPECT_EQ(mit(5, kurzeGruppe).gruppe(), std::nullopt);
  EXPECT_EQ(mit(5, QStringLiteral(",\"g\":\"") + kGruppe + QLatin1Char('"')).gruppe(), kGruppe);
  // Zero is a valid known epoch, although the list epoch "le" refuses it.
  EXPECT_EQ(mit(1, QStringLiteral(",\"ke\":0")).bekannteEpoche(), 0);
  // A null counts as a missing member. Otherwise "le" would fail its range check and "x" its type
  // check.
  EXPECT_EQ(mit(1, QStringLiteral(",\"le\":null,\"lh\":null,\"x\":null")).text(), QString());
  // A reference that is not a string becomes its compact JSON text. The number 5 turns into "5",
  // which is then a valid target even for a kind that requires one.
  EXPECT_EQ(mit(11, QStringLiteral(",\"r\":[5]")).refs(), QStringList{QStringLiteral("5")});
  EXPECT_EQ(mit(6, QStringLiteral(",\"r\":[true,null,1.5,{\"k\":[]}]")).refs(),
            QStringList(
                {QStringLiteral("true"), QStringLiteral("null"), QStringLiteral("1.5"), QStringLiteral("{\"k\":[]}")}));
  // The limit counts UTF-8 bytes and not characters: 16 umlauts of two bytes and 32 letters make
  // exactly 64 bytes, while size() reports 48.
  EXPECT_EQ(
      mit(9,
          QStringLiteral(",\"x\":\"%1\",\"r\":[\"m\"]").arg(QString(16, QChar(0x00fc)) + QString(32, QLatin1Char('x'))))
          .text()
          .size(),
      48);
  // An empty reaction is accepted, unlike an empty edit, which the reader refuses.
  EXPECT_EQ(mit(9, QStringLiteral(",\"r\":[\"m\"]")).text(), QString());
  EXPECT_EQ(millisVon(mit(1, QStringLiteral("")).zeit()), 0);
  EXPECT_EQ(millisVon(lies(1, QStringLiteral("{\"id\":\"a\",\"t\":-86400000}")).zeit()), -86'400'000);
  // The earliest accepted time; one millisecond less is refused in the failure table.
  EXPECT_EQ(millisVon(lies(1, QStringLiteral("{\"id\":\"a\",\"t\":-8640000000000000}")).zeit()),
            -8'640'000'000'000'000);
  // Unknown members are ignored down to the JSON reader's depth limit (the payload's object is
  // one level of it).
  const auto tief = static_cast<qsizetype>(json::kMaxDepth - 1);
  // One level less than in the failure test: the object and kMaxDepth - 1 arrays together reach
  // the limit exactly.
  EXPECT_EQ(
      mit(1, QStringLiteral(",\"neu\":") + QString(tief, QLatin1Char('[')) + QString(tief, QLatin1Char(']'))).id(),
      QStringLiteral("a"));

  // Payment records: only on text payloads, only when readable, never both.
  const QString z = QStringLiteral(",\"z\":") + QString::fromUtf8(json::compact(json::str(anfrageJson())));
  const QString zb = QStringLiteral(",\"zb\":") + QString::fromUtf8(json::compact(json::str(belegJson())));
  // With both records readable, the request is kept and the receipt is dropped.
  const Payload beide = mit(1, z + zb);
  EXPECT_EQ(beide.zahlungJson(), anfrageJson());
  EXPECT_EQ(beide.belegJson(), std::nullopt);
  EXPECT_EQ(beide.zahlungsanfrage(), Zahlungsanfrage::lies(anfrageJson()));
  EXPECT_EQ(beide.zahlungsbeleg(), std::nullopt);
  const Payload nurBeleg = mit(1, zb);
  EXPECT_EQ(nurBeleg.belegJson(), belegJson());
  EXPECT_EQ(nurBeleg.zahlungsbeleg(), Zahlungsbeleg::lies(belegJson()));
  // The content of "z" is not a readable request, so it is dropped first and no longer displaces
  // the receipt.
  EXPECT_EQ(mit(1, QStringLiteral(",\"z\":\"{}\"") + zb).belegJson(), belegJson());
  // A nested object in place of a JSON string is dropped as well.
  EXPECT_EQ(mit(1, QStringLiteral(",\"z\":{\"v\":1}")).zahlungJson(), std::nullopt);
  EXPECT_EQ(mit(7, z).zahlungJson(), std::nullopt);
  EXPECT_EQ(mit(7, zb).belegJson(), std::nullopt);
}

TEST(Payload, InnerPayloadsNest) {
  // A wrapper carries the complete bytes of the inner payload, padding included, as base64 in its
  // text. Each layer therefore grows: 256 bytes become 344 characters and need a 512-byte mirror,
  // whose 684 characters need 1024 bytes for the outer one.
  const Payload innen =
      Payload::text(QStringLiteral("m-1"), QStringLiteral("hallo"), kPayloadZeit, std::nullopt, std::nullopt);
  const Payload mitte = Payload::spiegel(chat(1), innen);
  const Payload aussen = Payload::spiegel(chat(2), mitte);
  // A mirror takes id and time from the payload it wraps, so both pass unchanged through two
  // layers.
  EXPECT_EQ(aussen.id(), innen.id());
  EXPECT_EQ(aussen.zeit(), innen.zeit());
  EXPECT_EQ(aussen.zielChat(), chat(2));
  const Payload gelesen = Payload::fromBytes(aussen.toBytes());
  EXPECT_EQ(gelesen.innere().zielChat(), chat(1));
  EXPECT_EQ(gelesen.innere().innere(), innen);
  const Payload inGruppe = Payload::inGruppe(kGruppe, mitte);
  EXPECT_EQ(Payload::fromBytes(inGruppe.toBytes()).innere().innere(), innen);
  // Pins the content of a wrapper to the exact output of toBytes(), not just to something that
  // reads back as equal.
  EXPECT_EQ(codec::base64Decode(inGruppe.text()), mitte.toBytes());

  // Runs innere() alone inside the catch. The payload is built beforehand, so an error in reading
  // the outer layer cannot be mistaken for one from the inner layer.
  const auto innereFehler = [](const Payload& p) {
    return test::fehlerTextVon<PayloadFormatException>([&] { p.innere(); });
  };
  EXPECT_EQ(innereFehler(innen), QStringLiteral("PayloadFormatException: keine Huelle"));
  // lies() accepts this payload: the base64 in a wrapper is not examined until innere() is called,
  // so a successful fromBytes() says nothing about the content.
  EXPECT_EQ(
      innereFehler(
          lies(8, QStringLiteral("{\"id\":\"a\",\"t\":0,\"c\":\"") + chat() + QStringLiteral("\",\"x\":\"A\"}")))
          .toStdString(),
      std::string("PayloadFormatException: Spiegelinhalt ist kein base64: base64: Laenge 1 ist kein Vielfaches von 4"));
  // "AAAA" decodes to three zero bytes, which look like padding with no mark before it.
  EXPECT_EQ(innereFehler(lies(
                16, QStringLiteral("{\"id\":\"a\",\"t\":0,\"g\":\"") + kGruppe + QStringLiteral("\",\"x\":\"AAAA\"}"))),
            QStringLiteral("PayloadFormatException: Endmarke fehlt"));
  // A missing text is an empty one and decodes to no bytes, so the inner read fails on the mark as
  // well.
  EXPECT_EQ(innereFehler(lies(8, QStringLiteral("{\"id\":\"a\",\"t\":0,\"c\":\"") + chat() + QStringLiteral("\"}"))),
            QStringLiteral("PayloadFormatException: Endmarke fehlt"));
}

TEST(Payload, FactoriesAndStamps) {
  // Lifetimes are kept in whole seconds and the remainder is cut off: 1999 ms give 1, not 2.
  const Payload kurz = Payload::text(QStringLiteral("m"), QStringLiteral("x"), kPayloadZeit, std::nullopt,
                                     std::chrono::milliseconds(1999));
  EXPECT_EQ(kurz.lebensdauer(), 1);
  EXPECT_EQ(
      Payload::text(QStringLiteral("m"), QStringLiteral("x"), kPayloadZeit, std::nullopt, std::nullopt).lebensdauer(),
      std::nullopt);
  // A vote stores its choices as a JSON array in the text and the poll's id as its single
  // reference.
  EXPECT_EQ(Payload::stimme(QStringLiteral("s"), QStringLiteral("u"), {0, 2}, kPayloadZeit).text(),
            QStringLiteral("[0,2]"));
  EXPECT_EQ(Payload::stimme(QStringLiteral("s"), QStringLiteral("u"), {0, 2}, kPayloadZeit).refs(),
            QStringList{QStringLiteral("u")});
  // Switches are written as text: on is "1" and off is empty, so an off payload carries no "x"
  // member.
  EXPECT_EQ(Payload::anheften(QStringLiteral("p"), QStringLiteral("m"), false, kPayloadZeit).text(), QString());
  EXPECT_EQ(Payload::tippt(QStringLiteral("t"), true, kPayloadZeit).text(), QStringLiteral("1"));

  const auto anfrage = *Zahlungsanfrage::lies(anfrageJson());
  const Payload zahlung =
      Payload::zahlung(QStringLiteral("z"), anfrage, kPayloadZeit, QStringLiteral("m"), std::nullopt);
  // A payment request has no kind of its own. It travels as a text payload with a readable version
  // in the text and the record beside it.
  EXPECT_EQ(zahlung.art(), PayloadKind::text);
  EXPECT_EQ(zahlung.text(), anfrage.alsKlartext());
  EXPECT_EQ(zahlung.zahlungJson(), anfrage.alsJson());
  EXPECT_EQ(zahlung.zahlungsanfrage(), anfrage);
  const auto beleg = *Zahlungsbeleg::lies(belegJson());
  const Payload b = Payload::beleg(QStringLiteral("z"), beleg, kPayloadZeit, std::nullopt, std::nullopt);
  EXPECT_EQ(b.text(), beleg.alsKlartext());
  EXPECT_EQ(b.zahlungsbeleg(), beleg);

  // The arguments are known epoch, list epoch, list hash and session proof. Using 3 and 4 for the
  // two epochs exposes a swap.
  const Payload gestempelt = kurz.gestempelt(3, 4, kHash, kNachweis);
  EXPECT_EQ(gestempelt.bekannteEpoche(), 3);
  EXPECT_EQ(gestempelt.listenEpoche(), 4);
  EXPECT_EQ(gestempelt.listenHash(), kHash);
  EXPECT_EQ(gestempelt.sitzungsNachweis(), kNachweis);
  // Stamping replaces the earlier stamp instead of merging with it, so empty values bring back a
  // payload equal to the unstamped one.
  EXPECT_EQ(gestempelt.gestempelt(std::nullopt, std::nullopt, std::nullopt), kurz);

  // Sub-millisecond times are written rounded toward minus infinity.
  const Payload fein = Payload::tippt(QStringLiteral("t"), true, zeitAusMikros(-1));
  // One microsecond before the epoch becomes -1 ms; cutting toward zero would give 0.
  EXPECT_EQ(millisVon(Payload::fromBytes(fein.toBytes()).zeit()), -1);
}

TEST(Payload, ChoicesAndDeviceListReads) {
  // Built through control() so that the text can hold content the stimme() factory would not
  // write.
  const auto auswahl = [](const QString& text) {
    return Payload::control(PayloadKind::stimme, QStringLiteral("s"), kPayloadZeit, {}, text).auswahl();
  };
  EXPECT_EQ(auswahl(QStringLiteral("[0,2]")), (QList<std::int64_t>{0, 2}));
  // An empty selection is a valid answer and differs from nullopt, which stands for an unreadable
  // one.
  EXPECT_EQ(auswahl(QStringLiteral("[]")), QList<std::int64_t>{});
  // Ten entries are the most accepted, and the last one does not fit into 32 bits. An eleventh
  // makes the whole list unreadable instead of being cut off.
  EXPECT_EQ(auswahl(QStringLiteral("[0,1,2,3,4,5,6,7,8,99999999999]"))->size(), 10);
  EXPECT_EQ(auswahl(QStringLiteral("[0,1,2,3,4,5,6,7,8,9,10]")), std::nullopt);
  // One entry that is not an integer spoils the whole list; the valid 0 before it is not returned.
  EXPECT_EQ(auswahl(QStringLiteral("[0,\"2\"]")), std::nullopt);
  EXPECT_EQ(auswahl(QStringLiteral("[1.0]")), std::nullopt);
  EXPECT_EQ(auswahl(QStringLiteral("{}")), std::nullopt);
  EXPECT_EQ(auswahl(QStringLiteral("nein")), std::nullopt);
  // auswahl() reads the text whatever the kind is, while geraetelisteRoh() below also asks for the
  // kind.
  EXPECT_EQ(Payload::control(PayloadKind::text, QStringLiteral("s"), kPayloadZeit, {}, QStringLiteral("[1]")).auswahl(),
            QList<std::int64_t>{1});

  const json::Json liste = json::parse("{\"epoche\":3}");
  EXPECT_EQ(Payload::geraeteliste(QStringLiteral("d"), liste, kPayloadZeit).geraetelisteRoh(), liste);
  EXPECT_EQ(Payload::control(PayloadKind::text, QStringLiteral("d"), kPayloadZeit, {}, QStringLiteral("{}"))
                .geraetelisteRoh(),
            std::nullopt);
  // Of the right kind and valid JSON, but a device list has to be an object. Text that cannot be
  // parsed gives nullopt as well and does not throw.
  EXPECT_EQ(Payload::control(PayloadKind::geraeteliste, QStringLiteral("d"), kPayloadZeit, {}, QStringLiteral("[]"))
                .geraetelisteRoh(),
            std::nullopt);
  EXPECT_EQ(Payload::control(PayloadKind::geraeteliste, QStringLiteral("d"), kPayloadZeit, {}, QStringLiteral("{"))
                .geraetelisteRoh(),
            std::nullopt);
}

}  // namespace
}  // namespace kelto
