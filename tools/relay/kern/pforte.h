#pragma once

#include <QObject>

#include <cstdint>

class QAbstractSocket;

namespace kelto::relay {

// The process's open-file limit: the soft limit raised to the hard one. Returns the limit in force
// afterwards (the soft one as it was when it could not be raised).
std::int64_t hebeDateiGrenze();

// The connections a process with this open-file limit may hold open: the limit less a margin for
// the store, the log, the files of pieces going in and out and the loop's own descriptors, and
// never more than grenzen::kVerbindungenMax.
std::int64_t verbindungenBei(std::int64_t dateiGrenze);

// The connections of every listener together, HTTP and lines, from their accept until their
// socket goes. At the bound the listeners stop accepting (what connects then waits in the
// kernel's backlog), and so they do when accept ran out of descriptors; a socket that goes lets
// them accept again on the next turn of the loop.
class Pforte : public QObject {
  Q_OBJECT

 public:
  explicit Pforte(std::int64_t max) : _max(max) {}

  // Counts the socket of an accepted connection until it is destroyed.
  void herein(QAbstractSocket* socket);
  bool voll() const { return _offen >= _max; }
  std::int64_t offen() const { return _offen; }
  std::int64_t max() const { return _max; }

  // For the control port, of the listeners the bound holds: the turns in which they accepted, how
  // often they stopped (at the bound or out of descriptors) and went on, the accepts that failed,
  // and the listeners holding now.
  std::int64_t runden = 0;
  std::int64_t pausen = 0;
  std::int64_t fortsetzungen = 0;
  std::int64_t fehlschlaege = 0;
  std::int64_t halten = 0;

 Q_SIGNALS:
  // A counted socket went: a descriptor is free again. Emitted on the next turn of the loop.
  void frei();

 private:
  std::int64_t _max;
  std::int64_t _offen = 0;
  bool _freiGeplant = false;
};

}  // namespace kelto::relay
