/*
 * Builds a P-256 certificate authority in memory with OpenSSL and issues server certificates from
 * it, handed out as PEM and as Qt objects. The constructor and stelleAus follow one path: generate
 * a key, fill in an unsigned certificate, set the issuer, add extensions, and sign last, since the
 * signature covers all that came before. The authority's key and certificate stay in _schluessel,
 * which stelleAus only reads.
 */
#include "zertifikate/zertifikate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace kelto::relay {

namespace {

void pruefe(bool ok, const char* was) {
  if (!ok) throw std::runtime_error(std::string("Zertifikate: ") + was);
}

struct PkeyFrei {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Frei {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFrei>;
using Zert = std::unique_ptr<X509, X509Frei>;

Pkey neuerSchluessel() {
  Pkey key(EVP_EC_gen("P-256"));
  pruefe(key != nullptr, "EC key");
  return key;
}

// The context names both certificates because some values are computed from them: "hash" digests
// the public key of zert, and "keyid" copies the key identifier of aussteller. Both must therefore
// be in place before the call. A self-signed certificate passes itself twice.
void erweitere(X509* zert, X509* aussteller, int nid, const std::string& wert) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, aussteller, zert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, wert.c_str());
  pruefe(ext != nullptr, "extension");
  // OpenSSL appends a copy at position -1, so ext still belongs to this function and is freed
  // next.
  X509_add_ext(zert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The result has no issuer, extensions or signature yet; the caller adds them in that order.
Zert neuesZertifikat(const char* name, EVP_PKEY* key, int tage) {
  Zert zert(X509_new());
  pruefe(zert != nullptr, "X509_new");
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(zert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit (0xFF becomes 0x7F) keeps the positive serial within 16 bytes, as DER
  // would otherwise prepend a zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(zert.get()));
  BN_free(bn);
  // Starting an hour back lets peers with slightly slow clocks accept it; with tage = 1 the
  // validity spans 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(zert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(zert.get()), static_cast<long>(tage) * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(zert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_pubkey(zert.get(), key);
  return zert;
}

QByteArray pem(X509* zert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, zert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the bytes are copied before BIO_free.
  QByteArray out(data, n);
  BIO_free(bio);
  return out;
}

QByteArray pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a cipher or passphrase the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  QByteArray out(data, n);
  BIO_free(bio);
  return out;
}

}  // namespace

struct Zertifizierungsstelle::Schluessel {
  Pkey key;
  Zert zert;
};

Zertifizierungsstelle::Zertifizierungsstelle(int tage) : _schluessel(std::make_unique<Schluessel>()) {
  _schluessel->key = neuerSchluessel();
  _schluessel->zert = neuesZertifikat("Kelto Test CA", _schluessel->key.get(), tage);
  X509* zert = _schluessel->zert.get();
  X509_set_issuer_name(zert, X509_get_subject_name(zert));
  erweitere(zert, zert, NID_basic_constraints, "critical,CA:TRUE");
  erweitere(zert, zert, NID_key_usage, "critical,keyCertSign,cRLSign");
  erweitere(zert, zert, NID_subject_key_identifier, "hash");
  pruefe(X509_sign(zert, _schluessel->key.get(), EVP_sha256()) > 0, "CA sign");
  _zertifikat = QSslCertificate(pem(zert), QSsl::Pem);
}

// Defaulted here, where Schluessel is complete, because unique_ptr needs the full type to delete
// it.
Zertifizierungsstelle::~Zertifizierungsstelle() = default;

QByteArray Zertifizierungsstelle::zertifikatPem() const { return pem(_schluessel->zert.get()); }
QByteArray Zertifizierungsstelle::schluesselPem() const { return pem(_schluessel->key.get()); }

Blatt Zertifizierungsstelle::stelleAus(const QStringList& dnsNamen, const QStringList& ipAdressen, int tage) const {
  Pkey key = neuerSchluessel();
  // The first DNS name wins, then the first IP address, then "test".
  const QByteArray cn = dnsNamen.value(0, ipAdressen.value(0, QStringLiteral("test"))).toUtf8();
  Zert zert = neuesZertifikat(cn.constData(), key.get(), tage);
  X509* ca = _schluessel->zert.get();
  X509_set_issuer_name(zert.get(), X509_get_subject_name(ca));
  QStringList namen;
  for (const QString& n : dnsNamen) namen << QStringLiteral("DNS:") + n;
  for (const QString& ip : ipAdressen) namen << QStringLiteral("IP:") + ip;
  erweitere(zert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  erweitere(zert.get(), ca, NID_key_usage, "critical,digitalSignature");
  erweitere(zert.get(), ca, NID_ext_key_usage, "serverAuth");
  erweitere(zert.get(), ca, NID_subject_alt_name, namen.join(QLatin1Char(',')).toStdString());
  erweitere(zert.get(), ca, NID_authority_key_identifier, "keyid");
  // Signed with the authority's key, not the new one, so it verifies against zertifikat().
  pruefe(X509_sign(zert.get(), _schluessel->key.get(), EVP_sha256()) > 0, "sign");
  Blatt out;
  out.zertifikatPem = pem(zert.get());
  out.schluesselPem = pem(key.get());
  out.zertifikat = QSslCertificate(out.zertifikatPem, QSsl::Pem);
  out.schluessel = QSslKey(out.schluesselPem, QSsl::Ec, QSsl::Pem);
  // Qt reports unparsable PEM as a null object instead of throwing, hence this check.
  pruefe(!out.zertifikat.isNull() && !out.schluessel.isNull(), "PEM");
  return out;
}

}  // namespace kelto::relay
