// Group commit: the receive path, the hand-off of envelopes and their bookkeeping write inside
// sections, and what they gathered reaches the disk with one sync before anything that depends
// on it leaves: the relay's acknowledgements, envelopes, any frame to the relay.

#include "core/real_messenger_core/real_messenger_core.h"

#include "base/async/clock.h"
#include "core/errors/fehler.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <functional>
#include <utility>

namespace kelto {

namespace {

// Turns of the event loop a commit waits while envelopes are still being handled or keep
// arriving; beyond that it commits anyway, so that an envelope stuck behind a device-list fetch
// does not hold back the acknowledgements of the others.
constexpr int kSammelRunden = 64;
// Handled envelopes whose writes one commit gathers at most: a long backlog is committed and
// acknowledged in parts, so that the relay sends on while the rest is decrypted.
constexpr std::uint64_t kSammelEingaenge = 256;

}  // namespace

RealMessengerCore::SammelAbschnitt::SammelAbschnitt(RealMessengerCore& kern)
    : _kern(&kern), _db(kern._datenbank.get()), _stand(kern._oeffnungsStand) {
  if (_db) _db->betreteAbschnitt();
}

void RealMessengerCore::SammelAbschnitt::ende() {
  // A database closed inside the section (a wipe) is gone, and its count with it.
  if (_db && _kern->_oeffnungsStand == _stand && _kern->_datenbank.get() == _db) _db->verlasseAbschnitt();
  _db = nullptr;
}

void RealMessengerCore::_machDauerhaft() {
  if (_datenbank && _datenbank->sammelt()) _datenbank->schliesseSammlung();
}

async::Completer<> RealMessengerCore::_zusageDauerhaft() {
  // Fails the promise when the commit's actions are dropped unrun: the gathered writes are lost.
  struct Zusage {
    async::Completer<> fertig;
    bool erfuellt = false;
    ~Zusage() {
      if (!erfuellt) fertig.fail(std::make_exception_ptr(StorageException(QStringLiteral("Schreiben verloren"))));
    }
  };
  auto zusage = std::make_shared<Zusage>();
  const async::Completer<> fertig = zusage->fertig;
  if (!_datenbank || !_datenbank->sammelt()) {
    zusage->erfuellt = true;
    zusage->fertig.complete();
    return fertig;
  }
  _datenbank->nachDemCommit([zusage] {
    zusage->erfuellt = true;
    zusage->fertig.complete();
  });
  return fertig;
}

void RealMessengerCore::_planeSpaetenCommit() {
  // A commit planned already takes these writes too; any commit before it ends the plan.
  if (!_datenbank || !_datenbank->sammelt() || _spaeterCommit.isSet()) return;
  std::function<void()> feuer = [this, lebt = _lebt] {
    if (!*lebt) return;
    // Off the clock before the commit: what gathers after it is planned anew.
    _spaeterCommit.cancel();
    try {
      if (_datenbank && _datenbank->sammelt()) _datenbank->schliesseSammlung();
    } catch (...) {
      // Nothing in it was acknowledged (anything that leaves commits first): what was lost is
      // made again.
    }
  };
  _spaeterCommit = async::systemClock().after(kSpaetesterCommit, std::move(feuer));
}

void RealMessengerCore::_vergissSpaetenCommit() { _spaeterCommit.cancel(); }

void RealMessengerCore::_richteSammlungEin() {
  EncryptedDatabase::SammelHaken haken;
  // The opening is read when the first action waits: the hook is set up before the opening
  // counts itself in `_oeffnungsStand`.
  haken.erwartet = [this, lebt = _lebt] {
    const SammelStand stand{_oeffnungsStand, 0, _eingaengeFertig, _eingaengeFertig};
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, lebt, stand] {
          if (*lebt) _sammelCommitFaellig(stand);
        },
        Qt::QueuedConnection);
  };
  // The store ran ahead of the lost writes: the ratchets go back to what the disk holds, so
  // that the envelopes, which were not acknowledged, decrypt again when they come again.
  haken.verloren = [this] {
    _vergissSpaetenCommit();
    _bestaetigungen.clear();
    if (_store && _signalRepo) _store->stelleWiederHer(SignalStoreSchnappschuss{_signalRepo->loadState(), {}});
  };
  haken.vorDemCommit = [this](SqliteVerbindung& verbindung) {
    // This commit takes what the planned one would have.
    _vergissSpaetenCommit();
    _vergissAngekuendigte(verbindung);
  };
  _datenbank->setzeSammelHaken(std::move(haken));
}

