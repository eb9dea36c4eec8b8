#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelto {

// Move-only bytes that are wiped when destroyed, moved from or cleared. Never copy them
// into QByteArray/QString (implicit sharing defeats the wipe); copies are explicit.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);  // zero-filled
  SecretBytes(const std::uint8_t* data, std::size_t size);
  static SecretBytes copyOf(QByteArrayView bytes);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const { return SecretBytes(_data, _size); }

  std::uint8_t* data() noexcept { return _data; }
  const std::uint8_t* data() const noexcept { return _data; }
  std::size_t size() const noexcept { return _size; }
  bool empty() const noexcept { return _size == 0; }
  std::uint8_t& operator[](std::size_t i) { return _data[i]; }
  std::uint8_t operator[](std::size_t i) const { return _data[i]; }

  QByteArrayView view() const noexcept {
    return QByteArrayView(reinterpret_cast<const char*>(_data), static_cast<qsizetype>(_size));
  }
  std::span<const std::uint8_t> span() const noexcept { return {_data, _size}; }
  // A slice [offset, offset + length) as a new secret.
  SecretBytes slice(std::size_t offset, std::size_t length) const;
  void clear() noexcept;

  // Explicit escape hatch to ordinary bytes, for values that stop being secret
  // (public keys computed from secrets, ciphertexts) or that a format must carry.
  QByteArray toByteArrayUnsafe() const {
    return QByteArray(reinterpret_cast<const char*>(_data), static_cast<qsizetype>(_size));
  }

 private:
  std::uint8_t* _data = nullptr;
  std::size_t _size = 0;
};

// Constant-time equality; unequal lengths compare false (the length is not secret).
bool constantTimeEquals(QByteArrayView a, QByteArrayView b) noexcept;

// Bytes from the operating system's secure random generator.
QByteArray randomBytes(std::size_t count);
SecretBytes randomSecret(std::size_t count);
// Uniform integer in [0, upperBound) without modulo bias; upperBound > 0.
std::uint32_t randomUniform(std::uint32_t upperBound);

// Starts libsodium once; every user of it calls this first.
void ensureSodium();

// Wipes a buffer that held secrets (for buffers owned by libraries or statements).
void wipe(void* data, std::size_t size) noexcept;
void wipe(QByteArray& bytes) noexcept;
// Texts that held a secret (a typed word). Only an unshared buffer can be wiped: a shared
// one stops debug builds with an assertion, since its other copies would keep the secret.
void wipe(QString& text) noexcept;

}  // namespace kelto
