/*
 * Keeps secret bytes in one heap buffer per object and overwrites them with libsodium before the
 * memory is freed. Moves hand that buffer on instead of copying it, and each release goes through
 * clear(). The random functions start the library themselves through ensureSodium().
 */
#include "base/secret.h"

#include "base/errors.h"

#include <sodium.h>

#include <cstring>
#include <new>
#include <utility>

namespace kelto {

// The static makes sodium_init run once, even when threads race here; a failure is remembered, so
// later calls throw too. A result of 1 means already started, hence >= 0.
void ensureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw StateError(QStringLiteral("libsodium konnte nicht gestartet werden"));
}

// Size 0 allocates nothing and keeps a null pointer, which is why the copying constructor skips
// memcpy then.
SecretBytes::SecretBytes(std::size_t size) : _data(size ? new std::uint8_t[size]() : nullptr), _size(size) {}

SecretBytes::SecretBytes(const std::uint8_t* data, std::size_t size) : SecretBytes(size) {
  if (size) std::memcpy(_data, data, size);
}

SecretBytes SecretBytes::copyOf(QByteArrayView bytes) {
  return SecretBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
}

SecretBytes::~SecretBytes() { clear(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : _data(std::exchange(other._data, nullptr)), _size(std::exchange(other._size, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this test a self-move would wipe the very bytes it should keep.
  if (this != &other) {
    clear();
    _data = std::exchange(other._data, nullptr);
    _size = std::exchange(other._size, 0);
  }
  return *this;
}

SecretBytes SecretBytes::slice(std::size_t offset, std::size_t length) const {
  // Testing offset first keeps the subtraction from wrapping: of 32 bytes, offset 30 with length 4
  // throws because 4 > 2.
  if (offset > _size || length > _size - offset) {
    throw ArgumentError(QStringLiteral("Ausschnitt liegt ausserhalb des Geheimnisses"));
  }
  return SecretBytes(_data + offset, length);
}

void SecretBytes::clear() noexcept {
  if (_data) {
    // Must come before delete[]; the resets below make a second call, such as the destructor's,
    // harmless.
    sodium_memzero(_data, _size);
    delete[] _data;
  }
  _data = nullptr;
  _size = 0;
}

bool constantTimeEquals(QByteArrayView a, QByteArrayView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.isEmpty()) return true;
  return sodium_memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size())) == 0;
}

QByteArray randomBytes(std::size_t count) {
  ensureSodium();
  QByteArray out(static_cast<qsizetype>(count), Qt::Uninitialized);
  randombytes_buf(out.data(), count);
  return out;
}

SecretBytes randomSecret(std::size_t count) {
  ensureSodium();
  SecretBytes out(count);
  randombytes_buf(out.data(), count);
  return out;
}

std::uint32_t randomUniform(std::uint32_t upperBound) {
  // No number lies in [0, 0), so zero is refused rather than answered.
  if (upperBound == 0) throw argumentError("upperBound", QStringLiteral("muss groesser als 0 sein"));
  ensureSodium();
  return randombytes_uniform(upperBound);
}

void wipe(void* data, std::size_t size) noexcept {
  if (data && size) sodium_memzero(data, size);
}

void wipe(QByteArray& bytes) noexcept {
  // Only a buffer this array owns alone can be wiped; a shared one would be copied first.
  if (!bytes.isEmpty() && bytes.isDetached()) {
    sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
  }
  bytes.clear();
}

void wipe(QString& text) noexcept {
  if (!text.isEmpty()) {
    // A shared buffer has copies this call cannot reach: the secret would live on unnoticed.
    // Callers detach or never copy; getting here is a programming error.
    Q_ASSERT_X(text.isDetached(), "wipe", "shared text cannot be wiped");
    // Sizes count UTF-16 units, so 10 units are 20 bytes. Release builds drop the assertion, and a
    // shared text is then only let go.
    if (text.isDetached()) sodium_memzero(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  }
  text.clear();
}

}  // namespace kelto
