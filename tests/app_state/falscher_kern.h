/*
 * Replaces the messenger core in tests with public fields that a test fills beforehand and
 * inspects afterwards. An operation usually checks its preconditions through the private helpers
 * at the end of the class, then changes the fields, and signals many of the changes to histories
 * and groups. Messages, contacts and groups are changed by building a new value and assigning it
 * over the old one in its vector. Within the class, _oeffne and _schliesse switch the open state
 * that most calls depend on. Gates and prepared failures let a test stop or break a call at a
 * chosen point.
 */
#pragma once

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/crypto.h"
#include "core/anhang/anhang_versand.h"
#include "core/anhang/lager_client.h"
#include "core/crypto/bip39.h"
#include "core/crypto/fern_codewort.h"
#include "core/crypto/kelto_address.h"
#include "core/errors/fehler.h"
#include "core/messenger_core/messenger_core.h"
#include "core/secret_store/secret_store.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kelto::test {

// QCoro moves from what co_return names, members included: the fake hands out copies.
template <typename T>
T kopie(const T& wert) {
  return wert;
}

// The core's interface over data in memory. Opening, creating, restoring, locking and wiping
// go through the shared vault store as the real core's do (so a locked vault answers
// LockedException, a missing secret "no identity"); the chat data is what the test puts
// in. Every call is written down; `initTor` and `verbindeTor` hold those calls until the
// test opens them.
class FalscherKern final : public MessengerCore {
 public:
  explicit FalscherKern(std::shared_ptr<SecretStore> tresor) : _tresor(std::move(tresor)) {}

  // Outlives the core, which the application state disposes of.
  std::shared_ptr<QStringList> protokoll = std::make_shared<QStringList>();
  // Refers to the list owned by protokoll, so protokoll must stay declared before it: members are
  // initialised in the order of their declaration.
  QStringList& aufrufe = *protokoll;
  // Guards most operations through _fordereOffen. _oeffne sets it once the address is known, and
  // _schliesse clears it.
  bool offen = false;
  // What connect() reports after `connecting`; none: stays connecting.
  std::optional<ConnectionState> verbindeZu = ConnectionState::online;
  // This gate and verbindeTor stay set after use, unlike the gates further down, which the first
  // call takes out so that a later call is not held.
  std::optional<async::Completer<>> initTor;
  std::optional<async::Completer<>> verbindeTor;
  std::optional<QString> initScheitertMit;  // a StateError with this text

  ConnectionState zustand = ConnectionState::disconnected;
  AppPreferences einstellungen;
  std::vector<Contact> kontakte;
  std::vector<Gruppe> gruppen;
  std::map<QString, std::vector<Message>> verlauf;
  std::map<QString, std::int64_t> ungelesen;
  std::vector<Verteiler> verteiler;
  Fernloeschung fern;
  std::optional<Zeit> verfall;
  // Number that the next purge reports; the purge resets it to 0.
  std::int64_t abgelaufen = 0;
  bool abgewiesenFlag = false;
  std::optional<AbmeldeGrund> abmeldeGrund;
  std::optional<QString> fassung;
  ListenStand stand = ListenStand::mitglied;
  std::optional<QString> pushEndpunkt;
  bool einstellungenScheitern = false;
  // Keyed by group id and message id; the value is what zugestelltAn hands back for that message.
  std::map<std::pair<QString, QString>, std::set<QString>> zustellungen;
  bool unbekanntWiederhergestellt = false;
  // Announced by the next opening, as the real core announces what was stored and never
  // announced (the test puts them into the histories as well).
  std::vector<Message> beimOeffnen;

  // Attachments: what each upload saw of its file at the moment it was handed over.
  struct Upload {
    QString pfad;
    QString name;
    std::int64_t groesse = 0;
    QByteArray inhalt;
    QFile::Permissions rechte;
  };
  std::vector<Upload> uploads;
  std::map<QString, Anhaenge> anhaenge;
  std::map<QString, QByteArray> anhangDaten;  // message id -> plaintext
  std::set<QString> lagerLeer;                // message ids the server no longer has
  std::exception_ptr anhangScheitert;         // the next upload or download fails with it
  // Shared by sendeAnhang and anhangInhalt: whichever runs first takes it.
  std::optional<async::Completer<>> anhangTor;
  QString klarOrdner;                            // where decrypted files go
  std::set<QString> klarKopien;                  // the decrypted copies still there
  std::optional<async::Completer<>> entsorgTor;  // holds dispose until completed
  bool verbrauchenScheitert = false;
  // Set by brichAnhangVersandAb and read by sendeAnhang after its gate.
  bool abbruchGesetzt = false;
  std::map<QString, Reaktionen> reaktionen;
  std::map<QString, Stimmen> stimmen;
  std::set<QString> widersprueche;
  // Holds the next send until the test opens it.
  std::optional<async::Completer<>> sendeTor;
  // One counter for messages and groups. If a group takes 1, the next message is m2, so tests
  // should not assume that message numbers have no gaps.
  int naechsteId = 1;

  // Own devices: the list as the screen shows it (this device first) and the open window.
  bool listeDa = true;
  // The first entry must stay this device: meldeGeraetAb compares with the front, and resize(1)
  // keeps just that one.
  std::vector<GeraetAnzeige> geraete = {GeraetAnzeige{1, true, QStringLiteral("Laptop"), std::nullopt}};
  std::optional<QString> code;
  std::optional<int> zahlGemeldet;
  // Backups made so far: each file names its snapshot of the histories.
  std::vector<std::map<QString, std::vector<Message>>> sicherungen;

  // Reports as the core does: after the calling step.
  void melde(ConnectionState s) {
    // Stored before the signal goes out, so a receiver that asks the core finds the new state.
    zustand = s;
    Q_EMIT connectionStateChanges(s);
  }

