#pragma once

#include "base/json.h"
#include "support/skript_server.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace kelto::test {

// Reads a transaction's bytes, little-endian numbers and compact sizes; every read past the
// end throws std::out_of_range.
class TxLeser {
 public:
  explicit TxLeser(QByteArray bytes) : _bytes(std::move(bytes)) {}
  QByteArray nimm(qsizetype n);
  std::uint64_t zahl(int n);
  std::uint64_t varint();
  // A compact size and that many bytes.
  QByteArray stueck() { return nimm(static_cast<qsizetype>(varint())); }
  qsizetype pos() const { return _pos; }
  bool amEnde() const { return _pos == _bytes.size(); }
  // The byte `i` places ahead, 0xFF past the end.
  std::uint8_t spaeher(qsizetype i) const {
    return _pos + i < _bytes.size() ? static_cast<std::uint8_t>(_bytes[_pos + i]) : 0xFF;
  }

 private:
  QByteArray _bytes;
  qsizetype _pos = 0;
};

// An Esplora server on loopback over a small chain kept in memory: addresses with their
// transaction counts, unspent outputs and histories, transactions by id, fee estimates, the
// tip height, and a broadcast that decodes the transaction, checks that its inputs are
// known unspent outputs and puts it into the mempool. Faults are scripted per request.
class EsploraServer {
 public:
  // `praefix`: the bech32 prefix of the network whose addresses the server writes.
  explicit EsploraServer(QString praefix = QStringLiteral("bcrt"));

  // "http://127.0.0.1:<port>/api"
  QString basis() const;

  // Adds a transaction from outside paying `wert` to `adresse`, in block `block` (none: in
  // the mempool); its txid.
  QString zahleAn(const QString& adresse, std::int64_t wert, std::optional<std::int64_t> block = std::nullopt);
  // Adds a transaction object as the server lists it (txid, vin with prevout, vout, status).
  void kenne(json::Json tx);
  bool kennt(const QString& txid) const;
  // Moves every mempool transaction into block `block`.
  void bestaetige(std::int64_t block);

  // A broadcast that misbehaves: it is taken into the mempool (or not), and answered so.
  struct SendeStoerung {
    bool annehmen = true;
    SkriptAntwort antwort;
  };
  std::optional<SendeStoerung> sendeStoerung;
  // A request for this path (after "/api", with the query) gets this answer instead.
  std::map<QByteArray, SkriptAntwort> stoerungen;

  std::int64_t hoehe = 100;
  json::Json gebuehren = json::Json::object();
  // The paths asked for (after "/api"), in order.
  std::vector<QByteArray> pfade;
  // The bodies of every broadcast (the transaction in hex, trimmed), in order.
  std::vector<QByteArray> gesendet;
  SkriptServer& http() { return _http; }

 private:
  SkriptAntwort beantworte(const SkriptAnfrage& anfrage);
  SkriptAntwort nimmAn(const QByteArray& hex);
  std::optional<json::Json> dekodiere(const QByteArray& bytes) const;
  QString adresseVon(const QByteArray& skript) const;
  json::Json ausgangVon(const QString& spent) const;
  bool beruehrt(const json::Json& tx, const QString& adresse) const;
  bool ausgegeben(const QString& txid, std::int64_t vout) const;

  QString _praefix;
  SkriptServer _http;
  std::vector<json::Json> _txs;
  int _zaehler = 0;
};

}  // namespace kelto::test
