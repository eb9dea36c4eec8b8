/*
 * Downloads an attachment piece by piece, decrypts the pieces and has them stored as a file at
 * rest under the caller's main key. RuheDatei::verschluessle drives the work by pulling from a
 * source coroutine, which shares the piece index, byte count and running checksum with hole(). The
 * output keeps a temporary name until the checksum over the clear bytes of all pieces matches, and
 * only then takes the target name.
 */
#include "core/anhang/anhang_empfang.h"

#include "base/async/clock.h"
#include "base/crypto.h"
#include "core/anhang/ruhe_datei.h"

#include <QFile>
#include <QFileInfo>

namespace kelto {

AnhangEmpfang::AnhangEmpfang(LagerClient& lager, std::unique_ptr<StueckKrypto> krypto)
    : _lager(lager), _krypto(std::move(krypto)) {}

// Keeps ASCII letters, digits, dot, underscore and hyphen, and turns every other UTF-16 unit into
// an underscore. Leading dots go afterwards, so "../a b.txt" becomes "_a_b.txt", and "..." leaves
// nothing and falls back to "anhang".
QString AnhangEmpfang::sichererName(const QString& name) {
  QString sicher;
  sicher.reserve(name.size());
  for (QChar c : name) {
    const char16_t u = c.unicode();
    const bool bleibt = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'.' ||
                        u == u'_' || u == u'-';
    sicher += bleibt ? c : QLatin1Char('_');
  }
  qsizetype punkte = 0;
  while (punkte < sicher.size() && sicher[punkte] == QLatin1Char('.')) ++punkte;
  sicher = sicher.mid(punkte).left(120);
  return sicher.isEmpty() ? QStringLiteral("anhang") : sicher;
}

QCoro::Task<QByteArray> AnhangEmpfang::_holeMitFortsetzen(Stueck stueck, int i, LagerClient::Fortschritt fortschritt) {
  // The sealed piece is 16 bytes longer than its clear text.
  const std::int64_t erwartet = stueck.groesse() + 16;
  for (int versuch = 0;; ++versuch) {
    std::optional<LagerException> fehler;
    try {
      co_return co_await _lager.hole(stueck.kennung(), erwartet, fortschritt);
    } catch (const LagerLeer&) {
      // Passed on unchanged at once: neither retried nor turned into AnhangKaputt.
      throw;
    } catch (const LagerException& e) {
      // Kept for after the handler, since co_await is not allowed inside a catch block.
      fehler = e;
    }
    if (versuch + 1 >= kVersuche) {
      throw AnhangKaputt(QStringLiteral("Stueck %1: %2").arg(i + 1).arg(fehler->meldung()));
    }
    // The wait doubles after each failure: 1 second, then 2, then 4, while attempts remain.
    co_await async::systemClock().sleep(std::chrono::seconds(1 << versuch));
  }
}

QCoro::Task<QString> AnhangEmpfang::hole(Rezept rezept, QString ziel, std::function<void(EmpfangsStand)> fortschritt,
                                         SecretBytes hauptSchluessel) {
  const std::vector<Stueck>& stuecke = rezept.stuecke();
  const int n = static_cast<int>(stuecke.size());
  // The sizes come from the sender: none may make us fetch or hold more than a piece.
  for (int i = 0; i < n; ++i) {
    // Every size is checked before the first download, so one oversized piece stops the whole
    // transfer early.
    if (stuecke[i].groesse() > kMaxStueck) {
      throw AnhangKaputt(QStringLiteral("Stueck %1 ist groesser als %2 Byte").arg(i + 1).arg(kMaxStueck));
    }
  }
  const QString teil = ziel + QStringLiteral(".teil");
  crypto::Sha256Hasher sha;
  std::int64_t fertig = 0;
  int i = 0;
  // Each pull fetches and opens the next piece; the file at rest is discarded on any failure.
  ChunkQuelle quelle = [&]() -> QCoro::Task<std::optional<QByteArray>> {
    if (i == n) co_return std::nullopt;
    const Stueck& stueck = stuecke[i];
    const std::int64_t klarGroesse = stueck.groesse();
    const std::int64_t gesamt = rezept.groesse();
    // Received bytes include the 16 extra ones, so they are capped at the clear size: for a piece
    // of 1000, 1010 received count as 1000. The total of earlier pieces is copied in at the start
    // of this one.
    LagerClient::Fortschritt melde = [&fortschritt, klarGroesse, schon = fertig, gesamt](std::int64_t r) {
      if (fortschritt) fortschritt(EmpfangsStand{std::min(r, klarGroesse) + schon, gesamt});
    };
    QByteArray versiegelt = co_await _holeMitFortsetzen(stueck, i, std::move(melde));
    QByteArray klar;
    try {
      klar = co_await _krypto->entschluessle(std::move(versiegelt), stueck.nonce(), i, stueck.schluessel().clone(), n);
    } catch (const StueckKaputt&) {
      throw AnhangKaputt(QStringLiteral("Stueck %1 laesst sich nicht oeffnen").arg(i + 1));
    }
    sha.add(klar);
    // Advanced only once the piece is opened and hashed, so the next pull starts from a matching
    // index and total.
    fertig += klarGroesse;
    ++i;
    co_return klar;
  };
  co_await RuheDatei::verschluessle(std::move(quelle), teil, std::move(hauptSchluessel));
  if (!constantTimeEquals(sha.finish(), rezept.pruefsumme())) {
    QFile::remove(teil);
    throw AnhangKaputt(QStringLiteral("die Pruefsumme stimmt nicht"));
  }
  // Never replaces: a file that appeared at the target meanwhile stays as it is.
  if (QFileInfo::exists(ziel) || !QFile::rename(teil, ziel)) {
    // Looked up again to tell an occupied target from a failed rename; the temporary file is
    // removed either way.
    const bool zielDa = QFileInfo::exists(ziel);
    QFile::remove(teil);
    if (zielDa) throw AnhangKaputt(QStringLiteral("am Ziel liegt schon eine Datei"));
    throw DateiSystemFehler(QStringLiteral("Umbenennen nach %1 gescheitert").arg(ziel));
  }
  co_return ziel;
}

}  // namespace kelto
