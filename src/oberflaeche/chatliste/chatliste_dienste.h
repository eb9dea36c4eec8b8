#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace kelto {

// What the chat list, its cards and the add-contact screen read of the application state,
// as plain records: the screens hold no core type.
struct ListenKontakt {
  enum class Stand { aktiv, anfrageEin, anfrageAus };
  QString adresse;  // as stored: 56 lower-case characters
  Stand stand = Stand::aktiv;
  bool angeheftet = false;
  bool archiviert = false;
  bool stumm = false;
};

struct ListenGruppe {
  QString id;
  QString name;
  int mitglieder = 0;
  bool angeheftet = false;
  bool archiviert = false;
  bool stumm = false;
  bool verlassen = false;
};

struct ListenVerteiler {
  QString id;
  QString name;
  int empfaenger = 0;
};

// A message as far as an excerpt and a list entry need it. The state fills `text` by kind:
// the body for text and attachments, the poll's question, the payment's joined details.
struct ListenNachricht {
  enum class Art { text, anhang, sprache, umfrage, zahlung, zahlungsbeleg };
  QString id;
  QString chatId;
  QDateTime gesendet;
  Art art = Art::text;
  bool widerrufen = false;
  QString text;
};

enum class ListenVerbindung { getrennt, verbindet, online, fehler };

// The outcome of adding a contact, in the state's order.
enum class ListenHinzugefuegt { ungueltig, angefragt, wartet, angenommen, schonKontakt };

struct HinzufuegenErgebnis {
  ListenHinzugefuegt art = ListenHinzugefuegt::ungueltig;
  std::optional<QString> id;  // the chat; none for an invalid ID
};

// The chat list's narrow interface to the application state. Notifications reach the
// screens through the home view (each rebuild of the home view refreshes the list).
class ChatlisteDienste {
 public:
  virtual ~ChatlisteDienste() = default;

  // All contacts in the state's order (newest added first), every state.
  virtual std::vector<ListenKontakt> kontakte() const = 0;
  // Oldest created first.
  virtual std::vector<ListenGruppe> gruppen() const = 0;
  virtual std::vector<ListenVerteiler> verteiler() const = 0;
  virtual QString eigeneAdresse() const = 0;
  virtual int ungelesenIn(const QString& chatId) const = 0;
  // The last loaded message of a chat.
  virtual std::optional<ListenNachricht> letzteNachricht(const QString& chatId) const = 0;
  virtual QString suchText() const = 0;
  virtual std::vector<ListenNachricht> suchTreffer() const = 0;
  virtual std::vector<ListenNachricht> sterne() const = 0;
  virtual ListenVerbindung verbindung() const = 0;
  // The own device list waits for joining or for a confirmation (core and state alike).
  virtual bool beitrittOffen() const = 0;
  virtual bool abgewiesen() const = 0;
  virtual bool fernloeschungFaellig() const = 0;
  virtual std::optional<QString> updateHinweis() const = 0;
  virtual bool wiederhergestelltUnbekannt() const = 0;
  virtual std::optional<QString> fehler() const = 0;
  // A formatted sample ID followed by "…", the add-contact field's hint.
  virtual QString beispielAdresse() const = 0;

  // Records the text at once; publishes only hits for the text still current.
  virtual QCoro::Task<> suche(QString text) = 0;
  virtual QCoro::Task<> ladeSterne() = 0;
  // Creates the notes-to-self chat when missing; answers its id.
  virtual QCoro::Task<QString> notizenOeffnen() = 0;
  virtual QCoro::Task<> unterhaltungOeffnen(QString chatId) = 0;
  // Opens the chat with its history loaded back to the message; whether the message is there.
  virtual QCoro::Task<bool> unterhaltungOeffnenBei(QString chatId, QString messageId) = 0;
  // Exactly one of the flags is given.
  virtual QCoro::Task<> setzeOrdnung(QString chatId, std::optional<bool> angeheftet, std::optional<bool> archiviert,
                                     std::optional<bool> stumm) = 0;
  virtual QCoro::Task<> anfrageAnnehmen(QString adresse) = 0;
  virtual QCoro::Task<> anfrageAblehnen(QString adresse) = 0;
  virtual QCoro::Task<HinzufuegenErgebnis> kontaktHinzufuegen(QString text) = 0;
  // The notification permission question; false at once where notifications are missing.
  virtual QCoro::Task<bool> frageErlaubnis() = 0;
  virtual QCoro::Task<> updateSpaeter() = 0;
  virtual QCoro::Task<> allesLoeschen() = 0;
  virtual QCoro::Task<> wiederhergestelltStimmt() = 0;
};

}  // namespace kelto
