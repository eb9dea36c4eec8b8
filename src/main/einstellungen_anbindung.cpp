/*
 * Hands the calls of the settings screens to AppState, converting where the two sides use
 * different types. Queries read a field or ask a method and return a copy, so a screen has to ask
 * again after a change. Most operations return AppState's own task unchanged, which means its
 * result and its exceptions reach whoever awaits it. Setting the receive interval is the
 * exception: there a push failure is caught and becomes a return value. Nothing is cached here.
 */
#include "main/einstellungen_anbindung.h"

#include "app_state/app_state.h"
#include "app_state/push_anbindung.h"

#include <QUrl>

namespace kelto {

std::int64_t EinstellungenAnbindung::jetztMikros() const { return _app.jetztMikros(); }

AppPreferences EinstellungenAnbindung::einstellungen() const { return _app.einstellungen; }
// Passes the task through without a coroutine of its own. The settings come by value and are moved
// on, so no reference to the caller's object is kept.
QCoro::Task<> EinstellungenAnbindung::setzeEinstellungen(AppPreferences neu) {
  return _app.setzeEinstellungen(std::move(neu));
}
std::int64_t EinstellungenAnbindung::sperrfrist() const { return _app.sperrfristAlsZahl(); }
QCoro::Task<> EinstellungenAnbindung::setzeSperrfrist(std::int64_t sekunden) { return _app.setzeSperrfrist(sekunden); }

// The state holds the interval as its own type and the screen works in minutes.
// setzeEmpfangsMinuten goes the other way through vonMinuten, so both directions rely on the same
// helper namespace.
int EinstellungenAnbindung::empfangsMinuten() const {
  return static_cast<int>(empfangs_takt::minuten(_app.empfangsTakt));
}

// An empty result means the interval was set. A PushException becomes a PushFehlschlag whose flag
// is true for keinVerteiler and false for every other hindrance. Other exception types pass
// through to the awaiting caller.
QCoro::Task<std::optional<PushFehlschlag>> EinstellungenAnbindung::setzeEmpfangsMinuten(int minuten) {
  try {
    // The await has to stand inside the try block: returning the task instead would leave the
    // block before a later failure arrives, and the catch would miss it.
    co_await _app.setzeEmpfangsTakt(empfangs_takt::vonMinuten(minuten));
  } catch (const PushException& e) {
    co_return PushFehlschlag{e.hindernis() == PushHindernis::keinVerteiler};
  }
  co_return std::nullopt;
}

bool EinstellungenAnbindung::empfangMoeglich() const { return _app.empfangMoeglich(); }
bool EinstellungenAnbindung::empfangEndetMitFrist() const { return _app.empfangEndetMitFrist(); }

// Rebuilds the address from scheme and host alone, so a port, path or query in the constant does
// not show up in the result.
QString EinstellungenAnbindung::pushServer() const {
  const QUrl server(QString::fromLatin1(PushAnbindung::kEigenerServer));
  return server.scheme() + QStringLiteral("://") + server.host();
}
QCoro::Task<bool> EinstellungenAnbindung::oeffneApp(QString paket) { return _app.oeffneApp(std::move(paket)); }

bool EinstellungenAnbindung::hatPanikPasswort() const { return _app.hatPanikPasswort(); }
// Tells only whether there are such factors; the list itself stays behind this interface.
bool EinstellungenAnbindung::hatSichtbareFaktoren() const { return !_app.sichtbareFaktoren().empty(); }
QCoro::Task<> EinstellungenAnbindung::setzePanikPasswort(QString text) {
  return _app.setzePanikPasswort(std::move(text));
}
QCoro::Task<> EinstellungenAnbindung::entfernePanikPasswort() { return _app.entfernePanikPasswort(); }
QCoro::Task<> EinstellungenAnbindung::allesLoeschen() { return _app.allesLoeschen(); }

Fernloeschung EinstellungenAnbindung::fernloeschung() const { return _app.fernloeschung; }
std::optional<std::int64_t> EinstellungenAnbindung::loeschungUm() const { return _app.loeschungUm; }
bool EinstellungenAnbindung::hatFernCodewort() const { return _app.hatFernCodewort; }
QCoro::Task<> EinstellungenAnbindung::setzeFernloeschung(Fernloeschung neu) {
  return _app.setzeFernloeschung(std::move(neu));
}
QCoro::Task<> EinstellungenAnbindung::brichFernloeschungAb() { return _app.brichFernloeschungAb(); }
QCoro::Task<> EinstellungenAnbindung::setzeFernCodewort(std::optional<QString> codewort) {
  return _app.setzeFernCodewort(std::move(codewort));
}

// Reduces the contacts to their addresses, in the order AppState gives them. With no active
// contacts the list is empty.
QStringList EinstellungenAnbindung::aktiveKontakte() const {
  QStringList aus;
  for (const Contact& c : _app.aktiveKontakte()) aus.append(c.address());
  return aus;
}
bool EinstellungenAnbindung::istNotizen(const QString& chatId) const { return _app.istNotizen(chatId); }
// Sends through the same AppState method as GespraechAnbindung::senden. The nullopt means the
// message answers no other one, and the final true is the flag that an ordinary conversation
// message passes as false.
QCoro::Task<> EinstellungenAnbindung::sendeGeheim(QString chatId, QString text) {
  return _app.senden(std::move(chatId), std::move(text), std::nullopt, true);
}

std::optional<QString> EinstellungenAnbindung::fehler() const { return _app.fehler; }
QCoro::Task<std::optional<QString>> EinstellungenAnbindung::sichere(bool mitDateien) {
  return _app.sichere(mitDateien);
}
QCoro::Task<std::optional<std::int64_t>> EinstellungenAnbindung::spieleSicherungEin() {
  return _app.spieleSicherungEin();
}

std::vector<Schritt> EinstellungenAnbindung::testSchritte() const { return _app.testSchritte; }
std::optional<QString> EinstellungenAnbindung::technisch() const { return _app.technisch; }
// Copying an exception_ptr shares the exception object instead of cloning it. Test it for null
// before rethrowing, since std::rethrow_exception requires a non-null pointer.
std::exception_ptr EinstellungenAnbindung::technischerFehlschlag() const { return _app.technischerFehlschlag; }

std::vector<GeraetAnzeige> EinstellungenAnbindung::eigeneGeraete() const { return _app.eigeneGeraete(); }
ListenStand EinstellungenAnbindung::geraeteStand() const { return _app.geraeteStand(); }
// Only the presence of a value is reported; what the optional contains is dropped here.
bool EinstellungenAnbindung::relayVerschweigtListe() const { return _app.relayVerschweigtListe().has_value(); }
QCoro::Task<QString> EinstellungenAnbindung::starteHinzufuegen() { return _app.starteHinzufuegen(); }
std::optional<QString> EinstellungenAnbindung::beitrittscode() const { return _app.beitrittscode(); }
std::optional<int> EinstellungenAnbindung::zuletztHinzugefuegt() const { return _app.zuletztHinzugefuegt(); }
void EinstellungenAnbindung::beendeHinzufuegen() { _app.beendeHinzufuegen(); }
QCoro::Task<> EinstellungenAnbindung::meldeGeraetAb(int geraet) { return _app.meldeGeraetAb(geraet); }
QCoro::Task<> EinstellungenAnbindung::meldeAlleAnderenAb() { return _app.meldeAlleAnderenAb(); }
QCoro::Task<> EinstellungenAnbindung::meldeDiesesGeraetAb() { return _app.meldeDiesesGeraetAb(); }
QCoro::Task<bool> EinstellungenAnbindung::trittBei(QString code) { return _app.trittBei(std::move(code)); }
void EinstellungenAnbindung::brichBeitrittAb() { _app.brichBeitrittAb(); }
QCoro::Task<> EinstellungenAnbindung::setzeZurueck() { return _app.setzeZurueck(); }

}  // namespace kelto