  // The call is logged before the gate and before a prepared failure, so a test sees the attempt
  // even if it never completes.
  QCoro::Task<bool> initialize() override {
    aufrufe << QStringLiteral("initialize");
    if (initTor) co_await *initTor;
    if (initScheitertMit) throw StateError(*initScheitertMit);
    // An open core announces its opening again but neither reads the vault nor sends the messages
    // in beimOeffnen.
    if (offen) {
      Q_EMIT oeffnungGemeldet();
      co_return true;
    }
    const std::optional<SecretBytes> entropie = co_await _tresor->read();
    // No stored secret is an ordinary result, not an error: false tells the caller that an
    // identity still has to be created or restored.
    if (!entropie) co_return false;
    _oeffne(*entropie);
    co_return true;
  }
  QCoro::Task<QStringList> createIdentity() override {
    aufrufe << QStringLiteral("createIdentity");
    // Has to come before the write, which would otherwise replace the secret of an existing
    // identity.
    co_await _keineIdentitaet();
    const QStringList woerter = Bip39::generate();
    SecretBytes entropie = Bip39::mnemonicToEntropy(woerter);
    // The vault gets a clone because the original is still needed to derive the address. Writing
    // comes before opening, so a failed write leaves the core closed.
    co_await _tresor->write(entropie.clone());
    _oeffne(entropie);
    co_return woerter;
  }
  QCoro::Task<QString> restoreIdentity(QStringList woerter) override {
    aufrufe << QStringLiteral("restoreIdentity");
    co_await _keineIdentitaet();
    // An existing identity is reported before a bad phrase, and a bad phrase is refused before
    // anything is written.
    if (!Bip39::validate(woerter)) throw InvalidRecoveryPhraseException::instanz();
    SecretBytes entropie = Bip39::mnemonicToEntropy(woerter);
    co_await _tresor->write(entropie.clone());
    // The address is derived from the entropy alone, so the same words lead to the same address as
    // when the identity was created.
    _oeffne(entropie);
    co_return kopie(_adresse);
  }
  QCoro::Task<QStringList> getRecoveryPhrase() override {
    // Reads the vault afresh instead of keeping the secret in the core, and therefore depends on
    // the vault rather than on offen.
    const std::optional<SecretBytes> entropie = co_await _tresor->read();
    if (!entropie) throw NotInitializedException(QStringLiteral("call initialize() first"));
    co_return Bip39::entropyToMnemonic(*entropie);
  }
  QCoro::Task<> lock() override {
    aufrufe << QStringLiteral("lock");
    _schliesse();
    co_return;
  }
  QCoro::Task<> wipeEverything() override {
    aufrufe << QStringLiteral("wipeEverything");
    // Closing comes first: a receiver of the disconnect still finds the chat data, and calls made
    // while the vault removes the secret already fail as not initialised.
    _schliesse();
    kontakte.clear();
    gruppen.clear();
    verlauf.clear();
    co_await _tresor->remove();
  }
  QCoro::Task<> dispose() override {
    aufrufe << QStringLiteral("dispose");
    // Held, the core lives on after the state's end, as the real one does until its
    // dispose has run.
    std::optional<async::Completer<>> tor = std::exchange(entsorgTor, std::nullopt);
    // The gate now belongs to this call alone; a second dispose would pass without waiting.
    if (tor) co_await *tor;
  }
  QString eigeneAdresse() const override {
    _fordereOffen();
    return _adresse;
  }

  QCoro::Task<> connect() override {
    aufrufe << QStringLiteral("connect");
    _fordereOffen();
    // Connecting twice is harmless: the call is logged, but no second `connecting` is reported.
    if (zustand == ConnectionState::online || zustand == ConnectionState::connecting) co_return;
    melde(ConnectionState::connecting);
    if (verbindeTor) co_await *verbindeTor;
    // offen is asked again because the core may have been locked while the gate held this call;
    // reporting `online` then would contradict the disconnect already sent.
    if (verbindeZu && offen) melde(*verbindeZu);
  }
  QCoro::Task<> disconnect() override {
    aufrufe << QStringLiteral("disconnect");
    // Reports a change only; disconnecting twice is logged twice but signalled once.
    if (zustand != ConnectionState::disconnected) melde(ConnectionState::disconnected);
    co_return;
  }
  QCoro::Task<> setPushEndpoint(std::optional<QString> endpunkt) override {
    // Does not require an open core, unlike the preference calls below.
    pushEndpunkt = std::move(endpunkt);
    co_return;
  }
  QCoro::Task<AppPreferences> getPreferences() override {
    _fordereOffen();
    co_return kopie(einstellungen);
  }
  QCoro::Task<> setPreferences(AppPreferences neu) override {
    _fordereOffen();
    // Thrown before the assignment, so the former preferences stay in force.
    if (einstellungenScheitern) throw StateError(QStringLiteral("Einstellungen nicht gespeichert"));
    einstellungen = std::move(neu);
    co_return;
  }

  bool abgewiesen() const override { return abgewiesenFlag; }
  std::optional<AbmeldeGrund> abmeldung() const override { return abmeldeGrund; }
  std::optional<QString> neuesteFassung() const override { return fassung; }
  ListenStand geraeteStand() const override { return stand; }

