/*
 * Checks the sealing of attachment pieces with AES-256-GCM on three levels. The raw calls are held
 * against published vectors, the piece calls bind index and count of a piece through the
 * additional data, and the native variant hands the work to a platform channel or computes it
 * itself. In the channel tests the fixture answers with the raw calls, so results of both paths
 * can be compared byte for byte. runTask drives each task to its result, and failures are compared
 * by their text.
 */
#include "core/anhang/stueck_krypto.h"

#include "base/channels.h"
#include "base/crypto.h"
#include "support/run_task.h"
#include "support/testdata.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::fehlerTextVon;
using test::runTask;

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }
// Copies the bytes, so a test can keep its key as a plain array, alter it and hand out a new
// secret for each task. Tests that hold a SecretBytes pass clone() to the tasks instead.
SecretBytes schluessel(const QByteArray& bytes) { return SecretBytes::copyOf(bytes); }

// AES-256 cases of the GCM specification, as NIST publishes them (test cases 13 to 16).
struct GcmVektor {
  const char* name;
  const char* key;
  const char* iv;
  const char* aad;
  const char* pt;
  const char* sealed;  // ciphertext followed by the tag
};

const char* const kK15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const char* const kP15 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
    "ba637b391aafd255";
// The four cases grow step by step: no plaintext at all, so the result is the 16-byte tag alone;
// one block of 16 bytes; four full blocks; and 60 bytes, whose last block is partial, together
// with 20 bytes of additional data.
const GcmVektor kNist[] = {
    {"tc13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"tc14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"tc15", kK15, "cafebabefacedbaddecaf888", "", kP15,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
    {"tc16", kK15, "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(GcmStueckKryptoTest, NistVektorenInBeideRichtungen) {
  for (const GcmVektor& v : kNist) {
    SCOPED_TRACE(v.name);
    const SecretBytes key = schluessel(hex(v.key));
    // toHex() writes lower-case digits, so new vectors must be entered in lower case to compare
    // equal.
    EXPECT_EQ(GcmStueckKrypto::zuRoh(hex(v.pt), hex(v.iv), key, hex(v.aad)).toHex(), QByteArray(v.sealed));
    EXPECT_EQ(GcmStueckKrypto::aufRoh(hex(v.sealed), hex(v.iv), key, hex(v.aad)).toHex(), QByteArray(v.pt));
    // The same through the thread-pool path, with the plaintext repeated past its threshold.
    const QByteArray gross = hex(v.pt).repeated(20000);
    // The published results cover only the short texts, so the raw call on the same long input is
    // the reference here. The repeated texts are 320 000, 1 280 000 and 1 200 000 bytes long for
    // tc14 to tc16; tc13 stays empty however often it is repeated.
    const QByteArray versiegelt = runTask(GcmStueckKrypto::zu(gross, hex(v.iv), key.clone(), hex(v.aad)));
    EXPECT_EQ(versiegelt, GcmStueckKrypto::zuRoh(gross, hex(v.iv), key, hex(v.aad)));
    EXPECT_EQ(runTask(GcmStueckKrypto::auf(versiegelt, hex(v.iv), key.clone(), hex(v.aad))), gross);
  }
}

TEST(GcmStueckKryptoTest, WycheproofVektoren) {
  KELTO_REQUIRE_TESTDATA("wycheproof/aes_gcm_test.json");
  const QJsonObject wurzel = QJsonDocument::fromJson(test::readTestdata("wycheproof/aes_gcm_test.json")).object();
  int geprueft = 0;
  for (const QJsonValue& g : wurzel.value("testGroups").toArray()) {
    for (const QJsonValue& t : g.toObject().value("tests").toArray()) {
      const QJsonObject f = t.toObject();
      SCOPED_TRACE(f.value("tcId").toInt());
      // Reads one hex field of the current case. A field that is absent gives empty bytes, because
      // an undefined JSON value turns into an empty string.
      auto h = [&](const char* feld) { return QByteArray::fromHex(f.value(feld).toString().toLatin1()); };
      const SecretBytes key = schluessel(h("key"));
      // The file keeps ciphertext and tag apart, while the raw calls work on both joined, tag
      // last.
      const QByteArray sealed = h("ct") + h("tag");
      // Any result other than "valid" counts as a piece that must not open. Sealing is not
      // compared in that case, since the listed tag need not be the one that sealing yields.
      if (f.value("result").toString() == "valid") {
        EXPECT_EQ(GcmStueckKrypto::zuRoh(h("msg"), h("iv"), key, h("aad")), sealed);
        EXPECT_EQ(GcmStueckKrypto::aufRoh(sealed, h("iv"), key, h("aad")), h("msg"));
      } else {
        EXPECT_THROW(GcmStueckKrypto::aufRoh(sealed, h("iv"), key, h("aad")), StueckKaputt);
      }
      ++geprueft;
    }
  }
  // Unreadable JSON or renamed keys would leave both loops without a single pass and the test
  // green. The fixed count turns that into a failure.
  EXPECT_EQ(geprueft, 66);
}

TEST(StueckKryptoTest, ZusatzUndFesterVektor) {
  // Index and count stand in decimal with a slash between them. Without the slash, 1 of 234 and 12
  // of 34 would both end in 1234 and share one label.
  EXPECT_EQ(StueckKrypto::zusatz(0, 1), QByteArray("KELTO-ANHANG-0/1"));
  EXPECT_EQ(StueckKrypto::zusatz(12, 160), QByteArray("KELTO-ANHANG-12/160"));
  // Pinned: pieces of other installations open only while label and layout stay as they are.
  QByteArray key(32, 0);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i);
  QByteArray nonce(12, 0);
  for (int i = 0; i < 12; ++i) nonce[i] = static_cast<char>(100 + i);
  GcmStueckKrypto gcm;
  const QByteArray versiegelt = runTask(gcm.verschluessle("Kelto Anhang Stueck", nonce, 2, schluessel(key), 5));
  // The 19 bytes of text plus the 16-byte tag make 35 bytes, hence 70 hex digits. Key, nonce,
  // index 2 and count 5 are all fixed, so a different value here means the stored format has
  // changed.
  EXPECT_EQ(versiegelt.toHex(), QByteArray("037eb21216c917f05603318ffa361e8827a16d83eb7566f614ffdd10d217081dd14195"));
  EXPECT_EQ(runTask(gcm.entschluessle(versiegelt, nonce, 2, schluessel(key), 5)), QByteArray("Kelto Anhang Stueck"));
}

TEST(StueckKryptoTest, LeerUndZuKurz) {
  GcmStueckKrypto gcm;
  const SecretBytes key = randomSecret(32);
  const QByteArray nonce = randomBytes(12);
  const QByteArray tag = runTask(gcm.verschluessle({}, nonce, 0, key.clone(), 1));
  EXPECT_EQ(tag.size(), 16);
  EXPECT_TRUE(runTask(gcm.entschluessle(tag, nonce, 0, key.clone(), 1)).isEmpty());
  // Fifteen bytes cannot even hold a tag. Such input must end in the same error as a wrong tag,
  // not in a negative length or another kind of exception.
  EXPECT_EQ(fehlerTextVon(gcm.entschluessle(tag.left(15), nonce, 0, key.clone(), 1)),
            "StueckKaputt: liess sich nicht entschluesseln");
}

// Every input that binds a piece, changed by one byte or one step, breaks it.
TEST(StueckKryptoTest, JedeAenderungZerbrichtDasStueck) {
  const QByteArray klar = QByteArray("ein Stueck eines Anhangs").repeated(3);
  const QByteArray key = randomBytes(32);
  const QByteArray nonce = randomBytes(12);
  GcmStueckKrypto gcm;
  const QByteArray sealed = runTask(gcm.verschluessle(klar, nonce, 3, schluessel(key), 7));
  // Takes the array by value, so the intact original stays available for the other rows. XOR with
  // 1 changes the byte whatever its value was.
  auto kippe = [](QByteArray b, qsizetype i) {
    b[i] = static_cast<char>(b[i] ^ 0x01);
    return b;
  };
  // One full set of inputs for opening. Each row differs from the inputs used for sealing in
  // exactly one place, so a failure can be traced to that one input.
  struct Fall {
    const char* name;
    QByteArray sealed;
    QByteArray nonce;
    QByteArray key;
    int index;
    int anzahl;
  };
  const Fall faelle[] = {
      {"Chiffrat", kippe(sealed, 5), nonce, key, 3, 7},
      {"Tag", kippe(sealed, sealed.size() - 1), nonce, key, 3, 7},
      {"Nonce", sealed, kippe(nonce, 11), key, 3, 7},
      {"Schluessel", sealed, nonce, kippe(key, 0), 3, 7},
      {"Index", sealed, nonce, key, 4, 7},
      {"Anzahl", sealed, nonce, key, 3, 8},
  };
  // Control with unchanged inputs. Without it the rows below would also pass if opening failed for
  // everything.
  EXPECT_EQ(runTask(gcm.entschluessle(sealed, nonce, 3, schluessel(key), 7)), klar);
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fehlerTextVon(gcm.entschluessle(f.sealed, f.nonce, f.index, schluessel(f.key), f.anzahl)),
              "StueckKaputt: liess sich nicht entschluesseln");
  }
}

