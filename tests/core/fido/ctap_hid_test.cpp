/*
 * Checks the CTAP transport over USB HID reports: cutting a message into 64-byte reports, joining
 * replies, the INIT exchange, and whole slot creation and opening through HardwareKeyFactor. The
 * low-level tests feed prepared reports through SkriptHid and look at what was written; the others
 * put a software stick behind test::StickHid instead. The transport owns its device, so a test
 * keeps a reference or a callback to observe it. Where waiting matters, a ManualClock supplies the
 * time, so a minute's timeout costs no real minute.
 */
#include "core/fido/ctap_hid.h"

#include "core/lock/hardware_key_factor.h"
#include "support/run_task.h"
#include "support/software_stick.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace kelto {
namespace {

using test::runTask;
using test::runTaskMitUhr;

constexpr std::uint32_t kKanal = 0x0A0B0C0D;

// Builds one raw report: the channel in the first four bytes, then `art`, then `rest`. For an
// initialisation report `rest` has to begin with the two length bytes; for a continuation the data
// follows at once.
QByteArray bericht(std::uint32_t kanal, std::uint8_t art, const QByteArray& rest = {}) {
  return CtapHidTransport::_bericht(kanal, art, rest);
}

// Prepared input reports; written reports are kept. `beimLesen` runs before each read.
class SkriptHid final : public HidGeraet {
 public:
  // The timeout argument is ignored, so time passes only if `beimLesen` moves a clock. An empty
  // queue throws instead of waiting, which ends a read that wants more reports than the test
  // prepared.
  QCoro::Task<QByteArray> lies(std::chrono::milliseconds) override {
    if (beimLesen) beimLesen();
    if (eingang.empty()) throw CtapFormatException(QStringLiteral("Keine Antwort vom Stick"));
    QByteArray b = eingang.front();
    eingang.pop_front();
    co_return b;
  }
  QCoro::Task<> schreibe(QByteArray b) override {
    ausgang << b;
    co_return;
  }
  QCoro::Task<> schliesse() override {
    ++geschlossen;
    co_return;
  }
  std::deque<QByteArray> eingang;
  QList<QByteArray> ausgang;
  std::function<void()> beimLesen;
  int geschlossen = 0;
};

TEST(CtapHid, NachrichtenInBerichten) {
  struct Fall {
    qsizetype laenge;
    std::size_t berichte;
    int letzteFolge;  // -1: only the initialisation report
  };
  // The first report has 64 - 7 = 57 bytes of room, a continuation 64 - 5 = 59. So 58 bytes need a
  // second report with sequence 0, and 7609 = 57 + 128 * 59 fills 129 reports, the last with
  // sequence 127.
  const Fall faelle[] = {{0, 1, -1}, {57, 1, -1}, {58, 2, 0}, {7609, 129, 127}};
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.laenge);
    const QByteArray daten(f.laenge, 'd');
    const std::vector<QByteArray> berichte = CtapHidTransport::_berichte(kKanal, 0x90, daten);
    ASSERT_EQ(berichte.size(), f.berichte);
    for (const QByteArray& b : berichte) EXPECT_EQ(b.size(), 64);
    EXPECT_EQ(static_cast<unsigned char>(berichte[0][4]), 0x90);
    // The length is big-endian: 7609 is 0x1DB9, so 29 * 256 + 185.
    EXPECT_EQ(static_cast<unsigned char>(berichte[0][5]) * 256 + static_cast<unsigned char>(berichte[0][6]), f.laenge);
    if (f.letzteFolge >= 0) {
      EXPECT_EQ(static_cast<unsigned char>(berichte.back()[4]), f.letzteFolge);
    }
  }
  // 58 bytes: the continuation carries one byte, then zeros.
  const std::vector<QByteArray> zwei = CtapHidTransport::_berichte(kKanal, 0x90, QByteArray(58, 'x'));
  EXPECT_EQ(zwei[1].mid(5, 2), QByteArray("x\0", 2));
  // One byte more would need sequence 128, whose high bit marks an initialisation report, so the
  // message is refused before anything is built.
  EXPECT_THROW(CtapHidTransport::_berichte(kKanal, 0x90, QByteArray(7610, 'x')), ArgumentError);
}

