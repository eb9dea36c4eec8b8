#pragma once

#include "app_state/empfangs_takt.h"
#include "app_state/wecker.h"
#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/liveness.h"
#include "base/channels.h"
#include "core/fido/ctap2.h"
#include "core/fido/stick_zugang.h"
#include "core/lock/geraete_fach.h"
#include "core/lock/key_vault/key_vault.h"
#include "core/lock/vault_store/vault_secret_store.h"
#include "core/messenger_core/messenger_core.h"
#include "core/models/app_preferences.h"
#include "core/models/fernloeschung.h"
#include "core/wallet/wallet.h"
#include "core/wallet/wallet_daten.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace kelto {

class Benachrichtigungen;

namespace app_state {
// The address in upper case, in groups of four joined by "-".
QString adresseFormatiert(const QString& adresse);
}  // namespace app_state

class EmpfangsDienst;
class PushAnbindung;

// What the application state reaches besides the core and the vault; absent parts are the
// platform's own.
struct AppDienste {
  async::Clock* uhr = nullptr;                         // systemClock()
  Benachrichtigungen* meldungen = nullptr;             // Benachrichtigungen::instanz()
  std::shared_ptr<wallet::WalletAblage> walletAblage;  // none: no wallet record to delete
  ChannelRegistry* kanaele = nullptr;                  // ChannelRegistry::instance()
  std::optional<std::uint32_t> zufallsKeim;            // seeds the reconnect jitter
};

// The one gateway of the screens to the core, the vault and the platform services. It keeps
// everything the screens show in its fields, runs the program's timers and tells its
// listeners through `geaendert()` after every change (directly, so a view rebuilds inside the
// notification). Expected refusals land as short keys in `fehler`; other failures reach the
// caller. Everything runs on the one event loop; the guards are pending tasks, flags and at
// most one timer per purpose.
class AppState : public QObject {
  Q_OBJECT

 public:
  using FachFabrik = std::function<std::shared_ptr<GeraeteFach>(UnlockFactorKind)>;
  using StickZugang = std::function<QCoro::Task<std::unique_ptr<CtapTransport>>(StickWeg)>;

  using Dienste = AppDienste;

  static constexpr auto kEntsperrGrenze = std::chrono::seconds(600);
  static constexpr auto kGnadeImDialog = std::chrono::seconds(120);
  static constexpr auto kGnadeNachDialog = std::chrono::seconds(3);
  static constexpr auto kWiederverbindungDeckel = std::chrono::seconds(30);
  static constexpr auto kTippDauer = std::chrono::seconds(8);
  static constexpr auto kFortschrittTakt = std::chrono::milliseconds(100);
  static constexpr auto kWalletLoeschGrenze = std::chrono::milliseconds(300);
  static constexpr auto kAnstossHalten = std::chrono::seconds(20);
  static constexpr std::size_t kNeueHoechstens = 200;
  static constexpr std::size_t kOffeneStatusHoechstens = 64;
  static constexpr auto kEigeneFassung = "2.1.0";

  // Sets every field to its initial value and does nothing else: no boot, no subscription,
  // no file, no channel.
  AppState(std::unique_ptr<MessengerCore> core, FachFabrik fachFabrik, StickZugang stickZugang,
           std::shared_ptr<VaultSecretStore> vault, AppDienste dienste = AppDienste());
  ~AppState() override;

  // ---- Boot, unlock, lock and identity lifecycle ----
  // Shares the running boot when one runs.
  QCoro::Task<> boot();
  QCoro::Task<> identitaetAnlegen();
  QCoro::Task<bool> identitaetWiederherstellen(QStringList woerter);
  void phraseBestaetigt();
  QCoro::Task<QStringList> phraseAusEinstellungen();
  QCoro::Task<bool> entsperreMitPasswort(QString text);
  QCoro::Task<bool> entsperreMitGeraetePin();
  QCoro::Task<bool> entsperreMitBiometrie();
  QCoro::Task<bool> entsperreMitStick(std::optional<QString> pin, StickWeg weg);
  QCoro::Task<> sperreWieder();
  QCoro::Task<bool> wartBisOffen();
  QCoro::Task<> allesLoeschen();

