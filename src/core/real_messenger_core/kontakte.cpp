// Contacts and contact requests.

#include "base/async/clock.h"
#include "base/async/spawn.h"
#include "core/crypto/kelto_address.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/real_messenger_core/versand.h"

namespace kelto {

namespace {

// Moves a contact between its states and exchanges the control messages that go with them. A
// contact added here starts as outgoingPending and turns active once the request is confirmed; an
// incoming one turns active by acceptance, and a refusal removes the contact. The local state is
// changed first and the message is sent in the background, so callers don't wait for the network.
// The methods that add, accept or remove a contact then have the nearby transport set up again.
Zeit jetzt() { return zeitAusMillis(async::systemClock().nowMillis()); }

Payload anfrage() { return Payload::control(PayloadKind::contactRequest, KernVersandSchritte::_neueId(), jetzt()); }

Contact mitZustand(const Contact& kontakt, ContactState zustand) {
  Contact::Aenderung aenderung;
  aenderung.state = zustand;
  return kontakt.copyWith(aenderung);
}

// On the Signal chain: no session with the address is left.
QCoro::Task<> loescheSitzungen(RealMessengerCore* k, KeltoSignalStore* store, std::uint64_t stand, QString address) {
  // The task waits its turn on the chain, and by then the core may hold another store or none.
  // Stamp and pointer are both compared before the pointer is used, since a new store could lie at
  // the old address.
  if (stand == k->oeffnungsStand() && k->_signalStore() == store) {
    store->deleteAllSessions(address);
    k->_signalRepository()->commit(*store);
  }
  co_return;
}

}  // namespace

QCoro::Task<Contact> KernVersandSchritte::addContact(QString text) {
  RealMessengerCore& k = kern();
  k._fordereOffen();
  // Normalized first, so that the comparison with the own address and the lookup see one spelling.
  const QString address = KeltoAddress::normalize(text);
  if (!KeltoAddress::isValid(address)) throw InvalidAddressException::fuer(text);
  if (address == k._eigeneAdresse()) throw InvalidAddressException::fuer(text, true);
  ChatRepository& repo = *k._chatRepo();
  if (const std::optional<Contact> da = repo.kontakt(address)) {
    // Adding a known contact again changes and sends nothing, except when that contact has asked
    // first: then adding it counts as accepting.
    if (da->state() != ContactState::incomingPending) co_return *da;
    const Contact angenommen = _nimmAn(*da);
    kern()._imHintergrund(k._richteNaheEin(), QStringLiteral("Nahbereich nach neuem Kontakt"));
    co_return angenommen;
  }
  const Contact neu(address, jetzt(), ContactState::outgoingPending);
  // Stored before the send attempt, so a request that doesn't get through is still found as
  // outgoingPending by _wiederholeKontaktanfragen.
  repo.speichereKontakt(neu);
  kern()._imHintergrund(k._richteNaheEin(), QStringLiteral("Nahbereich nach neuem Kontakt"));
  kern()._imHintergrund(_versucheZuSenden(address, anfrage()), QStringLiteral("Kontaktanfrage"));
  co_return neu;
}

// Leaves the nearby set-up to the callers, which start it after the new state is stored.
Contact KernVersandSchritte::_nimmAn(const Contact& kontakt) {
  const Contact aktiv = mitZustand(kontakt, ContactState::active);
  kern()._chatRepo()->speichereKontakt(aktiv);
  kern()._imHintergrund(_antworte(aktiv.address(), PayloadKind::contactAccept), QStringLiteral("Kontaktzusage"));
  return aktiv;
}

QCoro::Task<> KernVersandSchritte::acceptRequest(QString address) {
  _nimmAn(kern()._fordereKontakt(address));
  co_await kern()._richteNaheEin();
}

// Signal sessions are not touched here; removeContact deletes them itself.
void KernVersandSchritte::_vergissKontakt(const QString& address) {
  RealMessengerCore& k = kern();
  const Aufgeraeumt weg = k._chatRepo()->entferneKontakt(address);
  k._loescheDateien(weg.pfade);
  k._nahGeheimnisse.remove(address);
}

QCoro::Task<> KernVersandSchritte::declineRequest(QString address) {
  kern()._fordereKontakt(address);
  // The contact is gone before the answer is sent, so the answer works from the address alone.
  _vergissKontakt(address);
  kern()._imHintergrund(_antworte(address, PayloadKind::contactDecline), QStringLiteral("Kontaktabsage"));
  co_await kern()._richteNaheEin();
}

QCoro::Task<> KernVersandSchritte::removeContact(QString address) {
  RealMessengerCore& k = kern();
  kern()._fordereKontakt(address);
  _vergissKontakt(address);
  KeltoSignalStore* store = k._signalStore();
  // Taken before the wait on the chain, so that loescheSitzungen can tell whether the core still
  // has the same store.
  const std::uint64_t stand = k.oeffnungsStand();
  std::function<QCoro::Task<>()> loeschen = [&k, store, stand, address] {
    // The captures are passed by value into the coroutine, which therefore doesn't depend on the
    // lambda staying alive.
    return loescheSitzungen(&k, store, stand, address);
  };
  co_await k._signalKette.run<void>(std::move(loeschen));
  co_await k._richteNaheEin();
}

// The notes are a chat with the own address, which addContact refuses. The contact is created on
// first use only, so later calls keep its original time.
QString KernVersandSchritte::oeffneNotizen() {
  RealMessengerCore& k = kern();
  k._fordereOffen();
  const QString eigene = k._eigeneAdresse();
  if (!k._chatRepo()->kontakt(eigene)) k._chatRepo()->speichereKontakt(Contact(eigene, jetzt(), ContactState::active));
  return eigene;
}

void KernVersandSchritte::_nimmAnfrage(const QString& from, const Payload& payload, bool ueberNaehe,
                                       KeltoSignalStore& store) {
  RealMessengerCore& k = kern();
  const std::optional<Contact> da = k._chatRepo()->kontakt(from);
  if (!da || da->state() == ContactState::incomingPending) {
    _legeEingangAb(from, payload, ueberNaehe, store);
    return;
  }
  // Both sides asked each other: the crossing request confirms ours. An already active contact
  // just gets the acceptance again.
  if (da->state() == ContactState::outgoingPending) _bestaetigeKontakt(from);
  kern()._imHintergrund(_antworte(from, PayloadKind::contactAccept), QStringLiteral("Kontaktzusage"));
}

void KernVersandSchritte::_bestaetigeKontakt(const QString& from) {
  RealMessengerCore& k = kern();
  const std::optional<Contact> da = k._chatRepo()->kontakt(from);
  // Only an open request of our own can be confirmed, so a stray or repeated acceptance neither
  // activates a contact nor raises an event.
  if (!da || da->state() != ContactState::outgoingPending) return;
  k._chatRepo()->speichereKontakt(mitZustand(*da, ContactState::active));
  _melde(k.contactEvents(), ContactEvent{});
}

void KernVersandSchritte::_lehnteAb(const QString& from) {
  RealMessengerCore& k = kern();
  const std::optional<Contact> da = k._chatRepo()->kontakt(from);
  // A refusal counts only against a request still open; an active contact and its chat stay.
  if (!da || da->state() != ContactState::outgoingPending) return;
  _vergissKontakt(from);
  _melde(k.contactEvents(), ContactEvent{});
}

QCoro::Task<> KernVersandSchritte::_antworte(QString address, PayloadKind art) {
  RealMessengerCore& k = kern();
  ChatRepository* repo = k._chatRepo();
  // Runs in the background, so the repository may be gone by the time it starts.
  if (!repo) co_return;
  for (const AusgangEintrag& zeile : repo->ausgang()) {
    if (zeile.chatId != address) continue;
    try {
      const PayloadKind alt = Payload::fromBytes(zeile.nutzlast).art();
      // An older unsent answer gives way to the new one: with an acceptance still queued, a
      // decline removes it and only the decline goes out.
      if (alt == PayloadKind::contactAccept || alt == PayloadKind::contactDecline) repo->trageAusDemAusgang(zeile.seq);
    } catch (const PayloadFormatException&) {
      // Left alone: the resend pass drops it.
    }
  }
  co_await _sendeSteuerung(address, Payload::control(art, _neueId(), jetzt()));
}

QCoro::Task<> KernVersandSchritte::_wiederholeKontaktanfragen() {
  RealMessengerCore& k = kern();
  ChatRepository* repo = k._chatRepo();
  if (!repo) co_return;
  for (const Contact& c : repo->alleKontakte()) {
    if (c.state() == ContactState::outgoingPending) {
      // Each repeat is a new payload with its own id and time; it stops once the contact leaves
      // outgoingPending.
      kern()._imHintergrund(_versucheZuSenden(c.address(), anfrage()), QStringLiteral("Kontaktanfrage erneut"));
    }
  }
}

}  // namespace kelto
