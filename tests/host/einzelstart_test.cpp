// One process per data folder. The second start is the real program, started as a person
// starts it twice; the test plays the first one (its lock and its window on the session bus
// that dbus-run-session gives this binary).
#include "host/einzelstart.h"

#include "base/errors.h"
#include "support/warte_bis.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace kelto {
namespace {

using host::FensterRuf;
using host::OrdnerFehler;
using host::OrdnerSperre;

// The folder's permission bits.
mode_t modus(const QString& pfad) {
  struct stat info {};
  EXPECT_EQ(::lstat(QFile::encodeName(pfad).constData(), &info), 0);
  return info.st_mode & 07777;
}

// Makes `ordner` belong to another user (root can); false where that cannot be done.
bool gibAnderemBenutzer(const QString& ordner) {
  return ::geteuid() == 0 && ::chown(QFile::encodeName(ordner).constData(), 65534, 65534) == 0;
}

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
  EXPECT_THROW(OrdnerSperre::nimm(ordner.path() + QStringLiteral("/fehlt")), OrdnerFehler);
}

TEST(OrdnerSperre, TheFolderIsMadePrivateBeforeItsLockIsTaken) {
  QTemporaryDir ordner;
  ASSERT_EQ(::chmod(QFile::encodeName(ordner.path()).constData(), 0755), 0);
  const std::optional<OrdnerSperre> sperre = OrdnerSperre::nimm(ordner.path());
  ASSERT_TRUE(sperre);
  EXPECT_EQ(modus(ordner.path()), 0700u);
  EXPECT_EQ(modus(ordner.path() + QStringLiteral("/kelto.lock")), 0600u);
}

// A lock file planted as a link is never followed: whatever it points at stays as it was,
// and a link to nothing makes nothing.
TEST(OrdnerSperre, ALockFileThatIsALinkIsRefusedAndItsTargetStaysAsItWas) {
  QTemporaryDir ordner;
  QTemporaryDir anderswo;
  const QString ziel = anderswo.filePath(QStringLiteral("wichtig"));
  QFile datei(ziel);
  ASSERT_TRUE(datei.open(QIODevice::WriteOnly));
  datei.write("unberuehrt");
  datei.close();
  ASSERT_EQ(::chmod(QFile::encodeName(ziel).constData(), 0644), 0);
  const QString sperrdatei = ordner.filePath(QStringLiteral("kelto.lock"));

  for (const QString& wohin : {ziel, anderswo.filePath(QStringLiteral("fehlt"))}) {
    SCOPED_TRACE(wohin.toStdString());
    QFile::remove(sperrdatei);
    ASSERT_TRUE(QFile::link(wohin, sperrdatei));
    try {
      OrdnerSperre::nimm(ordner.path());
      ADD_FAILURE() << "the link was followed";
    } catch (const OrdnerFehler& e) {
      EXPECT_EQ(e.grund(), OrdnerFehler::Grund::sperreIstVerweis);
    }
    EXPECT_EQ(QFileInfo(sperrdatei).symLinkTarget(), wohin);
  }
  ASSERT_TRUE(datei.open(QIODevice::ReadOnly));
  EXPECT_EQ(datei.readAll(), "unberuehrt");
  EXPECT_EQ(modus(ziel), 0644u);
  EXPECT_FALSE(QFileInfo::exists(anderswo.filePath(QStringLiteral("fehlt"))));
  // The link taken away, the folder locks as usual.
  QFile::remove(sperrdatei);
  EXPECT_TRUE(OrdnerSperre::nimm(ordner.path()));
}

TEST(OrdnerSperre, AFolderOfAnotherUserIsRefusedAndLeftAsItWas) {
  QTemporaryDir ordner;
  ASSERT_EQ(::chmod(QFile::encodeName(ordner.path()).constData(), 0755), 0);
  if (!gibAnderemBenutzer(ordner.path())) GTEST_SKIP() << "nur als root";
  try {
    OrdnerSperre::nimm(ordner.path());
    ADD_FAILURE() << "a folder of another user was taken";
  } catch (const OrdnerFehler& e) {
    EXPECT_EQ(e.grund(), OrdnerFehler::Grund::fremderBesitzer);
  }
  EXPECT_EQ(modus(ordner.path()), 0755u);
  EXPECT_FALSE(QFileInfo::exists(ordner.filePath(QStringLiteral("kelto.lock"))));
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

// Started on a data folder of another user, the program says so in the session's language
// and changes nothing there.
TEST_F(ZweiterStart, AFolderOfAnotherUserIsNamedAndLeftAlone) {
  ASSERT_EQ(::chmod(QFile::encodeName(ordner).constData(), 0755), 0);
  if (!gibAnderemBenutzer(ordner)) GTEST_SKIP() << "nur als root";
  const QMap<QString, QByteArray> vorher = inhalt(heim.path());

  ASSERT_TRUE(startet());
  EXPECT_EQ(programm.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(programm.exitCode(), 1);
  const QString gesagt = QString::fromLocal8Bit(programm.readAllStandardError());
  EXPECT_TRUE(gesagt.endsWith(
      QStringLiteral("This data folder belongs to another user; Kelto uses only a folder of your own:\n") + ordner +
      QLatin1Char('\n')))
      << gesagt.toStdString();
  EXPECT_EQ(inhalt(heim.path()), vorher);
  EXPECT_EQ(modus(ordner), 0755u);
}

}  // namespace
}  // namespace kelto
