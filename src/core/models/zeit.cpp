/*
 * Converts between milliseconds, Qt's time type and `Zeit`; times coming from Qt pass the same
 * range check as plain milliseconds.
 */
#include "core/models/zeit.h"

#include "base/errors.h"

#include <QTimeZone>

namespace kelto {

Zeit zeitAusMillis(std::int64_t millis) {
  // Must come before the conversion, which multiplies by 1000: the largest allowed value becomes
  // 8.64e18 microseconds, just below the 64-bit limit of about 9.22e18.
  if (!millisImBereich(millis)) {
    throw argumentError("millis", QStringLiteral("Zeitpunkt ausserhalb des Bereichs: %1").arg(millis));
  }
  return Zeit(std::chrono::milliseconds(millis));
}

Zeit zeitAus(const QDateTime& zeit) { return zeitAusMillis(zeit.toMSecsSinceEpoch()); }

QDateTime alsDateTime(Zeit zeit) { return QDateTime::fromMSecsSinceEpoch(millisVon(zeit), QTimeZone::utc()); }

}  // namespace kelto
