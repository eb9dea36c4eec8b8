#pragma once

#include <QLayout>
#include <QList>

namespace kelto {

// Items left to right, wrapping into rows, with a gap between items and between rows.
// With a fixed count per row every item is (width − gaps) / count wide.
class FlussLayout : public QLayout {
 public:
  FlussLayout(double abstand, double zeilenAbstand, QWidget* eltern = nullptr);
  ~FlussLayout() override;

  // Items per row at equal widths; 0 lets each item keep its own width.
  void setzeSpalten(int spalten) { _spalten = spalten; }

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(_items.size()); }
  QLayoutItem* itemAt(int i) const override { return _items.value(i); }
  QLayoutItem* takeAt(int i) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int breite) const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& r) override;

 private:
  int ordne(const QRect& r, bool setzen) const;

  QList<QLayoutItem*> _items;
  double _abstand;
  double _zeilenAbstand;
  int _spalten = 0;
};

}  // namespace kelto
