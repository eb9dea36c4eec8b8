#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

#include <memory>

namespace kelto::test {

// A server's certificate and private key.
struct TestZertifikat {
  QSslCertificate zertifikat;
  QSslKey schluessel;
};

// A certificate authority made at test time (P-256, valid for a day), which issues
// server certificates for loopback test servers.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const QSslCertificate& zertifikat() const { return _zertifikat; }
  // A server certificate naming the given DNS names and IP addresses.
  TestZertifikat stelleAus(const QStringList& dnsNamen, const QStringList& ipAdressen = {}) const;

 private:
  struct Schluessel;
  std::unique_ptr<Schluessel> _schluessel;
  QSslCertificate _zertifikat;
};

}  // namespace kelto::test
