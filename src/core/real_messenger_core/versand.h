#pragma once

#include "base/async/serial_executor.h"
#include "base/async/stream.h"
#include "core/errors/fehler.h"
#include "core/models/message.h"
#include "core/nah/wegwahl.h"
#include "core/real_messenger_core/kern_schritte.h"
#include "core/store/chat_repository/chat_repository.h"
#include "core/store/signal_store.h"
#include "core/wire/envelope.h"
#include "core/wire/payload.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace kelto {

class KeltoSignalStore;
class Umfrage;

// The relay refused because it does not know the address at all (no registration, no list).
bool relayKenntAdresseNicht(const std::exception_ptr& fehler);

// How long an outbox row waits for an address the relay does not know: as long as the relay
// keeps a queued message, after which a receiver that appears late would not get it either.
inline constexpr std::int64_t kUnbekannteAdresseFristMs = 14LL * 24 * 3600 * 1000;
struct NahKontakt;
struct NahSonderpost;
struct NahUmschlag;

// The core's sending side: one attempt per key at a time, the outbox of control payloads, the
// resend pass with the relay's throttle, and the hand-off of one payload to every device of an
// address (encrypted per device, over the relay or the radio) with copies for the own devices.
class KernVersandSchritte : public KernVerbindungsSchritte {
 public:
  using KernVerbindungsSchritte::KernVerbindungsSchritte;
  using Lebensdauer = ChatRepository::Lebensdauer;

  static constexpr std::size_t kHoechstTextBytes = 4096;

  QCoro::Task<> _sendeUnversandtes() override;
  // An unkeyed attempt (receipts, contact requests).
  QCoro::Task<> _versucheZuSenden(QString chatId, Payload payload) override;

  // Stores an own text as sending and starts its attempt without waiting for it.
  QCoro::Task<Message> sendMessage(QString chatId, QString text, std::optional<QString> antwortAuf, bool geheim,
                                   std::optional<Zeit> um);

  // With `eigeneNachricht` the attempt runs under that message's key; a request for a key
  // whose attempt runs is folded into one later resend pass.
  QCoro::Task<> _versuche(QString chatId, Payload payload, std::optional<QString> eigeneNachricht,
                          bool schonBeimRelay = false, bool schonInDerNaehe = false, bool vorlaeufig = false);
  // Stores a control payload in the outbox and attempts it; notes to self only go to the own devices.
  QCoro::Task<> _sendeSteuerung(QString chatId, Payload payload);
  QCoro::Task<Wegbescheid> _sendePayload(QString address, Payload payload, bool schonBeimRelay = false,
                                         bool schonInDerNaehe = false, bool spiegeln = true);
  // Several payloads to one address: per device all are encrypted, made durable with one
  // commit and their frames sent before the first answer is awaited. One outcome per payload.
  QCoro::Task<std::vector<Wegbescheid>> _sendePayloads(QString address, std::vector<Payload> payloads,
                                                       bool schonBeimRelay = false, bool schonInDerNaehe = false,
                                                       bool spiegeln = true);
  void _relayHatGebremst();
  // The lifetime a new message of the chat gets: the contact's or group's own, else the default.
  Lebensdauer _fristFuer(const QString& chatId);
  struct ChatFrist {
    bool bekannt = false;                  // a contact or group of that id exists
    std::optional<std::int64_t> sekunden;  // its own lifetime setting
  };
  ChatFrist _chatFrist(const QString& chatId);
  Lebensdauer _fristAus(const ChatFrist& chat);
  static Payload nachversand(const Message& message, Lebensdauer lebensdauer, const std::optional<QString>& rezept);
  static bool _spiegelfaehig(PayloadKind art);
  // The kinds that count in the notes-to-self chat.
  static bool _notizArt(PayloadKind art);
  // 16 random bytes in base64url without padding.
  static QString _neueId();

