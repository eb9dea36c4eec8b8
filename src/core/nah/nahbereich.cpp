/*
 * Runs the nearby transport: it advertises the own beacons, tracks which contacts are in range and
 * moves frames in and out. `starte` builds the beacons and the lookup table before it subscribes
 * to the radio, and a timer then rotates or rebuilds them until `halt`. Sightings fill the range
 * map, from which sending takes a contact's radio device. Range entries have no timer of their
 * own; the methods that read the map call `_vergiss` first.
 */
#include "core/nah/nahbereich.h"

#include "base/async/spawn.h"

#include <algorithm>

namespace kelto {

Nahbereich::Nahbereich(std::unique_ptr<Nahfunk> funk, async::Clock& uhr) : _funk(std::move(funk)), _uhr(uhr) {}

Nahbereich::~Nahbereich() { _lebt.end(); }

QCoro::Task<> Nahbereich::starte(QByteArray eigenerSchluessel, QList<NahKontakt> kontakte) {
  // A restart first drops the old timer, subscriptions and range entries; with no contacts the
  // component then simply stays stopped.
  co_await halt();
  if (kontakte.isEmpty()) co_return;
  _kontakte = std::move(kontakte);
  _eigenerSchluessel = std::move(eigenerSchluessel);
  try {
    _funk->horcheAuf();
    co_await _baueFuerJetzt();
    _gesehenAbo = _funk->gesehen().listen([this](const Gesehen& g) { _sah(g); });
    _eingangAbo = _funk->eingang().listen([this](const Eingegangen& e) { _kamAn(e); });
    co_await _funk->postfachAuf();
    co_await _funk->sucheAn();
  } catch (...) {
    // A half-started component listens to nothing.
    _gesehenAbo.cancel();
    _eingangAbo.cancel();
    throw;
  }
  _laeuft = true;
  _planeTakt();
}

QCoro::Task<> Nahbereich::halt() {
  _takt.cancel();
  _gesehenAbo.cancel();
  _eingangAbo.cancel();
  _inReichweite.clear();
  if (!_laeuft) co_return;
  _laeuft = false;
  // A tick under way may still call `werbeAn`, so the radio is switched off only after the last
  // one ends. A completed completer cannot signal again, hence a fresh one for a new wait, and the
  // count is checked anew after each wake-up.
  while (_ticksLaufend > 0) {
    if (!_ticksVorbei || _ticksVorbei->isCompleted()) _ticksVorbei.emplace();
    const async::Completer<> vorbei = *_ticksVorbei;
    co_await vorbei;
  }
  try {
    co_await _funk->allesAus();
  } catch (const FunkFehler&) {
  }
}

QCoro::Task<> Nahbereich::dispose() {
  co_await halt();
  // Closed only after `halt` has cancelled the subscriptions whose handlers add to these streams.
  _eingang.close();
  _sonderpost.close();
  _neuInReichweite.close();
}

QCoro::Task<> Nahbereich::_baueFuerJetzt() {
  const std::int64_t jetzt = _uhr.nowMillis();
  _fenster = leuchtfeuer::fensterFuer(jetzt);
  _tabelle = LeuchtfeuerTabelle::baue(_kontakte, jetzt);
  _eigeneLeuchtfeuer.clear();
  for (const NahKontakt& k : _kontakte) {
    if (!k.geheimnis) continue;
    _eigeneLeuchtfeuer.append(leuchtfeuer::fuerFenster(_fenster, k.geheimnis->view(), _eigenerSchluessel));
  }
  _versatz = 0;
  co_await _sendeStand();
}

QCoro::Task<> Nahbereich::_sendeStand() {
  if (_eigeneLeuchtfeuer.isEmpty()) co_return;
  QList<QByteArray> auswahl = leuchtfeuer::auswahl(_eigeneLeuchtfeuer, _versatz);
  try {
    co_await _funk->werbeAn(std::move(auswahl));
  } catch (const FunkFehler&) {
    // The next tick advertises again.
  }
}

void Nahbereich::_planeTakt() {
  _takt = _uhr.after(kTakt, [this, lebt = _lebt.watch()] {
    // `lebt` is tested first because the destructor ends it, and no member may be touched after
    // that.
    if (!lebt || !_laeuft) return;
    // Scheduled before the tick runs, so a slow or failing tick does not stop the rhythm. Ticks
    // can therefore overlap, which is why they are counted.
    _planeTakt();
    async::spawn(_gezaehlterTick(), QStringLiteral("Nahbereich-Takt"));
  });
}

QCoro::Task<> Nahbereich::_gezaehlterTick() {
  ++_ticksLaufend;
  std::exception_ptr fehler;
  try {
    co_await _tick();
  } catch (...) {
    // Held back until the count has dropped; otherwise a failed tick would leave `halt` waiting
    // forever.
    fehler = std::current_exception();
  }
  if (--_ticksLaufend == 0 && _ticksVorbei) _ticksVorbei->complete();
  if (fehler) std::rethrow_exception(fehler);
}

QCoro::Task<> Nahbereich::_tick() {
  // A new window makes the old beacons outdated, so everything is rebuilt; within a window only a
  // set too large for one advertisement needs rotating.
  if (leuchtfeuer::fensterFuer(_uhr.nowMillis()) != _fenster) {
    co_await _baueFuerJetzt();
  } else if (_eigeneLeuchtfeuer.size() > leuchtfeuer::kJeWerbung) {
    _versatz = leuchtfeuer::naechsterVersatz(static_cast<int>(_eigeneLeuchtfeuer.size()), _versatz);
    co_await _sendeStand();
  }
}

void Nahbereich::_vergiss() {
  const std::int64_t grenze = _uhr.nowMillis() - kVergessenNachMillis;
  for (auto it = _inReichweite.begin(); it != _inReichweite.end();) {
    // An entry exactly `kVergessenNachMillis` old still stays. `erase` returns the next entry, so
    // the loop must not advance again.
    it = it->zuletzt < grenze ? _inReichweite.erase(it) : std::next(it);
  }
}

bool Nahbereich::bereit() { return _laeuft && !inReichweite().isEmpty(); }

QStringList Nahbereich::inReichweite() {
  _vergiss();
  QStringList adressen = _inReichweite.keys();
  adressen.sort();
  return adressen;
}

bool Nahbereich::bereitFuer(const QString& adresse) {
  _vergiss();
  return _laeuft && _inReichweite.contains(adresse);
}

std::optional<QByteArray> Nahbereich::_eigenesFeuerFuer(const QString& adresse) const {
  for (qsizetype i = 0; i < _kontakte.size() && i < _eigeneLeuchtfeuer.size(); ++i) {
    if (_kontakte[i].adresse == adresse) return _eigeneLeuchtfeuer[i];
  }
  return std::nullopt;
}

namespace {
FunkFehler keinFeuer(const QString& adresse) {
  return FunkFehler(QStringLiteral("KEIN_FEUER"), QStringLiteral("kein Leuchtfeuer fuer ") + adresse);
}
}  // namespace

QCoro::Task<> Nahbereich::schicke(QString adresse, QByteArray umschlag, bool) {
  if (!_eigenesFeuerFuer(adresse)) throw keinFeuer(adresse);
  co_await _schickeRoh(adresse, 0, umschlag);
}

QCoro::Task<> Nahbereich::_schickeRoh(QString adresse, int art, QByteArray daten) {
  _vergiss();
  const auto da = _inReichweite.constFind(adresse);
  if (da == _inReichweite.constEnd()) {
    throw FunkFehler(QStringLiteral("NICHT_DA"), adresse + QStringLiteral(" ist nicht in Reichweite"));
  }
  const std::optional<QByteArray> feuer = _eigenesFeuerFuer(adresse);
  if (!feuer) throw keinFeuer(adresse);
  // The frame is the 6-byte beacon, one byte for `art` and the data, so 3 bytes of data make a
  // 10-byte frame. `_kamAn` splits at the same positions.
  QByteArray frame = *feuer;
  frame.append(static_cast<char>(art));
  frame.append(daten);
  // Copied out of the map, whose entry may change or be erased while the send is suspended.
  const QString geraet = da->geraet;
  co_await _funk->sende(geraet, std::move(frame));
}

void Nahbereich::_sah(const Gesehen& gesehen) {
  if (!_tabelle) return;
  // Expiring first means that a contact returning after a long absence counts as new and is
  // announced again.
  _vergiss();
  const std::int64_t jetzt = _uhr.nowMillis();
  // A table built for window 100 still serves in 101; from 102 on, sightings are ignored until a
  // tick rebuilds it.
  if (!_tabelle->giltNoch(jetzt)) return;
  for (const QByteArray& feuer : gesehen.leuchtfeuer) {
    const std::optional<QString> wer = _tabelle->wer(feuer);
    if (!wer) continue;
    auto it = _inReichweite.find(*wer);
    if (it == _inReichweite.end()) {
      _inReichweite.insert(*wer, InReichweite{*wer, gesehen.geraet, jetzt});
      _neuInReichweite.add(*wer);
    } else {
      it->geraet = gesehen.geraet;
      it->zuletzt = jetzt;
    }
  }
}

void Nahbereich::_kamAn(const Eingegangen& frame) {
  const QByteArray& d = frame.daten;
  // Seven bytes are the beacon and the `art` byte, so a frame with empty data still passes.
  if (d.size() >= 7 && _tabelle) {
    if (const std::optional<QString> von = _tabelle->wer(QByteArrayView(d).first(leuchtfeuer::kLaenge))) {
      const int art = static_cast<std::uint8_t>(d[6]);
      if (art == 0) {
        _eingang.add(NahUmschlag{*von, d.mid(7)});
      } else {
        _sonderpost.add(NahSonderpost{*von, art, d.mid(7)});
      }
      return;
    }
  }
  // Without a known beacon (a frame sent just across a window edge) the sender is the one
  // contact last seen behind this radio device. Any device nearby can claim that id, so
  // `von` is only a hint here: the receive path authenticates every envelope before
  // anything is stored.
  _vergiss();
  std::optional<QString> einziger;
  int treffer = 0;
  for (const InReichweite& r : std::as_const(_inReichweite)) {
    if (r.geraet != frame.geraet) continue;
    ++treffer;
    einziger = r.adresse;
  }
  // Two contacts last seen behind the same device leave the sender ambiguous, so the frame is
  // dropped, as it is with no match.
  if (treffer != 1) return;
  _eingang.add(NahUmschlag{*einziger, d.size() >= 7 ? d.mid(7) : d});
}

}  // namespace kelto
