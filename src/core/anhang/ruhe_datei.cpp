/*
 * Keeps files encrypted on disk as a 31-byte header followed by numbered blocks, each sealed with
 * a 16-byte tag. RuheSchreiber fills a buffer, seals it in the background and writes the blocks in
 * order; RuheLeser checks the header and opens the blocks one ahead of its caller. Both derive the
 * file key from the master key and the header's salt, and bind each block to the header, its
 * number and whether it is the last. The whole-file functions drive these two and delete their
 * output on failure, and a migration run converts the plain files of a folder. A written file
 * becomes readable only after schliesse() has sealed the last block.
 */
#include "core/anhang/ruhe_datei.h"

#include "base/async/clock.h"
#include "base/crypto.h"

#include <QDir>
#include <QFileInfo>
#include <QtEndian>

#include <cstdio>

namespace kelto {

namespace {

constexpr std::uint8_t kFassung = 1;
constexpr qsizetype kSalz = 16;
constexpr qsizetype kTag = 16;
constexpr std::int64_t kTeilAlterMs = 600'000;
// Part of the key derivation: changing this text makes existing files unreadable.
const QByteArray kInfo = QByteArrayLiteral("kelto ruhe datei v1");
const QString kNeuEndung = QStringLiteral(".ruhe-neu");
const QString kTeilEndung = QStringLiteral(".teil");

[[noreturn]] void kaputt(const QString& text) { throw RuheDateiKaputt(text); }

[[noreturn]] void dateiFehler(const QFile& datei, const char* was) {
  // The three-argument arg() fills all places in one pass, so a "%1" inside a file name is not
  // replaced.
  throw DateiSystemFehler(
      QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(was), datei.fileName(), datei.errorString()));
}

void schreibeAlles(QFile& datei, QByteArrayView bytes) {
  // A short write counts as a failure. QFile buffers, so a full disk may show up only at the flush
  // in schliesse().
  if (datei.write(bytes.constData(), bytes.size()) != bytes.size()) dateiFehler(datei, "Schreiben von");
}

// Reads up to `anzahl` bytes; fewer only at the end of the file.
QByteArray lese(QFile& datei, qint64 anzahl) {
  QByteArray bytes(anzahl, Qt::Uninitialized);
  qint64 gelesen = 0;
  while (gelesen < anzahl) {
    const qint64 n = datei.read(bytes.data() + gelesen, anzahl - gelesen);
    if (n < 0) dateiFehler(datei, "Lesen von");
    if (n == 0) break;
    gelesen += n;
  }
  bytes.truncate(gelesen);
  return bytes;
}

// The result is ignored on purpose: this runs while cleaning up, where a second failure must not
// hide the first.
void entferne(const QString& pfad) { QFile::remove(pfad); }

}  // namespace

// --- building blocks ---

NativeStueckKrypto& RuheDatei::chiffre() {
  static NativeStueckKrypto chiffre;
  return chiffre;
}

// Layout: magic at 0 to 9, version at 10, block size big-endian at 11 to 14, salt at 15 to 30.
// _oeffne() reads the same offsets.
QByteArray RuheDatei::_neuerKopf() {
  QByteArray kopf = magie;
  kopf.append(static_cast<char>(kFassung));
  char groesse[4];
  qToBigEndian<quint32>(RuheSchreiber::kBlock, groesse);
  kopf.append(groesse, 4);
  kopf.append(randomBytes(kSalz));
  return kopf;
}

// The random salt gives each file its own key. That is what allows the block nonces to start at 0
// in every file.
SecretBytes RuheDatei::_dateiSchluessel(const SecretBytes& hauptSchluessel, QByteArrayView salz) {
  return crypto::hkdfSha256(hauptSchluessel.view(), salz, kInfo, 32);
}

// Four zero bytes, then the block number big-endian: block 1 gives eleven zero bytes and 01. A
// number must not be used twice under one file key.
QByteArray RuheDatei::_nonce(std::uint64_t k) {
  QByteArray nonce(12, '\0');
  qToBigEndian<quint64>(k, nonce.data() + 4);
  return nonce;
}

// 40 bytes: header, block number, last flag. A swapped block or a changed header no longer
// matches. A file cut at a block boundary fails too, since its new final block was sealed with
// flag 0 and is opened with 1.
QByteArray RuheDatei::_zusatz(const QByteArray& kopf, std::uint64_t k, bool letzter) {
  QByteArray zusatz = kopf;
  char nummer[8];
  qToBigEndian<quint64>(k, nummer);
  zusatz.append(nummer, 8);
  zusatz.append(static_cast<char>(letzter ? 1 : 0));
  return zusatz;
}

