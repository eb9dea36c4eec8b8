/*
 * Supplies the colour themes, the arithmetic on colours and palettes, and the contrast measure.
 * Seven constant themes come from literal tables and are built once; two more are derived from a
 * seed colour through a Material scheme on each call of bauThemen, which merges both kinds into
 * one list. Palettes pass through a plain array of slots wherever code treats the colours alike,
 * so the slot order is a contract between the conversions and the literal tables. Finished themes
 * are shared as pointers to const, and a filtered list refers to the same records.
 */
#include "oberflaeche/kit/thema/themen.h"

#include <QColor>

#include <algorithm>
#include <cmath>

namespace kelto {

// This order is also the order of the numbers in the tables of konstanteThemen. A slot that moves
// here must move there too, or colours silently swap places.
std::array<QRgb, Pal::kAnzahl> Pal::slots() const {
  return {bgDeep, bg,         surface,    card,      bar,        text,        textDim, textFaint, line, divider,
          accent, accentText, accentSoft, accentBox, accentLine, onAccentBox, dimmer,  onAccent,  focus};
}

// The exact inverse of slots(): the braces fill the members in declaration order, so s[5] becomes
// text and s[18] becomes focus. A new member needs a matching entry in both functions and a larger
// kAnzahl.
Pal Pal::ausSlots(const std::array<QRgb, kAnzahl>& s) {
  return {s[0],  s[1],  s[2],  s[3],  s[4],  s[5],  s[6],  s[7],  s[8], s[9],
          s[10], s[11], s[12], s[13], s[14], s[15], s[16], s[17], s[18]};
}

QRgb mischeFarbe(QRgb a, QRgb b, double t) {
  // Rounds to the nearest step, then clamps, so an easing curve that overshoots stays a valid
  // channel: from 200 to 250 at t = 1.2 gives 260, held at 255. Halves round away from zero: 10 to
  // 20 at 0.25 is 12.5, hence 13.
  const auto kanal = [t](int x, int y) { return std::clamp(static_cast<int>(std::lround(x + (y - x) * t)), 0, 255); };
  return qRgba(kanal(qRed(a), qRed(b)), kanal(qGreen(a), qGreen(b)), kanal(qBlue(a), qBlue(b)),
               kanal(qAlpha(a), qAlpha(b)));
}

Pal Pal::lerp(const Pal& a, const Pal& b, double t) {
  const auto sa = a.slots();
  const auto sb = b.slots();
  std::array<QRgb, kAnzahl> neu{};
  // Alpha is blended like the other channels and is not premultiplied, so translucent slots such
  // as divider and dimmer change opacity along with their colour.
  for (std::size_t i = 0; i < neu.size(); ++i) neu[i] = mischeFarbe(sa[i], sb[i], t);
  return ausSlots(neu);
}

// Answers a pointer to a member, not a colour: the caller applies it to a palette at the time of
// use, so one role works with whichever theme is shown.
QRgb Pal::*textSlot(TextRolle rolle) {
  switch (rolle) {
    case TextRolle::fliesstext:
    case TextRolle::abschrift:
      return &Pal::text;
    case TextRolle::notiz:
      return &Pal::textDim;
    case TextRolle::beiwerk:
      // Leaves the switch for the return below, which also covers a value outside the enumeration.
      break;
  }
  return &Pal::textFaint;
}

QString Thema::name(QStringView sprache) const {
  // Keys match exactly: "de" finds the German name, while "de-AT" falls back to English. Without
  // an "en" entry the result would be an empty string.
  const auto eintrag = namen.constFind(sprache.toString());
  return eintrag != namen.constEnd() ? *eintrag : namen.value(QStringLiteral("en"));
}

namespace themen {
namespace {

const QString kDoto = QStringLiteral("Doto");
const QString kChivoMono = QStringLiteral("Chivo Mono");
const QString kBase32 = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
const QString kMaterialZeichen = QStringLiteral("·•○●◌◍◎");

QMap<QString, QString> namen(const char* en, const char* de) {
  return {{QStringLiteral("en"), QString::fromUtf8(en)}, {QStringLiteral("de"), QString::fromUtf8(de)}};
}

ThemaRef konstant(const char* id, const char* en, const char* de, bool dunkel, std::optional<QString> grund,
                  const char* zeichen, const std::array<QRgb, Pal::kAnzahl>& pal, const std::array<QRgb, 6>& avatar) {
  // The aggregate is filled by position, in the member order of Thema: title font before mono
  // font, and grund as the base font, where nullopt leaves the platform's default.
  return std::make_shared<const Thema>(Thema{
      QString::fromLatin1(id),
      namen(en, de),
      Pal::ausSlots(pal),
      avatar,
      dunkel,
      kDoto,
      kChivoMono,
      std::move(grund),
      QString::fromUtf8(zeichen),
  });
}

// Built on the first call and kept, so later calls share the same records and comparing pointers
// tells whether a theme is the same. The font names above must be initialised by then.
const QList<ThemaRef>& konstanteThemen() {
  // bauThemen picks from this list by index, so a new entry belongs at the end. The translucent
  // slots follow the formulas of palAusSchema: the divider is the text colour at alpha 0x24, which
  // is 0.14 × 255 = 35.7 rounded to 36.
  static const QList<ThemaRef> liste{
      konstant("nocturne", "Nocturne", "Nocturne", true, std::nullopt, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
               {0xFF0B0C12, 0xFF161826, 0xFF232532, 0xFF1C1E2C, 0xFF1B1D2B, 0xFFE9E9ED, 0xFF9397AB, 0xFF75798C,
                0xFF3F424D, 0x24E9E9ED, 0xFF9184D9, 0xFFB5ABFC, 0x249184D9, 0xFF2B2741, 0xFF423A6A, 0xFFD2CEFD,
                0xA80B0C12, 0xFF161826, 0xFFB5ABFC},
               {0xFF9184D9, 0xFF5D5294, 0xFF3F424D, 0xFFB5ABFC, 0xFF292B31, 0xFF796CBF}),
      konstant("papier", "Paper", "Papier", false, std::nullopt, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
               {0xFFCFD3E5, 0xFFF3F5FE, 0xFFE4E7F5, 0xFFECEFFB, 0xFFE9ECF8, 0xFF292B31, 0xFF595D6C, 0xFF75798C,
                0xFFCFD3E5, 0x24292B31, 0xFF5D5294, 0xFF423A6A, 0x1F5D5294, 0xFFE7E5FE, 0xFFB5ABFC, 0xFF423A6A,
                0x66292B31, 0xFFF3F5FE, 0xFF423A6A},
               {0xFF5D5294, 0xFFB5ABFC, 0xFFCFD3E5, 0xFF9184D9, 0xFFE7E5FE, 0xFF796CBF}),
      konstant("oled", "Void", "Leere", true, std::nullopt, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
               {0xFF000000, 0xFF000000, 0xFF0E0E12, 0xFF08080A, 0xFF050507, 0xFFF2F2F5, 0xFF9A9AAA, 0xFF6E6E7C,
                0xFF26262E, 0x24F2F2F5, 0xFF9184D9, 0xFFB5ABFC, 0x249184D9, 0xFF1A1730, 0xFF3A3363, 0xFFD2CEFD,
                0xC0000000, 0xFF000000, 0xFFB5ABFC},
               {0xFF9184D9, 0xFF5D5294, 0xFF3F424D, 0xFFB5ABFC, 0xFF292B31, 0xFF796CBF}),
      konstant("phosphor", "Phosphor", "Phosphor", true, kChivoMono, "01010011",
               {0xFF020402, 0xFF050A06, 0xFF0B150D, 0xFF08100A, 0xFF08110A, 0xFF9CFFB0, 0xFF52C06A, 0xFF3A8A4C,
                0xFF1E4A28, 0x249CFFB0, 0xFF33FF66, 0xFF7DFF9B, 0x2433FF66, 0xFF0E2A15, 0xFF1F6B33, 0xFFB8FFC8,
                0xB8020402, 0xFF031006, 0xFFB8FFC8},
               {0xFF33FF66, 0xFF1F6B33, 0xFF0E2A15, 0xFF7DFF9B, 0xFF08100A, 0xFF3A8A4C}),
      konstant("bernstein", "Amber", "Bernstein", true, kChivoMono, "0123456789ABCDEF",
               {0xFF070500, 0xFF0D0900, 0xFF1A1206, 0xFF140E04, 0xFF150F05, 0xFFFFD58A, 0xFFC8923A, 0xFF8F6A2C,
                0xFF4A3512, 0x24FFD58A, 0xFFFFB000, 0xFFFFC84D, 0x24FFB000, 0xFF2E2008, 0xFF7A5410, 0xFFFFE2A8,
                0xB8070500, 0xFF1A1000, 0xFFFFE2A8},
               {0xFFFFB000, 0xFF7A5410, 0xFF2E2008, 0xFFFFC84D, 0xFF140E04, 0xFFC8923A}),
      konstant("enigma", "Enigma", "Enigma", true, std::nullopt, "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
               {0xFF120C08, 0xFF1B130D, 0xFF2A1E15, 0xFF22180F, 0xFF241A11, 0xFFEFE4CF, 0xFFBCA886, 0xFF8C7A5E,
                0xFF4D3B28, 0x24EFE4CF, 0xFFC9A227, 0xFFE3C35A, 0x24C9A227, 0xFF3A2C14, 0xFF7A5E22, 0xFFF3DFA0,
                0xB0120C08, 0xFF1B130D, 0xFFF3DFA0},
               {0xFFC9A227, 0xFF7A5E22, 0xFF4D3B28, 0xFFE3C35A, 0xFF22180F, 0xFF8C7A5E}),
      konstant("aurora", "Aurora", "Aurora", true, std::nullopt, "~≈∿-=+*",
               {0xFF03080F, 0xFF07111C, 0xFF0F1E2E, 0xFF0B1826, 0xFF0C1A29, 0xFFE2F3FF, 0xFF8FB4CC, 0xFF6A8BA3,
                0xFF24405A, 0x24E2F3FF, 0xFF3DDCCB, 0xFF8AF5EA, 0x243DDCCB, 0xFF10323A, 0xFF1F6A6E, 0xFFC4FFF8,
                0xB003080F, 0xFF04161A, 0xFFC4FFF8},
               {0xFF3DDCCB, 0xFFB77CFF, 0xFF24405A, 0xFF8AF5EA, 0xFF0B1826, 0xFF5E7BFF}),
  };
  return liste;
}

ThemaRef abgeleitet(const char* id, const char* en, const char* de, const material::Schema& schema) {
  // A new record each time, so a derived theme from an earlier call is a different pointer even
  // when its colours are equal.
  return std::make_shared<const Thema>(Thema{
      QString::fromLatin1(id),
      namen(en, de),
      palAusSchema(schema),
      avatarAusSchema(schema),
      schema.dunkel,
      std::nullopt,
      std::nullopt,
      std::nullopt,
      kMaterialZeichen,
  });
}

}  // namespace

QRgb mitDeckkraft(QRgb farbe, double x) {
  // Replaces the old alpha instead of scaling it. x has to lie within 0 to 1, because nothing
  // clamps here and qRgba keeps just the low eight bits.
  return qRgba(qRed(farbe), qGreen(farbe), qBlue(farbe), static_cast<int>(std::lround(x * 255.0)));
}

double kontrast(QRgb a, QRgb b) {
  const auto kanal = [](int v) {
    const double c = v / 255.0;
    // Undoes the sRGB transfer curve. Channel values up to 10 (10 / 255 = 0.0392) take the linear
    // piece, 11 and above the power curve.
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  // Alpha is not read, so a translucent colour must be blended onto its background before it is
  // measured.
  const auto hell = [&](QRgb c) {
    return 0.2126 * kanal(qRed(c)) + 0.7152 * kanal(qGreen(c)) + 0.0722 * kanal(qBlue(c));
  };
  const double x = hell(a);
  const double y = hell(b);
  // Taking the larger luminance as numerator makes the order of arguments irrelevant. White and
  // black give 1.05 / 0.05 = 21.
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

QList<ThemaRef> bauThemen(std::optional<QRgb> systemAkzent) {
  const QRgb saat = systemAkzent.value_or(kStandardSaat);
  const auto& k = konstanteThemen();
  // The derived pair sits between "papier" (k[1]) and "oled" (k[2]), so from there on the position
  // in the result is the index in k plus two.
  return {k[0],
          k[1],
          abgeleitet("material", "Material", "Material", material::tonalSpot(saat, true)),
          abgeleitet("materialHell", "Material light", "Material hell", material::tonalSpot(saat, false)),
          k[2],
          k[3],
          k[4],
          k[5],
          k[6]};
}

Pal palAusSchema(const material::Schema& s) {
  const bool d = s.dunkel;
  Pal p;
  p.bgDeep = s.surfaceContainerLowest;
  p.bg = s.surface;
  p.surface = s.surfaceContainer;
  p.card = s.surfaceContainerLow;
  p.bar = s.surfaceContainer;
  p.text = s.onSurface;
  p.textDim = s.onSurfaceVariant;
  p.textFaint = s.outline;
  p.line = s.outlineVariant;
  p.divider = mitDeckkraft(s.onSurface, 0.14);
  p.accent = s.primary;
  p.accentText = d ? s.primary : s.onPrimaryContainer;
  p.accentSoft = mitDeckkraft(s.primary, d ? 0.14 : 0.12);
  p.accentBox = s.primaryContainer;
  p.accentLine = mitDeckkraft(s.primary, 0.5);
  p.onAccentBox = s.onPrimaryContainer;
  // 0.66 gives alpha 168 (0xA8) and 0.4 gives 102 (0x66), the same dimming as in the constant
  // "nocturne" and "papier" tables.
  p.dimmer = mitDeckkraft(s.scrim, d ? 0.66 : 0.4);
  p.onAccent = s.onPrimary;
  p.focus = s.onPrimaryContainer;
  return p;
}

std::array<QRgb, 6> avatarAusSchema(const material::Schema& s) {
  return {s.primary, s.secondary, s.tertiary, s.primaryContainer, s.secondaryContainer, s.tertiaryContainer};
}

QList<ThemaRef> wanderKreis(const QList<ThemaRef>& liste) {
  QList<ThemaRef> kreis;
  for (const auto& thema : liste) {
    // Entries must not be null. Copying the pointer keeps the record's identity; a list without
    // dark themes gives an empty result.
    if (thema->dunkel) kreis.append(thema);
  }
  return kreis;
}

}  // namespace themen
}  // namespace kelto
