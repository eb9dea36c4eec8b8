#include "signal/in_memory_stores.h"
#include "signal/session.h"

#include <benchmark/benchmark.h>

#include <QByteArray>

using namespace kelto::signalproto;

namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

struct Peers {
  InMemorySignalStore alice{IdentityKeyPair::generate(), 1};
  InMemorySignalStore bob{IdentityKeyPair::generate(), 2};
  const ProtocolAddress aliceAddress{QStringLiteral("alice"), 1};
  const ProtocolAddress bobAddress{QStringLiteral("bob"), 1};

  // Bob's published keys: a one-time, a signed and a last-resort Kyber pre-key.
  PreKeyBundle bobBundle() {
    const IdentityKeyPair identity = bob.identity.getIdentityKeyPair();
    const PreKeyRecord preKey = PreKeyRecord::generate(1);
    const SignedPreKeyRecord signedPreKey = SignedPreKeyRecord::generate(1, identity.privateKey(), kNow);
    const KyberPreKeyRecord kyber = KyberPreKeyRecord::generate(1, identity.privateKey(), kNow);
    bob.preKeys.storePreKey(preKey);
    bob.signedPreKeys.storeSignedPreKey(signedPreKey);
    bob.kyberPreKeys.storeKyberPreKey(kyber, true);
    return PreKeyBundle(2, 1, 1u, preKey.publicKey(), 1, signedPreKey.publicKey(), signedPreKey.signature(),
                        identity.publicKey(), 1, kyber.publicKey(), kyber.signature());
  }
};

// The initiator's side: signature checks, four X25519, one ML-KEM-1024 encapsulation, the
// key schedule and storing the record.
void SessionSetUpFromBundle(benchmark::State& state) {
  Peers peers;
  const PreKeyBundle bundle = peers.bobBundle();
  Stores stores = peers.alice.stores();
  for (auto _ : state) {
    processPreKeyBundle(peers.bobAddress, bundle, kNow, stores);
    peers.alice.sessions.deleteSession(peers.bobAddress);  // no archive piling up
  }
}
BENCHMARK(SessionSetUpFromBundle)->Unit(benchmark::kMicrosecond);

// One 1 KiB message each way round the store: encrypt at Alice, decrypt at Bob.
void EncryptDecrypt1KiB(benchmark::State& state) {
  Peers peers;
  Stores alice = peers.alice.stores();
  Stores bob = peers.bob.stores();
  processPreKeyBundle(peers.bobAddress, peers.bobBundle(), kNow, alice);
  const CiphertextMessage first = encrypt(peers.bobAddress, "hello", kNow, alice);
  decrypt(peers.aliceAddress, PreKeySignalMessage::deserialize(first.serialized), bob);
  const CiphertextMessage reply = encrypt(peers.aliceAddress, "hi", kNow, bob);
  decrypt(peers.bobAddress, SignalMessage::deserialize(reply.serialized), alice);

  const QByteArray plaintext(1024, 'x');
  for (auto _ : state) {
    const CiphertextMessage message = encrypt(peers.bobAddress, plaintext, kNow, alice);
    benchmark::DoNotOptimize(decrypt(peers.aliceAddress, SignalMessage::deserialize(message.serialized), bob));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * plaintext.size());
}
BENCHMARK(EncryptDecrypt1KiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
