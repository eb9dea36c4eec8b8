/*
 * Carries out the user's actions on contacts, groups and distribution lists by passing them to
 * _core and then bringing the lists held in memory in line. Methods that touch members after a
 * co_await take a watch on _leben first and ask _lebt(w) on resuming, because the state may have
 * ended while they were suspended. After that they reload, or erase the entry themselves and
 * notify the listeners. Errors meant for the user go into fehler as short keys, while
 * _merkeTechnisch keeps the details of a caught exception.
 */
#include "app_state/app_state.h"
#include "core/errors/fehler.h"

#include <algorithm>

namespace kelto {

namespace {

constexpr qsizetype kVerteilerHoechstens = 50;
constexpr qsizetype kTechnischHoechstens = 160;

std::vector<Contact> imZustand(const std::vector<Contact>& alle, ContactState zustand) {
  std::vector<Contact> passend;
  std::copy_if(alle.begin(), alle.end(), std::back_inserter(passend),
               [&](const Contact& k) { return k.state() == zustand; });
  return passend;
}

bool istAktiv(const std::vector<Contact>& alle, const QString& adresse) {
  return std::any_of(alle.begin(), alle.end(),
                     [&](const Contact& k) { return k.address() == adresse && k.state() == ContactState::active; });
}

}  // namespace

const QString& app_state::beispielAdresse() {
  static const QString beispiel =
      adresseFormatiert(QStringLiteral("b3xk7qmd2ftv9sln4hrw6jyc8pzb5nkq7wdm3xrv")) + QStringLiteral("…");
  return beispiel;
}

QString alsText(Hinzugefuegt art) {
  // Indexed by the enum's numeric value, so the order here must follow Hinzugefuegt: value 2 gives
  // "Hinzugefuegt.wartet". A new enumerator needs its name at the same position, or the lookup
  // reads a wrong entry or past the end.
  static const char* const namen[] = {"ungueltig", "angefragt", "wartet", "angenommen", "schonKontakt"};
  return QStringLiteral("Hinzugefuegt.") + QString::fromLatin1(namen[static_cast<int>(art)]);
}

std::vector<Contact> AppState::aktiveKontakte() const { return imZustand(kontakte, ContactState::active); }
std::vector<Contact> AppState::offeneAnfragen() const { return imZustand(kontakte, ContactState::incomingPending); }
std::vector<Contact> AppState::eigeneAnfragen() const { return imZustand(kontakte, ContactState::outgoingPending); }

// Hands out a copy, so the result stays valid when gruppen is reloaded during a later co_await. An
// unknown id gives nullopt, which zahlungMoeglich takes to mean a chat with a single contact.
std::optional<Gruppe> AppState::gruppeZu(const QString& chatId) const {
  const auto g = std::find_if(gruppen.begin(), gruppen.end(), [&](const Gruppe& x) { return x.id() == chatId; });
  if (g == gruppen.end()) return std::nullopt;
  return *g;
}

QCoro::Task<KontaktErgebnis> AppState::kontaktHinzufuegen(QString text) {
  const async::LivenessToken::Watch w = _leben.watch();
  std::optional<Contact> kontakt;
  try {
    kontakt = co_await _core->addContact(text);
  } catch (const InvalidAddressException&) {
    if (_lebt(w)) setzeFehler(QStringLiteral("adresseUngueltig"));
    co_return KontaktErgebnis{Hinzugefuegt::ungueltig, std::nullopt};
  }
  // The contact has been added by now, so the caller still gets its address, but no member may be
  // read to work out the exact outcome.
  if (!_lebt(w)) co_return KontaktErgebnis{Hinzugefuegt::angefragt, kontakt->address()};
  // Clears only the key this method sets itself; an error left by another action stays visible.
  if (fehler == QStringLiteral("adresseUngueltig")) fehler.reset();
  // Must be read before the reload: afterwards kontakte may already hold this contact as active,
  // and a newly accepted one could not be told from an old one. Not active before and active now
  // gives angenommen, active both times gives schonKontakt.
  const bool warAktiv = istAktiv(kontakte, kontakt->address());
  co_await _ladeKontakteNeu();
  Hinzugefuegt art;
  if (kontakt->state() == ContactState::active) {
    art = warAktiv ? Hinzugefuegt::schonKontakt : Hinzugefuegt::angenommen;
  } else {
    art = einstellungen.nurNahbereich() ? Hinzugefuegt::wartet : Hinzugefuegt::angefragt;
  }
  co_return KontaktErgebnis{art, kontakt->address()};
}

QCoro::Task<> AppState::anfrageAnnehmen(QString adresse) {
  const async::LivenessToken::Watch w = _leben.watch();
  co_await _core->acceptRequest(adresse);
  if (!_lebt(w)) co_return;
  co_await _ladeKontakteNeu();
}

QCoro::Task<> AppState::anfrageAblehnen(QString adresse) {
  const async::LivenessToken::Watch w = _leben.watch();
  co_await _core->declineRequest(adresse);
  if (!_lebt(w)) co_return;
  nachrichten.erase(adresse);
  verlaufUmfang.erase(adresse);
  co_await _ladeKontakteNeu();
}

QCoro::Task<> AppState::entferneKontakt(QString adresse) {
  const async::LivenessToken::Watch w = _leben.watch();
  co_await _core->removeContact(adresse);
  if (!_lebt(w)) co_return;
  // Removes the contact from the list in place instead of reloading it, so this method has to
  // notify the listeners itself.
  std::erase_if(kontakte, [&](const Contact& k) { return k.address() == adresse; });
  nachrichten.erase(adresse);
  verlaufUmfang.erase(adresse);
  notifyListeners();
}

QCoro::Task<QString> AppState::legeGruppeAn(QString name, QStringList mitglieder) {
  const async::LivenessToken::Watch w = _leben.watch();
  // The group exists once this returns, so its id goes back to the caller even if the state has
  // ended and the reload is skipped.
  const QString id = co_await _core->legeGruppeAn(std::move(name), std::move(mitglieder));
  if (_lebt(w)) co_await _ladeGruppenNeu();
  co_return id;
}

QCoro::Task<> AppState::benenneGruppe(QString gruppenId, QString name) {
  // The lambda holds its own copies and does not move them out, so the operation can be called
  // again with the same arguments.
  std::function<QCoro::Task<>()> operation = [this, gruppenId, name] { return _core->benenneGruppe(gruppenId, name); };
  co_await _versuche(std::move(operation));
}

QCoro::Task<> AppState::fuegeZuGruppeHinzu(QString gruppenId, QStringList adressen) {
  const async::LivenessToken::Watch w = _leben.watch();
  if (const std::optional<Gruppe> g = gruppeZu(gruppenId)) {
    // Counts only addresses that are not members yet, as the others take no new place. With 4
    // members and 3 addresses, one of them already a member, neue is 2 and the group would grow to
    // 6. A group not found in memory skips this check and leaves the decision to _core.
    const auto neue =
        std::count_if(adressen.begin(), adressen.end(), [&](const QString& a) { return !g->mitglieder().contains(a); });
    if (g->mitglieder().size() + neue > Gruppe::kMaxMitglieder) {
      setzeFehler(QStringLiteral("gruppeVoll"));
      co_return;
    }
  }
  std::function<QCoro::Task<>()> operation = [this, gruppenId, adressen] {
    return _core->fuegeZuGruppeHinzu(gruppenId, adressen);
  };
  try {
    co_await _versuche(std::move(operation));
  } catch (const ArgumentError&) {
    // A candidate that is no active contact, or a group that filled up meanwhile.
    if (_lebt(w)) setzeFehler(QStringLiteral("gruppeVoll"));
  }
}

QCoro::Task<> AppState::entferneAusGruppe(QString gruppenId, QString adresse) {
  std::function<QCoro::Task<>()> operation = [this, gruppenId, adresse] {
    return _core->entferneAusGruppe(gruppenId, adresse);
  };
  co_await _versuche(std::move(operation));
}

QCoro::Task<> AppState::verlasseGruppe(QString gruppenId) {
  std::function<QCoro::Task<>()> operation = [this, gruppenId] { return _core->verlasseGruppe(gruppenId); };
  co_await _versuche(std::move(operation));
}

// Not a coroutine itself: it passes on the task of _core, and nothing here runs after it.
QCoro::Task<std::set<QString>> AppState::zugestelltAn(QString gruppenId, QString messageId) {
  return _core->zugestelltAn(std::move(gruppenId), std::move(messageId));
}

QCoro::Task<> AppState::legeVerteilerAn(QString name, QStringList adressen) {
  const async::LivenessToken::Watch w = _leben.watch();
  std::vector<Verteiler> neu = verteiler;
  // The id is the clock's microseconds behind "v-". Of more than kVerteilerHoechstens addresses
  // only the first are kept, so 60 become the first 50.
  neu.emplace_back(QStringLiteral("v-") + QString::number(_uhr.nowMicros()), name.trimmed(),
                   adressen.mid(0, kVerteilerHoechstens));
  verteiler = neu;
  co_await _core->speichereVerteiler(std::move(neu));
  if (_lebt(w)) notifyListeners();
}

QCoro::Task<> AppState::loescheVerteiler(QString id) {
  const async::LivenessToken::Watch w = _leben.watch();
  std::erase_if(verteiler, [&](const Verteiler& v) { return v.id() == id; });
  co_await _core->speichereVerteiler(verteiler);
  if (_lebt(w)) notifyListeners();
}

QCoro::Task<VerteilerErgebnis> AppState::sendeAnVerteiler(QString id, QString text) {
  const async::LivenessToken::Watch w = _leben.watch();
  VerteilerErgebnis ergebnis;
  const auto liste = std::find_if(verteiler.begin(), verteiler.end(), [&](const Verteiler& v) { return v.id() == id; });
  // An unknown list or a text of nothing but white space ends here, with no send tried.
  if (liste == verteiler.end() || text.trimmed().isEmpty()) co_return ergebnis;
  // The list may change while a send waits: walk a copy.
  const QStringList mitglieder = liste->mitglieder();
  for (const QString& adresse : mitglieder) {
    if (!_lebt(w)) co_return ergebnis;
    // Asked anew in each round, so a contact that stops being active during an earlier send is
    // left out. Skipped addresses count neither as sent nor as failed.
    if (!istAktiv(kontakte, adresse)) continue;
    // Emptied before each send so that a "zuLang" found afterwards comes from this send and not
    // from an earlier one. The old value is put back unless this send sets "zuLang"; that key then
    // stays, and later rounds save and restore it in turn.
    const std::optional<QString> gemerkt = std::exchange(fehler, std::nullopt);
    std::exception_ptr fehlschlag;
    try {
      co_await senden(adresse, text);
    } catch (...) {
      fehlschlag = std::current_exception();
    }
    if (!_lebt(w)) co_return ergebnis;
    if (fehlschlag) {
      _merkeTechnisch(fehlschlag);
      fehler = gemerkt;
      ++ergebnis.fehlgeschlagen;
    } else if (fehler == QStringLiteral("zuLang")) {
      ++ergebnis.fehlgeschlagen;
    } else {
      fehler = gemerkt;
      ++ergebnis.gesendet;
    }
  }
  co_return ergebnis;
}

void AppState::wiederhergestelltStimmt() {
  _core->vergissWiederhergestelltUnbekannt();
  notifyListeners();
}

// Needs a non-null exception pointer, since rethrowing a null one is undefined. The rethrow
// recovers the type: a KeltoException gives its own name and text, other standard exceptions
// become "Exception" with what() as text.
void AppState::_merkeTechnisch(const std::exception_ptr& fehlschlag) {
  QString typ = QStringLiteral("Exception");
  QString text;
  try {
    std::rethrow_exception(fehlschlag);
  } catch (const KeltoException& e) {
    typ = e.name();
    text = e.text();
  } catch (const std::exception& e) {
    text = QString::fromUtf8(e.what());
  } catch (...) {
    text = typ;
  }
  const QString vorne = typ + QStringLiteral(": ");
  // Avoids a doubled prefix: for the type "Exception", the text "Exception: disk full" is cut to
  // "disk full" and gets the prefix back below.
  if (text.startsWith(vorne)) text = text.mid(vorne.size());
  // The limit counts the text without the type prefix: 161 characters become the first 160 plus
  // the ellipsis, 160 stay as they are.
  if (text.size() > kTechnischHoechstens) text = text.left(kTechnischHoechstens) + QStringLiteral("…");
  technisch = vorne + text;
  technischerFehlschlag = fehlschlag;
}

}  // namespace kelto
