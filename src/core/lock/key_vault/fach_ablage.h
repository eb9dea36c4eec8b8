#pragma once

#include "base/errors.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

namespace kelto {

// Reading or writing the vault file failed at the file system.
KELTO_FAILURE_KIND(FachDateiException, KeltoException);

// Where the vault file lives.
class FachAblage {
 public:
  virtual ~FachAblage() = default;
  // The whole file (UTF-8); FachDateiException when it cannot be read.
  virtual QByteArray lies() = 0;
  virtual bool existiert() = 0;
  // Deletes the file when it exists.
  virtual void loesche() = 0;
  // Replaces the file as a whole: readers see the old or the new text, never a part.
  virtual QCoro::Task<> schreibe(QByteArray text) = 0;
};

// The vault file at one path. A write goes to path + ".neu", is flushed, renamed onto the
// path, and the folder is synced so that the rename survives a crash.
class DateiFachAblage final : public FachAblage {
 public:
  explicit DateiFachAblage(QString pfad) : _pfad(std::move(pfad)) {}
  const QString& pfad() const { return _pfad; }

  QByteArray lies() override;
  bool existiert() override;
  void loesche() override;
  QCoro::Task<> schreibe(QByteArray text) override;

 private:
  QString _pfad;
};

}  // namespace kelto
