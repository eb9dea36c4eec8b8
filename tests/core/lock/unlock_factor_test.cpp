/*
 * Exercises the two ways of opening a key slot: a passphrase from which the key is derived, and a
 * key that the platform guards behind a channel. The round trips seal a fixed 16-byte pattern with
 * createSlot, open the slot again and compare the bytes, while the refusals expect an exception.
 * The platform side is a simulator that holds its wrapping key in memory, and the wrapped result
 * lies as a file in a temporary folder, so opening such a slot needs both.
 */
#include "core/lock/unlock_factor.h"

#include "core/lock/geraete_fach.h"
#include "core/lock/lock_test_hilfe.h"
#include "support/run_task.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using std::chrono::minutes;
using test::entropieMuster;
using test::runTask;

TEST(PassphraseFactor, StaerkeSchaetzung) {
  struct Fall {
    QString text;
    int bits;
  };
  // The pairs sit on both sides of the 60 bits required: 12 lowercase letters give 55 and 13 give
  // 60, 18 digits give 58 and 19 give 61. The last row is one character but two UTF-16 code units,
  // hence the same 10 as two umlauts.
  const Fall faelle[] = {
      {QString(), 0},
      {QStringLiteral("abcdefghijkl"), 55},
      {QStringLiteral("abcdefghijklm"), 60},
      {QStringLiteral("abcDEF1234"), 59},
      {QStringLiteral("abC1 !xY9."), 64},
      {QStringLiteral("123456789012345678"), 58},
      {QStringLiteral("1234567890123456789"), 61},
      {QStringLiteral("aaaa"), 18},
      // Non-ASCII counts in the 33-character class, length in UTF-16 code units.
      {QStringLiteral("ää"), 10},
      {QString::fromUtf8("\xF0\x9F\x94\x91"), 10},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.text.toStdString());
    EXPECT_EQ(PassphraseFactor::schaetzeBits(f.text), f.bits);
  }
}

TEST(PassphraseFactor, SchwachesPasswortScheitertVorDerAbleitung) {
  PassphraseFactor schwach(QStringLiteral("abcdefghijkl"));
  try {
    runTask(schwach.createSlot(entropieMuster(), 1));
    FAIL();
  } catch (const WeakPassphraseException& e) {
    EXPECT_EQ(e.text(), QStringLiteral("WeakPassphraseException: geschaetzt rund 55 Bit, verlangt sind 60"));
    EXPECT_EQ(e.geschaetzt(), 55);
    EXPECT_EQ(e.verlangt(), 60);
  }
  // The panic passphrase skips the rule.
  PassphraseFactor panik(QStringLiteral("abcd"), true);
  const KeySlot slot = runTask(panik.createSlot(entropieMuster(), 1), minutes(1));
  // Kind and label are those of an ordinary passphrase slot, so neither gives the panic slot away.
  EXPECT_EQ(slot.kind, UnlockFactorKind::passphrase);
  EXPECT_EQ(slot.label, QStringLiteral("Passwort"));
  EXPECT_EQ(slot.kdf->memory, 19456);
  EXPECT_EQ(runTask(panik.unlock(slot), minutes(1)).view(), entropieMuster().view());
  EXPECT_THROW(runTask(PassphraseFactor(QStringLiteral("abce"), true).unlock(slot), minutes(1)), UnlockFailedException);
}

TEST(PassphraseFactor, AltesUtf16FachOeffnetUndWirdUtf8) {
  const KeyVault alt = KeyVault::fromJsonString(test::dateiBytes(QStringLiteral(KELTO_VAULT_DATEN "/alt_utf16.json")));
  const KeySlot slot = alt.slots().at(0);
  PassphraseFactor faktor(QStringLiteral("Grüße-ä-Kelto-7"));
  // The case means nothing unless the passphrase holds characters beyond ASCII, here ü, ß and ä.
  ASSERT_TRUE(faktor._ausserhalbAscii());
  const FachOeffnung offen = runTask(faktor.oeffne(slot), minutes(1));
  EXPECT_FALSE(offen.aktuell);
  EXPECT_EQ(offen.klartext.view(), entropieMuster().view());
  ASSERT_TRUE(offen.neuesFach);
  // The same id and the same derivation parameters let the replacement take the old slot's place;
  // only the key it is sealed under differs.
  EXPECT_EQ(offen.neuesFach->id, slot.id);
  EXPECT_EQ(offen.neuesFach->kdf, slot.kdf);
  // The replacement opens with the UTF-8 derivation alone.
  const SecretBytes utf8Kek = runTask(faktor.deriveKek(std::nullopt, *offen.neuesFach), minutes(1));
  // Opens with the derived key directly, because going through the factor could hide a fallback to
  // the old encoding.
  const FachOeffnung neu = KeyVault::oeffneUndErneuere(*offen.neuesFach, utf8Kek);
  EXPECT_TRUE(neu.aktuell);
  EXPECT_FALSE(neu.neuesFach);
  EXPECT_EQ(neu.klartext.view(), entropieMuster().view());
  // Another passphrase fails after the retry too.
  EXPECT_THROW(runTask(PassphraseFactor(QStringLiteral("Grüße-ä-Kelto-8")).oeffne(slot), minutes(1)),
               UnlockFailedException);
}

