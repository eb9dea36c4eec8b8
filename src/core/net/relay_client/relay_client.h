#pragma once

#include "base/async/completer.h"
#include "base/async/stream.h"
#include "base/errors.h"
#include "base/json.h"
#include "core/crypto/signal_identity_bridge.h"
#include "core/net/marke.h"
#include "core/wire/geraeteliste.h"
#include "core/wire/prekey_bundle.h"
#include "signal/curve.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kelto {

// A failure reported by or about the relay; `status` is the HTTP status when an answer carried one.
class RelayException : public KeltoException {
 public:
  explicit RelayException(QString reason, std::optional<int> status = std::nullopt);

  const QString& reason() const noexcept { return _reason; }
  const std::optional<int>& status() const noexcept { return _status; }
  // True when nothing was handed to the relay.
  bool nichtsHinaus() const { return _reason == QStringLiteral("nicht verbunden"); }
  // "RelayException: <reason>", with " (HTTP <status>)" when there is a status.
  QString toString() const;

 private:
  QString _reason;
  std::optional<int> _status;
};

// The relay does not know this device (close code 4401 before the login).
class RelayUnbekannt : public RelayException {
 public:
  RelayUnbekannt() : RelayException(QStringLiteral("der Relay kennt dieses Geraet nicht")) {}
};

// This device is not on the own device list (close code 4410 before the login).
class RelayAbgemeldetFehler : public RelayException {
 public:
  RelayAbgemeldetFehler() : RelayException(QStringLiteral("dieses Geraet steht nicht in der Geraeteliste")) {}
};

// What a relay client publishes.
struct RelayEvent {
  virtual ~RelayEvent() = default;
};
struct RelayMessage : RelayEvent {
  QString from;  // empty when the frame named no sender
  QByteArray umschlag;
  std::optional<std::int64_t> q;
  std::int64_t fromDevice = 1;
};
struct RelayPreKeysLow : RelayEvent {};
struct RelayGeraetelisteNeu : RelayEvent {};
struct RelayAbgemeldet : RelayEvent {};
struct RelayBeitritt : RelayEvent {};
struct RelayNeuesteFassung : RelayEvent {
  QString fassung;
};
struct RelayProtocolError : RelayEvent {
  QString reason;
};
struct RelayDisconnected : RelayEvent {};

using RelayEreignis = std::shared_ptr<const RelayEvent>;

// The program's client of one relay for one connection attempt: its WebSocket line (login,
// frames, acknowledgements) and its JSON-over-HTTPS operations. It never reconnects. Every
// request and line goes through the process-wide network path; every time limit runs on
// async::systemClock().
class RelayClient {
 public:
  RelayClient(QUrl basis, std::optional<std::int64_t> geraetId, SignalIdentity identitaet);
  ~RelayClient();
  RelayClient(RelayClient&&) noexcept;
  RelayClient& operator=(RelayClient&&) = delete;
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  static constexpr std::chrono::seconds kAnmeldeFrist{15};
  static constexpr std::chrono::seconds kAntwortFrist{20};

  // Opens the line and logs in.
  QCoro::Task<> connect();
  async::Stream<RelayEreignis>& events();
  bool isConnected() const;
  // Whether the relay's login answer allowed ephemeral frames (sendeFluechtig).
  bool fluechtigErlaubt() const;
  QCoro::Task<> sendeAnGeraet(QString to, std::optional<std::int64_t> toDevice, QByteArray umschlag);
  QCoro::Task<> send(QString to, QByteArray umschlag);
  QCoro::Task<> sendeFluechtig(QString to, std::optional<std::int64_t> toDevice, QByteArray umschlag);
  void bestaetigeEmpfang(std::int64_t q);
  // Confirms several queue numbers in one frame each `kBestaetigungenJeRahmen` of them.
  void bestaetigeEmpfang(const std::vector<std::int64_t>& qs);
  static constexpr std::size_t kBestaetigungenJeRahmen = 1000;
  QCoro::Task<Marke> holeMarke(QString kennung, std::int64_t groesse);
  void setzePushEndpunkt(std::optional<QString> endpunkt);
  void sendeGeraeusch();
  // Runs before every frame and request leaves (the core makes its gathered writes durable
  // there); what it throws fails that frame or request.
  void setzeVorDemSenden(std::function<void()> haken);
  QCoro::Task<> close();
  // Closes the line and ends every request still waiting (RelayException "Verbindung
  // geschlossen"); later requests fail the same way.
  QCoro::Task<> dispose();

  QString address() const;
  std::optional<std::int64_t> geraetId;
  std::optional<signalproto::PrivateKey> geraeteSchluessel;
  bool geraeteAbfrageAn() const { return _geraeteAbfrageAn; }

  QCoro::Task<RelayBundleResponse> fetchBundle(QString adresse);
  // The device ids the relay lists for an address; none when it gives no device list.
  QCoro::Task<std::optional<std::vector<std::int64_t>>> geraeteliste(QString adresse);
  // Registers the own bundle; the relay's count of one-time pre-keys.
  QCoro::Task<std::int64_t> registriere(RelayPreKeyBundle bundle);
  // The signed device list of an address; none when the relay has none.
  QCoro::Task<std::optional<json::Json>> holeGeraeteliste(QString adresse);
  QCoro::Task<std::int64_t> setzeGeraeteliste(Geraeteliste liste);
  QCoro::Task<std::vector<json::Json>> holeBeitritte(QString adresse);
  QCoro::Task<> beantrageBeitritt(Beitrittsanfrage anfrage);

 private:
  using Abfrage = QMap<QString, QString>;
  QCoro::Task<json::Json> _getJson(QString pfad, std::optional<Abfrage> abfrage = std::nullopt);
  QCoro::Task<json::Json> _postJson(QString pfad, json::Json body);
  QCoro::Task<json::Json> _anfrage(QString methode, QString pfad, std::optional<json::Json> body,
                                   std::optional<Abfrage> abfrage);
  // The lower-cased host of the base address when `relay` is a list naming it.
  std::optional<QString> relayName(const json::Json& relay) const;

  struct Linie;
  QCoro::Task<> _sendeNachricht(QString to, std::optional<std::int64_t> toDevice, QByteArray umschlag, bool fluechtig);

  QUrl _basis;
  SignalIdentity _identitaet;
  bool _geraeteAbfrageAn = true;
  // The line's state; shared with the tasks and handlers that may outlive the client.
  std::shared_ptr<Linie> _linie;
};

// The base path with one trailing "/" removed.
QString pfadOhneSchraegstrich(const QUrl& basis);

// The address as it may stand in a URL path: valid and already in normal form; anything
// else fails with RelayException "ungueltige Adresse".
QString pfadAdresse(const QString& adresse);

}  // namespace kelto
