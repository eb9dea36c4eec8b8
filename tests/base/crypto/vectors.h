#pragma once

#include "base/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Shared by the crypto vector tests: hex in and out, the exact text of a failure, and
// the rows of a Wycheproof file.
namespace kelto::test {

QByteArray unhex(const std::string& hex);
std::string hexOf(QByteArrayView bytes);

// fehlerTextVon for the tables of these tests, which hold std::string.
std::string failureText(const std::function<void()>& f);

// One Wycheproof test with the parameters of its group.
struct WycheproofRow {
  std::string name;    // "tcId 12 (comment) [Flag Flag]", for SCOPED_TRACE
  std::string result;  // "valid", "invalid" or "acceptable"
  const json::Json* group = nullptr;
  const json::Json* test = nullptr;

  std::string hex(const char* field) const;
  QByteArray bytes(const char* field) const { return unhex(hex(field)); }
  std::int64_t integer(const char* field) const;
  std::int64_t groupInteger(const char* key) const;
  bool hasFlag(const std::string& flag) const;
};

// A file of wycheproof/ read once; the rows point into the parsed document.
class WycheproofFile {
 public:
  explicit WycheproofFile(const QString& name);
  WycheproofFile(const WycheproofFile&) = delete;
  WycheproofFile& operator=(const WycheproofFile&) = delete;

  const std::vector<WycheproofRow>& rows() const { return _rows; }

 private:
  json::Json _document;
  std::vector<WycheproofRow> _rows;
};

}  // namespace kelto::test
