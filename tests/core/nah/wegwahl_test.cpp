/*
 * Checks how Wegwahl chooses between the relay and the nearby radio for one envelope, and what it
 * reports back. Each test sets up two Auslass outlets, runs schicke and compares the Wegbescheid:
 * the way taken, the reason, and two flags saying whether the envelope may already be at the relay
 * or out nearby. The caller must feed these flags into the next attempt, since they prevent double
 * delivery. They do not work alike: an envelope that was at the relay is kept off the radio, while
 * one that was out nearby may still go to the relay.
 */
#include "core/nah/wegwahl.h"

#include "base/errors.h"
#include "core/nah/funk_fehler.h"
#include "support/run_task.h"
#include "support/test_random.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace kelto {
namespace {

using test::runTask;

// The relay client's failure as the route choice sees it: only "nicht verbunden" is
// certain to have sent nothing.
class RelayFehler : public KeltoException, public Ausgangsfehler {
 public:
  explicit RelayFehler(QString grund) : KeltoException(QStringLiteral("RelayException"), std::move(grund)) {}
  // The message text decides, so a changed wording in a test also changes what the failure means.
  bool nichtsHinaus() const override { return message() == QLatin1String("nicht verbunden"); }
};

// An outlet whose readiness and outcome the test sets; it counts its attempts.
class Auslass : public Ausgang {
 public:
  bool bereit = false;
  std::function<void()> wirf;  // empty: the send succeeds
  int versuche = 0;
  bool letzteNaehe = false;

