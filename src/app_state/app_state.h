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
#include "core/nah/nahfunk.h"
#include "core/secret_store/installation.h"
#include "core/wallet/wallet.h"
#include "core/wallet/wallet_daten.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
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
// The input hint of the add-contact screen: a formatted sample followed by "…".
const QString& beispielAdresse();
}  // namespace app_state

namespace sprache {
// "Sprachnachricht-" + date and time digits + ".m4a", from a local time.
QString sprachDateiname(const QDateTime& zeit);
// Whether a file name is that of a voice message.
bool istSprachName(const QString& name);
}  // namespace sprache

// A finished voice recording.
struct Aufnahme {
  QString pfad;
};

// A file cleaned of its metadata (or why not): all none sends the picked file unchanged.
struct OhneMetadaten {
  std::optional<QString> datei;
  std::optional<QString> name;
  std::optional<QString> warnung;
};

// What adding a contact came to.
enum class Hinzugefuegt { ungueltig, angefragt, wartet, angenommen, schonKontakt };
// "Hinzugefuegt." and the value's name.
QString alsText(Hinzugefuegt art);

struct KontaktErgebnis {
  Hinzugefuegt art;
  std::optional<QString> id;
};

struct VerteilerErgebnis {
  int fehlgeschlagen = 0;
  int gesendet = 0;
};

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
  QString kurzOrdner;                                  // short-lived plaintext; app_state::standardOrdner()
  // The installation's data folder, where work that must outlive the process is marked (the
  // deletion of the wallet record); none: nothing is marked.
  QString datenOrdner;
  // The folder's entries in the secret storage; none: the folder cannot be given a new id.
  InstallationsAblage* installation = nullptr;
};

// Why the identity of the data folder cannot be reached, and what starting over deletes.
// `idBeschaedigt`, `idFehlt`: the id file is damaged or missing, and a search of the keyring
// found no entry that opens the database. `schluesselbundZu`: the same, but some entries could
// not be read (a locked keyring): starting over is not offered. `eintragFehlt`: the id file
// is there, but no entry (the keyring was emptied). `oeffnetNicht`: the stored key does not
// open the database, or the file is damaged. `fremdeDatenbank`: an identity was to be
// created over the database.
struct OrdnerProblem {
  enum class Art { idBeschaedigt, idFehlt, schluesselbundZu, eintragFehlt, oeffnetNicht, fremdeDatenbank };
  Art art;
  QString datei;          // the file concerned
  QStringList loeschbar;  // the files and folders that starting over deletes
  bool operator==(const OrdnerProblem&) const = default;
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
  // The person's answer to `ordnerProblem`: go on to restore from the recovery words (nothing
  // changes: the restore writes only once the words open the folder's database) or start over
  // (deletes what `loeschbar` lists and the folder's entries, then boots again).
  QCoro::Task<> beginneNeu(bool loeschen);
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

