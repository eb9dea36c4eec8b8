/*
 * Reads bech32 and bech32m strings and computes their checksum. bech32Lesen checks the characters,
 * splits at the last "1", maps the rest to 5-bit words and lets _polymod tell which variant the
 * checksum fits. bech32Pruefsumme runs the same expansion and polynomial to create a checksum.
 * bitsUmpacken is independent of both and regroups words, for instance 5-bit words into bytes. No
 * function keeps state between calls.
 */
#include "core/zahlung/bech32.h"

#include "base/errors.h"

#include <array>

namespace kelto {

namespace {

constexpr char kZeichensatz[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::array<std::uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
constexpr std::uint32_t kKonstanteBech32 = 1;
constexpr std::uint32_t kKonstanteBech32m = 0x2bc830a3;
constexpr int kPruefsummenWorte = 6;

}  // namespace

QString toString(Bech32Art art) {
  return art == Bech32Art::bech32 ? QStringLiteral("Bech32Art.bech32") : QStringLiteral("Bech32Art.bech32m");
}

namespace bech32 {

int wortWert(char16_t zeichen) {
  for (int i = 0; i < 32; ++i) {
    if (kZeichensatz[i] == zeichen) return i;
  }
  return -1;
}

// The state has 30 bits: the top five are taken out as b before the shift, and each set bit of b
// mixes in one generator. Starting at 1 instead of 0 makes leading zero words count.
std::uint32_t _polymod(const std::vector<int>& werte) {
  // BIP173, "Checksum": the BCH code over GF(32).
  std::uint32_t chk = 1;
  for (const int v : werte) {
    const std::uint32_t b = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ static_cast<std::uint32_t>(v);
    for (int i = 0; i < 5; ++i) {
      if ((b >> i) & 1) chk ^= kGenerator[static_cast<std::size_t>(i)];
    }
  }
  return chk;
}

// The high bits of all characters come first, then a 0, then the low five bits: "lnbc" becomes 3 3
// 3 3 0 12 14 2 3. This ties the prefix to the checksum.
std::vector<int> _hrpAusgedehnt(QStringView hrp) {
  std::vector<int> out;
  out.reserve(static_cast<std::size_t>(hrp.size()) * 2 + 1);
  for (const QChar c : hrp) out.push_back(c.unicode() >> 5);
  out.push_back(0);
  for (const QChar c : hrp) out.push_back(c.unicode() & 31);
  return out;
}

std::vector<int> bech32Pruefsumme(QStringView hrp, const std::vector<int>& daten) {
  std::vector<int> werte = _hrpAusgedehnt(hrp);
  werte.insert(werte.end(), daten.begin(), daten.end());
  // Six zero words hold the place of the checksum, so that after they are replaced by the result,
  // _polymod over the whole yields exactly 1.
  werte.insert(werte.end(), kPruefsummenWorte, 0);
  const std::uint32_t mod = _polymod(werte) ^ kKonstanteBech32;
  std::vector<int> out;
  for (int shift = 25; shift >= 0; shift -= 5) out.push_back(static_cast<int>((mod >> shift) & 31));
  return out;
}

std::optional<Bech32Teile> bech32Lesen(QStringView text, int hoechstens) {
  // Eight is the shortest possible form: one prefix character, the separator and six checksum
  // words.
  if (text.size() < 8 || text.size() > hoechstens) return std::nullopt;
  bool klein = false;
  bool gross = false;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u < 33 || u > 126) return std::nullopt;
    if (u >= u'a' && u <= u'z') klein = true;
    if (u >= u'A' && u <= u'Z') gross = true;
  }
  if (klein && gross) return std::nullopt;

  const QString lower = text.toString().toLower();
  // "1" is not in the charset, so the last one must be the separator, even if the prefix contains
  // others.
  const qsizetype trenner = lower.lastIndexOf(QLatin1Char('1'));
  if (trenner < 1 || lower.size() - trenner - 1 < kPruefsummenWorte) return std::nullopt;

  const QString hrp = lower.left(trenner);
  std::vector<int> worte;
  worte.reserve(static_cast<std::size_t>(lower.size() - trenner - 1));
  for (qsizetype i = trenner + 1; i < lower.size(); ++i) {
    const int w = wortWert(lower[i].unicode());
    if (w < 0) return std::nullopt;
    worte.push_back(w);
  }

  std::vector<int> werte = _hrpAusgedehnt(hrp);
  werte.insert(werte.end(), worte.begin(), worte.end());
  const std::uint32_t mod = _polymod(werte);
  Bech32Art art;
  if (mod == kKonstanteBech32) {
    art = Bech32Art::bech32;
  } else if (mod == kKonstanteBech32m) {
    art = Bech32Art::bech32m;
  } else {
    return std::nullopt;
  }
  worte.resize(worte.size() - kPruefsummenWorte);
  return Bech32Teile{hrp, std::move(worte), art};
}

std::optional<std::vector<int>> bitsUmpacken(const std::vector<int>& werte, int von, int nach, bool auffuellen) {
  if (von < 1 || von > 8) throw argumentError("von", QStringLiteral("muss 1 bis 8 sein, war %1").arg(von));
  if (nach < 1 || nach > 8) throw argumentError("nach", QStringLiteral("muss 1 bis 8 sein, war %1").arg(nach));
  const std::uint32_t maske = (1u << nach) - 1;
  std::uint32_t akku = 0;
  int bits = 0;
  std::vector<int> out;
  out.reserve(werte.size() * static_cast<std::size_t>(von) / static_cast<std::size_t>(nach) + 1);
  for (const int v : werte) {
    if (v < 0 || (v >> von) != 0) return std::nullopt;
    // At most 7 bits are pending before a step that adds at most 8, so 24 bits keep all that is
    // still needed.
    akku = ((akku << von) | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += von;
    while (bits >= nach) {
      bits -= nach;
      out.push_back(static_cast<int>((akku >> bits) & maske));
    }
  }
  if (auffuellen) {
    if (bits > 0) out.push_back(static_cast<int>((akku << (nach - bits)) & maske));
  } else if (bits >= von || ((akku << (nach - bits)) & maske) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace bech32
}  // namespace kelto
