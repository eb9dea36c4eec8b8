/*
 * Derives the wallet's tree of keys from a seed, and signs and checks hashes on the secp256k1
 * curve. ausSeed makes the root and kind a child, both through ausTeilen, which rejects an invalid
 * key; pfad calls kind once per path step. A key object reaches its contents through a shared
 * pointer and computes its public key on first use. The functions in the inner namespace supply
 * the HMAC, the hashes and the DER signatures, and the curve operations share one library context.
 */
#include "core/wallet/schluessel.h"

#include "base/crypto.h"
#include "base/errors.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <secp256k1.h>

#include <array>
#include <cstring>

namespace kelto::wallet {

namespace {

constexpr std::size_t kTeil = 32;

// One context for signing and verifying, randomised once against side channels. The whole
// program runs its wallet work on one thread, but the context is read-only after creation.
const secp256k1_context* kontext() {
  static const secp256k1_context* const ctx = [] {
    secp256k1_context* neu = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    const SecretBytes saat = randomSecret(32);
    if (secp256k1_context_randomize(neu, saat.data()) != 1) {
      throw StateError(QStringLiteral("secp256k1-Kontext nicht zufaellig gemacht"));
    }
    return neu;
  }();
  return ctx;
}

const std::uint8_t* bytes(QByteArrayView view) { return reinterpret_cast<const std::uint8_t*>(view.data()); }

}  // namespace

HdSchluessel HdSchluessel::ausSeed(QByteArrayView seed) {
  SecretBytes i = schluessel::hmacSha512(QByteArrayView("Bitcoin seed", 12), seed);
  // One 64-byte MAC gives both parts: the left 32 bytes are the private key, the right 32 the
  // chain code. Checking here, before ausTeilen, makes an unusable result a StateError instead of
  // an argument error.
  if (secp256k1_ec_seckey_verify(kontext(), i.data()) != 1) {
    throw StateError(QStringLiteral("ungueltiger Wurzelschluessel"));
  }
  return ausTeilen(i.slice(0, kTeil), i.slice(kTeil, kTeil));
}

HdSchluessel HdSchluessel::ausTeilen(SecretBytes privat, SecretBytes kette) {
  if (privat.size() != kTeil || secp256k1_ec_seckey_verify(kontext(), privat.data()) != 1) {
    throw argumentError("privat", QStringLiteral("kein gueltiger privater Schluessel"));
  }
  if (kette.size() != kTeil) throw argumentError("kette", QStringLiteral("nicht 32 Bytes"));
  auto inhalt = std::make_shared<Inhalt>();
  inhalt->privat = std::move(privat);
  inhalt->kette = std::move(kette);
  return HdSchluessel(std::move(inhalt));
}

const QByteArray& HdSchluessel::oeffentlicherSchluessel() const {
  // The result is kept in the shared contents, so later calls skip the curve multiplication. It is
  // filled without a lock and so relies on the one-thread rule named at kontext().
  if (!_inhalt->oeffentlich) _inhalt->oeffentlich = schluessel::oeffentlich(_inhalt->privat);
  return *_inhalt->oeffentlich;
}

HdSchluessel HdSchluessel::kind(std::uint32_t index) const {
  for (;; ++index) {
    // The MAC input is 33 bytes of key and 4 of index. A plain child uses the compressed public
    // key; a hardened one uses a zero byte and the 32-byte private key, which fills the same 33
    // bytes.
    SecretBytes daten(33 + 4);
    if (index < kGehaertet) {
      const QByteArray& pub = oeffentlicherSchluessel();
      std::memcpy(daten.data(), pub.constData(), 33);
    } else {
      daten[0] = 0;
      std::memcpy(daten.data() + 1, privat().data(), kTeil);
    }
    // The index is written big-endian: 258 becomes 00 00 01 02.
    daten[33] = static_cast<std::uint8_t>(index >> 24);
    daten[34] = static_cast<std::uint8_t>(index >> 16);
    daten[35] = static_cast<std::uint8_t>(index >> 8);
    daten[36] = static_cast<std::uint8_t>(index);
    SecretBytes i = schluessel::hmacSha512(kette().view(), daten.view());
    // The addition below works in place, so it gets a copy: this key must keep its own value for
    // other children and for a further round of the loop.
    SecretBytes k = privat().clone();
    // Fails when IL is not below n or the sum is zero; the standard then moves to the next index.
    if (secp256k1_ec_seckey_tweak_add(kontext(), k.data(), i.data()) != 1) continue;
    return ausTeilen(std::move(k), i.slice(kTeil, kTeil));
  }
}

HdSchluessel HdSchluessel::pfad(const QString& pfad) const {
  const QStringList teile = pfad.split(QLatin1Char('/'));
  if (teile.first() != QLatin1String("m")) throw argumentError("pfad", pfad);
  HdSchluessel schluessel = *this;
  for (qsizetype n = 1; n < teile.size(); ++n) {
    QString teil = teile[n];
    // Both ' and h mark a hardened step and are cut off before the number is read: "84'" is read
    // as 84 and derived as 84 + kGehaertet.
    const bool gehaertet = teil.endsWith(QLatin1Char('\'')) || teil.endsWith(QLatin1Char('h'));
    if (gehaertet) teil.chop(1);
    bool ok = false;
    const qlonglong zahl = teil.toLongLong(&ok, 10);
    if (!ok) throw FormatError(QStringLiteral("keine Zahl im Pfad: ") + teile[n]);
    // The limit leaves room for adding kGehaertet without wrapping, and stops a step without a
    // mark from naming a hardened child.
    if (zahl < 0 || zahl > 0x7FFFFFFF) throw argumentError("pfad", pfad);
    const auto index = static_cast<std::uint32_t>(zahl);
    schluessel = schluessel.kind(gehaertet ? index + kGehaertet : index);
  }
  return schluessel;
}

namespace schluessel {

QByteArray oeffentlich(const SecretBytes& privat) {
  secp256k1_pubkey punkt;
  if (privat.size() != kTeil || secp256k1_ec_pubkey_create(kontext(), &punkt, privat.data()) != 1) {
    throw argumentError("privat", QStringLiteral("kein gueltiger privater Schluessel"));
  }
  QByteArray aus(33, '\0');
  std::size_t laenge = 33;
  secp256k1_ec_pubkey_serialize(kontext(), reinterpret_cast<std::uint8_t*>(aus.data()), &laenge, &punkt,
                                SECP256K1_EC_COMPRESSED);
  return aus;
}

SecretBytes hmacSha512(QByteArrayView key, QByteArrayView data) {
  SecretBytes aus(64);
  unsigned int laenge = 64;
  if (HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), bytes(data), static_cast<std::size_t>(data.size()),
           aus.data(), &laenge) == nullptr ||
      laenge != 64) {
    throw StateError(QStringLiteral("HMAC-SHA-512 fehlgeschlagen"));
  }
  return aus;
}

