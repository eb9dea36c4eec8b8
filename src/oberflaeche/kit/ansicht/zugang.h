#pragma once

#include <QString>

#include <QList>

#include <functional>

class QAccessibleEvent;
class QWidget;

// What assistive technology (screen readers) is told about the kit's widgets: the controls
// (Bedienbar), the text views and the decrypting text each as one node with its role, name,
// state and actions.
namespace kelto::zugang {

// Installs the accessibility factory of the kit; once per process, any later call does
// nothing. The kit's widgets call it when they are made.
void installiere();

// Makes a scrolling area that the keyboard reaches (to scroll it) a list with that name.
void alsListe(QWidget* flaeche, const QString& name);

// Whether a page, sheet or dialog of a root of layers lies over the widget.
bool verdeckt(const QWidget* w);
// Marks the widget that holds a screen's title (a header that is also a control).
void alsTitel(QWidget* w);
// A screen's or dialog's title: the name of the shown widget marked as its title, else the first
// text inside it; empty when there is none.
QString titelVon(const QWidget* w);
// A painted widget that shows a text (a group of digits): a text node with that name.
void alsText(QWidget* w, const QString& text);
// A row of choices (segments, chips, tiles): a group node named by its accessible name, else by
// the first text of the widget before it (the label or heading above the row: "Language").
void alsWahlGruppe(QWidget* gruppe);
// A sheet or dialog over the view: a dialog node, named by its accessible name, else by the first
// text in it (its title).
void alsDialog(QWidget* ebene);
// A full page over the view: a pane node, named as a dialog is.
void alsSeite(QWidget* seite);
// The root the layers lie on (the home view): while `oben` gives widgets (the top page, sheet or
// dialog, the snack bar above it), assistive technology sees only those of the root's children,
// and a control in the other children has no action. An empty list: every child shows. A second
// call replaces the first (an empty function ends it, before the root goes).
void alsEbenenWurzel(QWidget* wurzel, std::function<QList<QWidget*>()> oben);

// Hands an event (a changed state, name or value, a notice to be read) to assistive
// technology.
void melde(QAccessibleEvent& ereignis);
// Makes a notice one to be read out as soon as it shows (a live region): its role is an
// alert, and it is handed over as one when it shows, or now when it shows already.
void kuendigeAn(QWidget* hinweis);

// Has assistive technology read out what the program reports (a new message, a refusal, a
// result): the window of `bezug` keeps one live region, an alert without size or focus, that
// takes the text as its name, shows anew and says that its name changed. Qt before 6.8 has
// no announcement event of its own.
void sage(QWidget* bezug, const QString& text);

// Sees every event handed over by melde while set, also where no assistive technology
// listens (tests); an empty function ends it.
void _beobachte(std::function<void(QAccessibleEvent&)> beobachter);

}  // namespace kelto::zugang
