find_package(Qt6 6.4 REQUIRED COMPONENTS Core Concurrent Network WebSockets HttpServer Gui Widgets Test DBus)
# The platform's secret storage (the Secret Service on Linux).
find_package(Qt6Keychain REQUIRED)
find_package(QCoro6 0.8 REQUIRED COMPONENTS Core Network WebSockets DBus)
find_package(OpenSSL 3.0 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# Raw HID reports to USB security keys, through the kernel's hidraw devices.
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
# SQLCipher and plain SQLite export the same symbols: never link both into one binary.
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)
# The tests' helpers build in every configuration but the fuzzers' (CMakeLists.txt).
if(NOT KELTO_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(KELTO_BENCH AND NOT KELTO_FUZZ)
  find_package(benchmark REQUIRED)
endif()
qcoro_enable_coroutines()
