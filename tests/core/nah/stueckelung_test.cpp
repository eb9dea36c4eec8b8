/*
 * Pins down how a message is cut into radio chunks and put together again. zerlege puts a
 * nine-byte header before each payload: one byte for the format, then two each for message number,
 * index, count and checksum, high byte first. Stueck::lies reads one chunk back and refuses broken
 * ones. Sammler collects chunks by message number and returns the whole message from the nimm call
 * that brought the last missing piece.
 */
#include "core/nah/stueckelung.h"

#include "base/async/clock.h"
#include "support/fehler_text.h"
#include "support/test_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace kelto::funk {
namespace {

using test::fehlerTextVon;
using namespace std::chrono_literals;
using stueckelung::crc16;
using stueckelung::zerlege;

TEST(Stueckelung, ChecksumIsCcittFalse) {
  // 0x29B1 is the well-known check value of this CRC for these nine digits; empty input leaves the
  // start value 0xFFFF.
  EXPECT_EQ(crc16("123456789"), 0x29B1);
  EXPECT_EQ(crc16(""), 0xFFFF);
}

TEST(Stueckelung, CutsIntoNumberedChunks) {
  const QList<QByteArray> eins = zerlege("x", 491, 0x1234);
  ASSERT_EQ(eins.size(), 1);
  const std::uint16_t crc = crc16("x");
  // The length 7 is spelled out because the literal holds zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(eins[0], QByteArray("\x01\x12\x34\x00\x00\x00\x01", 7) + QByteArray(1, static_cast<char>(crc >> 8)) +
                         QByteArray(1, static_cast<char>(crc & 0xFF)) + "x");

  const QByteArray gross = test::randomTestBytes(65536);
  const QList<QByteArray> stuecke = zerlege(gross, 491, 7);
  // 65536 bytes fill 133 chunks of 491 (65303 bytes) and leave 233 for the last, hence 134.
  ASSERT_EQ(stuecke.size(), 134);
  QByteArray wieder;
  for (int i = 0; i < stuecke.size(); ++i) {
    const Stueck s = Stueck::lies(stuecke[i]);
    EXPECT_EQ(s.index, i);
    EXPECT_EQ(s.anzahl, 134);
    EXPECT_EQ(s.nummer, 7);
    // Each chunk carries the checksum of the whole message, not of its own payload, so it can be
    // verified only once everything is there.
    EXPECT_EQ(s.pruefsumme, crc16(gross));
    EXPECT_EQ(s.nutzlast.size(), i < 133 ? 491 : 65536 - 133 * 491);
    wieder += s.nutzlast;
  }
  EXPECT_EQ(wieder, gross);
}

TEST(Stueckelung, RefusesWhatCannotBeCut) {
  // Exactly the largest size allowed, so the last case fails on the chunk count alone: 65536 / 15
  // rounds up to 4370.
  const QByteArray gross(65536, 'g');
  struct Fall {
    const char* name;
    std::function<void()> tu;
    const char* text;
  };
  const Fall faelle[] = {
      {"empty", [] { zerlege("", 10, 1); }, "StueckKaputt: eine leere Sendung gibt es nicht"},
      {"too large", [] { zerlege(QByteArray(65537, 'g'), 491, 1); }, "SendungZuGross: 65537 Byte, erlaubt sind 65536"},
      {"no payload", [] { zerlege("abc", 0, 1); }, "StueckKaputt: Nutzlast je Stueck muss mindestens 1 sein"},
      {"number too large", [] { zerlege("abc", 10, 65536); }, "StueckKaputt: Sendungsnummer passt nicht in zwei Byte"},
      {"negative number", [] { zerlege("abc", 10, -1); }, "StueckKaputt: Sendungsnummer passt nicht in zwei Byte"},
      {"too many chunks", [&] { zerlege(gross, 15, 1); }, "SendungZuGross: 4370 Stuecke, erlaubt sind 4096"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fehlerTextVon(f.tu), QString::fromUtf8(f.text));
  }
}

TEST(Stueckelung, ReaderRefusesBrokenChunks) {
  // The middle one of "ha", "ll" and "o": index 1 of 3, eleven bytes long.
  const QByteArray gut = zerlege("hallo", 2, 3)[1];
  // Changes a copy, so gut stays intact for the next case. Bytes 5 and 6 hold the count: 0x10 and
  // 0x01 there make 4097.
  const auto mit = [&](int at, char wert) {
    QByteArray b = gut;
    b[at] = wert;
    return b;
  };
  struct Fall {
    const char* name;
    QByteArray bytes;
    const char* text;
  };
  const Fall faelle[] = {
      {"short", gut.left(8), "StueckKaputt: 8 Byte, der Rahmen allein braucht 9"},
      {"format 2", mit(0, 2), "StueckKaputt: Fassung 2, erwartet 1"},
      {"count 0", mit(6, 0), "StueckKaputt: Stueckzahl 0"},
      {"count 4097", mit(5, 0x10).replace(6, 1, QByteArray(1, 0x01)),
       "StueckKaputt: 4097 Stuecke angekuendigt, erlaubt sind 4096"},
      {"index beyond count", mit(4, 3), "StueckKaputt: Stueck 3 von 3"},
      {"no payload", gut.left(9), "StueckKaputt: Stueck ohne Nutzlast"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fehlerTextVon([&] { Stueck::lies(f.bytes); }), QString::fromUtf8(f.text));
  }
}

class SammlerTest : public ::testing::Test {
 protected:
  // Must stay above sammler, whose constructor takes it: members are initialised in the order of
  // declaration.
  async::ManualClock uhr;
  Sammler sammler{uhr};
};

