#include "vektoren.h"

#include "support/testdata.h"

namespace kelto::test {

QList<QStringList> tabZeilen(const QString& relative) {
  QList<QStringList> rows;
  for (const QString& line : testdataLines(relative)) {
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    rows.append(line.split(QLatin1Char('\t')));
  }
  return rows;
}

QString entschluesselEscapes(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('\\') && i + 3 < text.size() && text[i + 1] == QLatin1Char('x')) {
      out += QChar(text.mid(i + 2, 2).toUShort(nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace kelto::test
