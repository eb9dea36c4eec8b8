#include "oberflaeche/kit/thema/schrift.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/thema/anwendung.h"
#include "oberflaeche/kit/thema/kel_thema.h"
#include "oberflaeche/kit/thema/themen.h"

#include <QApplication>

#include <QFontDatabase>
#include <QFontInfo>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>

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
  EXPECT_EQ(mono.familien(), QStringList({"Chivo Mono", "Noto Color Emoji", "Kelto Symbole", "Kelto Mathe"}));
  EXPECT_EQ(mono.farbe, 0xFF112233u);
  EXPECT_EQ(mono.gewicht, 600);
  EXPECT_EQ(mono.zeilenhoehe, 1.4);
  EXPECT_EQ(mono.zeichenabstand, 1.5);
  EXPECT_DOUBLE_EQ(mono.font(96).letterSpacing(), 1.5);
  EXPECT_EQ(mono.font(96).letterSpacingType(), QFont::AbsoluteSpacing);

  const SchriftStil doto =
      schriften::doto(*nocturne, u"chats", 0xFF112233, 28, {.hoehe = 1.0, .abstand = std::nullopt, .gewicht = 800});
  EXPECT_EQ(doto.familien(), QStringList({"Doto", "Noto Color Emoji", "Kelto Symbole", "Kelto Mathe"}));
  EXPECT_EQ(doto.zeilenhoehe, 1.0);
  EXPECT_FALSE(doto.zeichenabstand);
  EXPECT_EQ(schriften::doto(*nocturne, u"chats", 0, 10).zeilenhoehe, 1.2);

  // The derived themes name no families: the default font with the two fallbacks.
  const QString standard = schriften::standardFamilie();
  for (const char* id : {"material", "materialHell"}) {
    const ThemaRef t = finde(id);
    EXPECT_EQ(schriften::mono(*t, u"chats", 0, 12).familien(),
              QStringList({standard, "Noto Color Emoji", "Kelto Symbole", "Kelto Mathe"}))
        << id;
    EXPECT_EQ(schriften::doto(*t, u"chats", 0, 12).familien(),
              QStringList({standard, "Noto Color Emoji", "Kelto Symbole", "Kelto Mathe"}))
        << id;
  }
}

// The glyph runs of a laid-out text: the family of each run's font.
QStringList laufFamilien(const SchriftStil& stil, const QString& text) {
  QTextLayout layout(text, stil.font(96));
  layout.beginLayout();
  while (layout.createLine().isValid()) {
  }
  layout.endLayout();
  QStringList familien;
  for (const QGlyphRun& lauf : layout.glyphRuns()) familien.append(lauf.rawFont().familyName());
  return familien;
}

// How many glyphs a text is shaped into.
qsizetype glyphAnzahl(const QFont& f, const QString& text) {
  QTextLayout layout(text, f);
  layout.beginLayout();
  while (layout.createLine().isValid()) {
  }
  layout.endLayout();
  qsizetype n = 0;
  for (const QGlyphRun& lauf : layout.glyphRuns()) n += lauf.glyphIndexes().size();
  return n;
}

// A monospaced text keeps one cell per letter: "offline" is not set as "o\uFB04ine".
// The bundled mono family has those ligatures, so a font that lets them through fails.
TEST(Schrift, MonospacedTextHasNoLigatures) {
  const QString probe = QStringLiteral("offline office fifty");
  SchriftStil roh;
  roh.familie = QStringLiteral("Chivo Mono");
  ASSERT_LT(glyphAnzahl(roh.font(96), probe), probe.size()) << "the family sets no ligature: the check shows nothing";
  const QFont appFont = QApplication::font();
  const QPalette appPalette = QApplication::palette();
  for (const auto& thema : themen::bauThemen()) {
    const KelThema k = kelThema(thema->pal, thema->dunkel, thema->monoSchrift, thema->grundSchrift);
    struct Fall {
      const char* was;
      QFont font;
    };
    const Fall faelle[] = {
        {"mono", schriften::mono(*thema, u"chats", 0xFF000000, 13).font(96)},
        {"mono on onboarding", schriften::mono(*thema, u"onboard", 0xFF000000, 12).font(96)},
        {"mono with spacing 0",
         schriften::mono(*thema, u"chats", 0xFF000000, 12, {.hoehe = std::nullopt, .abstand = 0, .gewicht = 600})
             .font(96)},
        {"dialog text", k.dialog.inhalt.font(96)},
        {"field hint", k.feld.hinweis.font(96)},
    };
    for (const Fall& f : faelle) {
      EXPECT_EQ(glyphAnzahl(f.font, probe), probe.size()) << thema->id.toStdString() << " " << f.was;
    }
    // Themes whose body font is the mono family: the application's font as well.
    app_thema::wendeAn(*qApp, *thema);
    if (thema->grundSchrift && thema->grundSchrift == thema->monoSchrift) {
      EXPECT_EQ(glyphAnzahl(QApplication::font(), probe), probe.size()) << thema->id.toStdString() << " app font";
    }
  }
  QApplication::setFont(appFont);
  QApplication::setPalette(appPalette);
}