TEST(PassphraseFactor, FachOhneAbleitungOeffnetNicht) {
  const SecretBytes kek = key_vault::zufallsGeheimnis(32);
  // Sealed correctly but without derivation parameters, so their absence is the reason for both
  // failures: oeffne reports a slot that does not open, deriveKek a format error.
  const KeySlot ohne = KeyVault::sealSlot(1, kek, UnlockFactorKind::passphrase, QString(), entropieMuster());
  PassphraseFactor faktor(QStringLiteral("irgendein-langes-Passwort"));
  EXPECT_THROW(runTask(faktor.oeffne(ohne)), UnlockFailedException);
  try {
    runTask(faktor.deriveKek(std::nullopt, ohne));
    FAIL();
  } catch (const VaultFormatException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Passwort-Fach ohne Ableitung"));
  }
}

// The order of the members matters: the simulator registers its handler with the channels on
// construction and removes it on destruction, so the channels must be declared before it.
class KeystoreFactorTest : public ::testing::Test {
 protected:
  QTemporaryDir ordner;
  ChannelRegistry kanaele;
  test::SchluesselfachSimulator nativ{kanaele};
  std::shared_ptr<GeraeteFach> fach = std::make_shared<GeraeteFach>(GeraeteArt::geraetesperre, ordner.path(), kanaele);
  KeystoreFactor faktor{fach, UnlockFactorKind::deviceCredential, QStringLiteral("Geraetesperre")};
};

TEST_F(KeystoreFactorTest, HinUndZurueck) {
  const KeySlot slot = runTask(faktor.createSlot(entropieMuster(), 42));
  EXPECT_EQ(slot.kind, UnlockFactorKind::deviceCredential);
  EXPECT_EQ(slot.label, QStringLiteral("Geraetesperre"));
  EXPECT_FALSE(slot.kdf);
  EXPECT_TRUE(QFile::exists(ordner.filePath(KeystoreFactor::schluesselFuer(slot.id) + QStringLiteral(".bin"))));
  const FachOeffnung offen = runTask(faktor.oeffne(slot));
  EXPECT_TRUE(offen.aktuell);
  EXPECT_EQ(offen.klartext.view(), entropieMuster().view());
  // Exactly one write and one read: a round trip asks the user no more often than that.
  EXPECT_EQ(nativ.aufrufe,
            QStringList({QStringLiteral("schreibe:geraetesperre"), QStringLiteral("lies:geraetesperre")}));
}

TEST_F(KeystoreFactorTest, FehlenderOderVerweigerterEintragOeffnetNicht) {
  const KeySlot slot = runTask(faktor.createSlot(entropieMuster(), 42));
  nativ.fehlerCode = QStringLiteral("ABGEBROCHEN");
  EXPECT_THROW(runTask(faktor.oeffne(slot)), UnlockFailedException);
  // The channel must answer again, or the next failure would not show that the missing entry alone
  // is enough.
  nativ.fehlerCode.reset();
  runTask(faktor._leiseLoeschen(slot.id));
  EXPECT_THROW(runTask(faktor.oeffne(slot)), UnlockFailedException);
}

TEST_F(KeystoreFactorTest, FremdeKennungenWerdenNieZumDateinamen) {
  // A file beside the folder that a crafted id would reach.
  const QString draussen = QDir(ordner.path()).filePath(QStringLiteral("../kelto_opfer.bin"));
  test::schreibeDatei(draussen, "bleibt");
  KeySlot slot = runTask(faktor.createSlot(entropieMuster(), 42));
  for (const char* id : {"../../kelto_opf", "a/b/c/d/e/f/g/hh", "..", "../kelto_opfer"}) {
    SCOPED_TRACE(id);
    slot.id = QString::fromLatin1(id);
    // Drops the call recorded by createSlot or an earlier round, so that the empty list below
    // proves these ids are refused before the platform is asked.
    nativ.aufrufe.clear();
    EXPECT_THROW(runTask(faktor.oeffne(slot)), UnlockFailedException);
    runTask(faktor._leiseLoeschen(slot.id));
    EXPECT_TRUE(nativ.aufrufe.isEmpty());
  }
  EXPECT_EQ(test::dateiBytes(draussen), QByteArray("bleibt"));
  // The file lies outside the temporary folder, which therefore does not remove it.
  QFile::remove(draussen);
}

}  // namespace
}  // namespace kelto
