/*
 * Turns the vault's JSON text into value objects and back, and seals and opens its slots with
 * AES-GCM under a key the caller supplies. A slot's id, kind, derivation parameters and handle are
 * bound to its ciphertext as associated data, and format 2 adds the uv flag. Opening tries the
 * newer format first and can hand back a resealed slot, which the caller has to put into a vault
 * and store. Vault changes produce a new KeyVault. The MAC over the two settings is keyed from the
 * secret, so it can be checked only after a slot has been opened.
 */
#include "core/lock/key_vault/key_vault.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "core/wire/etiketten.h"

#include <QRegularExpression>

#include <algorithm>

namespace kelto {

namespace {

using json::Json;

// In KiB, so 262144 is 256 MiB; a vault file cannot demand more than this from a derivation.
constexpr std::int64_t kArgonSpeicherMax = 262144;

QByteArray latin(std::string_view text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

QString b64(QByteArrayView bytes) { return codec::base64Encode(bytes); }

// A member that must be a base64 text; other types and bad base64 propagate as they are.
QByteArray base64Mitglied(const Json& object, const char* key) {
  return codec::base64Decode(json::requireString(object, key));
}

// How the reader names an unknown kind: the text itself, "null" when it is missing.
QString alsText(const Json* value) {
  if (!value || value->is_null()) return QStringLiteral("null");
  if (value->is_string()) return QString::fromStdString(value->get<std::string>());
  return QString::fromStdString(value->dump());
}

// A JSON integer within int64, else nothing.
std::optional<std::int64_t> ganzzahl(const Json* v) {
  if (!v || !json::isInteger(*v)) return std::nullopt;
  // An unsigned value such as 9223372036854775808 would turn negative in the conversion below.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v->get<std::int64_t>();
}

// The result points into `object` and must not outlive it. A member that is present but null gives
// a pointer, not nullptr.
const Json* finde(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

UnlockFailedException::UnlockFailedException()
    : KeltoException(QStringLiteral("UnlockFailedException"), QStringLiteral("das Fach liess sich nicht oeffnen")) {}

// These texts are stored in the file and also enter the associated data, so changing one stops
// existing slots of that kind from opening.
QString UnlockFactorKindName::id(UnlockFactorKind kind) {
  switch (kind) {
    case UnlockFactorKind::biometric:
      return QStringLiteral("biometric");
    case UnlockFactorKind::deviceCredential:
      return QStringLiteral("device_credential");
    case UnlockFactorKind::passphrase:
      return QStringLiteral("passphrase");
    case UnlockFactorKind::hardwareKey:
      return QStringLiteral("hardware_key");
  }
  throw argumentError("kind", QStringLiteral("unbekannt"));
}

std::optional<UnlockFactorKind> UnlockFactorKindName::byId(const QString& id) {
  // Comparing through id() keeps both directions in step. A new kind must be added to this list
  // too, or KeySlot::fromJson rejects its slots.
  for (auto kind : {UnlockFactorKind::biometric, UnlockFactorKind::deviceCredential, UnlockFactorKind::passphrase,
                    UnlockFactorKind::hardwareKey}) {
    if (UnlockFactorKindName::id(kind) == id) return kind;
  }
  return std::nullopt;
}

// --- Argon2Params ---

QString Argon2Params::canonical() const {
  // The salt is encoded again from its bytes, so the result does not depend on how the file
  // spelled it. Chained arg calls work because digits and base64 contain no '%' that a later call
  // could replace.
  return QStringLiteral("argon2id:%1:%2:%3:%4").arg(memory).arg(iterations).arg(parallelism).arg(b64(salt));
}

Argon2Params Argon2Params::owasp() { return Argon2Params{19456, 2, 1, key_vault::zufallsBytes(16)}; }

// These values are read before the slot's tag can vouch for them, so the limits apply here, ahead
// of any derivation. The narrowing to 32 bits before Argon2id runs also relies on them.
Argon2Params Argon2Params::fromJson(const Json& object) {
  if (!object.is_object()) throw TypeError(QStringLiteral("kdf: erwartet object, war ") + json::typeName(object));
  const Json* algorithm = finde(object, "algorithm");
  if (!algorithm || !algorithm->is_string() || algorithm->get<std::string>() != "argon2id") {
    throw VaultFormatException(QStringLiteral("unbekannte Ableitung: ") + alsText(algorithm));
  }
  const Json* memory = finde(object, "memory");
  const Json* iterations = finde(object, "iterations");
  const Json* parallelism = finde(object, "parallelism");
  const Json* salt = finde(object, "salt");
  const auto ganz = [](const Json* v) { return v && json::isInteger(*v); };
  if (!ganz(memory) || !ganz(iterations) || !ganz(parallelism) || !salt || !salt->is_string()) {
    throw VaultFormatException(QStringLiteral("Ableitung unvollstaendig"));
  }
  Argon2Params p;
  // Integers beyond int64 fail the range checks below either way.
  const auto zahl = [](const Json* v) { return ganzzahl(v).value_or(INT64_MAX); };
  p.memory = zahl(memory);
  p.iterations = zahl(iterations);
  p.parallelism = zahl(parallelism);
  try {
    p.salt = codec::base64Decode(QString::fromStdString(salt->get<std::string>()));
  } catch (const FormatError&) {
    throw VaultFormatException(QStringLiteral("Salz nicht lesbar"));
  }
  if (p.parallelism < 1 || p.parallelism > 16) {
    throw VaultFormatException(QStringLiteral("Parallelitaet ausserhalb 1..16"));
  }
  if (p.iterations < 1 || p.iterations > 10) throw VaultFormatException(QStringLiteral("Runden ausserhalb 1..10"));
  // Argon2 needs 8 KiB per lane, so parallelism 4 requires at least 32. This check must follow the
  // one on parallelism: an oversized number arrives as INT64_MAX, and multiplying that by 8 would
  // overflow.
  if (p.memory < 8 * p.parallelism || p.memory > kArgonSpeicherMax) {
    throw VaultFormatException(
        QStringLiteral("Speicher ausserhalb %1..%2 KiB").arg(8 * p.parallelism).arg(kArgonSpeicherMax));
  }
  if (p.salt.size() < 8 || p.salt.size() > 64)
    throw VaultFormatException(QStringLiteral("Salz ausserhalb 8..64 Bytes"));
  return p;
}

Json Argon2Params::toJson() const {
  Json j = Json::object();
  j["algorithm"] = "argon2id";
  j["memory"] = memory;
  j["iterations"] = iterations;
  j["parallelism"] = parallelism;
  j["salt"] = json::str(b64(salt));
  return j;
}

// --- KeySlot ---

KeySlot KeySlot::fromJson(const Json& object) {
  if (!object.is_object()) throw TypeError(QStringLiteral("slot: erwartet object, war ") + json::typeName(object));
  const Json* kindWert = finde(object, "kind");
  std::optional<UnlockFactorKind> kind;
  // A kind that is missing or not a string leaves `kind` empty and fails in the same way as an
  // unknown name.
  if (kindWert && kindWert->is_string()) kind = UnlockFactorKindName::byId(json::asString(*kindWert, "kind"));
  if (!kind) throw VaultFormatException(QStringLiteral("unbekannter Faktor: ") + alsText(kindWert));

  KeySlot slot;
  slot.kind = *kind;
  slot.id = json::requireString(object, "id");
  slot.label = json::optionalString(object, "label").value_or(QString());
  slot.createdAt = json::optionalInt(object, "createdAt").value_or(0);
  // Only an absent member means "no derivation"; a null one reaches Argon2Params::fromJson and is
  // rejected as not being an object.
  if (const Json* kdf = finde(object, "kdf")) slot.kdf = Argon2Params::fromJson(*kdf);
  if (finde(object, "handle")) slot.handle = base64Mitglied(object, "handle");
  // A value that is not a boolean counts as absent. That changes the associated data, so a
  // format-2 slot sealed with true or false then no longer opens.
  if (const Json* uv = finde(object, "uv"); uv && uv->is_boolean()) slot.uv = uv->get<bool>();
  // Lengths are not checked while reading; oeffneFach rejects a nonce or tag of the wrong size.
  slot.nonce = base64Mitglied(object, "nonce");
  slot.cipherText = base64Mitglied(object, "cipherText");
  slot.mac = base64Mitglied(object, "mac");
  return slot;
}

Json KeySlot::toJson() const {
  Json j = Json::object();
  j["id"] = json::str(id);
  j["kind"] = json::str(UnlockFactorKindName::id(kind));
  j["label"] = json::str(label);
  j["createdAt"] = createdAt;
  // Absent optionals are left out rather than written as null, which fromJson would not read back
  // as absent.
  if (kdf) j["kdf"] = kdf->toJson();
  if (handle) j["handle"] = json::str(b64(*handle));
  if (uv) j["uv"] = *uv;
  j["nonce"] = json::str(b64(nonce));
  j["cipherText"] = json::str(b64(cipherText));
  j["mac"] = json::str(b64(mac));
  return j;
}

QByteArray KeySlot::aadFuer(std::int64_t version) const {
  // For a hardware key slot with uv true, format 1 gives label + "<id>|hardware_key|-|<base64
  // handle>" and format 2 gives its own label + the same body + "|1". A "-" holds the place of an
  // absent part, so fields cannot shift. Any change to this layout makes stored slots unopenable.
  QByteArray body = id.toUtf8();
  body += '|';
  body += UnlockFactorKindName::id(kind).toUtf8();
  body += '|';
  body += kdf ? kdf->canonical().toUtf8() : QByteArray("-");
  body += '|';
  body += handle ? b64(*handle).toUtf8() : QByteArray("-");
  if (version <= 1) return latin(etiketten::kFachLabelV1) + body;
  QByteArray aad = latin(etiketten::kFachLabelV2) + body;
  aad += '|';
  // Absent, true and false stay distinct, so editing the flag in the file breaks a format-2 slot.
  aad += !uv ? "-" : (*uv ? "1" : "0");
  return aad;
}

// The copy still opens with the same key, because the creation time is not in the associated data.
KeySlot KeySlot::_kopie(std::int64_t neuesCreatedAt) const {
  KeySlot copy = *this;
  copy.createdAt = neuesCreatedAt;
  return copy;
}

// --- KeyVault ---

KeyVault::KeyVault(std::int64_t version, std::vector<KeySlot> slots, std::int64_t sperrfristSekunden,
                   std::int64_t empfangsTaktMinuten, std::optional<QByteArray> einstellungsMac)
    : _version(version),
      _slots(std::move(slots)),
      _sperrfristSekunden(sperrfristSekunden),
      _empfangsTaktMinuten(empfangsTaktMinuten),
      _einstellungsMac(std::move(einstellungsMac)) {}

const KeyVault& KeyVault::leer() {
  static const KeyVault vault(kFassung, {}, 0, 15, std::nullopt);
  return vault;
}

KeyVault KeyVault::fromJsonString(QByteArrayView utf8) {
  Json root;
  try {
    root = json::parse(utf8);
  } catch (const FormatError& e) {
    // The JSON reader's message already reads "kein gueltiges JSON: " and the reason.
    throw VaultFormatException(e.message());
  }
  if (!root.is_object()) throw VaultFormatException(QStringLiteral("kein Objekt"));

  const Json* versionWert = finde(root, "version");
  if (!versionWert || !json::isInteger(*versionWert)) throw VaultFormatException(QStringLiteral("Fassung fehlt"));
  // Looks at the unsigned form first: 18446744073709551615 would become -1 as int64 and pass as an
  // old version.
  const bool riesig = versionWert->is_number_unsigned() && versionWert->get<std::uint64_t>() > kFassung;
  if (riesig || versionWert->get<std::int64_t>() > kFassung) {
    throw VaultFormatException(QStringLiteral("Faecher stammen aus einer neueren App-Fassung (%1, diese App kennt %2)")
                                   .arg(QString::fromStdString(versionWert->dump()))
                                   .arg(kFassung));
  }
  // Older versions are accepted and keep their number until inAktuellerFassung replaces it.
  const std::int64_t version = versionWert->get<std::int64_t>();

  const Json* slotsWert = finde(root, "slots");
  if (!slotsWert || !slotsWert->is_array()) throw VaultFormatException(QStringLiteral("slots fehlt"));

  // Out-of-range or mistyped settings never fail a read; they fall back.
  const auto ganzIn = [&](const char* key, std::int64_t von, std::int64_t bis) -> std::optional<std::int64_t> {
    const std::optional<std::int64_t> n = ganzzahl(finde(root, key));
    if (!n || *n < von || *n > bis) return std::nullopt;
    return n;
  };
  // -1 is a special value outside the normal range and is looked up on its own. So -1 stays -1 and
  // 3600 stays 3600, while -5 and 3601 both become 0.
  const std::optional<std::int64_t> nie = ganzIn("lockDelaySeconds", -1, -1);
  const std::int64_t sperrfrist = nie ? -1 : ganzIn("lockDelaySeconds", 0, 3600).value_or(0);
  // Everything from -2 to 1440, one day in minutes, passes unchanged, including the values below
  // 1.
  const std::int64_t takt = ganzIn("backgroundPollMinutes", -2, 1440).value_or(15);

  std::optional<QByteArray> mac;
  // A member that is not a string counts as no MAC, whereas bad base64 becomes an empty one.
  // einstellungenEcht returns false for both, since an empty MAC cannot equal the 32 bytes of
  // HMAC-SHA256.
  if (const Json* v = finde(root, "settingsMac"); v && v->is_string()) {
    try {
      mac = codec::base64Decode(QString::fromStdString(v->get<std::string>()));
    } catch (const FormatError&) {
      mac = QByteArray();  // never matches
    }
  }

  std::vector<KeySlot> slots;
  slots.reserve(slotsWert->size());
  // One unreadable slot fails the whole read. Skipping it instead would lose it when the vault is
  // next written.
  for (const Json& s : *slotsWert) slots.push_back(KeySlot::fromJson(s));
  return KeyVault(version, std::move(slots), sperrfrist, takt, std::move(mac));
}

QByteArray KeyVault::toJsonString() const {
  Json j = Json::object();
  j["version"] = _version;
  j["lockDelaySeconds"] = _sperrfristSekunden;
  j["backgroundPollMinutes"] = _empfangsTaktMinuten;
  if (_einstellungsMac) j["settingsMac"] = json::str(b64(*_einstellungsMac));
  Json slots = Json::array();
  for (const KeySlot& s : _slots) slots.push_back(s.toJson());
  j["slots"] = std::move(slots);
  return json::pretty(j);
}

std::vector<KeySlot> KeyVault::slotsOf(UnlockFactorKind kind) const {
  std::vector<KeySlot> out;
  std::copy_if(_slots.begin(), _slots.end(), std::back_inserter(out), [&](const KeySlot& s) { return s.kind == kind; });
  return out;
}

std::optional<KeySlot> KeyVault::slotById(const QString& id) const {
  // Ids are not checked for duplicates on reading; the first match wins here, while
  // mitErsetztemSlot overwrites each match.
  for (const KeySlot& s : _slots) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// The settings MAC carries over unchanged because it does not cover the slots.
KeyVault KeyVault::mitSlot(KeySlot slot) const {
  std::vector<KeySlot> slots = _slots;
  slots.push_back(std::move(slot));
  return _kopie({.slots = std::move(slots)});
}

KeyVault KeyVault::mitErsetztemSlot(const KeySlot& slot) const {
  std::vector<KeySlot> slots = _slots;
  // Without a matching id the result equals the current vault; nothing is appended.
  for (KeySlot& s : slots) {
    if (s.id == slot.id) s = slot;
  }
  return _kopie({.slots = std::move(slots)});
}

KeyVault KeyVault::mitEinstellungsMac(std::optional<QByteArray> mac) const {
  // An empty einstellungsMac in VaultKopie means "keep the present one", so removing the MAC needs
  // the separate flag.
  if (!mac) return _kopie({.ohneMac = true});
  return _kopie({.einstellungsMac = std::move(mac)});
}

// Raises only the vault's number. Slots sealed in format 1 stay that way until they are opened and
// resealed.
KeyVault KeyVault::inAktuellerFassung() const { return _kopie({.version = kFassung}); }

KeyVault KeyVault::_kopie(VaultKopie a) const {
  // ohneMac wins over a given MAC. When a setting is replaced without a new MAC, the old one is
  // kept and no longer matches, so it has to be computed again.
  std::optional<QByteArray> mac = a.ohneMac ? std::nullopt : (a.einstellungsMac ? a.einstellungsMac : _einstellungsMac);
  return KeyVault(a.version.value_or(_version), a.slots ? std::move(*a.slots) : _slots,
                  a.sperrfristSekunden.value_or(_sperrfristSekunden),
                  a.empfangsTaktMinuten.value_or(_empfangsTaktMinuten), std::move(mac));
}

QByteArray KeyVault::berechneEinstellungsMac(const SecretBytes& entropy) const {
  QByteArray key = crypto::hmacSha256(entropy.view(), latin(etiketten::kEinstellungsSchluesselLabel));
  // Settings 0 and 15 give the label followed by "0|15". The separator keeps 1 and 15 apart from
  // 11 and 5.
  const QByteArray text = latin(etiketten::kEinstellungsLabel) + QByteArray::number(_sperrfristSekunden) + '|' +
                          QByteArray::number(_empfangsTaktMinuten);
  QByteArray mac = crypto::hmacSha256(key, text);
  // The derived key sits in an ordinary QByteArray, so it is cleared by hand before returning.
  wipe(key);
  return mac;
}

bool KeyVault::einstellungenEcht(const SecretBytes& entropy) const {
  if (!_einstellungsMac) return false;
  return key_vault::gleichInKonstanterZeit(*_einstellungsMac, berechneEinstellungsMac(entropy));
}

KeySlot KeyVault::sealSlot(std::int64_t createdAt, const SecretBytes& kek, UnlockFactorKind kind, const QString& label,
                           const SecretBytes& secret, const SlotAngaben& angaben) {
  if (kek.size() != 32) {
    throw argumentError("kek", QStringLiteral("Fachschluessel muss 32 Bytes haben, hat %1").arg(kek.size()));
  }
  // The id, kind, kdf, handle and uv must be in place before aadFuer runs below; changing one
  // after sealing makes the slot unopenable.
  KeySlot slot;
  slot.id = angaben.id.value_or(key_vault::neueFachKennung());
  slot.kind = kind;
  slot.label = label;
  slot.createdAt = createdAt;
  slot.kdf = angaben.kdf;
  slot.handle = angaben.handle;
  slot.uv = angaben.uv;
  // Drawn anew for each sealing, because versiegleNeu may seal again under the same KEK and
  // AES-GCM breaks down when a nonce repeats under one key.
  slot.nonce = key_vault::zufallsBytes(12);
  const QByteArray sealed = crypto::aesGcmSeal(kek.view(), slot.nonce, secret.view(), slot.aadFuer(kFassung));
  // The sealed bytes end in the 16-byte tag: a 32-byte secret gives 48 bytes, split into 32 and
  // 16.
  slot.cipherText = sealed.first(sealed.size() - 16);
  slot.mac = sealed.last(16);
  return slot;
}

GeoeffnetesFach KeyVault::oeffneFach(const KeySlot& slot, const SecretBytes& kek) {
  // Malformed sizes raise the same exception as a wrong key, so the caller cannot tell them apart.
  if (kek.size() != 32 || slot.nonce.size() != 12 || slot.mac.size() != 16) throw UnlockFailedException();
  const QByteArray sealed = slot.cipherText + slot.mac;
  // A format-1 slot fails the first round because its associated data differs, then opens in the
  // second; `fassung` records which one worked.
  for (int fassung : {2, 1}) {
    try {
      QByteArray klar = crypto::aesGcmOpen(kek.view(), slot.nonce, sealed, slot.aadFuer(fassung));
      GeoeffnetesFach offen{SecretBytes::copyOf(klar), fassung};
      wipe(klar);
      return offen;
    } catch (const KeltoException&) {
      // This format did not open it; try the next.
    }
  }
  throw UnlockFailedException();
}

FachOeffnung KeyVault::oeffneUndErneuere(const KeySlot& slot, const SecretBytes& kek, std::optional<bool> uv) {
  GeoeffnetesFach offen = oeffneFach(slot, kek);
  FachOeffnung ergebnis;
  // Describes the slot as it was passed in, so it stays true when only the uv flag causes a
  // reseal.
  ergebnis.aktuell = offen.fassung >= 2;
  // The comparison covers three states: passing no uv for a slot that has one counts as a
  // difference. The secret is moved out only afterwards, since resealing still reads it.
  if (offen.fassung < 2 || uv != slot.uv) ergebnis.neuesFach = versiegleNeu(slot, offen.klartext, kek, uv);
  ergebnis.klartext = std::move(offen.klartext);
  return ergebnis;
}

KeySlot KeyVault::versiegleNeu(const KeySlot& slot, const SecretBytes& secret, const SecretBytes& kek,
                               std::optional<bool> uv) {
  // Keeping the id matters: mitErsetztemSlot finds the slot by it, and KeystoreFactor derives the
  // name of the stored key from it.
  return sealSlot(slot.createdAt, kek, slot.kind, slot.label, secret,
                  SlotAngaben{.kdf = slot.kdf, .handle = slot.handle, .uv = uv, .id = slot.id});
}

namespace key_vault {

bool gleichInKonstanterZeit(QByteArrayView a, QByteArrayView b) { return constantTimeEquals(a, b); }

QByteArray zufallsBytes(std::size_t n) { return randomBytes(n); }

SecretBytes zufallsGeheimnis(std::size_t n) { return randomSecret(n); }

// 12 bytes are 96 bits, which make exactly 16 base64url characters without padding, the length
// istFachKennung demands.
QString neueFachKennung() { return codec::base64UrlEncode(zufallsBytes(12)); }

bool istFachKennung(const QString& id) {
  // \A and \z match only the true ends of the text; '$' would also accept an id followed by a
  // newline.
  static const QRegularExpression muster(QStringLiteral("\\A[A-Za-z0-9_-]{16}\\z"));
  return muster.match(id).hasMatch();
}

}  // namespace key_vault

}  // namespace kelto