  QCoro::Task<std::vector<Contact>> getContacts() override {
    _fordereOffen();
    co_return kopie(kontakte);
  }
  QCoro::Task<std::vector<Gruppe>> getGruppen() override {
    _fordereOffen();
    co_return kopie(gruppen);
  }
  QCoro::Task<std::vector<Message>> getMessages(QString chatId, std::int64_t limit) override {
    // Checked before logging, so a refused call leaves no entry. The log shortens chat ids to 8
    // characters, and tests have to compare with that form.
    _fordereChat(chatId);
    aufrufe << QStringLiteral("getMessages %1 %2").arg(chatId.left(8)).arg(limit);
    const std::vector<Message>& alle = verlauf[chatId];
    // Start of the newest messages: with 5 stored and a limit of 3, ab is 2 and the entries at 2,
    // 3 and 4 are returned, oldest first. With 3 or fewer stored, it is 0 and the whole history is
    // returned.
    const std::size_t ab = alle.size() > static_cast<std::size_t>(limit) ? alle.size() - limit : 0;
    co_return std::vector<Message>(alle.begin() + static_cast<std::ptrdiff_t>(ab), alle.end());
  }
  QCoro::Task<Reaktionen> getReaktionen(QString chatId) override {
    _fordereOffen();
    // The index operator creates an empty entry for an unknown chat, so the answer is empty rather
    // than an error. The same holds for votes and attachments below.
    co_return kopie(reaktionen[chatId]);
  }
  QCoro::Task<Stimmen> getStimmen(QString chatId) override {
    _fordereOffen();
    co_return kopie(stimmen[chatId]);
  }
  QCoro::Task<Anhaenge> getAnhaenge(QString chatId) override {
    _fordereOffen();
    co_return kopie(anhaenge[chatId]);
  }
  QCoro::Task<std::map<QString, std::int64_t>> ungelesenJeChat() override {
    _fordereOffen();
    co_return kopie(ungelesen);
  }
  QCoro::Task<std::vector<Verteiler>> getVerteiler() override {
    _fordereOffen();
    co_return kopie(verteiler);
  }
  QCoro::Task<Fernloeschung> getFernloeschung() override {
    _fordereOffen();
    co_return kopie(fern);
  }
  QCoro::Task<bool> hatFernCodewort() override {
    _fordereOffen();
    co_return codewort.has_value();
  }
  QCoro::Task<> setzeFernloeschung(Fernloeschung f) override {
    _fordereOffen();
    // A threshold below the standard is raised to it instead of being refused, so a test that sets
    // a lower one reads back the standard value.
    if (f.schwelle() < Fernloeschung::kStandardSchwelle) {
      Fernloeschung::Aenderung a;
      a.schwelle = Fernloeschung::kStandardSchwelle;
      f = f.copyWith(a);
    }
    fern = std::move(f);
    co_return;
  }
  QCoro::Task<> setzeFernCodewort(std::optional<QString> text) override {
    _fordereOffen();
    // The code word is kept in its normalised form; none removes it, and hatFernCodewort then
    // answers false.
    codewort = text ? std::optional<QString>(FernCodewort::normalisiere(*text)) : std::nullopt;
    co_return;
  }
  std::optional<QString> codewort;
  QCoro::Task<> markRead(QString chatId) override {
    _fordereOffen();
    aufrufe << QStringLiteral("markRead ") + chatId.left(8);
    // Read chats leave the map entirely instead of staying with a zero, which matters to a test
    // that compares the map.
    ungelesen.erase(chatId);
    co_return;
  }
  QCoro::Task<std::int64_t> purgeExpiredMessages() override {
    // A closed core answers 0 without an exception or a log entry, and abgelaufen is kept for a
    // purge after opening.
    if (!offen) co_return 0;
    aufrufe << QStringLiteral("purge");
    // Handing the number out also clears it, so expired messages are reported once.
    co_return std::exchange(abgelaufen, 0);
  }
  QCoro::Task<std::optional<Zeit>> naechsterVerfall() override {
    _fordereOffen();
    co_return kopie(verfall);
  }
  QCoro::Task<std::vector<Message>> sterne() override {
    _fordereOffen();
    std::vector<Message> mit;
    for (const auto& [chat, liste] : verlauf) {
      // The order is that of the chat ids in the map, and within a chat that of the history; the
      // result is not sorted by time.
      std::copy_if(liste.begin(), liste.end(), std::back_inserter(mit), [](const Message& m) { return m.stern(); });
    }
    co_return mit;
  }
  QCoro::Task<std::vector<Message>> suche(QString text) override {
    _fordereOffen();
    aufrufe << QStringLiteral("suche ") + text;
    // Taken out of the member before waiting, so a second search can overtake the held one, which
    // lets a test check how late results are treated.
    std::optional<async::Completer<>> tor = std::exchange(sucheTor, std::nullopt);
    if (tor) co_await *tor;
    std::vector<Message> treffer;
    for (const auto& [chat, liste] : verlauf) {
      for (const Message& m : liste) {
        // Stops collecting at 100 hits, counted over the chats together. Since the chats run in
        // the order of their ids, hits in later ones are the first to be dropped.
        if (treffer.size() < 100 && m.body().contains(text, Qt::CaseInsensitive)) treffer.push_back(m);
      }
    }
    co_return treffer;
  }
  // Holds the next search until the test opens it.
  std::optional<async::Completer<>> sucheTor;

