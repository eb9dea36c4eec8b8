#include "host/dateien_kanal.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <QVariantMap>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <array>
#include <vector>

namespace kelto::host {

namespace {

constexpr char kDateienKanal[] = "kelto/dateien";

// Types that start code when a desktop opens them. Scripts and AppImages derive from
// application/x-executable in the shared MIME database; the rest are named. Never opened,
// not even as text.
constexpr std::array kVerweigert = {
    "application/x-executable",
    "application/x-sharedlib",
    "application/x-pie-executable",
    "application/x-shellscript",
    "application/x-desktop",
    "application/vnd.appimage",
    "application/x-iso9660-appimage",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/x-ms-ne-executable",
    "application/vnd.microsoft.portable-executable",
    "application/x-msi",
    "application/x-bat",
    "application/x-ms-shortcut",
};

// Playlists: a player opening one fetches its entries from wherever they point, the sender's
// server included. Told by type and by the types they derive from.
constexpr std::array kWiedergabelisten = {
    "audio/x-mpegurl",
    "application/vnd.apple.mpegurl",
    "video/vnd.mpegurl",
    "audio/x-scpls",
    "audio/x-ms-asx",
    "video/x-ms-wvx",
    "audio/x-ms-wax",
    "application/xspf+xml",
    "application/vnd.ms-wpl",
    "audio/x-iriver-pla",
    "application/x-quicktime-media-link",
};

// Office formats whose type says they carry macros, and the older binary formats, which carry
// them under the same type as a document without.
constexpr std::array kMakroTypen = {
    "application/vnd.ms-word.document.macroenabled.12",
    "application/vnd.ms-word.template.macroenabled.12",
    "application/vnd.ms-excel.sheet.macroenabled.12",
    "application/vnd.ms-excel.template.macroenabled.12",
    "application/vnd.ms-excel.addin.macroenabled.12",
    "application/vnd.ms-excel.sheet.binary.macroenabled.12",
    "application/vnd.ms-powerpoint.presentation.macroenabled.12",
    "application/vnd.ms-powerpoint.slideshow.macroenabled.12",
    "application/vnd.ms-powerpoint.template.macroenabled.12",
    "application/vnd.ms-powerpoint.addin.macroenabled.12",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/x-ole-storage",
};

// What a desktop shows with a viewer, a player or an office program without running code of
// the file, by name: whether anything else runs code depends on the handlers a desktop has, so
// only these open with their registered program. Whole families are not: playlists are audio
// and video types whose player fetches the entries from their server (past the network path
// the person chose), and EPS is an image type that goes through a PostScript interpreter.
// Word-processor formats with macros have types of their own and are not among them; the
// older binary office formats carry macros under the same type and are left out too.
constexpr std::array kErlaubt = {
    "image/jpeg",
    "image/png",
    "image/gif",
    "image/webp",
    "image/bmp",
    "image/tiff",
    "image/heif",
    "image/avif",
    "audio/mpeg",
    "audio/mp4",
    "audio/aac",
    "audio/ogg",
    "audio/x-vorbis+ogg",
    "audio/x-opus+ogg",
    "audio/flac",
    "audio/x-wav",
    "video/mp4",
    "video/webm",
    "video/x-matroska",
    "video/quicktime",
    "video/ogg",
    "video/mpeg",
    "video/3gpp",
    "application/pdf",
    "text/plain",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.oasis.opendocument.graphics",
};

// Office documents of the newer kind that have no signature of their own, with the part
// each must hold. Their content reads as a plain ZIP archive.
struct ZipDokument {
  const char* typ;
  const char* hauptteil;
};
constexpr std::array kZipDokumente = {
    ZipDokument{"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "word/document.xml"},
    ZipDokument{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xl/workbook.xml"},
    ZipDokument{"application/vnd.openxmlformats-officedocument.presentationml.presentation", "ppt/presentation.xml"},
};

// A central directory larger than this is no office document's.
constexpr qint64 kVerzeichnisHoechstens = 4 * 1024 * 1024;

template <std::size_t N>
bool gehoertZu(const QMimeType& typ, const std::array<const char*, N>& familien) {
  if (!typ.isValid()) return false;
  return std::any_of(familien.begin(), familien.end(), [&typ](const char* name) {
    return typ.inherits(QString::fromLatin1(name)) || typ.name().compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
  });
}

bool istVerweigert(const QMimeType& typ) { return gehoertZu(typ, kVerweigert); }

bool oeffnetOhneCode(const QMimeType& typ) {
  const QString name = typ.name();
  for (const char* erlaubt : kErlaubt) {
    if (name == QLatin1String(erlaubt)) return true;
  }
  return false;
}

quint32 klein(const QByteArray& b, qsizetype i, int laenge) {
  quint32 wert = 0;
  for (int k = laenge - 1; k >= 0; --k) wert = (wert << 8) | static_cast<uchar>(b[i + k]);
  return wert;
}

// The entry names in the central directory of the ZIP archive at `pfad`; none when it is no
// archive of that form (a damaged one, or one in the 64-bit form, which no document needs).
std::optional<QStringList> zipNamen(const QString& pfad) {
  QFile datei(pfad);
  if (!datei.open(QIODevice::ReadOnly)) return std::nullopt;
  const qint64 groesse = datei.size();
  // The end record (22 bytes) is followed by a comment of at most 65535 bytes.
  const qint64 hinten = std::min<qint64>(groesse, 22 + 65535);
  if (!datei.seek(groesse - hinten)) return std::nullopt;
  const QByteArray ende = datei.read(hinten);
  const qsizetype e = ende.lastIndexOf(QByteArrayView("PK\x05\x06", 4));
  if (e < 0 || e + 22 > ende.size()) return std::nullopt;
  const quint32 anzahl = klein(ende, e + 10, 2);
  const quint32 verzeichnisGroesse = klein(ende, e + 12, 4);
  const quint32 verzeichnisAnfang = klein(ende, e + 16, 4);
  if (verzeichnisGroesse > kVerzeichnisHoechstens || qint64(verzeichnisAnfang) + verzeichnisGroesse > groesse) {
    return std::nullopt;
  }
  if (!datei.seek(verzeichnisAnfang)) return std::nullopt;
  const QByteArray verzeichnis = datei.read(verzeichnisGroesse);
  if (verzeichnis.size() != qsizetype(verzeichnisGroesse)) return std::nullopt;
  QStringList namen;
  qsizetype p = 0;
  for (quint32 i = 0; i < anzahl; ++i) {
    if (p + 46 > verzeichnis.size() || QByteArrayView(verzeichnis).sliced(p, 4) != QByteArrayView("PK\x01\x02", 4)) {
      return std::nullopt;
    }
    const qsizetype n = klein(verzeichnis, p + 28, 2);
    const qsizetype rest = qsizetype(klein(verzeichnis, p + 30, 2)) + klein(verzeichnis, p + 32, 2);
    if (p + 46 + n > verzeichnis.size()) return std::nullopt;
    namen.append(QString::fromUtf8(verzeichnis.sliced(p + 46, n)));
    p += 46 + n + rest;
  }
  return namen;
}

// Whether an office archive with these entries carries macros: the VBA project of the newer
// formats (a macro document renamed keeps its macros), the Basic and script folders of
// OpenDocument.
bool hatMakros(const QStringList& namen) {
  return std::any_of(namen.begin(), namen.end(), [](const QString& n) {
    return n.endsWith(QLatin1String("vbaProject.bin"), Qt::CaseInsensitive) ||
           n.startsWith(QLatin1String("Basic/"), Qt::CaseInsensitive) ||
           n.startsWith(QLatin1String("Scripts/"), Qt::CaseInsensitive);
  });
}

// Whether the ZIP archive at `pfad` is an office document of type `typ`: it holds the
// document's parts.
bool istZipDokument(const std::optional<QStringList>& namen, const QMimeType& typ) {
  for (const ZipDokument& d : kZipDokumente) {
    if (typ.name() != QLatin1String(d.typ)) continue;
    return namen && namen->contains(QStringLiteral("[Content_Types].xml")) &&
           namen->contains(QString::fromLatin1(d.hauptteil));
  }
  return false;
}

class SystemOeffner final : public Oeffner {
 public:
  bool mitStandard(const QString& pfad) override { return QDesktopServices::openUrl(QUrl::fromLocalFile(pfad)); }

  bool alsText(const QString& pfad) override {
    // The desktop entry registered for text/plain, started with the file as its argument.
    QProcess frage;
    frage.start(QStringLiteral("xdg-mime"),
                {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("text/plain")});
    if (!frage.waitForFinished(5000) || frage.exitCode() != 0) return false;
    const QString eintrag = QString::fromUtf8(frage.readAllStandardOutput()).trimmed();
    if (eintrag.isEmpty() || eintrag.contains(QLatin1Char('/'))) return false;
    const QString datei = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, eintrag);
    if (datei.isEmpty()) return false;
    return QProcess::startDetached(QStringLiteral("gio"), {QStringLiteral("launch"), datei, pfad});
  }
};

QCoro::Task<std::optional<QString>> dateiDialog() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
    throw ChannelException(QStringLiteral("NICHT_VERFUEGBAR"), QStringLiteral("kein Fenstersystem"));
  QPointer<QFileDialog> dialog = new QFileDialog(QApplication::activeWindow());
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setWindowModality(Qt::WindowModal);
  // open() returns at once; the answer arrives with finished().
  dialog->open();
  const int antwort = co_await qCoro(dialog.data(), &QFileDialog::finished);
  if (!dialog) co_return std::nullopt;
  const QStringList gewaehlt = dialog->selectedFiles();
  dialog->deleteLater();
  if (antwort != QDialog::Accepted || gewaehlt.isEmpty()) co_return std::nullopt;
  co_return gewaehlt.front();
}

// The text-table key of the notice for a refusal's reason; each text has the placeholder "{t}"
// for the type.
QString hinweisSchluessel(Pruefung::Grund grund) {
  switch (grund) {
    case Pruefung::Grund::startetProgramm:
      return QStringLiteral("openRefusedProgram");
    case Pruefung::Grund::holtVomServer:
      return QStringLiteral("openRefusedPlaylist");
    case Pruefung::Grund::makros:
      return QStringLiteral("openRefusedMacros");
    case Pruefung::Grund::passtNicht:
      return QStringLiteral("openRefusedMismatch");
    case Pruefung::Grund::keiner:
    case Pruefung::Grund::unbekannt:
      break;
  }
  return QStringLiteral("openRefusedUnknown");
}

void zeigeHinweis(const QString& text) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Kelto"), text, QMessageBox::Ok,
                              QApplication::activeWindow());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

QVariantMap gewaehlteDatei(const QString& pfad) {
  const QFileInfo info(pfad);
  return {{QStringLiteral("pfad"), info.absoluteFilePath()},
          {QStringLiteral("name"), info.fileName()},
          {QStringLiteral("groesse"), qint64(info.size())},
          {QStringLiteral("zettel"), QString()},
          {QStringLiteral("kopiert"), false}};
}

}  // namespace

