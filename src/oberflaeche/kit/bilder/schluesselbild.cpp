/*
 * Turns a text into a board of visit counts by a walk steered by its SHA-256 digest, then paints
 * that board as dots, a ring and a square. The view rebuilds the board at every paint and passes
 * it to a BildMaler, which reads the negative markers as start and end and the other values as
 * counts.
 */
#include "oberflaeche/kit/bilder/schluesselbild.h"

#include "base/crypto.h"

#include <QPaintEvent>

#include <algorithm>
#include <cmath>

namespace kelto {
namespace schluesselbild {

Brett felder(QStringView text) {
  QByteArray normal;
  for (const QChar c : text.toString().toLower()) {
    if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) normal.append(static_cast<char>(c.unicode()));
  }
  const QByteArray digest = crypto::sha256(normal);
  Brett brett{};
  int spalte = kSpalten / 2;
  int zeile = kZeilen / 2;
  for (const char zeichen : digest) {
    const auto byte = static_cast<unsigned char>(zeichen);
    for (int k = 0; k < 4; ++k) {
      // Each byte gives four steps, lowest bit pair first: bit 0 picks right or left, bit 1 down
      // or up. The byte 0xE4 yields 0, 1, 2, 3, which is up-left, up-right, down-left, down-right,
      // and away from the walls leads back to where it began.
      const int b = (byte >> (2 * k)) & 3;
      // At a wall the walk slides along it; in a corner it can stay put, and the cell is counted
      // again.
      spalte = std::clamp(spalte + ((b & 1) ? 1 : -1), 0, kSpalten - 1);
      zeile = std::clamp(zeile + ((b & 2) ? 1 : -1), 0, kZeilen - 1);
      ++brett[static_cast<std::size_t>(zeile * kSpalten + spalte)];
    }
  }
  // The markers replace the counts only after the walk, as an increment would corrupt them. The
  // end is written second, so it wins when the walk finishes in the centre.
  brett[(kZeilen / 2) * kSpalten + kSpalten / 2] = kStart;
  brett[static_cast<std::size_t>(zeile * kSpalten + spalte)] = kEnde;
  return brett;
}

}  // namespace schluesselbild

BildMaler::BildMaler(schluesselbild::Brett brett, QColor haupt, QColor dunkel, double zelle)
    : _brett(brett), _haupt(haupt), _dunkel(dunkel), _zelle(zelle) {}

void BildMaler::paint(QPainter& maler, QSizeF) const {
  using namespace schluesselbild;
  const double a = _zelle;
  // The markers are negative and never raise the maximum.
  const int m = std::max(1, *std::max_element(_brett.begin(), _brett.end()));
  maler.save();
  maler.setRenderHint(QPainter::Antialiasing);
  for (int r = 0; r < kZeilen; ++r) {
    for (int c = 0; c < kSpalten; ++c) {
      const int v = _brett[static_cast<std::size_t>(r * kSpalten + c)];
      const QPointF mitte((c + 0.5) * a, (r + 0.5) * a);
      if (v == 0) {
        maler.setPen(Qt::NoPen);
        maler.setBrush(_dunkel);
        maler.drawEllipse(mitte, 0.08 * a, 0.08 * a);
      } else if (v == kStart) {
        maler.setPen(QPen(_haupt, 0.14 * a));
        maler.setBrush(Qt::NoBrush);
        maler.drawEllipse(mitte, 0.38 * a, 0.38 * a);
      } else if (v == kEnde) {
        maler.setPen(Qt::NoPen);
        maler.setBrush(_haupt);
        maler.drawRect(QRectF(mitte.x() - 0.38 * a, mitte.y() - 0.38 * a, 0.76 * a, 0.76 * a));
      } else {
        // The most visited cell is opaque with a radius of 0.42 cells, which leaves a gap to its
        // neighbours. With v = 1 and m = 4 the share is 0.25, the opacity 0.5125 and the radius
        // 0.225 cells.
        const double anteil = static_cast<double>(v) / m;
        QColor farbe = _haupt;
        farbe.setAlphaF(static_cast<float>(anteil * 0.65 + 0.35));
        const double radius = (anteil * 0.26 + 0.16) * a;
        maler.setPen(Qt::NoPen);
        maler.setBrush(farbe);
        maler.drawEllipse(mitte, radius, radius);
      }
    }
  }
  maler.restore();
}

bool BildMaler::shouldRepaint(const BildMaler& vorher) const {
  return _brett != vorher._brett || _haupt != vorher._haupt || _dunkel != vorher._dunkel;
}

SchluesselbildAnsicht::SchluesselbildAnsicht(QString text, QColor haupt, QColor dunkel, const QString& label,
                                             double zelle, QWidget* eltern)
    : QWidget(eltern), _text(std::move(text)), _haupt(haupt), _dunkel(dunkel), _zelle(zelle) {
  setAccessibleName(label);
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(sizeHint());
}

QSize SchluesselbildAnsicht::sizeHint() const {
  return QSize(static_cast<int>(std::ceil(schluesselbild::kSpalten * _zelle)),
               static_cast<int>(std::ceil(schluesselbild::kZeilen * _zelle)));
}

void SchluesselbildAnsicht::paintEvent(QPaintEvent*) {
  QPainter maler(this);
  BildMaler(schluesselbild::felder(_text), _haupt, _dunkel, _zelle).paint(maler, size());
}

}  // namespace kelto
