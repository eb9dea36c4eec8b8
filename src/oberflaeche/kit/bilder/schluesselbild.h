#pragma once

#include <QColor>
#include <QPainter>
#include <QString>
#include <QStringView>
#include <QWidget>

#include <array>

namespace kelto {

// The key art of an address: a walk of 128 diagonal steps over a board of 17 by 9 cells,
// driven by the SHA-256 digest of the address, each cell painted by how often it was
// visited (the random-art walk of key fingerprints).
namespace schluesselbild {

inline constexpr int kSpalten = 17;
inline constexpr int kZeilen = 9;
inline constexpr int kStart = -1;  // the centre, where the walk begins
inline constexpr int kEnde = -2;   // where it ends; wins over the start
using Brett = std::array<int, kSpalten * kZeilen>;

// Row after row; visits, or kStart / kEnde. The text is lower-cased and stripped of
// everything but a-z and 0-9 first, so every formatting of an address gives one board.
Brett felder(QStringView text);

}  // namespace schluesselbild

// Paints a board at a cell size; nothing else (no background, no frame).
class BildMaler {
 public:
  BildMaler(schluesselbild::Brett brett, QColor haupt, QColor dunkel, double zelle);
  void paint(QPainter& maler, QSizeF groesse) const;
  bool shouldRepaint(const BildMaler& vorher) const;

 private:
  schluesselbild::Brett _brett;
  QColor _haupt;
  QColor _dunkel;
  double _zelle;
};

// The key art as a view of 17 × cell by 9 × cell, one element for assistive technology.
class SchluesselbildAnsicht : public QWidget {
 public:
  SchluesselbildAnsicht(QString text, QColor haupt, QColor dunkel, const QString& label, double zelle,
                        QWidget* eltern = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* ereignis) override;

 private:
  QString _text;
  QColor _haupt;
  QColor _dunkel;
  double _zelle;
};

}  // namespace kelto
