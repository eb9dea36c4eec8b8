#pragma once

#include "oberflaeche/kit/thema/material_schema.h"

#include <QtGui/qrgb.h>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringView>

#include <array>
#include <memory>
#include <optional>

namespace kelto {

// Channel by channel (alpha, red, green, blue) a + (b - a) × t; the caller eases t.
QRgb mischeFarbe(QRgb a, QRgb b, double t);

// The 19 named colour slots by which every view names its colours (32-bit ARGB).
struct Pal {
  QRgb bgDeep = 0;
  QRgb bg = 0;
  QRgb surface = 0;
  QRgb card = 0;
  QRgb bar = 0;
  QRgb text = 0;
  QRgb textDim = 0;
  QRgb textFaint = 0;
  QRgb line = 0;
  QRgb divider = 0;
  QRgb accent = 0;
  QRgb accentText = 0;
  QRgb accentSoft = 0;
  QRgb accentBox = 0;
  QRgb accentLine = 0;
  QRgb onAccentBox = 0;
  QRgb dimmer = 0;
  QRgb onAccent = 0;
  QRgb focus = 0;

  static constexpr int kAnzahl = 19;
  // The slots in their order, for code that treats them alike.
  std::array<QRgb, kAnzahl> slots() const;
  static Pal ausSlots(const std::array<QRgb, kAnzahl>& slots);

  // Slot by slot, each of alpha, red, green and blue as a + (b - a) × t; t = 0 gives a,
  // t = 1 gives b. The caller eases t.
  static Pal lerp(const Pal& a, const Pal& b, double t);

  bool operator==(const Pal&) const = default;
};

// What a text is for, and so the slot it is drawn in. Body text, what a person copies by hand
// (words, ID groups, names) and notes stay readable at 4.5:1 against every surface of every
// theme; only what merely accompanies (a time, a field label) may be fainter.
enum class TextRolle { fliesstext, abschrift, notiz, beiwerk };
QRgb Pal::*textSlot(TextRolle rolle);

struct Thema {
  QString id;
  QMap<QString, QString> namen;  // "en" and "de"
  Pal pal;
  std::array<QRgb, 6> avatarFarben{};
  bool dunkel = false;
  std::optional<QString> titelSchrift;
  std::optional<QString> monoSchrift;
  std::optional<QString> grundSchrift;  // absent: the platform's default font
  QString chiffreZeichen;

  // The display name in a language, or the English one when that language has none.
  QString name(QStringView sprache) const;
};

// Themes are shared, never changed: a new list holds the same constant records and new
// derived ones, so "the same theme" means the same record.
using ThemaRef = std::shared_ptr<const Thema>;

namespace themen {

inline constexpr QRgb kStandardSaat = 0xFF6750A4;

// The nine themes in picker order: "nocturne", "papier", "material", "materialHell",
// "oled", "phosphor", "bernstein", "enigma", "aurora". The two derived ones are made
// anew from the seed (the system accent, else kStandardSaat) on every call.
QList<ThemaRef> bauThemen(std::optional<QRgb> systemAkzent = std::nullopt);

Pal palAusSchema(const material::Schema& schema);
std::array<QRgb, 6> avatarAusSchema(const material::Schema& schema);

// The dark themes of a list, in list order.
QList<ThemaRef> wanderKreis(const QList<ThemaRef>& liste);

// The colour with its alpha replaced by x × 255, rounded.
QRgb mitDeckkraft(QRgb farbe, double x);

// The contrast ratio of two opaque colours by their relative luminance (WCAG 2): 1 for
// equal colours up to 21 for black on white.
double kontrast(QRgb a, QRgb b);

}  // namespace themen
}  // namespace kelto
