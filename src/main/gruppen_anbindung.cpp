/*
 * Copies groups and lists out of the application state into the plain types the group screens use,
 * and forwards the screens' operations to it. Lookups answer from the state at the time of the
 * call, so a result does not follow later changes. Operations whose result needs no conversion
 * return the state's own task; the two that convert are coroutines here and await the state first.
 */
#include "main/gruppen_anbindung.h"

#include "app_state/app_state.h"
#include "core/models/gruppe.h"
#include "core/models/verteiler.h"

namespace kelto {

std::optional<GGruppe> GruppenAnbindung::gruppeZu(const QString& id) const {
  const auto g = _app.gruppeZu(id);
  if (!g) return std::nullopt;
  return GGruppe{g->id(), g->name(), g->aktiv(), g->admin(), g->mitglieder()};
}

std::optional<GVerteiler> GruppenAnbindung::verteilerZu(const QString& id) const {
  for (const Verteiler& v : _app.verteiler) {
    // Ids are taken as unique: the scan stops at the first match, and an unknown id ends in the
    // empty result below.
    if (v.id() == id) return GVerteiler{v.id(), v.name(), v.mitglieder()};
  }
  return std::nullopt;
}

QStringList GruppenAnbindung::aktiveKontakte() const {
  QStringList adressen;
  for (const Contact& k : _app.aktiveKontakte()) adressen << k.address();
  return adressen;
}

bool GruppenAnbindung::istNotizen(const QString& adresse) const { return _app.istNotizen(adresse); }
QString GruppenAnbindung::eigeneAdresse() const { return _app.eigeneAdresse; }
QString GruppenAnbindung::adresseFormatiert(const QString& adresse) const {
  return app_state::adresseFormatiert(adresse);
}

QCoro::Task<QString> GruppenAnbindung::legeGruppeAn(QString name, QStringList adressen) {
  return _app.legeGruppeAn(std::move(name), std::move(adressen));
}
QCoro::Task<> GruppenAnbindung::legeVerteilerAn(QString name, QStringList adressen) {
  return _app.legeVerteilerAn(std::move(name), std::move(adressen));
}
QCoro::Task<> GruppenAnbindung::loescheVerteiler(QString id) { return _app.loescheVerteiler(std::move(id)); }

QCoro::Task<GVerteilerErgebnis> GruppenAnbindung::sendeAnVerteiler(QString id, QString text) {
  // After this await only the local `e` is used, so nothing here touches the adapter once the task
  // resumes.
  const VerteilerErgebnis e = co_await _app.sendeAnVerteiler(std::move(id), std::move(text));
  co_return GVerteilerErgebnis{e.gesendet, e.fehlgeschlagen};
}

QCoro::Task<> GruppenAnbindung::fuegeZuGruppeHinzu(QString id, QStringList adressen) {
  return _app.fuegeZuGruppeHinzu(std::move(id), std::move(adressen));
}
QCoro::Task<> GruppenAnbindung::benenneGruppe(QString id, QString name) {
  return _app.benenneGruppe(std::move(id), std::move(name));
}
QCoro::Task<> GruppenAnbindung::entferneAusGruppe(QString id, QString adresse) {
  return _app.entferneAusGruppe(std::move(id), std::move(adresse));
}
QCoro::Task<> GruppenAnbindung::verlasseGruppe(QString id) { return _app.verlasseGruppe(std::move(id)); }

QCoro::Task<QSet<QString>> GruppenAnbindung::zugestelltAn(QString gruppenId, QString nachrichtId) {
  const std::set<QString> zugestellt = co_await _app.zugestelltAn(std::move(gruppenId), std::move(nachrichtId));
  // The screens' interface wants a `QSet`, so the ordered set is copied over; its sort order is
  // lost and must not be relied on.
  co_return QSet<QString>(zugestellt.begin(), zugestellt.end());
}

}  // namespace kelto
