// Client-side groups: the admin's changes and their announcement to the members, the fan-out of
// a group message to every member, and the group payloads of the receive path. The relay sees
// none of it: every group payload is a one-to-one message to one member.

#include "base/async/clock.h"
#include "core/errors/fehler.h"
#include "core/models/umfrage.h"
#include "core/net/relay_client/relay_client.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/real_messenger_core/versand.h"

#include <algorithm>
#include <exception>

namespace kelto {

namespace {

// How far a received state may jump ahead of the stored version.
constexpr std::int64_t kGroessterVersionsSprung = 65536;

Zeit gruppenJetzt() { return zeitAusMillis(async::systemClock().nowMillis()); }

// The trimmed name; ArgumentError for an empty or too long one.
QString gruppenName(const QString& name) {
  const QString getrimmt = name.trimmed();
  if (getrimmt.isEmpty() || getrimmt.size() > Gruppe::kMaxNamenslaenge) {
    throw argumentError("name", QStringLiteral("leer oder zu lang: ") + name);
  }
  return getrimmt;
}

QStringList ohneMitglied(QStringList liste, const QString& wer) {
  liste.removeAll(wer);
  return liste;
}

// A copy for the own other devices; it never fails the change it copies.
QCoro::Task<> anEigeneGeraete(KernVersandSchritte* schritte, QString eigene, Payload payload) {
  try {
    co_await schritte->_sendePayload(std::move(eigene), std::move(payload), false, false, false);
  } catch (...) {
    // The own devices learn the group's state with its next change.
  }
}

}  // namespace

QCoro::Task<Gruppe> RealMessengerCore::legeGruppeAn(QString name, QStringList mitglieder) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_return co_await versand->legeGruppeAn(std::move(name), std::move(mitglieder));
}

QCoro::Task<> RealMessengerCore::benenneGruppe(QString gruppenId, QString name) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_await versand->benenneGruppe(std::move(gruppenId), std::move(name));
}

QCoro::Task<> RealMessengerCore::fuegeZuGruppeHinzu(QString gruppenId, QStringList adressen) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_await versand->fuegeZuGruppeHinzu(std::move(gruppenId), std::move(adressen));
}

QCoro::Task<> RealMessengerCore::entferneAusGruppe(QString gruppenId, QString address) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_await versand->entferneAusGruppe(std::move(gruppenId), std::move(address));
}

QCoro::Task<> RealMessengerCore::verlasseGruppe(QString gruppenId) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_await versand->verlasseGruppe(std::move(gruppenId));
}

Gruppe KernVersandSchritte::_fordereGruppe(const QString& id, bool nurAdmin) {
  RealMessengerCore& k = kern();
  k._fordereOffen();
  std::optional<Gruppe> gruppe = k._chatRepo()->gruppe(id);
  if (!gruppe) throw UnknownContactException::fuer(id);
  if (nurAdmin && gruppe->admin() != k._eigeneAdresse()) throw BearbeitungNichtMoeglichException::nurDerAdmin();
  if (!gruppe->aktiv()) throw BearbeitungNichtMoeglichException::nichtMehrMitglied();
  return std::move(*gruppe);
}

QStringList KernVersandSchritte::_pruefeNeue(const QStringList& adressen, const QStringList& da) {
  RealMessengerCore& k = kern();
  ChatRepository& repo = *k._chatRepo();
  const QString eigene = k._eigeneAdresse();
  QStringList neue;
  for (const QString& address : adressen) {
    // The notes chat makes the own address a contact; it is never a member to add.
    const std::optional<Contact> kontakt = address == eigene ? std::nullopt : repo.kontakt(address);
    if (!kontakt || kontakt->state() != ContactState::active) {
      throw argumentError("mitglied", QStringLiteral("kein aktiver Kontakt: ") + address);
    }
    if (!da.contains(address) && !neue.contains(address)) neue << address;
  }
  return neue;
}