// A simulated platform cipher: counts the calls and fails the way a test sets it up.
class NativeStueckKryptoTest : public ::testing::Test {
 protected:
  // Registers the handler under the channel name. It captures this, so it must not outlive the
  // fixture. One test calls this method a second time to let the platform appear late.
  void SetUp() override {
    ChannelRegistry::instance().setHandler(
        NativeStueckKrypto::kKanal, [this](QString methode, QVariant arg) -> QCoro::Task<QVariant> {
          // Counts before anything can throw, so failed calls are included in the expected
          // numbers.
          ++aufrufe[methode];
          // Answered before fehlerCode is consulted, so an error entered for this method has no
          // effect.
          if (methode == "verfuegbar") co_return QVariant(verfuegbar);
          if (fehlerCode.contains(methode)) throw ChannelException(fehlerCode.value(methode), "Plattform");
          const QVariantMap m = arg.toMap();
          const SecretBytes k = SecretBytes::copyOf(m.value("schluessel").toByteArray());
          if (methode == "zu") {
            co_return GcmStueckKrypto::zuRoh(m.value("daten").toByteArray(), m.value("nonce").toByteArray(), k,
                                             m.value("zusatz").toByteArray());
          }
          // Whatever is not "verfuegbar" or "zu" is treated as opening. A broken piece leaves
          // through the empty catch and reaches the throw below, which turns the typed exception
          // into a channel error code.
          try {
            co_return GcmStueckKrypto::aufRoh(m.value("daten").toByteArray(), m.value("nonce").toByteArray(), k,
                                              m.value("zusatz").toByteArray());
          } catch (const StueckKaputt&) {
          }
          // The tests expect this code to come back as StueckKaputt, with the platform staying in
          // use; another code makes the instance change over to the built-in cipher.
          throw ChannelException("KAPUTT", "Tag falsch");
        });
  }
  // Ends the handler's hold on this before the fixture is destroyed.
  void TearDown() override { ChannelRegistry::instance().removeHandler(NativeStueckKrypto::kKanal); }

