find_package(GTest REQUIRED)
include(GoogleTest)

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

add_library(corv_testkit STATIC ${PROJECT_SOURCE_DIR}/tests/testkit/testkit.cpp)
target_include_directories(corv_testkit PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(corv_testkit PUBLIC corv_base GTest::gtest)
# Where the tests find the tree and the real executable (overridable by the
# environment variables of the same names).
target_compile_definitions(corv_testkit PRIVATE
  CORV_SOURCE_DIR_DEFAULT="${PROJECT_SOURCE_DIR}"
  CORV_BINARY_DIR_DEFAULT="${PROJECT_BINARY_DIR}"
  CORV_EXE_DEFAULT="$<TARGET_FILE:corvantile>")
