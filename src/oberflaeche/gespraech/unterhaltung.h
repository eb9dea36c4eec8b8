#pragma once

#include "oberflaeche/gespraech/gespraech_dienste.h"

#include <QDate>
#include <QTime>

#include <functional>

class QWidget;

namespace kelto {
class Home;

// The conversation view (screen "chat"), its input, the bubbles, the message menu and the
// encryption sheet (overlay "#sheet"), built over the services.
void registriereGespraech(Home& home, GespraechDienste& st);

namespace gespraech {
// Sends, edits from the input; completes when the state's operation has.
QCoro::Task<> sende(Home& h, GespraechDienste& st);
// Asks for a date and a time and schedules the input.
QCoro::Task<> planeSenden(Home& h, GespraechDienste& st);
// Inserts a line break at the cursor of the shown input (or at the end of the text).
void neueZeile(Home& h);
// Opens the message menu for a message of the open chat; returns at once.
void nachrichtMenue(Home& h, GespraechDienste& st, const QString& chatId, const GNachricht& n);
// Asks, then removes the open chat's contact and its conversation and shows the chat list.
QCoro::Task<> entferneOffenenKontakt(Home& h, GespraechDienste& st);
// Loads the safety number; a late answer for an earlier load is dropped.
QCoro::Task<> ladePruefnummer(Home& h, GespraechDienste& st, QString chatId);
}  // namespace gespraech

}  // namespace kelto