  // ---- Conversation operations, checked as the core checks them ----
  QCoro::Task<> oeffneNotizen() override {
    _fordereOffen();
    // The notes are a chat with the own address as its contact. The test for an existing one makes
    // repeated calls harmless.
    if (!_kontakt(_adresse)) kontakte.emplace_back(_adresse, _jetzt(), ContactState::active);
    co_return;
  }
  QCoro::Task<Message> sendMessage(QString chatId, QString text, std::optional<QString> antwortAuf, bool,
                                   std::optional<Zeit> um) override {
    // Refused messages are neither logged nor held. The gate comes after the log entry, so a test
    // can see that a send has begun while nothing is in the history yet.
    _fordereChat(chatId);
    _fordereLaenge(text);
    aufrufe << QStringLiteral("sendMessage ") + chatId.left(8);
    std::optional<async::Completer<>> tor = std::exchange(sendeTor, std::nullopt);
    if (tor) co_await *tor;
    Message::Optionen o;
    o.antwortAuf = std::move(antwortAuf);
    // A due time is just recorded with the message, which enters the history at once.
    o.faellig = um;
    co_return _speichere(chatId, text, MessageKind::text, o);
  }
  QCoro::Task<Message> sendeUmfrage(QString chatId, Umfrage umfrage) override {
    _fordereChat(chatId);
    const QString text = umfrage.alsText();
    // The limit applies to the poll's text form, because that is what gets stored as the body and
    // read back by stimme.
    _fordereLaenge(text);
    co_return _speichere(chatId, text, MessageKind::umfrage, {});
  }
  QCoro::Task<> bearbeite(QString chatId, QString messageId, QString text) override {
    // Needs no chat, so an overlong text is reported even before an unknown chat or a closed core.
    _fordereLaenge(text);
    Message& m = _eigene(chatId, messageId);
    // m refers into the stored history. The checks come before the assignment below, so a refused
    // edit leaves the message as it was.
    if (m.kind() != MessageKind::text || m.widerrufen()) throw BearbeitungNichtMoeglichException::nichtBearbeitbar();
    if (text.trimmed().isEmpty()) throw BearbeitungNichtMoeglichException::leererText();
    // Starts from the existing marks; with fresh options an edit would lose the star, the pin and
    // the reply reference.
    Message::Optionen o = _optionen(m);
    o.bearbeitet = true;
    // Assigned in place, which keeps the position in the history. The signal follows, so a
    // receiver that reloads the chat sees the new text.
    m = _mit(m, text, o);
    Q_EMIT verlaufGeaendert(chatId);
    co_return;
  }
  QCoro::Task<> widerrufe(QString chatId, QString messageId) override {
    Message& m = _eigene(chatId, messageId);
    if (m.widerrufen()) throw BearbeitungNichtMoeglichException::nichtWiderrufbar();
    Message::Optionen o = _optionen(m);
    o.widerrufen = true;
    // The body is emptied, but the message stays with its id, sender and time, so the history
    // keeps its length. A second withdrawal is refused above.
    m = _mit(m, QString(), o);
    Q_EMIT verlaufGeaendert(chatId);
    co_return;
  }
  QCoro::Task<> loescheFuerMich(QString chatId, QString messageId) override {
    // Called for its checks: an unknown message has to throw here, because the erase below would
    // silently do nothing.
    _nachricht(chatId, messageId);
    std::erase_if(verlauf[chatId], [&](const Message& m) { return m.id() == messageId; });
    Q_EMIT verlaufGeaendert(chatId);
    co_return;
  }
  QCoro::Task<> reagiere(QString chatId, QString messageId, std::optional<QString> reaktion) override {
    _nachricht(chatId, messageId);
    // The limit counts UTF-8 bytes, not characters: an emoji outside the basic plane takes 4, so
    // 16 of them just fit into 64. Blanks and control characters are refused wherever they stand.
    if (reaktion &&
        (reaktion->toUtf8().size() > 64 || reaktion->contains(QRegularExpression(QStringLiteral("[\\s\\p{Cc}]"))))) {
      throw argumentError("reaktion", QStringLiteral("taugt nicht"));
    }
    // Built anew without the own reaction to this message, while those of others and to other
    // messages are carried over. The given reaction is then added, so a second one replaces the
    // first and none withdraws it.
    Reaktionen neu;
    for (const auto& [id, je] : reaktionen[chatId]) {
      for (const auto& [wer, was] : je) {
        if (!(id == messageId && wer == _adresse)) neu[id].setze(wer, was);
      }
    }
    if (reaktion) neu[messageId].setze(_adresse, *reaktion);
    reaktionen[chatId] = std::move(neu);
    Q_EMIT verlaufGeaendert(chatId);
    co_return;
  }
  QCoro::Task<> stimme(QString chatId, QString messageId, std::vector<std::int64_t> auswahl) override {
    const Message& m = _nachricht(chatId, messageId);
    const std::optional<Umfrage> umfrage = Umfrage::lies(m.body());
    // The body must still read as a poll and the choice must suit it. A withdrawn poll keeps its
    // kind but has an empty body, so the kind alone would not be enough.
    if (m.kind() != MessageKind::umfrage || !umfrage || !umfrage->gueltig(auswahl)) {
      throw BearbeitungNichtMoeglichException::keineTauglicheStimme();
    }
    stimmen[chatId][messageId].setze(_adresse, std::move(auswahl));
    Q_EMIT verlaufGeaendert(chatId);
    co_return;
  }
  QCoro::Task<> hefteAn(QString chatId, QString messageId, bool an) override {
    // Passes the member to change, so pinning and starring share the lookup, the time stamp and
    // the signal in _markiere.
    _markiere(chatId, messageId, &Message::Optionen::angeheftet, an);
    co_return;
  }
  QCoro::Task<> setzeStern(QString chatId, QString messageId, bool an) override {
    _markiere(chatId, messageId, &Message::Optionen::stern, an);
    co_return;
  }
  QCoro::Task<> meldeTippen(QString chatId, bool tippt) override {
    aufrufe << QStringLiteral("meldeTippen %1 %2").arg(chatId.left(8)).arg(tippt);
    co_return;
  }
  QCoro::Task<> setzeChatFrist(QString chatId, std::optional<std::chrono::seconds> frist) override {
    _fordereChat(chatId);
    // No deadline is also wrapped in a Setze, so it reaches copyWith as an explicit value and not
    // as a field nobody assigned.
    Setze<std::int64_t> wert = frist ? Setze<std::int64_t>(frist->count()) : Setze<std::int64_t>(std::nullopt);
    // Groups are looked up first. _fordereChat has found the id in one of the two lists, which is
    // why the other branch may use the contact without testing for null.
    if (Gruppe* g = _gruppe(chatId)) {
      Gruppe::Aenderung a;
      a.fristSekunden = wert;
      *g = g->copyWith(a);
    } else {
      Contact::Aenderung a;
      a.fristSekunden = wert;
      *_kontakt(chatId) = _kontakt(chatId)->copyWith(a);
    }
    co_return;
  }
  QCoro::Task<> setzeOrdnung(QString chatId, std::optional<bool> angeheftet, std::optional<bool> archiviert,
                             std::optional<bool> stumm) override {
    _fordereChat(chatId);
    if (Gruppe* g = _gruppe(chatId)) {
      Gruppe::Aenderung a;
      a.angeheftet = angeheftet;
      a.archiviert = archiviert;
      // The three marks are handed on as given, none included, and copyWith decides what an absent
      // one means.
      a.stumm = stumm;
      *g = g->copyWith(a);
    } else {
      Contact::Aenderung a;
      a.angeheftet = angeheftet;
      a.archiviert = archiviert;
      a.stumm = stumm;
      *_kontakt(chatId) = _kontakt(chatId)->copyWith(a);
    }
    co_return;
  }
  QCoro::Task<> setContactPresence(QString address, bool zeigt) override {
    _fordereOffen();
    Contact* k = _kontakt(address);
    // Looks among contacts alone, so a group id is refused here although other chat calls accept
    // it.
    if (!k) throw UnknownContactException::fuer(address);
    Contact::Aenderung a;
    a.zeigtAnwesenheit = zeigt;
    *k = k->copyWith(a);
    co_return;
  }
  QCoro::Task<SafetyNumber> getSafetyNumber(QString address) override {
    _fordereOffen();
    if (!_kontakt(address)) throw UnknownContactException::ohneSitzung(address);
    // The smaller address goes first, so both sides hash the same text and arrive at the same
    // number whichever of them asks.
    const QByteArray h = crypto::sha256((std::min(address, _adresse) + std::max(address, _adresse)).toUtf8());
    QString ziffern;
    // One digit per hash byte: 173 gives 173 % 10 = 3. The cast matters where char is signed,
    // since the same byte would be -83 there and its remainder -3 would fall below '0'. The 32
    // bytes of the hash cover the 30 digits.
    for (int i = 0; i < 30; ++i) ziffern += QChar(u'0' + static_cast<unsigned char>(h[i]) % 10);
    co_return SafetyNumber(ziffern);
  }
  QCoro::Task<> sendeLoeschanfrage(QString chatId) override {
    _fordereOffen();
    if (!_kontakt(chatId)) throw UnknownContactException::fuer(chatId);
    aufrufe << QStringLiteral("sendeLoeschanfrage ") + chatId.left(8);
    co_return;
  }
  bool geraetelisteWiderspruch(const QString& address) override { return widersprueche.contains(address); }