// --- writer ---

RuheSchreiber::RuheSchreiber(QString ziel, std::unique_ptr<QFile> datei, QByteArray kopf, SecretBytes schluessel)
    : _ziel(std::move(ziel)), _datei(std::move(datei)), _kopf(std::move(kopf)), _schluessel(std::move(schluessel)) {
  // Leaves room for the tag, so a full block can be sealed without a larger buffer.
  _puffer.reserve(kBlock + kTag);
}

// Only wipes memory. Without schliesse() or verwirf() the unfinished file stays on disk.
RuheSchreiber::~RuheSchreiber() { _wische(); }

void RuheSchreiber::_wische() {
  wipe(_puffer);
  _puffer.clear();
  _schluessel.clear();
  // A seal still running owns its buffer and key copy and drops them when done.
  _unterwegs.reset();
}

QCoro::Task<std::unique_ptr<RuheSchreiber>> RuheSchreiber::oeffne(QString ziel, SecretBytes hauptSchluessel) {
  QByteArray kopf = RuheDatei::_neuerKopf();
  // Offset 15 is the salt: 10 bytes of magic, 1 of version, 4 of block size.
  SecretBytes schluessel = RuheDatei::_dateiSchluessel(hauptSchluessel, QByteArrayView(kopf).sliced(15, kSalz));
  auto datei = std::make_unique<QFile>(ziel);
  if (!datei->open(QIODevice::WriteOnly | QIODevice::Truncate)) dateiFehler(*datei, "Oeffnen von");
  try {
    schreibeAlles(*datei, kopf);
  } catch (...) {
    datei->close();
    throw;
  }
  // The constructor is private, so make_unique cannot reach it.
  co_return std::unique_ptr<RuheSchreiber>(
      new RuheSchreiber(std::move(ziel), std::move(datei), std::move(kopf), std::move(schluessel)));
}

QCoro::Task<> RuheSchreiber::_gibAus(bool letzter) {
  const std::uint64_t k = _naechster++;
  // The new block starts sealing before the previous one is awaited, so sealing overlaps with the
  // write. exchange() leaves _puffer empty, which lets _schreibeVersiegelten() put the previous
  // buffer there.
  QCoro::Task<QByteArray> neu =
      RuheDatei::chiffre().verschluessleRoh(std::exchange(_puffer, QByteArray()), RuheDatei::_nonce(k),
                                            _schluessel.clone(), RuheDatei::_zusatz(_kopf, k, letzter));
  if (_unterwegs) co_await _schreibeVersiegelten();
  _unterwegs.emplace(std::move(neu));
  // After the first block no earlier buffer has come back, so the second one is allocated here.
  // From then on the two take turns.
  if (!letzter && _puffer.capacity() < kBlock + kTag) _puffer.reserve(kBlock + kTag);
}

QCoro::Task<> RuheSchreiber::_schreibeVersiegelten() {
  // Needs a block in _unterwegs. It is taken out before the wait, so a failed seal is not awaited
  // again.
  QCoro::Task<QByteArray> task = std::move(*_unterwegs);
  _unterwegs.reset();
  QByteArray versiegelt = co_await std::move(task);
  schreibeAlles(*_datei, versiegelt);
  if (_puffer.isEmpty() && _puffer.capacity() < kBlock + kTag) {
    _puffer = std::move(versiegelt);
    // Drops the ciphertext already written but keeps the capacity for the next plaintext.
    _puffer.truncate(0);
  }
}

QCoro::Task<> RuheSchreiber::schreibe(QByteArray klartext) {
  if (_geschlossen) throw StateError(QStringLiteral("schon geschlossen"));
  qsizetype pos = 0;
  while (pos < klartext.size()) {
    // A full buffer is sealed only when more plaintext follows, as only then is it known not to be
    // the last. Exactly 1048576 bytes thus give one block, flagged last, while 2500000 bytes give
    // 1048576, 1048576 and 402848.
    if (_puffer.size() == kBlock) co_await _gibAus(false);
    const qsizetype n = std::min(kBlock - _puffer.size(), klartext.size() - pos);
    _puffer.append(QByteArrayView(klartext).sliced(pos, n));
    pos += n;
  }
}

