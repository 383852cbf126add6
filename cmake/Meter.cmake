# Project-wide compiler settings and the helpers every component uses to add
# tests, benchmarks and fuzz targets.

add_compile_options(-Wall -Wextra)
# 64-bit time and file offsets on every CPU: the board (32-bit ARM) runs past
# 2038 and maps physical memory above 2 GiB. None of the libraries' calls the
# programs make takes a time_t, off_t, timespec or stat.
# A target whose property METER_LIBRARY_TIME_T is true keeps the C library's
# default time_t instead: code that shares time_t with a library built that
# way (platform/tqr), never a program's own code.
add_compile_definitions(_FILE_OFFSET_BITS=64 $<$<NOT:$<BOOL:$<TARGET_PROPERTY:METER_LIBRARY_TIME_T>>>:_TIME_BITS=64>)
if(METER_WERROR)
  add_compile_options(-Werror)
endif()

if(METER_SANITIZE OR METER_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The sanitizer build runs the code under test at -O1, the sanitizers' own
# advice: at -O0 the simulated board's signal processing runs several times
# slower under AddressSanitizer. Its test programs' own code stays at -O0
# (meter_add_gtest), where instrumented optimising costs the most.
if(METER_SANITIZE)
  add_compile_options($<$<CONFIG:Debug>:-O1>)
endif()

if(METER_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(METER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "METER_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

set(METER_BUILD_TESTS ON)
if(METER_FUZZ)
  set(METER_BUILD_TESTS OFF)
endif()

if(METER_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# A build made only to run tests can leave out what it never runs: the
# benchmarks (METER_BENCH) and the tests of the other components
# (METER_TEST_DIRS, a list of component folders; empty for all). With
# METER_FOR_TESTS it also carries only the line tables as debug information
# (what a sanitizer's report or a backtrace needs), and the test programs' own
# code is optimised less than the code they test, which keeps its level: most
# of such a build's time goes into compiling the tests. The programs are
# always built.
option(METER_BENCH "Build the benchmarks (in the configurations that allow them)" ON)
set(METER_TEST_DIRS "" CACHE STRING "Component folders whose tests are built; empty: every component's")
option(METER_FOR_TESTS "Made to run tests: line tables only, test code at -O1" OFF)
# Most of a test file's compile is the test framework's and the project's
# headers; compiled together, a test program's files read them once for up to
# eight files. Builds that do so still compile every file as the others do,
# but one build at least should not: a file that leans on a name or an include
# of the file before it compiles only together with it.
option(METER_UNITY_TESTS "Compile each test program's files together, eight at a time" OFF)
# The test framework's header is a third of a test file's compile; the test
# programs can share it precompiled instead (clang: a file's compile then
# takes about half as long).
option(METER_TEST_PCH "The test programs share the test framework's header, precompiled" OFF)
if(METER_FOR_TESTS)
  # After the build type's -g, so that it wins.
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endif()
foreach(dir IN LISTS METER_TEST_DIRS)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    message(FATAL_ERROR "METER_TEST_DIRS names ${dir}, which is no component folder")
  endif()
endforeach()

# Benchmarks are run by hand from an optimised, uninstrumented build.
set(METER_BUILD_BENCH OFF)
if(METER_BENCH AND NOT METER_SANITIZE AND NOT METER_FUZZ AND NOT METER_TSAN)
  find_package(benchmark QUIET)
  if(benchmark_FOUND)
    set(METER_BUILD_BENCH ON)
  endif()
endif()

find_package(PkgConfig REQUIRED)

# meter_add_gtest(NAME SOURCES a.cpp ... LIBS lib ... [INCLUDES dir ...] [PROPERTIES k v ...])
# One executable; every test case becomes its own ctest entry so that
# `ctest -j` spreads them over the cores. INCLUDES are folders of the test's
# own headers (relative to the calling CMakeLists.txt), such as a component's
# private sources.
function(meter_add_gtest name)
  if(NOT METER_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;INCLUDES;PROPERTIES" ${ARGN})
  # A ThreadSanitizer build runs only the tests labelled for it.
  if(METER_TSAN)
    cmake_parse_arguments(P "" "LABELS" "" ${T_PROPERTIES})
    if(NOT "tsan" IN_LIST P_LABELS)
      return()
    endif()
  endif()
  if(METER_TEST_DIRS)
    file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(wanted FALSE)
    foreach(dir IN LISTS METER_TEST_DIRS)
      if(here STREQUAL dir OR here MATCHES "^${dir}/")
        set(wanted TRUE)
      endif()
    endforeach()
    if(NOT wanted)
      return()
    endif()
  endif()
  # Tests on the simulated board need the host platform; a board build
  # builds the programs for the board and leaves them out.
  if(METER_PLATFORM STREQUAL "board")
    foreach(host_lib IN ITEMS meter_sysio_host meter_host_testing)
      if(host_lib IN_LIST T_LIBS)
        return()
      endif()
    endforeach()
  endif()
  add_executable(${name} ${T_SOURCES})
  set_property(GLOBAL APPEND PROPERTY METER_TEST_TARGETS ${name})
  # Every test may ask meter/emulation.h whether it runs under an emulator.
  target_include_directories(${name} PRIVATE ${T_INCLUDES} ${PROJECT_SOURCE_DIR}/platform/root/include)
  # A suite whose set-up fails fails its program (platform/root/testing).
  if(NOT TARGET meter_gtest_guard)
    add_library(meter_gtest_guard OBJECT ${PROJECT_SOURCE_DIR}/platform/root/testing/gtest_guard.cpp)
    target_link_libraries(meter_gtest_guard PRIVATE GTest::gtest)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} meter_gtest_guard GTest::gtest GTest::gmock GTest::gtest_main)
  # The test programs' own optimisation; the precompiled header's holder
  # takes it too.
  set(test_opt "")
  if(METER_FOR_TESTS)
    set(test_opt $<$<CONFIG:RelWithDebInfo>:-O1> $<$<CONFIG:Debug>:-O0>)
  endif()
  target_compile_options(${name} PRIVATE ${test_opt})
  if(METER_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  # A precompiled header is used only by a file compiled as it was: C++ alone,
  # for threads, a position independent executable's code, with the test
  # programs' optimisation.
  set(c_sources ${T_SOURCES})
  list(FILTER c_sources INCLUDE REGEX "\\.c$")
  if(METER_TEST_PCH AND NOT c_sources)
    if(NOT TARGET meter_test_pch)
      set(source ${PROJECT_BINARY_DIR}/meter_test_pch.cpp)
      file(WRITE ${source} "int main() { return 0; }\n")
      add_executable(meter_test_pch ${source})
      target_link_libraries(meter_test_pch PRIVATE GTest::gtest)
      target_compile_options(meter_test_pch PRIVATE -pthread ${test_opt})
      target_precompile_headers(meter_test_pch PRIVATE <gtest/gtest.h>)
    endif()
    target_compile_options(${name} PRIVATE -pthread)
    target_precompile_headers(${name} REUSE_FROM meter_test_pch)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
                       PROPERTIES ENVIRONMENT "METER_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                  ${T_PROPERTIES})
  # The program's whole run (see meter_write_whole_runs), in the environment
  # its tests get.
  cmake_parse_arguments(P "" "ENVIRONMENT;ENVIRONMENT_MODIFICATION;COST" "" ${T_PROPERTIES})
  # In the foreground: the program stays in ctest's process group, which a
  # stop of scripts/test ends.
  set(whole "add_test([=[${name}]=] timeout --foreground --kill-after=30 ${METER_WHOLE_BOUND}")
  string(APPEND whole " [=[$<TARGET_FILE:${name}>]=]")
  string(APPEND whole " --gtest_shuffle)\nset_tests_properties([=[${name}]=] PROPERTIES")
  string(APPEND whole " WORKING_DIRECTORY [=[${CMAKE_CURRENT_BINARY_DIR}]=]")
  set(environment "METER_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${P_ENVIRONMENT})
  # Run by hand, without ctest, the program finds what its tests'
  # environment names: each variable not set takes the value ctest gives it.
  set(defaults "#include <stdlib.h>\nnamespace {\nstruct EnvironmentDefaults {\n    EnvironmentDefaults() {\n")
  foreach(pair IN LISTS environment)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} key)
    math(EXPR after "${eq} + 1")
    string(SUBSTRING "${pair}" ${after} -1 value)
    string(APPEND defaults "        setenv(\"${key}\", R\"env(${value})env\", 0);\n")
  endforeach()
  string(APPEND defaults "    }\n} environmentDefaults;\n}  // namespace\n")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cpp CONTENT "${defaults}")
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cpp)
  # Compiled on its own, like every source of the build folder: a file that
  # holds the build folder's name never comes from the compiler cache of
  # another build, and would take the test files compiled with it along.
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cpp TARGET_DIRECTORY ${name}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  string(APPEND whole " ENVIRONMENT [=[${environment}]=]")
  if(P_ENVIRONMENT_MODIFICATION)
    string(APPEND whole " ENVIRONMENT_MODIFICATION [=[${P_ENVIRONMENT_MODIFICATION}]=]")
  endif()
  # A long program starts first, as its tests do.
  if(P_COST)
    string(APPEND whole " COST ${P_COST}")
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY METER_WHOLE_RUNS "${whole})\n")
endfunction()

