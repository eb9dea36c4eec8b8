// Attachments in the core: the checks before an upload or download, the rows and events around
// them, readable copies for the user, and the attachment files shared with backups.

#include "base/async/clock.h"
#include "base/async/spawn.h"
#include "core/anhang/anhang_empfang.h"
#include "core/anhang/anhang_versand.h"
#include "core/anhang/lager_client.h"
#include "core/anhang/relay_marken.h"
#include "core/anhang/rezept.h"
#include "core/anhang/ruhe_datei.h"
#include "core/errors/fehler.h"
#include "core/net/netzweg.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/real_messenger_core/versand.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kelto {

namespace {

// Larger files are sent from where they lie; keeping a second copy of them costs too much.
constexpr std::int64_t kRuheKopieHoechstens = 52428800;
constexpr std::chrono::milliseconds kVerbindungsTakt{200};
constexpr int kVerbindungsVersuche = 75;  // 15 s
// Suffix of a file still being written. _legeAb renames it away when done, and _freieAnhangDatei
// treats a name as taken while such a file exists.
const QString kTeil = QStringLiteral(".teil");

Zeit anhangJetzt() { return zeitAusMillis(async::systemClock().nowMillis()); }

}  // namespace

// Returns a connected relay at once, or starts connecting in the background and looks again every
// 200 ms. It throws RelayException after 75 rounds, or earlier when the core pauses, goes away or
// reports a connection error.
QCoro::Task<std::shared_ptr<RelayClient>> RealMessengerCore::_wartAufVerbindung() {
  // QCoro's return_value moves from a non-const lvalue, a member included: hand out copies.
  std::shared_ptr<RelayClient> offen = _relay;
  if (offen && offen->isConnected()) co_return offen;
  // Held locally because the core may be destroyed during a wait; the flag must still be readable
  // then.
  const std::shared_ptr<bool> lebt = _lebt;
  const std::shared_ptr<KernSchritte> schritte = _schritte;
  _imHintergrund(schritte->connect(), QStringLiteral("Verbindung fuer einen Anhang"));
  for (int i = 0; i < kVerbindungsVersuche; ++i) {
    co_await _schlafe(kVerbindungsTakt);
    // The flag comes first: _haeltInne() may be called only on a living core.
    if (!*lebt || _haeltInne()) break;
    // Read anew in each round, since connecting may have put a different client in place.
    offen = _relay;
    if (offen && offen->isConnected()) co_return offen;
    if (_verbindung == ConnectionState::error) break;
  }
  throw RelayException(QStringLiteral("nicht verbunden"));
}