  // ---- Conversation operations ----
  std::vector<Message> verlaufVon(const QString& chatId) const;
  std::int64_t ungelesenIn(const QString& chatId) const;
  // The loaded message the given one answers, or none.
  std::optional<Message> bezugVon(const Message& nachricht) const;
  Geordnet<QString, QString> reaktionenZu(const QString& chatId, const QString& messageId) const;
  Geordnet<QString, std::vector<std::int64_t>> stimmenZu(const QString& chatId, const QString& messageId) const;
  // Newest pin first.
  std::vector<Message> angeheftete(const QString& chatId) const;
  bool tipptGerade(const QString& chatId) const;
  static bool bearbeitbar(const Message& nachricht);
  static bool widerrufbar(const Message& nachricht);
  bool istNotizen(const QString& chatId) const { return !eigeneAdresse.isEmpty() && chatId == eigeneAdresse; }
  // None: the chat's messages do not expire.
  std::optional<std::chrono::seconds> fristFuer(const QString& chatId) const;
  bool brauchtNeuereApp(const QString& adresse) const;
  bool geraetelisteWiderspruch(const QString& chatId) const;
  // Loads the chat's newest page of messages (`kSeite`) and marks the chat read.
  QCoro::Task<> unterhaltungOeffnen(QString chatId);
  // Opens the chat with as many pages loaded as hold the message; whether it is among them
  // (false: the message is gone, the newest page is loaded).
  QCoro::Task<bool> unterhaltungOeffnenBei(QString chatId, QString messageId);
  // Whether the chat may hold messages older than those loaded: a full set of pages is.
  bool hatAeltere(const QString& chatId) const;
  // Loads the page of messages before those loaded; nothing when all are.
  QCoro::Task<> ladeAeltere(QString chatId);
  // How many messages a page of a chat's history holds.
  static constexpr std::int64_t kSeite = 50;
  QCoro::Task<QString> notizenOeffnen();
  QCoro::Task<> senden(QString chatId, QString text, std::optional<QString> antwortAuf = std::nullopt,
                       bool geheim = false, std::optional<Zeit> um = std::nullopt);
  QCoro::Task<> sendeUmfrage(QString chatId, Umfrage umfrage);
  QCoro::Task<> bearbeite(QString chatId, QString messageId, QString text);
  QCoro::Task<> widerrufe(QString chatId, QString messageId);
  QCoro::Task<> loescheFuerMich(QString chatId, QString messageId);
  QCoro::Task<> reagiere(QString chatId, QString messageId, std::optional<QString> reaktion);
  QCoro::Task<> stimme(QString chatId, QString messageId, std::vector<std::int64_t> auswahl);
  QCoro::Task<> hefteAn(QString chatId, QString messageId, bool angeheftet);
  QCoro::Task<> setzeStern(QString chatId, QString messageId, bool stern);
  QCoro::Task<> ladeSterne();
  QCoro::Task<> suche(QString text);
  void eingabeGeaendert(const QString& chatId, const QString& text);
  QCoro::Task<> setzeChatFrist(QString chatId, std::optional<std::chrono::seconds> frist);
  QCoro::Task<> setzeOrdnung(QString chatId, std::optional<bool> angeheftet = std::nullopt,
                             std::optional<bool> archiviert = std::nullopt, std::optional<bool> stumm = std::nullopt);
  QCoro::Task<> setzeAnwesenheit(QString adresse, bool zeigt);
  QCoro::Task<SafetyNumber> pruefnummer(QString chatId);
  QCoro::Task<> sendeLoeschanfrage(QString chatId);
  QCoro::Task<> updateSpaeter();
  void setzeFehler(QString schluessel);
  void vergissFehler();

  // ---- Contacts, requests, groups and distribution lists ----
  std::vector<Contact> aktiveKontakte() const;
  std::vector<Contact> offeneAnfragen() const;
  std::vector<Contact> eigeneAnfragen() const;
  std::optional<Gruppe> gruppeZu(const QString& chatId) const;
  QCoro::Task<KontaktErgebnis> kontaktHinzufuegen(QString text);
  QCoro::Task<> anfrageAnnehmen(QString adresse);
  QCoro::Task<> anfrageAblehnen(QString adresse);
  QCoro::Task<> entferneKontakt(QString adresse);
  QCoro::Task<QString> legeGruppeAn(QString name, QStringList mitglieder);
  QCoro::Task<> benenneGruppe(QString gruppenId, QString name);
  QCoro::Task<> fuegeZuGruppeHinzu(QString gruppenId, QStringList adressen);
  QCoro::Task<> entferneAusGruppe(QString gruppenId, QString adresse);
  QCoro::Task<> verlasseGruppe(QString gruppenId);
  QCoro::Task<std::set<QString>> zugestelltAn(QString gruppenId, QString messageId);
  QCoro::Task<> legeVerteilerAn(QString name, QStringList adressen);
  QCoro::Task<> loescheVerteiler(QString id);
  QCoro::Task<VerteilerErgebnis> sendeAnVerteiler(QString id, QString text);
  bool wiederhergestelltUnbekannt() const { return _core->wiederhergestelltUnbekannt(); }
  void wiederhergestelltStimmt();
  // Keeps the technical detail of a failure for the screens; tells nobody.
  void _merkeTechnisch(const std::exception_ptr& fehlschlag);

