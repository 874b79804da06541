find_package(GTest REQUIRED)
include(GoogleTest)

# The tests' own code (tests/: cases, fixtures, helpers) is compiled at -O0
# in Debug builds, still with the sanitizers: it only drives the program,
# whose code keeps the build's level (-O1 for `make test`). Under
# AddressSanitizer and UBSan the optimiser is most of a test file's compile
# time, and the test files are most of the build.
#
# With the sanitizers on, the tests' own code keeps AddressSanitizer (its
# containers and buffers meet the program's) but not UBSan, which checks
# the program's code only: UBSan's checks were close to half of a test
# file's compile time, and a test's assertions do not depend on them.
set(CORV_TEST_COMPILE_OPTIONS $<$<CONFIG:Debug>:-O0> $<$<BOOL:${CORV_SANITIZE}>:-fno-sanitize=undefined>)

# corv_test(name SOURCES a.cpp b.cpp LIBS corv_x corv_y)
# One GoogleTest executable; its cases are discovered by ctest. Tests run
# in the Asia/Kolkata time zone.
function(corv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} corv_testkit GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TZ=Asia/Kolkata")
endfunction()

# corv_testkit (tests/testkit) is made with the blocking client at the top
# level, since the benchmarks use both.
target_link_libraries(corv_testkit PUBLIC GTest::gtest)
