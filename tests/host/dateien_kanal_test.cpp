#include "host/dateien_kanal.h"

#include "support/run_task.h"
#include "support/zip_datei.h"

#include <QFile>
#include <QTemporaryDir>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::runTask;
using test::zipAus;

const QString kDateienKanal = QStringLiteral("kelto/dateien");

struct ZeugeOeffner final : host::Oeffner {
  bool mitStandard(const QString& pfad) override {
    standard.push_back(pfad);
    return true;
  }
  bool alsText(const QString& pfad) override {
    text.push_back(pfad);
    return true;
  }
  QStringList standard;
  QStringList text;
};

class DateienKanal : public ::testing::Test {
 protected:
  void SetUp() override {
    host::DateienHost host;
    host.oeffner = &oeffner;
    host.waehle = [this]() -> QCoro::Task<std::optional<QString>> {
      std::optional<QString> kopie = gewaehlt;
      co_return kopie;
    };
    host.hinweis = [this](const host::Pruefung& p) { hinweise.push_back(p.art); };
    host::registriereDateien(kanaele, host);
  }

  QString lege(const QString& name, const QByteArray& inhalt) {
    const QString pfad = ordner.path() + QLatin1Char('/') + name;
    QFile f(pfad);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(inhalt);
    return pfad;
  }

  QVariant oeffne(const QString& pfad, const QString& name, bool alsText) {
    return runTask(kanaele.call(
        kDateienKanal, QStringLiteral("oeffne"),
        QVariantMap{
            {QStringLiteral("pfad"), pfad}, {QStringLiteral("name"), name}, {QStringLiteral("alsText"), alsText}}));
  }

  QTemporaryDir ordner;
  ChannelRegistry kanaele;
  ZeugeOeffner oeffner;
  std::optional<QString> gewaehlt;
  QStringList hinweise;
};

QByteArray elfKopf(bool appImage) {
  QByteArray k(
      "\x7f"
      "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3e\x00",
      20);
  if (appImage) k.replace(8, 3, QByteArray("AI\x02", 3));
  return k + QByteArray(200, '\0');
}

TEST_F(DateienKanal, FilesThatCouldRunCodeAreNeverHandedOnWhateverTheirName) {
  struct Fall {
    const char* was;
    QByteArray inhalt;
    const char* name;
  };
  const std::vector<Fall> faelle = {
      {"ELF executable", elfKopf(false), "urlaub.jpg"},
      {"AppImage", elfKopf(true), "urlaub.jpg"},
      {"shell script", "#!/bin/sh\nrm -rf \"$HOME\"\n", "notiz.txt"},
      {"python script", "#!/usr/bin/env python3\nprint(1)\n", "notiz.txt"},
      {"desktop entry", "[Desktop Entry]\nType=Application\nName=x\nExec=xterm\n", "bild.png"},
      {"Windows executable",
       QByteArray("MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff", 14) + QByteArray(100, '\0'), "brief.pdf"},
      {"script by its shown name", "echo hallo\n", "los.sh"},
      {"desktop entry by its shown name", "hallo\n", "start.desktop"},
      {"ELF executable received as a document", elfKopf(false), "notes.pdf"},
      {"desktop entry received as a document", "[Desktop Entry]\nType=Application\nName=x\nExec=xterm\n", "notes.pdf"},
  };
  int n = 0;
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.was);
    const QString pfad = lege(QStringLiteral("datei-%1").arg(n++), f.inhalt);
    hinweise.clear();
    // Handled (so no "no program" message follows), not opened, and the user told why.
    EXPECT_EQ(oeffne(pfad, QString::fromLatin1(f.name), false), QVariant(true));
    EXPECT_EQ(oeffne(pfad, QString::fromLatin1(f.name), true), QVariant(true));
    EXPECT_EQ(hinweise.size(), 2);
    EXPECT_TRUE(oeffner.standard.isEmpty());
    EXPECT_TRUE(oeffner.text.isEmpty());
  }
}

QByteArray zipMit(const QByteArray& name, const QByteArray& inhalt) { return zipAus({{name, inhalt}}); }

