/*
 * Tests ML-KEM-1024 from the bottom up: modular arithmetic and tables first, then sampling, NTT
 * and key generation against stored intermediate values, then whole operations against vector
 * files and random keys. The vector tests pass fixed seeds and messages through keyPairFromSeed
 * and encapsulateWith; others use the drawing entry points generate and encapsulate, in the last
 * test with a scripted RandomSource. The API's serialised forms begin with the type byte 0x0a,
 * which the vector files leave out, so typed() adds it and rejectionKey() strips it again before
 * hashing.
 */
#include "signal/mlkem.h"
#include "signal/mlkem_internal.h"
#include "signal/random_source.h"

#include "base/crypto.h"
#include "support/test_random.h"
#include "vector_records.h"

#include <gtest/gtest.h>

#include <QHash>

#include <cstring>
#include <deque>
#include <functional>

using namespace kelto;
using namespace kelto::signalproto;
using kelto::test::detailOf;
using kelto::test::readVectorRecords;

namespace {

// Turns a raw 1568-byte key or ciphertext from a vector file into the 1569-byte form that
// deserialize and decapsulate accept.
QByteArray typed(const QByteArray& raw) { return QByteArray(1, '\x0a') + raw; }

// The implicit-rejection key K̄ = J(z || c) with z the last 32 bytes of dk.
QByteArray rejectionKey(const kem::SecretKey& secretKey, QByteArrayView ciphertextWithType) {
  // The 3168 bytes of dk are the 1536-byte PKE key, the 1568-byte ek, the 32-byte H(ek) and z, so
  // z starts at 1536 + 1568 + 32 = 3136. dk() has no type byte, so no offset is added for one.
  const QByteArray z = secretKey.dk().view().sliced(3136).toByteArray();
  // sliced(1) drops the type byte, because J covers only the 1568 raw ciphertext bytes.
  return crypto::shake256(z + ciphertextWithType.sliced(1).toByteArray(), 32);
}

std::vector<std::uint32_t> coefficientList(const QString& text) {
  // "{c0, c1, ...}", possibly followed by " = " and the encoded form.
  std::vector<std::uint32_t> out;
  const qsizetype open = text.indexOf(QLatin1Char('{'));
  const qsizetype close = text.indexOf(QLatin1Char('}'));
  // A missing '}' gives close = -1, which is below every valid open, so the second comparison
  // covers that case too.
  if (open < 0 || close < open) {
    ADD_FAILURE() << "no coefficient list: " << qPrintable(text.left(40));
    return out;
  }
  // The length leaves out both braces: "{1, 2}" has open 0 and close 5, so mid(1, 4) is "1, 2". An
  // empty "{}" splits into one empty part and is reported as a bad coefficient.
  for (const QString& part : text.mid(open + 1, close - open - 1).split(QLatin1Char(','))) {
    bool ok = false;
    // A part that does not parse still adds a 0, so the later coefficients keep their positions in
    // a failing comparison.
    out.push_back(part.trimmed().toUInt(&ok));
    if (!ok) ADD_FAILURE() << "bad coefficient " << qPrintable(part);
  }
  return out;
}

std::vector<std::uint32_t> coefficients(const kem::detail::Poly& f) { return {f.c.begin(), f.c.end()}; }

}  // namespace

TEST(MlKemArithmetic, BarrettReductionIsExactBelow2To26) {
  // Mismatches are counted and checked once, which keeps an assertion out of a loop of 67,108,864
  // steps. The range has room for a sum of six products of reduced values: 6 · 3328² = 66,453,504.
  std::uint32_t wrong = 0;
  for (std::uint32_t x = 0; x < (1u << 26); ++x) wrong += kem::detail::modq(x) != x % 3329;
  EXPECT_EQ(wrong, 0u);
}

TEST(MlKemArithmetic, CompressMatchesRoundingDivision) {
  for (int d = 1; d <= 11; ++d) {
    for (std::uint32_t x = 0; x < 3329; ++x) {
      // Adding 1664 = (3329 - 1) / 2 before the division rounds to nearest; q is odd, so there are
      // no ties. The modulus wraps values that round up to 2^d: for d = 1 and x = 3000, 7664 /
      // 3329 = 2, which becomes 0.
      const std::uint32_t expected = (((x << d) + 1664) / 3329) % (1u << d);
      ASSERT_EQ(kem::detail::compress(x, d), expected) << "d " << d << " x " << x;
    }
    for (std::uint32_t y = 0; y < (1u << d); ++y) {
      // round(q·y / 2^d) with halves up.
      ASSERT_EQ(kem::detail::decompress(y, d), (2 * 3329 * y + (1u << d)) / (2u << d)) << "d " << d;
    }
  }
}

