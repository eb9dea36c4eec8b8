#pragma once

#include "core/wallet/adresse.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"

#include <QLineEdit>
#include <QList>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <utility>

// Pieces the wallet page and the payment cards share.
namespace kelto::wallet_teile {

// The text in groups of four characters joined by single blanks (the last may be shorter).
QString inGruppen(const QString& text);

// A choice chip: its label, selected while `gewaehlt` says so when it paints.
Bedienbar* chip(Home& h, const QString& label, std::function<bool()> gewaehlt, std::function<void()> aktion,
                const QString& name);
// A check box with its text; `wert` is read when it paints.
Bedienbar* haken(Home& h, const QString& text, std::function<bool()> wert, std::function<void()> aktion,
                 const QString& name);
// A small framed button 30 high with its label in upper case; dimmed and inert without an
// action; `betont` draws the stronger border.
Bedienbar* kartenKnopf(Home& h, const QString& label, std::function<void()> aktion, bool betont, const QString& name);
// A text button (upper case, accent); dimmed and inert without an action.
Bedienbar* textKnopf(Home& h, const QString& label, std::function<void()> aktion, const QString& name);

// Input fields in a framed box (the field's parentWidget(), which the caller places). The
// input method neither predicts nor learns.
QLineEdit* zeilenFeld(Home& h, const QString& hinweis, const QString& name);
QPlainTextEdit* textFeld(Home& h, const QString& hinweis, const QString& name, int zeilenMin, int zeilenMax);
// Gives the focus back, when the holder ends, to the field that had it when the holder
// began (a rebuild moves the kept fields into a new layout, which takes their focus).
class FokusHalter {
 public:
  FokusHalter();
  ~FokusHalter();
  FokusHalter(const FokusHalter&) = delete;
  FokusHalter& operator=(const FokusHalter&) = delete;

 private:
  QPointer<QWidget> _feld;
};
// The shown box of such a field, for placing it in a layout.
QWidget* kastenVon(QWidget* feld);

// A QR code of the text, black on white, `kante` square, in a white box with 8 of margin.
QWidget* weisserQr(const QString& inhalt, double kante, const QString& name);
// The network badge: "MAINNET" or the test-network text, in two different colours.
QWidget* netzMarke(Home& h, wallet::BitcoinNetz netz);
// The small test-network badge of a payment card, in warning colours.
QWidget* testnetzMarke(Home& h, const QString& name);

// The ground of a dialog card (surface, border, corners 12, at most 400 wide).
QWidget* dialogGrund(Home& h, const QString& name);
// A dialog card over the view with a title, the content and one button per (key, label);
// the chosen key, none when dismissed. `draussen`: a tap outside dismisses it.
QCoro::Task<std::optional<QString>> frage(Home& h, QString name, QString titel, QWidget* inhalt,
                                          QList<std::pair<QString, QString>> knoepfe, bool draussen = true);

}  // namespace kelto::wallet_teile
