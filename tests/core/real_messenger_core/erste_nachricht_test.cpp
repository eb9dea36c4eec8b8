// The first message between installations whose cores make their own device lists on the first
// login, through kelto-relay as its own process: a text the sender reports sent reaches the
// peer, whoever writes first, and after the peer's identity started its list over.
#include "core/real_messenger_core/kern_relay_hilfe.h"

#include <QTest>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::EchtePerson;
using test::ListenSchritte;
using test::runTask;

class ErsteNachrichtTest : public test::RelayMitLeuten<EchtePerson> {
 protected:
  EchtePerson& echt() {
    EchtePerson& p = neuMit<KernVersandSchritte>();
    EXPECT_EQ(p.kern().geraeteStand(), ListenStand::mitglied);
    return p;
  }
  // Over loopback an event comes within moments; one that never comes fails after half a minute
  // instead of holding the binary for the long guard.
  bool kurz(const std::function<bool()>& bedingung) {
    return QTest::qWaitFor(
        [&] {
          uhr().advance(std::chrono::microseconds(0));
          return bedingung();
        },
        30'000);
  }
  // `von` writes `text` to `an`; true once `an` stored it. The sender must first report it sent.
  bool kommtAn(EchtePerson& von, EchtePerson& an, const QString& text) {
    const Message m = runTask(von.kern().sendMessage(an.adresse(), text, std::nullopt, false, std::nullopt));
    EXPECT_TRUE(kurz([&] {
      const std::optional<Message> s = von.repo().nachricht(an.adresse(), von.adresse(), m.id());
      return s && s->status() != MessageStatus::sending && s->status() != MessageStatus::failed;
    })) << "nicht als gesendet gemeldet";
    return kurz([&] { return an.repo().nachricht(von.adresse(), von.adresse(), m.id()).has_value(); });
  }
};

TEST_F(ErsteNachrichtTest, TheFirstTextFromANewPeerArrivesWhateverStepsTheSenderRuns) {
  struct Fall {
    const char* name;
    bool senderEcht;
    bool empfaengerKenntIhn;
  };
  for (const Fall& fall :
       {Fall{"beide echt, bekannt", true, true}, Fall{"beide echt, fremd", true, false},
        Fall{"Sender mit Liste vorab, bekannt", false, true}, Fall{"Sender mit Liste vorab, fremd", false, false}}) {
    SCOPED_TRACE(fall.name);
    EchtePerson& a = echt();
    EchtePerson& b = fall.senderEcht ? echt() : neuMit<ListenSchritte>();
    b.repo().speichereKontakt(Contact(a.adresse(), zeitAusMillis(1), ContactState::active));
    if (fall.empfaengerKenntIhn)
      a.repo().speichereKontakt(Contact(b.adresse(), zeitAusMillis(1), ContactState::active));
    EXPECT_TRUE(kommtAn(b, a, QStringLiteral("zuerst")));
    // And back, over the session the first message made.
    EXPECT_TRUE(kommtAn(a, b, QStringLiteral("zurueck")));
  }
}

TEST_F(ErsteNachrichtTest, ATextSentBeforeTheContactFetchedTheRestartedListReachesTheNewDevice) {
  EchtePerson& a1 = echt();
  EchtePerson& c = echt();
  kennen(a1, c);
  ASSERT_TRUE(kommtAn(c, a1, QStringLiteral("vorher")));
  // A fresh installation restored from the words, not on the list, starts the list over.
  const QStringList worte = runTask(a1.kern().getRecoveryPhrase());
  EchtePerson& a2 = installiere<KernVersandSchritte>();
  runTask(a2.kern().restoreIdentity(worte));
  runTask(a2.kern().connect());
  ASSERT_EQ(a2.kern().geraeteStand(), ListenStand::beitrittNoetig);
  a2.repo().speichereKontakt(Contact(c.adresse(), zeitAusMillis(1), ContactState::active));
  runTask(a2.kern().setzeZurueck());
  ASSERT_EQ(a2.kern().geraeteStand(), ListenStand::mitglied);
  ASSERT_TRUE(warte([&] { return a2.kern().verbindung() == ConnectionState::online; }));
  EXPECT_TRUE(kommtAn(c, a2, QStringLiteral("danach")));
}

}  // namespace
}  // namespace kelto
