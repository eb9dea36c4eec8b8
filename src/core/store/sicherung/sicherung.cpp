#include "core/store/sicherung/sicherung.h"

#include "base/crypto.h"
#include "core/crypto/bip39.h"
#include "core/errors/fehler.h"

#include <QtConcurrent/QtConcurrentRun>

#include <openssl/crypto.h>
#include <qcoro/qcorofuture.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace kelto {

namespace {

constexpr char kInfo[] = "kelto backup key v1";

// The result of work on the thread pool, or what it threw: a QFuture passes on only its own
// exception type, so the failure travels back as it is and is rethrown on the caller's thread.
template <typename T>
struct Ausgang {
  std::shared_ptr<T> wert;
  std::exception_ptr fehler;
};

template <typename T, typename F>
QCoro::Task<T> aufDemPool(F arbeit) {
  auto future = QtConcurrent::run([arbeit = std::move(arbeit)]() mutable {
    Ausgang<T> ausgang;
    try {
      ausgang.wert = std::make_shared<T>(arbeit());
    } catch (...) {
      ausgang.fehler = std::current_exception();
    }
    // The pool's threads outlive the task; OpenSSL's per-thread state goes with the task, not
    // with a thread that may still be parked when the program ends.
    OPENSSL_thread_stop();
    return ausgang;
  });
  Ausgang<T> ausgang = co_await future;
  if (ausgang.fehler) std::rethrow_exception(ausgang.fehler);
  co_return std::move(*ausgang.wert);
}

}  // namespace

const QByteArray& Sicherung::magie() {
  static const QByteArray magie = QByteArrayLiteral("KELTO-SICHERUNG-1");
  return magie;
}

SecretBytes Sicherung::schluesselSync(const SecretBytes& entropy) {
  const SecretBytes seed = Bip39::mnemonicTextToSeedSync(Bip39::mnemonicText(entropy));
  return crypto::hkdfSha256(seed.view(), {}, QByteArrayView(kInfo, sizeof(kInfo) - 1), 32);
}

QCoro::Task<SecretBytes> Sicherung::schluessel(SecretBytes entropy) {
  // The seed costs 2048 rounds of PBKDF2: off the UI thread.
  auto eingabe = std::make_shared<SecretBytes>(std::move(entropy));
  auto arbeit = [eingabe] { return schluesselSync(*eingabe); };
  co_return co_await aufDemPool<SecretBytes>(std::move(arbeit));
}

QByteArray Sicherung::verpackeSync(json::Json content, const SecretBytes& key) {
  std::string text = content.dump(-1, ' ', false, json::Json::error_handler_t::strict);
  content = json::Json();  // the tree is no longer needed once it is text
  const QByteArray nonce = randomBytes(static_cast<std::size_t>(kNonceLaenge));
  const qsizetype kopf = magie().size() + kNonceLaenge;
  QByteArray datei(kopf + static_cast<qsizetype>(text.size()) + kTagLaenge, Qt::Uninitialized);
  std::memcpy(datei.data(), magie().constData(), static_cast<std::size_t>(magie().size()));
  std::memcpy(datei.data() + magie().size(), nonce.constData(), static_cast<std::size_t>(kNonceLaenge));
  crypto::chachaSealInto(key.view(), nonce, QByteArrayView(text.data(), static_cast<qsizetype>(text.size())), magie(),
                         datei.data() + kopf);
  wipe(text.data(), text.size());
  return datei;
}

json::Json Sicherung::entpackeSync(QByteArrayView bytes, const SecretBytes& key) {
  if (bytes.size() < kKleinste) throw SicherungPasstNichtException::zuKurz();
  const qsizetype m = magie().size();
  if (bytes.first(m) != QByteArrayView(magie())) throw SicherungPasstNichtException::keineKeltoSicherung();
  QByteArray klartext;
  try {
    klartext = crypto::chachaOpen(key.view(), bytes.sliced(m, kNonceLaenge), bytes.sliced(m + kNonceLaenge), magie());
  } catch (const crypto::CryptoException&) {
    throw SicherungPasstNichtException::andereIdentitaetOderBeschaedigt();
  }
  json::Json inhalt;
  try {
    inhalt = json::parse(klartext);
  } catch (...) {
    wipe(klartext);
    throw;
  }
  wipe(klartext);
  const auto v = inhalt.is_object() ? inhalt.find("v") : inhalt.end();
  if (!inhalt.is_object() || v == inhalt.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) {
    throw SicherungPasstNichtException::unbekannteFassung();
  }
  return inhalt;
}

QCoro::Task<QByteArray> Sicherung::verpacke(json::Json content, SecretBytes key) {
  auto eingabe = std::make_shared<std::pair<json::Json, SecretBytes>>(std::move(content), std::move(key));
  auto arbeit = [eingabe] { return verpackeSync(std::move(eingabe->first), eingabe->second); };
  co_return co_await aufDemPool<QByteArray>(std::move(arbeit));
}

QCoro::Task<json::Json> Sicherung::entpacke(QByteArray bytes, SecretBytes key) {
  auto schluessel = std::make_shared<SecretBytes>(std::move(key));
  auto arbeit = [bytes = std::move(bytes), schluessel] { return entpackeSync(bytes, *schluessel); };
  co_return co_await aufDemPool<json::Json>(std::move(arbeit));
}

}  // namespace kelto
