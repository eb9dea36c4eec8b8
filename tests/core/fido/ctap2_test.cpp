/*
 * Tests the CBOR writer, the two CBOR readers for replies of a security key, and the command layer
 * above them. Ctap2::dekodiere expects a complete reply, while CtapCborLeser::lies starts at byte
 * 37 and ignores what follows the map. The command tests run on a scripted transport: antworten is
 * filled beforehand and used up in order, and anfragen records the bytes sent. The first byte of a
 * reply is its status; on zero the rest is read as CBOR, otherwise a CtapException results.
 */
#include "core/fido/ctap2.h"

#include "base/codec.h"
#include "support/hex.h"
#include "support/run_task.h"
#include "support/software_stick.h"

#include <QCborArray>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::runTask;

using test::hex;

using Skript = test::SkriptTransport;

TEST(CtapCbor, KanonischeKoepfeUndSchluessel) {
  struct Fall {
    QCborValue wert;
    const char* hex;
  };
  // Lengths and numbers take the shortest form: 23 fits into the head byte, 24 needs one more. A
  // negative n is stored as -1 - n, so -25 becomes 24 and encodes as 38 18. Map keys are sorted by
  // their encoding, shorter ones first: 1, 3, -1, -2 are the bytes 01, 03, 20, 21, and "id" and
  // "name" precede "displayName".
  const Fall faelle[] = {
      {QCborValue(-7), "26"},
      {QCborValue(24), "1818"},
      {QCborValue(256), "190100"},
      {QCborValue(23), "17"},
      {QCborValue(65536), "1a00010000"},
      {QCborValue(qint64(1) << 32), "1b0000000100000000"},
      {QCborValue(-25), "3818"},
      {QCborValue(QByteArray("ab")), "426162"},
      {QCborValue(QStringLiteral("ä")), "62c3a4"},
      {QCborValue(true), "f5"},
      {QCborValue(false), "f4"},
      {QCborValue(nullptr), "f6"},
      {QCborValue(QCborArray{1, QStringLiteral("a")}),
       "820161"
       "61"},
      {QCborValue(QCborMap{{3, 0}, {-1, 0}, {1, 0}, {-2, 0}}),
       "a4010003002000210"
       "0"},
      {QCborValue(QCborMap{{QStringLiteral("displayName"), 0}, {QStringLiteral("id"), 0}, {QStringLiteral("name"), 0}}),
       "a36269640064"
       "6e616d65006b646973706c61794e616d6500"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.hex);
    EXPECT_EQ(codec::hexEncode(CtapCbor::kodiere(f.wert)), QString::fromLatin1(f.hex));
  }
  // Floating-point values are refused by the writer, not rounded or converted.
  EXPECT_THROW(CtapCbor::kodiere(QCborValue(1.5)), ArgumentError);
}

TEST(CtapCborLeser, KarteAbByte37) {
  const QByteArray vorne(37, '\0');
  // {"hmac-secret": h'0102'} followed by bytes that are ignored.
  const QCborMap karte = CtapCborLeser::lies(vorne + hex("a16b686d61632d7365637265744201020000"));
  EXPECT_EQ(karte.value(QStringLiteral("hmac-secret")).toByteArray(), hex("0102"));

  struct Fall {
    const char* hex;
    const char* text;
  };
  // "bf" opens a map of indefinite length, and "1b" announces an eight-byte integer, refused even
  // though its value is 1. "5affffffff" and "9affffffff" claim 4294967295 bytes or elements with
  // nothing behind them; such a length must end as input that is too short. "01" is valid CBOR but
  // not a map.
  const Fall faelle[] = {
      {"", "CBOR zu kurz"},
      {"bf", "CBOR-Form kommt in CTAP2 nicht vor"},
      {"a1ff", "CBOR-Form kommt in CTAP2 nicht vor"},
      {"1b0000000000000001", "CBOR-Form kommt in CTAP2 nicht vor"},
      {"c0", "CBOR-Typ 6 kommt in CTAP2 nicht vor"},
      {"f7", "unbekannter einfacher Wert"},
      {"a1015a", "CBOR zu kurz"},
      {"5affffffff", "CBOR zu kurz"},
      {"9affffffff", "CBOR zu kurz"},
      {"01", "erwartete eine CBOR-Karte"},
      // {"a": 1, "a": 2}: which value counts would be a guess
      {"a2616101616102", "doppelter Schluessel in der CBOR-Antwort"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.hex);
    try {
      CtapCborLeser::lies(vorne + hex(f.hex));
      ADD_FAILURE() << "gelesen";
    } catch (const CtapFormatException& e) {
      EXPECT_EQ(e.message(), QString::fromLatin1(f.text));
    }
  }
}

