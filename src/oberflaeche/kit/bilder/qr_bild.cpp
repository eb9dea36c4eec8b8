/*
 * Encodes a text with libqrencode, copies the result into a matrix of booleans and paints it in
 * whole-pixel squares. QrBild encodes again at every paint and hands the matrix to a short-lived
 * QrMaler, which fills the background first, so a missing matrix still leaves a plain surface.
 */
#include "oberflaeche/kit/bilder/qr_bild.h"

#include <QByteArray>

#include <qrencode.h>

#include <algorithm>
#include <cmath>

namespace kelto {

QrMaler::QrMaler(std::shared_ptr<const QrMatrix> matrix, QColor dunkel, QColor hell)
    : _matrix(std::move(matrix)), _dunkel(dunkel), _hell(hell) {}

int QrMaler::modulGroesse(double breite, int n) {
  // The 8 is the quiet zone, four modules on either side. A width of 200 with n = 25 gives 200 /
  // 33, rounded down to 6; versatz() then halves the 2 pixels left over and returns 1.
  const int s = static_cast<int>(std::floor(breite / (n + 8)));
  // On a canvas narrower than n + 8 pixels the size stays 1, the code runs over the edge and
  // versatz() turns negative.
  return std::clamp(s, 1, std::max(1, static_cast<int>(breite)));
}

int QrMaler::versatz(double breite, int n) {
  return static_cast<int>(std::floor((breite - (n + 8) * modulGroesse(breite, n)) / 2));
}

void QrMaler::paint(QPainter& maler, QSizeF groesse) const {
  maler.fillRect(QRectF(QPointF(0, 0), groesse), _hell);
  if (!_matrix) return;
  const double w = groesse.width();
  const int n = static_cast<int>(_matrix->size());
  const int s = modulGroesse(w, n);
  const int o = versatz(w, n);
  for (int i = 0; i < n; ++i) {
    const auto& zeile = (*_matrix)[i];
    for (int j = 0; j < zeile.size(); ++j) {
      if (zeile[j]) maler.fillRect(QRect((j + 4) * s + o, (i + 4) * s + o, s, s), _dunkel);
    }
  }
}

bool QrMaler::shouldRepaint(const QrMaler& vorher) const {
  // Matrices are compared by pointer, so an equal matrix in another allocation counts as a change.
  return _dunkel != vorher._dunkel || _hell != vorher._hell || _matrix != vorher._matrix;
}

QrBild::QrBild(QString text, QColor dunkel, QColor hell, double kante, QWidget* eltern)
    : QWidget(eltern), _text(std::move(text)), _dunkel(dunkel), _hell(hell), _kante(kante) {
  setFixedSize(sizeHint());
}

QSize QrBild::sizeHint() const {
  const int seite = static_cast<int>(std::ceil(_kante));
  return QSize(seite, seite);
}

std::shared_ptr<const QrMatrix> QrBild::matrix(const QString& text) {
  if (text.isEmpty()) return nullptr;
  const QByteArray utf8 = text.toUtf8();
  // The encoder picks mode, version and mask itself. A text holding a NUL character goes
  // in whole as 8-bit data, since the string form would end at the NUL.
  QRcode* code = utf8.contains('\0')
                     ? QRcode_encodeData(static_cast<int>(utf8.size()),
                                         reinterpret_cast<const unsigned char*>(utf8.constData()), 0, QR_ECLEVEL_M)
                     : QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) return nullptr;
  auto ergebnis = std::make_shared<QrMatrix>();
  ergebnis->reserve(code->width);
  for (int i = 0; i < code->width; ++i) {
    QList<bool> zeile(code->width);
    // Only the lowest bit of a module byte says dark or light; the others describe the module's
    // role.
    for (int j = 0; j < code->width; ++j) zeile[j] = (code->data[i * code->width + j] & 1) != 0;
    ergebnis->append(std::move(zeile));
  }
  QRcode_free(code);
  return ergebnis;
}

void QrBild::paintEvent(QPaintEvent*) {
  QPainter maler(this);
  QrMaler(matrix(_text), _dunkel, _hell).paint(maler, QSizeF(_kante, _kante));
}

}  // namespace kelto
