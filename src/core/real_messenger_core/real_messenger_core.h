#pragma once

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/serial_executor.h"
#include "base/async/stream.h"
#include "base/secret.h"
#include "core/crypto/key_derivation.h"
#include "core/models/app_preferences.h"
#include "core/models/enums.h"
#include "core/models/events.h"
#include "core/models/fernloeschung.h"
#include "core/models/message.h"
#include "core/models/safety_number.h"
#include "core/net/relay_client/relay_client.h"
#include "core/real_messenger_core/kern_schritte.h"
#include "core/secret_store/secret_store.h"
#include "core/store/chat_repository/chat_repository.h"
#include "core/store/encrypted_database.h"
#include "core/store/signal_store.h"
#include "core/store/signal_store_repository.h"
#include "core/wire/geraeteliste.h"
#include "signal/curve.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace kelto {

// The nearby component and the attachment code each have a failure class of the same name, so
// their headers stay out of this one.
class KernVersandSchritte;
class LagerClient;
class Nahbereich;
class TestUmgebung;
class Umfrage;
struct RuheUmstellung;

// Set when another device removed this one from the own device list.
struct Abmeldung {
  QString unterzeichner;
  std::int64_t zeit = 0;
};

// The one object below the user interface. While open it owns the encrypted database, the
// Signal store, the chat repository and the relay connection; it publishes what happens on
// thirteen broadcast streams. Built once per process before anything is unlocked, opened after
// every unlock, locked with the application, wiped on request and disposed at shutdown.
// Everything runs on the one event loop; order comes only from the serial chains below and
// from awaiting steps in sequence. Every "now" and every timer comes from
// async::systemClock().
class RealMessengerCore {
 public:
  static constexpr char kNichtInitialisiert[] = "call initialize() first";

  // Fails with StateError while another core of this process is alive. `schritte`: the
  // connection, nearby, outbox, receive and joining steps; without them the core's own sending
  // and receiving steps (KernVersandSchritte).
  RealMessengerCore(QString dbPfad, std::optional<QUrl> lagerUri, QUrl relayUri, QUrl torRelayUri,
                    std::shared_ptr<SecretStore> tresor, std::shared_ptr<KernSchritte> schritte = nullptr);
  ~RealMessengerCore();
  RealMessengerCore(const RealMessengerCore&) = delete;
  RealMessengerCore& operator=(const RealMessengerCore&) = delete;

  // Tests of several installations in one process: each core keeps its own files and login.
  static void _erlaubeMehrereKerne(bool an);

  // The storage server beside a relay: host "relay.X" becomes "dateien.X"; any other host is
  // kept. Scheme, port and path stay.
  static QUrl lagerAdresse(const QUrl& relayUri);
  // The plaintext folder for a database path: its folder + "/anhaenge/.klar".
  static QString klarOrdnerFuer(const QString& dbPfad);

  // Opening, locking and wiping.
  // True when open afterwards; false when the vault holds no identity yet. Openings never
  // overlap: a second call waits for the first and then finds the core open.
  QCoro::Task<bool> initialize();
  QCoro::Task<> lock();
  QCoro::Task<> dispose();
  QCoro::Task<> wipeEverything();

  // Identity.
  QCoro::Task<QStringList> createIdentity();
  // The own address.
  QCoro::Task<QString> restoreIdentity(QStringList words);
  QCoro::Task<QStringList> getRecoveryPhrase();
  QCoro::Task<SafetyNumber> getSafetyNumber(QString address);
  // 30 digits for one identity: the raw 32-byte public key and its address.
  static QString _fingerabdruck(QByteArrayView publicKey, const QString& address);
  bool wiederhergestelltUnbekannt();
  void vergissWiederhergestelltUnbekannt();

  // Relay connection. connect() completes when the attempt has ended and fails only on a
  // closed core; the outcome is the connection state. A newer connect, a disconnect, a lock or
  // a wipe overtakes a running attempt, which then disposes its own client and changes nothing.
  QCoro::Task<> connect();
  QCoro::Task<> disconnect();
  // Hands the push endpoint (none: clear) to the current line; never fails.
  void setPushEndpoint(std::optional<QString> endpoint);
  // A new read-only view of the core for the connection test.
  std::unique_ptr<TestUmgebung> testUmgebung();
  bool relayKenntGeraete() const { return _relayKenntGeraete; }
  // The current relay client, or null.
  const std::shared_ptr<RelayClient>& relay() const { return _relay; }

  // Own device list (the device management of the core).
  // True when a verified own list is stored; false on a locked core.
  bool hatGeraeteliste();
  // Rows of the own-devices screen: this device first, the others by ascending id.
  std::vector<GeraetAnzeige> eigeneGeraete();
  // True when two different lists of one epoch were seen for the address.
  bool geraetelisteWiderspruch(const QString& address);
  // Joining: a member opens a window with a code shown for 600 s; the new device types it.
  // StateError unless this device is on its own list.
  QCoro::Task<QString> starteHinzufuegen();
  std::optional<QString> beitrittscode() const;
  void beendeHinzufuegen();
  // FormatException for a text that is no code; RelayException without an own list on the relay.
  QCoro::Task<> trittBei(QString code);
  void brichBeitrittAb();
  // Removal and reset: each publishes the next own list.
  QCoro::Task<> meldeGeraetAb(int geraet);
  QCoro::Task<> meldeDiesesGeraetAb();
  QCoro::Task<> meldeAlleAnderenAb();
  QCoro::Task<> setzeZurueck();

  // Preferences.
  QCoro::Task<AppPreferences> getPreferences();
  QCoro::Task<> setPreferences(AppPreferences preferences);

