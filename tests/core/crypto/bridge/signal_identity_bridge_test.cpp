/*
 * Checks the bridge between the keys derived from a seed and the key types of the Signal layer. An
 * identity is built from the derived seed, and its public key must lead to the same address that
 * the derivation gave. The other tests cover the conversions between the three forms of a public
 * key: 32 raw bytes, the serialized form with a type byte in front, and the address text.
 * Registration ids and the wording of the errors are pinned as well.
 */
#include "core/crypto/signal_identity_bridge.h"

#include "core/crypto/kelto_address.h"
#include "core/crypto/key_derivation.h"
#include "signal/errors.h"
#include "support/fehler_text.h"
#include "support/test_random.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

// Draws a new 64-byte seed on each call. The mismatch test needs this, since it combines the
// results of two calls that must not belong together.
DerivedKeys derivedKeys() { return KeyDerivation::fromSeedSync(SecretBytes::copyOf(test::randomTestBytes(64))); }

TEST(SignalIdentityBridge, BuildsTheIdentityFromTheDerivedSeed) {
  const DerivedKeys keys = derivedKeys();
  const SignalIdentity identity = SignalIdentityBridge::fromDerived(keys, 1234);
  EXPECT_EQ(identity.registrationId(), 1234u);
  EXPECT_EQ(identity.rawPublicKey(), keys.identityPublicKey());
  // The serialized form is the type byte 5 followed by the 32 raw bytes, 33 in all.
  EXPECT_EQ(identity.keyPair().publicKey().serialize(), QByteArray(1, '\x05') + keys.identityPublicKey());
  // The derived seed is taken over unchanged as the private key; any conversion on the way would
  // show here.
  EXPECT_EQ(identity.keyPair().privateKey().bytes().view(), keys.identitySeed().view());
  EXPECT_EQ(identity.address(), keys.address());
  // Comparing the whole text also makes sure that nothing but the address, above all no private
  // key, gets into it.
  EXPECT_EQ(identity.toString(), QStringLiteral("SignalIdentity(") + keys.address() + QStringLiteral(")"));
  // The identity signs as the key of its address.
  const QByteArray signature = identity.keyPair().sign("challenge");
  // The verifying key is recovered from the address alone, so whoever knows the address can check
  // the signature without any further key.
  EXPECT_TRUE(SignalIdentityBridge::publicKeyOfAddress(identity.address()).verifySignature("challenge", signature));
}

TEST(SignalIdentityBridge, RefusesWhenTheSignalKeyGivesAnotherAddress) {
  const DerivedKeys genuine = derivedKeys();
  const DerivedKeys other = derivedKeys();
  // The seed of one account is paired with the public key of another. DerivedKeys accepts this
  // combination, so the contradiction comes to light only in the bridge, which computes the public
  // key from the seed again.
  const DerivedKeys mismatched(genuine.identitySeed().clone(), other.identityPublicKey(), genuine.databaseKey().clone(),
                               genuine.attachmentsAtRestKey().clone(), genuine.deviceInfoKey().clone());
  const QString text = test::fehlerTextVon<StateError>([&] { SignalIdentityBridge::fromDerived(mismatched, 1); });
  // The first address is the one computed from the seed, the second the one that the given public
  // key claims.
  EXPECT_EQ(text, QStringLiteral("StateError: Die Signal-Bibliothek errechnet aus demselben Schluessel eine andere "
                                 "Adresse (") +
                      genuine.address() + QStringLiteral(" statt ") + other.address() + QStringLiteral(")"));
}

TEST(SignalIdentityBridge, NewRegistrationIdsCoverExactlyOneTo16380) {
  // Both trackers start at the opposite end, so neither start value can satisfy the checks after
  // the loop.
  std::uint32_t lowest = SignalIdentityBridge::kMaxRegistrationId;
  std::uint32_t highest = 1;
  // With 16 380 possible values, each one is drawn about 18 times on average, given an even
  // distribution.
  for (int i = 0; i < 300'000; ++i) {
    const std::uint32_t id = SignalIdentityBridge::newRegistrationId();
    // Stops at the first id outside the range instead of reporting up to 300 000 failures.
    ASSERT_GE(id, 1u);
    ASSERT_LE(id, 16380u);
    lowest = std::min(lowest, id);
    highest = std::max(highest, id);
  }
  // Both ends are reachable (the chance to miss one in 300 000 draws is about 1e-8).
  EXPECT_EQ(lowest, 1u);
  EXPECT_EQ(highest, 16380u);
}

