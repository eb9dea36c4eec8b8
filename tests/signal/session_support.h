#pragma once

#include "signal/errors.h"
#include "signal/random_source.h"

#include "vector_records.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QHash>
#include <QString>

#include <deque>
#include <optional>

namespace kelto::test {

// Runs `body` and returns the SignalError it throws, or none (recording a failure then).
template <typename Body>
std::optional<signalproto::SignalError> signalErrorOf(Body&& body) {
  try {
    body();
  } catch (const signalproto::SignalError& error) {
    return error;
  }
  ADD_FAILURE() << "no SignalError was thrown";
  return std::nullopt;
}

#define EXPECT_SIGNAL_ERROR(statement, expectedKind, expectedDetail)                                    \
  do {                                                                                                  \
    const auto _error = ::kelto::test::signalErrorOf([&] { statement; });                               \
    if (_error) {                                                                                       \
      EXPECT_EQ(_error->kind(), ::kelto::signalproto::ErrorKind::expectedKind) << _error->what();       \
      EXPECT_EQ(_error->detail(), ::kelto::signalproto::ErrorDetail::expectedDetail) << _error->what(); \
    }                                                                                                   \
  } while (false)

// Hands out queued values in place of the system generator; draws beyond the queue come from
// the system generator (key pairs) or fail the test (KEM and signature randomness).
class ScriptedRandomSource final : public signalproto::RandomSource {
 public:
  std::deque<QByteArray> keyPrivates;  // private keys of the next key pairs
  std::deque<QByteArray> kemRandomness;
  std::deque<QByteArray> signatureRandomness;

  signalproto::KeyPair nextKeyPair() override {
    if (keyPrivates.empty()) return signalproto::KeyPair::fromPrivateKey(signalproto::PrivateKey::generate());
    return signalproto::KeyPair::fromPrivateKey(signalproto::PrivateKey::deserialize(take(keyPrivates)));
  }
  SecretBytes nextKemRandomness() override { return SecretBytes::copyOf(takeRequired(kemRandomness)); }
  SecretBytes nextSignatureRandomness() override { return SecretBytes::copyOf(takeRequired(signatureRandomness)); }

 private:
  static QByteArray take(std::deque<QByteArray>& queue) {
    QByteArray value = queue.front();
    queue.pop_front();
    return value;
  }
  static QByteArray takeRequired(std::deque<QByteArray>& queue) {
    if (queue.empty()) {
      ADD_FAILURE() << "unexpected random draw";
      return QByteArray(32, '\0');
    }
    return take(queue);
  }
};

// The values of one vector file that holds a single scenario, by name.
class VectorValues {
 public:
  explicit VectorValues(const QString& relative) {
    for (const VectorRecord& record : readVectorRecords(relative)) {
      for (const auto& field : record.fields) _values.insert(field.first, field.second);
    }
  }
  QByteArray hex(const char* name) const { return QByteArray::fromHex(text(name).toLatin1()); }
  QString text(const char* name) const {
    const auto it = _values.find(QLatin1String(name));
    if (it == _values.end()) {
      ADD_FAILURE() << "vector value missing: " << name;
      return {};
    }
    return *it;
  }
  std::uint32_t number(const char* name) const { return text(name).toUInt(); }

 private:
  QHash<QString, QString> _values;
};

}  // namespace kelto::test
