#pragma once

#include "base/json.h"

#include <QString>
#include <QStringList>

namespace kelto {

// One distribution list. All lists are kept as one JSON array in meta "verteiler".
class Verteiler {
 public:
  Verteiler(QString id, QString name, QStringList mitglieder)
      : _id(std::move(id)), _name(std::move(name)), _mitglieder(std::move(mitglieder)) {}

  // Reads {"id", "n", "m"}; a missing or wrongly typed member throws TypeError.
  static Verteiler ausJson(const json::Json& map);
  json::Json alsJson() const;

  const QString& id() const { return _id; }
  const QString& name() const { return _name; }
  const QStringList& mitglieder() const { return _mitglieder; }

 private:
  QString _id;
  QString _name;
  QStringList _mitglieder;
};

}  // namespace kelto
