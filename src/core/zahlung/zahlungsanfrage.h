#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/models/zeit.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace kelto {

// Amounts in the smallest unit can exceed 64 bits while they are checked (12 integer
// digits of Monero with 12 decimals).
__extension__ typedef unsigned __int128 GrosseZahl;

// The currency of a payment request. Its index is part of stored data.
class Waehrung {
 public:
  enum Wert { bitcoin, lightning, monero };

  constexpr Waehrung(Wert wert) : _wert(wert) {}  // implicit: Waehrung::bitcoin is a Waehrung

  constexpr Wert wert() const { return _wert; }
  constexpr int index() const { return static_cast<int>(_wert); }
  QString name() const;
  QString code() const;         // "btc", "ln", "xmr"
  QString anzeigeName() const;  // "Bitcoin", "Lightning", "Monero"
  QString einheit() const;      // "BTC", "BTC", "XMR"
  int stellen() const;          // decimals of the smallest unit: 8, 11, 12
  QString toString() const;     // "Waehrung.bitcoin"

  static const std::array<Waehrung, 3>& werte();
  // The currency whose code equals `wert`; nullopt for any other value, texts or not.
  static std::optional<Waehrung> vonCode(const json::Json& wert);

  friend constexpr bool operator==(Waehrung a, Waehrung b) { return a._wert == b._wert; }

 private:
  Wert _wert;
};

// Why a payment target or input was refused; the user text has the key "payErr_" + name.
enum class ZahlungsFehler {
  leer,
  unbekannt,
  pruefsumme,
  testnetz,
  falscheWaehrung,
  betrag,
  notiz,
  abgelaufen,
  woerter
};

QString name(ZahlungsFehler fehler);
QString toString(ZahlungsFehler fehler);        // "ZahlungsFehler.leer"
QString textSchluessel(ZahlungsFehler fehler);  // "payErr_leer"

// Result of a target check: the normalised target or why it was refused.
class ZielErgebnis : public Result<QString, ZahlungsFehler> {
 public:
  explicit ZielErgebnis(Result result) : Result(std::move(result)) {}
  static ZielErgebnis gut(QString ziel) { return ZielErgebnis(ok(std::move(ziel))); }
  static ZielErgebnis schlecht(ZahlungsFehler fehler) { return ZielErgebnis(failed(fehler)); }

  std::optional<ZahlungsFehler> fehler() const { return failure(); }
  std::optional<QString> ziel() const { return value(); }
  bool operator==(const ZielErgebnis&) const = default;
};

class RechnungsErgebnis;

// A Lightning invoice of the Bitcoin main network, read without checking its signature.
class LightningRechnung {
 public:
  static constexpr std::uint64_t _maxMsat = 2'100'000'000'000'000'000ULL;  // 21,000,000 BTC
  static constexpr qsizetype kLaengste = 2048;
  static constexpr std::chrono::seconds kStandardGueltigkeit{3600};
  static constexpr std::chrono::seconds kLaengsteGueltigkeit{315'360'000};

  const std::optional<std::uint64_t>& betragMsat() const { return _betragMsat; }
  Zeit zeitstempel() const { return _zeitstempel; }
  std::chrono::seconds gueltigkeit() const { return _gueltigkeit; }
  const std::optional<QString>& beschreibung() const { return _beschreibung; }

  Zeit ablauf() const;
  bool abgelaufen(Zeit jetzt) const;

  static RechnungsErgebnis lies(QStringView text);

 private:
  LightningRechnung() = default;

  std::optional<std::uint64_t> _betragMsat;
  Zeit _zeitstempel;
  std::chrono::seconds _gueltigkeit{0};
  std::optional<QString> _beschreibung;
};

// Result of reading an invoice: the invoice or why it was refused.
class RechnungsErgebnis : public Result<LightningRechnung, ZahlungsFehler> {
 public:
  explicit RechnungsErgebnis(Result result) : Result(std::move(result)) {}

  std::optional<ZahlungsFehler> fehler() const { return failure(); }
  std::optional<LightningRechnung> rechnung() const { return value(); }
};

