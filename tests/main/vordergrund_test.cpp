// The window in front or behind on a real X desktop: minimised and restored through the window
// manager (twm, driven by xdotool), focus moved to another window, and the session's screen
// saver and lock announced by test services on a session bus of the test's own. What hangs on
// it follows: the lock after the set delay, read reports only in front, notifications only
// behind.
#include "app_state/app_test_hilfe.h"
#include "app_state/meldungs_server.h"
#include "main/fenster.h"
#include "oberflaeche/home/home.h"
#include "support/warte_bis.h"

#include <QApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QProcess>
#include <QWindow>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::runTask;
using test::warteBis;

const QString kSitzungsPfad = QStringLiteral("/org/freedesktop/login1/session/_7");
const QString kAbsender = QString(56, QLatin1Char('d'));

// xdotool against one of our windows; true when it ran and succeeded.
bool xdotool(const QStringList& argumente) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), argumente);
  if (!p.waitForStarted(60000) || !p.waitForFinished(60000)) return false;
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QString fensterId(QWidget& w) { return QString::number(w.winId()); }

// Asks the window manager until the window shows the state: the manager may not have taken
// over the screen yet when the first request goes out.
bool bisZustand(QWidget& w, const QStringList& befehl, const std::function<bool()>& erreicht) {
  for (int versuch = 0; versuch < 600 && !erreicht(); ++versuch) {
    xdotool(befehl + QStringList{fensterId(w)});
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    for (int i = 0; i < 20 && !erreicht(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return erreicht();
}

bool minimiere(QWidget& w) {
  return bisZustand(w, {QStringLiteral("windowminimize")}, [&] { return w.isMinimized(); });
}

// twm shows an iconified window again when it is asked to map it.
bool stelleWiederHer(QWidget& w) {
  return bisZustand(w, {QStringLiteral("windowmap")}, [&] { return !w.isMinimized() && w.isVisible(); });
}

// The screen saver of the session: answers whether it is on and counts the questions, so that
// a test knows the program listens before it announces a change.
class Schoner : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

 public:
  int gefragt = 0;

 public Q_SLOTS:
  bool GetActive() {
    ++gefragt;
    return false;
  }
};

// logind's manager, which names the caller's session.
class Anmeldedienst : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public Q_SLOTS:
  QDBusObjectPath GetSession(const QString& id) {
    gesucht << id;
    return QDBusObjectPath(kSitzungsPfad);
  }

 public:
  QStringList gesucht;
};

// The session's properties: LockedHint, and how often it was read.
class Sitzung final : public QDBusVirtualObject {
 public:
  int gelesen = 0;
  bool gesperrt = false;

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    if (m.interface() != QStringLiteral("org.freedesktop.DBus.Properties") || m.member() != QStringLiteral("Get"))
      return false;
    ++gelesen;
    bus.send(m.createReply(QVariant::fromValue(QDBusVariant(gesperrt))));
    return true;
  }
};

// A desktop session on the test's bus: screen saver, logind and the notification service.
struct DesktopSitzung {
  test::EigenerBus bus;
  QDBusConnection dienste = bus.verbinde(QStringLiteral("dienste"));
  Schoner schoner;
  Anmeldedienst anmeldung;
  Sitzung sitzung;
  test::MeldungsServer meldungsServer;

  bool starte() {
    return dienste.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &schoner,
                                  QDBusConnection::ExportAllSlots) &&
           dienste.registerService(QStringLiteral("org.freedesktop.ScreenSaver")) &&
           dienste.registerObject(QStringLiteral("/org/freedesktop/login1"), &anmeldung,
                                  QDBusConnection::ExportAllSlots) &&
           dienste.registerVirtualObject(kSitzungsPfad, &sitzung) &&
           dienste.registerService(QStringLiteral("org.freedesktop.login1")) && meldungsServer.registriere(dienste);
  }

  void sende(const QString& pfad, const QString& schnittstelle, const QString& name, const QVariantList& werte) {
    QDBusMessage signal = QDBusMessage::createSignal(pfad, schnittstelle, name);
    signal.setArguments(werte);
    dienste.send(signal);
  }
};

class VordergrundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qEnvironmentVariableIsSet("KELTO_SCHREIBTISCH"))
      GTEST_SKIP() << "kein Schreibtisch: " << qgetenv("KELTO_KEIN_SCHREIBTISCH").constData();
    ASSERT_TRUE(desktop.bus.laeuft()) << "dbus-daemon started no bus";
    ASSERT_TRUE(desktop.starte());
    meldungen = std::make_unique<Benachrichtigungen>(desktop.bus.verbinde(QStringLiteral("programm-meldungen")));
    runTask(meldungen->starte());
    ASSERT_TRUE(meldungen->bereit());
    u = std::make_unique<AppUmgebung>(meldungen.get());
    u->kern->kontakte.emplace_back(kAbsender, zeitAusMillis(1000), ContactState::active);
    u->mitPasswort();
    ASSERT_FALSE(u->app->gesperrt);
  }

  void TearDown() override {
    fenster.reset();
    u.reset();
    meldungen.reset();
    AppUmgebung::laufen();
  }

  // The window as the program shows it, listening to the session on the test's bus; returns
  // once the window is on screen and the program asked the session's state.
  void zeigeFenster() {
    const QDBusConnection programm = desktop.bus.verbinde(QStringLiteral("programm"));
    fenster = std::make_unique<Hauptfenster>(*u->app, Vordergrund::Busse{programm, programm});
    fenster->show();
    ASSERT_TRUE(warteBis([&] { return fenster->windowHandle() && fenster->windowHandle()->isExposed(); }));
    ASSERT_TRUE(warteBis([&] { return desktop.schoner.gefragt > 0 && desktop.sitzung.gelesen > 0; }));
    EXPECT_EQ(desktop.anmeldung.gesucht, QStringList{QStringLiteral("auto")});
    EXPECT_TRUE(u->app->vordergrundAktiv);
  }

  Message nachricht(int i) const {
    return Message(QStringLiteral("w%1").arg(i), kAbsender, kAbsender, QStringLiteral("Text %1").arg(i),
                   MessageKind::text, false, zeitAusMillis(2000 + i), MessageStatus::delivered);
  }

  int gelesenGemeldet() const { return static_cast<int>(u->kern->aufrufe.filter(QStringLiteral("markRead")).size()); }

  DesktopSitzung desktop;
  std::unique_ptr<Benachrichtigungen> meldungen;
  std::unique_ptr<AppUmgebung> u;
  std::unique_ptr<Hauptfenster> fenster;
};

TEST_F(VordergrundTest, MinimisingThroughTheWindowManagerLocksAtOnceAndRestoringShowsTheLock) {
  zeigeFenster();
  ASSERT_TRUE(minimiere(*fenster));
  ASSERT_TRUE(warteBis([&] { return u->app->gesperrt; }));
  EXPECT_FALSE(u->app->vordergrundAktiv);
  ASSERT_TRUE(stelleWiederHer(*fenster));
  ASSERT_TRUE(warteBis([&] { return u->app->vordergrundAktiv; }));
  EXPECT_TRUE(u->app->gesperrt);
  // The lock screen is what the restored window shows.
  ASSERT_TRUE(warteBis([&] {
    auto* knopf = fenster->findChild<QWidget*>(QStringLiteral("entsperren-passwort"));
    return knopf && knopf->isVisible();
  }));
}

TEST_F(VordergrundTest, WhileMinimisedATextInTheOpenChatIsNotReadButNotifiedAndReadOnReturn) {
  // Locks after a minute of the test's clock, which stands still.
  runTask(u->app->setzeSperrfrist(60));
  zeigeFenster();
  fenster->home().chatId = kAbsender;
  fenster->home().go(QStringLiteral("chat"));
  ASSERT_EQ(u->app->offenerChat, kAbsender);
  Q_EMIT u->kern->incomingMessages(nachricht(0));
  ASSERT_TRUE(warteBis([&] { return gelesenGemeldet() == 1; }));
  EXPECT_TRUE(desktop.meldungsServer.gezeigt.empty());

  ASSERT_TRUE(minimiere(*fenster));
  ASSERT_TRUE(warteBis([&] { return !u->app->vordergrundAktiv; }));
  Q_EMIT u->kern->incomingMessages(nachricht(1));
  ASSERT_TRUE(warteBis([&] { return desktop.meldungsServer.gezeigt.size() == 1; }));
  EXPECT_EQ(gelesenGemeldet(), 1);
  EXPECT_FALSE(u->app->gesperrt);

  ASSERT_TRUE(stelleWiederHer(*fenster));
  ASSERT_TRUE(warteBis([&] { return gelesenGemeldet() == 2 && desktop.meldungsServer.offen.empty(); }));
  EXPECT_TRUE(u->app->vordergrundAktiv);
  EXPECT_FALSE(u->app->gesperrt);
}