  // ---- Attachments ----
  static constexpr std::int64_t kAnhangHoechstens = 5368709120;
  static constexpr std::int64_t kImSpeicherHoechstens = 20971520;
  static constexpr std::int64_t kVorschauenHoechstens = 67108864;
  using Vorschau = async::Completer<std::optional<QByteArray>>;
  QCoro::Task<> anhangSenden(QString chatId, QString pfad, bool einmal, std::int64_t groesse, QString name);
  // Sends the recording under a voice-message name and deletes it, also after a failure.
  QCoro::Task<> sendeSprachnachricht(QString chatId, Aufnahme aufnahme, bool einmal);
  QCoro::Task<> brichAnhangAb();
  std::optional<AnhangEintrag> anhangZu(const QString& chatId, const QString& messageId) const;
  QCoro::Task<> anhangHolen(QString chatId, QString messageId);
  QCoro::Task<std::optional<QByteArray>> anhangVorschau(QString chatId, AnhangEintrag eintrag);
  QCoro::Task<std::optional<QByteArray>> anhangBytes(QString chatId, QString messageId);
  QCoro::Task<std::optional<QString>> anhangAlsDatei(QString chatId, QString messageId);
  // Deletes a copy in our own private folder or one the core decrypted; nothing else.
  QCoro::Task<> gibAnhangFrei(QString pfad);
  void _gibFrei(const QString& pfad);
  // A decrypted copy handed to another program: true (opened), false (none took it; the
  // copy is deleted at once) or none (no copy could be made).
  QCoro::Task<std::optional<bool>> anhangOeffnen(AnhangEintrag eintrag);
  // Deletes the copies handed to other programs.
  void _gibExterneFrei();
  // Empties the folder of short-lived plaintext (cleaned copies, backup copies).
  void _leereKurzOrdner();
  QCoro::Task<> verbraucheEinmal(QString chatId, QString messageId, std::optional<QString> pfad);
  QCoro::Task<> _holeEinmalNach();
  static QString _anhangFehler(const std::exception_ptr& fehlschlag);
  QCoro::Task<OhneMetadaten> _ohneMetadaten(QString pfad);

  // ---- Own devices and the connection test ----
  bool hatGeraeteliste() const { return _core->hatGeraeteliste(); }
  // This device first, the others by ascending id; empty without a list.
  std::vector<GeraetAnzeige> eigeneGeraete() const { return _core->eigeneGeraete(); }
  ListenStand geraeteStand() const { return _core->geraeteStand(); }
  std::optional<int> geraeteZahl() const { return _core->geraeteZahl(); }
  std::optional<std::int64_t> relayVerschweigtListe() const { return _core->relayVerschweigtListe(); }
  std::optional<int> zuletztHinzugefuegt() const { return _core->zuletztHinzugefuegt(); }
  std::optional<QString> beitrittscode() const { return _core->beitrittscode(); }
  QCoro::Task<QString> starteHinzufuegen();
  void beendeHinzufuegen();
  // False, without a change, for a text that is no join code.
  QCoro::Task<bool> trittBei(QString code);
  void brichBeitrittAb();
  QCoro::Task<> meldeGeraetAb(int geraet);
  QCoro::Task<> meldeAlleAnderenAb();
  // Tells nobody: the core's device event leads to the signed-out handling.
  QCoro::Task<> meldeDiesesGeraetAb();
  QCoro::Task<> setzeZurueck();
  // One test at a time; each step lands in `testSchritte` as it is decided.
  QCoro::Task<> verbindungPruefen();
  // The state's clock (microseconds since the epoch) and the host's app launcher, for screens.
  std::int64_t jetztMikros() const { return _jetzt(); }
  QCoro::Task<bool> oeffneApp(QString paket);
  // Reads the radio's state into `funkzustand`; nothing without a radio.
  QCoro::Task<> pruefeFunk();

  // ---- Wallet and payments ----
  // Opens the stored wallet when none is open; a missing or unreadable record leaves it
  // closed, other failures land in `walletFehler`.
  QCoro::Task<> ladeWallet();
  // The 12 new words.
  QCoro::Task<QStringList> legeWalletAn(wallet::BitcoinNetz netz, QString esplora);
  // None on success, else "walletWoerterFalsch" or "walletIdentitaetsWoerter".
  QCoro::Task<std::optional<QString>> spieleWalletEin(QString text, wallet::BitcoinNetz netz, QString esplora);
  // Refuses (StateError) while the store holds the record of another wallet: a record the
  // user has not deleted is never overwritten; and while another creation or import runs
  // (`walletEntsteht`), so the words shown are those of the wallet stored.
  QCoro::Task<> _setzeWallet(wallet::WalletDaten daten);
  QCoro::Task<> aktualisiereWallet();
  // The transaction id. A broadcast of unknown outcome is no failure: `walletUnklar` holds
  // its id (it may have been sent), no receipt goes out, and the wallet is refreshed.
  QCoro::Task<QString> sendeAusWallet(wallet::GebauteZahlung zahlung, std::optional<QString> anfrageId,
                                      std::optional<QString> chatId, QString ziel);
  QCoro::Task<> loescheWallet();
  // "test", "signet" or "regtest"; none for mainnet or without a wallet.
  std::optional<QString> walletTestnetz() const;
  bool walletKannZahlen(const Zahlungsanfrage& anfrage) const;
  bool zahlungMoeglich(const QString& chatId, const Message& nachricht) const;
  QCoro::Task<> sendeZahlungsanfrage(QString chatId, Zahlungsanfrage anfrage);

