# Test registration. Every test runs through test_own_home (tests/own_home/own_home.cpp): a home
# and XDG folders of its own, made for it and removed after it, and, run as root, the real home
# folders guarded so that whatever the test writes there fails it and never reaches them.
# Register tests only through these functions; test_own_home_registration checks that every
# test CTest knows runs so.
#
#   qv_add_test(NAME <name> COMMAND <program or target> [arguments...] [other add_test options])
#   qv_discover_gtests(<target> [gtest_discover_tests options])

add_executable(test_own_home "${CMAKE_SOURCE_DIR}/tests/own_home/own_home.cpp")
target_compile_definitions(test_own_home PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
set_target_properties(test_own_home PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")

function(qv_add_test)
  cmake_parse_arguments(T "" "NAME" "COMMAND" ${ARGN})
  list(POP_FRONT T_COMMAND program)
  # add_test turns a target named first into its file; behind the launcher it is named here.
  if(TARGET "${program}")
    set(program "$<TARGET_FILE:${program}>")
  endif()
  add_test(NAME ${T_NAME} COMMAND "$<TARGET_FILE:test_own_home>" "${program}" ${T_COMMAND}
    ${T_UNPARSED_ARGUMENTS})
endfunction()

function(qv_discover_gtests target)
  # The launcher runs the listing at build time too.
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.29)
    set_property(TARGET ${target} PROPERTY TEST_LAUNCHER "$<TARGET_FILE:test_own_home>")
  else()
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR "$<TARGET_FILE:test_own_home>")
  endif()
  add_dependencies(${target} test_own_home)
  gtest_discover_tests(${target} ${ARGN})
endfunction()
