#include "core/nah/nahfunk.h"

#include "base/async/clock.h"
#include "support/fehler_text.h"
#include "support/funk_simulator.h"
#include "support/run_task.h"
#include "support/test_random.h"

#include <QVariantMap>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::fehlerTextVon;
using test::runTask;

class NahfunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runTask(empfaenger.postfachAuf());
    empfaenger.horcheAuf();
    sender.horcheAuf();
  }

  // The next whole frame B receives, after `tu` ran (a frame that never comes fails the
  // test through the hang guard).
  template <typename F>
  std::optional<Eingegangen> empfange(F&& tu) {
    auto naechster = empfaenger.eingang().next();
    tu();
    return runTask(std::move(naechster));
  }

  async::ManualClock uhr;
  test::Funkraum raum;
  test::FunkGeraet& a = raum.neu(QStringLiteral("A"));
  test::FunkGeraet& b = raum.neu(QStringLiteral("B"));
  Nahfunk sender{uhr, a.kanaele()};
  Nahfunk empfaenger{uhr, b.kanaele()};
};

TEST_F(NahfunkTest, DefaultMtuCarries491BytesPerChunk) {
  const QByteArray frame = test::randomTestBytes(1000);
  const auto kam = empfange([&] { runTask(sender.sende(QStringLiteral("B"), frame)); });
  ASSERT_TRUE(kam.has_value());
  EXPECT_EQ(kam->geraet, QStringLiteral("A"));
  EXPECT_EQ(kam->daten, frame);
  ASSERT_EQ(a.sendungen.size(), 1);
  ASSERT_EQ(a.sendungen[0].size(), 3);
  EXPECT_EQ(a.sendungen[0][0].size(), 500);
  EXPECT_EQ(a.sendungen[0][2].size(), 9 + 1000 - 2 * 491);
  // The first frame is number 1, the next number 2.
  EXPECT_EQ(a.sendungen[0][0].mid(1, 2), QByteArray("\x00\x01", 2));
  runTask(sender.sende(QStringLiteral("B"), "x"));
  EXPECT_EQ(a.sendungen[1][0].mid(1, 2), QByteArray("\x00\x02", 2));
}

TEST_F(NahfunkTest, SmallerMtuAskedForIsLearnedOnce) {
  b.mtu = 185;
  const QByteArray frame = test::randomTestBytes(1000);
  const auto kam = empfange([&] { runTask(sender.sende(QStringLiteral("B"), frame)); });
  ASSERT_TRUE(kam.has_value());
  EXPECT_EQ(kam->daten, frame);
  ASSERT_EQ(a.sendungen.size(), 2);
  EXPECT_EQ(a.sendungen[1][0].size(), 185);  // 176 payload bytes
  EXPECT_EQ(sender.mtuFuer(QStringLiteral("B")), 185);
  // The same message number for the retry.
  EXPECT_EQ(a.sendungen[0][0].mid(1, 2), a.sendungen[1][0].mid(1, 2));
  runTask(sender.sende(QStringLiteral("B"), frame));
  EXPECT_EQ(a.sendungen.size(), 3);
}

TEST_F(NahfunkTest, MtuRefusalsAreClampedAndRetriedOnlyOnce) {
  b.mtu = 10;
  EXPECT_EQ(fehlerTextVon([&] { runTask(sender.sende(QStringLiteral("B"), "eine kleine Nachricht")); }),
            QStringLiteral("FunkFehler(FUNK): ZU_GROSS:10"));
  ASSERT_EQ(a.sendungen.size(), 2);
  EXPECT_EQ(a.sendungen[1][0].size(), 20);  // clamped to MTU 20: 11 payload bytes
  EXPECT_EQ(sender.mtuFuer(QStringLiteral("B")), 20);

  // A larger MTU than the one used is not retried.
  Nahfunk dritter(uhr, a.kanaele());
  a.naechsterFehler.insert(QStringLiteral("sende"), {QStringLiteral("FUNK"), QStringLiteral("ZU_GROSS:600")});
  try {
    runTask(dritter.sende(QStringLiteral("B"), "x"));
    ADD_FAILURE();
  } catch (const FunkFehler& e) {
    EXPECT_EQ(e.text(), QStringLiteral("FunkFehler(FUNK): ZU_GROSS:600"));
    EXPECT_TRUE(e.nichtsHinaus());
  }
  EXPECT_EQ(a.aufrufe.count(QStringLiteral("sende")), 3);
}

