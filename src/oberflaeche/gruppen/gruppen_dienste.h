#pragma once

#include "oberflaeche/gespraech/gespraech_dienste.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kelto {

struct GVerteiler {
  QString id;
  QString name;
  QStringList adressen;  // in their stored order
};

struct GVerteilerErgebnis {
  int gesendet = 0;
  int gescheitert = 0;
};

// What the group sheet, its dialogs, the creating dialogs, the list sheet and the delivery
// view read of the application state and all they may call.
class GruppenDienste {
 public:
  virtual ~GruppenDienste() = default;

  virtual std::optional<GGruppe> gruppeZu(const QString& id) const = 0;
  virtual std::optional<GVerteiler> verteilerZu(const QString& id) const = 0;
  // The addresses of the active contacts, in the state's order.
  virtual QStringList aktiveKontakte() const = 0;
  virtual bool istNotizen(const QString& adresse) const = 0;
  virtual QString eigeneAdresse() const = 0;
  virtual QString adresseFormatiert(const QString& adresse) const = 0;

  // The new group's id.
  virtual QCoro::Task<QString> legeGruppeAn(QString name, QStringList adressen) = 0;
  virtual QCoro::Task<> legeVerteilerAn(QString name, QStringList adressen) = 0;
  virtual QCoro::Task<> loescheVerteiler(QString id) = 0;
  virtual QCoro::Task<GVerteilerErgebnis> sendeAnVerteiler(QString id, QString text) = 0;
  virtual QCoro::Task<> fuegeZuGruppeHinzu(QString id, QStringList adressen) = 0;
  virtual QCoro::Task<> benenneGruppe(QString id, QString name) = 0;
  virtual QCoro::Task<> entferneAusGruppe(QString id, QString adresse) = 0;
  virtual QCoro::Task<> verlasseGruppe(QString id) = 0;
  // The members from whom a delivery receipt for the message was recorded.
  virtual QCoro::Task<QSet<QString>> zugestelltAn(QString gruppenId, QString nachrichtId) = 0;
};

}  // namespace kelto
