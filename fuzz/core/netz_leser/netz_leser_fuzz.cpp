// Arbitrary bytes as an HTTP answer and as a WebSocket server stream. Both readers must
// reach the same outcome whether the bytes come at once or in small pieces, and every
// frame read must read back the same after being written again.
#include "base/errors.h"
#include "core/net/http_antwort.h"
#include "core/net/ws_rahmen.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

using kelto::KeltoException;

void pruefe(bool bedingung) {
  if (!bedingung) std::abort();
}

// Feeds `bytes` in pieces of the given sizes (cycled; a single 0 means all at once).
template <typename F>
void inStuecken(QByteArrayView bytes, const std::vector<qsizetype>& groessen, F&& fuettere) {
  qsizetype pos = 0;
  std::size_t i = 0;
  while (pos < bytes.size()) {
    qsizetype n = groessen[i++ % groessen.size()];
    if (n == 0 || pos + n > bytes.size()) n = bytes.size() - pos;
    fuettere(bytes.sliced(pos, n));
    pos += n;
  }
}

struct HttpErgebnis {
  std::optional<kelto::HttpAntwort> antwort;
  QByteArray rest;
  QString fehler;
  bool operator==(const HttpErgebnis& o) const {
    if (fehler != o.fehler || rest != o.rest || antwort.has_value() != o.antwort.has_value()) return false;
    if (!antwort) return true;
    return antwort->status == o.antwort->status && antwort->grund == o.antwort->grund &&
           antwort->kopf == o.antwort->kopf && antwort->inhalt == o.antwort->inhalt;
  }
};

HttpErgebnis leseHttp(QByteArrayView bytes, const std::vector<qsizetype>& groessen) {
  HttpErgebnis e;
  kelto::HttpAntwortLeser leser;
  try {
    inStuecken(bytes, groessen, [&](QByteArrayView teil) { leser.fuettere(teil); });
    if (!leser.fertig()) leser.ende();
    e.antwort = leser.antwort();
    e.rest = leser.rest();
    pruefe(e.antwort->inhalt.size() <= kelto::HttpAntwortLeser::kMaxInhalt);
  } catch (const KeltoException& f) {
    e.fehler = f.text();
  }
  return e;
}

struct WsErgebnis {
  std::vector<kelto::WsEreignis> ereignisse;
  QString fehler;
  bool operator==(const WsErgebnis&) const = default;
};

WsErgebnis leseWs(QByteArrayView bytes, const std::vector<qsizetype>& groessen) {
  WsErgebnis e;
  kelto::WsLeser leser;
  try {
    inStuecken(bytes, groessen, [&](QByteArrayView teil) {
      leser.fuettere(teil);
      while (auto ereignis = leser.naechstes()) e.ereignisse.push_back(std::move(*ereignis));
    });
  } catch (const KeltoException& f) {
    e.fehler = f.text();
  }
  return e;
}

// Every frame read from the bytes, written again unmasked, reads back unchanged.
void pruefeRahmen(QByteArrayView bytes) {
  kelto::WsRahmenLeser leser;
  leser.fuettere(bytes);
  try {
    while (auto rahmen = leser.naechster()) {
      kelto::WsRahmenLeser wieder;
      wieder.fuettere(kelto::wsRahmen(*rahmen));
      const auto gelesen = wieder.naechster();
      pruefe(gelesen.has_value() && *gelesen == *rahmen);
      pruefe(!wieder.naechster().has_value());
    }
  } catch (const KeltoException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const std::vector<qsizetype> ganz{0};
  const std::vector<qsizetype> stuecke{1, 3, 2, 7, 1, 64, 5};

  pruefe(leseHttp(bytes, ganz) == leseHttp(bytes, stuecke));
  pruefe(leseWs(bytes, ganz) == leseWs(bytes, stuecke));
  pruefeRahmen(bytes);
  return 0;
}
