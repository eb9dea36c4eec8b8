// The backup reader behind the key: the input, sealed under a fixed key, is what a backup of
// the right identity could hold. Opening it either gives an object whose "v" is 1, which seals
// and opens again unchanged, or fails with one of our own failures. The raw input is also read
// as a file, which the key refuses unless it is too short or lacks the magic.
#include "base/crypto.h"
#include "base/errors.h"
#include "core/store/sicherung/sicherung.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

using namespace kelto;

void check(bool condition) {
  if (!condition) std::abort();
}

const SecretBytes& schluessel() {
  static const SecretBytes key = [] {
    SecretBytes k(32);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray eingabe(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QByteArray nonce(12, '\x07');
  const QByteArray datei =
      Sicherung::magie() + nonce + crypto::chachaSeal(schluessel().view(), nonce, eingabe, Sicherung::magie());
  try {
    const json::Json inhalt = Sicherung::entpackeSync(datei, schluessel());
    check(inhalt.is_object() && inhalt["v"] == 1);
    check(Sicherung::entpackeSync(Sicherung::verpackeSync(inhalt, schluessel()), schluessel()) == inhalt);
  } catch (const KeltoException&) {
  }
  try {
    Sicherung::entpackeSync(eingabe, schluessel());
    check(false);  // no input forges the tag
  } catch (const KeltoException&) {
  }
  return 0;
}
