/*
 * Checks the text table behind textFuer and the small helpers beside it: the language choice and
 * the shortened id. Two key lists and the raw JSON table are read from disk and compared with what
 * alleSchluessel and sprachen report, so lists, file and lookup have to change together. The
 * remaining tests call the lookup directly, for texts altered by swaps, for the fallback to the
 * key and for single wordings.
 */
#include "oberflaeche/kit/data/texte.h"

#include "base/json.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace kelto::data {
namespace {

// Splits on the line feed and drops empty parts, so a final newline adds no empty key. ASSERT
// macros need a void function, hence ADD_FAILURE and an empty list; for the main key list the
// caller's size check then ends the test.
QStringList zeilen(const QString& name) {
  QFile datei(QStringLiteral(KELTO_OBERFLAECHE_DATEN "/") + name);
  if (!datei.open(QIODevice::ReadOnly)) {
    ADD_FAILURE() << "cannot read " << name.toStdString();
    return {};
  }
  return QString::fromUtf8(datei.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The keys the screens use, less those no text exists for, are exactly the table's keys,
// in the same order, each with a text in both languages.
TEST(Texte, TableHoldsEveryUsedKeyInBothLanguagesAndNoOther) {
  const QStringList benutzt = zeilen(QStringLiteral("text_schluessel.txt"));
  const QStringList ohneText = zeilen(QStringLiteral("text_schluessel_ohne_text.txt"));
  ASSERT_EQ(benutzt.size(), 747);
  // A set drops duplicates, so an equal size proves that each key is listed once. A repeated key
  // would otherwise enter the expected list twice.
  ASSERT_EQ(QSet<QString>(benutzt.begin(), benutzt.end()).size(), 747) << "keys listed twice";
  for (const auto& key : ohneText) EXPECT_TRUE(benutzt.contains(key)) << key.toStdString();

  // Filtering keeps the order of the used keys, and list equality depends on order. A key moved in
  // the list file therefore has to move in the table as well.
  QStringList erwartet;
  for (const auto& key : benutzt) {
    if (!ohneText.contains(key)) erwartet.append(key);
  }
  EXPECT_EQ(alleSchluessel(), erwartet);
  EXPECT_EQ(sprachen(), (QStringList{QStringLiteral("en"), QStringLiteral("de")}));

  QFile datei(QStringLiteral(KELTO_OBERFLAECHE_TABELLE));
  ASSERT_TRUE(datei.open(QIODevice::ReadOnly));
  const auto tabelle = json::parse(datei.readAll());
  ASSERT_EQ(tabelle.size(), 2u);
  // The file itself is read here, past the lookup, so an entry that is empty or not a string shows
  // up under its language and key. The size check before it rules out a third language.
  for (const char* sprache : {"en", "de"}) {
    ASSERT_TRUE(tabelle.contains(sprache)) << sprache;
    QStringList schluessel;
    for (const auto& [key, text] : tabelle[sprache].items()) {
      schluessel.append(QString::fromStdString(key));
      // The type test comes first because get would throw on a value that is not a string and end
      // the test before the other keys are seen.
      EXPECT_TRUE(text.is_string() && !text.get<std::string>().empty()) << sprache << " " << key;
    }
    EXPECT_EQ(schluessel, erwartet) << sprache;
  }
  // Keys without a text are still looked up by the screens; they must come back unchanged in both
  // languages.
  for (const auto& key : ohneText) {
    EXPECT_EQ(textFuer(u"en", key), key);
    EXPECT_EQ(textFuer(u"de", key), key);
  }
}

// Callers fill these placeholders by name; a text that lost one cannot be filled.
TEST(Texte, PlaceholdersAreTheKnownNamesAndMatchAcrossLanguages) {
  const QSet<QString> bekannt{"{n}",   "{k}", "{t}",      "{b}",   "{soll}", "{name}", "{s}",
                              "{neu}", "{d}", "{von}",    "{ist}", "{port}", "{id}",   "{m}",
                              "{f}",   "{w}", "{schema}", "{c}",   "{e}",    "{ort}"};
  // Matches lower-case ASCII letters in braces only; something like {n1} is not seen as a
  // placeholder here. The match includes the braces, which is why the known names are written with
  // them.
  const QRegularExpression platzhalter(QStringLiteral("\\{[a-z]+\\}"));
  QSet<QString> gesehen;
  for (const auto& key : alleSchluessel()) {
    // Sets ignore order and repetition, so a translation may move a placeholder or use it twice,
    // but may not drop or add one. Index 0 is English and 1 is German, as sprachen lists them.
    QSet<QString> jeSprache[2];
    for (int i = 0; i < 2; ++i) {
      auto treffer = platzhalter.globalMatch(textFuer(sprachen()[i], key));
      while (treffer.hasNext()) jeSprache[i].insert(treffer.next().captured());
    }
    EXPECT_EQ(jeSprache[0], jeSprache[1]) << key.toStdString();
    // Adding the English set is enough, since the check above demands the same set for German.
    gesehen.unite(jeSprache[0]);
  }
  // Equality works both ways: a new name in a text fails until it is listed, and a listed name
  // that no text uses fails too.
  EXPECT_EQ(gesehen, bekannt);
}

// The full wordings pin the result after all swaps. The loop further down only looks for leftover
// words, so it also covers texts whose exact wording is free to change.
TEST(Texte, SwapsApplyInOrderToEveryLookup) {
  EXPECT_EQ(textFuer(u"en", u"lockedSub"),
            QStringLiteral("The identity on this device is sealed. It opens only with a factor you set up. The key "
                           "itself is nowhere on it in readable form, not with root, not with the file in hand."));
  EXPECT_EQ(textFuer(u"de", u"lockedSub"),
            QStringLiteral("Die Identität auf diesem Gerät ist verschlossen. Sie geht nur mit einem eingerichteten "
                           "Faktor auf. Der Schlüssel selbst liegt hier nirgends lesbar, auch nicht mit Root, auch "
                           "nicht mit der Datei in der Hand."));
  EXPECT_EQ(textFuer(u"en", u"restoreLinkSub"),
            QStringLiteral("Lost or replaced your device? Bring your identity back here."));
  EXPECT_EQ(textFuer(u"de", u"restoreLinkSub"),
            QStringLiteral("Gerät verloren oder gewechselt? Hier holst du deine Identität zurück."));
  // No phone wording survives in the texts the swaps are for.
  for (const char* key : {"restoreLinkSub", "restoreIntro", "torSub", "pruefTor", "restoreNote", "phraseSub",
                          "lockedSub", "lockedNoFactor", "pwUnlockHint", "wipeSub", "wipeExplain", "wipeAskText",
                          "cmd_wipe", "geraeteWoerterHinweis", "beitrittZuruecksetzenFrage"}) {
    const QString k = QString::fromLatin1(key);
    EXPECT_FALSE(textFuer(u"en", k).contains(QStringLiteral("phone"))) << key;
    EXPECT_FALSE(textFuer(u"en", k).contains(QStringLiteral("Orbot"))) << key;
    EXPECT_FALSE(textFuer(u"de", k).contains(QStringLiteral("Telefon"))) << key;
    EXPECT_FALSE(textFuer(u"de", k).contains(QStringLiteral("Orbot"))) << key;
  }
  // Texts without swaps keep their phone wording.
  EXPECT_TRUE(textFuer(u"en", u"viaNearbyWhat").contains(QStringLiteral("from phone to phone")));
}

TEST(Texte, MissingKeyOrLanguageGivesTheKey) {
  EXPECT_EQ(textFuer(u"en", u"gibtEsNicht"), QStringLiteral("gibtEsNicht"));
  EXPECT_EQ(textFuer(u"de", u"gibtEsNicht"), QStringLiteral("gibtEsNicht"));
  // The key exists, but the language does not: the result is the key, not the English text.
  EXPECT_EQ(textFuer(u"fr", u"cancel"), QStringLiteral("cancel"));
  EXPECT_EQ(textFuer(u"en", u"cancel"), QStringLiteral("Cancel"));
  EXPECT_EQ(textFuer(u"de", u"cancel"), QStringLiteral("Abbrechen"));
  // Two line feeds make three lines, which shows that breaks arrive as real characters and not as
  // a written backslash and n.
  EXPECT_EQ(textFuer(u"en", u"noChats").count(QLatin1Char('\n')), 2);
}

TEST(Texte, LanguageChoice) {
  EXPECT_EQ(startSprache(QLocale(QLocale::German, QLocale::Austria)), QStringLiteral("de"));
  EXPECT_EQ(startSprache(QLocale(QLocale::French, QLocale::France)), QStringLiteral("en"));
  EXPECT_EQ(startSprache(QLocale(QLocale::English, QLocale::UnitedStates)), QStringLiteral("en"));

  struct Fall {
    const char* aktuell;
    std::optional<QString> gespeichert;
    const char* ergebnis;
  };
  // A saved language wins over the current one only if the table has it: en with saved de gives
  // de, while de with saved fr stays de. An absent value and a null string both keep the current
  // language.
  for (const Fall& f :
       {Fall{"en", std::nullopt, "en"}, Fall{"en", QStringLiteral("de"), "de"}, Fall{"de", QStringLiteral("en"), "en"},
        Fall{"de", QStringLiteral("de"), "de"}, Fall{"de", QStringLiteral("fr"), "de"}, Fall{"en", QString(), "en"}}) {
    EXPECT_EQ(gewaehlteSprache(QString::fromLatin1(f.aktuell), f.gespeichert), QString::fromLatin1(f.ergebnis))
        << f.aktuell << " " << (f.gespeichert ? f.gespeichert->toStdString() : "absent");
  }
}

// The refusal of a long message names the unit the limit counts: UTF-8 bytes, so that an
// accented or emoji text refused below 4096 characters is explained.
TEST(Texte, TheLengthLimitIsTextedInBytes) {
  struct Fall {
    const char16_t* sprache;
    const char* einheit;
    const char* falsch;
  };
  // The comparison is case-sensitive, so each language needs its own spelling of the unit.
  for (const Fall& f : {Fall{u"en", "4096 bytes", "characters"}, Fall{u"de", "4096 Bytes", "Zeichen"}}) {
    const QString text = textFuer(f.sprache, QStringLiteral("tooLong"));
    SCOPED_TRACE(text.toStdString());
    EXPECT_TRUE(text.contains(QString::fromLatin1(f.einheit)));
    EXPECT_FALSE(text.contains(QString::fromLatin1(f.falsch)));
  }
}

TEST(Texte, ShortId) {
  // 4 + 48 + 4 gives the 56 characters asserted next; distinct ends show which parts are kept.
  const QString adresse = QStringLiteral("abcd") + QString(48, QLatin1Char('x')) + QStringLiteral("wxyz");
  ASSERT_EQ(adresse.size(), 56);
  EXPECT_EQ(shortId(adresse), QStringLiteral("abcd…wxyz"));
  EXPECT_EQ(shortId(adresse).size(), 9);
  // Nine characters is the shortest input that is cut. The result is just as long, 4 + 1 + 4, with
  // the ellipsis in place of the e.
  EXPECT_EQ(shortId(QStringLiteral("abcdefghi")), QStringLiteral("abcd…fghi"));
  // Up to eight characters the two ends of four would cover the whole id, so it is returned as it
  // is, the empty one included.
  for (const char* kurz : {"", "a", "abcd", "abcdefgh"}) {
    EXPECT_EQ(shortId(QString::fromLatin1(kurz)), QString::fromLatin1(kurz));
  }
}

}  // namespace
}  // namespace kelto::data
