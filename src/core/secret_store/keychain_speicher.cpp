#include "core/secret_store/keychain_speicher.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QMap>

#include <qcoro/qcorodbuspendingcall.h>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace kelto {

namespace {

using Attribute = QMap<QString, QString>;

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");

[[noreturn]] void scheitern(const QDBusMessage& antwort) {
  throw SichererSpeicherException(QStringLiteral("Secret Service: ") + antwort.errorMessage());
}

[[noreturn]] void scheitern(const QKeychain::Job& job) {
  throw SichererSpeicherException(QStringLiteral("%1 (Fehler %2)").arg(job.errorString()).arg(int(job.error())));
}

// The entries the Secret Service holds for some attributes, in the two lists its SearchItems
// answers with.
struct Gefunden {
  QList<QDBusObjectPath> offen;
  QList<QDBusObjectPath> zu;
};

QCoro::Task<Gefunden> sucheEintraege(Attribute attribute) {
  qDBusRegisterMetaType<Attribute>();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) throw SichererSpeicherException(QStringLiteral("kein Sitzungsbus"));
  QDBusMessage suche =
      QDBusMessage::createMethodCall(kSecrets, QStringLiteral("/org/freedesktop/secrets"),
                                     QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
  suche << QVariant::fromValue(attribute);
  const QDBusPendingCall gesucht = bus.asyncCall(suche);
  const QDBusMessage antwort = co_await gesucht;
  if (antwort.type() != QDBusMessage::ReplyMessage || antwort.arguments().size() != 2) scheitern(antwort);
  co_return Gefunden{.offen = qdbus_cast<QList<QDBusObjectPath>>(antwort.arguments().at(0)),
                     .zu = qdbus_cast<QList<QDBusObjectPath>>(antwort.arguments().at(1))};
}

}  // namespace

QCoro::Task<std::optional<SecretBytes>> KeychainSpeicher::lies(QString key) {
  auto* job = new QKeychain::ReadPasswordJob(_dienst);
  job->setInsecureFallback(false);
  job->setKey(key);
  job->start();
  // The job deletes itself after `finished`; it is read right when that arrives.
  co_await qCoro(job, &QKeychain::Job::finished);
  const QKeychain::Error fehler = job->error();
  if (fehler == QKeychain::EntryNotFound) {
    // A locked entry whose unlock prompt was cancelled (or could not show) is reported as not
    // found, but it is there: the caller must not take it for a missing key.
    Attribute eintrag;
    eintrag.insert(QStringLiteral("user"), key);
    eintrag.insert(QStringLiteral("server"), _dienst);
    const Gefunden gefunden = co_await sucheEintraege(std::move(eintrag));
    if (!gefunden.zu.isEmpty()) {
      throw SichererSpeicherException(QStringLiteral("Eintrag im gesperrten Schluesselbund: ") + key);
    }
    co_return std::nullopt;
  }
  if (fehler != QKeychain::NoError) scheitern(*job);
  // QtKeychain hands the value over as a QString it owns; it is copied out at once.
  const QString text = job->textData();
  SecretBytes wert(static_cast<std::size_t>(text.size()));
  for (qsizetype i = 0; i < text.size(); ++i) {
    // The stored values are ASCII (base64); anything else cannot be ours.
    if (text[i].unicode() > 127) {
      throw SichererSpeicherException(QStringLiteral("Eintrag ist kein ASCII-Text"));
    }
    wert[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(text[i].unicode());
  }
  co_return wert;
}

QCoro::Task<> KeychainSpeicher::schreibe(QString key, SecretBytes value) {
  auto* job = new QKeychain::WritePasswordJob(_dienst);
  job->setInsecureFallback(false);
  job->setKey(key);
  job->setTextData(QString::fromLatin1(value.view()));
  job->start();
  co_await qCoro(job, &QKeychain::Job::finished);
  if (job->error() != QKeychain::NoError) scheitern(*job);
}

QCoro::Task<> KeychainSpeicher::loesche(QString key) {
  auto* job = new QKeychain::DeletePasswordJob(_dienst);
  job->setInsecureFallback(false);
  job->setKey(key);
  job->start();
  co_await qCoro(job, &QKeychain::Job::finished);
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) scheitern(*job);
}

QCoro::Task<QStringList> KeychainSpeicher::diensteMit(QString key) {
  // QtKeychain keeps the key as the attribute "user" and the service as "server".
  Attribute mitSchluessel;
  mitSchluessel.insert(QStringLiteral("user"), key);
  const Gefunden gefunden = co_await sucheEintraege(std::move(mitSchluessel));
  // The unlocked entries and the locked ones: a locked entry is listed too, and reading it
  // asks the desktop to unlock its keyring (or fails, and the caller knows it could not look).
  const QList<QDBusObjectPath> eintraege = gefunden.offen + gefunden.zu;
  QDBusConnection bus = QDBusConnection::sessionBus();
  QStringList dienste;
  for (const QDBusObjectPath& eintrag : eintraege) {
    QDBusMessage frage = QDBusMessage::createMethodCall(
        kSecrets, eintrag.path(), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    frage << QStringLiteral("org.freedesktop.Secret.Item") << QStringLiteral("Attributes");
    const QDBusPendingCall gefragt = bus.asyncCall(frage);
    const QDBusMessage attribute = co_await gefragt;
    if (attribute.type() != QDBusMessage::ReplyMessage || attribute.arguments().isEmpty()) scheitern(attribute);
    const QDBusVariant wert = qdbus_cast<QDBusVariant>(attribute.arguments().front());
    const Attribute gelesen = qdbus_cast<Attribute>(wert.variant());
    const QString dienst = gelesen.value(QStringLiteral("server"));
    if (gelesen.value(QStringLiteral("user")) == key && !dienst.isEmpty() && !dienste.contains(dienst)) {
      dienste.append(dienst);
    }
  }
  co_return dienste;
}

}  // namespace kelto
