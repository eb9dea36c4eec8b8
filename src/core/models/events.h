#pragma once

#include "core/models/enums.h"

#include <QString>

#include <cstdint>

namespace kelto {

// A message's state changed.
class MessageStatusUpdate {
 public:
  MessageStatusUpdate(QString messageId, QString chatId, MessageStatus status)
      : _messageId(std::move(messageId)), _chatId(std::move(chatId)), _status(status) {}
  const QString& messageId() const { return _messageId; }
  const QString& chatId() const { return _chatId; }
  MessageStatus status() const { return _status; }

 private:
  QString _messageId;
  QString _chatId;
  MessageStatus _status;
};

// The contact list changed; listeners reload it.
class ContactEvent {};

// Typing notice of a peer: `chatId` is the typing peer's address.
class TippMeldung {
 public:
  TippMeldung(QString chatId, bool tippt) : _chatId(std::move(chatId)), _tippt(tippt) {}
  const QString& chatId() const { return _chatId; }
  bool tippt() const { return _tippt; }

 private:
  QString _chatId;
  bool _tippt;
};

// Progress of an attachment upload or download, in bytes.
class AnhangFortschritt {
 public:
  AnhangFortschritt(QString messageId, QString chatId, std::int64_t fertig, std::int64_t gesamt)
      : _messageId(std::move(messageId)), _chatId(std::move(chatId)), _fertig(fertig), _gesamt(gesamt) {}
  const QString& messageId() const { return _messageId; }
  const QString& chatId() const { return _chatId; }
  std::int64_t fertig() const { return _fertig; }
  std::int64_t gesamt() const { return _gesamt; }

 private:
  QString _messageId;
  QString _chatId;
  std::int64_t _fertig;
  std::int64_t _gesamt;
};

}  // namespace kelto
