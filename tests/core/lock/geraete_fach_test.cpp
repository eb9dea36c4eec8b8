/*
 * Tests the store that keeps one wrapped secret per file, name plus ".bin", in a folder, while a
 * native side reached over a channel wraps and unwraps it. The simulator registers itself on the
 * registry, logs the calls it gets in aufrufe and answers with an error while fehlerCode is set.
 * Several GeraeteFach objects in a test may work on the same folder, so a file written through one
 * can be read through another.
 */
#include "core/lock/geraete_fach.h"

#include "core/lock/lock_test_hilfe.h"
#include "support/run_task.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::runTask;

const QString kName = QStringLiteral("kelto_slot_kek_AAAAAAAAAAAAAAAA");

SecretBytes text(const char* t) { return SecretBytes::copyOf(QByteArray(t)); }

TEST(GeraeteFach, OhneNativeSeiteNichtVerfuegbar) {
  QTemporaryDir ordner;
  ChannelRegistry leer;
  GeraeteFach fach(GeraeteArt::biometrie, ordner.path(), leer);
  // A missing channel is an ordinary answer here, with the reason in grund; schreibe throws the
  // same reason, prefixed with the type name.
  const GeraeteStand stand = runTask(fach.verfuegbar());
  EXPECT_FALSE(stand.ok);
  EXPECT_EQ(stand.grund, QStringLiteral("Diese Fassung der App kennt den Schluesselspeicher nicht."));
  try {
    runTask(fach.schreibe(kName, text("x")));
    FAIL();
  } catch (const GeraetKannNicht& e) {
    EXPECT_EQ(e.text(), QStringLiteral("GeraetKannNicht: Diese Fassung der App kennt den Schluesselspeicher nicht."));
  }
  // The failed write leaves no file behind, so a later lies cannot take the slot for an existing
  // one.
  EXPECT_FALSE(QFile::exists(ordner.filePath(kName + QStringLiteral(".bin"))));
  runTask(fach.loesche(kName));  // never fails
}

TEST(GeraeteFach, FehlerAntwortenWerdenZuIhrerArt) {
  QTemporaryDir ordner;
  ChannelRegistry kanaele;
  test::SchluesselfachSimulator nativ(kanaele);
  GeraeteFach fach(GeraeteArt::biometrie, ordner.path(), kanaele);
  // The file has to exist first: without it lies reports the secret as absent and never reaches
  // the native error.
  runTask(fach.schreibe(kName, text("geheim")));

  struct Fall {
    const char* code;
    const char* nachricht;
    QString text;
    // Compared for AnmeldungFehlgeschlagen alone; the GeraetKannNicht row just fills the field.
    bool abgebrochen;
  };
  // An empty message falls back to the code, as in the first row. ABGEBROCHEN and FALSCH give the
  // same exception type and differ in abgebrochen(), which tells a cancelled prompt from a failed
  // one.
  const Fall faelle[] = {
      {"ABGEBROCHEN", "", QStringLiteral("AnmeldungFehlgeschlagen: ABGEBROCHEN"), true},
      {"ABGEBROCHEN", "vom Nutzer", QStringLiteral("AnmeldungFehlgeschlagen: vom Nutzer"), true},
      {"FALSCH", "Finger unbekannt", QStringLiteral("AnmeldungFehlgeschlagen: Finger unbekannt"), false},
      {"NICHT_VERFUEGBAR", "kein Sensor", QStringLiteral("GeraetKannNicht: kein Sensor"), false},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.code);
    nativ.fehlerCode = QString::fromLatin1(f.code);
    nativ.fehlerText = QString::fromLatin1(f.nachricht);
    try {
      runTask(fach.lies(kName));
      FAIL();
    } catch (const AnmeldungFehlgeschlagen& e) {
      EXPECT_EQ(e.text(), f.text);
      EXPECT_EQ(e.abgebrochen(), f.abgebrochen);
    } catch (const GeraetKannNicht& e) {
      EXPECT_EQ(e.text(), f.text);
    }
  }
  // fehlerText still holds "kein Sensor" from the last row. verfuegbar turns the error into a
  // result and gives the message without the type prefix.
  nativ.fehlerCode = QStringLiteral("NICHT_VERFUEGBAR");
  const GeraeteStand stand = runTask(fach.verfuegbar());
  EXPECT_FALSE(stand.ok);
  EXPECT_EQ(stand.grund, QStringLiteral("kein Sensor"));
}

