/*
 * Turns bytes into hex, base64, base64url and base32 text and back, and checks UTF-8. The general
 * path is a pair of bit-packing templates that take an alphabet or its reverse table and hand each
 * result to a callback, so the same loop can fill a QString, a QByteArray or a SecretBytes. base64
 * held as ASCII bytes also has faster loops of its own, which fall back on a separate checking
 * pass to name an error. Output buffers are sized exactly before a loop starts, because the
 * callbacks write without a bounds check. Text that breaks a rule ends in a FormatError raised
 * through one helper, while the UTF-8 functions report by return value.
 */
#include "base/codec.h"

#include "base/errors.h"

#include <QStringDecoder>

#include <array>
#include <cstdint>
#include <cstring>

namespace kelto::codec {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

using Table = std::array<int, 128>;

constexpr Table reverse(const char* alphabet, int count) {
  Table t{};
  // -1 marks a character outside the alphabet. Leaving the zeros would make every foreign
  // character read as value 0, which is the valid letter 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < count; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

constexpr Table kBase64Rev = reverse(kBase64, 64);
constexpr Table kBase64UrlRev = reverse(kBase64Url, 64);
constexpr Table kBase32Rev = reverse(kBase32, 32);

[[noreturn]] void fail(const char* codec, const QString& what) {
  throw FormatError(QString::fromLatin1(codec) + QStringLiteral(": ") + what);
}

QString badChar(QChar c, qsizetype pos) {
  return QStringLiteral("unerlaubtes Zeichen \"%1\" an Stelle %2").arg(c).arg(pos);
}

// The range check comes first because the table has only 128 entries and a UTF-16 unit can be as
// large as 65535.
int lookup(const Table& table, QChar c) { return c.unicode() < 128 ? table[c.unicode()] : -1; }

// Bit-packing encoder shared by base64 and base32 (most significant bit first); `put`
// takes each character.
template <typename Put>
void encodeBitsTo(QByteArrayView bytes, const char* alphabet, int bitsPerChar, Put&& put) {
  // Between bytes fewer than bitsPerChar bits wait in the buffer, so at most 13 are live after a
  // new byte. Older bits may run off the top because the mask ignores them.
  std::uint32_t buffer = 0;
  int bits = 0;
  const std::uint32_t mask = (1u << bitsPerChar) - 1;
  for (char ch : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    // A loop, since one byte can complete two characters: with 4 bits waiting, 12 are present,
    // enough for two characters of 6 bits or of 5.
    while (bits >= bitsPerChar) {
      bits -= bitsPerChar;
      put(alphabet[(buffer >> bits) & mask]);
    }
  }
  // Fills the last character with zero bits on the right. For the single byte 0x4D in base64, 19
  // ('T') goes out first, then the remaining bits 01 become 010000 = 16 ('Q'), giving "TQ".
  if (bits > 0) put(alphabet[(buffer << (bitsPerChar - bits)) & mask]);
}

// Written into place: appending each character costs more than the encoding itself.
QString encodeBits(QByteArrayView bytes, const char* alphabet, int bitsPerChar) {
  // Rounds up to whole characters: one byte in base64 gives (8 + 5) / 6 = 2, five bytes in base32
  // give (40 + 4) / 5 = 8. It has to equal the number of characters put, since the callback below
  // advances a bare pointer.
  QString out((bytes.size() * 8 + bitsPerChar - 1) / bitsPerChar, Qt::Uninitialized);
  QChar* ziel = out.data();
  encodeBitsTo(bytes, alphabet, bitsPerChar, [&](char c) { *ziel++ = QLatin1Char(c); });
  return out;
}

char16_t einheit(QChar c) { return c.unicode(); }
// The cast keeps a byte such as 0xE9 at 0x00E9. With a signed char it would widen to 0xFFE9 and
// the error would name another character.
char16_t einheit(char c) { return static_cast<unsigned char>(c); }

// Strict bit-packing decoder: rejects foreign characters, impossible lengths and
// non-zero trailing bits (so every byte string has exactly one accepted text). `text`
// is a QStringView or a view of ASCII bytes; `put` takes each byte.
template <typename View, typename Put>
void decodeBitsTo(View text, const Table& table, int bitsPerChar, const char* codec, Put&& put) {
  const qsizetype n = text.size();
  const qsizetype fullBits = n * bitsPerChar;
  const int trailing = static_cast<int>(fullBits % 8);
  // If a whole character's worth of bits is left over, the last character added nothing to any
  // byte, so no encoder produces that length. In base64 that is 1 or 5 characters (6 bits over);
  // in base32 it is 1, 3 or 6 (5, 7 and 6 bits over).
  if (trailing >= bitsPerChar) fail(codec, QStringLiteral("unmoegliche Laenge %1").arg(n));
  std::uint32_t buffer = 0;
  int bits = 0;
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c(einheit(text[i]));
    const int v = lookup(table, c);
    if (v < 0) fail(codec, badChar(c, i));
    buffer = (buffer << bitsPerChar) | static_cast<std::uint32_t>(v);
    bits += bitsPerChar;
    // One test is enough here: at most 7 waiting bits plus 6 new ones make 13, which is less than
    // two bytes.
    if (bits >= 8) {
      bits -= 8;
      put(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  // The leftover low bits must be the zeros the encoder put there. "TQ" decodes to 0x4D, but "TR"
  // ends in 010001, whose low four bits are 0001, and is refused rather than read as the same
  // byte.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) fail(codec, QStringLiteral("Restbits sind nicht null"));
}

QByteArray decodeBits(QStringView text, const Table& table, int bitsPerChar, const char* codec) {
  // Rounding down drops the leftover bits: 3 base64 characters are 18 bits and give 2 bytes. A
  // length that cannot occur is refused by decodeBitsTo before the first byte is written.
  QByteArray out(text.size() * bitsPerChar / 8, Qt::Uninitialized);
  char* ziel = out.data();
  decodeBitsTo(text, table, bitsPerChar, codec, [&](std::uint8_t b) { *ziel++ = static_cast<char>(b); });
  return out;
}

// The length of the base64 text without its "=" fill; fails on a length that is no
// multiple of 4.
template <typename View>
qsizetype base64Body(View text) {
  if (text.size() % 4 != 0) fail("base64", QStringLiteral("Laenge %1 ist kein Vielfaches von 4").arg(text.size()));
  qsizetype end = text.size();
  int padding = 0;
  // Takes off two '=' at most. A third stays in the body and is then refused as a foreign
  // character, so "A===" fails at position 1. Empty text passes as an empty body.
  while (end > 0 && padding < 2 && einheit(text[end - 1]) == u'=') {
    --end;
    ++padding;
  }
  return end;
}

// The checks of decodeBitsTo on base64 given as ASCII bytes, without decoding: returns the text
// without its "=" fill. The characters are checked without a branch each; a bad one is looked for
// only once one was seen.
QByteArrayView base64Geprueft(QByteArrayView ascii) {
  // Has an entry for each of the 256 byte values, so the loop below can index it with a raw byte
  // and needs no range test.
  static constexpr std::array<std::uint8_t, 256> kFremd = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t c = 0; c < t.size(); ++c) t[c] = c < 128 && kBase64Rev[c] >= 0 ? 0 : 1;
    return t;
  }();
  const QByteArrayView body = ascii.first(base64Body(ascii));
  const qsizetype n = body.size();
  // Same length rule as decodeBitsTo: a body length of 1 modulo 4 leaves 6 bits, 2 leaves 4, 3
  // leaves 2 and 0 leaves none.
  const int restBits = static_cast<int>(n * 6 % 8);
  if (restBits >= 6) fail("base64", QStringLiteral("unmoegliche Laenge %1").arg(n));
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  std::uint8_t fremd = 0;
  // Collects the marks of all characters with OR, so the loop has the same work for good and bad
  // input. The position is lost here and found again by the loop below.
  for (qsizetype i = 0; i < n; ++i) fremd |= kFremd[p[i]];
  if (fremd != 0) {
    for (qsizetype i = 0; i < n; ++i) {
      if (kFremd[p[i]] != 0) fail("base64", badChar(QChar(einheit(body[i])), i));
    }
  }
  // Must come after the foreign character check, which ensures that the last byte is a valid index
  // into the 128-entry table and has no -1 there. Leftover bits also imply at least two
  // characters, so n - 1 is in range.
  if (restBits > 0 && (kBase64Rev[p[n - 1]] & ((1 << restBits) - 1)) != 0) {
    fail("base64", QStringLiteral("Restbits sind nicht null"));
  }
  return body;
}

}  // namespace

QString hexEncode(QByteArrayView bytes) {
  QString out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // Unsigned, so that the shift for a byte like 0xAB gives index 10 and not a negative one.
    const auto b = static_cast<unsigned char>(ch);
    out += QLatin1Char(kHex[b >> 4]);
    out += QLatin1Char(kHex[b & 0xF]);
  }
  return out;
}

