#include "host/usb_hid_kanal.h"

#include "core/fido/ctap_hid.h"
#include "core/fido/stick_zugang.h"
#include "support/run_task.h"

#include <QDir>
#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::fehlerTextVon;
using test::runTask;

const QString kKanal = QString::fromLatin1(UsbHidGeraet::kKanal);

// Whether this machine has any raw HID device at all; the machines the tests run on have none.
bool hatHidraw() {
  return !QDir(QStringLiteral("/dev")).entryList({QStringLiteral("hidraw*")}, QDir::System).isEmpty();
}

class UsbHidKanalTest : public ::testing::Test {
 protected:
  void SetUp() override { host::registriereUsbHid(kanaele); }

  QString fehlerCode(const QString& methode, const QVariantMap& argument = {}) {
    try {
      runTask(kanaele.call(kKanal, methode, argument));
    } catch (const ChannelException& e) {
      return e.code();
    }
    return QStringLiteral("(kein Fehler)");
  }

  ChannelRegistry kanaele;
};

TEST_F(UsbHidKanalTest, OhneStickLeereListeUndKeinWarten) {
  const QVariant antwort = runTask(kanaele.call(kKanal, QStringLiteral("liste")));
  ASSERT_EQ(antwort.typeId(), QMetaType::QVariantList);
  for (const QVariant& eintrag : antwort.toList()) {
    EXPECT_FALSE(eintrag.toMap().value(QStringLiteral("name")).toString().isEmpty());
  }
  if (hatHidraw()) GTEST_SKIP() << "this machine has HID devices; a security key may be attached";
  EXPECT_TRUE(antwort.toList().isEmpty());
  EXPECT_TRUE(runTask(UsbHidGeraet::liste(kanaele)).empty());
  EXPECT_EQ(fehlerTextVon(stick_zugang::_ueberUsb(kanaele)),
            QStringLiteral("KeinStickException: Kein Sicherheitsschluessel eingesteckt. Bei USB-C direkt anstecken; "
                           "ueber einen Adapter erkennt Android ihn oft nicht."));
}

TEST_F(UsbHidKanalTest, AufrufeOhneOffenesGeraet) {
  struct Fall {
    const char* methode;
    QVariantMap argument;
    QString code;
  };
  const Fall faelle[] = {
      {"lies", {{QStringLiteral("fristMs"), 5000}}, QStringLiteral("kein-geraet")},
      {"schreibe", {{QStringLiteral("daten"), QByteArray(64, '\0')}}, QStringLiteral("kein-geraet")},
      {"oeffne", {{QStringLiteral("name"), QStringLiteral("/dev/kelto-gibt-es-nicht")}}, QStringLiteral("geraet")},
      {"oeffne", {}, QStringLiteral("argument")},
      {"schliesse", {}, QStringLiteral("(kein Fehler)")},
      {"zaehle", {}, QStringLiteral("missing-plug-in")},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.methode);
    EXPECT_EQ(fehlerCode(QString::fromLatin1(f.methode), f.argument), f.code);
  }
}

}  // namespace
}  // namespace kelto
