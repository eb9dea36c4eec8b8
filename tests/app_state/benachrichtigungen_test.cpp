/*
 * Checks the desktop notifications end to end over a private D-Bus daemon: one connection plays
 * the notification service and records what it is told, another belongs to the notifications under
 * test. The tests call the notifications directly or drive them through the application state,
 * whose fake core emits messages while the program is in the background. Calls cross the bus
 * asynchronously, so what the core's signals trigger has to be waited for before the server's
 * records are compared.
 */
#include "app_state/app_test_hilfe.h"
#include "app_state/meldungs_server.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::runTask;

const QString kMelder = QString(56, QLatin1Char('c'));

// Each `i` gives its own id and body, so no two messages look like duplicates. The body starts
// with "geheim", the word the titles are searched for later.
Message nachricht(int i) {
  return Message(QStringLiteral("m%1").arg(i), kMelder, kMelder, QStringLiteral("geheimer Text %1").arg(i),
                 MessageKind::text, false, zeitAusMillis(1000), MessageStatus::delivered);
}

class MeldungenTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
  // missing bus.
  void SetUp() override { ASSERT_TRUE(bus.laeuft()) << "dbus-daemon started no bus"; }

  test::EigenerBus bus;
};

TEST_F(MeldungenTest, WithoutAServiceNothingIsShownAndNothingFails) {
  // No server is registered on this bus, so `starte` finds nobody to talk to; the calls below must
  // still finish without throwing.
  Benachrichtigungen meldungen(bus.verbinde(QStringLiteral("ohne-dienst")));
  runTask(meldungen.starte());
  EXPECT_FALSE(meldungen.bereit());
  EXPECT_FALSE(runTask(meldungen.frageErlaubnis()));
  runTask(meldungen.zeigeNeueNachricht(QStringLiteral("x")));
  runTask(meldungen.raeumeAuf());
}

TEST_F(MeldungenTest, NewMessagesInTheBackgroundShareOneNotificationThatCountsAndNeverNamesTheSender) {
  test::MeldungsServer server;
  ASSERT_TRUE(server.registriere(bus.verbinde(QStringLiteral("server"))));
  Benachrichtigungen meldungen(bus.verbinde(QStringLiteral("programm")));
  runTask(meldungen.starte());
  ASSERT_TRUE(meldungen.bereit());
  EXPECT_TRUE(runTask(meldungen.frageErlaubnis()));

  // Declared after `meldungen` and so destroyed before it: the application state keeps a pointer
  // to the notifications.
  AppUmgebung u(&meldungen);
  u.kern->kontakte.emplace_back(kMelder, zeitAusMillis(1000), ContactState::active);
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  AppUmgebung::laufen();
  // Supplies the title from the second message on; the first one keeps the fixed "Neue Nachricht",
  // as the expected titles show.
  u.app->meldungViele = [](int n) {
    return QStringLiteral("{n} new messages").replace(QStringLiteral("{n}"), QString::number(n));
  };

  // In the foreground nothing is shown.
  Q_EMIT u.kern->incomingMessages(nachricht(0));
  AppUmgebung::laufen();
  u.app->vordergrund(false);
  for (int i = 1; i <= 3; ++i) Q_EMIT u.kern->incomingMessages(nachricht(i));
  ASSERT_TRUE(test::waitUntil([&] { return server.gezeigt.size() == 3; }));
  EXPECT_EQ(server.offen.size(), 1U);
  const uint id = server.gezeigt.front().id;
  QStringList titel;
  for (const auto& g : server.gezeigt) {
    titel << g.titel;
    // The same id all three times means the server replaced one entry, which is why `offen` holds
    // one while `gezeigt` holds three.
    EXPECT_EQ(g.id, id);
    EXPECT_EQ(g.app, QStringLiteral("Kelto"));
    EXPECT_TRUE(g.text.isEmpty());
    EXPECT_FALSE(g.titel.contains(QStringLiteral("geheim")));
    EXPECT_FALSE(g.titel.contains(kMelder.left(4), Qt::CaseInsensitive));
    // Urgency 1 is "normal" in the desktop notification specification; the wipe warning uses 2,
    // "critical".
    EXPECT_EQ(g.hinweise.value(QStringLiteral("urgency")).toInt(), 1);
  }
  EXPECT_EQ(titel, QStringList({QStringLiteral("Neue Nachricht"), QStringLiteral("2 new messages"),
                                QStringLiteral("3 new messages")}));
  EXPECT_EQ(server.gezeigt.at(1).ersetzt, id);

  // Back in the foreground the notification goes; the next time away starts at one again.
  u.app->vordergrund(true);
  ASSERT_TRUE(test::waitUntil([&] { return server.offen.empty(); }));
  EXPECT_EQ(server.geschlossen, std::vector<uint>{id});
  u.app->vordergrund(false);
  // The count was at 3 before the return to the foreground. Without a reset this message would be
  // titled "4 new messages".
  Q_EMIT u.kern->incomingMessages(nachricht(4));
  ASSERT_TRUE(test::waitUntil([&] { return server.gezeigt.size() == 4; }));
  EXPECT_EQ(server.gezeigt.back().titel, QStringLiteral("Neue Nachricht"));
  // The server has it, the answer may still be on its way: a call queued behind it ends only
  // after it, so no answer reaches the notifications after the test.
  runTask(meldungen.raeumeAuf());
}

TEST_F(MeldungenTest, TheWipeWarningHasItsOwnIdAndStaysUntilTakenAway) {
  test::MeldungsServer server;
  ASSERT_TRUE(server.registriere(bus.verbinde(QStringLiteral("server"))));
  Benachrichtigungen meldungen(bus.verbinde(QStringLiteral("programm")));
  runTask(meldungen.starte());
  runTask(meldungen.zeigeNeueNachricht(QStringLiteral("Neue Nachricht")));
  runTask(meldungen.zeigeWarnung(QStringLiteral("Kelto needs your attention.")));
  runTask(meldungen.zeigeWarnung(QStringLiteral("Kelto needs your attention.")));
  ASSERT_EQ(server.gezeigt.size(), 3U);
  EXPECT_NE(server.gezeigt.at(1).id, server.gezeigt.at(0).id);
  // The second warning replaces the first, so repeating it does not pile up entries.
  EXPECT_EQ(server.gezeigt.at(2).id, server.gezeigt.at(1).id);
  EXPECT_EQ(server.gezeigt.at(1).hinweise.value(QStringLiteral("urgency")).toInt(), 2);
  runTask(meldungen.nimmWarnungWeg());
  EXPECT_EQ(server.geschlossen, std::vector<uint>{server.gezeigt.at(1).id});
  // Taking the warning away must close only its own id; the message notification shown before it
  // stays open.
  EXPECT_EQ(server.offen, std::vector<uint>{server.gezeigt.at(0).id});
}

}  // namespace
}  // namespace kelto
