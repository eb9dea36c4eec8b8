#pragma once

#include "oberflaeche/gespraech/gespraech_dienste.h"

class QWidget;

namespace kelto {
class Home;

// Slash commands and the plus menu, mentions and polls of the conversation view.
namespace gespraech {

// The command bar for the current input; nullptr when no command matches.
QWidget* befehlsLeiste(Home& h, GespraechDienste& st);
// The mention bar for the current input; nullptr when nothing matches.
QWidget* erwaehnungsLeiste(Home& h, GespraechDienste& st);
QStringList passendeErwaehnungen(const Home& h, const GespraechDienste& st);
// Runs the trimmed input as a command; false when it is to be sent as a message.
QCoro::Task<bool> fuehreBefehlAus(Home& h, GespraechDienste& st, QString getrimmt);
// Opens the chat's plus menu; returns at once.
void plusMenue(Home& h, GespraechDienste& st, const QString& chatId);

// The poll of a bubble with its counts; votes by tap.
QWidget* umfrageInhalt(Home& h, GespraechDienste& st, const QString& chatId, const GNachricht& n);
QString umfrageSignatur(const GespraechDienste& st, const QString& chatId, const GNachricht& n);
// Opens the poll dialog; completes when it has closed and a valid poll was handed over.
QCoro::Task<> legeUmfrageAn(Home& h, GespraechDienste& st, QString chatId);

}  // namespace gespraech
}  // namespace kelto
