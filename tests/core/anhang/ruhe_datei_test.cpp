/*
 * Encrypts data into files at rest, reads them back whole, block by block or into another file,
 * and checks what happens to damaged, oversized and half-written ones. The tests rely on the
 * layout: a 31-byte header, then blocks that are each 16 bytes longer than their plaintext. Most
 * files come from the program's writer through `verschluesselt`; those with other block sizes are
 * put together by `baueMitBlockgroesse`. The asynchronous calls are driven by `runTask`, or by
 * `fehlerTextVon` where an error is expected. The last fixture converts a folder of old plain
 * files under a clock set by the test.
 */
#include "core/anhang/ruhe_datei.h"

#include "base/async/clock.h"
#include "base/crypto.h"
#include "support/run_task.h"
#include "support/test_random.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::fehlerTextVon;
using test::runTask;

// Also the plaintext size of a full block in files from the program's writer, which the expected
// sizes and offsets below build on.
constexpr qsizetype kMiB = 1048576;

QByteArray liesDatei(const QString& pfad) {
  QFile f(pfad);
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. A file that fails to open reads as empty.
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << qPrintable(pfad);
  return f.readAll();
}

void schreibeDatei(const QString& pfad, const QByteArray& inhalt) {
  QFile f(pfad);
  // Tests write several contents under the same name, so a longer predecessor must not leave its
  // tail behind.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(pfad);
  ASSERT_EQ(f.write(inhalt), inhalt.size());
}

// Hands out `daten` in pieces of random sizes, as a stream from elsewhere would.
ChunkQuelle zufallsStuecke(QByteArray daten) {
  // The position is shared, so a copy of the source carries on where the other stopped, and the
  // lambda can advance it without being mutable.
  auto pos = std::make_shared<qsizetype>(0);
  return [daten, pos]() -> QCoro::Task<std::optional<QByteArray>> {
    if (*pos >= daten.size()) co_return std::nullopt;
    // Pieces of 1 byte up to 1.5 MiB, cut to what is left. They can be smaller or larger than a
    // block, so the writer has to regroup them.
    const qsizetype n = std::min<qsizetype>(daten.size() - *pos, 1 + test::rng()() % (3 * kMiB / 2));
    QByteArray stueck = daten.mid(*pos, n);
    *pos += n;
    co_return stueck;
  };
}

// A file in the format with a block size of the test's choosing, written without the
// program's writer.
QByteArray baueMitBlockgroesse(const QByteArray& klar, quint32 z, const SecretBytes& haupt) {
  QByteArray kopf = RuheDatei::_neuerKopf();
  // The block size sits in bytes 11 to 14, big-endian, after ten bytes of magic and one of
  // version. It has to be set before the loop, because `_zusatz` takes the header in for every
  // block.
  qToBigEndian<quint32>(z, kopf.data() + 11);
  // The last 16 header bytes go into the file's key, so a block fits only the header it was
  // written with.
  const SecretBytes key = RuheDatei::_dateiSchluessel(haupt, QByteArrayView(kopf).sliced(15, 16));
  QByteArray datei = kopf;
  // Rounds up, with at least one block so that an empty plaintext also has something to
  // authenticate. With 5000 bytes and `z` = 1024 this gives 5 blocks, the last holding 904 bytes.
  const qsizetype bloecke = std::max<qsizetype>(1, (klar.size() + z - 1) / z);
  for (qsizetype k = 0; k < bloecke; ++k) {
    // Each block is bound to its index through the nonce, and to the header, its index and whether
    // it is the last through the additional data. Moving, swapping or cutting off blocks is
    // noticed because of this.
    datei += GcmStueckKrypto::zuRoh(QByteArrayView(klar).sliced(k * z, std::min<qsizetype>(z, klar.size() - k * z)),
                                    RuheDatei::_nonce(k), key, RuheDatei::_zusatz(kopf, k, k + 1 == bloecke));
  }
  return datei;
}