  // Local queries and marks: thin layers over the chat repository that add the rule for a locked
  // core, the check that the chat exists and the events. Only markRead talks to peers (its read
  // receipt). Repository failures reach the caller unchanged, events follow only success.
  // The chat operations fail with UnknownContactException unless the chat id names a known group
  // or contact (the notes chat is the contact of the own address).
  // The newest `limit` messages, oldest first.
  QCoro::Task<std::vector<Message>> getMessages(QString chatId, std::int64_t limit = 50);
  // Message id to (member to reaction).
  QCoro::Task<Geordnet<QString, Geordnet<QString, QString>>> getReaktionen(QString chatId);
  // Poll id to (member to chosen option indexes).
  QCoro::Task<Geordnet<QString, Geordnet<QString, std::vector<std::int64_t>>>> getStimmen(QString chatId);
  QCoro::Task<Geordnet<QString, AnhangEintrag>> getAnhaenge(QString chatId);
  // Newest first.
  QCoro::Task<std::vector<Contact>> getContacts();
  // Oldest first.
  QCoro::Task<std::vector<Gruppe>> getGruppen();
  QCoro::Task<std::vector<Verteiler>> getVerteiler();
  // Replaces the whole set; no event.
  QCoro::Task<> speichereVerteiler(std::vector<Verteiler> listen);
  QCoro::Task<std::map<QString, std::int64_t>> ungelesenJeChat();
  // At most 100 messages, newest first.
  QCoro::Task<std::vector<Message>> suche(QString anfrage);
  // At most 200 messages, the most recently starred first.
  QCoro::Task<std::vector<Message>> sterne();
  QCoro::Task<std::set<QString>> zugestelltAn(QString chatId, QString messageId);
  // Null while locked.
  std::optional<Zeit> naechsterVerfall();
  // Moves the read mark to the chat's newest message. With read receipts on, a contact chat
  // other than the notes gets, after quittungsVerzug(), a receipt naming the peer's newest
  // message; it is dropped when the core was locked meanwhile. Returns before the receipt goes.
  QCoro::Task<> markRead(QString chatId);
  // Deletes expired messages and, before it returns, their attachment files; 0 while locked.
  QCoro::Task<std::int64_t> purgeExpiredMessages();
  // Removes the message of any sender with that id on this device only; the files go later.
  QCoro::Task<> loescheFuerMich(QString chatId, QString messageId);
  // BearbeitungNichtMoeglichException "keine solche Nachricht" for an unknown or revoked message.
  QCoro::Task<> setzeStern(QString chatId, QString messageId, bool an);
  // A null flag keeps the stored one. Only groups publish (on gruppenGeaendert).
  QCoro::Task<> setzeOrdnung(QString chatId, std::optional<bool> angeheftet, std::optional<bool> archiviert,
                             std::optional<bool> stumm);
  // The chat's own lifetime for messages sent from now on, in whole seconds; null falls back to
  // the preferences' default.
  QCoro::Task<> setzeChatFrist(QString chatId, ChatRepository::Lebensdauer lebensdauer);
  // Whether nearby devices may see this contact's presence; a change sets nearby up again.
  QCoro::Task<> setContactPresence(QString address, bool show);
  // Sending and contacts: the steps' operations (KernVersandSchritte). With steps that have no
  // sending side each fails with StateError.
  // Stores an own text as sending and starts its attempt; `um` ahead schedules it instead.
  QCoro::Task<Message> sendMessage(QString chatId, QString text, std::optional<QString> antwortAuf, bool geheim,
                                   std::optional<Zeit> um);
  // The contact as stored: an accepted request, an existing contact unchanged, or a new
  // outgoing request.
  QCoro::Task<Contact> addContact(QString text);
  QCoro::Task<> acceptRequest(QString address);
  QCoro::Task<> declineRequest(QString address);
  QCoro::Task<> removeContact(QString address);
  // Makes sure the notes chat exists; its id, the own address.
  QString oeffneNotizen();
  // Client-side groups, run by their admin (the steps' operations). Each publishes the group id on
  // gruppenGeaendert after storing a change; ArgumentError for a name, size or member the rules
  // forbid, BearbeitungNichtMoeglichException for a change by a non-admin or a former member.
  QCoro::Task<Gruppe> legeGruppeAn(QString name, QStringList mitglieder);
  QCoro::Task<> benenneGruppe(QString gruppenId, QString name);
  QCoro::Task<> fuegeZuGruppeHinzu(QString gruppenId, QStringList adressen);
  QCoro::Task<> entferneAusGruppe(QString gruppenId, QString address);
  QCoro::Task<> verlasseGruppe(QString gruppenId);
  // Message operations: the local change, then the payload through the outbox; they return
  // before it is sent. Refused changes fail with BearbeitungNichtMoeglichException.
  // A null reaction clears the own one; ArgumentError for one over 64 bytes or with blanks.
  QCoro::Task<> reagiere(QString chatId, QString messageId, std::optional<QString> zeichen);
  QCoro::Task<> stimme(QString chatId, QString messageId, std::vector<std::int64_t> auswahl);
  QCoro::Task<> widerrufe(QString chatId, QString messageId);
  QCoro::Task<> hefteAn(QString chatId, QString messageId, bool anheften);
  // The message as stored after the edit.
  QCoro::Task<Message> bearbeite(QString chatId, QString messageId, QString text);
  QCoro::Task<Message> sendeUmfrage(QString chatId, Umfrage umfrage);
  QCoro::Task<Message> sendeZahlungsanfrage(QString chatId, Zahlungsanfrage anfrage);
  QCoro::Task<Message> sendeZahlungsbeleg(QString chatId, Zahlungsbeleg beleg, std::optional<QString> antwortAuf);
  // Tries every known device of an active contact once over an ephemeral relay frame; never
  // fails for a delivery problem.
  QCoro::Task<> meldeTippen(QString chatId, bool tippt);

