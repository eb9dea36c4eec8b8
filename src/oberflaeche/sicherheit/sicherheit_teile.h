#pragma once

#include "oberflaeche/home/home.h"
#include "oberflaeche/home/navigation.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"

#include <QVBoxLayout>
#include <QWidget>

#include <functional>

// Small pieces the identity screens share.
namespace kelto::sicherheit_teile {

// A step screen: a scrolling column with 24 of margin; `l` receives its layout.
QWidget* spalte(QVBoxLayout*& l, const QString& name);
// A text in a style whose colour follows the palette slot.
TextAnsicht* text(const Home& h, const QString& inhalt, const SchriftStil& stil, Slot slot);
// The body text style (mono 12, line height 1.5) in the dim colour.
TextAnsicht* fliesstext(const Home& h, const QString& inhalt);
// A small dim note (mono 11).
TextAnsicht* notiz(const Home& h, const QString& inhalt);
// A button limited to the shared button width at the start of its line.
QWidget* knopfBreite(QWidget* knopf);
// The accented main button.
QWidget* hauptKnopf(Home& h, const QString& label, std::function<void()> aktion, const char* name);
// A plain outlined button.
QWidget* umrissKnopf(Home& h, const QString& label, std::function<void()> aktion, const char* name);
// A link: upper case, small, in the accent; underlined and in the highlight colour while
// hovered or focused. Without an action it does nothing.
Bedienbar* verweis(const Home& h, const QString& label, std::function<void()> aktion, const char* name);
// Pushes a route and waits until it closes; `beimSchliessen` runs as it closes, before the
// wait ends. The result it closed with.
QCoro::Task<bool> zeigeRoute(Home& h, QWidget* route, std::function<void(bool)> beimSchliessen = {});
// A column that scrolls vertically inside a dialog or sheet, at least `hoehe` high.
QWidget* rollBereich(QWidget* innen, int hoehe = 0);
// The first "{platzhalter}" of a text replaced.
QString fuelle(QString text, QStringView platzhalter, const QString& wert);
// The two-column grid of numbered words (cells 6 apart, filled row by row).
QWidget* woerterGitter(const Home& h, const QStringList& woerter, double groesse, double abstand);

}  // namespace kelto::sicherheit_teile
