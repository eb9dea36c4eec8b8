#pragma once

#include "base/json.h"
#include "base/secret.h"

#include <QByteArray>
#include <QByteArrayView>

#include <qcoro/qcorotask.h>

namespace kelto {

// The encrypted backup file: "KELTO-SICHERUNG-1", a 12-byte nonce, then the content map as
// compact UTF-8 JSON sealed with ChaCha20-Poly1305 under a key derived from the identity, with
// the magic as associated data. Only the same identity opens it; any other key, and any
// damage, is refused as a whole.
class Sicherung {
 public:
  static constexpr qsizetype kNonceLaenge = 12;
  static constexpr qsizetype kTagLaenge = 16;
  static constexpr qsizetype kKleinste = 17 + kNonceLaenge + kTagLaenge;  // empty ciphertext

  static const QByteArray& magie();

  // HKDF-SHA-256 of the 64-byte BIP39 seed of the identity's words, empty salt, info
  // "kelto backup key v1": 32 bytes.
  static QCoro::Task<SecretBytes> schluessel(SecretBytes entropy);
  static SecretBytes schluesselSync(const SecretBytes& entropy);

  // The backup bytes. The content is consumed: it is released once written out, so that a
  // large backup is held as its text and its sealed form, not three times. Sealing runs on the
  // thread pool.
  static QCoro::Task<QByteArray> verpacke(json::Json content, SecretBytes key);
  static QByteArray verpackeSync(json::Json content, const SecretBytes& key);

  // The content map of backup bytes; `SicherungPasstNichtException` for a short, foreign,
  // damaged or unknown file, the decoder's error for a plaintext that is no JSON.
  static QCoro::Task<json::Json> entpacke(QByteArray bytes, SecretBytes key);
  static json::Json entpackeSync(QByteArrayView bytes, const SecretBytes& key);
};

}  // namespace kelto