Oeffner& Oeffner::system() {
  static SystemOeffner oeffner;
  return oeffner;
}

Pruefung pruefeOeffnen(const QString& pfad, const QString& name, bool alsText) {
  using Grund = Pruefung::Grund;
  const QMimeDatabase db;
  const QMimeType inhalt = db.mimeTypeForFile(pfad, QMimeDatabase::MatchContent);
  std::vector<QMimeType> endungen;
  for (const QString& n : {pfad, name}) {
    if (n.isEmpty()) continue;
    const QMimeType typ = db.mimeTypeForFile(n, QMimeDatabase::MatchExtension);
    if (typ.isValid() && !typ.isDefault()) endungen.push_back(typ);
  }
  const auto verweigert = [](const QMimeType& typ, Grund grund) {
    return Pruefung{Pruefung::Weg::keiner, typ.name(), grund};
  };
  // Why a type that is not on the list stays closed.
  const auto nichtErlaubt = [&verweigert](const QMimeType& typ) {
    if (gehoertZu(typ, kWiedergabelisten)) return verweigert(typ, Grund::holtVomServer);
    if (gehoertZu(typ, kMakroTypen)) return verweigert(typ, Grund::makros);
    if (typ.inherits(QStringLiteral("application/postscript"))) return verweigert(typ, Grund::startetProgramm);
    return verweigert(typ, Grund::unbekannt);
  };
  if (istVerweigert(inhalt)) return verweigert(inhalt, Grund::startetProgramm);
  for (const QMimeType& typ : endungen) {
    if (istVerweigert(typ)) return verweigert(typ, Grund::startetProgramm);
  }
  if (alsText) return Pruefung{Pruefung::Weg::alsText, {}};
  if (endungen.empty()) {
    // A name without any extension leaves the desktop the content alone to pick a program by:
    // text goes to the text program, whatever kind of text it is. An extension the desktop
    // does not know may still mean a program to another one.
    const bool ohneEndung = QFileInfo(pfad).suffix().isEmpty() && QFileInfo(name).suffix().isEmpty();
    if (ohneEndung && inhalt.inherits(QStringLiteral("text/plain"))) return Pruefung{Pruefung::Weg::alsText, {}};
    return nichtErlaubt(inhalt);
  }
  // Office documents of the newer kind have no signature of their own: their content reads
  // as a ZIP archive, which must then hold the parts of the document its extension names.
  // OpenDocument files are told by content, so a plain ZIP named as one is refused. Neither
  // may carry macros.
  const bool behaelter = inhalt.name() == QLatin1String("application/zip");
  const bool archiv = inhalt.inherits(QStringLiteral("application/zip"));
  const std::optional<QStringList> namen = archiv ? zipNamen(pfad) : std::nullopt;
  if (archiv && namen && hatMakros(*namen)) return verweigert(inhalt, Grund::makros);
  if (!oeffnetOhneCode(inhalt) && !behaelter) return nichtErlaubt(inhalt);
  for (const QMimeType& typ : endungen) {
    if (!oeffnetOhneCode(typ)) return nichtErlaubt(typ);
    if (behaelter) {
      if (!istZipDokument(namen, typ)) return verweigert(typ, Grund::passtNicht);
      continue;
    }
    // Content and name must tell the same type, or one a kind of the other (a JPEG named
    // .jpeg): the desktop picks the handler by either.
    const bool gleich = typ == inhalt || typ.inherits(inhalt.name()) || inhalt.inherits(typ.name());
    if (!gleich) return verweigert(typ, Grund::passtNicht);
  }
  return Pruefung{Pruefung::Weg::mitStandard, {}};
}

