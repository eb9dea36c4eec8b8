// Arbitrary text as every reply the Esplora server can give. The readers fail only with our
// own failure kinds, agree with each other on the same value, and the payment check of a
// transaction stays consistent with what it read.
#include "base/errors.h"
#include "core/wallet/esplora.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

using kelto::KeltoException;
using kelto::json::Json;
namespace esplora = kelto::wallet::esplora;

void pruefe(bool bedingung) {
  if (!bedingung) std::abort();
}

template <typename F>
auto versuche(F leser) -> std::optional<decltype(leser())> {
  try {
    return leser();
  } catch (const KeltoException&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  versuche([&] { return esplora::leseAnzahl(text); });
  versuche([&] { return esplora::leseGebuehren(text); });
  if (const auto utxos = versuche([&] { return esplora::leseUtxos(text); })) {
    for (const auto& u : *utxos) pruefe(!u.txid.isNull());
  }
  // The same value alone and as the only entry of a list (which may fail only by nesting one
  // level too deep).
  const auto tx = versuche([&] { return esplora::leseTransaktion(text); });
  const auto liste = versuche([&] { return esplora::leseTransaktionen(QLatin1Char('[') + text + QLatin1Char(']')); });
  if (tx) {
    if (liste) pruefe(liste->size() == (*tx ? 1u : 0u));
    const auto p = esplora::pruefung(*tx, QStringLiteral("bcrt1qziel"), 1000);
    pruefe(p.gefunden == tx->has_value());
    if (!p.gefunden) pruefe(p.anAdresse == 0 && !p.bestaetigungen && !p.zeit);
    if (esplora::brauchtHoehe(*tx)) pruefe(p.bestaetigungen.has_value());
  }
  if (const auto hoehe = versuche([&] { return esplora::leseBlockhoehe(text); })) {
    pruefe(esplora::leseBlockhoehe(QString::number(*hoehe)) == *hoehe);
  }
  return 0;
}
