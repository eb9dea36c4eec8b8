/*
 * Checks the CTAP transport over NFC and the two ways to reach a key, by NFC tag and by USB device
 * list. Messages go out as chained APDUs, and replies are collected part by part while the status
 * word announces more. SkriptKarte returns fixed answers for byte-exact checks; test::StickApdu
 * puts a software stick behind the same exchange function. TestNfc plays the reader, and its
 * counters show that a started session is ended, either by the failed wait or later by the
 * transport's trenne.
 */
#include "core/fido/ctap_nfc.h"

#include "base/codec.h"
#include "core/fido/hmac_secret.h"
#include "core/fido/stick_zugang.h"
#include "core/lock/hardware_key_factor.h"
#include "support/hex.h"
#include "support/run_task.h"
#include "support/software_stick.h"

#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <deque>

namespace kelto {
namespace {

using test::fehlerTextVon;
using test::runTask;
using test::runTaskMitUhr;

using test::hex;

// Answers each APDU with the next prepared response and keeps the APDUs.
struct SkriptKarte {
  std::deque<QByteArray> antworten;
  QList<QByteArray> apdus;
  // The returned function holds `this`, so the card must outlive the transport and stay where it
  // is. A script that is too short throws std::logic_error, which cannot be mistaken for a failure
  // of the transport itself.
  CtapNfcTransport::Austausch austausch() {
    return [this](QByteArray apdu) -> QCoro::Task<QByteArray> {
      apdus << apdu;
      if (antworten.empty()) throw std::logic_error("no response prepared");
      QByteArray a = antworten.front();
      antworten.pop_front();
      co_return a;
    };
  }
};

TEST(CtapNfc, NachrichtInApdus) {
  struct Fall {
    qsizetype laenge;
    int ketten;  // blocks with CLA 0x90 before the last
    int letzteLc;
  };
  // A block takes 255 bytes. 510 fills two blocks exactly and must not add an empty third; 7609 =
  // 29 * 255 + 214 gives 29 chained blocks and a last one of 214.
  const Fall faelle[] = {{1, 0, 1}, {255, 0, 255}, {256, 1, 1}, {510, 1, 255}, {511, 2, 1}, {7609, 29, 214}};
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.laenge);
    QByteArray nachricht(f.laenge, '\0');
    // The pattern repeats after 256 bytes, not after 255, so swapped or repeated blocks would show
    // in the joined message; a constant fill would hide them.
    for (qsizetype i = 0; i < f.laenge; ++i) nachricht[i] = static_cast<char>(i * 7);
    const std::vector<QByteArray> apdus = CtapNfcTransport::_apdus(nachricht);
    ASSERT_EQ(apdus.size(), std::size_t(f.ketten + 1));
    QByteArray zusammen;
    for (std::size_t i = 0; i < apdus.size(); ++i) {
      const QByteArray& a = apdus[i];
      const bool letzte = i + 1 == apdus.size();
      // Bit 0x10 of the class byte says that more blocks follow, which turns 80 into 90 for all
      // but the last block.
      EXPECT_EQ(codec::hexEncode(a.first(4)), letzte ? QStringLiteral("80100000") : QStringLiteral("90100000"));
      const int lc = static_cast<unsigned char>(a[4]);
      EXPECT_EQ(lc, letzte ? f.letzteLc : 255);
      // Header, Lc, data, and Le 00 on the last block only.
      ASSERT_EQ(a.size(), 5 + lc + (letzte ? 1 : 0));
      if (letzte) {
        EXPECT_EQ(a.back(), '\0');
      }
      zusammen += a.mid(5, lc);
    }
    EXPECT_EQ(zusammen, nachricht);
  }
  // A message has at least its command byte, so an empty one is the caller's mistake.
  EXPECT_THROW(CtapNfcTransport::_apdus({}), ArgumentError);
}

