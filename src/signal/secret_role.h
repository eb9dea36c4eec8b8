#pragma once

#include "base/errors.h"
#include "base/secret.h"

#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelto::signalproto {

// A fixed-length secret with a role. Each role is its own type (a tag struct), so a
// chain key cannot be passed where a message key is expected. Move-only and wiped like
// SecretBytes; copies are explicit (clone()).
template <typename Role, std::size_t Length>
class SecretRole {
 public:
  static constexpr std::size_t kLength = Length;

  // Takes over the bytes; a wrong length is a programmer error.
  explicit SecretRole(SecretBytes bytes) : _bytes(std::move(bytes)) {
    if (_bytes.size() != Length) {
      throw argumentError("bytes", QStringLiteral("erwartet %1 Bytes, erhalten %2").arg(Length).arg(_bytes.size()));
    }
  }
  static SecretRole copyOf(QByteArrayView bytes) { return SecretRole(SecretBytes::copyOf(bytes)); }
  static SecretRole copyOf(std::span<const std::uint8_t> bytes) {
    return SecretRole(SecretBytes(bytes.data(), bytes.size()));
  }

  SecretRole(SecretRole&&) noexcept = default;
  SecretRole& operator=(SecretRole&&) noexcept = default;
  SecretRole(const SecretRole&) = delete;
  SecretRole& operator=(const SecretRole&) = delete;

  SecretRole clone() const { return SecretRole(_bytes.clone()); }

  const SecretBytes& bytes() const noexcept { return _bytes; }
  const std::uint8_t* data() const noexcept { return _bytes.data(); }
  std::size_t size() const noexcept { return _bytes.size(); }
  QByteArrayView view() const noexcept { return _bytes.view(); }
  std::span<const std::uint8_t> span() const noexcept { return _bytes.span(); }

  // Constant-time comparison (for tests and key checks).
  bool equals(const SecretRole& other) const noexcept { return constantTimeEquals(view(), other.view()); }

 private:
  SecretBytes _bytes;
};

}  // namespace kelto::signalproto
