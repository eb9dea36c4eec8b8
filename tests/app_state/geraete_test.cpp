#include "app_state/app_test_hilfe.h"
#include "support/warte_bis.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::runTask;

// Counts the notifications of the state.
struct Zaehler {
  explicit Zaehler(AppState& app) {
    QObject::connect(&app, &AppState::geaendert, &app, [this] { ++n; });
  }
  int n = 0;
};

TEST(AppGeraete, JoinCodesAreReadLenientlyAndAMalformedOneChangesNothing) {
  AppUmgebung u;
  u.mitPasswort();
  u.kern->stand = ListenStand::beitrittNoetig;
  Zaehler z(*u.app);
  struct Fall {
    const char* code;
    bool angenommen;
  };
  const std::vector<Fall> faelle = {
      {"ABCDEFGHJKLMNPQ", false},      // 15 characters
      {"ABCDEFGHJKLMNPQRS", false},    // 17
      {"ABCD-EFGH-JKLM-NP!R", false},  // a character that is none of the code's
      {"abcd efgh-jkl1 0pqr", true},   // blanks, hyphens, lower case, 1 as I, 0 as O
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.code);
    const int vorher = z.n;
    EXPECT_EQ(runTask(u.app->trittBei(QString::fromLatin1(f.code))), f.angenommen);
    EXPECT_EQ(z.n, vorher + (f.angenommen ? 1 : 0));
    EXPECT_EQ(u.app->geraeteStand(), f.angenommen ? ListenStand::wartetAufBestaetigung : ListenStand::beitrittNoetig);
  }
  EXPECT_TRUE(u.kern->aufrufe.contains(QStringLiteral("trittBei ABCDEFGHJKLIOPQR")));
  u.app->brichBeitrittAb();
  EXPECT_EQ(u.app->geraeteStand(), ListenStand::beitrittNoetig);

  // Only a member opens an adding window.
  EXPECT_THROW(runTask(u.app->starteHinzufuegen()), StateError);
  EXPECT_FALSE(u.app->beitrittscode());
  u.kern->stand = ListenStand::mitglied;
  const QString code = runTask(u.app->starteHinzufuegen());
  EXPECT_EQ(u.app->beitrittscode(), code);
  u.app->beendeHinzufuegen();
  EXPECT_FALSE(u.app->beitrittscode());
}

TEST(AppGeraete, SigningOutTheOwnIdThroughTheListSignsThisDeviceOut) {
  AppUmgebung u;
  u.mitPasswort();
  u.kern->geraete.push_back(GeraetAnzeige{2, false, QStringLiteral("Telefon"), std::nullopt});
  u.kern->geraete.push_back(GeraetAnzeige{3, false, std::nullopt, std::nullopt});
  EXPECT_EQ(u.app->eigeneGeraete().size(), 3U);
  runTask(u.app->meldeGeraetAb(2));
  ASSERT_EQ(u.app->eigeneGeraete().size(), 2U);
  EXPECT_EQ(u.app->eigeneGeraete()[1].id, 3);
  runTask(u.app->meldeAlleAnderenAb());
  EXPECT_EQ(u.app->eigeneGeraete().size(), 1U);

  // The own id: this device leaves, and the core's event leads to the signed-out state.
  runTask(u.app->meldeGeraetAb(u.app->eigeneGeraete().front().id));
  EXPECT_TRUE(u.kern->aufrufe.contains(QStringLiteral("meldeDiesesGeraetAb")));
  EXPECT_TRUE(test::warteBis([&] { return u.app->abgemeldet; }));
  EXPECT_FALSE(u.app->hatIdentitaet);
}

TEST(AppGeraete, OneConnectionTestAtATimeReportedStepByStep) {
  AppUmgebung u;
  u.mitPasswort();
  std::vector<std::size_t> gesehen;
  bool zweiterSofortFertig = false;
  QObject::connect(u.app.get(), &AppState::geaendert, u.app.get(), [&] {
    gesehen.push_back(u.app->testSchritte.size());
    // A second call while the first runs returns at once and starts nothing.
    if (u.app->testSchritte.size() == 1 && !zweiterSofortFertig) {
      QCoro::Task<> zweiter = u.app->verbindungPruefen();
      zweiterSofortFertig = zweiter.isReady();
    }
  });
  runTask(u.app->verbindungPruefen());
  EXPECT_TRUE(zweiterSofortFertig);
  EXPECT_FALSE(u.app->testLaeuft);
  // Identity, radio (off), relay (no line) and the two steps after it skipped.
  std::vector<QString> schluessel;
  for (const Schritt& s : u.app->testSchritte) schluessel.push_back(s.pruefung);
  EXPECT_EQ(schluessel, (std::vector<QString>{QStringLiteral("pruefIdentitaet"), QStringLiteral("pruefFunk"),
                                              QStringLiteral("pruefRelay"), QStringLiteral("pruefAngemeldet"),
                                              QStringLiteral("pruefLager")}));
  EXPECT_EQ(u.app->testSchritte[2].befund, Befund::schlecht);
  EXPECT_EQ(u.app->testSchritte[4].befund, Befund::uebersprungen);
  // Emptied at the start, then one notification per step, then the end.
  EXPECT_EQ(gesehen, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 5}));

  // Without a radio reading its state changes and tells nothing.
  const std::size_t vorher = gesehen.size();
  runTask(u.app->pruefeFunk());
  EXPECT_EQ(gesehen.size(), vorher);
  EXPECT_FALSE(u.app->funkzustand);
}

}  // namespace
}  // namespace kelto
