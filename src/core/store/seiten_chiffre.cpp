#include "core/store/seiten_chiffre.h"

#include "base/codec.h"
#include "core/store/sqlite_api.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <pthread.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace kelto::seiten_chiffre {

namespace {

// SQLCipher 4.6's table of crypto functions. The library copies it into every keyed connection
// and calls through it; the order and the types of its members are the library's binary
// interface, which its installed headers do not declare.
struct Anbieter {
  int (*activate)(void* ctx);
  int (*deactivate)(void* ctx);
  const char* (*get_provider_name)(void* ctx);
  int (*add_random)(void* ctx, void* buffer, int length);
  int (*random)(void* ctx, void* buffer, int length);
  int (*hmac)(void* ctx, int algorithm, unsigned char* key, int key_sz, unsigned char* in, int in_sz,
              unsigned char* in2, int in2_sz, unsigned char* out);
  int (*kdf)(void* ctx, int algorithm, const unsigned char* pass, int pass_sz, unsigned char* salt, int salt_sz,
             int workfactor, int key_sz, unsigned char* key);
  int (*cipher)(void* ctx, int mode, unsigned char* key, int key_sz, unsigned char* iv, unsigned char* in, int in_sz,
                unsigned char* out);
  const char* (*get_cipher)(void* ctx);
  int (*get_key_sz)(void* ctx);
  int (*get_iv_sz)(void* ctx);
  int (*get_block_sz)(void* ctx);
  int (*get_hmac_sz)(void* ctx, int algorithm);
  int (*ctx_init)(void** ctx);
  int (*ctx_free)(void** ctx);
  int (*fips_status)(void* ctx);
  const char* (*get_provider_version)(void* ctx);
};

}  // namespace

}  // namespace kelto::seiten_chiffre

// Exported by libsqlcipher; declared in its private header only.
extern "C" {
void* sqlcipher_get_provider(void);
int sqlcipher_register_provider(void* anbieter);
int sqlcipher_openssl_setup(void* anbieter);
void* sqlcipher_malloc(sqlite3_uint64 groesse);
char* sqlcipher_version(void);
}

namespace kelto::seiten_chiffre {

namespace {

// The library's codes for the HMAC digests (its pragma cipher_hmac_algorithm).
constexpr std::array<const char*, 3> kDigeste{"SHA1", "SHA256", "SHA512"};
constexpr int kAesSchluessel = 32;
// What the kept contexts are keyed with between pages.
constexpr std::array<unsigned char, kAesSchluessel> kNullen{};

std::atomic<bool> gNurBibliothek{false};

// Counts the forks: a child process must not draw the IVs its parent draws.
std::atomic<unsigned> gGabelungen{0};

// The IV generator of one thread: ChaCha20 under a key from the system's generator, one nonce
// per draw; a new key after a million draws and in a forked child.
struct Strom {
  static constexpr std::uint64_t kNeuNach = std::uint64_t{1} << 20;
  std::array<unsigned char, crypto_stream_chacha20_ietf_KEYBYTES> schluessel{};
  std::uint64_t gezogen = kNeuNach;
  unsigned gabelung = 0;

  Strom() = default;
  ~Strom() { sodium_memzero(schluessel.data(), schluessel.size()); }
  Strom(const Strom&) = delete;
  Strom& operator=(const Strom&) = delete;

  void zieh(unsigned char* ziel, std::size_t laenge) {
    const unsigned jetzt = gGabelungen.load(std::memory_order_relaxed);
    if (gezogen >= kNeuNach || gabelung != jetzt) {
      randombytes_buf(schluessel.data(), schluessel.size());
      gezogen = 0;
      gabelung = jetzt;
    }
    std::array<unsigned char, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
    std::memcpy(nonce.data(), &gezogen, sizeof gezogen);
    ++gezogen;
    crypto_stream_chacha20_ietf(ziel, laenge, nonce.data(), schluessel.data());
  }
};

// What one thread keeps: the cipher and the MAC fetched once, a cipher context and one HMAC
// context per digest, each keyed for a page and with zeros after it, and the IV generator.
struct Faden {
  Strom strom;
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER_CTX* chiffre = EVP_CIPHER_CTX_new();
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  std::array<EVP_MAC_CTX*, kDigeste.size()> macs{};

