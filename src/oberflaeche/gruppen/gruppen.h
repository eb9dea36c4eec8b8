#pragma once

#include "oberflaeche/gruppen/gruppen_dienste.h"

#include <functional>

namespace kelto {
class Home;
struct ChatlisteTeile;
struct GespraechTeile;

// The group sheet and its dialogs, the dialogs that create groups and lists, the list
// sheet and the delivery view.
namespace gruppen {

inline constexpr int kHoechstMitglieder = 20;

// Whether the dialogs accept a name and a number of ticked contacts.
bool gruppeGueltig(const QString& name, int gewaehlt);
bool verteilerGueltig(const QString& name, int gewaehlt);
// The own identity runs the group while it is a member.
bool istAdmin(const GGruppe& g, const QString& eigene);
// Active contacts without the notes chat and without `ohne`, in their order.
QStringList kandidaten(const GruppenDienste& st, const QStringList& ohne = {});
// The outcome notice of a list send.
QString verteilerHinweis(const GVerteilerErgebnis& e, const std::function<QString(const QString&)>& t);

void gruppenBlatt(Home& h, GruppenDienste& st, const QString& id);
QCoro::Task<> fuegeMitgliederHinzuDialog(Home& h, GruppenDienste& st, QString id);
QCoro::Task<> benenneGruppeDialog(Home& h, GruppenDienste& st, QString id);
QCoro::Task<> verlasseGruppeNachRueckfrage(Home& h, GruppenDienste& st, QString id);
// `oeffne` opens the new group's conversation.
QCoro::Task<> legeGruppeAnDialog(Home& h, GruppenDienste& st, std::function<void(QString)> oeffne);
QCoro::Task<> legeVerteilerAnDialog(Home& h, GruppenDienste& st);
void verteilerBlatt(Home& h, GruppenDienste& st, const QString& id);
QCoro::Task<> zeigeZustellung(Home& h, GruppenDienste& st, QString gruppenId, QString nachrichtId);

// The parts these screens add to the chat list and to the conversation view.
void fuelleTeile(GruppenDienste& st, ChatlisteTeile& liste, GespraechTeile& gespraech);

}  // namespace gruppen
}  // namespace kelto