QCoro::Task<> RuheSchreiber::schliesse() {
  if (_geschlossen) co_return;
  // Runs even with an empty buffer, so an empty plaintext becomes one empty last block, a file of
  // 31 + 16 = 47 bytes.
  co_await _gibAus(true);
  co_await _schreibeVersiegelten();
  // Set only after the last block went out; if one of the two steps above throws, the writer does
  // not count as closed.
  _geschlossen = true;
  const bool ok = _datei->flush();
  _datei->close();
  _wische();
  // Reported after closing and wiping, so a failed flush leaves neither an open file nor a key
  // behind. verwirf() can still delete the file.
  if (!ok || _datei->error() != QFileDevice::NoError) dateiFehler(*_datei, "Schliessen von");
}

QCoro::Task<> RuheSchreiber::verwirf() {
  _geschlossen = true;
  if (_datei->isOpen()) _datei->close();
  _wische();
  // Deletes the target in any state, even a file that schliesse() has completed.
  entferne(_ziel);
  co_return;
}

// --- reader ---

RuheLeser::RuheLeser(QString datei, const SecretBytes& hauptSchluessel)
    : _pfad(std::move(datei)), _hauptSchluessel(hauptSchluessel.clone()) {}

RuheLeser::~RuheLeser() { _ende(); }

void RuheLeser::_ende() {
  // From now on naechster() gives no value, after a failure too. The exception is therefore the
  // only sign of a damaged file, and a caller must not take a later empty result for a proper end.
  _fertig = true;
  if (_datei) _datei->close();
  _datei.reset();
  _schluessel.clear();
  _hauptSchluessel.clear();
  // A block being opened ahead owns its bytes and key copy and drops them when done.
  _voraus.reset();
  _vorausFehler = nullptr;
}

void RuheLeser::_oeffne() {
  _datei = std::make_unique<QFile>(_pfad);
  if (!_datei->open(QIODevice::ReadOnly)) dateiFehler(*_datei, "Oeffnen von");
  // Fixed once; _liesBlock() tells the last block by this length, so bytes appended later are not
  // read.
  _laenge = _datei->size();
  _kopf = lese(*_datei, RuheDatei::kKopf);
  if (_kopf.size() < RuheDatei::kKopf) kaputt(QStringLiteral("kein Kopf"));
  if (!_kopf.startsWith(RuheDatei::magie)) kaputt(QStringLiteral("keine Ablagedatei"));
  if (static_cast<std::uint8_t>(_kopf[10]) != kFassung) kaputt(QStringLiteral("unbekannte Fassung"));
  const quint32 z = qFromBigEndian<quint32>(_kopf.constData() + 11);
  // The header is not authenticated until the first block opens, so this value may be damaged. The
  // range keeps a block read to at most 16777216 + 16 bytes.
  if (z < RuheDatei::kMinBlock || z > RuheDatei::kMaxBlock) kaputt(QStringLiteral("Stueckgroesse"));
  _blockGroesse = z;
  _schluessel = RuheDatei::_dateiSchluessel(_hauptSchluessel, QByteArrayView(_kopf).sliced(15, kSalz));
  // The file key is all that is needed from here on.
  _hauptSchluessel.clear();
  _pos = RuheDatei::kKopf;
}

namespace {

// Takes its arguments by value because the task runs on after _liesBlock() has returned.
QCoro::Task<QByteArray> oeffneBlock(QByteArray block, QByteArray nonce, SecretBytes schluessel, QByteArray zusatz,
                                    std::uint64_t k) {
  try {
    co_return co_await RuheDatei::chiffre().entschluessleRoh(std::move(block), std::move(nonce), std::move(schluessel),
                                                             std::move(zusatz));
  } catch (const StueckKaputt&) {
    // Blocks count from 0 in the format and from 1 in the message.
    kaputt(QStringLiteral("Stueck %1 geht nicht auf").arg(k + 1));
  }
}

}  // namespace

RuheLeser::_Block RuheLeser::_liesBlock() {
  // Delivers the failure kept from reading ahead, once, in the call that asks for that block.
  if (_vorausFehler) std::rethrow_exception(std::exchange(_vorausFehler, nullptr));
  // Full blocks take block size plus tag, the last one the rest. With 1048576-byte blocks, 2500000
  // bytes of plaintext make a file of 2500079 bytes; its blocks start at 31, 1048623 and 2097215,
  // the last with 402864 bytes.
  const qint64 n = std::min(_laenge - _pos, _blockGroesse + kTag);
  // Even an empty block has a tag, so a shorter rest, or none after the header, means the file was
  // cut.
  if (n < kTag) kaputt(QStringLiteral("abgeschnitten"));
  QByteArray block = lese(*_datei, n);
  // The file became shorter after it was opened.
  if (block.size() < n) kaputt(QStringLiteral("abgeschnitten"));
  _pos += n;
  const bool letzter = _pos == _laenge;
  const std::uint64_t k = _k++;
  return _Block{oeffneBlock(std::move(block), RuheDatei::_nonce(k), _schluessel.clone(),
                            RuheDatei::_zusatz(_kopf, k, letzter), k),
                letzter};
}