  // Receiving: envelopes of one sender device in arrival order; the relay message is confirmed
  // once handled. A handler failure that is not one of malformed input or a refused operation
  // leaves the envelope unconfirmed and the decryption undone, so that redelivery decrypts again.
  QCoro::Task<> _nimmUmschlag(std::optional<std::int64_t> q, QByteArray umschlag, QString from,
                              std::int64_t fromDevice) override;
  QCoro::Task<> _nimmUmschlagJetzt(std::optional<std::int64_t> q, bool ueberNaehe, QByteArray umschlag, QString from,
                                   std::int64_t geraet);
  void _behandleEingangsfehler(std::exception_ptr fehler);
  // Announces a stored incoming message once the write that stored it is on disk: after the
  // gathered commit, and never when that commit is lost (the envelope comes again).
  void _meldeEingang(const Message& m);
  // Whether a handler failure ends the handler silently (and the envelope is confirmed).
  static bool _stillerFehler(std::exception_ptr fehler);
  void _legeEingangAb(const QString& from, const Payload& payload, bool ueberNaehe, KeltoSignalStore& store,
                      MessageKind art = MessageKind::text);
  void _nimmSpiegel(const Payload& payload, KeltoSignalStore& store);
  // A text from another user: the remote-wipe code word, or an ordinary message.
  void _nimmText(const QString& from, const Payload& payload, bool ueberNaehe, KeltoSignalStore& store);
  // Nearby: set-up and halt of the radio, its contacts, envelopes and special frames that
  // arrive over it, and the pre-key bundle exchange.
  QCoro::Task<> _setzeNaheAuf() override;
  QCoro::Task<> _haltNahe() override;
  QList<NahKontakt> _nahKontakte();
  void _verarbeiteNaheEingang(const NahUmschlag& umschlag);
  void _verarbeiteSonderpost(const NahSonderpost& post);
  QCoro::Task<> _schickeBuendelUeberFunk(QString address);
  QCoro::Task<> _nimmBuendelUeberFunk(QString address, QByteArray daten);
  // Attachments from another user and the own attachments mirrored from another own device.
  void _legeAnhangAb(const QString& from, const Payload& payload, bool ueberNaehe, KeltoSignalStore& store);
  void _legeAnhangSpiegelAb(const QString& chat, const Payload& innen, const std::optional<Contact>& kontakt,
                            KeltoSignalStore& store);
  // Stores an attachment message with its row and recipe; none when the recipe is unusable or
  // another sender uses the id, else whether the row was new.
  std::optional<bool> _speichereAnhang(const QString& chat, const QString& sender, const Payload& payload,
                                       bool ueberNaehe, const std::optional<Contact>& kontakt, KeltoSignalStore& store);
  // `gruppe`: a receipt for a group message, to its sender alone. Its outbox row is written
  // before the task first waits, so that it shares the commit of the message it confirms; the
  // row is attempted after the receipt delay, together with the other receipts to that peer
  // that are due by then.
  QCoro::Task<> _sendeQuittung(QString peer, QString messageId, QString text = {},
                               std::optional<QString> gruppe = std::nullopt);
  // Whether a resend pass leaves this outbox row alone: a receipt waiting for its delay.
  bool _wartetNoch(std::int64_t seq) const { return _wartendeQuittungen.contains(seq); }
  void _quittiere(const QString& peer, const QStringList& refs, MessageStatus status, bool tilgen = false);
  // The row number of an own message in a chat; none when it is not stored.
  std::optional<std::int64_t> _eigeneSeq(const QString& chatId, const QString& id);

  // Contacts: requests go out unkeyed and again on every connect; answers through the outbox,
  // at most one waiting per address.
  QCoro::Task<Contact> addContact(QString text);
  QCoro::Task<> acceptRequest(QString address);
  QCoro::Task<> declineRequest(QString address);
  QCoro::Task<> removeContact(QString address);
  QString oeffneNotizen();
  QCoro::Task<> _wiederholeKontaktanfragen() override;
  void _nimmAnfrage(const QString& from, const Payload& payload, bool ueberNaehe, KeltoSignalStore& store);
  void _bestaetigeKontakt(const QString& from);
  void _lehnteAb(const QString& from);
  QCoro::Task<> _antworte(QString address, PayloadKind art);

