/*
 * Holds the base64, base64url, base32, hex and UTF-8 functions to known answers, exact error texts
 * and round trips. Base64 has several entry points, for text, for ASCII bytes and for the decoded
 * size alone, and the tests demand the same verdict from each on the same input. Tables drive most
 * of the checks, with the row's name or plain text in the trace.
 */
#include "base/codec.h"

#include "base/errors.h"
#include "support/test_random.h"

#include <gtest/gtest.h>

#include <optional>

namespace kelto::codec {
namespace {

// RFC 4648 section 10, for each codec in both directions.
TEST(Codec, Rfc4648Vectors) {
  // Only base64 carries padding; the base64url and base32 columns are written without it.
  struct Row {
    const char* plain;
    const char* base64;
    const char* base64url;
    const char* base32;
    const char* hex;
  };
  const Row rows[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "MY", "66"},
      {"fo", "Zm8=", "Zm8", "MZXQ", "666f"},
      {"foo", "Zm9v", "Zm9v", "MZXW6", "666f6f"},
      {"foob", "Zm9vYg==", "Zm9vYg", "MZXW6YQ", "666f6f62"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI", "666f6f626172"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plain);
    const QByteArray plain(row.plain);
    EXPECT_EQ(base64Encode(plain), QLatin1String(row.base64));
    EXPECT_EQ(base64Decode(QString::fromLatin1(row.base64)), plain);
    // The size follows from length and padding: "Zm8=" is one group of four, so 3 bytes less one
    // for the "=", which gives 2.
    EXPECT_EQ(base64DecodedSize(QByteArray(row.base64)), plain.size());
    EXPECT_EQ(base64DecodeAscii(QByteArray(row.base64)), plain);
    EXPECT_EQ(base64EncodeAscii(plain), QByteArray(row.base64));
    EXPECT_EQ(base64UrlEncode(plain), QLatin1String(row.base64url));
    EXPECT_EQ(base64UrlDecode(QString::fromLatin1(row.base64url)), plain);
    EXPECT_EQ(base32Encode(plain), QLatin1String(row.base32));
    EXPECT_EQ(base32Decode(QString::fromLatin1(row.base32)), plain);
    EXPECT_EQ(hexEncode(plain), QLatin1String(row.hex));
    EXPECT_EQ(hexDecode(QString::fromLatin1(row.hex)), plain);
  }
  // The rows above never reach the last two letters of the alphabet. The bits of fb ff split into
  // 62, 63 and 60, which is "+/8" here and "-_8" in the URL form.
  EXPECT_EQ(base64Encode(QByteArray("\xfb\xff", 2)), QStringLiteral("+/8="));
  EXPECT_EQ(base64UrlEncode(QByteArray("\xfb\xff", 2)), QStringLiteral("-_8"));
  // Decoding takes both cases, while the encoder writes lower case, as the "666f" rows show.
  EXPECT_EQ(hexDecode(u"DEADbeef"), QByteArray("\xde\xad\xbe\xef"));
}

TEST(Codec, MalformedInputFailsWithReason) {
  struct Row {
    const char* name;
    // A plain function pointer, so the loop can also compare it to pick out the base64 rows.
    QByteArray (*decode)(QStringView);
    const char16_t* input;
    const char* text;
  };
  // Positions count from 0. Lengths are impossible when the last group cannot end on a whole byte:
  // one base64url character has only 6 bits, and three base32 characters have 15, one byte and a
  // leftover of 7 where a character too many was written. Leftover bits must be zero: in "Zh=="
  // the h is 33, binary 100001, of which only the first two bits belong to the byte, and the
  // remaining 0001 is refused.
  const Row rows[] = {
      {"hex odd", hexDecode, u"abc", "FormatError: hex: ungerade Laenge 3"},
      {"hex char", hexDecode, u"0g", "FormatError: hex: unerlaubtes Zeichen \"g\" an Stelle 1"},
      {"b64 length", base64Decode, u"Zm9", "FormatError: base64: Laenge 3 ist kein Vielfaches von 4"},
      {"b64 url char", base64Decode, u"-_8=", "FormatError: base64: unerlaubtes Zeichen \"-\" an Stelle 0"},
      {"b64 inner pad", base64Decode, u"Zg=a", "FormatError: base64: unerlaubtes Zeichen \"=\" an Stelle 2"},
      {"b64 triple pad", base64Decode, u"Z===", "FormatError: base64: unerlaubtes Zeichen \"=\" an Stelle 1"},
      {"b64 bits", base64Decode, u"Zh==", "FormatError: base64: Restbits sind nicht null"},
      {"b64 late char", base64Decode, u"Zm9vYmFyYmF6cXV4*mFy",
       "FormatError: base64: unerlaubtes Zeichen \"*\" an Stelle 16"},
      {"b64 non-ASCII", base64Decode, u"Zm9vYmFy\u00e4mFy",
       "FormatError: base64: unerlaubtes Zeichen \"\u00e4\" an Stelle 8"},
      {"b64url pad", base64UrlDecode, u"Zg==", "FormatError: base64url: unerlaubtes Zeichen \"=\" an Stelle 2"},
      {"b64url length", base64UrlDecode, u"Z", "FormatError: base64url: unmoegliche Laenge 1"},
      {"b32 lower", base32Decode, u"my", "FormatError: base32: unerlaubtes Zeichen \"m\" an Stelle 0"},
      {"b32 digit", base32Decode, u"M1", "FormatError: base32: unerlaubtes Zeichen \"1\" an Stelle 1"},
      {"b32 length", base32Decode, u"MZX", "FormatError: base32: unmoegliche Laenge 3"},
      {"b32 pad", base32Decode, u"MY======", "FormatError: base32: unerlaubtes Zeichen \"=\" an Stelle 2"},
      {"b32 bits", base32Decode, u"MZ", "FormatError: base32: Restbits sind nicht null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.decode(QStringView(row.input));
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.text(), QString::fromUtf8(row.text));
    }
    // The check of base64 passed on undecoded, and the decoder of ASCII bytes, refuse the same
    // text for the same reason.
    if (row.decode != base64Decode) continue;
    try {
      base64DecodedSize(QStringView(row.input).toLatin1());
      ADD_FAILURE() << "size check accepted";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.text(), QString::fromUtf8(row.text));
    }
    try {
      base64DecodeAscii(QStringView(row.input).toLatin1());
      ADD_FAILURE() << "ASCII decoder accepted";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.text(), QString::fromUtf8(row.text));
    }
  }
}

