# Writes IN as a C++ byte array behind SYMBOL (a std::string_view) into OUT.
file(READ "${IN}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _bytes "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _array "${_hex}")
string(REGEX MATCH "^(.*)::([^:]+)$" _m "${SYMBOL}")
set(_ns "${CMAKE_MATCH_1}")
set(_name "${CMAKE_MATCH_2}")
file(WRITE "${OUT}" "#include <string_view>\nnamespace ${_ns} {\nnamespace { constexpr char kData[] = {${_array}}; }\nextern const std::string_view ${_name};\nconst std::string_view ${_name}{kData, ${_bytes}};\n}\n")