QCoro::Task<Gruppe> KernVersandSchritte::legeGruppeAn(QString name, QStringList mitglieder) {
  RealMessengerCore& k = kern();
  k._fordereOffen();
  const QString getrimmt = gruppenName(name);
  const QStringList andere = _pruefeNeue(mitglieder, {});
  if (andere.isEmpty() || andere.size() >= Gruppe::kMaxMitglieder) {
    throw argumentError("mitglieder", QStringLiteral("1 bis 19: ") + QString::number(mitglieder.size()));
  }
  const QString eigene = k._eigeneAdresse();
  const Gruppe gruppe(QStringLiteral("g-") + _neueId(), getrimmt, eigene, QStringList{eigene} + andere, 1);
  k._chatRepo()->speichereGruppe(gruppe);
  _verkuendeStand(gruppe);
  _melde(k.gruppenGeaendert(), gruppe.id());
  co_return gruppe;
}

QCoro::Task<> KernVersandSchritte::benenneGruppe(QString id, QString name) {
  RealMessengerCore& k = kern();
  const Gruppe gruppe = _fordereGruppe(id, true);
  Gruppe::Aenderung aenderung;
  aenderung.name = gruppenName(name);
  aenderung.version = gruppe.version() + 1;
  const Gruppe neu = gruppe.copyWith(aenderung);
  k._chatRepo()->speichereGruppe(neu);
  _verkuendeStand(neu);
  _melde(k.gruppenGeaendert(), id);
  co_return;
}

QCoro::Task<> KernVersandSchritte::fuegeZuGruppeHinzu(QString id, QStringList adressen) {
  RealMessengerCore& k = kern();
  const Gruppe gruppe = _fordereGruppe(id, true);
  const QStringList neue = _pruefeNeue(adressen, gruppe.mitglieder());
  if (neue.isEmpty()) co_return;
  if (gruppe.mitglieder().size() + neue.size() > Gruppe::kMaxMitglieder) {
    throw argumentError("neue", QStringLiteral("zu viele Mitglieder: ") + QString::number(neue.size()));
  }
  const std::int64_t version = gruppe.version() + 1;
  Zuordnung aufgenommen = gruppe.aufgenommen();
  for (const QString& address : neue) aufgenommen.setze(address, version);
  Gruppe::Aenderung aenderung;
  aenderung.mitglieder = gruppe.mitglieder() + neue;
  aenderung.version = version;
  aenderung.aufgenommen = std::move(aufgenommen);
  const Gruppe neu = gruppe.copyWith(aenderung);
  k._chatRepo()->speichereGruppe(neu);
  _verkuendeStand(neu);
  _melde(k.gruppenGeaendert(), id);
}

QCoro::Task<> KernVersandSchritte::entferneAusGruppe(QString id, QString address) {
  RealMessengerCore& k = kern();
  const Gruppe gruppe = _fordereGruppe(id, true);
  if (address == k._eigeneAdresse() || !gruppe.mitglieder().contains(address)) co_return;
  const QStringList rest = ohneMitglied(gruppe.mitglieder(), address);
  Gruppe::Aenderung aenderung;
  aenderung.mitglieder = rest;
  aenderung.aufgenommen = Gruppe::nurFuer(gruppe.aufgenommen(), rest);
  aenderung.version = gruppe.version() + 1;
  const Gruppe neu = gruppe.copyWith(aenderung);
  k._chatRepo()->speichereGruppe(neu);
  // The removed member learns of its removal from the same state.
  _verkuendeStand(neu, {address});
  _melde(k.gruppenGeaendert(), id);
}