  // Remote wipe. The settings keep a quorum of at least 2; a code word of the wrong length
  // fails with ArgumentError and changes nothing. The request goes through the outbox.
  QCoro::Task<bool> hatFernCodewort();
  QCoro::Task<> setzeFernCodewort(std::optional<QString> codewort);
  QCoro::Task<Fernloeschung> getFernloeschung();
  QCoro::Task<> setzeFernloeschung(Fernloeschung fernloeschung);
  QCoro::Task<> sendeLoeschanfrage(QString address);
  // For the receive path: whether a text from `from` is the code word of a trusted active
  // contact, and counting a request (announced on fernloeschungAusgeloest once the wipe is due).
  bool _istFernCodewort(const QString& from, const Payload& payload);
  void _nimmLoeschanfrage(const QString& from, const Payload& payload);

  // Attachments: uploaded to the storage server, announced by their recipe, downloaded on
  // request into a file at rest. Failures of the attachment code reach the caller after the
  // row's state was set; a failed or cancelled upload leaves neither message nor file.
  QCoro::Task<Message> sendeAnhang(QString chatId, QString datei, bool einmal, std::int64_t groesse,
                                   std::optional<QString> name = std::nullopt);
  // Stops the running upload before its next piece.
  bool brichAnhangVersandAb();
  // The row as stored afterwards; a row already fetched returns without network access.
  QCoro::Task<AnhangEintrag> holeAnhang(QString chatId, QString messageId);
  // At most 20 MiB of plaintext (RuheDateiZuGross beyond).
  QCoro::Task<QByteArray> anhangInhalt(QString chatId, QString messageId);
  // A readable copy in the plaintext folder (or the file itself when it is not at rest).
  QCoro::Task<QString> entschluesselterAnhang(QString chatId, QString messageId);
  // Deletes a copy made by entschluesselterAnhang; any other file is left alone.
  void gibAnhangFrei(const QString& datei);
  QCoro::Task<> verbraucheEinmal(QString chatId, QString messageId);

  // Backups: the encrypted bytes of the open database (with the present attachment files when
  // asked), and playing such bytes back; the number of messages that were new.
  QCoro::Task<QByteArray> erstelleSicherung(bool mitDateien);
  QCoro::Task<std::int64_t> spieleSicherungEin(QByteArray bytes);

  // The stored contact; NotInitializedException while locked, UnknownContactException without one.
  Contact _fordereKontakt(const QString& address) const;
  // A known group, or a contact as _fordereKontakt.
  void _fordereChat(const QString& chatId) const;

 private:
  void _planeLeseQuittung(const QString& chatId, const QString& messageId);
  // The current steps when they have a sending side; StateError otherwise.
  std::shared_ptr<KernVersandSchritte> _versandSchritte() const;
  // Pending read receipts, dropped with the core.
  std::map<std::uint64_t, async::TimerHandle> _leseQuittungen;
  std::uint64_t _leseQuittungZaehler = 0;

 public:
  // Streams; any number of listeners, events delivered after the emitting step, no replay.
  async::Stream<ConnectionState>& connectionStateChanges() { return _connectionStateChanges; }
  async::Stream<Message>& incomingMessages() { return _incomingMessages; }
  async::Stream<MessageStatusUpdate>& messageStatusUpdates() { return _messageStatusUpdates; }
  async::Stream<ContactEvent>& contactEvents() { return _contactEvents; }
  async::Stream<AnhangFortschritt>& anhangFortschritt() { return _anhangFortschritt; }
  async::Stream<AnhangEintrag>& anhangAenderungen() { return _anhangAenderungen; }
  async::Stream<QString>& verlaufGeaendert() { return _verlaufGeaendert; }
  async::Stream<TippMeldung>& tippen() { return _tippen; }
  async::Stream<QString>& gruppenGeaendert() { return _gruppenGeaendert; }
  async::Stream<QString>& neuesteFassungGemeldet() { return _neuesteFassungGemeldet; }
  async::Stream<Fernloeschung>& fernloeschungAusgeloest() { return _fernloeschungAusgeloest; }
  async::Stream<ListenStand>& geraeteGeaendert() { return _geraeteGeaendert; }
  // After each opening (and each initialize() that finds the core open), once the arrivals it
  // announced again are on incomingMessages: their deliveries come before this one's. The
  // value counts openings.
  async::Stream<std::uint64_t>& oeffnungGemeldet() { return _oeffnungGemeldet; }

  // State read by the application state and the device pages.
  bool istOffen() const { return _store != nullptr; }
  std::optional<int> geraeteZahl() const { return _geraeteZahl; }
  bool abgewiesen() const { return _abgewiesen; }
  ListenStand geraeteStand() const { return _geraeteStand; }
  std::optional<std::int64_t> relayVerschweigtListe() const { return _relayVerschweigtListe; }
  std::optional<int> zuletztHinzugefuegt() const { return _zuletztHinzugefuegt; }
  const std::optional<Abmeldung>& abmeldung() const { return _abmeldung; }
  const std::optional<QString>& neuesteFassung() const { return _neuesteFassung; }
  ConnectionState verbindung() const { return _verbindung; }
  std::optional<int> geraetId() const { return _geraetId; }
  bool geraetIdVerworfen() const { return _geraetIdVerworfen; }
  const QUrl& lagerUri() const { return _lagerUri; }
  // Counts openings and closings: an operation that remembered it before awaiting still has
  // the same database and store exactly when it is unchanged and the core is open.
  std::uint64_t oeffnungsStand() const { return _oeffnungsStand; }
  std::int64_t ruheGeneration() const { return _ruheGeneration; }

  // The delay before a delivery or read receipt; replaceable (tests).
  std::chrono::milliseconds quittungsVerzug() const { return _quittungsVerzug(); }
  void setzeQuittungsVerzug(std::function<std::chrono::milliseconds()> verzug) { _quittungsVerzug = std::move(verzug); }

  // Shared by the other members of the core.