QCoro::Task<std::optional<QByteArray>> RuheLeser::naechster() {
  if (_fertig) co_return std::nullopt;
  std::optional<QByteArray> klar;
  std::exception_ptr fehler;
  try {
    if (!_datei) _oeffne();
    if (!_voraus) _voraus.emplace(_liesBlock());
    _Block jetzt = std::move(*_voraus);
    _voraus.reset();
    // Nothing may be read after the last block; _liesBlock() would report the file as cut.
    if (!jetzt.letzter) {
      // A failure of the next block belongs to the next call.
      try {
        _voraus.emplace(_liesBlock());
      } catch (...) {
        // The current block may still be good, so it is handed out first.
        _vorausFehler = std::current_exception();
      }
    }
    klar = co_await std::move(jetzt.klar);
    if (jetzt.letzter) _ende();
  } catch (...) {
    fehler = std::current_exception();
  }
  if (fehler) {
    _ende();
    std::rethrow_exception(fehler);
  }
  // An empty plaintext gives one empty array here, which is not the same as no value at the end.
  co_return klar;
}

// --- whole files ---

std::unique_ptr<RuheLeser> RuheDatei::lies(QString datei, const SecretBytes& hauptSchluessel) {
  return std::make_unique<RuheLeser>(std::move(datei), hauptSchluessel);
}

QCoro::Task<> RuheDatei::verschluessle(ChunkQuelle quelle, QString ziel, SecretBytes hauptSchluessel) {
  // Truncates `ziel` before the source is pulled, so the source must not read from the same file.
  std::unique_ptr<RuheSchreiber> schreiber = co_await RuheSchreiber::oeffne(ziel, std::move(hauptSchluessel));
  std::exception_ptr fehler;
  try {
    while (true) {
      std::optional<QByteArray> chunk = co_await quelle();
      if (!chunk) break;
      co_await schreiber->schreibe(std::move(*chunk));
    }
    co_await schreiber->schliesse();
  } catch (...) {
    // co_await is not allowed inside a handler, so the failure is carried out of it before
    // verwirf() runs.
    fehler = std::current_exception();
  }
  if (fehler) {
    co_await schreiber->verwirf();
    std::rethrow_exception(fehler);
  }
}

QCoro::Task<QByteArray> RuheDatei::entschluessleInSpeicher(QString datei, SecretBytes hauptSchluessel,
                                                           std::optional<std::int64_t> grenze) {
  if (grenze) {
    // The smallest plaintext this length can hold, whatever the block size.
    const std::int64_t laenge = QFileInfo(datei).size();
    // Blocks of 1024 bytes carry the most overhead, 1024 in 1040; the 16 covers the tag of a
    // partial last block. A file of 1071 bytes gives 1040 * 1024 / 1040 - 16 = 1008, so a limit of
    // 1000 fails before anything is decrypted. The exact check follows in the loop.
    const std::int64_t mindestens = ((laenge - kKopf) * 1024) / 1040 - kTag;
    if (*grenze < mindestens) throw RuheDateiZuGross(*grenze);
  }
  std::unique_ptr<RuheLeser> leser = lies(std::move(datei), hauptSchluessel);
  QByteArray alles;
  while (true) {
    std::optional<QByteArray> block = co_await leser->naechster();
    if (!block) break;
    // Tested before appending, so the result never grows past the limit; a plaintext of exactly
    // that size passes.
    if (grenze && alles.size() + block->size() > *grenze) {
      wipe(alles);
      throw RuheDateiZuGross(*grenze);
    }
    alles.append(*block);
  }
  co_return alles;
}

QCoro::Task<> RuheDatei::entschluessleDatei(QString quelle, QString ziel, SecretBytes hauptSchluessel) {
  QFile aus(ziel);
  std::exception_ptr fehler;
  try {
    // Empties `ziel` before the source is opened, so the two must be different files.
    if (!aus.open(QIODevice::WriteOnly | QIODevice::Truncate)) dateiFehler(aus, "Oeffnen von");
    std::unique_ptr<RuheLeser> leser = lies(std::move(quelle), hauptSchluessel);
    while (true) {
      const std::optional<QByteArray> block = co_await leser->naechster();
      if (!block) break;
      // Plaintext reaches `ziel` before the later blocks are checked, so the output counts only
      // once this function completes.
      schreibeAlles(aus, *block);
    }
    if (!aus.flush()) dateiFehler(aus, "Schreiben von");
    aus.close();
  } catch (...) {
    fehler = std::current_exception();
  }
  if (fehler) {
    aus.close();
    entferne(ziel);
    std::rethrow_exception(fehler);
  }
}

