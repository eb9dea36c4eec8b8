#include "signal/ratchet.h"

#include "signal/constants.h"
#include "signal/errors.h"

#include <limits>

namespace kelto::signalproto {

namespace {

// The DH ratchet step for a ratchet key the state has no chain for yet.
ReceiverChain& stepRatchet(SessionState& state, const PublicKey& theirRatchetKey) {
  RootAndChain receiving = rootStep(state.rootKey, state.senderChain.ratchetKeyPair.privateKey.agree(theirRatchetKey));
  KeyPair ourNewRatchet = KeyPair::generate();
  RootAndChain sending = rootStep(receiving.rootKey, ourNewRatchet.privateKey.agree(theirRatchetKey));
  state.rootKey = std::move(sending.rootKey);
  state.receiverChains.push_back(ReceiverChain{theirRatchetKey, std::move(receiving.chainKey), {}});
  if (state.receiverChains.size() > kMaxReceiverChains) state.receiverChains.erase(state.receiverChains.begin());
  const std::uint32_t sentOnOldChain = state.senderChain.chainKey.index;
  state.previousCounter = sentOnOldChain > 0 ? sentOnOldChain - 1 : 0;
  state.senderChain = SenderChain{std::move(ourNewRatchet), std::move(sending.chainKey)};
  return state.receiverChains.back();
}

// The message-key seed for `counter` on the chain: a stored skipped key for a late message,
// or the chain stepped forward, leaving the keys of the gap behind.
MessageKeys messageKeysFor(ReceiverChain& chain, std::uint32_t counter, std::uint32_t maxForwardJump) {
  const std::uint32_t index = chain.chainKey.index;
  if (counter < index) {
    for (auto it = chain.messageKeys.begin(); it != chain.messageKeys.end(); ++it) {
      if (it->index == counter) {
        MessageKeys keys = it->messageKeys();
        chain.messageKeys.erase(it);
        return keys;
      }
    }
    throw SignalError(ErrorDetail::duplicatedMessage, QStringLiteral("message counter %1 already used").arg(counter));
  }
  if (counter - index > maxForwardJump) {
    throwUnreadable(ErrorDetail::tooFarInFuture, QStringLiteral("message jumps %1 ahead").arg(counter - index));
  }
  // The gap's seeds go to the front, newest first, and the list is cut after kMaxMessageKeys.
  // Seeds that would be cut at once are never computed; the chain still steps through them.
  ChainKey chainKey = chain.chainKey.clone();
  for (std::uint32_t i = index; i < counter; ++i) {
    if (counter - i <= kMaxMessageKeys) chain.messageKeys.push_front(SkippedMessageKey{i, chainKey.messageKeySeed()});
    chainKey = chainKey.next();
  }
  while (chain.messageKeys.size() > kMaxMessageKeys) chain.messageKeys.pop_back();
  MessageKeys keys = MessageKeys::fromSeed(chainKey.messageKeySeed());
  chain.chainKey = chainKey.next();
  return keys;
}

}  // namespace

SignalMessage ratchetEncrypt(SessionState& state, QByteArrayView plaintext) {
  ChainKey& chainKey = state.senderChain.chainKey;
  if (chainKey.index == std::numeric_limits<std::uint32_t>::max()) {
    throwUnreadable(ErrorDetail::invalidState, QStringLiteral("sending chain exhausted"));
  }
  const MessageKeys keys = MessageKeys::fromSeed(chainKey.messageKeySeed());
  SignalMessage message =
      SignalMessage::create(state.senderChain.ratchetKeyPair.publicKey, chainKey.index, state.previousCounter,
                            encryptPayload(keys, plaintext), keys.macKey, state.localIdentity, state.remoteIdentity);
  chainKey = chainKey.next();
  return message;
}

QByteArray decryptWithState(SessionState& state, const SignalMessage& message, std::uint32_t maxForwardJump) {
  if (message.messageVersion() != state.sessionVersion) {
    throwUnreadable(ErrorDetail::badVersion, QStringLiteral("message version %1 on a session of version %2")
                                                 .arg(message.messageVersion())
                                                 .arg(state.sessionVersion));
  }
  ReceiverChain* chain = state.receiverChain(message.ratchetKey());
  if (!chain) chain = &stepRatchet(state, message.ratchetKey());
  const MessageKeys keys = messageKeysFor(*chain, message.counter(), maxForwardJump);
  if (!message.verifyMac(keys.macKey, state.remoteIdentity, state.localIdentity)) {
    throwUnreadable(ErrorDetail::badMac, QStringLiteral("message MAC does not match"));
  }
  QByteArray plaintext = decryptPayload(keys, message.body());
  state.pendingPreKey.reset();
  state.pendingKyberPreKey.reset();
  return plaintext;
}

}  // namespace kelto::signalproto
