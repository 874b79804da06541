# cmake -D EXE=... -D OUT=... -D WORKDIR=... -D GROUP_SIZE=n [-D CASE_COST=k] -P test_groups.cmake
#
# Lists a GoogleTest executable's cases (--gtest_list_tests) and writes OUT,
# a ctest file with one test per group of cases: the cases of one test suite
# and, for a suite run on each engine, of one engine ("Suite/Postgres"), in
# runs of at most GROUP_SIZE, each named after its suite (and engine), with
# "#k" when a suite is split. A group runs its cases in one process through
# --gtest_filter naming each case; GoogleTest's output names a failing case.
# A group's COST is its number of cases times CASE_COST (1 when not given).
# Run after each link of the executable (corv_test_groups in testing.cmake).

foreach(var EXE OUT WORKDIR GROUP_SIZE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "test_groups.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "test_groups.cmake: ${EXE} --gtest_list_tests failed (${rc}):\n${listing}${listing_err}")
endif()

# Lines as a list: the listing's own semicolons and brackets would split or
# quote it, and only names matter (a comment after '#' is dropped).
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "[" "" listing "${listing}")
string(REPLACE "]" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(keys)        # group keys in the order first listed
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "[ \t]*#.*$" "" line "${line}")
  if(line MATCHES "^Running main\\(\\)" OR line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  +([^ ]+)$")
    set(case "${CMAKE_MATCH_1}")
    set(param "")
    if(case MATCHES "/([A-Za-z][A-Za-z0-9_]*)$")
      set(param "/${CMAKE_MATCH_1}")
    endif()
    # A key fit for a variable name: the suite and engine, made safe.
    string(MAKE_C_IDENTIFIER "${suite}${param}" key)
    if(NOT DEFINED group_${key})
      list(APPEND keys ${key})
      set(name_${key} "${suite}${param}")
      set(group_${key} "")
    endif()
    list(APPEND group_${key} "${suite}.${case}")
  endif()
endforeach()

if(NOT CASE_COST)
  set(CASE_COST 1)
endif()
string(REGEX REPLACE "^.*/" "" exe_name "${EXE}")
set(script "")
foreach(key IN LISTS keys)
  list(LENGTH group_${key} n)
  math(EXPR parts "(${n} + ${GROUP_SIZE} - 1) / ${GROUP_SIZE}")
  math(EXPR per "(${n} + ${parts} - 1) / ${parts}")
  set(part 0)
  set(start 0)
  while(start LESS n)
    math(EXPR part "${part} + 1")
    list(SUBLIST group_${key} ${start} ${per} cases)
    list(LENGTH cases count)
    math(EXPR start "${start} + ${per}")
    math(EXPR cost "${count} * ${CASE_COST}")
    set(name "${name_${key}}")
    if(parts GREATER 1)
      set(name "${name}#${part}")
    endif()
    list(JOIN cases ":" filter)
    string(APPEND script
      "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] "
      "SKIP_RETURN_CODE 77 ENVIRONMENT TZ=Asia/Kolkata COST ${cost} LABELS ${exe_name})\n")
  endwhile()
endforeach()

file(WRITE "${OUT}.new" "${script}")
file(RENAME "${OUT}.new" "${OUT}")
