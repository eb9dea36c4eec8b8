#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

// The decisions of the command bar, the command runner, the mention bar and the poll
// bubble as plain functions.
namespace kelto::befehle {

// In the order the bar lists them.
inline const QStringList kBefehle{QStringLiteral("timer"), QStringLiteral("verify"), QStringLiteral("poll"),
                                  QStringLiteral("theme"), QStringLiteral("shrug"),  QStringLiteral("wipe")};

// The commands the raw input suggests.
QStringList passendeBefehle(const QString& eingabe);

// The trimmed input cut into the lower-cased command and argument ("" when none).
struct Befehl {
  QString wort;
  QString argument;
};
Befehl zerlege(const QString& getrimmt);

// The lifetime a timer argument sets: none when the argument is unknown; inside, none for
// the default of the settings.
std::optional<std::optional<std::int64_t>> timerWert(const QString& argument);

// The text the shrug command sends for the trimmed input.
QString shrugText(const QString& getrimmt);

// A built theme as the theme command compares it.
struct ThemaName {
  QString id;
  QStringList namen;  // in every language
};
std::optional<QString> themaZu(const QString& argument, const QList<ThemaName>& themen);

// The mention texts the input offers: members of the group but oneself, in member order,
// whose mention (without "@") begins with the text after the last "@", upper-cased.
QStringList passendeErwaehnungen(const QString& eingabe, const QStringList& mitglieder, const QString& eigene,
                                 const std::function<QString(const QString&)>& erwaehnungVon);
// The input with everything from its last "@" replaced by the mention and a blank.
QString setzeErwaehnung(const QString& eingabe, const QString& erwaehnung);

// Per option the number of voters who chose it; indices outside the options are ignored.
QList<int> stimmenJeOption(int optionen, const QList<QList<int>>& stimmen);
// The own vote after a tap on option i.
QList<int> neueStimme(const QList<int>& eigene, int i, bool mehrere);

}  // namespace kelto::befehle
