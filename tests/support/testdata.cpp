/*
 * Resolves test vector files under one root folder and reads them whole or as lines; a missing
 * file yields an empty result.
 */
#include "support/testdata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kelto::test {

namespace {
QString root() {
  const QString fromEnv = qEnvironmentVariable("KELTO_TESTDATA");
  return fromEnv.isEmpty() ? QStringLiteral(KELTO_TESTDATA_DIR) : fromEnv;
}
}  // namespace

QString testdataPath(const QString& relative) {
  const QString path = QDir(root()).filePath(relative);
  return QFileInfo::exists(path) ? QFileInfo(path).absoluteFilePath() : QString();
}

bool testdataRequired() { return KELTO_TESTDATA_REQUIRED != 0; }

QByteArray readTestdata(const QString& relative) {
  QFile file(testdataPath(relative));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

QStringList testdataLines(const QString& relative) {
  QStringList lines = QString::fromUtf8(readTestdata(relative)).split(QLatin1Char('\n'));
  for (auto& l : lines) {
    if (l.endsWith(QLatin1Char('\r'))) l.chop(1);
  }
  // Splitting "a\nb\n" gives "a", "b" and "", and empty input gives a single "". Only that last
  // element goes, so earlier blank lines stay and a missing file gives no lines.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

}  // namespace kelto::test
