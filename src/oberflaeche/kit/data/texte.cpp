/*
 * Looks up interface texts by language and key in a table parsed from embedded JSON, and swaps
 * certain phrases on the way out. The table is built at the first call that needs it and only read
 * afterwards; the replacements run on each lookup and leave the table untouched. Beside this stand
 * helpers that choose a language, shorten ids and shield names from the text direction around
 * them.
 */
#include "oberflaeche/kit/data/texte.h"

#include "base/json.h"

#include <QHash>

#include <array>
#include <string_view>
#include <utility>

namespace kelto::data {

extern const std::string_view texteJson;

namespace {

// One phrase replacement, valid for a single key in a single language. Matching is exact and
// case-sensitive, and a phrase that does not occur leaves the text as it was, so a reworded table
// entry silently disables its pair.
struct Tausch {
  const char* sprache;
  const char* key;
  const char* von;
  const char* zu;
};

// Phone wording in the shared table becomes device wording on the desktop. Pairs of one
// key apply in this order, each to the result of the one before.
constexpr std::array<Tausch, 38> kTausch{{
    {"en", "restoreLinkSub", "your phone", "your device"},
    {"en", "restoreIntro", "your old phone", "your old device"},
    {"en", "torSub", "goes through Orbot (SOCKS5", "goes through Tor (SOCKS5"},
    {"en", "torSub", "Orbot must be running;", "Tor must be running on this computer, for example the tor service;"},
    {"en", "pruefTor", "Tor proxy (Orbot)", "Tor proxy"},
    {"en", "restoreNote", "the old phone", "the old device"},
    {"en", "phraseSub", "this phone", "this device"},
    {"en", "lockedSub", "nowhere on this device", "nowhere on it"},
    {"en", "lockedSub", "on this phone", "on this device"},
    {"en", "lockedNoFactor", "on this phone", "on this device"},
    {"en", "pwUnlockHint", "Not the phone PIN, not the security key PIN.",
     "Not the password or PIN you use to sign in to this device."},
    {"en", "wipeSub", "your phone", "your device"},
    {"en", "wipeExplain", "on this phone", "on this device"},
    {"en", "wipeExplain", "A locked phone", "A locked device"},
    {"en", "wipeAskText", "their phone", "their device"},
    {"en", "cmd_wipe", "contact's phone", "contact's device"},
    {"en", "geraeteWoerterHinweis", "say the phone was stolen unlocked", "say a device was stolen unlocked"},
    {"en", "beitrittZuruecksetzenFrage", "if your phone is gone", "if your other device is gone"},
    {"en", "beitrittZuruecksetzenFrage", "If the phone was unlocked", "If that device was unlocked"},
    {"de", "restoreLinkSub", "Telefon verloren", "Gerät verloren"},
    {"de", "restoreIntro", "dein altes Telefon", "dein altes Gerät"},
    {"de", "torSub", "geht über Orbot (SOCKS5", "geht über Tor (SOCKS5"},
    {"de", "torSub", "Orbot muss laufen;", "Tor muss auf diesem Rechner laufen, etwa als tor-Dienst;"},
    {"de", "pruefTor", "Tor-Proxy (Orbot)", "Tor-Proxy"},
    {"de", "restoreNote", "dem alten Telefon", "dem alten Gerät"},
    {"de", "phraseSub", "dieses Telefon", "dieses Gerät"},
    {"de", "lockedSub", "liegt nirgends lesbar auf diesem Gerät", "liegt hier nirgends lesbar"},
    {"de", "lockedSub", "auf diesem Telefon", "auf diesem Gerät"},
    {"de", "lockedNoFactor", "auf diesem Telefon", "auf diesem Gerät"},
    {"de", "pwUnlockHint", "Nicht die Telefon-PIN und nicht die PIN des Sicherheitsschlüssels.",
     "Nicht das Passwort oder die PIN, mit der du dich an diesem Gerät anmeldest."},
    {"de", "wipeSub", "Ist dein Telefon weg", "Ist dein Gerät weg"},
    {"de", "wipeExplain", "auf diesem Telefon", "auf diesem Gerät"},
    {"de", "wipeExplain", "Ein gesperrtes Telefon", "Ein gesperrtes Gerät"},
    {"de", "wipeAskText", "das Telefon zu löschen", "das Gerät zu löschen"},
    {"de", "cmd_wipe", "Telefon dieses Kontakts", "Gerät dieses Kontakts"},
    {"de", "geraeteWoerterHinweis", "weil das Telefon entsperrt gestohlen wurde",
     "weil ein Gerät entsperrt gestohlen wurde"},
    {"de", "beitrittZuruecksetzenFrage", "wenn dein Telefon weg ist", "wenn dein anderes Gerät weg ist"},
    {"de", "beitrittZuruecksetzenFrage", "War das Telefon entsperrt", "War das Gerät entsperrt"},
}};

// The parsed table: language codes in the order the parser yields them, the keys of the first
// language, and the texts by language and then key.
struct Tabelle {
  QStringList sprachen;
  QStringList schluessel;
  QHash<QString, QHash<QString, QString>> texte;
};

const Tabelle& tabelle() {
  // A local static is initialised once, even when several threads make the first call together.
  static const Tabelle t = [] {
    Tabelle neu;
    const auto json = kelto::json::parse(QByteArrayView(texteJson.data(), static_cast<qsizetype>(texteJson.size())));
    for (const auto& [sprache, eintraege] : json.items()) {
      const QString code = QString::fromStdString(sprache);
      neu.sprachen.append(code);
      auto& texte = neu.texte[code];
      for (const auto& [key, text] : eintraege.items()) {
        const QString k = QString::fromStdString(key);
        texte.insert(k, QString::fromStdString(text.get<std::string>()));
        // The first language alone defines the key list. A key found only in a later language can
        // be looked up, but alleSchluessel() does not name it.
        if (neu.sprachen.size() == 1) neu.schluessel.append(k);
      }
    }
    return neu;
  }();
  return t;
}

}  // namespace

QStringList sprachen() { return tabelle().sprachen; }

QStringList alleSchluessel() { return tabelle().schluessel; }

QString textFuer(QStringView sprache, QStringView key) {
  const auto& t = tabelle();
  const auto texte = t.texte.constFind(sprache.toString());
  QString text = key.toString();
  // An unknown language or key returns the key itself, so a gap shows up as a readable name and
  // not as an empty label.
  if (texte != t.texte.constEnd()) text = texte->value(text, text);
  // Order matters: for the English lockedSub, "nowhere on this device" is shortened before "on
  // this phone" becomes "on this device". The other way round, the shortening could also hit words
  // the second pair had just written.
  for (const auto& tausch : kTausch) {
    if (sprache == QLatin1StringView(tausch.sprache) && key == QLatin1StringView(tausch.key)) {
      text.replace(QString::fromUtf8(tausch.von), QString::fromUtf8(tausch.zu));
    }
  }
  return text;
}

QString startSprache(const QLocale& locale) {
  // Only the language counts, not the region, so Austrian and Swiss German locales also start in
  // German.
  return locale.language() == QLocale::German ? QStringLiteral("de") : QStringLiteral("en");
}

QString gewaehlteSprache(const QString& aktuell, const std::optional<QString>& gespeichert) {
  // A stored choice holds only while the table has that language; otherwise the current one stays.
  if (gespeichert && tabelle().sprachen.contains(*gespeichert)) return *gespeichert;
  return aktuell;
}

QString shortId(const QString& id) {
  // Nine is the first length at which the cut hides something: "abcdefghi" becomes "abcd…fghi".
  // Eight characters would grow to nine.
  if (id.size() < 9) return id;
  return id.left(4) + QChar(0x2026) + id.right(4);
}

// Wraps a name in U+2068 and U+2069, so its own first strong character sets its direction and a
// right-to-left name does not reorder the sentence around it. An empty name gives just the two
// marks.
QString isoliert(QStringView name) {
  QString aus;
  aus.reserve(name.size() + 2);
  aus.append(QChar(0x2068));
  for (const QChar c : name) {
    // Isolate marks inside the name are dropped: a U+2069 there would close the wrapper early, and
    // an unclosed opener would take the closing mark meant for the wrapper.
    if (c.unicode() >= 0x2066 && c.unicode() <= 0x2069) continue;
    aus.append(c);
  }
  aus.append(QChar(0x2069));
  return aus;
}

}  // namespace kelto::data