TEST(MlKemArithmetic, TablesMatchTheirPublishedValues) {
  const auto& zetas = kem::detail::zetas();
  // These are powers of 17 modulo 3329 in bit-reversed order, so entry 1 is 17^64 = 1729, not 17.
  // A table in natural order would fail at that entry.
  const std::uint16_t firstZetas[] = {1, 1729, 2580, 3289, 2642, 630, 1897, 848};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(zetas[i], firstZetas[i]) << i;
  EXPECT_EQ(zetas[127], 2154);
  const auto& gammas = kem::detail::gammas();
  // Neighbouring entries are negatives of each other modulo 3329: 17 + 3312 and 2761 + 568 both
  // give 3329.
  const std::uint16_t firstGammas[] = {17, 3312, 2761, 568};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(gammas[i], firstGammas[i]) << i;
  EXPECT_EQ(gammas[127], 1175);
}

// Step by step against the intermediate values of one run (from ρ and σ on; the file's
// d belongs to the draft key derivation).
TEST(MlKemIntermediate, SamplingNttAndKeyGenerationFromRhoSigma) {
  KELTO_REQUIRE_TESTDATA("mlkem/intermediate-ML-KEM-1024.txt");
  QHash<QString, QString> values;
  for (const QString& line : test::testdataLines(QStringLiteral("mlkem/intermediate-ML-KEM-1024.txt"))) {
    // "name = value"; a few lines give a second name ("dkPKE = NTT(s) = ...").
    const qsizetype eq = line.indexOf(QStringLiteral(" = "));
    // The first value of a name wins, so later lines that reuse it are ignored. Lines without " =
    // ", or with nothing before it, are skipped.
    if (eq <= 0 || values.contains(line.left(eq))) continue;
    QString value = line.mid(eq + 3);
    // A value that starts with '{' stays whole, because coefficientList stops at the first '}' by
    // itself. For other values the last part counts: "dkPKE = NTT(s) = ab" is stored under "dkPKE"
    // as "ab".
    if (!value.startsWith(QLatin1Char('{')) && value.contains(QStringLiteral(" = "))) {
      value = value.mid(value.lastIndexOf(QStringLiteral(" = ")) + 3);
    }
    values.insert(line.left(eq), value);
  }
  const QByteArray rho = QByteArray::fromHex(values.value(QStringLiteral("ρ")).toLatin1());
  const QByteArray sigma = QByteArray::fromHex(values.value(QStringLiteral("σ")).toLatin1());
  // A name missing from the file gives an empty value, so these checks must stop the test before
  // memcpy and pkeKeyGenFrom read 32 bytes from it.
  ASSERT_EQ(rho.size(), 32);
  ASSERT_EQ(sigma.size(), 32);

  std::uint8_t B[34];
  std::memcpy(B, rho.constData(), 32);
  // The last two seed bytes select the matrix entry. Both are zero for A[0, 0], so this check
  // cannot show whether row and column are swapped; the comparison of ek below depends on that
  // order.
  B[32] = 0;
  B[33] = 0;
  EXPECT_EQ(coefficients(kem::detail::sampleNtt(B)), coefficientList(values.value(QStringLiteral("A[0, 0]"))));

  kem::detail::Poly s0;
  const auto s0List = coefficientList(values.value(QStringLiteral("s[0]")));
  // The copy loop reads 256 entries, so a shorter list has to end the test here.
  ASSERT_EQ(s0List.size(), 256u);
  for (int i = 0; i < 256; ++i) s0.c[i] = static_cast<std::uint16_t>(s0List[i]);
  kem::detail::Poly transformed = s0;
  kem::detail::ntt(transformed);
  EXPECT_EQ(coefficients(transformed), coefficientList(values.value(QStringLiteral("NTT(s[0])"))));
  // Runs on the output of ntt() and must give back s[0]. Coefficients are compared as stored, not
  // modulo 3329, so a result that is merely congruent fails.
  kem::detail::inverseNtt(transformed);
  EXPECT_EQ(coefficients(transformed), s0List);

  const auto keys = kem::detail::pkeKeyGenFrom(reinterpret_cast<const std::uint8_t*>(rho.constData()),
                                               reinterpret_cast<const std::uint8_t*>(sigma.constData()));
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(keys.ek.data()), 1568).toHex(),
            values.value(QStringLiteral("ek")).toLatin1());
  EXPECT_EQ(keys.dkPke.toByteArrayUnsafe().toHex(), values.value(QStringLiteral("dkPKE")).toLatin1());
}

