/*
 * Decodes Base58 text in two ways: as one large number, with base58CheckLesen verifying a checksum
 * on top, and in Monero's separate blocks of 11 characters for 8 bytes. Both look up characters
 * through ziffer, and a bad character, length or checksum ends in nullopt.
 */
#include "core/zahlung/base58.h"

#include "base/crypto.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace kelto::base58 {

namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr int kPruefBytes = 4;
constexpr int kMoneroBlockZeichen = 11;
constexpr int kMoneroBlockBytes = 8;
// Characters of a Monero block by its byte count 0..8.
constexpr std::array<int, 9> kMoneroZeichenJeBytes = {0, 2, 3, 5, 6, 7, 9, 10, 11};

int ziffer(QChar c) {
  const char16_t u = c.unicode();
  for (int i = 0; i < 58; ++i) {
    if (kAlphabet[i] == u) return i;
  }
  return -1;
}

// One Monero block: a base-58 number that must fit into `bytes` bytes, written big-endian.
bool moneroBlock(QStringView block, int bytes, QByteArray& out) {
  std::uint64_t wert = 0;
  for (const QChar c : block) {
    const int d = ziffer(c);
    if (d < 0) return false;
    // Eleven characters can express up to 58^11 - 1, about 2.5e19, which is more than 64 bits
    // hold.
    if (__builtin_mul_overflow(wert, std::uint64_t{58}, &wert)) return false;
    if (__builtin_add_overflow(wert, static_cast<std::uint64_t>(d), &wert)) return false;
  }
  // A full block skips this test, as a shift by 64 is undefined; the overflow checks cover it. For
  // one byte, "5Q" (255) passes and "5R" (256) fails.
  if (bytes < kMoneroBlockBytes && (wert >> (8 * bytes)) != 0) return false;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((wert >> (8 * i)) & 0xff);
  return true;
}

}  // namespace

bool istBase58Form(QStringView text) {
  return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return ziffer(c) >= 0; });
}

std::optional<QByteArray> base58Lesen(QStringView text) {
  if (text.isEmpty()) return std::nullopt;
  // Big-endian base-256 digits of the number read so far.
  std::vector<std::uint8_t> zahl;
  for (const QChar c : text) {
    const int d = ziffer(c);
    if (d < 0) return std::nullopt;
    // Multiplies the number by 58 and adds the digit, from the last byte up. For "5R", [4] becomes
    // 4 * 58 + 24 = 256, that is [1, 0].
    std::uint32_t uebertrag = static_cast<std::uint32_t>(d);
    for (auto it = zahl.rbegin(); it != zahl.rend(); ++it) {
      uebertrag += static_cast<std::uint32_t>(*it) * 58;
      *it = static_cast<std::uint8_t>(uebertrag & 0xff);
      uebertrag >>= 8;
    }
    while (uebertrag > 0) {
      zahl.insert(zahl.begin(), static_cast<std::uint8_t>(uebertrag & 0xff));
      uebertrag >>= 8;
    }
  }
  // A leading '1' is digit 0 and leaves no trace in the number, so each is restored as a zero
  // byte: "112" gives 00 00 01.
  qsizetype fuehrendeEinsen = 0;
  while (fuehrendeEinsen < text.size() && text[fuehrendeEinsen] == QLatin1Char('1')) ++fuehrendeEinsen;
  auto erstes = zahl.begin();
  while (erstes != zahl.end() && *erstes == 0) ++erstes;
  QByteArray out(fuehrendeEinsen, '\0');
  out.append(reinterpret_cast<const char*>(zahl.data()) + (erstes - zahl.begin()),
             static_cast<qsizetype>(zahl.end() - erstes));
  return out;
}

std::optional<QByteArray> base58CheckLesen(QStringView text) {
  const auto bytes = base58Lesen(text);
  // At least one payload byte must remain before the checksum.
  if (!bytes || bytes->size() <= kPruefBytes) return std::nullopt;
  const QByteArray nutzlast = bytes->left(bytes->size() - kPruefBytes);
  const QByteArray pruef = crypto::sha256(crypto::sha256(nutzlast)).left(kPruefBytes);
  if (pruef != bytes->right(kPruefBytes)) return std::nullopt;
  return nutzlast;
}

std::optional<QByteArray> moneroBase58Lesen(QStringView text) {
  const qsizetype volle = text.size() / kMoneroBlockZeichen;
  const int rest = static_cast<int>(text.size() % kMoneroBlockZeichen);
  int restBytes = -1;
  // Remainders of 1, 4 or 8 characters match no byte count and are refused. 95 characters are 8
  // blocks and 7 left over, so 64 + 5 = 69 bytes. Empty text gives an empty array here, not
  // nullopt.
  for (int n = 0; n < kMoneroBlockBytes; ++n) {
    if (kMoneroZeichenJeBytes[static_cast<std::size_t>(n)] == rest) restBytes = n;
  }
  if (restBytes < 0) return std::nullopt;
  QByteArray out;
  out.reserve(volle * kMoneroBlockBytes + restBytes);
  for (qsizetype i = 0; i < volle; ++i) {
    if (!moneroBlock(text.mid(i * kMoneroBlockZeichen, kMoneroBlockZeichen), kMoneroBlockBytes, out)) {
      return std::nullopt;
    }
  }
  if (rest > 0 && !moneroBlock(text.mid(volle * kMoneroBlockZeichen), restBytes, out)) return std::nullopt;
  return out;
}

QByteArray sha256(QByteArrayView bytes) { return crypto::sha256(bytes); }

QByteArray keccak256(QByteArrayView bytes) { return crypto::keccak256(bytes); }

}  // namespace kelto::base58
