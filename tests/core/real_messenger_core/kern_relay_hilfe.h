#pragma once

// Installations that talk to each other through kelto-relay as its own process: each has its
// own vault, database file and relay login, and runs the core's real sending and receiving.

#include "core/real_messenger_core/kern_test_hilfe.h"
#include "core/real_messenger_core/listen_schritte.h"
#include "core/real_messenger_core/versand.h"
#include "support/relay_prozess.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

namespace kelto::test {

// A relay process and any number of installations `P` (each with `inst` and `schritte`) online
// on it.
template <typename P>
class RelayMitLeuten : public ::testing::Test {
 protected:
  void SetUp() override {
    RealMessengerCore::_erlaubeMehrereKerne(true);
    ASSERT_TRUE(r.starte(0, {QStringLiteral("--ohne-bremse")})) << r.log.toStdString();
    Netzweg::zusatzCa = r.ca();
  }
  void TearDown() override {
    // Newest first: each installation put its clock in force over the previous one. Timers
    // already due (receipts without delay) fire on the way; timers set for later (a resend
    // pass or a reconnection after a fault) go with the installation.
    for (auto it = leute.rbegin(); it != leute.rend(); ++it) {
      EXPECT_TRUE(waitUntil([&] {
        it->inst->uhr.advance(std::chrono::microseconds(0));
        const std::optional<std::int64_t> faellig = it->inst->uhr.nextDueMicros();
        return !faellig || *faellig > it->inst->uhr.nowMicros();
      }));
      it->inst.reset();
    }
    leute.clear();
    Netzweg::zusatzCa.reset();
    RealMessengerCore::_erlaubeMehrereKerne(false);
  }

  // A new installation with a new identity and steps of type S, online, receipts without delay;
  // `vorher` sees the steps first.
  template <typename S>
  P& neuMit(const std::function<void(S&)>& vorher = {}) {
    P& p = installiere<S>(vorher);
    runTask(p.inst->kern->createIdentity());
    runTask(p.inst->kern->connect());
    EXPECT_EQ(p.inst->kern->verbindung(), ConnectionState::online);
    return p;
  }
  // A fresh installation with steps of type S and no identity yet, receipts without delay.
  template <typename S>
  P& installiere(const std::function<void(S&)>& vorher = {}) {
    P p;
    p.inst = std::make_unique<Installation>(r.relay, r.lager);
    auto schritte = std::make_shared<S>(*p.inst->kern);
    p.schritte = schritte;
    p.inst->kern->_setzeSchritte(schritte);
    if (vorher) vorher(*schritte);
    p.inst->kern->setzeQuittungsVerzug([] { return std::chrono::milliseconds(0); });
    leute.push_back(std::move(p));
    return leute.back();
  }
  // Two installations that are each other's active contacts.
  static void kennen(P& a, P& b) {
    a.repo().speichereKontakt(Contact(b.adresse(), zeitAusMillis(1), ContactState::active));
    b.repo().speichereKontakt(Contact(a.adresse(), zeitAusMillis(1), ContactState::active));
  }
  // The clock in force: the newest installation's.
  async::ManualClock& uhr() { return leute.back().inst->uhr; }
  // Waits for `bedingung`, letting timers that are due (receipts) fire on the way.
  bool warte(const std::function<bool()>& bedingung) {
    return waitUntil([&] {
      uhr().advance(std::chrono::microseconds(0));
      return bedingung();
    });
  }

  RelayProzess r;
  std::deque<P> leute;  // references stay valid as installations are added
};

// One installation with steps of type S.
template <typename S>
struct PersonMit {
  std::unique_ptr<Installation> inst;
  std::shared_ptr<S> schritte;
  RealMessengerCore& kern() const { return *inst->kern; }
  ChatRepository& repo() const { return *inst->kern->_chatRepo(); }
  QString adresse() const { return inst->kern->_eigeneAdresse(); }
};
// With the core's own steps and the own list published before the first login.
using Person = PersonMit<ListenSchritte>;

class KernRelayTest : public RelayMitLeuten<Person> {
 protected:
  Person& neu() { return neuMit<ListenSchritte>(); }
};

// With the core's own steps as the program runs them: the first login creates the own list.
using EchtePerson = PersonMit<KernVersandSchritte>;

}  // namespace kelto::test
