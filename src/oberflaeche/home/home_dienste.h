#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kelto {

// The preferences the home view reads and writes.
struct HomeEinstellungen {
  QString thema = QStringLiteral("nocturne");
  int themaWandern = 0;  // minutes, 0 = off
  std::optional<QString> sprache;
  bool operator==(const HomeEinstellungen&) const = default;
};

// The notification texts the home view hands over, in the language current then.
struct Meldetexte {
  QString fernWarnung;
  QString einzelTitel;
  QString hintergrundTitel;
  QString hintergrundText;
  std::function<QString(int n)> viele;  // looks its text up when called
};

// Why the identity of the data folder is out of reach: the file concerned, and the files and
// folders that starting over deletes.
struct OrdnerHinweis {
  enum class Art { idBeschaedigt, idFehlt, schluesselbundZu, eintragFehlt, oeffnetNicht, fremdeDatenbank };
  Art art;
  QString datei;
  QStringList loeschbar;
};

// What the home view needs of the application state, and all it may call. The
// application state implements it; tests hand the view a fake.
class HomeDienste {
 public:
  virtual ~HomeDienste() = default;

  virtual bool bereit() const = 0;
  virtual bool hatIdentitaet() const = 0;
  virtual bool gesperrt() const = 0;
  virtual bool schluesselspeicherFehlt() const = 0;
  // Set, while not ready, when the data folder's identity is out of reach until the person
  // decides.
  virtual std::optional<OrdnerHinweis> ordnerHinweis() const = 0;
  virtual bool testLaeuft() const = 0;
  virtual bool bootLaeuft() const = 0;
  virtual HomeEinstellungen einstellungen() const = 0;
  // The chat list holds a conversation: a contact, or a contact request either way.
  virtual bool hatChats() const = 0;

  // Runs `beiAenderung` synchronously inside every notification until hoereAuf.
  virtual void horche(QObject* empfaenger, std::function<void()> beiAenderung) = 0;
  virtual void hoereAuf(QObject* empfaenger) = 0;

  virtual QCoro::Task<> boot() = 0;
  // Notifies its listeners before it completes.
  virtual QCoro::Task<> setzeEinstellungen(HomeEinstellungen neu) = 0;
  virtual QCoro::Task<> identitaetAnlegen() = 0;
  // The answer to the folder's notice: on to the recovery words (nothing deleted) or start
  // over (deletes what the notice lists).
  virtual QCoro::Task<> beginneNeu(bool loeschen) = 0;
  virtual void geheimnisSichtbar(bool sichtbar) = 0;
  virtual void setzeOffenerChat(std::optional<QString> chatId) = 0;
  virtual void phraseBestaetigt() = 0;
  virtual void verbindungPruefen() = 0;
  virtual void pruefeFunk() = 0;
  virtual void pruefeSprache() = 0;
  virtual void vordergrund(bool vorn) = 0;
  virtual void raeumeGeheimeAblage() = 0;
  virtual void setzeMeldetexte(Meldetexte texte) = 0;
  // The metadata question; the owner is the view that installed it, so that a view going
  // away clears only its own.
  virtual void setzeMetadatenFrage(const void* besitzer, std::function<QCoro::Task<bool>(QString grund)> frage) = 0;
  virtual void loescheMetadatenFrage(const void* besitzer) = 0;
};

}  // namespace kelto