TEST(Ctap2, StatusBytesUndAntworten) {
  Skript skript;
  Ctap2 ctap(skript);
  // Eight replies for eight commands: the first goes to the direct call, the other seven to the
  // fehler() calls below. Inserting or moving a call shifts all later expectations.
  skript.antworten = {hex("00"),   QByteArray(), hex("32"),         hex("05"),
                      hex("0001"), hex("00a1"),  hex("00a10102ff"), hex("00a201010102")};
  EXPECT_TRUE(runTask(ctap.befehl(0x06, hex("a0"))).isEmpty());
  EXPECT_EQ(skript.anfragen.at(0), hex("06a0"));
  const auto fehler = [&] { return test::fehlerTextVon(ctap.befehl(0x06)); };
  EXPECT_EQ(fehler(), QStringLiteral("CtapException: Antwort passt nicht"));
  EXPECT_EQ(fehler(), QStringLiteral("CtapException: PIN gesperrt, Stick aus- und wieder einstecken"));
  EXPECT_EQ(fehler(), QStringLiteral("CtapException: Fehler 0x05"));
  EXPECT_EQ(fehler(), QStringLiteral("CtapFormatException: Antwort ist keine CBOR-Karte"));
  EXPECT_TRUE(fehler().startsWith(QStringLiteral("CtapFormatException: CBOR nicht lesbar")));
  // The reply is status 00, the complete map a1 01 02 and a stray ff. Unlike CtapCborLeser, the
  // command layer accepts nothing after the map.
  EXPECT_EQ(fehler(), QStringLiteral("CtapFormatException: Bytes hinter der CBOR-Antwort"));
  EXPECT_EQ(fehler(), QStringLiteral("CtapFormatException: doppelter Schluessel in der CBOR-Antwort"));
}

// Keys of a reply map are scalar and named once, at every depth: a map as a key could repeat
// keys inside itself and would not decode, encode and decode again to the same bytes.
TEST(Ctap2, SchluesselSindEinfachUndEinmaligInJederTiefe) {
  const QString zusammengesetzt = QStringLiteral("zusammengesetzter Schluessel in der CBOR-Antwort");
  const QString doppelt = QStringLiteral("doppelter Schluessel in der CBOR-Antwort");
  struct Fall {
    const char* hex;
    std::optional<QString> dekodiert;  // Ctap2::dekodiere; none: accepted
    std::optional<QString> gelesen;    // CtapCborLeser, which reads a key before it looks at it
  };
  // The first row separates the two readers. Its key is itself a map that repeats 0: dekodiere
  // refuses the compound key as such, whereas the other reader goes through the key first and
  // meets the duplicate inside it.
  const Fall faelle[] = {
      {"a1a20001000201", zusammengesetzt, doppelt},                                          // {{0: 1, 0: 2}: 1}
      {"a1a1000101", zusammengesetzt, zusammengesetzt},                                      // {{0: 1}: 1}
      {"a1810001", zusammengesetzt, zusammengesetzt},                                        // {[0]: 1}
      {"a1c10001", zusammengesetzt, QStringLiteral("CBOR-Typ 6 kommt in CTAP2 nicht vor")},  // {1(0): 1}
      {"a10181a200010002", doppelt, doppelt},                                                // {1: [{0: 1, 0: 2}]}
      {"a101a1a1000101", zusammengesetzt, zusammengesetzt},                                  // {1: {{0: 1}: 1}}
      {"a2016161626263410a", std::nullopt, std::nullopt},                                    // {1: "a", "bc": h'0a'}
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.hex);
    const QByteArray bytes = hex(f.hex);
    for (const bool ab37 : {false, true}) {
      SCOPED_TRACE(ab37 ? "CtapCborLeser" : "Ctap2::dekodiere");
      const std::optional<QString>& erwartet = ab37 ? f.gelesen : f.dekodiert;
      try {
        if (ab37) {
          CtapCborLeser::lies(QByteArray(37, '\0') + bytes);
        } else {
          // Accepted input must be canonical as well: encoding the decoded map has to give back
          // the same bytes.
          EXPECT_EQ(CtapCbor::kodiere(Ctap2::dekodiere(bytes)), bytes);
        }
        EXPECT_FALSE(erwartet) << "gelesen";
      } catch (const CtapFormatException& e) {
        // For a row that should be accepted erwartet is empty, so an exception fails this
        // comparison and its message appears in the output.
        EXPECT_EQ(std::optional(e.message()), erwartet);
      }
    }
  }
}

