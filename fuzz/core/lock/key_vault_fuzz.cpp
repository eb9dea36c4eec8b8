// Vault file text: reading fails only with our own failure kinds, and what it reads
// writes back to a text that reads to the same vault and writes to the same text.
#include "core/lock/key_vault/key_vault.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArrayView text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  std::optional<kelto::KeyVault> vault;
  try {
    vault = kelto::KeyVault::fromJsonString(text);
  } catch (const kelto::KeltoException&) {
    return 0;
  }
  check(vault->version() <= kelto::KeyVault::kFassung);
  check(vault->sperrfristSekunden() == -1 || (vault->sperrfristSekunden() >= 0 && vault->sperrfristSekunden() <= 3600));
  check(vault->empfangsTaktMinuten() >= -2 && vault->empfangsTaktMinuten() <= 1440);
  const QByteArray geschrieben = vault->toJsonString();
  const kelto::KeyVault wieder = kelto::KeyVault::fromJsonString(geschrieben);
  check(wieder == *vault);
  check(wieder.toJsonString() == geschrieben);
  for (const kelto::KeySlot& slot : vault->slots()) {
    // Associated data never fails, and a slot never opens under a wrong-sized key.
    check(!slot.aadFuer(1).isEmpty() && !slot.aadFuer(2).isEmpty());
    try {
      kelto::KeyVault::oeffneFach(slot, kelto::SecretBytes(31));
      std::abort();
    } catch (const kelto::UnlockFailedException&) {
    }
  }
  return 0;
}
