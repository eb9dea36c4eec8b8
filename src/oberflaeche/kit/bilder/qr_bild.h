#pragma once

#include <QColor>
#include <QList>
#include <QPainter>
#include <QString>
#include <QWidget>

#include <memory>

namespace kelto {

// A QR code's modules, row after row, true for dark; as many rows as columns.
using QrMatrix = QList<QList<bool>>;

// Paints a module matrix with a quiet zone of four modules, whole-pixel modules and the
// rest of the width split evenly as a margin.
class QrMaler {
 public:
  QrMaler(std::shared_ptr<const QrMatrix> matrix, QColor dunkel, QColor hell);
  void paint(QPainter& maler, QSizeF groesse) const;
  bool shouldRepaint(const QrMaler& vorher) const;

  // Module size and offset for a canvas width and a matrix of n rows.
  static int modulGroesse(double breite, int n);
  static int versatz(double breite, int n);

 private:
  std::shared_ptr<const QrMatrix> _matrix;
  QColor _dunkel;
  QColor _hell;
};

// A text as a QR code (error correction level M) on a square; a text that is empty or
// too long for any QR code shows the plain background.
class QrBild : public QWidget {
 public:
  QrBild(QString text, QColor dunkel, QColor hell, double kante, QWidget* eltern = nullptr);
  QSize sizeHint() const override;

  // The module matrix of a text, or none for an empty text or one the encoder refuses.
  static std::shared_ptr<const QrMatrix> matrix(const QString& text);

 protected:
  void paintEvent(QPaintEvent* ereignis) override;

 private:
  QString _text;
  QColor _dunkel;
  QColor _hell;
  double _kante;
};

}  // namespace kelto