// Each text stands at the status the key sends for that situation.
TEST(Ctap2, StatusTexteNachIhrerBedeutung) {
  // Codes without a text of their own fall back to "Fehler" and the code as two lowercase hex
  // digits, so 5 appears as 0x05.
  const std::pair<int, const char*> texte[] = {
      {0x00, "in Ordnung"},
      {0x01, "Befehl unbekannt"},
      {0x02, "Ungueltiger Parameter"},
      {0x12, "Antwort passt nicht"},
      {0x16, "Diese Erweiterung kennt der Stick nicht"},
      {0x21, "Der Stick arbeitet noch"},
      {0x2E, "Kein passender Zugang auf diesem Stick"},
      {0x31, "PIN falsch"},
      {0x32, "PIN gesperrt, Stick aus- und wieder einstecken"},
      {0x34, "Zu viele Fehlversuche seit dem Einstecken"},
      {0x35, "PIN ist noetig, aber nicht gesetzt"},
      {0x36, "PIN wird verlangt"},
      // Statuses without a text of their own: a missed touch, a refusal, a bad pinAuth,
      // an unexpected CBOR type, an excluded or unknown credential, an action not allowed.
      {0x2F, "Fehler 0x2f"},
      {0x27, "Fehler 0x27"},
      {0x33, "Fehler 0x33"},
      {0x11, "Fehler 0x11"},
      {0x19, "Fehler 0x19"},
      {0x22, "Fehler 0x22"},
      {0x30, "Fehler 0x30"},
      {0x05, "Fehler 0x05"},
  };
  for (const auto& [code, text] : texte) {
    SCOPED_TRACE(code);
    EXPECT_EQ(CtapException::bedeutung(code), QString::fromLatin1(text));
    EXPECT_EQ(CtapException(code).text(), QStringLiteral("CtapException: ") + QString::fromLatin1(text));
  }
}

TEST(Ctap2, InfoNimmtNurBoolscheOptionen) {
  Skript skript;
  Ctap2 ctap(skript);
  // clientPin is the integer 1 here, not a boolean. It is dropped instead of being read as true,
  // which leaves rk as the single option and hatPin() false.
  const QCborMap info{{1, QCborArray{QStringLiteral("FIDO_2_0")}},
                      {2, QCborArray{QStringLiteral("hmac-secret")}},
                      {3, QByteArray(16, 'g')},
                      {4, QCborMap{{QStringLiteral("rk"), true}, {QStringLiteral("clientPin"), 1}}}};
  skript.antworten = {QByteArray(1, '\0') + CtapCbor::kodiere(info), QByteArray(1, '\0') + hex("a0"), hex("0001")};
  const CtapInfo a = runTask(ctap.holeInfo());
  EXPECT_EQ(skript.anfragen.at(0), hex("04"));
  EXPECT_TRUE(a.kannHmacSecret());
  EXPECT_FALSE(a.hatPin());
  EXPECT_EQ(a.optionen.size(), 1);
  EXPECT_EQ(a.aaguid.size(), 16);
  EXPECT_EQ(a.toString(), QStringLiteral("CTAP FIDO_2_0 | hmac-secret: ja | PIN: keine"));
  // An empty map is a valid answer: missing entries become empty fields rather than a failure.
  const CtapInfo leer = runTask(ctap.holeInfo());
  EXPECT_FALSE(leer.kannHmacSecret());
  EXPECT_TRUE(leer.versionen.isEmpty());
  // The third reply is status 00 followed by the integer 1. holeInfo reports it with a message of
  // its own, different from the one befehl gives for the same bytes.
  try {
    runTask(ctap.holeInfo());
    FAIL();
  } catch (const CtapFormatException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("authenticatorGetInfo lieferte kein CBOR-Objekt"));
  }
}

}  // namespace
}  // namespace kelto
