// One process per data folder. The second start is the real program, started as a person
// starts it twice; the test plays the first one (its lock and its window on the session bus
// that dbus-run-session gives this binary).
#include "host/einzelstart.h"

#include "base/errors.h"
#include "support/warte_bis.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using host::FensterRuf;
using host::OrdnerSperre;

TEST(OrdnerSperre, OneHolderAtATimeUntilItGoes) {
  QTemporaryDir ordner;
  std::optional<OrdnerSperre> erste = OrdnerSperre::nimm(ordner.path());
  ASSERT_TRUE(erste);
  EXPECT_FALSE(OrdnerSperre::nimm(ordner.path()));
  // Another folder has a lock of its own.
  QTemporaryDir anderer;
  EXPECT_TRUE(OrdnerSperre::nimm(anderer.path()));
  // Moved, still held.
  std::optional<OrdnerSperre> bewegt = std::move(erste);
  erste.reset();
  EXPECT_FALSE(OrdnerSperre::nimm(ordner.path()));
  bewegt.reset();
  EXPECT_TRUE(OrdnerSperre::nimm(ordner.path()));
  EXPECT_THROW(OrdnerSperre::nimm(ordner.path() + QStringLiteral("/fehlt")), StateError);
}

TEST(FensterRuf, TheSameFolderHasOneNameWhateverPathLeadsToIt) {
  QTemporaryDir a;
  QTemporaryDir b;
  ASSERT_TRUE(QFile::link(a.path(), b.path() + QStringLiteral("/verweis")));
  EXPECT_EQ(FensterRuf::busName(a.path()), FensterRuf::busName(b.path() + QStringLiteral("/verweis")));
  EXPECT_NE(FensterRuf::busName(a.path()), FensterRuf::busName(b.path()));
}

// Every file under a folder with its bytes.
QMap<QString, QByteArray> inhalt(const QString& ordner) {
  QMap<QString, QByteArray> dateien;
  QDirIterator it(ordner, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile datei(it.next());
    EXPECT_TRUE(datei.open(QIODevice::ReadOnly));
    dateien.insert(QDir(ordner).relativeFilePath(datei.fileName()), datei.readAll());
  }
  return dateien;
}

class ZweiterStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "kein Sitzungsbus";
    // Where the program keeps its data folder under this home.
    ordner = heim.path() + QStringLiteral("/com.kelto/kelto");
    ASSERT_TRUE(QDir().mkpath(ordner));
    QFile db(ordner + QStringLiteral("/kelto.db"));
    ASSERT_TRUE(db.open(QIODevice::WriteOnly));
    db.write(QByteArray(4096, '\x5a'));
    db.close();
  }

  // Starts the program in the folder; true once it ended on its own.
  bool startet() {
    QProcessEnvironment umgebung = QProcessEnvironment::systemEnvironment();
    umgebung.insert(QStringLiteral("XDG_DATA_HOME"), heim.path());
    umgebung.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    umgebung.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    umgebung.insert(QStringLiteral("LANG"), QStringLiteral("C"));
    programm.setProcessEnvironment(umgebung);
    programm.start(QStringLiteral(KELTO_PROGRAMM), {});
    // The test's own loop keeps turning, so that it can answer the program's call.
    return test::warteBis([this] { return programm.state() == QProcess::NotRunning; });
  }

  QTemporaryDir heim;
  QString ordner;
  QProcess programm;
};

TEST_F(ZweiterStart, TheRunningWindowComesToTheFrontAndTheFolderStaysAsItWas) {
  const std::optional<OrdnerSperre> sperre = OrdnerSperre::nimm(ordner);
  ASSERT_TRUE(sperre);
  int gezeigt = 0;
  const FensterRuf ruf(ordner, [&gezeigt] { ++gezeigt; });
  ASSERT_TRUE(ruf.aktiv());
  const QMap<QString, QByteArray> vorher = inhalt(heim.path());

  ASSERT_TRUE(startet());
  EXPECT_EQ(programm.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(programm.exitCode(), 0) << programm.readAllStandardError().toStdString();
  EXPECT_EQ(gezeigt, 1);
  EXPECT_EQ(inhalt(heim.path()), vorher);
}

TEST_F(ZweiterStart, WithoutAWindowToCallItSaysTheProgramRunsAndTouchesNothing) {
  const std::optional<OrdnerSperre> sperre = OrdnerSperre::nimm(ordner);
  ASSERT_TRUE(sperre);
  const QMap<QString, QByteArray> vorher = inhalt(heim.path());

  ASSERT_TRUE(startet());
  EXPECT_EQ(programm.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(programm.exitCode(), 1);
  // Qt may say something of its own before.
  const QString gesagt = QString::fromLocal8Bit(programm.readAllStandardError());
  EXPECT_TRUE(
      gesagt.endsWith(QStringLiteral("Kelto is already running with this data folder:\n") + ordner + QLatin1Char('\n')))
      << gesagt.toStdString();
  EXPECT_EQ(inhalt(heim.path()), vorher);
}

}  // namespace
}  // namespace kelto
