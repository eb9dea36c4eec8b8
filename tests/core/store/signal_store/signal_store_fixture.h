/*
 * Helpers that let tests hold Signal conversations between stores in memory. The usual order is
 * legeSchluesselAn and buendelVon on the receiving store, baueSitzung with that bundle on the
 * sending one, then verschluessele and entschluessele. The store carries the state between these
 * calls, and all of them use the fixed time kJetzt where a time is needed.
 */
#pragma once

#include "base/secret.h"
#include "core/crypto/key_derivation.h"
#include "core/crypto/signal_identity_bridge.h"
#include "core/store/signal_store.h"
#include "signal/session.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace kelto::test {

constexpr std::int64_t kJetzt = 1'760'000'000'000;  // a fixed "now" in ms

// Draws a new random seed, so two calls give two different identities.
inline DerivedKeys neueSchluessel() { return KeyDerivation::fromSeedSync(randomSecret(64)); }

inline std::unique_ptr<KeltoSignalStore> neuerStore(const DerivedKeys& keys, std::uint32_t registrationId,
                                                    SignalStoreState state = {}) {
  return std::make_unique<KeltoSignalStore>(SignalIdentityBridge::fromDerived(keys, registrationId), std::move(state));
}

// One party of a conversation: derived keys, its address and a store without a database.
struct Teilnehmer {
  explicit Teilnehmer(std::uint32_t registrationId) : keys(neueSchluessel()), store(neuerStore(keys, registrationId)) {}

  QString name() const { return keys.address(); }
  signalproto::ProtocolAddress adresse(std::uint32_t deviceId = 1) const { return {name(), deviceId}; }

  // Must stay declared before store: members are initialised in this order, and the store is built
  // from the keys.
  DerivedKeys keys;
  std::unique_ptr<KeltoSignalStore> store;
};

// Puts fresh keys with the given ids into the store, as the pre-key stock does.
inline void legeSchluesselAn(KeltoSignalStore& store, std::optional<std::uint32_t> preKeyId, std::uint32_t signedId,
                             std::uint32_t kyberId, bool letzteRettung) {
  // Signs the signed pre-key and the Kyber key; a peer checks both signatures against the identity
  // key in the bundle.
  const signalproto::PrivateKey& identity = store.identity().keyPair().privateKey();
  if (preKeyId) store.storePreKey(*preKeyId, signalproto::PreKeyRecord::generate(*preKeyId));
  // An existing signed pre-key is kept, so repeated calls can share one signedId. Replacing it
  // would invalidate bundles already built from it.
  if (!store.loadSignedPreKey(signedId)) {
    store.storeSignedPreKey(signedId, signalproto::SignedPreKeyRecord::generate(signedId, identity, kJetzt));
  }
  // Generated on each call, unlike the signed pre-key, so each call should bring its own kyberId.
  auto kyber = signalproto::KyberPreKeyRecord::generate(kyberId, identity, kJetzt);
  if (letzteRettung) {
    store.storeLastResortKyberPreKey(kyberId, kyber);
  } else {
    store.storeKyberPreKey(kyberId, kyber);
  }
}

// The bundle a peer would fetch for these ids of the store's keys.
inline signalproto::PreKeyBundle buendelVon(KeltoSignalStore& store, std::uint32_t deviceId,
                                            std::optional<std::uint32_t> preKeyId, std::uint32_t signedId,
                                            std::uint32_t kyberId) {
  const auto spk = store.loadSignedPreKey(signedId);
  const auto kyber = store.loadKyberPreKey(kyberId);
  // Both keys are mandatory in a bundle, whereas the one-time pre-key may be absent.
  if (!spk || !kyber) throw StateError(QStringLiteral("Bundle-Schluessel fehlen"));
  std::optional<signalproto::PublicKey> preKeyPublic;
  // Id and public key are either both set or both empty. value() throws if the id is given but the
  // store no longer holds that key.
  if (preKeyId) preKeyPublic = store.loadPreKey(*preKeyId).value().publicKey();
  return signalproto::PreKeyBundle(store.getLocalRegistrationId(), deviceId, preKeyId, preKeyPublic, signedId,
                                   spk->publicKey(), spk->signature(), store.identity().keyPair().publicKey(), kyberId,
                                   kyber->publicKey(), kyber->signature());
}

// Needs a session with the recipient, made by baueSitzung or by decrypting a first message from
// them.
inline signalproto::CiphertextMessage verschluessele(KeltoSignalStore& store, const signalproto::ProtocolAddress& an,
                                                     const QByteArray& text) {
  signalproto::Stores stores = store.stores();
  return signalproto::encrypt(an, text, kJetzt, stores);
}

inline QByteArray entschluessele(KeltoSignalStore& store, const signalproto::ProtocolAddress& von,
                                 const signalproto::CiphertextMessage& nachricht) {
  signalproto::Stores stores = store.stores();
  // Type 3 is a pre-key message, which also sets up the session on the receiving side; the other
  // messages here need one that exists.
  if (nachricht.type == 3) {
    return signalproto::decrypt(von, signalproto::PreKeySignalMessage::deserialize(nachricht.serialized), stores);
  }
  return signalproto::decrypt(von, signalproto::SignalMessage::deserialize(nachricht.serialized), stores);
}

// Sets up the sender's side alone. The other party gets its session when it decrypts the first
// message.
inline void baueSitzung(KeltoSignalStore& store, const signalproto::ProtocolAddress& mit,
                        const signalproto::PreKeyBundle& bundle) {
  signalproto::Stores stores = store.stores();
  signalproto::processPreKeyBundle(mit, bundle, kJetzt, stores);
}

inline GespeicherteBytes bytesVon(const char* text) {
  return std::make_shared<const SecretBytes>(SecretBytes::copyOf(QByteArray(text)));
}

// The state's content compared by value (byte values, not their sharing).
inline void erwarteGleichenZustand(const SignalStoreState& a, const SignalStoreState& b) {
  // Walks both containers in step. The size check has to come first, because iy is not tested
  // against its own end.
  auto gleicheWerte = [](const auto& x, const auto& y, auto wert) {
    if (x.size() != y.size()) return false;
    for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy) {
      if (ix->first != iy->first || wert(ix->second) != wert(iy->second)) return false;
    }
    return true;
  };
  const auto bytes = [](const GespeicherteBytes& w) { return w->view().toByteArray(); };
  // Appends the flag as one more byte, so equal records with different letzteRettung values count
  // as different.
  const auto kyber = [](const KyberEintrag& e) { return e.record->view().toByteArray() + char(e.letzteRettung); };
  const auto roh = [](const QByteArray& w) { return w; };
  EXPECT_TRUE(gleicheWerte(a.identities, b.identities, roh)) << "identities";
  EXPECT_TRUE(gleicheWerte(a.preKeys, b.preKeys, bytes)) << "preKeys";
  EXPECT_TRUE(gleicheWerte(a.signedPreKeys, b.signedPreKeys, bytes)) << "signedPreKeys";
  EXPECT_TRUE(gleicheWerte(a.kyberPreKeys, b.kyberPreKeys, kyber)) << "kyberPreKeys";
  EXPECT_EQ(a.kyberBenutzt, b.kyberBenutzt) << "kyberBenutzt";
  EXPECT_TRUE(gleicheWerte(a.sessions, b.sessions, bytes)) << "sessions";
}

}  // namespace kelto::test