const QByteArray kJpeg =
    QByteArray("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20) + QByteArray(200, '\0');
const QByteArray kText = "Einkauf: Brot, Milch\n";

TEST_F(DateienKanal, OnlyContentAndNameThatAgreeOnAViewableTypeOpenWithTheirProgram) {
  struct Fall {
    const char* name;
    QByteArray inhalt;
    bool geoeffnet;
  };
  const QByteArray wort = zipAus({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w:document/>"}});
  const std::vector<Fall> faelle = {
      // Handlers that run code on some desktop, whatever the content.
      {"start.bat", "@echo off\r\ndel *.*\r\n", false},
      {"start.cmd", "@echo off\r\n", false},
      {"verweis.lnk", QByteArray("L\x00\x00\x00\x01\x14\x02\x00\x00\x00\x00\x00\xc0\x00\x00\x00\x00\x00\x00\x46", 20),
       false},
      {"skript.vbs", "MsgBox \"hallo\"\r\n", false},
      {"skript.vbe", "#@~^AQAAAA==x\r\n", false},
      {"skript.ps1", "Write-Host hallo\r\n", false},
      {"modul.psm1", "function Get-X { 1 }\r\n", false},
      {"skript.wsf", "<job><script language=\"VBScript\">MsgBox 1</script></job>\r\n", false},
      {"skript.jse", "#@~^AQAAAA==y\r\n", false},
      {"seite.url", "[InternetShortcut]\r\nURL=file:///C:/x.exe\r\n", false},
      {"eintrag.reg", "Windows Registry Editor Version 5.00\r\n", false},
      {"treiber.inf", "[Version]\r\nSignature=\"$Windows NT$\"\r\n", false},
      {"flicken.msp", QByteArray("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) + QByteArray(100, '\0'), false},
      {"panel.cpl", QByteArray("MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff", 14) + QByteArray(100, '\0'),
       false},
      {"spiel.jar", zipMit("META-INF/MANIFEST.MF", "Main-Class: X\n"), false},
      {"start.jnlp", "<?xml version=\"1.0\"?>\n<jnlp spec=\"1.0+\"></jnlp>\n", false},
      {"paket.deb", "!<arch>\ndebian-binary   1342943816  0     0     100644  4         `\n2.0\n", false},
      {"paket.rpm", QByteArray("\xed\xab\xee\xdb\x03\x00\x00\x00", 8) + QByteArray(100, '\0'), false},
      {"paket.snap", QByteArray("hsqs", 4) + QByteArray(100, '\0'), false},
      {"paket.flatpak", QByteArray("xdg-volume-info", 15) + QByteArray(100, '\0'), false},
      {"paket.flatpakref", "[Flatpak Ref]\nName=org.example.X\nUrl=https://example.org/repo\n", false},
      {"zusatz.xpi", zipMit("manifest.json", "{}"), false},
      {"makro.docm", zipMit("[Content_Types].xml", "<Types/>"), false},
      // Content and name that do not agree.
      {"bild.jpg", kText, false},
      {"notiz.txt", kJpeg, false},
      {"archiv.zip", wort, false},
      {"bild.svg.jpg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>x()</script></svg>\n", false},
      // Playlists: the player fetches their entries from the sender's server.
      {"liste.m3u", "#EXTM3U\n#EXTINF:1,x\nhttp://203.0.113.7/a.mp3\n", false},
      {"liste.vlc", "#EXTM3U\nhttp://203.0.113.7/a.mp3\n", false},
      {"liste.pls", "[playlist]\nFile1=http://203.0.113.7/a.mp3\nNumberOfEntries=1\nVersion=2\n", false},
      {"liste.asx", "<asx version=\"3.0\"><entry><ref href=\"http://203.0.113.7/a\"/></entry></asx>\n", false},
      {"liste.m4u", "http://203.0.113.7/a.mp4\n", false},
      // PostScript goes through an interpreter, as an image too.
      {"druck.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n", false},
      {"druck.ps", "%!PS-Adobe-3.0\nshowpage\n", false},
      // ZIP archives named as office documents that they are not.
      {"bericht.docx", zipMit("inhalt.txt", "hallo"), false},
      {"bericht.docx", zipAus({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}}), false},
      {"bericht.docx",
       zipAus({{"[Content_Types].xml", "<Types/>"},
               {"word/document.xml", "<w:document/>"},
               {"word/vbaProject.bin", "makro"}}),
       false},
      {"bericht.odt", zipMit("inhalt.txt", "hallo"), false},
      {"tabelle.xlsx", zipMit("[Content_Types].xml", "<Types/>"), false},
      // What opens without running code.
      {"bild.jpg", kJpeg, true},
      {"bild.jpeg", kJpeg, true},
      {"bild.png", QByteArray("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16) + QByteArray(100, '\0'), true},
      {"bild.gif", QByteArray("GIF89a\x01\x00\x01\x00", 10) + QByteArray(40, '\0'), true},
      {"brief.pdf", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n", true},
      {"ton.wav", QByteArray("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + QByteArray(40, '\0'), true},
      {"ton.mp3", QByteArray("ID3\x03\x00\x00\x00\x00\x00\x0a", 10) + QByteArray(100, '\0'), true},
      {"Sprachnachricht-20260307-090503.m4a",
       QByteArray("\x00\x00\x00\x18"
                  "ftypM4A \x00\x00\x00\x00",
                  16) +
           QByteArray(40, '\0'),
       true},
      {"film.mp4",
       QByteArray("\x00\x00\x00\x18"
                  "ftypmp42\x00\x00\x00\x00",
                  16) +
           QByteArray(40, '\0'),
       true},
      {"notiz.txt", kText, true},
      {"bericht.docx", wort, true},
      {"bericht.odt", zipMit("mimetype", "application/vnd.oasis.opendocument.text"), true},
      {"tabelle.xlsx", zipAus({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}}), true},
      {"ton.ogg",
       QByteArray("OggS\x00\x02", 6) + QByteArray(22, '\0') + QByteArray("\x01vorbis", 7) + QByteArray(40, '\0'), true},
      {"film.webm", QByteArray("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm", 16) + QByteArray(40, '\0'),
       true},
  };
  int n = 0;
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // As the core names its copies: a prefix, then the shown name.
    const QString name = QString::fromLatin1(f.name);
    const QString pfad = lege(QStringLiteral("%1_").arg(n++) + name, f.inhalt);
    hinweise.clear();
    oeffner.standard.clear();
    EXPECT_EQ(oeffne(pfad, name, false), QVariant(true));
    EXPECT_EQ(oeffner.standard, f.geoeffnet ? QStringList{pfad} : QStringList());
    EXPECT_EQ(hinweise.size(), f.geoeffnet ? 0 : 1);
    EXPECT_TRUE(oeffner.text.isEmpty());
  }
}

// Why a file stays closed, and the one path of text without a name to tell its program by.
TEST_F(DateienKanal, EachRefusalNamesItsRealReason) {
  using Grund = host::Pruefung::Grund;
  using Weg = host::Pruefung::Weg;
  struct Fall {
    const char* name;
    QByteArray inhalt;
    Weg weg;
    Grund grund;
  };
  const QByteArray odt = zipAus({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", "<x/>"}});
  const QByteArray odtMitBasic = zipAus({{"mimetype", "application/vnd.oasis.opendocument.text"},
                                         {"content.xml", "<x/>"},
                                         {"Basic/script-lc.xml", "<library:libraries/>"},
                                         {"Basic/Standard/Module1.xml", "<script:module>Sub Main</script:module>"}});
  const std::vector<Fall> faelle = {
      // Plain text with no extension goes to the text program.
      {"ohne-endung", kText, Weg::alsText, Grund::keiner},
      {"LIESMICH", "Erste Zeile\nZweite Zeile\n", Weg::alsText, Grund::keiner},
      {"notiz.txt", kText, Weg::mitStandard, Grund::keiner},
      {"bericht.odt", odt, Weg::mitStandard, Grund::keiner},
      // A program, whatever it is called.
      {"ohne-endung", "#!/bin/sh\necho hallo\n", Weg::keiner, Grund::startetProgramm},
      {"bild.png", elfKopf(false), Weg::keiner, Grund::startetProgramm},
      {"druck.ps", "%!PS-Adobe-3.0\nshowpage\n", Weg::keiner, Grund::startetProgramm},
      // Playlists: their risk is the fetch from the sender's server.
      {"liste.m3u", "#EXTM3U\n#EXTINF:1,x\nhttp://203.0.113.7/a.mp3\n", Weg::keiner, Grund::holtVomServer},
      {"liste.pls", "[playlist]\nFile1=http://203.0.113.7/a.mp3\nNumberOfEntries=1\nVersion=2\n", Weg::keiner,
       Grund::holtVomServer},
      {"liste.m4u", "http://203.0.113.7/a.mp4\n", Weg::keiner, Grund::holtVomServer},
      // Macros, in either office family, and the formats that carry them unseen.
      {"bericht.odt", odtMitBasic, Weg::keiner, Grund::makros},
      {"bericht.docx",
       zipAus({{"[Content_Types].xml", "<Types/>"},
               {"word/document.xml", "<w:document/>"},
               {"word/vbaProject.bin", "makro"}}),
       Weg::keiner, Grund::makros},
      {"makro.docm", zipAus({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w:document/>"}}), Weg::keiner,
       Grund::makros},
      {"alt.doc", QByteArray("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) + QByteArray(600, '\0'), Weg::keiner,
       Grund::makros},
      // Content and name that disagree, and kinds not known to open safely.
      {"bild.jpg", kText, Weg::keiner, Grund::passtNicht},
      {"bericht.docx", zipMit("inhalt.txt", "hallo"), Weg::keiner, Grund::passtNicht},
      {"archiv.zip", zipMit("inhalt.txt", "hallo"), Weg::keiner, Grund::unbekannt},
  };
  int n = 0;
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const QString name = QString::fromLatin1(f.name);
    const QString pfad = lege(QStringLiteral("grund-%1_").arg(n++) + name, f.inhalt);
    const host::Pruefung p = host::pruefeOeffnen(pfad, name, false);
    EXPECT_EQ(p.weg, f.weg) << p.art.toStdString();
    EXPECT_EQ(p.grund, f.grund) << p.art.toStdString();
    EXPECT_EQ(p.art.isEmpty(), f.weg != Weg::keiner);
  }
}

TEST_F(DateienKanal, HarmlessFilesOpenWithTheirProgramOrAsText) {
  const QString notiz = lege(QStringLiteral("klar-1"), "Einkauf: Brot\n");
  const QString seite = lege(QStringLiteral("klar-2"), "<html><body>hallo</body></html>\n");
  EXPECT_EQ(oeffne(notiz, QStringLiteral("notiz.txt"), false), QVariant(true));
  EXPECT_EQ(oeffne(seite, QStringLiteral("seite.html"), true), QVariant(true));
  EXPECT_EQ(oeffner.standard, QStringList{notiz});
  EXPECT_EQ(oeffner.text, QStringList{seite});
  EXPECT_TRUE(hinweise.isEmpty());
  // A missing file is a platform error, which the application reads as "not opened".
  EXPECT_THROW(oeffne(ordner.path() + QStringLiteral("/fehlt"), QStringLiteral("a.txt"), false), ChannelException);
}

TEST_F(DateienKanal, PickingAnswersTheFileOrNothingAndSavingIsNotServed) {
  EXPECT_FALSE(runTask(kanaele.call(kDateienKanal, QStringLiteral("waehlen"))).isValid());
  gewaehlt = lege(QStringLiteral("brief.pdf"), "%PDF-1.4\n");
  const QVariantMap d = runTask(kanaele.call(kDateienKanal, QStringLiteral("waehlen"))).toMap();
  EXPECT_EQ(d.value(QStringLiteral("pfad")).toString(), *gewaehlt);
  EXPECT_EQ(d.value(QStringLiteral("name")).toString(), QStringLiteral("brief.pdf"));
  EXPECT_EQ(d.value(QStringLiteral("groesse")).toLongLong(), 9);
  EXPECT_THROW(runTask(kanaele.call(kDateienKanal, QStringLiteral("speichern"),
                                    QVariantMap{{QStringLiteral("pfad"), *gewaehlt},
                                                {QStringLiteral("name"), QStringLiteral("b.pdf")}})),
               MissingPluginException);
}

}  // namespace
}  // namespace kelto
