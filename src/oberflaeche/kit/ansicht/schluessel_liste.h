#pragma once

#include <QBoxLayout>
#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

namespace kelto {

// Keyed reconciliation of a row list: rows are widgets named by their id (objectName).
// A rebuild keeps the widget of every id that stays, so focus, scroll position and reveal
// state survive; it makes rows for new ids, deletes rows of vanished ids and puts the rows
// in the order of the ids.
struct SchluesselAbgleich {
  int neu = 0;
  int behalten = 0;
  int entfernt = 0;
};

template <typename Zeile>
SchluesselAbgleich gleicheAb(QBoxLayout& layout, const QList<QString>& ids,
                             const std::function<Zeile*(const QString& id)>& mache,
                             const std::function<void(Zeile&, const QString& id)>& erneuere) {
  SchluesselAbgleich zahl;
  QHash<QString, Zeile*> vorhanden;
  for (int i = 0; i < layout.count(); ++i) {
    if (auto* z = qobject_cast<Zeile*>(layout.itemAt(i)->widget())) vorhanden.insert(z->objectName(), z);
  }
  QList<Zeile*> reihe;
  reihe.reserve(ids.size());
  for (const QString& id : ids) {
    Zeile* z = vorhanden.take(id);
    if (z) {
      ++zahl.behalten;
    } else {
      z = mache(id);
      z->setObjectName(id);
      ++zahl.neu;
    }
    erneuere(*z, id);
    reihe.append(z);
  }
  for (Zeile* weg : vorhanden) {
    layout.removeWidget(weg);
    weg->deleteLater();
    weg->hide();
    ++zahl.entfernt;
  }
  for (int i = 0; i < reihe.size(); ++i) {
    Zeile* z = reihe[i];
    const int jetzt = layout.indexOf(z);
    if (jetzt != i) {
      if (jetzt >= 0) layout.removeWidget(z);
      layout.insertWidget(i, z);
    }
    z->show();
  }
  return zahl;
}

}  // namespace kelto
