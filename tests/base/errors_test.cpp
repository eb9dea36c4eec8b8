/*
 * Pins down how errors render and how they are caught. Every expected text has the form kind name,
 * colon, message, and text() and what() must agree on it. Kinds declared with KELTO_FAILURE_KIND
 * must report their own name even through a handler for their base.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

KELTO_FAILURE_KIND(SampleException, KeltoException);
KELTO_FAILURE_KIND(DerivedSampleException, SampleException);

TEST(Errors, TextFormIsKindNameColonMessage) {
  // The error is stored by value as the base type, so a derived error is sliced here; the kind
  // name has to survive that copy.
  struct Row {
    KeltoException error;
    const char* text;
  };
  const Row rows[] = {
      {ArgumentError(QStringLiteral("zu lang")), "ArgumentError: zu lang"},
      {StateError(QStringLiteral("geschlossen")), "StateError: geschlossen"},
      {TypeError(QStringLiteral("v: erwartet integer")), "TypeError: v: erwartet integer"},
      {FormatError(QStringLiteral("kaputt")), "FormatError: kaputt"},
      {argumentError("laenge", QStringLiteral("negativ")), "ArgumentError: laenge: negativ"},
      {DerivedSampleException(QStringLiteral("Schlüssel")), "DerivedSampleException: Schlüssel"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.text(), QString::fromUtf8(row.text));
    EXPECT_STREQ(row.error.what(), row.text);
  }
}

TEST(Errors, SubclassKeepsItsOwnNameAndIsCaughtAsBase) {
  try {
    throw DerivedSampleException(QStringLiteral("x"));
  } catch (const SampleException& e) {
    EXPECT_EQ(e.name(), QStringLiteral("DerivedSampleException"));
    EXPECT_EQ(e.message(), QStringLiteral("x"));
  }
}

}  // namespace
}  // namespace kelto
