/*
 * Checks how the application state reacts to versions, visible secrets, receive modes and damaged
 * unlock data, and tests the small pure helpers behind them directly. The state tests build an
 * AppUmgebung, prepare its core or channels, and run boot before identitaetAnlegen where they need
 * a new identity. Coroutines run through runTask, and the outcome is read from public fields of
 * the state, the core or the vault. Tables of cases name the current row with SCOPED_TRACE, so
 * that a failure shows which input caused it.
 */
#include "app_state/app_test_hilfe.h"
#include "app_state/empfangs_takt.h"
#include "app_state/fassung.h"
#include "app_state/push_anbindung.h"

#include <QVariantMap>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::runTask;

TEST(AppFassung, VersionTextsAgainstTheOwnVersion) {
  struct Fall {
    const char* text;
    std::optional<int> erwartet;
  };
  // The expected number is the order of the text against 2.1.0: 1 newer, 0 equal, -1 older, none
  // unreadable. Missing parts count as zero, so " 2.1 " with its blanks equals 2.1.0, while a
  // leading v, a fourth part or an empty suffix after the hyphen makes the text unreadable.
  const std::vector<Fall> faelle = {
      {"2.1.1", 1},
      {"2.2", 1},
      {"3", 1},
      {"2.1.0+7", 0},
      {" 2.1 ", 0},
      {"2.1.0-beta", -1},
      {"2.0.9", -1},
      {"v2.1.0", std::nullopt},
      {"2.1.0.1", std::nullopt},
      {"1234567", std::nullopt},
      {"", std::nullopt},
      {"2.1.0-", std::nullopt},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.text);
    EXPECT_EQ(fassung::vergleicheFassungen(QString::fromLatin1(fall.text), QStringLiteral("2.1.0")), fall.erwartet);
  }
  // Pre-releases among themselves compare as texts; a release is newer than its pre-release.
  EXPECT_EQ(fassung::vergleicheFassungen(QStringLiteral("2.1.0-beta"), QStringLiteral("2.1.0-alpha")), 1);
  EXPECT_EQ(fassung::vergleicheFassungen(QStringLiteral("2.1.0"), QStringLiteral("2.1.0-rc1")), 1);
  // A build number after the plus sign takes no part in the order, so 2.1.0+9 is not newer than
  // 2.1.0.
  EXPECT_FALSE(fassung::istNeuereFassung(QStringLiteral("2.1.0+9"), QStringLiteral("2.1.0")));
}

TEST(AppFassung, ANewerVersionIsAnnouncedOnceUnlessPostponed) {
  struct Fall {
    const char* name;
    QString gemeldet;
    std::optional<QString> spaeter;
    std::optional<QString> hinweis;
  };
  const std::vector<Fall> faelle = {
      {"neuer", QStringLiteral("2.2.0"), std::nullopt, QStringLiteral("2.2.0")},
      {"verschoben", QStringLiteral("2.2.0"), QStringLiteral("2.2.0"), std::nullopt},
      {"aelter", QStringLiteral("2.0.0"), std::nullopt, std::nullopt},
      {"unlesbar", QStringLiteral("neu!"), std::nullopt, std::nullopt},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    AppUmgebung u;
    AppPreferences::Aenderung aenderung;
    aenderung.fassungSpaeter = fall.spaeter;
    // The preferences must be in place before the state runs, because it works from what the core
    // holds.
    u.kern->einstellungen = AppPreferences().copyWith(aenderung);
    runTask(u.app->boot());
    runTask(u.app->identitaetAnlegen());
    Q_EMIT u.kern->neuesteFassungGemeldet(fall.gemeldet);
    // The signal alone is not enough: pending work has to run before the state's reaction can be
    // read.
    AppUmgebung::laufen();
    // The reported text is kept even when it is older, postponed or unreadable; only the hint
    // depends on the comparison.
    EXPECT_EQ(u.app->neuesteFassung, fall.gemeldet);
    EXPECT_EQ(u.app->updateHinweis(), fall.hinweis);
    // The announced version is also written to the core's preferences, and stays empty when no
    // hint was given.
    EXPECT_EQ(u.kern->einstellungen.fassungGemeldet(), fall.hinweis);
  }
}

TEST(AppSchutz, SecretsOnScreenBlockCaptureEvenWithTheSettingOff) {
  AppUmgebung u;
  QList<bool> angefragt;
  ChannelRegistry::Handler fenster = [&](QString methode, QVariant arg) -> QCoro::Task<QVariant> {
    // A method other than the expected one fails loudly instead of being confirmed by accident.
    if (methode != QStringLiteral("setzeScreenshotSperre")) throw ChannelException(QStringLiteral("nie"), methode);
    angefragt << arg.toMap().value(QStringLiteral("an")).toBool();
    co_return QVariant(true);
  };
  u.kanaele.setHandler(QStringLiteral("kelto/fenster"), std::move(fenster));
  AppPreferences::Aenderung aus;
  aus.blockScreenshots = false;
  u.kern->einstellungen = AppPreferences().copyWith(aus);
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  EXPECT_FALSE(u.app->screenshotSperre);
  runTask(u.app->geheimnisSichtbar(true));
  // Requests are counted: two shown and one hidden leave a count of 1, so the block has to stay
  // on.
  runTask(u.app->geheimnisSichtbar(true));
  runTask(u.app->geheimnisSichtbar(false));
  EXPECT_TRUE(u.app->screenshotSperre);
  runTask(u.app->geheimnisSichtbar(false));
  // One release more than there were requests: the count must stop at 0, or the next secret shown
  // would not bring it above zero.
  runTask(u.app->geheimnisSichtbar(false));
  EXPECT_FALSE(u.app->screenshotSperre);
  EXPECT_EQ(u.app->geheimnisZahl, 0);
  EXPECT_EQ(angefragt.last(), false);

  // A host without the channel never confirms a block.
  u.kanaele.removeHandler(QStringLiteral("kelto/fenster"));
  runTask(u.app->geheimnisSichtbar(true));
  EXPECT_FALSE(u.app->screenshotSperre);
}

