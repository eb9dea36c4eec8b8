#pragma once

#include "core/models/enums.h"
#include "core/models/zeit.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace kelto {

// One message of a chat. Immutable; the only update is a new status.
class Message {
 public:
  // The fields that have a default at creation.
  struct Optionen {
    bool ueberNaehe = false;
    bool schonBeimRelay = false;
    bool schonInDerNaehe = false;
    std::optional<QString> antwortAuf{};
    bool bearbeitet = false;
    bool widerrufen = false;
    std::optional<Zeit> angeheftet{};
    std::optional<Zeit> stern{};
    std::optional<Zeit> faellig{};
    std::optional<std::int64_t> frist{};
  };

  Message(QString id, QString chatId, QString senderId, QString body, MessageKind kind, bool isMine, Zeit sentAt,
          MessageStatus status);
  Message(QString id, QString chatId, QString senderId, QString body, MessageKind kind, bool isMine, Zeit sentAt,
          MessageStatus status, Optionen optionen);

  const QString& id() const { return _id; }
  const QString& chatId() const { return _chatId; }
  const QString& senderId() const { return _senderId; }
  const QString& body() const { return _body; }
  MessageKind kind() const { return _kind; }
  bool isMine() const { return _isMine; }
  Zeit sentAt() const { return _sentAt; }
  MessageStatus status() const { return _status; }
  bool ueberNaehe() const { return _optionen.ueberNaehe; }
  bool schonBeimRelay() const { return _optionen.schonBeimRelay; }
  bool schonInDerNaehe() const { return _optionen.schonInDerNaehe; }
  const std::optional<QString>& antwortAuf() const { return _optionen.antwortAuf; }
  bool bearbeitet() const { return _optionen.bearbeitet; }
  bool widerrufen() const { return _optionen.widerrufen; }
  const std::optional<Zeit>& angeheftet() const { return _optionen.angeheftet; }
  const std::optional<Zeit>& stern() const { return _optionen.stern; }
  const std::optional<Zeit>& faellig() const { return _optionen.faellig; }
  const std::optional<std::int64_t>& frist() const { return _optionen.frist; }

  // A copy with another status and every other field unchanged.
  Message copyWith(MessageStatus status) const;

 private:
  QString _id;
  QString _chatId;
  QString _senderId;
  QString _body;
  MessageKind _kind;
  bool _isMine;
  Zeit _sentAt;
  MessageStatus _status;
  Optionen _optionen;
};

// The attachment row of one message.
class AnhangEintrag {
 public:
  AnhangEintrag(QString messageId, QString chatId, QString senderId, QString name, std::int64_t groesse,
                AnhangZustand zustand, std::optional<QString> pfad, bool einmal = false);

  bool einmal() const { return _einmal; }
  const QString& messageId() const { return _messageId; }
  const QString& chatId() const { return _chatId; }
  const QString& senderId() const { return _senderId; }
  const QString& name() const { return _name; }
  std::int64_t groesse() const { return _groesse; }
  AnhangZustand zustand() const { return _zustand; }
  const std::optional<QString>& pfad() const { return _pfad; }

  // A copy with the new state; a null `pfad` keeps the old path, so a path can be
  // replaced but never cleared here.
  AnhangEintrag copyWith(const std::optional<QString>& pfad, AnhangZustand zustand) const;

 private:
  bool _einmal;
  QString _messageId;
  QString _chatId;
  QString _senderId;
  QString _name;
  std::int64_t _groesse;
  AnhangZustand _zustand;
  std::optional<QString> _pfad;
};

}  // namespace kelto
