/*
 * Plays a FIDO2 authenticator in software, along with USB and NFC ways to reach it.
 * SoftwareStick::antworte takes a command byte with CBOR parameters and returns a status byte with
 * CBOR; StickHid rebuilds such messages from 64-byte reports and StickApdu from chained APDUs, and
 * both can spoil the exchange on request. Keys, PIN state and credentials stay in memory and carry
 * over from one request to the next. A client has to fetch the agreement key before it can get a
 * PIN token or use hmac-secret. StickKanal offers a StickHid to code that talks through channels.
 */
#include "support/software_stick.h"

#include "base/channels.h"

#include <QCborArray>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kelto::test {

namespace {

QByteArray ok(const QCborMap& karte) { return QByteArray(1, '\0') + CtapCbor::kodiere(karte); }

// Big-endian, as authenticator data wants its counter: 258 becomes 00 00 01 02.
QByteArray be32(std::uint32_t n) {
  QByteArray b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((n >> (8 * (3 - i))) & 0xFF);
  return b;
}

// A P-256 public key as a COSE map. The algorithm is -25 for the key agreement key and -7 for
// credential keys.
QCborMap cose(const QByteArray& x, const QByteArray& y, int alg) {
  QCborMap k;
  k.insert(1, 2);
  k.insert(3, alg);
  k.insert(-1, 1);
  k.insert(-2, x);
  k.insert(-3, y);
  return k;
}

}  // namespace

SoftwareStick::SoftwareStick(bool hmacSecret)
    : _hmacSecret(hmacSecret),
      _austausch(crypto::p256Generate()),
      _pinToken(randomBytes(32)),
      _aaguid(randomBytes(16)) {}

void SoftwareStick::setzePin(const QString& pin) {
  // Only the first 16 bytes of the hash are kept, because that is what the client sends encrypted
  // and what _clientPin compares.
  _pinHash = crypto::sha256(pin.toUtf8()).first(16);
  pinVersuche = 8;
  _fehlversucheInFolge = 0;
}

// Acts as a power cycle: a PIN token handed out earlier stops working and the block after three
// wrong PINs is lifted. The PIN, the tries left and the credentials survive.
void SoftwareStick::neuEinstecken() {
  _austausch = crypto::p256Generate();
  _pinToken = randomBytes(32);
  _fehlversucheInFolge = 0;
}

// Forgets the PIN and the credentials, but leaves the agreement key and the PIN token alone;
// neuEinstecken renews those.
void SoftwareStick::zuruecksetzen() {
  _pinHash.reset();
  pinVersuche = 8;
  _zugaenge.clear();
}

QByteArray SoftwareStick::antworte(const QByteArray& anfrage) {
  if (anfrage.isEmpty()) return QByteArray(1, '\x12');
  QCborMap parameter;
  // A lone command byte is valid and leaves the parameters empty; anything after it must be a CBOR
  // map.
  if (anfrage.size() > 1) {
    const QCborValue wert = QCborValue::fromCbor(anfrage.mid(1));
    if (!wert.isMap()) return QByteArray(1, '\x12');
    parameter = wert.toMap();
  }
  // The command methods refuse a request by throwing the status as an int, which becomes a
  // one-byte answer without CBOR: throw 0x35 yields the single byte 35. Exceptions of another type
  // pass through to the caller.
  try {
    switch (static_cast<unsigned char>(anfrage[0])) {
      case 0x04:
        return ok(_info());
      case 0x06:
        return ok(_clientPin(parameter));
      case 0x01:
        return ok(_lege(parameter));
      case 0x02:
        return ok(_behaupte(parameter));
      default:
        return QByteArray(1, '\x01');
    }
  } catch (int status) {
    return QByteArray(1, static_cast<char>(status));
  }
}

QCborMap SoftwareStick::_info() const {
  QCborMap info;
  info.insert(1, QCborArray{QStringLiteral("FIDO_2_0")});
  if (_hmacSecret) info.insert(2, QCborArray{QStringLiteral("hmac-secret")});
  info.insert(3, _aaguid);
  QCborMap optionen;
  optionen.insert(QStringLiteral("rk"), false);
  optionen.insert(QStringLiteral("up"), true);
  // Present but false tells the client that PINs are supported and none is set yet.
  optionen.insert(QStringLiteral("clientPin"), _pinHash.has_value());
  info.insert(4, optionen);
  return info;
}

