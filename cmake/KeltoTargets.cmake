# kelto_layer(NAME DIR LINKS...): one library per layer, every .cpp under DIR.
function(kelto_layer name dir)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp"
       "${CMAKE_SOURCE_DIR}/src/${dir}/*.h")
  # Win32 pieces beside a layer's sources build only in the cross build (the windows preset).
  list(FILTER _sources EXCLUDE REGEX "/src/${dir}/windows/")
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC kelto_flags ${ARGN})
endfunction()

# Each test binary compiles as one source (a unity build): its sources share one parse of
# the headers and one copy of the inline code they use. Names at file scope, in anonymous
# namespaces too, must therefore be unique within a binary.
option(KELTO_UNITY_TESTS "Compile the sources of each test binary as one" ON)

# With KELTO_UNITY (the CI builds) the libraries, programs and benchmarks compile in batches
# of a few sources each (a unity build): a batch parses the headers once for all its sources.
# The tests have their own setting above. Names at file scope, in anonymous namespaces too,
# must therefore be unique within a library. Off by default: a change to one source then
# recompiles that source alone, and the plain build still finds a source that misses an
# include a batch neighbour brings. A target can opt out with UNITY_BUILD OFF.
option(KELTO_UNITY "Compile the sources of libraries and programs in batches" OFF)
# The sanitizer build takes 16 (CMakePresets.json): at -O0 most of a batch's cost is the inline
# code of the headers it instantiates, and two batches of 8 cost about a fifth more than one of 16.
set(KELTO_UNITY_BATCH 8 CACHE STRING "Sources per batch of a library or program")

