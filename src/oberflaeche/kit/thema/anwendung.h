#pragma once

#include "oberflaeche/kit/thema/kel_thema.h"

#include <QPalette>

class QApplication;

namespace kelto::app_thema {

// The toolkit theme as the stock parts (fields, selection, scroll bars, menus, tooltips)
// read it: a palette for every colour group.
QPalette palette(const KelThema& k);

// Role by role and group by group, a + (b - a) × t.
QPalette mische(const QPalette& a, const QPalette& b, double t);

// Applies the toolkit theme of a theme to the application: style, palette, tooltip palette
// and body font.
void wendeAn(QApplication& app, const Thema& thema);

// Applies the displayed theme now and again on every change of it, for the life of the
// application; a change blends the palette over 200 ms unless motion is reduced.
void folgeAnzeigeThema(QApplication& app);

}  // namespace kelto::app_thema
