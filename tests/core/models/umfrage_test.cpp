/*
 * Checks the poll record in three steps: which texts lies accepts, what alsText writes, and which
 * selections gueltig allows. The first test alters one valid poll per row and looks only at
 * whether lies returns a record. The second writes polls and reads them back, and the third puts
 * the same selections to a single-choice and a multiple-choice poll.
 */
#include "core/models/umfrage.h"

#include "base/json.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelto {
namespace {

using json::Json;

// Has two options, the fewest lies accepts, and no "m", which makes it a single-choice poll.
Json umfrage() { return Json{{"f", "Wohin?"}, {"o", {"Berg", "See"}}}; }

// The limits are 2 to 10 options, 120 characters per option and 300 for the question. The accepted
// row of ten equal options shows that options need not differ. "m" may be missing or null, but a
// text or number is not converted to a flag.
TEST(Umfrage, LiesAtItsEdges) {
  const struct {
    const char* fall;
    std::function<void(Json&)> aendere;
    bool gueltig;
  } rows[] = {
      {"valid", [](Json&) {}, true},
      {"10 options", [](Json& u) { u["o"] = Json(std::vector<std::string>(10, "x")); }, true},
      {"11 options", [](Json& u) { u["o"] = Json(std::vector<std::string>(11, "x")); }, false},
      {"1 option", [](Json& u) { u["o"] = Json::array({"x"}); }, false},
      {"option of 120", [](Json& u) { u["o"][0] = std::string(120, 'x'); }, true},
      {"option of 121", [](Json& u) { u["o"][0] = std::string(121, 'x'); }, false},
      {"option of blanks", [](Json& u) { u["o"][1] = "  "; }, false},
      {"option not a text", [](Json& u) { u["o"][1] = 2; }, false},
      {"options not a list", [](Json& u) { u["o"] = "Berg"; }, false},
      {"question of 300", [](Json& u) { u["f"] = std::string(300, 'x'); }, true},
      {"question of 301", [](Json& u) { u["f"] = std::string(301, 'x'); }, false},
      {"question blank", [](Json& u) { u["f"] = "\n"; }, false},
      {"question missing", [](Json& u) { u.erase("f"); }, false},
      {"m true", [](Json& u) { u["m"] = true; }, true},
      {"m null", [](Json& u) { u["m"] = nullptr; }, true},
      {"m a text", [](Json& u) { u["m"] = "true"; }, false},
      {"m a number", [](Json& u) { u["m"] = 1; }, false},
      {"not an object", [](Json& u) { u = Json::array(); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fall);
    // Built anew, so that a row's change does not reach the next.
    Json u = umfrage();
    row.aendere(u);
    EXPECT_EQ(Umfrage::lies(QString::fromUtf8(json::compact(u))).has_value(), row.gueltig);
  }
  EXPECT_FALSE(Umfrage::lies(QStringLiteral("kein JSON")).has_value());
}

TEST(Umfrage, TextRoundTripKeepsUntrimmedTextsAndAddsMOnlyForMultipleChoice) {
  const Umfrage einfach(QStringLiteral(" Wohin? "), {QStringLiteral("See "), QStringLiteral("Berg")});
  // The blanks survive, the keys stand in the order f, o, and "m" is missing because the poll is
  // single-choice.
  EXPECT_EQ(einfach.alsText(), QStringLiteral(R"({"f":" Wohin? ","o":["See ","Berg"]})"));
  const std::optional<Umfrage> wieder = Umfrage::lies(einfach.alsText());
  ASSERT_TRUE(wieder);
  EXPECT_EQ(wieder->frage(), QStringLiteral(" Wohin? "));
  EXPECT_EQ(wieder->optionen(), einfach.optionen());
  EXPECT_FALSE(wieder->mehrfach());

  const Umfrage mehrfach(QStringLiteral("?"), {QStringLiteral("a"), QStringLiteral("b")}, true);
  EXPECT_EQ(mehrfach.alsText(), QStringLiteral(R"({"f":"?","o":["a","b"],"m":true})"));
  EXPECT_TRUE(Umfrage::lies(mehrfach.alsText())->mehrfach());
  // An explicit false is read as single-choice, although alsText leaves the key out in that case.
  EXPECT_FALSE(Umfrage::lies(QStringLiteral(R"({"f":"?","o":["a","b"],"m":false})"))->mehrfach());
}

TEST(Umfrage, Gueltig) {
  const QStringList drei = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
  const Umfrage einfach(QStringLiteral("?"), drei);
  const Umfrage mehrfach(QStringLiteral("?"), drei, true);
  const struct {
    // Zero-based option indices: with three options 0 to 2 are allowed, 3 and -1 are not. An empty
    // selection passes for both polls. Several indices need multiple choice and may come in any
    // order, but a repeated one fails, even when the two are not neighbours as in {0, 1, 0}.
    std::vector<std::int64_t> auswahl;
    bool einfach;
    bool mehrfach;
  } rows[] = {
      {{}, true, true},          {{0}, true, true},      {{2}, true, true},     {{3}, false, false},
      {{-1}, false, false},      {{0, 0}, false, false}, {{0, 1}, false, true}, {{2, 0, 1}, false, true},
      {{0, 1, 0}, false, false}, {{0, 3}, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.auswahl));
    EXPECT_EQ(einfach.gueltig(row.auswahl), row.einfach);
    EXPECT_EQ(mehrfach.gueltig(row.auswahl), row.mehrfach);
  }
}

}  // namespace
}  // namespace kelto
