#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

#include <memory>

namespace kelto::relay {

// A server's certificate and private key, also as PEM.
struct Blatt {
  QSslCertificate zertifikat;
  QSslKey schluessel;
  QByteArray zertifikatPem;
  QByteArray schluesselPem;
};

// A certificate authority of its own (P-256), for local runs and tests of the relay.
class Zertifizierungsstelle {
 public:
  explicit Zertifizierungsstelle(int tage);
  ~Zertifizierungsstelle();
  Zertifizierungsstelle(const Zertifizierungsstelle&) = delete;
  Zertifizierungsstelle& operator=(const Zertifizierungsstelle&) = delete;

  const QSslCertificate& zertifikat() const { return _zertifikat; }
  QByteArray zertifikatPem() const;
  QByteArray schluesselPem() const;
  // A server certificate (P-256) for the given DNS names and IP addresses.
  Blatt stelleAus(const QStringList& dnsNamen, const QStringList& ipAdressen, int tage) const;

 private:
  struct Schluessel;
  std::unique_ptr<Schluessel> _schluessel;
  QSslCertificate _zertifikat;
};

}  // namespace kelto::relay
