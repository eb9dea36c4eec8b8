#pragma once

#include "base/errors.h"

#include <QString>

namespace kelto {

// The host could not be reached at the socket level (refused, unreachable, reset).
KELTO_FAILURE_KIND(NetzNichtErreichbar, KeltoException);

// A failure of the SOCKS5 handshake with the local proxy; its texts are fixed.
KELTO_FAILURE_KIND(SocksException, KeltoException);

// The TLS handshake failed, a rejected certificate included.
KELTO_FAILURE_KIND(TlsHandshakeException, KeltoException);

// An HTTP answer that cannot be read (malformed, cut short, too large).
KELTO_FAILURE_KIND(HttpException, KeltoException);

// A socket-level failure: the platform's text, with the address and port it concerned.
class SocketException : public KeltoException {
 public:
  SocketException(QString message, QString adresse, int port)
      : KeltoException(QStringLiteral("SocketException"), std::move(message)),
        _adresse(std::move(adresse)),
        _port(port) {}

  const QString& adresse() const noexcept { return _adresse; }
  int port() const noexcept { return _port; }

 private:
  QString _adresse;
  int _port;
};

// A failed WebSocket handshake or a peer that broke the protocol. `schlusscode` is the
// close code our side answers such a breach with.
class WsException : public KeltoException {
 public:
  explicit WsException(QString message, int schlusscode = 1002)
      : KeltoException(QStringLiteral("WsException"), std::move(message)), _schlusscode(schlusscode) {}

  int schlusscode() const noexcept { return _schlusscode; }

 private:
  int _schlusscode;
};

}  // namespace kelto
