// The per-message and set-up cost of the protocol layer beside the bare primitives it is
// built from (the floor). Each comparison is printed as a ratio at the end of the run.
#include "ratio_report.h"
#include "signal/curve.h"
#include "signal/in_memory_stores.h"
#include "signal/mlkem.h"
#include "signal/session.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <QByteArray>

#include <array>
#include <memory>

using namespace kelto::signalproto;

namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr int kPlaintextSize = 1024;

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

const unsigned char* u8(const QByteArray& bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

// ---- the layer ----

// The initiator's side: two signature checks, two key pairs, five X25519, one ML-KEM-1024
// encapsulation, two HKDFs and storing the record.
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

  const QByteArray plaintext(kPlaintextSize, 'x');
  for (auto _ : state) {
    const CiphertextMessage message = encrypt(peers.bobAddress, plaintext, kNow, alice);
    benchmark::DoNotOptimize(decrypt(peers.aliceAddress, SignalMessage::deserialize(message.serialized), bob));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * plaintext.size());
}
BENCHMARK(EncryptDecrypt1KiB)->Unit(benchmark::kMicrosecond);

void KeyPairGenerate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(KeyPair::generate());
}
BENCHMARK(KeyPairGenerate)->Unit(benchmark::kMicrosecond);

void XeddsaVerify(benchmark::State& state) {
  const IdentityKeyPair identity = IdentityKeyPair::generate();
  const QByteArray message = KeyPair::generate().publicKey.serialize();
  const QByteArray signature = identity.privateKey().sign(message);
  for (auto _ : state) benchmark::DoNotOptimize(identity.publicKey().verifySignature(message, signature));
}
BENCHMARK(XeddsaVerify)->Unit(benchmark::kMicrosecond);

// ---- the floor: bare library calls with everything fetched beforehand ----

struct Hmac {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  Hmac() {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx, params);
  }
  ~Hmac() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
  void run(const unsigned char* key, const unsigned char* data, std::size_t size, unsigned char* out) {
    std::size_t outLength = 0;
    EVP_MAC_init(ctx, key, 32, nullptr);
    EVP_MAC_update(ctx, data, size);
    EVP_MAC_final(ctx, out, &outLength, 32);
  }
};

// A chain step or one HKDF block: HMAC-SHA-256 with a 32-byte key over one short block.
void FloorHmacShort(benchmark::State& state) {
  Hmac hmac;
  std::array<unsigned char, 32> key{1};
  std::array<unsigned char, 51> data{2};
  std::array<unsigned char, 32> out{};
  for (auto _ : state) {
    hmac.run(key.data(), data.data(), data.size(), out.data());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(FloorHmacShort)->Unit(benchmark::kMicrosecond);

// The MAC over both identities and the serialised message of 1 KiB of text.
void FloorHmacMessage(benchmark::State& state) {
  Hmac hmac;
  std::array<unsigned char, 32> key{1};
  const QByteArray data(33 + 33 + kPlaintextSize + 16 + 50, 'm');
  std::array<unsigned char, 32> out{};
  for (auto _ : state) {
    hmac.run(key.data(), u8(data), static_cast<std::size_t>(data.size()), out.data());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(FloorHmacMessage)->Unit(benchmark::kMicrosecond);

// AES-256-CBC encryption and decryption of 1 KiB with its padding block.
void FloorAesCbc1KiB(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::array<unsigned char, 32> key{3};
  const std::array<unsigned char, 16> iv{4};
  const QByteArray plain(kPlaintextSize + 16, 'x');
  QByteArray sealed(plain.size(), '\0');
  QByteArray opened(plain.size(), '\0');
  int n = 0;
  for (auto _ : state) {
    EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), 1, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &n, u8(plain),
                     static_cast<int>(plain.size()));
    EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), 0, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(opened.data()), &n, u8(sealed),
                     static_cast<int>(sealed.size()));
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}
BENCHMARK(FloorAesCbc1KiB)->Unit(benchmark::kMicrosecond);

// libsodium's fixed-base multiplication (the Edwards form of the base point).
void FloorFixedBase(benchmark::State& state) {
  std::array<unsigned char, 32> k{};
  randombytes_buf(k.data(), k.size());
  k[0] &= 0xF8;
  k[31] = static_cast<unsigned char>((k[31] & 0x7F) | 0x40);
  std::array<unsigned char, 32> point{};
  for (auto _ : state) {
    crypto_scalarmult_ed25519_base_noclamp(point.data(), k.data());
    benchmark::DoNotOptimize(point);
  }
}
BENCHMARK(FloorFixedBase)->Unit(benchmark::kMicrosecond);

void FloorX25519(benchmark::State& state) {
  std::array<unsigned char, 32> k{};
  std::array<unsigned char, 32> peer{};
  randombytes_buf(k.data(), k.size());
  randombytes_buf(peer.data(), peer.size());
  crypto_scalarmult_base(peer.data(), peer.data());
  std::array<unsigned char, 32> shared{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult(shared.data(), k.data(), peer.data()));
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(FloorX25519)->Unit(benchmark::kMicrosecond);

// Ed25519 verification of a signature over a serialised public key: an X25519 key (33
// bytes) or an ML-KEM-1024 key (1,569 bytes).
void FloorEd25519Verify(benchmark::State& state) {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  const QByteArray message(static_cast<qsizetype>(state.range(0)), '\x05');
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, u8(message), static_cast<unsigned long long>(message.size()),
                       sk.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(signature.data(), u8(message),
                                                         static_cast<unsigned long long>(message.size()), pk.data()));
  }
}
BENCHMARK(FloorEd25519Verify)->Arg(33)->Arg(1569)->Unit(benchmark::kMicrosecond);

void FloorMlKemEncapsulate(benchmark::State& state) {
  const kem::KeyPair pair = kem::keyPairFromSeed(QByteArray(32, '\x11'), QByteArray(32, '\x22'));
  const QByteArray m(32, '\x33');
  for (auto _ : state) benchmark::DoNotOptimize(kem::encapsulateWith(pair.publicKey, m));
}
BENCHMARK(FloorMlKemEncapsulate)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  using kelto::bench::Ratio;
  // Per message and side: the seed and the next chain key (2 HMACs), the message-key HKDF
  // (extract and three expand blocks: 4 HMACs) and the message MAC.
  return kelto::bench::runWithRatios(
      argc, argv,
      {Ratio{"encrypt+decrypt 1 KiB / AES-CBC + HMACs",
             "EncryptDecrypt1KiB",
             {{"FloorAesCbc1KiB", 1}, {"FloorHmacShort", 12}, {"FloorHmacMessage", 2}}},
       Ratio{"encrypt+decrypt 1 KiB / AES-CBC + message MACs",
             "EncryptDecrypt1KiB",
             {{"FloorAesCbc1KiB", 1}, {"FloorHmacMessage", 2}}},
       Ratio{"X25519 key pair / fixed-base multiplication", "KeyPairGenerate", {{"FloorFixedBase", 1}}},
       Ratio{"XEdDSA verify / Ed25519 verify", "XeddsaVerify", {{"FloorEd25519Verify/33", 1}}},
       // Two HKDFs of two blocks each: extract plus two expand blocks.
       Ratio{"session set-up / its primitives",
             "SessionSetUpFromBundle",
             {{"FloorEd25519Verify/33", 1},
              {"FloorEd25519Verify/1569", 1},
              {"FloorFixedBase", 2},
              {"FloorX25519", 5},
              {"FloorMlKemEncapsulate", 1},
              {"FloorHmacShort", 6}}}});
}
