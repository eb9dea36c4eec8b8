/*
 * Checks the frame around a ciphertext: one version byte, one type byte, then at least one byte of
 * ciphertext. Frames are parsed with fromBytes, built with of and written back with toBytes, and
 * refusals are compared by their complete error text. Parsed and built envelopes point into the
 * caller's buffer, so the tests keep the source array in a local while they read the view.
 */
#include "core/wire/envelope.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

// Taking ints lets a row write 200 or 255 without a narrowing error; the cast turns 255 into the
// byte 0xFF.
QByteArray bytes(std::initializer_list<int> werte) {
  QByteArray out;
  for (int w : werte) out.append(static_cast<char>(w));
  return out;
}

TEST(Envelope, FromBytesFailureTexts) {
  const struct {
    QByteArray eingabe;
    const char* text;
  } rows[] = {
      {QByteArray(), "EnvelopeFormatException: Umschlag ohne Inhalt"},
      {bytes({1, 2}), "EnvelopeFormatException: Umschlag ohne Inhalt"},
      {bytes({2, 2, 0}), "EnvelopeFormatException: Umschlagsfassung 2 ist dieser App unbekannt"},
      {bytes({0, 3, 0}), "EnvelopeFormatException: Umschlagsfassung 0 ist dieser App unbekannt"},
      {bytes({255, 2, 0}), "EnvelopeFormatException: Umschlagsfassung 255 ist dieser App unbekannt"},
      {bytes({1, 7, 0}), "EnvelopeFormatException: unbekannte Nachrichtenart 7"},
      {bytes({1, 1, 0}), "EnvelopeFormatException: unbekannte Nachrichtenart 1"},
      {bytes({1, 200, 0, 0}), "EnvelopeFormatException: unbekannte Nachrichtenart 200"},
  };
  // The rows with 255 and 200 need the header bytes read as unsigned: as signed chars they would
  // be reported as -1 and -56.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.eingabe.toHex().toStdString());
    try {
      Envelope::fromBytes(row.eingabe);
      ADD_FAILURE() << "no error";
    } catch (const EnvelopeFormatException& e) {
      EXPECT_EQ(e.text(), QString::fromUtf8(row.text));
    }
  }
}

TEST(Envelope, ReadsAndWritesTheFrame) {
  const QByteArray kurz = bytes({1, 2, 0});
  const Envelope e = Envelope::fromBytes(kurz);
  EXPECT_EQ(e.version(), 1);
  EXPECT_EQ(e.type(), 2);
  EXPECT_EQ(e.ciphertext(), QByteArrayView(bytes({0})));
  EXPECT_EQ(e.toBytes(), kurz);

  const QByteArray lang = bytes({1, 3, 0x44, 9, 8, 7});
  const Envelope p = Envelope::fromBytes(lang);
  EXPECT_EQ(p.type(), 3);
  // The ciphertext is a view of the received bytes, not a copy.
  EXPECT_EQ(p.ciphertext().data(), lang.constData() + 2);
  EXPECT_EQ(p.toBytes(), lang);
}

// The type is checked when building too, with a different text from the parser's, and type 0 is
// refused like 7 and 8.
TEST(Envelope, OfFramesOnlyWhisperAndPreKeyMessages) {
  const QByteArray c = bytes({0x44, 1, 2});
  EXPECT_EQ(Envelope::of(2, c).toBytes(), bytes({1, 2, 0x44, 1, 2}));
  EXPECT_EQ(Envelope::of(3, c).toBytes(), bytes({1, 3, 0x44, 1, 2}));
  EXPECT_EQ(Envelope::of(3, c).ciphertext().data(), c.constData());
  for (int art : {7, 8, 0}) {
    SCOPED_TRACE(art);
    try {
      Envelope::of(art, c);
      ADD_FAILURE() << "no error";
    } catch (const EnvelopeFormatException& e) {
      EXPECT_EQ(e.text(), QStringLiteral("EnvelopeFormatException: nicht versendbare Art %1").arg(art));
    }
  }
}

}  // namespace
}  // namespace kelto