TEST(GeraeteFach, LeereAntwortUndWerteDateien) {
  QTemporaryDir ordner;
  ChannelRegistry kanaele;
  test::SchluesselfachSimulator nativ(kanaele);
  GeraeteFach fach(GeraeteArt::biometrie, ordner.path(), kanaele);
  // No file: absent, without asking the native side.
  EXPECT_FALSE(runTask(fach.lies(kName)));
  EXPECT_TRUE(nativ.aufrufe.isEmpty());

  runTask(fach.schreibe(kName, text("geheim")));
  const QByteArray datei = test::dateiBytes(ordner.filePath(kName + QStringLiteral(".bin")));
  // 34 bytes, of which 6 are the length of "geheim" and the rest is what wrapping adds.
  EXPECT_EQ(datei.size(), 12 + 6 + 16);  // the wrapped bytes, as the native side returned them
  EXPECT_FALSE(datei.contains("geheim"));
  EXPECT_EQ(runTask(fach.lies(kName))->view(), QByteArrayView("geheim"));
  EXPECT_TRUE(runTask(fach.verfuegbar()).ok);

  ChannelRegistry stumm;
  // Answers with a null QVariant, which is neither a secret nor an error code.
  ChannelRegistry::Handler nichts = [](const QString&, const QVariant&) -> QCoro::Task<QVariant> {
    co_return QVariant();
  };
  stumm.setHandler(QStringLiteral("kelto/schluesselfach"), nichts);
  // Uses the same folder, so the file written above gets lies past its check for a file and on to
  // the silent native side.
  GeraeteFach stummesFach(GeraeteArt::biometrie, ordner.path(), stumm);
  try {
    runTask(stummesFach.lies(kName));
    FAIL();
  } catch (const AnmeldungFehlgeschlagen& e) {
    EXPECT_EQ(e.text(), QStringLiteral("AnmeldungFehlgeschlagen: Das Geraet lieferte nichts"));
    EXPECT_FALSE(e.abgebrochen());
  }
  EXPECT_FALSE(runTask(stummesFach.verfuegbar()).ok);
}

TEST(GeraeteFach, LoescheAllesLaesstFremdeDateienStehen) {
  QTemporaryDir ordner;
  ChannelRegistry kanaele;
  test::SchluesselfachSimulator nativ(kanaele);
  GeraeteFach bio(GeraeteArt::biometrie, ordner.path(), kanaele);
  GeraeteFach sperre(GeraeteArt::geraetesperre, ordner.path(), kanaele);
  runTask(bio.schreibe(kName, text("a")));
  runTask(sperre.schreibe(QStringLiteral("kelto_slot_kek_BBBBBBBBBBBBBBBB"), text("b")));
  // Near misses: one has the prefix but another ending, one has the ending but not the prefix.
  for (const char* name : {"kelto-faecher.json", "kelto.db", "kelto_slot_kek_x.txt", "anderes.bin"}) {
    test::schreibeDatei(ordner.filePath(QString::fromLatin1(name)), "bleibt");
  }
  // Drops the entries of the two writes, so the list below holds just the calls of loescheAlles.
  nativ.aufrufe.clear();
  runTask(GeraeteFach::loescheAlles(ordner.path(), kanaele));
  QStringList namen = QDir(ordner.path()).entryList(QDir::Files);
  namen.sort();
  EXPECT_EQ(namen, QStringList({QStringLiteral("anderes.bin"), QStringLiteral("kelto-faecher.json"),
                                QStringLiteral("kelto.db"), QStringLiteral("kelto_slot_kek_x.txt")}));
  // Besides deleting files, the native side is told once for each kind of slot.
  EXPECT_EQ(nativ.aufrufe, QStringList({QStringLiteral("loesche:biometrie"), QStringLiteral("loesche:geraetesperre")}));
  // Errors of the native side are ignored.
  nativ.fehlerCode = QStringLiteral("KAPUTT");
  // A folder that does not exist and a failing native side together must still not throw.
  runTask(GeraeteFach::loescheAlles(ordner.filePath(QStringLiteral("gibt-es-nicht")), kanaele));
}

// The name becomes part of a path, so it is checked before any file or native access. The first
// name has the right prefix but climbs out of the folder after it, the second lacks the prefix
// altogether.
TEST(GeraeteFach, NurNamenVonFachschluesselnWerdenDateien) {
  QTemporaryDir ordner;
  ChannelRegistry kanaele;
  test::SchluesselfachSimulator nativ(kanaele);
  GeraeteFach fach(GeraeteArt::biometrie, ordner.path(), kanaele);
  EXPECT_THROW(runTask(fach.schreibe(QStringLiteral("kelto_slot_kek_../../x"), text("a"))), ArgumentError);
  EXPECT_THROW(runTask(fach.lies(QStringLiteral("../kelto-faecher"))), ArgumentError);
  EXPECT_TRUE(nativ.aufrufe.isEmpty());
}

}  // namespace
}  // namespace kelto
