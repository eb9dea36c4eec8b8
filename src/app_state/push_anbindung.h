#pragma once

#include "base/errors.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kelto {

// Why setting up push failed.
enum class PushHindernis { keinVerteiler, abgelehnt };

// "PushException: PushHindernis.keinVerteiler", with " (text)" when a text is given.
class PushException : public KeltoException {
 public:
  explicit PushException(PushHindernis hindernis, std::optional<QString> text = std::nullopt);
  PushHindernis hindernis() const noexcept { return _hindernis; }

 private:
  PushHindernis _hindernis;
};

// The binding to a push distributor. The desktop has no push client: starting fails with
// `keinVerteiler`, no distributor is ever listed, and the handlers are never called.
class PushAnbindung {
 public:
  // The program's own push server; endpoints elsewhere are refused.
  static constexpr auto kEigenerServer = "https://push.kelto.app/up";

  PushAnbindung(std::function<void(QString)> beiEndpunkt, std::function<void()> beiNachricht,
                std::function<void()> beiAbmeldung);

  QCoro::Task<> starte();
  QCoro::Task<> melde();
  QCoro::Task<> melde_ab();
  QCoro::Task<QStringList> verteiler();
  QCoro::Task<std::optional<QString>> aktuellerVerteiler();
  bool gestartet() const { return _gestartet; }

  // https, the own server's host, a path beginning "/up".
  static bool eigenerServer(const QString& endpunkt);

 private:
  std::function<void(QString)> _beiEndpunkt;
  std::function<void()> _beiNachricht;
  std::function<void()> _beiAbmeldung;
  bool _gestartet = false;
};

}  // namespace kelto
