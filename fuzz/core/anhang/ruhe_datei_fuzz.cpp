// Files at rest come back from disk, where anything may have happened to them. A file
// built from the input must read back exactly; the same file changed in any way the input
// chooses (bytes flipped, cut, appended, spliced) must fail with RuheDateiKaputt and never
// yield other plaintext.
#include "core/anhang/ruhe_datei.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

using namespace kelto;

void check(bool condition) {
  if (!condition) std::abort();
}

// Runs `task` on the event loop; the outcome is its plaintext or its failure text.
struct Ausgang {
  std::optional<QByteArray> klar;
  QString fehler;
  bool fertig = false;
};

QCoro::Task<> lauf(QString datei, SecretBytes key, std::shared_ptr<Ausgang> aus, QEventLoop* schleife) {
  try {
    aus->klar = co_await RuheDatei::entschluessleInSpeicher(datei, std::move(key));
  } catch (const RuheDateiKaputt& e) {
    aus->fehler = e.text();
  }
  aus->fertig = true;
  schleife->quit();
}

Ausgang lies(const QString& datei, const SecretBytes& key) {
  QEventLoop schleife;
  auto aus = std::make_shared<Ausgang>();
  QCoro::Task<> t = lauf(datei, key.clone(), aus, &schleife);
  if (!aus->fertig) schleife.exec();
  return *aus;
}

// A file in the format with a small block size, so that short inputs span several blocks.
QByteArray baue(const QByteArray& klar, quint32 z, const SecretBytes& key) {
  QByteArray kopf = RuheDatei::_neuerKopf();
  qToBigEndian<quint32>(z, kopf.data() + 11);
  const SecretBytes dateiKey = RuheDatei::_dateiSchluessel(key, QByteArrayView(kopf).sliced(15, 16));
  QByteArray datei = kopf;
  const qsizetype n = std::max<qsizetype>(1, (klar.size() + z - 1) / z);
  for (qsizetype k = 0; k < n; ++k) {
    const QByteArrayView teil = QByteArrayView(klar).sliced(k * z, std::min<qsizetype>(z, klar.size() - k * z));
    datei += GcmStueckKrypto::zuRoh(teil, RuheDatei::_nonce(k), dateiKey, RuheDatei::_zusatz(kopf, k, k + 1 == n));
  }
  return datei;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);
  return 0;
}

// Input: one byte choosing the change, two bytes of a position, then the plaintext.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static QTemporaryDir dir;
  static const SecretBytes key = SecretBytes::copyOf(QByteArray(32, 'k'));
  const int art = data[0] % 5;
  const qsizetype stelle = (data[1] << 8) | data[2];
  const QByteArray klar(reinterpret_cast<const char*>(data) + 3, static_cast<qsizetype>(size - 3));
  const QByteArray gut = baue(klar, 1024, key);
  QByteArray datei = gut;
  QByteArray andere;
  switch (art) {
    case 0:
      break;
    case 1:  // one bit flipped
      datei[stelle % datei.size()] = static_cast<char>(datei[stelle % datei.size()] ^ (1 << (stelle % 8)));
      break;
    case 2:  // cut short
      datei.truncate(stelle % datei.size());
      break;
    case 3:  // bytes appended
      datei.append(QByteArray(1 + stelle % 64, static_cast<char>(stelle)));
      break;
    case 4:  // the tail of another file with the same plaintext and key
      andere = baue(klar, 1024, key);
      datei = datei.left(stelle % datei.size()) + andere.mid(stelle % datei.size());
      break;
  }
  const QString pfad = dir.filePath(QStringLiteral("f"));
  QFile f(pfad);
  check(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(datei) == datei.size());
  f.close();
  const Ausgang aus = lies(pfad, key);
  // A splice before the salt is the whole other file, which is valid.
  if (datei == gut || (art == 4 && datei == andere)) {
    check(aus.klar == klar);
  } else {
    check(!aus.klar && aus.fehler.startsWith(QLatin1String("RuheDateiKaputt: ")));
  }
  return 0;
}