TEST(CtapHid, AntwortenZusammensetzen) {
  async::ManualClock uhr;
  auto geraet = std::make_unique<SkriptHid>();
  // Taken before the move; it stays valid as long as the transport lives.
  SkriptHid& hid = *geraet;
  CtapHidTransport transport(std::move(geraet), uhr);
  // Without verbinde there is no channel yet, so sending is refused and no report reaches the
  // device.
  EXPECT_THROW(runTask(transport.sende(QByteArray(1, '\x04'))), StateError);
  EXPECT_TRUE(hid.ausgang.isEmpty());

  const QByteArray daten(100, 'a');
  // First report of a reply that announces `laenge` bytes but carries 57 of them whatever the
  // length. A length of 200 becomes 00 C8.
  const auto start = [&](qsizetype laenge) {
    return bericht(kKanal, 0x90,
                   QByteArray(1, char(laenge >> 8)) + QByteArray(1, char(laenge & 0xFF)) + daten.first(57));
  };
  // 100 bytes from 57 + 43, with a report of another channel between; extra bytes ignored.
  hid.eingang = {start(100), bericht(0x01, 0x00, "x"), bericht(kKanal, 0x00, QByteArray(59, 'a'))};
  EXPECT_EQ(runTask(transport._leseNachricht(kKanal, 0x90)), daten);

  // Returns an empty string when the read succeeds, so a missing failure shows up as a mismatch in
  // the comparison.
  const auto fehler = [&]() -> QString {
    try {
      runTask(transport._leseNachricht(kKanal, 0x90));
    } catch (const CtapFormatException& e) {
      return e.message();
    }
    return {};
  };
  // 200 bytes are 57 + 59 + 59 + 25, so sequences 0, 1 and 2 are due. Going from 0 straight to 2
  // must be noticed, or the data would be joined with a hole.
  hid.eingang = {start(200), bericht(kKanal, 0x00, QByteArray(59, 'a')), bericht(kKanal, 0x02, QByteArray(59, 'a'))};
  EXPECT_EQ(fehler(), QStringLiteral("Fortsetzung 2 statt 1, ein Paket fehlt"));
  // The error code is the first byte after the length field, and it is reported although the
  // length here is 0.
  hid.eingang = {bericht(kKanal, 0xBF, QByteArray("\0\0\x06", 3))};
  EXPECT_EQ(fehler(), QStringLiteral("CTAPHID-Fehler 0x06"));
  hid.eingang = {start(100), start(100)};
  EXPECT_EQ(fehler(), QStringLiteral("Anfang statt Fortsetzung, Antwort durcheinander"));
  hid.eingang = {bericht(kKanal, 0x83)};
  EXPECT_EQ(fehler(), QStringLiteral("unerwartete Antwortart 0x83"));
  // Six bytes cannot even hold the seven-byte head of an initialisation report.
  hid.eingang = {QByteArray(6, '\0')};
  EXPECT_EQ(fehler(), QStringLiteral("Paket zu kurz"));

  // Keep-alives for a minute are waited out; past it the key counts as silent.
  hid.eingang = {};
  for (int i = 0; i < 20; ++i) hid.eingang.push_back(bericht(kKanal, 0xBB, QByteArray(1, '\x02')));
  // Twenty reads of 4 seconds would take 80 seconds, so the queue cannot run dry before the minute
  // is over and the failure comes from the clock.
  hid.beimLesen = [&] { uhr.advance(std::chrono::seconds(4)); };
  EXPECT_EQ(fehler(), QStringLiteral("Der Stick antwortet nicht"));
  EXPECT_GE(hid.eingang.size(), 3u);  // it gave up after about 15 reads, not at the first
}

TEST(CtapHid, InitPrueftDieNonce) {
  auto geraet = std::make_unique<SkriptHid>();
  SkriptHid& hid = *geraet;
  CtapHidTransport transport(std::move(geraet));
  // Well formed, on the broadcast channel and with the right length of 0x0011 = 17 bytes, but the
  // nonce in it is not the one that was sent. Accepting it would mean taking over a channel given
  // to another program.
  hid.eingang = {bericht(CtapHidTransport::kRundruf, 0x86, QByteArray("\x00\x11", 2) + QByteArray(17, 'n'))};
  try {
    runTask(transport.verbinde());
    FAIL();
  } catch (const CtapFormatException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("INIT-Antwort gehoert zu einer fremden Anfrage"));
  }
  ASSERT_EQ(hid.ausgang.size(), 1);
  // Broadcast channel, INIT, length 8: the request carries just the nonce.
  EXPECT_EQ(hid.ausgang[0].left(7), QByteArray("\xff\xff\xff\xff\x86\x00\x08", 7));
}

TEST(CtapHid, SicherheitsschluesselUeberUsb) {
  test::SoftwareStick stick;
  stick.setzePin(QStringLiteral("2580"));
  int keepalives = 0;
  bool fremde = false;
  // Each connection gets a new device over the same stick. The two settings are captured by
  // reference, so creating the slot runs undisturbed and opening it has to cope with keep-alives
  // and foreign reports.
  HardwareKeyFactor::TransportQuelle quelle = [&]() -> QCoro::Task<std::unique_ptr<CtapTransport>> {
    auto hid = std::make_unique<test::StickHid>(stick);
    hid->keepalives = keepalives;
    hid->fremdeBerichte = fremde;
    co_return std::make_unique<CtapHidTransport>(std::move(hid));
  };
  HardwareKeyFactor faktor(quelle, QStringLiteral("2580"));
  SecretBytes geheim(16);
  geheim[3] = 7;
  const KeySlot slot = runTask(faktor.createSlot(geheim.clone(), 1));
  EXPECT_EQ(slot.uv, true);
  keepalives = 3;
  fremde = true;
  EXPECT_EQ(runTask(faktor.oeffne(slot)).klartext.view(), geheim.view());
}