class RuheDateiTest : public ::testing::Test {
 protected:
  QString pfad(const QString& name) const { return dir.filePath(name); }

  // Writes `klar` at rest under `name` and returns the path.
  QString verschluesselt(const QString& name, const QByteArray& klar) {
    const QString p = pfad(name);
    runTask(RuheDatei::verschluessle(zufallsStuecke(klar), p, haupt.clone()));
    return p;
  }

  // Gives the error as type name and message, such as "RuheDateiKaputt: kein Kopf".
  QString kaputtText(const QString& datei) {
    return fehlerTextVon(RuheDatei::entschluessleInSpeicher(datei, haupt.clone()));
  }

  QTemporaryDir dir;
  // One main key for the whole test. The calls that take a key over get a clone, so it stays
  // usable for the next one.
  const SecretBytes haupt = randomSecret(32);
};

TEST_F(RuheDateiTest, GroesseUndRundreise) {
  // Sizes around the block boundary: exactly 1 MiB must not gain an empty second block, while one
  // byte more needs a second one.
  const qsizetype groessen[] = {0, 1, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 5};
  for (qsizetype p : groessen) {
    SCOPED_TRACE(p);
    const QByteArray klar = test::randomTestBytes(p);
    const QString datei = verschluesselt(QStringLiteral("r.bin"), klar);
    const qsizetype bloecke = std::max<qsizetype>(1, (p + kMiB - 1) / kMiB);
    // For 3 MiB + 5 this means 4 blocks and 31 + 3145733 + 64 = 3145828 bytes; an empty plaintext
    // takes 31 + 16 = 47.
    EXPECT_EQ(QFileInfo(datei).size(), 31 + p + 16 * bloecke);
    EXPECT_TRUE(runTask(RuheDatei::istVerschluesselt(datei)));
    EXPECT_EQ(runTask(RuheDatei::entschluessleInSpeicher(datei, haupt.clone())), klar);

    std::unique_ptr<RuheLeser> leser = RuheDatei::lies(datei, haupt);
    qsizetype gezaehlt = 0;
    QByteArray gesammelt;
    // The loop ends when there is no value, not when a block is empty. An empty file yields one
    // empty block, so `gezaehlt` is 1 there.
    while (std::optional<QByteArray> block = runTask(leser->naechster())) {
      ++gezaehlt;
      gesammelt += *block;
    }
    EXPECT_EQ(gezaehlt, bloecke);
    EXPECT_EQ(gesammelt, klar);

    const QString klarDatei = pfad(QStringLiteral("klar.bin"));
    runTask(RuheDatei::entschluessleDatei(datei, klarDatei, haupt.clone()));
    EXPECT_EQ(liesDatei(klarDatei), klar);
  }
}