QCoro::Task<> KernVersandSchritte::verlasseGruppe(QString id) {
  RealMessengerCore& k = kern();
  const Gruppe gruppe = _fordereGruppe(id);
  const QString eigene = k._eigeneAdresse();
  const QStringList rest = ohneMitglied(gruppe.mitglieder(), eigene);
  for (const QString& address : rest) {
    // Each leave is in the outbox before the group is stored as left.
    k._imHintergrund(_sendeSteuerung(address, Payload::gruppenAustritt(_neueId(), id, gruppenJetzt())),
                     QStringLiteral("Gruppenaustritt"));
  }
  if (!k._bekannteGeraete(*k._signalStore(), eigene).empty()) {
    k._imHintergrund(anEigeneGeraete(this, eigene, Payload::gruppenAustritt(_neueId(), id, gruppenJetzt())),
                     QStringLiteral("Gruppenaustritt an eigene Geraete"));
  }
  Gruppe::Aenderung aenderung;
  aenderung.aktiv = false;
  aenderung.verlassen = true;
  aenderung.mitglieder = rest;
  aenderung.aufgenommen = Gruppe::nurFuer(gruppe.aufgenommen(), rest);
  if (gruppe.admin() == eigene) aenderung.admin = Gruppe::nachfolger(gruppe.mitglieder(), eigene);
  k._chatRepo()->speichereGruppe(gruppe.copyWith(aenderung));
  _melde(k.gruppenGeaendert(), id);
  co_return;
}

void KernVersandSchritte::_verkuendeStand(const Gruppe& gruppe, const QStringList& auchAn) {
  RealMessengerCore& k = kern();
  const QString eigene = k._eigeneAdresse();
  QStringList empfaenger;
  for (const QString& address : gruppe.mitglieder() + auchAn) {
    if (address != eigene && !empfaenger.contains(address)) empfaenger << address;
  }
  const QString stand = gruppe.standText();
  for (const QString& address : empfaenger) {
    // Eager: the row is in the outbox when this returns; the attempt runs on.
    k._imHintergrund(_sendeSteuerung(address, Payload::gruppenStand(_neueId(), gruppe.id(), stand, gruppenJetzt())),
                     QStringLiteral("Gruppenstand"));
  }
  if (!k._bekannteGeraete(*k._signalStore(), eigene).empty()) {
    k._imHintergrund(
        anEigeneGeraete(this, eigene, Payload::gruppenStand(_neueId(), gruppe.id(), stand, gruppenJetzt())),
        QStringLiteral("Gruppenstand an eigene Geraete"));
  }
}

