#include "core/anhang/stueck_krypto.h"

#include "base/channels.h"
#include "base/crypto.h"

#include <qcoro/qcorofuture.h>
#include <QVariantMap>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>
#include <optional>

namespace kelto {

namespace {

// Below this size the hop to the thread pool costs more than the cipher.
constexpr qsizetype kAbHierNebenher = 256 * 1024;

// The outcome of one cipher call on the pool: bytes, or none for a failed tag.
using Ergebnis = std::optional<QByteArray>;

QCoro::Task<QByteArray> nebenher(bool siegeln, QByteArray daten, QByteArray nonce, SecretBytes schluessel,
                                 QByteArray zusatz) {
  if (daten.size() < kAbHierNebenher) {
    co_return siegeln ? GcmStueckKrypto::zuRoh(daten, nonce, schluessel, zusatz)
                      : GcmStueckKrypto::aufRoh(daten, nonce, schluessel, zusatz);
  }
  auto key = std::make_shared<SecretBytes>(std::move(schluessel));
  auto arbeit = [siegeln, daten = std::move(daten), nonce = std::move(nonce), key,
                 zusatz = std::move(zusatz)]() -> Ergebnis {
    try {
      return siegeln ? GcmStueckKrypto::zuRoh(daten, nonce, *key, zusatz)
                     : GcmStueckKrypto::aufRoh(daten, nonce, *key, zusatz);
    } catch (const StueckKaputt&) {
      return std::nullopt;
    }
  };
  QFuture<Ergebnis> future = QtConcurrent::run(std::move(arbeit));
  Ergebnis ergebnis = co_await future;
  if (!ergebnis) throw StueckKaputt();
  co_return std::move(*ergebnis);
}

}  // namespace

QByteArray StueckKrypto::zusatz(int index, int anzahl) {
  return QByteArray(kStueckZusatzLabel) + QByteArray::number(index) + '/' + QByteArray::number(anzahl);
}

QByteArray GcmStueckKrypto::zuRoh(QByteArrayView klartext, QByteArrayView nonce, const SecretBytes& schluessel,
                                  QByteArrayView zusatz) {
  return crypto::aesGcmSeal(schluessel.view(), nonce, klartext, zusatz);
}

QByteArray GcmStueckKrypto::aufRoh(QByteArrayView versiegelt, QByteArrayView nonce, const SecretBytes& schluessel,
                                   QByteArrayView zusatz) {
  if (versiegelt.size() < 16) throw StueckKaputt();
  try {
    return crypto::aesGcmOpen(schluessel.view(), nonce, versiegelt, zusatz);
  } catch (const KeltoException&) {
    // A wrong key or nonce length is as much a broken piece as a failed tag.
    throw StueckKaputt();
  }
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
  argument.clear();
  wipe(key);
  if (fehler) std::rethrow_exception(fehler);
  if (antwort.isNull() || antwort.typeId() != QMetaType::QByteArray) {
    throw ChannelException(QStringLiteral("leer"), QStringLiteral("keine Antwort der Plattform"));
  }
  co_return antwort.toByteArray();
}

QCoro::Task<QByteArray> NativeStueckKrypto::verschluessleRoh(QByteArray klartext, QByteArray nonce,
                                                             SecretBytes schluessel, QByteArray zusatz) {
  const bool nativ = co_await _nativGehtNoch();
  if (nativ) {
    bool gescheitert = false;
    QByteArray ergebnis;
    try {
      ergebnis = co_await _ruf(QStringLiteral("zu"), klartext, nonce, schluessel.clone(), zusatz);
    } catch (...) {
      gescheitert = true;
    }
    if (!gescheitert) co_return ergebnis;
    _nativ = Nativ::nein;
  }
  co_return co_await GcmStueckKrypto::zu(std::move(klartext), std::move(nonce), std::move(schluessel),
                                         std::move(zusatz));
}

QCoro::Task<QByteArray> NativeStueckKrypto::entschluessleRoh(QByteArray versiegelt, QByteArray nonce,
                                                             SecretBytes schluessel, QByteArray zusatz) {
  const bool nativ = co_await _nativGehtNoch();
  if (nativ) {
    bool gescheitert = false;
    QByteArray ergebnis;
    try {
      ergebnis = co_await _ruf(QStringLiteral("auf"), versiegelt, nonce, schluessel.clone(), zusatz);
    } catch (const ChannelException& e) {
      if (e.code() == QLatin1String("KAPUTT")) throw StueckKaputt();
      gescheitert = true;
    } catch (...) {
      gescheitert = true;
    }
    if (!gescheitert) co_return ergebnis;
    _nativ = Nativ::nein;
  }
  co_return co_await GcmStueckKrypto::auf(std::move(versiegelt), std::move(nonce), std::move(schluessel),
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
