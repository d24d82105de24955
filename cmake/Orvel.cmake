# Helpers shared by the module, test and benchmark folders.
#
#   orvel_library(<name> SOURCES ... [DEPS ...])
#       library orvel_<name> (alias orvel::<name>), static unless
#       ORVEL_SHARED_MODULES is on; headers are included as "<module>/<file>.h"
#       from src/.
#   orvel_test(<name> SOURCES ... [DEPS ...] [RESOURCE_LOCK <lock>] [TIMEOUT <s>])
#       GoogleTest executable, each case registered with CTest; the checkout's
#       paths come from support/paths/paths.h.
#   orvel_bench(<name> SOURCES ... [DEPS ...])
#       Google Benchmark executable, with the same paths.
#   orvel_built_file(<target> <MACRO> <program>)
#       <target> is compiled with MACRO, the path of <program> below the build
#       folder, and built after it; testsupport::builtFile(MACRO) is the whole
#       path.
#   orvel_ui_warnings(<target>)
#       the stricter warnings of the UI modules.

set(ORVEL_TEST_DATA_DIR "${PROJECT_SOURCE_DIR}/tests/data")

function(orvel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orvel_${name} ${ORVEL_MODULE_TYPE} ${A_SOURCES})
  add_library(orvel::${name} ALIAS orvel_${name})
  target_include_directories(orvel_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(orvel_${name} PUBLIC ${A_DEPS})
endfunction()

function(orvel_test name)
  # tests/support is also built for the benchmarks alone; its own tests are not.
  if(NOT ORVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "RESOURCE_LOCK;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} orvel::test_paths
                        GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    PROPERTIES ${props})
endfunction()

# A test written in Python for a tool under tools/, run with Debian's python3;
# skipped, with a note, where that python lacks one of MODULES.
function(orvel_python_test name)
  if(NOT ORVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "SCRIPT" "MODULES" ${ARGN})
  list(JOIN A_MODULES ", " imports)
  execute_process(COMMAND /usr/bin/python3 -c "import ${imports}"
                  RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
  if(missing EQUAL 0)
    add_test(NAME ${name} COMMAND /usr/bin/python3 "${PROJECT_SOURCE_DIR}/${A_SCRIPT}")
  else()
    message(STATUS "python3 lacks one of ${imports}: ${name} is skipped")
  endif()
endfunction()

function(orvel_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} orvel::test_paths
                        benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
endfunction()

# Relative, so the source compiles the same in every clone of the checkout.
function(orvel_built_file target macro program)
  target_compile_definitions(${target} PRIVATE
    ${macro}="$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,${PROJECT_BINARY_DIR}>")
  add_dependencies(${target} ${program})
endfunction()

# ImGui's drawing calls take flags before thickness (AddRect, AddPolyline,
# PathStroke): a float passed where the int flags go must not build.
function(orvel_ui_warnings target)
  target_compile_options(${target} PRIVATE -Wfloat-conversion -Werror=float-conversion)
endfunction()