TEST(MlKemVectors, KeyGenerationFromSeeds) {
  KELTO_REQUIRE_TESTDATA("mlkem/keygen.txt");
  const auto records = readVectorRecords(QStringLiteral("mlkem/keygen.txt"));
  ASSERT_EQ(records.size(), 4);
  for (const auto& record : records) {
    SCOPED_TRACE(qPrintable(record.name()));
    const auto pair = kem::keyPairFromSeed(record.hex("d"), record.hex("z"));
    EXPECT_EQ(pair.publicKey.ek().toHex(), record.hex("ek").toHex());
    EXPECT_EQ(pair.secretKey.dk().toByteArrayUnsafe().toHex(), record.hex("dk").toHex());
    // dk embeds ek, so the secret key must yield the same public key as the pair holds.
    EXPECT_EQ(pair.secretKey.publicKey(), pair.publicKey);
  }
}

TEST(MlKemVectors, EncapsulationAndRefusedKeys) {
  KELTO_REQUIRE_TESTDATA("mlkem/encaps.txt");
  int valid = 0, invalid = 0;
  for (const auto& record : readVectorRecords(QStringLiteral("mlkem/encaps.txt"))) {
    if (!record.has(QStringLiteral("result"))) continue;
    SCOPED_TRACE(qPrintable(record.name() + QStringLiteral(" ") + record.text(QStringLiteral("comment"))));
    const QByteArray ek = record.hex("ek");
    if (record.text(QStringLiteral("result")) == QStringLiteral("invalid")) {
      ++invalid;
      // The size alone picks the expected detail: a key of 1568 raw bytes can only be refused for
      // its content, any other for its length.
      const auto expected = ek.size() == 1568 ? ErrorDetail::badKemKey : ErrorDetail::badKemKeyLength;
      EXPECT_EQ(detailOf([&] { kem::PublicKey::deserialize(typed(ek)); }), expected);
      continue;
    }
    ++valid;
    const auto publicKey = kem::PublicKey::deserialize(typed(ek));
    const auto encapsulation = kem::encapsulateWith(publicKey, record.hex("m"));
    EXPECT_EQ(encapsulation.ciphertext.toHex(), typed(record.hex("c")).toHex());
    EXPECT_EQ(encapsulation.sharedSecret.view(), record.hex("K"));
  }
  // Fixed totals make the test fail if the file is cut short or records are skipped, where the
  // loop alone would pass with fewer cases.
  EXPECT_EQ(valid, 5);
  EXPECT_EQ(invalid, 4);
}

