#pragma once

#include "core/net/http_client.h"
#include "core/net/netz_fehler.h"
#include "core/net/roh_socket.h"
#include "core/net/ws_leitung.h"

#include <QHash>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace kelto {

// The local SOCKS5 proxy of Tor mode.
struct SocksZiel {
  QString host;
  int port = 9050;
};

// An HTTP answer with its body decoded as UTF-8.
struct NetzAntwort {
  int status = 0;
  QString body;
};

// Time limits of the network path; tests shorten them.
struct NetzFristen {
  std::chrono::milliseconds verbinden{10'000};  // reaching the proxy
  std::chrono::milliseconds lesen{45'000};      // each answer of the proxy
  std::chrono::milliseconds anfrage{120'000};   // a whole request, or a line's opening handshake
  std::chrono::milliseconds schliessen{5'000};  // the peer's side of a WebSocket close
};

// The process-wide network path: direct, or tunnelled through a SOCKS5 proxy with TLS on
// top. The settings are read when a client or line is made; those already made keep the
// path they were made with. TLS is always verified, against the platform's trust store
// and, for our own relay and storage server, `zusatzCa`.
class Netzweg {
 public:
  // None: direct mode. Set: Tor mode through this proxy.
  static inline std::optional<SocksZiel> socksZiel;
  // Through the tunnel: the name the certificate must carry when dialling the key host.
  static inline QHash<QString, QString> zertifikatsName;
  // An extra CA certificate trusted besides the platform's for the relay and the storage
  // server (a local relay's test CA); never for anyone else's server.
  static inline std::optional<QSslCertificate> zusatzCa;
  static inline NetzFristen fristen;

  // A new HTTP client on the path as set now; with `verbinden` each connection (TLS included)
  // must be up within that time, else it fails with TimeoutException.
  static std::unique_ptr<HttpClient> httpClient(std::optional<std::chrono::milliseconds> verbinden = std::nullopt);

  // The SOCKS5 tunnel through `ziel` to host:port, with a TLS client handshake on top when
  // `tls` is set.
  static QCoro::Task<std::unique_ptr<RohSocket>> verbinde(SocksZiel ziel, QString host, quint16 port, bool tls,
                                                          Frist frist = {});
  // A direct connection to host:port; with `tls` the certificate must name host.
  static QCoro::Task<std::unique_ptr<RohSocket>> verbindeDirekt(QString host, quint16 port, bool tls, Frist frist = {});
  // As verbindeDirekt, for a server that is not ours (the wallet's Esplora server): verified
  // against the platform's trust store alone.
  static QCoro::Task<std::unique_ptr<RohSocket>> verbindeFremd(QString host, quint16 port, bool tls, Frist frist = {});

 private:
  static QCoro::Task<std::unique_ptr<RohSocket>> direkt(QString host, quint16 port, bool tls, Frist frist,
                                                        bool mitZusatzCa);
};

// One request ("POST", else GET) with an optional JSON body; the whole answer as strict
// UTF-8. A socket-level failure becomes NetzNichtErreichbar; others pass unchanged. The
// request ends early with `aussen`, failing with TimeoutException of its text.
QCoro::Task<NetzAntwort> netzAnfrage(QString methode, QUrl adresse, std::optional<QString> body = std::nullopt,
                                     Frist aussen = {});

// Opens a WebSocket line to `adresse` (ws or wss) on the network path.
QCoro::Task<std::unique_ptr<WsLeitung>> wsOeffnen(QUrl adresse);

}  // namespace kelto