// Created on first use and then shared; callers hold their own pointer, so the client outlives a
// transfer in progress.
std::shared_ptr<LagerClient> RealMessengerCore::_lager() {
  if (!_lagerClient) {
    _lagerClient = std::make_shared<LagerClient>(_lagerUri, Netzweg::httpClient(LagerClient::kVerbindenZeit),
                                                 std::chrono::milliseconds(60'000));
  }
  return _lagerClient;
}

// Runs in fixed order: wait for the relay, keep an encrypted copy for this device, upload, store
// the message, then send the recipe in the background. The row is written only after the upload,
// so a failed or aborted upload leaves no message behind.
QCoro::Task<Message> RealMessengerCore::sendeAnhang(QString chatId, QString datei, bool einmal, std::int64_t groesse,
                                                    std::optional<QString> name) {
  _fordereChat(chatId);
  // Clears an abort left from an earlier upload, which would otherwise stop this one at its first
  // check.
  _versandAbbruch = false;
  if (_einstellungen.nurNahbereich()) throw NurNahbereichException::instanz();
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  const std::shared_ptr<bool> lebt = _lebt;
  // The number of the current opening. Comparing it after a wait also catches a lock followed by a
  // new opening, where _chats is set again but belongs to another session.
  const std::uint64_t stand = _oeffnungsStand;
  const std::shared_ptr<RelayClient> relay = co_await _wartAufVerbindung();
  // Needed after every wait before members are used. The order matters: `this` may be touched only
  // once the flag says that the core is alive.
  auto pruefe = [&] {
    if (!*lebt || stand != _oeffnungsStand || !_chats) throw NotInitializedException(kNichtInitialisiert);
  };
  pruefe();

  const QString id = KernVersandSchritte::_neueId();
  // An empty name counts as none, and the file's own name is used instead. The result serves as
  // message text, row name and part of the copy's file name.
  const QString sicher = AnhangEmpfang::sichererName(name && !name->isEmpty() ? *name : QFileInfo(datei).fileName());
  const QString eigene = _eigeneAdresse();
  const Zeit jetzt = anhangJetzt();
  const Message nachricht(id, chatId, eigene, sicher, MessageKind::anhang, true, jetzt, MessageStatus::sending);

  std::optional<QString> kopie;
  // A view-once attachment never gets a copy on the sender's side. The limit is inclusive: exactly
  // 52428800 bytes are still copied.
  if (!einmal && groesse <= kRuheKopieHoechstens) {
    try {
      const QString ordner = _anhangOrdner();
      if (!QDir().mkpath(ordner)) throw DateiSystemFehler(QStringLiteral("kein Ordner fuer Anhaenge"));
      const QString ziel = _freieAnhangDatei(ordner, sicher);
      co_await _legeAb(ziel, RuheDatei::ausDatei(datei), std::nullopt);
      // Set only after _legeAb has succeeded, so the row and the cleanup below never refer to an
      // unfinished file.
      kopie = ziel;
    } catch (...) {
      // Without the copy the attachment is still sent; only this device cannot show it later.
    }
  }

  // Until the message is stored the copy belongs to no row: every way out removes it.
  try {
    pruefe();
    if (_versandAbbruch) throw AnhangAbgebrochen();
    const std::shared_ptr<LagerClient> lager = _lager();
    // `marken` and `hoch` work on references; the local shared pointers `relay` and `lager` keep
    // both targets alive through the upload.
    RelayMarken marken(*relay);
    AnhangVersand hoch(*lager, marken);
    // Asked during the upload, when the core may already be gone; a dead core counts as an abort.
    std::function<bool()> abbrechen = [this, lebt] { return !*lebt || _versandAbbruch; };
    std::function<void(VersandStand)> fortschritt = [this, lebt, id, chatId](VersandStand s) {
      if (*lebt && !_anhangFortschritt.isClosed()) {
        _anhangFortschritt.add(AnhangFortschritt(id, chatId, s.gesendet, s.gesamt));
      }
    };
    Rezept rezept = co_await hoch.schicke(datei, std::move(abbrechen), std::move(fortschritt), groesse, sicher);
    // From here to the storing there is no further wait, so this check still holds when _chats is
    // used.
    pruefe();
    const ChatRepository::Lebensdauer lebensdauer = versand->_fristFuer(chatId);
    // Must happen before alsText(), because the receiver learns of view-once from the recipe text
    // alone.
    if (einmal) rezept = rezept.alsEinmal();
    const QString text = rezept.alsText();
    const AnhangEintrag zeile(id, chatId, eigene, sicher, groesse, AnhangZustand::da, kopie, einmal);
    // Stored before the sending starts, so the message already has its row when the attempt
    // reports an outcome. The row keeps the copy's path, or none if no copy was made.
    _chats->speichereEigene(nachricht, lebensdauer, NeuerAnhang{zeile, text});
    // Not awaited: the caller gets the message back in the state `sending` while delivery goes on.
    // The payload carries the same id and time as the stored message.
    _imHintergrund(versand->_versuche(chatId, Payload::anhang(id, text, jetzt, lebensdauer, std::nullopt), id),
                   QStringLiteral("Anhang senden"));
  } catch (...) {
    if (kopie) QFile::remove(*kopie);
    throw;
  }
  co_return nachricht;
}

// Only sets a flag, which sendeAnhang reads once before the upload and then through `abbrechen`
// while it runs.
bool RealMessengerCore::brichAnhangVersandAb() {
  _versandAbbruch = true;
  return true;
}

// Writes the state first and announces it second, so a listener that reads the store finds what it
// was told. The returned row is the one to base the next change on.
AnhangEintrag RealMessengerCore::_setzeAnhang(const AnhangEintrag& zeile, AnhangZustand zustand,
                                              const std::optional<QString>& pfad) {
  _fordereChats();
  _chats->setzeAnhangZustand(zeile.chatId(), zeile.senderId(), zeile.messageId(), zustand, pfad);
  const AnhangEintrag neu = zeile.copyWith(pfad, zustand);
  if (!_anhangAenderungen.isClosed()) _anhangAenderungen.add(neu);
  return neu;
}

// A fetched attachment is returned without a download and a consumed one is refused. The other
// states, failed and gone included, lead to a new attempt as long as the recipe is stored.
QCoro::Task<AnhangEintrag> RealMessengerCore::holeAnhang(QString chatId, QString id) {
  _fordereChat(chatId);
  const Geordnet<QString, AnhangEintrag> alle = _chats->anhaenge(chatId);
  const AnhangEintrag* gefunden = alle.finde(id);
  if (!gefunden) throw StateError(QStringLiteral("kein Anhang zu ") + id);
  const AnhangEintrag zeile = *gefunden;
  if (zeile.zustand() == AnhangZustand::da) co_return zeile;
  if (zeile.zustand() == AnhangZustand::verbraucht) {
    throw StateError(QStringLiteral("Einmal-Ansicht ") + id + QStringLiteral(" ist schon angesehen"));
  }
  if (_einstellungen.nurNahbereich()) throw NurNahbereichException::instanz();
  const std::optional<QString> text = _chats->rezeptText(chatId, zeile.senderId(), id);
  if (!text) throw StateError(QStringLiteral("keine Anleitung zu ") + id);
  // Parsed before the row is set to loading, so an unreadable recipe throws and leaves the state
  // as it was.
  const Rezept rezept = Rezept::ausText(*text);

  const AnhangEintrag laedt = _setzeAnhang(zeile, AnhangZustand::laedt);
  const QString ordner = _anhangOrdner();
  QDir().mkpath(ordner);
  const QString ziel = _freieAnhangDatei(ordner, zeile.name());
  const std::shared_ptr<bool> lebt = _lebt;
  const std::uint64_t stand = _oeffnungsStand;
  const std::shared_ptr<LagerClient> lager = _lager();
  std::optional<QString> datei;
  // The failure is kept instead of handled in the catch blocks, because the check below must come
  // first: after a lock the row may not be written, whatever the outcome was.
  std::exception_ptr fehler;
  bool leer = false;
  try {
    AnhangEmpfang runter(*lager, std::make_unique<NativeStueckKrypto>());
    std::function<void(EmpfangsStand)> fortschritt = [this, lebt, id, chatId](EmpfangsStand s) {
      if (*lebt && !_anhangFortschritt.isClosed()) {
        _anhangFortschritt.add(AnhangFortschritt(id, chatId, s.empfangen, s.gesamt));
      }
    };
    datei = co_await runter.hole(rezept, ziel, std::move(fortschritt), _ruheKopie());
  } catch (const LagerLeer&) {
    fehler = std::current_exception();
    leer = true;
  } catch (...) {
    fehler = std::current_exception();
  }
  if (!*lebt || stand != _oeffnungsStand || !_chats) {
    // Locked meanwhile: the row stays loading and becomes failed at the next opening; a file
    // that arrived has no row to point to it.
    if (datei) QFile::remove(*datei);
    if (fehler) std::rethrow_exception(fehler);
    throw NotInitializedException(kNichtInitialisiert);
  }
  if (fehler) {
    // An empty store server means the file is gone, so the row becomes `weg`; any other failure
    // becomes `gescheitert`.
    _setzeAnhang(laedt, leer ? AnhangZustand::weg : AnhangZustand::gescheitert);
    std::rethrow_exception(fehler);
  }
  co_return _setzeAnhang(laedt, AnhangZustand::da, *datei);
}

// Goes by the row alone and does not look at the disk. Row and path are returned as copies because
// `zeile` points into the local map.
std::pair<AnhangEintrag, QString> RealMessengerCore::_geholterAnhang(const QString& chatId, const QString& id) {
  _fordereChat(chatId);
  const Geordnet<QString, AnhangEintrag> alle = _chats->anhaenge(chatId);
  const AnhangEintrag* zeile = alle.finde(id);
  if (!zeile || !zeile->pfad() || zeile->zustand() != AnhangZustand::da) {
    throw StateError(QStringLiteral("kein geholter Anhang zu ") + id);
  }
  return {*zeile, *zeile->pfad()};
}

std::pair<AnhangEintrag, QString> RealMessengerCore::_vorhandenerAnhang(const QString& chatId, const QString& id) {
  auto [zeile, datei] = _geholterAnhang(chatId, id);
  if (QFileInfo::exists(datei)) return {zeile, datei};
  // Gone from the disk: an incoming attachment with its recipe can be fetched again.
  const bool nochmal = zeile.senderId() != _eigeneAdresse() && _chats->rezeptText(chatId, zeile.senderId(), id);
  // Own attachments cannot be fetched again and become `weg`; incoming ones with a recipe go back
  // to `angekuendigt`, from where holeAnhang can start over. The call throws in both cases.
  _setzeAnhang(zeile, nochmal ? AnhangZustand::angekuendigt : AnhangZustand::weg);
  throw AnhangFehltException::instanz();
}

QCoro::Task<QByteArray> RealMessengerCore::anhangInhalt(QString chatId, QString id) {
  const auto [zeile, datei] = _vorhandenerAnhang(chatId, id);
  _merkeGezeigt(zeile);
  co_return co_await _liesAnhang(datei, RuheDatei::kSpeicherGrenze);
}

void RealMessengerCore::_merkeGezeigt(const AnhangEintrag& zeile) {
  // Handed out is shown: should the program end before the consumption, the next opening
  // consumes it.
  if (zeile.einmal()) _chats->merkeEinmalGezeigt(zeile.chatId(), zeile.messageId());
}

// Finishes view-once attachments that were shown but not yet consumed. The row is consumed first
// and hands back the path, if it had one, for the deletion.
void RealMessengerCore::_verbraucheGezeigte() {
  for (const auto& [chatId, id] : _chats->einmalGezeigt()) {
    if (const std::optional<QString> pfad = _chats->verbraucheAnhang(chatId, id)) _loescheDateien({*pfad});
  }
}

// Gives out a path to readable content. A file stored unencrypted is returned as it lies; an
// encrypted one is decrypted into a new copy that stays listed in _klarKopien until gibAnhangFrei.
QCoro::Task<QString> RealMessengerCore::entschluesselterAnhang(QString chatId, QString id) {
  const auto [zeile, datei] = _vorhandenerAnhang(chatId, id);
  _merkeGezeigt(zeile);
  if (!co_await RuheDatei::istVerschluesselt(datei)) {
    // Looked at again because the file may have vanished during the wait above.
    if (QFileInfo::exists(datei)) co_return datei;
    throw StateError(QStringLiteral("die Datei zu ") + id + QStringLiteral(" fehlt"));
  }
  SecretBytes schluessel = _ruheKopie();
  // Taken in the same step as the key, with no wait between, so a different value after decryption
  // shows that the key is no longer the current one.
  const std::int64_t generation = _ruheGeneration;
  const std::shared_ptr<bool> lebt = _lebt;
  const QString ordner = _klarOrdner();
  QDir().mkpath(ordner);
  const QString ziel = ordner + QLatin1Char('/') + KernVersandSchritte::_neueId() + QLatin1Char('_') +
                       AnhangEmpfang::sichererName(zeile.name());
  // Entered before the first readable byte is written, so the copy is known even while it is being
  // made. The key is the copy, the value its encrypted source.
  _klarKopien.insert_or_assign(ziel, datei);
  try {
    co_await RuheDatei::entschluessleDatei(datei, ziel, std::move(schluessel));
  } catch (...) {
    if (*lebt) _klarKopien.erase(ziel);
    throw;
  }
  if (*lebt && _ruheGeneration == generation) co_return ziel;
  // Locked while decrypting: the copy must not outlive the lock.
  if (*lebt) _klarKopien.erase(ziel);
  QFile::remove(ziel);
  throw NotInitializedException(kNichtInitialisiert);
}

// Deletes only paths listed in _klarKopien. entschluesselterAnhang may also have returned the
// stored file itself; that one is not listed and must survive this call.
void RealMessengerCore::gibAnhangFrei(const QString& datei) {
  const auto it = _klarKopien.find(datei);
  if (it == _klarKopien.end()) return;
  _klarKopien.erase(it);
  QFile::remove(datei);
}

QCoro::Task<> RealMessengerCore::verbraucheEinmal(QString chatId, QString id) {
  _fordereChat(chatId);
  if (const std::optional<QString> pfad = _chats->verbraucheAnhang(chatId, id)) _loescheDateien({*pfad});
  if (!_verlaufGeaendert.isClosed()) _verlaufGeaendert.add(chatId);
  co_return;
}

// Builds names such as `<id>_foto.jpg`, with a new id in each round until neither the file nor its
// `.teil` form exists. The id keeps attachments of the same name apart.
QString RealMessengerCore::_freieAnhangDatei(const QString& ordner, const QString& name) {
  const QString sicher = AnhangEmpfang::sichererName(name);
  while (true) {
    const QString datei = ordner + QLatin1Char('/') + KernVersandSchritte::_neueId() + QLatin1Char('_') + sicher;
    if (!QFileInfo::exists(datei) && !QFileInfo::exists(datei + kTeil)) return datei;
  }
}

// Encrypts the source into a `.teil` file and renames it when complete. With `wurzel` that key is
// used, otherwise a copy of the core's own.
QCoro::Task<> RealMessengerCore::_legeAb(QString ziel, std::function<QCoro::Task<std::optional<QByteArray>>()> quelle,
                                         std::optional<SecretBytes> wurzel) {
  const QString teil = ziel + kTeil;
  SecretBytes schluessel = wurzel ? std::move(*wurzel) : _ruheKopie();
  co_await RuheDatei::verschluessle(std::move(quelle), teil, std::move(schluessel));
  // Only a completely written file ever carries the final name.
  if (!QFile::rename(teil, ziel)) {
    // QFile::rename does not overwrite, so an existing `ziel` ends here too and stays untouched.
    QFile::remove(teil);
    throw DateiSystemFehler(QStringLiteral("liess sich nicht umbenennen"));
  }
}

// Reads encrypted and plain files alike. For a plain file the limit is tested against the size
// before anything is loaded; without a limit it is read whole.
QCoro::Task<QByteArray> RealMessengerCore::_liesAnhang(QString datei, std::optional<std::int64_t> grenze) {
  if (co_await RuheDatei::istVerschluesselt(datei)) {
    co_return co_await RuheDatei::entschluessleInSpeicher(datei, _ruheKopie(), grenze);
  }
  QFile f(datei);
  if (!f.open(QIODevice::ReadOnly)) throw DateiSystemFehler(QStringLiteral("nicht lesbar"));
  if (grenze && f.size() > *grenze) throw RuheDateiZuGross(RuheDatei::kSpeicherGrenze);
  co_return f.readAll();
}

// The result has three values: none means refused with nothing stored, true a new row, false a
// repeat of a known one. On none the session state in `store` has not been saved either.
std::optional<bool> KernVersandSchritte::_speichereAnhang(const QString& chat, const QString& sender,
                                                          const Payload& payload, bool ueberNaehe,
                                                          const std::optional<Contact>& kontakt,
                                                          KeltoSignalStore& store) {
  RealMessengerCore& k = kern();
  ChatRepository& repo = *k._chatRepo();
  std::optional<Rezept> rezept;
  try {
    rezept = Rezept::ausText(payload.text());
  } catch (const RezeptFormatException&) {
    return std::nullopt;
  }
  // An id already used by another sender in this chat is refused, so nobody can take over a
  // foreign message by reusing its id.
  if (repo.kennungFremdBelegt(chat, payload.id(), sender)) return std::nullopt;
  const bool eigen = sender == k._eigeneAdresse();
  const QString name = AnhangEmpfang::sichererName(rezept->name());
  Message::Optionen optionen;
  optionen.ueberNaehe = ueberNaehe;
  optionen.antwortAuf = payload.antwortAuf();
  const Message m(payload.id(), chat, sender, name, MessageKind::anhang, eigen, payload.zeit(),
                  eigen ? MessageStatus::sent : MessageStatus::delivered, optionen);
  // The row starts without a path as merely announced; the content is loaded only when holeAnhang
  // is called. Name, size and view-once come from the recipe.
  const AnhangEintrag zeile(payload.id(), chat, sender, name, rezept->groesse(), AnhangZustand::angekuendigt,
                            std::nullopt, rezept->einmal());
  const NeuerAnhang anhang{zeile, payload.text()};
  ChatRepository::Lebensdauer lebensdauer;
  // Zero or a negative lifetime counts as none, so the message does not expire at once.
  if (payload.lebensdauer() && *payload.lebensdauer() > 0) lebensdauer = std::chrono::seconds(*payload.lebensdauer());
  // Message, attachment row and session state go to the store in one call, together with the
  // contact when there is one to add.
  const bool neueZeile = kontakt ? repo.speichereEmpfangenMitKontakt(m, *kontakt, store, lebensdauer, anhang)
                                 : repo.speichereEmpfangen(m, store, lebensdauer, anhang);
  // Events go out only for a new row, so a repeated delivery is not reported twice.
  if (neueZeile) {
    _meldeEingang(m);
    _melde(k.anhangAenderungen(), zeile);
  }
  return neueZeile;
}

// Handles an attachment that came straight from a contact, so chat and sender are the same
// address. Even a refused one saves the session state, as the message has already moved the
// session on.
void KernVersandSchritte::_legeAnhangAb(const QString& from, const Payload& payload, bool ueberNaehe,
                                        KeltoSignalStore& store) {
  ChatRepository& repo = *kern()._chatRepo();
  std::optional<Contact> neu;
  // An unknown sender is entered as a pending contact, stored together with the attachment.
  if (!repo.kenntKontakt(from)) neu = Contact(from, anhangJetzt(), ContactState::incomingPending);
  const std::optional<bool> neueZeile = _speichereAnhang(from, from, payload, ueberNaehe, neu, store);
  if (!neueZeile) {
    // An unusable recipe, or another sender's id: dropped without receipt.
    repo.speichereNurSitzung(store);
    return;
  }
  if (neu && *neueZeile) _melde(kern().contactEvents(), ContactEvent{});
  // A repeated attachment is confirmed again: the first receipt may have been lost.
  kern()._imHintergrund(_sendeQuittung(from, payload.id()), QStringLiteral("Empfangsquittung"));
}

// The sender handed on is the user's own address, so the row counts as own and starts as `sent`.
// No receipt is sent for it.
void KernVersandSchritte::_legeAnhangSpiegelAb(const QString& chat, const Payload& innen,
                                               const std::optional<Contact>& kontakt, KeltoSignalStore& store) {
  if (_speichereAnhang(chat, kern()._eigeneAdresse(), innen, false, kontakt, store) && kontakt) {
    _melde(kern().contactEvents(), ContactEvent{});
  }
}

}  // namespace kelto
