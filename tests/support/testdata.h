#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace kelto::test {

// Path of a file or folder of the published test vectors, or an empty string when the
// folder is missing (then the test must skip; see KELTO_TESTDATA).
QString testdataPath(const QString& relative);
bool testdataRequired();
QByteArray readTestdata(const QString& relative);
// Lines of a text file of test vectors, without line ends.
QStringList testdataLines(const QString& relative);

}  // namespace kelto::test

// Skips the test when the vectors are absent, or fails it when the build requires them.
#define KELTO_REQUIRE_TESTDATA(relative)                                         \
  do {                                                                           \
    if (::kelto::test::testdataPath(relative).isEmpty()) {                       \
      if (::kelto::test::testdataRequired()) {                                   \
        FAIL() << "test vectors missing: " << qPrintable(QString(relative))      \
               << " (KELTO_TESTDATA_DIR does not hold them)";                    \
      }                                                                          \
      GTEST_SKIP() << "test vectors missing: " << qPrintable(QString(relative))  \
                   << " (set KELTO_TESTDATA_DIR to the shared testdata folder)"; \
    }                                                                            \
  } while (false)
