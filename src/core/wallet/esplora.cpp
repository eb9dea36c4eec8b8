#include "core/wallet/esplora.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace kelto::wallet::esplora {

bool esploraUrlTaugt(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString schema = url.scheme().toLower();
  if (schema == QLatin1String("https")) return true;
  if (schema != QLatin1String("http")) return false;
  const QString host = url.host().toLower();
  if (host == QLatin1String("localhost") || host == QLatin1String("::1") || host.endsWith(QLatin1String(".onion"))) {
    return true;
  }
  // The private ranges count only for an IPv4 literal: "10.example.com" is a public name.
  QHostAddress adresse;
  if (!adresse.setAddress(host) || adresse.protocol() != QAbstractSocket::IPv4Protocol) return false;
  static const QRegularExpression kPrivat(
      QStringLiteral("^(127\\.|10\\.|192\\.168\\.|172\\.(1[6-9]|2[0-9]|3[01])\\.)"));
  return kPrivat.match(adresse.toString()).hasMatch();
}

}  // namespace kelto::wallet::esplora
