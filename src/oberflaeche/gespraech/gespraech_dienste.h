#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace kelto {

// One message as the conversation screens read it (times in ms since the epoch, UTC).
struct GNachricht {
  enum class Art { text, anhang, umfrage, zahlung, zahlungsbeleg };
  enum class Status { sending, sent, delivered, read, failed };
  QString id;
  QString senderId;
  QString body;
  Art art = Art::text;
  bool eigen = false;
  std::int64_t gesendetMs = 0;
  Status status = Status::sent;
  bool ueberNaehe = false;
  std::optional<QString> antwortAuf;
  bool bearbeitet = false;
  bool widerrufen = false;
  std::optional<std::int64_t> angeheftetMs;
  std::optional<std::int64_t> sternMs;
  std::optional<std::int64_t> faelligMs;
  bool operator==(const GNachricht&) const = default;
};

struct GGruppe {
  QString id;
  QString name;
  bool aktiv = true;
  QString admin;
  QStringList mitglieder;  // the own address included while active
};

// An attachment row as the cards read it.
struct GAnhang {
  enum class Zustand { angekuendigt, laedt, da, gescheitert, weg, verbraucht };
  QString nachrichtId;
  QString name;
  std::int64_t groesse = 0;
  Zustand zustand = Zustand::angekuendigt;
  std::optional<QString> pfad;
  bool einmal = false;
  bool operator==(const GAnhang&) const = default;
};

struct GFortschritt {
  std::int64_t erledigt = 0;
  std::int64_t gesamt = 0;
};

// A file the user picked; `ticket` goes back through gibFrei when done.
struct GDatei {
  QString pfad;
  QString name;
  std::int64_t groesse = 0;
  QString ticket;
};

struct GUmfrage {
  QString frage;
  QStringList optionen;
  bool mehrere = false;
};

// The microphone permission's answer; anything else counts as `nein`.
enum class GMikrofon { ja, dauerhaft, nein };

struct GKontakt {
  QString adresse;
  std::optional<std::int64_t> fristSekunden;
  bool anwesenheit = true;
};

// The preferences the conversation screens read.
struct GEinstellungen {
  bool nurNahbereich = false;
  bool autoScroll = true;
  bool entschluesseln = true;
  bool lesebestaetigungen = true;
  bool naheAn = false;
};

// What the conversation screens read of the application state's fields.
class GespraechLesen {
 public:
  virtual ~GespraechLesen() = default;

  virtual QList<GNachricht> verlaufVon(const QString& chatId) const = 0;
  // Whether messages older than the loaded ones may be there to load.
  virtual bool hatAeltere(const QString& chatId) const = 0;
  // Pinned messages of the chat, newest pin first.
  virtual QList<GNachricht> angeheftete(const QString& chatId) const = 0;
  virtual std::optional<GGruppe> gruppeZu(const QString& chatId) const = 0;
  virtual bool istGruppenId(const QString& chatId) const = 0;
  virtual bool istNotizen(const QString& chatId) const = 0;
  // The lifetime in force for the chat (its own, else the default), none when kept.
  virtual std::optional<std::int64_t> fristFuer(const QString& chatId) const = 0;
  virtual bool screenshotSperre() const = 0;
  virtual GEinstellungen einstellungen() const = 0;
  virtual std::optional<QString> fehler() const = 0;
  // The failure whose text form `fehler` holds; null for an error key.
  virtual std::exception_ptr fehlerFehlschlag() const = 0;
  virtual std::optional<QString> anhangChat() const = 0;
  virtual std::optional<QString> anhangLaeuft() const = 0;
  virtual bool spracheVerfuegbar() const = 0;
  // Reactor address and reaction, in the order of the state's map.
  virtual QList<std::pair<QString, QString>> reaktionenZu(const QString& chatId, const QString& id) const = 0;
  virtual std::optional<GNachricht> bezugVon(const QString& chatId, const GNachricht& n) const = 0;
  virtual QString eigeneAdresse() const = 0;
  virtual QList<GKontakt> kontakte() const = 0;
  virtual QString adresseFormatiert(const QString& adresse) const = 0;
  // The question of a poll body; none when it does not parse.
  virtual std::optional<QString> umfrageFrage(const QString& body) const = 0;
  // Takes the id out of the set of new messages; whether it was in it.
  virtual bool nimmNeu(const QString& id) = 0;

  // --- attachments, polls ---
  virtual std::optional<GAnhang> anhangZu(const QString& chatId, const QString& id) const = 0;
  virtual std::optional<GFortschritt> fortschritt(const QString& id) const = 0;
  virtual std::optional<QString> anhangName() const = 0;
  // Whether the platform lacks a file dialog.
  virtual bool dateiAuswahlFehlt() const = 0;
  // A poll body parsed and checked; none when invalid.
  virtual std::optional<GUmfrage> umfrageLesen(const QString& body) const = 0;
  // Voter address and chosen option indices, in the state's order.
  virtual QList<std::pair<QString, QList<int>>> stimmenZu(const QString& chatId, const QString& id) const = 0;
  // The text key of what the core would refuse in a new poll, none when it can be sent:
  // "pollInvalid" for the poll's own checks, "pollTooLong" over the size a poll may have.
  virtual std::optional<QString> umfrageFehler(const GUmfrage& u) const = 0;
};

