/*
 * Checks two models that are stored as JSON, and the rule by which requests from trusted addresses
 * make a wipe due. nimmAnfrage takes the sender, the arrival time and the sending time and returns
 * the next state, so the tests chain calls and feed each result into the following one. The state
 * is compared through its getters or as compact JSON, and both models share one helper for their
 * type errors.
 */
#include "core/models/fernloeschung.h"
#include "core/models/verteiler.h"

#include "base/errors.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Serves as equality for whole objects: two states with the same text agree in every stored
// member, including the order of the requests.
QByteArray kompakt(const Fernloeschung& f) { return json::compact(f.alsJson()); }

// One case: the input to read and the full message expected, with its "TypeError: " prefix.
struct TypFehler {
  const char* json;
  const char* text;
};

// Each row read with `lies` fails with exactly the TypeError text of the row.
template <typename Lies>
void erwarteTypFehler(std::initializer_list<TypFehler> rows, Lies lies) {
  for (const TypFehler& row : rows) {
    SCOPED_TRACE(row.json);
    // Only TypeError is caught, so an exception of another type leaves the loop and fails the
    // test. ADD_FAILURE does not end the function, so the remaining rows still run.
    try {
      lies(json::parse(QByteArray(row.json)));
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_EQ(e.text(), QString::fromUtf8(row.text));
    }
  }
}

TEST(Fernloeschung, JsonFormKeepsItsMemberOrderAndDefaults) {
  const Fernloeschung standard;
  // Without a due time "f" is left out altogether rather than written as null.
  EXPECT_EQ(kompakt(standard), QByteArray(R"({"an":false,"k":2,"v":[],"a":{}})"));
  const Fernloeschung leer = Fernloeschung::ausJson(Json::object());
  EXPECT_FALSE(leer.an());
  EXPECT_EQ(leer.schwelle(), 2);
  EXPECT_TRUE(leer.vertraute().isEmpty());
  EXPECT_TRUE(leer.anfragen().empty());
  EXPECT_EQ(leer.faellig(), std::nullopt);

  // "a" is read in its stored order; "f" is written in milliseconds, rounded down.
  const QByteArray text = R"({"an":true,"k":3,"v":["x","y"],"a":{"y":-5,"x":1700000000000},"f":-1})";
  const Fernloeschung f = Fernloeschung::ausJson(json::parse(text));
  EXPECT_TRUE(f.an());
  EXPECT_EQ(f.schwelle(), 3);
  EXPECT_EQ(f.vertraute(), QStringList({QStringLiteral("x"), QStringLiteral("y")}));
  EXPECT_EQ(f.anfragen(), Zuordnung({{QStringLiteral("y"), -5}, {QStringLiteral("x"), 1700000000000}}));
  EXPECT_EQ(f.faellig(), zeitAusMillis(-1));
  EXPECT_EQ(kompakt(f), text);
  // One microsecond before the epoch tells rounding down from cutting off: -1 µs becomes -1 ms,
  // while division toward zero would give 0.
  EXPECT_EQ(kompakt(Fernloeschung({.faellig = zeitAusMikros(-1)})),
            QByteArray(R"({"an":false,"k":2,"v":[],"a":{},"f":-1})"));

  // "an" counts only as the boolean true; null stands for absent.
  EXPECT_FALSE(Fernloeschung::ausJson(json::parse(R"({"an":"true"})")).an());
  EXPECT_FALSE(Fernloeschung::ausJson(json::parse(R"({"an":1})")).an());
  EXPECT_EQ(Fernloeschung::ausJson(json::parse(R"({"k":null,"v":null,"a":null,"f":null})")).schwelle(), 2);
}