QCoro::Task<Wegbescheid> KernVersandSchritte::_sendeAnGruppe(QString id, Payload payload) {
  RealMessengerCore& k = kern();
  ChatRepository* repo = k._chatRepo();
  const std::optional<Gruppe> gruppe = repo ? repo->gruppe(id) : std::nullopt;
  if (!gruppe) co_return Wegbescheid{Weg::liegt, QStringLiteral("keine solche Gruppe"), false, false};
  if (!gruppe->aktiv()) throw KeinMitgliedMehr(QStringLiteral("nicht mehr Mitglied von ") + id);
  const QString eigene = k._eigeneAdresse();
  const QStringList andere = ohneMitglied(gruppe->mitglieder(), eigene);
  // Nobody could ever receive it; sent would claim a delivery that cannot happen.
  if (andere.isEmpty()) throw KeinMitgliedMehr(QStringLiteral("niemand sonst in ") + id);

  const Payload huelle = Payload::inGruppe(id, payload);
  const std::pair<QString, QString> schluessel{id, payload.id()};
  std::set<QString> erreicht = k._gruppenVersand[schluessel];
  const std::set<QString> bestaetigt = repo->zugestelltAn(id, payload.id());
  const bool geheim = repo->geheimeNachrichten().contains(payload.id());
  const std::shared_ptr<bool> lebt = k._lebt;
  const std::uint64_t stand = k.oeffnungsStand();
  // After every send: still this opening, and what was reached is remembered for the next attempt.
  auto merke = [&] {
    if (!*lebt || stand != k.oeffnungsStand() || !k._chatRepo()) throw NotInitializedException::instanz();
    k._gruppenVersand[schluessel] = erreicht;
  };

  bool liegt = false;
  QStringList unbekannt;
  for (const QString& mitglied : andere) {
    if (erreicht.contains(mitglied) || bestaetigt.contains(mitglied)) continue;
    std::exception_ptr fehler;
    Weg weg = Weg::liegt;
    try {
      const Wegbescheid bescheid = co_await _sendePayload(mitglied, huelle, false, false, false);
      weg = bescheid.weg;
    } catch (...) {
      fehler = std::current_exception();
    }
    if (fehler && relayKenntAdresseNicht(fehler)) {
      unbekannt << mitglied;
    } else if (fehler || weg == Weg::liegt) {
      liegt = true;
    } else {
      erreicht.insert(mitglied);
    }
    merke();
  }

  // A secret message is never copied to the own devices.
  if (!geheim && !erreicht.contains(eigene) && !k._bekannteGeraete(*k._signalStore(), eigene).empty()) {
    try {
      const Wegbescheid bescheid = co_await _sendePayload(eigene, huelle, false, false, false);
      if (bescheid.weg != Weg::liegt) erreicht.insert(eigene);
    } catch (...) {
      // The own devices are not members to wait for.
    }
    merke();
  }

  if (liegt) co_return Wegbescheid{Weg::liegt, QStringLiteral("ein Mitglied liegt"), false, false};
  const bool andereErreicht = !bestaetigt.empty() || std::any_of(erreicht.begin(), erreicht.end(),
                                                                 [&](const QString& a) { return a != eigene; });
  // Not sent before at least one member has it: the members the relay does not know yet are
  // tried again with the whole message on the next pass.
  if (!andereErreicht) co_return Wegbescheid{Weg::liegt, QStringLiteral("an niemanden erreichbar"), false, false};
  // Sent; each member the relay did not know gets the message from the outbox, on every pass
  // until the relay takes it.
  k._gruppenVersand.erase(schluessel);
  // The state that removed this identity may have come while the message went: the members
  // drop it, so it reached nobody.
  const std::optional<Gruppe> danach = k._chatRepo()->gruppe(id);
  if (!danach || !danach->aktiv()) throw KeinMitgliedMehr(QStringLiteral("nicht mehr Mitglied von ") + id);
  for (const QString& mitglied : unbekannt) k._chatRepo()->legeInAusgang(mitglied, huelle.toBytes());
  co_return Wegbescheid{Weg::relay, QStringLiteral("an alle"), false, false};
}

bool KernVersandSchritte::_nimmGruppenPost(const QString& from, const Payload& payload, bool ueberNaehe,
                                           KeltoSignalStore& store) {
  switch (payload.art().wert()) {
    case PayloadKind::gruppe:
      _nimmGruppe(from, payload, ueberNaehe, store);
      return true;
    case PayloadKind::gruppenStand:
      _nimmGruppenStand(from, payload, store);
      return true;
    case PayloadKind::gruppenAustritt:
      _nimmAustritt(from, payload, store);
      return true;
    case PayloadKind::deliveryReceipt:
      // A receipt from the own address is a mirror and has no effect.
      if (!payload.gruppe() || from == kern()._eigeneAdresse()) return false;
      _quittiereGruppe(from, *payload.gruppe(), payload.refs());
      return true;
    default:
      return false;
  }
}