  bool bereitFuer(const QString&) override { return bereit; }
  QCoro::Task<> schicke(const QString&, const QByteArray&, bool inDerNaehe) override {
    // Counted before wirf can throw, so a failed send is an attempt too. The exception leaves
    // through the task and surfaces where it is awaited.
    ++versuche;
    letzteNaehe = inDerNaehe;
    if (wirf) wirf();
    co_return;
  }
};

const QString kAdresse = QStringLiteral("a").repeated(56);
const QByteArray kUmschlag("umschlag");

// These texts are UTF-8 bytes with a dash outside ASCII, so they go through QString::fromUtf8
// before they are compared.
const char* kZweimal =
    "nur in der Naehe, aber dieser Umschlag war schon beim Relay — ueber die Naehe waere er moeglicherweise zweimal "
    "draussen";
const char* kNichtInReichweite = "nur in der Naehe, und der Empfaenger ist nicht in Reichweite";
const char* kNichtMehrNaehe =
    "kein Relay — und ueber die Naehe darf dieser Umschlag nicht mehr, er war dort schon einmal";
// Begins with a space because it is appended to the text of the relay's error.
const char* kKeinWechsel = " — kein Wechsel auf die Naehe, weil die Nachricht schon unterwegs sein koennte";

TEST(Wegwahl, ScenariosAsTheCoreMeetsThem) {
  struct Fall {
    const char* name;
    // The rows fill these fields by position, and neighbouring bools can be swapped without a
    // compiler error.
    bool nurNahbereich;
    bool schonBeimRelay;
    bool schonInDerNaehe;
    bool relayBereit;
    std::function<void()> relayWirft;
    bool naheBereit;
    std::function<void()> naheWirft;
    // In the rows: way, reason, may be at the relay, was out nearby.
    Wegbescheid erwartet;
    // An expected 0 proves that an outlet was not even tried, which the outcome alone would not
    // show.
    int relayVersuche;
    int naheVersuche;
  };
  const auto kein = std::function<void()>{};
  const auto zeitUm = [] { throw RelayFehler(QStringLiteral("keine Bestaetigung vom Server")); };
  // This failure means nothing went out: the row without a beacon expects the nearby flag to stay
  // false.
  const auto keinFeuer = [] { throw FunkFehler(QStringLiteral("KEIN_FEUER"), QStringLiteral("kein Leuchtfeuer")); };
  // No Ausgangsfehler, so nothing vouches that the envelope stayed here; its row expects the
  // nearby flag to be set.
  const auto kanalFehler = [] { throw std::runtime_error("Kanal weg"); };
  // Although nothing was sent, the row with this failure still expects the relay flag set and no
  // switch to the radio.
  const auto nichtVerbunden = [] { throw RelayFehler(QStringLiteral("nicht verbunden")); };
  const auto u8 = [](const char* s) { return QString::fromUtf8(s); };
  // clang-format off
  const Fall faelle[] = {
      {"nearby only, in range", true, false, false, true, kein, true, kein,
       {Weg::naehe, u8("gegangen"), false, true}, 0, 1},
      {"nearby only, already at the relay", true, true, false, true, kein, true, kein,
       {Weg::liegt, u8(kZweimal), true, false}, 0, 0},
      {"nearby only, not in range", true, false, false, true, kein, false, kein,
       {Weg::liegt, u8(kNichtInReichweite), false, false}, 0, 0},
      {"relay does not acknowledge, peer in range", false, false, false, true, zeitUm, true, kein,
       {Weg::liegt, u8("der Relay hat abgelehnt: RelayException: keine Bestaetigung vom Server") + u8(kKeinWechsel),
        true, false}, 1, 0},
      {"no relay, was at the relay before", false, true, false, false, kein, true, kein,
       {Weg::liegt, u8(kNichtMehrNaehe), true, false}, 0, 0},
      {"no relay, no beacon for the peer", false, false, false, false, kein, true, keinFeuer,
       {Weg::liegt, u8("kein Relay, und die Naehe ging schief: FunkFehler(KEIN_FEUER): kein Leuchtfeuer"),
        false, false}, 0, 1},
      {"no relay, radio channel fails", false, false, false, false, kein, true, kanalFehler,
       {Weg::liegt, u8("kein Relay, und die Naehe ging schief: Kanal weg"), false, true}, 0, 1},
      {"no relay, never-ready nearby outlet", false, false, false, false, kein, false, kein,
       {Weg::liegt, u8("kein Weg offen"), false, false}, 0, 0},
      {"was in range before, relay connected", false, false, true, true, kein, true, kein,
       {Weg::relay, u8("gegangen"), true, true}, 1, 0},
      {"relay not connected for certain", false, false, false, true, nichtVerbunden, true, kein,
       {Weg::liegt, u8("der Relay hat abgelehnt: RelayException: nicht verbunden") + u8(kKeinWechsel),
        true, false}, 1, 0},
      {"nearby only, transfer fails, flag kept", true, false, true, false, kein, true, keinFeuer,
       {Weg::liegt, u8("nur in der Naehe, und die Uebertragung ging schief: FunkFehler(KEIN_FEUER): kein Leuchtfeuer"),
        false, true}, 0, 1},
  };
  // clang-format on
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    Auslass relay;
    relay.bereit = f.relayBereit;
    relay.wirf = f.relayWirft;
    Auslass nahe;
    nahe.bereit = f.naheBereit;
    nahe.wirf = f.naheWirft;
    // Works on these two outlets themselves, not on copies; otherwise the counters read below
    // would stay 0.
    const Wegwahl wahl(relay, nahe, f.nurNahbereich);
    const Wegbescheid b = runTask(wahl.schicke(kAdresse, kUmschlag, f.schonBeimRelay, f.schonInDerNaehe));
    // The text shows only way and reason, which makes a mismatch easy to read; the flags are
    // covered by the comparison after it.
    EXPECT_EQ(toString(b), toString(f.erwartet));
    EXPECT_EQ(b, f.erwartet);
    EXPECT_EQ(relay.versuche, f.relayVersuche);
    EXPECT_EQ(nahe.versuche, f.naheVersuche);
    // The radio must be told it sends nearby, the relay that it does not. An outlet that was never
    // called still has letzteNaehe false, hence the check for 0 attempts.
    EXPECT_TRUE(nahe.versuche == 0 || nahe.letzteNaehe);
    EXPECT_TRUE(relay.versuche == 0 || !relay.letzteNaehe);
  }
}

