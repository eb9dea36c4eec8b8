#pragma once

// Two installations on one kelto-relay process (TLS from the test CA, no rate limits), each
// other's active contacts and online, for benchmarks that measure the cores end to end.

#include "bench_app.h"
#include "core/net/netzweg.h"
#include "core/real_messenger_core/listen_schritte.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "real_messenger_core/entropie_im_speicher.h"
#include "support/relay_prozess.h"
#include "support/run_task.h"

#include <QDir>
#include <QTemporaryDir>

#include <memory>

namespace kelto::bench {

// One installation: its entropy in memory, its own database folder, online on the relay.
struct Seite {
  std::shared_ptr<EntropieImSpeicher> tresor = std::make_shared<EntropieImSpeicher>();
  std::unique_ptr<RealMessengerCore> kern;
  QString adresse;
};

// Creates the installation's core on `pfad` with a new identity and brings it online.
inline bool starteSeite(Seite& s, const test::RelayProzess& relay, const QString& pfad) {
  QDir().mkpath(QFileInfo(pfad).absolutePath());
  s.kern = std::make_unique<RealMessengerCore>(pfad, relay.lager, relay.relay, QUrl(), s.tresor);
  s.kern->_setzeSchritte(std::make_shared<test::ListenSchritte>(*s.kern));
  test::runTask(s.kern->createIdentity());
  test::runTask(s.kern->connect());
  if (s.kern->verbindung() != ConnectionState::online) return false;
  s.adresse = s.kern->_eigeneAdresse();
  return true;
}

struct ZweiKerne {
  test::RelayProzess relay;
  QTemporaryDir ordner;
  Seite a;
  Seite b;

  // False when the relay or a core does not come up; the relay's log tells why.
  bool starte(const QStringList& relayArgumente = {QStringLiteral("--ohne-bremse")}) {
    if (!relay.starte(0, relayArgumente)) return false;
    Netzweg::zusatzCa = relay.ca();
    RealMessengerCore::_erlaubeMehrereKerne(true);
    for (Seite* s : {&a, &b}) {
      const QString pfad = ordner.filePath(s == &a ? QStringLiteral("a/kelto.db") : QStringLiteral("b/kelto.db"));
      if (!starteSeite(*s, relay, pfad)) return false;
    }
    a.kern->_chatRepo()->speichereKontakt(Contact(b.adresse, zeitAusMillis(1), ContactState::active));
    b.kern->_chatRepo()->speichereKontakt(Contact(a.adresse, zeitAusMillis(1), ContactState::active));
    return true;
  }
  void ende() {
    for (Seite* s : {&a, &b}) {
      if (s->kern) test::runTask(s->kern->dispose());
      s->kern.reset();
    }
    RealMessengerCore::_erlaubeMehrereKerne(false);
    Netzweg::zusatzCa.reset();
  }
};

}  // namespace kelto::bench
