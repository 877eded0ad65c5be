include(GoogleTest)

# orvanite_add_test(NAME SOURCES src... LIBS lib...)
# One GoogleTest executable per component; every test case is its own CTest
# test. Tests find the shared TeX support data through ORVANITE_TEXDATA and the
# component's fixtures through ORVANITE_TEST_DATA.
function(orvanite_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    ORVANITE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    ORVANITE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ORVANITE_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
