/*
 * Checks how WebSocket frames are written and read back. Single frames go through wsRahmen and
 * WsRahmenLeser; whole messages go through WsLeser, which joins fragments, reports events and
 * throws WsException on a breach. Most tests build the wire bytes with rahmen() and collect the
 * result with ereignisse(). Feeding the same bytes at once and one at a time must make no
 * difference, since a network read can end at any byte.
 */
#include "core/net/ws_rahmen.h"

#include "core/net/netz_fehler.h"
#include "support/test_random.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelto {

// GoogleTest finds this printer through the namespace of its argument, so it has to stay in kelto
// and outside the unnamed namespace.
void PrintTo(const WsEreignis& e, std::ostream* out) {
  *out << "{art " << static_cast<int>(e.art) << ", text \"" << e.text.toStdString() << "\", daten "
       << e.daten.toHex().toStdString() << ", code " << (e.code ? std::to_string(*e.code) : "none") << "}";
}

namespace {

using Art = WsEreignis::Art;

// Builds a frame without a mask, the form a server sends and the one WsLeser accepts.
QByteArray rahmen(WsOpcode op, const QByteArray& nutzlast, bool fin = true) {
  return wsRahmen(WsRahmen{fin, op, nutzlast});
}

// All events of `bytes`, fed at once or one byte at a time.
std::vector<WsEreignis> ereignisse(const QByteArray& bytes, bool stueckweise) {
  WsLeser leser;
  std::vector<WsEreignis> out;
  auto abholen = [&] {
    while (auto e = leser.naechstes()) out.push_back(*e);
  };
  if (stueckweise) {
    for (char c : bytes) {
      // The view covers a loop variable, so a reader that kept the view instead of copying the
      // byte would fail here.
      leser.fuettere(QByteArrayView(&c, 1));
      abholen();
    }
  } else {
    leser.fuettere(bytes);
    abholen();
  }
  return out;
}

TEST(WsRahmen, EveryLengthFormReadsBackAndMaskingHidesThePayload) {
  // The sizes sit on both sides of each change in the length field: the header takes 2 bytes up to
  // 125, 4 up to 65535 and 10 from 65536. Odd sizes are sent without the final bit, so both values
  // of it are covered.
  for (qsizetype n : {0, 1, 125, 126, 65535, 65536, 70000}) {
    SCOPED_TRACE(n);
    const QByteArray nutzlast = test::randomTestBytes(static_cast<std::size_t>(n));
    const WsRahmen r{n % 2 == 0, WsOpcode::Binaer, nutzlast};
    const QByteArray wire = wsRahmen(r);
    EXPECT_EQ(wire.size() - n, n < 126 ? 2 : n <= 0xFFFF ? 4 : 10);
    WsRahmenLeser leser;
    // With the last byte held back the reader must report nothing. For an empty payload this cuts
    // the header itself.
    leser.fuettere(wire.left(wire.size() - 1));
    EXPECT_FALSE(leser.naechster().has_value());
    leser.fuettere(wire.right(1));
    const auto gelesen = leser.naechster();
    ASSERT_TRUE(gelesen.has_value());
    EXPECT_EQ(*gelesen, r);

    // The client's form: mask bit, the key, the payload XORed with it.
    const QByteArray maske("\x12\x34\x56\x78", 4);
    const QByteArray maskiert = wsRahmen(r, maske);
    ASSERT_EQ(maskiert.size(), wire.size() + 4);
    // The unmasked header length is also where the key begins, because masking inserts four bytes
    // between header and payload.
    const qsizetype kopf = wire.size() - n;
    EXPECT_EQ(static_cast<std::uint8_t>(maskiert[1]) & 0x80, 0x80);
    EXPECT_EQ(maskiert.mid(kopf, 4), maske);
    QByteArray entschleiert = maskiert.mid(kopf + 4);
    for (qsizetype i = 0; i < entschleiert.size(); ++i)
      entschleiert[i] = static_cast<char>(entschleiert[i] ^ maske[i % 4]);
    EXPECT_EQ(entschleiert, nutzlast);
  }
}

TEST(WsLeser, JoinsFragmentsAroundControlFramesAndStopsAfterClose) {
  const QByteArray text = QStringLiteral("Grüße").toUtf8();  // the split falls inside "ü"
  // The text is 7 bytes, 47 72 C3 BC C3 9F 65, cut after the third and the fifth. Both cuts split
  // a character, so UTF-8 can be judged only on the joined message.
  const QByteArray bytes =
      rahmen(WsOpcode::Text, text.left(3), false) + rahmen(WsOpcode::Ping, "p") +
      rahmen(WsOpcode::Fortsetzung, text.mid(3, 2), false) + rahmen(WsOpcode::Fortsetzung, text.mid(5)) +
      rahmen(WsOpcode::Binaer, QByteArray("\x00\x01", 2)) + rahmen(WsOpcode::Pong, "") + rahmen(WsOpcode::Text, "") +
      rahmen(WsOpcode::Text, "\xEF\xBB\xBF{}") +
      rahmen(WsOpcode::Schluss, wsSchlussNutzlast(4410, QStringLiteral("tschüss"))) + rahmen(WsOpcode::Text, "danach");
  // The ping comes first, because the text is complete only two frames later. "danach" has no
  // entry: nothing is reported after the close frame.
  const std::vector<WsEreignis> erwartet = {
      {Art::Ping, {}, "p", std::nullopt},
      {Art::Text, QStringLiteral("Grüße"), {}, std::nullopt},
      {Art::Binaer, {}, QByteArray("\x00\x01", 2), std::nullopt},
      {Art::Pong, {}, {}, std::nullopt},
      {Art::Text, {}, {}, std::nullopt},
      {Art::Text, QStringLiteral("\uFEFF{}"), {}, std::nullopt},  // a leading BOM is text like any other
      {Art::Schluss, QStringLiteral("tschüss"), {}, 4410},
  };
  EXPECT_EQ(ereignisse(bytes, false), erwartet);
  EXPECT_EQ(ereignisse(bytes, true), erwartet);
  // A close frame may be empty; the event then has no code.
  EXPECT_EQ(ereignisse(rahmen(WsOpcode::Schluss, ""), false),
            (std::vector<WsEreignis>{{Art::Schluss, {}, {}, std::nullopt}}));
}

TEST(WsLeser, EveryBreachOfTheProtocolAndItsCloseCode) {
  struct Row {
    const char* name;
    QByteArray bytes;
    const char* text;
    int code;
  };
  // An unfinished text message, used to start another one inside it.
  const QByteArray start = rahmen(WsOpcode::Text, "a", false);
  // The frame over the limit announces 0x04000001, or 67108865 bytes, and carries no payload, so
  // it must be refused on its header. The long ping has 126 bytes, one more than a control frame
  // may hold. C1 is the final bit, a reserved bit and opcode 1.
  const Row rows[] = {
      {"reserved bit", QByteArray("\xC1\x00", 2), "reservierte Bits gesetzt", 1002},
      {"reserved opcode", QByteArray("\x83\x00", 2), "unbekannter Rahmentyp", 1002},
      {"masked by the server", QByteArray("\x81\x80\x00\x00\x00\x00", 6), "maskierter Rahmen vom Server", 1002},
      {"fragmented ping", QByteArray("\x09\x00", 2), "ungueltiger Steuerrahmen", 1002},
      {"long ping", rahmen(WsOpcode::Ping, QByteArray(126, 'p')), "ungueltiger Steuerrahmen", 1002},
      {"length with top bit", QByteArray("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10), "ungueltige Rahmenlaenge",
       1002},
      {"frame over the limit", QByteArray("\x82\x7F\x00\x00\x00\x00\x04\x00\x00\x01", 10), "Nachricht zu gross", 1009},
      {"continuation first", rahmen(WsOpcode::Fortsetzung, "a"), "Fortsetzung ohne Anfang", 1002},
      {"new message inside one", start + rahmen(WsOpcode::Binaer, "b"), "neue Nachricht vor dem Ende der vorigen",
       1002},
      {"text not UTF-8", rahmen(WsOpcode::Text, "\xC3\x28"), "Text ist kein gueltiges UTF-8", 1007},
      {"text cut inside a character", rahmen(WsOpcode::Text, "\xC3"), "Text ist kein gueltiges UTF-8", 1007},
      {"close of one byte", rahmen(WsOpcode::Schluss, "\x03"), "ungueltiger Schlussrahmen", 1002},
      {"close code 1005", rahmen(WsOpcode::Schluss, wsSchlussNutzlast(1005)), "ungueltiger Schlusscode", 1002},
      {"close code 999", rahmen(WsOpcode::Schluss, wsSchlussNutzlast(999)), "ungueltiger Schlusscode", 1002},
      {"close code 2000", rahmen(WsOpcode::Schluss, wsSchlussNutzlast(2000)), "ungueltiger Schlusscode", 1002},
      {"close code 5000", rahmen(WsOpcode::Schluss, wsSchlussNutzlast(5000)), "ungueltiger Schlusscode", 1002},
      {"close reason not UTF-8", rahmen(WsOpcode::Schluss, wsSchlussNutzlast(1000) + "\xFF"),
       "Schlussgrund ist kein gueltiges UTF-8", 1007},
  };
  for (const Row& row : rows) {
    for (bool stueckweise : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (stueckweise ? " (byte by byte)" : ""));
      try {
        // Must throw in both ways of feeding, with the same text and close code.
        ereignisse(row.bytes, stueckweise);
        ADD_FAILURE() << "no failure";
      } catch (const WsException& e) {
        EXPECT_EQ(e.text(), QStringLiteral("WsException: ") + QLatin1String(row.text));
        EXPECT_EQ(e.schlusscode(), row.code);
      }
    }
  }
}

TEST(WsLeser, AcceptsEveryCloseCodeAPeerMaySend) {
  // Includes 3000 and 4999, the ends of the range for applications. Their outer neighbour 5000 is
  // refused in the test above, as are 999 and 2000.
  for (int code : {1000, 1001, 1003, 1007, 1011, 1014, 3000, 4999}) {
    SCOPED_TRACE(code);
    const auto e = ereignisse(rahmen(WsOpcode::Schluss, wsSchlussNutzlast(code)), false);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].code, code);
  }
}

}  // namespace
}  // namespace kelto
