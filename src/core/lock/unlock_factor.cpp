/*
 * Makes and opens vault slots with a key that comes either from a passphrase or from a key store.
 * The passphrase is run through Argon2id with the parameters kept in the slot, while the key-store
 * variant draws a random key and files it under a name built from the slot id. Both leave sealing
 * and opening to KeyVault. Failures to obtain the key while opening become UnlockFailedException,
 * and a successful opening may carry a resealed slot for the caller to store.
 */
#include "core/lock/unlock_factor.h"

#include "base/codec.h"
#include "base/crypto.h"

#include <cmath>
#include <exception>

namespace kelto {

namespace {

// UTF-8 of UTF-16 code units, written straight into a secret buffer (no QByteArray copy
// of the passphrase). A lone surrogate becomes U+FFFD, as the platform's encoder does.
SecretBytes utf8Von(QStringView text) {
  // Runs over the text twice, first to count and then to write, so the buffer has its final size
  // from the start and never leaves a smaller copy behind. Both passes must decode identically.
  std::size_t laenge = 0;
  const auto fuerJeden = [&](auto&& schreibe) {
    for (qsizetype i = 0; i < text.size(); ++i) {
      char32_t c = text[i].unicode();
      // The pair D83D DE00 becomes U+1F600 and is written as F0 9F 98 80. The bounds test covers a
      // high surrogate at the very end of the text.
      if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        c = QChar::surrogateToUcs4(text[i].unicode(), text[i + 1].unicode());
        ++i;
      } else if (QChar::isSurrogate(c)) {
        c = 0xFFFD;
      }
      schreibe(c);
    }
  };
  fuerJeden([&](char32_t c) { laenge += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; });
  SecretBytes out(laenge);
  std::size_t p = 0;
  fuerJeden([&](char32_t c) {
    if (c < 0x80) {
      out[p++] = static_cast<std::uint8_t>(c);
    } else if (c < 0x800) {
      out[p++] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
      out[p++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[p++] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
      out[p++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      out[p++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else {
      out[p++] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
      out[p++] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
      out[p++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      out[p++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    }
  });
  return out;
}

crypto::Argon2Params ableitung(const Argon2Params& p) {
  crypto::Argon2Params a;
  // Narrowing loses nothing for parameters that passed Argon2Params::fromJson, whose largest
  // permitted value is 262144.
  a.memoryKiB = static_cast<std::uint32_t>(p.memory);
  a.iterations = static_cast<std::uint32_t>(p.iterations);
  a.parallelism = static_cast<std::uint32_t>(p.parallelism);
  // KeyVault accepts only 32-byte keys.
  a.length = 32;
  return a;
}

}  // namespace

WeakPassphraseException::WeakPassphraseException(int geschaetzt, int verlangt)
    : KeltoException(QStringLiteral("WeakPassphraseException"),
                     QStringLiteral("geschaetzt rund %1 Bit, verlangt sind %2").arg(geschaetzt).arg(verlangt)),
      _geschaetzt(geschaetzt),
      _verlangt(verlangt) {}

// --- KekUnlockFactor ---

QCoro::Task<KeySlot> KekUnlockFactor::createSlot(const SecretBytes& secret, std::int64_t createdAt) {
  // Comes first because it can refuse, as PassphraseFactor does for a weak passphrase, before any
  // costly derivation. The parameters go into the slot since unlocking must repeat them exactly.
  const Argon2Params params = neueKdfParams();
  const SecretBytes kek = co_await deriveKek(params, std::nullopt);
  co_return KeyVault::sealSlot(createdAt, kek, kind(), label(), secret, SlotAngaben{.kdf = params});
}

QCoro::Task<SecretBytes> KekUnlockFactor::unlock(KeySlot slot) {
  FachOeffnung offen = co_await oeffne(std::move(slot));
  co_return std::move(offen.klartext);
}

QCoro::Task<SecretBytes> KekUnlockFactor::_kekOhneGrund(KeySlot slot) {
  bool gescheitert = false;
  SecretBytes kek;
  try {
    // With no explicit parameters, deriveKek has to take them from the slot. Whatever it throws,
    // even for a slot without kdf, ends as UnlockFailedException.
    kek = co_await deriveKek(std::nullopt, std::move(slot));
  } catch (...) {
    gescheitert = true;
  }
  if (gescheitert) throw UnlockFailedException();
  co_return kek;
}

// --- PassphraseFactor ---

PassphraseFactor::PassphraseFactor(QStringView text, bool ohnePruefung)
    : _utf8(utf8Von(text)),
      _niedrigeBytes(static_cast<std::size_t>(text.size())),
      _geschaetzt(schaetzeBits(text)),
      _ausserhalb(false),
      _ohnePruefung(ohnePruefung) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t einheit = text[i].unicode();
    // Keeps the low byte of each UTF-16 unit: U+20AC becomes AC. For pure ASCII this equals the
    // UTF-8 form, and _ausserhalb stays false.
    _niedrigeBytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(einheit & 0xFF);
    if (einheit > 127) _ausserhalb = true;
  }
}

int PassphraseFactor::schaetzeBits(QStringView text) {
  if (text.isEmpty()) return 0;
  bool klein = false, gross = false, ziffer = false, sonst = false;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (u >= u'a' && u <= u'z') {
      klein = true;
    } else if (u >= u'A' && u <= u'Z') {
      gross = true;
    } else if (u >= u'0' && u <= u'9') {
      ziffer = true;
    } else {
      sonst = true;
    }
  }
  // Length times bits per character, blind to words and repetition. Ten characters of lowercase
  // letters and digits give a pool of 36; five halvings leave 1.125, so 5.125 bits each and 51 in
  // total.
  const int pool = (klein ? 26 : 0) + (gross ? 26 : 0) + (ziffer ? 10 : 0) + (sonst ? 33 : 0);
  if (pool <= 1) return 0;
  // log2 approximated: whole halvings plus the linear rest of the remainder in [1, 2).
  double m = pool;
  int k = 0;
  while (m >= 2) {
    m /= 2;
    ++k;
  }
  // The linear part never exceeds the true logarithm, so the approximation errs on the low side.
  const double bitsJeZeichen = k + (m - 1);
  return static_cast<int>(std::floor(static_cast<double>(text.size()) * bitsJeZeichen));
}

Argon2Params PassphraseFactor::neueKdfParams() {
  // Applies only when a slot is created; an existing slot with a weaker passphrase still opens.
  if (!_ohnePruefung && _geschaetzt < kVerlangteBits) throw WeakPassphraseException(_geschaetzt, kVerlangteBits);
  return Argon2Params::owasp();
}

QCoro::Task<SecretBytes> PassphraseFactor::deriveKek(std::optional<Argon2Params> params, std::optional<KeySlot> slot) {
  // Explicit parameters belong to creating a slot and take precedence; opening passes none and
  // uses those stored.
  if (!params && slot) params = slot->kdf;
  if (!params) throw VaultFormatException(QStringLiteral("Passwort-Fach ohne Ableitung"));
  // RFC 9106 Argon2id, on a worker thread.
  co_return co_await crypto::argon2idAsync(_utf8, params->salt, ableitung(*params));
}

QCoro::Task<SecretBytes> PassphraseFactor::_leiteAltAb(Argon2Params params) {
  co_return co_await crypto::argon2idAsync(_niedrigeBytes, params.salt, ableitung(params));
}

bool PassphraseFactor::_ausserhalbAscii() const { return _ausserhalb; }

QCoro::Task<FachOeffnung> PassphraseFactor::oeffne(KeySlot slot) {
  const SecretBytes kek = co_await _kekOhneGrund(slot);
  try {
    co_return KeyVault::oeffneUndErneuere(slot, kek);
  } catch (const UnlockFailedException&) {
    // For pure ASCII the older encoding gives the same key, so a second derivation would be
    // pointless. The retry stands after the handler because co_await is not allowed inside one.
    if (!_ausserhalbAscii()) throw;
  }
  // Older versions fed Argon2id one byte per UTF-16 code unit; open with that KEK once
  // and seal again under the UTF-8 one.
  bool gescheitert = false;
  SecretBytes altKek;
  try {
    // kdf is present here: the first derivation took its parameters from it and would have failed
    // otherwise.
    altKek = co_await _leiteAltAb(*slot.kdf);
  } catch (...) {
    gescheitert = true;
  }
  if (gescheitert) throw UnlockFailedException();
  GeoeffnetesFach offen = KeyVault::oeffneFach(slot, altKek);
  FachOeffnung ergebnis;
  // Sealed under the UTF-8 key, so once the caller stores this slot the first attempt succeeds.
  ergebnis.neuesFach = KeyVault::versiegleNeu(slot, offen.klartext, kek, slot.uv);
  ergebnis.klartext = std::move(offen.klartext);
  ergebnis.aktuell = false;
  co_return ergebnis;
}

// --- KeystoreFactor ---

KeystoreFactor::KeystoreFactor(std::shared_ptr<SchluesselAblage> ablage, UnlockFactorKind kind, QString label)
    : _ablage(std::move(ablage)), _kind(kind), _label(std::move(label)) {
  if (kind != UnlockFactorKind::biometric && kind != UnlockFactorKind::deviceCredential) {
    throw argumentError("kind", QStringLiteral("kein Schluesselspeicher-Faktor"));
  }
}

// Existing keys are found by this exact name; changing the prefix would cut their slots off.
QString KeystoreFactor::schluesselFuer(const QString& id) { return QStringLiteral("kelto_slot_kek_") + id; }

QCoro::Task<KeySlot> KeystoreFactor::createSlot(const SecretBytes& secret, std::int64_t createdAt) {
  const QString id = key_vault::neueFachKennung();
  const SecretBytes kek = key_vault::zufallsGeheimnis(32);
  // The key is stored before the slot exists, so a returned slot has its key on file. The id is
  // drawn up front because it names this entry.
  co_await _ablage->schreibe(schluesselFuer(id), codec::base64EncodeSecret(kek));
  std::exception_ptr fehler;
  try {
    co_return KeyVault::sealSlot(createdAt, kek, _kind, _label, secret, SlotAngaben{.id = id});
  } catch (...) {
    // The exception is carried out of the handler because the cleanup needs co_await.
    fehler = std::current_exception();
  }
  // No orphaned key-store entry for a slot that was never made.
  co_await _leiseLoeschen(id);
  std::rethrow_exception(fehler);
}

QCoro::Task<FachOeffnung> KeystoreFactor::oeffne(KeySlot slot) {
  // The id becomes part of a file name below the key store: refuse anything else.
  if (!key_vault::istFachKennung(slot.id)) throw UnlockFailedException();
  SecretBytes kek;
  bool gescheitert = false;
  try {
    std::optional<SecretBytes> text = co_await _ablage->lies(schluesselFuer(slot.id));
    if (text) kek = codec::base64DecodeSecret(text->view());
    // A missing entry is not an exception, so it is turned into a failure here.
    gescheitert = !text;
  } catch (...) {
    gescheitert = true;
  }
  if (gescheitert) throw UnlockFailedException();
  co_return KeyVault::oeffneUndErneuere(slot, kek);
}

QCoro::Task<> KeystoreFactor::_leiseLoeschen(QString id) {
  if (!key_vault::istFachKennung(id)) co_return;
  // Errors are swallowed so that createSlot can rethrow the one that made the cleanup necessary.
  try {
    co_await _ablage->loesche(schluesselFuer(id));
  } catch (...) {
  }
}

}  // namespace kelto
