/*
 * Builds, reads and writes receipts for Bitcoin payments. Both ways in end at `baue`: callers give
 * it the fields directly, and `lies` parses JSON, checks the types and hands the values on. The
 * private constructor copies without checking, so it must run only after `baue` has tested the
 * fields. The writers rely on those checks and test nothing again.
 */
#include "core/zahlung/zahlungsbeleg.h"

#include "base/errors.h"
#include "base/json.h"
#include "core/zahlung/zahlungsanfrage.h"

#include <QRegularExpression>
#include <QStringList>

namespace kelto {

// The anchored pattern must cover the whole text, so a longer text that merely contains 64 hex
// digits fails.
bool Zahlungsbeleg::_istTxid(const QString& text) {
  static const QRegularExpression muster(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
  return muster.match(text).hasMatch();
}

bool Zahlungsbeleg::_istKennung(const QString& text) {
  static const QRegularExpression muster(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,64}")));
  return muster.match(text).hasMatch();
}

Zahlungsbeleg::Zahlungsbeleg(const Angaben& angaben)
    : _adresse(angaben.adresse),
      _sat(angaben.sat),
      _txid(angaben.txid),
      _testnetz(angaben.testnetz),
      _anfrageId(angaben.anfrageId) {}

std::optional<Zahlungsbeleg> Zahlungsbeleg::baue(const Angaben& angaben) {
  if (angaben.sat <= 0 || angaben.sat > kHoechsteSat) return std::nullopt;
  if (!_istTxid(angaben.txid)) return std::nullopt;
  if (angaben.anfrageId && !_istKennung(*angaben.anfrageId)) return std::nullopt;
  const ZahlungsPruefung pruefung = Zahlungsanfrage::pruefe(Waehrung::bitcoin, angaben.adresse, angaben.testnetz);
  const std::optional<Zahlungsanfrage> anfrage = pruefung.anfrage();
  // `ziel()` is the address as the check returns it. An address that comes back in another
  // spelling is refused, not rewritten.
  if (!anfrage || anfrage->ziel() != angaben.adresse) return std::nullopt;
  return Zahlungsbeleg(angaben);
}

std::optional<Zahlungsbeleg> Zahlungsbeleg::lies(const QString& text) {
  // Limits the length before any parsing; `size()` counts UTF-16 units, not bytes.
  if (text.isEmpty() || text.size() > kLaengsterText) return std::nullopt;
  const auto json = json::tryParse(text.toUtf8());
  if (!json || !json->is_object()) return std::nullopt;
  const auto mitglied = [&](const char* key) { return json::findMember(*json, key); };
  // Dereferences without a test, so call it only on values already known to be strings.
  const auto text_ = [](const json::Json* wert) { return *json::stringValue(*wert); };
  // An absent key leaves `ziel` empty and counts as success; a value that is present but not a
  // string fails the whole receipt.
  const auto optionalerText = [&](const char* key, std::optional<QString>& ziel) {
    const json::Json* wert = json::findValue(*json, key);
    if (!wert) return true;
    ziel = json::stringValue(*wert);
    return ziel.has_value();
  };

  const json::Json* v = mitglied("v");
  const json::Json* a = mitglied("a");
  const json::Json* s = mitglied("s");
  const json::Json* x = mitglied("x");
  if (!v || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::nullopt;
  if (!a || !a->is_string() || !x || !x->is_string()) return std::nullopt;
  // An amount must be a JSON integer that fits; 1.0 is refused.
  if (!s || !s->is_number_integer() ||
      (s->is_number_unsigned() && s->get<std::uint64_t>() > static_cast<std::uint64_t>(kHoechsteSat))) {
    return std::nullopt;
  }
  // Positional, so the order must follow `Angaben`: address, request id, amount, network, txid.
  // The range test above keeps large unsigned numbers from wrapping here; zero and negative
  // amounts pass through and are refused by `baue`.
  Angaben angaben{text_(a), std::nullopt, s->get<std::int64_t>(), std::nullopt, text_(x)};
  if (!optionalerText("t", angaben.testnetz) || !optionalerText("r", angaben.anfrageId)) return std::nullopt;
  try {
    return baue(angaben);
  } catch (const ArgumentError&) {
    return std::nullopt;  // a test network the reader does not know
  }
}

QString Zahlungsbeleg::alsJson() const {
  json::Json j = json::Json::object();
  j["v"] = 1;
  j["a"] = json::str(_adresse);
  j["s"] = _sat;
  j["x"] = json::str(_txid);
  if (_testnetz) j["t"] = json::str(*_testnetz);
  if (_anfrageId) j["r"] = json::str(*_anfrageId);
  return QString::fromUtf8(json::compact(j));
}

// 150000 sat become 150000000 msat and read "0.0015 BTC".
QString Zahlungsbeleg::betragText() const {
  // At most 2.1e18 msat, well inside 64 bits.
  return Zahlungsanfrage::btcAusMsat(static_cast<std::uint64_t>(_sat) * 1000) + QStringLiteral(" BTC");
}

QString Zahlungsbeleg::alsKlartext() const {
  QStringList zeilen = {QStringLiteral("Zahlung gesendet / Payment sent")};
  if (_testnetz) zeilen << QStringLiteral("TESTNETZ ") + *_testnetz + QStringLiteral(" / TESTNET");
  zeilen << QStringLiteral("Bitcoin \u00b7 ") + betragText();
  zeilen << QLatin1Char('`') + _adresse + QLatin1Char('`');
  zeilen << QStringLiteral("txid `") + _txid + QLatin1Char('`');
  return zeilen.join(QLatin1Char('\n'));
}

}  // namespace kelto
