#pragma once

#include "base/errors.h"
#include "base/json.h"
#include "core/crypto/signal_identity_bridge.h"
#include "core/wire/geraeteliste.h"
#include "core/wire/prekey_bundle.h"
#include "signal/curve.h"

#include <QMap>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstdint>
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

// The program's client of one relay: its JSON-over-HTTPS operations. Each request goes
// through the process-wide network path.
class RelayClient {
 public:
  RelayClient(QUrl basis, std::optional<std::int64_t> geraetId, SignalIdentity identitaet);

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

  QUrl _basis;
  SignalIdentity _identitaet;
  bool _geraeteAbfrageAn = true;
};

// The base path with one trailing "/" removed.
QString pfadOhneSchraegstrich(const QUrl& basis);

// The address as it may stand in a URL path: valid and already in normal form; anything
// else fails with RelayException "ungueltige Adresse".
QString pfadAdresse(const QString& adresse);

}  // namespace kelto
