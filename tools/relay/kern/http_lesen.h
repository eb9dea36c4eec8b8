#pragma once

#include "grund.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <optional>

// Strict reading of HTTP/1.1 request heads on the server side. What a correct client never
// sends (bare line feeds, folded or blank-named headers, two lengths, a length next to a
// transfer coding) is refused, so that no two readers can disagree on where a request ends.
namespace kelto::relay::http {

// The head of one request, read and checked.
struct Kopf {
  QByteArray methode;
  QByteArray ziel;  // the request target as sent, starting with "/"
  bool http10 = false;
  QList<QPair<QByteArray, QByteArray>> felder;  // names as sent, values without outer blanks
  std::optional<std::int64_t> laenge;           // Content-Length
  bool chunked = false;
  bool offenHalten = true;      // keep-alive after the answer
  bool upgrade = false;         // "Upgrade: websocket"
  bool weiterErwartet = false;  // "Expect: 100-continue"

  // The first value of a header, compared without case.
  std::optional<QByteArray> wert(QByteArrayView name) const;
  // How often a header occurs.
  int anzahl(QByteArrayView name) const;
};

// The head ends with the first empty line: the length of the head with it, or nothing while the
// empty line is still missing. Leading empty lines before a request are skipped by the caller.
// Throws Ablehnung for a line end other than CR LF.
std::optional<qsizetype> kopfEnde(QByteArrayView daten);
// Reads a complete head (with its final CR LF CR LF). Throws Ablehnung.
Kopf liesKopf(QByteArrayView kopf);
// The size of a chunk from its size line (without CR LF); extensions are ignored. Throws Ablehnung.
std::int64_t chunkGroesse(QByteArrayView zeile);

// A `Content-Type` whose charset, when named, is utf-8; refuses others. Throws Ablehnung.
void pruefeZeichensatz(QByteArrayView inhaltsArt);

}  // namespace kelto::relay::http