  // NotInitializedException unless open; the test comes before any change.
  void _fordereOffen() const;
  void _fordereChats() const;
  // A 32-byte copy of the at-rest key; the taker zero-fills it (SecretBytes does on its end).
  SecretBytes _ruheKopie() const;
  void _vergissRuheSchluessel();
  void _raeumeKlartextAuf();
  // Deletes attachment files and every plaintext copy made from them; errors are ignored.
  void _loescheDateien(const QStringList& pfade);
  // Remembers a plaintext copy made from an at-rest file.
  void _merkeKlarKopie(const QString& kopie, const QString& quelle) { _klarKopien.insert_or_assign(kopie, quelle); }
  QCoro::Task<RuheUmstellung> _stelleAltbestandUm();
  QString _klarOrdner();
  QString _anhangOrdner() const;
  QString _alterKlarOrdner() const;
  // Attachment helpers (uploads, downloads, backups).
  QCoro::Task<std::shared_ptr<RelayClient>> _wartAufVerbindung();
  std::shared_ptr<LagerClient> _lager();
  AnhangEintrag _setzeAnhang(const AnhangEintrag& zeile, AnhangZustand zustand,
                             const std::optional<QString>& pfad = std::nullopt);
  std::pair<AnhangEintrag, QString> _geholterAnhang(const QString& chatId, const QString& id);
  std::pair<AnhangEintrag, QString> _vorhandenerAnhang(const QString& chatId, const QString& id);
  void _merkeGezeigt(const AnhangEintrag& zeile);
  // Consumes the view-once attachments a previous run showed and did not consume.
  void _verbraucheGezeigte();
  // A file in `ordner` named by a new id and the safe name, free also with ".teil" appended.
  QString _freieAnhangDatei(const QString& ordner, const QString& name);
  // Writes the stream at rest under "<ziel>.teil" and renames it to `ziel` when complete.
  QCoro::Task<> _legeAb(QString ziel, std::function<QCoro::Task<std::optional<QByteArray>>()> quelle,
                        std::optional<SecretBytes> wurzel = std::nullopt);
  QCoro::Task<QByteArray> _liesAnhang(QString datei, std::optional<std::int64_t> grenze = std::nullopt);
  // (Re)arms the timer for the next scheduled own message.
  void _planeGeplante();
  // Whether the peer's needs-newer-application flag changed; publishes a contact event then.
  bool _merkeAppFassung(const QString& address, bool flag);
  // Disposes a relay client that a newer attempt overtook, ignoring every failure.
  static QCoro::Task<> _gibAuf(std::shared_ptr<RelayClient> client);
  void _setzeVerbindung(ConnectionState state);
  QCoro::Task<> _raeumeVerbindungAb();
  // The network path from the preferences; drops the storage client.
  void _setzeNetzweg();
  void _setzeGeraetId(int id);
  void _vergissListenZustand();
  // Rotates, tops up and trims the pre-key stock; true when anything changed.
  QCoro::Task<bool> _fuelleVorratAuf(bool frisch = false);

  // Serial chains. Signal-store work: the caller gets its own result or failure, the chain
  // goes on either way.
  template <typename F>
  auto _signalExklusiv(F&& arbeit) -> decltype(arbeit()) {
    return _signalKette(std::forward<F>(arbeit));
  }
  // Appends one resend pass, unless one waits for its turn already (it has read nothing yet and
  // serves this request too); returns at once.
  void _stosseNachversandAn();
  // Appends one nearby set-up and returns its outcome.
  QCoro::Task<> _richteNaheEin();
  // Queues one nearby set-up unless one is queued and not started yet; returns at once.
  void _richteNaheEinBald();
  // Background tasks in flight; disposal sets `entsorgt` and waits for `laufend` to reach 0.
  // A lock or wipe raises `ruht` while it waits for the same after closing the database; a
  // sign-out raises it until `laufend` next reaches 0 (`nachAbmeldung`).
  struct Hintergrund {
    int laufend = 0;
    bool entsorgt = false;
    int ruht = 0;
    bool nachAbmeldung = false;
    std::optional<async::Completer<>> leer;
  };
  // Starts background work that nobody awaits; dispose, lock and wipe wait until every such
  // task ended. Its failure is reported like that of any unawaited task.
  void _imHintergrund(QCoro::Task<> task, QString what);
  // Waits for `dauer` on the clock, or less when the core is disposed, locked or wiped meanwhile.
  QCoro::Task<> _schlafe(std::chrono::milliseconds dauer);
  // True while background work is to end rather than wait: after dispose, and while a lock or
  // wipe waits for it.
  bool _haeltInne() const { return _hintergrund->entsorgt || _hintergrund->ruht > 0; }
  int _hintergrundLaufend() const { return _hintergrund->laufend; }
  // Nearby: the radio component for set-ups (tests hand in one over a simulated radio), whether
  // this device may use the radio (device 1, or no id yet), the number of radio contacts, and
  // the secret shared with a contact (none when it cannot be computed).
  void _setzeNahbereichFabrik(std::function<std::shared_ptr<Nahbereich>()> fabrik) {
    _nahbereichFabrik = std::move(fabrik);
  }
  std::shared_ptr<Nahbereich> _neuerNahbereich();
  bool _darfFunken() const;
  int _nahKontakteZahl() const;
  std::shared_ptr<const SecretBytes> _nahGeheimnis(const QString& address);
  const std::shared_ptr<Nahbereich>& nahbereich() const { return _nahbereich; }
  // Work on the receive chain of one sending device, in arrival order. A chain goes once it is
  // empty. The relay names the senders, so their chains are bounded: past the bound, work of a
  // sender without a chain of its own waits in one shared chain.
  static constexpr std::size_t kHoechstEingangsKetten = 256;
  QCoro::Task<> _inEingangsKette(QString address, std::int64_t geraet, std::function<QCoro::Task<>()> arbeit);
  std::size_t _eingangsKettenZahl() const { return _eingangsKetten.size(); }
  // Completes when every resend pass queued so far has run.
  QCoro::Task<> _nachversandDurch();

  // Replaces the steps handed to the connection, nearby, outbox and joining code; before opening.
  void _setzeSchritte(std::shared_ptr<KernSchritte> schritte) { _schritte = std::move(schritte); }