TEST(CtapNfc, Statuswort) {
  struct Fall {
    const char* antwort;
    QString fehler;  // empty: accepted
  };
  // 61xx is accepted because it announces more data, whatever the count in its second byte. 9001
  // and 0090 show that both bytes are compared and in the right order, and fewer than two bytes
  // cannot hold a status word.
  const Fall faelle[] = {
      {"9000", {}},
      {"aabb9000", {}},
      {"6100", {}},
      {"612c", {}},
      {"6a82", QStringLiteral("Der Stick antwortete mit 0x6a82")},
      {"6985", QStringLiteral("Der Stick antwortete mit 0x6985")},
      {"9001", QStringLiteral("Der Stick antwortete mit 0x9001")},
      {"0090", QStringLiteral("Der Stick antwortete mit 0x0090")},
      {"90", QStringLiteral("Antwort zu kurz, kein Statuswort")},
      {"", QStringLiteral("Antwort zu kurz, kein Statuswort")},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.antwort);
    QString fehler;
    try {
      CtapNfcTransport::_pruefeStatuswort(hex(f.antwort));
    } catch (const CtapFormatException& e) {
      fehler = e.message();
    }
    EXPECT_EQ(fehler, f.fehler);
  }
}

TEST(CtapNfc, AntwortAusTeilen) {
  SkriptKarte karte;
  CtapNfcTransport transport(karte.austausch());

  // A refused SELECT ends verbinde after a single APDU.
  karte.antworten = {hex("6a82")};
  EXPECT_EQ(fehlerTextVon(transport.verbinde()),
            QStringLiteral("CtapFormatException: Der Stick antwortete mit 0x6a82"));
  ASSERT_EQ(karte.apdus.size(), 1);
  // SELECT by name: header 00 A4 04 00, Lc 08, the eight bytes of the FIDO applet's identifier, Le
  // 00.
  EXPECT_EQ(codec::hexEncode(karte.apdus[0]), QStringLiteral("00a4040008a0000006472f000100"));

  // 300 bytes as 256 + 61 2C, then 44 + 90 00: one message, the GET RESPONSE asks for 0x2C.
  const QByteArray antwort = QByteArray(1, '\0') + QByteArray(299, 'r');
  karte.apdus.clear();
  karte.antworten = {antwort.first(256) + hex("612c"), antwort.mid(256) + hex("9000")};
  EXPECT_EQ(runTask(transport.sende(hex("04"))), antwort);
  ASSERT_EQ(karte.apdus.size(), 2);
  // Header, Lc 01, the single command byte 04, Le 00.
  EXPECT_EQ(codec::hexEncode(karte.apdus[0]), QStringLiteral("80100000010400"));
  EXPECT_EQ(codec::hexEncode(karte.apdus[1]), QStringLiteral("00c000002c"));

  // Only a status word: the command layer sees an empty reply.
  karte.antworten = {hex("9000")};
  Ctap2 ctap(transport);
  EXPECT_EQ(fehlerTextVon(ctap.befehl(0x04)), QStringLiteral("CtapException: ") + CtapException::bedeutung(0x12));

  // A refused block of a chain ends the message there.
  karte.apdus.clear();
  // 300 bytes are two blocks, 255 + 45. Only one answer is prepared, so sending the second block
  // would also fail on the empty script.
  karte.antworten = {hex("6700")};
  EXPECT_EQ(fehlerTextVon(transport.sende(QByteArray(300, 'x'))),
            QStringLiteral("CtapFormatException: Der Stick antwortete mit 0x6700"));
  EXPECT_EQ(karte.apdus.size(), 1);
}

// A key that keeps announcing more data is given up: by the size of what came, or by the
// number of rounds when the parts are empty.
TEST(CtapNfc, WeitereTeileBegrenzt) {
  struct Fall {
    const char* name;
    qsizetype teil;
    QString fehler;
    int hoechstensApdus;
  };
  // The 1 is the command itself, the rest are requests for further parts. 258 answers of 256 bytes
  // make 66048 bytes, so the size limit has to take effect by then.
  const Fall faelle[] = {
      {"volle Teile", 256, QStringLiteral("CtapFormatException: Antwort zu gross"), 1 + 257},
      {"leere Teile", 0, QStringLiteral("CtapFormatException: Der Stick kuendigt ohne Ende weitere Antwortteile an"),
       1 + CtapNfcTransport::kWeiterGrenze},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    int apdus = 0;
    // Answers whatever it is asked with the same part and 61 00, so only the transport's own
    // limits can end the loop.
    CtapNfcTransport::Austausch endlos = [&](QByteArray) -> QCoro::Task<QByteArray> {
      ++apdus;
      co_return QByteArray(f.teil, 'z') + hex("6100");
    };
    CtapNfcTransport transport(endlos);
    EXPECT_EQ(fehlerTextVon(transport.sende(hex("04"))), f.fehler);
    EXPECT_LE(apdus, f.hoechstensApdus);
    // The lower bound catches a transport that gives up far too early and would refuse long but
    // honest replies.
    EXPECT_GT(apdus, f.hoechstensApdus / 2);
  }
}

