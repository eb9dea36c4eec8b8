// The security-key probe page: the software authenticator over the USB channel and over an
// NFC tag, the failures of each way, and the device closed after every USB read.
#include "oberflaeche/sicherheit/stick_probe.h"

#include "oberflaeche/home/home.h"
#include "oberflaeche/home/standbild_dienste.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/data/texte.h"
#include "support/sicht_test.h"
#include "support/software_stick.h"
#include "support/warte_bis.h"

#include <QApplication>
#include <QPointer>

#include <qcoro/qcorosignal.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace kelto {
namespace {

using test::warteBis;

// An NFC access whose answers the test sets; a found tag is handed in by the test.
class TestNfc final : public NfcZugang {
 public:
  bool da = true;  // the platform has an NFC service
  std::function<bool()> an = [] { return true; };
  std::function<void(NfcEtikett)> gefunden;
  int gestartet = 0;
  int beendet = 0;
  bool vorhanden() const override { return da; }
  QCoro::Task<bool> istAn() override { co_return an(); }
  void starteLeser(std::function<void(NfcEtikett)> f) override {
    ++gestartet;
    gefunden = std::move(f);
  }
  void beendeLeser() override { ++beendet; }
};

const StickProbeTexte kTexte{QStringLiteral("Test security key"), QStringLiteral("Hold it"),
                             QStringLiteral("NFC is off"), QStringLiteral("Close"),
                             QStringLiteral("Use a cable instead")};

// What the page says of a failure that has no text of its own.
QString allgemein() { return data::textFuer(u"en", u"fehlerAllgemein"); }

class StickProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    dienste.e.sprache = QStringLiteral("en");
    home = std::make_unique<Home>(dienste);
  }
  StickProbe& oeffne() {
    seite = std::make_unique<StickProbe>(
        *home, kTexte, [this] { ++geschlossen; }, nfc, kanaele);
    seite->resize(420, 800);
    seite->show();
    QCoreApplication::processEvents();
    return *seite;
  }
  template <typename W = QWidget>
  W* finde(const char* name) const {
    QCoreApplication::processEvents();  // new content shows on the next turn of the loop
    for (W* w : seite->findChildren<W*>(QString::fromLatin1(name))) {
      if (w->isVisibleTo(seite.get())) return w;
    }
    return nullptr;
  }
  QString textVon(const char* name) const {
    auto* t = finde<TextAnsicht>(name);
    return t ? t->text() : QStringLiteral("<none>");
  }
  bool kabelAktiv() const { return finde<Bedienbar>("probe-kabel")->aktiv(); }
  void perKabel() {
    ASSERT_TRUE(kabelAktiv());
    test::klicke(finde<Bedienbar>("probe-kabel"));
  }

  StandbildDienste dienste;
  std::unique_ptr<Home> home;
  TestNfc nfc;
  ChannelRegistry kanaele;
  std::unique_ptr<StickProbe> seite;
  int geschlossen = 0;
};

TEST_F(StickProbeTest, AUsbReadShowsTheVerdictAndTheRowsAndClosesTheDevice) {
  nfc.an = [] { return false; };
  struct Fall {
    const char* name;
    bool hmacSecret;
    const char* urteil;
    const char* erweiterungen;
  };
  for (const Fall& f : {Fall{"with hmac-secret", true, "hmac-secret: JA", "hmac-secret"},
                        Fall{"without any extension", false, "hmac-secret: NEIN", "(keine)"}}) {
    SCOPED_TRACE(f.name);
    test::SoftwareStick stick(f.hmacSecret);
    test::StickHid hid(stick);
    test::StickKanal kanal(kanaele, hid);
    StickProbe& s = oeffne();
    ASSERT_TRUE(warteBis([&] { return s.fehler().has_value(); }));
    EXPECT_EQ(textVon("probe-fehler"), kTexte.keinNfcText);  // NFC off: the cable stays usable
    perKabel();
    ASSERT_TRUE(warteBis([&] { return s.info().has_value() && !s.laeuft(); }));
    EXPECT_FALSE(s.fehler().has_value());
    EXPECT_TRUE(textVon("probe-urteil-text").startsWith(QString::fromLatin1(f.urteil)));
    EXPECT_EQ(textVon("probe-wert-0"), QStringLiteral("FIDO_2_0"));
    EXPECT_EQ(textVon("probe-wert-1"), QString::fromLatin1(f.erweiterungen));
    EXPECT_EQ(textVon("probe-wert-2"), QStringLiteral("clientPin: false\nrk: false\nup: true"));
    EXPECT_EQ(textVon("probe-wert-3"), QString::fromLatin1(s.info()->aaguid.toHex()));
    EXPECT_EQ(textVon("probe-wert-3").size(), 32);
    EXPECT_EQ(kanal.geoeffnet, 1);
    EXPECT_EQ(hid.geschlossen, 1);
    EXPECT_TRUE(kabelAktiv());
  }
}

