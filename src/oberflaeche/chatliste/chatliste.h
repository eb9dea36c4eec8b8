#pragma once

#include "oberflaeche/chatliste/chatliste_dienste.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <optional>

namespace kelto {

class Home;

// What other screens contribute to the chat list: the sheet a list row opens, the
// creation dialogs of groups and lists, the remote-wipe banner and the device join card.
// Absent parts do nothing or show nothing.
struct ChatlisteTeile {
  std::function<void(Home&, const QString& verteilerId)> verteilerBlatt;
  std::function<void(Home&)> legeGruppeAn;
  std::function<void(Home&)> legeVerteilerAn;
  std::function<QWidget*(Home&)> fernBanner;
  std::function<QWidget*(Home&)> beitrittsKarte;
};

// The chat list ("chats"), its rows, menu, search and cards, and the add-contact screen
// ("add"). One per home view, owned by it; it keeps the add screen's last outcome.
class Chatliste : public QObject {
  Q_OBJECT
 public:
  Chatliste(Home& home, ChatlisteDienste& st, ChatlisteTeile teile = {});

  ChatlisteDienste& st() const { return _st; }
  Home& home() const { return _home; }
  const ChatlisteTeile& teile() const { return _teile; }

  QWidget* chatsScreen();
  QWidget* addScreen();

  // Switches to the chat first, then loads it.
  QCoro::Task<> oeffneChat(QString chatId);
  // The same for a search hit or a starred message: the chat shows that message.
  QCoro::Task<> oeffneChatBei(QString chatId, QString messageId);
  // The pin/archive/mute sheet for a contact or group; nothing for an unknown id.
  void unterhaltungMenue(const QString& chatId);
  QCoro::Task<> acceptReq(QString adresse);
  QCoro::Task<> sendReq();
  void zumHinzufuegen();
  // "Enter the words again": asks first when anything would be lost.
  QCoro::Task<> woerterNeu();

  // Once the other side accepts the request that the add screen shows as pending, its chat
  // opens there (the card promises it); does nothing otherwise.
  QCoro::Task<> oeffneWennAngenommen();
  bool angenommen() const;

  std::optional<ListenHinzugefuegt> hinzugefuegt;
  // The chat of the request shown as pending.
  std::optional<QString> angefragt;

 private:
  // The permission question, the chat loads, the add screen gives way to it.
  QCoro::Task<> oeffneNeuenChat(QString chatId);

  Home& _home;
  ChatlisteDienste& _st;
  ChatlisteTeile _teile;
  // The incoming contact requests known so far; one that comes in later is read out.
  std::optional<QSet<QString>> _anfragen;
  void sageNeueAnfragen();
};

// Registers the two screens and the add screen's main action with the home view.
Chatliste& registriereChatliste(Home& home, ChatlisteDienste& st, ChatlisteTeile teile = {});

// A confirmation: a dialog on the route stack whose buttons answer false and true.
QCoro::Task<bool> frageBestaetigung(Home& home, QString text, QString ja, QString objektName);

}  // namespace kelto