TEST_F(RuheDateiTest, BeschaedigteDateien) {
  const QByteArray zwei = liesDatei(verschluesselt(QStringLiteral("a"), test::randomTestBytes(kMiB + 1)));
  const QByteArray drei = liesDatei(verschluesselt(QStringLiteral("b"), test::randomTestBytes(3 * kMiB)));
  const QByteArray andere = liesDatei(verschluesselt(QStringLiteral("c"), test::randomTestBytes(3 * kMiB)));
  const QByteArray leer = liesDatei(verschluesselt(QStringLiteral("d"), {}));
  // Length of a full block in the file, so block k, counted from zero, starts at 31 + k * `voll`.
  const qsizetype voll = kMiB + 16;
  // Takes the file by value and replaces bytes in place, leaving the original for the other cases
  // and the length unchanged.
  auto mitFeld = [](QByteArray d, qsizetype stelle, QByteArray feld) { return d.replace(stelle, feld.size(), feld); };
  auto blockgroesse = [&](quint32 z) {
    QByteArray feld(4, 0);
    qToBigEndian<quint32>(z, feld.data());
    return mitFeld(zwei, 11, feld);
  };
  auto tausche = [&](QByteArray d) {
    const QByteArray b0 = d.mid(31, voll);
    d.replace(31, voll, d.mid(31 + voll, voll));
    d.replace(31 + voll, voll, b0);
    return d;
  };
  struct Fall {
    const char* name;
    QByteArray inhalt;
    const char* text;
  };
  // Cut at the block boundary, the first block is intact but was not written as the last one, so
  // it fails itself. `leer.left(37)` leaves 6 bytes after the header, too few for the 16-byte tag,
  // hence "abgeschnitten". 1023 and 16777217 lie just outside the permitted block sizes. Byte 20
  // belongs to the header bytes that feed the key, so flipping it already breaks block 1.
  const Fall faelle[] = {
      {"am Blockrand gekappt", zwei.left(31 + voll), "Stueck 1 geht nicht auf"},
      {"ein Byte angehaengt", zwei + 'x', "Stueck 2 geht nicht auf"},
      {"ein Byte an einem Block", leer + 'x', "Stueck 1 geht nicht auf"},
      {"zwei Bloecke vertauscht", tausche(drei), "Stueck 1 geht nicht auf"},
      {"Block aus anderer Datei", mitFeld(drei, 31 + voll, andere.mid(31 + voll, voll)), "Stueck 2 geht nicht auf"},
      {"Fassung 2", mitFeld(zwei, 10, QByteArray(1, 2)), "unbekannte Fassung"},
      {"Blockgroesse 1023", blockgroesse(1023), "Stueckgroesse"},
      {"Blockgroesse 16777217", blockgroesse(16777217), "Stueckgroesse"},
      {"30 Byte", zwei.left(30), "kein Kopf"},
      {"fremde Magie", mitFeld(zwei, 0, "KELTO-RUHX"), "keine Ablagedatei"},
      {"10 Byte zu kurz", leer.left(37), "abgeschnitten"},
      {"gekippter Kopf", mitFeld(zwei, 20, QByteArray(1, static_cast<char>(zwei[20] ^ 1))), "Stueck 1 geht nicht auf"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const QString datei = pfad(QStringLiteral("kaputt"));
    schreibeDatei(datei, f.inhalt);
    EXPECT_EQ(kaputtText(datei), QStringLiteral("RuheDateiKaputt: ") + f.text);
    // Decrypting into a file leaves nothing behind.
    const QString ziel = pfad(QStringLiteral("ziel"));
    EXPECT_EQ(fehlerTextVon(RuheDatei::entschluessleDatei(datei, ziel, haupt.clone())),
              QStringLiteral("RuheDateiKaputt: ") + f.text);
    // Holds as well where the first block was fine and only the second failed, when plaintext had
    // already been decrypted.
    EXPECT_FALSE(QFileInfo::exists(ziel));
  }
  schreibeDatei(pfad("zwei"), zwei);
  // A wrong key cannot be told from damage: the first block simply does not authenticate.
  EXPECT_EQ(fehlerTextVon(RuheDatei::entschluessleInSpeicher(pfad("zwei"), randomSecret(32))),
            "RuheDateiKaputt: Stueck 1 geht nicht auf");
}

// The reader opens the next block ahead: damage there must not cost the blocks before it,
// and is reported by the call that asks for the damaged block, after which the reader is done.
TEST_F(RuheDateiTest, SchadenZeigtSichBeimBetroffenenBlock) {
  const QByteArray klar = test::randomTestBytes(3 * kMiB);
  const QByteArray datei = liesDatei(verschluesselt(QStringLiteral("drei"), klar));
  const qsizetype voll = kMiB + 16;
  QByteArray gekippt = datei;
  // Flips one bit in the sixth byte of the third block; the two blocks before it stay untouched.
  gekippt[31 + 2 * voll + 5] = static_cast<char>(gekippt[31 + 2 * voll + 5] ^ 1);
  struct Fall {
    const char* name;
    QByteArray inhalt;
    int heil;  // blocks that come out before the failure
    const char* text;
  };
  // In the last case the second block is complete, but the file now ends there although it was not
  // written as the last block. It therefore fails itself and only one block comes out.
  const Fall faelle[] = {
      {"dritter Block gekippt", gekippt, 2, "Stueck 3 geht nicht auf"},
      {"im dritten Block gekappt", datei.left(31 + 2 * voll + 10), 2, "abgeschnitten"},
      {"nach dem zweiten Block gekappt", datei.left(31 + 2 * voll), 1, "Stueck 2 geht nicht auf"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const QString pfadKaputt = pfad(QStringLiteral("kaputt"));
    schreibeDatei(pfadKaputt, f.inhalt);
    std::unique_ptr<RuheLeser> leser = RuheDatei::lies(pfadKaputt, haupt);
    for (int k = 0; k < f.heil; ++k) {
      EXPECT_EQ(runTask(leser->naechster()), klar.mid(k * kMiB, kMiB)) << k;
    }
    EXPECT_EQ(fehlerTextVon(leser->naechster()), QStringLiteral("RuheDateiKaputt: ") + f.text);
    // The error is thrown once, after which the reader reports a plain end. A caller must take the
    // exception as the sign of damage, since the end alone does not show it.
    EXPECT_EQ(runTask(leser->naechster()), std::nullopt);
  }
}

TEST_F(RuheDateiTest, AndereBlockgroessenWerdenGelesen) {
  const QByteArray klar = test::randomTestBytes(5000);
  // The smallest and the largest size the reader accepts, with one between. The 5000 bytes fill 5,
  // 2 and 1 blocks.
  for (quint32 z : {1024u, 4096u, 16777216u}) {
    SCOPED_TRACE(z);
    schreibeDatei(pfad("z"), baueMitBlockgroesse(klar, z, haupt));
    EXPECT_EQ(runTask(RuheDatei::entschluessleInSpeicher(pfad("z"), haupt.clone())), klar);
  }
}

TEST_F(RuheDateiTest, SpeichergrenzeVonDerLaengeUndBeimLesen) {
  const std::int64_t g = RuheDatei::kSpeicherGrenze;
  // The smallest plaintext of 21299249 bytes exceeds the limit: refused before decrypting
  // (the bytes after the header are not even a valid block).
  QByteArray gross = RuheDatei::_neuerKopf();
  gross.append(QByteArray(21299249 - 31, 'x'));
  schreibeDatei(pfad("gross"), gross);
  // Had decryption started, the text would be about "Stueck 1", as the filler does not
  // authenticate.
  EXPECT_EQ(fehlerTextVon(RuheDatei::entschluessleInSpeicher(pfad("gross"), haupt.clone(), g)),
            "RuheDateiZuGross: mehr als 20971520 Byte");
  // One byte less passes that check and is read; its plaintext of 20971521 bytes in
  // 1024-byte blocks then goes past the limit while reading.
  const QByteArray klar = test::randomTestBytes(g + 1);
  const QByteArray knapp = baueMitBlockgroesse(klar, 1024, haupt);
  // 20971521 bytes make 20480 full blocks and one of a single byte: 31 + 20971521 + 20481 * 16 =
  // 21299248.
  ASSERT_EQ(knapp.size(), 21299248);
  schreibeDatei(pfad("knapp"), knapp);
  EXPECT_EQ(fehlerTextVon(RuheDatei::entschluessleInSpeicher(pfad("knapp"), haupt.clone(), g)),
            "RuheDateiZuGross: mehr als 20971520 Byte");
  // Without a limit the same file decrypts completely, which shows that the refusal above came
  // from the limit and not from a badly built file.
  EXPECT_EQ(runTask(RuheDatei::entschluessleInSpeicher(pfad("knapp"), haupt.clone())), klar);
  // Exactly the limit fits.
  schreibeDatei(pfad("genau"), baueMitBlockgroesse(klar.left(g), 1024, haupt));
  EXPECT_EQ(runTask(RuheDatei::entschluessleInSpeicher(pfad("genau"), haupt.clone(), g)).size(), g);
}

TEST_F(RuheDateiTest, SchreiberZustaende) {
  std::unique_ptr<RuheSchreiber> s = runTask(RuheSchreiber::oeffne(pfad("s.teil"), haupt.clone()));
  runTask(s->schreibe("abc"));
  runTask(s->schliesse());
  // Closing twice is allowed and changes nothing; only writing after it is an error.
  runTask(s->schliesse());
  EXPECT_EQ(fehlerTextVon(s->schreibe("d")), "StateError: schon geschlossen");
  EXPECT_EQ(runTask(RuheDatei::entschluessleInSpeicher(pfad("s.teil"), haupt.clone())), QByteArray("abc"));

  std::unique_ptr<RuheSchreiber> v = runTask(RuheSchreiber::oeffne(pfad("v.teil"), haupt.clone()));
  runTask(v->schreibe(test::randomTestBytes(kMiB + 3)));
  // Discarding deletes the file and closes the writer, so a later write fails just as it does
  // after `schliesse`.
  runTask(v->verwirf());
  EXPECT_FALSE(QFileInfo::exists(pfad("v.teil")));
  EXPECT_EQ(fehlerTextVon(v->schreibe("d")), "StateError: schon geschlossen");

  // A stream that fails leaves no partial file.
  ChunkQuelle bricht = [n = 0]() mutable -> QCoro::Task<std::optional<QByteArray>> {
    if (++n > 2) throw DateiSystemFehler("Quelle weg");
    co_return QByteArray(kMiB, 'a');
  };
  EXPECT_EQ(fehlerTextVon(RuheDatei::verschluessle(bricht, pfad("b"), haupt.clone())), "DateiSystemFehler: Quelle weg");
  EXPECT_FALSE(QFileInfo::exists(pfad("b")));
}

TEST_F(RuheDateiTest, ErkenntDasFormat) {
  const QString gut = verschluesselt("gut", "x");
  // The magic alone is not enough. A short file, another version and a missing file all give false
  // rather than an error.
  schreibeDatei(pfad("nurMagie"), RuheDatei::magie);
  QByteArray zwei = liesDatei(gut);
  zwei[10] = 2;
  schreibeDatei(pfad("zwei"), zwei);
  EXPECT_TRUE(runTask(RuheDatei::istVerschluesselt(gut)));
  EXPECT_FALSE(runTask(RuheDatei::istVerschluesselt(pfad("nurMagie"))));
  EXPECT_FALSE(runTask(RuheDatei::istVerschluesselt(pfad("zwei"))));
  EXPECT_FALSE(runTask(RuheDatei::istVerschluesselt(pfad("fehlt"))));
}

// Builds a folder with one entry of each kind the conversion has to tell apart: a plain file, a
// leftover of an earlier run, an old and a young partial file, an encrypted file and a subfolder.
class UmstellungTest : public RuheDateiTest {
 protected:
  void SetUp() override {
    ordner = pfad("anhaenge");
    QDir().mkpath(ordner);
    QDir().mkpath(ordner + "/unterordner");
    schreibeDatei(ordner + "/a.bin", klar);
    schreibeDatei(ordner + "/a.bin.ruhe-neu", "halb");
    schreibeDatei(ordner + "/alt.teil", "alt");
    schreibeDatei(ordner + "/jung.teil", "jung");
    // One second to either side of 600, so the age limit has to lie between the two.
    setzeAlter(ordner + "/alt.teil", 601);
    setzeAlter(ordner + "/jung.teil", 599);
    runTask(RuheDatei::verschluessle(zufallsStuecke("schon"), ordner + "/schon.dat", haupt.clone()));
    // Kept byte for byte, because a file encrypted a second time with the same key could still
    // decrypt to the right text.
    schonVorher = liesDatei(ordner + "/schon.dat");
  }
  void setzeAlter(const QString& datei, int sekunden) {
    QFile f(datei);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Counted back from the test's clock and not the system's, so the ages are exact however long
    // the test takes.
    ASSERT_TRUE(f.setFileTime(QDateTime::fromMSecsSinceEpoch(uhr.nowMillis() - sekunden * 1000LL),
                              QFileDevice::FileModificationTime));
  }

  // Starts at the present in microseconds, as files get real modification times when written.
  // `uhr` must be declared before `uhrGilt`, which refers to it and has to be destroyed first.
  async::ManualClock uhr{QDateTime::currentMSecsSinceEpoch() * 1000};
  const async::ScopedClock uhrGilt{uhr};
  QString ordner;
  const QByteArray klar = test::randomTestBytes(kMiB + 7);
  QByteArray schonVorher;
};

TEST_F(UmstellungTest, StelltUmUndRaeumtAuf) {
  const RuheUmstellung u = runTask(RuheDatei::stelleAltbestandUm(ordner, haupt.clone(), [] { return false; }));
  EXPECT_EQ(u.umgestellt, 1);
  EXPECT_EQ(u.teileGeloescht, 1);
  EXPECT_EQ(u.resteGeloescht, 1);
  EXPECT_EQ(runTask(RuheDatei::entschluessleInSpeicher(ordner + "/a.bin", haupt.clone())), klar);
  EXPECT_FALSE(QFileInfo::exists(ordner + "/a.bin.ruhe-neu"));
  EXPECT_FALSE(QFileInfo::exists(ordner + "/alt.teil"));
  EXPECT_EQ(liesDatei(ordner + "/jung.teil"), QByteArray("jung"));
  EXPECT_EQ(liesDatei(ordner + "/schon.dat"), schonVorher);
  EXPECT_TRUE(QFileInfo(ordner + "/unterordner").isDir());
  // A second run finds nothing to do.
  const RuheUmstellung zweiter = runTask(RuheDatei::stelleAltbestandUm(ordner, haupt.clone(), [] { return false; }));
  // The young partial file is still 599 seconds old because the test does not advance `uhr`, and
  // a.bin is now recognised as encrypted.
  EXPECT_EQ(zweiter.umgestellt + zweiter.teileGeloescht + zweiter.resteGeloescht, 0);
}

TEST_F(UmstellungTest, AbbruchLaesstAllesAusserResten) {
  int gefragt = 0;
  const RuheUmstellung u = runTask(RuheDatei::stelleAltbestandUm(ordner, haupt.clone(), [&] {
    ++gefragt;
    return true;
  }));
  // Asked once for each of the four files a.bin, alt.teil, jung.teil and schon.dat, but not for
  // the leftover or the subfolder. Answering true thus does not stop the questions, and the
  // leftover is removed regardless.
  EXPECT_EQ(gefragt, 4);
  EXPECT_EQ(u.umgestellt + u.teileGeloescht, 0);
  EXPECT_FALSE(QFileInfo::exists(ordner + "/a.bin.ruhe-neu"));
  EXPECT_EQ(liesDatei(ordner + "/a.bin"), klar);
  EXPECT_TRUE(QFileInfo::exists(ordner + "/alt.teil"));
  EXPECT_TRUE(QFileInfo::exists(ordner + "/jung.teil"));
}

TEST_F(UmstellungTest, FehlenderOrdnerIstLeer) {
  const RuheUmstellung u =
      runTask(RuheDatei::stelleAltbestandUm(pfad("gibtsnicht"), haupt.clone(), [] { return false; }));
  // A missing folder counts as an empty one: no error, and nothing reported as skipped either.
  EXPECT_EQ(u.umgestellt + u.teileGeloescht + u.resteGeloescht + u.uebersprungen, 0);
}

}  // namespace
}  // namespace kelto
