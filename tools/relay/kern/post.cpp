// Queue lengths and the group commit of messages and receipts.
#include "post.h"

#include "grenzen.h"
#include "kern.h"

#include <algorithm>
#include <set>

namespace kelto::relay {

Post::Post(const Optionen& o, Speicher& speicher, Log& log) : _o(o), _speicher(speicher), _log(log) {
  // The byte sums by account and peer start from what the store still holds; queue lengths are
  // read later, by schlange() on first use.
  for (const Speicher::Absender& a : _speicher.absender()) zaehle(a.von, a.peer, a.bytes, 1);
}

Post::~Post() = default;

// The first call for a device reads its length from the store and adds its messages still in
// _stapel, which the store does not know: 3 stored and 2 waiting give 5. Later calls return the
// cached count, which the callers keep up to date.
Post::Warteschlange& Post::schlange(const QString& adresse, std::int64_t geraet) {
  const auto [it, neu] = _schlangen.try_emplace({adresse, geraet});
  Warteschlange& w = it->second;
  if (neu) {
    const Speicher::Laenge laenge = _speicher.laenge(adresse, geraet);
    w.anzahl = laenge.anzahl;
    w.bytes = laenge.bytes;
    for (const Nachricht& n : _stapel) {
      if (n.adresse == adresse && n.geraet == geraet) {
        ++w.anzahl;
        w.bytes += n.groesse;
      }
    }
  }
  return w;
}

void Post::zaehle(const QString& von, const QString& peer, std::int64_t bytes, int vorzeichen) {
  const auto buche = [&](std::map<QString, std::int64_t>& m, const QString& k) {
    std::int64_t& summe = m[k];
    summe += vorzeichen * bytes;
    // Sums that reach zero leave the map, so it holds only keys with undelivered bytes. `summe`
    // dangles after the erase.
    if (summe <= 0) m.erase(k);
  };
  buche(_jeKonto, von);
  if (!peer.isEmpty()) buche(_jePeer, peer);
  _gesamt = std::max<std::int64_t>(0, _gesamt + vorzeichen * bytes);
}

void Post::zaehleAb(const std::vector<Speicher::Absender>& weg) {
  for (const Speicher::Absender& a : weg) zaehle(a.von, a.peer, a.bytes, -1);
}

std::int64_t Post::vonKonto(const QString& von) const {
  const auto it = _jeKonto.find(von);
  return it == _jeKonto.end() ? 0 : it->second;
}

std::int64_t Post::vonPeer(const QString& peer) const {
  const auto it = _jePeer.find(peer);
  return it == _jePeer.end() ? 0 : it->second;
}

bool Post::nimmAn(Nachricht n) {
  // Looked up before n joins _stapel: a first lookup afterwards would find n in the batch, and the
  // increment below would count it twice.
  Warteschlange& w = schlange(n.adresse, n.geraet);
  // A byte bound may be reached but not passed: with a bound of 1000 and 900 held, 100 more are
  // taken and 101 refused. Nothing is counted until every bound has held.
  if (w.anzahl >= _o.warteschlangeMax || w.bytes + n.groesse > _o.warteschlangeBytes) return false;
  if (vonKonto(n.von) + n.groesse > _o.schlangeJeKonto || _gesamt + n.groesse > _o.schlangenGesamt ||
      (!n.peer.isEmpty() && vonPeer(n.peer) + n.groesse > _o.schlangeJePeer)) {
    return false;
  }
  ++w.anzahl;
  w.bytes += n.groesse;
  zaehle(n.von, n.peer, n.groesse, 1);
  _stapel.push_back(std::move(n));
  return true;
}

void Post::zaehleNeu(const std::vector<Speicher::Absender>& weg) {
  // Cached lengths are simply read again, but the sums by sender have no such reload and must be
  // lowered by exactly what went.
  _schlangen.clear();
  zaehleAb(weg);
}

void Post::quittiere(const QString& adresse, std::int64_t geraet, std::int64_t q, std::int64_t bytes) {
  // Only the queue's length falls here. The sums by account and peer follow in schreibe(), from
  // what the store reports in `weg`.
  Warteschlange& w = schlange(adresse, geraet);
  --w.anzahl;
  w.bytes -= bytes;
  _quittiert.push_back({{adresse, geraet}, q});
}

std::vector<Post::Nachricht> Post::schreibe(bool alles) {
  std::vector<Nachricht> stapel;
  if (alles) {
    stapel = std::move(_stapel);
    _stapel.clear();
  } else {
    std::vector<Nachricht> bleibt;
    std::map<QString, qsizetype> anteile;
    std::set<std::pair<QString, std::int64_t>> zurueck;
    for (Nachricht& n : _stapel) {
      std::pair<QString, std::int64_t> von{n.von, n.vonGeraet};
      const auto [anteil, erste] = anteile.try_emplace(n.anteil, 0);
      // The first message of a share goes whatever its size, so one larger than the cap cannot
      // block its share for good. With a cap of 100 and messages of 60, 50 and 30 from one share,
      // 60 goes, 50 waits (110) and 30 goes (90), unless it comes from the device whose 50 waits.
      // Sizes here are those of the base64 text, not `groesse`.
      if (zurueck.contains(von) || (!erste && anteil->second + n.umschlagText.size() > grenzen::kStapelJePeer)) {
        zurueck.insert(std::move(von));
        bleibt.push_back(std::move(n));
        continue;
      }
      anteil->second += n.umschlagText.size();
      stapel.push_back(std::move(n));
    }
    // What waits keeps its order and stands ahead of whatever nimmAn() appends later.
    _stapel = std::move(bleibt);
  }
  std::vector<Speicher::Quittung> quittiert = std::move(_quittiert);
  _quittiert.clear();
  if (stapel.empty() && quittiert.empty()) return {};
  std::vector<std::int64_t> nummern;
  try {
    std::vector<Speicher::Neu> neu;
    neu.reserve(stapel.size());
    for (const Nachricht& n : stapel) {
      neu.push_back({.adresse = n.adresse,
                     .geraet = n.geraet,
                     .von = n.von,
                     .vonGeraet = n.vonGeraet,
                     .ts = n.ts,
                     .umschlagText = n.umschlagText,
                     .peer = n.peer});
    }
    std::vector<Speicher::Absender> weg;
    _speicher.schreibeStapel(neu, quittiert, nummern, &weg);
    zaehleAb(weg);
  } catch (const std::exception& e) {
    // Nothing of the batch is acknowledged; the senders time out and send again.
    _log.schreibe(LogStufe::fehler, "speicher",
                  QStringLiteral("Stapel nicht geschrieben: ") + QString::fromUtf8(e.what()));
    // The messages were never stored: they leave the counts (a count read afresh from the store
    // never held them). The receipts wait for the next batch; their counts already went down.
    for (const Nachricht& n : stapel) {
      zaehle(n.von, n.peer, n.groesse, -1);
      const auto it = _schlangen.find({n.adresse, n.geraet});
      if (it == _schlangen.end()) continue;
      --it->second.anzahl;
      it->second.bytes -= n.groesse;
    }
    // Put back in front, so that older receipts stay ahead of newer ones.
    _quittiert.insert(_quittiert.begin(), quittiert.begin(), quittiert.end());
    return {};
  }
  return stapel;
}

void Post::leere(const QString& adresse, std::int64_t geraet) {
  zaehleAb(_speicher.leereSchlange(adresse, geraet));
  // Without the cached entry, the next schlange() reads the length from the store again.
  _schlangen.erase({adresse, geraet});
}

// Touches only memory, not the store. Lengths and sums go together with the waiting messages,
// since a sum left behind would keep counting against its sender's bound.
void Post::vergiss() {
  _stapel.clear();
  _quittiert.clear();
  _schlangen.clear();
  _jeKonto.clear();
  _jePeer.clear();
  _gesamt = 0;
}

}  // namespace kelto::relay
