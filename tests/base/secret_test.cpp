/*
 * Covers the byte buffer for secrets and the helpers around it: wiping, comparison and random
 * values. Ownership is the main thread: a move empties its source, a clone has its own bytes, and
 * clearing gives the storage up.
 */
#include "base/secret.h"

#include "base/errors.h"

#include <gtest/gtest.h>

#include <set>

namespace kelto {
namespace {

TEST(SecretBytes, MoveLeavesSourceEmptyAndCloneIsIndependent) {
  SecretBytes a = SecretBytes::copyOf(QByteArrayLiteral("geheim"));
  SecretBytes b = a.clone();
  b[0] = 'G';
  EXPECT_EQ(a.view(), QByteArrayView("geheim"));
  SecretBytes c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(c.view(), QByteArrayView("geheim"));
  EXPECT_EQ(b.view(), QByteArrayView("Geheim"));
}

TEST(SecretBytes, SliceChecksBounds) {
  SecretBytes s = SecretBytes::copyOf(QByteArrayLiteral("0123456789"));
  EXPECT_EQ(s.slice(2, 3).view(), QByteArrayView("234"));
  // An empty slice may start right at the end, at 10 of 10. 8 + 3 = 11 runs past the end, and a
  // start of 11 is refused even for zero bytes.
  EXPECT_EQ(s.slice(10, 0).size(), 0u);
  EXPECT_THROW(s.slice(8, 3), ArgumentError);
  EXPECT_THROW(s.slice(11, 0), ArgumentError);
}

TEST(SecretBytes, ClearReleasesTheBytes) {
  SecretBytes s = randomSecret(32);
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), nullptr);
}

TEST(WipeDeathTest, SharedTextStopsADebugBuild) {
#ifdef QT_NO_DEBUG
  GTEST_SKIP() << "assertions are compiled out";
#else
  // detach() gives the text its own heap buffer, and the copy then shares it, so wiping would also
  // hit kopie.
  const auto geteilt = [] {
    QString text = QStringLiteral("geheimes wort");
    text.detach();
    const QString kopie = text;
    wipe(text);
  };
  EXPECT_DEATH(geteilt(), "shared text cannot be wiped");
  // An unshared text and an empty one are fine.
  QString allein = QStringLiteral("wort");
  allein.detach();
  wipe(allein);
  QString leer;
  wipe(leer);
  EXPECT_TRUE(allein.isEmpty());
#endif
}

TEST(ConstantTime, EqualsComparesContentAndLength) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "ab"));
  EXPECT_FALSE(constantTimeEquals(QByteArray(16, '\0'), QByteArray(15, '\0')));
}

TEST(Random, BytesDifferAndUniformStaysInRange) {
  EXPECT_EQ(randomBytes(32).size(), 32);
  EXPECT_NE(randomBytes(32), randomBytes(32));
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto v = randomUniform(5);
    ASSERT_LT(v, 5u);
    seen.insert(v);
  }
  // With 2000 draws, missing one of five values by chance is practically impossible.
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_THROW(randomUniform(0), ArgumentError);
}

}  // namespace
}  // namespace kelto
