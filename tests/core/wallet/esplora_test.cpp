#include "core/wallet/esplora.h"

#include <gtest/gtest.h>

namespace kelto::wallet {
namespace {

TEST(Esplora, AllowedBaseAddresses) {
  const std::vector<std::pair<const char*, bool>> faelle = {
      {"https://esplora.example/api", true},
      {"  https://esplora.example/api  ", true},
      {"http://192.168.1.5:3002", true},
      {"http://[::1]:3002/api", true},
      {"http://abcdefghijklmnop.onion/api", true},
      {"http://localhost:3002", true},
      {"http://127.0.0.1:3002", true},
      {"http://10.1.2.3", true},
      {"http://172.16.0.1", true},
      {"http://172.31.255.1", true},
      {"http://172.32.0.1", false},
      {"http://172.15.0.1", false},
      {"http://192.169.1.5", false},
      {"http://esplora.example/api", false},
      {"http://10.example.com/api", false},
      {"http://192.168.1.5.example.com", false},
      {"ftp://esplora.example/api", false},
      {"https://", false},
      {"esplora.example/api", false},
      {"", false},
      {"http://[fd00::1]/api", false},
  };
  for (const auto& [text, erlaubt] : faelle) {
    EXPECT_EQ(esplora::esploraUrlTaugt(QString::fromLatin1(text)), erlaubt) << text;
  }
}

}  // namespace
}  // namespace kelto::wallet
