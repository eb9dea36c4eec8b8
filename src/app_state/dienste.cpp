/*
 * Turns native file, voice and window services into coroutines over ChannelRegistry and makes a
 * checked bool, optional or struct of each loosely typed QVariant answer. A method sends a name,
 * mostly with a map of arguments, and tests the stored type before it converts, so an answer of
 * another type does not pass for success. The methods differ in which exceptions they swallow and
 * which they let through, so the catch clauses are part of their contract. Only saving has a local
 * fallback: without a native handler it picks a folder, finds a free name and copies the file
 * there.
 */
#include "app_state/dienste.h"

#include "core/anhang/ruhe_datei.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QVariantMap>

namespace kelto {

namespace {

bool istFehlend(const ChannelException& e) { return dynamic_cast<const MissingPluginException*>(&e) != nullptr; }

QString textVon(const QVariantMap& m, const char* schluessel) {
  const QVariant v = m.value(QString::fromLatin1(schluessel));
  // An absent key yields an invalid QVariant, which fails this test too; numbers are refused
  // rather than converted to text.
  if (v.typeId() != QMetaType::QString)
    throw TypeError(QStringLiteral("%1 ist kein Text").arg(QLatin1String(schluessel)));
  return v.toString();
}

std::optional<QString> ordnerAus(QStandardPaths::StandardLocation art) {
  const QString o = QStandardPaths::writableLocation(art);
  // Qt returns an empty string when it cannot determine the location; as none, it makes
  // ablageOrdner go on to the next getter.
  if (o.isEmpty()) return std::nullopt;
  return o;
}

}  // namespace

QCoro::Task<std::optional<GewaehlteDatei>> Dateien::waehlen(ChannelRegistry& kanaele) {
  QVariant antwort;
  try {
    antwort = co_await kanaele.call(QString::fromLatin1(kKanal), QStringLiteral("waehlen"));
  } catch (const ChannelException&) {
    // Only channel errors end as none. The TypeErrors below are thrown outside this try and reach
    // the caller.
    co_return std::nullopt;
  }
  if (antwort.isNull()) co_return std::nullopt;
  if (antwort.typeId() != QMetaType::QVariantMap) throw TypeError(QStringLiteral("waehlen: keine Zuordnung"));
  const QVariantMap m = antwort.toMap();
  const QVariant groesse = m.value(QStringLiteral("groesse"));
  // Both integer widths are accepted, since toLongLong widens either; a floating-point size or a
  // numeric text is refused.
  if (groesse.typeId() != QMetaType::LongLong && groesse.typeId() != QMetaType::Int) {
    throw TypeError(QStringLiteral("groesse ist keine Zahl"));
  }
  const QVariant kopiert = m.value(QStringLiteral("kopiert"));
  // This field is optional: absent or null passes, any other type than bool is an error. Its value
  // does not enter the result.
  if (kopiert.isValid() && !kopiert.isNull() && kopiert.typeId() != QMetaType::Bool) {
    throw TypeError(QStringLiteral("kopiert ist kein Wahrheitswert"));
  }
  co_return GewaehlteDatei{textVon(m, "pfad"), textVon(m, "name"), groesse.toLongLong(), textVon(m, "zettel")};
}

// The text is taken by value because the coroutine may resume after the caller's temporaries are
// gone; kanaele is a reference and has to outlive the task.
QCoro::Task<> Dateien::gibFrei(ChannelRegistry& kanaele, QString zettel) {
  const QVariantMap argument{{QStringLiteral("zettel"), zettel}};
  try {
    co_await kanaele.call(QString::fromLatin1(kKanal), QStringLiteral("gibFrei"), argument);
  } catch (...) {
    // Releasing is best effort.
  }
}

QCoro::Task<bool> Dateien::oeffne(ChannelRegistry& kanaele, QString pfad, QString name) {
  // Either one is enough: a path ending in .html with the display name "bericht.txt" still sets
  // alsText. The native side receives the decision as a flag.
  const bool alsText = aktiverInhalt(pfad) || aktiverInhalt(name);
  const QVariantMap argument{
      {QStringLiteral("pfad"), pfad}, {QStringLiteral("name"), name}, {QStringLiteral("alsText"), alsText}};
  try {
    const QVariant antwort = co_await kanaele.call(QString::fromLatin1(kKanal), QStringLiteral("oeffne"), argument);
    // toBool alone would turn a non-empty text such as "ja" into true, hence the type test first.
    co_return antwort.typeId() == QMetaType::Bool&& antwort.toBool();
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<std::optional<QString>> Dateien::speichere(ChannelRegistry& kanaele, QString pfad, QString name,
                                                       std::vector<OrdnerQuelle> ordner) {
  bool fehlt = false;
  const QVariantMap argument{{QStringLiteral("pfad"), pfad}, {QStringLiteral("name"), name}};
  try {
    const QVariant antwort = co_await kanaele.call(QString::fromLatin1(kKanal), QStringLiteral("speichern"), argument);
    if (antwort.typeId() == QMetaType::Bool && antwort.toBool()) co_return name;
    co_return std::nullopt;
  } catch (const ChannelException& e) {
    // Only a missing handler leads to the copy below. Any other channel error gives none, so a
    // refused native save leaves no file elsewhere.
    if (!istFehlend(e)) co_return std::nullopt;
    fehlt = true;
  }
  if (!fehlt) co_return std::nullopt;
  // No native save: a copy next to the user's files, never replacing one of them.
  const QString ziel = ablageOrdner(ordner);
  const QString voll = ziel + QLatin1Char('/') + freierName(ziel, name);
  // QFile::copy does not overwrite, so if the name is taken after freierName looked, this throws
  // instead of replacing that file.
  if (!QFile::copy(pfad, voll))
    throw DateiSystemFehler(QStringLiteral("Kopieren nach ") + voll + QStringLiteral(" ging nicht"));
  co_return voll;
}

bool Dateien::aktiverInhalt(const QString& name) {
  static const QStringList aktiv = {QStringLiteral("html"),  QStringLiteral("htm"),   QStringLiteral("xhtml"),
                                    QStringLiteral("shtml"), QStringLiteral("svg"),   QStringLiteral("svgz"),
                                    QStringLiteral("mht"),   QStringLiteral("mhtml"), QStringLiteral("js"),
                                    QStringLiteral("xml"),   QStringLiteral("hta")};
  const qsizetype punkt = name.lastIndexOf(QLatin1Char('.'));
  // Only the text after the last dot counts, in any case: "seite.HTML" is active, "seite.html.txt"
  // is not, and neither is a name without a dot or ending in one.
  if (punkt < 0 || punkt == name.size() - 1) return false;
  return aktiv.contains(name.mid(punkt + 1).toLower());
}

QString Dateien::ablageOrdner(const std::vector<OrdnerQuelle>& quellen) {
  // Kept only for the final message. A getter that gives none leaves no trace here, so the message
  // may end after the colon.
  std::optional<QString> letzterFehler;
  for (const OrdnerQuelle& quelle : quellen) {
    std::optional<QString> ordner;
    try {
      ordner = quelle();
    } catch (const KeltoException& e) {
      letzterFehler = e.text();
      continue;
    } catch (const std::exception& e) {
      letzterFehler = QString::fromUtf8(e.what());
      continue;
    }
    if (!ordner) continue;
    // mkpath also succeeds when the folder exists already; a folder that cannot be made only moves
    // the search on.
    if (!QDir().mkpath(*ordner)) {
      letzterFehler = QStringLiteral("mkpath ") + *ordner;
      continue;
    }
    return *ordner;
  }
  throw DateiSystemFehler(QStringLiteral("kein Ordner zum Ablegen gefunden: ") + letzterFehler.value_or(QString()));
}

std::optional<QString> Dateien::_heimordner() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const QString wert = qEnvironmentVariable(name);
    if (!wert.isEmpty()) return wert;
  }
  return std::nullopt;
}

std::vector<Dateien::OrdnerQuelle> Dateien::standardOrdner() {
  // The order is the preference. Each getter runs only when ablageOrdner reaches it, so later
  // places are not asked for once one works.
  return {[] { return ordnerAus(QStandardPaths::DownloadLocation); },
          [] { return ordnerAus(QStandardPaths::DocumentsLocation); }, [] { return _heimordner(); },
          [] { return ordnerAus(QStandardPaths::AppDataLocation); }};
}

QString Dateien::freierName(const QString& ordner, const QString& name) {
  // exists() follows links and reports a dangling one as absent, so isSymLink is needed to treat
  // that name as taken.
  if (!QFileInfo::exists(ordner + QLatin1Char('/') + name) &&
      !QFileInfo(ordner + QLatin1Char('/') + name).isSymLink()) {
    return name;
  }
  const qsizetype punkt = name.lastIndexOf(QLatin1Char('.'));
  // A dot at position 0 starts no extension: ".profil" becomes ".profil (2)", while "bild.tar.gz"
  // splits at its last dot into "bild.tar (2).gz".
  const QString stamm = punkt > 0 ? name.left(punkt) : name;
  const QString endung = punkt > 0 ? name.mid(punkt) : QString();
  for (int n = 2;; ++n) {
    const QString versuch = QStringLiteral("%1 (%2)%3").arg(stamm).arg(n).arg(endung);
    const QFileInfo info(ordner + QLatin1Char('/') + versuch);
    if (!info.exists() && !info.isSymLink()) return versuch;
  }
}

QCoro::Task<bool> Sprache::verfuegbar(ChannelRegistry& kanaele) {
  try {
    const QVariant a = co_await kanaele.call(QString::fromLatin1(kKanal), QStringLiteral("verfuegbar"));
    co_return a.typeId() == QMetaType::Bool&& a.toBool();
  } catch (const ChannelException&) {
    co_return false;
  }
}

QCoro::Task<bool> Sprache::starte(ChannelRegistry& kanaele) {
  try {
    const QVariant a = co_await kanaele.call(QString::fromLatin1(kKanal), QStringLiteral("starte"));
    co_return a.typeId() == QMetaType::Bool&& a.toBool();
  } catch (const ChannelException& e) {
    // Here the missing handler is passed on and a refusal becomes false; spiele does exactly the
    // reverse, so callers of the two must catch different cases.
    if (istFehlend(e)) throw;
    co_return false;
  }
}

QCoro::Task<bool> Sprache::spiele(ChannelRegistry& kanaele, QString pfad) {
  const QVariantMap argument{{QStringLiteral("pfad"), pfad}};
  try {
    const QVariant a = co_await kanaele.call(QString::fromLatin1(kKanal), QStringLiteral("spiele"), argument);
    co_return a.typeId() == QMetaType::Bool&& a.toBool();
  } catch (const ChannelException& e) {
    if (!istFehlend(e)) throw;
    co_return false;
  }
}

// The result is the native side's confirmation of the call, not the state of the block: a
// confirmed switch-off gives true as well.
QCoro::Task<bool> Fenster::screenshotSperre(ChannelRegistry& kanaele, bool an) {
  const QVariantMap argument{{QStringLiteral("an"), an}};
  try {
    const QVariant a =
        co_await kanaele.call(QString::fromLatin1(kKanal), QStringLiteral("setzeScreenshotSperre"), argument);
    co_return a.typeId() == QMetaType::Bool&& a.toBool();
  } catch (const ChannelException&) {
    co_return false;
  }
}

QCoro::Task<bool> Fenster::oeffneApp(ChannelRegistry& kanaele, QString paket) {
  const QVariantMap argument{{QStringLiteral("paket"), paket}};
  try {
    const QVariant a = co_await kanaele.call(QString::fromLatin1(kKanal), QStringLiteral("oeffneApp"), argument);
    co_return a.typeId() == QMetaType::Bool&& a.toBool();
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<std::optional<std::uint32_t>> Fenster::systemAkzent(ChannelRegistry& kanaele) {
  try {
    const QVariant a = co_await kanaele.call(QString::fromLatin1(kKanal), QStringLiteral("systemAkzent"));
    if (a.typeId() == QMetaType::Int || a.typeId() == QMetaType::LongLong || a.typeId() == QMetaType::UInt) {
      // A colour with full alpha does not fit a signed 32-bit int and may arrive negative; the
      // cast keeps its bits, so -13408564 becomes 0xFF3366CC.
      co_return static_cast<std::uint32_t>(a.toLongLong());
    }
  } catch (...) {
  }
  co_return std::nullopt;
}

}  // namespace kelto
