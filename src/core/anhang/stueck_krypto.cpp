/*
 * Seals and opens byte buffers with AES-GCM, in process or through a platform channel, and ties
 * numbered pieces to their position through the associated data. In process one in-place routine
 * does the work: the synchronous pair calls it on a copy of its input, the coroutine pair on the
 * buffer it was given, on the thread pool when that is large. The native class uses the channel
 * while that is known to work and otherwise the in-process cipher. That knowledge is kept per
 * instance and touched after waits, so an instance must outlive its running tasks.
 */
#include "core/anhang/stueck_krypto.h"

#include "base/channels.h"
#include "base/crypto.h"

#include <qcoro/qcorofuture.h>
#include <QVariantMap>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>

namespace kelto {

namespace {

// Below this size the hop to the thread pool costs more than the cipher.
constexpr qsizetype kAbHierNebenher = 256 * 1024;

// Seals or opens `daten` where it is: sealing appends the tag, opening drops it.
void imPuffer(bool siegeln, QByteArray& daten, QByteArrayView nonce, const SecretBytes& schluessel,
              QByteArrayView zusatz) {
  if (siegeln) {
    crypto::aesGcmSealInPlace(schluessel.view(), nonce, daten, zusatz);
    return;
  }
  // A sealed buffer ends in its 16-byte tag, so 15 bytes cannot be one, while exactly 16 are a
  // sealed empty text and go on to the cipher.
  if (daten.size() < 16) throw StueckKaputt();
  try {
    crypto::aesGcmOpenInPlace(schluessel.view(), nonce, daten, zusatz);
  } catch (const KeltoException&) {
    // A wrong key or nonce length is as much a broken piece as a failed tag.
    throw StueckKaputt();
  }
}

// What travels to the pool and back: the buffer goes there and returns, never copied.
struct Arbeit {
  bool siegeln = false;
  QByteArray daten;
  QByteArray nonce;
  SecretBytes schluessel;
  QByteArray zusatz;
  // Null after the job means that `daten` holds the result.
  std::exception_ptr fehler;
};

QCoro::Task<QByteArray> nebenher(bool siegeln, QByteArray daten, QByteArray nonce, SecretBytes schluessel,
                                 QByteArray zusatz) {
  // The size is that of the input, tag included when opening: 262128 bytes of plain text are
  // sealed right here, but their sealed form of 262144 bytes is opened on the pool.
  if (daten.size() < kAbHierNebenher) {
    imPuffer(siegeln, daten, nonce, schluessel, zusatz);
    co_return daten;
  }
  // Shared with the pool's function object, so the buffers stay alive until the cipher is done
  // even if this coroutine is destroyed while it waits.
  auto arbeit = std::make_shared<Arbeit>(
      Arbeit{siegeln, std::move(daten), std::move(nonce), std::move(schluessel), std::move(zusatz), nullptr});
  QFuture<void> fertig = QtConcurrent::run([arbeit] {
    try {
      imPuffer(arbeit->siegeln, arbeit->daten, arbeit->nonce, arbeit->schluessel, arbeit->zusatz);
    } catch (...) {
      // Carried over by hand to keep its type: QtConcurrent passes on an exception not derived
      // from QException as QUnhandledException.
      arbeit->fehler = std::current_exception();
    }
  });
  // The job has ended once this resumes, so `arbeit` needs no lock from here on.
  co_await fertig;
  arbeit->schluessel.clear();
  if (arbeit->fehler) std::rethrow_exception(arbeit->fehler);
  co_return std::move(arbeit->daten);
}

}  // namespace

// Piece 2 of 5 gives "KELTO-ANHANG-2/5". The slash keeps 1 of 11 apart from 11 of 1, which would
// both end in "111" without it.
QByteArray StueckKrypto::zusatz(int index, int anzahl) {
  return QByteArray(kStueckZusatzLabel) + QByteArray::number(index) + '/' + QByteArray::number(anzahl);
}

QByteArray GcmStueckKrypto::zuRoh(QByteArrayView klartext, QByteArrayView nonce, const SecretBytes& schluessel,
                                  QByteArrayView zusatz) {
  QByteArray daten;
  // Room for the tag, so that appending it need not move the plain text to a new buffer.
  daten.reserve(klartext.size() + 16);
  daten.append(klartext);
  imPuffer(true, daten, nonce, schluessel, zusatz);
  return daten;
}

QByteArray GcmStueckKrypto::aufRoh(QByteArrayView versiegelt, QByteArrayView nonce, const SecretBytes& schluessel,
                                   QByteArrayView zusatz) {
  QByteArray daten = versiegelt.toByteArray();
  imPuffer(false, daten, nonce, schluessel, zusatz);
  return daten;
}

QCoro::Task<QByteArray> GcmStueckKrypto::zu(QByteArray klartext, QByteArray nonce, SecretBytes schluessel,
                                            QByteArray zusatz) {
  co_return co_await nebenher(true, std::move(klartext), std::move(nonce), std::move(schluessel), std::move(zusatz));
}

QCoro::Task<QByteArray> GcmStueckKrypto::auf(QByteArray versiegelt, QByteArray nonce, SecretBytes schluessel,
                                             QByteArray zusatz) {
  co_return co_await nebenher(false, std::move(versiegelt), std::move(nonce), std::move(schluessel), std::move(zusatz));
}

QCoro::Task<QByteArray> GcmStueckKrypto::verschluessle(QByteArray klartext, QByteArray nonce, int index,
                                                       SecretBytes schluessel, int anzahl) {
  co_return co_await zu(std::move(klartext), std::move(nonce), std::move(schluessel), zusatz(index, anzahl));
}

QCoro::Task<QByteArray> GcmStueckKrypto::entschluessle(QByteArray versiegelt, QByteArray nonce, int index,
                                                       SecretBytes schluessel, int anzahl) {
  co_return co_await auf(std::move(versiegelt), std::move(nonce), std::move(schluessel), zusatz(index, anzahl));
}

// Operations that start before the first answer each probe on their own. The result is read from
// `_nativ`, not from `antwort`: if a second probe hears yes after the first operation has already
// failed and stored `nein`, it still returns false.
QCoro::Task<bool> NativeStueckKrypto::_nativGehtNoch() {
  if (_nativ == Nativ::unbekannt) {
    Nativ antwort = Nativ::nein;
    try {
      const QVariant v = co_await ChannelRegistry::instance().call(kKanal, QStringLiteral("verfuegbar"));
      if (v.typeId() == QMetaType::QString && !v.toString().isEmpty()) antwort = Nativ::ja;
    } catch (...) {
      // Whatever went wrong, the platform cannot help.
    }
    // A failure seen by another operation meanwhile stays final.
    if (_nativ == Nativ::unbekannt) _nativ = antwort;
  }
  co_return _nativ == Nativ::ja;
}

QCoro::Task<QByteArray> NativeStueckKrypto::_ruf(QString methode, QByteArray daten, QByteArray nonce,
                                                 SecretBytes schluessel, QByteArray zusatz) {
  QVariantMap argument;
  argument.insert(QStringLiteral("daten"), daten);
  // The platform needs the key as plain bytes; this copy is wiped after the call.
  QByteArray key = schluessel.toByteArrayUnsafe();
  argument.insert(QStringLiteral("schluessel"), key);
  argument.insert(QStringLiteral("nonce"), nonce);
  argument.insert(QStringLiteral("zusatz"), zusatz);
  std::exception_ptr fehler;
  QVariant antwort;
  try {
    antwort = co_await ChannelRegistry::instance().call(kKanal, methode, argument);
  } catch (...) {
    fehler = std::current_exception();
  }
  // The map shares the key's buffer, and writing to a shared QByteArray detaches it: wiping before
  // this would clear a new copy and leave the old one.
  argument.clear();
  wipe(key);
  if (fehler) std::rethrow_exception(fehler);
  // `toByteArray()` would turn a string into bytes, so a reply of another type is refused here and
  // counts as a platform failure.
  if (antwort.isNull() || antwort.typeId() != QMetaType::QByteArray) {
    throw ChannelException(QStringLiteral("leer"), QStringLiteral("keine Antwort der Plattform"));
  }
  co_return antwort.toByteArray();
}

QCoro::Task<QByteArray> NativeStueckKrypto::_nativOderEigen(bool verschluesseln, QByteArray daten, QByteArray nonce,
                                                            SecretBytes schluessel, QByteArray zusatz) {
  const bool nativ = co_await _nativGehtNoch();
  if (nativ) {
    // A handler may not contain `co_await`, so failure is only noted there and the fallback runs
    // after it.
    bool gescheitert = false;
    QByteArray ergebnis;
    try {
      // Copies and a cloned key go out, because the fallback needs the originals.
      ergebnis = co_await _ruf(verschluesseln ? QStringLiteral("zu") : QStringLiteral("auf"), daten, nonce,
                               schluessel.clone(), zusatz);
    } catch (const ChannelException& e) {
      // A piece that fails its tag is damaged; the platform did its work.
      if (!verschluesseln && e.code() == QLatin1String("KAPUTT")) throw StueckKaputt();
      gescheitert = true;
    } catch (...) {
      gescheitert = true;
    }
    if (!gescheitert) co_return ergebnis;
    // Reached after platform failures only: a damaged piece has left by throwing and keeps the
    // platform in use.
    _nativ = Nativ::nein;
  }
  if (verschluesseln) {
    co_return co_await GcmStueckKrypto::zu(std::move(daten), std::move(nonce), std::move(schluessel),
                                           std::move(zusatz));
  }
  co_return co_await GcmStueckKrypto::auf(std::move(daten), std::move(nonce), std::move(schluessel), std::move(zusatz));
}

QCoro::Task<QByteArray> NativeStueckKrypto::verschluessleRoh(QByteArray klartext, QByteArray nonce,
                                                             SecretBytes schluessel, QByteArray zusatz) {
  co_return co_await _nativOderEigen(true, std::move(klartext), std::move(nonce), std::move(schluessel),
                                     std::move(zusatz));
}

QCoro::Task<QByteArray> NativeStueckKrypto::entschluessleRoh(QByteArray versiegelt, QByteArray nonce,
                                                             SecretBytes schluessel, QByteArray zusatz) {
  co_return co_await _nativOderEigen(false, std::move(versiegelt), std::move(nonce), std::move(schluessel),
                                     std::move(zusatz));
}

QCoro::Task<QByteArray> NativeStueckKrypto::verschluessle(QByteArray klartext, QByteArray nonce, int index,
                                                          SecretBytes schluessel, int anzahl) {
  co_return co_await verschluessleRoh(std::move(klartext), std::move(nonce), std::move(schluessel),
                                      zusatz(index, anzahl));
}

QCoro::Task<QByteArray> NativeStueckKrypto::entschluessle(QByteArray versiegelt, QByteArray nonce, int index,
                                                          SecretBytes schluessel, int anzahl) {
  co_return co_await entschluessleRoh(std::move(versiegelt), std::move(nonce), std::move(schluessel),
                                      zusatz(index, anzahl));
}

}  // namespace kelto
