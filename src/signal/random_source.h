#pragma once

#include "base/secret.h"
#include "signal/curve.h"

// Every random draw of the layer goes through this interface, so that tests can replay
// fixed values. The production source uses the system's secure generator.
namespace kelto::signalproto {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual KeyPair nextKeyPair() = 0;
  // 32 bytes: m of an encapsulation, or d then z of an ML-KEM key generation.
  virtual SecretBytes nextKemRandomness() = 0;
  // 64 bytes: Z of an XEdDSA signature.
  virtual SecretBytes nextSignatureRandomness() = 0;
};

// The source in use: the system source unless a test installed one.
RandomSource& randomSource();

// Installs a source for the lifetime of this object (tests only); restores the previous one.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource& source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource* _previous;
};

}  // namespace kelto::signalproto