  // Relay connection.
  // `_torRelayUri` in Tor mode when there is one, else `_relayUri`.
  QUrl _relayWeg() const;
  // A client for `_relayWeg()` with the own device id unless it is 1.
  std::shared_ptr<RelayClient> _neuerRelay(const SignalIdentity& identity);
  // Forgets the relay registration; the next connect registers the whole bundle again.
  void _vergissAnmeldung();
  void _planeGeraeusch();
  QCoro::Task<> _ermittleGeraetId(std::shared_ptr<RelayClient> client);
  QCoro::Task<> _meldeAnWennNoetig(std::shared_ptr<RelayClient> client);
  QCoro::Task<> _meldeAn(std::shared_ptr<RelayClient> client);
  void _verarbeiteRelayEreignis(const RelayEreignis& ereignis);
  void _verarbeiteEingang(const RelayMessage& nachricht);
  // Confirms envelope `q` to the relay once what it changed is on disk, with the other
  // confirmations that commit lets go, in one frame. `eilig`: the commit is asked for now.
  // Otherwise (an envelope of receipts only, whose writes nobody waits for) it waits for a
  // commit made anyway, at the latest for one planned on the clock (_planeSpaetenCommit), or
  // for the one asked for once kBestaetigungenOhneEile of them wait: the relay's window of
  // unconfirmed deliveries must not fill with them.
  void _bestaetigeEmpfang(std::optional<std::int64_t> q, bool eilig = true);
  static constexpr std::size_t kBestaetigungenOhneEile = 32;
  // Group commit (sammelcommit.cpp). Writes made inside a `SammelAbschnitt` are gathered and
  // committed together once the envelopes that arrived with them are handled, earlier by any
  // write outside a section and always before anything leaves for the relay or the radio;
  // acknowledgements to the relay wait for that commit. A section lasts only while no await
  // runs: end it before awaiting.
  class SammelAbschnitt {
   public:
    explicit SammelAbschnitt(RealMessengerCore& kern);
    ~SammelAbschnitt() { ende(); }
    SammelAbschnitt(const SammelAbschnitt&) = delete;
    SammelAbschnitt& operator=(const SammelAbschnitt&) = delete;
    void ende();

   private:
    RealMessengerCore* _kern;
    EncryptedDatabase* _db;
    std::uint64_t _stand;
  };
  // Announces a stored arrival on incomingMessages. Its mark (ChatRepository::
  // merkeUnangekuendigt) is cleared by the commit that follows once the deliveries reached the
  // listeners: the gathered one when writes are gathered, else one of its own for all the
  // arrivals announced in that turn; or when the database closes. An arrival still marked at
  // an opening is announced again there.
  void _kuendigeAn(const Message& nachricht);
  // Fault point for tests: runs once an arrival's commit is on disk, before it is announced.
  // Answering false ends the announcement there, as the end of the process would.
  void _setzeVorDerMeldung(std::function<bool(const Message&)> haken) { _vorDerMeldung = std::move(haken); }
  // Commits what was gathered; throws when that commit fails.
  void _machDauerhaft();
  // Completes once what is gathered now is on disk, with the next commit, which it plans (so
  // that writes made one after another share one sync); fails with StorageException when
  // those writes are lost. Completed at once when nothing is gathered.
  async::Completer<> _zusageDauerhaft();
  // For gathered writes that nobody waits for (a receipt's row leaving the outbox): they go
  // with the next commit made anyway, at the latest with one planned on the clock after
  // kSpaetesterCommit. Lost with a crash meanwhile, they are made again (a receipt goes once
  // more, and its receiver drops it). Nothing acknowledged can wait for this commit: every
  // frame to the relay commits what is gathered before it leaves (_neuerRelay).
  static constexpr std::chrono::milliseconds kSpaetesterCommit{1000};
  void _planeSpaetenCommit();
  void _vergissSpaetenCommit();
  // Whether a commit waits on the clock: work still pending, for tests that wait until the
  // core is done.
  bool _spaeterCommitGeplant() const { return _spaeterCommit.isSet(); }
  void _richteSammlungEin();
  // Clears the marks of the arrivals announced since, inside the open transaction.
  void _vergissAngekuendigte(SqliteVerbindung& verbindung);
  // Announces the arrivals still marked, then the opening on oeffnungGemeldet.
  void _kuendigeUnangekuendigteAn();
  // Makes the commit that clears the marks of what was announced, once per turn.
  void _planeMarkenCommit();
  void _vergissAngekuendigteJetzt();
  std::vector<Message> _angekuendigt;
  bool _verwaisteMarken = false;
  bool _markenCommitGeplant = false;
  std::function<bool(const Message&)> _vorDerMeldung;
  async::Stream<std::uint64_t> _oeffnungGemeldet;
  // Where a planned commit stands: the opening it belongs to, the turns it waited, and the
  // count of handled envelopes when the writes began to be gathered and at its last look.
  struct SammelStand {
    std::uint64_t oeffnung = 0;
    int runde = 0;
    std::uint64_t anfang = 0;
    std::uint64_t gesehen = 0;
  };
  void _sammelCommitFaellig(SammelStand stand);
  // Queue numbers that the planned commit lets confirm, in one frame after it.
  std::vector<std::int64_t> _bestaetigungen;
  // Envelopes from the relay taken in and not yet handled, and all handled so far.
  int _eingaengeOffen = 0;
  std::uint64_t _eingaengeFertig = 0;
  // A random free device id in 2..127 outside `belegt`; none when all are taken.
  std::optional<int> _neueGeraetId(const std::set<std::int64_t>& belegt) const;