  Faden() {
    if (hmac == nullptr) return;
    for (std::size_t i = 0; i < kDigeste.size(); ++i) {
      EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
      char* name = const_cast<char*>(kDigeste[i]);
      const OSSL_PARAM parameter[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                                      OSSL_PARAM_construct_end()};
      if (mac != nullptr && EVP_MAC_CTX_set_params(mac, parameter) != 1) {
        EVP_MAC_CTX_free(mac);
        mac = nullptr;
      }
      macs[i] = mac;
    }
  }
  ~Faden() {
    for (EVP_MAC_CTX* mac : macs) EVP_MAC_CTX_free(mac);
    EVP_MAC_free(hmac);
    EVP_CIPHER_CTX_free(chiffre);
    EVP_CIPHER_free(aes);
  }
  Faden(const Faden&) = delete;
  Faden& operator=(const Faden&) = delete;
};

Faden& faden() {
  thread_local Faden f;
  return f;
}

// The reserve of a page (its IV and the bytes after the HMAC) and a new file's salt.
int zufall(void*, void* ziel, int laenge) {
  if (laenge < 0) return SQLITE_ERROR;
  faden().strom.zieh(static_cast<unsigned char*>(ziel), static_cast<std::size_t>(laenge));
  return SQLITE_OK;
}

int hmac(void*, int algorithmus, unsigned char* schluessel, int schluesselLaenge, unsigned char* ein, int einLaenge,
         unsigned char* ein2, int ein2Laenge, unsigned char* aus) {
  if (algorithmus < 0 || algorithmus >= static_cast<int>(kDigeste.size()) || ein == nullptr || einLaenge < 0 ||
      ein2Laenge < 0 || schluesselLaenge <= 0) {
    return SQLITE_ERROR;
  }
  EVP_MAC_CTX* mac = faden().macs[static_cast<std::size_t>(algorithmus)];
  if (mac == nullptr) return SQLITE_ERROR;
  if (EVP_MAC_init(mac, schluessel, static_cast<std::size_t>(schluesselLaenge), nullptr) != 1) return SQLITE_ERROR;
  // Known once the context is keyed.
  const std::size_t groesse = EVP_MAC_CTX_get_mac_size(mac);
  std::size_t laenge = 0;
  const bool gut = EVP_MAC_update(mac, ein, static_cast<std::size_t>(einLaenge)) == 1 &&
                   (ein2 == nullptr || EVP_MAC_update(mac, ein2, static_cast<std::size_t>(ein2Laenge)) == 1) &&
                   EVP_MAC_final(mac, aus, &laenge, groesse) == 1 && laenge == groesse;
  // The kept context forgets the database's key: it holds a zero key until the next page.
  EVP_MAC_init(mac, kNullen.data(), kAesSchluessel, nullptr);
  return gut ? SQLITE_OK : SQLITE_ERROR;
}

// AES-256-CBC without padding over whole blocks; `modus` 1 encrypts, 0 decrypts.
int chiffre(void*, int modus, unsigned char* schluessel, int schluesselLaenge, unsigned char* iv, unsigned char* ein,
            int einLaenge, unsigned char* aus) {
  Faden& f = faden();
  if (f.aes == nullptr || f.chiffre == nullptr || schluesselLaenge != kAesSchluessel || einLaenge < 0 ||
      (modus != 0 && modus != 1)) {
    return SQLITE_ERROR;
  }
  int teil = 0;
  int rest = 0;
  const bool gut = EVP_CipherInit_ex2(f.chiffre, f.aes, schluessel, iv, modus, nullptr) == 1 &&
                   EVP_CIPHER_CTX_set_padding(f.chiffre, 0) == 1 &&
                   EVP_CipherUpdate(f.chiffre, aus, &teil, ein, einLaenge) == 1 &&
                   EVP_CipherFinal_ex(f.chiffre, aus + teil, &rest) == 1 && teil + rest == einLaenge;
  // Nor does the cipher context keep the key's schedule.
  EVP_CipherInit_ex2(f.chiffre, nullptr, kNullen.data(), nullptr, modus, nullptr);
  return gut ? SQLITE_OK : SQLITE_ERROR;
}

bool bekannteFassung() {
  char* fassung = sqlcipher_version();  // "4.6.1 community"
  const bool passt = fassung != nullptr && std::strncmp(fassung, "4.6.", 4) == 0;
  sqlite3_free(fassung);
  return passt;
}

// SQLCipher sets up its locks and its default table when a first connection is keyed and tears
// them down when the last keyed connection closes; a table can only be replaced while they are
// set up. One keyed in-memory connection, open for the life of the process, keeps them so. It
// holds no data, so its random key protects nothing.
bool halteBereit() {
  static sqlite3* anker = nullptr;
  if (sqlite3_open_v2(":memory:", &anker, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(anker);
    anker = nullptr;
    return false;
  }
  // The raw-key form x'<64 hex digits>', so that no key derivation runs.
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  const QByteArray schluessel =
      "x'" + codec::hexEncode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size()))).toLatin1() + "'";
  const bool gekeyt =
      sqlite3_key_v2(anker, "main", schluessel.constData(), static_cast<int>(schluessel.size())) == SQLITE_OK;
  if (!gekeyt || sqlcipher_get_provider() == nullptr) {
    sqlite3_close(anker);
    anker = nullptr;
    return false;
  }
  return true;
}

