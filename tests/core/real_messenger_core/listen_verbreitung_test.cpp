// A new own device list goes through the outbox to every contact and group member once, with a
// real database file; measured for 1,000 contacts while offline (the outbox part of the cost).
#include "core/models/gruppe.h"
#include "core/real_messenger_core/kern_test_hilfe.h"
#include "core/real_messenger_core/versand.h"
#include "support/run_task.h"
#include "tools/relay/relay_hilfe.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <iostream>

namespace kelto {
namespace {

using test::runTask;

TEST(KernListenVerbreitung, EveryContactAndActiveGroupMemberGetsOneOutboxRowWithTheList) {
  // The switch is static and so outlives the test. The inner block makes the installation's
  // destructor dispose of the core before the last line switches it back.
  RealMessengerCore::_erlaubeMehrereKerne(true);
  {
    test::Installation inst;
    // The installation starts with recording steps that merely log, so the core's real sending
    // steps replace them before the identity exists.
    inst.kern->_setzeSchritte(std::make_shared<KernVersandSchritte>(*inst.kern));
    runTask(inst.kern->createIdentity());
    RealMessengerCore& k = *inst.kern;
    ChatRepository& repo = *k._chatRepo();
    constexpr int kKontakte = 1000;
    QStringList erwartet;
    for (int i = 0; i < kKontakte; ++i) {
      // A fresh identity per turn gives a new address; the times run from 1000 to 1999 ms.
      const QString adresse = relay::test::Identitaet{}.adresse;
      repo.speichereKontakt(Contact(adresse, zeitAusMillis(1000 + i), ContactState::active));
      erwartet << adresse;
    }
    // Not told: an unanswered incoming request, and members of a group this identity left.
    repo.speichereKontakt(
        Contact(relay::test::Identitaet{}.adresse, zeitAusMillis(5000), ContactState::incomingPending));
    const QString nurInGruppe = relay::test::Identitaet{}.adresse;
    const QString nurInAlterGruppe = relay::test::Identitaet{}.adresse;
    // Of these three members just nurInGruppe may add a recipient: erwartet[0] is already a
    // contact and must not count twice, and the own address is not told.
    repo.speichereGruppe(Gruppe(QStringLiteral("g-aaaaaaaaaaaaaaaaaaaaaa"), QStringLiteral("Eins"), erwartet[0],
                                QStringList{erwartet[0], k._eigeneAdresse(), nurInGruppe}, 1));
    Gruppe::Optionen weg;
    // With the group inactive, nurInAlterGruppe must get nothing, while erwartet[1] still gets the
    // list as a contact.
    weg.aktiv = false;
    repo.speichereGruppe(Gruppe(QStringLiteral("g-bbbbbbbbbbbbbbbbbbbbbb"), QStringLiteral("Zwei"), erwartet[1],
                                QStringList{erwartet[1], nurInAlterGruppe}, 1, weg));
    const QStringList empfaenger = k._listenEmpfaenger();
    QStringList mitGruppe;
    // The expectation is built from the repository's own contact order with the group-only member
    // last, because comparing two QStringLists also compares their order.
    for (const Contact& c : repo.alleKontakte()) {
      if (c.state() != ContactState::incomingPending) mitGruppe << c.address();
    }
    mitGruppe << nurInGruppe;
    EXPECT_EQ(empfaenger, mitGruppe);

    const signalproto::PrivateKey schluessel = runTask(k._gibGeraeteschluessel());
    const Geraeteliste liste = Geraeteliste::unterschreibe(1, {{1, geraeteliste::rohOeffentlich(schluessel), {}}},
                                                           schluessel, k._signalStore()->identity(), 1);
    QElapsedTimer zeit;
    zeit.start();
    // Nothing has connected this core, so the time covers the work of filling the outbox and no
    // delivery, and the rows are still there to be counted.
    runTask(k._verbreiteListe(liste, std::nullopt));
    const qint64 ms = zeit.elapsed();
    const std::vector<AusgangEintrag> zeilen = repo.ausgang();
    // 1,000 contacts plus the one group-only member make 1,001 rows; the pending request and the
    // old group's member would each raise the count.
    ASSERT_EQ(zeilen.size(), static_cast<std::size_t>(kKontakte + 1));
    QStringList an;
    for (const AusgangEintrag& z : zeilen) {
      an << z.chatId;
      const Payload p = Payload::fromBytes(z.nutzlast);
      EXPECT_EQ(p.art(), PayloadKind::geraeteliste);
      ASSERT_TRUE(p.geraetelisteRoh());
      // Each row is decoded and its list checked against the own address, so a row with a damaged
      // or different list fails even when the count is right.
      EXPECT_EQ(Geraeteliste::pruefe(*p.geraetelisteRoh(), k._eigeneAdresse()), liste);
    }
    // Equal sequences rule out a duplicate that hides a missing address, which the count alone
    // would let through.
    EXPECT_EQ(an, mitGruppe);
    std::cout << "list fan-out to " << zeilen.size() << " addresses, offline: " << ms << " ms\n";
  }
  RealMessengerCore::_erlaubeMehrereKerne(false);
}

}  // namespace
}  // namespace kelto
