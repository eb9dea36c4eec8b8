#pragma once

#include "core/models/app_preferences.h"
#include "core/models/contact.h"
#include "core/models/enums.h"
#include "core/models/events.h"
#include "core/models/fernloeschung.h"
#include "core/models/gruppe.h"
#include "core/models/message.h"
#include "core/models/safety_number.h"
#include "core/models/umfrage.h"
#include "core/models/verteiler.h"
#include "core/models/zeit.h"
#include "core/store/chat_repository/geordnet.h"
#include "core/verbindungstest/verbindungstest.h"
#include "core/wire/geraeteliste.h"
#include "core/zahlung/zahlungsanfrage.h"
#include "core/zahlung/zahlungsbeleg.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace kelto {

// Who signed this device out, and when (milliseconds since the epoch).
struct AbmeldeGrund {
  QString unterzeichner;
  std::int64_t zeit = 0;
};

using Reaktionen = Geordnet<QString, Geordnet<QString, QString>>;
using Stimmen = Geordnet<QString, Geordnet<QString, std::vector<std::int64_t>>>;
using Anhaenge = Geordnet<QString, AnhangEintrag>;

// The messenger core as the application state uses it. Every operation that needs an open
// identity fails with NotInitializedException while none is open. The core reports what
// happens below the interface on the thirteen signals; it emits them on the event loop's
// thread, never from inside a caller's step (listeners may call back into the core).
class MessengerCore : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~MessengerCore() override = default;

  // Life of the core: true when open afterwards, false when no identity exists;
  // LockedException while the vault is locked, SchluesselspeicherException when the
  // operating system's secret storage does not answer, InstallationsdateiException when the
  // data folder's installation file is damaged or missing.
  virtual QCoro::Task<bool> initialize() = 0;
  // FremdeDatenbankException, with nothing written, when the data folder holds a database.
  virtual QCoro::Task<QStringList> createIdentity() = 0;
  // The own address.
  virtual QCoro::Task<QString> restoreIdentity(QStringList words) = 0;
  virtual QCoro::Task<QStringList> getRecoveryPhrase() = 0;
  virtual QCoro::Task<> lock() = 0;
  virtual QCoro::Task<> wipeEverything() = 0;
  virtual QCoro::Task<> dispose() = 0;
  // The own address of the open identity.
  virtual QString eigeneAdresse() const = 0;

  // Connection and settings.
  virtual QCoro::Task<> connect() = 0;
  virtual QCoro::Task<> disconnect() = 0;
  virtual QCoro::Task<> setPushEndpoint(std::optional<QString> endpunkt) = 0;
  virtual QCoro::Task<AppPreferences> getPreferences() = 0;
  virtual QCoro::Task<> setPreferences(AppPreferences einstellungen) = 0;

  // State read directly.
  virtual bool abgewiesen() const = 0;
  virtual std::optional<AbmeldeGrund> abmeldung() const = 0;
  virtual std::optional<QString> neuesteFassung() const = 0;
  virtual ListenStand geraeteStand() const = 0;

  // Chat data.
  virtual QCoro::Task<std::vector<Contact>> getContacts() = 0;
  virtual QCoro::Task<std::vector<Gruppe>> getGruppen() = 0;
  // The newest `limit` messages of the chat, oldest first.
  virtual QCoro::Task<std::vector<Message>> getMessages(QString chatId, std::int64_t limit = 50) = 0;
  virtual QCoro::Task<Reaktionen> getReaktionen(QString chatId) = 0;
  virtual QCoro::Task<Stimmen> getStimmen(QString chatId) = 0;
  virtual QCoro::Task<Anhaenge> getAnhaenge(QString chatId) = 0;
  virtual QCoro::Task<std::map<QString, std::int64_t>> ungelesenJeChat() = 0;
  virtual QCoro::Task<std::vector<Verteiler>> getVerteiler() = 0;
  virtual QCoro::Task<Fernloeschung> getFernloeschung() = 0;
  virtual QCoro::Task<bool> hatFernCodewort() = 0;
  virtual QCoro::Task<> markRead(QString chatId) = 0;
  // How many expired messages were removed; 0 without an open identity.
  virtual QCoro::Task<std::int64_t> purgeExpiredMessages() = 0;
  virtual QCoro::Task<std::optional<Zeit>> naechsterVerfall() = 0;
  virtual QCoro::Task<std::vector<Message>> sterne() = 0;
  virtual QCoro::Task<std::vector<Message>> suche(QString text) = 0;

  // Conversation operations. Refusals: MessageTooLargeException for a text or edit above
  // 4096 UTF-8 bytes; BearbeitungNichtMoeglichException when the message is gone, no longer
  // editable or revocable, or the sender is no admin or member any more;
  // UnknownContactException for a chat that is neither a contact nor a group. Changes of a
  // history are reported on `verlaufGeaendert`, not returned.
  virtual QCoro::Task<> oeffneNotizen() = 0;
  // The stored own message; sent now, or scheduled when `um` lies ahead.
  virtual QCoro::Task<Message> sendMessage(QString chatId, QString text, std::optional<QString> antwortAuf, bool geheim,
                                           std::optional<Zeit> um) = 0;
  virtual QCoro::Task<Message> sendeUmfrage(QString chatId, Umfrage umfrage) = 0;
  virtual QCoro::Task<> bearbeite(QString chatId, QString messageId, QString text) = 0;
  virtual QCoro::Task<> widerrufe(QString chatId, QString messageId) = 0;
  virtual QCoro::Task<> loescheFuerMich(QString chatId, QString messageId) = 0;
  // No reaction: removes the own one.
  virtual QCoro::Task<> reagiere(QString chatId, QString messageId, std::optional<QString> reaktion) = 0;
  virtual QCoro::Task<> stimme(QString chatId, QString messageId, std::vector<std::int64_t> auswahl) = 0;
  virtual QCoro::Task<> hefteAn(QString chatId, QString messageId, bool angeheftet) = 0;
  virtual QCoro::Task<> setzeStern(QString chatId, QString messageId, bool stern) = 0;
  // The core decides whether the notice leaves the device.
  virtual QCoro::Task<> meldeTippen(QString chatId, bool tippt) = 0;
  // None: the default lifetime applies again; zero: the chat's messages never expire.
  virtual QCoro::Task<> setzeChatFrist(QString chatId, std::optional<std::chrono::seconds> frist) = 0;
  // A flag left out stays as it is.
  virtual QCoro::Task<> setzeOrdnung(QString chatId, std::optional<bool> angeheftet, std::optional<bool> archiviert,
                                     std::optional<bool> stumm) = 0;
  virtual QCoro::Task<> setContactPresence(QString address, bool zeigt) = 0;
  virtual QCoro::Task<SafetyNumber> getSafetyNumber(QString address) = 0;
  virtual QCoro::Task<> sendeLoeschanfrage(QString chatId) = 0;
  // The contact's device list contradicted what was known of it.
  virtual bool geraetelisteWiderspruch(const QString& address) = 0;

  // Contacts, groups and distribution lists. InvalidAddressException for a text that is no
  // address or the own one; UnknownContactException for an address that is no contact;
  // ArgumentError for a group change the rules forbid (name, size, not an active contact).
  // The contact as stored: an accepted request, an existing contact unchanged, or a new
  // outgoing request.
  virtual QCoro::Task<Contact> addContact(QString text) = 0;
  virtual QCoro::Task<> acceptRequest(QString address) = 0;
  virtual QCoro::Task<> declineRequest(QString address) = 0;
  virtual QCoro::Task<> removeContact(QString address) = 0;
  // The new group's id.
  virtual QCoro::Task<QString> legeGruppeAn(QString name, QStringList mitglieder) = 0;
  virtual QCoro::Task<> benenneGruppe(QString gruppenId, QString name) = 0;
  virtual QCoro::Task<> fuegeZuGruppeHinzu(QString gruppenId, QStringList adressen) = 0;
  virtual QCoro::Task<> entferneAusGruppe(QString gruppenId, QString address) = 0;
  virtual QCoro::Task<> verlasseGruppe(QString gruppenId) = 0;
  // Members that confirmed delivery of an own group message.
  virtual QCoro::Task<std::set<QString>> zugestelltAn(QString gruppenId, QString messageId) = 0;
  virtual QCoro::Task<> speichereVerteiler(std::vector<Verteiler> listen) = 0;
  // After a restore from the words the relay did not know this identity.
  virtual bool wiederhergestelltUnbekannt() = 0;
  virtual void vergissWiederhergestelltUnbekannt() = 0;

  // Attachments. Sending: AnhangZuGross below 1 byte and above 5 GiB, AnhangAbgebrochen after
  // a cancel, LagerVoll, relay and storage failures. Downloading: LagerLeer when the server
  // no longer has the file (the entry is then marked gone), AnhangKaputt on a failed check.
  virtual QCoro::Task<Message> sendeAnhang(QString chatId, QString pfad, bool einmal, std::int64_t groesse,
                                           QString name) = 0;
  // Asked before every piece of the running upload.
  virtual void brichAnhangVersandAb() = 0;
  virtual QCoro::Task<> holeAnhang(QString chatId, QString messageId) = 0;
  // The plaintext, at most `grenze` bytes (else a failure).
  virtual QCoro::Task<QByteArray> anhangInhalt(QString chatId, QString messageId, std::int64_t grenze) = 0;
  // A readable plaintext file; AnhangFehltException when the attachment's file is gone.
  virtual QCoro::Task<QString> entschluesselterAnhang(QString chatId, QString messageId) = 0;
  // Deletes a plaintext copy that entschluesselterAnhang made; any other path is left alone.
  virtual void gibAnhangFrei(const QString& pfad) = 0;
  // Marks a view-once attachment consumed and deletes its file.
  virtual QCoro::Task<> verbraucheEinmal(QString chatId, QString messageId) = 0;

  // Remote wipe: stores the settings (a quorum below 2 becomes 2) and the salted hash of the
  // normalised code word (none deletes it).
  virtual QCoro::Task<> setzeFernloeschung(Fernloeschung fernloeschung) = 0;
  virtual QCoro::Task<> setzeFernCodewort(std::optional<QString> codewort) = 0;

  // Own devices: the signed list of the own identity. starteHinzufuegen fails with StateError
  // unless this device is on the list; trittBei with FormatException "kein Beitrittscode" for
  // a text that is no join code. The publishing operations retry once on a newer epoch.
  virtual bool hatGeraeteliste() = 0;
  virtual std::vector<GeraetAnzeige> eigeneGeraete() = 0;
  virtual std::optional<int> geraeteZahl() const = 0;
  virtual std::optional<std::int64_t> relayVerschweigtListe() const = 0;
  virtual std::optional<int> zuletztHinzugefuegt() const = 0;
  // While an adding window is open and not expired.
  virtual std::optional<QString> beitrittscode() const = 0;
  virtual QCoro::Task<QString> starteHinzufuegen() = 0;
  virtual void beendeHinzufuegen() = 0;
  virtual QCoro::Task<> trittBei(QString code) = 0;
  virtual void brichBeitrittAb() = 0;
  virtual QCoro::Task<> meldeGeraetAb(int geraet) = 0;
  virtual QCoro::Task<> meldeDiesesGeraetAb() = 0;
  virtual QCoro::Task<> meldeAlleAnderenAb() = 0;
  virtual QCoro::Task<> setzeZurueck() = 0;
  // A new read-only view of the core for the connection test.
  virtual std::shared_ptr<TestUmgebung> testUmgebung() = 0;

  // Payments in chats: stored and sent as own messages.
  virtual QCoro::Task<Message> sendeZahlungsanfrage(QString chatId, Zahlungsanfrage anfrage) = 0;
  virtual QCoro::Task<Message> sendeZahlungsbeleg(QString chatId, Zahlungsbeleg beleg,
                                                  std::optional<QString> antwortAuf) = 0;

  // Backups: the encrypted file (with the downloaded attachment files when asked), and
  // playing one in without overwriting anything, giving the number of added messages;
  // SicherungPasstNichtException for a file of another identity or a damaged one.
  virtual QCoro::Task<QByteArray> erstelleSicherung(bool mitDateien) = 0;
  virtual QCoro::Task<std::int64_t> spieleSicherungEin(QByteArray daten) = 0;

 Q_SIGNALS:
  void connectionStateChanges(kelto::ConnectionState zustand);
  void incomingMessages(const kelto::Message& nachricht);
  void contactEvents();
  void verlaufGeaendert(const QString& chatId);
  void tippen(const kelto::TippMeldung& meldung);
  void gruppenGeaendert(const QString& gruppenId);
  void fernloeschungAusgeloest(const kelto::Fernloeschung& fernloeschung);
  void neuesteFassungGemeldet(const QString& fassung);
  void geraeteGeaendert(kelto::ListenStand stand);
  void messageStatusUpdates(const kelto::MessageStatusUpdate& update);
  void anhangAenderungen(const kelto::AnhangEintrag& eintrag);
  void anhangFortschritt(const kelto::AnhangFortschritt& fortschritt);
  // After every opening (initialize, createIdentity, restoreIdentity) that left the core open:
  // the messages the opening announced (stored before it and never announced) came on
  // incomingMessages before this signal.
  void oeffnungGemeldet();
};

}  // namespace kelto