  // ---- Backups ----
  // A chosen backup file larger than this is refused unread: far above what the attachment
  // files (at most 100 MiB) and any history make.
  static constexpr std::int64_t kSicherungHoechstens = std::int64_t(1) << 30;
  // "kelto-sicherung-YYYY-MM-DD.kelto".
  static QString sicherungsName(const QDate& tag);
  // Where the backup was saved (a name, or the full path of the copy), or none.
  QCoro::Task<std::optional<QString>> sichere(bool mitDateien);
  // The number of added messages; none when no file was chosen, the identity did not open
  // in time, or the file is no backup of this identity ("sicherungPasstNicht").
  QCoro::Task<std::optional<std::int64_t>> spieleSicherungEin();
  QCoro::Task<std::optional<std::int64_t>> _spieleEin(QByteArray daten);
  // Where a backup goes without a native save: these folders in turn (downloads,
  // documents, home, app data when empty).
  std::vector<std::function<std::optional<QString>()>> ablageOrte;

  // ---- Remote wipe ----
  QCoro::Task<> setzeFernCodewort(std::optional<QString> codewort);
  QCoro::Task<> setzeFernloeschung(Fernloeschung neu);
  QCoro::Task<> brichFernloeschungAb();
  // Plans the wipe timer from `fernloeschung`.
  void _planeFernloeschung();

  // Ends the state: timers and subscriptions go, the core's dispose starts, nothing is
  // told any more.
  void dispose();
  void notifyListeners();
  // A failure's text form (class and message), for the log; the screens show the text for
  // its kind instead.
  static QString fehlerText(const std::exception_ptr& fehlschlag);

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
  // How many of a chat's newest messages are loaded into `nachrichten`, for the chats that
  // scrolled back past the first page; others hold one page.
  std::map<QString, std::int64_t> verlaufUmfang;
  std::optional<QStringList> frischePhrase;
  std::optional<QString> fehler;
  // The failure whose text form `fehler` holds, while it still holds it; null for an error
  // key. The screens show the text for its kind, never the class name in the text form.
  std::exception_ptr fehlerFehlschlag() const;
  bool gesperrt = false;
  bool schluesselspeicherFehlt = false;
  // Set instead of onboarding: the folder's identity is out of reach until the person decides.
  std::optional<OrdnerProblem> ordnerProblem;
  // A boot failure that none of the flags above describes; the screens show the text for
  // its kind with a retry.
  std::exception_ptr bootFehler;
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
  // Shared with the wallet's requests under way: a refresh, fee query, check or broadcast
  // keeps the wallet it runs on, also when a lock or deletion closes it meanwhile.
  std::shared_ptr<wallet::Wallet> wallet;
  std::optional<wallet::WalletStand> walletStand;
  // Why the wallet could not be opened or refreshed (a `wallet::TorGesperrt` while Tor is on);
  // the screens show the text for its kind.
  std::exception_ptr walletFehler;
  bool walletLaedt = false;
  bool walletEntsteht = false;
  // Id of the last payment whose broadcast ended without a clear answer.
  std::optional<QString> walletUnklar;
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
  // Preview key -> its shared result, least recently used first.
  std::list<std::pair<QString, Vorschau>> vorschauen;
  // Asked with a warning key whether to send a file whose metadata stays; none: refused.
  std::function<QCoro::Task<bool>(QString)> metadatenFrage;
  QString kurzOrdner;
  QString datenOrdner;
  InstallationsAblage* installation = nullptr;
  QStringList externeDateien;
  std::optional<QString> anhangNachricht;
  bool anhangAbgebrochen = false;
  std::optional<QString> anhangLaeuft;
  std::optional<QString> anhangName;
  std::optional<QString> anhangChat;
  bool testLaeuft = false;
  std::vector<Schritt> testSchritte;
  // The nearby radio: none on the desktop.
  Nahfunk* nahfunk = nullptr;
  std::optional<Funkzustand> funkzustand;
  std::optional<QString> technisch;
  // The failure behind `technisch`, so that the screens can tell its kind.
  std::exception_ptr technischerFehlschlag;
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
  // `fehler` as the text form of a failure, and the failure behind it.
  void _setzeFehlschlag(const std::exception_ptr& fehlschlag);
  std::pair<QString, std::exception_ptr> _fehlerAus;
  QCoro::Task<> _nachIdentitaet();
  QCoro::Task<bool> _entsperreMit(std::shared_ptr<ErneuerndesOeffnen> faktor);
  QCoro::Task<bool> _nachDemOeffnen();
  QCoro::Task<> _vergissIdentitaet();
  QCoro::Task<> _nachAbmeldung();
  void _vergissAngezeigtes();
  void _leereChatDaten();
  // Deletes the wallet record with the identity, marked in the data folder until done.
  void _speicherStumm();
  OrdnerProblem _ordnerProblem(OrdnerProblem::Art art, QString datei) const;
  // Whether the folder's problem lies with its id file: restored words go under a new id.
  bool _idProblem() const;
  QCoro::Task<> _loescheWallet();
  QString _walletMarke() const;
  bool _walletLoeschungOffen() const;
  // The wallet's Tor switch: true while Tor is on, and for good once this state is gone.
  std::function<bool()> _walletGesperrt();
  Benachrichtigungen& _meldungen();

