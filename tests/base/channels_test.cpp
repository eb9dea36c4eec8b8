#include "base/channels.h"

#include "support/run_task.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(ChannelRegistry, CallsTheRegisteredHandlerAndReportsMissingPlugins) {
  ChannelRegistry registry;
  registry.setHandler(QStringLiteral("kelto/ablage"),
                      [](const QString& method, const QVariant& arg) -> QCoro::Task<QVariant> {
                        if (method == QStringLiteral("fehler"))
                          throw ChannelException(QStringLiteral("busy"), QStringLiteral("belegt"));
                        co_return QVariant(method + QLatin1Char(':') + arg.toString());
                      });
  EXPECT_EQ(test::runTask(registry.call(QStringLiteral("kelto/ablage"), QStringLiteral("setze"), QStringLiteral("x")))
                .toString(),
            QStringLiteral("setze:x"));
  try {
    test::runTask(registry.call(QStringLiteral("kelto/ablage"), QStringLiteral("fehler")));
    ADD_FAILURE();
  } catch (const ChannelException& e) {
    EXPECT_EQ(e.code(), QStringLiteral("busy"));
    EXPECT_EQ(e.text(), QStringLiteral("ChannelException: busy: belegt"));
  }
  registry.removeHandler(QStringLiteral("kelto/ablage"));
  try {
    test::runTask(registry.call(QStringLiteral("kelto/ablage"), QStringLiteral("setze")));
    ADD_FAILURE();
  } catch (const MissingPluginException& e) {
    EXPECT_EQ(e.code(), QStringLiteral("missing-plug-in"));
    EXPECT_EQ(e.text(), QStringLiteral(
                            "MissingPluginException: missing-plug-in: kein Plug-in fuer setze auf Kanal kelto/ablage"));
  }
}

}  // namespace
}  // namespace kelto
