/*
 * Builds, signs and checks an account's device list and the requests to join it, and handles join
 * codes, announcements and encrypted device info. Signing writes one canonical JSON text, puts the
 * label of its use in front and signs these bytes with the identity key and the device key.
 * Checking first tests shape and ranges, then rebuilds the text from the parsed values and
 * compares it with the received one, and then verifies the signatures. Faults in lists and
 * requests are thrown through ungueltig, while unreadable codes, announcements and device info
 * come back as an empty result.
 */
#include "core/wire/geraeteliste.h"

#include "base/async/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "core/crypto/kelto_address.h"
#include "core/crypto/signal_identity_bridge.h"
#include "core/wire/etiketten.h"
#include "core/zahlung/zeichen.h"
#include "signal/errors.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kelto {

namespace {

// Neither overload returns, so code after a failed check may rely on the value it has just tested.
[[noreturn]] void ungueltig(const QString& grund) { throw GeraetelisteUngueltig(grund); }
[[noreturn]] void ungueltig(const char* grund) { throw GeraetelisteUngueltig(QString::fromLatin1(grund)); }

// A JSON integer within [von, bis]; decimals such as 2.0 are no integers.
std::optional<std::int64_t> ganzzahl(const json::Json& wert, std::int64_t von, std::int64_t bis) {
  // Both bounds are inclusive: with 1 and 127, the values 0 and 128 give nothing.
  const std::optional<std::int64_t> n = json::intValue(wert);
  if (!n || *n < von || *n > bis) return std::nullopt;
  return n;
}

const json::Json* mitglied(const json::Json& objekt, const char* name) { return json::findMember(objekt, name); }

// A missing member reads as JSON null, so the caller's type check refuses it in the same way as a
// member of the wrong type. The null value is static because the returned reference has to outlive
// the call.
const json::Json& mitgliedOderNull(const json::Json& objekt, const char* name) {
  static const json::Json kNull;
  const json::Json* wert = mitglied(objekt, name);
  return wert ? *wert : kNull;
}

// The caller must have made sure that the value is a string.
QString text(const json::Json& wert) { return QString::fromStdString(wert.get<std::string>()); }

// The address argument in normalised form; an invalid one never matches a list's address.
QString normalisiert(const QString& adresse) { return KeltoAddress::normalize(adresse); }

// Signing and checking both build their bytes here, so they agree on the form: the label, then the
// text as UTF-8, with nothing added between them. For a device list the label takes 22 bytes, its
// line feed included, and the JSON begins at offset 22.
QByteArray mitEtikett(std::string_view etikett, const QString& inhalt) {
  QByteArray bytes = etiketten::alsBytes(etikett).toByteArray();
  bytes += inhalt.toUtf8();
  return bytes;
}

// The identity key of an address, or nothing when the text is no valid address.
std::optional<QByteArray> identitaetsSchluessel(const QString& adresse) {
  try {
    // The key is the leading part of the decoded address; whatever follows it is dropped.
    // Exceptions other than the format error pass through.
    return KeltoAddress::decode(adresse).left(KeltoAddress::kKeyBytes);
  } catch (const InvalidAddressFormatException&) {
    return std::nullopt;
  }
}

std::int64_t jetztSekunden() {
  const std::int64_t ms = async::systemClock().nowMillis();
  // Rounds down for times before 1970 too. Integer division cuts toward zero, so -1500 ms would
  // give -1; the correction makes it -2. 1500 ms gives 1 without a correction.
  return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
}

// The position of a character is its 5-bit value, from A = 0 to 7 = 31. The digits 0 and 1 do not
// occur, which leaves Beitrittscode::lies free to read them as O and I.
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

QString toString(ListenStand stand) {
  switch (stand) {
    case ListenStand::unbekannt:
      return QStringLiteral("ListenStand.unbekannt");
    case ListenStand::mitglied:
      return QStringLiteral("ListenStand.mitglied");
    case ListenStand::beitrittNoetig:
      return QStringLiteral("ListenStand.beitrittNoetig");
    case ListenStand::wartetAufBestaetigung:
      return QStringLiteral("ListenStand.wartetAufBestaetigung");
    case ListenStand::abgemeldet:
      return QStringLiteral("ListenStand.abgemeldet");
  }
  // Reached by a value that matches none of the cases. With no default label, the compiler can
  // still warn about an enumerator that is not handled.
  return QStringLiteral("ListenStand.unbekannt");
}

// ---- helpers shared with the join request

namespace geraeteliste {

// Returns the reference it was given, so the value passed in must outlive the result. The pruefe
// methods keep the parsed tree in a local variable for as long as they read from it.
const json::Json& _lies(const json::Json& wert, const QString& name) {
  if (!wert.is_object()) ungueltig(name + QStringLiteral(" fehlt"));
  return wert;
}

// The length is that of the decoded bytes, not of the text: a 64-byte signature arrives as 88
// base64 characters.
QByteArray _b64(const json::Json& wert, qsizetype laenge, const QString& name) {
  if (!wert.is_string()) ungueltig(name + QStringLiteral(" fehlt"));
  QByteArray bytes;
  try {
    bytes = codec::base64Decode(text(wert));
  } catch (const FormatError&) {
    ungueltig(name + QStringLiteral(" ist kein base64"));
  }
  if (bytes.size() != laenge)
    ungueltig(name + QStringLiteral(" muss ") + QString::number(laenge) + QStringLiteral(" Byte sein"));
  return bytes;
}

QString _info(const json::Json& wert) {
  if (!wert.is_string()) ungueltig("info ungueltig");
  const QString info = text(wert);
  if (zeichen::codepunkte(info) > 512) ungueltig("info ungueltig");
  try {
    // Decoded only to see that it is base64. The text itself is returned, because it goes into the
    // canonical form unchanged.
    codec::base64Decode(info);
  } catch (const FormatError&) {
    ungueltig("info ist kein base64");
  }
  return info;
}

bool _nurAscii(const QString& t) {
  return std::all_of(t.begin(), t.end(), [](QChar c) { return c.unicode() < 128; });
}

json::Json _parse(const QString& t) {
  // A raw non-ASCII character is refused even where the JSON around it would parse. From here on,
  // one character of the text is one byte.
  if (!_nurAscii(t)) ungueltig("nicht kanonisch (nur ASCII)");
  auto wert = json::tryParse(t.toUtf8());
  if (!wert) ungueltig("kein JSON");
  return std::move(*wert);
}

// Wrong sizes, a key that the Signal library refuses and a signature that does not match all give
// false, so callers need no handling of their own for malformed input.
bool signaturGilt(QByteArrayView schluessel, QByteArrayView bytes, QByteArrayView signatur) {
  if (schluessel.size() != 32 || signatur.size() != 64) return false;
  try {
    // The library expects its type byte before the raw key, 33 bytes in all, while lists and
    // addresses carry the bare 32.
    QByteArray serialisiert(1, static_cast<char>(signalproto::kEcKeyType));
    serialisiert += schluessel;
    return signalproto::PublicKey::deserialize(serialisiert).verifySignature(bytes, signatur);
  } catch (const std::exception&) {
    return false;
  }
}

QByteArray rohOeffentlich(const signalproto::PrivateKey& privat) {
  return SignalIdentityBridge::rawPublicKeyOf(privat.publicKey());
}

// 12 bytes divide evenly into groups of three, so the base64 text has 16 characters and needs no
// padding.
QString listenKurzHash(const QString& t) { return codec::base64Encode(crypto::sha256(t.toUtf8()).left(12)); }

// The line feeds keep neighbouring numbers apart: device 1 with key 23 and device 12 with key 3
// would both read 123 if they were simply joined. This needs an address and a key text without
// line feeds.
QByteArray spkNachricht(const QString& adresse, std::int64_t geraetId, std::int64_t spkId, const QString& spkText) {
  return mitEtikett(etiketten::kVorschluessel, adresse + QLatin1Char('\n') + QString::number(geraetId) +
                                                   QLatin1Char('\n') + QString::number(spkId) + QLatin1Char('\n') +
                                                   spkText);
}

// The sender's side comes before the recipient's, so the same two devices in the opposite
// direction give different bytes and a signature for one direction does not fit the other.
QByteArray sitzungsNachricht(const QString& absender, std::int64_t absenderGeraet, QByteArrayView basisSchluessel,
                             const QString& empfaenger, std::int64_t empfaengerGeraet) {
  return mitEtikett(etiketten::kSitzung, absender + QLatin1Char('\n') + QString::number(absenderGeraet) +
                                             QLatin1Char('\n') + empfaenger + QLatin1Char('\n') +
                                             QString::number(empfaengerGeraet) + QLatin1Char('\n') +
                                             codec::base64Encode(basisSchluessel));
}

}  // namespace geraeteliste

// ---- the signed list

Geraeteliste Geraeteliste::unterschreibe(std::int64_t epoche, std::vector<GeraeteEintrag> eintraege,
                                         const signalproto::PrivateKey& geraeteSchluessel,
                                         const SignalIdentity& identitaet, int unterzeichner) {
  Geraeteliste liste;
  // Keeps the stored entries in the same order as the signed text, for which kanonisch sorts its
  // own copy. The ids must differ, since pruefe demands strictly rising ones.
  std::sort(eintraege.begin(), eintraege.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  liste._adresse = identitaet.address();
  liste._epoche = epoche;
  liste._eintraege = std::move(eintraege);
  liste._unterzeichner = unterzeichner;
  liste._zeit = jetztSekunden();
  // Comes after the fields it is built from and before the signatures, which cover exactly this
  // text. Changing a field later would not change what was signed.
  liste._listenText = kanonisch(liste._adresse, epoche, liste._eintraege, unterzeichner, liste._zeit);
  const QByteArray signiert = mitEtikett(etiketten::kGeraeteliste, liste._listenText);
  liste._sigIdentitaet = identitaet.keyPair().sign(signiert);
  liste._sigGeraet = geraeteSchluessel.sign(signiert);
  return liste;
}

// The text is signed and compared character for character, so a change to the key names, their
// order or the entry form [id, key, info] makes lists that are already signed fail the check.
// Entries are taken by value and sorted, so their order in the argument does not matter.
QString Geraeteliste::kanonisch(const QString& adresse, std::int64_t epoche, std::vector<GeraeteEintrag> eintraege,
                                int unterzeichner, std::int64_t zeit) {
  std::sort(eintraege.begin(), eintraege.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  json::Json geraete = json::Json::array();
  for (const auto& e : eintraege) {
    geraete.push_back(json::Json::array({e.id, codec::base64Encode(e.key).toStdString(), e.info.toStdString()}));
  }
  json::Json objekt = json::Json::object();
  objekt["adresse"] = adresse.toStdString();
  objekt["epoche"] = epoche;
  objekt["geraete"] = std::move(geraete);
  objekt["unterzeichner"] = unterzeichner;
  objekt["v"] = 1;
  objekt["zeit"] = zeit;
  return QString::fromUtf8(json::compact(objekt));
}

// Returns a list only when all checks pass and throws otherwise. `vorige` is the list to judge the
// signer by and may be null.
Geraeteliste Geraeteliste::pruefe(const json::Json& wire, const QString& adresse, const Geraeteliste* vorige) {
  using namespace geraeteliste;
  const json::Json& w = _lies(wire, QStringLiteral("geraeteliste"));
  const json::Json& listeWert = mitgliedOderNull(w, "liste");
  if (!listeWert.is_string()) ungueltig("liste fehlt");
  const QString listenText = text(listeWert);
  // Limits the work before the text is parsed; the measure is code points, not bytes.
  if (zeichen::codepunkte(listenText) > kMaxTextLaenge) ungueltig("liste fehlt");
  const QByteArray sigIdentitaet = _b64(mitgliedOderNull(w, "sig_identitaet"), 64, QStringLiteral("sig_identitaet"));
  const QByteArray sigGeraet = _b64(mitgliedOderNull(w, "sig_geraet"), 64, QStringLiteral("sig_geraet"));

  const json::Json inhalt = _parse(listenText);
  const json::Json& l = _lies(inhalt, QStringLiteral("liste"));

  const json::Json& adressWert = mitgliedOderNull(l, "adresse");
  // Only the argument is normalised. The address in the text must already have that form, or it
  // counts as a foreign one.
  if (!adressWert.is_string() || text(adressWert) != normalisiert(adresse)) ungueltig("fremde Adresse");
  const QString listenAdresse = text(adressWert);

  if (ganzzahl(mitgliedOderNull(l, "v"), 1, 1) == std::nullopt) ungueltig("unbekannte Fassung");
  const auto epoche = ganzzahl(mitgliedOderNull(l, "epoche"), 1, kMaxEpoche);
  if (!epoche) ungueltig("Zahl ungueltig");
  const auto zeit = ganzzahl(mitgliedOderNull(l, "zeit"), 0, kMaxEpoche);
  if (!zeit) ungueltig("Zahl ungueltig");
  const auto unterzeichner = ganzzahl(mitgliedOderNull(l, "unterzeichner"), 1, 127);
  if (!unterzeichner) ungueltig("Zahl ungueltig");

  const json::Json& geraete = mitgliedOderNull(l, "geraete");
  if (!geraete.is_array() || geraete.empty() || geraete.size() > static_cast<std::size_t>(kMaxEintraege)) {
    ungueltig("geraete ungueltig");
  }
  std::vector<GeraeteEintrag> eintraege;
  std::set<QString> schluesselTexte;
  bool doppelt = false;
  // Ids start at 1, so 0 lets any valid first id pass. Demanding a larger id each time refuses
  // disorder and duplicates at once: 1, 3, 7 passes, while 1, 3, 3 fails at the third entry.
  std::int64_t vorigeId = 0;
  for (const json::Json& element : geraete) {
    if (!element.is_array() || element.size() != 3) ungueltig("Eintrag ungueltig");
    const auto id = ganzzahl(element[0], 1, 127);
    if (!id || *id <= vorigeId) ungueltig("Kennungen nicht aufsteigend");
    vorigeId = *id;
    GeraeteEintrag eintrag;
    eintrag.id = static_cast<int>(*id);
    eintrag.key = _b64(element[1], 32, QStringLiteral("schluessel"));
    eintrag.info = _info(element[2]);
    // Only noted here and reported after the loop, so a malformed later entry is reported first.
    // Comparing the base64 texts is enough: another spelling of the same key fails the canonical
    // comparison below.
    if (!schluesselTexte.insert(text(element[1])).second) doppelt = true;
    eintraege.push_back(std::move(eintrag));
  }
  if (doppelt) ungueltig("Geraeteschluessel doppelt");

  // Catches what parsing alone would let through, such as extra members, repeated keys, blanks or
  // another key order. The same content therefore has exactly one accepted text.
  if (kanonisch(listenAdresse, *epoche, eintraege, static_cast<int>(*unterzeichner), *zeit) != listenText) {
    ungueltig("nicht kanonisch");
  }

  const QByteArray signiert = mitEtikett(etiketten::kGeraeteliste, listenText);
  const auto identitaet = identitaetsSchluessel(listenAdresse);
  // The key comes out of the address itself, so no lookup is needed and a list signed by another
  // identity fails here.
  if (!identitaet || !signaturGilt(*identitaet, signiert, sigIdentitaet)) ungueltig("Identitaetssignatur ungueltig");

  Geraeteliste liste;
  liste._adresse = listenAdresse;
  liste._epoche = *epoche;
  liste._eintraege = std::move(eintraege);
  liste._unterzeichner = static_cast<int>(*unterzeichner);
  liste._zeit = *zeit;
  liste._listenText = listenText;
  liste._sigIdentitaet = sigIdentitaet;
  liste._sigGeraet = sigGeraet;

  // Who may sign the next list: a member with its old key (also when it removes itself), or a
  // device that resets the list to itself alone. Across an epoch gap only the new key counts.
  const std::optional<QByteArray> neuerSchluessel = liste.schluesselVon(liste._unterzeichner);
  std::optional<QByteArray> pruefSchluessel;
  // The old list counts only for its direct successor: after epoch 4, epoch 5 goes to the else
  // branch and epoch 6 comes here. An equal or lower epoch comes here too, as this method does not
  // decide whether a list is newer.
  if (vorige == nullptr || liste._epoche != vorige->_epoche + 1) {
    // The signer is not in its own list, and there is no direct predecessor to take its key from.
    // The device signature then stays unchecked and the list rests on the identity signature.
    if (!neuerSchluessel) return liste;
    pruefSchluessel = neuerSchluessel;
  } else {
    const std::optional<QByteArray> alterSchluessel = vorige->schluesselVon(liste._unterzeichner);
    // A member appears in the old list and is either gone from the new one or still there with the
    // same key. A device that returns under its old id with a new key is no member; it gets
    // through only as the sole entry.
    const bool mitglied =
        alterSchluessel && (!neuerSchluessel || constantTimeEquals(*neuerSchluessel, *alterSchluessel));
    const bool nurSelbst = liste._eintraege.size() == 1 && liste._eintraege.front().id == liste._unterzeichner;
    if (!mitglied && !nurSelbst) ungueltig("nur ein Mitglied darf Geraete hinzufuegen");
    // For a member the key comes from the previous list and not from the one being checked; a
    // reset can only be checked with the key it brings along.
    pruefSchluessel = mitglied ? alterSchluessel : neuerSchluessel;
  }
  if (!pruefSchluessel || !signaturGilt(*pruefSchluessel, signiert, sigGeraet)) ungueltig("Geraetesignatur ungueltig");
  return liste;
}

json::Json Geraeteliste::alsJson() const {
  json::Json objekt = json::Json::object();
  // The stored text goes out as it was signed or received. It is not rebuilt, because the
  // signatures belong to these very bytes.
  objekt["liste"] = _listenText.toStdString();
  objekt["sig_identitaet"] = codec::base64Encode(_sigIdentitaet).toStdString();
  objekt["sig_geraet"] = codec::base64Encode(_sigGeraet).toStdString();
  return objekt;
}

std::optional<QByteArray> Geraeteliste::schluesselVon(int id) const {
  for (const auto& e : _eintraege) {
    if (e.id == id) return e.key;
  }
  return std::nullopt;
}

// Id and key must both match. A listed id with a different key gives false, so a device that has
// taken over an id is not mistaken for its predecessor.
bool Geraeteliste::enthaelt(int id, QByteArrayView key) const {
  const auto schluessel = schluesselVon(id);
  return schluessel && constantTimeEquals(*schluessel, key);
}

std::set<int> Geraeteliste::kennungen() const {
  std::set<int> ids;
  for (const auto& e : _eintraege) ids.insert(e.id);
  return ids;
}

QString Geraeteliste::kurzHash() const { return geraeteliste::listenKurzHash(_listenText); }

// ---- announcements

std::optional<Ankuendigung> Ankuendigung::lies(const json::Json& wert) {
  if (!wert.is_object()) return std::nullopt;
  const json::Json* e = mitglied(wert, "e");
  const json::Json* h = mitglied(wert, "h");
  const json::Json* g = mitglied(wert, "g");
  if (!e || !h || !g || !h->is_string() || !g->is_array()) return std::nullopt;
  // The full range of the type means that only non-integers are refused; whether the epoch makes
  // sense is left to the caller.
  const auto epoche = ganzzahl(*e, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  if (!epoche) return std::nullopt;
  Ankuendigung a;
  a.epoche = *epoche;
  a.kurzHash = text(*h);
  for (const json::Json& id : *g) {
    const auto n = ganzzahl(id, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    // One unusable id discards the whole announcement, so the caller never sees a partial set of
    // devices.
    if (!n) return std::nullopt;
    a.geraete.insert(*n);
  }
  return a;
}

json::Json Ankuendigung::alsJson() const {
  json::Json objekt = json::Json::object();
  objekt["e"] = epoche;
  objekt["h"] = kurzHash.toStdString();
  objekt["g"] = json::Json(geraete);
  return objekt;
}

// ---- join codes

SecretBytes Beitrittscode::neu() { return randomSecret(kLaenge); }

// 10 bytes are 80 bits, which makes 16 characters of 5 bits, or 19 with the three hyphens. `bits`
// counts the low bits of the buffer not yet written. The bytes 0x00 0x44 begin with ABC: the first
// byte gives A and leaves 3 bits, and the second makes 11, from which B (1) and C (2) are taken,
// with 1 bit left over.
QString Beitrittscode::zeige(const SecretBytes& code) {
  if (code.size() != kLaenge) throw argumentError("code", QStringLiteral("muss 10 Byte haben"));
  QString t;
  t.reserve(19);
  std::uint32_t puffer = 0;
  int bits = 0;
  int zeichen = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // At most 4 bits are left over from the previous byte, so no more than 12 are pending. Bits
    // already written move up and out of the 32-bit value, and the mask below hides the rest.
    puffer = (puffer << 8) | code[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      if (zeichen > 0 && zeichen % 4 == 0) t += QLatin1Char('-');
      t += QLatin1Char(kBase32[(puffer >> bits) & 0x1F]);
      ++zeichen;
    }
  }
  // The buffer still holds the last four bytes of the code at this point.
  puffer = 0;
  return t;
}

// Reverses zeige and tolerates lower case, blanks, missing or extra hyphens, and 0 and 1 typed for
// O and I: "abcd-ef01" is read as ABCDEFOI.
std::optional<SecretBytes> Beitrittscode::lies(const QString& getippt) {
  QString t;
  t.reserve(getippt.size());
  for (const QChar c : getippt.toUpper()) {
    if (c.isSpace() || c == QLatin1Char('-')) continue;
    if (c == QLatin1Char('0')) {
      t += QLatin1Char('O');
    } else if (c == QLatin1Char('1')) {
      t += QLatin1Char('I');
    } else {
      t += c;
    }
  }
  // 16 characters of 5 bits are exactly 10 bytes. This check keeps the write position below inside
  // the code and leaves no bits over at the end.
  if (t.size() != 16) return std::nullopt;
  SecretBytes code(kLaenge);
  std::uint32_t puffer = 0;
  int bits = 0;
  std::size_t stelle = 0;
  for (const QChar c : t) {
    // Both tests must come before strchr. The cast to char would turn U+0141 into A, and strchr
    // also finds the terminating null, which would give the impossible value 32.
    const char* fund =
        c.unicode() < 128 && c.unicode() != 0 ? std::strchr(kBase32, static_cast<char>(c.unicode())) : nullptr;
    if (fund == nullptr) return std::nullopt;
    puffer = (puffer << 5) | static_cast<std::uint32_t>(fund - kBase32);
    bits += 5;
    // At most 7 bits wait from before and 5 are added, so one character never completes more than
    // one byte.
    if (bits >= 8) {
      bits -= 8;
      code[stelle++] = static_cast<std::uint8_t>((puffer >> bits) & 0xFF);
    }
  }
  puffer = 0;
  return code;
}

// ---- join requests

QByteArray Beitrittsanfrage::rechneNachweis(const SecretBytes& code, const QString& adresse, int geraetId,
                                            QByteArrayView geraeteSchluessel) {
  // The join code is the HMAC key and does not appear in the data. Address, device id and device
  // key are covered, so a proof made for one device does not fit another id or key.
  const QByteArray daten =
      mitEtikett(etiketten::kBeitrittsnachweis, adresse + QLatin1Char('\n') + QString::number(geraetId) +
                                                    QLatin1Char('\n') + codec::base64Encode(geraeteSchluessel));
  return crypto::hmacSha256(code.view(), daten);
}

// Follows the same rule as the list's canonical text: pruefe rebuilds and compares it, so key
// names and order are part of the format.
QString Beitrittsanfrage::_kanonisch(const QString& adresse, std::int64_t geraetId, const QString& info,
                                     QByteArrayView nachweis, QByteArrayView geraeteSchluessel, std::int64_t zeit) {
  json::Json objekt = json::Json::object();
  objekt["adresse"] = adresse.toStdString();
  objekt["device_id"] = geraetId;
  objekt["info"] = info.toStdString();
  objekt["nachweis"] = codec::base64Encode(nachweis).toStdString();
  objekt["schluessel"] = codec::base64Encode(geraeteSchluessel).toStdString();
  objekt["v"] = 1;
  objekt["zeit"] = zeit;
  return QString::fromUtf8(json::compact(objekt));
}

Beitrittsanfrage Beitrittsanfrage::unterschreibe(const SecretBytes& code, int geraetId,
                                                 const signalproto::PrivateKey& geraeteSchluessel,
                                                 const SignalIdentity& identitaet, const QString& info) {
  Beitrittsanfrage a;
  a._adresse = identitaet.address();
  a._geraetId = geraetId;
  a._geraeteSchluessel = geraeteliste::rohOeffentlich(geraeteSchluessel);
  a._info = info;
  // The steps build on each other: the proof needs the raw device key, the text needs the proof
  // and the time, and both signatures need the finished text.
  a._nachweis = rechneNachweis(code, a._adresse, geraetId, a._geraeteSchluessel);
  a._zeit = jetztSekunden();
  a._anfrageText = _kanonisch(a._adresse, geraetId, info, a._nachweis, a._geraeteSchluessel, a._zeit);
  const QByteArray signiert = mitEtikett(etiketten::kBeitritt, a._anfrageText);
  a._sigIdentitaet = identitaet.keyPair().sign(signiert);
  a._sigGeraet = geraeteSchluessel.sign(signiert);
  return a;
}

Beitrittsanfrage Beitrittsanfrage::pruefe(const json::Json& wire, const QString& adresse) {
  using namespace geraeteliste;
  const json::Json& w = _lies(wire, QStringLiteral("beitritt"));
  const json::Json& anfrageWert = mitgliedOderNull(w, "anfrage");
  if (!anfrageWert.is_string()) ungueltig("anfrage fehlt");
  const QString anfrageText = text(anfrageWert);
  if (zeichen::codepunkte(anfrageText) > kMaxTextLaenge) ungueltig("anfrage fehlt");
  const QByteArray sigIdentitaet = _b64(mitgliedOderNull(w, "sig_identitaet"), 64, QStringLiteral("sig_identitaet"));
  const QByteArray sigGeraet = _b64(mitgliedOderNull(w, "sig_geraet"), 64, QStringLiteral("sig_geraet"));

  const json::Json inhalt = _parse(anfrageText);
  const json::Json& r = _lies(inhalt, QStringLiteral("anfrage"));
  const json::Json& adressWert = mitgliedOderNull(r, "adresse");
  if (!adressWert.is_string() || text(adressWert) != normalisiert(adresse)) ungueltig("fremde Adresse");
  const QString anfrageAdresse = text(adressWert);

  if (!ganzzahl(mitgliedOderNull(r, "v"), 1, 1)) ungueltig("Zahl ungueltig");
  const auto geraetId = ganzzahl(mitgliedOderNull(r, "device_id"), 1, 127);
  if (!geraetId) ungueltig("Zahl ungueltig");
  const auto zeit = ganzzahl(mitgliedOderNull(r, "zeit"), 0, Geraeteliste::kMaxEpoche);
  if (!zeit) ungueltig("Zahl ungueltig");

  const QString info = geraeteliste::_info(mitgliedOderNull(r, "info"));
  // Only the length of the proof is checked here. Whether it is right can be told only with the
  // join code, which this method does not get; whoever holds the code has to compare with
  // rechneNachweis.
  const QByteArray nachweis = _b64(mitgliedOderNull(r, "nachweis"), 32, QStringLiteral("nachweis"));
  const QByteArray schluessel = _b64(mitgliedOderNull(r, "schluessel"), 32, QStringLiteral("schluessel"));

  if (_kanonisch(anfrageAdresse, *geraetId, info, nachweis, schluessel, *zeit) != anfrageText) {
    ungueltig("nicht kanonisch");
  }
  const QByteArray signiert = mitEtikett(etiketten::kBeitritt, anfrageText);
  const auto identitaet = identitaetsSchluessel(anfrageAdresse);
  // The device key comes from the request itself, so the second signature shows that the sender
  // holds the matching private key. The first ties the request to the identity behind the address.
  if (!identitaet || !signaturGilt(*identitaet, signiert, sigIdentitaet) ||
      !signaturGilt(schluessel, signiert, sigGeraet)) {
    ungueltig("Signatur ungueltig");
  }

  Beitrittsanfrage a;
  a._adresse = anfrageAdresse;
  a._geraetId = static_cast<int>(*geraetId);
  a._geraeteSchluessel = schluessel;
  a._info = info;
  a._nachweis = nachweis;
  a._zeit = *zeit;
  a._anfrageText = anfrageText;
  a._sigIdentitaet = sigIdentitaet;
  a._sigGeraet = sigGeraet;
  return a;
}

json::Json Beitrittsanfrage::alsJson() const {
  json::Json objekt = json::Json::object();
  objekt["anfrage"] = _anfrageText.toStdString();
  objekt["sig_identitaet"] = codec::base64Encode(_sigIdentitaet).toStdString();
  objekt["sig_geraet"] = codec::base64Encode(_sigGeraet).toStdString();
  return objekt;
}

// ---- device info

QString GeraeteInfo::verschluessle(const SecretBytes& schluessel) const {
  // Cut to 60 UTF-16 units, but never between the halves of a surrogate pair: half a pair has
  // no UTF-8 form.
  qsizetype laenge = std::min(name.size(), kMaxNamenLaenge);
  // Applies only when something is cut off. A name of 61 units whose 60th is a high surrogate is
  // cut to 59.
  if (laenge < name.size() && laenge > 0 && name.at(laenge - 1).isHighSurrogate()) --laenge;
  json::Json objekt = json::Json::object();
  objekt["n"] = name.left(laenge).toStdString();
  // Rounded down to whole seconds, also for times before 1970.
  objekt["s"] = std::chrono::floor<std::chrono::seconds>(zeit).time_since_epoch().count();
  QByteArray klar = json::compact(objekt);
  // A fresh nonce for each call, since AES-GCM must not use one twice under the same key. It is
  // placed in front of the sealed bytes because opening needs it, and it makes the text differ
  // each time even for the same name and time.
  const QByteArray nonce = randomBytes(12);
  const QByteArray versiegelt = crypto::aesGcmSeal(schluessel.view(), nonce, klar);
  wipe(klar);
  return codec::base64Encode(nonce + versiegelt);
}

// A wrong key, altered bytes and unexpected content all give an empty result, with no hint as to
// which it was.
std::optional<GeraeteInfo> GeraeteInfo::entschluessle(const SecretBytes& schluessel, const QString& t) {
  try {
    const QByteArray bytes = codec::base64Decode(t);
    // 12 bytes of nonce and the 16 bytes of the GCM tag are the least a sealed text can have, even
    // with nothing inside.
    if (bytes.size() < 28) return std::nullopt;
    QByteArray klar = crypto::aesGcmOpen(schluessel.view(), bytes.first(12), bytes.sliced(12));
    const auto wert = json::tryParse(klar);
    wipe(klar);
    if (!wert || !wert->is_object()) return std::nullopt;
    const json::Json* n = mitglied(*wert, "n");
    const json::Json* s = mitglied(*wert, "s");
    if (!n || !s || !n->is_string()) return std::nullopt;
    // The limits are those of the millisecond range divided by 1000, so the multiplication below
    // stays within that range.
    const auto sekunden = ganzzahl(*s, -kGroessteMillis / 1000, kGroessteMillis / 1000);
    if (!sekunden) return std::nullopt;
    return GeraeteInfo{text(*n), zeitAusMillis(*sekunden * 1000)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kelto
