#pragma once

#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "support/sicht_test.h"
#include "support/warte_bis.h"

#include <QLineEdit>
#include <QTest>

namespace kelto::test {

// What a user's hand does in the program's window: finds the shown widget of a name (earlier
// builds wait hidden for their deletion), taps, types a secret into the dialog that asks.
class Hand {
 public:
  explicit Hand(Home& home) : h(home) {}
  template <typename W = QWidget>
  W* finde(const QString& name) const {
    for (W* w : h.findChildren<W*>(name)) {
      if (w->isVisibleTo(&h)) return w;
    }
    return nullptr;
  }
  bool tippe(const QString& name) const {
    // As a person does: once the button is there and in reach (a sheet may still be moving in).
    // The click happens once: the wait asks its condition again at the end.
    bool geklickt = false;
    warteBis([&] { return geklickt || (geklickt = test::klickt(finde<Bedienbar>(name))); });
    if (geklickt) return true;
    ADD_FAILURE() << test::verdecktVon(finde<Bedienbar>(name));
    return false;
  }
  // A segment of one named segmented control (several share their values).
  bool segment(const QString& gruppe, const QString& wert) const {
    QWidget* g = finde(gruppe);
    auto* s = g ? g->findChild<Bedienbar*>(QStringLiteral("segment-") + wert) : nullptr;
    if (!s) return false;
    test::klicke(s);
    return true;
  }
  // On the settings screen: remote wipe switched on from off for the trusted `vertraute`, then a
  // code word typed into both fields and confirmed with `bestaetigung`.
  bool richteFernloeschungEin(const QStringList& vertraute, const QString& eins, const QString& zwei,
                              const QString& bestaetigung) const {
    if (!tippe(QStringLiteral("fern-einrichten")) || !tippe(QStringLiteral("fern-an"))) return false;
    for (const QString& adresse : vertraute) {
      if (!tippe(QStringLiteral("vertraut-") + adresse)) return false;
    }
    if (!tippe(QStringLiteral("fern-speichern")) || !tippe(QStringLiteral("codewort-setzen"))) return false;
    if (!warteBis([&] { return finde<QLineEdit>(QStringLiteral("codewort-zwei")) != nullptr; })) return false;
    finde<QLineEdit>(QStringLiteral("codewort-eins"))->setText(eins);
    finde<QLineEdit>(QStringLiteral("codewort-zwei"))->setText(zwei);
    return tippe(QStringLiteral("codewort-speichern")) && passwort(bestaetigung);
  }
  bool passwort(const QString& text) const {
    if (!warteBis([&] { return finde(QStringLiteral("geheim-dialog")) != nullptr; })) return false;
    auto* feld = finde(QStringLiteral("geheim-dialog"))->findChild<QLineEdit*>();
    feld->setText(text);
    QTest::keyClick(feld, Qt::Key_Return);
    return true;
  }
  Home& h;
};

}  // namespace kelto::test
