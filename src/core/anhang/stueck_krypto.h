#pragma once

#include "base/errors.h"
#include "base/secret.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <qcoro/qcorotask.h>

namespace kelto {

// Start of the associated data of every attachment piece. Every installation that
// exchanges attachments must use these 13 bytes: changing them makes every piece sent by
// another version fail its tag.
inline constexpr char kStueckZusatzLabel[] = "KELTO-ANHANG-";
static_assert(sizeof(kStueckZusatzLabel) - 1 == 13);

// A piece or block did not decrypt (wrong key, nonce, associated data or damaged bytes).
class StueckKaputt : public KeltoException {
 public:
  StueckKaputt() : KeltoException(QStringLiteral("StueckKaputt"), QStringLiteral("liess sich nicht entschluesseln")) {}
};

// AES-256-GCM over attachment pieces and at-rest blocks. The sealed form is the ciphertext
// followed by the 16-byte tag; nonce and associated data come from the caller on both sides.
// The built-in cipher works within the buffer it is handed: a caller that moves in a buffer
// it holds alone, with room for 16 more bytes when sealing, gets the same memory back.
class StueckKrypto {
 public:
  virtual ~StueckKrypto() = default;

  // Seals piece `index` of `anzahl` under `schluessel` (32 bytes) and `nonce` (12 bytes),
  // bound to its position by zusatz(index, anzahl).
  virtual QCoro::Task<QByteArray> verschluessle(QByteArray klartext, QByteArray nonce, int index,
                                                SecretBytes schluessel, int anzahl) = 0;
  // Opens a sealed piece; StueckKaputt when it does not authenticate.
  virtual QCoro::Task<QByteArray> entschluessle(QByteArray versiegelt, QByteArray nonce, int index,
                                                SecretBytes schluessel, int anzahl) = 0;

  // The label followed by "index/anzahl" in decimal, as ASCII bytes.
  static QByteArray zusatz(int index, int anzahl);
};

// The built-in cipher on OpenSSL. Large inputs are sealed and opened on the thread pool.
class GcmStueckKrypto : public StueckKrypto {
 public:
  QCoro::Task<QByteArray> verschluessle(QByteArray klartext, QByteArray nonce, int index, SecretBytes schluessel,
                                        int anzahl) override;
  QCoro::Task<QByteArray> entschluessle(QByteArray versiegelt, QByteArray nonce, int index, SecretBytes schluessel,
                                        int anzahl) override;

  static QByteArray zuRoh(QByteArrayView klartext, QByteArrayView nonce, const SecretBytes& schluessel,
                          QByteArrayView zusatz);
  // StueckKaputt for input under 16 bytes and for every failure of the library.
  static QByteArray aufRoh(QByteArrayView versiegelt, QByteArrayView nonce, const SecretBytes& schluessel,
                           QByteArrayView zusatz);

  // The same as zuRoh/aufRoh within the buffer handed in, off the calling thread when the
  // input is large.
  static QCoro::Task<QByteArray> zu(QByteArray klartext, QByteArray nonce, SecretBytes schluessel, QByteArray zusatz);
  static QCoro::Task<QByteArray> auf(QByteArray versiegelt, QByteArray nonce, SecretBytes schluessel,
                                     QByteArray zusatz);
};

// Tries the platform's cipher on channel "kelto/krypto" and falls back to the built-in one
// for good once the platform fails (other than with a tag failure) or is not there.
class NativeStueckKrypto : public StueckKrypto {
 public:
  static inline const QString kKanal = QStringLiteral("kelto/krypto");

  QCoro::Task<QByteArray> verschluessle(QByteArray klartext, QByteArray nonce, int index, SecretBytes schluessel,
                                        int anzahl) override;
  QCoro::Task<QByteArray> entschluessle(QByteArray versiegelt, QByteArray nonce, int index, SecretBytes schluessel,
                                        int anzahl) override;

  // The piece operations with associated data of the caller's choosing.
  QCoro::Task<QByteArray> verschluessleRoh(QByteArray klartext, QByteArray nonce, SecretBytes schluessel,
                                           QByteArray zusatz);
  QCoro::Task<QByteArray> entschluessleRoh(QByteArray versiegelt, QByteArray nonce, SecretBytes schluessel,
                                           QByteArray zusatz);

 private:
  enum class Nativ { unbekannt, ja, nein };

  QCoro::Task<bool> _nativGehtNoch();
  // One call of "zu" or "auf"; a null answer counts as a failure.
  static QCoro::Task<QByteArray> _ruf(QString methode, QByteArray daten, QByteArray nonce, SecretBytes schluessel,
                                      QByteArray zusatz);
  // The platform's "zu" or "auf" while it works, else the built-in cipher.
  QCoro::Task<QByteArray> _nativOderEigen(bool verschluesseln, QByteArray daten, QByteArray nonce,
                                          SecretBytes schluessel, QByteArray zusatz);

  Nativ _nativ = Nativ::unbekannt;
};

}  // namespace kelto
