/*
 * Stands in for a push client on a platform that has none. Starting and registering end in a
 * PushException with keinVerteiler, the queries answer with nothing, and signing off succeeds
 * without doing anything. Only eigenerServer does real work, and it needs no instance.
 */
#include "app_state/push_anbindung.h"

#include <QUrl>

namespace kelto {

namespace {

QString meldung(PushHindernis hindernis, const std::optional<QString>& zusatz) {
  QString t =
      QStringLiteral("PushHindernis.") +
      (hindernis == PushHindernis::keinVerteiler ? QStringLiteral("keinVerteiler") : QStringLiteral("abgelehnt"));
  if (zusatz) t += QStringLiteral(" (") + *zusatz + QLatin1Char(')');
  return t;
}

}  // namespace

PushException::PushException(PushHindernis hindernis, std::optional<QString> zusatz)
    : KeltoException(QStringLiteral("PushException"), meldung(hindernis, zusatz)), _hindernis(hindernis) {}

PushAnbindung::PushAnbindung(std::function<void(QString)> beiEndpunkt, std::function<void()> beiNachricht,
                             std::function<void()> beiAbmeldung)
    : _beiEndpunkt(std::move(beiEndpunkt)),
      _beiNachricht(std::move(beiNachricht)),
      _beiAbmeldung(std::move(beiAbmeldung)) {}

QCoro::Task<> PushAnbindung::starte() {
  // No push client exists on this platform to initialise.
  throw PushException(PushHindernis::keinVerteiler);
  // Never reached, but it makes this function a coroutine: the exception is kept in the task and
  // surfaces at co_await, not at the call.
  co_return;
}

QCoro::Task<> PushAnbindung::melde() {
  co_await starte();
  throw PushException(PushHindernis::keinVerteiler);
}

QCoro::Task<> PushAnbindung::melde_ab() { co_return; }

QCoro::Task<QStringList> PushAnbindung::verteiler() { co_return QStringList(); }

QCoro::Task<std::optional<QString>> PushAnbindung::aktuellerVerteiler() { co_return std::nullopt; }

// Compares parsed parts, so the own host's name inside a path, a query or a longer host name does
// not match. Strict parsing rejects malformed text instead of repairing it.
bool PushAnbindung::eigenerServer(const QString& endpunkt) {
  const QUrl eigen(QString::fromLatin1(kEigenerServer), QUrl::StrictMode);
  const QUrl url(endpunkt, QUrl::StrictMode);
  if (!eigen.isValid() || !url.isValid()) return false;
  return url.scheme() == QStringLiteral("https") && url.host() == eigen.host() &&
         url.path().startsWith(QStringLiteral("/up"));
}

}  // namespace kelto
