// Two data folders on one desktop, each a window as a person starts it, over the desktop's one
// secret storage: the second is an installation of its own.
#include "main/programm_installation.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::runTask;
using test::warteBis;

TEST(Installationen, ASecondDataFolderBeginsWithTheOnboardingNotWithTheFirstIdentity) {
  // One program at a time, as the process holds one core.
  test::ProgrammInstallation a;
  a.starte();
  runTask(a.app->boot());
  ASSERT_TRUE(a.hand().tippe(QStringLiteral("erstellen")));
  ASSERT_TRUE(warteBis([&] { return a.app->hatIdentitaet && !a.app->eigeneAdresse.isEmpty(); }));
  const QString adresseA = a.app->eigeneAdresse;
  a.beende();

  test::ProgrammInstallation b;
  b.bund = a.bund;
  b.starte();
  runTask(b.app->boot());
  ASSERT_TRUE(warteBis([&] { return b.hand().finde(QStringLiteral("onboard")) != nullptr; }));
  EXPECT_NE(b.hand().finde(QStringLiteral("erstellen")), nullptr);
  EXPECT_FALSE(b.app->hatIdentitaet);

  // Its own identity, beside the first one's.
  ASSERT_TRUE(b.hand().tippe(QStringLiteral("erstellen")));
  ASSERT_TRUE(warteBis([&] { return b.app->hatIdentitaet && !b.app->eigeneAdresse.isEmpty(); }));
  EXPECT_NE(b.app->eigeneAdresse, adresseA);
  b.beende();

  a.starte();
  runTask(a.app->boot());
  EXPECT_TRUE(a.app->hatIdentitaet);
  EXPECT_EQ(a.app->eigeneAdresse, adresseA);
}

}  // namespace
}  // namespace kelto