TEST_F(SammlerTest, ReassemblesInAnyOrderAndIgnoresDuplicates) {
  const QByteArray nachricht = test::randomTestBytes(5000);
  QList<QByteArray> stuecke = zerlege(nachricht, 491, 9);
  // 5000 bytes make 11 chunks; reversed, chunk 0 comes last. Ten chunks are taken in twenty calls,
  // so counting calls instead of distinct indexes would finish too early.
  std::reverse(stuecke.begin(), stuecke.end());
  for (int i = 0; i + 1 < stuecke.size(); ++i) {
    EXPECT_EQ(sammler.nimm(stuecke[i]), std::nullopt);
    EXPECT_EQ(sammler.nimm(stuecke[i]), std::nullopt);  // a duplicate
  }
  EXPECT_EQ(sammler.nimm(stuecke.last()), nachricht);
  EXPECT_EQ(sammler.offeneZahl(), 0);
}

TEST_F(SammlerTest, WrongChecksumFailsOnTheLastChunkAndDropsTheFrame) {
  QList<QByteArray> stuecke = zerlege("eine Nachricht", 4, 2);
  // Flips the same bit of the checksum's low byte in every chunk. They still agree with each
  // other, so only the check over the assembled bytes can notice.
  for (QByteArray& s : stuecke) s[8] = static_cast<char>(s[8] ^ 0x01);
  for (int i = 0; i + 1 < stuecke.size(); ++i) EXPECT_EQ(sammler.nimm(stuecke[i]), std::nullopt);
  EXPECT_EQ(fehlerTextVon([&] { sammler.nimm(stuecke.last()); }), "StueckKaputt: Pruefsumme der Sendung stimmt nicht");
  EXPECT_EQ(sammler.offeneZahl(), 0);
}

TEST_F(SammlerTest, FifthOpenFrameEvictsTheOldest) {
  // One second between the frames gives each its own age, so it is clear that number 1 is the
  // oldest.
  for (int nummer = 1; nummer <= 4; ++nummer) {
    sammler.nimm(zerlege("abcdef", 2, nummer)[0]);
    uhr.advance(1s);
  }
  sammler.nimm(zerlege("abcdef", 2, 5)[0]);
  EXPECT_EQ(sammler.offeneZahl(), 4);
  // Frame 2 is still there.
  const QList<QByteArray> zweite = zerlege("abcdef", 2, 2);
  EXPECT_EQ(sammler.nimm(zweite[1]), std::nullopt);
  // Completing frame 2 also frees a place, so the late chunks of frame 1 below push nobody out.
  EXPECT_EQ(sammler.nimm(zweite[2]), QByteArray("abcdef"));
  // Frame 1 was evicted: its remaining chunks no longer complete it.
  const QList<QByteArray> erste = zerlege("abcdef", 2, 1);
  EXPECT_EQ(sammler.nimm(erste[1]), std::nullopt);
  EXPECT_EQ(sammler.nimm(erste[2]), std::nullopt);
}

TEST_F(SammlerTest, ReusedNumberAndStaleFramesStartAfresh) {
  // The same number with another count: the new frame is assembled from its own chunks.
  const QList<QByteArray> alt = zerlege("aaaaaa", 2, 4);
  const QList<QByteArray> neu = zerlege("bbbb", 2, 4);
  sammler.nimm(alt[0]);
  sammler.nimm(alt[1]);
  // Had the chunks of alt stayed, "aa" at index 0 could have been joined with this "bb".
  EXPECT_EQ(sammler.nimm(neu[1]), std::nullopt);
  EXPECT_EQ(sammler.nimm(neu[0]), QByteArray("bbbb"));
  // A frame whose first chunk came 31 seconds ago starts again.
  const QList<QByteArray> spaet = zerlege("cccccc", 2, 6);
  sammler.nimm(spaet[0]);
  sammler.nimm(spaet[1]);
  uhr.advance(31s);
  EXPECT_EQ(sammler.nimm(spaet[2]), std::nullopt);
  // Only the two payload bytes of the late chunk count; the four held before it are gone, and
  // headers are not included.
  EXPECT_EQ(sammler.offeneBytes(), 2);
}

TEST_F(SammlerTest, HeldBytesAreBounded) {
  // Three frames of 64 KiB less their last chunk fill the store; a fourth chunk overflows it.
  for (int nummer = 0; nummer < 3; ++nummer) {
    const QList<QByteArray> stuecke = zerlege(QByteArray(65536, 'x'), 491, nummer);
    // Leaves 3 * 65303 = 195909 bytes held, 699 below the bound of 196608.
    for (int i = 0; i + 1 < stuecke.size(); ++i) sammler.nimm(stuecke[i]);
  }
  const std::int64_t vorher = sammler.offeneBytes();
  EXPECT_LE(vorher, 196608);
  const QList<QByteArray> mehr = zerlege(QByteArray(2000, 'y'), 491, 9);
  // The fourth open frame, so none is evicted for their number; 491 more bytes make 196400, which
  // still fits.
  sammler.nimm(mehr[0]);
  EXPECT_EQ(fehlerTextVon([&] {
              // The first chunk is a duplicate and adds nothing; the second would bring the total
              // to 196891.
              for (const QByteArray& s : mehr) sammler.nimm(s);
            }),
            "SendungZuGross: zu viele angefangene Sendungen im Speicher");
  EXPECT_LE(sammler.offeneBytes(), 196608);
}

}  // namespace
}  // namespace kelto::funk