TEST_F(VordergrundTest, FocusOnAnotherWindowChangesNothing) {
  zeigeFenster();
  QWidget andere;
  andere.setWindowTitle(QStringLiteral("andere"));
  andere.resize(200, 200);
  andere.show();
  ASSERT_TRUE(warteBis([&] { return andere.windowHandle() && andere.windowHandle()->isExposed(); }));
  const auto fokus = [](QWidget& w) {
    return bisZustand(w, {QStringLiteral("windowfocus")}, [&] { return QApplication::activeWindow() == &w; });
  };
  ASSERT_TRUE(fokus(*fenster));
  ASSERT_TRUE(fokus(andere));
  // Then to no window of the program at all.
  andere.hide();
  ASSERT_TRUE(warteBis([&] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }));
  AppUmgebung::laufen();
  EXPECT_TRUE(u->app->vordergrundAktiv);
  EXPECT_FALSE(u->app->gesperrt);
  EXPECT_TRUE(u->kern->aufrufe.filter(QStringLiteral("lock")).isEmpty()) << u->kern->aufrufe.join(u' ').toStdString();
}

TEST_F(VordergrundTest, TheSessionsScreenSaverAndLockPutTheProgramBehind) {
  struct Fall {
    const char* name;
    QString pfad, schnittstelle, signalAn, signalAus;
    QVariantList an, aus;
  };
  const QString schoner = QStringLiteral("org.freedesktop.ScreenSaver");
  const QString sitzung = QStringLiteral("org.freedesktop.login1.Session");
  const QString eigenschaften = QStringLiteral("org.freedesktop.DBus.Properties");
  const auto hinweis = [&](bool gesperrt) {
    return QVariantList{sitzung, QVariantMap{{QStringLiteral("LockedHint"), gesperrt}}, QStringList{}};
  };
  const std::vector<Fall> faelle = {
      {"Bildschirmschoner",
       QStringLiteral("/org/freedesktop/ScreenSaver"),
       schoner,
       QStringLiteral("ActiveChanged"),
       QStringLiteral("ActiveChanged"),
       {true},
       {false}},
      {"Bildschirmschoner anderswo",
       QStringLiteral("/ScreenSaver"),
       schoner,
       QStringLiteral("ActiveChanged"),
       QStringLiteral("ActiveChanged"),
       {true},
       {false}},
      {"Sitzung gesperrt", kSitzungsPfad, sitzung, QStringLiteral("Lock"), QStringLiteral("Unlock"), {}, {}},
      {"Sperrhinweis", kSitzungsPfad, eigenschaften, QStringLiteral("PropertiesChanged"),
       QStringLiteral("PropertiesChanged"), hinweis(true), hinweis(false)},
  };
  // Locks after a minute of the test's clock: the program goes behind without locking, so one
  // window serves every case.
  runTask(u->app->setzeSperrfrist(60));
  zeigeFenster();
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    desktop.sende(f.pfad, f.schnittstelle, f.signalAn, f.an);
    ASSERT_TRUE(warteBis([&] { return !u->app->vordergrundAktiv; }));
    EXPECT_FALSE(u->app->gesperrt);
    desktop.sende(f.pfad, f.schnittstelle, f.signalAus, f.aus);
    ASSERT_TRUE(warteBis([&] { return u->app->vordergrundAktiv; }));
  }
  // A locked session at the start counts too; the lock delay runs from then.
  desktop.sitzung.gesperrt = true;
  runTask(u->app->setzeSperrfrist(0));
  fenster.reset();
  desktop.sitzung.gelesen = 0;
  const QDBusConnection programm = desktop.bus.verbinde(QStringLiteral("programm-2"));
  fenster = std::make_unique<Hauptfenster>(*u->app, Vordergrund::Busse{programm, programm});
  fenster->show();
  ASSERT_TRUE(warteBis([&] { return u->app->gesperrt; }));
  EXPECT_FALSE(u->app->vordergrundAktiv);
}

}  // namespace
}  // namespace kelto

#include "vordergrund_test.moc"
