#include "core/secret_store/keychain_speicher.h"

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace kelto {

namespace {

[[noreturn]] void scheitern(const QKeychain::Job& job) {
  throw SichererSpeicherException(QStringLiteral("%1 (Fehler %2)").arg(job.errorString()).arg(int(job.error())));
}

}  // namespace

QCoro::Task<std::optional<SecretBytes>> KeychainSpeicher::lies(QString key) {
  auto* job = new QKeychain::ReadPasswordJob(_dienst);
  job->setInsecureFallback(false);
  job->setKey(key);
  job->start();
  // The job deletes itself after `finished`; it is read right when that arrives.
  co_await qCoro(job, &QKeychain::Job::finished);
  if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
  if (job->error() != QKeychain::NoError) scheitern(*job);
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

}  // namespace kelto