  // Factors.
  std::shared_ptr<ErneuerndesOeffnen> _passwortFaktor(const QString& text) const;
  std::shared_ptr<KeystoreFactor> _keystoreFaktor(UnlockFactorKind art);
  std::shared_ptr<ErneuerndesOeffnen> _stickFaktor(std::optional<QString> pin, StickWeg weg);
  QCoro::Task<bool> _bestaetigeMit(std::shared_ptr<ErneuerndesOeffnen> faktor);
  QCoro::Task<> _fuegeHinzu(std::shared_ptr<ErneuerndesOeffnen> faktor);

  // Event intake.
  void _hoereZu();
  void _hoereAuf();
  // `gehalten`: while an opening is under way the event waits for its end (see _halteBeimOeffnen).
  template <typename... A>
  void _abonniere(void (MessengerCore::*signal)(A...), void (AppState::*handler)(std::decay_t<A>...),
                  bool gehalten = true);
  // An opening of the core announces what was stored and never announced before its end. From
  // just before it the state listens and holds the core's events, until the core said that
  // the opening's announcements are out and the state has loaded what the opened core holds;
  // then they are handled in order, the messages among them as ones the loaded state shows
  // and counts already. Nothing of this waits on its own: it ends with the subscription.
  void _halteBeimOeffnen();
  // The opening left the core closed: what it subscribed ends.
  void _oeffnenOhneErfolg();
  void _zustandGeladen();
  void _beiOeffnungGemeldet();
  void _gibGehalteneFrei();
  // `geladen`: the messages among them are in the state loaded since.
  void _behandleGehaltene(bool geladen);
  void _beiVerbindung(ConnectionState zustand);
  void _beiNachricht(Message nachricht);
  void _zeigeMeldung();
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
  std::int64_t _umfang(const QString& chatId) const;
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
  // The language and theme, kept beside the database where a locked start can read them,
  // so that the lock screen speaks and looks as chosen.
  QString _anzeigeDatei() const;
  void _merkeAnzeige() const;
  void _ladeAnzeige();
  QCoro::Task<> _ladeEinstellungen();
  QCoro::Task<> _wendeSchutzAn();
  QCoro::Task<> _merkeEinstellung(AppPreferences::Aenderung aenderung);
  QCoro::Task<bool> _kanalFlag(QString kanal, QString methode, QVariant argument);

  // Attachments.
  QCoro::Task<> _ladeVorschau(QString schluessel, QString chatId, QString messageId, Vorschau ergebnis);
  void _kuerzeVorschau(const QString& behalten);

  // Conversation operations.
  QCoro::Task<> _versuche(std::function<QCoro::Task<>()> operation);
  void _haengeEigeneAn(const QString& chatId, Message nachricht);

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
  // The hold of an opening's events: on, whether it subscribed, the two conditions of its
  // end, the events in arrival order, and set while those are handled.
  bool _haelt = false;
  bool _haltAbonniert = false;
  bool _oeffnungDurch = false;
  bool _geladen = false;
  std::vector<std::function<void()>> _gehalten;
  bool _gibtFrei = false;
  bool _meldungFaellig = false;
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