  // Message operations (nachrichten_ops.cpp). Each makes its local change, tells
  // verlaufGeaendert and queues its payload in the outbox without waiting; own polls and
  // payment messages go like texts. The handlers apply the same payloads from a peer, from
  // another own device (actor: the own address) or from a group; a payload without exactly one
  // reference fails with StateError. Typing notices go only as ephemeral relay frames.
  QCoro::Task<> reagiere(QString chatId, QString messageId, std::optional<QString> zeichen);
  QCoro::Task<> stimme(QString chatId, QString messageId, std::vector<std::int64_t> auswahl);
  QCoro::Task<> widerrufe(QString chatId, QString messageId);
  QCoro::Task<> hefteAn(QString chatId, QString messageId, bool anheften);
  QCoro::Task<Message> bearbeite(QString chatId, QString messageId, QString text);
  QCoro::Task<Message> sendeUmfrage(QString chatId, Umfrage umfrage);
  QCoro::Task<Message> sendeZahlungsanfrage(QString chatId, Zahlungsanfrage anfrage);
  QCoro::Task<Message> sendeZahlungsbeleg(QString chatId, Zahlungsbeleg beleg, std::optional<QString> antwortAuf);
  QCoro::Task<> meldeTippen(QString chatId, bool tippt);
  // The handler of a reaction, vote, retraction, edit or pin; false for any other kind.
  bool _nimmOperation(const QString& chat, const QString& actor, const Payload& payload, KeltoSignalStore& store);
  void _nimmReaktion(const QString& chat, const QString& actor, const Payload& payload, KeltoSignalStore& store);
  void _nimmStimme(const QString& chat, const QString& actor, const Payload& payload, KeltoSignalStore& store);
  void _nimmWiderruf(const QString& chat, const QString& actor, const Payload& payload, KeltoSignalStore& store);
  void _nimmBearbeitung(const QString& chat, const QString& actor, const Payload& payload, KeltoSignalStore& store);
  void _nimmAnheften(const QString& chat, const Payload& payload, KeltoSignalStore& store);
  void _nimmTippen(const QString& sender, const Payload& payload);
  // A retracted own message leaves its address's chain at once, so it holds back nothing newer.
  void _verlasseKette(const QString& address, const QString& id);
  // Addresses with a send chain: one while something is queued or held back there.
  std::size_t _versandKettenZahl() const { return _versandKetten.size(); }
  // Stores an own message of `art` as sending and starts its attempt with the payload `baue`
  // makes from id, time and lifetime.
  using EigenerPayload = std::function<Payload(const QString&, Zeit, Lebensdauer)>;
  Message _sendeEigene(const QString& chatId, const QString& body, MessageKind art,
                       const std::optional<QString>& antwortAuf, const EigenerPayload& baue);

  // Device lists and joining: the core's own steps.
  QCoro::Task<bool> _pruefeEigeneListe(std::shared_ptr<RelayClient> client) override;
  QCoro::Task<> _frischeEigeneListeAuf() override;
  QCoro::Task<> _pruefeBeitritte() override;
  void beendeHinzufuegen() override;
  std::optional<std::set<std::int64_t>> _nurAn(const QString& address) override;
  bool _buendelPasstZurListe(const QString& address, const RelayBundleResponse& bundle,
                             const Geraeteliste* list) override;

  // Client-side groups (gruppen.cpp). Only the admin changes a group; every change is stored and
  // its state queued in the outbox for each member before the operation returns.
  QCoro::Task<Gruppe> legeGruppeAn(QString name, QStringList mitglieder);
  QCoro::Task<> benenneGruppe(QString id, QString name);
  QCoro::Task<> fuegeZuGruppeHinzu(QString id, QStringList adressen);
  QCoro::Task<> entferneAusGruppe(QString id, QString address);
  QCoro::Task<> verlasseGruppe(QString id);
  // The stored group; UnknownContactException without one, BearbeitungNichtMoeglichException
  // when `nurAdmin` and this identity is not its admin, or when it is no longer a member.
  Gruppe _fordereGruppe(const QString& id, bool nurAdmin = false);
  // The addresses not in `da`, each once, in the given order; ArgumentError for one that is no
  // active contact or is the own address.
  QStringList _pruefeNeue(const QStringList& adressen, const QStringList& da);
  // Queues the group's state for its members and `auchAn`, and sends it to the own other devices.
  void _verkuendeStand(const Gruppe& gruppe, const QStringList& auchAn = {});
  // Receiving: group messages, states, leaves and group receipts; false for any other payload.
  bool _nimmGruppenPost(const QString& from, const Payload& payload, bool ueberNaehe, KeltoSignalStore& store);
  void _nimmGruppenStand(const QString& from, const Payload& payload, KeltoSignalStore& store);
  void _nimmAustritt(const QString& from, const Payload& payload, KeltoSignalStore& store);
  void _nimmGruppe(const QString& from, const Payload& payload, bool ueberNaehe, KeltoSignalStore& store);
  void _legeGruppenNachrichtAb(const QString& gruppe, const QString& from, const Payload& innen, bool ueberNaehe,
                               KeltoSignalStore& store);
  void _quittiereGruppe(const QString& from, const QString& gruppe, const QStringList& ids);

