// The cleaner against files made by real tools: exiftool reads what is left, decoders
// show that the image or video is still the same.
#include "core/anhang/metadaten.h"

#include "bauteile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using namespace test;

// The sample profile that `machFoto` and `PngImage` embed, so it is why their cleaned files are
// checked with `mitIcc` true. The path is absolute because the tools run inside the temporary
// directory.
constexpr char kIccProfil[] = "/usr/share/color/icc/sRGB.icc";

// Gives each test its own temporary directory, in which the tools also run. Tests can therefore
// pass bare file names to `lauf`, while code that opens a file in this process has to go through
// `pfad`.
class MetadatenWerkzeuge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the test body: a fatal failure in `SetUp` keeps the body from running, so a
    // missing tool shows up as one clear message instead of a chain of failed conversions.
    for (const char* werkzeug : {"exiftool", "convert", "identify", "compare", "cwebp", "dwebp", "heif-enc",
                                 "heif-convert", "ffmpeg", "ffprobe"}) {
      ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(werkzeug)).isEmpty())
          << werkzeug << " is missing; scripts/setup.sh installs it";
    }
    ASSERT_TRUE(QFile::exists(QString::fromLatin1(kIccProfil))) << "scripts/setup.sh installs icc-profiles-free";
    ASSERT_TRUE(_ordner.isValid());
  }

  QString pfad(const QString& name) const { return _ordner.filePath(name); }

  // Runs a tool; its standard output, or a test failure with its error output.
  QByteArray lauf(const QString& programm, const QStringList& argumente, bool mussGelingen = true) {
    QProcess p;
    p.setWorkingDirectory(_ordner.path());
    p.start(programm, argumente);
    // A hang guard only: the tools finish in well under a second on small files.
    if (!p.waitForFinished(120000)) {
      // This branch is also reached when the program could not be started, since `waitForFinished`
      // then returns false as well. The empty result lets the caller go on to its own checks.
      ADD_FAILURE() << programm.toStdString() << " did not finish";
      p.kill();
      p.waitForFinished();
      return {};
    }
    // Stored before the exit code is looked at, because both the failure message below and
    // `pruefeGleicheBildpunkte` read it.
    _fehlerAusgabe = p.readAllStandardError();
    if (mussGelingen && (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)) {
      ADD_FAILURE() << programm.toStdString() << " " << argumente.join(u' ').toStdString()
                    << " failed: " << _fehlerAusgabe.toStdString();
    }
    return p.readAllStandardOutput();
  }

  // Cleans the file `ein` into `aus`; the result must be `Bereinigt`.
  void bereinigeDatei(const QString& ein, const QString& aus) {
    QFile quelle(pfad(ein));
    // An ASSERT in a helper only leaves the helper, not the test. After a failure here the test
    // runs on and its later steps fail too, so the first message is the one to read.
    ASSERT_TRUE(quelle.open(QIODevice::ReadOnly));
    const QByteArray gelesen = quelle.readAll();
    // The type check gets at most the first 256 bytes, so it must decide from the start of the
    // file alone. The `min` is needed because `first` may not be asked for more bytes than there
    // are.
    EXPECT_TRUE(metadaten::istBereinigbar(QByteArrayView(gelesen).first(std::min<qsizetype>(gelesen.size(), 256))));
    const QByteArray sauber = gereinigt(metadaten::bereinige(gelesen));
    ASSERT_FALSE(sauber.isEmpty());
    QFile ziel(pfad(aus));
    ASSERT_TRUE(ziel.open(QIODevice::WriteOnly));
    ASSERT_EQ(ziel.write(sauber), sauber.size());
  }

  // Returns the tags as an object with keys such as "GPS:GPSLatitude": `-G1` puts the group in
  // front, `-a` keeps duplicates and `-n` gives raw numbers, so an orientation reads 6 and not a
  // phrase. If the output is not JSON the result is an empty object.
  QJsonObject exiftool(const QString& datei) {
    const QByteArray json = lauf(QStringLiteral("exiftool"), {"-j", "-G1", "-a", "-n", datei});
    return QJsonDocument::fromJson(json).array().at(0).toObject();
  }

  // Nothing about place, maker, time, author or a thumbnail is left; the ICC profile is.
  void pruefeOhneHerkunft(const QString& datei, bool mitIcc) {
    SCOPED_TRACE(datei.toStdString());
    const QJsonObject felder = exiftool(datei);
    // Without this an unreadable file, which yields no tags, would pass the loop below as
    // perfectly clean.
    ASSERT_FALSE(felder.isEmpty());
    // Compared as case-sensitive substrings of the whole key, group included: "XMP" catches any
    // tag of an XMP group whatever its name, and "Date" catches both DateTimeOriginal and
    // CreateDate.
    static const char* kVerboten[] = {"GPS", "Make",    "Model", "Date",     "Thumbnail", "Comment",
                                      "XMP", "Creator", "Title", "Location", "Software",  "Artist"};
    bool icc = false;
    for (auto it = felder.begin(); it != felder.end(); ++it) {
      const QString schluessel = it.key();
      if (schluessel.startsWith(u"ICC")) {
        icc = true;
        continue;  // the profile's own maker and date describe the profile, not the photo
      }
      // These groups describe the file on disk and the exiftool run, not the content.
      // System:FileModifyDate, for one, would otherwise trip over "Date" in every file.
      if (schluessel.startsWith(u"System:") || schluessel.startsWith(u"ExifTool:")) continue;
      // Track and movie times are kept as zero.
      if (it.value().toString() == u"0000:00:00 00:00:00") continue;
      for (const char* wort : kVerboten) {
        EXPECT_FALSE(schluessel.contains(QString::fromLatin1(wort)))
            << schluessel.toStdString() << " = " << it.value().toVariant().toString().toStdString();
      }
    }
    // Works in both directions: a picture that lost its colour profile fails, and so does a film
    // in which one turns up.
    EXPECT_EQ(icc, mitIcc);
  }

  // The pixels of two image files are the same (ImageMagick's count of differing pixels).
  void pruefeGleicheBildpunkte(const QString& a, const QString& b) {
    // `compare` writes the count to standard error and exits with 1 when the images differ, so the
    // exit code is not checked and the verdict comes from `_fehlerAusgabe`. "null:" throws the
    // difference image away.
    lauf(QStringLiteral("compare"), {"-metric", "AE", a, b, "null:"}, false);
    EXPECT_EQ(_fehlerAusgabe.trimmed(), "0") << a.toStdString() << " vs " << b.toStdString();
  }

  // The size is the stored one, before any rotation: a photo with orientation 6 gives "64 48
  // RightTop", not 48 by 64.
  QByteArray bildMasse(const QString& datei) {
    return lauf(QStringLiteral("identify"), {"-format", "%w %h %[orientation]", datei});
  }

  // A 64x48 photo with GPS, maker, time, comment, XMP author, a thumbnail, an ICC profile and
  // orientation 6.
  void machFoto(const QString& name) {
    lauf(QStringLiteral("convert"), {"-size", "64x48", "gradient:red-blue", "-quality", "90", name});
    // The thumbnail has to exist as a file first, because exiftool's `<=` reads a tag's value from
    // a file.
    lauf(QStringLiteral("convert"), {"-size", "16x12", "xc:green", "daumen.jpg"});
    // The `#` in `-Orientation#=6` hands over the raw number instead of a description.
    // `-overwrite_original` keeps exiftool from leaving a backup copy beside the photo.
    lauf(QStringLiteral("exiftool"),
         {"-overwrite_original", "-GPSLatitude=52.52", "-GPSLatitudeRef=N", "-GPSLongitude=13.40", "-GPSLongitudeRef=E",
          "-Make=Kamerahaus", "-Model=K1", "-DateTimeOriginal=2024:05:01 12:00:00", "-Orientation#=6",
          "-ThumbnailImage<=daumen.jpg", QStringLiteral("-ICC_Profile<=") + kIccProfil, "-Comment=Berlin",
          "-XMP:Creator=Jemand", name});
  }

  // A one-second film with GPS location, creation time and a title.
  void machFilm(const QString& name) {
    // The picture comes from ffmpeg's own test source, ten frames at 64x48, so no sample film is
    // needed. The container follows from the ending of `name`, which lets one helper make both MP4
    // and MOV.
    lauf(QStringLiteral("ffmpeg"), {"-hide_banner",
                                    "-loglevel",
                                    "error",
                                    "-y",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc=size=64x48:rate=10",
                                    "-t",
                                    "1",
                                    "-c:v",
                                    "libx264",
                                    "-pix_fmt",
                                    "yuv420p",
                                    "-metadata",
                                    "location=+52.5200+013.4050/",
                                    "-metadata",
                                    "creation_time=2024-05-01T12:00:00Z",
                                    "-metadata",
                                    "title=Geheim",
                                    name});
  }

  // Stream size and every tag of the container and its streams, as ffprobe sees them.
  QString ffprobeMarken(const QString& datei) {
    // The compact writer prints one line per section, starting with "stream|" or "format|".
    // `Mp4AndMovFilms` relies on these prefixes and on the stream line coming first.
    return QString::fromUtf8(
        lauf(QStringLiteral("ffprobe"),
             {"-v", "error", "-show_entries", "format_tags:stream=width,height:stream_tags", "-of", "compact", datei}));
  }

  // One line with an MD5 sum for each decoded video frame, along with its time stamps. Equal
  // output therefore means equal pixels and equal timing.
  QByteArray rahmenPruefsummen(const QString& datei) {
    return lauf(QStringLiteral("ffmpeg"),
                {"-hide_banner", "-loglevel", "error", "-i", datei, "-map", "0:v", "-f", "framemd5", "-"});
  }

  // Standard error of the latest `lauf`; the next run overwrites it, so read it straight after the
  // call it belongs to.
  QByteArray _fehlerAusgabe;

 private:
  QTemporaryDir _ordner;
};

