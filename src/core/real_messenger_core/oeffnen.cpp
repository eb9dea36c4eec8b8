// Opening the core after an unlock, locking, disposing and wiping it.

#include "base/async/spawn.h"
#include "core/anhang/ruhe_datei.h"
#include "core/crypto/key_derivation.h"
#include "core/errors/fehler.h"
#include "core/real_messenger_core/prekey_vorrat.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/store/meta_schluessel.h"
#include "core/store/sqlite_zugang_native.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace kelto {

namespace {

QCoro::Task<> ohneErgebnis(QCoro::Task<RuheUmstellung> umstellung) { co_await std::move(umstellung); }

// Whether `pfad`, a folder below the data folder `daten`, is a real folder reached without
// a symbolic link on the way from `daten`. Anything else leads out of the data folder, or
// may: such a folder is never listed.
bool echterOrdner(const QString& daten, const QString& pfad) {
  const QFileInfo info(pfad);
  if (info.isSymLink() || !info.isDir()) return false;
  const QString basis = QFileInfo(daten).canonicalFilePath();
  const QString rest = QDir(daten).relativeFilePath(pfad);
  return !basis.isEmpty() && !rest.startsWith(QLatin1String("..")) &&
         info.canonicalFilePath() == QDir(basis).filePath(rest);
}

// Deletes `pfad`, a folder below the data folder `daten`, with everything in it. A link is
// removed as a link and never followed (links inside are removed as links by
// removeRecursively); a folder behind a link elsewhere on its way is left alone. False when
// something stayed.
bool loescheOrdner(const QString& daten, const QString& pfad) {
  const QFileInfo info(pfad);
  if (info.isSymLink()) return QFile::remove(pfad);
  if (!info.exists()) return true;
  if (!echterOrdner(daten, pfad)) return true;  // its link on the way goes with that folder
  return QDir(pfad).removeRecursively();
}

// Deletes every entry of `ordner`, a folder below the data folder `daten`; an entry that
// resists is left and the next one tried.
void leereOrdner(const QString& daten, const QString& ordner) {
  if (!echterOrdner(daten, ordner)) return;
  const QDir dir(ordner);
  const QFileInfoList eintraege =
      dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  for (const QFileInfo& eintrag : eintraege) {
    if (eintrag.isDir() && !eintrag.isSymLink()) {
      QDir(eintrag.absoluteFilePath()).removeRecursively();
    } else {
      QFile::remove(eintrag.absoluteFilePath());
    }
  }
}

// Waits until no background task runs. A lock and a dispose may wait together: both wait on
// the same completion.
QCoro::Task<> bisKeinerLaeuft(std::shared_ptr<RealMessengerCore::Hintergrund> h) {
  while (h->laufend > 0) {
    if (!h->leer || h->leer->isCompleted()) h->leer.emplace();
    const async::Completer<> leer = *h->leer;
    co_await leer;
  }
}

}  // namespace

QCoro::Task<bool> RealMessengerCore::initialize() {
  std::function<QCoro::Task<bool>()> arbeit = [this] { return _initialisiere(); };
  co_return co_await _oeffnenKette.run<bool>(std::move(arbeit));
}

QCoro::Task<bool> RealMessengerCore::_initialisiere() {
  if (_store) {
    _oeffnungGemeldet.add(_oeffnungsStand);
    co_return true;
  }
  _oeffnenSeit = _sperrStand;
  _raeumeKlartextAuf();
  std::optional<SecretBytes> entropy = co_await _tresor->read();
  if (!entropy) co_return false;
  co_await _oeffne(std::move(*entropy));
  co_return true;
}