TEST(Wegwahl, TextForms) {
  EXPECT_EQ(toString(Weg::naehe), QStringLiteral("Weg.naehe"));
  EXPECT_EQ(toString(Wegbescheid{Weg::relay, QStringLiteral("gegangen"), true, false}),
            QStringLiteral("relay: gegangen"));
  // A thrown value that is no exception is named by its type.
  Auslass relay;
  relay.bereit = true;
  relay.wirf = [] { throw 42; };
  Auslass nahe;
  // The temporary Wegwahl lives until the end of this statement, by which time runTask has
  // finished the task. Splitting the line would leave the task working on a destroyed object.
  const Wegbescheid b = runTask(Wegwahl(relay, nahe, false).schicke(kAdresse, kUmschlag, false, false));
  EXPECT_EQ(b.grund, QStringLiteral("der Relay hat abgelehnt: int") + QString::fromUtf8(kKeinWechsel));
}

TEST(Wegwahl, EnvelopeThatMayBeAtTheRelayNeverGoesByRadio) {
  // Chains of attempts with random outlet states, each outcome's flags fed into the next
  // attempt as the core does: once a relay attempt may have handed the envelope over, no
  // later attempt uses the radio, and the outcome says so.
  enum Ausgang3 { gelingt, nichtsHinaus, vielleicht };
  // Turns a drawn outcome into what the outlet throws; an empty function stands for success. The
  // inner lambdas copy the outcome, as they outlive this call.
  const auto wirf = [](Ausgang3 a, bool relay) -> std::function<void()> {
    if (a == gelingt) return {};
    if (relay) {
      return [a] { throw RelayFehler(a == nichtsHinaus ? QStringLiteral("nicht verbunden") : QStringLiteral("weg")); };
    }
    return
        [a] { throw FunkFehler(a == nichtsHinaus ? QStringLiteral("NICHT_DA") : QStringLiteral("FUNK"), QString()); };
  };
  auto& zufall = test::rng();
  for (int kette = 0; kette < 300; ++kette) {
    bool beimRelay = false;
    bool inDerNaehe = false;
    // Kept from the drawn outcomes, not from the returned flags, so a flag that Wegwahl forgets to
    // set is noticed.
    bool vielleichtBeimRelay = false;  // what really happened
    for (int versuch = 0; versuch < 6; ++versuch) {
      Auslass relay;
      relay.bereit = zufall() % 2 == 0;
      // Drawn even when the relay is not ready; it counts only if the relay was really tried,
      // which is checked below.
      const auto relayAusgang = static_cast<Ausgang3>(zufall() % 3);
      relay.wirf = wirf(relayAusgang, true);
      Auslass nahe;
      nahe.bereit = zufall() % 2 == 0;
      nahe.wirf = wirf(static_cast<Ausgang3>(zufall() % 3), false);
      const bool nurNahbereich = zufall() % 3 == 0;
      const Wegbescheid b =
          runTask(Wegwahl(relay, nahe, nurNahbereich).schicke(kAdresse, kUmschlag, beimRelay, inDerNaehe));
      // Looks at earlier attempts only, as this one is entered afterwards. If attempt 0 fails at
      // the relay with "weg", attempt 1 must leave the radio alone even when only the radio is
      // ready.
      ASSERT_TRUE(!vielleichtBeimRelay || nahe.versuche == 0) << "chain " << kette << ", attempt " << versuch;
      // Success counts as well as an unclear failure: in both cases the relay may hold the
      // envelope.
      if (relay.versuche > 0 && relayAusgang != nichtsHinaus) vielleichtBeimRelay = true;
      ASSERT_TRUE(!vielleichtBeimRelay || b.beimRelay);
      ASSERT_TRUE(!inDerNaehe || b.schonInDerNaehe);  // the radio flag is never lost
      beimRelay = b.beimRelay;
      inDerNaehe = b.schonInDerNaehe;
      // The envelope has gone out, so there is nothing left to retry; only a waiting one goes
      // through up to six attempts.
      if (b.weg != Weg::liegt) break;
    }
  }
}

}  // namespace
}  // namespace kelto
