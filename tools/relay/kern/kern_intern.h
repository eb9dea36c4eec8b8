#pragma once

#include "kern.h"

#include <QWebSocket>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// What the parts of the server core share beyond the public header.
namespace kelto::relay {

using Schluessel = std::pair<QString, std::int64_t>;

// One delivery frame and its sender.
struct Zustellung {
  QString von;
  std::int64_t vonGeraet = 1;
  QString text;
};

// Deliveries gathered by a reordering fault rule, sent once `anzahl` are together.
struct Umordnung {
  std::size_t anzahl = 0;
  bool innerhalb = false;    // also within one sender
  std::uint64_t nummer = 0;  // tells the time limit of this gathering from a later one
  std::vector<Zustellung> rahmen;
};

struct Kern::Leitung {
  std::unique_ptr<QWebSocket> ws;
  QString adresse;
  std::int64_t geraet = 1;
  bool mitGeraetId = false;
  QString host;
  QString gegenstelle;
  std::optional<QString> peer;  // the key limits charge; none for a spared loopback peer
  QByteArray nonce;
  bool challengeGesendet = false;
  bool angemeldet = false;
  bool zu = false;
  bool empfangsnachweis = false;
  int vorAnmeldung = 0;
  std::deque<std::int64_t> fehlerZeiten;           // malformed frames, microseconds
  std::map<std::int64_t, std::int64_t> unterwegs;  // q -> bytes
  std::int64_t gesendetBis = 0;
  std::set<std::int64_t> zurueckgehalten;  // q held back by a fault rule until the next login
  std::optional<Umordnung> umordnung;
  std::int64_t letzterPong = 0;
  async::TimerHandle anmeldeFrist;
  std::uint64_t nummer = 0;
};

struct Kern::Nachricht {
  QString adresse;
  std::int64_t geraet;
  QString von;
  std::int64_t vonGeraet;
  std::int64_t ts;
  QByteArray umschlag;
  QString id;
  std::uint64_t absender;  // the sender's line number
};

struct Kern::Warteschlange {
  std::int64_t anzahl = 0;
  std::int64_t bytes = 0;
};

}  // namespace kelto::relay
