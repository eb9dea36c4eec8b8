#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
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
};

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
};

}  // namespace kelto
