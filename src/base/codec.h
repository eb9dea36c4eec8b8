#pragma once

#include "base/secret.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// Strict text codecs. Decoders accept exactly the canonical form and throw
// FormatError naming what is wrong; they never skip characters silently.
namespace kelto::codec {

QString hexEncode(QByteArrayView bytes);  // lower case
QByteArray hexDecode(QStringView text);   // either case, even length

QString base64Encode(QByteArrayView bytes);  // RFC 4648 section 4, with padding
QByteArray base64Decode(QStringView text);

// The same base64 for secrets: the text is ASCII bytes in SecretBytes, never a QString.
SecretBytes base64EncodeSecret(const SecretBytes& bytes);
SecretBytes base64DecodeSecret(QByteArrayView ascii);
// Checks base64 given as ASCII bytes as strictly as base64Decode and returns the size of what
// it decodes to, without decoding it: for text that is passed on as it came.
qsizetype base64DecodedSize(QByteArrayView ascii);
// base64Encode into ASCII bytes, for text that goes on as bytes.
QByteArray base64EncodeAscii(QByteArrayView bytes);
// base64Decode of the same text given as ASCII bytes, checked as strictly and decoded without a
// QString in between.
QByteArray base64DecodeAscii(QByteArrayView ascii);

QString base64UrlEncode(QByteArrayView bytes);  // RFC 4648 section 5, no padding
QByteArray base64UrlDecode(QStringView text);

QString base32Encode(QByteArrayView bytes);  // RFC 4648 section 6, upper case, no padding
QByteArray base32Decode(QStringView text);   // upper case only, no padding

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no character cut
// off at the end. A leading byte-order mark is text like any other and kept. Gives nullopt
// when the bytes are malformed, so that each reader reports it in its own terms.
std::optional<QString> strictUtf8(QByteArrayView bytes);
// Whether strictUtf8 takes `bytes`, without decoding them.
bool isStrictUtf8(QByteArrayView bytes);

}  // namespace kelto::codec