void KernVersandSchritte::_nimmGruppenStand(const QString& from, const Payload& payload, KeltoSignalStore& store) {
  RealMessengerCore& k = kern();
  ChatRepository& repo = *k._chatRepo();
  if (!payload.gruppe()) return;
  const std::optional<Gruppe> zustand = Gruppe::lies(*payload.gruppe(), payload.text());
  if (!zustand || zustand->admin() != from) return;
  const QString eigene = k._eigeneAdresse();
  const bool mitMir = zustand->mitglieder().contains(eigene);
  const std::optional<Gruppe> bisher = repo.gruppe(zustand->id());
  std::optional<Gruppe> neu;
  if (!bisher) {
    if (!mitMir) return;
    if (from != eigene) {
      // Only a contact may put this identity into a group.
      const std::optional<Contact> kontakt = repo.kontakt(from);
      if (!kontakt || kontakt->state() != ContactState::active) return;
    }
    neu = *zustand;
  } else {
    const bool wiederAufgenommen = bisher->verlassen() && mitMir && bisher->version() < zustand->aufgenommenIn(eigene);
    if (bisher->verlassen() && !wiederAufgenommen) return;
    // The successor may speak before the old admin's leave arrived, but only for the same members.
    const bool vomNachfolger = Gruppe::nachfolger(bisher->mitglieder(), bisher->admin()) == from &&
                               zustand->mitglieder() == ohneMitglied(bisher->mitglieder(), bisher->admin());
    if (from != bisher->admin() && !vomNachfolger) return;
    const std::int64_t sprung = zustand->version() - bisher->version();
    if (sprung < 1 || sprung > kGroessterVersionsSprung) return;
    Gruppe::Aenderung aenderung;
    aenderung.name = zustand->name();
    aenderung.admin = zustand->admin();
    aenderung.mitglieder = zustand->mitglieder();
    aenderung.version = zustand->version();
    aenderung.aufgenommen = zustand->aufgenommen();
    aenderung.aktiv = mitMir;
    if (wiederAufgenommen) aenderung.verlassen = false;
    neu = bisher->copyWith(aenderung);
  }
  repo.speichereGruppe(*neu, &store);
  if (bisher && bisher->aktiv() && !neu->aktiv()) {
    // Removed: the members drop what this identity sends from now on without a word, so its
    // texts that no member confirmed reach nobody any more.
    for (const QString& id : repo.scheitereUnbestaetigte(neu->id(), eigene)) {
      _meldeStatus(id, neu->id(), MessageStatus::failed);
    }
  }
  _melde(k.gruppenGeaendert(), neu->id());
}

void KernVersandSchritte::_nimmAustritt(const QString& from, const Payload& payload, KeltoSignalStore& store) {
  RealMessengerCore& k = kern();
  ChatRepository& repo = *k._chatRepo();
  if (!payload.gruppe()) return;
  const std::optional<Gruppe> gruppe = repo.gruppe(*payload.gruppe());
  if (!gruppe || !gruppe->mitglieder().contains(from)) return;
  const QString eigene = k._eigeneAdresse();
  const QStringList rest = ohneMitglied(gruppe->mitglieder(), from);
  Gruppe::Aenderung aenderung;
  aenderung.mitglieder = rest;
  aenderung.aufgenommen = Gruppe::nurFuer(gruppe->aufgenommen(), rest);
  if (from == gruppe->admin()) aenderung.admin = Gruppe::nachfolger(gruppe->mitglieder(), from);
  if (from == eigene) {
    // Another own device left.
    aenderung.aktiv = false;
    aenderung.verlassen = true;
  }
  Gruppe neu = gruppe->copyWith(aenderung);
  repo.speichereGruppe(neu, &store);
  if (from != eigene && neu.aktiv() && neu.admin() == eigene) {
    // The admin (now this identity, perhaps as the successor) spreads the members that are left.
    Gruppe::Aenderung weiter;
    weiter.version = neu.version() + 1;
    neu = neu.copyWith(weiter);
    repo.speichereGruppe(neu);
    _verkuendeStand(neu);
  }
  _melde(k.gruppenGeaendert(), neu.id());
}

