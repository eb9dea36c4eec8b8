/*
 * Converts identity keys between the raw 32-byte form, the typed keys of the Signal layer and the
 * text address, and builds the failure names and exceptions that go with them. On the way to an
 * address a key is serialized, checked for length and type byte, stripped of that byte and
 * encoded. The way back decodes the address, puts the type byte in front and lets the Signal layer
 * parse the result. fromDerived computes the address along both routes before it hands out an
 * identity.
 */
#include "core/crypto/signal_identity_bridge.h"

#include "base/secret.h"
#include "core/crypto/kelto_address.h"
#include "signal/constants.h"

namespace kelto {

QByteArray SignalIdentity::rawPublicKey() const { return SignalIdentityBridge::rawPublicKeyOf(_keyPair.publicKey()); }

// The address is computed from the member, since the parameter has been moved from by then. This
// depends on _keyPair being declared before _address in the class.
SignalIdentity::SignalIdentity(signalproto::IdentityKeyPair keyPair, std::uint32_t registrationId)
    : _keyPair(std::move(keyPair)),
      _registrationId(registrationId),
      _address(KeltoAddress::encode(SignalIdentityBridge::rawPublicKeyOf(_keyPair.publicKey()))) {}

QString SignalIdentity::toString() const { return QStringLiteral("SignalIdentity(") + address() + QLatin1Char(')'); }

QString toString(SignalFailure failure) {
  switch (failure) {
    case SignalFailure::duplicate:
      return QStringLiteral("SignalFailure.duplicate");
    case SignalFailure::noSession:
      return QStringLiteral("SignalFailure.noSession");
    case SignalFailure::untrusted:
      return QStringLiteral("SignalFailure.untrusted");
    case SignalFailure::missingKey:
      return QStringLiteral("SignalFailure.missingKey");
    case SignalFailure::unreadable:
      return QStringLiteral("SignalFailure.unreadable");
  }
  // Reached only by a value outside the enumerators, which then reads as unreadable.
  return QStringLiteral("SignalFailure.unreadable");
}

ErneutEingespielt::ErneutEingespielt()
    : KeltoException(QStringLiteral("ErneutEingespielt"), QStringLiteral("Erstnachricht wiederholt")) {}

const ErneutEingespielt& ErneutEingespielt::instanz() {
  static const ErneutEingespielt instance;
  return instance;
}

// The base class is built before the members, so the message copies the address before the last
// initializer moves it away.
FremdeIdentitaet::FremdeIdentitaet(QString address)
    : KeltoException(QStringLiteral("FremdeIdentitaet"),
                     QStringLiteral("Schluessel passt nicht zur Adresse ") + address),
      _address(std::move(address)) {}

FremdesGeraet::FremdesGeraet(QString address, std::uint32_t deviceId)
    : KeltoException(QStringLiteral("FremdesGeraet"), QStringLiteral("Erstnachricht ohne gueltigen Nachweis fuer ") +
                                                          address + QLatin1Char(':') + QString::number(deviceId)),
      _address(std::move(address)),
      _deviceId(deviceId) {}

SignalIdentity SignalIdentityBridge::fromDerived(const DerivedKeys& keys, std::uint32_t registrationId) {
  signalproto::PrivateKey privateKey = signalproto::PrivateKey::deserialize(keys.identitySeed().view());
  // Must be taken before the private key is moved into the pair below.
  const signalproto::PublicKey publicKey = privateKey.publicKey();
  SignalIdentity identity(signalproto::IdentityKeyPair(publicKey, std::move(privateKey)), registrationId);
  const QString fromSignal = identity.address();
  const QString fromDerivation = keys.address();
  // Both addresses go back to the same seed, so a difference means that the two sides disagree
  // about the public key. Going on would show an address that does not belong to the key in use.
  if (fromSignal != fromDerivation) {
    throw StateError(QStringLiteral("Die Signal-Bibliothek errechnet aus demselben Schluessel eine andere Adresse (") +
                     fromSignal + QStringLiteral(" statt ") + fromDerivation + QLatin1Char(')'));
  }
  return identity;
}

std::uint32_t SignalIdentityBridge::newRegistrationId() { return 1 + randomUniform(kMaxRegistrationId); }

QByteArray SignalIdentityBridge::rawPublicKeyOfSerialized(QByteArrayView serialized) {
  // The length is tested first, so an empty view never reaches the access to byte 0.
  if (serialized.size() != static_cast<qsizetype>(signalproto::kEcSerializedLength) ||
      static_cast<std::uint8_t>(serialized[0]) != signalproto::kEcKeyType) {
    // An empty input also ends up here and has no type byte to report, hence the dash.
    const QString type =
        serialized.isEmpty() ? QStringLiteral("-") : QString::number(static_cast<std::uint8_t>(serialized[0]));
    throw StateError(QStringLiteral("unerwarteter Schluesselaufbau: ") + QString::number(serialized.size()) +
                     QStringLiteral(" Byte, Typ ") + type);
  }
  // Copies the bytes, so the result outlives the view; rawPublicKeyOf passes a temporary.
  return serialized.sliced(1).toByteArray();
}

QByteArray SignalIdentityBridge::rawPublicKeyOf(const signalproto::PublicKey& publicKey) {
  return rawPublicKeyOfSerialized(publicKey.serialize());
}

signalproto::PublicKey SignalIdentityBridge::publicKeyOfAddress(const QString& address) {
  QByteArray serialized(1, static_cast<char>(signalproto::kEcKeyType));
  serialized.append(KeltoAddress::decode(address));
  return signalproto::PublicKey::deserialize(serialized);
}

QString SignalIdentityBridge::addressOf(const signalproto::PublicKey& publicKey) {
  return KeltoAddress::encode(rawPublicKeyOf(publicKey));
}

}  // namespace kelto
