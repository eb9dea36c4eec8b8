/*
 * Holds the process-wide pointer to the random source in use, which starts at the system source.
 * ScopedRandomSource swaps that pointer and later puts back the one it found, so nested scopes
 * must end in reverse order.
 */
#include "signal/random_source.h"

namespace kelto::signalproto {

namespace {

class SystemRandomSource final : public RandomSource {
 public:
  KeyPair nextKeyPair() override { return KeyPair::fromPrivateKey(PrivateKey::generate()); }
  SecretBytes nextKemRandomness() override { return randomSecret(32); }
  SecretBytes nextSignatureRandomness() override { return randomSecret(64); }
};

SystemRandomSource systemSource;
RandomSource* current = &systemSource;

}  // namespace

RandomSource& randomSource() { return *current; }

ScopedRandomSource::ScopedRandomSource(RandomSource& source) : _previous(std::exchange(current, &source)) {}

ScopedRandomSource::~ScopedRandomSource() { current = _previous; }

}  // namespace kelto::signalproto