// Takes the client's COSE key and yields the secret both sides share: the SHA-256 of the ECDH
// result. It matches the client's only while _austausch is still the key the client fetched with
// subcommand 2.
SecretBytes SoftwareStick::_gemeinsam(const QCborMap& k) const {
  const SecretBytes punkt =
      crypto::p256Ecdh(_austausch.privateKey, k.value(-2).toByteArray(), k.value(-3).toByteArray());
  return SecretBytes::copyOf(crypto::sha256(punkt.view()));
}

QCborMap SoftwareStick::_clientPin(const QCborMap& p) {
  if (p.value(1).toInteger() != 1) throw 0x02;
  switch (p.value(2).toInteger()) {
    case 1: {
      QCborMap a;
      a.insert(3, pinVersuche);
      return a;
    }
    case 2: {
      QCborMap a;
      a.insert(1, cose(_austausch.x, _austausch.y, -25));
      return a;
    }
    case 5: {
      if (!_pinHash) throw 0x35;
      if (pinVersuche == 0) throw 0x32;
      // Checked before the PIN is looked at, so tries made while blocked do not lower pinVersuche.
      if (_fehlversucheInFolge >= 3) throw 0x34;  // PIN_AUTH_BLOCKED until power-up
      const SecretBytes geheim = _gemeinsam(p.value(3).toMap());
      const QByteArray hash = crypto::aesCbcDecrypt(geheim.view(), QByteArray(16, '\0'), p.value(6).toByteArray());
      // Starting from 8 tries, three wrong PINs leave 7, 6 and 5 and answer 0x31, 0x31 and 0x34.
      // The agreement key changes after a wrong PIN, so the client must fetch it again; with the
      // old one even the right PIN would decrypt to something else and cost a try.
      if (!constantTimeEquals(hash, *_pinHash)) {
        --pinVersuche;
        ++_fehlversucheInFolge;
        _austausch = crypto::p256Generate();
        if (pinVersuche == 0) throw 0x32;
        throw _fehlversucheInFolge >= 3 ? 0x34 : 0x31;
      }
      pinVersuche = 8;
      _fehlversucheInFolge = 0;
      QCborMap a;
      // The token itself stays the same from one request to the next until neuEinstecken, so one
      // PIN entry can authorise several commands.
      a.insert(2, crypto::aesCbcEncrypt(geheim.view(), QByteArray(16, '\0'), _pinToken));
      return a;
    }
    default:
      throw 0x11;
  }
}

// Returns whether the user is verified, which the callers turn into the uv flag. The parameter is
// found under key 8 when creating a credential and under 6 when asserting; a wrong value throws
// instead of counting as unverified.
bool SoftwareStick::_pruefePinAuth(const QCborMap& p, int authSchluessel, const QByteArray& hash, bool pinPflicht) {
  if (!p.contains(authSchluessel)) {
    // With a PIN set, new credentials need it; assertions without it are made without uv.
    if (_pinHash && pinPflicht) throw 0x36;
    return false;
  }
  if (!_pinHash) throw 0x35;
  // The client proves it holds the token by sending the first 16 bytes of an HMAC over the client
  // data hash.
  if (!constantTimeEquals(p.value(authSchluessel).toByteArray(), crypto::hmacSha256(_pinToken, hash).first(16))) {
    throw 0x33;
  }
  return true;
}

// Keeps the signed bytes, the signature and the public key, so a test can verify the latest
// signature itself. The next signature overwrites them.
QByteArray SoftwareStick::_signiere(const Zugang& z, const QByteArray& authData, const QByteArray& hash) {
  letzteSigniertDaten = authData + hash;
  letzteSignatur = crypto::p256Sign(*z.privat, letzteSigniertDaten);
  zugangsSchluesselX = z.x;
  zugangsSchluesselY = z.y;
  return letzteSignatur;
}

