/*
 * Parses two version texts into three numbers and an optional pre-release part and compares them
 * in that order. Whatever lies cannot read ends the comparison without a result, which
 * istNeuereFassung reports as false.
 */
#include "app_state/fassung.h"

#include <QRegularExpression>

#include <array>

namespace kelto::fassung {

namespace {

struct Gelesen {
  std::array<int, 3> zahlen{};
  std::optional<QString> vorab;
};

std::optional<Gelesen> lies(const QString& text) {
  static const QRegularExpression muster(QStringLiteral(
      R"(^(\d{1,6})(?:\.(\d{1,6}))?(?:\.(\d{1,6}))?(?:-([0-9A-Za-z.-]{1,32}))?(?:\+[0-9A-Za-z.-]{1,32})?$)"));
  const QRegularExpressionMatch treffer = muster.match(text.trimmed());
  if (!treffer.hasMatch()) return std::nullopt;
  Gelesen g;
  for (int i = 0; i < 3; ++i) {
    const QString teil = treffer.captured(i + 1);
    // \d also matches digits of other scripts; those make the text unreadable.
    bool zahl = teil.isEmpty();
    // Missing parts stay 0, so "1.2" equals "1.2.0". The pattern's limit of six digits keeps the
    // value within int.
    if (!teil.isEmpty()) g.zahlen.at(static_cast<std::size_t>(i)) = teil.toInt(&zahl, 10);
    if (!zahl) return std::nullopt;
  }
  if (treffer.hasCaptured(4)) g.vorab = treffer.captured(4);
  return g;
}

}  // namespace

std::optional<int> vergleicheFassungen(const QString& fassung, const QString& eigene) {
  const std::optional<Gelesen> x = lies(fassung);
  const std::optional<Gelesen> y = lies(eigene);
  if (!x || !y) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (x->zahlen.at(i) != y->zahlen.at(i)) return x->zahlen.at(i) > y->zahlen.at(i) ? 1 : -1;
  }
  if (x->vorab == y->vorab) return 0;
  if (!x->vorab) return 1;
  if (!y->vorab) return -1;
  // Digits in a pre-release are plain characters here: "rc10" sorts below "rc9" because '1' comes
  // before '9'.
  const int c = QString::compare(*x->vorab, *y->vorab, Qt::CaseSensitive);
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

bool istNeuereFassung(const QString& fassung, const QString& eigene) {
  return vergleicheFassungen(fassung, eigene) == 1;
}

}  // namespace kelto::fassung
