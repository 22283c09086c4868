# Helpers every module uses to declare its tests, fuzzers and benchmarks.

add_custom_target(tsan_tests)

# zizar_add_test(<name> SOURCES ... [LIBS ...] [TSAN])
# A GoogleTest program whose cases become CTest tests. TSAN marks tests that
# also run in the ThreadSanitizer build (threaded code: run loops, queues, clock).
function(zizar_add_test name)
  cmake_parse_arguments(T "TSAN" "" "SOURCES;LIBS" ${ARGN})
  if(ZIZAR_TSAN_ONLY AND NOT T_TSAN)
    return()
  endif()
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # CTest names are the GoogleTest names (every parameterised suite names its
  # cases): no printed parameter values, whose bytes may change with each build.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
  if(T_TSAN)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

# zizar_add_fuzzer(<name> SOURCES ... [LIBS ...] [SECONDS n] [ARGS ...])
# A libFuzzer harness, run for a bounded time as a CTest test. The run starts
# from the harness's seeds in corpus/<name>/ beside it (read only: new inputs
# go to a corpus folder in the build tree).
function(zizar_add_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT ZIZAR_FUZZ OR ZIZAR_TSAN_ONLY)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz harness ${name} has no seed folder ${seeds}")
  endif()
  add_test(NAME fuzz.${name}
           COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -timeout=10
                   -print_final_stats=1 ${F_ARGS} ${corpus} ${seeds})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()

# zizar_add_seed_maker(<name> SOURCES ... [LIBS ...]): the program that makes
# the seeds in corpus/ beside the harnesses of this folder (see
# fuzz/seed_files.h). CTest checks that the kept seeds are what it makes.
function(zizar_add_seed_maker name)
  cmake_parse_arguments(S "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ZIZAR_FUZZ OR ZIZAR_TSAN_ONLY)
    return()
  endif()
  add_executable(${name} ${S_SOURCES})
  target_link_libraries(${name} PRIVATE ${S_LIBS} Threads::Threads)
  add_test(NAME fuzz.${name}.current COMMAND ${name} --check ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  set_tests_properties(fuzz.${name}.current PROPERTIES LABELS fuzz)
endfunction()

# zizar_add_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program (not run by CTest).
function(zizar_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ZIZAR_BENCH OR ZIZAR_TSAN_ONLY OR ZIZAR_SANITIZE)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark_main Threads::Threads)
endfunction()
