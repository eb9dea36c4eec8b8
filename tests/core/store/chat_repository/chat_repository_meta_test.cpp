/*
 * Covers what the repository keeps besides messages: preferences, groups, distribution lists,
 * remote wipe settings, the code word and the list of secret messages. Groups have a table of
 * their own, the rest are text values in the meta table under fixed keys. The tests save through
 * the repository and read back, often checking the raw row as well. Then they plant damaged text
 * by SQL to pin down what the reader falls back to, since a bad value must not stop the rest from
 * loading.
 */
#include "chat_repository_fixture.h"
#include "core/store/chat_repository/chat_repository.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace kelto {
namespace {

using namespace std::chrono_literals;
using test::ChatRepositoryTest;
using test::kStart;

// Every field of two preferences, compared one by one so that a failure names it.
void erwarteGleich(const AppPreferences& a, const AppPreferences& b) {
  EXPECT_EQ(a.thema(), b.thema());
  EXPECT_EQ(a.themaWandern(), b.themaWandern());
  EXPECT_EQ(a.sprache(), b.sprache());
  EXPECT_EQ(a.entschluesseln(), b.entschluesseln());
  EXPECT_EQ(a.tor(), b.tor());
  EXPECT_EQ(a.tarnverkehr(), b.tarnverkehr());
  EXPECT_EQ(a.torPort(), b.torPort());
  EXPECT_EQ(a.ruheAn(), b.ruheAn());
  EXPECT_EQ(a.ruheVon(), b.ruheVon());
  EXPECT_EQ(a.ruheBis(), b.ruheBis());
  EXPECT_EQ(a.readReceipts(), b.readReceipts());
  EXPECT_EQ(a.messageLifetime(), b.messageLifetime());
  EXPECT_EQ(a.blockScreenshots(), b.blockScreenshots());
  EXPECT_EQ(a.nurNahbereich(), b.nurNahbereich());
  EXPECT_EQ(a.naheAn(), b.naheAn());
  EXPECT_EQ(a.autoScroll(), b.autoScroll());
  EXPECT_EQ(a.tippAnzeige(), b.tippAnzeige());
  EXPECT_EQ(a.panikFach(), b.panikFach());
  EXPECT_EQ(a.fassungSpaeter(), b.fassungSpaeter());
  EXPECT_EQ(a.fassungGemeldet(), b.fassungGemeldet());
}

TEST_F(ChatRepositoryTest, ANewDatabaseLoadsTheDefaultPreferences) {
  const AppPreferences p = repo.ladeEinstellungen();
  erwarteGleich(p, AppPreferences());
  // The comparison above would still pass if a default changed, because both sides would move
  // together. These literals hold the values themselves.
  EXPECT_EQ(p.thema(), QStringLiteral("nocturne"));
  EXPECT_TRUE(p.readReceipts());
  EXPECT_FALSE(p.tor());
  EXPECT_EQ(p.torPort(), 9050);
  EXPECT_EQ(p.ruheVon(), 1320);
  EXPECT_EQ(p.ruheBis(), 420);
}

TEST_F(ChatRepositoryTest, PreferencesRoundTripAndEmptyTextsReadAsNone) {
  AppPreferences::Werte w;
  w.thema = QStringLiteral("wald");
  w.themaWandern = 45;
  w.sprache = QStringLiteral("en");
  w.entschluesseln = false;
  w.tor = true;
  w.tarnverkehr = true;
  w.torPort = 9150;
  w.ruheAn = true;
  w.ruheVon = 60;
  w.ruheBis = 120;
  w.readReceipts = false;
  w.messageLifetime = 3600s;
  w.blockScreenshots = false;
  w.nurNahbereich = true;
  w.naheAn = true;
  w.autoScroll = false;
  w.tippAnzeige = true;
  w.panikFach = QStringLiteral("fach-7");
  w.fassungSpaeter = QStringLiteral("2.1.0");
  w.fassungGemeldet = QStringLiteral("2.0.0");
  const AppPreferences voll(w);
  repo.speichereEinstellungen(voll);
  erwarteGleich(repo.ladeEinstellungen(), voll);
  // The underscore is a wildcard in LIKE, hence the escape. The 20 rows are the 20 fields set
  // above, one key each; a new preference has to be added to the values, to erwarteGleich and to
  // this count.
  EXPECT_EQ(zahl("SELECT count(*) FROM meta WHERE key LIKE 'pref\\_%' ESCAPE '\\'"), 20);

  // This save goes over the full one on purpose. If it skipped empty values, "en", "fach-7" and
  // 3600 seconds would still be there and show up in the reads below.
  AppPreferences::Werte leer;
  leer.sprache = QString();
  leer.panikFach = QString();
  leer.messageLifetime = 0s;
  repo.speichereEinstellungen(AppPreferences(leer));
  const AppPreferences gelesen = repo.ladeEinstellungen();
  EXPECT_EQ(gelesen.sprache(), std::nullopt);
  EXPECT_EQ(gelesen.panikFach(), std::nullopt);
  EXPECT_EQ(gelesen.messageLifetime(), std::nullopt);
  // No lifetime is stored as 0 and not by deleting the row, so the key stays and the reader turns
  // 0 into nullopt.
  EXPECT_EQ(abfrage("SELECT value FROM meta WHERE key = 'pref_lifetime_seconds'"), QStringLiteral("0"));
}

TEST_F(ChatRepositoryTest, EachPreferenceFollowsItsOwnParseRule) {
  struct Fall {
    const char* key;
    const char* wert;
    std::function<bool(const AppPreferences&)> erwartet;
  };
  // The same kind of odd text ends differently depending on the key. Read receipts stay on for
  // "nein" and go off for "0", while Tor needs "1" and takes "true" as off. Numbers are read
  // strictly: " 9150" with its leading space gives the default 9050, and a lifetime of -5 or 1.5
  // gives none. Empty text falls back to the default, such as 1320 for pref_ruhe_von.
  const Fall faelle[] = {
      {"pref_read_receipts", "nein", [](const AppPreferences& p) { return p.readReceipts(); }},
      {"pref_read_receipts", "0", [](const AppPreferences& p) { return !p.readReceipts(); }},
      {"pref_tor", "true", [](const AppPreferences& p) { return !p.tor(); }},
      {"pref_tor", "1", [](const AppPreferences& p) { return p.tor(); }},
      {"pref_tor_port", "neunzig", [](const AppPreferences& p) { return p.torPort() == 9050; }},
      {"pref_tor_port", " 9150", [](const AppPreferences& p) { return p.torPort() == 9050; }},
      {"pref_tor_port", "9150", [](const AppPreferences& p) { return p.torPort() == 9150; }},
      {"pref_lifetime_seconds", "-5", [](const AppPreferences& p) { return !p.messageLifetime(); }},
      {"pref_lifetime_seconds", "1.5", [](const AppPreferences& p) { return !p.messageLifetime(); }},
      {"pref_ruhe_von", "", [](const AppPreferences& p) { return p.ruheVon() == 1320; }},
      {"pref_thema", "", [](const AppPreferences& p) { return p.thema() == QStringLiteral("nocturne"); }},
      {"pref_auto_scroll", "", [](const AppPreferences& p) { return p.autoScroll(); }},
      {"pref_nahe_an", "ja", [](const AppPreferences& p) { return !p.naheAn(); }},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(std::string(fall.key) + "=" + fall.wert);
    sql(std::string("INSERT INTO meta VALUES ('") + fall.key + "', '" + fall.wert +
        "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    // Garbage in this one key: every other setting still loads.
    sql("INSERT INTO meta VALUES ('pref_sprache', 'de') ON CONFLICT(key) DO UPDATE SET value = 'de'");
    const AppPreferences p = repo.ladeEinstellungen();
    EXPECT_TRUE(fall.erwartet(p));
    EXPECT_EQ(p.sprache(), QStringLiteral("de"));
    // Removes only the key under test, so the next case starts without it. The pref_sprache row
    // stays from one pass to the next, which is why its insert has to allow a conflict.
    sql(std::string("DELETE FROM meta WHERE key = '") + fall.key + "'");
  }
}

TEST_F(ChatRepositoryTest, GroupsKeepTheirFirstStoringTimeAndAdmissions) {
  Gruppe::Optionen optionen;
  optionen.aufgenommen = Zuordnung{{QStringLiteral("ben"), 3}};
  optionen.fristSekunden = 60;
  repo.speichereGruppe(Gruppe(QStringLiteral("g-1"), QStringLiteral("Eins"), QStringLiteral("anna"),
                              {QStringLiteral("anna"), QStringLiteral("ben")}, 1));
  // The steps of the clock make the order check below mean something. g-1 is stored at kStart, g-2
  // one second later and g-1 again after two; if the second save took the new time, g-1 would sort
  // behind g-2.
  uhr.advance(1s);
  repo.speichereGruppe(Gruppe(QStringLiteral("g-2"), QStringLiteral("Zwei"), QStringLiteral("anna"),
                              {QStringLiteral("anna"), QStringLiteral("ben")}, 1));
  uhr.advance(1s);
  // Handing the store to the group save writes its pending pre-key too. Afterwards the store is no
  // longer dirty and pre_keys holds its one row.
  auto store = schmutzigerStore();
  repo.speichereGruppe(Gruppe(QStringLiteral("g-1"), QStringLiteral("Eins neu"), QStringLiteral("ben"),
                              {QStringLiteral("ben"), QStringLiteral("anna"), QStringLiteral("carl")}, 2, optionen),
                       store.get());
  EXPECT_FALSE(store->isDirty());
  EXPECT_EQ(zahl("SELECT count(*) FROM pre_keys"), 1);

  const std::vector<Gruppe> alle = repo.alleGruppen();
  ASSERT_EQ(alle.size(), 2u);
  EXPECT_EQ(alle[0].id(), QStringLiteral("g-1"));  // stored first, though written last
  EXPECT_EQ(zahl("SELECT angelegt FROM gruppen WHERE id = 'g-1'"), kStart);
  const Gruppe g = repo.gruppe(QStringLiteral("g-1")).value();
  EXPECT_EQ(g.name(), QStringLiteral("Eins neu"));
  EXPECT_EQ(g.admin(), QStringLiteral("ben"));
  EXPECT_EQ(g.mitglieder(), (QStringList{"ben", "anna", "carl"}));
  EXPECT_EQ(g.version(), 2);
  EXPECT_EQ(g.fristSekunden(), 60);
  EXPECT_EQ(g.aufgenommen(), optionen.aufgenommen);
  // A group without admissions has NULL in the column, not an empty object. The size check above
  // already showed that the row for g-2 exists, so nullopt here cannot mean a missing row.
  EXPECT_EQ(abfrage("SELECT aufgenommen FROM gruppen WHERE id = 'g-2'"), std::nullopt);
  EXPECT_TRUE(repo.gruppe(QStringLiteral("g-2"))->aufgenommen().empty());
  EXPECT_EQ(repo.gruppe(QStringLiteral("g-3")), std::nullopt);

  // Bad entries are dropped one at a time: ben keeps 2, while the text for carl and the fraction
  // for dora fall out. If the whole value is not an object, the map is empty and the group still
  // loads.
  sql("UPDATE gruppen SET aufgenommen = '{\"ben\":2,\"carl\":\"x\",\"dora\":1.5}' WHERE id = 'g-2'");
  EXPECT_EQ(repo.gruppe(QStringLiteral("g-2"))->aufgenommen(), (Zuordnung{{QStringLiteral("ben"), 2}}));
  sql("UPDATE gruppen SET aufgenommen = '[1]' WHERE id = 'g-2'");
  EXPECT_TRUE(repo.gruppe(QStringLiteral("g-2"))->aufgenommen().empty());
}

TEST_F(ChatRepositoryTest, UnreadableListsAndWipeSettingsReadAsDefaults) {
  EXPECT_TRUE(repo.verteiler().empty());
  // An empty list is written as "[]", although a missing row reads as empty too.
  repo.speichereVerteiler({});
  EXPECT_EQ(abfrage("SELECT value FROM meta WHERE key = 'verteiler'"), QStringLiteral("[]"));
  const std::vector<Verteiler> listen = {
      Verteiler(QStringLiteral("v1"), QStringLiteral("Familie"), {QStringLiteral("anna"), QStringLiteral("ben")}),
      Verteiler(QStringLiteral("v2"), QStringLiteral("Arbeit"), {QStringLiteral("carl")})};
  repo.speichereVerteiler(listen);
  const std::vector<Verteiler> gelesen = repo.verteiler();
  ASSERT_EQ(gelesen.size(), 2u);
  EXPECT_EQ(gelesen[1].name(), QStringLiteral("Arbeit"));
  EXPECT_EQ(gelesen[0].mitglieder(), listen[0].mitglieder());

  // One value for each level of damage: text that is not JSON, an object where a list belongs, a
  // list element that is not an object, and an element whose name is a number. The UPDATE relies
  // on the row saved above; without it nothing would change and the empty result would prove
  // nothing.
  for (const char* kaputt : {"kein json", "{}", "[1]", "[{\"id\":\"v\",\"n\":5,\"m\":[]}]"}) {
    SCOPED_TRACE(kaputt);
    sql(std::string("UPDATE meta SET value = '") + kaputt + "' WHERE key = 'verteiler'");
    EXPECT_TRUE(repo.verteiler().empty());
  }

  Fernloeschung::Werte w;
  // Switched on and with one entry in the list, so that the fall back to off and empty can be seen
  // further down.
  w.an = true;
  w.schwelle = 3;
  w.vertraute = {QStringLiteral("anna")};
  repo.speichereFernloeschung(Fernloeschung(w));
  EXPECT_TRUE(repo.fernloeschung().an());
  EXPECT_EQ(repo.fernloeschung().schwelle(), 3);
  // The last value is a proper object with text where a truth value belongs; it must not switch
  // the wipe on.
  for (const char* kaputt : {"", "kein json", "[]", "{\"an\":\"ja\"}"}) {
    SCOPED_TRACE(kaputt);
    sql(std::string("UPDATE meta SET value = '") + kaputt + "' WHERE key = 'fernloeschung'");
    const Fernloeschung f = repo.fernloeschung();
    EXPECT_FALSE(f.an());
    EXPECT_EQ(f.schwelle(), Fernloeschung::kStandardSchwelle);
    EXPECT_TRUE(f.vertraute().isEmpty());
  }
}

TEST_F(ChatRepositoryTest, CodeWordIsStoredAsItsRecordAndRemovedByNull) {
  EXPECT_EQ(repo.fernCodewort(), std::nullopt);
  repo.speichereFernCodewort(FernCodewort::aus(QStringLiteral("Blaue Stunde")));
  const std::optional<QString> gespeichert = abfrage("SELECT value FROM meta WHERE key = 'fern_codewort'");
  ASSERT_TRUE(gespeichert.has_value());
  // Looks for a piece of the word in any letter case, because the stored record must not contain
  // it in readable form.
  EXPECT_FALSE(gespeichert->contains(QStringLiteral("laue"), Qt::CaseInsensitive));
  // The comparison ignores letter case and the doubled space.
  EXPECT_TRUE(repo.fernCodewort()->passt(QStringLiteral("blaue  stunde")));
  sql("UPDATE meta SET value = '{\"v\":2}' WHERE key = 'fern_codewort'");
  EXPECT_EQ(repo.fernCodewort(), std::nullopt);
  repo.speichereFernCodewort(std::nullopt);
  // An unreadable record and a missing one both read as nullopt, so only the row count shows that
  // the row was really deleted.
  EXPECT_EQ(abfrage("SELECT count(*) FROM meta WHERE key = 'fern_codewort'"), QStringLiteral("0"));
}

TEST_F(ChatRepositoryTest, SecretMessagesWriteOnlyOnAChange) {
  EXPECT_TRUE(repo.geheimeNachrichten().isEmpty());
  repo.setzeGeheim(QStringLiteral("b"), true);
  repo.setzeGeheim(QStringLiteral("a"), true);
  EXPECT_EQ(abfrage("SELECT value FROM meta WHERE key = 'geheim'"), QStringLiteral("[\"b\",\"a\"]"));
  // The generation must not move during the next two calls: "a" is already in the list and "c"
  // never was, so neither call has anything to write.
  const std::int64_t generation = db->generation();
  repo.setzeGeheim(QStringLiteral("a"), true);
  repo.setzeGeheim(QStringLiteral("c"), false);
  EXPECT_EQ(db->generation(), generation);
  repo.setzeGeheim(QStringLiteral("b"), false);
  EXPECT_EQ(repo.geheimeNachrichten(), QStringList{QStringLiteral("a")});

  // The number, the null and the second "x" are skipped, and the remaining ids keep the order in
  // which they first appear.
  sql("UPDATE meta SET value = '[\"x\", 5, null, \"y\", \"x\"]' WHERE key = 'geheim'");
  EXPECT_EQ(repo.geheimeNachrichten(), (QStringList{"x", "y"}));
  sql("UPDATE meta SET value = '{\"x\":1}' WHERE key = 'geheim'");
  EXPECT_TRUE(repo.geheimeNachrichten().isEmpty());
}

}  // namespace
}  // namespace kelto