TEST_F(StickProbeTest, AFailedUsbReadShowsItsTextDropsTheResultAndStillClosesTheDevice) {
  nfc.an = [] { return false; };
  test::SoftwareStick stick;
  test::StickHid hid(stick);
  // The native side behind a gate: opening the device waits while the test holds it.
  ChannelRegistry innen;
  test::StickKanal kanal(innen, hid);
  QPointer<Zusage> tor;
  const QString name = QString::fromLatin1(UsbHidGeraet::kKanal);
  kanaele.setHandler(name, [&innen, &tor, name](QString methode, QVariant argument) -> QCoro::Task<QVariant> {
    if (methode == QLatin1StringView("oeffne") && tor) co_await qCoro(tor.data(), &Zusage::erfuellt);
    co_return co_await innen.call(name, methode, argument);
  });
  StickProbe& s = oeffne();
  perKabel();
  ASSERT_TRUE(warteBis([&] { return s.info().has_value() && !s.laeuft(); }));

  // The key answers busy: the transport fails after the device was opened.
  hid.beschaeftigt = true;
  tor = new Zusage(seite.get());
  perKabel();
  EXPECT_TRUE(s.laeuft());
  EXPECT_FALSE(s.info().has_value());  // the earlier result gives way at once
  EXPECT_NE(finde("probe-kreisel"), nullptr);
  EXPECT_FALSE(kabelAktiv());
  tor->erfuelle(true);
  ASSERT_TRUE(warteBis([&] { return !s.laeuft(); }));
  ASSERT_TRUE(s.fehler().has_value());
  EXPECT_EQ(*s.fehler(), allgemein());  // the page speaks the person's language, not the key's status
  EXPECT_EQ(finde("probe-urteil"), nullptr);
  EXPECT_EQ(kanal.geoeffnet, 2);
  EXPECT_EQ(hid.geschlossen, 2);

  // Nothing plugged in: nothing is opened.
  delete tor;
  kanal.eingesteckt = false;
  perKabel();
  ASSERT_TRUE(warteBis([&] { return !s.laeuft(); }));
  EXPECT_EQ(textVon("probe-fehler"), data::textFuer(u"en", u"stickKeinerDa"));
  EXPECT_EQ(kanal.geoeffnet, 2);
}

// Without an NFC service the page never speaks of NFC: no waiting for a tag, no text to hold
// the key against the phone, no advice to switch NFC on; it reads the attached key at once.
TEST_F(StickProbeTest, WithoutNfcThePageReadsTheCableAtOnceAndNeverSpeaksOfNfc) {
  nfc.da = false;
  bool gefragt = false;
  nfc.an = [&gefragt] {
    gefragt = true;
    return false;
  };
  for (const bool eingesteckt : {true, false}) {
    SCOPED_TRACE(eingesteckt ? "key attached" : "no key");
    test::SoftwareStick stick;
    test::StickHid hid(stick);
    test::StickKanal kanal(kanaele, hid);
    kanal.eingesteckt = eingesteckt;
    StickProbe& s = oeffne();
    EXPECT_EQ(finde("probe-halten"), nullptr);
    ASSERT_TRUE(warteBis([&] { return (s.info().has_value() || s.fehler().has_value()) && !s.laeuft(); }));
    EXPECT_EQ(s.info().has_value(), eingesteckt);
    EXPECT_EQ(kanal.geoeffnet, eingesteckt ? 1 : 0);
    if (!eingesteckt) {
      EXPECT_NE(textVon("probe-fehler"), kTexte.keinNfcText);
    }
    EXPECT_EQ(finde("probe-halten"), nullptr);
    EXPECT_TRUE(kabelAktiv());  // once more, after plugging a key in
    seite.reset();
  }
  EXPECT_FALSE(gefragt);
  EXPECT_EQ(nfc.gestartet, 0);
}