# A test that is no test program's (add_test of a script or a tool) carries
# the label "standalone": where a build runs its programs only whole
# (scripts/test's asan), it runs these beside them.
# Every test program also runs whole, as a person runs it: the program alone,
# without a filter, from its build folder, its tests in a random order (the
# seed is printed first). A program that passes one test per process but
# fails whole keeps state from one test to the next. These runs make a test
# folder of their own, which the per-test runs leave alone:
#   ctest --test-dir build/<name>/whole
# A run that hangs ends after METER_WHOLE_BOUND seconds, some four times the
# longest program's run on a busy build machine; under AddressSanitizer,
# where the longest (talvik_program_test) took some fifteen minutes on two
# cores of a fully loaded machine, an hour.
set(METER_WHOLE_BOUND 600)
if(METER_SANITIZE)
  set(METER_WHOLE_BOUND 3600)
endif()
# Called once, after every component. Also makes the target meter_tests:
# every test program of the configuration, and through their dependencies
# the programs that they start; what a build made only to run its tests
# builds (scripts/test).
function(meter_write_whole_runs)
  get_property(tests GLOBAL PROPERTY METER_TEST_TARGETS)
  add_custom_target(meter_tests)
  if(tests)
    add_dependencies(meter_tests ${tests})
  endif()
  if(NOT METER_BUILD_TESTS)
    return()
  endif()
  get_property(runs GLOBAL PROPERTY METER_WHOLE_RUNS)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/whole/CTestTestfile.cmake
       CONTENT "# The test programs run whole (cmake/Meter.cmake).\n${runs}")
