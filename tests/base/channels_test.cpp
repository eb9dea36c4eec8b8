/*
 * Checks the two uses of a named channel: a call answered once by a registered handler, and a
 * subscription fed by a registered source. Both are found by channel name, and a name with nothing
 * registered, or nothing any more, ends in MissingPluginException. Handlers are coroutines, so
 * their answers and failures are collected through runTask, while listen throws directly.
 */
#include "base/channels.h"

#include "support/run_task.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(ChannelRegistry, CallsTheRegisteredHandlerAndReportsMissingPlugins) {
  ChannelRegistry registry;
  registry.setHandler(QStringLiteral("kelto/ablage"),
                      [](const QString& method, const QVariant& arg) -> QCoro::Task<QVariant> {
                        // Both parameters are references. That holds here because the handler
                        // never suspends; one that awaits would need its own copies or a caller
                        // that keeps them alive.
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
    // The full text joins type, code and message, while code() gives the code alone.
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

TEST(ChannelRegistry, EventChannelsDeliverUntilTheSubscriptionEnds) {
  ChannelRegistry registry;
  EXPECT_THROW(registry.listen(QStringLiteral("kelto/ereignisse"), [](const QVariant&) {}), MissingPluginException);
  // A source that keeps its listeners and sends to those still subscribed.
  std::vector<std::pair<ChannelRegistry::EventSink, std::shared_ptr<bool>>> hoerer;
  registry.setEventSource(QStringLiteral("kelto/ereignisse"),
                          [&](ChannelRegistry::EventSink onEvent, ChannelRegistry::ErrorSink) {
                            // One flag shared by the source's list and the returned subscription:
                            // cancelling clears it, and the source reads it before each send.
                            auto aktiv = std::make_shared<bool>(true);
                            hoerer.emplace_back(std::move(onEvent), aktiv);
                            return async::Subscription(aktiv);
                          });
  QVariantList empfangen;
  async::Subscription abo =
      registry.listen(QStringLiteral("kelto/ereignisse"), [&](const QVariant& e) { empfangen.append(e); });
  const auto sende = [&](const QVariant& e) {
    for (auto& [sink, aktiv] : hoerer) {
      if (*aktiv) sink(e);
    }
  };
  sende(1);
  // The entry stays in `hoerer`; only its flag is now false, so 2 is skipped and the list holds
  // just 1.
  abo.cancel();
  sende(2);
  EXPECT_EQ(empfangen, QVariantList{1});
  // Removing the source brings the channel back to the state checked at the top, where listening
  // is refused.
  registry.removeEventSource(QStringLiteral("kelto/ereignisse"));
  EXPECT_THROW(registry.listen(QStringLiteral("kelto/ereignisse"), [](const QVariant&) {}), MissingPluginException);
}

}  // namespace
}  // namespace kelto
