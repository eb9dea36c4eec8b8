/*
 * Runs the PIN exchange with a security key on top of the Ctap2 command layer. ClientPin fetches
 * the key's public point, and PinProtocolV1 turns it into a shared secret by ECDH. That secret
 * encrypts the PIN hash on its way out and decrypts the token that comes back, so both steps must
 * use the same protocol object; it is returned together with the token as a PinSitzung. Replies of
 * the wrong shape end in CtapFormatException, a refused PIN in PinFalschException.
 */
#include "core/fido/client_pin.h"

#include "base/crypto.h"

#include <QCborArray>

namespace kelto {

namespace {

constexpr std::uint8_t kClientPin = 0x06;

}  // namespace

QByteArray ctapBytes(const QCborValue& wert) {
  if (wert.isByteArray()) return wert.toByteArray();
  if (wert.isArray()) {
    QByteArray aus;
    for (const QCborValue& v : wert.toArray()) {
      // A bad entry stops the loop and leaves `aus` shorter than the list, so the size check below
      // rejects the whole value: [1, 256, 3] gives one byte against three entries. An empty list
      // yields empty bytes.
      if (!v.isInteger() || v.toInteger() < 0 || v.toInteger() > 255) break;
      aus += static_cast<char>(v.toInteger());
    }
    if (aus.size() == wert.toArray().size()) return aus;
  }
  throw CtapFormatException(QStringLiteral("erwartete Bytes"));
}

PinFalschException::PinFalschException(std::optional<int> versuche)
    : KeltoException(
          QStringLiteral("PinFalschException"),
          versuche ? QStringLiteral("PIN falsch, noch %1 Versuche").arg(*versuche) : QStringLiteral("PIN falsch")),
      _versuche(versuche) {}

QCoro::Task<PinProtocolV1> PinProtocolV1::aushandeln(QCborMap schluessel) {
  // COSE labels -2 and -3 hold the point's x and y. A missing label reads as undefined, which
  // ctapBytes refuses.
  const QByteArray x = ctapBytes(schluessel.value(-2));
  const QByteArray y = ctapBytes(schluessel.value(-3));
  if (x.size() != 32 || y.size() != 32) {
    throw CtapFormatException(QStringLiteral("Der Stick nannte einen Schluessel mit falscher Groesse"));
  }
  // Each agreement gets a new key pair; the private half stays in this function, while x and y go
  // into the platform map.
  const crypto::P256KeyPair eigen = crypto::p256Generate();
  SecretBytes punktX;
  try {
    punktX = crypto::p256Ecdh(eigen.privateKey, x, y);
  } catch (const crypto::CryptoException&) {
    throw CtapFormatException(QStringLiteral("Der Stick nannte keinen Punkt der Kurve"));
  }
  // The x coordinate comes padded to 32 bytes, leading zeros included.
  QByteArray hash = crypto::sha256(punktX.view());
  // Copies of the protocol object share this one buffer.
  auto geheimnis = std::make_shared<SecretBytes>(SecretBytes::copyOf(hash));
  wipe(hash);
  QCborMap plattform;
  plattform.insert(1, 2);
  plattform.insert(3, -25);
  plattform.insert(-1, 1);
  plattform.insert(-2, eigen.x);
  plattform.insert(-3, eigen.y);
  co_return PinProtocolV1(std::move(geheimnis), plattform);
}

QByteArray PinProtocolV1::verschluessele(QByteArrayView daten) const {
  // Nothing is padded here: 32 bytes pass, 20 throw.
  if (daten.size() % 16 != 0) throw ArgumentError(QStringLiteral("CTAP2 verschluesselt nur Vielfache von 16 Byte"));
  return crypto::aesCbcEncrypt(_geheimnis->view(), QByteArray(16, '\0'), daten);
}

QByteArray PinProtocolV1::entschluessele(QByteArrayView daten) const {
  if (daten.size() % 16 != 0) throw ArgumentError(QStringLiteral("CTAP2 entschluesselt nur Vielfache von 16 Byte"));
  return crypto::aesCbcDecrypt(_geheimnis->view(), QByteArray(16, '\0'), daten);
}

QByteArray PinProtocolV1::beglaubige(QByteArrayView schluessel, QByteArrayView daten) {
  return crypto::hmacSha256(schluessel, daten).first(16);
}

QByteArray PinProtocolV1::verschluesselePinHash(const SecretBytes& pinUtf8) const {
  QByteArray hash = crypto::sha256(pinUtf8.view());
  // Half of the 32-byte digest is exactly one AES block, which satisfies the multiple-of-16 rule.
  QByteArray ergebnis = verschluessele(QByteArrayView(hash).first(16));
  wipe(hash);
  return ergebnis;
}

QCoro::Task<std::optional<int>> ClientPin::verbleibendeVersuche() {
  // Key 1 is the PIN protocol, key 2 the sub-command; the retry count comes back under key 3.
  const QByteArray anfrage = CtapCbor::kodiere(QCborMap{{1, 1}, {2, 1}});
  const QCborMap antwort = co_await _ctap.befehl(kClientPin, anfrage);
  if (!antwort.value(3).isInteger()) co_return std::nullopt;
  co_return static_cast<int>(antwort.value(3).toInteger());
}

QCoro::Task<PinProtocolV1> ClientPin::holeSchluesselAustausch() {
  const QByteArray anfrage = CtapCbor::kodiere(QCborMap{{1, 1}, {2, 2}});
  const QCborMap antwort = co_await _ctap.befehl(kClientPin, anfrage);
  if (!antwort.value(1).isMap()) throw CtapFormatException(QStringLiteral("Der Stick nannte keinen Schluessel"));
  co_return co_await PinProtocolV1::aushandeln(antwort.value(1).toMap());
}

QCoro::Task<PinSitzung> ClientPin::holeToken(SecretBytes pinUtf8) {
  PinProtocolV1 protokoll = co_await holeSchluesselAustausch();
  const QByteArray pinHashEnc = protokoll.verschluesselePinHash(pinUtf8);
  QCborMap anfrage;
  anfrage.insert(1, 1);
  anfrage.insert(2, 5);
  // The key must receive the public half from the agreement that encrypted the PIN hash, or it
  // derives a different secret.
  anfrage.insert(3, protokoll.plattformSchluessel());
  anfrage.insert(6, pinHashEnc);
  QCborMap antwort;
  // C++ forbids co_await inside a catch handler, so the handler notes the code and the retry query
  // runs after it.
  int falschCode = 0;
  try {
    antwort = co_await _ctap.befehl(kClientPin, CtapCbor::kodiere(anfrage));
  } catch (const CtapException& e) {
    // 0x34 (blocked until the key is plugged in again) refuses even the right PIN: it is no
    // wrong PIN, and must not read as one, or the user may reset a key whose PIN is fine.
    if (e.code() != 0x31 && e.code() != 0x33) throw;
    falschCode = e.code();
  }
  if (falschCode) {
    std::optional<int> versuche;
    // The count is optional: if this query fails too, the wrong PIN is still reported, without a
    // number.
    try {
      versuche = co_await verbleibendeVersuche();
    } catch (...) {
    }
    throw PinFalschException(versuche);
  }
  if (!antwort.value(2).isByteArray()) throw CtapFormatException(QStringLiteral("Der Stick lieferte kein Token"));
  // Must run before `protokoll` is moved into the result.
  QByteArray token = protokoll.entschluessele(antwort.value(2).toByteArray());
  PinSitzung sitzung{std::move(protokoll), SecretBytes::copyOf(token)};
  wipe(token);
  co_return sitzung;
}

}  // namespace kelto