  // ---- Contacts, groups and lists ----
  QCoro::Task<Contact> addContact(QString text) override {
    _fordereOffen();
    QString adresse = text;
    // Addresses may be typed in groups: blanks, line breaks and hyphens go and letters become
    // lower case before the check, so two spellings cannot create two contacts.
    adresse.remove(QRegularExpression(QStringLiteral("[\\s-]")));
    adresse = adresse.toLower();
    if (!KeltoAddress::isValid(adresse) || adresse == _adresse) {
      // The exception gets the text as typed and whether it was the own address, so the two cases
      // can be told apart.
      throw InvalidAddressException::fuer(text, adresse == _adresse);
    }
    if (Contact* k = _kontakt(adresse)) {
      // Adding someone whose request is waiting counts as accepting it. A contact in another state
      // is returned unchanged, and no request is logged.
      if (k->state() == ContactState::incomingPending) _setzeZustand(*k, ContactState::active);
      co_return kopie(*k);
    }
    aufrufe << QStringLiteral("anfrage ") + adresse.left(8);
    kontakte.emplace_back(adresse, _jetzt(), ContactState::outgoingPending);
    co_return kopie(kontakte.back());
  }
  QCoro::Task<> acceptRequest(QString address) override {
    // Sets the contact active whatever its state was; an unknown address throws before that.
    _setzeZustand(_fordereKontakt(address), ContactState::active);
    co_return;
  }
  QCoro::Task<> declineRequest(QString address) override {
    // The erase in _entferne would pass over an unknown address without a word, so the lookup has
    // to raise the error.
    _fordereKontakt(address);
    _entferne(address);
    co_return;
  }
  QCoro::Task<> removeContact(QString address) override {
    _fordereKontakt(address);
    _entferne(address);
    co_return;
  }
  QCoro::Task<QString> legeGruppeAn(QString name, QStringList mitglieder) override {
    _fordereOffen();
    const QString n = name.trimmed();
    // The length is measured after trimming, so surrounding blanks neither count nor make a name
    // valid.
    if (n.isEmpty() || n.size() > Gruppe::kMaxNamenslaenge) throw argumentError("name", QStringLiteral("taugt nicht"));
    // One place is kept for the own address, which is put in front of the list below.
    if (mitglieder.isEmpty() || mitglieder.size() > Gruppe::kMaxMitglieder - 1) {
      throw argumentError("mitglieder", QStringLiteral("1 bis 19"));
    }
    _fordereAktive(mitglieder);
    // The number is padded with zeros to 22 digits: 7 becomes "g-" with 21 zeros and a 7.
    // Identifiers thus have a fixed length, but their first 8 characters, as used in the log, are
    // the same for small numbers.
    const QString id = QStringLiteral("g-%1").arg(naechsteId++, 22, 10, QChar(u'0'));
    // The own address becomes both admin and first member, so the creator passes _alsAdmin from
    // the start.
    gruppen.emplace_back(id, n, _adresse, QStringList{_adresse} + mitglieder, 1);
    co_return id;
  }
  QCoro::Task<> benenneGruppe(QString gruppenId, QString name) override {
    Gruppe& g = _alsAdmin(gruppenId);
    Gruppe::Aenderung a;
    a.name = name.trimmed();
    g = g.copyWith(a);
    Q_EMIT gruppenGeaendert(gruppenId);
    co_return;
  }
  QCoro::Task<> fuegeZuGruppeHinzu(QString gruppenId, QStringList adressen) override {
    Gruppe& g = _alsAdmin(gruppenId);
    _fordereAktive(adressen);
    // Works on a copy, so a refusal below leaves the group unchanged.
    QStringList neu = g.mitglieder();
    for (const QString& a : adressen) {
      // Skips members already in the group and repeated addresses. The size is checked after this,
      // so naming an existing member again does not fail even in a full group.
      if (!neu.contains(a)) neu << a;
    }
    if (neu.size() > Gruppe::kMaxMitglieder) throw argumentError("adressen", QStringLiteral("zu viele Mitglieder"));
    aufrufe << QStringLiteral("fuegeZuGruppeHinzu");
    Gruppe::Aenderung a;
    a.mitglieder = neu;
    g = g.copyWith(a);
    Q_EMIT gruppenGeaendert(gruppenId);
    co_return;
  }
  QCoro::Task<> entferneAusGruppe(QString gruppenId, QString address) override {
    Gruppe& g = _alsAdmin(gruppenId);
    QStringList rest = g.mitglieder();
    // An address that is not in the group raises an error before anything is changed or signalled.
    if (!rest.removeOne(address)) throw BearbeitungNichtMoeglichException::keineSolcheNachricht();
    Gruppe::Aenderung a;
    a.mitglieder = rest;
    g = g.copyWith(a);
    Q_EMIT gruppenGeaendert(gruppenId);
    co_return;
  }
  QCoro::Task<> verlasseGruppe(QString gruppenId) override {
    Gruppe& g = _mitglied(gruppenId);
    Gruppe::Aenderung a;
    a.verlassen = true;
    // The group stays in the list with its history, but _mitglied refuses it from now on, so
    // leaving twice throws.
    a.aktiv = false;
    g = g.copyWith(a);
    Q_EMIT gruppenGeaendert(gruppenId);
    co_return;
  }
  QCoro::Task<std::set<QString>> zugestelltAn(QString gruppenId, QString messageId) override {
    _mitglied(gruppenId);
    co_return kopie(zustellungen[{gruppenId, messageId}]);
  }
  QCoro::Task<> speichereVerteiler(std::vector<Verteiler> listen) override {
    _fordereOffen();
    aufrufe << QStringLiteral("speichereVerteiler %1").arg(listen.size());
    // Replaces the whole set: a list missing from the argument is gone afterwards.
    verteiler = std::move(listen);
    co_return;
  }
  bool wiederhergestelltUnbekannt() override { return unbekanntWiederhergestellt; }
  void vergissWiederhergestelltUnbekannt() override { unbekanntWiederhergestellt = false; }