QCborMap SoftwareStick::_lege(const QCborMap& p) {
  const QByteArray hash = p.value(1).toByteArray();
  const QString rpId = p.value(2).toMap().value(QStringLiteral("id")).toString();
  if (hash.size() != 32 || rpId.isEmpty()) throw 0x14;
  // Runs before the touch is counted, so a request refused over the PIN leaves beruehrungen
  // unchanged and stores no credential.
  const bool uv = _pruefePinAuth(p, 8, hash, true);
  ++beruehrungen;
  const crypto::P256KeyPair paar = crypto::p256Generate();
  // The private key sits behind a shared pointer, so the record copied into _zugaenge and the
  // local one used for signing below share one key. The last two values are the hmac-secret keys,
  // one for use with uv and one without.
  Zugang z{crypto::sha256(rpId.toUtf8()),
           std::make_shared<SecretBytes>(paar.privateKey.clone()),
           paar.x,
           paar.y,
           randomBytes(32),
           randomBytes(32)};
  const QByteArray kennung = randomBytes(32);
  _zugaenge.insert(kennung, z);
  QCborMap erweiterung;
  erweiterung.insert(QStringLiteral("hmac-secret"), _hmacSecret);
  // User present, user verified, credential data included, extensions included: 0xC5 with uv, 0xC1
  // without.
  const auto flags = static_cast<char>(0x01 | (uv ? 0x04 : 0) | 0x40 | 0x80);
  // The order is fixed by the WebAuthn format: RP hash, flags, counter, AAGUID, two-byte length of
  // the ID, ID, public key, extensions. The high length byte can be zero because the ID has 32
  // bytes.
  const QByteArray authData = z.rpIdHash + QByteArray(1, flags) + be32(++_zaehler) + _aaguid + QByteArray(1, '\0') +
                              QByteArray(1, static_cast<char>(kennung.size())) + kennung +
                              CtapCbor::kodiere(cose(z.x, z.y, -7)) + CtapCbor::kodiere(erweiterung);
  QCborMap aussage;
  aussage.insert(QStringLiteral("alg"), -7);
  aussage.insert(QStringLiteral("sig"), _signiere(z, authData, hash));
  QCborMap a;
  a.insert(1, QStringLiteral("packed"));
  a.insert(2, authData);
  a.insert(3, aussage);
  return a;
}

QCborMap SoftwareStick::_behaupte(const QCborMap& p) {
  const QByteArray rpIdHash = crypto::sha256(p.value(1).toString().toUtf8());
  const QByteArray hash = p.value(2).toByteArray();
  const Zugang* gefunden = nullptr;
  QByteArray kennung;
  for (const QCborValue& v : p.value(3).toArray()) {
    const auto it = _zugaenge.constFind(v.toMap().value(QStringLiteral("id")).toByteArray());
    // An ID that was made for another RP is passed over as if unknown. The first match in the
    // client's list wins.
    if (it != _zugaenge.constEnd() && it->rpIdHash == rpIdHash) {
      gefunden = &*it;
      kennung = it.key();
      break;
    }
  }
  // Comes before the check for a missing credential, so a wrong PIN proof answers 0x33 even when
  // no listed credential is known.
  const bool uv = _pruefePinAuth(p, 6, hash, false);
  if (!gefunden) throw 0x2E;  // no credentials
  ++beruehrungen;
  QByteArray erweiterungen;
  char flags = static_cast<char>(0x01 | (uv ? 0x04 : 0));
  const QCborMap hmac = p.value(4).toMap().value(QStringLiteral("hmac-secret")).toMap();
  if (_hmacSecret && !hmac.isEmpty()) {
    const SecretBytes geheim = _gemeinsam(hmac.value(1).toMap());
    const QByteArray saltEnc = hmac.value(2).toByteArray();
    // The encrypted salt is authenticated with the shared secret before it is decrypted.
    if (!constantTimeEquals(hmac.value(3).toByteArray(), crypto::hmacSha256(geheim.view(), saltEnc).first(16))) {
      throw 0x33;
    }
    const QByteArray salz = crypto::aesCbcDecrypt(geheim.view(), QByteArray(16, '\0'), saltEnc);
    // The key depends on uv, so the same salt gives one output with the PIN and a different one
    // without it.
    const QByteArray ausgabe = crypto::hmacSha256(uv ? gefunden->zufallMitUv : gefunden->zufallOhneUv, salz);
    QCborMap e;
    e.insert(QStringLiteral("hmac-secret"), crypto::aesCbcEncrypt(geheim.view(), QByteArray(16, '\0'), ausgabe));
    erweiterungen = CtapCbor::kodiere(e);
    flags = static_cast<char>(flags | 0x80);
  }
  // No credential data here, unlike in _lege: 37 bytes, then the extension output if there is any.
  const QByteArray authData = rpIdHash + QByteArray(1, flags) + be32(++_zaehler) + erweiterungen;
  QCborMap zugang;
  zugang.insert(QStringLiteral("id"), kennung);
  zugang.insert(QStringLiteral("type"), QStringLiteral("public-key"));
  QCborMap a;
  a.insert(1, zugang);
  a.insert(2, authData);
  a.insert(3, _signiere(*gefunden, authData, hash));
  return a;
}

}  // namespace kelto::test

