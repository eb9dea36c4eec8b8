#pragma once

#include "speicher.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace kelto::relay {

class Log;
struct Optionen;

// The queues of the devices: what each holds, and the messages and receipts waiting for the
// next group commit. Counts change only outside the store's transactions: before a batch for
// what it takes in, after it for what a failed batch gives back.
class Post {
 public:
  // A message accepted from a line, until its batch is committed.
  struct Nachricht {
    QString adresse;
    std::int64_t geraet;
    QString von;
    std::int64_t vonGeraet;
    std::int64_t ts;
    QByteArray umschlagText;  // base64, checked and passed on as the sender wrote it
    std::int64_t groesse;     // the bytes it decodes to, as queues count them
    QString id;
    std::uint64_t absender;  // the sender's line number
    QString anteil;          // whose share of a batch it counts toward: the sender's peer
    QString peer;            // the peer charged for it while undelivered; empty when spared
  };

  Post(const Optionen& o, Speicher& speicher, Log& log);
  ~Post();

  // Takes a message into the next batch; false when its queue is full (by count or bytes), or
  // when its sending account, its peer or all queues together hold their bound of undelivered
  // bytes.
  bool nimmAn(Nachricht n);
  // Messages waiting for the next batch.
  std::size_t wartend() const { return _stapel.size(); }
  // A queue entry of `bytes` that reached its device: it leaves the queue with the next batch.
  void quittiere(const QString& adresse, std::int64_t geraet, std::int64_t q, std::int64_t bytes);
  bool offen() const { return !_stapel.empty() || !_quittiert.empty(); }
  // Commits messages and receipts in one step and returns the messages committed. When the
  // store refuses, nothing is acknowledged: the messages leave the counts, the receipts wait
  // for the next batch. Unless `alles`, each peer's share of the messages is capped
  // (grenzen::kStapelJePeer) and the rest waits for the next batch; a device whose message
  // waits has its later ones wait too, so that its order holds.
  std::vector<Nachricht> schreibe(bool alles = true);
  // Drops the queue of a device (its batch entries must be written first).
  void leere(const QString& adresse, std::int64_t geraet);
  // The store dropped entries by itself (`weg`, by sender and peer): the queues' counts are read
  // again when next needed.
  void zaehleNeu(const std::vector<Speicher::Absender>& weg);
  // Undelivered bytes of a sending account, of a peer, and of all.
  std::int64_t vonKonto(const QString& von) const;
  std::int64_t vonPeer(const QString& peer) const;
  std::int64_t gesamt() const { return _gesamt; }
  // Drops what waits and every count (the store was emptied).
  void vergiss();

 private:
  struct Warteschlange {
    std::int64_t anzahl = 0;
    std::int64_t bytes = 0;
  };
  Warteschlange& schlange(const QString& adresse, std::int64_t geraet);
  // Counts the bytes of a sender and peer in (`vorzeichen` 1) or out (-1).
  void zaehle(const QString& von, const QString& peer, std::int64_t bytes, int vorzeichen);
  void zaehleAb(const std::vector<Speicher::Absender>& weg);

  const Optionen& _o;
  Speicher& _speicher;
  Log& _log;
  std::map<std::pair<QString, std::int64_t>, Warteschlange> _schlangen;
  std::vector<Nachricht> _stapel;
  std::vector<Speicher::Quittung> _quittiert;
  // Undelivered bytes, queued or in the batch: by sending account, by peer, in all.
  std::map<QString, std::int64_t> _jeKonto;
  std::map<QString, std::int64_t> _jePeer;
  std::int64_t _gesamt = 0;
};

}  // namespace kelto::relay