TEST(SignalIdentityBridge, RawKeysOnlyFromThirtyThreeByteTypeFiveKeys) {
  const QByteArray raw = test::randomTestBytes(32);
  EXPECT_EQ(SignalIdentityBridge::rawPublicKeyOfSerialized(QByteArray(1, '\x05') + raw), raw);
  struct Row {
    QByteArray input;
    const char* text;
  };
  // Length and type byte are both checked, and both are named in the error. The first row has the
  // right type but one byte too few, the second the right length but type 7, the third one byte
  // too many. Empty input has no type byte to read, so the text shows a dash.
  const Row rows[] = {
      {raw.left(31).prepend('\x05'), "StateError: unerwarteter Schluesselaufbau: 32 Byte, Typ 5"},
      {QByteArray(1, '\x07') + raw, "StateError: unerwarteter Schluesselaufbau: 33 Byte, Typ 7"},
      {QByteArray(1, '\x05') + raw + '\0', "StateError: unerwarteter Schluesselaufbau: 34 Byte, Typ 5"},
      {QByteArray(), "StateError: unerwarteter Schluesselaufbau: 0 Byte, Typ -"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(test::fehlerTextVon<StateError>([&] { SignalIdentityBridge::rawPublicKeyOfSerialized(row.input); }),
              QString::fromLatin1(row.text));
  }
  const signalproto::PublicKey key = signalproto::KeyPair::generate().publicKey;
  EXPECT_EQ(SignalIdentityBridge::rawPublicKeyOf(key), key.raw());
}

TEST(SignalIdentityBridge, AddressesAndPublicKeysConvertBothWays) {
  const signalproto::PublicKey key = signalproto::KeyPair::generate().publicKey;
  const QString address = SignalIdentityBridge::addressOf(key);
  EXPECT_EQ(address, KeltoAddress::encode(key.raw()));
  // Upper case and a blank, dash and blank in the middle imitate an address as people write it
  // down. Decoding has to ignore all of this and still find the same key.
  QString written = address.toUpper();
  written.insert(28, QStringLiteral(" - "));
  const signalproto::PublicKey back = SignalIdentityBridge::publicKeyOfAddress(written);
  EXPECT_EQ(back, key);
  // Encoding again gives the plain spelling, not the one that was read.
  EXPECT_EQ(SignalIdentityBridge::addressOf(back), address);

  // Text that is no address fails with the format exception, which callers can tell apart from the
  // key error below.
  EXPECT_THROW(SignalIdentityBridge::publicKeyOfAddress(QStringLiteral("kein gueltiger text")),
               InvalidAddressFormatException);
  // An address is any 32 bytes with a checksum; a key the Signal layer refuses stays refused.
  QByteArray highBit = key.raw();
  // Byte 31 is the last one of the key. A Curve25519 public key uses 255 bits in little-endian
  // order, so the top bit of this byte is not part of the value. The address encoding takes it as
  // it is, with a matching checksum, and only building the Signal key fails.
  highBit[31] = static_cast<char>(highBit[31] | 0x80);
  EXPECT_THROW(SignalIdentityBridge::publicKeyOfAddress(KeltoAddress::encode(highBit)), signalproto::SignalError);
}

TEST(SignalFailures, TextForms) {
  EXPECT_EQ(toString(SignalFailure::duplicate), QStringLiteral("SignalFailure.duplicate"));
  EXPECT_EQ(toString(SignalFailure::noSession), QStringLiteral("SignalFailure.noSession"));
  EXPECT_EQ(toString(SignalFailure::untrusted), QStringLiteral("SignalFailure.untrusted"));
  EXPECT_EQ(toString(SignalFailure::missingKey), QStringLiteral("SignalFailure.missingKey"));
  EXPECT_EQ(toString(SignalFailure::unreadable), QStringLiteral("SignalFailure.unreadable"));
  // Pins the numeric value too: a new entry placed before the last one would shift it and fail
  // here.
  EXPECT_EQ(static_cast<int>(SignalFailure::unreadable), 4);

  EXPECT_EQ(ErneutEingespielt::instanz().text(), QStringLiteral("ErneutEingespielt: Erstnachricht wiederholt"));
  // Both calls must return the very same object, not merely an equal one.
  EXPECT_EQ(&ErneutEingespielt::instanz(), &ErneutEingespielt::instanz());
  const FremdeIdentitaet fremd(QStringLiteral("abc"));
  EXPECT_EQ(fremd.text(), QStringLiteral("FremdeIdentitaet: Schluessel passt nicht zur Adresse abc"));
  // The address can be read on its own, so callers need not cut it out of the text.
  EXPECT_EQ(fremd.address(), QStringLiteral("abc"));
  const FremdesGeraet geraet(QStringLiteral("abc"), 3);
  EXPECT_EQ(geraet.text(), QStringLiteral("FremdesGeraet: Erstnachricht ohne gueltigen Nachweis fuer abc:3"));
  EXPECT_EQ(geraet.deviceId(), 3u);
}

}  // namespace
}  // namespace kelto
