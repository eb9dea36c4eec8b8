/*
 * Converts amounts between decimal text and whole numbers of a currency's smallest unit, using
 * integers throughout so that nothing is rounded. `_betragNormal` runs the full path:
 * `_kleinsteEinheit` parses, `_hoechstens` gives the bound, and `festkomma` writes the one normal
 * spelling.
 */
#include "core/zahlung/zahlungsanfrage.h"

#include "core/zahlung/zeichen.h"

#include <algorithm>

namespace kelto {

namespace {

QString dezimal(GrosseZahl wert) {
  // The loop below would give an empty text for zero.
  if (wert == 0) return QStringLiteral("0");
  QString out;
  while (wert > 0) {
    out.prepend(QLatin1Char(static_cast<char>('0' + static_cast<int>(wert % 10))));
    wert /= 10;
  }
  return out;
}

// Integer digits and decimals of `wert` in units of 10^-stellen; trailing zeros dropped.
QString festkomma(GrosseZahl wert, int stellen) {
  QString ziffern = dezimal(wert);
  // Pads so that one integer digit remains: 150000 with 8 decimals becomes "000150000", then
  // "0.0015".
  if (ziffern.size() < stellen + 1) ziffern = QString(stellen + 1 - ziffern.size(), QLatin1Char('0')) + ziffern;
  const QString ganz = ziffern.left(ziffern.size() - stellen);
  QString bruch = ziffern.right(stellen);
  while (bruch.endsWith(QLatin1Char('0'))) bruch.chop(1);
  return bruch.isEmpty() ? ganz : ganz + QLatin1Char('.') + bruch;
}

}  // namespace

std::optional<GrosseZahl> Zahlungsanfrage::_kleinsteEinheit(const QString& text, Waehrung waehrung) {
  const qsizetype punkt = text.indexOf(QLatin1Char('.'));
  const QStringView ganz = QStringView(text).left(punkt < 0 ? text.size() : punkt);
  const QStringView bruch = punkt < 0 ? QStringView() : QStringView(text).mid(punkt + 1);
  // Twelve integer digits keep the value below 10^(12 + stellen). ".5" is refused here, "5." on
  // the next line.
  if (ganz.isEmpty() || ganz.size() > 12 || !zeichen::nurZiffern(ganz)) return std::nullopt;
  if (punkt >= 0 && (bruch.isEmpty() || !zeichen::nurZiffern(bruch))) return std::nullopt;
  const int stellen = waehrung.stellen();
  // Surplus decimals may only be zeros: with 8 decimals "1.500000000" passes, "1.000000001" does
  // not.
  if (bruch.size() > stellen &&
      !std::all_of(bruch.begin() + stellen, bruch.end(), [](QChar c) { return c == QLatin1Char('0'); })) {
    return std::nullopt;
  }
  GrosseZahl wert = 0;
  for (const QChar c : ganz) wert = wert * 10 + static_cast<unsigned>(c.unicode() - u'0');
  // Missing decimals count as zeros, so "1.5" and "1.50" give the same value.
  for (int i = 0; i < stellen; ++i) {
    wert = wert * 10 + (i < bruch.size() ? static_cast<unsigned>(bruch[i].unicode() - u'0') : 0u);
  }
  return wert;
}

GrosseZahl Zahlungsanfrage::_hoechstens(Waehrung waehrung) {
  if (waehrung == Waehrung::monero) return static_cast<GrosseZahl>(UINT64_MAX);
  return static_cast<GrosseZahl>(2'100'000'000'000'000ULL);
}

// Drops leading and trailing zeros: "01.50" becomes "1.5".
std::optional<QString> Zahlungsanfrage::_betragNormal(const QString& text, Waehrung waehrung) {
  const auto wert = _kleinsteEinheit(text, waehrung);
  if (!wert || *wert == 0 || *wert > _hoechstens(waehrung)) return std::nullopt;
  return festkomma(*wert, waehrung.stellen());
}

QString Zahlungsanfrage::_tausender(const QString& ziffern) {
  QString out;
  for (qsizetype i = 0; i < ziffern.size(); ++i) {
    // Groups from the right: 1234567 gets spaces before indexes 1 and 4, giving "1 234 567".
    if (i > 0 && (ziffern.size() - i) % 3 == 0) out += QLatin1Char(' ');
    out += ziffern[i];
  }
  return out;
}

QString Zahlungsanfrage::btcAusMsat(std::uint64_t msat) { return festkomma(msat, 11); }

}  // namespace kelto
