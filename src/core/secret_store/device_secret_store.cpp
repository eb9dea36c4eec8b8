/*
 * Keeps the identity entropy in the secret storage as base64 text under one key, with its length
 * checked both before writing and after reading. Each operation catches what the storage throws,
 * reduces it to a name through `artVon` and throws an exception of its own. Nothing is cached, so
 * every call reaches the storage.
 */
#include "base/codec.h"
#include "core/errors/fehler.h"
#include "core/secret_store/secret_store.h"

#include <exception>

namespace kelto {

namespace {

// The stable name of the failure behind a storage error. A damaged or missing installation
// file passes unchanged: it is no fault of the storage, and the person must learn which file.
QString artVon(std::exception_ptr fehler) {
  try {
    // `fehler` must not be null here; the callers test it first.
    std::rethrow_exception(fehler);
  } catch (const KeltoException& e) {
    return e.name();
  } catch (...) {
    return QStringLiteral("unbekannt");
  }
}

QString eintrag() { return QString::fromLatin1(DeviceSecretStore::kEintrag); }

}  // namespace

void pruefeEntropie(const SecretBytes& entropy) {
  if (entropy.size() != 16) {
    throw ArgumentError(QStringLiteral("Entropie muss 16 Bytes haben, hat %1").arg(entropy.size()));
  }
}

QCoro::Task<std::optional<SecretBytes>> DeviceSecretStore::read() {
  std::optional<SecretBytes> text;
  std::exception_ptr fehler;
  try {
    text = co_await _speicher.lies(eintrag());
  } catch (const InstallationsdateiException&) {
    // Must stand before the catch-all, which would otherwise turn this into nichtLesbar.
    throw;
  } catch (...) {
    fehler = std::current_exception();
  }
  if (fehler) throw SchluesselspeicherException::nichtLesbar(artVon(fehler));
  if (!text) co_return std::nullopt;
  SecretBytes entropy;
  try {
    entropy = codec::base64DecodeSecret(text->view());
  } catch (const FormatError&) {
    throw StorageException::identitaetBeschaedigt();
  }
  // Valid base64 can still have the wrong length: 24 characters ending in "==" give 16 bytes,
  // ending in a single "=" 17.
  if (entropy.size() != 16) throw StorageException::identitaetFalscheGroesse();
  co_return entropy;
}

QCoro::Task<> DeviceSecretStore::write(SecretBytes entropy) {
  // Runs before the storage is touched, so a wrong length leaves the stored entry as it was.
  pruefeEntropie(entropy);
  std::exception_ptr fehler;
  try {
    co_await _speicher.schreibe(eintrag(), codec::base64EncodeSecret(entropy));
  } catch (const InstallationsdateiException&) {
    throw;
  } catch (...) {
    fehler = std::current_exception();
  }
  if (fehler) throw SchluesselspeicherException::nichtBeschreibbar(artVon(fehler));
}

QCoro::Task<> DeviceSecretStore::remove() {
  std::exception_ptr fehler;
  try {
    // Whether an absent entry is an error is left to the storage.
    co_await _speicher.loesche(eintrag());
  } catch (const InstallationsdateiException&) {
    throw;
  } catch (...) {
    fehler = std::current_exception();
  }
  if (fehler) throw SchluesselspeicherException::nichtLoeschbar(artVon(fehler));
}

}  // namespace kelto
