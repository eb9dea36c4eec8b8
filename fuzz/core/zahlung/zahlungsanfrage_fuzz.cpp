// What a user pastes into the request dialog, and request and receipt texts from peers:
// the checks answer with a result and never throw; every accepted request or receipt
// survives its JSON text unchanged.
#include "base/errors.h"
#include "core/zahlung/zahlungsanfrage.h"
#include "core/zahlung/zahlungsbeleg.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <cstdlib>

namespace {

using namespace kelto;

void check(bool condition) {
  if (!condition) std::abort();
}

void pruefeRundreise(const std::optional<Zahlungsanfrage>& anfrage) {
  if (!anfrage) return;
  const QString json = anfrage->alsJson();
  check(Zahlungsanfrage::lies(json) == anfrage);
  check(!anfrage->alsKlartext().isEmpty());
  check(anfrage->qrInhalt().size() >= anfrage->ziel().size());
}

}  // namespace

// Input: one byte choosing currency and test network, then target, amount and note
// separated by zero bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const QByteArray rest(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
  const QList<QByteArray> teile = rest.split('\0');
  const QString ziel = QString::fromUtf8(teile.value(0));
  const QString betrag = QString::fromUtf8(teile.value(1));
  const QString notiz = QString::fromUtf8(teile.value(2));

  const Waehrung waehrung = Waehrung::werte()[data[0] % 3];
  static const QString netze[] = {QStringLiteral("test"), QStringLiteral("signet"), QStringLiteral("regtest")};
  const int netzWahl = (data[0] / 3) % 4;
  const std::optional<QString> testnetz =
      waehrung == Waehrung::bitcoin && netzWahl < 3 ? std::optional(netze[netzWahl]) : std::nullopt;
  const Zeit jetzt = zeitAusMillis(1'700'000'000'000);

  const ZahlungsPruefung p = Zahlungsanfrage::pruefe(waehrung, ziel, testnetz, betrag, notiz, jetzt);
  pruefeRundreise(p.anfrage());

  // The same bytes as a peer's texts.
  const QString text = QString::fromUtf8(rest);
  pruefeRundreise(Zahlungsanfrage::lies(text));
  if (const auto beleg = Zahlungsbeleg::lies(text)) check(Zahlungsbeleg::lies(beleg->alsJson()) == beleg);
  // The raw text as an invoice: reading must neither crash nor read out of bounds.
  static_cast<void>(LightningRechnung::lies(ziel));
  return 0;
}
