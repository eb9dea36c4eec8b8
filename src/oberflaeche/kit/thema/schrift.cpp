#include "oberflaeche/kit/thema/schrift.h"

#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>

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