void RealMessengerCore::_vergissAngekuendigte(SqliteVerbindung& verbindung) {
  if (_angekuendigt.empty() && !_verwaisteMarken) return;
  // Taken before the writes: a commit that fails afterwards leaves the marks, and those
  // arrivals are announced once more at the next opening rather than never.
  const std::vector<Message> angekuendigt = std::exchange(_angekuendigt, {});
  ChatRepository::vergissUnangekuendigte(verbindung, angekuendigt, std::exchange(_verwaisteMarken, false));
}

void RealMessengerCore::_kuendigeAn(const Message& nachricht) {
  if (_vorDerMeldung && !_vorDerMeldung(nachricht)) return;
  if (_incomingMessages.isClosed()) return;
  _incomingMessages.add(nachricht);
  // Queued behind the deliveries, so it runs once they reached the listeners.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, lebt = _lebt, stand = _oeffnungsStand, nachricht] {
        if (!*lebt || stand != _oeffnungsStand || !_datenbank) return;
        _angekuendigt.push_back(nachricht);
        _planeMarkenCommit();
      },
      Qt::QueuedConnection);
}

void RealMessengerCore::_planeMarkenCommit() {
  if (_markenCommitGeplant) return;
  _markenCommitGeplant = true;
  // Behind the other announcements of this turn, which it clears with the same commit.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, lebt = _lebt, stand = _oeffnungsStand] {
        if (!*lebt) return;
        _markenCommitGeplant = false;
        if (stand == _oeffnungsStand) _vergissAngekuendigteJetzt();
      },
      Qt::QueuedConnection);
}

void RealMessengerCore::_vergissAngekuendigteJetzt() {
  if (!_datenbank || !_datenbank->isOpen() || (_angekuendigt.empty() && !_verwaisteMarken)) return;
  // Gathered writes are committed soon, and that commit clears the marks before it (the hook
  // `vorDemCommit`): asking for it earlier would cost the writes that wait for the clock a sync.
  if (!_datenbank->sammelt()) {
    try {
      _datenbank->transaction([this](SqliteVerbindung& verbindung) { _vergissAngekuendigte(verbindung); });
    } catch (const KeltoException&) {
      // The marks stay: those arrivals are announced once more at the next opening.
    }
  }
  // Inside a section the clearing itself was gathered.
  if (_datenbank && _datenbank->sammelt()) _planeSpaetenCommit();
}

void RealMessengerCore::_kuendigeUnangekuendigteAn() {
  // Marks of rows deleted meanwhile go with the first commit.
  _verwaisteMarken = true;
  for (const Message& m : _chats->unangekuendigte()) _kuendigeAn(m);
}

void RealMessengerCore::_sammelCommitFaellig(SammelStand stand) {
  if (stand.oeffnung != _oeffnungsStand || !_datenbank || !_datenbank->sammelt()) return;
  // Envelopes that arrive turn after turn join the commit; it goes once a turn passed without
  // one, or at the bounds.
  const bool weitere = _eingaengeOffen > 0 || _eingaengeFertig != stand.gesehen;
  if (weitere && stand.runde < kSammelRunden && _eingaengeFertig - stand.anfang < kSammelEingaenge) {
    ++stand.runde;
    stand.gesehen = _eingaengeFertig;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, lebt = _lebt, stand] {
          if (*lebt) _sammelCommitFaellig(stand);
        },
        Qt::QueuedConnection);
    return;
  }
  try {
    _datenbank->schliesseSammlung();
  } catch (...) {
    // Nothing gathered was acknowledged: the relay delivers it again, and the store is back
    // at the disk's state.
  }
}

}  // namespace kelto