# _kelto_build_targets(DIR OUT): the C++ libraries and programs defined under DIR.
function(_kelto_build_targets dir out)
  get_property(_targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  set(_liste)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      list(APPEND _liste ${_t})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(_d IN LISTS _subdirs)
    _kelto_build_targets("${_d}" _unter)
    list(APPEND _liste ${_unter})
  endforeach()
  set(${out} ${_liste} PARENT_SCOPE)
endfunction()

# kelto_unity(DIR): every library and program defined under DIR whose unity setting nobody
# chose compiles in batches of KELTO_UNITY_BATCH sources.
function(kelto_unity dir)
  if(NOT KELTO_UNITY)
    return()
  endif()
  _kelto_build_targets("${dir}" _targets)
  foreach(_t IN LISTS _targets)
    get_target_property(_unity ${_t} UNITY_BUILD)
    if(_unity MATCHES "NOTFOUND$" OR _unity STREQUAL "")
      set_target_properties(${_t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KELTO_UNITY_BATCH})
      # g++ takes every source of a batch for a header and reports types defined in it that
      # hold a type of its anonymous namespace or a lambda (coroutine frames too): a .cpp is
      # never included twice, so nothing can come of it. Headers are still checked in the
      # test binaries, which include them with this warning on.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${_t} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
  endforeach()
endfunction()

# How ctest runs a test binary. 0: one ctest test per gtest case, named after it (ctest -R
# picks cases). N > 0: N ctest tests per binary, NAME.0 to NAME.<N-1>, each running a share of
# its cases in one process (gtest's sharding). A start of a binary that carries the whole core
# costs about 0.7 CPU seconds under the sanitizers, more than most cases, so CI runs sharded.
set(KELTO_TEST_SHARDS 0 CACHE STRING "Processes per test binary under ctest; 0: one per test case")

# kelto_test(NAME [SHARES K] SOURCES ... LIBS ...): one gtest binary registered with ctest.
# A binary that holds the cases of several areas runs as K times KELTO_TEST_SHARDS processes
# (K: 1 by default), so that ctest still spreads its work across the cores.
function(kelto_test name)
  cmake_parse_arguments(T "" "SHARES" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SHARES)
    set(T_SHARES 1)
  endif()
  add_executable(${name} ${T_SOURCES})
  if(KELTO_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  target_link_libraries(${name} PRIVATE kelto_test_support ${T_LIBS})
  if(KELTO_TEST_SHARDS GREATER 0)
    math(EXPR _anzahl "${KELTO_TEST_SHARDS} * ${T_SHARES}")
    math(EXPR _last "${_anzahl} - 1")
    foreach(_shard RANGE ${_last})
      add_test(NAME ${name}.${_shard} COMMAND ${name})
      set_tests_properties(${name}.${_shard} PROPERTIES TIMEOUT 900
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${_anzahl};GTEST_SHARD_INDEX=${_shard}")
    endforeach()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# kelto_bench(NAME SOURCES ... LIBS ...): a Google Benchmark binary, smoke-run by ctest.
function(kelto_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE kelto_flags benchmark::benchmark ${B_LIBS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/bench")
  add_dependencies(kelto_benchmarks ${name})
  add_test(NAME bench_smoke.${name}
           COMMAND ${name} --benchmark_min_time=0.001 --benchmark_repetitions=1)
  # A smoke run sets up a benchmark's whole fixture, often longer than a test binary's share
  # takes: a high cost makes ctest start them first. Under the sanitizers on a busy machine the
  # relay's load run needs more than five minutes, so they get the test shards' time limit.
  set_tests_properties(bench_smoke.${name} PROPERTIES LABELS bench_smoke TIMEOUT 900 COST 60)
endfunction()

# kelto_fuzzer(NAME SOURCES ... LIBS ...): with KELTO_FUZZ a libFuzzer binary; otherwise a
# replay runner that feeds the checked-in corpus in fuzz/corpus/NAME under ctest.
function(kelto_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(_corpus "${CMAKE_SOURCE_DIR}/fuzz/corpus/${name}")
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE kelto_flags ${F_LIBS})
  if(KELTO_FUZZ)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(kelto_fuzzers fuzz_${name})
  else()
    # One replay runner for all targets, compiled once.
    if(NOT TARGET kelto_fuzz_replay)
      add_library(kelto_fuzz_replay OBJECT "${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp")
      target_link_libraries(kelto_fuzz_replay PRIVATE kelto_flags)
      # Plain C++ without Qt: the shared precompiled header's flags and include paths do not fit.
      set_target_properties(kelto_fuzz_replay PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
    endif()
    target_sources(fuzz_${name} PRIVATE $<TARGET_OBJECTS:kelto_fuzz_replay>)
    if(KELTO_TESTS)
      add_test(NAME fuzz_replay.${name} COMMAND fuzz_${name} "${_corpus}")
      set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz_replay TIMEOUT 300)
    endif()
  endif()
endfunction()

# kelto_embed_text(TARGET FILE SYMBOL): compiles FILE into TARGET as
# `extern const std::string_view SYMBOL`, regenerated when the file changes.
function(kelto_embed_text target file symbol)
  get_filename_component(_stem "${file}" NAME_WE)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${_stem}.cpp")
  add_custom_command(OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${_out} -DSYMBOL=${symbol}
            -P "${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake"
    DEPENDS "${file}" "${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake" VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()

# _kelto_library(NAME SOURCES LINKS): a static library, or an interface library while SOURCES
# holds no .cpp file yet; either way it carries the include root and LINKS.
function(_kelto_library name sources links)
  set(_cpp ${sources})
  list(FILTER _cpp INCLUDE REGEX "\\.cpp$")
  if(_cpp)
    add_library(${name} STATIC ${sources})
    set(_scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(${name} ${_scope} "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} ${_scope} kelto_flags ${links})
endfunction()

# kelto_core_layers(TABLE LINKS...): one library kelto_core_<name> per sub-layer of core listed
# in TABLE (see cmake/core_layers.txt), linked to the sub-layers it builds on, and the top
# target kelto_core with every other file under src/core, linked to all sub-layers and LINKS.
function(kelto_core_layers table)
  set(_root "${CMAKE_SOURCE_DIR}/src/core")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${table}")
  file(STRINGS "${table}" _lines REGEX "^[a-z]")
  file(GLOB_RECURSE _rest CONFIGURE_DEPENDS "${_root}/*.cpp" "${_root}/*.h")
  set(_layers)
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "[ \t]+" ";" _fields "${_line}")
    list(POP_FRONT _fields _name _pattern)
    if(_pattern MATCHES "^(.+)/\\*\\*$")
      file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${_root}/${CMAKE_MATCH_1}/*.cpp"
           "${_root}/${CMAKE_MATCH_1}/*.h")
    elseif(_pattern MATCHES "^(.+)/\\*$")
      file(GLOB _sources CONFIGURE_DEPENDS "${_root}/${CMAKE_MATCH_1}/*.cpp"
           "${_root}/${CMAKE_MATCH_1}/*.h")
    else()
      message(FATAL_ERROR "${table}: folder of ${_name} must end in /* or /**: ${_pattern}")
    endif()
    if(_sources)
      list(REMOVE_ITEM _rest ${_sources})
    endif()
    list(TRANSFORM _fields PREPEND kelto_core_)
    _kelto_library(kelto_core_${_name} "${_sources}"
                   "kelto_base;$<TARGET_NAME_IF_EXISTS:kelto_signal>;${_fields}")
    list(APPEND _layers kelto_core_${_name})
  endforeach()
  _kelto_library(kelto_core "${_rest}" "${_layers};${ARGN}")
endfunction()

# Precompiled headers. Parsing the standard library, Qt, QCoro and JSON headers is most of the
# compile time of a source here, so two headers are precompiled once per build: one for the
# libraries, programs, benchmarks and fuzz targets, one for the tests (adds GoogleTest and the
# printers every test source is compiled with). kelto_precompile_headers() hands one of them
# to every target (new ones included) at the end of the top-level list. Off in the release
# builds: g++ 12 then reports optimiser warnings inside the standard library's headers that a
# build without it does not (a false array-bounds on std::string), and the release build's
# warnings must be those of a plain build.
option(KELTO_PCH "Precompile the headers most sources include" OFF)
set(KELTO_PCH_HEADERS
  <algorithm> <array> <chrono> <cstddef> <cstdint> <cstring> <deque> <exception> <functional>
  <map> <memory> <optional> <set> <span> <stdexcept> <string> <string_view> <utility> <vector>
  <QByteArray> <QByteArrayView> <QCoreApplication> <QDateTime> <QDir> <QFile> <QHash> <QList>
  <QObject> <QString> <QStringList> <QtGlobal> <QVariantMap>
  <qcoro/qcorotask.h> <nlohmann/json.hpp>)

# _kelto_pch_owner(NAME HEADERS LIBS): an object library whose only job is to own a
# precompiled header that other targets reuse.
function(_kelto_pch_owner name headers libs)
  set(_source "${CMAKE_BINARY_DIR}/${name}.cpp")
  if(NOT EXISTS "${_source}")
    file(WRITE "${_source}" "")
  endif()
  add_library(${name} OBJECT "${_source}")
  target_link_libraries(${name} PRIVATE kelto_flags ${libs})
  target_precompile_headers(${name} PRIVATE ${headers})
  set_target_properties(${name} PROPERTIES AUTOMOC OFF)
endfunction()

if(KELTO_PCH)
  _kelto_pch_owner(kelto_pch "${KELTO_PCH_HEADERS}"
                   "Qt6::Core;QCoro6::Core;nlohmann_json::nlohmann_json")
endif()

# _kelto_links_to(TARGET LIB OUT): whether TARGET links LIB, directly or through the libraries
# it links. Entries that are not targets (generator expressions, system libraries) are skipped.
function(_kelto_links_to target lib out)
  set(_offen ${target})
  set(_gesehen)
  set(_ja FALSE)
  while(_offen AND NOT _ja)
    list(POP_FRONT _offen _t)
    if(_t IN_LIST _gesehen OR NOT TARGET ${_t})
      continue()
    endif()
    list(APPEND _gesehen ${_t})
    get_target_property(_links ${_t} LINK_LIBRARIES)
    if(NOT _links)
      continue()
    endif()
    if(lib IN_LIST _links)
      set(_ja TRUE)
    endif()
    list(APPEND _offen ${_links})
  endwhile()
  set(${out} ${_ja} PARENT_SCOPE)
endfunction()

# _kelto_moc_quellen(TARGET KOEPFE CPPS): whether moc finds a class in a header of TARGET (one
# in its sources or beside one of its .cpp files), which AUTOMOC then compiles in
# mocs_compilation.cpp (KOEPFE), and whether a .cpp file of TARGET holds one or includes its
# .moc file, compiled with that source (CPPS).
set(_KELTO_MOC_MAKROS "Q_(OBJECT|GADGET|NAMESPACE|PLUGIN_METADATA)")
function(_kelto_moc_quellen target koepfe cpps)
  get_target_property(_quellen ${target} SOURCES)
  get_target_property(_ordner ${target} SOURCE_DIR)
  set(_im_kopf FALSE)
  set(_in_cpp FALSE)
  foreach(_q IN LISTS _quellen)
    if(_q MATCHES "^\\$<" OR NOT _q MATCHES "\\.(h|cpp)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH _q BASE_DIRECTORY "${_ordner}")
    cmake_path(REPLACE_EXTENSION _q ".h" OUTPUT_VARIABLE _kopf)
    if(NOT _im_kopf AND EXISTS "${_kopf}")
      file(STRINGS "${_kopf}" _treffer REGEX "${_KELTO_MOC_MAKROS}")
      if(_treffer)
        set(_im_kopf TRUE)
      endif()
    endif()
    if(NOT _in_cpp AND _q MATCHES "\\.cpp$" AND EXISTS "${_q}")
      file(STRINGS "${_q}" _treffer REGEX "${_KELTO_MOC_MAKROS}|\\.moc\"")
      if(_treffer)
        set(_in_cpp TRUE)
      endif()
    endif()
  endforeach()
  set(${koepfe} ${_im_kopf} PARENT_SCOPE)
  set(${cpps} ${_in_cpp} PARENT_SCOPE)
endfunction()

# kelto_moc(DIR): AUTOMOC only for the targets under DIR that hold a class for moc. For every
# other target (most tests, benchmarks and fuzz targets) it would scan the sources in a build
# step of its own, which waits for every library the target links, and compile an empty
# mocs_compilation.cpp.
function(kelto_moc dir)
  _kelto_build_targets("${dir}" _targets)
  foreach(_t IN LISTS _targets)
    get_target_property(_moc ${_t} AUTOMOC)
    if(NOT _moc)
      continue()
    endif()
    _kelto_moc_quellen(${_t} _koepfe _cpps)
    if(NOT _koepfe AND NOT _cpps)
      set_target_properties(${_t} PROPERTIES AUTOMOC OFF)
    endif()
  endforeach()
endfunction()

# kelto_precompile_headers(DIR): every C++ target defined under DIR without a precompiled
# header of its own reuses kelto_test_pch when it links kelto_test_support (the printers it
# force-includes must come after a precompiled header, or g++ ignores the header and parses
# every include anew), kelto_pch otherwise.
function(kelto_precompile_headers dir)
  if(NOT KELTO_PCH)
    return()
  endif()
  _kelto_build_targets("${dir}" _targets)
  foreach(_t IN LISTS _targets)
    if(_t MATCHES "^kelto_(test_)?pch$")
      continue()
    endif()
    get_target_property(_own ${_t} PRECOMPILE_HEADERS)
    get_target_property(_reuse ${_t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(_ohne ${_t} DISABLE_PRECOMPILE_HEADERS)
    if(_own OR _reuse OR _ohne)
      continue()
    endif()
    _kelto_links_to(${_t} kelto_test_support _testet)
    if(TARGET kelto_test_pch AND (_t STREQUAL "kelto_test_support" OR _testet))
      target_precompile_headers(${_t} REUSE_FROM kelto_test_pch)
    else()
      target_precompile_headers(${_t} REUSE_FROM kelto_pch)
    endif()
    # A target whose classes for moc are all in .cpp files has an empty mocs_compilation.cpp;
    # loading the precompiled header alone would cost it seconds of CPU.
    get_target_property(_moc ${_t} AUTOMOC)
    _kelto_moc_quellen(${_t} _koepfe _cpps)
    if(_moc AND NOT _koepfe)
      get_target_property(_bin ${_t} BINARY_DIR)
      set_source_files_properties("${_bin}/${_t}_autogen/mocs_compilation.cpp" TARGET_DIRECTORY ${_t}
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
