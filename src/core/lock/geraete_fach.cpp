/*
 * Keeps small secrets in files whose content only the platform's key store can unwrap. Writing
 * sends the value through the channel and stores the wrapped answer; reading sends the file's
 * content back and returns the plain value. Both directions share one call helper, which
 * translates channel errors into this class's exceptions, and one path check. The channel requests
 * carry the kind of key but never the name of the slot, which matters only for the file.
 */
#include "core/lock/geraete_fach.h"

#include "base/secret.h"
#include "core/lock/key_vault/key_vault.h"

#include <QDir>
#include <QFile>
#include <QVariantMap>

#include <fcntl.h>
#include <unistd.h>

namespace kelto {

namespace {

const QString kPrefix = QStringLiteral("kelto_slot_kek_");

QVariantMap argumente(GeraeteArt art) { return QVariantMap{{QStringLiteral("art"), GeraeteFach::artText(art)}}; }

}  // namespace

QString GeraeteFach::keinSpeicherText() {
  return QStringLiteral("Diese Fassung der App kennt den Schluesselspeicher nicht.");
}

GeraeteFach::GeraeteFach(GeraeteArt art, QString verzeichnis, ChannelRegistry& kanaele)
    : _art(art), _verzeichnis(std::move(verzeichnis)), _kanaele(kanaele) {}

QString GeraeteFach::artText(GeraeteArt art) {
  return art == GeraeteArt::biometrie ? QStringLiteral("biometrie") : QStringLiteral("geraetesperre");
}

GeraeteArt GeraeteFach::artFuer(UnlockFactorKind kind) {
  return kind == UnlockFactorKind::deviceCredential ? GeraeteArt::geraetesperre : GeraeteArt::biometrie;
}

QString GeraeteFach::_pfadFuer(const QString& key) const {
  // Only the names the key-store factor makes may become a file name.
  if (!key.startsWith(kPrefix) || !key_vault::istFachKennung(key.mid(kPrefix.size()))) {
    throw argumentError("key", QStringLiteral("kein Name eines Fachschluessels"));
  }
  return QDir(_verzeichnis).filePath(key + QStringLiteral(".bin"));
}

// The same call serves wrapping and unwrapping; only the method name differs. It throws
// GeraetKannNicht when the key store cannot be used at all, and AnmeldungFehlgeschlagen when this
// attempt failed.
QCoro::Task<SecretBytes> GeraeteFach::_rufe(QString methode, SecretBytes bytes) {
  QVariantMap arg = argumente(_art);
  arg.insert(QStringLiteral("wert"), bytes.toByteArrayUnsafe());
  QVariant antwort;
  try {
    antwort = co_await _kanaele.call(QString::fromLatin1(kKanal), methode, arg);
  } catch (const MissingPluginException&) {
    throw GeraetKannNicht(keinSpeicherText());
  } catch (const ChannelException& e) {
    const QString text = e.detail().isEmpty() ? e.code() : e.detail();
    if (e.code() == QStringLiteral("NICHT_VERFUEGBAR")) throw GeraetKannNicht(text);
    // Cancelling by the user is told apart by the flag alone; every other code gives the same
    // exception with false.
    throw AnmeldungFehlgeschlagen(text, e.code() == QStringLiteral("ABGEBROCHEN"));
  }
  // The channel's copy of the value is the caller's to drop; ours is wiped here.
  QByteArray gesendet = arg.take(QStringLiteral("wert")).toByteArray();
  wipe(gesendet);
  // An answer of another type counts as a failure, so it can never be stored or returned as an
  // empty secret.
  if (antwort.isNull() || antwort.typeId() != QMetaType::QByteArray) {
    throw AnmeldungFehlgeschlagen(QStringLiteral("Das Geraet lieferte nichts"), false);
  }
  QByteArray roh = antwort.toByteArray();
  // The variant shares its bytes with roh. Without this clear, writing to roh would detach a copy
  // first and the wipe would miss the original.
  antwort.clear();
  SecretBytes ergebnis = SecretBytes::copyOf(roh);
  wipe(roh);
  co_return ergebnis;
}

// Reports an unusable key store as a state with a reason, unlike _rufe, which throws.
QCoro::Task<GeraeteStand> GeraeteFach::verfuegbar() {
  QVariant antwort;
  try {
    antwort = co_await _kanaele.call(QString::fromLatin1(kKanal), QStringLiteral("verfuegbar"), argumente(_art));
  } catch (const MissingPluginException&) {
    co_return GeraeteStand{false, keinSpeicherText()};
  } catch (const ChannelException& e) {
    co_return GeraeteStand{false, e.detail().isEmpty() ? e.code() : e.detail()};
  }
  const QVariantMap karte = antwort.toMap();
  GeraeteStand stand;
  const QVariant ok = karte.value(QStringLiteral("ok"));
  // Only a real boolean true counts: a missing entry, the text "true" or an answer that is not a
  // map all give false.
  stand.ok = ok.typeId() == QMetaType::Bool && ok.toBool();
  const QVariant grund = karte.value(QStringLiteral("grund"));
  if (grund.typeId() == QMetaType::QString) stand.grund = grund.toString();
  co_return stand;
}

QCoro::Task<> GeraeteFach::schreibe(QString key, SecretBytes value) {
  // The name is checked before the key store is called, so a bad one fails without a prompt to the
  // user.
  const QString pfad = _pfadFuer(key);
  const SecretBytes verpackt = co_await _rufe(QStringLiteral("schreibe"), std::move(value));
  const QString neu = pfad + QStringLiteral(".neu");
  QFile datei(neu);
  // The value goes to a side file and is forced to disk before the rename. Until then the previous
  // file stays untouched, so a full disk or a crash does not cost the old value.
  if (!datei.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      datei.write(verpackt.view().data(), verpackt.view().size()) != verpackt.view().size() || !datei.flush() ||
      ::fsync(datei.handle()) != 0) {
    datei.remove();
    throw StateError(QStringLiteral("Schluesseldatei nicht beschreibbar: ") + datei.errorString());
  }
  datei.close();
  // std::rename replaces an existing target in one step on POSIX, whereas QFile::rename refuses
  // when the target exists.
  if (std::rename(QFile::encodeName(neu).constData(), QFile::encodeName(pfad).constData()) != 0) {
    QFile::remove(neu);
    throw StateError(QStringLiteral("Schluesseldatei nicht umzubenennen: ") + pfad);
  }
}

QCoro::Task<std::optional<SecretBytes>> GeraeteFach::lies(QString key) {
  QFile datei(_pfadFuer(key));
  // No file means no value, and the key store is not asked. A file that cannot be opened or
  // unwrapped throws instead, so the caller can tell the cases apart.
  if (!datei.exists()) co_return std::nullopt;
  if (!datei.open(QIODevice::ReadOnly)) {
    throw StateError(QStringLiteral("Schluesseldatei nicht lesbar: ") + datei.errorString());
  }
  const QByteArray verpackt = datei.readAll();
  datei.close();
  co_return co_await _rufe(QStringLiteral("lies"), SecretBytes::copyOf(verpackt));
}

QCoro::Task<> GeraeteFach::loesche(QString key) {
  try {
    const QString pfad = _pfadFuer(key);
    if (QFile::exists(pfad)) QFile::remove(pfad);
  } catch (...) {
  }
  // A separate block, so that the native key is requested for deletion even if the file part
  // threw. The request names the kind only.
  try {
    co_await _kanaele.call(QString::fromLatin1(kKanal), QStringLiteral("loesche"), argumente(_art));
  } catch (...) {
  }
}

QStringList GeraeteFach::dateienIn(const QString& verzeichnis) {
  const QDir ordner(verzeichnis);
  QStringList pfade;
  if (!ordner.exists()) return pfade;
  // Hidden and system entries are listed as well, because entryList leaves them out by default and
  // they would escape deletion.
  const QStringList namen = ordner.entryList(QDir::Files | QDir::Hidden | QDir::System);
  for (const QString& name : namen) {
    if (name.startsWith(kPrefix) && name.endsWith(QStringLiteral(".bin"))) pfade.append(ordner.filePath(name));
  }
  return pfade;
}

QCoro::Task<> GeraeteFach::loescheAlles(QString verzeichnis, ChannelRegistry& kanaele) {
  for (const QString& pfad : dateienIn(verzeichnis)) QFile::remove(pfad);
  for (GeraeteArt art : {GeraeteArt::biometrie, GeraeteArt::geraetesperre}) {
    try {
      co_await kanaele.call(QString::fromLatin1(kKanal), QStringLiteral("loesche"), argumente(art));
    } catch (...) {
    }
  }
}

}  // namespace kelto
