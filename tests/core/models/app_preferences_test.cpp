/*
 * Checks how the preferences object fills its defaults, how copyWith derives a changed copy, and
 * how inRuhezeit judges a time against the quiet hours. Objects are built from designated fields,
 * so whatever a test leaves out falls back to its default. The copies all start from const
 * objects, which leaves the source usable for several independent checks.
 */
#include "core/models/app_preferences.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using namespace std::chrono_literals;

TEST(AppPreferences, DefaultsOfANewDatabase) {
  const AppPreferences p;
  EXPECT_TRUE(p.readReceipts());
  EXPECT_EQ(p.messageLifetime(), std::nullopt);
  EXPECT_TRUE(p.blockScreenshots());
  EXPECT_FALSE(p.nurNahbereich());
  EXPECT_FALSE(p.naheAn());
  EXPECT_TRUE(p.autoScroll());
  EXPECT_FALSE(p.tippAnzeige());
  EXPECT_EQ(p.panikFach(), std::nullopt);
  EXPECT_EQ(p.fassungSpaeter(), std::nullopt);
  EXPECT_EQ(p.fassungGemeldet(), std::nullopt);
  EXPECT_EQ(p.thema(), QStringLiteral("nocturne"));
  EXPECT_EQ(p.themaWandern(), 0);
  EXPECT_EQ(p.sprache(), std::nullopt);
  EXPECT_TRUE(p.entschluesseln());
  EXPECT_FALSE(p.tor());
  EXPECT_EQ(p.torPort(), 9050);
  EXPECT_FALSE(p.tarnverkehr());
  EXPECT_FALSE(p.ruheAn());
  // Both ends are minutes since midnight: 22 * 60 = 1320 and 7 * 60 = 420, so the default span
  // runs from 22:00 to 07:00 but stays off until ruheAn is set.
  EXPECT_EQ(p.ruheVon(), 1320);
  EXPECT_EQ(p.ruheBis(), 420);
}

TEST(AppPreferences, CopyWithKeepsOnNullClearsOnlyByFlagAndCarriesThePort) {
  // The values differ from the defaults on purpose: a copy that fell back to a default port would
  // show 9050 instead of 9150.
  const AppPreferences alt({.messageLifetime = 3600s,
                            .panikFach = QStringLiteral("fach"),
                            .sprache = QStringLiteral("de"),
                            .torPort = 9150});
  const AppPreferences gleich = alt.copyWith({.tor = true});
  EXPECT_TRUE(gleich.tor());
  EXPECT_EQ(gleich.messageLifetime(), 3600s);
  EXPECT_EQ(gleich.panikFach(), QStringLiteral("fach"));
  EXPECT_EQ(gleich.sprache(), QStringLiteral("de"));
  EXPECT_EQ(gleich.torPort(), 9150);

  // A clearing flag wins over a value given in the same call, so neither 60s nor "neu" survives.
  // The language has no flag set here and is kept.
  const AppPreferences geloescht = alt.copyWith({.messageLifetime = 60s,
                                                 .panikFach = QStringLiteral("neu"),
                                                 .loescheLebensdauer = true,
                                                 .loeschePanikFach = true});
  EXPECT_EQ(geloescht.messageLifetime(), std::nullopt);
  EXPECT_EQ(geloescht.panikFach(), std::nullopt);
  EXPECT_EQ(geloescht.sprache(), QStringLiteral("de"));
  EXPECT_EQ(alt.copyWith({.sprache = QStringLiteral("en"), .loescheSprache = true}).sprache(), std::nullopt);

  // false and 0 are real values, not "unchanged": ruheVon must become 0 and not stay at 1320.
  const AppPreferences neu = alt.copyWith({.readReceipts = false,
                                           .messageLifetime = 60s,
                                           .thema = QStringLiteral("x"),
                                           .themaWandern = 15,
                                           .ruheAn = true,
                                           .ruheVon = 0,
                                           .ruheBis = 60});
  EXPECT_FALSE(neu.readReceipts());
  EXPECT_EQ(neu.messageLifetime(), 60s);
  EXPECT_EQ(neu.thema(), QStringLiteral("x"));
  EXPECT_EQ(neu.themaWandern(), 15);
  EXPECT_TRUE(neu.ruheAn());
  EXPECT_EQ(neu.ruheVon(), 0);
  EXPECT_EQ(neu.ruheBis(), 60);
}

TEST(AppPreferences, QuietHoursAcrossMidnightAndWithinADay) {
  // The 59 seconds must not push a time into the next minute: 6:59:59 is still quiet. With the
  // offset of 3600 s, 22:00 here is 21:00 UTC, which would wrongly fall outside the night span if
  // UTC were used.
  const auto um = [](int stunde, int minute) {
    // A zone east of UTC: the hour and minute count in the time's own zone.
    return QDateTime(QDate(2024, 3, 1), QTime(stunde, minute, 59), QTimeZone(3600));
  };
  // The start lies after the end, so the span wraps: 23:30 is minute 1410, past 1320, and 6:59 is
  // minute 419, before 420. The start belongs to the span, the end does not.
  const AppPreferences nacht({.ruheAn = true, .ruheVon = 1320, .ruheBis = 420});
  const AppPreferences tag({.ruheAn = true, .ruheVon = 720, .ruheBis = 780});
  const struct {
    int stunde, minute;
    bool nacht, tag;
  } rows[] = {
      {23, 30, true, false}, {6, 59, true, false},   {7, 0, false, false}, {21, 59, false, false},
      {22, 0, true, false},  {0, 0, true, false},    {12, 0, false, true}, {12, 59, false, true},
      {13, 0, false, false}, {11, 59, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(QStringLiteral("%1:%2").arg(row.stunde).arg(row.minute).toStdString());
    EXPECT_EQ(nacht.inRuhezeit(um(row.stunde, row.minute)), row.nacht);
    EXPECT_EQ(tag.inRuhezeit(um(row.stunde, row.minute)), row.tag);
    EXPECT_FALSE(nacht.copyWith({.ruheAn = false}).inRuhezeit(um(row.stunde, row.minute)));
    // Equal start and end mean an empty span, not a whole day.
    EXPECT_FALSE(nacht.copyWith({.ruheBis = 1320}).inRuhezeit(um(row.stunde, row.minute)));
  }
}

}  // namespace
}  // namespace kelto
