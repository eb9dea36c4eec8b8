#pragma once

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/liveness.h"
#include "base/async/stream.h"
#include "core/nah/leuchtfeuer.h"
#include "core/nah/nahfunk.h"
#include "core/nah/wegwahl.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace kelto {

// A contact seen in radio range, behind the radio device it was last seen behind.
struct InReichweite {
  QString adresse;
  QString geraet;
  std::int64_t zuletzt = 0;  // milliseconds
};

// An envelope that arrived over the radio. `von` is the sender as the radio tells it; the
// receive path authenticates the envelope itself before anything is stored.
struct NahUmschlag {
  QString von;
  QByteArray umschlag;
};

// A special frame: kind 1 asks for the pre-key bundle, kind 2 carries one.
struct NahSonderpost {
  QString von;
  int art = 0;
  QByteArray daten;
};

// The nearby transport as the core sees it: starts and stops the radio for a list of
// contacts, tracks who is in range behind which radio device, sends frames
// ([own beacon for the contact][kind][data]) and recognises the sender of incoming frames.
// It is the nearby outlet of the route choice. Everything runs on the one UI thread.
class Nahbereich : public Ausgang {
 public:
  static constexpr std::chrono::seconds kTakt{4};
  static constexpr std::int64_t kVergessenNachMillis = 90000;

  explicit Nahbereich(std::unique_ptr<Nahfunk> funk, async::Clock& uhr = async::systemClock());
  ~Nahbereich() override;
  Nahbereich(const Nahbereich&) = delete;
  Nahbereich& operator=(const Nahbereich&) = delete;

  // Halts first; with contacts it then builds the beacons, listens, opens the mailbox,
  // scans and ticks every 4 seconds. Radio failures (also a missing plug-in) pass on.
  QCoro::Task<> starte(QByteArray eigenerSchluessel, QList<NahKontakt> kontakte);
  // Stops ticking and listening, forgets who is in range and switches the radio off when
  // it ran (a FunkFehler from that is swallowed). Beacon state and contacts stay.
  QCoro::Task<> halt();
  // Halts and closes the three streams; the component is not used again.
  QCoro::Task<> dispose();

  bool laeuft() const { return _laeuft; }
  bool bereit();
  QStringList inReichweite();

  bool bereitFuer(const QString& adresse) override;
  // Sends the envelope as a frame of kind 0; KEIN_FEUER for an address without a beacon.
  QCoro::Task<> schicke(QString adresse, QByteArray umschlag, bool inDerNaehe) override;
  // Sends a frame of any kind to a contact in range (NICHT_DA otherwise).
  QCoro::Task<> _schickeRoh(QString adresse, int art, QByteArray daten);

  async::Stream<NahUmschlag>& eingang() { return _eingang; }
  async::Stream<NahSonderpost>& sonderpost() { return _sonderpost; }
  async::Stream<QString>& neuInReichweite() { return _neuInReichweite; }

  Nahfunk& funk() { return *_funk; }

  // The handlers of the radio's streams, reachable for the frame reader's fuzz target.
  void _sah(const Gesehen& gesehen);
  void _kamAn(const Eingegangen& frame);

 private:
  QCoro::Task<> _baueFuerJetzt();
  QCoro::Task<> _sendeStand();
  void _planeTakt();
  QCoro::Task<> _tick();
  // One tick, counted while it runs: halting waits until none runs, so that no advertisement
  // of a tick lands after the radio was switched off.
  QCoro::Task<> _gezaehlterTick();
  void _vergiss();
  std::optional<QByteArray> _eigenesFeuerFuer(const QString& adresse) const;

  std::unique_ptr<Nahfunk> _funk;
  async::Clock& _uhr;
  QList<NahKontakt> _kontakte;
  QByteArray _eigenerSchluessel;
  std::optional<LeuchtfeuerTabelle> _tabelle;
  std::int64_t _fenster = 0;
  QList<QByteArray> _eigeneLeuchtfeuer;
  int _versatz = 0;
  QHash<QString, InReichweite> _inReichweite;
  bool _laeuft = false;
  async::TimerHandle _takt;
  int _ticksLaufend = 0;
  std::optional<async::Completer<>> _ticksVorbei;
  async::Subscription _gesehenAbo;
  async::Subscription _eingangAbo;
  async::LivenessToken _lebt;
  async::Stream<NahUmschlag> _eingang;
  async::Stream<NahSonderpost> _sonderpost;
  async::Stream<QString> _neuInReichweite;
};

}  // namespace kelto