TEST_F(NahfunkTest, ChannelErrorsBecomeRadioFailures) {
  a.naechsterFehler.insert(QStringLiteral("sucheAn"), {QStringLiteral("BESETZT"), QString()});
  EXPECT_EQ(fehlerTextVon([&] { runTask(sender.sucheAn()); }), QStringLiteral("FunkFehler(BESETZT): ohne Angabe"));
  a.naechsterFehler.insert(QStringLiteral("sende"), {QStringLiteral("FUNK"), QStringLiteral("Verbindung abgerissen")});
  try {
    runTask(sender.sende(QStringLiteral("B"), "x"));
    ADD_FAILURE();
  } catch (const FunkFehler& e) {
    EXPECT_EQ(e.code(), QStringLiteral("FUNK"));
    EXPECT_FALSE(e.nichtsHinaus());
  }
  // Frames that cannot be cut are refused before the radio is asked.
  EXPECT_EQ(fehlerTextVon([&] { runTask(sender.sende(QStringLiteral("B"), QByteArray(70000, 'x'))); }),
            QStringLiteral("FunkFehler(ZU_GROSS): 70000 Byte, erlaubt sind 65536"));
  EXPECT_EQ(fehlerTextVon([&] { runTask(sender.sende(QStringLiteral("B"), QByteArray())); }),
            QStringLiteral("FunkFehler(ZERLEGEN): eine leere Sendung gibt es nicht"));
  // Without a radio on this platform nothing becomes a FunkFehler: the plug-in is missing.
  ChannelRegistry leer;
  Nahfunk ohneFunk(uhr, leer);
  EXPECT_THROW(runTask(ohneFunk.sucheAn()), MissingPluginException);
  EXPECT_THROW(runTask(ohneFunk.sende(QStringLiteral("B"), "x")), MissingPluginException);
  EXPECT_THROW(ohneFunk.horcheAuf(), MissingPluginException);
}

TEST_F(NahfunkTest, SightingsKeepOnlySixByteBeacons) {
  auto naechste = empfaenger.gesehen().next();
  b.ereignis(QVariantMap{{QStringLiteral("art"), QStringLiteral("gesehen")},
                         {QStringLiteral("geraet"), QStringLiteral("A")},
                         {QStringLiteral("rssi"), -71},
                         {QStringLiteral("leuchtfeuer"), QVariantList{QByteArray(6, 'x'), QByteArray(8, 'y'), 5}}});
  const auto g = runTask(std::move(naechste));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->geraet, QStringLiteral("A"));
  EXPECT_EQ(g->rssi, -71);
  EXPECT_EQ(g->leuchtfeuer, QList<QByteArray>{QByteArray(6, 'x')});
}

TEST_F(NahfunkTest, DisconnectDiscardsHalfFrames) {
  const QByteArray frame = test::randomTestBytes(1500);
  // The last chunk is lost: the frame stays half received.
  a.verliere = [](const QByteArray& s) { return static_cast<std::uint8_t>(s[4]) == 3; };
  runTask(sender.sende(QStringLiteral("B"), frame));
  raum.verbindung(QStringLiteral("A"), QStringLiteral("B"), false);
  // Its missing chunk arrives after the disconnect and completes nothing.
  const QByteArray letzter = a.sendungen[0][3];
  a.verliere = {};
  b.ereignis(QVariantMap{{QStringLiteral("art"), QStringLiteral("stueck")},
                         {QStringLiteral("geraet"), QStringLiteral("A")},
                         {QStringLiteral("daten"), letzter}});
  // The next frame arrives whole; had the old chunks stayed, the first frame would come first.
  const QByteArray zweiter = test::randomTestBytes(300);
  const auto kam = empfange([&] { runTask(sender.sende(QStringLiteral("B"), zweiter)); });
  ASSERT_TRUE(kam.has_value());
  EXPECT_EQ(kam->daten, zweiter);
}