// What the conversation view, its input, the bubbles, the message menu and the encryption
// sheet need of the application state, and all they may call. The application state
// implements it; tests hand the screens a fake.
class GespraechDienste : public GespraechLesen {
 public:
  virtual bool tipptGerade(const QString& chatId) const = 0;
  virtual bool brauchtNeuereApp(const QString& chatId) const = 0;
  virtual bool geraetelisteWiderspruch(const QString& chatId) const = 0;
  // Currency name and amount text of a payment request (`beleg` false) or the amount text of
  // a receipt, each when present; empty when the body does not parse.
  virtual QStringList zahlungsTeile(const QString& body, bool beleg) const = 0;

  // --- operations ---
  // Loads the page of messages before the loaded ones; the history grows at its start.
  virtual QCoro::Task<> ladeAeltere(QString chatId) = 0;
  virtual QCoro::Task<> senden(QString chatId, QString text, std::optional<QString> antwortAuf,
                               std::optional<QDateTime> um) = 0;
  virtual QCoro::Task<> bearbeite(QString chatId, QString id, QString text) = 0;
  virtual void eingabeGeaendert(const QString& chatId, const QString& text) = 0;
  virtual void setzeFehler(const QString& key) = 0;
  virtual void vergissFehler() = 0;
  virtual QCoro::Task<> reagiere(QString chatId, QString id, std::optional<QString> reaktion) = 0;
  virtual QCoro::Task<> hefteAn(QString chatId, QString id, bool an) = 0;
  virtual QCoro::Task<> setzeStern(QString chatId, QString id, bool an) = 0;
  virtual QCoro::Task<> widerrufe(QString chatId, QString id) = 0;
  virtual QCoro::Task<> loescheFuerMich(QString chatId, QString id) = 0;
  // The safety number; none while the core knows no identity key of the contact.
  virtual QCoro::Task<std::optional<QString>> pruefnummer(QString chatId) = 0;
  virtual QCoro::Task<> setzeChatFrist(QString chatId, std::optional<std::int64_t> sekunden) = 0;
  // A refusal of the core is swallowed.
  virtual QCoro::Task<> setzeAnwesenheit(QString chatId, bool an) = 0;
  // Removes the contact and its whole conversation.
  virtual QCoro::Task<> entferneKontakt(QString adresse) = 0;
  virtual QCoro::Task<> sendeLoeschanfrage(QString chatId) = 0;

  // --- attachments ---
  // The system's file dialog, run while the automatic lock waits; none when cancelled.
  virtual QCoro::Task<std::optional<GDatei>> waehleDatei() = 0;
  virtual QCoro::Task<> gibFrei(QString ticket) = 0;
  // At most 600 s until the application is open again; whether an identity is open.
  virtual QCoro::Task<bool> wartBisOffen() = 0;
  virtual QCoro::Task<> anhangSenden(QString chatId, QString pfad, bool einmal, std::int64_t groesse, QString name) = 0;
  virtual QCoro::Task<> brichAnhangAb() = 0;
  virtual QCoro::Task<> anhangHolen(QString chatId, QString id) = 0;
  // Decrypted bytes of an image up to 20 MiB, from a cache.
  virtual QCoro::Task<std::optional<QByteArray>> anhangVorschau(QString chatId, GAnhang a) = 0;
  virtual QCoro::Task<std::optional<QByteArray>> anhangBytes(QString chatId, QString id) = 0;
  // A temporary plaintext file; none with the error key set.
  virtual QCoro::Task<std::optional<QString>> anhangAlsDatei(QString chatId, QString id) = 0;
  // Hands a copy to the system after its content check; false when nothing may open it.
  virtual QCoro::Task<bool> anhangOeffnen(QString chatId, GAnhang a) = 0;
  virtual QCoro::Task<> gibAnhangFrei(QString pfad) = 0;
  virtual QCoro::Task<> verbraucheEinmal(QString chatId, QString id, std::optional<QString> pfad) = 0;

  // --- voice ---
  virtual QCoro::Task<GMikrofon> mikrofonRechte() = 0;
  virtual QCoro::Task<bool> starteAufnahme() = 0;
  // The recorded file, none without a recording.
  virtual QCoro::Task<std::optional<QString>> stoppeAufnahme() = 0;
  // A missing recorder channel or a platform error is no failure here.
  virtual QCoro::Task<> verwirfAufnahme() = 0;
  virtual QCoro::Task<bool> spiele(QString pfad) = 0;
  virtual QCoro::Task<> sendeSprachnachricht(QString chatId, QString pfad, bool einmal) = 0;

  // --- polls ---
  virtual QCoro::Task<> stimme(QString chatId, QString id, QList<int> auswahl) = 0;
  virtual QCoro::Task<> sendeUmfrage(QString chatId, GUmfrage u) = 0;
};

}  // namespace kelto