TEST(Fernloeschung, AusJsonFailsOnWronglyTypedValues) {
  // A whole number written as 2.0 is still a decimal and is refused. For a wrong element the
  // message names the outer member: the bad value under "x" is reported as "a".
  erwarteTypFehler(
      {
          {R"({"k":"2"})", "TypeError: k: erwartet integer, war string"},
          {R"({"k":2.0})", "TypeError: k: erwartet integer, war decimal"},
          {R"({"v":"x"})", "TypeError: v: erwartet array, war string"},
          {R"({"v":["x",1]})", "TypeError: v: erwartet string, war integer"},
          {R"({"a":[]})", "TypeError: a: erwartet object, war array"},
          {R"({"a":{"x":"1"}})", "TypeError: a: erwartet integer, war string"},
          {R"({"f":"1"})", "TypeError: f: erwartet integer, war string"},
          {R"([])", "TypeError: fernloeschung: erwartet object, war array"},
      },
      Fernloeschung::ausJson);
  // The value is an integer, so the type check passes; it is the range that fails, hence
  // FormatError instead of TypeError.
  EXPECT_THROW(Fernloeschung::ausJson(json::parse(R"({"f":8640000000000001})")), FormatError);
}

TEST(Fernloeschung, CopyWithFaelligAndOhneFaellig) {
  const Zeit t = zeitAusMillis(1000);
  const Fernloeschung due({.an = true, .faellig = t});
  EXPECT_EQ(due.copyWith({.schwelle = 4}).faellig(), t);
  EXPECT_EQ(due.copyWith({.schwelle = 4}).schwelle(), 4);
  EXPECT_EQ(due.copyWith({.faellig = t + 1s}).faellig(), t + 1s);
  EXPECT_EQ(due.copyWith({.ohneFaellig = true}).faellig(), std::nullopt);
  // The clearing flag beats a new time passed along with it.
  EXPECT_EQ(due.copyWith({.faellig = t + 1s, .ohneFaellig = true}).faellig(), std::nullopt);
  EXPECT_TRUE(due.copyWith({}).an());
}

class NimmAnfrage : public ::testing::Test {
 protected:
  const QString a = QStringLiteral("anna"), b = QStringLiteral("bert"), c = QStringLiteral("cora");
  // The extra 250 µs expose lost precision: requests are stored in whole milliseconds, while the
  // due time has to keep the microseconds of the arrival.
  const Zeit t0 = zeitAusMillis(1'700'000'000'000) + 250us;
  // Each call returns a new object, so the tests can all branch off this one state with three
  // trusted addresses and a threshold of 2.
  const Fernloeschung start{{.an = true, .schwelle = 2, .vertraute = {a, b, c}}};
};

TEST_F(NimmAnfrage, SecondTrustedRequestWithin24HoursMakesTheWipeDue) {
  // The stored time is the sending time, 5 s before the arrival.
  const Fernloeschung erst = start.nimmAnfrage(a, t0, t0 - 5s);
  EXPECT_EQ(erst.anfragen(), Zuordnung({{a, millisVon(t0 - 5s)}}));
  EXPECT_EQ(erst.faellig(), std::nullopt);

  const Zeit t1 = t0 + 23h;
  const Fernloeschung zweit = erst.nimmAnfrage(b, t1, t1 - 1s);
  EXPECT_EQ(zweit.anfragen(), Zuordnung({{a, millisVon(t0 - 5s)}, {b, millisVon(t1 - 1s)}}));
  // The ten minutes run from the arrival t1, not from the sending time one second earlier. The
  // first request is 23 h and 5 s old by then and still counts.
  EXPECT_EQ(zweit.faellig(), t1 + 10min);

  // Once due, nothing changes any more.
  EXPECT_EQ(kompakt(zweit.nimmAnfrage(c, t1 + 1s, t1)), kompakt(zweit));
}

TEST_F(NimmAnfrage, RequestsThatDoNotCount) {
  // One request is already stored, so a second that counted would reach the threshold of 2. Each
  // row must therefore be stopped by its own reason.
  const Fernloeschung erst = start.nimmAnfrage(a, t0, t0);
  const struct {
    const char* fall;
    Fernloeschung vorher;
    QString von;
    Zeit gesendet;
  } rows[] = {
      {"dated 25 hours ago", erst, b, t0 - 25h},
      {"dated 601 s ahead", erst, b, t0 + 601s},
      {"untrusted sender", erst, QStringLiteral("fremd"), t0},
      {"disabled", erst.copyWith({.an = false}), b, t0},
      {"already due", erst.copyWith({.faellig = t0 + 1h}), b, t0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fall);
    // Comparing the whole JSON shows that a refused request neither adds an entry nor alters the
    // due time.
    EXPECT_EQ(kompakt(row.vorher.nimmAnfrage(row.von, t0, row.gesendet)), kompakt(row.vorher));
  }
}

