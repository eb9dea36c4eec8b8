#pragma once

#include "oberflaeche/sicherheit/sicherheit_dienste.h"

#include <QObject>
#include <QSet>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>

class QLineEdit;

namespace kelto {
class Aussehen;
class Home;

// The screens of the identity: onboarding, the busy screen, the fresh words, the restore
// and the lock screen. They keep their few flags here, beside the home view's own.
class Sicherheit : public QObject {
  Q_OBJECT
 public:
  Sicherheit(Home& home, SicherheitDienste& dienste, NfcZugang& nfc = plattformNfc());

  Home& h;
  SicherheitDienste& d;
  // Whether NFC is offered at all: only where the platform has an NFC service.
  NfcZugang& nfc;
  StickWeg stickWeg = StickWeg::usb;
  // A security-key text in the user's language; without NFC its NFC part is left out.
  QString stickText(const QString& key) const;
  // Why the last creation or restore failed, shown on the screen it returned to.
  std::optional<QString> anlegeFehler;

  void erstelle();
  void stelleWieder();
  // One unlock attempt; its outcome lands in the home view's lock message.
  void versucheEntsperren(std::function<QCoro::Task<bool>()> aktion);
  void fragePasswort();
  void entsperreMitStick();
  // Runs a security-key action and asks for the key's PIN while one is needed or wrong;
  // none when the user gave up.
  QCoro::Task<std::optional<bool>> mitStickPin(std::function<QCoro::Task<bool>(std::optional<QString>)> aktion);
  // A dialog with one obscured field; the text when confirmed, else none.
  QCoro::Task<std::optional<QString>> frageGeheimnis(QString titel, QString hinweis, bool nurZahlen);
  // A dialog with a title, an optional body and one button per choice (key, label); the
  // chosen key, none when dismissed.
  QCoro::Task<std::optional<QString>> frageAuswahl(QString name, QString titel, std::optional<QString> text,
                                                   QList<std::pair<QString, QString>> wahl);
  // Before a sensitive action: the user presents one unlock factor again (or, without any,
  // answers the question when one is given). True when the action may go on.
  QCoro::Task<bool> frischBestaetigt(std::optional<QString> frage = std::nullopt);

  // A factor row's action: after a fresh confirmation, removes the kind's first slot or
  // opens its set-up.
  QCoro::Task<> faktorAktion(QString key);
  QCoro::Task<> entferneFaktor(QString key, QString id);
  // The set-up sheets: close, add (presses while an add runs are ignored), and the repeat
  // of a vault change once after a fresh confirmation when the vault asks for a proof.
  void schliesseBlatt();
  void passwortAnlegen(QLineEdit* eins, QLineEdit* zwei);
  void stickAnlegen(QLineEdit* pin);
  QCoro::Task<bool> mitNachweis(std::function<QCoro::Task<>()> aktion);
  bool anlegenLaeuft = false;
  // Leaves "secure" for the own ID; without any slot only after the user agrees.
  void weiterNachSchutz();

  // The own address on the ordinary clipboard (it is no secret).
  void kopiereId();
  // The recovery words in a dialog, after a fresh confirmation.
  QCoro::Task<> zeigeWoerter();
  // Opens the devices dialog (set by the device pages); without it the devices tile has no
  // button.
  std::function<void()> zeigeGeraete;
  // The push guide (set by the settings screen), shown for the set-up key "pushHilfe".
  std::function<QWidget*()> pushHilfe;
};

// The factor kinds this platform offers (rows, enrolment, fresh confirmation).
bool faktorGehtHier(UnlockFactorKind art);

// Registers the screens on the home view (over the frames it had before).
Sicherheit& registriereSicherheit(Home& home, SicherheitDienste& dienste, NfcZugang& nfc = plattformNfc());

// The words of a typed text: lower-cased, split at everything outside a to z.
QStringList phraseWoerter(const QString& text);
// Positions (from 0) whose word is not in the word list.
QSet<int> unbekannteWoerter(const QStringList& woerter);
// What a person is told of a failure: the text for its kind in their language, never its
// class name or the German message meant for the log.
QString fehlerText(const Aussehen& a, std::exception_ptr fehler);

}  // namespace kelto