QByteArray sha256(QByteArrayView data) { return crypto::sha256(data); }

QByteArray sha256d(QByteArrayView data) { return crypto::sha256(crypto::sha256(data)); }

QByteArray hash160(QByteArrayView data) { return crypto::ripemd160(crypto::sha256(data)); }

QByteArray signiere(QByteArrayView hash, const SecretBytes& privat) {
  // The library takes bare pointers and reads 32 bytes from each, so both sizes must be checked
  // before the call.
  if (hash.size() != 32) throw argumentError("hash", QString::number(hash.size()));
  if (privat.size() != kTeil) throw argumentError("privat", QStringLiteral("nicht 32 Bytes"));
  secp256k1_ecdsa_signature sig;
  // A null nonce function selects RFC 6979 with HMAC-SHA-256.
  if (secp256k1_ecdsa_sign(kontext(), &sig, bytes(hash), privat.data(), nullptr, nullptr) != 1) {
    throw argumentError("privat", QStringLiteral("kein gueltiger privater Schluessel"));
  }
  secp256k1_ecdsa_signature_normalize(kontext(), &sig, &sig);  // low-S (already so; kept explicit)
  std::array<std::uint8_t, 72> der{};
  std::size_t laenge = der.size();
  secp256k1_ecdsa_signature_serialize_der(kontext(), der.data(), &laenge, &sig);
  return QByteArray(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(laenge));
}

namespace {
// A big-endian unsigned integer of up to 32 significant bytes into a 32-byte field.
bool inFeld(QByteArrayView zahl, std::uint8_t* feld) {
  while (!zahl.isEmpty() && zahl.front() == '\0') zahl = zahl.sliced(1);
  // Leading zeros are gone by now, such as the one DER puts before a value with its top bit set,
  // so 33 bytes can pass as 32. A shorter number is aligned to the right.
  if (zahl.size() > 32) return false;
  std::memset(feld, 0, 32);
  std::memcpy(feld + 32 - zahl.size(), zahl.data(), static_cast<std::size_t>(zahl.size()));
  return true;
}
}  // namespace

bool pruefeSignatur(QByteArrayView hash, QByteArrayView der, QByteArrayView oeffentlicherSchluessel) {
  if (hash.size() != 32) return false;
  const qsizetype n = der.size();
  const auto b = [&](qsizetype i) { return static_cast<std::uint8_t>(der[i]); };
  // The layout is 30, total, 02, length of r, r, 02, length of s, s. With two 32-byte numbers the
  // total is 68 and n is 70.
  if (n < 8 || b(0) != 0x30 || b(1) + 2 != n || b(2) != 0x02) return false;
  const qsizetype l = b(3);
  // The size test must come first: it guarantees that the bytes at l + 4 and l + 5 exist before
  // b() reads them.
  if (n < l + 6 || b(l + 4) != 0x02 || l + b(l + 5) + 6 != n) return false;
  std::array<std::uint8_t, 64> kompakt{};
  if (!inFeld(der.sliced(4, l), kompakt.data()) || !inFeld(der.sliced(l + 6), kompakt.data() + 32)) return false;
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_compact(kontext(), &sig, kompakt.data()) != 1) return false;
  // Plain ECDSA accepts both s and n - s; the library checks the low form only.
  secp256k1_ecdsa_signature_normalize(kontext(), &sig, &sig);
  secp256k1_pubkey punkt;
  if (secp256k1_ec_pubkey_parse(kontext(), &punkt, bytes(oeffentlicherSchluessel),
                                static_cast<std::size_t>(oeffentlicherSchluessel.size())) != 1) {
    return false;
  }
  return secp256k1_ecdsa_verify(kontext(), &sig, bytes(hash), &punkt) == 1;
}

}  // namespace schluessel

}  // namespace kelto::wallet