  // ---- Unlock factors, fresh proof and lock delay ----
  std::vector<KeySlot> sichtbareFaktoren() const;
  bool brauchtFrischeAnmeldung() const { return !sichtbareFaktoren().empty(); }
  bool hatFaktor(UnlockFactorKind art) const;
  bool kannNachweisen(UnlockFactorKind art) const;
  bool sperreBietetPasswort() const;
  QCoro::Task<bool> bestaetigeMitPasswort(QString text);
  QCoro::Task<bool> bestaetigeMitGeraetePin();
  QCoro::Task<bool> bestaetigeMitBiometrie();
  QCoro::Task<bool> bestaetigeMitStick(std::optional<QString> pin, StickWeg weg);
  QCoro::Task<> fuegePasswortHinzu(QString text);
  QCoro::Task<> fuegeGeraetePinHinzu();
  QCoro::Task<> fuegeBiometrieHinzu();
  QCoro::Task<> fuegeStickHinzu(std::optional<QString> pin, StickWeg weg);
  QCoro::Task<> entferneFaktor(QString id);
  std::shared_ptr<GeraeteFach> ablageFuer(UnlockFactorKind art);
  // Whether the native key store of that kind can be used.
  QCoro::Task<GeraeteStand> fachStand(UnlockFactorKind art);
  QCoro::Task<> setzeSperrfrist(std::int64_t sekunden);
  std::int64_t sperrfristAlsZahl() const { return nieSperren ? -1 : sperrfrist.count(); }
  // The panic password (what the factor removal needs of it).
  bool hatPanikPasswort() const;
  QCoro::Task<> setzePanikPasswort(QString text);
  QCoro::Task<> entfernePanikPasswort();

  // ---- Core events ----
  bool erwaehntMich(const Message& nachricht) const;
  // "@", the first four and the last four characters of the formatted address.
  static QString erwaehnungVon(const QString& adresse);

  // ---- Timers and lifecycle ----
  void vordergrund(bool aktiv);
  // Runs a system dialog; the automatic lock waits while it runs.
  template <typename T>
  QCoro::Task<T> imSystemDialog(std::function<QCoro::Task<T>()> aktion);
  QCoro::Task<> raeumeAbgelaufeneWeg();
  bool abgewiesen() const { return _core->abgewiesen(); }

  // ---- Receive mode and push ----
  QCoro::Task<> setzeEmpfangsTakt(EmpfangsTakt takt);
  bool empfangMoeglich() const;
  bool empfangEndetMitFrist() const;
  QCoro::Task<> nimmPushEndpunkt(QString endpunkt);
  QCoro::Task<> beiAnstoss();

  // ---- Settings, screen-capture block and version ----
  QCoro::Task<> setzeEinstellungen(AppPreferences neu);
  QCoro::Task<> geheimnisSichtbar(bool sichtbar);
  std::optional<QString> updateHinweis() const;
  QCoro::Task<> pruefeSprache();

  // Ends the state: timers and subscriptions go, the core's dispose starts, nothing is
  // told any more.
  void dispose();
  void notifyListeners();

  MessengerCore& core() { return *_core; }
  std::uint64_t aboGeneration() const { return _aboGeneration; }

  // ---- Fields the screens read (initial values as constructed) ----
  // Wiring.
  FachFabrik fachFabrik;
  std::map<UnlockFactorKind, std::shared_ptr<GeraeteFach>> ablagen;
  std::shared_ptr<VaultSecretStore> vault;
  StickZugang stickZugang;

  // Identity and lock.
  bool abgemeldet = false;
  std::optional<AbmeldeGrund> abmeldeGrund;
  bool bereit = false;
  bool hatIdentitaet = false;
  QString eigeneAdresse;
  ConnectionState verbindung = ConnectionState::disconnected;
  std::vector<Contact> kontakte;
  std::map<QString, std::vector<Message>> nachrichten;
  std::optional<QStringList> frischePhrase;
  std::optional<QString> fehler;
  bool gesperrt = false;
  bool schluesselspeicherFehlt = false;
  // The text form of a boot failure that none of the flags above describes; the screens
  // show it with a retry.
  std::optional<QString> bootFehler;
  std::vector<KeySlot> faecher;
  std::optional<FrischerNachweis> nachweis;
  int fehlversuche = 0;
  bool vordergrundAktiv = true;
  int meldungZahl = 0;
  bool bootLaeuft() const { return _laufenderBoot.has_value(); }
  bool hatAbos() const { return _abosAktiv; }

