#include "core/messenger_core/echter_kern.h"

#include "core/crypto/fern_codewort.h"
#include "core/real_messenger_core/real_messenger_core.h"

namespace kelto {

namespace {

// The chat repository of the open core; NotInitializedException while none is open.
ChatRepository& chats(const RealMessengerCore& kern) {
  kern._fordereChats();
  return *kern._chatRepo();
}

// The core has no such operation yet: the caller learns it instead of a silent no-op.
[[noreturn]] void nochNichtDa(const char* operation) {
  throw StateError(QStringLiteral("im Kern noch nicht da: ") + QString::fromLatin1(operation));
}

template <typename T = void>
QCoro::Task<T> fehlt(const char* operation) {
  if constexpr (std::is_void_v<T>) {
    nochNichtDa(operation);
    co_return;
  } else {
    std::optional<T> nie;
    nochNichtDa(operation);
    co_return std::move(*nie);
  }
}

}  // namespace

EchterKern::EchterKern(std::unique_ptr<RealMessengerCore> kern, QObject* parent)
    : MessengerCore(parent), _kern(std::move(kern)) {
  RealMessengerCore& k = *_kern;
  _abos.push_back(
      k.connectionStateChanges().listen([this](const ConnectionState& s) { Q_EMIT connectionStateChanges(s); }));
  _abos.push_back(k.incomingMessages().listen([this](const Message& m) { Q_EMIT incomingMessages(m); }));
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
}

EchterKern::~EchterKern() = default;

QCoro::Task<bool> EchterKern::initialize() { co_return co_await _kern->initialize(); }
QCoro::Task<QStringList> EchterKern::createIdentity() { co_return co_await _kern->createIdentity(); }
QCoro::Task<QString> EchterKern::restoreIdentity(QStringList words) {
  co_return co_await _kern->restoreIdentity(std::move(words));
}
QCoro::Task<QStringList> EchterKern::getRecoveryPhrase() { co_return co_await _kern->getRecoveryPhrase(); }
QCoro::Task<> EchterKern::lock() { co_await _kern->lock(); }
QCoro::Task<> EchterKern::wipeEverything() { co_await _kern->wipeEverything(); }
QCoro::Task<> EchterKern::dispose() {
  for (async::Subscription& abo : _abos) abo.cancel();
  co_await _kern->dispose();
}
QString EchterKern::eigeneAdresse() const { return _kern->_eigeneAdresse(); }

QCoro::Task<> EchterKern::connect() {
  _kern->_fordereOffen();
  co_return;
}
QCoro::Task<> EchterKern::disconnect() { co_return; }
QCoro::Task<> EchterKern::setPushEndpoint(std::optional<QString>) { co_return; }
QCoro::Task<AppPreferences> EchterKern::getPreferences() { co_return co_await _kern->getPreferences(); }
QCoro::Task<> EchterKern::setPreferences(AppPreferences einstellungen) {
  co_await _kern->setPreferences(std::move(einstellungen));
}

bool EchterKern::abgewiesen() const { return _kern->abgewiesen(); }
std::optional<AbmeldeGrund> EchterKern::abmeldung() const {
  const std::optional<Abmeldung>& a = _kern->abmeldung();
  if (!a) return std::nullopt;
  return AbmeldeGrund{a->unterzeichner, a->zeit};
}
std::optional<QString> EchterKern::neuesteFassung() const { return _kern->neuesteFassung(); }
ListenStand EchterKern::geraeteStand() const { return _kern->geraeteStand(); }

QCoro::Task<std::vector<Contact>> EchterKern::getContacts() { co_return chats(*_kern).alleKontakte(); }
QCoro::Task<std::vector<Gruppe>> EchterKern::getGruppen() { co_return chats(*_kern).alleGruppen(); }
QCoro::Task<std::vector<Message>> EchterKern::getMessages(QString chatId, std::int64_t limit) {
  co_return chats(*_kern).verlauf(chatId, limit);
}
QCoro::Task<Reaktionen> EchterKern::getReaktionen(QString chatId) { co_return chats(*_kern).reaktionen(chatId); }
QCoro::Task<Stimmen> EchterKern::getStimmen(QString chatId) { co_return chats(*_kern).stimmen(chatId); }
QCoro::Task<Anhaenge> EchterKern::getAnhaenge(QString chatId) { co_return chats(*_kern).anhaenge(chatId); }
QCoro::Task<std::map<QString, std::int64_t>> EchterKern::ungelesenJeChat() {
  co_return chats(*_kern).ungelesenJeChat();
}
QCoro::Task<std::vector<Verteiler>> EchterKern::getVerteiler() { co_return chats(*_kern).verteiler(); }
QCoro::Task<Fernloeschung> EchterKern::getFernloeschung() { co_return chats(*_kern).fernloeschung(); }
QCoro::Task<bool> EchterKern::hatFernCodewort() { co_return chats(*_kern).fernCodewort().has_value(); }
QCoro::Task<> EchterKern::markRead(QString chatId) {
  chats(*_kern).merkeGelesen(chatId);
  co_return;
}
QCoro::Task<std::int64_t> EchterKern::purgeExpiredMessages() {
  if (!_kern->_chatRepo()) co_return 0;
  const Aufgeraeumt weg = _kern->_chatRepo()->loescheAbgelaufene();
  _kern->_loescheDateien(weg.pfade);
  co_return weg.anzahl;
}
QCoro::Task<std::optional<Zeit>> EchterKern::naechsterVerfall() { co_return chats(*_kern).naechsterVerfall(); }
QCoro::Task<std::vector<Message>> EchterKern::sterne() { co_return chats(*_kern).sterne(); }
QCoro::Task<std::vector<Message>> EchterKern::suche(QString text) { co_return chats(*_kern).suche(text); }

QCoro::Task<> EchterKern::oeffneNotizen() { return fehlt("oeffneNotizen"); }
QCoro::Task<Message> EchterKern::sendMessage(QString, QString, std::optional<QString>, bool, std::optional<Zeit>) {
  return fehlt<Message>("sendMessage");
}
QCoro::Task<Message> EchterKern::sendeUmfrage(QString, Umfrage) { return fehlt<Message>("sendeUmfrage"); }
QCoro::Task<> EchterKern::bearbeite(QString, QString, QString) { return fehlt("bearbeite"); }
QCoro::Task<> EchterKern::widerrufe(QString, QString) { return fehlt("widerrufe"); }
QCoro::Task<> EchterKern::loescheFuerMich(QString, QString) { return fehlt("loescheFuerMich"); }
QCoro::Task<> EchterKern::reagiere(QString, QString, std::optional<QString>) { return fehlt("reagiere"); }
QCoro::Task<> EchterKern::stimme(QString, QString, std::vector<std::int64_t>) { return fehlt("stimme"); }
QCoro::Task<> EchterKern::hefteAn(QString, QString, bool) { return fehlt("hefteAn"); }
QCoro::Task<> EchterKern::setzeStern(QString, QString, bool) { return fehlt("setzeStern"); }
QCoro::Task<> EchterKern::meldeTippen(QString, bool) { return fehlt("meldeTippen"); }
QCoro::Task<> EchterKern::setzeChatFrist(QString, std::optional<std::chrono::seconds>) {
  return fehlt("setzeChatFrist");
}
QCoro::Task<> EchterKern::setzeOrdnung(QString, std::optional<bool>, std::optional<bool>, std::optional<bool>) {
  return fehlt("setzeOrdnung");
}
QCoro::Task<> EchterKern::setContactPresence(QString, bool) { return fehlt("setContactPresence"); }
QCoro::Task<SafetyNumber> EchterKern::getSafetyNumber(QString address) {
  co_return co_await _kern->getSafetyNumber(std::move(address));
}
QCoro::Task<> EchterKern::sendeLoeschanfrage(QString) { return fehlt("sendeLoeschanfrage"); }
bool EchterKern::geraetelisteWiderspruch(const QString& address) { return _kern->geraetelisteWiderspruch(address); }

QCoro::Task<Contact> EchterKern::addContact(QString) { return fehlt<Contact>("addContact"); }
QCoro::Task<> EchterKern::acceptRequest(QString) { return fehlt("acceptRequest"); }
QCoro::Task<> EchterKern::declineRequest(QString) { return fehlt("declineRequest"); }
QCoro::Task<> EchterKern::removeContact(QString) { return fehlt("removeContact"); }
QCoro::Task<QString> EchterKern::legeGruppeAn(QString, QStringList) { return fehlt<QString>("legeGruppeAn"); }
QCoro::Task<> EchterKern::benenneGruppe(QString, QString) { return fehlt("benenneGruppe"); }
QCoro::Task<> EchterKern::fuegeZuGruppeHinzu(QString, QStringList) { return fehlt("fuegeZuGruppeHinzu"); }
QCoro::Task<> EchterKern::entferneAusGruppe(QString, QString) { return fehlt("entferneAusGruppe"); }
QCoro::Task<> EchterKern::verlasseGruppe(QString) { return fehlt("verlasseGruppe"); }
QCoro::Task<std::set<QString>> EchterKern::zugestelltAn(QString, QString) {
  return fehlt<std::set<QString>>("zugestelltAn");
}
QCoro::Task<> EchterKern::speichereVerteiler(std::vector<Verteiler> listen) {
  chats(*_kern).speichereVerteiler(listen);
  co_return;
}
bool EchterKern::wiederhergestelltUnbekannt() { return _kern->wiederhergestelltUnbekannt(); }
void EchterKern::vergissWiederhergestelltUnbekannt() { _kern->vergissWiederhergestelltUnbekannt(); }
QCoro::Task<Message> EchterKern::sendeAnhang(QString, QString, bool, std::int64_t, QString) {
  return fehlt<Message>("sendeAnhang");
}
// Nothing runs that could be cancelled.
void EchterKern::brichAnhangVersandAb() {}
QCoro::Task<> EchterKern::holeAnhang(QString, QString) { return fehlt("holeAnhang"); }
QCoro::Task<QByteArray> EchterKern::anhangInhalt(QString, QString, std::int64_t) {
  return fehlt<QByteArray>("anhangInhalt");
}
QCoro::Task<QString> EchterKern::entschluesselterAnhang(QString, QString) {
  return fehlt<QString>("entschluesselterAnhang");
}
QCoro::Task<> EchterKern::verbraucheEinmal(QString, QString) { return fehlt("verbraucheEinmal"); }
QCoro::Task<> EchterKern::setzeFernloeschung(Fernloeschung fernloeschung) {
  if (fernloeschung.schwelle() < Fernloeschung::kStandardSchwelle) {
    Fernloeschung::Aenderung a;
    a.schwelle = Fernloeschung::kStandardSchwelle;
    fernloeschung = fernloeschung.copyWith(a);
  }
  chats(*_kern).speichereFernloeschung(fernloeschung);
  co_return;
}
QCoro::Task<> EchterKern::setzeFernCodewort(std::optional<QString> codewort) {
  ChatRepository& repo = chats(*_kern);
  repo.speichereFernCodewort(codewort ? std::optional<FernCodewort>(FernCodewort::aus(*codewort)) : std::nullopt);
  co_return;
}

}  // namespace kelto