TEST_F(NimmAnfrage, EdgesOfTheWindowAndTheQuorum) {
  // A date up to 600 s ahead counts, at the time of arrival.
  const Fernloeschung voraus = start.nimmAnfrage(a, t0, t0 + 600s);
  // The future date is cut back to the arrival, so t0 is stored and not t0 + 600 s; otherwise the
  // entry would stay in the window ten minutes longer.
  EXPECT_EQ(voraus.anfragen().wert(a), millisVon(t0));

  // A request older than 24 h at the next arrival is dropped and does not count.
  const Zeit spaeter = t0 + 24h + 1ms;
  const Fernloeschung alt = start.nimmAnfrage(a, t0, t0).nimmAnfrage(b, spaeter, spaeter);
  // The first request is 24 h and 1 ms old here, so only the new one remains, one short of the
  // threshold.
  EXPECT_EQ(alt.anfragen(), Zuordnung({{b, millisVon(spaeter)}}));
  EXPECT_EQ(alt.faellig(), std::nullopt);

  // The same address twice replaces its entry and counts once.
  const Fernloeschung doppelt = start.nimmAnfrage(a, t0, t0).nimmAnfrage(a, t0 + 1s, t0 + 1s);
  EXPECT_EQ(doppelt.anfragen(), Zuordnung({{a, millisVon(t0 + 1s)}}));
  EXPECT_EQ(doppelt.faellig(), std::nullopt);

  // An address no longer trusted loses its stored request.
  const Fernloeschung ohneA = start.nimmAnfrage(a, t0, t0).copyWith({.vertraute = QStringList{b, c}});
  // With the entry of the removed address gone, the new request stands alone: one of two.
  EXPECT_EQ(ohneA.nimmAnfrage(b, t0, t0).faellig(), std::nullopt);

  // A threshold below 2 never makes a wipe due.
  const Fernloeschung eins = start.copyWith({.schwelle = 1});
  // Two requests from trusted addresses would exceed a threshold of 1, yet no due time is set.
  EXPECT_EQ(eins.nimmAnfrage(a, t0, t0).nimmAnfrage(b, t0, t0).faellig(), std::nullopt);

  // Three needed: the third makes it due.
  const Fernloeschung drei = start.copyWith({.schwelle = 3});
  const Fernloeschung zwei = drei.nimmAnfrage(a, t0, t0).nimmAnfrage(b, t0, t0);
  EXPECT_EQ(zwei.faellig(), std::nullopt);
  // The third request was sent at t0 but arrived at t0 + 1 s, so the 600 s end at t0 + 601 s.
  EXPECT_EQ(zwei.nimmAnfrage(c, t0 + 1s, t0).faellig(), t0 + 1s + 600s);
}

TEST(Verteiler, JsonFormAndTypeErrors) {
  const Verteiler v(QStringLiteral("v1"), QStringLiteral("Familie"), {QStringLiteral("x"), QStringLiteral("y")});
  EXPECT_EQ(json::compact(v.alsJson()), QByteArray(R"({"id":"v1","n":"Familie","m":["x","y"]})"));
  // Reading back what was written must give the same id, name and members in the same order.
  const Verteiler wieder = Verteiler::ausJson(v.alsJson());
  EXPECT_EQ(wieder.id(), v.id());
  EXPECT_EQ(wieder.name(), v.name());
  EXPECT_EQ(wieder.mitglieder(), v.mitglieder());

  // These members are required: a missing id fails with "fehlt", and a null name is a type error,
  // whereas Fernloeschung reads null as absent.
  erwarteTypFehler(
      {
          {R"({"n":"a","m":[]})", "TypeError: id: fehlt"},
          {R"({"id":1,"n":"a","m":[]})", "TypeError: id: erwartet string, war integer"},
          {R"({"id":"1","n":null,"m":[]})", "TypeError: n: erwartet string, war null"},
          {R"({"id":"1","n":"a","m":{}})", "TypeError: m: erwartet array, war object"},
          {R"({"id":"1","n":"a","m":[1]})", "TypeError: m: erwartet string, war integer"},
      },
      Verteiler::ausJson);
}

}  // namespace
}  // namespace kelto
