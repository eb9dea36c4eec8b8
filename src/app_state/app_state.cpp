// Construction, notification and disposal, and the identity lifecycle: boot, creation,
// restoration, unlock, lock, wipe and sign-out.

#include "app_state/app_state.h"
#include "app_state/private_ablage.h"

#include "app_state/benachrichtigungen.h"
#include "app_state/empfangs_dienst.h"
#include "app_state/push_anbindung.h"
#include "base/async/spawn.h"
#include "core/crypto/bip39.h"
#include "core/errors/fehler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <exception>

namespace kelto {

namespace {

std::mt19937 zufallAus(std::optional<std::uint32_t> keim) {
  if (keim) return std::mt19937(*keim);
  std::random_device quelle;
  return std::mt19937(quelle());
}

// Starting the push client at boot must not touch the boot: its failure is dropped here.
QCoro::Task<> starteStill(PushAnbindung* push) {
  try {
    co_await push->starte();
  } catch (const KeltoException&) {
    // Reported when the user chooses the push mode; the boot goes on.
  }
}

QCoro::Task<> entsorgeKern(std::shared_ptr<MessengerCore> kern) { co_await kern->dispose(); }

}  // namespace

AppState::AppState(std::unique_ptr<MessengerCore> core, FachFabrik fabrik, StickZugang zugang,
                   std::shared_ptr<VaultSecretStore> vaultStore, Dienste dienste)
    : fachFabrik(std::move(fabrik)),
      vault(std::move(vaultStore)),
      stickZugang(std::move(zugang)),
      walletAblage(std::move(dienste.walletAblage)),
      _core(std::move(core)),
      _uhr(dienste.uhr ? *dienste.uhr : async::systemClock()),
      _meldungenGegeben(dienste.meldungen),
      _kanaele(dienste.kanaele ? *dienste.kanaele : ChannelRegistry::instance()),
      _zufall(zufallAus(dienste.zufallsKeim)),
      _wiederverbindung(_uhr),
      _sperrWecker(_uhr),
      _verfallWecker(_uhr),
      _empfangsWecker(_uhr),
      _loeschWecker(_uhr),
      _tippWecker(_uhr) {
  kurzOrdner = dienste.kurzOrdner.isEmpty() ? app_state::standardOrdner() : dienste.kurzOrdner;
  datenOrdner = dienste.datenOrdner;
  installation = dienste.installation;
}

AppState::~AppState() {
  if (!entsorgt) dispose();
}

Benachrichtigungen& AppState::_meldungen() {
  // The session bus is reached only when a notification is first needed.
  return _meldungenGegeben ? *_meldungenGegeben : Benachrichtigungen::instanz();
}

void AppState::notifyListeners() {
  if (entsorgt) return;
  Q_EMIT geaendert();
}

void AppState::dispose() {
  if (entsorgt) return;
  entsorgt = true;
  _wiederverbindung.aus();
  _sperrWecker.aus();
  _verfallWecker.aus();
  _empfangsWecker.aus();
  _loeschWecker.aus();
  _tippWecker.aus();
  _hoereAuf();
  _leben.end();
  // Plaintext never outlives the program: the copies other programs were given and whatever
  // an upload or a backup left in the private folder.
  _gibExterneFrei();
  _leereKurzOrdner();
  // The core lives on until its dispose has run.
  _nebenbei(entsorgeKern(std::shared_ptr<MessengerCore>(std::move(_core))), "Kern entsorgen");
}

void AppState::_nebenbei(QCoro::Task<> task, const char* was) {
  async::spawn(std::move(task), QString::fromLatin1(was));
}

// ---- Boot ----

QCoro::Task<> AppState::boot() {
  // A copy: the boot may end, and clear the field, before this caller waits.
  async::Completer<> laufend;
  if (_laufenderBoot) {
    laufend = *_laufenderBoot;
  } else {
    _laufenderBoot = laufend;
    _nebenbei(_boot(laufend), "Start");
  }
  co_await laufend;
}

QCoro::Task<> AppState::_boot(async::Completer<> fertig) {
  const async::LivenessToken::Watch w = _leben.watch();
  // What an earlier run could not delete (it ended during an upload, or was killed).
  _leereKurzOrdner();
  try {
    _ladeFaktoren();
    if (empfangsTakt == EmpfangsTakt::push && push) _nebenbei(starteStill(push), "Push beim Start");
    enum class BootAusgang { offen, keine, zu, speicherStumm, ordner } ausgang = BootAusgang::keine;
    std::optional<OrdnerProblem> problem;
    _halteBeimOeffnen();
    try {
      ausgang = (co_await _core->initialize()) ? BootAusgang::offen : BootAusgang::keine;
    } catch (const LockedException&) {
      ausgang = BootAusgang::zu;
    } catch (const SchluesselspeicherException&) {
      ausgang = BootAusgang::speicherStumm;
    } catch (const InstallationsdateiException& e) {
      ausgang = BootAusgang::ordner;
      OrdnerProblem::Art art = e.fehlt() ? OrdnerProblem::Art::idFehlt : OrdnerProblem::Art::idBeschaedigt;
      if (e.gesperrt()) art = OrdnerProblem::Art::schluesselbundZu;
      problem = _ordnerProblem(art, e.datei());
    } catch (const DatabaseUnlockException&) {
      // A stored key that does not open the database, or a damaged file: the reason and the
      // ways on, never a retry that fails the same way.
      ausgang = BootAusgang::ordner;
      problem = _ordnerProblem(OrdnerProblem::Art::oeffnetNicht, installation::datenbankIn(datenOrdner));
    } catch (const DatabaseNotEncryptedException&) {
      ausgang = BootAusgang::ordner;
      problem = _ordnerProblem(OrdnerProblem::Art::oeffnetNicht, installation::datenbankIn(datenOrdner));
    }
    if (!_lebt(w)) {
      fertig.complete();
      co_return;
    }
    // No key, but a database that only the person may delete: the identity is out of reach,
    // not absent. Every start says so until the words open it or the person starts over.
    if (ausgang == BootAusgang::keine && !datenOrdner.isEmpty() &&
        QFileInfo::exists(installation::datenbankIn(datenOrdner))) {
      ausgang = BootAusgang::ordner;
      problem = _ordnerProblem(OrdnerProblem::Art::eintragFehlt, installation::datenbankIn(datenOrdner));
    }
    if (ausgang != BootAusgang::offen) _oeffnenOhneErfolg();
    switch (ausgang) {
      case BootAusgang::offen:
      case BootAusgang::keine:
        hatIdentitaet = ausgang == BootAusgang::offen;
        gesperrt = false;
        schluesselspeicherFehlt = false;
        ordnerProblem.reset();
        if (hatIdentitaet) {
          co_await _nachIdentitaet();
          if (!_lebt(w)) {
            fertig.complete();
            co_return;
          }
        } else if (_walletLoeschungOffen()) {
          // A wipe whose wallet deletion did not finish left its mark: the record goes now. A
          // data folder that was merely moved or lost leaves no mark, and the words stay.
          _nebenbei(_loescheWallet(), "Wallet-Eintrag nach Loeschung der Identitaet loeschen");
        }
        bereit = true;
        break;
      case BootAusgang::zu:
        schluesselspeicherFehlt = false;
        hatIdentitaet = true;
        gesperrt = true;
        _ladeAnzeige();
        bereit = true;
        break;
      case BootAusgang::speicherStumm:
        schluesselspeicherFehlt = true;
        break;
      case BootAusgang::ordner:
        bereit = false;
        schluesselspeicherFehlt = false;
        ordnerProblem = std::move(problem);
        break;
    }
    bootFehler = nullptr;
    _laufenderBoot.reset();
    notifyListeners();
    fertig.complete();
  } catch (...) {
    const std::exception_ptr fehlschlag = std::current_exception();
    if (_lebt(w)) {
      _oeffnenOhneErfolg();
      // Without this the screens would stay empty with nothing to say: they show it with a retry.
      bootFehler = fehlschlag;
      _laufenderBoot.reset();
      notifyListeners();
    }
    fertig.fail(fehlschlag);
  }
}

QString AppState::fehlerText(const std::exception_ptr& fehlschlag) {
  try {
    std::rethrow_exception(fehlschlag);
  } catch (const KeltoException& e) {
    return e.text();
  } catch (const std::exception& e) {
    return QString::fromLocal8Bit(e.what());
  } catch (...) {
    return QStringLiteral("unbekannter Fehler");
  }
}

void AppState::_ladeFaktoren() {
  try {
    const std::optional<KeyVault> gelesen = vault->faecher();
    faecher = gelesen ? gelesen->slots() : std::vector<KeySlot>{};
    empfangsTakt = empfangs_takt::vonMinuten(gelesen ? gelesen->empfangsTaktMinuten() : 15);
    nieSperren = gelesen && gelesen->sperrfristSekunden() < 0;
    sperrfrist = (!gelesen || nieSperren) ? std::chrono::seconds(0) : gelesen->sperrfrist();
  } catch (...) {
    _setzeFehlschlag(std::current_exception());
    faecher.clear();
  }
}

void AppState::_setzeFehlschlag(const std::exception_ptr& fehlschlag) {
  fehler = fehlerText(fehlschlag);
  _fehlerAus = {*fehler, fehlschlag};
}

std::exception_ptr AppState::fehlerFehlschlag() const {
  // Another key or text set since then is no longer this failure's.
  return fehler && *fehler == _fehlerAus.first ? _fehlerAus.second : nullptr;
}

QCoro::Task<> AppState::_nachIdentitaet() {
  const async::LivenessToken::Watch w = _leben.watch();
  eigeneAdresse = _core->eigeneAdresse();
  co_await _ladeEinstellungen();
  if (!_lebt(w)) co_return;
  co_await raeumeAbgelaufeneWeg();
  if (!_lebt(w)) co_return;
  co_await _ladeKontakteNeu();
  if (!_lebt(w)) co_return;
  co_await _ladeVorschauen();
  if (!_lebt(w)) co_return;
  co_await _ladeUngelesen();
  if (!_lebt(w)) co_return;
  co_await _ladeVerteiler();
  if (!_lebt(w)) co_return;
  co_await _ladeFernloeschung();
  if (!_lebt(w)) co_return;
  _hoereZu();
  _zustandGeladen();
  if (const std::optional<QString> fassung = _core->neuesteFassung()) _nimmNeuesteFassung(*fassung);
  co_await _planeVerfall();
  if (!_lebt(w)) co_return;
  if (loeschungOffen) {
    verbindungZurueck = true;
  } else {
    _nebenbei(_core->connect(), "Verbinden");
  }
  _nebenbei(ladeWallet(), "Wallet laden");
}

// ---- Creating and restoring ----

// A secret service that answers but cannot store (no login keyring) is the key store's
// notice with its retry, as at a boot that finds it silent; never a failure of the step.
void AppState::_speicherStumm() {
  bereit = false;
  schluesselspeicherFehlt = true;
  notifyListeners();
}

OrdnerProblem AppState::_ordnerProblem(OrdnerProblem::Art art, QString datei) const {
  OrdnerProblem p{art, std::move(datei), {}};
  if (datenOrdner.isEmpty()) return p;
  // What wiping everything deletes, as far as it is there.
  QStringList kandidaten{installation::datenbankIn(datenOrdner), vault_store::vaultDateiIn(datenOrdner)};
  kandidaten += GeraeteFach::dateienIn(datenOrdner);
  for (const char* ordner : {"anhaenge", "sprache"}) {
    kandidaten.append(datenOrdner + QLatin1Char('/') + QLatin1String(ordner));
  }
  for (const QString& k : std::as_const(kandidaten)) {
    if (QFileInfo::exists(k)) p.loeschbar.append(QDir::toNativeSeparators(k));
  }
  return p;
}

bool AppState::_idProblem() const {
  if (!ordnerProblem) return false;
  switch (ordnerProblem->art) {
    case OrdnerProblem::Art::idBeschaedigt:
    case OrdnerProblem::Art::idFehlt:
    case OrdnerProblem::Art::schluesselbundZu:
      return true;
    case OrdnerProblem::Art::eintragFehlt:
    case OrdnerProblem::Art::oeffnetNicht:
    case OrdnerProblem::Art::fremdeDatenbank:
      break;
  }
  return false;
}

QCoro::Task<> AppState::beginneNeu(bool loeschen) {
  // The words change nothing until they open the folder's database (identitaetWiederherstellen).
  // An entry that could not be read may be the folder's own: nothing is deleted then.
  if (!ordnerProblem || !loeschen || ordnerProblem->art == OrdnerProblem::Art::schluesselbundZu) co_return;
  const async::LivenessToken::Watch w = _leben.watch();
  // The lost or damaged id file gives way to a new one, written with the next identity; the
  // folder's id otherwise stays, and its entries go with the wipe.
  if (installation && _idProblem()) co_await installation->beginneNeu();
  if (!_lebt(w)) co_return;
  co_await _core->wipeEverything();
  if (!_lebt(w)) co_return;
  _nebenbei(_loescheWallet(), "Wallet-Eintrag beim Neubeginn loeschen");
  ordnerProblem.reset();
  fehler.reset();
  co_await boot();
}

QCoro::Task<> AppState::identitaetAnlegen() {
  const async::LivenessToken::Watch w = _leben.watch();
  QStringList woerter;
  bool stumm = false;
  std::optional<OrdnerProblem> problem;
  _halteBeimOeffnen();
  try {
    woerter = co_await _core->createIdentity();
  } catch (const SchluesselspeicherException&) {
    stumm = true;
  } catch (const FremdeDatenbankException&) {
    problem = _ordnerProblem(OrdnerProblem::Art::fremdeDatenbank, installation::datenbankIn(datenOrdner));
  } catch (...) {
    if (_lebt(w)) _oeffnenOhneErfolg();
    throw;
  }
  if (!_lebt(w)) co_return;
  if (stumm || problem) _oeffnenOhneErfolg();
  if (stumm) {
    _speicherStumm();
    co_return;
  }
  if (problem) {
    // Nothing was written; the person says whether the database goes.
    bereit = false;
    ordnerProblem = std::move(problem);
    notifyListeners();
    co_return;
  }
  frischePhrase = std::move(woerter);
  hatIdentitaet = true;
  abgemeldet = false;
  co_await _nachIdentitaet();
  if (!_lebt(w)) co_return;
  notifyListeners();
}

QCoro::Task<bool> AppState::identitaetWiederherstellen(QStringList woerter) {
  const async::LivenessToken::Watch w = _leben.watch();
  const QString ungueltig = QStringLiteral("phraseUngueltig");
  if (!Bip39::validate(woerter)) {
    fehler = ungueltig;
    notifyListeners();
    co_return false;
  }
  bool abgelehnt = false;
  bool stumm = false;
  // From a lost or damaged id file: a new id, written only with the entry of words that open
  // the folder's database; any failure leaves the folder as it was.
  const bool neueKennung = installation && _idProblem();
  _halteBeimOeffnen();
  try {
    if (neueKennung) co_await installation->beginneNeu();
    co_await _core->restoreIdentity(woerter);
  } catch (const SchluesselspeicherException&) {
    stumm = true;
  } catch (const FremdeWoerterException&) {
    // Valid words of another identity: nothing was stored, the screen says why.
    if (_lebt(w)) {
      if (neueKennung) installation->verwirfNeu();
      _oeffnenOhneErfolg();
    }
    throw;
  } catch (const MessengerException&) {
    abgelehnt = true;
  } catch (...) {
    if (_lebt(w)) {
      if (neueKennung) installation->verwirfNeu();
      _oeffnenOhneErfolg();
    }
    throw;
  }
  if (!_lebt(w)) co_return false;
  if (stumm || abgelehnt) {
    if (neueKennung) installation->verwirfNeu();
    _oeffnenOhneErfolg();
  }
  if (stumm) {
    _speicherStumm();
    co_return false;
  }
  if (abgelehnt) {
    fehler = ungueltig;
    notifyListeners();
    co_return false;
  }
  hatIdentitaet = true;
  abgemeldet = false;
  ordnerProblem.reset();
  bereit = true;
  if (fehler == ungueltig) fehler.reset();
  co_await _nachIdentitaet();
  if (!_lebt(w)) co_return false;
  notifyListeners();
  co_return true;
}

void AppState::phraseBestaetigt() {
  frischePhrase.reset();
  notifyListeners();
}

QCoro::Task<QStringList> AppState::phraseAusEinstellungen() { co_return co_await _core->getRecoveryPhrase(); }

// ---- Unlocking ----

QCoro::Task<bool> AppState::entsperreMitPasswort(QString text) {
  co_return co_await _entsperreMit(_passwortFaktor(text));
}

QCoro::Task<bool> AppState::entsperreMitGeraetePin() {
  co_return co_await _entsperreMit(_keystoreFaktor(UnlockFactorKind::deviceCredential));
}

QCoro::Task<bool> AppState::entsperreMitBiometrie() {
  co_return co_await _entsperreMit(_keystoreFaktor(UnlockFactorKind::biometric));
}

QCoro::Task<bool> AppState::entsperreMitStick(std::optional<QString> pin, StickWeg weg) {
  co_return co_await _entsperreMit(_stickFaktor(std::move(pin), weg));
}

QCoro::Task<bool> AppState::_entsperreMit(std::shared_ptr<ErneuerndesOeffnen> faktor) {
  const async::LivenessToken::Watch w = _leben.watch();
  entsperrtGerade = true;
  bool panik = false;
  std::exception_ptr fehlschlag;
  try {
    co_await vault->entsperreMit(faktor);
  } catch (const PanikAusgeloestException&) {
    panik = true;
  } catch (...) {
    fehlschlag = std::current_exception();
  }
  if (!_lebt(w)) {
    if (fehlschlag) std::rethrow_exception(fehlschlag);
    co_return false;
  }
  entsperrtGerade = false;
  if (panik) {
    std::exception_ptr wischFehler;
    try {
      co_await allesLoeschen();
    } catch (...) {
      wischFehler = std::current_exception();
    }
    if (!_lebt(w)) co_return false;
    entsperrtGerade = false;
    if (!wischFehler) {
      gesperrt = false;
      notifyListeners();
    }
    _planeHintergrundSperre();
    if (wischFehler) std::rethrow_exception(wischFehler);
    co_return false;
  }
  _planeHintergrundSperre();
  if (fehlschlag) std::rethrow_exception(fehlschlag);
  co_return co_await _nachDemOeffnen();
}

QCoro::Task<bool> AppState::_nachDemOeffnen() {
  const async::LivenessToken::Watch w = _leben.watch();
  bool offen = false;
  bool nochGesperrt = false;
  _halteBeimOeffnen();
  try {
    offen = co_await _core->initialize();
  } catch (const LockedException&) {
    nochGesperrt = true;
  } catch (...) {
    if (_lebt(w)) _oeffnenOhneErfolg();
    throw;
  }
  if (!_lebt(w)) co_return false;
  if (!offen) _oeffnenOhneErfolg();
  if (nochGesperrt) {
    gesperrt = true;
    notifyListeners();
    co_return false;
  }
  hatIdentitaet = offen;
  gesperrt = false;
  hintergrundSeit.reset();
  if (offen) {
    co_await _nachIdentitaet();
    if (!_lebt(w)) co_return false;
    if (offenerChat) {
      // Opened, not only reloaded: what arrived while locked is read now and said so.
      try {
        co_await unterhaltungOeffnen(*offenerChat);
      } catch (const MessengerException&) {
        // A chat that went away while locked simply stays closed.
      }
      if (!_lebt(w)) co_return false;
    }
    // View-once attachments whose consumption failed before the lock.
    co_await _holeEinmalNach();
    if (!_lebt(w)) co_return false;
  }
  notifyListeners();
  co_return offen;
}

// ---- Locking ----

QCoro::Task<> AppState::sperreWieder() {
  // Without a factor nothing could unlock again.
  if (faecher.empty()) co_return;
  const async::LivenessToken::Watch w = _leben.watch();
  hintergrundSeit.reset();
  _sperrWecker.aus();
  _wiederverbindung.aus();
  _hoereAuf();
  vault->_vergiss();
  wallet.reset();
  walletStand.reset();
  gesperrt = true;
  _leereKurzOrdner();
  if (!vordergrundAktiv) _nebenbei(_beendeHintergrundempfang(), "Hintergrundempfang beenden");
  co_await _core->lock();
  if (!_lebt(w)) co_return;
  _leereChatDaten();
  _vergissAngezeigtes();
  fernloeschung = Fernloeschung();
  notifyListeners();
}

void AppState::_leereChatDaten() {
  nachrichten.clear();
  verlaufUmfang.clear();
  reaktionen.clear();
  stimmen.clear();
  suchTreffer.clear();
  kontakte.clear();
  gruppen.clear();
  eigeneAdresse.clear();
  frischePhrase.reset();
}

void AppState::_vergissAngezeigtes() {
  sterne.clear();
  anhaenge.clear();
  vorschauen.clear();
  vorschauGroessen.clear();
  // Decrypted copies never outlive the unlocked state.
  _gibExterneFrei();
  fortschritt.clear();
  letzterFortschritt.reset();
  suchText.clear();
  suchTreffer.clear();
  verteiler.clear();
  tipptBis.clear();
  _tippWecker.aus();
  ungelesen = {};
  neueNachrichten.clear();
  offeneStatus.clear();
  _verfallWecker.aus();
  nachweis.reset();
}

QCoro::Task<bool> AppState::wartBisOffen() {
  if (!gesperrt) co_return hatIdentitaet;
  async::Completer<bool> ergebnis;
  const QMetaObject::Connection zuhoeren =
      QObject::connect(this, &AppState::geaendert, this, [this, ergebnis]() mutable {
        if (!hatIdentitaet) {
          ergebnis.complete(false);
        } else if (!gesperrt) {
          ergebnis.complete(true);
        }
      });
  std::function<void()> aufgeben = [ergebnis]() mutable { ergebnis.complete(false); };
  const async::TimerHandle grenze = _uhr.after(kEntsperrGrenze, std::move(aufgeben));
  const bool offen = co_await ergebnis;
  QObject::disconnect(zuhoeren);
  co_return offen;
}

// ---- Wiping and signing out ----

QCoro::Task<> AppState::allesLoeschen() {
  const async::LivenessToken::Watch w = _leben.watch();
  _wiederverbindung.aus();
  fehlversuche = 0;
  _nebenbei(_meldungen().nimmWarnungWeg(), "Warnung wegnehmen");
  _leereKurzOrdner();
  co_await _core->wipeEverything();
  if (!_lebt(w)) co_return;
  co_await _vergissIdentitaet();
}

QCoro::Task<> AppState::_nachAbmeldung() {
  _wiederverbindung.aus();
  // A remote wipe that was planned has nothing left to wipe here: its warning goes too.
  if (loeschungUm) _nebenbei(_meldungen().nimmWarnungWeg(), "Warnung wegnehmen");
  fehlversuche = 0;
  abmeldeGrund = _core->abmeldung();
  abgemeldet = true;
  co_await _vergissIdentitaet();
}

QString AppState::_walletMarke() const {
  return datenOrdner.isEmpty() ? QString() : datenOrdner + QStringLiteral("/wallet-loeschen");
}

bool AppState::_walletLoeschungOffen() const {
  const QString marke = _walletMarke();
  return !marke.isEmpty() && QFile::exists(marke);
}

QCoro::Task<> AppState::_loescheWallet() {
  if (!walletAblage) co_return;
  // The mark goes first onto the disk: a process that ends before the secret service
  // answered finishes the deletion at its next boot.
  const QString marke = _walletMarke();
  if (!marke.isEmpty()) {
    QFile datei(marke);
    if (datei.open(QIODevice::WriteOnly)) {
      datei.write("1");
      datei.flush();
      datei.close();
    }
  }
  co_await walletAblage->loesche();
  if (!marke.isEmpty()) QFile::remove(marke);
}

QCoro::Task<> AppState::_vergissIdentitaet() {
  const async::LivenessToken::Watch w = _leben.watch();
  _leereKurzOrdner();
  co_await vault->remove();
  if (!_lebt(w)) co_return;
  faecher.clear();
  // The wallet words must not outlive the identity: the deletion runs to its end in the
  // background (a slow secret service cannot hold up the wipe), and a boot that finds no
  // identity deletes a record that is still there.
  _nebenbei(_loescheWallet(), "Wallet-Eintrag loeschen");
  wallet.reset();
  walletStand.reset();
  hatIdentitaet = false;
  gesperrt = false;
  kontakte.clear();
  gruppen.clear();
  _leereChatDaten();
  fehler.reset();
  technisch.reset();
  technischerFehlschlag = nullptr;
  verbindung = ConnectionState::disconnected;
  _vergissAngezeigtes();
  _loeschWecker.aus();
  fernloeschung = Fernloeschung();
  loeschungUm.reset();
  loeschungOffen = false;
  verbindungZurueck = false;
  einmalNachholen.clear();
  offenerChat.reset();
  anhangLaeuft.reset();
  anhangName.reset();
  anhangChat.reset();
  meldungZahl = 0;
  hintergrundSeit.reset();
  tippChat.reset();
  tippGesendetUm.reset();
  _nebenbei(_meldungen().raeumeAuf(), "Meldungen wegnehmen");
  einstellungen = AppPreferences();
  if (const QString anzeige = _anzeigeDatei(); !anzeige.isEmpty()) QFile::remove(anzeige);
  co_await _wendeSchutzAn();
  if (!_lebt(w)) co_return;
  notifyListeners();
}

}  // namespace kelto
