/*
 * Adapts a RealMessengerCore to the MessengerCore interface in two directions. Calls go down: an
 * operation hands its arguments to the core and passes the answer back, with small conversions
 * where the two sides use different types. Events come up: the constructor listens to the core's
 * streams, and each callback emits the matching signal at once. The subscriptions last until
 * dispose cancels them, so a listener that wants everything connects before initialize and expects
 * nothing after dispose. No chat data is kept here; reads go to the core each time.
 */
#include "core/messenger_core/echter_kern.h"

#include "core/anhang/ruhe_datei.h"
#include "core/real_messenger_core/real_messenger_core.h"

namespace kelto {

// Takes sole ownership of the core, which must not be null because the body dereferences it
// straight away. Subscribing here, before initialize can be called, means that a callback is
// already waiting for whatever the core reports while it opens.
EchterKern::EchterKern(std::unique_ptr<RealMessengerCore> kern, QObject* parent)
    : MessengerCore(parent), _kern(std::move(kern)) {
  // Bound to the member, since the parameter kern is empty once the initialiser list has moved
  // from it.
  RealMessengerCore& k = *_kern;
  // The callbacks capture a bare this pointer, so no subscription may deliver after this object is
  // gone; the handles kept in _abos are what lets dispose end them. A new stream needs a listen
  // call here as well as a signal in the interface, otherwise its events stop at the core.
  _abos.push_back(
      k.connectionStateChanges().listen([this](const ConnectionState& s) { Q_EMIT connectionStateChanges(s); }));
  // Passes the stream's own reference on without a copy. A directly connected slot runs inside
  // this callback and must copy the message if it wants to keep it; for a queued connection Qt
  // makes the copy.
  _abos.push_back(k.incomingMessages().listen([this](const Message& m) { Q_EMIT incomingMessages(m); }));
  // The event's content is dropped because the signal has no parameter. A listener learns only
  // that something changed and reads the new state with getContacts.
  _abos.push_back(k.contactEvents().listen([this](const ContactEvent&) { Q_EMIT contactEvents(); }));
  _abos.push_back(k.verlaufGeaendert().listen([this](const QString& c) { Q_EMIT verlaufGeaendert(c); }));
  _abos.push_back(k.tippen().listen([this](const TippMeldung& t) { Q_EMIT tippen(t); }));
  _abos.push_back(k.gruppenGeaendert().listen([this](const QString& g) { Q_EMIT gruppenGeaendert(g); }));
  _abos.push_back(
      k.fernloeschungAusgeloest().listen([this](const Fernloeschung& f) { Q_EMIT fernloeschungAusgeloest(f); }));
  _abos.push_back(k.neuesteFassungGemeldet().listen([this](const QString& f) { Q_EMIT neuesteFassungGemeldet(f); }));
  _abos.push_back(k.geraeteGeaendert().listen([this](const ListenStand& s) { Q_EMIT geraeteGeaendert(s); }));
  _abos.push_back(
      k.messageStatusUpdates().listen([this](const MessageStatusUpdate& u) { Q_EMIT messageStatusUpdates(u); }));
  _abos.push_back(k.anhangAenderungen().listen([this](const AnhangEintrag& a) { Q_EMIT anhangAenderungen(a); }));
  _abos.push_back(k.anhangFortschritt().listen([this](const AnhangFortschritt& p) { Q_EMIT anhangFortschritt(p); }));
  // The number the stream carries is dropped. The callbacks emit directly, with no queue in
  // between, so a message the core delivers before this report also leaves on incomingMessages
  // before oeffnungGemeldet. Deferring either one would break the order the interface promises.
  _abos.push_back(k.oeffnungGemeldet().listen([this](const std::uint64_t&) { Q_EMIT oeffnungGemeldet(); }));
}

// Defined here, where RealMessengerCore is a complete type, because destroying the unique_ptr
// needs its destructor. A destructor cannot await, so an orderly shutdown is the caller's job:
// await dispose first.
EchterKern::~EchterKern() = default;

QCoro::Task<bool> EchterKern::initialize() { co_return co_await _kern->initialize(); }
QCoro::Task<QStringList> EchterKern::createIdentity() { co_return co_await _kern->createIdentity(); }
QCoro::Task<QString> EchterKern::restoreIdentity(QStringList words) {
  co_return co_await _kern->restoreIdentity(std::move(words));
}
QCoro::Task<QStringList> EchterKern::getRecoveryPhrase() { co_return co_await _kern->getRecoveryPhrase(); }
// Leaves _abos untouched, as wipeEverything does, so the same subscriptions serve the next opening
// and listeners need not connect again.
QCoro::Task<> EchterKern::lock() { co_await _kern->lock(); }
QCoro::Task<> EchterKern::wipeEverything() { co_await _kern->wipeEverything(); }
// Cancels the subscriptions before the core shuts down, so that events of the shutdown are not
// turned into signals. The loop runs before the first suspension and so within the caller's own
// call. Only the constructor subscribes: a disposed object would stay silent even if it were
// initialized again.
QCoro::Task<> EchterKern::dispose() {
  for (async::Subscription& abo : _abos) abo.cancel();
  co_await _kern->dispose();
}
QString EchterKern::eigeneAdresse() const { return _kern->_eigeneAdresse(); }

QCoro::Task<> EchterKern::connect() { co_await _kern->connect(); }
QCoro::Task<> EchterKern::disconnect() { co_await _kern->disconnect(); }
// The core's call is not awaited; co_return is what makes this body a coroutine, and the task is
// already finished when the caller gets it. An exception from the core is stored in that task and
// surfaces when it is awaited. An empty string is passed on as a given endpoint; only nullopt
// means none.
QCoro::Task<> EchterKern::setPushEndpoint(std::optional<QString> endpunkt) {
  _kern->setPushEndpoint(std::move(endpunkt));
  co_return;
}
QCoro::Task<AppPreferences> EchterKern::getPreferences() { co_return co_await _kern->getPreferences(); }
QCoro::Task<> EchterKern::setPreferences(AppPreferences einstellungen) {
  co_await _kern->setPreferences(std::move(einstellungen));
}

bool EchterKern::abgewiesen() const { return _kern->abgewiesen(); }
// Copies the signer and the time into the interface's own struct, so the caller holds a value that
// later changes in the core do not touch. The empty case is handled first because an empty
// optional must not be dereferenced.
std::optional<AbmeldeGrund> EchterKern::abmeldung() const {
  const std::optional<Abmeldung>& a = _kern->abmeldung();
  if (!a) return std::nullopt;
  return AbmeldeGrund{a->unterzeichner, a->zeit};
}
std::optional<QString> EchterKern::neuesteFassung() const { return _kern->neuesteFassung(); }
ListenStand EchterKern::geraeteStand() const { return _kern->geraeteStand(); }

QCoro::Task<std::vector<Contact>> EchterKern::getContacts() { co_return co_await _kern->getContacts(); }
QCoro::Task<std::vector<Gruppe>> EchterKern::getGruppen() { co_return co_await _kern->getGruppen(); }
QCoro::Task<std::vector<Message>> EchterKern::getMessages(QString chatId, std::int64_t limit) {
  co_return co_await _kern->getMessages(std::move(chatId), limit);
}
QCoro::Task<Reaktionen> EchterKern::getReaktionen(QString chatId) {
  co_return co_await _kern->getReaktionen(std::move(chatId));
}
QCoro::Task<Stimmen> EchterKern::getStimmen(QString chatId) { co_return co_await _kern->getStimmen(std::move(chatId)); }
QCoro::Task<Anhaenge> EchterKern::getAnhaenge(QString chatId) {
  co_return co_await _kern->getAnhaenge(std::move(chatId));
}
QCoro::Task<std::map<QString, std::int64_t>> EchterKern::ungelesenJeChat() {
  co_return co_await _kern->ungelesenJeChat();
}
QCoro::Task<std::vector<Verteiler>> EchterKern::getVerteiler() { co_return co_await _kern->getVerteiler(); }
QCoro::Task<Fernloeschung> EchterKern::getFernloeschung() { co_return co_await _kern->getFernloeschung(); }
QCoro::Task<bool> EchterKern::hatFernCodewort() { co_return co_await _kern->hatFernCodewort(); }
QCoro::Task<> EchterKern::markRead(QString chatId) { co_await _kern->markRead(std::move(chatId)); }
QCoro::Task<std::int64_t> EchterKern::purgeExpiredMessages() { co_return co_await _kern->purgeExpiredMessages(); }
// The core answers this one directly, hence co_return without co_await: the task completes without
// suspending and exists only because the interface asks for one.
QCoro::Task<std::optional<Zeit>> EchterKern::naechsterVerfall() { co_return _kern->naechsterVerfall(); }
QCoro::Task<std::vector<Message>> EchterKern::sterne() { co_return co_await _kern->sterne(); }
QCoro::Task<std::vector<Message>> EchterKern::suche(QString text) { co_return co_await _kern->suche(std::move(text)); }

QCoro::Task<> EchterKern::oeffneNotizen() {
  _kern->oeffneNotizen();
  co_return;
}
// The strings live in this coroutine's frame and are not read again, so they can be moved. The
// time um goes down unexamined; whether it lies ahead is for the core to decide.
QCoro::Task<Message> EchterKern::sendMessage(QString chatId, QString text, std::optional<QString> antwortAuf,
                                             bool geheim, std::optional<Zeit> um) {
  co_return co_await _kern->sendMessage(std::move(chatId), std::move(text), std::move(antwortAuf), geheim, um);
}
QCoro::Task<Message> EchterKern::sendeUmfrage(QString chatId, Umfrage umfrage) {
  co_return co_await _kern->sendeUmfrage(std::move(chatId), std::move(umfrage));
}
QCoro::Task<> EchterKern::bearbeite(QString chatId, QString messageId, QString text) {
  co_await _kern->bearbeite(std::move(chatId), std::move(messageId), std::move(text));
}
QCoro::Task<> EchterKern::widerrufe(QString chatId, QString messageId) {
  co_await _kern->widerrufe(std::move(chatId), std::move(messageId));
}
QCoro::Task<> EchterKern::loescheFuerMich(QString chatId, QString messageId) {
  co_await _kern->loescheFuerMich(std::move(chatId), std::move(messageId));
}
QCoro::Task<> EchterKern::reagiere(QString chatId, QString messageId, std::optional<QString> reaktion) {
  co_await _kern->reagiere(std::move(chatId), std::move(messageId), std::move(reaktion));
}
QCoro::Task<> EchterKern::stimme(QString chatId, QString messageId, std::vector<std::int64_t> auswahl) {
  co_await _kern->stimme(std::move(chatId), std::move(messageId), std::move(auswahl));
}
QCoro::Task<> EchterKern::hefteAn(QString chatId, QString messageId, bool angeheftet) {
  co_await _kern->hefteAn(std::move(chatId), std::move(messageId), angeheftet);
}
QCoro::Task<> EchterKern::setzeStern(QString chatId, QString messageId, bool stern) {
  co_await _kern->setzeStern(std::move(chatId), std::move(messageId), stern);
}
QCoro::Task<> EchterKern::meldeTippen(QString chatId, bool tippt) {
  co_await _kern->meldeTippen(std::move(chatId), tippt);
}
// The test asks whether a value is present, not whether it is non-zero. With nullopt, lebensdauer
// stays default-constructed; 0 s is assigned and keeps its meaning of never expiring; 3600 s is
// assigned as one hour. Treating zero like nullopt would give the chat the default lifetime
// instead.
QCoro::Task<> EchterKern::setzeChatFrist(QString chatId, std::optional<std::chrono::seconds> frist) {
  ChatRepository::Lebensdauer lebensdauer;
  if (frist) lebensdauer = *frist;
  co_await _kern->setzeChatFrist(std::move(chatId), lebensdauer);
}
// The optionals are passed on unopened because false and nullopt differ: (nullopt, true, nullopt)
// archives the chat and leaves the other two flags alone, while (nullopt, false, nullopt) takes it
// out of the archive.
QCoro::Task<> EchterKern::setzeOrdnung(QString chatId, std::optional<bool> angeheftet, std::optional<bool> archiviert,
                                       std::optional<bool> stumm) {
  co_await _kern->setzeOrdnung(std::move(chatId), angeheftet, archiviert, stumm);
}
QCoro::Task<> EchterKern::setContactPresence(QString address, bool zeigt) {
  co_await _kern->setContactPresence(std::move(address), zeigt);
}
QCoro::Task<SafetyNumber> EchterKern::getSafetyNumber(QString address) {
  co_return co_await _kern->getSafetyNumber(std::move(address));
}
QCoro::Task<> EchterKern::sendeLoeschanfrage(QString chatId) { co_await _kern->sendeLoeschanfrage(std::move(chatId)); }
bool EchterKern::geraetelisteWiderspruch(const QString& address) { return _kern->geraetelisteWiderspruch(address); }

QCoro::Task<Contact> EchterKern::addContact(QString text) { co_return co_await _kern->addContact(std::move(text)); }
QCoro::Task<> EchterKern::acceptRequest(QString address) { co_await _kern->acceptRequest(std::move(address)); }
QCoro::Task<> EchterKern::declineRequest(QString address) { co_await _kern->declineRequest(std::move(address)); }
QCoro::Task<> EchterKern::removeContact(QString address) { co_await _kern->removeContact(std::move(address)); }
QCoro::Task<QString> EchterKern::legeGruppeAn(QString name, QStringList mitglieder) {
  const Gruppe gruppe = co_await _kern->legeGruppeAn(std::move(name), std::move(mitglieder));
  co_return gruppe.id();
}
QCoro::Task<> EchterKern::benenneGruppe(QString gruppenId, QString name) {
  co_await _kern->benenneGruppe(std::move(gruppenId), std::move(name));
}
QCoro::Task<> EchterKern::fuegeZuGruppeHinzu(QString gruppenId, QStringList adressen) {
  co_await _kern->fuegeZuGruppeHinzu(std::move(gruppenId), std::move(adressen));
}
QCoro::Task<> EchterKern::entferneAusGruppe(QString gruppenId, QString address) {
  co_await _kern->entferneAusGruppe(std::move(gruppenId), std::move(address));
}
QCoro::Task<> EchterKern::verlasseGruppe(QString gruppenId) { co_await _kern->verlasseGruppe(std::move(gruppenId)); }
QCoro::Task<std::set<QString>> EchterKern::zugestelltAn(QString gruppenId, QString messageId) {
  co_return co_await _kern->zugestelltAn(std::move(gruppenId), std::move(messageId));
}
QCoro::Task<> EchterKern::speichereVerteiler(std::vector<Verteiler> listen) {
  co_await _kern->speichereVerteiler(std::move(listen));
}
bool EchterKern::wiederhergestelltUnbekannt() { return _kern->wiederhergestelltUnbekannt(); }
void EchterKern::vergissWiederhergestelltUnbekannt() { _kern->vergissWiederhergestelltUnbekannt(); }
// The interface takes a plain string where the core takes an optional one, so an empty name
// becomes nullopt: "foto.jpg" is passed on, "" arrives as no name given.
QCoro::Task<Message> EchterKern::sendeAnhang(QString chatId, QString pfad, bool einmal, std::int64_t groesse,
                                             QString name) {
  std::optional<QString> anzeige;
  if (!name.isEmpty()) anzeige = std::move(name);
  co_return co_await _kern->sendeAnhang(std::move(chatId), std::move(pfad), einmal, groesse, std::move(anzeige));
}
// Awaits nothing, so it can be called while the task from sendeAnhang is still pending; the
// outcome shows in that task.
void EchterKern::brichAnhangVersandAb() { _kern->brichAnhangVersandAb(); }
QCoro::Task<> EchterKern::holeAnhang(QString chatId, QString messageId) {
  co_await _kern->holeAnhang(std::move(chatId), std::move(messageId));
}
// The length is compared after the core has returned the plaintext, and the limit itself is still
// allowed: with grenze 1000, 1000 bytes are returned and 1001 throw. The exception reaches the
// caller on awaiting the task.
QCoro::Task<QByteArray> EchterKern::anhangInhalt(QString chatId, QString messageId, std::int64_t grenze) {
  QByteArray inhalt = co_await _kern->anhangInhalt(std::move(chatId), std::move(messageId));
  if (inhalt.size() > grenze) throw RuheDateiZuGross(grenze);
  co_return inhalt;
}
// The returned path is not recorded here, so the caller must keep it and hand it to gibAnhangFrei
// when done with the file.
QCoro::Task<QString> EchterKern::entschluesselterAnhang(QString chatId, QString messageId) {
  co_return co_await _kern->entschluesselterAnhang(std::move(chatId), std::move(messageId));
}
void EchterKern::gibAnhangFrei(const QString& pfad) { _kern->gibAnhangFrei(pfad); }
QCoro::Task<> EchterKern::verbraucheEinmal(QString chatId, QString messageId) {
  co_await _kern->verbraucheEinmal(std::move(chatId), std::move(messageId));
}
QCoro::Task<> EchterKern::setzeFernloeschung(Fernloeschung fernloeschung) {
  co_await _kern->setzeFernloeschung(std::move(fernloeschung));
}
// Unlike the name in sendeAnhang, an empty string is not turned into none here; only nullopt asks
// for the stored code word to be deleted.
QCoro::Task<> EchterKern::setzeFernCodewort(std::optional<QString> codewort) {
  co_await _kern->setzeFernCodewort(std::move(codewort));
}

// ---- Own devices, payments and backups ----

bool EchterKern::hatGeraeteliste() { return _kern->hatGeraeteliste(); }
std::vector<GeraetAnzeige> EchterKern::eigeneGeraete() { return _kern->eigeneGeraete(); }
std::optional<int> EchterKern::geraeteZahl() const { return _kern->geraeteZahl(); }
std::optional<std::int64_t> EchterKern::relayVerschweigtListe() const { return _kern->relayVerschweigtListe(); }
std::optional<int> EchterKern::zuletztHinzugefuegt() const { return _kern->zuletztHinzugefuegt(); }
std::optional<QString> EchterKern::beitrittscode() const { return _kern->beitrittscode(); }
// Opens the window during which beitrittscode has a value. Its counterpart beendeHinzufuegen is a
// plain call and needs no await.
QCoro::Task<QString> EchterKern::starteHinzufuegen() { co_return co_await _kern->starteHinzufuegen(); }
void EchterKern::beendeHinzufuegen() { _kern->beendeHinzufuegen(); }
QCoro::Task<> EchterKern::trittBei(QString code) { co_await _kern->trittBei(std::move(code)); }
void EchterKern::brichBeitrittAb() { _kern->brichBeitrittAb(); }
QCoro::Task<> EchterKern::meldeGeraetAb(int geraet) { co_await _kern->meldeGeraetAb(geraet); }
QCoro::Task<> EchterKern::meldeDiesesGeraetAb() { co_await _kern->meldeDiesesGeraetAb(); }
QCoro::Task<> EchterKern::meldeAlleAnderenAb() { co_await _kern->meldeAlleAnderenAb(); }
QCoro::Task<> EchterKern::setzeZurueck() { co_await _kern->setzeZurueck(); }
std::shared_ptr<TestUmgebung> EchterKern::testUmgebung() { return _kern->testUmgebung(); }

QCoro::Task<Message> EchterKern::sendeZahlungsanfrage(QString chatId, Zahlungsanfrage anfrage) {
  co_return co_await _kern->sendeZahlungsanfrage(std::move(chatId), std::move(anfrage));
}
QCoro::Task<Message> EchterKern::sendeZahlungsbeleg(QString chatId, Zahlungsbeleg beleg,
                                                    std::optional<QString> antwortAuf) {
  co_return co_await _kern->sendeZahlungsbeleg(std::move(chatId), std::move(beleg), std::move(antwortAuf));
}
QCoro::Task<QByteArray> EchterKern::erstelleSicherung(bool mitDateien) {
  co_return co_await _kern->erstelleSicherung(mitDateien);
}
// QByteArray shares its data implicitly. Moving it leaves no second reference in this frame, which
// would otherwise force a full copy if the core changed the bytes. A result of 0 is a success that
// added nothing; failures come as exceptions.
QCoro::Task<std::int64_t> EchterKern::spieleSicherungEin(QByteArray daten) {
  co_return co_await _kern->spieleSicherungEin(std::move(daten));
}

}  // namespace kelto