QCoro::Task<> RealMessengerCore::_oeffneDatenbank(SecretBytes entropy) {
  const DerivedKeys keys = co_await KeyDerivation::fromEntropy(std::move(entropy));
  // Work begun before a sign-out ends before another database opens.
  if (_hintergrund->nachAbmeldung) co_await bisKeinerLaeuft(_hintergrund);
  // Locked while the vault answered or the keys were derived: the lock wins, nothing opens.
  if (_sperrStand != _oeffnenSeit) throw NotInitializedException(QString::fromLatin1(kNichtInitialisiert));
  // A failure here (wrong key, file already open) changes nothing of the core.
  std::unique_ptr<EncryptedDatabase> datenbank = EncryptedDatabase::open(_dbPfad, keys.databaseKey());
  try {
    _ruheSchluessel = keys.attachmentsAtRestKey().clone();
    _geraeteInfoSchluessel = keys.deviceInfoKey().clone();
    _vergissListenZustand();
    _geraeteSchluessel.reset();
    _geraeteStand =
        datenbank->meta(meta(meta_schluessel::kGeraetelisteMitglied)) ? ListenStand::mitglied : ListenStand::unbekannt;
    // The Signal layer is our own and needs no start-up of its own.
    auto signalRepo = std::make_unique<SignalStoreRepository>(*datenbank);
    std::unique_ptr<KeltoSignalStore> store = signalRepo->openStore(keys);
    auto chats = std::make_unique<ChatRepository>(*datenbank, async::systemClock());
    _datenbank = std::move(datenbank);
    _richteSammlungEin();
    _signalRepo = std::move(signalRepo);
    _store = std::move(store);
    _chats = std::move(chats);
    ++_oeffnungsStand;
  } catch (...) {
    // Until the core holds the database, nothing else could ever close it: a handle left open
    // here would refuse every later opening of the file.
    datenbank->close();
    _geraeteInfoSchluessel.reset();
    _vergissRuheSchluessel();
    _geraeteStand = ListenStand::unbekannt;
    throw;
  }
}

QCoro::Task<> RealMessengerCore::_oeffne(SecretBytes entropy) {
  co_await _oeffneDatenbank(std::move(entropy));
  _leseGeraetId();
  _einstellungen = _chats->ladeEinstellungen();
  _setzeNetzweg();
  _planeGeplante();
  _loescheDateien(_chats->loescheAbgelaufene().pfade);
  _chats->raeumeHaengendeAnhaengeAuf();
  _verbraucheGezeigte();
  co_await _fuelleVorratAuf();
  _imHintergrund(ohneErgebnis(_stelleAltbestandUm()), QStringLiteral("Umstellung alter Anhaenge"));
  co_await _richteNaheEin();
  // Locked meanwhile: the next opening announces them.
  if (_chats) _kuendigeUnangekuendigteAn();
  _oeffnungGemeldet.add(_oeffnungsStand);
}

QCoro::Task<bool> RealMessengerCore::_fuelleVorratAuf(bool frisch) {
  _fordereOffen();
  // One synchronous run: it never lands between a decryption's snapshot and its restore.
  co_return PreKeyVorrat(*_datenbank, *_store, async::systemClock()).fuelleAuf(frisch);
}

void RealMessengerCore::_leseGeraetId() {
  const std::optional<QString> text = _datenbank->meta(meta(meta_schluessel::kDeviceId));
  bool zahl = false;
  const qlonglong id = text ? text->toLongLong(&zahl, 10) : 0;
  if (zahl) {
    if (id >= 1 && id <= 127) {
      _geraetId = static_cast<int>(id);
    } else {
      _geraetId.reset();
      _geraetIdVerworfen = true;
    }
  } else if (_datenbank->meta(meta(meta_schluessel::kRelayAngemeldetBei))) {
    _setzeGeraetId(1);
  } else {
    _geraetId.reset();
  }
}

void RealMessengerCore::_loescheDateien(const QStringList& pfade) {
  QStringList kopien;
  for (auto it = _klarKopien.begin(); it != _klarKopien.end();) {
    if (pfade.contains(it->second)) {
      kopien << it->first;
      it = _klarKopien.erase(it);
    } else {
      ++it;
    }
  }
  for (const QString& pfad : pfade + kopien) QFile::remove(pfad);
}

QString RealMessengerCore::_anhangOrdner() const {
  return QFileInfo(_dbPfad).absolutePath() + QStringLiteral("/anhaenge");
}

QString RealMessengerCore::_alterKlarOrdner() const { return _anhangOrdner() + QStringLiteral("/.klar"); }

QString RealMessengerCore::_klarOrdner() {
  if (_klarOrdnerGemerkt) return *_klarOrdnerGemerkt;
  QString ordner = klarOrdnerFuer(_dbPfad);
  if (ordner != _alterKlarOrdner() && !QDir().mkpath(ordner)) ordner = _alterKlarOrdner();
  _klarOrdnerGemerkt = ordner;
  return ordner;
}

