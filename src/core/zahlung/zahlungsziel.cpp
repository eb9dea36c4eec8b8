/*
 * Decides whether a payment target is valid for its currency and returns either the target to use
 * or the reason for refusing it. `_pruefeZiel` picks the check by currency, and for Bitcoin also
 * by whether a test network was named. The address checks go from form to checksum to network, so
 * a mistyped address is reported as a checksum error and not as a wrong network. Targets whose
 * case carries no meaning come back in lower case, Base58 ones unchanged.
 */
#include "core/zahlung/zahlungsanfrage.h"

#include "core/zahlung/base58.h"
#include "core/zahlung/bech32.h"

#include <algorithm>

namespace kelto {

namespace {

// Decoded sizes, with the leading network byte and the four closing checksum bytes included.
constexpr qsizetype kMoneroKurzBytes = 69;
constexpr qsizetype kMoneroLangBytes = 77;
constexpr int kMoneroTestBytes[] = {53, 63, 54, 24, 36, 25};

// Witness version 0 (bech32, 20 or 32 bytes) or 1 (bech32m, 32 bytes): the outputs a payer can pay to.
bool bekannteSegwitForm(const Bech32Teile& teile) {
  // `front()` and `begin() + 1` below need at least one value.
  if (teile.daten.empty()) return false;
  const int version = teile.daten.front();
  // The values after the version carry 5 bits each: 32 of them make 160 bits, so 20 bytes.
  const auto programm = bech32::bitsUmpacken(std::vector<int>(teile.daten.begin() + 1, teile.daten.end()), 5, 8);
  if (!programm) return false;
  const std::size_t laenge = programm->size();
  // The checksum variant must fit the version, so version 1 with a plain bech32 checksum is
  // refused.
  if (version == 0) return teile.art == Bech32Art::bech32 && (laenge == 20 || laenge == 32);
  if (version == 1) return teile.art == Bech32Art::bech32m && laenge == 32;
  return false;
}

bool basisAdresseLaenge(QStringView ziel) {
  return base58::istBase58Form(ziel) && ziel.size() >= 25 && ziel.size() <= 35;
}

}  // namespace

ZielErgebnis Zahlungsanfrage::_pruefeZiel(Waehrung waehrung, const QString& ziel,
                                          const std::optional<QString>& testnetz) {
  // Monero and Lightning ignore `testnetz`.
  switch (waehrung.wert()) {
    case Waehrung::monero:
      return _pruefeMonero(ziel);
    case Waehrung::lightning:
      return _pruefeLightning(ziel);
    case Waehrung::bitcoin:
      break;
  }
  return testnetz ? _pruefeBitcoinTest(ziel, *testnetz) : _pruefeBitcoin(ziel);
}

ZielErgebnis Zahlungsanfrage::_pruefeBitcoin(const QString& ziel) {
  const QString klein = ziel.toLower();
  if (klein.startsWith(QLatin1String("bc1")) || klein.startsWith(QLatin1String("tb1")) ||
      klein.startsWith(QLatin1String("bcrt1"))) {
    // Reads the original spelling, since bech32 forbids mixed case and lowering it first would
    // hide that.
    const auto teile = bech32::bech32Lesen(ziel);
    if (!teile) return ZielErgebnis::schlecht(ZahlungsFehler::pruefsumme);
    // A test address gets its own error here, even if its witness form is unknown.
    if (teile->hrp == QLatin1String("tb") || teile->hrp == QLatin1String("bcrt")) {
      return ZielErgebnis::schlecht(ZahlungsFehler::testnetz);
    }
    if (teile->hrp == QLatin1String("bc") && bekannteSegwitForm(*teile)) return ZielErgebnis::gut(klein);
    return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
  }
  if (basisAdresseLaenge(ziel)) {
    const auto nutzlast = base58::base58CheckLesen(ziel);
    if (!nutzlast) return ZielErgebnis::schlecht(ZahlungsFehler::pruefsumme);
    // One version byte and a 20-byte hash.
    if (nutzlast->size() == 21) {
      // Through `unsigned char`, because 196 would be negative where `char` is signed.
      const auto version = static_cast<unsigned char>(nutzlast->at(0));
      if (version == 0 || version == 5) return ZielErgebnis::gut(ziel);
      if (version == 111 || version == 196) return ZielErgebnis::schlecht(ZahlungsFehler::testnetz);
    }
  }
  return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
}

ZielErgebnis Zahlungsanfrage::_pruefeBitcoinTest(const QString& ziel, const QString& testnetz) {
  const bool regtest = testnetz == QLatin1String("regtest");
  // "test" and "signet" share the prefix "tb", so their addresses cannot be told apart here.
  const QString hrp = regtest ? QStringLiteral("bcrt") : QStringLiteral("tb");
  const QString klein = ziel.toLower();
  if (klein.startsWith(hrp + QLatin1Char('1'))) {
    const auto teile = bech32::bech32Lesen(ziel);
    if (!teile) return ZielErgebnis::schlecht(ZahlungsFehler::pruefsumme);
    if (teile->hrp == hrp && bekannteSegwitForm(*teile)) return ZielErgebnis::gut(klein);
    return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
  }
  // Regtest takes bech32 addresses only; a Base58 one ends as `unbekannt`.
  if (!regtest && basisAdresseLaenge(ziel)) {
    const auto nutzlast = base58::base58CheckLesen(ziel);
    if (!nutzlast) return ZielErgebnis::schlecht(ZahlungsFehler::pruefsumme);
    // The decoded bytes may be empty, and `at(0)` needs one.
    const auto version = nutzlast->isEmpty() ? 0 : static_cast<unsigned char>(nutzlast->at(0));
    if (nutzlast->size() == 21 && (version == 111 || version == 196)) return ZielErgebnis::gut(ziel);
  }
  return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
}

ZielErgebnis Zahlungsanfrage::_pruefeLightning(const QString& ziel) {
  // Keeps overlong text away from the parser.
  if (ziel.size() > LightningRechnung::kLaengste) return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
  const RechnungsErgebnis gelesen = LightningRechnung::lies(ziel);
  if (const std::optional<ZahlungsFehler> f = gelesen.fehler()) return ZielErgebnis::schlecht(*f);
  return ZielErgebnis::gut(ziel.toLower());
}

ZielErgebnis Zahlungsanfrage::_pruefeMonero(const QString& ziel) {
  if (!base58::istBase58Form(ziel) || (ziel.size() != _moneroKurz && ziel.size() != _moneroLang)) {
    return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
  }
  const auto bytes = base58::moneroBase58Lesen(ziel);
  if (!bytes) return ZielErgebnis::schlecht(ZahlungsFehler::pruefsumme);
  const bool kurz = ziel.size() == _moneroKurz;
  // Must come before the slicing and `at(0)` below, which rely on the full size.
  if (bytes->size() != (kurz ? kMoneroKurzBytes : kMoneroLangBytes)) {
    return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
  }
  // The last four bytes must equal the start of the Keccak-256 hash of all bytes before them.
  const QByteArray inhalt = bytes->left(bytes->size() - 4);
  if (base58::keccak256(inhalt).left(4) != bytes->right(4)) return ZielErgebnis::schlecht(ZahlungsFehler::pruefsumme);
  const int netz = static_cast<unsigned char>(bytes->at(0));
  // Network byte and length must agree: 19 in a short address is `unbekannt`.
  if ((kurz && (netz == 18 || netz == 42)) || (!kurz && netz == 19)) return ZielErgebnis::gut(ziel);
  if (std::find(std::begin(kMoneroTestBytes), std::end(kMoneroTestBytes), netz) != std::end(kMoneroTestBytes)) {
    return ZielErgebnis::schlecht(ZahlungsFehler::testnetz);
  }
  return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
}

}  // namespace kelto