  QCoro::Task<Message> sendeAnhang(QString chatId, QString pfad, bool einmal, std::int64_t groesse,
                                   QString name) override {
    _fordereChat(chatId);
    // Cleared at the start, so an abort meant for an earlier upload does not stop this one. An
    // abort during the gate below sets it again and is noticed after the wait.
    abbruchGesetzt = false;
    std::optional<async::Completer<>> tor = std::exchange(anhangTor, std::nullopt);
    if (tor) co_await *tor;
    // Judges the size the caller states, not the length of the file, so a test can reach the limit
    // without writing a huge file.
    if (groesse < 1 || groesse > AnhangVersand::kMaxGroesse) throw AnhangZuGross(groesse, AnhangVersand::kMaxGroesse);
    if (abbruchGesetzt) throw AnhangAbgebrochen();
    // Emptied before it is thrown: the prepared failure hits one transfer, and a retry succeeds.
    if (std::exception_ptr e = std::exchange(anhangScheitert, nullptr)) std::rethrow_exception(e);
    QFile datei(pfad);
    if (!datei.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("nicht lesbar: ") + pfad);
    // The content is copied now, because the caller may delete or change its file once the call
    // returns.
    uploads.push_back(Upload{pfad, name, groesse, datei.readAll(), datei.permissions()});
    Message m = _speichere(chatId, name, MessageKind::anhang, {});
    // The entry, the message and the stored plaintext share the message id; holeAnhang and
    // anhangInhalt find their data through it.
    anhaenge[chatId].setze(
        m.id(), AnhangEintrag(m.id(), chatId, _adresse, name, groesse, AnhangZustand::da, std::nullopt, einmal));
    anhangDaten[m.id()] = uploads.back().inhalt;
    co_return m;
  }
  void brichAnhangVersandAb() override { abbruchGesetzt = true; }
  QCoro::Task<> holeAnhang(QString chatId, QString messageId) override {
    // A copy, so it stays usable while _setze replaces the entry it came from.
    const AnhangEintrag e = _anhang(chatId, messageId);
    if (lagerLeer.contains(messageId)) {
      // The state is recorded before the throw, so a screen that reloads after the error shows the
      // attachment as gone. Other failures are marked gescheitert below instead.
      _setze(e, std::nullopt, AnhangZustand::weg);
      throw LagerLeer();
    }
    if (std::exception_ptr f = std::exchange(anhangScheitert, nullptr)) {
      _setze(e, std::nullopt, AnhangZustand::gescheitert);
      std::rethrow_exception(f);
    }
    // Just the path is recorded; no file is written, and the content continues to come from
    // anhangDaten.
    _setze(e, QStringLiteral("ruhe/") + messageId, AnhangZustand::da);
    co_return;
  }
  QCoro::Task<QByteArray> anhangInhalt(QString chatId, QString messageId, std::int64_t grenze) override {
    _anhang(chatId, messageId);
    aufrufe << QStringLiteral("anhangInhalt ") + messageId;
    std::optional<async::Completer<>> tor = std::exchange(anhangTor, std::nullopt);
    if (tor) co_await *tor;
    const auto it = anhangDaten.find(messageId);
    if (it == anhangDaten.end()) throw AnhangFehltException::instanz();
    // grenze is the largest accepted size in bytes; content of exactly that size is still
    // returned.
    if (it->second.size() > grenze) throw StateError(QStringLiteral("zu gross"));
    co_return kopie(it->second);
  }
  QCoro::Task<QString> entschluesselterAnhang(QString chatId, QString messageId) override {
    _anhang(chatId, messageId);
    const auto it = anhangDaten.find(messageId);
    if (it == anhangDaten.end()) {
      // Missing plaintext is also written into the entry, whereas anhangInhalt throws without
      // touching it.
      _setze(_anhang(chatId, messageId), std::nullopt, AnhangZustand::weg);
      throw AnhangFehltException::instanz();
    }
    const QString pfad = klarOrdner + QStringLiteral("/klar-") + messageId;
    QFile datei(pfad);
    if (!datei.open(QIODevice::WriteOnly)) throw StateError(QStringLiteral("nicht schreibbar: ") + pfad);
    datei.write(it->second);
    // Remembering the path is what allows gibAnhangFrei to delete the copy later; a test can check
    // this set for copies left behind.
    klarKopien.insert(pfad);
    co_return pfad;
  }
  void gibAnhangFrei(const QString& pfad) override {
    aufrufe << QStringLiteral("gibAnhangFrei ") + pfad;
    // Deletes a file only if it was handed out here and is not yet released. Any other path, or a
    // second release, is logged and left alone.
    if (klarKopien.erase(pfad) > 0) QFile::remove(pfad);
  }
  QCoro::Task<> verbraucheEinmal(QString chatId, QString messageId) override {
    const AnhangEintrag e = _anhang(chatId, messageId);
    // Fails before anything changes, so the attachment can still be opened after a failed attempt.
    if (verbrauchenScheitert) throw StateError(QStringLiteral("offline"));
    _setze(e, std::nullopt, AnhangZustand::verbraucht);
    // The entry remains, marked verbraucht, while its plaintext goes: a later anhangInhalt finds
    // the entry but throws AnhangFehltException.
    anhangDaten.erase(messageId);
    co_return;
  }

  bool hatGeraeteliste() override { return offen && listeDa; }
  std::vector<GeraetAnzeige> eigeneGeraete() override {
    return hatGeraeteliste() ? geraete : std::vector<GeraetAnzeige>();
  }
  std::optional<int> geraeteZahl() const override { return zahlGemeldet; }
  std::optional<std::int64_t> relayVerschweigtListe() const override { return std::nullopt; }
  std::optional<int> zuletztHinzugefuegt() const override { return std::nullopt; }
  std::optional<QString> beitrittscode() const override { return code; }
  QCoro::Task<QString> starteHinzufuegen() override {
    _fordereOffen();
    // A device still waiting to join, or signed off, cannot open the window for others.
    if (stand != ListenStand::mitglied)
      throw StateError(QStringLiteral("nur ein Geraet der Liste kann Geraete hinzufuegen"));
    code = QStringLiteral("ABCD-EFGH-JKLM-NPQR");
    co_return kopie(*code);
  }
  void beendeHinzufuegen() override { code.reset(); }
  QCoro::Task<> trittBei(QString text) override {
    _fordereOffen();
    // As the real core reads a code: upper case, blanks and hyphens dropped, 0 as O, 1 as I.
    text = text.toUpper().remove(QLatin1Char(' ')).remove(QLatin1Char('-'));
    // Digits that look like letters are read as those letters, which is why the pattern below
    // starts its digits at 2. "abcd-efgh-jk1m-npq0" becomes ABCDEFGHJKIMNPQO, 16 characters, and
    // is accepted.
    text.replace(QLatin1Char('0'), QLatin1Char('O')).replace(QLatin1Char('1'), QLatin1Char('I'));
    if (!QRegularExpression(QStringLiteral("^[A-Z2-9]{16}$")).match(text).hasMatch())
      throw FormatError(QStringLiteral("kein Beitrittscode"));
    aufrufe << QStringLiteral("trittBei ") + text;
    // The joining device is not a member yet; the test moves it on by setting stand itself.
    stand = ListenStand::wartetAufBestaetigung;
    co_return;
  }
  void brichBeitrittAb() override {
    // Changes nothing in other states, so a late cancel cannot undo a membership.
    if (stand == ListenStand::wartetAufBestaetigung) stand = ListenStand::beitrittNoetig;
  }
  QCoro::Task<> meldeGeraetAb(int geraet) override {
    _fordereOffen();
    // Signing off the own device takes the other path, which changes stand and signals it; for
    // another device the entry is just dropped from the list.
    if (geraet == geraete.front().id) co_return co_await meldeDiesesGeraetAb();
    std::erase_if(geraete, [geraet](const GeraetAnzeige& g) { return g.id == geraet; });
    aufrufe << QStringLiteral("meldeGeraetAb %1").arg(geraet);
  }
  QCoro::Task<> meldeDiesesGeraetAb() override {
    _fordereOffen();
    aufrufe << QStringLiteral("meldeDiesesGeraetAb");
    // Set before the signal, so that geraeteStand already agrees with what the signal carries.
    stand = ListenStand::abgemeldet;
    Q_EMIT geraeteGeaendert(stand);
    co_return;
  }
  QCoro::Task<> meldeAlleAnderenAb() override {
    _fordereOffen();
    // Keeps the first entry, which is this device.
    geraete.resize(1);
    co_return;
  }
  QCoro::Task<> setzeZurueck() override {
    _fordereOffen();
    geraete.resize(1);
    stand = ListenStand::mitglied;
    co_return;
  }
  // What the connection test reads: the identity, no radio, no relay line.
  class Umgebung final : public TestUmgebung {
   public:
    explicit Umgebung(std::optional<QString> adresse) : _adresse(std::move(adresse)) {}
    std::optional<QString> eigeneAdresse() override { return _adresse; }
    bool naheAn() override { return false; }
    bool nurNahbereich() override { return false; }
    bool naheLaeuft() override { return false; }
    int naheKontakte() override { return 0; }
    int naheInReichweite() override { return 0; }
    // Without a relay or a storage client the connection test has no line to try and cannot reach
    // a network.
    std::shared_ptr<RelayClient> relay() override { return nullptr; }
    std::unique_ptr<LagerClient> lagerClient() override { return nullptr; }

