/*
 * Supplies the fixed texts and decimal counts of the currencies and the names of the payment
 * errors. Both come from constant tables that are indexed directly by enum value, without a bounds
 * check, so table and enum must change together. Waehrung::vonCode goes the opposite way and
 * searches the table for a stored code.
 */
#include "core/zahlung/zahlungsanfrage.h"

namespace kelto {

namespace {

struct WaehrungsDaten {
  const char* name;
  const char* code;
  const char* anzeigeName;
  const char* einheit;
  int stellen;
};

// Rows follow the order of Waehrung::Wert. Lightning counts in millisatoshi, hence 11 decimals of
// a BTC instead of 8.
constexpr WaehrungsDaten kWaehrungen[] = {
    {"bitcoin", "btc", "Bitcoin", "BTC", 8},
    {"lightning", "ln", "Lightning", "BTC", 11},
    {"monero", "xmr", "Monero", "XMR", 12},
};

// Same order as ZahlungsFehler. The names also form the keys built by textSchluessel, so renaming
// one changes which user text is looked up.
constexpr const char* kFehlerNamen[] = {"leer",   "unbekannt", "pruefsumme", "testnetz", "falscheWaehrung",
                                        "betrag", "notiz",     "abgelaufen", "woerter"};

QString latin(const char* text) { return QString::fromLatin1(text); }

}  // namespace

// ---- Waehrung ----

QString Waehrung::name() const { return latin(kWaehrungen[index()].name); }
QString Waehrung::code() const { return latin(kWaehrungen[index()].code); }
QString Waehrung::anzeigeName() const { return latin(kWaehrungen[index()].anzeigeName); }
QString Waehrung::einheit() const { return latin(kWaehrungen[index()].einheit); }
int Waehrung::stellen() const { return kWaehrungen[index()].stellen; }
QString Waehrung::toString() const { return QStringLiteral("Waehrung.") + name(); }

const std::array<Waehrung, 3>& Waehrung::werte() {
  static const std::array<Waehrung, 3> alle = {Waehrung::bitcoin, Waehrung::lightning, Waehrung::monero};
  return alle;
}

std::optional<Waehrung> Waehrung::vonCode(const json::Json& wert) {
  if (!wert.is_string()) return std::nullopt;
  const auto& text = wert.get_ref<const std::string&>();
  for (const Waehrung w : werte()) {
    // The match is exact, including case: "btc" is found, "BTC" is not.
    if (text == kWaehrungen[w.index()].code) return w;
  }
  return std::nullopt;
}

// ---- ZahlungsFehler ----

QString name(ZahlungsFehler fehler) { return latin(kFehlerNamen[static_cast<int>(fehler)]); }
QString toString(ZahlungsFehler fehler) { return QStringLiteral("ZahlungsFehler.") + name(fehler); }
QString textSchluessel(ZahlungsFehler fehler) { return QStringLiteral("payErr_") + name(fehler); }

}  // namespace kelto
