/*
 * Checks the hash functions of base/crypto.h against published digests. A table row names its
 * input, message() turns that name into bytes, and checkDigests() hashes them and compares the
 * result as hex text, so one message can serve several algorithms. The incremental SHA-256 hasher
 * goes through the same check by way of inTeilen(), which looks like a plain hash function from
 * outside. SHAKE, RIPEMD-160 and Keccak-256 have loops of their own, because they need an output
 * length, carry their messages in the row or read their vectors from a file.
 */
#include "base/crypto.h"

#include "support/testdata.h"
#include "vectors.h"

#include <gtest/gtest.h>

namespace kelto::crypto {
namespace {

using test::hexOf;
using test::unhex;

// The messages of the published examples, by the name the tables use.
QByteArray message(const std::string& name) {
  if (name == "empty") return {};
  if (name == "abc") return QByteArrayLiteral("abc");
  // 56 bytes: with the 0x80 byte and the 8-byte length SHA-256 needs 56 + 1 + 8 = 65 bytes, one
  // more than its 64-byte block, so the padding spills into a second block.
  if (name == "448 bits") return QByteArrayLiteral("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  // 112 bytes do the same to SHA-512: 112 + 1 + 16 = 129, one more than its 128-byte block.
  if (name == "896 bits") {
    return QByteArrayLiteral(
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrs"
        "tu");
  }
  // 200 bytes exceed the rate of each SHA-3 and SHAKE function tested here (at most 168 bytes, for
  // SHAKE128), so absorbing them takes more than one block.
  if (name == "200 x a3") return QByteArray(200, '\xa3');
  if (name == "million a") return QByteArray(1000000, 'a');
  // FAIL() cannot be used in a function that returns a value. The test goes on with an empty
  // message but is already marked as failed, so a misspelt name in a table cannot pass.
  ADD_FAILURE() << "unknown message " << name;
  return {};
}

// message is a key for message(), not the input itself, and source only labels the trace. digest
// must use the letter case of hexOf(), since strings are compared.
struct DigestRow {
  std::string message;
  std::string source;
  std::string digest;
};

// A plain function pointer admits sha256 as well as an instance of inTeilen. The temporary from
// message() lives until the comparison is done, so the view that hash receives stays valid.
void checkDigests(QByteArray (*hash)(QByteArrayView), const std::vector<DigestRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message + " (" + row.source + ")");
    EXPECT_EQ(hexOf(hash(message(row.message))), row.digest);
  }
}

TEST(Sha256, Fips180Examples) {
  checkDigests(
      sha256,
      {
          {"empty", "CAVP SHA256ShortMsg Len = 0", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
          {"abc", "FIPS 180-2 B.1", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
          {"448 bits", "FIPS 180-2 B.2", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
          {"million a", "FIPS 180-2 B.3", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      });
}

// The hasher fed in parts of `teil` bytes (the last one shorter), with an empty part between
// every two; it is used twice, since finish() starts it over.
template <int teil>
QByteArray inTeilen(QByteArrayView data) {
  // Each teil has its own hasher, and it lives on across calls: the first run of the next message
  // starts from whatever the last finish() left behind. State leaking from one message into the
  // next would therefore show up as a failure.
  static Sha256Hasher hasher;
  QByteArray ergebnis;
  for (int lauf = 0; lauf < 2; ++lauf) {
    // The loop is skipped for an empty message, so finish() is then called with nothing added. For
    // 1000000 bytes and teil = 63 the last pos is 999999 and the part is 1 byte long.
    for (qsizetype pos = 0; pos < data.size(); pos += teil) {
      hasher.add(data.sliced(pos, std::min<qsizetype>(teil, data.size() - pos)));
      hasher.add({});
    }
    const QByteArray digest = hasher.finish();
    // Only the second run has a digest to compare with. That second digest is returned and checked
    // against the table, so both runs are tied to the published value.
    if (lauf == 1 && digest != ergebnis) ADD_FAILURE() << "second use differs";
    ergebnis = digest;
  }
  return ergebnis;
}

// Parts that end inside, at and just past the 64-byte block of the compression function.
TEST(Sha256, HasherInParts) {
  // The part size is a template argument because checkDigests() takes a function of the data
  // alone. The million bytes make exactly 15625 parts of 64, while parts of 65 leave a last one of
  // 1000000 - 15384 * 65 = 40 bytes.
  for (auto hash : {inTeilen<1>, inTeilen<63>, inTeilen<64>, inTeilen<65>, inTeilen<100000>}) {
    checkDigests(hash, {
                           {"empty", "CAVP", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                           {"abc", "B.1", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                           {"448 bits", "B.2", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                           {"million a", "B.3", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
                       });
  }
}

TEST(Sha512, Fips180Examples) {
  checkDigests(sha512, {
                           {"empty", "CAVP SHA512ShortMsg Len = 0",
                            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
                           {"abc", "FIPS 180-2 C.1",
                            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
                           {"896 bits", "FIPS 180-2 C.2",
                            "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
                            "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
                           {"million a", "FIPS 180-2 C.3",
                            "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
                            "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
                       });
}

TEST(Sha3_256, Fips202Examples) {
  checkDigests(sha3_256, {
                             {"empty", "NIST FIPS 202 example, 0-bit message",
                              "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
                             {"200 x a3", "NIST FIPS 202 example, 1600-bit message",
                              "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
                             {"abc", "SHA-3 standard test vector",
                              "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
                             {"448 bits", "SHA-3 standard test vector",
                              "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
                             {"million a", "SHA-3 standard test vector",
                              "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
                         });
}

TEST(Sha3_512, Fips202Examples) {
  checkDigests(sha3_512, {
                             {"empty", "NIST FIPS 202 example, 0-bit message",
                              "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
                              "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
                             {"200 x a3", "NIST FIPS 202 example, 1600-bit message",
                              "e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca8"
                              "1b7c13c30adf52a3659584739a2df46be589c51ca1a4a8416df6545a1ce8ba00"},
                             {"abc", "SHA-3 standard test vector",
                              "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
                              "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
                             {"896 bits", "SHA-3 standard test vector",
                              "afebb2ef542e6579c50cad06d2e578f9f8dd6881d7dc824d26360feebf18a4fa"
                              "73e3261122948efcfd492e74e82e2189ed0fb440d187f382270cb455f21dd185"},
                         });
}

// SHAKE: the examples' outputs cut to the requested length; a longer output must
// start with the shorter one, and length 0 gives nothing.
TEST(Shake, Fips202Examples) {
  struct Row {
    std::string name;
    QByteArray (*shake)(QByteArrayView, std::size_t);
    std::string message;
    std::string output;
  };
  const Row rows[] = {
      {"SHAKE128, NIST example, 0-bit message", shake128, "empty",
       "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {"SHAKE128, NIST example, 1600-bit message", shake128, "200 x a3",
       "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037"},
      {"SHAKE128, standard test vector", shake128, "abc",
       "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8"},
      {"SHAKE256, NIST example, 0-bit message", shake256, "empty",
       "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
       "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
      {"SHAKE256, NIST example, 1600-bit message", shake256, "200 x a3",
       "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d"
       "2d700caae7396ece96604440577da4f3aa22aeb8857f961c4cd8e06f0ae6610b"},
      {"SHAKE256, standard test vector", shake256, "abc",
       "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739"
       "d5a15bef186a5386c75744c0527e1faa9f8726e462a12a4feb06bd8801e751e4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QByteArray m = message(row.message);
    // Two hex digits make a byte, so the row's own text sets the length: 64 digits ask for 32
    // bytes, 128 for 64.
    const std::size_t length = row.output.size() / 2;
    EXPECT_EQ(hexOf(row.shake(m, length)), row.output);
    // 500 bytes take three output blocks of SHAKE128 (168 bytes each) or four of SHAKE256 (136
    // each), so the state is permuted again between them. first() must not reach past the end,
    // which limits a row's output to 500 bytes.
    EXPECT_EQ(hexOf(row.shake(m, 500).first(static_cast<qsizetype>(length))), row.output);  // past the rate
    EXPECT_EQ(row.shake(m, 500).size(), 500);
    EXPECT_TRUE(row.shake(m, 0).isEmpty());
  }
}

TEST(Ripemd160, AuthorsVectors) {
  // The test vectors published with RIPEMD-160 by its authors.
  struct Row {
    QByteArray message;
    std::string digest;
  };
  const Row rows[] = {
      {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
      {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
      {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "b0e20b6e3116640286ed3a87a5713079b21f5189"},
      {QByteArray("1234567890").repeated(8), "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
      {QByteArray(1000000, 'a'), "52783243c1697bdbe16d37f97f68f08325dc1528"},
  };
  for (const Row& row : rows) {
    // Cut to 40 bytes, or the million-byte row would put its whole message into a failure report.
    SCOPED_TRACE(row.message.left(40).toStdString());
    EXPECT_EQ(hexOf(ripemd160(row.message)), row.digest);
  }
}

// Original Keccak padding: the file's lines around the 136-byte rate decide whether the
// padding opens a new block; "x" stands for the empty message.
TEST(Keccak256, PublishedVectors) {
  KELTO_REQUIRE_TESTDATA("monero/keccak256.txt");
  int checked = 0;
  for (const QString& line : test::testdataLines(QStringLiteral("monero/keccak256.txt"))) {
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    // A line is the digest, one space and the message in hex. split() keeps empty parts, so a
    // doubled or trailing space gives three parts and ends the test at the next check.
    const QStringList parts = line.split(QLatin1Char(' '));
    ASSERT_EQ(parts.size(), 2) << line.toStdString();
    const QByteArray input = parts[1] == QLatin1String("x") ? QByteArray() : unhex(parts[1].toStdString());
    SCOPED_TRACE(std::to_string(input.size()) + " bytes");
    EXPECT_EQ(hexOf(keccak256(input)), parts[0].toStdString());
    ++checked;
  }
  // Counts the lines really hashed, so a shortened file, or one whose lines are all skipped,
  // fails.
  EXPECT_EQ(checked, 13);
}

}  // namespace
}  // namespace kelto::crypto
