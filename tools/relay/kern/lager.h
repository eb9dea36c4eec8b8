#pragma once

#include "anfrage.h"
#include "base/secret.h"

#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace kelto::relay {

class Bremsen;
class Haken;
class Log;
class Serverzeit;
class Speicher;
struct Optionen;

// The storage server: write-once pieces in the data folder, their rows and the capacity they
// use, and the tokens that authorise an upload.
class Lager {
 public:
  // Reads or makes the token key (in memory mode a fresh one) and the used capacity.
  Lager(const Optionen& o, Speicher& speicher, Haken& haken, Log& log, const Serverzeit& zeit, const Bremsen& bremsen);

  // The account a token for `kennung` was given to, until the token expires at `ablauf`: an upload
  // with it counts toward that account's share. The newest kMarkenInhaberMax are kept.
  void merkeMarke(const QString& kennung, const QString& konto, std::int64_t ablauf);
  // Bytes of the stored pieces of an account and of a peer.
  std::int64_t vonKonto(const QString& konto) const;
  std::int64_t vonPeer(const QString& peer) const;

  // The token of one upload: base64url HMAC over id, size and expiry.
  QString marke(const QString& kennung, std::int64_t groesse, std::int64_t ablauf) const;

  // The checks of an upload its head allows, at the start of the request: id, lengths, size,
  // token and its expiry, a free id, room. Throws the refusal; the size on success.
  std::int64_t pruefeKopf(const QString& kennung, const Anfrage& a) const;
  // An upload under way: its id is taken and its size counts against the capacity until it is
  // stored or given up, so one token admits one upload at a time and parts cannot fill the disk
  // beside the pieces.
  class Unterwegs {
   public:
    ~Unterwegs();
    Unterwegs(const Unterwegs&) = delete;
    Unterwegs& operator=(const Unterwegs&) = delete;
    // The fresh file in the parts folder its body goes to.
    const QString& teil() const { return _teil; }

   private:
    friend class Lager;
    struct Buch {
      std::map<QString, std::int64_t> stuecke;
      std::int64_t bytes = 0;
    };
    Unterwegs(std::weak_ptr<Buch> buch, QString kennung, QString teil)
        : _buch(std::move(buch)), _kennung(std::move(kennung)), _teil(std::move(teil)) {}
    std::weak_ptr<Buch> _buch;
    QString _kennung;
    QString _teil;
  };
  // The checks of pruefeKopf, then the upload takes its id and room.
  // Besides the capacity, an upload must fit into its account's and its peer's share: each may
  // hold --lager-anteil percent of the space that the others leave free.
  std::unique_ptr<Unterwegs> beginne(const QString& kennung, const Anfrage& a);
  // Stores the body of `a`, or the file its body went to (checked from its head already).
  Antwort ablegen(const QString& kennung, const Anfrage& a);
  Antwort holen(const QString& kennung, bool dateiErlaubt = false);
  Antwort wegwerfen(const QString& kennung);

  // Removes expired pieces, old tombstones and parts that never became whole. When the store
  // refuses, nothing changes; the next sweep tries again.
  void fege();
  // Flips one bit of a stored piece (control port); false without such a piece or bit.
  bool kippe(const QString& kennung, std::int64_t stelle);
  std::int64_t stuecke() const;
  // After the store was emptied.
  void vergiss();

 private:
  QString pfad(const QString& kennung) const;
  // Whose share an upload of `kennung` from the peer of `a` counts toward.
  struct Inhaber {
    QString konto;
    QString peer;
  };
  Inhaber inhaber(const QString& kennung, const Anfrage& a) const;
  // Whether `groesse` more bytes fit into the shares of `wer`, beside `unterwegs` bytes of
  // uploads under way.
  bool passt(const Inhaber& wer, std::int64_t groesse, std::int64_t unterwegs) const;
  void zaehle(const QString& konto, const QString& peer, std::int64_t bytes);

  const Optionen& _o;
  Speicher& _speicher;
  Haken& _haken;
  Log& _log;
  const Serverzeit& _zeit;
  std::unique_ptr<QTemporaryDir> _temp;  // in memory mode
  QString _ordner;
  SecretBytes _markenSchluessel;
  const Bremsen& _bremsen;
  std::int64_t _belegt = 0;
  std::shared_ptr<Unterwegs::Buch> _unterwegs = std::make_shared<Unterwegs::Buch>();
  std::map<QString, std::int64_t> _jeKonto;
  std::map<QString, std::int64_t> _jePeer;
  // Tokens given, by id: the account and when the token expires; oldest first in `_markenFolge`.
  std::map<QString, std::pair<QString, std::int64_t>> _marken;
  std::deque<std::pair<std::int64_t, QString>> _markenFolge;
};

}  // namespace kelto::relay