QByteArray hexDecode(QStringView text) {
  if (text.size() % 2 != 0) fail("hex", QStringLiteral("ungerade Laenge %1").arg(text.size()));
  auto nibble = [&](qsizetype i) {
    const char16_t c = text[i].unicode();
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    fail("hex", badChar(text[i], i));
  };
  QByteArray out(text.size() / 2, Qt::Uninitialized);
  for (qsizetype i = 0; i < out.size(); ++i) {
    // The first character is the high half: "4f" becomes 4 << 4 | 15 = 0x4F. The even length
    // checked above keeps 2 * i + 1 inside the text.
    out[i] = static_cast<char>((nibble(2 * i) << 4) | nibble(2 * i + 1));
  }
  return out;
}

QString base64Encode(QByteArrayView bytes) {
  // The unpadded text has 0, 2 or 3 characters beyond a multiple of 4, so no more than two '='
  // follow.
  QString out = encodeBits(bytes, kBase64, 6);
  while (out.size() % 4 != 0) out += QLatin1Char('=');
  return out;
}

QByteArray base64Decode(QStringView text) { return decodeBits(text.first(base64Body(text)), kBase64Rev, 6, "base64"); }

SecretBytes base64EncodeSecret(const SecretBytes& bytes) {
  // Full padded length from the start: 1 to 3 bytes give 4 characters, 4 bytes give 8. The secret
  // text is therefore never moved into a larger buffer on the way.
  SecretBytes out((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  encodeBitsTo(bytes.view(), kBase64, 6, [&](char c) { out[i++] = static_cast<std::uint8_t>(c); });
  while (i < out.size()) out[i++] = '=';
  return out;
}

SecretBytes base64DecodeSecret(QByteArrayView ascii) {
  const QByteArrayView body = ascii.first(base64Body(ascii));
  // The body has lost its '=' fill, so this is the exact byte count: "TWE=" has a body of 3 and
  // gives 18 / 8 = 2.
  SecretBytes out(static_cast<std::size_t>(body.size()) * 6 / 8);
  std::size_t i = 0;
  decodeBitsTo(body, kBase64Rev, 6, "base64", [&](std::uint8_t b) { out[i++] = b; });
  return out;
}

qsizetype base64DecodedSize(QByteArrayView ascii) {
  // The relay checks every ciphertext it passes on undecoded.
  return base64Geprueft(ascii).size() * 6 / 8;
}

QByteArray base64EncodeAscii(QByteArrayView bytes) {
  // Three bytes to four characters at a time, written into place.
  QByteArray out((bytes.size() + 2) / 3 * 4, Qt::Uninitialized);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  char* ziel = out.data();
  const qsizetype n = bytes.size();
  qsizetype i = 0;
  for (; i + 3 <= n; i += 3) {
    // Packs three bytes into 24 bits and cuts them into four groups of 6. "Man" is 0x4D616E, which
    // splits into 19, 22, 5 and 46 and reads "TWFu". The top group needs no mask because nothing
    // lies above bit 23.
    const std::uint32_t v = std::uint32_t{p[i]} << 16 | std::uint32_t{p[i + 1]} << 8 | p[i + 2];
    *ziel++ = kBase64[v >> 18];
    *ziel++ = kBase64[(v >> 12) & 63];
    *ziel++ = kBase64[(v >> 6) & 63];
    *ziel++ = kBase64[v & 63];
  }
  if (i < n) {
    // One or two bytes remain. Two give three characters and one '=', one gives two characters and
    // two '='; the missing bytes count as zero bits.
    const bool zwei = i + 2 == n;
    const std::uint32_t v = std::uint32_t{p[i]} << 16 | (zwei ? std::uint32_t{p[i + 1]} << 8 : 0);
    *ziel++ = kBase64[v >> 18];
    *ziel++ = kBase64[(v >> 12) & 63];
    *ziel++ = zwei ? kBase64[(v >> 6) & 63] : '=';
    *ziel = '=';
  }
  return out;
}

QByteArray base64DecodeAscii(QByteArrayView ascii) {
  // One pass, four characters at a time, through a table that marks foreign characters: a text
  // found wrong is checked again for the reason to name.
  static constexpr std::array<std::uint8_t, 256> kWert = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t c = 0; c < t.size(); ++c) {
      // Valid values stay below 64, so bit 0x80 can only come from a foreign character and
      // survives being ORed with other values.
      t[c] = c < 128 && kBase64Rev[c] >= 0 ? static_cast<std::uint8_t>(kBase64Rev[c]) : 0x80;
    }
    return t;
  }();
  // The recheck normally throws with the exact reason. The general failure after it makes sure
  // that this lambda never returns to the decoding code.
  const auto falsch = [&] {
    base64Geprueft(ascii);
    fail("base64", QStringLiteral("ungueltig"));
  };
  const QByteArrayView body = ascii.first(base64Body(ascii));
  const qsizetype n = body.size();
  const int restBits = static_cast<int>(n * 6 % 8);
  if (restBits >= 6) falsch();
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  QByteArray out(n * 6 / 8, Qt::Uninitialized);
  auto* ziel = reinterpret_cast<unsigned char*>(out.data());
  std::uint32_t fremd = 0;
  // Besides giving the value, each lookup adds its mark to `fremd`, so a character read through
  // this lambda is also checked. Bytes decoded from a bad text are discarded when the final test
  // throws.
  const auto wert = [&](qsizetype i) {
    const std::uint32_t w = kWert[p[i]];
    fremd |= w;
    return w;
  };
  qsizetype i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint32_t v = wert(i) << 18 | wert(i + 1) << 12 | wert(i + 2) << 6 | wert(i + 3);
    *ziel++ = static_cast<unsigned char>(v >> 16);
    *ziel++ = static_cast<unsigned char>(v >> 8);
    *ziel++ = static_cast<unsigned char>(v);
  }
  // Two or three characters are left before the fill: one or two bytes, the rest bits zero.
  if (i < n) {
    const bool drei = i + 3 == n;
    // With three characters left this is the third, with two it is the second again. In both cases
    // it holds the leftover bits tested below: 2 of them for three characters, 4 for two.
    const std::uint32_t letzter = wert(n - 1);
    const std::uint32_t v = wert(i) << 18 | wert(i + 1) << 12 | (drei ? letzter << 6 : 0);
    *ziel++ = static_cast<unsigned char>(v >> 16);
    if (drei) *ziel = static_cast<unsigned char>(v >> 8);
    if ((letzter & ((1U << restBits) - 1)) != 0) falsch();
  }
  // One test for the whole text, made before the decoded bytes reach the caller.
  if ((fremd & 0x80) != 0) falsch();
  return out;
}