TEST(MlKemVectors, DecapsulationOnBothPathsAndRefusedInputs) {
  KELTO_REQUIRE_TESTDATA("mlkem/decaps.txt");
  int accepted = 0, rejected = 0, invalid = 0;
  for (const auto& record : readVectorRecords(QStringLiteral("mlkem/decaps.txt"))) {
    if (!record.has(QStringLiteral("result"))) continue;
    SCOPED_TRACE(qPrintable(record.name() + QStringLiteral(" ") + record.text(QStringLiteral("comment"))));
    const QByteArray c = typed(record.hex("c"));
    const bool valid = record.text(QStringLiteral("result")) == QStringLiteral("valid");

    // Filled either from a stored dk or from the seeds d and z. It is optional because deserialize
    // may throw inside the lambda and leave it empty.
    std::optional<kem::SecretKey> secretKey;
    if (record.has(QStringLiteral("dk"))) {
      const auto detail = detailOf([&] { secretKey.emplace(kem::SecretKey::deserialize(typed(record.hex("dk")))); });
      if (!valid) {
        ++invalid;
        EXPECT_EQ(detail, ErrorDetail::badKemKey);  // the stored H(ek) does not match
        continue;
      }
      ASSERT_EQ(detail, std::nullopt);
    } else {
      auto pair = kem::keyPairFromSeed(record.hex("d"), record.hex("z"));
      EXPECT_EQ(pair.publicKey.ek(), record.hex("ek"));
      secretKey.emplace(std::move(pair.secretKey));
    }
    // An invalid record with a stored dk has already left the loop, so what is refused here is the
    // ciphertext, under a key built from seeds.
    if (!valid) {
      ++invalid;
      EXPECT_EQ(detailOf([&] { kem::decapsulate(*secretKey, c); }), ErrorDetail::badKemCiphertext);
      continue;
    }
    const auto K = kem::decapsulate(*secretKey, c);
    EXPECT_EQ(K.view(), record.hex("K"));
    // Decapsulation does not report a mismatched ciphertext of the right length; it returns J(z ||
    // c) as the key. Comparing with rejectionKey() is thus what tells the paths apart: equal on
    // "reject", different otherwise.
    if (record.text(QStringLiteral("path")) == QStringLiteral("reject")) {
      ++rejected;
      EXPECT_EQ(K.view(), rejectionKey(*secretKey, c));
    } else {
      ++accepted;
      EXPECT_NE(K.view(), rejectionKey(*secretKey, c));
    }
  }
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(rejected, 4);
  EXPECT_EQ(invalid, 4);
}

TEST(MlKemSerialisation, TypeByteAndLengthsAreChecked) {
  const auto pair = kem::KeyPair::generate();
  const QByteArray publicBytes = pair.publicKey.serialize();
  const SecretBytes secretBytes = pair.secretKey.serialize();
  const auto encapsulation = kem::encapsulate(pair.publicKey);
  // Each size is one type byte plus the raw form: 1 + 1568 for public key and ciphertext, 1 + 3168
  // for the secret key.
  ASSERT_EQ(publicBytes.size(), 1569);
  ASSERT_EQ(secretBytes.size(), 3169u);
  ASSERT_EQ(encapsulation.ciphertext.size(), 1569);
  EXPECT_EQ(publicBytes[0], '\x0a');
  EXPECT_EQ(secretBytes[0], 0x0a);
  EXPECT_EQ(encapsulation.ciphertext[0], '\x0a');

  // Round trips.
  EXPECT_EQ(kem::PublicKey::deserialize(publicBytes), pair.publicKey);
  EXPECT_EQ(kem::SecretKey::deserialize(secretBytes.view()).serialize().view(), secretBytes.view());
  EXPECT_TRUE(kem::decapsulate(kem::SecretKey::deserialize(secretBytes.view()), encapsulation.ciphertext)
                  .equals(encapsulation.sharedSecret));

  // Works on a copy, so the valid bytes can be reused by other rows. The input must not be empty,
  // as byte 0 is overwritten.
  const auto retyped = [](QByteArrayView bytes, char type) {
    QByteArray out = bytes.toByteArray();
    out[0] = type;
    return out;
  };
  struct Row {
    const char* name;
    std::function<void()> parse;
    ErrorDetail expected;
  };
  // The numbers in the names count the type byte. Empty keys expect a type error, not a length
  // error, which fixes the order of the two checks; ciphertexts have one detail for both.
  const Row rows[] = {
      {"public empty", [&] { kem::PublicKey::deserialize({}); }, ErrorDetail::badKemKeyType},
      {"public type 0x08", [&] { kem::PublicKey::deserialize(retyped(publicBytes, 8)); }, ErrorDetail::badKemKeyType},
      {"public type 0x05", [&] { kem::PublicKey::deserialize(retyped(publicBytes, 5)); }, ErrorDetail::badKemKeyType},
      {"public 1568", [&] { kem::PublicKey::deserialize(publicBytes.chopped(1)); }, ErrorDetail::badKemKeyLength},
      {"public 1570", [&] { kem::PublicKey::deserialize(publicBytes + '\0'); }, ErrorDetail::badKemKeyLength},
      {"secret empty", [&] { kem::SecretKey::deserialize({}); }, ErrorDetail::badKemKeyType},
      {"secret type 0x08", [&] { kem::SecretKey::deserialize(retyped(secretBytes.view(), 8)); },
       ErrorDetail::badKemKeyType},
      {"secret 3168", [&] { kem::SecretKey::deserialize(secretBytes.view().chopped(1)); },
       ErrorDetail::badKemKeyLength},
      {"secret 3170", [&] { kem::SecretKey::deserialize(secretBytes.view().toByteArray() + '\0'); },
       ErrorDetail::badKemKeyLength},
      {"ciphertext empty", [&] { kem::decapsulate(pair.secretKey, {}); }, ErrorDetail::badKemCiphertext},
      {"ciphertext type 0x08", [&] { kem::decapsulate(pair.secretKey, retyped(encapsulation.ciphertext, 8)); },
       ErrorDetail::badKemCiphertext},
      {"ciphertext 1568", [&] { kem::decapsulate(pair.secretKey, encapsulation.ciphertext.chopped(1)); },
       ErrorDetail::badKemCiphertext},
      {"ciphertext 1570", [&] { kem::decapsulate(pair.secretKey, encapsulation.ciphertext + '\0'); },
       ErrorDetail::badKemCiphertext},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detailOf(row.parse), row.expected);
  }
}

