# Tests of the Windows host, cross-built and run under wine (the windows preset).
set(_tests "${CMAKE_SOURCE_DIR}/tests/host/windows")

# GoogleTest from the distribution's source package, built with the cross compiler.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
set_target_properties(kelto PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

add_executable(host_windows_test
  ${_tests}/test_main.cpp ${_tests}/stub_embedding.cpp ${_tests}/text_test.cpp ${_tests}/resources_test.cpp
  ${_tests}/win32_window_test.cpp ${_tests}/host_window_test.cpp ${_tests}/files_channel_test.cpp
  ${_tests}/clipboard_channel_test.cpp)
target_link_libraries(host_windows_test PRIVATE kelto_host_windows GTest::gtest version)
target_link_options(host_windows_test PRIVATE ${KELTO_WINDOWS_STATIC})
# The version resource is read back from the program beside the test.
add_dependencies(host_windows_test kelto)

# One wine prefix for the build, made once before the tests; wine stays quiet. The set-up
# waits for the prefix's wine server to end, so that the tests start a fresh one that sees
# their display. Windows need a display: run ctest under xvfb-run where there is none.
set(_wine_env "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix" "WINEDEBUG=-all")
find_program(KELTO_WINESERVER wineserver REQUIRED)
add_test(NAME windows.wineprefix
  COMMAND ${CMAKE_COMMAND} -E env ${_wine_env} sh -c "\"$0\" wineboot -i && \"$1\" -w"
          "${KELTO_WINE}" "${KELTO_WINESERVER}")
set_tests_properties(windows.wineprefix PROPERTIES FIXTURES_SETUP wineprefix TIMEOUT 300)

add_test(NAME windows.host_windows_test COMMAND host_windows_test)
set_tests_properties(windows.host_windows_test PROPERTIES
  ENVIRONMENT "${_wine_env}" FIXTURES_REQUIRED wineprefix TIMEOUT 300)
