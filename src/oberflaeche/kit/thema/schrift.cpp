#include "oberflaeche/kit/thema/schrift.h"

#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <iterator>
#include <mutex>

namespace kelto {

QStringList SchriftStil::familien() const {
  QStringList liste{familie.value_or(schriften::standardFamilie()), schriften::emojiFamilie()};
  liste.append(fallback);
  return liste;
}

QFont SchriftStil::font(std::optional<double> dpi) const {
  double punkte = 96.0;
  if (dpi) {
    punkte = *dpi;
  } else if (const QScreen* bildschirm = QGuiApplication::primaryScreen()) {
    punkte = bildschirm->logicalDotsPerInchY();
  }
  QFont f;
  f.setFamilies(familien());
  f.setPointSizeF(groesse * 72.0 / punkte);
  f.setWeight(static_cast<QFont::Weight>(gewicht));
  // Set in every case: a font left without spacing takes the application font's.
  double abstand = zeichenabstand.value_or(0);
  if (abstand == 0 && ohneLigaturen) {
    // Qt 6.4 cannot switch a font feature off; it leaves ligatures out of text that has
    // letter spacing. The least spacing it keeps (1/64 px) changes no width a person sees.
    abstand = 1.0 / 64;
  }
  f.setLetterSpacing(QFont::AbsoluteSpacing, abstand);
  return f;
}

namespace schriften {

QStringList fallback() { return {QStringLiteral("Kelto Symbole"), QStringLiteral("Kelto Mathe")}; }

QString emojiFamilie() { return QStringLiteral("Noto Color Emoji"); }

namespace {

// The code points shown as emoji without a selector (Unicode 15 Emoji_Presentation).
constexpr std::pair<char32_t, char32_t> kEmojiDarstellung[] = {
    {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},
    {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},
    {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},   {0x26FD, 0x26FD},
    {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},
    {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F1E6, 0x1F1FF}, {0x1F201, 0x1F201}, {0x1F21A, 0x1F21A},
    {0x1F22F, 0x1F22F}, {0x1F232, 0x1F236}, {0x1F238, 0x1F23A}, {0x1F250, 0x1F251}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3},
    {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC},
    {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596},
    {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
    {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FA7C},
    {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD}, {0x1FABF, 0x1FAC5}, {0x1FACE, 0x1FADB}, {0x1FAE0, 0x1FAE8},
    {0x1FAF0, 0x1FAF8},
};

bool zeigtSichAlsEmoji(char32_t c) {
  const auto* ende = std::end(kEmojiDarstellung);
  const auto* it = std::upper_bound(std::begin(kEmojiDarstellung), ende, c,
                                    [](char32_t wert, const auto& bereich) { return wert < bereich.first; });
  return it != std::begin(kEmojiDarstellung) && c <= std::prev(it)->second;
}

// One grapheme cluster: an emoji unless U+FE0E asks for text.
bool istEmojiHaufen(QStringView haufen) {
  bool emoji = false;
  for (const char32_t c : haufen.toUcs4()) {
    if (c == 0xFE0E) return false;
    // The emoji presentation selector, a keycap, a skin tone.
    if (c == 0xFE0F || c == 0x20E3 || (c >= 0x1F3FB && c <= 0x1F3FF) || zeigtSichAlsEmoji(c)) emoji = true;
  }
  return emoji;
}

}  // namespace

QList<std::pair<qsizetype, qsizetype>> emojiBereiche(QStringView text) {
  QList<std::pair<qsizetype, qsizetype>> bereiche;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), static_cast<int>(text.size()));
  qsizetype von = 0;
  while (finder.toNextBoundary() >= 0) {
    const qsizetype bis = finder.position();
    if (istEmojiHaufen(text.mid(von, bis - von))) {
      if (!bereiche.isEmpty() && bereiche.back().first + bereiche.back().second == von) {
        bereiche.back().second += bis - von;
      } else {
        bereiche.append({von, bis - von});
      }
    }
    von = bis;
  }
  return bereiche;
}

QString standardFamilie() {
  // The platform names its font by an alias ("Sans Serif") that Qt resolves only when it
  // stands alone, not inside a family list: ask which family the alias really gives.
  return QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family();
}

QStringList lade() {
  static QStringList familien;
  static std::once_flag einmal;
  std::call_once(einmal, [] {
    const QDir ordner(QStringLiteral(":/schriften"));
    for (const QString& name : ordner.entryList({QStringLiteral("*.ttf")}, QDir::Files, QDir::Name)) {
      const int id = QFontDatabase::addApplicationFont(ordner.filePath(name));
      for (const QString& familie : QFontDatabase::applicationFontFamilies(id)) {
        if (!familien.contains(familie)) familien.append(familie);
      }
    }
    // Colour emoji come from the system's package; register its file when fontconfig
    // does not list it (a sandbox or a test that sees only our own fonts).
    if (!QFontDatabase::families().contains(emojiFamilie())) {
      const int id = QFontDatabase::addApplicationFont(QStringLiteral(KELTO_EMOJI_SCHRIFT));
      if (id >= 0) familien.append(emojiFamilie());
    } else {
      familien.append(emojiFamilie());
    }
  });
  return familien;
}

bool istAbfolgeBildschirm(QStringView bildschirm) {
  for (const char* key : {"onboard", "creating", "phrase", "secure", "restore", "test", "nahHilfe", "add"}) {
    if (bildschirm == QLatin1StringView(key)) return true;
  }
  return false;
}

SchriftStil stil(const std::optional<QString>& familie, int gewicht, QRgb farbe, std::optional<double> abstand,
                 double groesse, double hoehe, QStringView bildschirm) {
  SchriftStil s;
  s.familie = familie;
  s.fallback = fallback();
  s.groesse = istAbfolgeBildschirm(bildschirm) ? groesse * 1.15 : groesse;
  s.gewicht = gewicht;
  s.farbe = farbe;
  s.zeichenabstand = abstand;
  s.zeilenhoehe = hoehe;
  return s;
}

SchriftStil mono(const Thema& schriftThema, QStringView bildschirm, QRgb farbe, double groesse, Optionen o) {
  SchriftStil s =
      stil(schriftThema.monoSchrift, o.gewicht, farbe, o.abstand, groesse, o.hoehe.value_or(1.4), bildschirm);
  s.ohneLigaturen = true;
  return s;
}

SchriftStil doto(const Thema& schriftThema, QStringView bildschirm, QRgb farbe, double groesse, Optionen o) {
  SchriftStil s =
      stil(schriftThema.titelSchrift, o.gewicht, farbe, o.abstand, groesse, o.hoehe.value_or(1.2), bildschirm);
  if (schriftThema.titelSchrift) s.punktFamilie = schriftThema.monoSchrift.value_or(standardFamilie());
  return s;
}

}  // namespace schriften
}  // namespace kelto
