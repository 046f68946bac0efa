# GoogleTest: the installed package for native builds; built from Debian's sources
# (/usr/src/googletest, package googletest) for a cross compiler.
if(CMAKE_CROSSCOMPILING)
  set(VARTAP_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VARTAP_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# Registers the tests of a GoogleTest program: one CTest test per test case natively, one for the
# whole program under an emulator or a wrapper, where listing them first would cost a start-up
# each.
set(VARTAP_TEST_WRAPPER "" CACHE STRING "A program that runs every test program (valgrind, say)")

# A cross build may pass ARGS to the program (a --gtest_filter, say).
function(vartap_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 gtest "" "" "ARGS")
  if(VARTAP_TEST_WRAPPER)
    add_test(NAME ${target} COMMAND ${VARTAP_TEST_WRAPPER} $<TARGET_FILE:${target}>)
  elseif(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target} ${gtest_ARGS})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
