/*
 * Declares a wrapper that owns a concrete messenger core and offers it through the abstract
 * interface, so that callers can depend on MessengerCore alone. Operations declared as QCoro::Task
 * start running when called and deliver their result or exception when awaited; the plain
 * functions answer or throw at the call itself. Tasks take their arguments by value because they
 * can outlive the caller's variables. The object's own state is the core and the subscriptions to
 * it, and the order of these two members decides how they are torn down.
 */
#pragma once

#include "base/async/stream.h"
#include "core/messenger_core/messenger_core.h"

#include <memory>
#include <vector>

namespace kelto {

// A forward declaration is enough for the unique_ptr member and the reference from kern(), and it
// spares includers the core's header. The price is that the constructor and destructor must be
// defined where the type is complete.
class RealMessengerCore;

// The real core behind the application state's interface: its thirteen streams become the
// interface's signals, and every operation goes to the core.
class EchterKern final : public MessengerCore {
  Q_OBJECT

 public:
  // Subscribes to the core's streams; touches no file.
  explicit EchterKern(std::unique_ptr<RealMessengerCore> kern, QObject* parent = nullptr);
  ~EchterKern() override;

  // Gives access to what the concrete core offers beyond the interface. Ownership stays here, so
  // the reference must not be used after this object is destroyed. Shutting the core down through
  // it would bypass the cancelling of _abos; use dispose of this class for that.
  RealMessengerCore& kern() { return *_kern; }

  // Qt signals are not replayed, so slots that need the messages announced during opening must be
  // connected before this, createIdentity or restoreIdentity is called.
  QCoro::Task<bool> initialize() override;
  QCoro::Task<QStringList> createIdentity() override;
  QCoro::Task<QString> restoreIdentity(QStringList words) override;
  QCoro::Task<QStringList> getRecoveryPhrase() override;
  QCoro::Task<> lock() override;
  QCoro::Task<> wipeEverything() override;
  QCoro::Task<> dispose() override;
  QString eigeneAdresse() const override;

  // Together with disconnect this hides the QObject functions of the same names. Signals of this
  // object are therefore wired with the qualified QObject::connect, and calling disconnect() on it
  // drops the messenger's connection, not the listeners.
  QCoro::Task<> connect() override;
  QCoro::Task<> disconnect() override;
  QCoro::Task<> setPushEndpoint(std::optional<QString> endpunkt) override;
  QCoro::Task<AppPreferences> getPreferences() override;
  QCoro::Task<> setPreferences(AppPreferences einstellungen) override;

  bool abgewiesen() const override;
  std::optional<AbmeldeGrund> abmeldung() const override;
  std::optional<QString> neuesteFassung() const override;
  ListenStand geraeteStand() const override;

  QCoro::Task<std::vector<Contact>> getContacts() override;
  QCoro::Task<std::vector<Gruppe>> getGruppen() override;
  // The interface's default of 50 messages is not repeated here. It applies to calls through a
  // MessengerCore reference or pointer; a call on an EchterKern itself must state the limit,
  // because default arguments follow the static type.
  QCoro::Task<std::vector<Message>> getMessages(QString chatId, std::int64_t limit) override;
  QCoro::Task<Reaktionen> getReaktionen(QString chatId) override;
  QCoro::Task<Stimmen> getStimmen(QString chatId) override;
  QCoro::Task<Anhaenge> getAnhaenge(QString chatId) override;
  QCoro::Task<std::map<QString, std::int64_t>> ungelesenJeChat() override;
  QCoro::Task<std::vector<Verteiler>> getVerteiler() override;
  QCoro::Task<Fernloeschung> getFernloeschung() override;
  QCoro::Task<bool> hatFernCodewort() override;
  QCoro::Task<> markRead(QString chatId) override;
  QCoro::Task<std::int64_t> purgeExpiredMessages() override;
  QCoro::Task<std::optional<Zeit>> naechsterVerfall() override;
  QCoro::Task<std::vector<Message>> sterne() override;
  QCoro::Task<std::vector<Message>> suche(QString text) override;

  // Conversation operations.
  QCoro::Task<> oeffneNotizen() override;
  QCoro::Task<Message> sendMessage(QString chatId, QString text, std::optional<QString> antwortAuf, bool geheim,
                                   std::optional<Zeit> um) override;
  QCoro::Task<Message> sendeUmfrage(QString chatId, Umfrage umfrage) override;
  QCoro::Task<> bearbeite(QString chatId, QString messageId, QString text) override;
  QCoro::Task<> widerrufe(QString chatId, QString messageId) override;
  QCoro::Task<> loescheFuerMich(QString chatId, QString messageId) override;
  QCoro::Task<> reagiere(QString chatId, QString messageId, std::optional<QString> reaktion) override;
  QCoro::Task<> stimme(QString chatId, QString messageId, std::vector<std::int64_t> auswahl) override;
  QCoro::Task<> hefteAn(QString chatId, QString messageId, bool angeheftet) override;
  QCoro::Task<> setzeStern(QString chatId, QString messageId, bool stern) override;
  QCoro::Task<> meldeTippen(QString chatId, bool tippt) override;
  QCoro::Task<> setzeChatFrist(QString chatId, std::optional<std::chrono::seconds> frist) override;
  QCoro::Task<> setzeOrdnung(QString chatId, std::optional<bool> angeheftet, std::optional<bool> archiviert,
                             std::optional<bool> stumm) override;
  QCoro::Task<> setContactPresence(QString address, bool zeigt) override;
  QCoro::Task<SafetyNumber> getSafetyNumber(QString address) override;
  QCoro::Task<> sendeLoeschanfrage(QString chatId) override;
  bool geraetelisteWiderspruch(const QString& address) override;

