#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

// Every text the screens show, by key and language ("de" or "en"). The table is data
// (texte.json beside this file); placeholders such as "{n}" are left for the caller to
// fill, as a rule only their first occurrence.
namespace kelto::data {

// The languages of the table, in table order.
QStringList sprachen();

// The text of a key in a language with the desktop word swaps applied. A key the table
// lacks, or a language it lacks, gives the key itself.
QString textFuer(QStringView sprache, QStringView key);

// Every key of the table, in table order (the same keys in both languages).
QStringList alleSchluessel();

// The language at start: "de" when the locale's language is German, else "en".
QString startSprache(const QLocale& locale);

// The language after the stored preference is applied: a stored language that is one of
// the table's becomes current; an absent or unknown one leaves the current language.
QString gewaehlteSprache(const QString& aktuell, const std::optional<QString>& gespeichert);

// The short form of an id: its first four characters, "…" and its last four. A text
// shorter than nine characters comes back unchanged.
QString shortId(const QString& id);

// A name someone else chose, set apart from the text around it: within U+2068 … U+2069 a
// direction override or embedding in the name ends with the name, so that it cannot
// reverse the rest of a title or sentence. Isolate marks inside the name are dropped, lest
// one close the isolate early.
QString isoliert(QStringView name);

}  // namespace kelto::data
