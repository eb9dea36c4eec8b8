/*
 * Answers a small part of the Esplora HTTP API for tests, out of a list of JSON transactions held
 * in memory. `beantworte` receives each request, notes the path, lets a reply set up in
 * `stoerungen` go first and then routes by method and path. Transactions reach `_txs` through
 * `zahleAn`, `kenne` or a posted raw transaction, which `nimmAn` decodes and checks. Address
 * counts, unspent outputs and history are worked out from `_txs` on each request, so there is no
 * second state to keep in step. A posted transaction is accepted only if the outputs it spends
 * were added before.
 */
#include "support/esplora_server.h"

#include "core/wallet/adresse.h"
#include "core/wallet/schluessel.h"

#include <algorithm>
#include <stdexcept>

namespace kelto::test {

namespace {

using json::Json;

std::string std_(const QString& text) { return text.toStdString(); }

// Reads of the kept transactions that hold for the odd shapes tests add on purpose.
Json feld(const Json& wert, const char* name) {
  // Gives JSON null when `wert` is no object or lacks the field, so calls can be nested without a
  // check at each level.
  return wert.is_object() && wert.contains(name) ? wert.at(name) : Json();
}
// Anything but an array becomes an empty one, and the loops over inputs and outputs then simply do
// nothing.
Json liste(const Json& tx, const char* name) {
  const Json l = feld(tx, name);
  return l.is_array() ? l : Json::array();
}
// A transaction without a status counts as unconfirmed, because null does not equal true.
bool imBlock(const Json& tx) { return feld(feld(tx, "status"), "confirmed") == true; }
std::string text(const Json& wert, const char* name) {
  const Json t = feld(wert, name);
  return t.is_string() ? t.get<std::string>() : std::string();
}

// Takes the bytes by value since it turns them round in place. Transaction ids are shown in the
// reverse of their byte order in the raw data: 01 02 03 becomes "030201".
QString hexUmgekehrt(QByteArray bytes) {
  std::reverse(bytes.begin(), bytes.end());
  return QString::fromLatin1(bytes.toHex());
}

}  // namespace

// Checks the length before moving `_pos`. The exception is how truncated input gets out of the
// nested reads; `dekodiere` turns it into an empty result.
QByteArray TxLeser::nimm(qsizetype n) {
  if (n < 0 || _pos + n > _bytes.size()) throw std::out_of_range("zu kurz");
  const QByteArray teil = _bytes.mid(_pos, n);
  _pos += n;
  return teil;
}

// Reads `n` bytes as a little-endian number, starting from the last one: 2C 01 gives 0x01, then
// 0x012C = 300. The cast keeps bytes from 0x80 up from being sign-extended. `n` may be 8 at most
// to fit the result.
std::uint64_t TxLeser::zahl(int n) {
  const QByteArray b = nimm(n);
  std::uint64_t wert = 0;
  for (int i = n - 1; i >= 0; --i) wert = (wert << 8) | static_cast<std::uint8_t>(b[i]);
  return wert;
}

// Values below 0xFD stand for themselves; the three others announce a number of 2, 4 or 8 bytes.
// FD E8 03 gives 0x03E8 = 1000.
std::uint64_t TxLeser::varint() {
  const auto erstes = zahl(1);
  if (erstes == 0xFD) return zahl(2);
  if (erstes == 0xFE) return zahl(4);
  if (erstes == 0xFF) return zahl(8);
  return erstes;
}

// The callback holds `this`, so the object must stay at its address while `_http` can still call
// it.
EsploraServer::EsploraServer(QString praefix) : _praefix(std::move(praefix)) {
  _http.beantworter = [this](const SkriptAnfrage& anfrage) { return beantworte(anfrage); };
}

QString EsploraServer::basis() const { return _http.basis(QStringLiteral("/api")).toString(); }

// Invents a payment to `adresse` from outside, with the amount in output 0; without `block` it
// stays unconfirmed. The running counter goes into the hash, so two equal payments still get
// different ids.
QString EsploraServer::zahleAn(const QString& adresse, std::int64_t wert, std::optional<std::int64_t> block) {
  const QString txid = QString::fromLatin1(
      wallet::schluessel::sha256(QByteArray("fremde Zahlung ") + QByteArray::number(++_zaehler)).toHex());
  Json status = {{"confirmed", block.has_value()}};
  if (block) {
    status["block_height"] = *block;
    // Ten minutes per block from a fixed start: block 100 gets 1'700'060'000. `bestaetige` uses
    // the same formula.
    status["block_time"] = 1'700'000'000 + *block * 600;
  }
  // The input points to a made-up transaction and has an empty `prevout`, so the payment touches
  // no address but the recipient's.
  kenne({{"txid", std_(txid)},
         {"vin", Json::array({{{"txid", std::string(64, 'e')}, {"vout", 0}, {"prevout", Json::object()}}})},
         {"vout", Json::array({{{"scriptpubkey_address", std_(adresse)}, {"value", wert}}})},
         {"status", status}});
  return txid;
}

// Appends without checking anything, so tests can add odd shapes. The order of arrival matters, as
// the history is read from the back.
void EsploraServer::kenne(Json tx) { _txs.push_back(std::move(tx)); }

bool EsploraServer::kennt(const QString& txid) const {
  return std::any_of(_txs.begin(), _txs.end(), [&](const Json& tx) { return text(tx, "txid") == std_(txid); });
}

// Puts every transaction still unconfirmed into the same block; confirmed ones keep theirs.
// `hoehe` is not changed.
void EsploraServer::bestaetige(std::int64_t block) {
  for (Json& tx : _txs) {
    if (imBlock(tx)) continue;
    tx["status"] = {{"confirmed", true}, {"block_height", block}, {"block_time", 1'700'000'000 + block * 600}};
  }
}

// True if the transaction pays the address or spends from it. Spending is seen only through the
// `prevout` stored with the input.
bool EsploraServer::beruehrt(const Json& tx, const QString& adresse) const {
  const std::string a = std_(adresse);
  for (const Json& aus : liste(tx, "vout")) {
    if (text(aus, "scriptpubkey_address") == a) return true;
  }
  for (const Json& ein : liste(tx, "vin")) {
    if (text(feld(ein, "prevout"), "scriptpubkey_address") == a) return true;
  }
  return false;
}

// Unconfirmed spends count as well, so an output is gone as soon as its spender is in the list.
bool EsploraServer::ausgegeben(const QString& txid, std::int64_t vout) const {
  for (const Json& tx : _txs) {
    for (const Json& ein : liste(tx, "vin")) {
      if (feld(ein, "txid") == std_(txid) && feld(ein, "vout") == vout) return true;
    }
  }
  return false;
}

// Takes "txid:index" and returns the output, or JSON null if the transaction is unknown or has no
// such index. `nimmAn` relies on that null to spot a missing input.
Json EsploraServer::ausgangVon(const QString& spent) const {
  const QString txid = spent.section(QLatin1Char(':'), 0, 0);
  const int vout = spent.section(QLatin1Char(':'), 1).toInt();
  for (const Json& tx : _txs) {
    if (text(tx, "txid") == std_(txid) && vout < static_cast<int>(liste(tx, "vout").size())) {
      return liste(tx, "vout")[static_cast<std::size_t>(vout)];
    }
  }
  return nullptr;
}

QString EsploraServer::adresseVon(const QByteArray& skript) const {
  // Native segregated-witness version 0: OP_0 and a push of 20 or 32 bytes.
  if (skript.size() < 2 || skript[0] != 0 || skript[1] != skript.size() - 2) return {};
  // The witness version goes in front as a word of its own and is not part of the regrouping.
  std::vector<int> worte{0};
  int akku = 0;
  int bits = 0;
  for (char c : skript.mid(2)) {
    // Regroups bytes into 5-bit words. The first byte gives one word and leaves 3 bits, which lead
    // the next word. 20 bytes are 160 bits, exactly 32 words.
    akku = (akku << 8) | static_cast<std::uint8_t>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      worte.push_back((akku >> bits) & 31);
    }
  }
  // Fills the last word with zero bits on the right. 32 bytes are 256 bits: 51 words and 1 bit
  // over, which is shifted up by 4.
  if (bits > 0) worte.push_back((akku << (5 - bits)) & 31);
  return wallet::adresse::bech32Kodieren(_praefix, worte);
}

std::optional<Json> EsploraServer::dekodiere(const QByteArray& bytes) const {
  try {
    TxLeser l(bytes);
    l.nimm(4);
    // A zero where the input count would stand, followed by 1, marks the form with witness data.
    // The two bytes are skipped so that the count is read from the right place.
    const bool zeugen = l.spaeher(0) == 0 && l.spaeher(1) == 1;
    if (zeugen) l.nimm(2);
    const qsizetype anfang = l.pos();
    Json vin = Json::array();
    const auto eingaenge = l.varint();
    for (std::uint64_t i = 0; i < eingaenge; ++i) {
      const QString txid = hexUmgekehrt(l.nimm(32));
      const auto vout = static_cast<std::int64_t>(l.zahl(4));
      l.stueck();
      l.nimm(4);
      // `prevout` is looked up now, among the transactions known at this moment, and is null if
      // the output is not there.
      vin.push_back({{"txid", std_(txid)},
                     {"vout", vout},
                     {"prevout", ausgangVon(txid + QLatin1Char(':') + QString::number(vout))}});
    }
    Json vout = Json::array();
    const auto ausgaenge = l.varint();
    for (std::uint64_t i = 0; i < ausgaenge; ++i) {
      const auto wert = static_cast<std::int64_t>(l.zahl(8));
      const QByteArray skript = l.stueck();
      Json aus = {{"scriptpubkey", skript.toHex().toStdString()}, {"value", wert}};
      // Outputs with other scripts get no address field and so never match an address query.
      if (const QString a = adresseVon(skript); !a.isEmpty()) aus["scriptpubkey_address"] = std_(a);
      vout.push_back(aus);
    }
    const qsizetype ende = l.pos();
    if (zeugen) {
      // There is one witness stack per input, without a count of its own. The contents are
      // dropped, but they must be read to reach the lock time.
      for (std::uint64_t i = 0; i < eingaenge; ++i) {
        const auto teile = l.varint();
        for (std::uint64_t j = 0; j < teile; ++j) l.stueck();
      }
    }
    l.nimm(4);
    // Bytes left over make the input invalid, just like missing ones.
    if (!l.amEnde() || eingaenge == 0) return std::nullopt;
    // The id is hashed over the form without marker, flag and witness: version, the part from
    // `anfang` to `ende`, lock time. Without witness data this equals the input.
    const QByteArray basisForm = bytes.left(4) + bytes.mid(anfang, ende - anfang) + bytes.right(4);
    return Json{{"txid", std_(hexUmgekehrt(wallet::schluessel::sha256d(basisForm)))},
                {"vin", vin},
                {"vout", vout},
                {"status", {{"confirmed", false}}}};
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

SkriptAntwort EsploraServer::nimmAn(const QByteArray& hex) {
  // Noted before decoding, so refused submissions appear in `gesendet` too.
  gesendet.push_back(hex.trimmed());
  const std::optional<Json> tx = dekodiere(QByteArray::fromHex(hex.trimmed()));
  if (!tx) return {400, R"(sendrawtransaction RPC error: {"code":-22,"message":"TX decode failed"})"};
  for (const Json& ein : (*tx)["vin"]) {
    const QString txid = QString::fromStdString(ein["txid"].get<std::string>());
    // Refuses unknown and already spent outputs alike. Posting the same transaction twice fails
    // here, because the first copy has spent the inputs.
    if (ein["prevout"].is_null() || ausgegeben(txid, ein["vout"].get<std::int64_t>())) {
      return {400, R"(sendrawtransaction RPC error: {"code":-25,"message":"bad-txns-inputs-missingorspent"})"};
    }
  }
  const QByteArray txid = QByteArray::fromStdString((*tx)["txid"].get<std::string>());
  if (sendeStoerung) {
    // Only transactions that passed the checks get this far. `annehmen` decides whether the
    // transaction is kept although the caller receives the prepared answer, for instance an error.
    if (sendeStoerung->annehmen) kenne(*tx);
    return sendeStoerung->antwort;
  }
  kenne(*tx);
  return {200, txid};
}

SkriptAntwort EsploraServer::beantworte(const SkriptAnfrage& anfrage) {
  if (!anfrage.pfad.startsWith("/api/")) return {404, "not found"};
  // Cuts "/api" and keeps the slash: "/api/tx" becomes "/tx", the form used in `pfade` and as key
  // in `stoerungen`.
  const QByteArray pfad = anfrage.pfad.mid(4);
  pfade.push_back(pfad);
  // Comes before the routing, so it applies to any method, but only to exactly this path.
  if (const auto s = stoerungen.find(pfad); s != stoerungen.end()) return s->second;
  if (anfrage.methode == "POST" && pfad == "/tx") return nimmAn(anfrage.inhalt);
  if (anfrage.methode != "GET") return {405, "method not allowed"};
  if (pfad == "/blocks/tip/height") return {200, QByteArray::number(hoehe)};
  if (pfad == "/fee-estimates") return {200, json::compact(gebuehren)};
  if (pfad.startsWith("/tx/")) {
    const std::string txid = pfad.mid(4).toStdString();
    for (const Json& tx : _txs) {
      if (text(tx, "txid") == txid) return {200, json::compact(tx)};
    }
    return {404, "Transaction not found"};
  }
  // The leading slash yields an empty first part: "/address/X/utxo" splits into "", "address",
  // "X", "utxo".
  const QList<QByteArray> teile = pfad.split('/');
  if (teile.size() < 3 || teile[1] != "address") return {404, "not found"};
  const QString adresse = QString::fromUtf8(QByteArray::fromPercentEncoding(teile[2]));
  // Empty when there is no fourth part, where indexing would run past the end.
  const QByteArray art = teile.value(3);
  if (teile.size() == 3) {
    std::int64_t kette = 0;
    std::int64_t mempool = 0;
    for (const Json& tx : _txs) {
      // The condition picks which counter is raised. A transaction that both spends from and pays
      // the address counts once.
      if (beruehrt(tx, adresse)) ++(imBlock(tx) ? kette : mempool);
    }
    return {200, json::compact({{"address", std_(adresse)},
                                {"chain_stats", {{"tx_count", kette}}},
                                {"mempool_stats", {{"tx_count", mempool}}}})};
  }
  if (art == "utxo") {
    Json utxos = Json::array();
    for (const Json& tx : _txs) {
      const QString txid = QString::fromStdString(text(tx, "txid"));
      const Json ausgaenge = liste(tx, "vout");
      for (std::size_t n = 0; n < ausgaenge.size(); ++n) {
        const Json& aus = ausgaenge[n];
        if (text(aus, "scriptpubkey_address") != std_(adresse)) continue;
        if (ausgegeben(txid, static_cast<std::int64_t>(n))) continue;
        // Unconfirmed outputs are listed as well; the status passed along tells them apart.
        utxos.push_back(
            {{"txid", std_(txid)}, {"vout", n}, {"value", feld(aus, "value")}, {"status", feld(tx, "status")}});
      }
    }
    return {200, json::compact(utxos)};
  }
  if (art == "txs") {
    Json txs = Json::array();
    // Newest addition first, whatever the block height, and the whole history in one reply.
    for (auto it = _txs.rbegin(); it != _txs.rend(); ++it) {
      if (beruehrt(*it, adresse)) txs.push_back(*it);
    }
    return {200, json::compact(txs)};
  }
  return {404, "not found"};
}

}  // namespace kelto::test
