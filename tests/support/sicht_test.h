#pragma once

// The check of what a person sees, as a step of a window test: a failure names the test and
// the step, lists every widget that is not seen whole, and leaves the window's picture in
// the temporary folder.
#include "support/sicht_pruefung.h"

#include <QDir>
#include <QWidget>

#include <gtest/gtest.h>

namespace kelto::test {

inline void erwarteSichtbar(QWidget* fenster, const QString& schritt, const QList<SichtAusnahme>& ausnahmen = {}) {
  ASSERT_NE(fenster, nullptr);
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  const QString szene = QStringLiteral("%1.%2 %3")
                            .arg(QString::fromLatin1(info ? info->test_suite_name() : "test"),
                                 QString::fromLatin1(info ? info->name() : "-"), schritt);
  const SichtBefund befund = pruefeSicht(fenster->window(), ausnahmen);
  EXPECT_GT(befund.geprueft, 0) << szene.toStdString() << ": nothing to see";
  if (!befund.ok())
    ADD_FAILURE() << beschreibe(szene, fenster->window(), befund, QDir::temp().filePath(QStringLiteral("kelto-sicht")))
                         .toStdString();
}

}  // namespace kelto::test
