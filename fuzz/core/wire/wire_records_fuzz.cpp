// Peer input of the wire formats: envelope bytes, relay bundle answers (read and turned
// into Signal bundles), group states and polls. Readers fail only with their own failure kinds (lies never fails), and
// what they accept writes back to itself.
#include "base/errors.h"
#include "base/json.h"
#include "core/crypto/signal_identity_bridge.h"
#include "core/models/gruppe.h"
#include "core/models/umfrage.h"
#include "core/wire/envelope.h"
#include "core/wire/prekey_bundle.h"
#include "signal/errors.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

// Aborting rather than throwing means no catch clause below can swallow a broken property.
void check(bool condition) {
  if (!condition) std::abort();
}

const QString kGruppenId = QStringLiteral("g-AAAAAAAAAAAAAAAAAAAAAA");

void umschlag(const QByteArray& bytes) {
  try {
    const kelto::Envelope e = kelto::Envelope::fromBytes(bytes);
    // Only one encoding of an envelope is accepted, namely the one `toBytes` writes. The next
    // check rebuilds the envelope from type and ciphertext alone, so no other part of the input
    // can have been taken in silently.
    check(e.toBytes() == bytes);
    check(kelto::Envelope::of(e.type(), e.ciphertext().toByteArray()).toBytes() == bytes);
  } catch (const kelto::EnvelopeFormatException&) {
  }
}

void buendel(const kelto::json::Json& antwort) {
  try {
    const kelto::RelayBundleResponse r = kelto::RelayBundleResponse::fromJson(antwort);
    check(!r.alleGeraete().empty());
    for (const kelto::RelayBundleResponse& g : r.alleGeraete()) {
      // The listed devices must not nest: an entry with a device list of its own would leave
      // devices that this loop never visits.
      check(g.geraete().empty());
      // The inner try belongs to one device, so a refused bundle does not keep the remaining ones
      // from being converted.
      try {
        const kelto::signalproto::PreKeyBundle b = kelto::PreKeyBundleBridge::fromRelay(g);
        check(b.identityKey().raw().size() == 32);
      } catch (const kelto::FormatError&) {
      } catch (const kelto::FremdeIdentitaet&) {
      } catch (const kelto::GegenstelleOhneKyberException&) {
      } catch (const kelto::signalproto::SignalError&) {
      }
    }
  } catch (const kelto::TypeError&) {
  }
}

void gruppe(const QString& text) {
  const std::optional<kelto::Gruppe> g = kelto::Gruppe::lies(kGruppenId, text);
  if (!g) return;
  // The input itself is not compared, since the same state may be spelled differently there. From
  // the first writing on, the text has to stay the same.
  const std::optional<kelto::Gruppe> wieder = kelto::Gruppe::lies(kGruppenId, g->standText());
  check(wieder && wieder->standText() == g->standText());
}

void umfrage(const QString& text) {
  const std::optional<kelto::Umfrage> u = kelto::Umfrage::lies(text);
  if (!u) return;
  // As with groups, only the text written here must be stable, not the one received.
  const std::optional<kelto::Umfrage> wieder = kelto::Umfrage::lies(u->alsText());
  check(wieder && wieder->alsText() == u->alsText());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  umschlag(bytes);
  const QString text = QString::fromUtf8(bytes);
  gruppe(text);
  umfrage(text);
  // Bytes that are no JSON end here, so `buendel` has to cope with any JSON value but not with
  // broken syntax.
  if (const std::optional<kelto::json::Json> antwort = kelto::json::tryParse(bytes)) buendel(*antwort);
  return 0;
}