TEST_F(MetadatenWerkzeuge, JpegPhoto) {
  machFoto(QStringLiteral("foto.jpg"));
  // Shows that the tag was there to begin with; otherwise its absence after cleaning would prove
  // nothing. The other picture tests do the same.
  ASSERT_TRUE(exiftool(QStringLiteral("foto.jpg")).contains(u"GPS:GPSLatitude"));
  bereinigeDatei(QStringLiteral("foto.jpg"), QStringLiteral("sauber.jpg"));
  pruefeOhneHerkunft(QStringLiteral("sauber.jpg"), true);
  // Orientation says nothing about origin and has to survive, or viewers would show the photo
  // lying on its side.
  EXPECT_EQ(exiftool(QStringLiteral("sauber.jpg")).value(u"IFD0:Orientation").toInt(), 6);
  EXPECT_EQ(bildMasse(QStringLiteral("sauber.jpg")), "64 48 RightTop");
  EXPECT_EQ(bildMasse(QStringLiteral("sauber.jpg")), bildMasse(QStringLiteral("foto.jpg")));
  pruefeGleicheBildpunkte(QStringLiteral("foto.jpg"), QStringLiteral("sauber.jpg"));
}

TEST_F(MetadatenWerkzeuge, PngImage) {
  lauf(QStringLiteral("convert"),
       {"-size", "40x30", "gradient:yellow-purple", "-profile", kIccProfil, "-set", "comment", "Berlin", "bild.png"});
  lauf(QStringLiteral("exiftool"),
       {"-overwrite_original", "-GPSLatitude=52.52", "-GPSLatitudeRef=N", "-Make=Kamerahaus",
        "-DateTimeOriginal=2024:05:01 12:00:00", "-XMP:Creator=Jemand", "bild.png"});
  ASSERT_TRUE(exiftool(QStringLiteral("bild.png")).contains(u"GPS:GPSLatitude"));
  bereinigeDatei(QStringLiteral("bild.png"), QStringLiteral("sauber.png"));
  pruefeOhneHerkunft(QStringLiteral("sauber.png"), true);
  EXPECT_EQ(bildMasse(QStringLiteral("sauber.png")), bildMasse(QStringLiteral("bild.png")));
  pruefeGleicheBildpunkte(QStringLiteral("bild.png"), QStringLiteral("sauber.png"));
}