void RealMessengerCore::_raeumeKlartextAuf() {
  _klarKopien.clear();
  const QString daten = QFileInfo(_dbPfad).absolutePath();
  const QString klar = _klarOrdner();
  leereOrdner(daten, klar);
  if (_alterKlarOrdner() != klar) leereOrdner(daten, _alterKlarOrdner());
}

SecretBytes RealMessengerCore::_ruheKopie() const {
  if (!_ruheSchluessel) throw NotInitializedException(QString::fromLatin1(kNichtInitialisiert));
  return _ruheSchluessel->clone();
}

void RealMessengerCore::_vergissRuheSchluessel() {
  _ruheSchluessel.reset();
  ++_ruheGeneration;
}

QCoro::Task<RuheUmstellung> RealMessengerCore::_stelleAltbestandUm() {
  if (!_ruheSchluessel) co_return RuheUmstellung{};
  SecretBytes kopie = _ruheKopie();
  const std::int64_t generation = _ruheGeneration;
  std::function<bool()> abbruch = [this, lebt = _lebt, generation] { return !*lebt || _ruheGeneration != generation; };
  try {
    co_return co_await RuheDatei::stelleAltbestandUm(_anhangOrdner(), std::move(kopie), std::move(abbruch));
  } catch (...) {
    co_return RuheUmstellung{};
  }
}

void RealMessengerCore::_planeGeplante() {
  _geplantTakt.cancel();
  if (!_chats) return;
  const std::optional<Zeit> naechste = _chats->naechsteGeplante();
  if (!naechste) return;
  async::Clock& uhr = async::systemClock();
  const std::int64_t bis = std::max<std::int64_t>(0, millisVon(*naechste) - uhr.nowMillis());
  std::function<void()> feuer = [this, lebt = _lebt] {
    if (!*lebt || !_store) return;
    _stosseNachversandAn();
    _imHintergrund(_planeNachNachversand(), QStringLiteral("geplante Nachrichten"));
  };
  _geplantTakt = uhr.after(std::chrono::milliseconds(bis + 50), std::move(feuer));
}

QCoro::Task<> RealMessengerCore::_planeNachNachversand() {
  const std::shared_ptr<bool> lebt = _lebt;
  co_await _nachversandDurch();
  if (*lebt) _planeGeplante();
}

void RealMessengerCore::_schliesseDatenbank() {
  const bool warOffen = _datenbank != nullptr;
  // What it would have committed goes with the close.
  _vergissSpaetenCommit();
  // The marks of what was announced go with the last commit; one of its own when nothing is
  // gathered. A failure leaves them, and those arrivals are announced once more.
  if (_datenbank && _datenbank->isOpen() && !_datenbank->sammelt() && (!_angekuendigt.empty() || _verwaisteMarken)) {
    try {
      _datenbank->transaction([this](SqliteVerbindung& verbindung) { _vergissAngekuendigte(verbindung); });
    } catch (const KeltoException&) {
      // Announced once more at the next opening.
    }
  }
  _angekuendigt.clear();
  _verwaisteMarken = false;
  _chats.reset();
  _store.reset();
  _signalRepo.reset();
  if (_datenbank && _datenbank->isOpen()) _datenbank->close();
  _datenbank.reset();
  // Confirmations whose commit went with a failed close: the relay delivers those again.
  _bestaetigungen.clear();
  if (warOffen) ++_oeffnungsStand;
}

QCoro::Task<> RealMessengerCore::lock() {
  ++_sperrStand;
  _aufnahmeTakt.cancel();
  _bremsZeitgeber.cancel();
  _bremsWarte = std::chrono::milliseconds(3000);
  _gruppenVersand.clear();
  _schritte->beendeHinzufuegen();
  _geraeteInfoSchluessel.reset();
  _geraeteSchluessel.reset();
  _vergissListenZustand();
  const std::shared_ptr<KernSchritte> schritte = _schritte;
  co_await _raeumeVerbindungAb();
  co_await _beendeHttpKlienten();
  co_await schritte->_haltNahe();
  _schliesseDatenbank();
  _vergissRuheSchluessel();
  _raeumeKlartextAuf();
  co_await _bisHintergrundRuht();
  _setzeVerbindung(ConnectionState::disconnected);
}

