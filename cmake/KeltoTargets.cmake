# kelto_layer(NAME DIR LINKS...): one library per layer, every .cpp under DIR.
function(kelto_layer name dir)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp"
       "${CMAKE_SOURCE_DIR}/src/${dir}/*.h")
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC kelto_flags ${ARGN})
endfunction()

# kelto_test(NAME SOURCES ... LIBS ...): one gtest binary registered with ctest.
function(kelto_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE kelto_test_support ${T_LIBS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# kelto_bench(NAME SOURCES ... LIBS ...): a Google Benchmark binary, smoke-run by ctest.
function(kelto_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE kelto_flags benchmark::benchmark ${B_LIBS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/bench")
  add_dependencies(kelto_benchmarks ${name})
  if(KELTO_TESTS)
    add_test(NAME bench_smoke.${name}
             COMMAND ${name} --benchmark_min_time=0.001 --benchmark_repetitions=1)
    set_tests_properties(bench_smoke.${name} PROPERTIES LABELS bench_smoke TIMEOUT 300)
  endif()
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
    target_sources(fuzz_${name} PRIVATE "${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp")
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
