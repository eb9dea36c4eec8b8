// The soak: three installations exchange many texts through kelto-relay while its control port
// drops acknowledgements, doubles deliveries and reorders them across senders, and the relay is
// killed with SIGKILL mid-stream and started again on the same data. Every text must be stored
// exactly once on its receiver, in its sender's order, none lost; every own text must end up
// confirmed and the outboxes empty.
//
// The number of texts comes from KELTO_AUSDAUER_TEXTE (300 by default; the release build runs
// 1,000). Time on the cores' clock moves on only when nothing else happens: then the
// acknowledgement limit runs out, a dropped line is dialled again, and a resend pass starts.
#include "core/real_messenger_core/kern_relay_hilfe.h"
#include "core/store/encrypted_database.h"
#include "core/store/sqlite_verbindung.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QtTest/QTest>

#include <array>
#include <vector>

namespace kelto::test {
namespace {

using json::Json;

int ausdauerTexte() {
  bool ok = false;
  const int zahl = qEnvironmentVariableIntValue("KELTO_AUSDAUER_TEXTE", &ok);
  return ok && zahl > 0 ? zahl : 300;
}

// The bodies `sender` stored in `empfaenger`'s chat with it, in the order they were stored.
QStringList empfangeneTexte(const Person& empfaenger, const Person& sender) {
  SqliteAnweisung a(empfaenger.kern()._db()->zumLesen(),
                    "SELECT body FROM messages WHERE chat_id=? AND sender_id=? ORDER BY seq");
  a.binde(1, sender.adresse()).binde(2, sender.adresse());
  QStringList texte;
  while (a.schritt()) texte << a.text(0);
  return texte;
}

// Rows that tell how far the exchange got: texts stored anywhere and own texts confirmed.
std::int64_t zeilen(const Person& p, const char* sql) {
  SqliteAnweisung a(p.kern()._db()->zumLesen(), sql);
  return a.schritt() ? a.ganzzahl(0) : 0;
}

std::int64_t fortschrittVon(const Person& p) {
  return zeilen(p, "SELECT count(*) FROM messages WHERE is_mine=0") +
         zeilen(p, "SELECT count(*) FROM messages WHERE is_mine=1 AND status IN (2, 3)") -
         zeilen(p, "SELECT count(*) FROM ausgang");
}

class KernAusdauerTest : public KernRelayTest {};

TEST_F(KernAusdauerTest, ThousandsOfTextsUnderRelayFaultsArriveExactlyOnceInOrderAndNoneIsLost) {
  Person& a = neu();
  Person& b = neu();
  Person& c = neu();
  kennen(a, b);
  kennen(c, b);
  // Who writes to whom: b hears from two senders, so deliveries to it can be reordered.
  struct Strom {
    Person* von;
    Person* an;
    QString name;
  };
  const std::array<Strom, 3> stroeme{Strom{&a, &b, QStringLiteral("a")}, Strom{&c, &b, QStringLiteral("c")},
                                     Strom{&b, &a, QStringLiteral("b")}};
  const int jeStrom = (ausdauerTexte() + 2) / 3;
  std::array<QStringList, 3> erwartet;
  for (std::size_t s = 0; s < stroeme.size(); ++s) {
    for (int i = 0; i < jeStrom; ++i) erwartet[s] << stroeme[s].name + QLatin1Char(' ') + QString::number(i);
  }

  // Sessions first, a and b starting theirs to each other at the same time: the faults are for
  // the texts, not for the first bundle of a session.
  for (const Strom& s : stroeme) {
    runTask(s.von->kern().sendMessage(s.an->adresse(), QStringLiteral("hallo"), std::nullopt, false, std::nullopt));
  }
  for (const Strom& s : stroeme) ASSERT_TRUE(warte([&] { return empfangeneTexte(*s.an, *s.von).size() == 1; }));
  for (std::size_t s = 0; s < stroeme.size(); ++s) erwartet[s].prepend(QStringLiteral("hallo"));

  // Seeded random faults: acknowledgements dropped (the sender times out and sends again),
  // deliveries doubled, and deliveries to b reordered across its two senders.
  const auto stoere = [&](std::int64_t saat) {
    int status = 0;
    r.steuere("POST", QStringLiteral("/stoerungen/zufall"),
              Json{{"saat", saat},
                   {"raten",
                    {{"ws.ack.weglassen", 0.01}, {"ws.zustellung.doppelt", 0.02}, {"ws.zustellung.umordnen", 0.02}}}},
              &status);
    return status;
  };
  ASSERT_EQ(stoere(31), 200);

  for (int i = 0; i < jeStrom; ++i) {
    for (std::size_t s = 0; s < stroeme.size(); ++s) {
      runTask(stroeme[s].von->kern().sendMessage(stroeme[s].an->adresse(), erwartet[s][i + 1], std::nullopt, false,
                                                 std::nullopt));
    }
  }

  const auto fortschritt = [&] { return fortschrittVon(a) + fortschrittVon(b) + fortschrittVon(c); };
  // Every text stored on its receiver, every own text confirmed, every outbox empty.
  const std::int64_t ziel = 2 * 3 * (static_cast<std::int64_t>(jeStrom) + 1);
  // Mid-stream, a third of the way: the relay dies without a chance to finish anything and
  // comes back on its data.
  const std::int64_t toetenBei = ziel / 3;
  bool getoetet = false;
  int stillstaende = 0;
  std::int64_t stand = fortschritt();
  while (stand < ziel) {
    ASSERT_LT(stillstaende, 500) << "kein Ende in Sicht bei " << stand << " von " << ziel;
    if (!getoetet && stand >= toetenBei) {
      ASSERT_TRUE(r.neustart(true)) << r.log.toStdString();
      ASSERT_EQ(stoere(32), 200);
      getoetet = true;
    }
    for (Person* p : {&a, &b, &c}) {
      if (p->kern().verbindung() != ConnectionState::online && p->kern().verbindung() != ConnectionState::connecting) {
        runTask(p->kern().connect());
      }
    }
    // Whatever can go on without the clock goes on. Once nothing happened for a second, the
    // clock moves past the acknowledgement limit and each core starts a resend pass; the
    // second decides only how soon that comes, not what arrives.
    // The counts scan whole tables: taken after every turn of the event loop, they would cost
    // more the more texts are stored, so they are taken at most every 50 ms.
    QDeadlineTimer ruhe(1000);
    QDeadlineTimer zaehlen(0);
    bool ruht = false;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          uhr().advance(std::chrono::microseconds(0));
          if (!zaehlen.hasExpired()) return false;
          zaehlen.setRemainingTime(50);
          const std::int64_t jetzt = fortschritt();
          if (jetzt != stand) {
            stand = jetzt;
            ruhe.setRemainingTime(1000);
          }
          ruht = ruhe.hasExpired();
          return stand >= ziel || (!getoetet && stand >= toetenBei) || ruht;
        },
        static_cast<int>(kHangGuard.count())));
    if (!ruht) continue;
    ++stillstaende;
    uhr().advance(RelayClient::kAntwortFrist + std::chrono::seconds(1));
    for (Person* p : {&a, &b, &c}) p->kern()._stosseNachversandAn();
  }
  ASSERT_TRUE(getoetet);

  for (std::size_t s = 0; s < stroeme.size(); ++s) {
    EXPECT_EQ(empfangeneTexte(*stroeme[s].an, *stroeme[s].von), erwartet[s]) << stroeme[s].name.toStdString();
  }
  for (Person* p : {&a, &b, &c}) {
    EXPECT_TRUE(p->repo().unversandt(true).empty());
    EXPECT_TRUE(p->repo().ausgang().empty());
  }
  // The faults did fire.
  EXPECT_GT(r.steuere("GET", QStringLiteral("/zustand")).value("stoerungen", std::int64_t{0}), 0);
}

}  // namespace
}  // namespace kelto::test