void registriereDateien(ChannelRegistry& kanaele, DateienHost host) {
  if (!host.oeffner) host.oeffner = &Oeffner::system();
  if (!host.waehle) host.waehle = dateiDialog;
  if (!host.text) host.text = [](const QString&) { return QStringLiteral("Kelto does not open this file ({t})."); };
  if (!host.hinweis) {
    host.hinweis = [text = host.text](const Pruefung& p) {
      zeigeHinweis(text(hinweisSchluessel(p.grund)).replace(QStringLiteral("{t}"), p.art));
    };
  }
  ChannelRegistry::Handler handler = [host](QString methode, QVariant argument) -> QCoro::Task<QVariant> {
    const QVariantMap m = argument.toMap();
    if (methode == QStringLiteral("waehlen")) {
      const std::optional<QString> pfad = co_await host.waehle();
      if (!pfad) co_return QVariant();
      co_return gewaehlteDatei(*pfad);
    }
    if (methode == QStringLiteral("gibFrei")) co_return QVariant();
    if (methode == QStringLiteral("oeffne")) {
      const QString pfad = m.value(QStringLiteral("pfad")).toString();
      if (pfad.isEmpty() || !QFileInfo(pfad).isFile())
        throw ChannelException(QStringLiteral("KEINE_DATEI"), QStringLiteral("keine Datei: ") + pfad);
      const Pruefung pruefung =
          pruefeOeffnen(pfad, m.value(QStringLiteral("name")).toString(), m.value(QStringLiteral("alsText")).toBool());
      switch (pruefung.weg) {
        case Pruefung::Weg::mitStandard:
          co_return host.oeffner->mitStandard(pfad);
        case Pruefung::Weg::alsText:
          co_return host.oeffner->alsText(pfad);
        case Pruefung::Weg::keiner:
          break;
      }
      // Answered as handled: the screens show the notice, not "no program could open it".
      host.hinweis(pruefung);
      co_return true;
    }
    throw MissingPluginException(QString::fromLatin1(kDateienKanal), methode);
  };
  kanaele.setHandler(QString::fromLatin1(kDateienKanal), std::move(handler));
}

}  // namespace kelto::host