  // Contacts and groups: the group operations are not in the core yet.
  QCoro::Task<Contact> addContact(QString text) override;
  QCoro::Task<> acceptRequest(QString address) override;
  QCoro::Task<> declineRequest(QString address) override;
  QCoro::Task<> removeContact(QString address) override;
  // The core returns the whole Gruppe, of which only the id is passed on; a caller that needs more
  // reads it with getGruppen.
  QCoro::Task<QString> legeGruppeAn(QString name, QStringList mitglieder) override;
  QCoro::Task<> benenneGruppe(QString gruppenId, QString name) override;
  QCoro::Task<> fuegeZuGruppeHinzu(QString gruppenId, QStringList adressen) override;
  QCoro::Task<> entferneAusGruppe(QString gruppenId, QString address) override;
  QCoro::Task<> verlasseGruppe(QString gruppenId) override;
  QCoro::Task<std::set<QString>> zugestelltAn(QString gruppenId, QString messageId) override;
  QCoro::Task<> speichereVerteiler(std::vector<Verteiler> listen) override;
  bool wiederhergestelltUnbekannt() override;
  void vergissWiederhergestelltUnbekannt() override;

  // Attachments.
  QCoro::Task<Message> sendeAnhang(QString chatId, QString pfad, bool einmal, std::int64_t groesse,
                                   QString name) override;
  void brichAnhangVersandAb() override;
  QCoro::Task<> holeAnhang(QString chatId, QString messageId) override;
  // The core's function of the same name takes no limit, so grenze is applied in this class. A
  // caller that goes through kern() has to apply its own.
  QCoro::Task<QByteArray> anhangInhalt(QString chatId, QString messageId, std::int64_t grenze) override;
  QCoro::Task<QString> entschluesselterAnhang(QString chatId, QString messageId) override;
  void gibAnhangFrei(const QString& pfad) override;
  QCoro::Task<> verbraucheEinmal(QString chatId, QString messageId) override;

  // Remote wipe.
  QCoro::Task<> setzeFernloeschung(Fernloeschung fernloeschung) override;
  QCoro::Task<> setzeFernCodewort(std::optional<QString> codewort) override;

  // Own devices: the list, joining, removal and reset.
  bool hatGeraeteliste() override;
  std::vector<GeraetAnzeige> eigeneGeraete() override;
  std::optional<int> geraeteZahl() const override;
  std::optional<std::int64_t> relayVerschweigtListe() const override;
  std::optional<int> zuletztHinzugefuegt() const override;
  std::optional<QString> beitrittscode() const override;
  QCoro::Task<QString> starteHinzufuegen() override;
  void beendeHinzufuegen() override;
  QCoro::Task<> trittBei(QString code) override;
  void brichBeitrittAb() override;
  QCoro::Task<> meldeGeraetAb(int geraet) override;
  QCoro::Task<> meldeDiesesGeraetAb() override;
  QCoro::Task<> meldeAlleAnderenAb() override;
  QCoro::Task<> setzeZurueck() override;
  std::shared_ptr<TestUmgebung> testUmgebung() override;

  // Payment messages and backups.
  QCoro::Task<Message> sendeZahlungsanfrage(QString chatId, Zahlungsanfrage anfrage) override;
  QCoro::Task<Message> sendeZahlungsbeleg(QString chatId, Zahlungsbeleg beleg,
                                          std::optional<QString> antwortAuf) override;
  QCoro::Task<QByteArray> erstelleSicherung(bool mitDateien) override;
  QCoro::Task<std::int64_t> spieleSicherungEin(QByteArray daten) override;

 private:
  // Never null after construction, and never replaced, which is why the operations use it without
  // a check.
  std::unique_ptr<RealMessengerCore> _kern;
  // Declared after _kern on purpose of order: members are destroyed in reverse, so the
  // subscriptions go first, while the core whose streams they belong to still exists. Swapping the
  // two lines would destroy the core under live subscriptions. The list is filled once in the
  // constructor; dispose cancels the entries but does not remove them.
  std::vector<async::Subscription> _abos;
};

}  // namespace kelto
