#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

namespace kelto {

// Which checksum constant a bech32 string satisfied.
enum class Bech32Art { bech32, bech32m };

QString toString(Bech32Art art);  // "Bech32Art.bech32"

// A bech32 string taken apart: the human-readable part in lower case and the 5-bit data
// words between the separator and the six checksum words.
struct Bech32Teile {
  QString hrp;
  std::vector<int> daten;
  Bech32Art art = Bech32Art::bech32;

  bool operator==(const Bech32Teile&) const = default;
};

// Bech32 and bech32m (BIP173, BIP350). Readers answer malformed input with nullopt and
// never throw; what a refusal means is the caller's decision.
namespace bech32 {

inline constexpr int kHoechstens = 90;

std::optional<Bech32Teile> bech32Lesen(QStringView text, int hoechstens = kHoechstens);

// The 5-bit value of a lower-case character of the bech32 charset; -1 for any other.
int wortWert(char16_t zeichen);

// Regroups `von`-bit values into `nach`-bit values (BIP173 convertbits). `von` and `nach`
// lie in 1..8; anything else is a caller's fault (ArgumentError).
std::optional<std::vector<int>> bitsUmpacken(const std::vector<int>& werte, int von, int nach, bool auffuellen = false);

// The six words of the BIP173 checksum (constant 1) to append to `daten`.
std::vector<int> bech32Pruefsumme(QStringView hrp, const std::vector<int>& daten);

std::uint32_t _polymod(const std::vector<int>& werte);
std::vector<int> _hrpAusgedehnt(QStringView hrp);

}  // namespace bech32
}  // namespace kelto
