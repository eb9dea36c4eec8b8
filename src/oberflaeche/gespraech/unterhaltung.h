#pragma once

#include "oberflaeche/gespraech/gespraech_dienste.h"

#include <QDate>
#include <QTime>

#include <functional>

class QWidget;

namespace kelto {
class Home;

// What other screens add to the conversation view: the group sheet (from the header of a
// group) and the delivery view (from the message menu's "msgInfo"). Absent parts do nothing.
struct GespraechTeile {
  std::function<void(Home&, const QString& gruppenId)> gruppenBlatt;
  std::function<void(Home&, const QString& gruppenId, const GNachricht& n)> zustellung;
};

// The conversation view (screen "chat"), its input, the bubbles, the message menu and the
// encryption sheet (overlay "#sheet"), built over the services.
void registriereGespraech(Home& home, GespraechDienste& st, GespraechTeile teile = {});

namespace gespraech {
// Replaces the input's text (no typing notice) and puts the cursor at its end.
void setzeEingabe(Home& h, const QString& s);
// Sends, edits from the input; completes when the state's operation has.
QCoro::Task<> sende(Home& h, GespraechDienste& st);
// Asks for a date and a time and schedules the input.
QCoro::Task<> planeSenden(Home& h, GespraechDienste& st);
// Inserts a line break at the cursor of the shown input (or at the end of the text).
void neueZeile(Home& h);
// The message input takes the keyboard focus (after "reply" or "edit": typing goes there).
void fokusAufEingabe(Home& h);
// Opens the message menu for a message of the open chat; returns at once.
void nachrichtMenue(Home& h, GespraechDienste& st, const QString& chatId, const GNachricht& n);
// Asks, then removes the open chat's contact and its conversation and shows the chat list.
QCoro::Task<> entferneOffenenKontakt(Home& h, GespraechDienste& st);
// Loads the safety number; a late answer for an earlier load is dropped.
QCoro::Task<> ladePruefnummer(Home& h, GespraechDienste& st, QString chatId);
}  // namespace gespraech

}  // namespace kelto
