/*
 * Cuts a file into fixed-size pieces, seals each under its own random key and uploads them in
 * order, then returns the recipe that describes them. schicke runs the loop: _bereiteVor reads,
 * hashes and seals a piece, the relay grants permission for its identifier, and the storage client
 * sends it. All preparations share one open file and one hasher, so a preparation must have
 * finished before the next one starts.
 */
#include "core/anhang/anhang_versand.h"

#include <QFile>

#include <optional>

namespace kelto {

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

}  // namespace

AnhangVersand::AnhangVersand(LagerClient& lager, MarkenGeber& relay)
    : _relay(relay), _lager(lager), _zufall([](std::size_t n) { return randomBytes(n); }) {}

QString AnhangVersand::neueKennung(const Zufall& zufall) {
  const QByteArray bytes = zufall(52);
  QString kennung;
  kennung.reserve(52);
  // 256 is a multiple of 32: every character is equally likely.
  for (char b : bytes) kennung += QLatin1Char(kAlphabet[static_cast<std::uint8_t>(b) % 32]);
  return kennung;
}

QCoro::Task<AnhangVersand::_Vorbereitet> AnhangVersand::_bereiteVor(QFile& datei, crypto::Sha256Hasher& sha, int i,
                                                                    int n, std::int64_t groesse) {
  // Widened before multiplying, because from piece 64 on the offset no longer fits in 32 bits.
  const std::int64_t anfang = static_cast<std::int64_t>(i) * kStueckGroesse;
  const std::int64_t laenge = std::min(groesse - anfang, kStueckGroesse);
  // One buffer per piece: read, hashed, then sealed where it is, with room for the tag.
  QByteArray puffer;
  puffer.reserve(laenge + 16);
  puffer.resize(laenge);
  qint64 gelesen = 0;
  if (datei.seek(anfang)) {
    while (gelesen < laenge) {
      const qint64 stueck = datei.read(puffer.data() + gelesen, laenge - gelesen);
      if (stueck <= 0) break;
      gelesen += stueck;
    }
  }
  // A failed seek, a read error and an early end of file all leave gelesen short and end here.
  // Bytes appended beyond groesse are not read.
  if (gelesen != laenge) throw StateError(QStringLiteral("Datei hat sich waehrend des Sendens geaendert"));
  sha.add(puffer);
  QByteArray roh = _zufallsBytes(32);
  SecretBytes schluessel = SecretBytes::copyOf(roh);
  wipe(roh);
  const QByteArray nonce = _zufallsBytes(12);
  // The cipher gets a clone because the original key moves into the recipe entry on the next line.
  QByteArray versiegelt = co_await _krypto.verschluessle(std::move(puffer), nonce, i, schluessel.clone(), n);
  Stueck stueck(neueKennung(_zufall), std::move(schluessel), nonce, laenge);
  co_return _Vorbereitet{std::move(versiegelt), std::move(stueck)};
}

QCoro::Task<Rezept> AnhangVersand::schicke(QString datei, std::function<bool()> abbrechen,
                                           std::function<void(VersandStand)> fortschritt, std::int64_t groesse,
                                           QString name) {
  if (groesse <= 0) throw AnhangZuGross(0, kMaxGroesse);
  if (groesse > kMaxGroesse) throw AnhangZuGross(groesse, kMaxGroesse);
  // Rounds up: 33554433 bytes give 2 pieces, the second holding a single byte.
  const int n = static_cast<int>((groesse + kStueckGroesse - 1) / kStueckGroesse);

  QFile file(datei);
  if (!file.open(QIODevice::ReadOnly)) {
    throw StateError(QStringLiteral("Datei laesst sich nicht lesen: ") + file.errorString());
  }
  crypto::Sha256Hasher sha;
  std::vector<Stueck> stuecke;
  std::int64_t fertig = 0;
  // The next piece is read and sealed while the one before travels.
  std::optional<QCoro::Task<_Vorbereitet>> naechstes(_bereiteVor(file, sha, 0, n, groesse));
  // co_await is not allowed in a catch handler, so the failure is kept until the pending
  // preparation has been awaited.
  std::exception_ptr fehler;
  try {
    for (int i = 0; i < n; ++i) {
      if (abbrechen && abbrechen()) throw AnhangAbgebrochen();
      // The slot is emptied before the wait, so a filled slot after the loop means a preparation
      // that nobody has awaited.
      QCoro::Task<_Vorbereitet> jetzt = std::move(*naechstes);
      naechstes.reset();
      _Vorbereitet stueck = co_await std::move(jetzt);
      const std::int64_t klarGroesse = stueck.stueck.groesse();
      // Pieces are prepared one after the other, so the hash sees them in order.
      if (i + 1 < n) naechstes.emplace(_bereiteVor(file, sha, i + 1, n, groesse));
      const Marke marke = co_await _relay.holeMarke(stueck.stueck.kennung(), klarGroesse + 16);
      // The count from the storage client includes the 16-byte tag. For a 100-byte piece it ends
      // at 116, and min holds the report at 100.
      LagerClient::Fortschritt melde = [&fortschritt, klarGroesse, fertig, groesse](std::int64_t s) {
        if (fortschritt) fortschritt(VersandStand{std::min(s, klarGroesse) + fertig, groesse});
      };
      co_await _lager.lege(marke, std::move(stueck.versiegelt), std::move(melde));
      stuecke.push_back(std::move(stueck.stueck));
      fertig += klarGroesse;
    }
  } catch (...) {
    fehler = std::current_exception();
  }
  // A preparation still under way uses file and sha by reference, so it must end before the file
  // is closed and this frame goes.
  if (naechstes) {
    try {
      co_await std::move(*naechstes);
    } catch (...) {
      // The failure that ended the loop is the one to report.
    }
  }
  file.close();
  if (fehler) std::rethrow_exception(fehler);
  co_return Rezept(false, name, fertig, sha.finish(), std::move(stuecke));
}

}  // namespace kelto
