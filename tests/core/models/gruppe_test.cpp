/*
 * Checks the group record: which state texts lies accepts, how standText writes a state back,
 * which ids pass, whom nachfolger picks, what nurFuer keeps and how copyWith treats omitted
 * fields. The validity test alters a fresh copy of one valid state for each row and passes its
 * text to lies, looking only at whether a record comes back. The round trip then compares the
 * fields and the exact text. Members are built from small numbers, so an equal number stands for
 * the same member in all helpers and tests.
 */
#include "core/models/gruppe.h"

#include "base/json.h"
#include "core/crypto/kelto_address.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelto {
namespace {

using json::Json;

// Fills all 32 bytes with n, so a number gives the same address on each call without a key pair.
// The tests rely on different numbers giving different addresses.
QString adresse(int n) { return KeltoAddress::encode(QByteArray(32, static_cast<char>(n))); }

const QString kId = QStringLiteral("g-AAAAAAAAAAAAAAAAAAAAA_");

// Counts from 1, so adresse(1), the admin of stand(), is in each non-empty list, while adresse(9)
// is a stranger to the three-member state.
Json mitglieder(int anzahl) {
  Json m = Json::array();
  for (int i = 1; i <= anzahl; ++i) m.push_back(json::str(adresse(i)));
  return m;
}

// A valid state of three members, admin the first.
Json stand() { return Json{{"n", "Wandergruppe"}, {"a", json::str(adresse(1))}, {"m", mitglieder(3)}, {"v", 7}}; }

// The compact form is also what standText is compared with, so key order and spacing matter here.
QString text(const Json& j) { return QString::fromUtf8(json::compact(j)); }

TEST(Gruppe, LiesAcceptsOnlyAFullyValidStateAtItsEdges) {
  const QString obenGross = adresse(1).toUpper();
  QString mitStrich = adresse(1);
  mitStrich.insert(4, QLatin1Char('-'));
  // Both spellings are valid addresses in themselves. When the rows below are refused, the reason
  // is therefore that lies insists on the spelling encode produces, not that the address is
  // broken.
  ASSERT_TRUE(KeltoAddress::isValid(obenGross) && KeltoAddress::isValid(mitStrich));
  // Separates the ways of counting a name's length: 32 of them are 64 code units but 128 UTF-8
  // bytes and pass, while 33 are 66 code units but only 33 code points and fail. The limit of 64
  // thus counts code units.
  const QString smiley = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 code units

  // The rows sit on both sides of each limit: 1 to 20 members, version 1 to 2^31, name up to 64. A
  // version must be a JSON integer, so 7.0 and "7" fail although their value would fit.
  const struct {
    const char* fall;
    // Edits the valid state in place. It is a std::function because some rows capture the local
    // spellings above by reference.
    std::function<void(Json&)> aendere;
    bool gueltig;
  } rows[] = {
      {"valid", [](Json&) {}, true},
      {"2 members", [](Json& s) { s["m"] = mitglieder(2); }, true},
      {"1 member, the admin", [](Json& s) { s["m"] = mitglieder(1); }, true},
      {"1 member, not the admin", [](Json& s) { s["m"] = Json::array({json::str(adresse(2))}); }, false},
      {"no member", [](Json& s) { s["m"] = Json::array(); }, false},
      {"20 members", [](Json& s) { s["m"] = mitglieder(20); }, true},
      {"21 members", [](Json& s) { s["m"] = mitglieder(21); }, false},
      {"members not a list", [](Json& s) { s["m"] = json::str(adresse(1)); }, false},
      {"duplicate member", [](Json& s) { s["m"].push_back(json::str(adresse(2))); }, false},
      {"member not a text", [](Json& s) { s["m"].push_back(5); }, false},
      {"member in upper case", [&](Json& s) { s["m"][2] = json::str(adresse(3).toUpper()); }, false},
      {"admin in upper case", [&](Json& s) { s["a"] = json::str(obenGross); }, false},
      {"admin with a dash", [&](Json& s) { s["a"] = json::str(mitStrich); }, false},
      {"admin with a blank", [](Json& s) { s["a"] = json::str(adresse(1) + QLatin1Char(' ')); }, false},
      {"admin not a member", [](Json& s) { s["a"] = json::str(adresse(9)); }, false},
      {"admin missing", [](Json& s) { s.erase("a"); }, false},
      {"version 0", [](Json& s) { s["v"] = 0; }, false},
      {"version 1", [](Json& s) { s["v"] = 1; }, true},
      {"version 2^31", [](Json& s) { s["v"] = 2147483648LL; }, true},
      {"version 2^31+1", [](Json& s) { s["v"] = 2147483649LL; }, false},
      {"version 2^64-1", [](Json& s) { s["v"] = 18446744073709551615ULL; }, false},
      {"version -1", [](Json& s) { s["v"] = -1; }, false},
      {"version decimal", [](Json& s) { s["v"] = 7.0; }, false},
      {"version text", [](Json& s) { s["v"] = "7"; }, false},
      {"j null", [](Json& s) { s["j"] = nullptr; }, true},
      {"j empty", [](Json& s) { s["j"] = Json::object(); }, true},
      {"j 1 and v",
       [](Json& s) {
         // Both ends are allowed: 1 is the lowest admission version and 7 equals v. The admin has
         // no entry, so j need not name each member.
         s["j"] = {{adresse(2).toStdString(), 1}, {adresse(3).toStdString(), 7}};
       },
       true},
      {"j 0",
       [](Json& s) {
         // One below the lowest allowed admission version.
         s["j"] = {{adresse(2).toStdString(), 0}};
       },
       false},
      {"j above v",
       [](Json& s) {
         // One above v, which is 7 in stand(): no one can have been admitted in a version the
         // group has not reached.
         s["j"] = {{adresse(2).toStdString(), 8}};
       },
       false},
      {"j of a non-member",
       [](Json& s) {
         // The first entry is fine; the second, for a stranger, makes the whole state invalid
         // instead of being dropped.
         s["j"] = {{adresse(2).toStdString(), 1}, {adresse(9).toStdString(), 1}};
       },
       false},
      {"j value text",
       [](Json& s) {
         s["j"] = {{adresse(2).toStdString(), "1"}};
       },
       false},
      {"j a list", [](Json& s) { s["j"] = Json::array({1}); }, false},
      {"name of 64", [](Json& s) { s["n"] = std::string(64, 'x'); }, true},
      {"name of 65", [](Json& s) { s["n"] = std::string(65, 'x'); }, false},
      {"name of 64 code units", [&](Json& s) { s["n"] = json::str(smiley.repeated(32)); }, true},
      {"name of 66 code units", [&](Json& s) { s["n"] = json::str(smiley.repeated(33)); }, false},
      {"name of blanks", [](Json& s) { s["n"] = " \t "; }, false},
      {"name empty", [](Json& s) { s["n"] = ""; }, false},
      {"name not a text", [](Json& s) { s["n"] = 5; }, false},
      {"name missing", [](Json& s) { s.erase("n"); }, false},
      {"not an object", [](Json& s) { s = Json::array({s}); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fall);
    // A new copy per row, so that no change leaks into the next case.
    Json s = stand();
    row.aendere(s);
    EXPECT_EQ(Gruppe::lies(kId, text(s)).has_value(), row.gueltig);
  }
  // Text that is not complete JSON ends in an empty result, like an invalid state, and not in an
  // exception.
  EXPECT_FALSE(Gruppe::lies(kId, QStringLiteral("{\"n\":")).has_value());
  // The id is checked too: a valid state does not make up for an id that is too short.
  EXPECT_FALSE(Gruppe::lies(QStringLiteral("g-kurz"), text(stand())).has_value());
}

TEST(Gruppe, LiesTakesTheStateAsWrittenAndStandTextWritesItBack) {
  Json s = stand();
  // Blanks around the name are kept. Only a name made of nothing but blanks is refused.
  s["n"] = "  Wandern  ";
  // Entered against the member order, so that sorting would show.
  s["j"] = {{adresse(3).toStdString(), 5}, {adresse(2).toStdString(), 2}};
  const std::optional<Gruppe> g = Gruppe::lies(kId, text(s));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->id(), kId);
  EXPECT_EQ(g->name(), QStringLiteral("  Wandern  "));
  EXPECT_EQ(g->admin(), adresse(1));
  EXPECT_EQ(g->mitglieder(), QStringList({adresse(1), adresse(2), adresse(3)}));
  EXPECT_EQ(g->version(), 7);
  EXPECT_TRUE(g->aktiv());
  // The state text has no keys for these, so a record fresh from lies must carry their defaults.
  EXPECT_FALSE(g->angeheftet() || g->archiviert() || g->stumm() || g->verlassen());
  EXPECT_EQ(g->fristSekunden(), std::nullopt);
  // The admissions keep their stored order, not a sorted one.
  EXPECT_EQ(g->aufgenommen(), Zuordnung({{adresse(3), 5}, {adresse(2), 2}}));
  EXPECT_EQ(g->aufgenommenIn(adresse(3)), 5);
  // A member without an entry counts as admitted in version 1.
  EXPECT_EQ(g->aufgenommenIn(adresse(1)), 1);
  // Compares text, not values: the keys must come out as n, a, m, v, j, with the entries of j in
  // their stored order.
  EXPECT_EQ(g->standText(), text(s));

  // 2^31 is the highest version lies accepts and no longer fits a signed 32-bit integer, so a
  // narrower type on the way would show here.
  const Gruppe ohne(kId, QStringLiteral("Ä"), adresse(1), {adresse(1), adresse(2)}, 2147483648LL);
  const QString t = ohne.standText();
  // Without admissions the key j is left out altogether, and the umlaut is written as itself, not
  // as an escape.
  EXPECT_EQ(
      t,
      QStringLiteral("{\"n\":\"Ä\",\"a\":\"%1\",\"m\":[\"%1\",\"%2\"],\"v\":2147483648}").arg(adresse(1), adresse(2)));
  const std::optional<Gruppe> wieder = Gruppe::lies(kId, t);
  ASSERT_TRUE(wieder);
  EXPECT_EQ(wieder->name(), ohne.name());
  EXPECT_EQ(wieder->admin(), ohne.admin());
  EXPECT_EQ(wieder->mitglieder(), ohne.mitglieder());
  EXPECT_EQ(wieder->version(), ohne.version());
  EXPECT_TRUE(wieder->aufgenommen().empty());
}

// An id is "g-" in lower case and exactly 22 characters of letters, digits, "-" and "_". The row
// with a newline guards against a pattern whose "$" also matches before a final line break.
TEST(Gruppe, IstGruppenId) {
  const struct {
    QString text;
    bool gueltig;
  } rows[] = {
      {kId, true},
      {QStringLiteral("g-0123456789abcdefghij-_"), true},
      {QStringLiteral("g-0123456789abcdefghij-"), false},
      {QStringLiteral("g-0123456789abcdefghij-_A"), false},
      {QStringLiteral("g-0123456789abcdefghij+/"), false},
      {QStringLiteral("G-0123456789abcdefghij-_"), false},
      {kId + QLatin1Char('\n'), false},
      {QString(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.toStdString());
    EXPECT_EQ(Gruppe::istGruppenId(row.text), row.gueltig);
  }
}

TEST(Gruppe, NachfolgerAndNurFuer) {
  const QString p = QStringLiteral("P"), q = QStringLiteral("Q"), r = QStringLiteral("R");
  // The successor is the next member in list order, wrapping at the end: after R comes P. An
  // unknown name yields the first member, and a list without anyone else yields nothing.
  EXPECT_EQ(Gruppe::nachfolger({p, q, r}, r), p);
  EXPECT_EQ(Gruppe::nachfolger({p, q, r}, p), q);
  EXPECT_EQ(Gruppe::nachfolger({p, q, r}, q), r);
  EXPECT_EQ(Gruppe::nachfolger({p, q, r}, QStringLiteral("X")), p);
  EXPECT_EQ(Gruppe::nachfolger({p}, p), std::nullopt);
  EXPECT_EQ(Gruppe::nachfolger({}, p), std::nullopt);

  const Zuordnung alle{{r, 3}, {p, 1}, {q, 2}};
  // The result follows the order of the entries, R before Q, not that of the requested names.
  EXPECT_EQ(Gruppe::nurFuer(alle, {q, r}), Zuordnung({{r, 3}, {q, 2}}));
  EXPECT_TRUE(Gruppe::nurFuer(alle, {}).empty());
}

TEST(Gruppe, CopyWithKeepsIdAndTellsOmittedFromExplicitNullLifetime) {
  const Gruppe alt(kId, QStringLiteral("a"), adresse(1), {adresse(1), adresse(2)}, 3,
                   {.stumm = true, .fristSekunden = 60, .aufgenommen = {{adresse(2), 3}}});
  // Leaves out stumm, the lifetime and the admissions, which must therefore come over from alt.
  const Gruppe neu = alt.copyWith({.name = QStringLiteral("b"), .version = 4, .verlassen = true});
  EXPECT_EQ(neu.id(), kId);
  EXPECT_EQ(neu.name(), QStringLiteral("b"));
  EXPECT_EQ(neu.version(), 4);
  EXPECT_TRUE(neu.verlassen());
  EXPECT_TRUE(neu.stumm());
  EXPECT_EQ(neu.fristSekunden(), 60);
  EXPECT_EQ(neu.aufgenommenIn(adresse(2)), 3);
  EXPECT_EQ(alt.copyWith({.fristSekunden = std::nullopt}).fristSekunden(), std::nullopt);
  EXPECT_EQ(alt.copyWith({.fristSekunden = 5}).fristSekunden(), 5);
  // An empty map is a real replacement and clears the admissions, whereas leaving the field out
  // kept them above.
  EXPECT_TRUE(alt.copyWith({.aufgenommen = Zuordnung()}).aufgenommen().empty());
}

}  // namespace
}  // namespace kelto