  // Peer devices and sessions.
  std::vector<std::uint32_t> _bekannteGeraete(KeltoSignalStore& store, const QString& address);
  bool _geraeteFaellig(const QString& address);
  QCoro::Task<std::vector<std::uint32_t>> _frischeGeraeteAuf(KeltoSignalStore& store, QString address,
                                                             std::vector<std::uint32_t> bekannt);
  QCoro::Task<> _frischeEigeneGeraeteAuf();
  void _merkeGeraeteZahl(const std::vector<std::int64_t>& ids);
  // `ueberFunk`: the bundle came over the radio, from device 1 and without a device-key signature.
  QCoro::Task<std::vector<std::uint32_t>> _bauSitzungen(KeltoSignalStore& store, QString address,
                                                        RelayBundleResponse response, bool ueberFunk = false);
  std::vector<std::uint32_t> _bauSitzungenOhneRiegel(KeltoSignalStore& store, const QString& address,
                                                     const RelayBundleResponse& response, bool ueberFunk = false);
  bool _istEigenesBuendel(KeltoSignalStore& store, const RelayBundleResponse& bundle);
  // The own device id, 1 while none is assigned.
  int _eigeneGeraetId() const { return _geraetId.value_or(1); }
  // The own protocol address: own address and device id.
  signalproto::ProtocolAddress _eigeneSignalAdresse() const;
  std::map<std::pair<QString, int>, std::int64_t>& _sperren() { return _geraeteSperren; }

  // Device lists.
  std::optional<Geraeteliste> _listeVon(const QString& address);
  std::optional<Geraeteliste> _eigeneListeOderNull();
  std::optional<Geraeteliste> _nimmListe(const QString& address, const std::optional<json::Json>& wire);
  void _speichereListe(const QString& address, const Geraeteliste& list);
  std::optional<Ankuendigung> _ankuendigungVon(const QString& address);
  void _setzeAnkuendigung(const QString& address, const std::optional<Ankuendigung>& ankuendigung);
  void _merkeWiderspruch(const QString& address, std::int64_t epoche);
  void _setzeMeta(const QString& key, const QString& value);
  void _loescheMeta(const QString& key);
  std::optional<QByteArray> _eigenerSchluesselOderNull();
  QCoro::Task<signalproto::PrivateKey> _gibGeraeteschluessel();
  void _wirdMitglied(const Geraeteliste& list);
  void _uebernimmEigeneListe(const Geraeteliste& list);
  void _setzeListenStand(ListenStand stand);
  void _meldeGeraete();
  // The line's client, or without one a client for plain requests; those clients are kept so
  // that closing the core ends their waiting requests too.
  std::shared_ptr<RelayClient> _httpRelay();
  QCoro::Task<> _beendeHttpKlienten();
  QString _eigeneInfo();
  // The name this device gives itself in the own list: the host name, by which a person tells
  // installations apart; the platform name when the host has none worth showing.
  static QString _geraeteName();
  QCoro::Task<> _sitzungenVorDemAbmelden();
  static QString _geraeteNameAus(const QString& rechnername);
  QCoro::Task<> _sorgeFuerFreieKennung(std::shared_ptr<RelayClient> client, Geraeteliste list);
  std::map<QString, std::int64_t>& _listeFrisch() { return _listeFrischBis; }
  // The receive path adds an entry to the per-sender maps for every new sender, so each is
  // bounded like the receive chains. The times of list fetches, list sends and radio bundles
  // hold, per address, the time until which none is made again: past the bound, marks that ran
  // out go, then those ending first. The lists and announcements read from the database are a
  // cache of it: past the bound, all but the own one go and are read again when next asked for.
  static constexpr std::size_t kHoechstJeAbsender = 1024;
  void _merkeBis(std::map<QString, std::int64_t>& karte, const QString& address, std::int64_t bis);
  template <typename Wert>
  void _merkeImCache(std::map<QString, Wert>& karte, const QString& address, Wert wert);
  // Puts `wert` in for `address` and keeps the map within the bound: past it the entries
  // `entbehrlich` names go, then, while still over, the first by `zuerst`; `address` stays.
  template <typename Wert, typename Entbehrlich, typename Zuerst>
  static void _setzeBegrenzt(std::map<QString, Wert>& karte, const QString& address, Wert wert, Entbehrlich entbehrlich,
                             Zuerst zuerst) {
    karte.insert_or_assign(address, std::move(wert));
    if (karte.size() <= kHoechstJeAbsender) return;
    std::erase_if(karte, [&](const auto& eintrag) { return eintrag.first != address && entbehrlich(eintrag); });
    while (karte.size() > kHoechstJeAbsender) {
      auto erster = karte.end();
      for (auto it = karte.begin(); it != karte.end(); ++it) {
        if (it->first != address && (erster == karte.end() || zuerst(*it, *erster))) erster = it;
      }
      karte.erase(erster);
    }
  }
  // The per-sender maps, for tests of their bound.
  const std::map<QString, std::optional<Geraeteliste>>& _gemerkteListen() const { return _listen; }
  const std::map<QString, std::optional<Ankuendigung>>& _gemerkteAnkuendigungen() const { return _ankuendigungen; }
  const std::map<QString, std::int64_t>& _gefunkteBuendel() const { return _buendelGefunkt; }

