// Remote wipe: the settings and the code word, the request sent to a contact, and the requests
// that trusted contacts send here. Carrying the wipe out is the application state's task; the
// core only announces that it became due.

#include "base/async/clock.h"
#include "core/crypto/fern_codewort.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/real_messenger_core/versand.h"

namespace kelto {

namespace {

constexpr qsizetype kLaengsterCodewortText = 800;

Zeit fernJetzt() { return zeitAusMillis(async::systemClock().nowMillis()); }

}  // namespace

QCoro::Task<bool> RealMessengerCore::hatFernCodewort() {
  _fordereChats();
  co_return _chats->fernCodewort().has_value();
}

QCoro::Task<> RealMessengerCore::setzeFernCodewort(std::optional<QString> codewort) {
  _fordereChats();
  // Built before anything is written: a word of the wrong length changes nothing.
  const std::optional<FernCodewort> neu =
      codewort ? std::optional<FernCodewort>(FernCodewort::aus(*codewort)) : std::nullopt;
  _chats->speichereFernCodewort(neu);
  co_return;
}

QCoro::Task<Fernloeschung> RealMessengerCore::getFernloeschung() {
  _fordereChats();
  co_return _chats->fernloeschung();
}

QCoro::Task<> RealMessengerCore::setzeFernloeschung(Fernloeschung fernloeschung) {
  _fordereChats();
  // One trusted contact alone must never be able to wipe this installation.
  if (fernloeschung.schwelle() < Fernloeschung::kStandardSchwelle) {
    Fernloeschung::Aenderung a;
    a.schwelle = Fernloeschung::kStandardSchwelle;
    fernloeschung = fernloeschung.copyWith(a);
  }
  _chats->speichereFernloeschung(fernloeschung);
  co_return;
}

QCoro::Task<> RealMessengerCore::sendeLoeschanfrage(QString address) {
  _fordereChat(address);
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  const Payload anfrage = Payload::control(PayloadKind::loeschanfrage, KernVersandSchritte::_neueId(), fernJetzt());
  co_await versand->_sendeSteuerung(std::move(address), anfrage);
}

bool RealMessengerCore::_istFernCodewort(const QString& from, const Payload& payload) {
  const qsizetype laenge = payload.text().size();
  if (laenge < 1 || laenge > kLaengsterCodewortText) return false;
  ChatRepository& repo = *_chats;
  const Fernloeschung einstellungen = repo.fernloeschung();
  if (!einstellungen.an() || !einstellungen.vertraute().contains(from)) return false;
  const std::optional<Contact> kontakt = repo.kontakt(from);
  if (!kontakt || kontakt->state() != ContactState::active) return false;
  const std::optional<FernCodewort> codewort = repo.fernCodewort();
  return codewort && codewort->passt(payload.text());
}

void RealMessengerCore::_nimmLoeschanfrage(const QString& from, const Payload& payload) {
  _fordereChats();
  ChatRepository& repo = *_chats;
  const std::optional<Contact> kontakt = repo.kontakt(from);
  if (!kontakt || kontakt->state() != ContactState::active) return;
  const Fernloeschung alt = repo.fernloeschung();
  const Fernloeschung neu = alt.nimmAnfrage(from, fernJetzt(), payload.zeit());
  if (neu.alsJson() == alt.alsJson()) return;
  repo.speichereFernloeschung(neu);
  if (!alt.faellig() && neu.faellig() && !_fernloeschungAusgeloest.isClosed()) _fernloeschungAusgeloest.add(neu);
}

void KernVersandSchritte::_nimmText(const QString& from, const Payload& payload, bool ueberNaehe,
                                    KeltoSignalStore& store) {
  RealMessengerCore& k = kern();
  if (!k._istFernCodewort(from, payload)) {
    _legeEingangAb(from, payload, ueberNaehe, store);
    return;
  }
  // The code word is never stored; the receipt makes the sender blank it in its own chat.
  k._nimmLoeschanfrage(from, payload);
  k._imHintergrund(_sendeQuittung(from, payload.id(), QStringLiteral("tilgen")), QStringLiteral("Codewort-Quittung"));
}

}  // namespace kelto