void RealMessengerCore::_schliesseStreams() {
  _oeffnungGemeldet.close();
  _connectionStateChanges.close();
  _incomingMessages.close();
  _messageStatusUpdates.close();
  _contactEvents.close();
}

QCoro::Task<> RealMessengerCore::dispose() {
  ++_sperrStand;
  _geraeuschTakt.cancel();
  _aufnahmeTakt.cancel();
  _beitrittsTakt.cancel();
  _geraeteGeaendert.close();
  co_await _raeumeVerbindungAb();
  co_await _beendeHttpKlienten();
  co_await _entsorgeNahe();
  _schliesseDatenbank();
  _vergissRuheSchluessel();
  _raeumeKlartextAuf();
  _schliesseStreams();
  _geplantTakt.cancel();
  _bremsZeitgeber.cancel();
  _gruppenVersand.clear();
  _verlaufGeaendert.close();
  _tippen.close();
  _gruppenGeaendert.close();
  _anhangFortschritt.close();
  _anhangAenderungen.close();
  _neuesteFassungGemeldet.close();
  _fernloeschungAusgeloest.close();
  co_await _warteAufHintergrund();
}

QCoro::Task<> RealMessengerCore::_warteAufHintergrund() {
  _hintergrund->entsorgt = true;
  _leseQuittungen.clear();
  co_await _bisHintergrundRuht();
}

QCoro::Task<> RealMessengerCore::_bisHintergrundRuht() {
  // Everything is closed: background work finds no database, store or line any more and
  // ends; only its sleeps have to be cut short.
  const std::shared_ptr<Hintergrund> h = _hintergrund;
  ++h->ruht;
  _weckeSchlaefer();
  co_await bisKeinerLaeuft(h);
  --h->ruht;
}

void RealMessengerCore::_ruheNachAbmeldung() {
  const std::shared_ptr<Hintergrund> h = _hintergrund;
  if (h->laufend > 0 && !h->nachAbmeldung) {
    h->nachAbmeldung = true;
    ++h->ruht;
  }
  _weckeSchlaefer();
}

void RealMessengerCore::_weckeSchlaefer() {
  auto schlaefer = std::move(_schlaefer);
  _schlaefer.clear();
  _weckZeitgeber.cancel();
  _weckUm.reset();
  for (auto& [nr, wach] : schlaefer) wach.complete();
}

QCoro::Task<> RealMessengerCore::wipeEverything() {
  ++_sperrStand;
  _aufnahmeTakt.cancel();
  _bremsZeitgeber.cancel();
  _gruppenVersand.clear();
  _schritte->beendeHinzufuegen();
  _geraeteInfoSchluessel.reset();
  _geraeteSchluessel.reset();
  _vergissListenZustand();
  _geraeteStand = ListenStand::unbekannt;
  const std::shared_ptr<KernSchritte> schritte = _schritte;
  co_await _raeumeVerbindungAb();
  co_await _beendeHttpKlienten();
  co_await schritte->_haltNahe();
  _nahGeheimnisse.clear();
  _schliesseDatenbank();
  _vergissRuheSchluessel();
  _klarKopien.clear();
  _raeumeKlartextAuf();
  // Nothing started before the wipe writes into the folders it removes.
  co_await _bisHintergrundRuht();
  const QString ordner = QFileInfo(_dbPfad).absolutePath();
  loescheOrdner(ordner, _klarOrdner());
  for (const char* name : {"anhaenge", "sprache"}) {
    if (!loescheOrdner(ordner, ordner + QLatin1Char('/') + QLatin1String(name))) break;
  }
  // Every file goes whatever the key store answers. Its entries go first, so that a process
  // ending in between leaves no entry beside a missing database; a store that refused (a data
  // folder whose id file is lost finds its entries only while its files are there) is asked
  // once more once the files are gone, and its failure is reported after them.
  std::exception_ptr tresorFehler;
  try {
    co_await _tresor->remove();
  } catch (...) {
    tresorFehler = std::current_exception();
  }
  co_await sqlite_zugang_native::loescheDatenbank(_dbPfad);
  _setzeVerbindung(ConnectionState::disconnected);
  if (!tresorFehler) co_return;
  co_await _tresor->remove();
}

}  // namespace kelto