TEST_F(MetadatenWerkzeuge, WebpImage) {
  machFoto(QStringLiteral("foto.jpg"));
  // `cwebp` copies no metadata by default; "all" carries over the Exif, ICC and XMP data of the
  // photo.
  lauf(QStringLiteral("cwebp"), {"-quiet", "-metadata", "all", "foto.jpg", "-o", "bild.webp"});
  ASSERT_TRUE(exiftool(QStringLiteral("bild.webp")).contains(u"GPS:GPSLatitude"));
  bereinigeDatei(QStringLiteral("bild.webp"), QStringLiteral("sauber.webp"));
  pruefeOhneHerkunft(QStringLiteral("sauber.webp"), true);
  lauf(QStringLiteral("dwebp"), {"-quiet", "bild.webp", "-o", "bild.png"});
  lauf(QStringLiteral("dwebp"), {"-quiet", "sauber.webp", "-o", "sauber.png"});
  // The PNG written by `dwebp` carries no orientation, so this only confirms the size. Pixels are
  // compared between two decoded WebP files, since the lossy encoding already differs from
  // foto.jpg.
  EXPECT_EQ(bildMasse(QStringLiteral("sauber.png")), "64 48 Undefined");
  pruefeGleicheBildpunkte(QStringLiteral("bild.png"), QStringLiteral("sauber.png"));
}

