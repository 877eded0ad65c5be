include(GoogleTest)

# orvanite_add_test(NAME SOURCES src... LIBS lib... [WHOLE_SUITES suite...]
#                   [SLOW_SUITES suite...] [CACHES fixture])
# One GoogleTest executable per component, linked with the shared test
# support; every test case is its own CTest test, except in the suites
# named in WHOLE_SUITES: each of those runs as one CTest test (named after
# the suite) in one process, so that a fixture's SetUpTestSuite (a filled
# cache, a compile to compare against) serves all its cases once. Tests
# find the shared TeX support data through ORVANITE_TEXDATA and the
# component's fixtures through ORVANITE_TEST_DATA.
#
# CTest starts the costliest tests first (COST), so that a run on few cores
# does not end on one long test started late: the whole suites and the
# cases of the SLOW_SUITES (end-to-end compiles) go before the rest. With
# CACHES the tests wait for the fill of the caches the end-to-end tests
# share: `texdata_caches` (those over the data without the font
# collection) or `texdata_caches_full` (those and the one over the whole
# data; see the top CMakeLists.txt).
function(orvanite_add_test name)
  cmake_parse_arguments(ARG "" "CACHES" "SOURCES;LIBS;WHOLE_SUITES;SLOW_SUITES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} orvanite_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    ORVANITE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    ORVANITE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(fixture "")
  if(ARG_CACHES)
    set(fixture FIXTURES_REQUIRED ${ARG_CACHES})
  endif()
  set(whole_filter "")
  foreach(suite ${ARG_WHOLE_SUITES})
    list(APPEND whole_filter "${suite}.*")
    add_test(NAME ${suite} COMMAND ${name} --gtest_filter=${suite}.*
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    # No skip pattern: a suite whose cases all skip (no TeX data, say)
    # passes, because a pattern for the skips would also hide a failure
    # printed beside them.
    set_tests_properties(${suite} PROPERTIES ENVIRONMENT "ORVANITE_BINARY_DIR=${CMAKE_BINARY_DIR}" COST 1000 ${fixture})
  endforeach()
  set(slow_filter "")
  foreach(suite ${ARG_SLOW_SUITES})
    list(APPEND slow_filter "${suite}.*")
  endforeach()
  if(slow_filter)
    list(JOIN slow_filter ":" joined)
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "${joined}"
      PROPERTIES ENVIRONMENT "ORVANITE_BINARY_DIR=${CMAKE_BINARY_DIR}" COST 100 ${fixture})
  endif()
  set(discover_filter "")
  set(rest ${whole_filter} ${slow_filter})
  if(rest)
    list(JOIN rest ":" joined)
    set(discover_filter TEST_FILTER "-${joined}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    ${discover_filter}
    PROPERTIES ENVIRONMENT "ORVANITE_BINARY_DIR=${CMAKE_BINARY_DIR}" ${fixture})
endfunction()

# orvanite_add_fuzz_target(NAME SOURCE src LIBS lib... [INCLUDES dir...])
# A fuzz target is built twice over one object library: with libFuzzer (only
# with ORVANITE_FUZZ, which needs clang) as NAME, and always as NAME_replay,
# linked with the standalone runner. The corpus beside the source
# (fuzz/corpus/NAME/: seeds and every input that ever crashed) is replayed
# by ctest as fuzz_replay.NAME with whatever compiler built the tree.
function(orvanite_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE" "LIBS;INCLUDES" ${ARGN})
  get_filename_component(source ${ARG_SOURCE} ABSOLUTE)
  get_filename_component(dir ${source} DIRECTORY)
  add_library(${name}_obj OBJECT ${source})
  target_include_directories(${name}_obj PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${name}_obj PRIVATE ${ARG_LIBS} orvanite_test_support)
  add_executable(${name}_replay $<TARGET_OBJECTS:${name}_obj> $<TARGET_OBJECTS:orvanite_fuzz_replay>)
  target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS} orvanite_test_support)
  if(ORVANITE_FUZZ)
    add_executable(${name} $<TARGET_OBJECTS:${name}_obj>)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} orvanite_test_support)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
  set(corpus ${dir}/corpus/${name})
  if(EXISTS ${corpus})
    add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${corpus})
    set_tests_properties(fuzz_replay.${name} PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endif()
endfunction()
