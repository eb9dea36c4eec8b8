/*
 * Creates a credential on a security key and later obtains a 32-byte secret from it through the
 * hmac-secret extension. legeZugangAn returns the credential id, which the caller must keep and
 * hand to holeGeheimnis at each unlock. Both build a CBOR map with numbered keys, add the PIN
 * proof if there is a token, and pick their result out of the returned authenticator data by fixed
 * offsets or flags. The salt, the hashes and the relying party id are the same in both runs, since
 * the secret depends on them.
 */
#include "core/fido/hmac_secret.h"

#include "base/crypto.h"

#include <QCborArray>

namespace kelto {

namespace {

QByteArray hashVon(const char* label) { return crypto::sha256(QByteArray(label)); }

// Adds the PIN proof over the client data hash, with the protocol version under the next key: 8
// and 9 for creating, 6 and 7 for unlocking. `hash` must be the one sent in the same request, or
// the key rejects the proof. Without a token the map stays as it is.
QCborMap mitPin(QCborMap anfrage, const std::optional<SecretBytes>& token, const QByteArray& hash, int authSchluessel) {
  if (token) {
    anfrage.insert(authSchluessel, PinProtocolV1::beglaubige(token->view(), hash));
    anfrage.insert(authSchluessel + 1, 1);
  }
  return anfrage;
}

}  // namespace

const QByteArray& HmacSecret::salz() {
  static const QByteArray s = hashVon("KELTO-STICK-SALZ1");
  return s;
}
const QByteArray& HmacSecret::anmeldungsHash() {
  static const QByteArray h = hashVon("KELTO-STICK-ANMELDUNG-v1");
  return h;
}
const QByteArray& HmacSecret::oeffnungsHash() {
  static const QByteArray h = hashVon("KELTO-STICK-OEFFNEN-v1");
  return h;
}
QString HmacSecret::rpId() { return QStringLiteral("tresor.kelto"); }

QCoro::Task<StickZugang> HmacSecret::legeZugangAn(PinProtocolV1, std::optional<SecretBytes> token) {
  const QString kelto = QStringLiteral("Kelto");
  QCborMap rp;
  rp.insert(QStringLiteral("id"), rpId());
  rp.insert(QStringLiteral("name"), kelto);
  QCborMap nutzer;
  // Fresh for every credential and not kept; the credential is found again by the id the key
  // returns.
  nutzer.insert(QStringLiteral("id"), randomBytes(16));
  nutzer.insert(QStringLiteral("name"), kelto);
  nutzer.insert(QStringLiteral("displayName"), kelto);
  QCborMap alg;
  // -7 is the COSE number for ES256, the only algorithm offered here.
  alg.insert(QStringLiteral("alg"), -7);
  alg.insert(QStringLiteral("type"), QStringLiteral("public-key"));
  QCborMap erweiterungen;
  erweiterungen.insert(QStringLiteral("hmac-secret"), true);
  QCborMap anfrage;
  anfrage.insert(1, anmeldungsHash());
  anfrage.insert(2, rp);
  anfrage.insert(3, nutzer);
  anfrage.insert(4, QCborArray{alg});
  anfrage.insert(6, erweiterungen);
  const QByteArray parameter = CtapCbor::kodiere(mitPin(anfrage, token, anmeldungsHash(), 8));
  const QCborMap antwort = co_await _ctap.befehl(0x01, parameter);
  const QByteArray authData = ctapBytes(antwort.value(2));
  // 55 bytes come before the credential id: relying party hash (32), flags (1), counter (4),
  // AAGUID (16) and the id's length (2).
  if (authData.size() < 55) ctapFormatFehler(QStringLiteral("authData zu kurz, kein Zugang angelegt"));
  const qsizetype laenge = static_cast<unsigned char>(authData[53]) * 256 + static_cast<unsigned char>(authData[54]);
  // mid() would quietly return a shorter id. With length bytes 00 40 the id has 64 bytes, so
  // authData needs at least 119.
  if (authData.size() < 55 + laenge) ctapFormatFehler(QStringLiteral("authData kuerzer als angekuendigt"));
  co_return StickZugang{authData.mid(55, laenge)};
}

QByteArray HmacSecret::_findeHmacAusgabe(const QByteArray& authData) {
  // The fixed head is the relying party hash (32), the flags at offset 32 and the counter (4).
  if (authData.size() < 37) ctapFormatFehler(QStringLiteral("authData zu kurz"));
  const auto flags = static_cast<unsigned char>(authData[32]);
  if (!(flags & 0x80))
    ctapFormatFehler(QStringLiteral("Der Stick lieferte kein hmac-secret. Kennt er die Erweiterung?"));
  // Bit 0x40 announces credential data, which would sit between the head and the extensions. An
  // assertion is not expected to carry it.
  if (flags & 0x40) ctapFormatFehler(QStringLiteral("Unerwarteter Zugang in der Antwort, nicht behandelt"));
  const QCborMap erweiterungen = CtapCborLeser::lies(authData);
  const QCborValue ausgabe = erweiterungen.value(QStringLiteral("hmac-secret"));
  if (ausgabe.isUndefined()) ctapFormatFehler(QStringLiteral("hmac-secret fehlt in der Antwort"));
  return ctapBytes(ausgabe);
}

QCoro::Task<SecretBytes> HmacSecret::holeGeheimnis(PinProtocolV1 protokoll, std::optional<SecretBytes> token,
                                                   StickZugang zugang) {
  const QByteArray saltEnc = protokoll.verschluessele(salz());
  // Computed over the encrypted salt, so the encryption has to come first.
  const QByteArray saltAuth = PinProtocolV1::beglaubige(protokoll.gemeinsamesGeheimnis().view(), saltEnc);
  QCborMap zugangKarte;
  zugangKarte.insert(QStringLiteral("id"), zugang.kennung);
  zugangKarte.insert(QStringLiteral("type"), QStringLiteral("public-key"));
  QCborMap hmac;
  // From this public key the security key derives the same shared secret, with which it checks
  // saltAuth and decrypts the salt.
  hmac.insert(1, protokoll.plattformSchluessel());
  hmac.insert(2, saltEnc);
  hmac.insert(3, saltAuth);
  QCborMap erweiterungen;
  erweiterungen.insert(QStringLiteral("hmac-secret"), hmac);
  QCborMap anfrage;
  anfrage.insert(1, rpId());
  anfrage.insert(2, oeffnungsHash());
  anfrage.insert(3, QCborArray{zugangKarte});
  anfrage.insert(4, erweiterungen);
  const QByteArray parameter = CtapCbor::kodiere(mitPin(anfrage, token, oeffnungsHash(), 6));
  const QCborMap antwort = co_await _ctap.befehl(0x02, parameter);
  const QByteArray verschluesselt = _findeHmacAusgabe(ctapBytes(antwort.value(2)));
  // Has to be the same `protokoll` object that encrypted the salt, as the output is encrypted
  // under that shared secret.
  QByteArray klar = protokoll.entschluessele(verschluesselt);
  if (klar.size() < 32) {
    // Wiped before the failure is raised, because nothing after that call runs.
    wipe(klar);
    ctapFormatFehler(QStringLiteral("Der Stick lieferte zu wenige Bytes"));
  }
  // copyOf makes a second copy, so the plain buffer still has to be wiped separately.
  SecretBytes geheimnis = SecretBytes::copyOf(QByteArrayView(klar).first(32));
  wipe(klar);
  co_return geheimnis;
}

}  // namespace kelto
