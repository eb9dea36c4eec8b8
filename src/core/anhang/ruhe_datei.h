#pragma once

#include "base/errors.h"
#include "base/secret.h"
#include "core/anhang/stueck_krypto.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kelto {

// A file at rest that is damaged, cut, extended, spliced or not in the format at all.
KELTO_FAILURE_KIND(RuheDateiKaputt, KeltoException);

// Reading, writing, renaming or deleting a file failed in the file system.
KELTO_FAILURE_KIND(DateiSystemFehler, KeltoException);

// The plaintext would not fit into the caller's in-memory limit.
class RuheDateiZuGross : public KeltoException {
 public:
  explicit RuheDateiZuGross(std::int64_t grenze)
      : KeltoException(QStringLiteral("RuheDateiZuGross"),
                       QStringLiteral("mehr als %1 Byte").arg(static_cast<qint64>(grenze))),
        _grenze(grenze) {}
  std::int64_t grenze() const noexcept { return _grenze; }

 private:
  std::int64_t _grenze;
};

// What one migration run did; nothing in the program reads it, tests do.
struct RuheUmstellung {
  int umgestellt = 0;      // plain files now at rest
  int teileGeloescht = 0;  // stale ".teil" files removed
  int resteGeloescht = 0;  // ".ruhe-neu" leftovers removed
  int uebersprungen = 0;   // skipped because the abort test said so
};

// Pulls the next chunk of bytes of a stream; none at its end.
using ChunkQuelle = std::function<QCoro::Task<std::optional<QByteArray>>()>;

// Writes one file at rest: header, then a sealed block per 1 MiB of plaintext, the last one
// flagged. The file is valid only after schliesse(); callers write under a ".teil" name.
// A block is sealed on the thread pool while the one before goes to the file; two block
// buffers take turns, so nothing is allocated per block.
class RuheSchreiber {
 public:
  static constexpr qsizetype kBlock = 1048576;

  // Creates (or truncates) `ziel` and writes a new header with a fresh salt.
  static QCoro::Task<std::unique_ptr<RuheSchreiber>> oeffne(QString ziel, SecretBytes hauptSchluessel);
  ~RuheSchreiber();
  RuheSchreiber(const RuheSchreiber&) = delete;
  RuheSchreiber& operator=(const RuheSchreiber&) = delete;

  // Appends plaintext; StateError "schon geschlossen" after schliesse() or verwirf().
  QCoro::Task<> schreibe(QByteArray klartext);
  // Writes the last block and closes the file; a second call does nothing. When writing
  // fails the writer stays open for verwirf().
  QCoro::Task<> schliesse();
  // Abandons the file: closes and deletes it; never fails.
  QCoro::Task<> verwirf();

 private:
  RuheSchreiber(QString ziel, std::unique_ptr<QFile> datei, QByteArray kopf, SecretBytes schluessel);
  // Starts sealing the filled block and writes the block sealed before it.
  QCoro::Task<> _gibAus(bool letzter);
  // Waits for the block being sealed and writes it; its buffer takes the next plaintext.
  QCoro::Task<> _schreibeVersiegelten();
  void _wische();

  QString _ziel;
  std::unique_ptr<QFile> _datei;
  QByteArray _kopf;
  SecretBytes _schluessel;
  QByteArray _puffer;  // plaintext of the block being filled
  std::optional<QCoro::Task<QByteArray>> _unterwegs;
  std::uint64_t _naechster = 0;
  bool _geschlossen = false;
};

// Reads the plaintext blocks of a file at rest in file order. Nothing is opened before the
// first call; the file is closed and the file key wiped when the last block was handed out,
// on a failure, or when the reader goes. The block after the one asked for is read and
// opened on the thread pool meanwhile; its failure is reported when it is asked for.
class RuheLeser {
 public:
  RuheLeser(QString datei, const SecretBytes& hauptSchluessel);
  ~RuheLeser();
  RuheLeser(const RuheLeser&) = delete;
  RuheLeser& operator=(const RuheLeser&) = delete;

  // The next block's plaintext, none after the last. RuheDateiKaputt for a damaged file.
  QCoro::Task<std::optional<QByteArray>> naechster();
  // The file's length as found when it was opened (0 before).
  qint64 laenge() const { return _laenge; }

 private:
  struct _Block {
    QCoro::Task<QByteArray> klar;
    bool letzter = false;
  };

  void _oeffne();
  // Reads the next block from the file and starts opening it.
  _Block _liesBlock();
  void _ende();

  QString _pfad;
  SecretBytes _hauptSchluessel;
  SecretBytes _schluessel;
  std::unique_ptr<QFile> _datei;
  QByteArray _kopf;
  qint64 _laenge = 0;
  qint64 _pos = 0;
  qint64 _blockGroesse = 0;
  std::uint64_t _k = 0;
  bool _fertig = false;
  std::optional<_Block> _voraus;
  std::exception_ptr _vorausFehler;
};

class RuheDatei {
 public:
  static constexpr qsizetype kKopf = 31;
  static constexpr std::uint32_t kMinBlock = 1024;
  static constexpr std::uint32_t kMaxBlock = 16777216;
  // The limit of the core's in-memory read of an attachment.
  static constexpr std::int64_t kSpeicherGrenze = 20971520;
  static inline const QByteArray magie = QByteArrayLiteral("KELTO-RUHE");

  // The cipher of every block of every file; it decides once per run whether the platform helps.
  static NativeStueckKrypto& chiffre();

  // Writes the stream into a new file at rest; on a failure after the file was opened it is
  // removed and the failure passed on.
  static QCoro::Task<> verschluessle(ChunkQuelle quelle, QString ziel, SecretBytes hauptSchluessel);
  static std::unique_ptr<RuheLeser> lies(QString datei, const SecretBytes& hauptSchluessel);
  // The whole plaintext; RuheDateiZuGross when `grenze` is given and cannot hold it.
  static QCoro::Task<QByteArray> entschluessleInSpeicher(QString datei, SecretBytes hauptSchluessel,
                                                         std::optional<std::int64_t> grenze = std::nullopt);
  // Decrypts into `ziel` (created or truncated); on a failure `ziel` is deleted.
  static QCoro::Task<> entschluessleDatei(QString quelle, QString ziel, SecretBytes hauptSchluessel);
  // True when the file starts with the magic and version 1; false also for missing files.
  static QCoro::Task<bool> istVerschluesselt(QString datei);
  // Converts the plain files of `ordner` to the format, removes ".ruhe-neu" leftovers and
  // ".teil" files older than 600 s; `abbruch` is asked before each file.
  static QCoro::Task<RuheUmstellung> stelleAltbestandUm(QString ordner, SecretBytes hauptSchluessel,
                                                        std::function<bool()> abbruch);

  // The chunks of a plain file, 1 MiB at a time; the file is opened on the first pull.
  static ChunkQuelle ausDatei(QString pfad);

  // Building blocks of the format, shared by writer and reader.
  static QByteArray _neuerKopf();
  static SecretBytes _dateiSchluessel(const SecretBytes& hauptSchluessel, QByteArrayView salz);
  static QByteArray _nonce(std::uint64_t k);
  static QByteArray _zusatz(const QByteArray& kopf, std::uint64_t k, bool letzter);
};

}  // namespace kelto
