# The Windows host alone (the windows preset): the program kelto.exe and the tests of its
# pieces, run under wine. Nothing of the Qt program is built here.
include(cmake/KeltoFlags.cmake)
set(_host "${CMAKE_SOURCE_DIR}/src/host/windows")

add_library(kelto_host_windows STATIC
  ${_host}/clipboard_channel.cpp ${_host}/embedding.cpp ${_host}/files_channel.cpp ${_host}/host_main.cpp
  ${_host}/host_window.cpp ${_host}/text.cpp ${_host}/win32_api.cpp ${_host}/win32_window.cpp)
target_include_directories(kelto_host_windows PUBLIC "${CMAKE_SOURCE_DIR}/src")
# Windows 10 API level; UNICODE so that the W functions are the default ones.
target_compile_definitions(kelto_host_windows PUBLIC _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX)
target_link_libraries(kelto_host_windows PUBLIC kelto_flags dwmapi ole32 shell32 shcore uuid)
# One self-contained file each: no mingw run-time DLLs to ship or to find under wine.
set(KELTO_WINDOWS_STATIC -static -static-libgcc -static-libstdc++)

set(_icon "${CMAKE_BINARY_DIR}/resources/kelto.ico")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(OUTPUT "${_icon}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/resources"
  COMMAND Python3::Interpreter "${_host}/resources/make_icon.py" "${_icon}"
  DEPENDS "${_host}/resources/make_icon.py" VERBATIM)
add_custom_target(kelto_icon DEPENDS "${_icon}")
set_source_files_properties("${_host}/resources/kelto.rc" PROPERTIES
  OBJECT_DEPENDS "${_icon};${_host}/resources/kelto.exe.manifest")

add_executable(kelto WIN32 ${_host}/main.cpp ${_host}/toolkit_unavailable.cpp ${_host}/resources/kelto.rc)
add_dependencies(kelto kelto_icon)
target_link_libraries(kelto PRIVATE kelto_host_windows)
target_link_options(kelto PRIVATE -municode ${KELTO_WINDOWS_STATIC})
target_include_directories(kelto PRIVATE "${CMAKE_BINARY_DIR}/resources" "${_host}/resources")

if(KELTO_TESTS)
  enable_testing()
  include(tests/host/windows/windows_tests.cmake)
endif()
