#pragma once

#include "base/errors.h"
#include "base/secret.h"
#include "core/anhang/lager_client.h"
#include "core/anhang/rezept.h"
#include "core/anhang/stueck_krypto.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace kelto {

// Download progress: plaintext bytes received so far of the recipe's total.
struct EmpfangsStand {
  std::int64_t empfangen = 0;
  std::int64_t gesamt = 0;
  bool operator==(const EmpfangsStand&) const = default;
};

// The download failed or its result is damaged.
KELTO_FAILURE_KIND(AnhangKaputt, KeltoException);

// Fetches the pieces of a recipe, opens them and streams the plaintext into a new file at
// rest, which gets its final name only when the whole plaintext matches the checksum.
// One instance serves one download; lager must outlive it.
class AnhangEmpfang {
 public:
  // A piece never holds more plaintext than this; a recipe that says otherwise is refused
  // before anything is fetched.
  static constexpr std::int64_t kMaxStueck = 33554432;
  static constexpr int kVersuche = 4;

  AnhangEmpfang(LagerClient& lager, std::unique_ptr<StueckKrypto> krypto);

  // Writes the attachment at rest to `ziel`, which must not exist, and returns it.
  QCoro::Task<QString> hole(Rezept rezept, QString ziel, std::function<void(EmpfangsStand)> fortschritt,
                            SecretBytes hauptSchluessel);

  // The file-name rule for every attachment file: A-Z, a-z, 0-9, ".", "_" and "-" stay,
  // every other UTF-16 unit becomes "_", leading dots go, at most 120 units, "anhang" when
  // nothing is left.
  static QString sichererName(const QString& name);

 private:
  QCoro::Task<QByteArray> _holeMitFortsetzen(Stueck stueck, int i, LagerClient::Fortschritt fortschritt);

  LagerClient& _lager;
  std::unique_ptr<StueckKrypto> _krypto;
};

}  // namespace kelto