  // Notification texts, receive mode and push.
  QString meldungTitel = QStringLiteral("Neue Nachricht");
  std::function<QString(int)> meldungViele = [](int n) {
    return QString::number(n) + QStringLiteral(" neue Nachrichten");
  };
  bool verbundenBleiben = false;
  EmpfangsDienst* empfangsDienst = nullptr;
  EmpfangsTakt empfangsTakt = EmpfangsTakt::aus;
  QString hintergrundTitel = QStringLiteral("Kelto");
  QString hintergrundText = QStringLiteral("Empfangsbereit");
  PushAnbindung* push = nullptr;
  std::optional<QString> pushEndpunkt;

  // Automatic lock, progress and unread state (times in microseconds on the clock).
  std::optional<std::int64_t> hintergrundSeit;
  std::chrono::seconds sperrfrist{0};
  bool entsperrtGerade = false;
  bool nieSperren = false;
  int offeneDialoge = 0;
  std::optional<std::int64_t> dialogEnde;
  std::optional<std::int64_t> letzterFortschritt;
  std::map<QString, std::int64_t> ungelesen;
  std::optional<QString> offenerChat;

  // Remote wipe and version.
  Fernloeschung fernloeschung;
  bool hatFernCodewort = false;
  std::optional<std::int64_t> loeschungUm;
  bool loeschungOffen = false;
  bool verbindungZurueck = false;
  QString warnText = QStringLiteral("Kelto needs your attention.");
  std::optional<QString> neuesteFassung;

  // Chat data and wallet.
  std::vector<Verteiler> verteiler;
  std::set<QString> neueNachrichten;
  // Status updates of messages not loaded yet, oldest first.
  std::deque<std::pair<QString, MessageStatus>> offeneStatus;
  std::vector<Gruppe> gruppen;
  std::map<QString, Reaktionen> reaktionen;
  std::map<QString, Stimmen> stimmen;
  std::shared_ptr<wallet::WalletAblage> walletAblage;
  std::unique_ptr<wallet::Wallet> wallet;
  std::optional<wallet::WalletStand> walletStand;
  std::optional<QString> walletFehler;
  bool walletLaedt = false;
  std::vector<Message> sterne;
  std::map<QString, std::int64_t> tipptBis;
  std::optional<std::int64_t> tippGesendetUm;
  std::optional<QString> tippChat;
  bool spracheVerfuegbar = false;
  std::set<std::pair<QString, QString>> einmalNachholen;
  std::vector<Message> suchTreffer;
  QString suchText;

  // Attachments, tests and settings.
  std::map<QString, Anhaenge> anhaenge;
  std::map<QString, AnhangFortschritt> fortschritt;
  std::map<QString, std::int64_t> vorschauGroessen;
  QStringList externeDateien;
  std::optional<QString> anhangNachricht;
  bool anhangAbgebrochen = false;
  std::optional<QString> anhangLaeuft;
  std::optional<QString> anhangName;
  std::optional<QString> anhangChat;
  bool testLaeuft = false;
  std::optional<QString> technisch;
  AppPreferences einstellungen;
  bool screenshotSperre = false;
  int geheimnisZahl = 0;
  bool entsorgt = false;

 Q_SIGNALS:
  void geaendert();

 private:
  friend class AppStateTestZugang;

  // Boot and opening.
  QCoro::Task<> _boot(async::Completer<> fertig);
  void _ladeFaktoren();
  QCoro::Task<> _nachIdentitaet();
  QCoro::Task<bool> _entsperreMit(std::shared_ptr<ErneuerndesOeffnen> faktor);
  QCoro::Task<bool> _nachDemOeffnen();
  QCoro::Task<> _vergissIdentitaet();
  QCoro::Task<> _nachAbmeldung();
  void _vergissAngezeigtes();
  void _leereChatDaten();
  QCoro::Task<> _loescheWallet();
  Benachrichtigungen& _meldungen();
  static QString fehlerText(const std::exception_ptr& fehlschlag);

  // Factors.
  std::shared_ptr<ErneuerndesOeffnen> _passwortFaktor(const QString& text) const;
  std::shared_ptr<KeystoreFactor> _keystoreFaktor(UnlockFactorKind art);
  std::shared_ptr<ErneuerndesOeffnen> _stickFaktor(std::optional<QString> pin, StickWeg weg);
  QCoro::Task<bool> _bestaetigeMit(std::shared_ptr<ErneuerndesOeffnen> faktor);
  QCoro::Task<> _fuegeHinzu(std::shared_ptr<ErneuerndesOeffnen> faktor);