class ZahlungsPruefung;

// A request to be paid: currency, a receiving target in normalised form, optional amount
// and note. Only `pruefe` and `lies` make one, so its target is always valid.
class Zahlungsanfrage {
 public:
  static constexpr qsizetype kLaengsterText = 4096;
  static constexpr qsizetype kLaengsteNotiz = 140;

  Waehrung waehrung() const { return _waehrung; }
  const QString& ziel() const { return _ziel; }
  const std::optional<QString>& betrag() const { return _betrag; }
  const std::optional<QString>& notiz() const { return _notiz; }
  const std::optional<QString>& testnetz() const { return _testnetz; }

  // Checks what a user typed or pasted. `testnetz` other than "test", "signet", "regtest",
  // or given for another currency than Bitcoin, is a caller's fault (ArgumentError).
  // `jetzt` (the current time when absent) decides whether an invoice has expired.
  static ZahlungsPruefung pruefe(Waehrung waehrung, const QString& ziel, const std::optional<QString>& testnetz,
                                 const QString& betragEingabe = {}, const QString& notizEingabe = {},
                                 std::optional<Zeit> jetzt = std::nullopt);
  // Reads the JSON text of a request; nullopt for anything that is not a valid request.
  static std::optional<Zahlungsanfrage> lies(const QString& text);

  QString alsJson() const;
  QString alsKlartext() const;
  QString bezahlLink() const;
  QString qrInhalt() const;
  std::optional<QString> betragText() const;
  std::optional<QString> satText() const;
  std::optional<LightningRechnung> rechnung() const;

  static std::optional<Waehrung> erkenne(const QString& text);
  static bool siehtAusWieWoerter(const QString& text);
  static QString bereinigeText(const QString& text);
  static QString btcAusMsat(std::uint64_t msat);

  // Target checks by currency and network; never throw.
  static ZielErgebnis _pruefeZiel(Waehrung waehrung, const QString& ziel,
                                  const std::optional<QString>& testnetz = std::nullopt);
  static ZielErgebnis _pruefeBitcoin(const QString& ziel);
  static ZielErgebnis _pruefeBitcoinTest(const QString& ziel, const QString& testnetz);
  static ZielErgebnis _pruefeLightning(const QString& ziel);
  static ZielErgebnis _pruefeMonero(const QString& ziel);

  static std::optional<QString> _betragNormal(const QString& text, Waehrung waehrung);
  static std::optional<GrosseZahl> _kleinsteEinheit(const QString& text, Waehrung waehrung);
  static GrosseZahl _hoechstens(Waehrung waehrung);
  static QString _tausender(const QString& ziffern);

  // Monero addresses: standard and subaddresses, integrated addresses.
  static constexpr qsizetype _moneroKurz = 95;
  static constexpr qsizetype _moneroLang = 106;
  // The Bitcoin test networks a request may name.
  static const QStringList& _testnetze();

  bool operator==(const Zahlungsanfrage&) const = default;

 private:
  Zahlungsanfrage(Waehrung waehrung, QString ziel, std::optional<QString> betrag, std::optional<QString> notiz,
                  std::optional<QString> testnetz);

  Waehrung _waehrung;
  QString _ziel;
  std::optional<QString> _betrag;
  std::optional<QString> _notiz;
  std::optional<QString> _testnetz;
};

// Result of `Zahlungsanfrage::pruefe`: the request or why the input was refused, and either
// way the currency the target seemed to belong to, when one was recognised.
class ZahlungsPruefung : public Result<Zahlungsanfrage, ZahlungsFehler> {
 public:
  ZahlungsPruefung(Result result, std::optional<Waehrung> erkannt) : Result(std::move(result)), _erkannt(erkannt) {}

  std::optional<ZahlungsFehler> fehler() const { return failure(); }
  std::optional<Zahlungsanfrage> anfrage() const { return value(); }
  std::optional<Waehrung> erkannt() const { return _erkannt; }

 private:
  std::optional<Waehrung> _erkannt;
};

}  // namespace kelto
