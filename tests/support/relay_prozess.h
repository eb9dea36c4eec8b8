#pragma once

#include "base/json.h"
#include "support/test_ca.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSslConfiguration>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>

namespace kelto::test {

// kelto-relay as its own process on a free loopback port, with a certificate from a test CA
// for "localhost", "relay.localhost", "dateien.localhost" and 127.0.0.1, a data folder of its
// own and a control port. Every call waits for events with a one-minute hang guard.
class RelayProzess {
 public:
  RelayProzess();
  ~RelayProzess();
  RelayProzess(const RelayProzess&) = delete;
  RelayProzess& operator=(const RelayProzess&) = delete;

  // The program the build made for this test binary.
  static QString programm();

  // The options every start uses: listener, certificate, data folder, name, control port.
  QStringList grundArgumente(quint16 port) const;
  // Starts (port 0: a free one) with `mehr` options added and waits for the ready line; false
  // when the program ended or stayed silent first, with its error output in `log`.
  bool starte(quint16 port = 0, const QStringList& mehr = {});
  // SIGTERM, then waits for the end.
  void stoppe();
  // SIGKILL, then waits for the end.
  void toete();
  // Stops (`hart`: kills) and starts again on the same port, data folder and options.
  bool neustart(bool hart);
  QProcess& prozess() { return *_p; }

  // A request to the relay listener: the JSON answer (null when none), the status in `status`.
  json::Json http(const char* methode, const QString& pfad, const std::optional<json::Json>& body = std::nullopt,
                  int* status = nullptr);
  // A request to the control port.
  json::Json steuere(const char* methode, const QString& pfad, const std::optional<json::Json>& body = std::nullopt,
                     int* status = nullptr);
  // Adds a fault rule; its id, or -1 when the server refused it.
  std::int64_t stoerung(const json::Json& regel);
  // The WebSocket address of the relay for an address and, when given, a device.
  QUrl ws(const QString& adresse, std::optional<std::int64_t> geraet) const;

  const QSslCertificate& ca() const { return _ca.zertifikat(); }

  // Set before starte(): plain HTTP and WebSocket instead of TLS (benchmarks that measure the
  // server or the transfer, not the handshake).
  bool ohneTls = false;
  // Set before starte(): the open-file limit of the process, soft, and hard (the soft one when not
  // given).
  std::optional<int> dateiGrenze;
  std::optional<int> dateiGrenzeHart;
  // Set before starte(): another build of kelto-relay to run instead of programm().
  QString anderesProgramm;
  // Trusts the test CA on top of the system's.
  QSslConfiguration tls;
  // The parsed ready line and the addresses it announced.
  json::Json bereit;
  QUrl relay;
  QUrl lager;
  QUrl steuerung;
  // The error output of a start that failed.
  QByteArray log;

 private:
  json::Json anfrage(const QUrl& basis, const char* methode, const QString& pfad, const std::optional<json::Json>& body,
                     int* status);

  TestCa _ca;
  QTemporaryDir _ordner;
  std::unique_ptr<QProcess> _p;
  QNetworkAccessManager _netz;
  quint16 _port = 0;
  QStringList _mehr;
};

}  // namespace kelto::test