  // Device-list stamps and receive checks.
  struct ListenStempel {
    std::optional<std::int64_t> ke;
    std::optional<std::int64_t> le;
    std::optional<QString> lh;
  };
  ListenStempel _stempelFuer(const QString& address);
  // The bytes to encrypt for one device: with a session proof while the session is unanswered.
  QByteArray _klartextFuer(KeltoSignalStore& store, const QString& address, std::uint32_t geraet,
                           const Payload& gestempelt, QByteArray bytes);
  // A listed peer registers its signed pre-key vouched for by its device key; without a list
  // there is nothing to check against.
  static bool _buendelPasstZurListe(const QString& address, const RelayBundleResponse& bundle,
                                    const Geraeteliste* list);
  bool _listeVeraltet(const QString& address);
  std::optional<std::set<std::int64_t>> _nurAn(const QString& address);
  void _merkeAnkuendigung(const QString& address, std::int64_t epoche, const QString& hash, std::int64_t geraet);
  QCoro::Task<> _holeListeNach(QString address);
  // Fetches the sender's list as _holeListeNach, or joins the fetch that runs; `eigenerAbruf`
  // fetches even within the gaps after the last one. True when the relay's answer was taken in.
  QCoro::Task<bool> _holeListe(QString address, bool eigenerAbruf);
  void _liefereNeuemGeraetNach(const QString& address, const std::optional<Geraeteliste>& neu,
                               const std::optional<Geraeteliste>& alt);
  QCoro::Task<> _schickeListeNach(QString address);
  std::optional<bool> _darfEmpfangenSofort(const QString& address, std::int64_t geraet);
  QCoro::Task<bool> _darfEmpfangen(QString address, std::int64_t geraet);
  bool _sitzungsNachweisGilt(const QString& address, std::int64_t geraet, QByteArrayView basisSchluessel,
                             QByteArrayView klartext);
  bool _nimmStempel(const QString& address, std::int64_t geraet, const Payload& payload);
  // Whether the payload's stamps let it through while the sender's list is outdated.
  bool _stempelPasst(const QString& address, const Payload& payload);
  std::optional<Geraeteliste> _nimmListeEndeZuEnde(const QString& address, const Payload& payload);

  // The own list on the relay: the check before a login, refreshing, publishing, removal.
  QCoro::Task<bool> _pruefeEigeneListe(std::shared_ptr<RelayClient> client);
  QCoro::Task<> _frischeEigeneListeAuf();
  // A change maps the current own list to the entries of the next one.
  using ListenAenderung = std::function<std::vector<GeraeteEintrag>(const Geraeteliste&)>;
  QCoro::Task<Geraeteliste> _veroeffentliche(ListenAenderung aenderung, bool verteilungAbwarten = false);
  // Fetches the own list, builds the next one from it and uploads that; after a first 409 (another
  // list of that epoch came first) once more on top. The fetched list and the uploaded one.
  using ListenBau = std::function<QCoro::Task<Geraeteliste>(std::optional<Geraeteliste>)>;
  QCoro::Task<std::pair<std::optional<Geraeteliste>, Geraeteliste>> _ladeListeHoch(std::shared_ptr<RelayClient> client,
                                                                                   ListenBau bau);
  QCoro::Task<> _wirdAbgemeldet(Geraeteliste list);
  QCoro::Task<> _verbreiteListe(Geraeteliste neu, std::optional<Geraeteliste> vorige);
  QStringList _listenEmpfaenger();
  QCoro::Task<> _schickeAnGeraet(QString address, int geraet, Payload payload);
  void _vergleicheMitRelay(const std::optional<json::Json>& wire);
  QCoro::Task<> _pruefeWasDerRelayLiefert(std::shared_ptr<RelayClient> client);
  QCoro::Task<> _pruefeSpaeterWasDerRelayLiefert(std::shared_ptr<RelayClient> client, std::int64_t epoche);
  // Joining: one look at waiting requests on the member, one look for admission on the new device.
  QCoro::Task<> _pruefeBeitritte();
  QCoro::Task<> _schaueObAufgenommen();
  QCoro::Task<bool> _mitRelayMitGeraeten(std::shared_ptr<RelayClient> client);
  // True: created and this device a member; false: another device was first; none: no lists.
  QCoro::Task<std::optional<bool>> _legeListeAn(std::shared_ptr<RelayClient> client);
  bool _ohneListe();
  // The next 2-second tick; each is armed when the one before has finished, so none overlap.
  void _planeBeitrittsTakt();
  void _planeAufnahmeTakt();

  // Open state, for the other members of the core; null while locked.
  EncryptedDatabase* _db() const { return _datenbank.get(); }
  ChatRepository* _chatRepo() const { return _chats.get(); }
  KeltoSignalStore* _signalStore() const { return _store.get(); }
  SignalStoreRepository* _signalRepository() const { return _signalRepo.get(); }
  QString _eigeneAdresse() const;

 private:
  QCoro::Task<bool> _initialisiere();
  QCoro::Task<> _oeffne(SecretBytes entropy);
  // The step of opening that derives the keys, opens the database and loads the store.
  QCoro::Task<> _oeffneDatenbank(SecretBytes entropy);
  void _leseGeraetId();
  QCoro::Task<> _planeNachNachversand();
  QCoro::Task<QStringList> _erzeugeIdentitaet();
  QCoro::Task<QString> _stelleIdentitaetHer(QStringList words);
  QCoro::Task<> _pruefeKeineIdentitaet();
  // Closes the database if open and drops the open-state group.
  void _schliesseDatenbank();
  void _schliesseStreams();
  // Drops the nearby subscriptions and disposes the component.
  QCoro::Task<> _entsorgeNahe();
  // The last step of disposing: wakes the sleeps and waits for every background task.
  QCoro::Task<> _warteAufHintergrund();
  // Wakes every sleep and waits until no background task runs; sleeps begun meanwhile end at
  // once. Lock and wipe call it once the database is closed: what still runs finds it closed.
  QCoro::Task<> _bisHintergrundRuht();
  // A sign-out may run inside background work and cannot wait for it: it wakes the sleeps, and
  // sleeps end at once until no background task runs; an opening waits for that moment.
  void _ruheNachAbmeldung();
  void _weckeSchlaefer();

  // Construction inputs.
  std::shared_ptr<SecretStore> _tresor;
  QString _dbPfad;
  QUrl _relayUri;
  QUrl _torRelayUri;
  QUrl _lagerUri;
  std::shared_ptr<KernSchritte> _schritte;

  // Open state: set and cleared together.
  std::unique_ptr<EncryptedDatabase> _datenbank;
  std::unique_ptr<SignalStoreRepository> _signalRepo;
  std::unique_ptr<ChatRepository> _chats;
  std::unique_ptr<KeltoSignalStore> _store;
  std::uint64_t _oeffnungsStand = 0;
  // Counts lock, wipe and dispose; an opening that sees it move while it waits gives up.
  std::uint64_t _sperrStand = 0;
  std::uint64_t _oeffnenSeit = 0;