TEST(CtapNfc, SoftwareStickUeberApdus) {
  test::SoftwareStick stick;
  stick.setzePin(QStringLiteral("2580"));
  test::StickApdu karte(stick);
  karte.teilGroesse = 100;  // every larger reply comes in parts
  // Both connections share `karte`, so its list holds the APDUs of creating and of opening the
  // slot.
  HardwareKeyFactor::TransportQuelle quelle = [&]() -> QCoro::Task<std::unique_ptr<CtapTransport>> {
    co_return std::make_unique<CtapNfcTransport>(karte.austausch());
  };
  HardwareKeyFactor faktor(quelle, QStringLiteral("2580"));
  SecretBytes geheim(16);
  geheim[5] = 9;
  const KeySlot slot = runTask(faktor.createSlot(geheim.clone(), 1));
  EXPECT_EQ(runTask(faktor.oeffne(slot)).klartext.view(), geheim.view());
  // Counts the requests for further parts; without at least one, the small part size would have
  // tested nothing.
  const auto geholt = std::count_if(karte.apdus.begin(), karte.apdus.end(),
                                    [](const QByteArray& a) { return a.startsWith(hex("00c00000")); });
  EXPECT_GT(geholt, 0);

  // A request past 255 bytes goes as a chain and reaches the key whole: it looks up the
  // 400-byte credential id and does not find it.
  karte.apdus.clear();
  // The factor offers no way to send a made-up credential id, so the layers are built by hand
  // here. verbinde comes first because the applet has to be selected before any command.
  CtapNfcTransport transport(karte.austausch());
  runTask(transport.verbinde());
  Ctap2 ctap(transport);
  ClientPin pin(ctap);
  HmacSecret hmac(ctap);
  const PinProtocolV1 protokoll = runTask(pin.holeSchluesselAustausch());
  EXPECT_EQ(fehlerTextVon(hmac.holeGeheimnis(protokoll, std::nullopt, StickZugang{QByteArray(400, 'k')})),
            QStringLiteral("CtapException: ") + CtapException::bedeutung(0x2E));
  const auto gekettet = std::count_if(karte.apdus.begin(), karte.apdus.end(),
                                      [](const QByteArray& a) { return static_cast<unsigned char>(a[0]) == 0x90; });
  EXPECT_GE(gekettet, 1);
  // Upper limit of a short APDU: four header bytes, Lc, 255 data bytes and Le, together 261.
  for (const QByteArray& a : karte.apdus) EXPECT_LE(a.size(), 4 + 1 + 255 + 1);
}

// An NFC reader whose tags the test lays on.
class TestNfc final : public NfcZugang {
 public:
  bool vorhanden() const override { return true; }
  QCoro::Task<bool> istAn() override { co_return an; }
  // Tags in `sofort` are reported while this call is still running, so the waiting code must be
  // ready for a tag before starteLeser returns. They are moved out, so one TestNfc serves one
  // start.
  void starteLeser(std::function<void(NfcEtikett)> gefunden) override {
    ++gestartet;
    _gefunden = std::move(gefunden);
    for (NfcEtikett& e : sofort) _gefunden(std::move(e));
  }
  void beendeLeser() override {
    ++beendet;
    _gefunden = {};
  }
  // After beendeLeser the callback is empty and a tag laid on is dropped without a word.
  void lege(NfcEtikett e) {
    if (_gefunden) _gefunden(std::move(e));
  }

