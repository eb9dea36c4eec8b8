/*
 * Connects the group and list screens to the application state through one reference; `AppState`
 * is only declared here, so its header stays out of the includes. Reads return their values
 * directly, while changes return tasks whose arguments are taken by value, since a coroutine may
 * outlive the caller's variables.
 */
#pragma once

#include "oberflaeche/gruppen/gruppen_dienste.h"

namespace kelto {

class AppState;

// The group and list screens' services over the application state.
class GruppenAnbindung final : public GruppenDienste {
 public:
  explicit GruppenAnbindung(AppState& app) : _app(app) {}

  std::optional<GGruppe> gruppeZu(const QString& id) const override;
  std::optional<GVerteiler> verteilerZu(const QString& id) const override;
  QStringList aktiveKontakte() const override;
  bool istNotizen(const QString& adresse) const override;
  QString eigeneAdresse() const override;
  QString adresseFormatiert(const QString& adresse) const override;

  QCoro::Task<QString> legeGruppeAn(QString name, QStringList adressen) override;
  QCoro::Task<> legeVerteilerAn(QString name, QStringList adressen) override;
  QCoro::Task<> loescheVerteiler(QString id) override;
  QCoro::Task<GVerteilerErgebnis> sendeAnVerteiler(QString id, QString text) override;
  QCoro::Task<> fuegeZuGruppeHinzu(QString id, QStringList adressen) override;
  QCoro::Task<> benenneGruppe(QString id, QString name) override;
  QCoro::Task<> entferneAusGruppe(QString id, QString adresse) override;
  QCoro::Task<> verlasseGruppe(QString id) override;
  QCoro::Task<QSet<QString>> zugestelltAn(QString gruppenId, QString nachrichtId) override;

 private:
  // Not owned: the state has to outlive this object and the tasks it hands out.
  AppState& _app;
};

}  // namespace kelto