  // Relay and nearby.
  std::shared_ptr<RelayClient> _relay;
  async::Subscription _relayAbo;
  std::shared_ptr<Nahbereich> _nahbereich;
  async::Subscription _naheEingangAbo;
  async::Subscription _naheSonderpostAbo;
  async::Subscription _naheNeuAbo;
  QHash<QString, std::shared_ptr<const SecretBytes>> _nahGeheimnisse;
  std::function<std::shared_ptr<Nahbereich>()> _nahbereichFabrik;
  std::optional<QString> _naheKontaktStand;
  friend class KernUmgebung;
  friend class KernVersandSchritte;

  // Chains.
  async::SerialExecutor _naheKette;
  async::SerialExecutor _nachversandKette;
  bool _nachversandWartet = false;
  std::set<QString> _laufendeAnlaeufe;
  std::set<QString> _nochmalGewuenscht;
  async::SerialExecutor _signalKette;
  std::map<std::pair<QString, std::int64_t>, std::shared_ptr<async::SerialExecutor>> _eingangsKetten;
  async::SerialExecutor _oeffnenKette;

  // Own device and device lists.
  std::optional<int> _geraetId;
  std::optional<int> _geraeteZahl;
  bool _abgewiesen = false;
  bool _relayKenntGeraete = false;
  // The device key and its public half, computed once: every sent payload asks for it.
  struct Geraeteschluessel {
    explicit Geraeteschluessel(signalproto::PrivateKey schluessel);
    signalproto::PrivateKey privat;
    QByteArray oeffentlich;  // the 32 raw bytes
  };
  std::optional<Geraeteschluessel> _geraeteSchluessel;
  std::optional<SecretBytes> _geraeteInfoSchluessel;
  std::map<QString, std::optional<Geraeteliste>> _listen;
  std::map<QString, std::int64_t> _listeNichtVor;
  std::map<QString, std::optional<Ankuendigung>> _ankuendigungen;
  std::map<QString, async::Completer<bool>> _listenAbrufe;
  std::map<QString, std::int64_t> _listeFrischBis;
  std::map<QString, std::int64_t> _listeGeschickt;
  std::map<std::pair<QString, int>, std::int64_t> _geraeteSperren;
  std::optional<std::int64_t> _relayVerschweigtListe;
  std::optional<std::int64_t> _relayEpoche;
  ListenStand _geraeteStand = ListenStand::unbekannt;
  async::Stream<ListenStand> _geraeteGeaendert;

  // Joining.
  std::optional<SecretBytes> _beitrittscode;
  std::optional<std::int64_t> _beitrittscodeBis;
  async::TimerHandle _beitrittsTakt;
  std::optional<int> _zuletztHinzugefuegt;
  bool _beitritteInArbeit = false;
  async::TimerHandle _aufnahmeTakt;
  std::optional<std::int64_t> _aufnahmeBis;
  std::optional<Abmeldung> _abmeldung;

  ConnectionState _verbindung = ConnectionState::disconnected;
  AppPreferences _einstellungen;
  async::Stream<ConnectionState> _connectionStateChanges;
  async::Stream<Message> _incomingMessages;
  async::Stream<MessageStatusUpdate> _messageStatusUpdates;
  async::Stream<ContactEvent> _contactEvents;
  async::Stream<AnhangFortschritt> _anhangFortschritt;
  async::Stream<AnhangEintrag> _anhangAenderungen;
  async::Stream<QString> _verlaufGeaendert;
  async::Stream<TippMeldung> _tippen;
  async::Stream<QString> _gruppenGeaendert;

  std::function<std::chrono::milliseconds()> _quittungsVerzug;
  std::shared_ptr<LagerClient> _lagerClient;
  std::optional<SecretBytes> _ruheSchluessel;
  std::int64_t _ruheGeneration = 0;
  std::map<QString, QString> _klarKopien;
  std::optional<QString> _klarOrdnerGemerkt;
  bool _geraetIdVerworfen = false;
  std::optional<QString> _neuesteFassung;
  async::Stream<QString> _neuesteFassungGemeldet;
  // Per address, the time until which no bundle goes by radio again.
  std::map<QString, std::int64_t> _buendelGefunkt;
  async::Stream<Fernloeschung> _fernloeschungAusgeloest;
  async::TimerHandle _geplantTakt;
  async::TimerHandle _bremsZeitgeber;
  // Set while a commit is planned on the clock (_planeSpaetenCommit); any commit, a failed one
  // included, and the closing of the database cancel it, and so does the core's end.
  async::TimerHandle _spaeterCommit;
  std::chrono::milliseconds _bremsWarte{3000};
  std::map<std::pair<QString, QString>, std::set<QString>> _gruppenVersand;
  bool _versandAbbruch = false;
  async::TimerHandle _geraeuschTakt;

  // Background tasks in flight, and the sleeps that disposal cuts short. The sleeps wait by
  // due time (clock microseconds, then order) on one timer, armed for the earliest at `_weckUm`:
  // thousands of waiting receipts cost no timer each.
  std::shared_ptr<Hintergrund> _hintergrund = std::make_shared<Hintergrund>();
  std::vector<std::weak_ptr<RelayClient>> _httpKlienten;
  std::map<std::pair<std::int64_t, std::uint64_t>, async::Completer<>> _schlaefer;
  std::uint64_t _schlafNr = 0;
  async::TimerHandle _weckZeitgeber;
  std::optional<std::int64_t> _weckUm;
  // Arms the timer for the earliest sleeper (in `inMs`, or from its due time); none without one.
  void _stelleWecker(std::optional<std::int64_t> inMs = std::nullopt);
  void _weckeFaellige();
  bool _naheAufbauWartet = false;

  // Tells callbacks that outlive a step (timers, detached work) whether the core still exists.
  std::shared_ptr<bool> _lebt = std::make_shared<bool>(true);
};

}  // namespace kelto