  bool an = true;
  std::vector<NfcEtikett> sofort;  // tags already on the reader when it starts
  int gestartet = 0;
  int beendet = 0;

 private:
  std::function<void(NfcEtikett)> _gefunden;
};

TEST(StickZugang, UeberNfc) {
  test::SoftwareStick stick;
  test::StickApdu karte(stick);
  const NfcEtikett fido{karte.austausch()};
  async::ManualClock uhr;
  // _ueberNfc takes no clock, so the manual one is put in force for the scope of this test.
  const async::ScopedClock uhrGilt(uhr);
  const QString kein = QStringLiteral("KeinStickException: ");
  {
    TestNfc nfc;
    // With NFC off the attempt must fail before the reader is started, so there is no session to
    // end either.
    nfc.an = false;
    EXPECT_EQ(fehlerTextVon(stick_zugang::_ueberNfc(nfc)),
              kein + QStringLiteral("NFC ist aus oder nicht verfuegbar. In den Android-Einstellungen einschalten."));
    EXPECT_EQ(nfc.gestartet, 0);
  }
  {
    // A card without ISO-DEP ends the wait, even when a key follows.
    TestNfc nfc;
    // A tag without an exchange function stands for a card that cannot carry APDUs. The first tag
    // decides, though the key is right behind it.
    nfc.sofort.push_back(NfcEtikett{});
    nfc.sofort.push_back(fido);
    EXPECT_EQ(fehlerTextVon(stick_zugang::_ueberNfc(nfc)),
              kein + QStringLiteral("Das ist kein Sicherheitsschluessel; die Karte spricht kein ISO-DEP."));
    EXPECT_EQ(nfc.beendet, 1);
  }
  {
    TestNfc nfc;
    const std::int64_t start = uhr.nowMicros();
    QString text;
    try {
      runTaskMitUhr(stick_zugang::_ueberNfc(nfc), uhr);
    } catch (const KeinStickException& e) {
      text = e.text();
    }
    EXPECT_EQ(text, kein + QStringLiteral("Kein Sicherheitsschluessel aufgelegt."));
    // The wait lasts exactly 30 seconds on the clock, here in microseconds.
    EXPECT_EQ(uhr.nowMicros() - start, 30'000'000);
    EXPECT_EQ(nfc.beendet, 1);
  }
  {
    // The key laid on later; the session ends only when the transport is released.
    TestNfc nfc;
    // A QCoro task runs to its first suspension as soon as it is called, so the reader is already
    // listening when the key is laid on below. 29 seconds stay just under the limit of 30.
    QCoro::Task<std::unique_ptr<CtapTransport>> warten = stick_zugang::_ueberNfc(nfc);
    uhr.advance(std::chrono::seconds(29));
    nfc.lege(fido);
    nfc.lege(NfcEtikett{});  // later tags change nothing
    std::unique_ptr<CtapTransport> transport = runTask(std::move(warten));
    // The transport still needs the reader to talk to the card; ending the session here would cut
    // it off before the first APDU.
    EXPECT_EQ(nfc.beendet, 0);
    runTask(transport->verbinde());
    Ctap2 ctap(*transport);
    EXPECT_TRUE(runTask(ctap.holeInfo()).kannHmacSecret());
    runTask(transport->trenne());
    EXPECT_EQ(nfc.beendet, 1);
  }
  // This platform has no NFC: the first request fails as not available.
  EXPECT_THROW(runTask(stick_zugang::_ueberNfc()), MissingPluginException);
  EXPECT_EQ(toString(StickWeg::nfc), QStringLiteral("StickWeg.nfc"));
  EXPECT_EQ(toString(StickWeg::usb), QStringLiteral("StickWeg.usb"));
}