  QHash<QString, int> aufrufe;
  QString verfuegbar = "aes";
  QHash<QString, QString> fehlerCode;
  const SecretBytes key = randomSecret(32);
  const QByteArray nonce = randomBytes(12);
};

TEST_F(NativeStueckKryptoTest, OhneKanalFragtEinmalUndRechnetGleich) {
  // Has to happen before the first call on the instance, because that is when it decides for or
  // against the platform.
  ChannelRegistry::instance().removeHandler(NativeStueckKrypto::kKanal);
  NativeStueckKrypto nativ;
  GcmStueckKrypto gcm;
  const QByteArray a = runTask(nativ.verschluessle("abc", nonce, 1, key.clone(), 2));
  // GCM gives the same bytes for the same key, nonce, text and additional data, so both ways can
  // be compared directly.
  EXPECT_EQ(a, runTask(gcm.verschluessle("abc", nonce, 1, key.clone(), 2)));
  SetUp();  // the platform appears later: the instance has already decided
  EXPECT_EQ(runTask(nativ.entschluessle(a, nonce, 1, key.clone(), 2)), QByteArray("abc"));
  EXPECT_EQ(aufrufe.value("verfuegbar"), 0);
  EXPECT_EQ(aufrufe.value("auf"), 0);
}

TEST_F(NativeStueckKryptoTest, PlattformWirdGenutztUndKaputtBleibtBeiIhr) {
  NativeStueckKrypto nativ;
  const QByteArray a = runTask(nativ.verschluessle("abc", nonce, 0, key.clone(), 1));
  EXPECT_EQ(aufrufe.value("verfuegbar"), 1);
  EXPECT_EQ(aufrufe.value("zu"), 1);
  QByteArray falsch = a;
  falsch[0] = static_cast<char>(falsch[0] ^ 1);
  EXPECT_EQ(fehlerTextVon(nativ.entschluessle(falsch, nonce, 0, key.clone(), 1)),
            "StueckKaputt: liess sich nicht entschluesseln");
  EXPECT_EQ(runTask(nativ.entschluessle(a, nonce, 0, key.clone(), 1)), QByteArray("abc"));
  // The broken and the intact piece both went to the platform. A lower count would mean that a
  // wrong tag had switched the instance to the built-in cipher.
  EXPECT_EQ(aufrufe.value("auf"), 2);
  EXPECT_EQ(aufrufe.value("verfuegbar"), 1);
}

TEST_F(NativeStueckKryptoTest, AndererFehlerSchaltetAufEingebaut) {
  fehlerCode.insert("zu", "INTERN");
  NativeStueckKrypto nativ;
  // The platform fails during this very call, and the caller still gets a result, because the
  // piece is computed again by the built-in cipher.
  const QByteArray a = runTask(nativ.verschluessleRoh("abc", nonce, key.clone(), "z"));
  EXPECT_EQ(a, GcmStueckKrypto::zuRoh("abc", nonce, key, "z"));
  EXPECT_EQ(runTask(nativ.entschluessleRoh(a, nonce, key.clone(), "z")), QByteArray("abc"));
  EXPECT_EQ(aufrufe.value("zu"), 1);
  // Opening would have worked on the platform, as only "zu" is set to fail. Zero calls show that
  // the switch holds for later calls and for the other direction.
  EXPECT_EQ(aufrufe.value("auf"), 0);
}

TEST_F(NativeStueckKryptoTest, LeereAntwortHeisstNichtVerfuegbar) {
  verfuegbar.clear();
  NativeStueckKrypto nativ;
  const QByteArray a = runTask(nativ.verschluessle("abc", nonce, 0, key.clone(), 1));
  EXPECT_EQ(runTask(nativ.entschluessle(a, nonce, 0, key.clone(), 1)), QByteArray("abc"));
  // A negative answer is remembered as well: two operations, one question.
  EXPECT_EQ(aufrufe.value("verfuegbar"), 1);
  EXPECT_EQ(aufrufe.value("zu") + aufrufe.value("auf"), 0);
}

}  // namespace
}  // namespace kelto