QString base64UrlEncode(QByteArrayView bytes) { return encodeBits(bytes, kBase64Url, 6); }

// The text goes in whole, without base64Body, so a trailing '=' counts as a foreign character.
QByteArray base64UrlDecode(QStringView text) { return decodeBits(text, kBase64UrlRev, 6, "base64url"); }

QString base32Encode(QByteArrayView bytes) { return encodeBits(bytes, kBase32, 5); }

QByteArray base32Decode(QStringView text) { return decodeBits(text, kBase32Rev, 5, "base32"); }

bool isStrictUtf8(QByteArrayView bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const qsizetype n = bytes.size();
  for (qsizetype i = 0; i < n;) {
    // Eight ASCII bytes at a time: peer text is mostly JSON and base64.
    std::uint64_t acht = 0;
    while (i + 8 <= n && (std::memcpy(&acht, p + i, 8), (acht & 0x8080808080808080ULL) == 0)) i += 8;
    // Needed before p[i] is read, since the loop above can end exactly at the end of the input. It
    // otherwise stops at a block holding a non-ASCII byte or at fewer than eight bytes, and the
    // code below advances by one character before blocks are tried again.
    if (i == n) break;
    const unsigned char b = p[i];
    int follow = 0;
    // Allowed range of the second byte. Some lead bytes narrow it below; later bytes have the full
    // 0x80 to 0xBF.
    unsigned char min2 = 0x80;
    unsigned char max2 = 0xbf;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      follow = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      follow = 2;
      if (b == 0xe0) min2 = 0xa0;  // overlong
      if (b == 0xed) max2 = 0x9f;  // surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      follow = 3;
      if (b == 0xf0) min2 = 0x90;  // overlong
      if (b == 0xf4) max2 = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    // The last byte of the character must lie inside the input before any of its bytes is read.
    // For E2 82 at the end, i = 0, follow = 2 and n = 2, so the cut-off character is refused.
    if (i + follow >= n) return false;
    if (p[i + 1] < min2 || p[i + 1] > max2) return false;
    for (int k = 2; k <= follow; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
    }
    i += follow + 1;
  }
  return true;
}

std::optional<QString> strictUtf8(QByteArrayView bytes) {
  if (!isStrictUtf8(bytes)) return std::nullopt;
  // QString::fromUtf8 would drop a leading byte-order mark.
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  return decoder.decode(bytes);
}

}  // namespace kelto::codec