QCoro::Task<bool> RuheDatei::istVerschluesselt(QString datei) {
  QFile f(datei);
  if (!f.open(QIODevice::ReadOnly)) co_return false;
  // Looks at magic and version only. A file may pass here and still be refused by RuheLeser.
  const QByteArray anfang = f.read(11);
  f.close();
  co_return anfang.size() == 11 && anfang.startsWith(magie) && static_cast<std::uint8_t>(anfang[10]) == kFassung;
}

ChunkQuelle RuheDatei::ausDatei(QString pfad) {
  auto datei = std::make_shared<QFile>(pfad);
  // Copies of the returned function share one file and its position. The running task reaches the
  // file through the function object, which must live until the task is done.
  return [datei]() -> QCoro::Task<std::optional<QByteArray>> {
    if (!datei->isOpen() && !datei->open(QIODevice::ReadOnly)) dateiFehler(*datei, "Oeffnen von");
    QByteArray chunk = lese(*datei, RuheSchreiber::kBlock);
    if (chunk.isEmpty()) {
      // A pull after the end would reopen the file and start over, so callers stop at the first
      // empty result.
      datei->close();
      co_return std::nullopt;
    }
    co_return chunk;
  };
}

QCoro::Task<RuheUmstellung> RuheDatei::stelleAltbestandUm(QString ordner, SecretBytes hauptSchluessel,
                                                          std::function<bool()> abbruch) {
  RuheUmstellung ergebnis;
  const QDir dir(ordner);
  if (!dir.exists()) co_return ergebnis;
  // The list is taken once and covers this folder only, not its subfolders.
  const QFileInfoList eintraege = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  for (const QFileInfo& e : eintraege) {
    // The rename is the last step of a conversion, so while such a leftover exists its source has
    // not been replaced by it.
    if (e.fileName().endsWith(kNeuEndung) && QFile::remove(e.filePath())) ++ergebnis.resteGeloescht;
  }
  const std::int64_t jetzt = async::systemClock().nowMillis();
  for (const QFileInfo& e : eintraege) {
    const QString name = e.fileName();
    const QString pfad = e.filePath();
    if (name.endsWith(kNeuEndung)) continue;
    if (abbruch && abbruch()) {
      // Does not leave the loop: the remaining entries are asked about one by one, and those
      // refused are counted, even ones already encrypted.
      ++ergebnis.uebersprungen;
      continue;
    }
    const bool schonVerschluesselt = co_await istVerschluesselt(pfad);
    // Encrypted ".teil" files leave here, so the age rule below applies to plain ones only.
    if (schonVerschluesselt) continue;
    if (name.endsWith(kTeilEndung)) {
      // Read again because converting earlier entries may have taken long and the listed time may
      // be stale. An age of exactly 600000 ms stays, 600001 goes; a file changed after the run
      // began has a negative age and stays.
      const QFileInfo frisch(pfad);
      if (frisch.exists() && jetzt - frisch.lastModified().toMSecsSinceEpoch() > kTeilAlterMs && QFile::remove(pfad)) {
        ++ergebnis.teileGeloescht;
      }
      continue;
    }
    const QString neu = pfad + kNeuEndung;
    try {
      co_await verschluessle(ausDatei(pfad), neu, hauptSchluessel.clone());
      // If the plain file was deleted meanwhile, the rename would bring it back.
      if (!QFileInfo::exists(pfad)) {
        entferne(neu);
        continue;
      }
      // Replaces the plain file in one step: no moment without either copy.
      if (std::rename(QFile::encodeName(neu).constData(), QFile::encodeName(pfad).constData()) != 0) {
        // Caught just below: the new file is removed, the plain one stays, and a later run can try
        // again.
        throw DateiSystemFehler(QStringLiteral("Umbenennen nach %1 gescheitert").arg(pfad));
      }
      ++ergebnis.umgestellt;
    } catch (...) {
      // One file that does not convert does not stop the others.
      entferne(neu);
    }
  }
  co_return ergebnis;
}

}  // namespace kelto
