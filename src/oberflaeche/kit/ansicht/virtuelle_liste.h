#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QScrollArea;

namespace kelto {

// A column of rows inside a scroll area of which only the rows in sight, and a viewport's
// height above and below, exist as widgets. Rows are named by their id (objectName) and are
// made, filled and measured (height for the column's width) when they come near the sight,
// and deleted when they leave it; a row holding the focus and the pinned row stay. Rows never
// measured count with the mean height of those that were. When rows above the sight turn out
// taller or shorter than counted, the scroll position moves with them, so that what is in
// sight stays in place.
class VirtuelleListe : public QWidget {
  Q_OBJECT
 public:
  using Mache = std::function<QWidget*(const QString& id)>;
  using Fuelle = std::function<void(QWidget& zeile, const QString& id)>;

  VirtuelleListe(QScrollArea& flaeche, Mache mache, Fuelle fuelle, QWidget* eltern = nullptr);

  // The ids top to bottom. Built rows whose id stays are filled again; rows of ids that are
  // gone are deleted. The row of `fest` stays built wherever the sight is.
  void setzeIds(const QList<QString>& ids, const QString& fest = {});

  // The built row of an id, or null.
  QWidget* zeile(const QString& id) const { return _gebaut.value(id); }
  // Scrolls as little as brings the row of an id into sight (its top, when it is taller than
  // the sight) and gives it built; null for an id not in the list.
  QWidget* zeigeZeile(const QString& id);
  // The ids of the built rows that lie at least partly in sight, top to bottom.
  QList<QString> inSicht() const;
  int gebaut() const { return static_cast<int>(_gebaut.size()); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  int schaetzung() const;
  void rechneSummen();
  int indexBei(int y) const;
  int miss(int index, QWidget& zeile);
  void ordne();
  void ordneEinmal();

  QScrollArea& _flaeche;
  QWidget* _sicht;  // the scroll area's viewport
  Mache _mache;
  Fuelle _fuelle;
  QList<QString> _ids;
  QHash<QString, int> _index;
  QHash<QString, QWidget*> _gebaut;
  QHash<QString, int> _hoehen;  // measured heights by id
  std::vector<int> _px;         // the same by index; -1: never measured
  std::vector<int> _summen;     // _summen[i]: the top of row i; the last entry is the total
  QString _fest;
  // The row in sight when the ids last changed and its distance from the sight's top, to be
  // kept by the next arrangement.
  QString _halten;
  int _halteAbstand = 0;
  qint64 _gemesseneSumme = 0;
  int _gemesseneZahl = 0;
  int _breite = 0;
  bool _imOrdnen = false;
  bool _nochmal = false;
  bool _nachmessen = false;  // a pass for rows whose layout asked again is on its way
};

}  // namespace kelto
