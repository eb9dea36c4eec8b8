#pragma once

#include "core/real_messenger_core/real_messenger_core.h"
#include "core/real_messenger_core/versand.h"

#include <memory>
#include <vector>

namespace kelto::test {

// The core's sending and receiving steps, with the own device list published before the first
// login: a relay with device lists takes a login only from a device on its own list.
class ListenSchritte : public KernVersandSchritte {
 public:
  using KernVersandSchritte::KernVersandSchritte;

  QCoro::Task<bool> _pruefeEigeneListe(std::shared_ptr<RelayClient> client) override {
    RealMessengerCore& k = kern();
    signalproto::PrivateKey schluessel = co_await k._gibGeraeteschluessel();
    if (!_veroeffentlicht) {
      const int id = k.geraetId().value_or(1);
      const std::vector<GeraeteEintrag> eintraege{{id, geraeteliste::rohOeffentlich(schluessel), {}}};
      const Geraeteliste liste =
          Geraeteliste::unterschreibe(1, eintraege, schluessel, k._signalStore()->identity(), id);
      co_await client->setzeGeraeteliste(liste);
      // A member of its list, as after publishing it for real: it proves its new sessions, which
      // a peer that knows the list demands of its first messages.
      k._wirdMitglied(liste);
      _veroeffentlicht = true;
    }
    // From here on as the core's own login: it takes the list it finds as its own and becomes its
    // member, so that it stamps its payloads and proves its sessions as a real installation does.
    co_return co_await KernVersandSchritte::_pruefeEigeneListe(std::move(client));
  }

 protected:
  bool _veroeffentlicht = false;
};

}  // namespace kelto::test