  // Event intake.
  void _hoereZu();
  void _hoereAuf();
  template <typename... A>
  void _abonniere(void (MessengerCore::*signal)(A...), void (AppState::*handler)(std::decay_t<A>...));
  void _beiVerbindung(ConnectionState zustand);
  void _beiNachricht(Message nachricht);
  void _beiKontakten();
  void _beiVerlauf(QString chatId);
  void _beiTippen(TippMeldung meldung);
  void _beiGruppen(QString gruppenId);
  void _beiFernloeschung(Fernloeschung f);
  void _nimmNeuesteFassung(QString fassung);
  void _beiGeraeten(ListenStand stand);
  void _uebernehmeStatus(MessageStatusUpdate update);
  void _beiAnhang(AnhangEintrag eintrag);
  void _beiFortschritt(AnhangFortschritt p);
  void _planeTippen();
  QCoro::Task<> _ladeKontakteNeu();
  QCoro::Task<> _ladeGruppenNeu();
  // `auchUngeladen`: load the chat even when nothing of it is loaded yet.
  QCoro::Task<> _ladeNeu(QString chatId, bool auchUngeladen = false);
  QCoro::Task<> _ladeVorschauen();
  QCoro::Task<> _ladeUngelesen();
  QCoro::Task<> _ladeVerteiler();
  QCoro::Task<> _ladeFernloeschung();
  bool _istAngeheftet(const QString& chatId) const;
  bool _istStumm(const QString& chatId) const;

  // Timers.
  std::int64_t _jetzt() const { return _uhr.nowMicros(); }
  void _planeHintergrundSperre();
  bool _sollWiederSperren() const;
  bool _sperrtGleich() const;
  void _planeWiederverbindung();
  QCoro::Task<> _versucheVerbindung();
  QCoro::Task<> _planeVerfall();
  void _dialogBeginnt() { ++offeneDialoge; }
  void _dialogEndet();

  // Receive mode.
  QCoro::Task<> _starteHintergrundempfang();
  QCoro::Task<> _beendeHintergrundempfang();
  void _empfangsTick();
  QCoro::Task<> _holeKurz();
  QCoro::Task<> _startePush();
  QCoro::Task<> _beendePush();

  // Settings.
  QCoro::Task<> _ladeEinstellungen();
  QCoro::Task<> _wendeSchutzAn();
  QCoro::Task<> _merkeEinstellung(AppPreferences::Aenderung aenderung);
  QCoro::Task<bool> _kanalFlag(QString kanal, QString methode, QVariant argument);

  // Starts a task nobody awaits; failures go to the program's report of unawaited failures.
  void _nebenbei(QCoro::Task<> task, const char* was);
  bool _lebt(const async::LivenessToken::Watch& w) const { return w.alive() && !entsorgt; }

  std::unique_ptr<MessengerCore> _core;
  async::Clock& _uhr;
  Benachrichtigungen* _meldungenGegeben;
  ChannelRegistry& _kanaele;
  std::mt19937 _zufall;
  std::optional<async::Completer<>> _laufenderBoot;
  std::uint64_t _aboGeneration = 0;
  bool _abosAktiv = false;
  std::vector<QMetaObject::Connection> _abos;
  std::shared_ptr<bool> _verbindungsTask;

  Wecker _wiederverbindung;
  Wecker _sperrWecker;
  Wecker _verfallWecker;
  Wecker _empfangsWecker;
  Wecker _loeschWecker;
  Wecker _tippWecker;

  async::LivenessToken _leben;
};

template <typename T>
QCoro::Task<T> AppState::imSystemDialog(std::function<QCoro::Task<T>()> aktion) {
  const async::LivenessToken::Watch w = _leben.watch();
  _dialogBeginnt();
  std::exception_ptr fehlschlag;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> ergebnis;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await aktion();
      ergebnis.emplace(0);
    } else {
      ergebnis.emplace(co_await aktion());
    }
  } catch (...) {
    fehlschlag = std::current_exception();
  }
  if (w.alive()) _dialogEndet();
  if (fehlschlag) std::rethrow_exception(fehlschlag);
  if constexpr (!std::is_void_v<T>) co_return std::move(*ergebnis);
}

}  // namespace kelto
