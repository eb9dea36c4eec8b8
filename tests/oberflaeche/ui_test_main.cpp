// Entry point of the interface tests: a QApplication on the offscreen platform (or a desktop
// of the test's own) that sees
// only the bundled fonts (fontconfig is given a configuration without font folders), and
// the printed seed of the test-only random generator.
#include "oberflaeche/kit/thema/schrift.h"
#include "support/test_random.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  // On a desktop of the test's own (KELTO_SCHREIBTISCH, see tests/main/mit_schreibtisch.sh) the
  // window goes on its X screen.
  if (!qEnvironmentVariableIsSet("KELTO_SCHREIBTISCH")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir ordner;
  if (!ordner.isValid()) return 2;
  QFile konfiguration(ordner.filePath(QStringLiteral("fonts.conf")));
  if (!konfiguration.open(QIODevice::WriteOnly)) return 2;
  konfiguration.write("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig><cachedir>" +
                      ordner.filePath(QStringLiteral("cache")).toUtf8() + "</cachedir></fontconfig>\n");
  konfiguration.close();
  qputenv("FONTCONFIG_FILE", konfiguration.fileName().toLocal8Bit());

  QApplication app(argc, argv);
  kelto::schriften::lade();
  testing::InitGoogleTest(&argc, argv);
  const auto seed = kelto::test::initTestSeed();
  std::printf("test seed: %llu (set KELTO_TEST_SEED to replay)\n", static_cast<unsigned long long>(seed));
  return RUN_ALL_TESTS();
}