// A family named by an alias inside a list is not resolved: letters, digits and umlauts
// then come from whichever fallback has them. Every theme must set a German sample in
// one font.
TEST(Schrift, GermanSampleIsOneFontInEveryTheme) {
  const QString standard = schriften::standardFamilie();
  EXPECT_TRUE(QFontDatabase::families().contains(standard)) << standard.toStdString();
  const QString probe = QStringLiteral("Kontakt hinzufügen: 5 6 Größe Übermaß 0123456789");
  for (const auto& thema : themen::bauThemen()) {
    for (const SchriftStil& stil :
         {schriften::mono(*thema, u"chats", 0xFF000000, 12),
          schriften::stil(thema->grundSchrift, 400, 0xFF000000, std::nullopt, 13, 1.4, u"chats")}) {
      const QStringList familien = laufFamilien(stil, probe);
      ASSERT_EQ(familien.size(), 1) << thema->id.toStdString() << ": " << familien.join(u',').toStdString();
      EXPECT_EQ(familien.front(), stil.familien().front()) << thema->id.toStdString();
    }
  }
}

// Emoji take the colour font, not a monochrome symbol glyph nor an empty box.
TEST(Schrift, EmojiAreColourGlyphs) {
  ASSERT_TRUE(QFontDatabase::families().contains(schriften::emojiFamilie()));
  for (const auto& thema : themen::bauThemen()) {
    const SchriftStil stil = schriften::mono(*thema, u"chats", 0xFF000000, 24);
    for (const QString& emoji : {QStringLiteral("🔐"), QStringLiteral("😀"), QStringLiteral("👍")}) {
      const QStringList familien = laufFamilien(stil, emoji);
      ASSERT_EQ(familien, QStringList{schriften::emojiFamilie()}) << thema->id.toStdString();
      QImage bild(48, 48, QImage::Format_ARGB32_Premultiplied);
      bild.fill(Qt::transparent);
      {
        QPainter maler(&bild);
        maler.setPen(Qt::black);
        maler.setFont(stil.font(96));
        maler.drawText(QRect(0, 0, 48, 48), Qt::AlignCenter, emoji);
      }
      int bunt = 0;
      for (int y = 0; y < bild.height(); ++y) {
        for (int x = 0; x < bild.width(); ++x) {
          const QColor c = bild.pixelColor(x, y);
          if (c.alpha() > 200 && c.hsvSaturation() > 80) ++bunt;
        }
      }
      EXPECT_GT(bunt, 40) << thema->id.toStdString() << " " << emoji.toStdString();
    }
  }
}

// The clusters a text shows as emoji: those that are emoji by default, and those asked for
// as emoji; a base the body font has a text glyph for stays text without the selector.
TEST(Schrift, EmojiClustersByPresentation) {
  struct Probe {
    const char* name;
    QString text;
    QList<std::pair<qsizetype, qsizetype>> erwartet;
  };
  const Probe faelle[] = {
      {"heart with selector", QStringLiteral("a\u2764\uFE0F b"), {{1, 2}}},
      {"heart without selector", QStringLiteral("a\u2764 b"), {}},
      {"text selector", QStringLiteral("\U0001F602\uFE0E"), {}},
      {"tears of joy", QStringLiteral("ha \U0001F602"), {{3, 2}}},
      {"neighbours merge", QStringLiteral("\U0001F602\U0001F44D"), {{0, 4}}},
      {"skin tone", QStringLiteral("\U0001F44D\U0001F3FD!"), {{0, 4}}},
      {"flag", QStringLiteral("x\U0001F1E9\U0001F1EA"), {{1, 4}}},
      {"keycap", QStringLiteral("1\uFE0F\u20E3"), {{0, 3}}},
      {"plain text and umlauts", QStringLiteral("Größe 5 © ™"), {}},
  };
  for (const Probe& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(schriften::emojiBereiche(f.text), f.erwartet);
  }
}

// In body text (the platform font, which has monochrome glyphs for ❤ and 😂) an emoji
// presentation takes the colour font and paints in colour.
TEST(Schrift, EmojiInBodyTextTakeTheColourFont) {
  ASSERT_TRUE(QFontDatabase::families().contains(schriften::emojiFamilie()));
  const SchriftStil stil = schriften::stil(std::nullopt, 400, 0xFF000000, std::nullopt, 24, 1.4, u"chats");
  for (const QString& emoji : {QStringLiteral("\u2764\uFE0F"), QStringLiteral("\U0001F602")}) {
    SCOPED_TRACE(emoji.toStdString());
    TextAnsicht t(QStringLiteral("ok ") + emoji, stil);
    QStringList familien;
    for (const QGlyphRun& lauf : t.glyphLaeufe(400, 3, static_cast<int>(emoji.size())))
      familien << lauf.rawFont().familyName();
    EXPECT_EQ(familien, QStringList{schriften::emojiFamilie()});
    t.resize(t.sizeHint());
    const QImage bild = t.grab().toImage();
    int bunt = 0;
    for (int y = 0; y < bild.height(); ++y) {
      for (int x = 0; x < bild.width(); ++x) {
        const QColor c = bild.pixelColor(x, y);
        if (c.alpha() > 200 && c.hsvSaturation() > 80) ++bunt;
      }
    }
    EXPECT_GT(bunt, 40);
  }
}

}  // namespace
}  // namespace kelto
