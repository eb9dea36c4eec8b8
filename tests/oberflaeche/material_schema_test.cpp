/*
 * Checks the tonal-spot colour schemes and the HCT colour conversion against known values. The
 * fixture test parses a JSON file of cases, builds a schema from each case's seed and dark flag,
 * and compares it colour by colour. A name-to-accessor table links the JSON keys to the schema's
 * fields, so a mismatch is reported under the colour's name. The second test needs no fixture and
 * converts fixed colours to HCT and back.
 */
#include "oberflaeche/kit/thema/material_schema.h"

#include "base/json.h"

#include <QFile>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace kelto::material {
namespace {

// The macro turns each field name into both the map key and the accessor, so the two cannot drift
// apart. A key must match its fixture spelling exactly, and a colour added here needs an entry in
// each fixture case too.
const std::map<std::string, std::function<Argb(const Schema&)>>& mitglieder() {
  static const std::map<std::string, std::function<Argb(const Schema&)>> m{
#define MITGLIED(x)                         \
  {                                         \
#x, [](const Schema& s) { return s.x; } \
  }
      MITGLIED(primary),
      MITGLIED(onPrimary),
      MITGLIED(primaryContainer),
      MITGLIED(onPrimaryContainer),
      MITGLIED(inversePrimary),
      MITGLIED(secondary),
      MITGLIED(onSecondary),
      MITGLIED(secondaryContainer),
      MITGLIED(onSecondaryContainer),
      MITGLIED(tertiary),
      MITGLIED(onTertiary),
      MITGLIED(tertiaryContainer),
      MITGLIED(onTertiaryContainer),
      MITGLIED(error),
      MITGLIED(onError),
      MITGLIED(errorContainer),
      MITGLIED(onErrorContainer),
      MITGLIED(background),
      MITGLIED(onBackground),
      MITGLIED(surface),
      MITGLIED(onSurface),
      MITGLIED(surfaceVariant),
      MITGLIED(onSurfaceVariant),
      MITGLIED(surfaceDim),
      MITGLIED(surfaceBright),
      MITGLIED(surfaceContainerLowest),
      MITGLIED(surfaceContainerLow),
      MITGLIED(surfaceContainer),
      MITGLIED(surfaceContainerHigh),
      MITGLIED(surfaceContainerHighest),
      MITGLIED(inverseSurface),
      MITGLIED(inverseOnSurface),
      MITGLIED(outline),
      MITGLIED(outlineVariant),
      MITGLIED(shadow),
      MITGLIED(scrim),
      MITGLIED(surfaceTint),
#undef MITGLIED
  };
  return m;
}

// Parses base 16, so "FF6750A4" becomes 0xFF6750A4; text that does not start with a hex number
// makes stoul throw, which fails the test.
Argb hex(const json::Json& text) { return static_cast<Argb>(std::stoul(text.get<std::string>(), nullptr, 16)); }

// Every member of the schemes of eight seeds, light and dark, equals what the colour
// utilities computed for them.
TEST(MaterialSchema, MatchesTheFixturesOfEverySeed) {
  QFile datei(QStringLiteral(KELTO_OBERFLAECHE_DATEN "/farbschemata.json"));
  ASSERT_TRUE(datei.open(QIODevice::ReadOnly));
  const auto faelle = json::parse(datei.readAll());
  ASSERT_EQ(faelle.size(), 16u);
  for (const auto& fall : faelle) {
    const Argb seed = hex(fall["seed"]);
    const bool dunkel = fall["dark"].get<bool>();
    SCOPED_TRACE(fall["seed"].get<std::string>() + (dunkel ? " dark" : " light"));
    const Schema schema = tonalSpot(seed, dunkel);
    // The flag is not in the colour table, so it is compared separately.
    EXPECT_EQ(schema.dunkel, dunkel);
    // Equal sizes plus the name lookup below prove both sides hold the same names; the lookup
    // alone would miss a colour absent from the fixture.
    ASSERT_EQ(fall["colours"].size(), mitglieder().size());
    for (const auto& [name, wert] : fall["colours"].items()) {
      // Must stay an ASSERT: at() on the next line throws for an unknown name.
      ASSERT_TRUE(mitglieder().count(name)) << name;
      EXPECT_EQ(mitglieder().at(name)(schema), hex(wert)) << name;
    }
  }
}

TEST(MaterialSchema, HctRoundTripsOpaqueColours) {
  for (Argb farbe : {0xFF6750A4u, 0xFF000000u, 0xFFFFFFFFu, 0xFF33FF66u, 0xFF0B0C12u}) {
    const Hct hct = hctAus(farbe);
    EXPECT_EQ(argbAus(hct.hue, hct.chroma, hct.tone), farbe) << std::hex << farbe;
  }
  EXPECT_NEAR(hctAus(0xFFFFFFFFu).tone, 100.0, 1e-9);
  EXPECT_NEAR(hctAus(0xFF000000u).tone, 0.0, 1e-9);
  // The seed's alpha plays no part.
  EXPECT_EQ(tonalSpot(0x006750A4u, true).primary, tonalSpot(0xFF6750A4u, true).primary);
}

}  // namespace
}  // namespace kelto::material