// Registers a table filled with the library's OpenSSL functions, with ours in it when `eigene`.
// Under the lock the library takes when it sets up or tears down its default table, so that a
// connection closing on another thread cannot free the table while it is swapped.
void registriere(bool eigene) {
  sqlite3_mutex* sperre = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MAIN);
  sqlite3_mutex_enter(sperre);
  const auto* jetzt = static_cast<const Anbieter*>(sqlcipher_get_provider());
  const bool sindEigene = jetzt != nullptr && jetzt->cipher == &chiffre;
  if (jetzt != nullptr && sindEigene != eigene) {
    // The library frees the table it replaces, and this one when its last keyed connection
    // closes, with its own allocator.
    auto* neu = static_cast<Anbieter*>(sqlcipher_malloc(sizeof(Anbieter)));
    if (neu != nullptr) {
      sqlcipher_openssl_setup(neu);
      if (eigene) {
        neu->random = &zufall;
        neu->hmac = &hmac;
        neu->cipher = &chiffre;
      }
      sqlcipher_register_provider(neu);
    }
  }
  sqlite3_mutex_leave(sperre);
}

}  // namespace

bool einrichten() {
  static const bool passt = [] {
    pthread_atfork(nullptr, nullptr, [] { gGabelungen.fetch_add(1, std::memory_order_relaxed); });
    return bekannteFassung() && halteBereit();
  }();
  if (passt) registriere(!gNurBibliothek.load());
  return passt;
}

void _nurBibliothek(bool an) { gNurBibliothek.store(an); }

bool _eigeneEingetragen() {
  sqlite3_mutex* sperre = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MAIN);
  sqlite3_mutex_enter(sperre);
  const auto* jetzt = static_cast<const Anbieter*>(sqlcipher_get_provider());
  const bool eigene = jetzt != nullptr && jetzt->cipher == &chiffre;
  sqlite3_mutex_leave(sperre);
  return eigene;
}

}  // namespace kelto::seiten_chiffre