   private:
    std::optional<QString> _adresse;
  };
  std::shared_ptr<TestUmgebung> testUmgebung() override {
    // Each call builds a new object with the address as it is now; locking the core later does not
    // change one already handed out.
    return std::make_shared<Umgebung>(offen ? std::optional<QString>(_adresse) : std::nullopt);
  }

  QCoro::Task<Message> sendeZahlungsanfrage(QString chatId, Zahlungsanfrage anfrage) override {
    _fordereChat(chatId);
    // The request travels as JSON in the message body, and the kind marks how it is to be read.
    // Receipts below do the same.
    co_return _speichere(chatId, anfrage.alsJson(), MessageKind::zahlung, {});
  }
  QCoro::Task<Message> sendeZahlungsbeleg(QString chatId, Zahlungsbeleg beleg,
                                          std::optional<QString> antwortAuf) override {
    _fordereChat(chatId);
    Message::Optionen o;
    o.antwortAuf = std::move(antwortAuf);
    co_return _speichere(chatId, beleg.alsJson(), MessageKind::zahlungsbeleg, o);
  }

  // A backup file names the identity and its snapshot; playing one in adds the messages
  // whose ids are not there yet.
  QCoro::Task<QByteArray> erstelleSicherung(bool mitDateien) override {
    _fordereOffen();
    aufrufe << QStringLiteral("erstelleSicherung %1").arg(mitDateien ? "mit" : "ohne");
    // Copies the histories as they are now, so messages sent later do not enter an earlier backup.
    sicherungen.push_back(verlauf);
    // The last part is the position of the snapshot just added: the first backup ends in 0, the
    // second in 1. The flag for files affects the log alone.
    co_return QStringLiteral("SICHERUNG|%1|%2").arg(_adresse).arg(sicherungen.size() - 1).toUtf8();
  }
  QCoro::Task<std::int64_t> spieleSicherungEin(QByteArray daten) override {
    _fordereOffen();
    const QStringList teile = QString::fromUtf8(daten).split(QLatin1Char('|'));
    bool zahl = false;
    // Read only if there are three parts, since the index would otherwise go past the end; zahl
    // stays false for text that is not a number.
    const std::size_t nr = teile.size() == 3 ? teile[2].toULongLong(&zahl) : 0;
    // Refuses a foreign identity, a malformed text and a number without a snapshot with the same
    // exception. With two backups, the numbers 0 and 1 pass and 2 does not.
    if (teile.size() != 3 || teile[0] != QStringLiteral("SICHERUNG") || teile[1] != _adresse || !zahl ||
        nr >= sicherungen.size()) {
      throw SicherungPasstNichtException::andereIdentitaetOderBeschaedigt();
    }
    std::int64_t neu = 0;
    for (const auto& [chatId, nachrichten] : sicherungen[nr]) {
      std::vector<Message>& da = verlauf[chatId];
      for (const Message& m : nachrichten) {
        // Messages already present keep their current form, edits included. Playing the same
        // backup in twice therefore adds nothing the second time and returns 0.
        if (std::any_of(da.begin(), da.end(), [&](const Message& d) { return d.id() == m.id(); })) continue;
        // Appended at the end, so a restored message can stand behind newer ones.
        da.push_back(m);
        ++neu;
      }
    }
    co_return neu;
  }

