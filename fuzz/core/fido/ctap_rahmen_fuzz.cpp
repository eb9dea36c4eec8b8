// Reply framing of a security key: HID reports reassembled by CTAPHID and APDU responses
// gathered by the NFC transport. Either a message within the framing's bounds or
// CtapFormatException, never another failure, and never more exchanges than the limits allow.
//
// Input: byte 0 picks the framing. Then chunks, each a two-byte big-endian length (taken
// modulo 65 for reports, modulo 300 for responses) and that many bytes.
#include "base/async/clock.h"
#include "core/fido/ctap_hid.h"
#include "core/fido/ctap_nfc.h"

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>

namespace {

using namespace kelto;

void check(bool condition) {
  if (!condition) std::abort();
}

// The input ran out: the peer went silent.
struct Leer {};

std::deque<QByteArray> stuecke(const QByteArray& daten, int modul) {
  std::deque<QByteArray> aus;
  qsizetype p = 1;
  while (p + 2 <= daten.size()) {
    const int n = (static_cast<unsigned char>(daten[p]) * 256 + static_cast<unsigned char>(daten[p + 1])) % modul;
    p += 2;
    aus.push_back(daten.mid(p, n));
    p += n;
  }
  return aus;
}

class FuzzHid final : public HidGeraet {
 public:
  explicit FuzzHid(std::deque<QByteArray> berichte) : _berichte(std::move(berichte)) {}
  QCoro::Task<QByteArray> lies(std::chrono::milliseconds) override {
    if (_berichte.empty()) throw Leer{};
    QByteArray b = _berichte.front();
    _berichte.pop_front();
    co_return b;
  }
  QCoro::Task<> schreibe(QByteArray) override { co_return; }
  QCoro::Task<> schliesse() override { co_return; }

 private:
  std::deque<QByteArray> _berichte;
};

struct FuzzKarte {
  explicit FuzzKarte(std::deque<QByteArray> a) : antworten(std::move(a)) {}
  QCoro::Task<QByteArray> tausche(QByteArray) {
    ++austausche;
    if (antworten.empty()) throw Leer{};
    QByteArray a = antworten.front();
    antworten.pop_front();
    co_return a;
  }
  std::deque<QByteArray> antworten;
  int austausche = 0;
};

struct Ergebnis {
  bool fertig = false;
  QByteArray nachricht;
};

// Every step of the fakes finishes at once, so the task ends before this returns.
QCoro::Task<> lauf(QCoro::Task<QByteArray> aufgabe, std::shared_ptr<Ergebnis> ergebnis) {
  try {
    ergebnis->nachricht = co_await std::move(aufgabe);
  } catch (const CtapFormatException&) {
  } catch (const Leer&) {
  }
  ergebnis->fertig = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (bytes.isEmpty()) return 0;
  auto ergebnis = std::make_shared<Ergebnis>();
  if (bytes[0] & 1) {
    static async::ManualClock uhr;
    CtapHidTransport transport(std::make_unique<FuzzHid>(stuecke(bytes, 65)), uhr);
    lauf(transport._leseNachricht(0x0A0B0C0D, CtapHidTransport::kCbor), ergebnis);
    check(ergebnis->fertig);
    check(ergebnis->nachricht.size() <= CtapHidTransport::kGroessteNachricht);
  } else {
    auto karte = std::make_shared<FuzzKarte>(stuecke(bytes, 300));
    CtapNfcTransport::Austausch austausch = [karte](QByteArray apdu) { return karte->tausche(std::move(apdu)); };
    CtapNfcTransport transport(austausch);
    // 600 bytes: three blocks, the first two only acknowledged.
    lauf(transport.sende(QByteArray(600, '\x02')), ergebnis);
    check(ergebnis->fertig);
    check(ergebnis->nachricht.size() <= Ctap2::kAntwortGrenze + 1);
    check(karte->austausche <= 3 + CtapNfcTransport::kWeiterGrenze);
  }
  return 0;
}