// Each fault of the key ends the attempt with its own failure, after as much waiting as
// the fault warrants, and the device is closed.
TEST(CtapHid, StoerungenDesSticks) {
  struct Fall {
    const char* name;
    std::function<void(test::StickHid&)> stoere;
    QString fehler;
    std::chrono::seconds gewartet;  // clock time the attempt took, at least
    std::chrono::seconds hoechstens;
    int beruehrungen;
  };
  using std::chrono::seconds;
  // A silent key costs 5 seconds, one that keeps sending something costs the full minute, with one
  // second of room for the last read. Rows that disturb only the credential's reply expect one
  // touch, because the credential is already made by then.
  const Fall faelle[] = {
      {"ein Bericht fehlt",
       [](test::StickHid& h) {
         h.stoertAb = 3;  // the credential's reply, which takes several reports
         // Report 0 begins the reply, so losing report 1 loses sequence 0 and the reader meets
         // sequence 1 first.
         h.verlorenerBericht = 1;
       },
       QStringLiteral("CtapFormatException: Fortsetzung 1 statt 0, ein Paket fehlt"), seconds(0), seconds(0), 1},
      {"der letzte Bericht fehlt", [](test::StickHid& h) { h.verlorenerBericht = -1; },
       QStringLiteral("CtapFormatException: Keine Antwort vom Stick"), seconds(5), seconds(5), 0},
      {"falscher Kanal", [](test::StickHid& h) { h.falscherKanal = true; },
       QStringLiteral("CtapFormatException: Keine Antwort vom Stick"), seconds(5), seconds(5), 0},
      {"beschaeftigt", [](test::StickHid& h) { h.beschaeftigt = true; },
       QStringLiteral("CtapFormatException: CTAPHID-Fehler 0x06"), seconds(0), seconds(0), 0},
      {"stumm", [](test::StickHid& h) { h.stumm = true; },
       QStringLiteral("CtapFormatException: Keine Antwort vom Stick"), seconds(5), seconds(5), 0},
      {"niemand beruehrt ihn", [](test::StickHid& h) { h.wartetAufBeruehrung = true; },
       QStringLiteral("CtapFormatException: Der Stick antwortet nicht"), seconds(60), seconds(61), 0},
      // Reports of another channel never end the wait, before the reply or inside it.
      {"fremder Kanal ohne Ende", [](test::StickHid& h) { h.fremderStromNach = 0; },
       QStringLiteral("CtapFormatException: Der Stick antwortet nicht"), seconds(60), seconds(61), 0},
      {"fremder Kanal mitten in der Antwort",
       [](test::StickHid& h) {
         h.stoertAb = 3;  // the credential's reply, which takes several reports
         h.fremderStromNach = 1;
       },
       QStringLiteral("CtapFormatException: Der Stick antwortet nicht"), seconds(60), seconds(61), 1},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    async::ManualClock uhr;
    test::SoftwareStick stick;
    int geschlossen = 0;
    HardwareKeyFactor::TransportQuelle quelle = [&]() -> QCoro::Task<std::unique_ptr<CtapTransport>> {
      auto hid = std::make_unique<test::StickHid>(stick, uhr);
      f.stoere(*hid);
      // The device dies with the transport inside the attempt, so the count has to live outside
      // it.
      hid->beimSchliessen = [&geschlossen] { ++geschlossen; };
      co_return std::make_unique<CtapHidTransport>(std::move(hid), uhr);
    };
    HardwareKeyFactor faktor(quelle, std::nullopt);
    const std::int64_t start = uhr.nowMicros();
    QString text;
    try {
      runTaskMitUhr(faktor.createSlot(SecretBytes(16), 1), uhr);
    } catch (const KeltoException& e) {
      text = e.text();
    }
    EXPECT_EQ(text, f.fehler);
    const auto gewartet = std::chrono::microseconds(uhr.nowMicros() - start);
    EXPECT_GE(gewartet, f.gewartet);
    EXPECT_LE(gewartet, f.hoechstens);
    // Exactly one: neither left open after a failure nor closed twice.
    EXPECT_EQ(geschlossen, 1);
    EXPECT_EQ(stick.beruehrungen, f.beruehrungen);
  }
}

}  // namespace
}  // namespace kelto