 protected:
  // One payload to its handler, by kind.
  virtual QCoro::Task<> _behandle(QString from, Payload payload, bool ueberNaehe, KeltoSignalStore* store);
  // Group fan-out: the wrapped payload to every member not yet reached (gruppen.cpp).
  virtual QCoro::Task<Wegbescheid> _sendeAnGruppe(QString gruppe, Payload payload);
  // Device-list stamps and the session proof, added per send; none yet.
  virtual Payload _gestempelt(const QString& address, const Payload& payload);
  virtual QByteArray _klartextFuer(KeltoSignalStore& store, const QString& address, std::uint32_t geraet,
                                   const Payload& gestempelt, QByteArray bytes);

 private:
  struct Entschluesselt {
    QByteArray klartext;
    SignalStoreSchnappschuss vorher;
    StoreDelta geaendert;  // the keys the decryption changed
  };
  QCoro::Task<Entschluesselt> _entschluessele(KeltoSignalStore* store, std::uint64_t stand, QString from,
                                              std::uint32_t geraet, Envelope umschlag);
  QCoro::Task<> _macheRueckgaengig(KeltoSignalStore* store, std::uint64_t stand, const Entschluesselt* e);
  Contact _nimmAn(const Contact& kontakt);
  void _vergissKontakt(const QString& address);
  template <typename T>
  void _melde(async::Stream<T>& strom, const T& wert) {
    if (!strom.isClosed()) strom.add(wert);
  }
  // Runs `versuch` unless an attempt under `key` runs already; a pass that met the running one
  // gets another once it ended, if `nochOffen` (when given) says its work is still undone.
  QCoro::Task<> _einAnlaufZurZeit(QString key, std::function<QCoro::Task<>()> versuch,
                                  std::function<bool()> nochOffen = {});
  static QString _anlaufSchluessel(const QString& chatId, const QString& id);
  // Whether an own text is one a resend pass takes up.
  bool _nochUnversandt(const QString& chatId, const QString& id);
  // Whether an own text's attempt runs now and its chain holds back no newer text.
  bool _laeuftOhneZurueckgehaltene(const QString& chatId, const QString& id);
  QCoro::Task<> _versucheJetzt(QString chatId, Payload payload, std::optional<QString> id, bool schonBeimRelay,
                               bool schonInDerNaehe, bool vorlaeufig);
  // How an outbox attempt ended: gone, waiting or already under way (`weiter`); failed with an
  // error, the row stays (`gescheitert`); or the relay does not know the address (`unbekannt`),
  // the row stays unless it has outlived `kUnbekannteAdresseFristMs`.
  enum class AusgangsVersuch { weiter, gescheitert, unbekannt };
  // `angelegt` is the row's creation time; a row made now never counts as outlived.
  QCoro::Task<AusgangsVersuch> _versucheAusgang(std::int64_t seq, QString chatId, Payload payload,
                                                std::optional<std::int64_t> angelegt = std::nullopt);
  QCoro::Task<> _versucheAusgangJetzt(std::int64_t seq, QString chatId, Payload payload,
                                      std::optional<std::int64_t> angelegt, std::shared_ptr<AusgangsVersuch> ausgang);
  static bool _ueberlebt(std::int64_t angelegt);
  QCoro::Task<> _spiegleAnEigeneGeraete(QString address, Payload payload);
  QCoro::Task<> _spiegleNotiz(Payload payload);
  QCoro::Task<> _spiegle(QString chat, Payload payload, bool ohneGeheime = false);
  bool _routeOffen();
  void _meldeStatus(const QString& id, const QString& chatId, MessageStatus status);
  void _bleibtLiegen(const QString& chatId, const std::optional<QString>& id);
  QCoro::Task<std::vector<QByteArray>> _verschluessele(KeltoSignalStore* store, std::uint64_t stand, QString address,
                                                       std::uint32_t geraet, std::vector<Payload> gestempelt,
                                                       std::vector<QByteArray> bytes);
  QCoro::Task<> _loescheSitzung(KeltoSignalStore* store, std::uint64_t stand, QString address, std::uint32_t geraet);

