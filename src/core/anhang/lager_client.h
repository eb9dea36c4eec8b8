#pragma once

#include "base/errors.h"
#include "core/net/http_client.h"
#include "core/net/marke.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kelto {

// Hands out storage permissions; RelayMarken (relay_marken.h) asks the relay client for them.
class MarkenGeber {
 public:
  virtual ~MarkenGeber() = default;
  virtual QCoro::Task<Marke> holeMarke(QString kennung, std::int64_t groesse) = 0;
};

// A storage operation failed. The text form carries the HTTP status when there is one;
// meldung() is the message without it.
class LagerException : public KeltoException {
 public:
  explicit LagerException(QString meldung, std::optional<int> status = std::nullopt)
      : LagerException(QStringLiteral("LagerException"), std::move(meldung), status) {}

  const QString& meldung() const noexcept { return _meldung; }
  std::optional<int> status() const noexcept { return _status; }

 protected:
  LagerException(QString art, QString meldung, std::optional<int> status)
      : KeltoException(std::move(art), status ? meldung + QStringLiteral(" (HTTP %1)").arg(*status) : meldung),
        _meldung(std::move(meldung)),
        _status(status) {}

 private:
  QString _meldung;
  std::optional<int> _status;
};

// The piece does not exist (any more): never stored, expired or deleted.
class LagerLeer : public LagerException {
 public:
  LagerLeer() : LagerException(QStringLiteral("LagerException"), QStringLiteral("gibt es nicht (mehr)"), 404) {}
};

// The server has no room.
class LagerVoll : public LagerException {
 public:
  LagerVoll() : LagerException(QStringLiteral("LagerException"), QStringLiteral("kein Platz mehr"), 507) {}
};

// The client of the storage server: one HTTP request per operation, each step under its
// own time limit. Failures of the HTTP client itself (refused or broken connections) are
// passed on as they are.
class LagerClient {
 public:
  // Bytes handed over or received so far.
  using Fortschritt = std::function<void(std::int64_t)>;
  static constexpr qsizetype kScheibe = 262144;
  static constexpr std::chrono::milliseconds kWegwerfZeit{15'000};
  // The connect time-out of the HTTP client a storage client runs over.
  static constexpr std::chrono::milliseconds kVerbindenZeit{20'000};

  LagerClient(QUrl basis, std::unique_ptr<HttpClient> client,
              std::chrono::milliseconds zeit = std::chrono::milliseconds(60'000));
  ~LagerClient();
  LagerClient(const LagerClient&) = delete;
  LagerClient& operator=(const LagerClient&) = delete;

  // Stores a sealed piece under its permission.
  QCoro::Task<> lege(Marke marke, QByteArray daten, Fortschritt fortschritt = {});
  // Fetches exactly `erwartet` bytes of a piece.
  QCoro::Task<QByteArray> hole(QString kennung, std::int64_t erwartet, Fortschritt fortschritt = {});
  // Asks the server to delete a piece; never fails.
  QCoro::Task<> wirfWeg(QString kennung);
  // Closes the HTTP client and aborts every request under way.
  void schliesse();

  QUrl _pfad(const QString& abschnitt, const QString& kennung) const;

 private:
  QCoro::Task<std::shared_ptr<HttpStrom>> _oeffne(HttpAnfrage anfrage, std::optional<qint64> laenge);
  static Frist _frist(std::chrono::milliseconds dauer, const char* text);

  QUrl _basis;
  std::chrono::milliseconds _zeit;
  std::unique_ptr<HttpClient> _client;
  std::vector<std::weak_ptr<HttpStrom>> _laufend;
};

}  // namespace kelto
