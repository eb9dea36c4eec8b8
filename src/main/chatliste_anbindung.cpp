/*
 * Adapts the application state to what the chat list works with. The queries read _app afresh at
 * each call and copy the results into the list's own types; nothing is cached here, so a caller
 * sees changes only by asking again. The actions go the other way and mostly hand their arguments
 * to the _app method of the same name. The alsListe overloads in the unnamed namespace do the
 * translation of messages and results.
 */
#include "main/chatliste_anbindung.h"

#include "app_state/app_state.h"
#include "app_state/benachrichtigungen.h"
#include "core/models/umfrage.h"
#include "core/models/zeit.h"
#include "main/gespraech_anbindung.h"

namespace kelto {
namespace {

// Fills the common fields first, with the raw body as text; the switch then sets art and replaces
// the text for those kinds whose body is not meant to be read as it stands. widerrufen is only
// passed along: the text is filled in regardless, and the receiver has to take the flag into
// account.
ListenNachricht alsListe(const Message& m) {
  ListenNachricht n;
  n.id = m.id();
  n.chatId = m.chatId();
  // Converted to local time here, so the list can display it without knowing the time zone.
  n.gesendet = alsDateTime(m.sentAt()).toLocalTime();
  n.widerrufen = m.widerrufen();
  n.text = m.body();
  switch (m.kind()) {
    case MessageKind::text:
      n.art = ListenNachricht::Art::text;
      break;
    case MessageKind::anhang:
      // Voice messages travel under their fixed name pattern.
      n.art = m.body().startsWith(u"Sprachnachricht-") && m.body().endsWith(u".m4a") ? ListenNachricht::Art::sprache
                                                                                     : ListenNachricht::Art::anhang;
      break;
    case MessageKind::umfrage: {
      n.art = ListenNachricht::Art::umfrage;
      const auto u = Umfrage::lies(m.body());
      // A body that Umfrage::lies cannot read gives an empty text, so the raw body never shows up
      // in the list.
      n.text = u ? u->frage() : QString();
      break;
    }
    case MessageKind::zahlung:
    case MessageKind::zahlungsbeleg: {
      const bool beleg = m.kind() == MessageKind::zahlungsbeleg;
      n.art = beleg ? ListenNachricht::Art::zahlungsbeleg : ListenNachricht::Art::zahlung;
      // beleg tells zahlungsTeile which of the two kinds the body belongs to. The separator stands
      // only between parts: two parts "a" and "b" give "a · b", a single part stays as it is.
      n.text = zahlungsTeile(m.body(), beleg).join(QStringLiteral(" · "));
      break;
    }
  }
  return n;
}

// One entry for each message, in the same order; the call inside resolves to the overload for a
// single message.
std::vector<ListenNachricht> alsListe(const std::vector<Message>& ms) {
  std::vector<ListenNachricht> aus;
  aus.reserve(ms.size());
  for (const Message& m : ms) aus.push_back(alsListe(m));
  return aus;
}

// ungueltig leaves the switch and meets the final return, which also catches a value outside the
// enumeration. There is no default branch, so compilers that check switches can point out a newly
// added enumerator.
ListenHinzugefuegt alsListe(Hinzugefuegt art) {
  switch (art) {
    case Hinzugefuegt::angefragt:
      return ListenHinzugefuegt::angefragt;
    case Hinzugefuegt::wartet:
      return ListenHinzugefuegt::wartet;
    case Hinzugefuegt::angenommen:
      return ListenHinzugefuegt::angenommen;
    case Hinzugefuegt::schonKontakt:
      return ListenHinzugefuegt::schonKontakt;
    case Hinzugefuegt::ungueltig:
      break;
  }
  return ListenHinzugefuegt::ungueltig;
}

}  // namespace

std::vector<ListenKontakt> ChatlisteAnbindung::kontakte() const {
  std::vector<ListenKontakt> aus;
  for (const Contact& k : _app.kontakte) {
    // Only active and incomingPending are tested; every other state ends as anfrageAus, including
    // one added to ContactState later.
    const auto stand = k.state() == ContactState::active            ? ListenKontakt::Stand::aktiv
                       : k.state() == ContactState::incomingPending ? ListenKontakt::Stand::anfrageEin
                                                                    : ListenKontakt::Stand::anfrageAus;
    // The values go in by position, so their order has to follow the fields of ListenKontakt; two
    // flags swapped by mistake could compile unnoticed.
    aus.push_back({k.address(), stand, k.angeheftet(), k.archiviert(), k.stumm()});
  }
  return aus;
}

std::vector<ListenGruppe> ChatlisteAnbindung::gruppen() const {
  std::vector<ListenGruppe> aus;
  for (const Gruppe& g : _app.gruppen) {
    // Also filled by position. Only the number of members is passed on, not the members
    // themselves.
    aus.push_back({g.id(), g.name(), static_cast<int>(g.mitglieder().size()), g.angeheftet(), g.archiviert(), g.stumm(),
                   g.verlassen()});
  }
  return aus;
}

std::vector<ListenVerteiler> ChatlisteAnbindung::verteiler() const {
  std::vector<ListenVerteiler> aus;
  for (const Verteiler& v : _app.verteiler) aus.push_back({v.id(), v.name(), static_cast<int>(v.mitglieder().size())});
  return aus;
}

QString ChatlisteAnbindung::eigeneAdresse() const { return _app.eigeneAdresse; }

int ChatlisteAnbindung::ungelesenIn(const QString& chatId) const {
  const auto it = _app.ungelesen.find(chatId);
  // A chat without an entry has nothing unread; find is used so that asking does not create one.
  return it == _app.ungelesen.end() ? 0 : static_cast<int>(it->second);
}

std::optional<ListenNachricht> ChatlisteAnbindung::letzteNachricht(const QString& chatId) const {
  const auto it = _app.nachrichten.find(chatId);
  // The list can exist and still be empty, and back() on an empty vector is undefined, so both
  // cases give nullopt. The result is the last message in stored order; no times are compared.
  if (it == _app.nachrichten.end() || it->second.empty()) return std::nullopt;
  return alsListe(it->second.back());
}

QString ChatlisteAnbindung::suchText() const { return _app.suchText; }
// Converts the whole list at every call, as sterne does, so a caller that needs it several times
// should keep the result.
std::vector<ListenNachricht> ChatlisteAnbindung::suchTreffer() const { return alsListe(_app.suchTreffer); }
std::vector<ListenNachricht> ChatlisteAnbindung::sterne() const { return alsListe(_app.sterne); }

ListenVerbindung ChatlisteAnbindung::verbindung() const {
  switch (_app.verbindung) {
    case ConnectionState::disconnected:
      return ListenVerbindung::getrennt;
    case ConnectionState::connecting:
      return ListenVerbindung::verbindet;
    case ConnectionState::online:
      return ListenVerbindung::online;
    // error leaves the switch for the final return, so an unknown value also shows as fehler and
    // never as online.
    case ConnectionState::error:
      break;
  }
  return ListenVerbindung::fehler;
}

// Two states count as open: the one where joining is still needed and the one waiting for
// confirmation. The state is read from the core once, so both comparisons see the same value.
bool ChatlisteAnbindung::beitrittOffen() const {
  const ListenStand s = _app.core().geraeteStand();
  return s == ListenStand::beitrittNoetig || s == ListenStand::wartetAufBestaetigung;
}

bool ChatlisteAnbindung::abgewiesen() const { return _app.abgewiesen(); }
// Only whether a value is present is passed on, not the value itself.
bool ChatlisteAnbindung::fernloeschungFaellig() const { return _app.fernloeschung.faellig().has_value(); }
std::optional<QString> ChatlisteAnbindung::updateHinweis() const { return _app.updateHinweis(); }
bool ChatlisteAnbindung::wiederhergestelltUnbekannt() const { return _app.wiederhergestelltUnbekannt(); }
std::optional<QString> ChatlisteAnbindung::fehler() const { return _app.fehler; }

QString ChatlisteAnbindung::beispielAdresse() const { return app_state::beispielAdresse(); }

// A plain function, not a coroutine: it returns the task made by _app, and the text is moved along
// so that no reference to a local is left behind. The other one-line actions work the same way.
QCoro::Task<> ChatlisteAnbindung::suche(QString text) { return _app.suche(std::move(text)); }
QCoro::Task<> ChatlisteAnbindung::ladeSterne() { return _app.ladeSterne(); }
QCoro::Task<QString> ChatlisteAnbindung::notizenOeffnen() { return _app.notizenOeffnen(); }
QCoro::Task<bool> ChatlisteAnbindung::unterhaltungOeffnenBei(QString chatId, QString messageId) {
  return _app.unterhaltungOeffnenBei(std::move(chatId), std::move(messageId));
}

QCoro::Task<> ChatlisteAnbindung::unterhaltungOeffnen(QString chatId) {
  return _app.unterhaltungOeffnen(std::move(chatId));
}
QCoro::Task<> ChatlisteAnbindung::setzeOrdnung(QString chatId, std::optional<bool> angeheftet,
                                               std::optional<bool> archiviert, std::optional<bool> stumm) {
  // The three settings are passed on unchanged, empty optionals included; what an empty one means
  // is decided in _app.
  return _app.setzeOrdnung(std::move(chatId), angeheftet, archiviert, stumm);
}
QCoro::Task<> ChatlisteAnbindung::anfrageAnnehmen(QString adresse) { return _app.anfrageAnnehmen(std::move(adresse)); }
QCoro::Task<> ChatlisteAnbindung::anfrageAblehnen(QString adresse) { return _app.anfrageAblehnen(std::move(adresse)); }

QCoro::Task<HinzufuegenErgebnis> ChatlisteAnbindung::kontaktHinzufuegen(QString text) {
  // A coroutine, unlike its neighbours, because the result has to be awaited before it can be
  // translated into the list's type.
  const KontaktErgebnis e = co_await _app.kontaktHinzufuegen(std::move(text));
  co_return HinzufuegenErgebnis{alsListe(e.art), e.id};
}

QCoro::Task<> ChatlisteAnbindung::updateSpaeter() { return _app.updateSpaeter(); }

QCoro::Task<> ChatlisteAnbindung::wiederhergestelltStimmt() {
  _app.wiederhergestelltStimmt();
  // The call above is an ordinary function without a task; co_return turns this method into a
  // coroutine and so supplies the task that the signature promises.
  co_return;
}

QCoro::Task<bool> ChatlisteAnbindung::frageErlaubnis() {
  // An object set in _meldungen takes precedence over the shared instance. Only a reference is
  // held across the co_await, so that object has to live until the answer is in.
  Benachrichtigungen& m = _meldungen ? *_meldungen : Benachrichtigungen::instanz();
  co_return co_await m.frageErlaubnis();
}

QCoro::Task<> ChatlisteAnbindung::allesLoeschen() { return _app.allesLoeschen(); }

}  // namespace kelto