  // One payload handed to a chain, in the order the chain was asked.
  struct Auftrag {
    Payload payload;
    bool schonBeimRelay = false;
    bool schonInDerNaehe = false;
    std::optional<QString> eigene;
    // Taken into the step of an older own message; its outcome is set when that step ends.
    bool genommen = false;
    std::optional<Wegbescheid> bescheid;
    std::exception_ptr fehler;
  };
  // Sends to one address one after another, so that a peer receives own messages in the order
  // they were written even when the first one waits for a bundle. An own message whose
  // attempt stayed pending holds back the newer own messages to that address until it went
  // out (or was confirmed), so that none overtakes it after a lost line; the resend pass takes
  // them up in their order.
  struct VersandKette {
    async::SerialExecutor kette;
    // Requests whose step has not begun, oldest first. The step of an own message takes the own
    // messages queued right behind it: they are encrypted together, made durable with one
    // commit and their frames written on one line before the first answer is awaited, in their
    // order. The relay stores what it accepts of a line in the order it came, so a lost line
    // loses the tail of a step and nothing before it. A refusal that lets a later frame of the
    // same step through (a rate that recovered between two frames) is not undone: that later
    // message arrives first.
    std::deque<std::shared_ptr<Auftrag>> folge;
    // Own messages whose last attempt in this chain stayed pending, by row number (the order
    // they were written in).
    std::map<std::int64_t, QString> liegen;
    // A message was held back behind an older one. A pass that began before it was written
    // does not know it, so the next own message that goes out starts another pass.
    bool zurueckgehalten = false;
  };
  QCoro::Task<Wegbescheid> _sendeGeordnet(QString address, Payload payload, bool schonBeimRelay = false,
                                          bool schonInDerNaehe = false, std::optional<QString> eigene = std::nullopt);
  QCoro::Task<Wegbescheid> _sendeInReihe(std::shared_ptr<VersandKette> kette, QString address,
                                         std::shared_ptr<Auftrag> auftrag);
  // Own messages one step takes at most.
  static constexpr std::size_t kHoechstensImSchritt = 64;
  std::shared_ptr<VersandKette> _ketteFuer(const QString& address);
  // Runs `schritt` as one step of the address's chain, which goes once it holds nothing.
  template <typename T>
  QCoro::Task<T> _inVersandKette(QString address, std::function<QCoro::Task<T>(std::shared_ptr<VersandKette>)> schritt);
  // Receipts whose delay ended, by peer, in the order they became due; one chain step sends all
  // that are due when it begins.
  struct FaelligeQuittung {
    std::int64_t seq;
    Payload payload;
  };
  std::map<QString, std::vector<FaelligeQuittung>> _faelligeQuittungen;
  std::set<std::int64_t> _wartendeQuittungen;
  QCoro::Task<> _schickeFaelligeQuittungen(QString peer);
  // The receipts' attempt: sent together, and the rows of those that went out deleted. True
  // once done (the chain step's result).
  QCoro::Task<bool> _versucheQuittungen(QString peer, std::vector<FaelligeQuittung> zeilen);
  // Whether an own message older than row `seq` to this address still waits in `kette.liegen`;
  // a retracted one does not wait.
  bool _aeltereLiegt(VersandKette& kette, const QString& address, std::int64_t seq);
  std::map<QString, std::shared_ptr<VersandKette>> _versandKetten;

  // Set while the throttle timer is armed and has not fired.
  std::shared_ptr<bool> _bremsLaeuft;
};

// A group this identity no longer belongs to: the attempt's message fails, its outbox row goes.
KELTO_FAILURE_KIND(KeinMitgliedMehr, MessengerException);

}  // namespace kelto
