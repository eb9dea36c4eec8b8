#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Screen keys, back targets and the layout frame as plain functions of the home state.
namespace kelto::navigation {

inline const QStringList kReiter{QStringLiteral("chats"), QStringLiteral("id"), QStringLiteral("set")};

// The tab of a key ("chat" counts as "chats"); -1 for none.
int reiterVon(const QString& key);
bool istReiter(const QString& key);

struct NavLage {
  QString screen;
  std::optional<QString> modal;
  bool panikOffen = false;
  bool blattOffen = false;
  bool gesperrt = false;
};

// A screen key, an overlay target ("#enroll", "#panic", "#sheet") or none.
std::optional<QString> zurueckZiel(const NavLage& l);

// The slide direction after a change of key: 1 towards a later tab, -1 towards an
// earlier one; between non-tab keys the direction stays.
int richtungNach(const QString& von, const QString& nach, int bisher);

// The screen dispatch: which builder shows (key-store, empty, lock, or the key's screen).
QString bildschirmFuer(bool bereit, bool schluesselspeicherFehlt, bool ordnerProblem, bool gesperrt,
                       const QString& screen);

}  // namespace kelto::navigation

namespace kelto::rahmen {

inline constexpr int kEinspaltigBis = 460;
inline constexpr int kSpaltenBreite = 560;
inline constexpr int kZweiSpaltenAb = 900;
inline constexpr int kLinkeSpalte = 300;
inline constexpr int kRechtsHoechstens = 720;
inline constexpr int kKnopfHoechstens = 320;
inline constexpr double kGitterAbstand = 6;

bool amSchreibtisch(int fensterBreite, bool bereit, bool gesperrt, const QString& screen);

struct Spalte {
  int x = 0;
  int breite = 0;
  bool raender = false;  // a one-pixel border left and right
};
// The phone column placed in the available width.
Spalte telefonSpalte(int verfuegbar);

// The right pane's content: at most 720, centred in the pane.
Spalte rechteSpalte(int paneBreite);

// The width of a cell of the two-column grid.
double gitterZelle(double verfuegbar);

}  // namespace kelto::rahmen