TEST(MlKemProperties, RandomKeysAgreeAndFlippedCiphertextsTakeImplicitRejection) {
  for (int i = 0; i < 200; ++i) {
    const auto pair = kem::KeyPair::generate();
    const auto encapsulation = kem::encapsulate(pair.publicKey);
    ASSERT_TRUE(kem::decapsulate(pair.secretKey, encapsulation.ciphertext).equals(encapsulation.sharedSecret))
        << "pair " << i;

    QByteArray altered = encapsulation.ciphertext;
    // Starting at bit 8 spares the type byte, whose change would be refused instead of leading to
    // implicit rejection. The range is 8 to 12551, and bit 12551 is bit 7 of byte 1568, the last
    // one.
    const auto bit = 8 + test::rng()() % (1568 * 8);
    altered[bit / 8] = static_cast<char>(altered[bit / 8] ^ (1 << (bit % 8)));
    const auto K = kem::decapsulate(pair.secretKey, altered);
    // The expected key hashes the altered ciphertext, since J takes c as received.
    ASSERT_EQ(K.view(), rejectionKey(pair.secretKey, altered)) << "pair " << i << " bit " << bit;
  }
}

namespace {

// Hands out the queued KEM draws in order, so a test fixes both their values and their number. Key
// pairs and signature randomness stay random.
class FixedKemRandomness final : public RandomSource {
 public:
  std::deque<QByteArray> draws;
  KeyPair nextKeyPair() override { return KeyPair::fromPrivateKey(PrivateKey::generate()); }
  SecretBytes nextKemRandomness() override {
    EXPECT_FALSE(draws.empty());
    // Taken as a copy, because pop_front() destroys the element that front() refers to.
    QByteArray next = draws.front();
    draws.pop_front();
    return SecretBytes::copyOf(next);
  }
  SecretBytes nextSignatureRandomness() override { return randomSecret(64); }
};

}  // namespace

TEST(MlKemVectors, RandomSourceSuppliesSeedsThenEncapsulationRandomness) {
  KELTO_REQUIRE_TESTDATA("mlkem/keygen.txt");
  // Key generation draws d first, then z; encapsulation draws m.
  const auto records = readVectorRecords(QStringLiteral("mlkem/keygen.txt"));
  ASSERT_FALSE(records.isEmpty());
  FixedKemRandomness source;
  source.draws = {records[0].hex("d"), records[0].hex("z")};
  // Declared after source, so it is destroyed first and the source outlives its use.
  ScopedRandomSource scope(source);
  const auto pair = kem::KeyPair::generate();
  EXPECT_EQ(pair.publicKey.ek(), records[0].hex("ek"));
  // An empty queue shows that generate() took both draws; the matching ek shows that d came first.
  EXPECT_TRUE(source.draws.empty());

  const QByteArray m(32, '\x42');
  source.draws = {m};
  // encapsulate() must draw m itself and then agree with encapsulateWith(), which is given the
  // same m directly.
  const auto drawn = kem::encapsulate(pair.publicKey);
  const auto fixed = kem::encapsulateWith(pair.publicKey, m);
  EXPECT_EQ(drawn.ciphertext, fixed.ciphertext);
  EXPECT_TRUE(drawn.sharedSecret.equals(fixed.sharedSecret));
}