void KernVersandSchritte::_nimmGruppe(const QString& from, const Payload& payload, bool ueberNaehe,
                                      KeltoSignalStore& store) {
  ChatRepository& repo = *kern()._chatRepo();
  if (!payload.gruppe()) return;
  const std::optional<Gruppe> gruppe = repo.gruppe(*payload.gruppe());
  // A group this identity left, or a sender that is not a member: dropped without receipt.
  if (!gruppe || !gruppe->aktiv() || !gruppe->mitglieder().contains(from)) return;
  std::optional<Payload> innen;
  try {
    innen = payload.innere();
  } catch (const PayloadFormatException&) {
    return;
  }
  switch (innen->art().wert()) {
    case PayloadKind::text:
    case PayloadKind::anhang:
    case PayloadKind::umfrage:
      _legeGruppenNachrichtAb(gruppe->id(), from, *innen, ueberNaehe, store);
      break;
    default:
      // Reactions, votes, edits, pins and retractions act on the group's chat.
      _nimmOperation(gruppe->id(), from, *innen, store);
      break;
  }
}

void KernVersandSchritte::_legeGruppenNachrichtAb(const QString& gruppe, const QString& from, const Payload& innen,
                                                  bool ueberNaehe, KeltoSignalStore& store) {
  RealMessengerCore& k = kern();
  ChatRepository& repo = *k._chatRepo();
  const bool eigen = from == k._eigeneAdresse();
  if (innen.art() == PayloadKind::anhang) {
    if (!_speichereAnhang(gruppe, from, innen, ueberNaehe, std::nullopt, store)) return;
  } else {
    if (innen.text().isEmpty()) return;
    MessageKind art = MessageKind::text;
    QString body = innen.text();
    if (innen.art() == PayloadKind::umfrage) {
      if (!Umfrage::lies(body)) return;
      art = MessageKind::umfrage;
    } else if (const std::optional<Zahlungsanfrage> anfrage = innen.zahlungsanfrage()) {
      art = MessageKind::zahlung;
      body = anfrage->alsJson();
    } else if (const std::optional<Zahlungsbeleg> beleg = innen.zahlungsbeleg()) {
      art = MessageKind::zahlungsbeleg;
      body = beleg->alsJson();
    }
    if (repo.kennungFremdBelegt(gruppe, innen.id(), from)) return;
    Message::Optionen optionen;
    optionen.ueberNaehe = ueberNaehe;
    optionen.antwortAuf = innen.antwortAuf();
    const Message m(innen.id(), gruppe, from, body, art, eigen, innen.zeit(),
                    eigen ? MessageStatus::sent : MessageStatus::delivered, optionen);
    ChatRepository::Lebensdauer lebensdauer;
    if (innen.lebensdauer() && *innen.lebensdauer() > 0) lebensdauer = std::chrono::seconds(*innen.lebensdauer());
    if (repo.speichereEmpfangen(m, store, lebensdauer)) _meldeEingang(m);
  }
  // A repeated message is confirmed again: the first receipt may have been lost.
  if (!eigen) k._imHintergrund(_sendeQuittung(from, innen.id(), {}, gruppe), QStringLiteral("Gruppenquittung"));
}

void KernVersandSchritte::_quittiereGruppe(const QString& from, const QString& gruppe, const QStringList& ids) {
  RealMessengerCore& k = kern();
  ChatRepository& repo = *k._chatRepo();
  const std::optional<Gruppe> g = repo.gruppe(gruppe);
  if (!g || !g->mitglieder().contains(from)) return;
  const QString eigene = k._eigeneAdresse();
  for (const QString& id : ids) {
    const std::optional<std::set<QString>> bestaetigt = repo.merkeGruppenQuittung(gruppe, id, from, eigene);
    if (!bestaetigt) continue;
    const bool alle = std::all_of(g->mitglieder().begin(), g->mitglieder().end(),
                                  [&](const QString& m) { return m == eigene || bestaetigt->contains(m); });
    if (!alle) continue;
    repo.setzeStatus(gruppe, eigene, id, MessageStatus::delivered);
    _melde(k.messageStatusUpdates(), MessageStatusUpdate(id, gruppe, MessageStatus::delivered));
  }
}

}  // namespace kelto
