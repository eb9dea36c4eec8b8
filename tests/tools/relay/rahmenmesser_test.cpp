// The frame meter: every frame head in a client's stream is counted, however the stream is cut,
// and the size of an unfinished fragmented message follows its frames.
#include "kern/rahmenmesser.h"
#include "relay_hilfe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kelto::relay::test {
namespace {

// A client frame with or without its last-frame bit.
QByteArray teil(int opcode, const QByteArray& nutzlast, bool letzter, std::optional<quint64> laenge = std::nullopt) {
  QByteArray r = clientRahmen(opcode, nutzlast, laenge);
  if (!letzter) r[0] = static_cast<char>(opcode);
  return r;
}

TEST(RahmenmesserTest, CountsEveryFrameAndFollowsUnfinishedMessagesHoweverTheStreamIsCut) {
  struct Fall {
    const char* name;
    QByteArray strom;
    std::int64_t rahmen;
    bool stueckeln;
    std::int64_t unfertig;
  };
  const QByteArray gross(70'000, 'g');  // a length in 16 bits
  const std::vector<Fall> faelle = {
      {"empty text, ping, pong and close",
       teil(1, {}, true) + teil(9, {}, true) + teil(10, "p", true) + teil(8, {}, true), 4, false, 0},
      {"a message in three fragments", teil(1, "ab", false) + teil(0, "cde", false) + teil(0, "f", true), 3, false, 0},
      {"an unfinished message fed with empty continuations and pings",
       teil(1, "abc", false) + teil(0, {}, false) + teil(9, "x", true) + teil(0, {}, false) + teil(0, "de", false), 5,
       true, 5},
      {"an unfinished binary message of a 16-bit length", teil(2, gross, false), 1, true, 70'000},
      {"a frame announcing 2^40 bytes, its head alone", teil(1, {}, false, 1ULL << 40), 1, true, 1LL << 40},
      {"a new message after a finished one", teil(1, "a", false) + teil(0, "b", true) + teil(1, "cd", false), 3, true,
       2},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // Whole, byte by byte, and in pieces of seven.
    for (const qsizetype stueck : {f.strom.size(), qsizetype{1}, qsizetype{7}}) {
      SCOPED_TRACE(stueck);
      Rahmenmesser m;
      std::int64_t rahmen = 0;
      for (qsizetype i = 0; i < f.strom.size(); i += stueck)
        rahmen += m.miss(QByteArrayView(f.strom).sliced(i, std::min(stueck, f.strom.size() - i))).rahmen;
      EXPECT_EQ(rahmen, f.rahmen);
      EXPECT_EQ(m.imStueckeln(), f.stueckeln);
      EXPECT_EQ(m.unfertig(), f.unfertig);
    }
  }
}

TEST(RahmenmesserTest, TellsWhenAFragmentedMessageBeginsAndEnds) {
  Rahmenmesser m;
  const auto a = m.miss(teil(1, "a", false));
  EXPECT_TRUE(a.begonnen);
  EXPECT_FALSE(a.beendet);
  const auto b = m.miss(teil(0, "b", false) + teil(9, {}, true));
  EXPECT_FALSE(b.begonnen || b.beendet);
  const auto c = m.miss(teil(0, "c", true) + teil(1, "d", false));
  EXPECT_TRUE(c.beendet);
  EXPECT_TRUE(c.begonnen);
  EXPECT_EQ(m.unfertig(), 1);
}

}  // namespace
}  // namespace kelto::relay::test
