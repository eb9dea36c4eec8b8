#pragma once

#include "oberflaeche/gespraech/gespraech_dienste.h"

#include <QDate>
#include <QDateTime>
#include <QStringList>
#include <QTime>

#include <functional>

// The decisions of the conversation screens as plain functions: error texts, excerpts,
// delivery marks, reaction chips, the message menu, lifetime keys, the safety number's
// groups, the hint line, the scroll decision and the scheduling times.
namespace kelto::gespraech {

using Texte = std::function<QString(const QString& key)>;

// The fixed chat id used when none is open: matches no contact and no group.
inline const QString kPlatzhalterId = QStringLiteral("K7QP-2M9X-4TVB-8HRS-J3NC-5WDY-6ZFM-Q2LX");

// The text key of an error key; none for a key the table does not know (shown verbatim).
std::optional<QString> fehlerSchluessel(const QString& fehler);

// The error line tells how the last operation ended: a new one the person starts (send,
// edit, schedule, a command, opening or attaching a file, recording) clears it first.
void vergissAltenFehler(GespraechDienste& st);

// Voice messages are attachments with this file name pattern.
bool istSprachName(const QString& name);

// The one-line excerpt of a message.
QString auszug(const GNachricht& n, const GespraechDienste& st, const Texte& t);

struct Marke {
  QString zeichen;
  bool akzent = false;
};
Marke lieferMarke(GNachricht::Status status);
// The text key of a delivery status in words.
QString statusSchluessel(GNachricht::Status status);

// A scheduled own message that still waits.
bool wartetGeplant(const GNachricht& n);

// The history in the order the list shows it: a scheduled own text that went out stands at its
// sending time, before the first message after that time, as its receiver shows it; while it
// waits it keeps the place where it was written. Everything else keeps the stored order. A
// history with nothing to move comes back as the same shared list, not a copy.
QList<GNachricht> inSendeFolge(QList<GNachricht> verlauf);

struct Chip {
  QString text;
  int anzahl = 0;
  bool eigen = false;
};
// One chip per distinct reaction, in the order of first occurrence.
QList<Chip> reaktionsChips(const QList<std::pair<QString, QString>>& reaktionen, const QString& eigeneAdresse);
std::optional<QString> eigeneReaktion(const QList<std::pair<QString, QString>>& reaktionen,
                                      const QString& eigeneAdresse);

inline const QStringList kSchnellReaktionen{QStringLiteral("👍"), QStringLiteral("❤️"), QStringLiteral("😂"),
                                            QStringLiteral("😮"), QStringLiteral("😢"),      QStringLiteral("🙏")};

// Own, of kind text, not revoked, sent at most 24 hours ago (the end included).
bool bearbeitbar(const GNachricht& n, std::int64_t jetztMs);
// Own, not revoked, sent at most 24 hours ago, of any kind.
bool widerrufbar(const GNachricht& n, std::int64_t jetztMs);

// The text keys of the message menu's entries, in order.
QStringList menueEintraege(const GNachricht& n, bool gruppe, std::int64_t jetztMs);
bool istWarnend(const QString& eintrag);

// The key of the chat's own lifetime in the sheet's segmented choice.
QString chatFristSchluessel(std::optional<std::int64_t> sekunden);
// The value each choice hands over; none follows the default.
std::optional<std::int64_t> fristWert(const QString& schluessel);

// The safety number cut into groups of five.
QStringList pruefnummerGruppen(const QString& nummer);

// The hint line's parts, already as texts.
QStringList hinweisTeile(bool screenshotSperre, std::optional<std::int64_t> fristSekunden, bool nurNahbereich,
                         const Texte& t);
// fristText of a lifetime in seconds.
QString fristText(std::optional<std::int64_t> sekunden, const Texte& t);

// The scroll decision of one build.
enum class Halt { nichts, springen, gleitenImmer, gleitenWennNah };
struct HaltLage {
  std::optional<QString> scrollChat;
  int letzteAnzahl = 0;
  QString letzteId;  // the newest message's: a full page keeps its count as one comes
  bool geradeGesendet = false;
};
// Updates the remembered chat, count, newest message and sent flag; the decision for after
// the layout.
Halt haltUnten(HaltLage& lage, const QString& chatId, int anzahl, const QString& letzteId, bool autoScroll);

// The pickers' first offer: the date and time one hour from now; past midnight that is
// tomorrow.
struct PlanStart {
  QDate datum;
  QTime zeit;
  QDate erstes;
  QDate letztes;
};
PlanStart planStart(const QDateTime& jetzt);

}  // namespace kelto::gespraech