 private:
  void _fordereOffen() const {
    if (!offen) throw NotInitializedException(QStringLiteral("call initialize() first"));
  }
  static Zeit _jetzt() { return zeitAusMikros(async::systemClock().nowMicros()); }
  // Null if there is no such contact. The pointer leads into the vector and becomes invalid when
  // contacts are added or removed, so it must not be kept across such a change.
  Contact* _kontakt(const QString& adresse) {
    const auto it =
        std::find_if(kontakte.begin(), kontakte.end(), [&](const Contact& k) { return k.address() == adresse; });
    return it == kontakte.end() ? nullptr : &*it;
  }
  Gruppe* _gruppe(const QString& id) {
    const auto it = std::find_if(gruppen.begin(), gruppen.end(), [&](const Gruppe& g) { return g.id() == id; });
    return it == gruppen.end() ? nullptr : &*it;
  }
  // Accepts a contact or a group, since both serve as chats under their address or id. A closed
  // core is reported first.
  void _fordereChat(const QString& chatId) {
    _fordereOffen();
    if (!_kontakt(chatId) && !_gruppe(chatId)) throw UnknownContactException::fuer(chatId);
  }
  Contact& _fordereKontakt(const QString& adresse) {
    _fordereOffen();
    Contact* k = _kontakt(adresse);
    if (!k) throw UnknownContactException::fuer(adresse);
    return *k;
  }
  static void _setzeZustand(Contact& k, ContactState neu) {
    Contact::Aenderung a;
    a.state = neu;
    k = k.copyWith(a);
  }
  void _entferne(const QString& adresse) {
    std::erase_if(kontakte, [&](const Contact& k) { return k.address() == adresse; });
    // The history goes with the contact, so adding the same address again starts with an empty
    // chat.
    verlauf.erase(adresse);
  }
  void _fordereAktive(const QStringList& adressen) {
    for (const QString& a : adressen) {
      const Contact* k = _kontakt(a);
      // Unknown addresses and pending contacts are treated alike; one of them is enough to refuse
      // the whole call.
      if (!k || k->state() != ContactState::active)
        throw argumentError("mitglieder", QStringLiteral("kein aktiver Kontakt"));
    }
  }
  Gruppe& _mitglied(const QString& id) {
    _fordereOffen();
    Gruppe* g = _gruppe(id);
    if (!g) throw UnknownContactException::fuer(id);
    // A left group has aktiv false and a removed member is missing from the list; either one shuts
    // out group operations.
    if (!g->aktiv() || !g->mitglieder().contains(_adresse))
      throw BearbeitungNichtMoeglichException::nichtMehrMitglied();
    return *g;
  }
  Gruppe& _alsAdmin(const QString& id) {
    Gruppe& g = _mitglied(id);
    // Membership has been checked before, so an admin who has left is told about the membership
    // and not about the role.
    if (g.admin() != _adresse) throw BearbeitungNichtMoeglichException::nurDerAdmin();
    return g;
  }
  // Returns a copy rather than a reference, because callers replace the entry through _setze while
  // still using its values.
  AnhangEintrag _anhang(const QString& chatId, const QString& messageId) {
    _fordereChat(chatId);
    const AnhangEintrag* e = anhaenge[chatId].finde(messageId);
    if (!e) throw AnhangFehltException::instanz();
    return *e;
  }
  // Path and state change together: passing none drops a path recorded earlier.
  void _setze(const AnhangEintrag& e, const std::optional<QString>& pfad, AnhangZustand neu) {
    anhaenge[e.chatId()].setze(e.messageId(), e.copyWith(pfad, neu));
  }
  static void _fordereLaenge(const QString& text) {
    // Counted in UTF-8 bytes, so an umlaut counts as 2 and a text may be refused although it has
    // fewer characters than the limit.
    const auto bytes = text.toUtf8().size();
    if (bytes > MessageTooLargeException::kGrenze) throw MessageTooLargeException::fuer(bytes);
  }
  // The reference points into the history and is lost when messages are added or erased; callers
  // use it without waiting in between.
  Message& _nachricht(const QString& chatId, const QString& messageId) {
    _fordereChat(chatId);
    std::vector<Message>& liste = verlauf[chatId];
    const auto it = std::find_if(liste.begin(), liste.end(), [&](const Message& m) { return m.id() == messageId; });
    if (it == liste.end()) throw BearbeitungNichtMoeglichException::keineSolcheNachricht();
    return *it;
  }
  Message& _eigene(const QString& chatId, const QString& messageId) {
    Message& m = _nachricht(chatId, messageId);
    // Messages of others can be found but not edited or withdrawn through this path.
    if (!m.isMine()) throw BearbeitungNichtMoeglichException::nichtBearbeitbar();
    return m;
  }
  // Copies the marks one by one. A field added to Message::Optionen has to be added here too, or
  // editing, withdrawing, pinning and starring would drop it.
  static Message::Optionen _optionen(const Message& m) {
    Message::Optionen o;
    o.antwortAuf = m.antwortAuf();
    o.bearbeitet = m.bearbeitet();
    o.widerrufen = m.widerrufen();
    o.angeheftet = m.angeheftet();
    o.stern = m.stern();
    o.faellig = m.faellig();
    o.frist = m.frist();
    return o;
  }
  // Sets or clears a time mark (pin, star) of a message.
  void _markiere(const QString& chatId, const QString& messageId, std::optional<Zeit> Message::Optionen::*marke,
                 bool an) {
    Message& m = _nachricht(chatId, messageId);
    Message::Optionen o = _optionen(m);
    // The mark is the time it was set, so setting it again renews the time. Clearing stores none,
    // which also works on a message that had no mark.
    o.*marke = an ? std::optional<Zeit>(_jetzt()) : std::nullopt;
    m = _mit(m, m.body(), o);
    Q_EMIT verlaufGeaendert(chatId);
  }
  static Message _mit(const Message& m, const QString& text, const Message::Optionen& o) {
    // Text and marks are the two things that can differ; id, sender, time and status are taken
    // over, so references by id remain valid.
    return Message(m.id(), m.chatId(), m.senderId(), text, m.kind(), m.isMine(), m.sentAt(), m.status(), o);
  }
  Message _speichere(const QString& chatId, const QString& text, MessageKind art, const Message::Optionen& o) {
    // Stored as an own message in the state `sending`; nothing here moves it on, so a test that
    // needs a later status has to set it.
    Message m(QStringLiteral("m%1").arg(naechsteId++), chatId, _adresse, text, art, true, _jetzt(),
              MessageStatus::sending, o);
    verlauf[chatId].push_back(m);
    // Returns its own copy, which stays valid when the history grows and moves its elements. No
    // signal is sent: the caller learns of the message from the result.
    return m;
  }
  QCoro::Task<> _keineIdentitaet() {
    // An open core proves that there is an identity, so the vault is asked only when closed, and
    // there a locked vault raises its own error first.
    bool da = offen;
    if (!da) {
      const std::optional<SecretBytes> entropie = co_await _tresor->read();
      da = entropie.has_value();
    }
    if (da) throw StateError(QStringLiteral("es gibt bereits eine Identitaet"));
  }
  void _oeffne(const SecretBytes& entropie) {
    // A stable address per identity: the hash of its secret stands in for its public key.
    _adresse = KeltoAddress::encode(crypto::sha256(entropie.toByteArrayUnsafe()));
    offen = true;
    // The list is emptied before the first signal, so a message is announced once even if the core
    // is opened again. offen is already true, so receivers may call the core; the opening itself
    // is reported last.
    for (const Message& m : std::exchange(beimOeffnen, {})) Q_EMIT incomingMessages(m);
    Q_EMIT oeffnungGemeldet();
  }
  void _schliesse() {
    // Cleared before the disconnect is signalled, so a receiver that calls back meets a closed
    // core. The address is left in place, but eigeneAdresse refuses to give it out.
    offen = false;
    if (zustand != ConnectionState::disconnected) melde(ConnectionState::disconnected);
  }

  // Shared with whoever built the core, so the stored secret survives it and a second core over
  // the same vault can open the same identity.
  std::shared_ptr<SecretStore> _tresor;
  QString _adresse;
};

}  // namespace kelto::test
