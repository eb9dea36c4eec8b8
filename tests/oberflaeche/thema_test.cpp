/*
 * Checks the themes from their colour records up to the look of the running application. Constant
 * themes are compared with a JSON table, derived ones with stored colour schemes for given seeds,
 * and both then feed the tests for contrast, blending and component styles. Themes are handled
 * through ThemaRef, where equality means the same record and not equal colours; the displayed
 * theme relies on this to decide whether to send its signal. The last tests work on process-wide
 * state, namely the displayed theme, the motion switch and the application's style, so a test that
 * changes the displayed theme has to put it back.
 */
#include "oberflaeche/kit/bewegung/bewegung.h"
#include "oberflaeche/kit/thema/anwendung.h"
#include "oberflaeche/kit/thema/kel_thema.h"
#include "oberflaeche/kit/thema/themen.h"

#include "base/json.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QProxyStyle>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolTip>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <string>

namespace kelto {
namespace {

// Throws on an unreadable file, unlike a recorded failure, so no test goes on with empty data;
// GoogleTest reports the exception as a failure of the running test.
json::Json lies(const char* name) {
  QFile datei(QStringLiteral(KELTO_OBERFLAECHE_DATEN "/") + QLatin1StringView(name));
  if (!datei.open(QIODevice::ReadOnly)) throw std::runtime_error(std::string("cannot read ") + name);
  return json::parse(datei.readAll());
}

// Base 16 accepts the 0x prefix, so "0xFF6750A4" becomes the ARGB value 0xFF6750A4. The cast
// narrows unsigned long, which has 64 bits on some platforms.
QRgb hex(const json::Json& text) { return static_cast<QRgb>(std::stoul(text.get<std::string>(), nullptr, 16)); }

QStringList ids(const QList<ThemaRef>& liste) {
  QStringList ergebnis;
  for (const auto& t : liste) ergebnis.append(t->id);
  return ergebnis;
}

// Gives the handle from the list itself, so callers can compare records, and null if no theme has
// the id.
ThemaRef finde(const QList<ThemaRef>& liste, const char* id) {
  for (const auto& t : liste) {
    if (t->id == QLatin1StringView(id)) return t;
  }
  return nullptr;
}

// The scheme members of one seed and brightness, as the colour utilities computed them.
const json::Json& fixture(const json::Json& faelle, const char* seed, bool dunkel) {
  // The seed is compared as text, so it must be spelled as in the JSON file. The result refers
  // into faelle, which therefore has to outlive it; callers keep the parsed file in a local
  // variable.
  for (const auto& f : faelle) {
    if (f["seed"] == seed && f["dark"] == dunkel) return f["colours"];
  }
  throw std::runtime_error("no fixture");
}

TEST(Themen, ConstantThemesEqualTheirTables) {
  const auto tabelle = lies("konstante_themen.json");
  const auto liste = themen::bauThemen();
  // Seven of the nine themes have fixed tables; material and materialHell are computed from a seed
  // and tested separately.
  ASSERT_EQ(tabelle.size(), 7u);
  for (const auto& zeile : tabelle) {
    const std::string id = zeile["id"].get<std::string>();
    SCOPED_TRACE(id);
    const ThemaRef t = finde(liste, id.c_str());
    ASSERT_TRUE(t);
    const auto slots = t->pal.slots();
    ASSERT_EQ(zeile["pal"].size(), slots.size());
    // Slots are compared by position, so the table rows must follow the order of Pal::slots. The
    // message counts from 1, the index from 0.
    for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], hex(zeile["pal"][i])) << "slot " << i + 1;
    ASSERT_EQ(zeile["avatar"].size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(t->avatarFarben[i], hex(zeile["avatar"][i])) << "avatar " << i;
    EXPECT_EQ(t->name(u"en"), QString::fromStdString(zeile["en"].get<std::string>()));
    EXPECT_EQ(t->name(u"de"), QString::fromStdString(zeile["de"].get<std::string>()));
    EXPECT_EQ(t->dunkel, zeile["dark"].get<bool>());
    EXPECT_EQ(t->titelSchrift, QString::fromStdString(zeile["titel"].get<std::string>()));
    EXPECT_EQ(t->monoSchrift, QString::fromStdString(zeile["mono"].get<std::string>()));
    // Null in the table stands for a theme without a base font of its own, which the record holds
    // as an empty optional and not as an empty string.
    if (zeile["grund"].is_null()) {
      EXPECT_FALSE(t->grundSchrift);
    } else {
      EXPECT_EQ(t->grundSchrift, QString::fromStdString(zeile["grund"].get<std::string>()));
    }
    EXPECT_EQ(t->chiffreZeichen, QString::fromStdString(zeile["zeichen"].get<std::string>()));
    // Without surrogates every QChar is a whole code point, so the string can be taken apart by
    // index without splitting a sign.
    for (const QChar c : t->chiffreZeichen) EXPECT_FALSE(c.isSurrogate());
  }
}

TEST(Themen, ListOrderSharedConstantsAndWanderCycle) {
  const auto a = themen::bauThemen();
  const auto b = themen::bauThemen(0xFF3DDCCB);
  EXPECT_EQ(ids(a), QStringList({"nocturne", "papier", "material", "materialHell", "oled", "phosphor", "bernstein",
                                 "enigma", "aurora"}));
  // Compares handles, not colours: constant themes are the same record in both calls although the
  // accent differs, while ids starting with "material" get a new record.
  for (int i = 0; i < a.size(); ++i) {
    const bool abgeleitet = a[i]->id.startsWith(QStringLiteral("material"));
    EXPECT_EQ(a[i] == b[i], !abgeleitet) << a[i]->id.toStdString();
  }
  EXPECT_NE(themen::bauThemen()[2], a[2]) << "derived themes are made anew on every call";
  EXPECT_EQ(finde(a, "materialHell")->name(u"de"), QStringLiteral("Material hell"));
  // A language without a name of its own gets the English one.
  EXPECT_EQ(finde(a, "materialHell")->name(u"fr"), QStringLiteral("Material light"));

  // The cycle leaves out papier and materialHell, keeps the order of the rest and passes on the
  // same records, as the handle comparison below shows.
  const auto kreis = themen::wanderKreis(a);
  EXPECT_EQ(ids(kreis), QStringList({"nocturne", "material", "oled", "phosphor", "bernstein", "enigma", "aurora"}));
  EXPECT_EQ(kreis[1], a[2]);
}

// The expected palette of a scheme, slot by slot as the palette table assigns them.
Pal erwartetePal(const json::Json& s, bool dunkel) {
  const auto m = [&s](const char* name) { return hex(s[name]); };
  // The values are positional and must follow the order of Pal's fields; a field inserted there
  // shifts every later colour. Translucent slots clear the alpha byte with the mask and set a new
  // one: primary 0xFF6750A4 becomes 0x246750A4 in the dark theme and 0x1F6750A4 in the light one.
  return Pal{m("surfaceContainerLowest"),
             m("surface"),
             m("surfaceContainer"),
             m("surfaceContainerLow"),
             m("surfaceContainer"),
             m("onSurface"),
             m("onSurfaceVariant"),
             m("outline"),
             m("outlineVariant"),
             (m("onSurface") & 0x00FFFFFFu) | 0x24000000u,
             m("primary"),
             dunkel ? m("primary") : m("onPrimaryContainer"),
             (m("primary") & 0x00FFFFFFu) | (dunkel ? 0x24000000u : 0x1F000000u),
             m("primaryContainer"),
             (m("primary") & 0x00FFFFFFu) | 0x80000000u,
             m("onPrimaryContainer"),
             (m("scrim") & 0x00FFFFFFu) | (dunkel ? 0xA8000000u : 0x66000000u),
             m("onPrimary"),
             m("onPrimaryContainer")};
}

TEST(Themen, DerivedThemesFollowTheSeed) {
  const auto faelle = lies("farbschemata.json");
  struct Fall {
    std::optional<QRgb> akzent;
    const char* seed;
  };
  // The first two cases expect the same scheme, which fixes 0xFF6750A4 as the seed used when no
  // accent is given.
  for (const Fall& fall : {Fall{std::nullopt, "0xFF6750A4"}, Fall{0xFF6750A4, "0xFF6750A4"},
                           Fall{0xFFE53935, "0xFFE53935"}, Fall{0xFF3DDCCB, "0xFF3DDCCB"}}) {
    SCOPED_TRACE(fall.seed);
    const auto liste = themen::bauThemen(fall.akzent);
    for (const bool dunkel : {true, false}) {
      const ThemaRef t = finde(liste, dunkel ? "material" : "materialHell");
      const auto& s = fixture(faelle, fall.seed, dunkel);
      EXPECT_EQ(t->dunkel, dunkel);
      EXPECT_EQ(t->pal, erwartetePal(s, dunkel));
      // The order matters: three strong colours first, then their containers in the same sequence.
      const std::array<QRgb, 6> avatar{
          hex(s["primary"]),          hex(s["secondary"]),          hex(s["tertiary"]),
          hex(s["primaryContainer"]), hex(s["secondaryContainer"]), hex(s["tertiaryContainer"])};
      EXPECT_EQ(t->avatarFarben, avatar);
      // All three fonts must be unset, so derived themes fall back to the default family.
      EXPECT_FALSE(t->titelSchrift || t->monoSchrift || t->grundSchrift);
      EXPECT_EQ(t->chiffreZeichen, QStringLiteral("·•○●◌◍◎"));
    }
  }
}

using themen::kontrast;

// Body text, what a person copies by hand and notes read at AA contrast (4.5:1) on every
// surface a text lies on, in every theme, light and dark.
TEST(Themen, TextsAPersonReadsHaveAaContrastInEveryTheme) {
  struct Rolle {
    const char* was;
    TextRolle rolle;
  };
  const Rolle rollen[] = {
      {"body", TextRolle::fliesstext}, {"copied by hand", TextRolle::abschrift}, {"note", TextRolle::notiz}};
  struct Grund {
    const char* was;
    // A pointer to member names the slot without a theme, so one table of surfaces serves all
    // themes in the loop.
    QRgb Pal::*slot;
  };
  const Grund gruende[] = {{"bg", &Pal::bg}, {"card", &Pal::card}, {"surface", &Pal::surface}, {"bar", &Pal::bar}};
  for (const auto& thema : themen::bauThemen()) {
    for (const Rolle& r : rollen) {
      for (const Grund& g : gruende) {
        // Three roles on four surfaces give twelve pairs per theme. Changing any of these colours,
        // or the slot that textSlot gives a role, has to keep each pair at 4.5 or more.
        EXPECT_GE(kontrast(thema->pal.*textSlot(r.rolle), thema->pal.*g.slot), 4.5)
            << thema->id.toStdString() << ": " << r.was << " on " << g.was;
      }
    }
  }
  // A side note may be fainter: the table names what is not held to it.
  EXPECT_EQ(textSlot(TextRolle::beiwerk), &Pal::textFaint);
}

TEST(Themen, LerpIdentitiesAndChannels) {
  const auto liste = themen::bauThemen();
  const Pal& a = liste[0]->pal;
  const Pal& b = liste[1]->pal;
  // Blending a palette with itself must not drift through rounding, whatever the position.
  for (const double t : {0.0, 0.1, 0.5, 0.9, 1.0}) EXPECT_EQ(Pal::lerp(a, a, t), a) << t;
  // The ends must be hit exactly, so that a finished blend equals the target palette and leaves no
  // residue.
  EXPECT_EQ(Pal::lerp(a, b, 0.0), a);
  EXPECT_EQ(Pal::lerp(a, b, 1.0), b);

  Pal schwarz;
  Pal weiss = Pal::ausSlots([] {
    std::array<QRgb, Pal::kAnzahl> s{};
    s.fill(0xFFFFFFFFu);
    return s;
  }());
  // Transparent black against opaque white makes all four channels run from 0 to 255, so a blend
  // that skipped alpha would be noticed.
  schwarz.bg = 0x00000000u;
  const Pal mitte = Pal::lerp(schwarz, weiss, 0.25);
  // Each channel on its own, alpha included: 255 × 0.25 = 63.75.
  EXPECT_EQ(mitte.bg, 0x40404040u);
  // Halves round up: 0x16 + 0xF3 is 265, and 132.5 becomes 133; 0x18 + 0xF5 is 269 and gives 135.
  // The third sum, 292, is even and needs no added 1.
  EXPECT_EQ(Pal::lerp(a, b, 0.5).bg, qRgba((0x16 + 0xF3 + 1) / 2, (0x18 + 0xF5 + 1) / 2, (0x26 + 0xFE) / 2, 0xFF));
}

TEST(KelThema, SchemeSeededFromTheAccentWithPaletteMembers) {
  const auto faelle = lies("farbschemata.json");
  const auto liste = themen::bauThemen();
  const ThemaRef papier = finde(liste, "papier");
  const KelThema k = kelThema(papier->pal, papier->dunkel, papier->monoSchrift, papier->grundSchrift);
  // The expected scheme is the light one for the seed 0xFF5D5294. Only members that the palette
  // does not replace, such as secondary and primaryContainer, are compared with it; the others
  // must come from papier's own slots.
  const auto& s = fixture(faelle, "0xFF5D5294", false);
  EXPECT_EQ(k.farben.primary, papier->pal.accentText);
  EXPECT_EQ(k.farben.onPrimary, papier->pal.onAccent);
  EXPECT_EQ(k.farben.surface, papier->pal.surface);
  EXPECT_EQ(k.farben.onSurface, papier->pal.text);
  EXPECT_EQ(k.farben.onSurfaceVariant, papier->pal.textDim);
  EXPECT_EQ(k.farben.outline, papier->pal.line);
  // A fully transparent tint means that raised surfaces get no colour laid over them.
  EXPECT_EQ(k.farben.surfaceTint, 0x00000000u);
  EXPECT_EQ(k.farben.secondary, hex(s["secondary"]));
  EXPECT_EQ(k.farben.primaryContainer, hex(s["primaryContainer"]));
  EXPECT_FALSE(k.farben.dunkel);
  EXPECT_EQ(k.seite, papier->pal.bg);

  // materialHell is seeded from its own accent, the primary of the light scheme.
  const ThemaRef hell = finde(liste, "materialHell");
  const KelThema kh = kelThema(hell->pal, hell->dunkel, hell->monoSchrift, hell->grundSchrift);
  // The seed passes through two steps: the light scheme of 0xFF6750A4 yields a primary, and that
  // primary seeds the scheme whose secondary is expected. Seeding directly with 0xFF6750A4 would
  // skip the first step.
  EXPECT_EQ(kh.farben.secondary,
            material::tonalSpot(hex(fixture(faelle, "0xFF6750A4", false)["primary"]), false).secondary);

  EXPECT_EQ(k.dialog.hintergrund, papier->pal.surface);
  EXPECT_EQ(k.dialog.rand, papier->pal.line);
  EXPECT_EQ(k.dialog.titel.farbe, papier->pal.text);
  EXPECT_EQ(k.dialog.titel.groesse, 15);
  EXPECT_EQ(k.dialog.titel.gewicht, 600);
  EXPECT_EQ(k.textKnopf.beschriftung.zeichenabstand, 0.8);
  // The label style carries no colour of its own, in contrast to the dialog title above.
  EXPECT_FALSE(k.textKnopf.beschriftung.farbe);
  // The accent keeps its colour channels and gets alpha 89, which is 0.35 × 255 = 89.25 without
  // the fraction.
  EXPECT_EQ(k.textAuswahl.auswahl, (papier->pal.accent & 0x00FFFFFFu) | (89u << 24));
  EXPECT_EQ(k.kontrollkaestchen.fuellungAn, papier->pal.accentText);
  EXPECT_EQ(qAlpha(k.kontrollkaestchen.fuellungAus), 0);
  EXPECT_EQ(k.kontrollkaestchen.rand, papier->pal.textDim);
  EXPECT_EQ(k.kontrollkaestchen.randBreite, 1.4);
  EXPECT_EQ(k.snackBar.inhalt.groesse, 12.5);
  // Samples one style from each of four components, so a component that missed the mono family
  // would show. The family comes first and the fallbacks follow in a fixed order, since Qt tries
  // them in turn.
  for (const SchriftStil* stil : {&k.dialog.titel, &k.feld.zaehler, &k.zeit.felderText, &k.snackBar.inhalt}) {
    EXPECT_EQ(stil->familien(), QStringList({"Chivo Mono", "Noto Color Emoji", "Kelto Symbole", "Kelto Mathe"}));
  }
  // Without a mono family every component text uses the default font and the fallbacks.
  EXPECT_EQ(kh.dialog.titel.familien(),
            QStringList({schriften::standardFamilie(), "Noto Color Emoji", "Kelto Symbole", "Kelto Mathe"}));
}

TEST(KelThema, DisplayedThemeTellsOnlyAboutAnotherRecord) {
  auto& anzeige = app_thema::anzeigeThema();
  // Relies on the displayed theme being process-wide and still at its starting value, so tests
  // that run earlier must leave nocturne in place.
  EXPECT_EQ(anzeige.wert()->id, QStringLiteral("nocturne"));
  QSignalSpy spion(&anzeige, &app_thema::AnzeigeThema::geaendert);
  anzeige.setze(anzeige.wert());
  EXPECT_EQ(spion.count(), 0);
  const auto liste = themen::bauThemen();
  anzeige.setze(liste[0]);  // the shared nocturne record: the same one
  EXPECT_EQ(spion.count(), 0);
  anzeige.setze(liste[2]);
  EXPECT_EQ(spion.count(), 1);
  anzeige.setze(themen::bauThemen()[2]);  // equal colours, another record
  EXPECT_EQ(spion.count(), 2);
  // Besides the count, this puts the shared nocturne record back for the tests that follow.
  anzeige.setze(liste[0]);
  EXPECT_EQ(spion.count(), 3);
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

// Stock parts (fields, selection, scroll bars, menus, tooltips) follow the displayed theme.
TEST(KelThema, DisplayedThemeIsAppliedToTheApplication) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  auto& anzeige = app_thema::anzeigeThema();
  // Kept so that the displayed theme can be restored after the loop has gone through the whole
  // list.
  const ThemaRef vorher = anzeige.wert();
  // Without motion the palette changes at once (the blend is the home view's test).
  bewegung::setzeAus(true);
  // Must come before the loop, which only sets the displayed theme and expects the application to
  // follow. If the first theme is already shown, setze sends no signal, so its palette has to come
  // from this call.
  app_thema::folgeAnzeigeThema(*app);
  // The installed style wraps Fusion in a proxy, so stock widgets look alike on every desktop and
  // the kit can override single parts.
  const auto* stil = qobject_cast<QProxyStyle*>(app->style());
  ASSERT_NE(stil, nullptr);
  EXPECT_EQ(stil->baseStyle()->name().toLower(), QStringLiteral("fusion"));
  const auto liste = themen::bauThemen();
  for (const auto& thema : liste) {
    anzeige.setze(thema);
    const QPalette p = QApplication::palette();
    SCOPED_TRACE(thema->id.toStdString());
    EXPECT_EQ(p.color(QPalette::Window).rgba(), thema->pal.bg);
    EXPECT_EQ(p.color(QPalette::Base).rgba(), thema->pal.surface);
    EXPECT_EQ(p.color(QPalette::Text).rgba(), thema->pal.text);
    EXPECT_EQ(p.color(QPalette::Highlight).rgba(), themen::mitDeckkraft(thema->pal.accent, 0.35));
    EXPECT_EQ(p.color(QPalette::PlaceholderText).rgba(), thema->pal.textFaint);
    // Qt keeps a separate palette for tooltips, so the application palette alone would not show
    // whether they follow.
    EXPECT_EQ(QToolTip::palette().color(QPalette::ToolTipBase).rgba(), thema->pal.card);
    EXPECT_EQ(QApplication::font().family(), thema->grundSchrift.value_or(schriften::standardFamilie()));
  }
  anzeige.setze(vorher);
  bewegung::setzeAus(false);
}

// A scroll bar of the kit has no arrow buttons: its groove runs its whole length, the handle
// reaches both ends, and a click at either end turns a page, never a line.
TEST(KelThema, ScrollBarsHaveNoArrowButtons) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  // Applies the theme directly instead of following the display, so this test does not depend on
  // the one before it.
  app_thema::wendeAn(*app, *app_thema::anzeigeThema().wert());
  struct Fall {
    Qt::Orientation richtung;
    QSize groesse;
  };
  for (const Fall& f : {Fall{Qt::Vertical, {14, 300}}, Fall{Qt::Horizontal, {300, 14}}}) {
    SCOPED_TRACE(f.richtung == Qt::Vertical ? "vertical" : "horizontal");
    // The option is filled by hand and no widget is created; the style computes its geometry from
    // these fields alone.
    QStyleOptionSlider o;
    o.rect = QRect(QPoint(0, 0), f.groesse);
    o.orientation = f.richtung;
    o.minimum = 0;
    o.maximum = 1000;
    o.pageStep = 100;
    o.singleStep = 10;
    o.subControls = QStyle::SC_All;
    const QStyle* stil = app->style();
    const auto teil = [&](QStyle::SubControl sc) { return stil->subControlRect(QStyle::CC_ScrollBar, &o, sc); };
    EXPECT_TRUE(teil(QStyle::SC_ScrollBarAddLine).isEmpty());
    EXPECT_TRUE(teil(QStyle::SC_ScrollBarSubLine).isEmpty());
    EXPECT_EQ(teil(QStyle::SC_ScrollBarGroove), o.rect);
    const QPoint anfang(2, 2);
    // Mirrors the start point: the last pixel is at width - 1, so width - 3 lies two pixels inside
    // it. For 14 × 300 this gives (11, 297).
    const QPoint ende(f.groesse.width() - 3, f.groesse.height() - 3);
    for (const int wert : {0, 500, 1000}) {
      SCOPED_TRACE(wert);
      // Position and value differ only while a handle is dragged without tracking; setting both
      // describes a bar at rest.
      o.sliderPosition = o.sliderValue = wert;
      const QRect griff = teil(QStyle::SC_ScrollBarSlider);
      EXPECT_TRUE(o.rect.contains(griff))
          << griff.x() << "," << griff.y() << " " << griff.width() << "x" << griff.height();
      EXPECT_FALSE(griff.isEmpty());
      // Each end point lies under the handle only at that end of the range. At 500 the handle
      // covers neither, which leaves both points free for the page clicks tested below.
      EXPECT_EQ(griff.contains(anfang), wert == 0);
      EXPECT_EQ(griff.contains(ende), wert == 1000);
      if (wert == 500) {
        // With the line buttons gone, a point this close to the end must hit the page area; a
        // remaining button would answer with SubLine or AddLine.
        EXPECT_EQ(stil->hitTestComplexControl(QStyle::CC_ScrollBar, &o, anfang), QStyle::SC_ScrollBarSubPage);
        EXPECT_EQ(stil->hitTestComplexControl(QStyle::CC_ScrollBar, &o, ende), QStyle::SC_ScrollBarAddPage);
      }
    }
  }
}

}  // namespace
}  // namespace kelto
