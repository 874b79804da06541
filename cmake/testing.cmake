find_package(GTest REQUIRED)

# The tests' own code (tests/: cases, fixtures, helpers) is compiled at -O0
# in Debug builds, still with the sanitizers: it only drives the program,
# whose code keeps the build's level (-Og for `make test`). Under
# AddressSanitizer and UBSan the optimiser is most of a test file's compile
# time, and the test files are most of the build.
#
# With the sanitizers on, the tests' own code keeps AddressSanitizer (its
# containers and buffers meet the program's) but not UBSan, which checks
# the program's code only: UBSan's checks were close to half of a test
# file's compile time, and a test's assertions do not depend on them.
set(CORV_TEST_COMPILE_OPTIONS $<$<CONFIG:Debug>:-O0> $<$<BOOL:${CORV_SANITIZE}>:-fno-sanitize=undefined>)

# corv_test(name SOURCES a.cpp b.cpp LIBS corv_x corv_y)
# A set of GoogleTest files with the libraries they need. Every set of one
# folder of tests/ joins one executable, named after the folder
# (tests/http/clinical -> http_clinical_tests; corv_test_executable gives
# the name): linking a sanitized test executable and listing its cases
# took seconds each, and most sets share their libraries anyway. The files
# of one set are still compiled together and apart from the other sets'
# (their own unity group, named after the set), so two sets may each keep
# a helper of the same name at file scope. ctest runs the cases in groups
# (corv_test_groups below); tests run in the Asia/Kolkata time zone.
function(corv_test_executable out)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" exe "${folder}_tests")
  set(${out} ${exe} PARENT_SCOPE)
endfunction()

function(corv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  corv_test_executable(exe)
  set(sources)
  foreach(source ${T_SOURCES})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(GET path PARENT_PATH dir)
    cmake_path(RELATIVE_PATH dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    string(REPLACE "/" "_" group "${name}_${dir}")
    set_source_files_properties(${path} PROPERTIES UNITY_GROUP ${group})
    list(APPEND sources ${path})
  endforeach()
  if(NOT TARGET ${exe})
    add_executable(${exe} ${sources})
    target_link_libraries(${exe} PRIVATE corv_testkit corv_test_main GTest::gtest)
    if(CORV_TEST_PCH)
      target_precompile_headers(${exe} REUSE_FROM corv_test_pch)
    endif()
    corv_test_groups(${exe})
  else()
    target_sources(${exe} PRIVATE ${sources})
  endif()
  target_link_libraries(${exe} PRIVATE ${T_LIBS})
endfunction()

# corv_test_groups(exe)
# After each link, lists the executable's cases and gives ctest one test per
# group of them (cmake/test_groups.cmake): the cases of one suite, and of
# one engine for a suite run on both, at most CORV_TEST_GROUP_SIZE to a
# group, run in one process with --gtest_filter naming each case. Starting
# and ending a sanitized test process (its pages, the sanitizers' globals,
# the leak check's scan at exit) cost about a fifth of a second of a core,
# more than most cases; a group pays it once. Every case leaves nothing
# behind for the next (its own database, folder, port, environment), so
# grouped and alone they check the same. A group whose cases were all
# skipped ends 77 (tests/testkit/main.cpp), which ctest shows as not run;
# CORV_TEST_GROUP_SIZE=1 runs each case in a process of its own. ctest
# starts the costliest tests first (COST: a group's cases, times the
# executable's CORV_TEST_CASE_COST property when set, for executables whose
# cases take several times the others'), so a long group does not end the
# run alone.
set(CORV_TEST_GROUP_SIZE 8 CACHE STRING "At most this many cases of one suite run in one test process")
function(corv_test_groups exe)
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_groups.cmake")
  add_custom_command(TARGET ${exe} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${exe}> -D OUT=${ctest_file}
            -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D GROUP_SIZE=${CORV_TEST_GROUP_SIZE}
            -D CASE_COST=$<TARGET_PROPERTY:${exe},CORV_TEST_CASE_COST>
            -P ${PROJECT_SOURCE_DIR}/cmake/test_groups.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake")
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# corv_testkit (tests/testkit) is made with the blocking client at the top
# level, since the benchmarks use both.
target_link_libraries(corv_testkit PUBLIC GTest::gtest)

# Every test executable's main (tests/testkit/main.cpp).
add_library(corv_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/testkit/main.cpp)
target_link_libraries(corv_test_main PUBLIC GTest::gtest)
target_compile_options(corv_test_main PRIVATE ${CORV_TEST_COMPILE_OPTIONS})

# One precompiled header for every test executable (tests/testkit/
# common_headers.h): GoogleTest, the standard library and the fixtures are
# parsed once for the build instead of once per test file, a third of a
# test file's compile. Made after the tests' compile options are set (the
# top-level CMakeLists.txt calls this), so the header is built with the
# flags the test files use; a file whose flags differ still compiles, from
# the headers themselves (GCC checks the header before using it).
# CORV_TEST_PCH=OFF compiles without it, to check that each test file
# includes what it uses.
option(CORV_TEST_PCH "Give the test executables one precompiled header" ON)
function(corv_test_pch)
  if(NOT CORV_TEST_PCH)
    return()
  endif()
  add_library(corv_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/testkit/common_headers.cpp)
  target_link_libraries(corv_test_pch PRIVATE corv_testkit GTest::gtest)
  target_precompile_headers(corv_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/testkit/common_headers.h)
  # The header itself is always compiled, never taken from ccache: a cached
  # header made in another checkout names that checkout's files, and GCC
  # then reads this checkout's copies of them as new ones ("redefinition of
  # class corv::Error"). The files compiled with it still hit the cache
  # within one checkout.
  set_target_properties(corv_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "")
endfunction()
