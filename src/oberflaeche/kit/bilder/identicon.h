#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QStringView>
#include <QWidget>

#include <array>
#include <cstdint>
#include <optional>

namespace kelto {

namespace identicon {

// 32-bit FNV-1a over the UTF-16 code units of the text, each unit combined whole.
std::uint32_t hash(QStringView text);

// The colour index of each of the nine cells, row after row; none for zero colours.
std::optional<std::array<int, 9>> indizes(QStringView adresse, int farben);

}  // namespace identicon

// A square of 3 by 3 coloured cells drawn from an address (the stored form, or a
// group's id), clipped to rounded corners. Draws nothing when given no colours.
class Identicon : public QWidget {
 public:
  Identicon(QString adresse, double kante, QList<QColor> farben, double radius, QWidget* eltern = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* ereignis) override;

 private:
  QString _adresse;
  double _kante;
  QList<QColor> _farben;
  double _radius;
};

}  // namespace kelto
