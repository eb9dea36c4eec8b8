// Request bodies from anyone: registration, challenges, list and join uploads and the storage
// headers. Every answer is one of the listed refusals, and nothing is stored without a valid
// signature (which random bytes never carry).
#include "fuzz_kern.h"

#include <cstdint>
#include <cstdlib>
#include <set>

namespace {

using namespace kelto::relay;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const char* const kPfade[] = {"/register", "/register/challenge", "/geraeteliste", "/geraeteliste/beitritt"};
  const int wahl = data[0] % 5;
  Anfrage a;
  a.host = QStringLiteral("127.0.0.1");
  a.gegenstelle = QHostAddress::LocalHost;
  a.body = QByteArray(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  if (wahl < 4) {
    a.methode = "POST";
    a.pfad = QString::fromLatin1(kPfade[wahl]);
    a.kopf = {qMakePair(QByteArray("Content-Type"), QByteArray("application/json"))};
  } else {
    // The storage headers: the body's first line holds the three header values.
    a.methode = "PUT";
    a.pfad = QStringLiteral("/ablegen/") + QString(52, QLatin1Char('a'));
    const QList<QByteArray> teile = a.body.split('\n');
    a.kopf = {qMakePair(QByteArray("Content-Length"), QByteArray::number(a.body.size())),
              qMakePair(QByteArray("X-Kelto-Size"), teile.value(0)),
              qMakePair(QByteArray("X-Kelto-Expires"), teile.value(1)),
              qMakePair(QByteArray("X-Kelto-Token"), teile.value(2))};
  }
  const Antwort antwort = fuzzKern().http(a);
  static const std::set<int> kErlaubt = {200, 400, 403, 404, 409, 411, 413, 415, 429, 507};
  check(kErlaubt.count(antwort.status) == 1);
  // A challenge is the only thing random bytes can obtain; an accepted list needs two signatures.
  check(antwort.status != 200 || wahl == 1);
  return 0;
}