// The one UTF-8 reader of peer text: every malformed form is refused, and what is
// accepted decodes to exactly its code points (a byte-order mark included).
TEST(Codec, StrictUtf8) {
  // An empty optional means refused, which is distinct from the empty string that empty input
  // decodes to.
  struct Row {
    const char* name;
    QByteArray bytes;
    std::optional<QString> text;
  };
  // Text containing NUL needs an explicit length, or it would be cut there. Among the refused
  // forms, c0 af would decode to 2F, a slash that fits in one byte; ed a0 80 would be U+D800, the
  // first surrogate; f4 90 80 80 would be U+110000, one past the highest code point.
  const Row rows[] = {
      {"empty", "", QString()},
      {"ascii with NUL", QByteArray("a\0b", 3), QStringView(u"a\0b", 3).toString()},
      {"two to four bytes", "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", QStringView(u"\u00fc\u20ac\U0001F600").toString()},
      {"byte-order mark kept", "\xef\xbb\xbfx", QStringView(u"\ufeffx").toString()},
      {"highest code point", "\xf4\x8f\xbf\xbf", QStringView(u"\U0010FFFF").toString()},
      {"last before surrogates", "\xed\x9f\xbf", QStringView(u"\ud7ff").toString()},
      {"after a long ASCII run", "0123456789abcdef\xc3\xbc", QStringView(u"0123456789abcdef\u00fc").toString()},
      {"malformed after a long ASCII run", "0123456789\xc0\xaf", std::nullopt},
      {"cut after a long ASCII run", "0123456789abcdef\xe2\x82", std::nullopt},
      {"overlong two bytes", "\xc0\xaf", std::nullopt},
      {"overlong three bytes", "\xe0\x80\xaf", std::nullopt},
      {"overlong four bytes", "\xf0\x80\x80\xaf", std::nullopt},
      {"surrogate", "\xed\xa0\x80", std::nullopt},
      {"above U+10FFFF", "\xf4\x90\x80\x80", std::nullopt},
      {"lead byte F5", "\xf5\x80\x80\x80", std::nullopt},
      {"lone continuation", "a\x80", std::nullopt},
      {"cut at the end", "a\xe2\x82", std::nullopt},
      {"continuation missing inside", "\xe2\x28\xa1", std::nullopt},
      {"FF", "\xff", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(strictUtf8(row.bytes), row.text);
    // The check without decoding has to agree with the decoder on each row.
    EXPECT_EQ(isStrictUtf8(row.bytes), row.text.has_value());
  }
}

TEST(Codec, RandomBytesRoundTrip) {
  // Lengths 0 to 69 cover every remainder of the 3-byte groups of base64 and the 5-byte groups of
  // base32, with no input at all as the first case.
  for (int n = 0; n < 70; ++n) {
    const QByteArray bytes = test::randomTestBytes(static_cast<std::size_t>(n));
    ASSERT_EQ(base64Decode(base64Encode(bytes)), bytes);
    // Base64 text is pure ASCII, so toLatin1 loses nothing.
    ASSERT_EQ(base64DecodedSize(base64Encode(bytes).toLatin1()), n);
    ASSERT_EQ(base64DecodeAscii(base64Encode(bytes).toLatin1()), bytes);
    ASSERT_EQ(base64EncodeAscii(bytes), base64Encode(bytes).toLatin1());
    ASSERT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes);
    ASSERT_EQ(base32Decode(base32Encode(bytes)), bytes);
    ASSERT_EQ(hexDecode(hexEncode(bytes)), bytes);
  }
}

}  // namespace
}  // namespace kelto::codec