// Faults of an NFC key end the attempt with their own failure, and the reader session ends
// in every case, also when the SELECT already failed.
TEST(StickZugang, StoerungenUeberNfc) {
  struct Fall {
    const char* name;
    std::function<void(test::StickApdu&)> stoere;
    QString fehler;
  };
  const Fall faelle[] = {
      {"kein FIDO-Applet", [](test::StickApdu& k) { k.selectWort = 0x6A82; },
       QStringLiteral("CtapFormatException: Der Stick antwortete mit 0x6a82")},
      {"endlose Teile", [](test::StickApdu& k) { k.endlosWeiter = true; },
       QStringLiteral("CtapFormatException: Der Stick kuendigt ohne Ende weitere Antwortteile an")},
      {"Karte weggezogen", [](test::StickApdu& k) { k.wegNach = 3; },
       QStringLiteral("ChannelException: tag-verloren: Die Karte ist nicht mehr da")},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    test::SoftwareStick stick;
    test::StickApdu karte(stick);
    // Small parts make replies arrive in several pieces. Set before `stoere`, so that a fault
    // could still override it.
    karte.teilGroesse = 32;
    f.stoere(karte);
    TestNfc nfc;
    // The tag is there from the start, so the wait for it succeeds in each row and the fault
    // strikes only in the traffic afterwards.
    nfc.sofort.push_back(NfcEtikett{karte.austausch()});
    HardwareKeyFactor::TransportQuelle quelle = [&nfc] { return stick_zugang::_ueberNfc(nfc); };
    HardwareKeyFactor faktor(quelle, std::nullopt);
    EXPECT_EQ(fehlerTextVon(faktor.createSlot(SecretBytes(16), 1)), f.fehler);
    // Since the wait itself succeeded, the end of the session has to come from the factor
    // releasing the transport after the failure.
    EXPECT_EQ(nfc.beendet, 1);
  }
}

TEST(StickZugang, UeberUsb) {
  ChannelRegistry kanaele;
  QVariant liste;
  QStringList aufrufe;
  // Stands in for the platform side of the USB channel. Each call is noted as method, blank and
  // device name; `liste` sends no name, so its entry ends with the blank. The answer is read from
  // `liste` at call time, so the test can change it between attempts.
  kanaele.setHandler(
      QString::fromLatin1(UsbHidGeraet::kKanal), [&](QString methode, QVariant argument) -> QCoro::Task<QVariant> {
        aufrufe << methode + QLatin1Char(' ') + argument.toMap().value(QStringLiteral("name")).toString();
        co_return methode == QStringLiteral("liste") ? liste : QVariant();
      });
  const QString keiner = QStringLiteral(
      "KeinStickException: Kein Sicherheitsschluessel eingesteckt. Bei USB-C direkt anstecken; ueber "
      "einen Adapter erkennt Android ihn oft nicht.");
  // No value at all and an empty list both mean that nothing is plugged in, and no open call may
  // follow.
  for (const QVariant& leer : {QVariant(), QVariant(QVariantList{})}) {
    liste = leer;
    aufrufe.clear();
    EXPECT_EQ(fehlerTextVon(stick_zugang::_ueberUsb(kanaele)), keiner);
    EXPECT_EQ(aufrufe, QStringList{QStringLiteral("liste ")});
  }
  QVariantMap erster, zweiter;
  erster.insert(QStringLiteral("name"), QStringLiteral("/dev/hidraw3"));
  zweiter.insert(QStringLiteral("name"), QStringLiteral("/dev/hidraw1"));
  liste = QVariantList{erster, zweiter};
  // Without this the calls of the loop's last round would still stand in front of the expected
  // ones.
  aufrufe.clear();
  const std::unique_ptr<CtapTransport> transport = runTask(stick_zugang::_ueberUsb(kanaele));
  ASSERT_NE(dynamic_cast<CtapHidTransport*>(transport.get()), nullptr);
  // Still the broadcast channel: finding and opening the device does not run INIT, which is left
  // to verbinde.
  EXPECT_EQ(dynamic_cast<CtapHidTransport*>(transport.get())->kanal(), CtapHidTransport::kRundruf);
  // The replacement turns the expected name into hidraw3. So the first device in the list must be
  // opened, not the one with the lowest number.
  EXPECT_EQ(aufrufe, (QStringList{QStringLiteral("liste "), QStringLiteral("oeffne /dev/hidraw1")})
                         .replaceInStrings(QStringLiteral("hidraw1"), QStringLiteral("hidraw3")));
}

}  // namespace
}  // namespace kelto