TEST_F(MetadatenWerkzeuge, HeicImage) {
  machFoto(QStringLiteral("foto.jpg"));
  lauf(QStringLiteral("heif-enc"), {"-q", "80", "foto.jpg", "-o", "bild.heic"});
  ASSERT_TRUE(exiftool(QStringLiteral("bild.heic")).contains(u"GPS:GPSLatitude"));
  bereinigeDatei(QStringLiteral("bild.heic"), QStringLiteral("sauber.heic"));
  pruefeOhneHerkunft(QStringLiteral("sauber.heic"), true);
  // Both files are decoded by the same tool and only then compared, which leaves the loss from
  // HEIC encoding out of the result.
  lauf(QStringLiteral("heif-convert"), {"bild.heic", "bild.png"});
  lauf(QStringLiteral("heif-convert"), {"sauber.heic", "sauber.png"});
  EXPECT_EQ(bildMasse(QStringLiteral("sauber.png")), bildMasse(QStringLiteral("bild.png")));
  pruefeGleicheBildpunkte(QStringLiteral("bild.png"), QStringLiteral("sauber.png"));
}

TEST_F(MetadatenWerkzeuge, Mp4AndMovFilms) {
  for (const QString& film : {QStringLiteral("film.mp4"), QStringLiteral("film.mov")}) {
    SCOPED_TRACE(film.toStdString());
    machFilm(film);
    const QString sauber = QStringLiteral("sauber-") + film;
    bereinigeDatei(film, sauber);
    pruefeOhneHerkunft(sauber, false);
    // ffprobe reads the film; the container's tags and the stream times are gone. (The
    // stream's "encoder" is the codec name in its sample description, which decoders need.)
    const QString original = ffprobeMarken(film);
    const QString bereinigt = ffprobeMarken(sauber);
    // Only the container's line is searched, because a stream may keep an encoder tag. If there
    // were no such line, `indexOf` would give -1 and `mid` the whole text, making the check
    // stricter.
    const QString formatZeile = bereinigt.mid(bereinigt.indexOf(u"format|"));
    for (const char* marke : {"tag:location", "tag:creation_time", "tag:title", "tag:encoder=Lavf"}) {
      // The original must carry each tag, or the check on the cleaned film would be empty.
      EXPECT_TRUE(original.contains(QString::fromLatin1(marke))) << marke;
      EXPECT_FALSE(formatZeile.contains(QString::fromLatin1(marke))) << bereinigt.toStdString();
    }
    EXPECT_TRUE(original.contains(u"stream|width=64|height=48|tag:creation_time"));
    EXPECT_FALSE(bereinigt.contains(u"creation_time")) << bereinigt.toStdString();
    EXPECT_TRUE(bereinigt.startsWith(u"stream|width=64|height=48")) << bereinigt.toStdString();
    // Every frame decodes to the same pixels: the sample offsets still point at the samples.
    EXPECT_EQ(rahmenPruefsummen(sauber), rahmenPruefsummen(film));
    // Two failed runs would give two empty results, and those would compare as equal above.
    EXPECT_FALSE(rahmenPruefsummen(sauber).isEmpty());
  }
}

}  // namespace
}  // namespace kelto
