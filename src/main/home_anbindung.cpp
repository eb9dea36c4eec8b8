/*
 * Lets the home view read flags and settings from the application state, start work on it and hear
 * of its changes. Work a view can await is returned as a task; work it does not wait for goes to
 * `async::spawn` under a label. Change connections and the metadata question are recorded with
 * their owner, so a view can withdraw its own and the destructor withdraws what remains.
 */
#include "main/home_anbindung.h"

#include "app_state/app_state.h"
#include "base/async/spawn.h"
#include "core/geheime_ablage/geheime_ablage.h"

namespace kelto {

HomeAnbindung::~HomeAnbindung() {
  for (const QMetaObject::Connection& c : std::as_const(_hoerer)) QObject::disconnect(c);
  // The state may live on after this object, and a question left in it could call into a view that
  // is gone.
  if (_frageBesitzer) _app.metadatenFrage = nullptr;
}

bool HomeAnbindung::bereit() const { return _app.bereit; }
bool HomeAnbindung::hatIdentitaet() const { return _app.hatIdentitaet; }
bool HomeAnbindung::gesperrt() const { return _app.gesperrt; }
bool HomeAnbindung::schluesselspeicherFehlt() const { return _app.schluesselspeicherFehlt; }
bool HomeAnbindung::testLaeuft() const { return _app.testLaeuft; }

std::optional<OrdnerHinweis> HomeAnbindung::ordnerHinweis() const {
  if (!_app.ordnerProblem) return std::nullopt;
  const OrdnerProblem& p = *_app.ordnerProblem;
  const auto art = [&p] {
    switch (p.art) {
      case OrdnerProblem::Art::idBeschaedigt:
        return OrdnerHinweis::Art::idBeschaedigt;
      case OrdnerProblem::Art::idFehlt:
        return OrdnerHinweis::Art::idFehlt;
      case OrdnerProblem::Art::schluesselbundZu:
        return OrdnerHinweis::Art::schluesselbundZu;
      case OrdnerProblem::Art::eintragFehlt:
        return OrdnerHinweis::Art::eintragFehlt;
      case OrdnerProblem::Art::oeffnetNicht:
        return OrdnerHinweis::Art::oeffnetNicht;
      // The one case that leaves the switch for the return below. A new `OrdnerProblem::Art`
      // without a case would end there too; leaving out `default` lets the compiler warn about it.
      case OrdnerProblem::Art::fremdeDatenbank:
        break;
    }
    return OrdnerHinweis::Art::fremdeDatenbank;
  };
  return OrdnerHinweis{art(), p.datei, p.loeschbar};
}

QCoro::Task<> HomeAnbindung::beginneNeu(bool loeschen) { return _app.beginneNeu(loeschen); }

bool HomeAnbindung::bootLaeuft() const { return _app.bootLaeuft(); }

// Every contact shows in the chat list, requests included.
bool HomeAnbindung::hatChats() const { return !_app.kontakte.empty(); }

HomeEinstellungen HomeAnbindung::einstellungen() const {
  const AppPreferences& e = _app.einstellungen;
  return {e.thema(), static_cast<int>(e.themaWandern()), e.sprache()};
}

void HomeAnbindung::horche(QObject* empfaenger, std::function<void()> beiAenderung) {
  // Keeps one connection per receiver: without this, a second `horche` would overwrite the stored
  // handle while the old connection stayed live, and one change would call the view twice.
  hoereAuf(empfaenger);
  // Direct: the view rebuilds inside the notification, before the change's caller goes on.
  _hoerer.insert(empfaenger, QObject::connect(&_app, &AppState::geaendert, empfaenger, std::move(beiAenderung),
                                              Qt::DirectConnection));
}

void HomeAnbindung::hoereAuf(QObject* empfaenger) {
  const auto it = _hoerer.find(empfaenger);
  if (it == _hoerer.end()) return;
  // Comes before the erase, which destroys the stored handle. If the receiver was destroyed
  // earlier, Qt has already cut the connection and this call only returns false.
  QObject::disconnect(*it);
  _hoerer.erase(it);
}

QCoro::Task<> HomeAnbindung::boot() { return _app.boot(); }

QCoro::Task<> HomeAnbindung::setzeEinstellungen(HomeEinstellungen neu) {
  AppPreferences::Aenderung a;
  a.thema = neu.thema;
  a.themaWandern = neu.themaWandern;
  a.sprache = neu.sprache;
  // An empty language travels as an explicit removal: a language of `de` gives false here, none
  // gives true.
  a.loescheSprache = !neu.sprache.has_value();
  // `_app` is reached through this object again after the await, so the adapter must still exist
  // when the task resumes.
  co_await _app.setzeEinstellungen(_app.einstellungen.copyWith(a));
  // The view reads the stored settings back inside this notification.
  _app.notifyListeners();
}

QCoro::Task<> HomeAnbindung::identitaetAnlegen() { return _app.identitaetAnlegen(); }

void HomeAnbindung::geheimnisSichtbar(bool sichtbar) {
  async::spawn(_app.geheimnisSichtbar(sichtbar), QStringLiteral("Bildschirmschutz"));
}

void HomeAnbindung::setzeOffenerChat(std::optional<QString> chatId) { _app.offenerChat = std::move(chatId); }

void HomeAnbindung::phraseBestaetigt() { _app.phraseBestaetigt(); }

void HomeAnbindung::verbindungPruefen() { async::spawn(_app.verbindungPruefen(), QStringLiteral("Verbindungstest")); }
void HomeAnbindung::pruefeFunk() { async::spawn(_app.pruefeFunk(), QStringLiteral("Funk")); }

void HomeAnbindung::pruefeSprache() { async::spawn(_app.pruefeSprache(), QStringLiteral("Sprache")); }

void HomeAnbindung::vordergrund(bool vorn) { _app.vordergrund(vorn); }

void HomeAnbindung::raeumeGeheimeAblage() {
  async::spawn(GeheimeAblage::raeumeJetzt(), QStringLiteral("Geheime Ablage"));
}

void HomeAnbindung::setzeMeldetexte(Meldetexte texte) {
  _app.warnText = std::move(texte.fernWarnung);
  _app.meldungTitel = std::move(texte.einzelTitel);
  _app.hintergrundTitel = std::move(texte.hintergrundTitel);
  _app.hintergrundText = std::move(texte.hintergrundText);
  // Unlike the four texts above, which are overwritten even when empty, an unset `viele` leaves
  // the state's present one in place.
  if (texte.viele) _app.meldungViele = std::move(texte.viele);
}

// The state asks through the view that installed the question last; a view going away
// takes only its own question with it.
void HomeAnbindung::setzeMetadatenFrage(const void* besitzer, std::function<QCoro::Task<bool>(QString)> frage) {
  _frageBesitzer = besitzer;
  _app.metadatenFrage = std::move(frage);
}

void HomeAnbindung::loescheMetadatenFrage(const void* besitzer) {
  // If view A installs a question and view B then installs another, the owner is B: A's call
  // returns here and B's question stays.
  if (besitzer != _frageBesitzer) return;
  _frageBesitzer = nullptr;
  _app.metadatenFrage = nullptr;
}

}  // namespace kelto
