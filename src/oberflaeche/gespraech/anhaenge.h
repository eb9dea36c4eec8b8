#pragma once

#include "oberflaeche/gespraech/gespraech_dienste.h"

#include <functional>

class QWidget;

namespace kelto {
class Home;

// Attachments in a conversation: picking and the upload card, the attachment cards of
// the bubbles with their viewer, and the voice recording controls.
namespace gespraech {

// Picks a file and sends it; as view-once only for an image.
QCoro::Task<> anhangWaehlen(Home& h, GespraechDienste& st, QString chatId, bool einmal = false);
// The card of the running upload of the open chat, or nullptr.
QWidget* schwebenderAnhang(Home& h, GespraechDienste& st);
QWidget* anhangKopf(const Home& h, const QString& name, std::int64_t groesse,
                    const std::optional<QString>& statt = std::nullopt);
QWidget* endungsKaestchen(const Home& h, const QString& name);
// The small button of attachment and payment cards; faint and inert without an action.
QWidget* anhangKnopf(const Home& h, const QString& label, std::function<void()> aktion, bool betont = false);

// What an attachment bubble shows, and the parts of the state it depends on.
QWidget* anhangInhalt(Home& h, GespraechDienste& st, const QString& chatId, const GNachricht& n);
QString anhangSignatur(const GespraechDienste& st, const QString& chatId, const GNachricht& n);
QCoro::Task<> oeffneAnhang(Home& h, GespraechDienste& st, QString chatId, GAnhang a);
QCoro::Task<> spieleSprache(Home& h, GespraechDienste& st, QString chatId, GAnhang a);
QCoro::Task<> zeigeBild(Home& h, GespraechDienste& st, QString chatId, GAnhang a);
QCoro::Task<> oeffneEinmal(Home& h, GespraechDienste& st, QString chatId, GNachricht n);

// The voice controls of the input row; nullptr where there is no recorder or while a
// message is edited.
QWidget* sprachSteuerung(Home& h, GespraechDienste& st, const QString& chatId);
QCoro::Task<> starteAufnahme(Home& h, GespraechDienste& st);
QCoro::Task<> schickeAufnahme(Home& h, GespraechDienste& st, QString chatId);
QCoro::Task<> verwirfAufnahme(Home& h, GespraechDienste& st);
// Stops the recorder and drops its file without building the view (a lock or going to the
// background builds it anyway).
void verwirfAufnahmeStill(Home& h, GespraechDienste& st);

}  // namespace gespraech
}  // namespace kelto
