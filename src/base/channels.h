#pragma once

#include "base/async/stream.h"
#include "base/errors.h"

#include <QHash>
#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <functional>

namespace kelto {

// A call on a named channel failed; `code` tells the caller why.
class ChannelException : public KeltoException {
 public:
  ChannelException(QString code, QString message);
  const QString& code() const { return _code; }
  // The handler's own message, without the code (may be empty).
  const QString& detail() const { return _detail; }

 protected:
  ChannelException(QString kind, QString code, QString message);

 private:
  QString _code;
  QString _detail;
};

// No handler serves the channel: callers treat the service as unavailable and fall back.
class MissingPluginException : public ChannelException {
 public:
  MissingPluginException(const QString& channel, const QString& method);
};

// Channel name -> handler of method calls with one QVariant argument. The host
// registers its handlers at start-up; tests register fakes.
class ChannelRegistry {
 public:
  using Handler = std::function<QCoro::Task<QVariant>(const QString& method, const QVariant& argument)>;

  void setHandler(const QString& channel, Handler handler);
  void removeHandler(const QString& channel);
  bool hasHandler(const QString& channel) const { return _handlers.contains(channel); }

  // Calls the channel's handler; MissingPluginException when there is none.
  QCoro::Task<QVariant> call(const QString& channel, const QString& method, const QVariant& argument = {});

  // Event channels: what the native side sees arrives as values (and channel errors)
  // until the listener's subscription ends. A source starts delivering to one listener.
  using EventSink = std::function<void(const QVariant& event)>;
  using ErrorSink = std::function<void(const ChannelException& error)>;
  using EventSource = std::function<async::Subscription(EventSink onEvent, ErrorSink onError)>;

  void setEventSource(const QString& channel, EventSource source);
  void removeEventSource(const QString& channel);
  // Starts listening; MissingPluginException when nothing serves the channel.
  async::Subscription listen(const QString& channel, EventSink onEvent, ErrorSink onError = {});

  // The registry of the running program.
  static ChannelRegistry& instance();

 private:
  QHash<QString, Handler> _handlers;
  QHash<QString, EventSource> _eventSources;
};

}  // namespace kelto
