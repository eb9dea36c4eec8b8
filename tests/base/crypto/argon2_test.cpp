#include "base/crypto.h"

#include "support/run_task.h"
#include "support/testdata.h"
#include "vectors.h"

#include <QFile>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>

namespace kelto::crypto {
namespace {

using test::failureText;
using test::hexOf;
using test::unhex;

// "Password[32]: 01 01 ..." -> the bytes after the colon.
QByteArray spacedHex(const QString& line) {
  return unhex(line.mid(line.indexOf(QLatin1Char(':')) + 1).remove(QLatin1Char(' ')).toStdString());
}

// RFC 9106 section 5.3: the one published vector that uses a secret and associated data.
TEST(Argon2id, Rfc9106Vector) {
  KELTO_REQUIRE_TESTDATA("argon2/argon2id-rfc9106.txt");
  Argon2Params params;
  QByteArray password, salt, secret, associatedData;
  std::string tag;
  static const QRegularExpression kParams(
      QStringLiteral("^Memory: (\\d+) KiB, Iterations: (\\d+), Parallelism: (\\d+) lanes, Tag length: (\\d+) bytes$"));
  for (const QString& line : test::testdataLines(QStringLiteral("argon2/argon2id-rfc9106.txt"))) {
    if (const auto m = kParams.match(line); m.hasMatch()) {
      params = {m.captured(2).toUInt(), m.captured(1).toUInt(), m.captured(3).toUInt(), m.captured(4).toULongLong()};
    } else if (line.startsWith(QStringLiteral("Password["))) {
      password = spacedHex(line);
    } else if (line.startsWith(QStringLiteral("Salt["))) {
      salt = spacedHex(line);
    } else if (line.startsWith(QStringLiteral("Secret["))) {
      secret = spacedHex(line);
    } else if (line.startsWith(QStringLiteral("Associated data["))) {
      associatedData = spacedHex(line);
    } else if (line.startsWith(QStringLiteral("tag_hex = "))) {
      tag = line.mid(10).toStdString();
    }
  }
  ASSERT_EQ(params.memoryKiB, 32u);
  ASSERT_EQ(params.parallelism, 4u);
  ASSERT_EQ(secret.size(), 8);
  ASSERT_EQ(associatedData.size(), 12);
  EXPECT_EQ(hexOf(argon2id(password, salt, params, secret, associatedData).view()), tag);
}

struct ReferenceCase {
  std::string name;
  Argon2Params params;
  QByteArray password;
  QByteArray salt;
  std::string tag;
};

// The reference implementation's own cases (no secret, no associated data).
std::vector<ReferenceCase> referenceCases() {
  std::vector<ReferenceCase> cases;
  for (const QString& line : test::testdataLines(QStringLiteral("argon2/argon2id-reference-tests.txt"))) {
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    const QStringList c = line.split(QLatin1Char('\t'));
    if (c.size() != 7) {
      ADD_FAILURE() << "unreadable line: " << line.toStdString();
      continue;
    }
    cases.push_back({c[6].toStdString(),
                     {c[0].toUInt(), c[1].toUInt(), c[2].toUInt(), 32},
                     c[3].toUtf8(),
                     c[4].toUtf8(),
                     c[5].toStdString()});
  }
  return cases;
}

TEST(Argon2id, ReferenceCases) {
  KELTO_REQUIRE_TESTDATA("argon2/argon2id-reference-tests.txt");
  const auto cases = referenceCases();
  ASSERT_EQ(cases.size(), 8u);
  int checked = 0;
  for (const auto& row : cases) {
    // The 256 MiB case would dominate the run time and memory of the suite; the
    // 64 MiB cases already cover the memory-filling path.
    if (row.params.memoryKiB > 65536) continue;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hexOf(argon2id(row.password, row.salt, row.params).view()), row.tag);
    ++checked;
  }
  EXPECT_EQ(checked, 7);
}

TEST(Argon2id, InvalidParametersAreRefused) {
  struct Row {
    std::string name;
    QByteArray salt;
    Argon2Params params;
    std::string failure;
  };
  const Row rows[] = {
      {"salt below 8 bytes", "7 bytes", {1, 64, 1, 32}, "ArgumentError: Argon2id: Salt is too short"},
      {"memory below 8 KiB per lane", "somesalt", {1, 15, 2, 32}, "ArgumentError: Argon2id: Memory cost is too small"},
      {"no iterations", "somesalt", {0, 64, 1, 32}, "ArgumentError: Argon2id: Time cost is too small"},
      {"output below 4 bytes", "somesalt", {1, 64, 1, 3}, "ArgumentError: Argon2id: Output is too short"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failureText([&] { argon2id("password", row.salt, row.params); }), row.failure);
  }
}

// The awaited form gives the vector's tag, and the event loop keeps turning while the
// pool thread works (a form that ran on the calling thread would starve the ticker).
TEST(Argon2id, AwaitedFormRunsOnThePool) {
  KELTO_REQUIRE_TESTDATA("argon2/argon2id-reference-tests.txt");
  const ReferenceCase row = referenceCases().front();
  ASSERT_EQ(row.params.memoryKiB, 65536u);
  int ticks = 0;
  QTimer ticker;
  ticker.setInterval(1);
  QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
  ticker.start();
  const SecretBytes password = SecretBytes::copyOf(row.password);
  const SecretBytes tag = test::runTask(argon2idAsync(password.clone(), row.salt, row.params));
  EXPECT_EQ(hexOf(tag.view()), row.tag);
  EXPECT_GT(ticks, 0);
  EXPECT_EQ(password.view(), QByteArrayView(row.password));
}

// Resident set size of this process in bytes.
std::int64_t resident() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return -1;
  const QList<QByteArray> felder = statm.readAll().split(' ');
  return felder.size() > 1 ? felder[1].toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

// A check of a passphrase touches all of its memory (19 MiB at the parameters of a new
// slot); afterwards the process is back at its size, on whichever pool threads it ran.
TEST(Argon2id, TheWorkingMemoryGoesBackAfterEachCheck) {
  struct Row {
    const char* name;
    Argon2Params params;
  };
  const Row rows[] = {
      {"one lane, as a new passphrase slot", {2, 19456, 1, 32}},
      {"four lanes", {1, 4 * 19456, 4, 32}},
  };
  constexpr std::int64_t kMiB = 1024 * 1024;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Pool threads, their stacks and what the allocator keeps per thread exist before the
    // measurement starts: one check at full size comes first.
    test::runTask(argon2idAsync(SecretBytes::copyOf(QByteArrayView("warm")), "somesalt", row.params));
    const std::int64_t vorher = resident();
    ASSERT_GT(vorher, 0);
    for (int i = 0; i < 3; ++i) {
      test::runTask(argon2idAsync(SecretBytes::copyOf(QByteArrayView("passphrase")), "somesalt", row.params));
    }
    const std::int64_t nachher = resident();
    std::printf("[ RSS      ] %s: %lld MiB before, %lld MiB after three checks\n", row.name,
                static_cast<long long>(vorher / kMiB), static_cast<long long>(nachher / kMiB));
    // What stays may be the threads' own bookkeeping, never the working memory itself.
    const std::int64_t arbeitsspeicher = std::int64_t{row.params.memoryKiB} * 1024;
    EXPECT_LT(nachher - vorher, arbeitsspeicher / 4) << "before " << vorher << ", after " << nachher;
  }
}

}  // namespace
}  // namespace kelto::crypto
