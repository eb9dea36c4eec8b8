/*
 * Makes a salted hash record from a code word, tests texts against it, and converts it to and from
 * JSON. Making and testing go through the same normal form, length limits and hash, so texts that
 * differ only in case or in the amount of white space between words match. A change to the normal
 * form or the hash can leave stored records without a match.
 */
#include "core/crypto/fern_codewort.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/secret.h"

#include <cstring>

namespace kelto {

namespace {

// Names product, purpose and version of the hash. Never changes: stored records depend on it.
constexpr char kLabel[] = "kelto-fern-codewort-v1|";
static_assert(sizeof(kLabel) - 1 == 23);

// Counts after normalizing: "ABC   DE " has 9 characters, but its normal form "abc de" has 6 and
// is just long enough. A character outside the basic plane counts twice.
bool laengeTaugt(const QString& normal) {
  return normal.size() >= FernCodewort::kKuerzeste && normal.size() <= FernCodewort::kLaengste;
}

}  // namespace

QString FernCodewort::normalisiere(const QString& text) {
  // simplified() trims and folds every run of Unicode white space into one blank; toLower()
  // maps case without a locale.
  QString einfach = text.simplified();
  // Text that needs no change comes back shared with its source: own copies are wiped alone.
  einfach.detach();
  QString normal = einfach.toLower();
  normal.detach();
  wipe(einfach);
  return normal;
}

bool FernCodewort::taugt(const QString& text) {
  QString normal = normalisiere(text);
  const bool ok = laengeTaugt(normal);
  wipe(normal);
  return ok;
}

// The label's fixed length and the 16-byte salt put the word at offset 39, so the parts need no
// separator between salt and word.
QByteArray FernCodewort::_rechne(const QByteArray& salz, const QString& normal) {
  QByteArray utf8 = normal.toUtf8();
  const std::size_t label = sizeof(kLabel) - 1;
  SecretBytes eingabe(label + static_cast<std::size_t>(salz.size()) + static_cast<std::size_t>(utf8.size()));
  std::memcpy(eingabe.data(), kLabel, label);
  std::memcpy(eingabe.data() + label, salz.constData(), static_cast<std::size_t>(salz.size()));
  if (!utf8.isEmpty()) {
    std::memcpy(eingabe.data() + label + salz.size(), utf8.constData(), static_cast<std::size_t>(utf8.size()));
  }
  wipe(utf8);
  return crypto::sha256(eingabe.view());
}

FernCodewort FernCodewort::aus(const QString& text) {
  QString normal = normalisiere(text);
  if (!laengeTaugt(normal)) {
    wipe(normal);
    throw ArgumentError(QStringLiteral("Codewort braucht 6 bis 200 Zeichen"));
  }
  // A new salt per record: the same word set twice gives two different hashes.
  QByteArray salz = randomBytes(kSalzLaenge);
  QByteArray hash = _rechne(salz, normal);
  wipe(normal);
  return FernCodewort(std::move(salz), std::move(hash));
}

bool FernCodewort::passt(const QString& text) const {
  QString normal = normalisiere(text);
  // `aus` makes no record from such a text, so the hash is skipped.
  if (!laengeTaugt(normal)) {
    wipe(normal);
    return false;
  }
  const QByteArray h = _rechne(_salz, normal);
  wipe(normal);
  return constantTimeEquals(h, _hash);
}

std::optional<FernCodewort> FernCodewort::ausJson(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  const std::optional<json::Json> wert = json::tryParse(text.toUtf8());
  if (!wert || !wert->is_object()) return std::nullopt;
  try {
    const json::Json& v = json::requireMember(*wert, "v");
    if (!json::isInteger(v) || v.get<std::int64_t>() != 1) return std::nullopt;
    QByteArray salz = codec::base64Decode(json::requireString(*wert, "s"));
    QByteArray hash = codec::base64Decode(json::requireString(*wert, "h"));
    // Both lengths must be exact, since the place of the word in the hashed input rests on a
    // 16-byte salt.
    if (salz.size() != kSalzLaenge || hash.size() != kHashLaenge) return std::nullopt;
    return FernCodewort(std::move(salz), std::move(hash));
  } catch (const KeltoException&) {
    return std::nullopt;
  }
}

// Writes the three members that `ausJson` insists on, with the one version it accepts.
QString FernCodewort::alsJson() const {
  json::Json j = json::Json::object();
  j["v"] = 1;
  j["s"] = json::str(codec::base64Encode(_salz));
  j["h"] = json::str(codec::base64Encode(_hash));
  return QString::fromUtf8(json::compact(j));
}

}  // namespace kelto
