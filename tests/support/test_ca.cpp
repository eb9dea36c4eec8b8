#include "support/test_ca.h"

#include "zertifikate/zertifikate.h"

namespace kelto::test {

// The CA lives a day; its server certificates too.
struct TestCa::Schluessel {
  relay::Zertifizierungsstelle stelle{1};
};

TestCa::TestCa() : _schluessel(std::make_unique<Schluessel>()) { _zertifikat = _schluessel->stelle.zertifikat(); }

TestCa::~TestCa() = default;

TestZertifikat TestCa::stelleAus(const QStringList& dnsNamen, const QStringList& ipAdressen) const {
  relay::Blatt blatt = _schluessel->stelle.stelleAus(dnsNamen, ipAdressen, 1);
  return {blatt.zertifikat, blatt.schluessel};
}

}  // namespace kelto::test