namespace kelto::test {

namespace {

constexpr std::uint8_t kInit = CtapHidTransport::kInit;
constexpr std::uint8_t kKeepalive = CtapHidTransport::kKeepalive;
constexpr std::uint8_t kFehler = CtapHidTransport::kFehler;

QByteArray statuswort(std::uint16_t wort) {
  QByteArray sw(2, '\0');
  sw[0] = static_cast<char>(wort >> 8);
  sw[1] = static_cast<char>(wort & 0xFF);
  return sw;
}

}  // namespace

// Queued reports go out first. With an empty queue and _wartet set, a keepalive or a foreign
// report comes after the shorter of frist and keepaliveAbstand, so the reader does not run into a
// plain timeout and has to limit the total time itself.
QCoro::Task<QByteArray> StickHid::lies(std::chrono::milliseconds frist) {
  if (_eingang.empty() && _wartet) {
    co_await _uhr.sleep(std::min(frist, keepaliveAbstand));
    if (fremderStromNach) co_return CtapHidTransport::_bericht(0x11111111, 0x00, "fremd");
    co_return CtapHidTransport::_bericht(kZugeteilt, kKeepalive, QByteArray(1, '\x02'));
  }
  // A write may fill the queue during this sleep, hence the second look before giving up.
  if (_eingang.empty()) co_await _uhr.sleep(frist);
  if (_eingang.empty()) throw CtapFormatException(QStringLiteral("Keine Antwort vom Stick"));
  QByteArray b = _eingang.front();
  _eingang.pop_front();
  co_return b;
}

QCoro::Task<> StickHid::schreibe(QByteArray b) {
  if (b.size() != 64) throw std::logic_error("HID reports have 64 bytes");
  const std::uint32_t kanal = CtapHidTransport::_kanalVon(b);
  const auto art = static_cast<unsigned char>(b[4]);
  // The high bit marks the first report of a message, with 7 bytes of header and up to 57 of data;
  // later ones have 5 and 59. A 100-byte message arrives as 57 + 43, and the length cuts off the
  // padding.
  if (art & 0x80) {
    _art = art;
    _laenge = static_cast<unsigned char>(b[5]) * 256 + static_cast<unsigned char>(b[6]);
    _daten = b.mid(7, std::min<qsizetype>(_laenge, 57));
  } else {
    _daten += b.mid(5, std::min<qsizetype>(_laenge - _daten.size(), 59));
  }
  if (_daten.size() >= _laenge) _antworte(kanal);
  co_return;
}

void StickHid::_antworte(std::uint32_t kanal) {
  if (_art == kInit) {
    if (kanal != CtapHidTransport::kRundruf) {
      _eingang.push_back(CtapHidTransport::_bericht(kanal, kFehler, QByteArray("\0\x01\x0b", 3)));
      return;
    }
    _zugeteilt = true;
    // The answer begins with the bytes the host sent, by which it recognises its own reply. From
    // here on, requests are accepted on kZugeteilt.
    const QByteArray antwort = _daten + QByteArray("\x0a\x0b\x0c\x0d\x02\x01\x00\x00\x05", 9);
    for (const QByteArray& r : CtapHidTransport::_berichte(kanal, kInit, antwort)) _eingang.push_back(r);
    return;
  }
  if (!_zugeteilt || kanal != kZugeteilt) {
    // ERR_INVALID_CHANNEL
    _eingang.push_back(CtapHidTransport::_bericht(kanal, kFehler, QByteArray("\0\x01\x0b", 3)));
    return;
  }
  ++anfragen;
  // Requests before number stoertAb are answered without faults: with stoertAb at 3, the first two
  // pass and the third meets whatever is set below.
  if (anfragen < stoertAb) {
    for (const QByteArray& r : CtapHidTransport::_berichte(kanal, _art, _stick.antworte(_daten))) _eingang.push_back(r);
    return;
  }
  // Busy, waiting for a touch and silent all end before the stick sees the request, so its
  // counters and credentials stay as they were.
  if (beschaeftigt) {
    _eingang.push_back(CtapHidTransport::_bericht(kanal, kFehler, QByteArray("\0\x01\x06", 3)));
    return;
  }
  if (wartetAufBeruehrung) {
    _wartet = true;
    return;
  }
  if (stumm) return;
  // The stick has carried out the command by now, even if the faults below keep the answer from
  // arriving whole.
  const QByteArray antwort = _stick.antworte(_daten);
  for (int i = 0; i < keepalives; ++i)
    _eingang.push_back(CtapHidTransport::_bericht(kanal, kKeepalive, QByteArray(1, '\x02')));
  const std::uint32_t antwortKanal = falscherKanal ? kanal + 1 : kanal;
  const std::vector<QByteArray> berichte = CtapHidTransport::_berichte(antwortKanal, _art, antwort);
  const int anzahl = static_cast<int>(berichte.size());
  for (int index = 0; index < anzahl; ++index) {
    // The real answer breaks off after this many reports; _wartet then makes lies deliver foreign
    // reports once the queue is empty.
    if (fremderStromNach && index == *fremderStromNach) {
      _wartet = true;
      return;
    }
    if (index > 0 && fremdeBerichte) _eingang.push_back(CtapHidTransport::_bericht(0x11111111, 0x00, "fremd"));
    // Negative values count from the end: -1 with three reports gives (-1 + 3) % 3 = 2, the last
    // one.
    const bool verloren = verlorenerBericht && (*verlorenerBericht + anzahl) % anzahl == index;
    if (!verloren) _eingang.push_back(berichte[index]);
  }
}

QByteArray StickApdu::_teil(qsizetype hoechstens) {
  const qsizetype n = std::min<qsizetype>({hoechstens, teilGroesse, _rest.size()});
  QByteArray teil = _rest.first(n);
  _rest.remove(0, n);
  if (_rest.isEmpty()) return teil + statuswort(0x9000);
  // The low byte tells how much is left, with 00 for 256 or more: 44 bytes left give 612C, 344
  // give 6100.
  return teil + statuswort(static_cast<std::uint16_t>(0x6100 | (std::min<qsizetype>(_rest.size(), 256) & 0xFF)));
}

QByteArray StickApdu::austausche(const QByteArray& apdu) {
  apdus << apdu;
  // The APDU is already recorded, so with wegNach at 2 two exchanges succeed and the third throws.
  if (wegNach && apdus.size() > *wegNach) {
    throw ChannelException(QStringLiteral("tag-verloren"), QStringLiteral("Die Karte ist nicht mehr da"));
  }
  if (apdu.size() < 4) return statuswort(0x6700);
  const auto cla = static_cast<unsigned char>(apdu[0]);
  const auto ins = static_cast<unsigned char>(apdu[1]);
  // Body: nothing, Le, Lc data [Le], or the extended forms with a zero byte first.
  QByteArray daten;
  qsizetype le = 0;
  const QByteArray rumpf = apdu.mid(4);
  if (rumpf.size() == 1) {
    le = static_cast<unsigned char>(rumpf[0]);
    if (le == 0) le = 256;
  } else if (rumpf.size() > 1 && rumpf[0] != '\0') {
    const qsizetype lc = static_cast<unsigned char>(rumpf[0]);
    // Le may follow the data or be absent. The body 02 AA BB 00 has lc 2 and size 2 + lc, so the
    // data is AA BB and le is 256.
    if (rumpf.size() != 1 + lc && rumpf.size() != 2 + lc) return statuswort(0x6700);
    daten = rumpf.mid(1, lc);
    if (rumpf.size() == 2 + lc) le = rumpf.back() == '\0' ? 256 : static_cast<unsigned char>(rumpf.back());
  } else if (rumpf.size() >= 3) {
    const qsizetype lc = static_cast<unsigned char>(rumpf[1]) * 256 + static_cast<unsigned char>(rumpf[2]);
    if (lc == 0 && rumpf.size() == 3) {
      le = 65536;
    } else {
      if (rumpf.size() != 3 + lc && rumpf.size() != 5 + lc) return statuswort(0x6700);
      daten = rumpf.mid(3, lc);
      le = 65536;
    }
  } else if (!rumpf.isEmpty()) {
    return statuswort(0x6700);
  }

  if (ins == 0xA4) {
    if (cla != 0x00) return statuswort(0x6E00);
    if (daten != CtapNfcTransport::fidoAid()) return statuswort(0x6A82);
    if (selectWort != 0x9000) return statuswort(selectWort);
    // Selecting again drops a half-sent command and any part of an answer not yet fetched.
    _gewaehlt = true;
    _kette.clear();
    _rest.clear();
    return QByteArray("FIDO_2_0") + statuswort(0x9000);
  }
  if (ins == 0xC0) {
    if (cla != 0x00) return statuswort(0x6E00);
    // Announces more data without delivering any, however often the client asks.
    if (endlosWeiter) return statuswort(0x6110);
    if (_rest.isEmpty()) return statuswort(0x6985);
    return _teil(le);
  }
  if (ins != 0x10) return statuswort(0x6D00);
  if (cla != 0x80 && cla != 0x90) return statuswort(0x6E00);
  if (!_gewaehlt) return statuswort(0x6985);
  if (daten.isEmpty()) return statuswort(0x6700);
  _kette += daten;
  // Class 0x90 means further pieces follow, so they are only collected; 0x80 brings the last one
  // and runs the command.
  if (cla == 0x90) return statuswort(0x9000);
  const QByteArray nachricht = std::exchange(_kette, {});
  _rest = _stick.antworte(nachricht);
  // A missing or small Le still allows 256 bytes; teilGroesse can make the piece smaller, and the
  // client fetches the rest with 0xC0.
  return _teil(std::max<qsizetype>(le, 256));
}

namespace {
QCoro::Task<QByteArray> fertig(QByteArray antwort) { co_return antwort; }
}  // namespace

CtapNfcTransport::Austausch StickApdu::austausch() {
  // The exchange runs before the coroutine starts, so a lost card throws from the call itself and
  // not from the co_await. The function holds this, so the StickApdu must outlive it.
  return [this](QByteArray apdu) { return fertig(austausche(apdu)); };
}

StickKanal::StickKanal(ChannelRegistry& kanaele, StickHid& hid) : _kanaele(kanaele) {
  // The handler refers to this object and to hid, so hid must live as long as the handler is
  // registered. A method name it does not know gets an empty value.
  _kanaele.setHandler(QString::fromLatin1(UsbHidGeraet::kKanal),
                      [this, &hid](QString methode, QVariant argument) -> QCoro::Task<QVariant> {
                        const QVariantMap a = argument.toMap();
                        if (methode == QLatin1StringView("liste")) {
                          QVariantList sticks;
                          if (eingesteckt)
                            sticks << QVariantMap{{QStringLiteral("name"), QStringLiteral("/dev/hidraw0")}};
                          co_return sticks;
                        }
                        if (methode == QLatin1StringView("oeffne")) {
                          ++geoeffnet;
                          co_return QVariant();
                        }
                        if (methode == QLatin1StringView("lies")) {
                          const std::chrono::milliseconds frist(a.value(QStringLiteral("fristMs")).toLongLong());
                          co_return QVariant(co_await hid.lies(frist));
                        }
                        if (methode == QLatin1StringView("schreibe")) {
                          co_await hid.schreibe(a.value(QStringLiteral("daten")).toByteArray());
                          co_return QVariant();
                        }
                        if (methode == QLatin1StringView("schliesse")) co_await hid.schliesse();
                        co_return QVariant();
                      });
}

// Removes the handler before the object it points to is gone.
StickKanal::~StickKanal() { _kanaele.removeHandler(QString::fromLatin1(UsbHidGeraet::kKanal)); }

}  // namespace kelto::test
