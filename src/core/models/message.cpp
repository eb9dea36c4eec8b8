/*
 * Builds the message and attachment records and derives changed copies of them. Neither class has
 * a setter, so an update goes through `copyWith`, which hands the fields one by one to the full
 * constructor; a field added to either class must be passed on there too.
 */
#include "core/models/message.h"

namespace kelto {

// The delegated call supplies default options, so their flags start false and their optional
// fields null.
Message::Message(QString id, QString chatId, QString senderId, QString body, MessageKind kind, bool isMine, Zeit sentAt,
                 MessageStatus status)
    : Message(std::move(id), std::move(chatId), std::move(senderId), std::move(body), kind, isMine, sentAt, status,
              Optionen{}) {}

Message::Message(QString id, QString chatId, QString senderId, QString body, MessageKind kind, bool isMine, Zeit sentAt,
                 MessageStatus status, Optionen optionen)
    : _id(std::move(id)),
      _chatId(std::move(chatId)),
      _senderId(std::move(senderId)),
      _body(std::move(body)),
      _kind(kind),
      _isMine(isMine),
      _sentAt(sentAt),
      _status(status),
      _optionen(std::move(optionen)) {}

Message Message::copyWith(MessageStatus status) const {
  return Message(_id, _chatId, _senderId, _body, _kind, _isMine, _sentAt, status, _optionen);
}

AnhangEintrag::AnhangEintrag(QString messageId, QString chatId, QString senderId, QString name, std::int64_t groesse,
                             AnhangZustand zustand, std::optional<QString> pfad, bool einmal)
    : _einmal(einmal),
      _messageId(std::move(messageId)),
      _chatId(std::move(chatId)),
      _senderId(std::move(senderId)),
      _name(std::move(name)),
      _groesse(groesse),
      _zustand(zustand),
      _pfad(std::move(pfad)) {}

AnhangEintrag AnhangEintrag::copyWith(const std::optional<QString>& pfad, AnhangZustand zustand) const {
  // The constructor's last parameter defaults to false, so a copy that left out `_einmal` would
  // still compile and lose the flag.
  return AnhangEintrag(_messageId, _chatId, _senderId, _name, _groesse, zustand, pfad ? pfad : _pfad, _einmal);
}

}  // namespace kelto