// Many radio device ids, each with half frames, hold no more than the cap together: the
// least recently heard from goes first; what is left goes when it has been idle long enough.
TEST_F(NahfunkTest, HalfFramesOfManyDevicesStayBounded) {
  const auto stueck = [&](const QString& geraet, const QByteArray& daten) {
    b.ereignis(QVariantMap{{QStringLiteral("art"), QStringLiteral("stueck")},
                           {QStringLiteral("geraet"), geraet},
                           {QStringLiteral("daten"), daten}});
  };
  // Three frames of 65,536 bytes per device, each cut in two and only its first half sent:
  // 98,304 open bytes per device.
  std::map<QString, QList<QList<QByteArray>>> gesendet;
  std::int64_t hoechstens = 0;
  for (int g = 0; g < 40; ++g) {
    const QString geraet = QStringLiteral("G%1").arg(g);
    for (int n = 1; n <= 3; ++n) {
      const QList<QByteArray> teile = funk::stueckelung::zerlege(test::randomTestBytes(65536), 32768, n);
      gesendet[geraet].append(teile);
      stueck(geraet, teile[0]);
      hoechstens = std::max(hoechstens, empfaenger.offeneBytes());
    }
    uhr.advance(std::chrono::seconds(1));
  }
  EXPECT_LE(hoechstens, Nahfunk::kHoechstBytesOffen);
  EXPECT_GE(hoechstens, Nahfunk::kHoechstBytesOffen - 3 * 32768);
  EXPECT_LE(empfaenger.sammlerZahl(), static_cast<int>(Nahfunk::kHoechstBytesOffen / (3 * 32768)));

  // The newest device's frame completes; the oldest device's half was dropped.
  const auto neuester = empfange([&] { stueck(QStringLiteral("G39"), gesendet[QStringLiteral("G39")][2][1]); });
  ASSERT_TRUE(neuester.has_value());
  EXPECT_EQ(neuester->geraet, QStringLiteral("G39"));
  const auto danach = empfange([&] {
    stueck(QStringLiteral("G0"), gesendet[QStringLiteral("G0")][2][1]);
    stueck(QStringLiteral("G39"), gesendet[QStringLiteral("G39")][1][1]);
  });
  ASSERT_TRUE(danach.has_value());
  EXPECT_EQ(danach->geraet, QStringLiteral("G39"));

  // Idle reassemblers expire on the clock, with no further chunk arriving.
  EXPECT_GT(empfaenger.sammlerZahl(), 0);
  uhr.advance(std::chrono::seconds(29));
  EXPECT_GT(empfaenger.sammlerZahl(), 0);
  uhr.advance(std::chrono::seconds(1));
  EXPECT_EQ(empfaenger.sammlerZahl(), 0);
  EXPECT_EQ(empfaenger.offeneBytes(), 0);
}

TEST_F(NahfunkTest, RadioStateFromTheReplyMap) {
  a.zustand = QVariantMap{{QStringLiteral("vorhanden"), true},
                          {QStringLiteral("an"), true},
                          {QStringLiteral("jeWerbung"), 20},
                          {QStringLiteral("werberVorhanden"), false},
                          {QStringLiteral("rechte"), QStringLiteral("ja")}};
  const Funkzustand z = runTask(sender.zustand());
  EXPECT_EQ(toString(z), QStringLiteral("Funkzustand(zuAlt: false, vorhanden: true, an: true, rechte: false, werber: "
                                        "false, erweitert: true, jeWerbung: 20)"));
  EXPECT_EQ(Funkzustand::aus(QVariant()), Funkzustand{});
}

}  // namespace
}  // namespace kelto