TEST(AppEmpfang, ModesByMinutesAndTheOwnPushServer) {
  EXPECT_EQ(empfangs_takt::vonMinuten(240), EmpfangsTakt::vierStunden);
  // No mode has 30 minutes, so the value falls back to aus; -2 is the stored form of push.
  EXPECT_EQ(empfangs_takt::vonMinuten(30), EmpfangsTakt::aus);
  EXPECT_EQ(empfangs_takt::vonMinuten(-2), EmpfangsTakt::push);
  // Modes without a fixed interval report 0 minutes.
  EXPECT_EQ(empfangs_takt::abstand(EmpfangsTakt::staendig).count(), 0);
  EXPECT_EQ(empfangs_takt::abstand(EmpfangsTakt::push).count(), 0);
  EXPECT_EQ(empfangs_takt::abstand(EmpfangsTakt::stunde).count(), 60);
  struct Fall {
    const char* endpunkt;
    bool eigen;
  };
  // Scheme, host and the start of the path decide. "/upx" counts as own, so the path is compared
  // by its beginning and not by whole segments.
  const std::vector<Fall> faelle = {
      {"https://push.kelto.app/up/abc", true}, {"https://push.kelto.app/upx", true},
      {"http://push.kelto.app/up/abc", false}, {"https://push.other.app/up/abc", false},
      {"https://push.kelto.app/down", false},  {"kein endpunkt", false},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.endpunkt);
    EXPECT_EQ(PushAnbindung::eigenerServer(QString::fromLatin1(fall.endpunkt)), fall.eigen);
  }
}

TEST(AppEmpfang, PushIsNotAvailableOnTheDesktopAndTheModeStays) {
  AppUmgebung u;
  PushAnbindung push([](QString) {}, [] {}, [] {});
  u.app->push = &push;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  EXPECT_EQ(test::fehlerTextVon(u.app->setzeEmpfangsTakt(EmpfangsTakt::push)),
            QStringLiteral("PushException: PushHindernis.keinVerteiler"));
  // The failed switch must leave the previous mode in force.
  EXPECT_EQ(u.app->empfangsTakt, EmpfangsTakt::viertelstunde);
  runTask(u.app->setzeEmpfangsTakt(EmpfangsTakt::stunde));
  EXPECT_EQ(u.app->empfangsTakt, EmpfangsTakt::stunde);
  // The vault keeps the mode as minutes, here 60 for stunde, which vonMinuten can turn back into
  // the mode.
  EXPECT_EQ(u.vault->faecher()->empfangsTaktMinuten(), 60);
  // A foreign endpoint is refused with its key.
  runTask(u.app->nimmPushEndpunkt(QStringLiteral("https://evil.example/up")));
  EXPECT_EQ(u.app->fehler, QStringLiteral("pushFremd"));
  EXPECT_FALSE(u.app->pushEndpunkt.has_value());
}

TEST(AppEmpfang, NoBackgroundReceiveWhenTheProgramLocksAtOnce) {
  AppUmgebung u;
  u.mitPasswort();
  runTask(u.app->setzeEmpfangsTakt(EmpfangsTakt::stunde));
  // A lock delay of 60 allows receiving until the delay ends, 0 rules it out, and -1 allows it
  // without an end.
  runTask(u.app->setzeSperrfrist(60));
  EXPECT_TRUE(u.app->empfangMoeglich());
  EXPECT_TRUE(u.app->empfangEndetMitFrist());
  runTask(u.app->setzeSperrfrist(0));
  EXPECT_FALSE(u.app->empfangMoeglich());
  runTask(u.app->setzeSperrfrist(-1));
  EXPECT_TRUE(u.app->empfangMoeglich());
  EXPECT_FALSE(u.app->empfangEndetMitFrist());
}

// A damaged file of the unlock factors: `fehler` keeps the failure's text form and the failure
// stays beside it until another error replaces it.
TEST(AppStateFaktoren, AFailedReadKeepsItsFailureBesideItsTextForm) {
  AppUmgebung u;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  u.faecherKaputt();
  // The second boot is the one that meets the damaged data; the first had to succeed so that an
  // identity exists.
  runTask(u.app->boot());
  ASSERT_TRUE(u.app->fehler.has_value());
  EXPECT_TRUE(u.app->fehler->startsWith(QStringLiteral("VaultFormatException: "))) << u.app->fehler->toStdString();
  EXPECT_TRUE(u.app->faecher.empty());
  ASSERT_NE(u.app->fehlerFehlschlag(), nullptr);
  // Rethrowing proves that the stored failure still has its concrete type, which the text form
  // alone could not show.
  EXPECT_THROW(std::rethrow_exception(u.app->fehlerFehlschlag()), VaultFormatException);
  // An error set by key has no exception behind it, so the older failure must not remain beside
  // it.
  u.app->setzeFehler(QStringLiteral("zuLang"));
  EXPECT_EQ(u.app->fehlerFehlschlag(), nullptr);
  u.app->vergissFehler();
  EXPECT_EQ(u.app->fehlerFehlschlag(), nullptr);
}

}  // namespace
}  // namespace kelto
