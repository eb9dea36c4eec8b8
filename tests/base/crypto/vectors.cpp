/*
 * Converts between hex text and bytes and flattens a Wycheproof file into rows. The constructor
 * parses the document once and records for each test a pointer to it and to its group; the row's
 * accessors look fields up through these pointers when asked. A row is therefore usable only while
 * its WycheproofFile lives.
 */
#include "vectors.h"

#include "base/codec.h"
#include "support/fehler_text.h"
#include "support/testdata.h"

#include <stdexcept>

namespace kelto::test {

QByteArray unhex(const std::string& hex) { return codec::hexDecode(QString::fromStdString(hex)); }

std::string hexOf(QByteArrayView bytes) { return codec::hexEncode(bytes).toStdString(); }

std::string failureText(const std::function<void()>& f) { return fehlerTextVon(f).toStdString(); }

// test and group are null in a default-constructed row, so the accessors need a row filled by the
// constructor below.
std::string WycheproofRow::hex(const char* field) const { return json::requireString(*test, field).toStdString(); }

std::int64_t WycheproofRow::integer(const char* field) const { return json::requireInt(*test, field); }

std::int64_t WycheproofRow::groupInteger(const char* key) const { return json::requireInt(*group, key); }

bool WycheproofRow::hasFlag(const std::string& flag) const {
  for (const auto& f : json::requireArray(*test, "flags")) {
    if (f.get<std::string>() == flag) return true;
  }
  return false;
}

// The row pointers need requireArray() to return references into _document, not copies, and
// _document must not change once rows exist.
WycheproofFile::WycheproofFile(const QString& name)
    : _document(json::parse(readTestdata(QStringLiteral("wycheproof/") + name))) {
  for (const auto& group : json::requireArray(_document, "testGroups")) {
    for (const auto& test : json::requireArray(group, "tests")) {
      WycheproofRow row;
      row.name = "tcId " + std::to_string(json::requireInt(test, "tcId")) + " (" +
                 json::requireString(test, "comment").toStdString() + ") [";
      // A space follows each flag, so two flags give "[A B ]" and none gives "[]".
      for (const auto& f : json::requireArray(test, "flags")) row.name += f.get<std::string>() + " ";
      row.name += "]";
      row.result = json::requireString(test, "result").toStdString();
      row.group = &group;
      row.test = &test;
      _rows.push_back(std::move(row));
    }
  }
  // A file cut short or a format the loop misreads must not pass as "no rows failed".
  if (static_cast<std::int64_t>(_rows.size()) != json::requireInt(_document, "numberOfTests")) {
    throw std::runtime_error("wycheproof/" + name.toStdString() + ": row count differs from numberOfTests");
  }
}

}  // namespace kelto::test
