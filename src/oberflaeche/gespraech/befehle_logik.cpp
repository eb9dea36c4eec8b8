/*
 * Decides what typed text means for slash commands, themes, mentions and poll votes. The functions
 * work on plain values and touch no widgets, so callers fetch the input and apply the results. The
 * command line is read in two ways: loosely while it is being typed, and split into word and
 * argument once it is run.
 */
#include "oberflaeche/gespraech/befehle_logik.h"

#include <QRegularExpression>

namespace kelto::befehle {

QStringList passendeBefehle(const QString& eingabe) {
  if (!eingabe.startsWith(u'/') || eingabe.contains(u'\n')) return {};
  const qsizetype blank = eingabe.indexOf(u' ');
  const QString wort = eingabe.mid(1, blank < 0 ? -1 : blank - 1).toLower();
  // After a blank only the two commands with listed arguments still match. For "/theme du" the
  // blank is at 6, so the word is the five characters after the slash. A lone "/" gives an empty
  // word, which matches every command.
  if (blank >= 0 && wort != QLatin1StringView("theme") && wort != QLatin1StringView("timer")) return {};
  QStringList treffer;
  for (const QString& b : kBefehle) {
    if (b.startsWith(wort)) treffer << b;
  }
  return treffer;
}

Befehl zerlege(const QString& getrimmt) {
  static const QRegularExpression leer(QStringLiteral("\\s+"));
  const QStringList teile = getrimmt.mid(getrimmt.startsWith(u'/') ? 1 : 0).trimmed().split(leer, Qt::SkipEmptyParts);
  // Missing parts become empty strings and anything after the argument is dropped: "/Timer 7D x"
  // gives "timer" and "7d".
  return {teile.value(0).toLower(), teile.value(1).toLower()};
}

std::optional<std::optional<std::int64_t>> timerWert(const QString& a) {
  using W = std::optional<std::int64_t>;
  if (a == QLatin1StringView("1h")) return W(3600);
  if (a == QLatin1StringView("24h") || a == QLatin1StringView("1d")) return W(86400);
  if (a == QLatin1StringView("7d") || a == QLatin1StringView("1w")) return W(604800);
  if (a == QLatin1StringView("off") || a == QLatin1StringView("aus")) return W(0);
  if (a == QLatin1StringView("std")) return W();
  // Unknown words end here with an empty outer value, unlike "std" above, whose outer value is set
  // and inner one empty.
  return std::nullopt;
}

QString shrugText(const QString& getrimmt) {
  const QString kShrug = QStringLiteral("¯\\_(ツ)_/¯");
  QString rest = getrimmt.mid(getrimmt.startsWith(u'/') ? 1 : 0);
  qsizetype i = 0;
  while (i < rest.size() && rest[i].isSpace()) ++i;
  rest = rest.mid(i);
  static const QRegularExpression wort(QStringLiteral("^\\S*"));
  // Cuts the command word and keeps the rest with its case and inner blanks; for "/shrug Na gut"
  // that is "Na gut".
  rest = rest.mid(wort.match(rest).capturedLength()).trimmed();
  return rest.isEmpty() ? kShrug : rest + u' ' + kShrug;
}

std::optional<QString> themaZu(const QString& argument, const QList<ThemaName>& themen) {
  if (argument.isEmpty()) return std::nullopt;
  for (const ThemaName& t : themen) {
    if (t.id.toLower() == argument) return t.id;
    for (QString n : t.namen) {
      // The argument is a single lower-case word, so a name with blanks can only match once they
      // are taken out.
      if (n.toLower().remove(u' ') == argument) return t.id;
    }
  }
  return std::nullopt;
}

QStringList passendeErwaehnungen(const QString& eingabe, const QStringList& mitglieder, const QString& eigene,
                                 const std::function<QString(const QString&)>& erwaehnungVon) {
  const qsizetype at = eingabe.lastIndexOf(u'@');
  if (at < 0) return {};
  const QString frage = eingabe.mid(at + 1).toUpper();
  // A blank after the last "@" means that the mention is finished.
  if (frage.contains(u' ') || frage.contains(u'\n')) return {};
  QStringList treffer;
  for (const QString& m : mitglieder) {
    if (m == eigene) continue;
    const QString e = erwaehnungVon(m);
    if (e.mid(1).startsWith(frage)) treffer << e;
  }
  return treffer;
}

QString setzeErwaehnung(const QString& eingabe, const QString& erwaehnung) {
  const qsizetype at = eingabe.lastIndexOf(u'@');
  // Replaces everything from the last "@" on: "hi @4" with "@4F2" becomes "hi @4F2 ".
  return (at < 0 ? eingabe : eingabe.left(at)) + erwaehnung + u' ';
}

QList<int> stimmenJeOption(int optionen, const QList<QList<int>>& stimmen) {
  QList<int> zahl(optionen, 0);
  for (const QList<int>& wahl : stimmen) {
    for (int i : wahl) {
      // Votes may name options that the poll doesn't have; these are ignored rather than written
      // outside the list.
      if (i >= 0 && i < optionen) ++zahl[i];
    }
  }
  return zahl;
}

// A second tap takes a choice back. From {0, 2}, tapping 2 leaves {0}; tapping 1 gives {0, 2, 1}
// with several choices, otherwise just {1}.
QList<int> neueStimme(const QList<int>& eigene, int i, bool mehrere) {
  if (eigene.contains(i)) {
    QList<int> ohne = eigene;
    ohne.removeAll(i);
    return ohne;
  }
  if (mehrere) return eigene + QList<int>{i};
  return {i};
}

}  // namespace kelto::befehle
