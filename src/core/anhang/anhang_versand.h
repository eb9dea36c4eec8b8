#pragma once

#include "base/crypto.h"
#include "base/errors.h"
#include "core/anhang/lager_client.h"
#include "core/anhang/rezept.h"
#include "core/anhang/stueck_krypto.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>

class QFile;

namespace kelto {

// Upload progress: plaintext bytes stored so far of the whole file.
struct VersandStand {
  std::int64_t gesendet = 0;
  std::int64_t gesamt = 0;
  bool operator==(const VersandStand&) const = default;
};

class AnhangZuGross : public KeltoException {
 public:
  AnhangZuGross(std::int64_t groesse, std::int64_t erlaubt)
      : KeltoException(QStringLiteral("AnhangZuGross"),
                       QStringLiteral("%1 Byte, erlaubt sind %2").arg(static_cast<qint64>(groesse)).arg(erlaubt)),
        _groesse(groesse),
        _erlaubt(erlaubt) {}
  std::int64_t groesse() const noexcept { return _groesse; }
  std::int64_t erlaubt() const noexcept { return _erlaubt; }

 private:
  std::int64_t _groesse;
  std::int64_t _erlaubt;
};

// The cancel test answered true.
class AnhangAbgebrochen : public KeltoException {
 public:
  AnhangAbgebrochen() : KeltoException(QStringLiteral("AnhangAbgebrochen"), QString()) {}
};

// Turns a file into sealed pieces on the storage server and returns their recipe. One
// instance serves one upload; lager and relay must outlive it.
class AnhangVersand {
 public:
  static constexpr std::int64_t kStueckGroesse = 33554432;
  static constexpr std::int64_t kMaxGroesse = 5368709120;
  // Secure random bytes; tests may pass a seeded source.
  using Zufall = std::function<QByteArray(std::size_t)>;

  AnhangVersand(LagerClient& lager, MarkenGeber& relay);

  // Sends the first `groesse` bytes of `datei` as "name". `abbrechen` is asked before every
  // piece; `fortschritt` hears of every slice handed to the server.
  QCoro::Task<Rezept> schicke(QString datei, std::function<bool()> abbrechen,
                              std::function<void(VersandStand)> fortschritt, std::int64_t groesse, QString name);

  // 52 characters of the lower-case base32 alphabet, one random byte each.
  static QString neueKennung(const Zufall& zufall);

 private:
  struct _Vorbereitet {
    QByteArray versiegelt;
    Stueck stueck;
  };

  // Reads piece i, adds it to `sha` and seals it within its own buffer.
  QCoro::Task<_Vorbereitet> _bereiteVor(QFile& datei, crypto::Sha256Hasher& sha, int i, int n, std::int64_t groesse);
  QByteArray _zufallsBytes(std::size_t anzahl) const { return _zufall(anzahl); }

  MarkenGeber& _relay;
  LagerClient& _lager;
  NativeStueckKrypto _krypto;
  Zufall _zufall;
};

}  // namespace kelto
