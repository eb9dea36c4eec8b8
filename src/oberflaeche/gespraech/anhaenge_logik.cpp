/*
 * Turns raw attachment values into what cards show: size text, extension label, recording time and
 * decoded images. The text helpers are pure functions of their arguments; both image decoders,
 * from memory and from a path, pass through one bounded reader, so they share the same limits.
 */
#include "oberflaeche/gespraech/anhaenge_logik.h"

#include <QBuffer>
#include <QImageReader>
#include <QRegularExpression>

#include <cmath>

namespace kelto::anhaenge {

QString groesseText(std::int64_t bytes) {
  const auto einheit = [bytes](double teiler, int stellen, const char* name) {
    return QString::number(static_cast<double>(bytes) / teiler, 'f', stellen) + u' ' + QString::fromLatin1(name);
  };
  if (bytes < 1'000) return QString::number(bytes) + QStringLiteral(" B");
  if (bytes < 1'000'000) return einheit(1e3, 0, "KB");
  if (bytes < 1'000'000'000) return einheit(1e6, 1, "MB");
  return einheit(1e9, 2, "GB");
}

QString endungsText(const QString& name) {
  const qsizetype punkt = name.lastIndexOf(u'.');
  if (punkt < 1 || punkt >= name.size() - 1) return QStringLiteral("···");
  // The text after the last dot counts, so "foto.jpeg" gives "JPEG" and "a.tar.gz" gives "GZ";
  // ".profile" and "name." fall to the dots above.
  return name.mid(punkt + 1).toUpper().left(4);
}

double endungsGroesse(const QString& text) { return text.size() <= 3 ? 9 : 7.5; }

bool istBildName(const QString& name) {
  static const QRegularExpression muster(QStringLiteral("\\.(jpe?g|png|webp|gif|heic|heif|avif)$"),
                                         QRegularExpression::CaseInsensitiveOption);
  return muster.match(name).hasMatch();
}

QString aufnahmeDauer(std::int64_t ms) {
  // Negative input counts as zero and part seconds are cut: 65'999 ms gives 65 s, shown as "1:05".
  const std::int64_t sekunden = std::max<std::int64_t>(0, ms) / 1000;
  return QString::number(sekunden / 60) + u':' + QStringLiteral("%1").arg(sekunden % 60, 2, 10, QChar(u'0'));
}

namespace {

QImage liesBegrenzt(QImageReader& leser) {
  // The allocation limit is in MiB; four bytes per point of the largest allowed image.
  leser.setAllocationLimit(static_cast<int>(kBildPunkte * 4 / (1024 * 1024)) + 1);
  const QSize groesse = leser.size();
  // An image whose header yields no size is refused too. Both limits apply: 16384 x 3051 passes,
  // 16384 x 3052 exceeds the point count.
  if (!groesse.isValid() || groesse.width() > kBildKante || groesse.height() > kBildKante ||
      static_cast<std::int64_t>(groesse.width()) * groesse.height() > kBildPunkte) {
    return {};
  }
  return leser.read();
}

}  // namespace

QImage dekodiereBild(const QByteArray& bytes) {
  QBuffer puffer;
  puffer.setData(bytes);
  puffer.open(QIODevice::ReadOnly);
  QImageReader leser(&puffer);
  return liesBegrenzt(leser);
}

QImage dekodiereBildDatei(const QString& pfad) {
  QImageReader leser(pfad);
  return liesBegrenzt(leser);
}

}  // namespace kelto::anhaenge
