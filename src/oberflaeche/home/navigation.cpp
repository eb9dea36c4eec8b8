/*
 * Pure functions that turn the home state into decisions: where back leads, which way a screen
 * slides, which builder shows and how the columns lie. Keys starting with "#" stand for overlays
 * or special states, not for ordinary screens. Nothing is stored between calls, so the caller
 * passes the state each time and the order of calls does not matter.
 */
#include "oberflaeche/home/navigation.h"

#include <algorithm>

namespace kelto::navigation {

// "chat" is not in kReiter and is mapped by hand; indexOf gives the -1 for other unknown keys.
int reiterVon(const QString& key) {
  if (key == QLatin1StringView("chat")) return 0;
  return static_cast<int>(kReiter.indexOf(key));
}

bool istReiter(const QString& key) { return kReiter.contains(key); }

std::optional<QString> zurueckZiel(const NavLage& l) {
  // The overlays come before the lock, so an open modal keeps its back target even while locked.
  // The panic and sheet flags count only on their own screen; a flag still set elsewhere does not
  // catch back.
  if (l.modal) return QStringLiteral("#enroll");
  if (l.panikOffen && l.screen == QLatin1StringView("set")) return QStringLiteral("#panic");
  if (l.blattOffen && l.screen == QLatin1StringView("chat")) return QStringLiteral("#sheet");
  if (l.gesperrt) return std::nullopt;
  const QString& k = l.screen;
  if (k == QLatin1StringView("chat") || k == QLatin1StringView("add") || k == QLatin1StringView("id") ||
      k == QLatin1StringView("set")) {
    return QStringLiteral("chats");
  }
  if (k == QLatin1StringView("test") || k == QLatin1StringView("nahHilfe")) return QStringLiteral("set");
  if (k == QLatin1StringView("secure")) return QStringLiteral("id");
  if (k == QLatin1StringView("restore")) return QStringLiteral("onboard");
  return std::nullopt;
}

int richtungNach(const QString& von, const QString& nach, int bisher) {
  // "chat" is no tab here, so chats to chat keeps `bisher`, while chats to set gives 1 and set to
  // id gives -1.
  if (!istReiter(von) || !istReiter(nach) || von == nach) return bisher;
  return kReiter.indexOf(nach) > kReiter.indexOf(von) ? 1 : -1;
}

QString bildschirmFuer(bool bereit, bool schluesselspeicherFehlt, bool ordnerProblem, bool gesperrt,
                       const QString& screen) {
  if (!bereit) {
    if (schluesselspeicherFehlt) return QStringLiteral("#schluesselspeicher");
    if (!ordnerProblem) return QStringLiteral("#leer");
    // The words from the "out of reach" screen; back leads there again.
    if (screen == QLatin1StringView("restore") || screen == QLatin1StringView("creating")) return screen;
    return QStringLiteral("#ordner");
  }
  if (gesperrt) return QStringLiteral("#gesperrt");
  for (const char* k :
       {"creating", "phrase", "secure", "id", "add", "restore", "test", "nahHilfe", "chats", "chat", "set"}) {
    if (screen == QLatin1StringView(k)) return screen;
  }
  // An unknown key ends on onboarding, so a new screen has to be added to the list above.
  return QStringLiteral("onboard");
}

}  // namespace kelto::navigation

namespace kelto::rahmen {

bool amSchreibtisch(int fensterBreite, bool bereit, bool gesperrt, const QString& screen) {
  return fensterBreite >= kZweiSpaltenAb && bereit && !gesperrt &&
         (navigation::istReiter(screen) || screen == QLatin1StringView("chat"));
}

Spalte telefonSpalte(int verfuegbar) {
  if (verfuegbar <= kEinspaltigBis) return {0, verfuegbar, false};
  // At 800 the column is 560 wide at x = 120; at 461 it fills the width but already has borders.
  const int breite = std::min(kSpaltenBreite, verfuegbar);
  return {(verfuegbar - breite) / 2, breite, true};
}

Spalte rechteSpalte(int paneBreite) {
  const int breite = std::min(kRechtsHoechstens, paneBreite);
  return {(paneBreite - breite) / 2, breite, false};
}

double gitterZelle(double verfuegbar) { return (verfuegbar - kGitterAbstand) / 2; }

}  // namespace kelto::rahmen
