#pragma once

#include <cstdint>

// The tonal-spot colour scheme of the Material colour system (2021 colours, standard
// contrast) made from one seed colour. Ported to C++ from the Material colour utilities
// (Apache License 2.0), the parts that this one scheme needs.
namespace kelto::material {

using Argb = std::uint32_t;

struct Schema {
  bool dunkel = false;
  Argb primary = 0, onPrimary = 0, primaryContainer = 0, onPrimaryContainer = 0, inversePrimary = 0;
  Argb secondary = 0, onSecondary = 0, secondaryContainer = 0, onSecondaryContainer = 0;
  Argb tertiary = 0, onTertiary = 0, tertiaryContainer = 0, onTertiaryContainer = 0;
  Argb error = 0, onError = 0, errorContainer = 0, onErrorContainer = 0;
  Argb background = 0, onBackground = 0, surface = 0, onSurface = 0, surfaceVariant = 0, onSurfaceVariant = 0;
  Argb surfaceDim = 0, surfaceBright = 0, surfaceContainerLowest = 0, surfaceContainerLow = 0, surfaceContainer = 0;
  Argb surfaceContainerHigh = 0, surfaceContainerHighest = 0, inverseSurface = 0, inverseOnSurface = 0;
  Argb outline = 0, outlineVariant = 0, shadow = 0, scrim = 0, surfaceTint = 0;
};

// The scheme of a seed; the seed's alpha is ignored. Every member is opaque.
Schema tonalSpot(Argb seed, bool dunkel);

// Hue (degrees), chroma and tone (L*) of a colour in the colour system's HCT space, and
// the colour closest to given HCT values within sRGB.
struct Hct {
  double hue = 0;
  double chroma = 0;
  double tone = 0;
};
Hct hctAus(Argb farbe);
Argb argbAus(double hue, double chroma, double tone);

}  // namespace kelto::material
