#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace kelto {

// A claim that the sender paid a Bitcoin address from the built-in wallet. Only `baue`
// (and `lies` through it) makes one, so every field is valid.
class Zahlungsbeleg {
 public:
  static constexpr std::int64_t kHoechsteSat = 2'100'000'000'000'000;
  static constexpr qsizetype kLaengsterText = 1024;

  // The factory's inputs, in the order designated initialisers need.
  struct Angaben {
    QString adresse;
    std::optional<QString> anfrageId;
    std::int64_t sat = 0;
    std::optional<QString> testnetz;
    QString txid;
  };

  // nullopt when a value is invalid; a test network other than "test", "signet" and
  // "regtest" is a caller's fault (ArgumentError).
  static std::optional<Zahlungsbeleg> baue(const Angaben& angaben);
  // Reads the JSON text of a receipt; nullopt for anything that is not a valid receipt.
  static std::optional<Zahlungsbeleg> lies(const QString& text);

  const QString& adresse() const { return _adresse; }
  std::int64_t sat() const { return _sat; }
  const QString& txid() const { return _txid; }
  const std::optional<QString>& testnetz() const { return _testnetz; }
  const std::optional<QString>& anfrageId() const { return _anfrageId; }

  QString alsJson() const;
  QString alsKlartext() const;
  QString betragText() const;  // "0.0015 BTC"

  static bool _istTxid(const QString& text);     // 64 lower-case hex digits
  static bool _istKennung(const QString& text);  // a message id: 1 to 64 of A-Z a-z 0-9 _ -

  bool operator==(const Zahlungsbeleg&) const = default;

 private:
  explicit Zahlungsbeleg(const Angaben& angaben);

  QString _adresse;
  std::int64_t _sat = 0;
  QString _txid;
  std::optional<QString> _testnetz;
  std::optional<QString> _anfrageId;
};

}  // namespace kelto