TEST_F(StickProbeTest, TheNfcWaitEndsWithTheFirstTag) {
  test::SoftwareStick stick(false);
  test::StickApdu karte(stick);
  StickProbe& s = oeffne();
  ASSERT_TRUE(warteBis([&] { return nfc.gestartet == 1; }));
  EXPECT_TRUE(s.laeuft());
  EXPECT_EQ(textVon("probe-halten"), kTexte.halteText);
  EXPECT_NE(finde("probe-kreisel"), nullptr);
  EXPECT_FALSE(kabelAktiv());  // the cable waits for the NFC wait
  nfc.gefunden(NfcEtikett{karte.austausch()});
  nfc.gefunden(NfcEtikett{std::nullopt});  // a second tag of the same wait counts for nothing
  ASSERT_TRUE(warteBis([&] { return !s.laeuft(); }));
  ASSERT_TRUE(s.info().has_value());
  EXPECT_TRUE(textVon("probe-urteil-text").startsWith(QStringLiteral("hmac-secret: NEIN")));
  EXPECT_EQ(nfc.beendet, 1);
  EXPECT_TRUE(kabelAktiv());
  seite.reset();
  EXPECT_EQ(nfc.beendet, 1);
}

TEST_F(StickProbeTest, NfcFailuresEachShowTheirText) {
  struct Fall {
    const char* name;
    std::function<bool()> an;
    std::optional<NfcEtikett> etikett;
    QString text;
    int beendet;
  };
  const Fall faelle[] = {
      {"not ISO-DEP", [] { return true; }, NfcEtikett{std::nullopt}, data::textFuer(u"en", u"stickKeinIsoDep"), 1},
      {"the access fails",
       []() -> bool { throw ChannelException(QStringLiteral("nfc-kaputt"), QStringLiteral("weg")); }, std::nullopt,
       allgemein(), 0},
      {"no NFC on this platform",
       []() -> bool { throw MissingPluginException(QStringLiteral("nfc"), QStringLiteral("istAn")); }, std::nullopt,
       kTexte.keinNfcText, 0},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    nfc = TestNfc();
    nfc.an = f.an;
    StickProbe& s = oeffne();
    if (f.etikett) {
      ASSERT_TRUE(warteBis([&] { return nfc.gestartet == 1; }));
      nfc.gefunden(*f.etikett);
    }
    ASSERT_TRUE(warteBis([&] { return s.fehler().has_value() && !s.laeuft(); }));
    EXPECT_EQ(textVon("probe-fehler"), f.text);
    EXPECT_EQ(nfc.beendet, f.beendet);
    EXPECT_TRUE(kabelAktiv());
    seite.reset();
    EXPECT_EQ(nfc.beendet, f.beendet);
  }
}

TEST_F(StickProbeTest, ClosingThePageEndsTheWaitAndALateTagChangesNothing) {
  oeffne();
  ASSERT_TRUE(warteBis([&] { return nfc.gestartet == 1; }));
  EXPECT_EQ(textVon("probe-titel"), kTexte.titel.toUpper());
  test::klicke(finde<Bedienbar>("probe-schliessen"));
  EXPECT_EQ(geschlossen, 1);
  seite.reset();
  EXPECT_EQ(nfc.beendet, 1);
  nfc.gefunden(NfcEtikett{std::nullopt});
  QCoreApplication::processEvents();
  EXPECT_EQ(nfc.beendet, 1);
}

}  // namespace
}  // namespace kelto
