#include "oberflaeche/kit/thema/schrift.h"
#include "oberflaeche/kit/thema/themen.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>

#include <gtest/gtest.h>

namespace kelto {
namespace {

ThemaRef finde(const char* id) {
  for (const auto& t : themen::bauThemen()) {
    if (t->id == QLatin1StringView(id)) return t;
  }
  return nullptr;
}

TEST(Schrift, BundledFamiliesAreLoadedWithTheirWeights) {
  const QStringList familien = schriften::lade();
  for (const char* f : {"Doto", "Chivo Mono", "Kelto Symbole", "Kelto Mathe"}) {
    EXPECT_TRUE(familien.contains(QLatin1StringView(f))) << f;
  }
  for (const char* familie : {"Doto", "Chivo Mono"}) {
    for (const int gewicht : {400, 500, 600, 700, 800, 900}) {
      SchriftStil s;
      s.familie = QString::fromLatin1(familie);
      s.gewicht = gewicht;
      const QFontInfo info(s.font(96));
      EXPECT_EQ(info.family(), QLatin1StringView(familie)) << familie << " " << gewicht;
      EXPECT_EQ(info.weight(), gewicht) << familie;
    }
  }
}

TEST(Schrift, OnboardingScreensScaleTheSize) {
  const ThemaRef nocturne = finde("nocturne");
  const SchriftStil chats = schriften::mono(*nocturne, u"chats", 0xFFFFFFFF, 12);
  const SchriftStil onboard = schriften::mono(*nocturne, u"onboard", 0xFFFFFFFF, 12);
  EXPECT_DOUBLE_EQ(chats.groesse, 12);
  EXPECT_DOUBLE_EQ(onboard.groesse, 13.8);
  for (const char* key : {"onboard", "creating", "phrase", "secure", "restore", "test", "add"}) {
    EXPECT_TRUE(schriften::istAbfolgeBildschirm(QString::fromLatin1(key))) << key;
  }
  for (const char* key : {"chats", "chat", "id", "set", "#sheet", ""}) {
    EXPECT_FALSE(schriften::istAbfolgeBildschirm(QString::fromLatin1(key))) << key;
  }
  // Point sizes from pixels at 96 dpi: 12 px is 9 pt, 13.8 px 10.35 pt.
  EXPECT_DOUBLE_EQ(chats.font(96).pointSizeF(), 9.0);
  EXPECT_NEAR(onboard.font(96).pointSizeF(), 10.35, 1e-9);
  EXPECT_EQ(QFontInfo(chats.font(96)).pixelSize(), 12);
}

TEST(Schrift, MonoAndDotoTakeTheFontThemesFamilies) {
  const ThemaRef nocturne = finde("nocturne");
  const SchriftStil mono =
      schriften::mono(*nocturne, u"chats", 0xFF112233, 13, {.hoehe = std::nullopt, .abstand = 1.5, .gewicht = 600});
  EXPECT_EQ(mono.familien(), QStringList({"Chivo Mono", "Kelto Symbole", "Kelto Mathe"}));
  EXPECT_EQ(mono.farbe, 0xFF112233u);
  EXPECT_EQ(mono.gewicht, 600);
  EXPECT_EQ(mono.zeilenhoehe, 1.4);
  EXPECT_EQ(mono.zeichenabstand, 1.5);
  EXPECT_DOUBLE_EQ(mono.font(96).letterSpacing(), 1.5);
  EXPECT_EQ(mono.font(96).letterSpacingType(), QFont::AbsoluteSpacing);

  const SchriftStil doto =
      schriften::doto(*nocturne, u"chats", 0xFF112233, 28, {.hoehe = 1.0, .abstand = std::nullopt, .gewicht = 800});
  EXPECT_EQ(doto.familien(), QStringList({"Doto", "Kelto Symbole", "Kelto Mathe"}));
  EXPECT_EQ(doto.zeilenhoehe, 1.0);
  EXPECT_FALSE(doto.zeichenabstand);
  EXPECT_EQ(schriften::doto(*nocturne, u"chats", 0, 10).zeilenhoehe, 1.2);

  // The derived themes name no families: the default font with the two fallbacks.
  const QString standard = QGuiApplication::font().family();
  for (const char* id : {"material", "materialHell"}) {
    const ThemaRef t = finde(id);
    EXPECT_EQ(schriften::mono(*t, u"chats", 0, 12).familien(), QStringList({standard, "Kelto Symbole", "Kelto Mathe"}))
        << id;
    EXPECT_EQ(schriften::doto(*t, u"chats", 0, 12).familien(), QStringList({standard, "Kelto Symbole", "Kelto Mathe"}))
        << id;
  }
}

}  // namespace
}  // namespace kelto