endfunction()

# meter_add_bench(NAME SOURCES ... LIBS ...): a Google Benchmark binary, not run by ctest.
function(meter_add_bench name)
  if(NOT METER_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# meter_add_fuzz(NAME SOURCES ... LIBS ... [SECONDS n] [CORPUS dir])
# A libFuzzer target, run by ctest for a bounded time in the fuzz build.
# It starts from its seeds (CORPUS, which tests may replay against recorded
# answers) and from fuzz/grown/NAME: inputs that reach every further edge
# that runs of some minutes found (README, Builds), so that a short run starts
# where they ended instead of finding the same edges again at every run.
function(meter_add_fuzz name)
  if(NOT METER_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  add_executable(${name} ${F_SOURCES})
  set_property(GLOBAL APPEND PROPERTY METER_TEST_TARGETS ${name})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  set(seed "")
  if(F_CORPUS)
    set(seed ${F_CORPUS})
  endif()
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/grown/${name})
    list(APPEND seed ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/grown/${name})
  endif()
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                   $<TARGET_FILE:${name}> -max_total_time=${F_SECONDS} -rss_limit_mb=2048
                   -print_final_stats=1 ${work} ${seed})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600
                       FIXTURES_REQUIRED ${name}-dir)
  add_test(NAME ${name}-mkdir COMMAND ${CMAKE_COMMAND} -E make_directory ${work})
  set_tests_properties(${name}-mkdir PROPERTIES FIXTURES_SETUP ${name}-dir)
endfunction()

# meter_program_paths(TARGET NAME PROGRAM [NAME PROGRAM ...])
# Gives TARGET the paths of the programs that its tests start, as
# `extern const char *const NAME` defined in one generated source of its own,
# and makes it depend on them. Only that source names the build folder: every
# other file of the target compiles the same in every build of the same flags
# (scripts/test's compiler cache shares them between builds).
function(meter_program_paths target)
  if(NOT TARGET ${target})
    return()
  endif()
  set(content "// The paths of the programs that ${target} starts, given by the build.\n")
  set(programs "")
  while(ARGN)
    list(POP_FRONT ARGN var program)
    string(APPEND content "extern const char *const ${var};\n")
    string(APPEND content "const char *const ${var} = R\"path($<TARGET_FILE:${program}>)path\";\n")
    list(APPEND programs ${program})
  endwhile()
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}_programs.cpp CONTENT "${content}")
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_programs.cpp)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_programs.cpp TARGET_DIRECTORY ${target}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  add_dependencies(${target} ${programs})
endfunction()
