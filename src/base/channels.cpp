/*
 * Connects callers with handlers and event sources through channel names. call() awaits the
 * handler's answer, while listen() hands both sinks to the source and returns its subscription. A
 * name nobody serves ends in MissingPluginException on both routes.
 */
#include "base/channels.h"

namespace kelto {

ChannelException::ChannelException(QString code, QString message)
    : ChannelException(QStringLiteral("ChannelException"), std::move(code), std::move(message)) {}

// The base is built before the members, so code and message are still intact when its text is put
// together.
ChannelException::ChannelException(QString kind, QString code, QString message)
    : KeltoException(std::move(kind), code + QStringLiteral(": ") + message),
      _code(std::move(code)),
      _detail(std::move(message)) {}

MissingPluginException::MissingPluginException(const QString& channel, const QString& method)
    : ChannelException(QStringLiteral("MissingPluginException"), QStringLiteral("missing-plug-in"),
                       QStringLiteral("kein Plug-in fuer %1 auf Kanal %2").arg(method, channel)) {}

void ChannelRegistry::setHandler(const QString& channel, Handler handler) {
  // Replaces a handler already set for the channel.
  _handlers.insert(channel, std::move(handler));
}

void ChannelRegistry::removeHandler(const QString& channel) { _handlers.remove(channel); }

// As a coroutine it reports a missing handler when the task is awaited, whereas listen() throws
// directly. The arguments are held by reference, so they must live until the task ends.
QCoro::Task<QVariant> ChannelRegistry::call(const QString& channel, const QString& method, const QVariant& argument) {
  const auto it = _handlers.constFind(channel);
  if (it == _handlers.constEnd()) throw MissingPluginException(channel, method);
  // Copy the handler: the registry may change while the call is in flight.
  Handler handler = it.value();
  co_return co_await handler(method, argument);
}

void ChannelRegistry::setEventSource(const QString& channel, EventSource source) {
  _eventSources.insert(channel, std::move(source));
}

void ChannelRegistry::removeEventSource(const QString& channel) { _eventSources.remove(channel); }

async::Subscription ChannelRegistry::listen(const QString& channel, EventSink onEvent, ErrorSink onError) {
  const auto it = _eventSources.constFind(channel);
  if (it == _eventSources.constEnd()) throw MissingPluginException(channel, QStringLiteral("listen"));
  // Sources can thus call onError without checking whether the listener gave one.
  if (!onError) onError = [](const ChannelException&) {};
  return it.value()(std::move(onEvent), std::move(onError));
}

ChannelRegistry& ChannelRegistry::instance() {
  static ChannelRegistry registry;
  return registry;
}

}  // namespace kelto
