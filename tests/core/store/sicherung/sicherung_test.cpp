/*
 * Tests the sealed backup: a key derived from the identity's entropy encrypts a JSON document
 * behind a readable magic prefix, and unpacking returns the document or refuses with a fixed text.
 * The Sync functions and their task versions, run through runTask, must agree. entropie and inhalt
 * return the same data for the same arguments, so the tests can build keys and contents afresh and
 * still compare them.
 */
#include "core/store/sicherung/sicherung.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "core/crypto/bip39.h"
#include "core/errors/fehler.h"
#include "support/run_task.h"

#include "support/fehler_text.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace kelto {
namespace {

// Fills 16 bytes with i * 11 + salz, so salz 1 gives 1, 12, 23 up to 166. Another salz changes
// each byte and stands for another identity.
SecretBytes entropie(std::uint8_t salz) {
  SecretBytes e(16);
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(i * 11 + salz);
  return e;
}

json::Json inhalt() {
  return json::parse(R"({"v":1,"kontakte":[],"nachrichten":[{"id":"m","body":"Grüße"}],"reaktionen":[],)"
                     R"("stimmen":[],"anhaenge":[],"dateien":[]})");
}

TEST(Sicherung, KeyIsHkdfOfTheSeedOfTheIdentitysWords) {
  const SecretBytes key = Sicherung::schluesselSync(entropie(1));
  ASSERT_EQ(key.size(), 32u);
  // Derives the key a second time from its parts. A change to the words, the seed or the label
  // would make existing backups unreadable, and it fails here.
  const SecretBytes seed = Bip39::mnemonicToSeedSync(Bip39::entropyToMnemonic(entropie(1)));
  EXPECT_EQ(key.view(), crypto::hkdfSha256(seed.view(), {}, "kelto backup key v1", 32).view());
  EXPECT_NE(key.view(), Sicherung::schluesselSync(entropie(2)).view());
  EXPECT_EQ(test::runTask(Sicherung::schluessel(entropie(1))).view(), key.view());
}

TEST(Sicherung, SealedFileRoundTripsAndTwoSealsDiffer) {
  const SecretBytes key = Sicherung::schluesselSync(entropie(1));
  const QByteArray a = Sicherung::verpackeSync(inhalt(), key);
  const QByteArray b = test::runTask(Sicherung::verpacke(inhalt(), key.clone()));
  EXPECT_TRUE(a.startsWith("KELTO-SICHERUNG-1"));
  // 17 bytes of magic, 12 of nonce, the compact JSON and a 16 byte tag.
  EXPECT_EQ(a.size(), 17 + 12 + json::compact(inhalt()).size() + 16);
  // Skips the magic, which both share; the rest differs although key and content are the same.
  EXPECT_NE(a.mid(17), b.mid(17));
  EXPECT_EQ(Sicherung::entpackeSync(a, key), inhalt());
  EXPECT_EQ(test::runTask(Sicherung::entpacke(b, key.clone())), inhalt());
}

TEST(Sicherung, EveryRefusalHasItsText) {
  const SecretBytes key = Sicherung::schluesselSync(entropie(1));
  const SecretBytes fremd = Sicherung::schluesselSync(entropie(2));
  const QByteArray gut = Sicherung::verpackeSync(inhalt(), key);
  QByteArray gekippt = gut;
  // The ciphertext starts at 17 + 12 = 29, so byte 40 lies inside it, and one flipped bit must
  // break the tag.
  gekippt[40] = static_cast<char>(gekippt[40] ^ 1);
  QByteArray ohneMagie = gut;
  ohneMagie[0] = 'k';
  struct Fall {
    const char* name;
    QByteArray bytes;
    const SecretBytes& key;
    QString text;
  };
  const QString passtNicht = QStringLiteral("SicherungPasstNichtException: ");
  // The shortest possible file has 17 + 12 + 16 = 45 bytes: 44 are refused for their length, 45
  // get as far as decryption and fail there. The last three cases decrypt correctly and are
  // refused for their content; 1.0 does not pass for the integer 1.
  const Fall faelle[] = {
      {"44 Byte", Sicherung::magie() + QByteArray(27, '\0'), key, passtNicht + "zu kurz"},
      {"45 Byte mit Magie", Sicherung::magie() + QByteArray(28, '\0'), key,
       passtNicht + "gehoert zu einer anderen Identitaet oder ist beschaedigt"},
      {"ohne Magie", ohneMagie, key, passtNicht + "keine Kelto-Sicherung"},
      {"andere Identitaet", gut, fremd, passtNicht + "gehoert zu einer anderen Identitaet oder ist beschaedigt"},
      {"gekipptes Bit", gekippt, key, passtNicht + "gehoert zu einer anderen Identitaet oder ist beschaedigt"},
      {"v 2", Sicherung::verpackeSync(json::parse(R"({"v":2,"kontakte":[]})"), key), key,
       passtNicht + "unbekannte Fassung"},
      {"v 1.0", Sicherung::verpackeSync(json::parse(R"({"v":1.0})"), key), key, passtNicht + "unbekannte Fassung"},
      {"Liste", Sicherung::verpackeSync(json::parse("[1]"), key), key, passtNicht + "unbekannte Fassung"},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    EXPECT_EQ(test::fehlerTextVon([&] { Sicherung::entpackeSync(fall.bytes, fall.key); }), fall.text);
  }
  // A plaintext that is no JSON can only come with the right key: the decoder's error.
  const QByteArray nonce(12, 'n');
  // Sealed by hand, with the magic as associated data, since verpackeSync takes JSON and could not
  // produce this content.
  const QByteArray keinJson =
      Sicherung::magie() + nonce + crypto::chachaSeal(key.view(), nonce, "kein json", Sicherung::magie());
  EXPECT_TRUE(
      test::fehlerTextVon([&] { Sicherung::entpackeSync(keinJson, key); }).startsWith(QStringLiteral("FormatError: ")));
  // Through the thread pool the failure arrives unchanged.
  EXPECT_EQ(test::fehlerTextVon([&] { test::runTask(Sicherung::entpacke(gut, fremd.clone())); }),
            passtNicht + "gehoert zu einer anderen Identitaet oder ist beschaedigt");
}

}  // namespace
}  // namespace kelto
