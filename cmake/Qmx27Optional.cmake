# The test and benchmark libraries, which only the tests and the benchmarks
# need. QMX27_BUILD_TESTS / QMX27_BUILD_BENCH say whether to build them:
#   AUTO  where the library is found, with a note where it is not,
#   ON    always; a missing library stops the configuration,
#   OFF   never.
#
#   qmx27_find_gtest(<result variable>)
#   qmx27_find_benchmark(<result variable>)
#
# set the variable to TRUE when the part is to be built, and provide
# GTest::gtest and GTest::gtest_main, or benchmark::benchmark.
include_guard(GLOBAL)

function(qmx27_check_mode option)
  if(NOT ${option} MATCHES "^(AUTO|ON|OFF)$")
    message(FATAL_ERROR "${option} is '${${option}}'; it must be AUTO, ON or OFF")
  endif()
endfunction()

# With QMX27_GTEST_FROM_SOURCE, GoogleTest is built with the project from its
# sources (the -m32 build, for which Debian packages no GoogleTest); its own
# build names GTest::gtest and GTest::gtest_main. Otherwise CMake's FindGTest
# finds the installed library.
function(qmx27_find_gtest result)
  qmx27_check_mode(QMX27_BUILD_TESTS)
  set(${result} FALSE PARENT_SCOPE)
  if(QMX27_BUILD_TESTS STREQUAL "OFF")
    return()
  endif()
  if(QMX27_GTEST_FROM_SOURCE)
    if(EXISTS ${QMX27_GTEST_SOURCE_DIR}/CMakeLists.txt)
      if(NOT TARGET GTest::gtest)
        set(BUILD_GMOCK OFF CACHE BOOL "Build GoogleMock with GoogleTest")
        set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest")
        # GoogleTest's sources are not held to the project's warning options
        # (GCC 12 gives false -Wrestrict warnings for them with -m32).
        get_directory_property(saved COMPILE_OPTIONS)
        set(options ${saved})
        list(REMOVE_ITEM options -Werror)
        list(APPEND options -w)
        set_directory_properties(PROPERTIES COMPILE_OPTIONS "${options}")
        add_subdirectory(${QMX27_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
        set_directory_properties(PROPERTIES COMPILE_OPTIONS "${saved}")
      endif()
      set(found TRUE)
    else()
      set(found FALSE)
      set(missing "GoogleTest sources in ${QMX27_GTEST_SOURCE_DIR} (Debian package googletest)")
    endif()
  else()
    find_package(GTest QUIET)
    set(found ${GTest_FOUND})
    set(missing "GoogleTest (Debian package libgtest-dev)")
  endif()
  if(found)
    set(${result} TRUE PARENT_SCOPE)
  elseif(QMX27_BUILD_TESTS STREQUAL "ON")
    message(FATAL_ERROR "The tests need ${missing}")
  else()
    message(STATUS "Tests not built: they need ${missing}")
  endif()
endfunction()

function(qmx27_find_benchmark result)
  qmx27_check_mode(QMX27_BUILD_BENCH)
  set(${result} FALSE PARENT_SCOPE)
  if(QMX27_BUILD_BENCH STREQUAL "OFF")
    return()
  endif()
  find_package(benchmark QUIET)
  if(benchmark_FOUND)
    set(${result} TRUE PARENT_SCOPE)
  elseif(QMX27_BUILD_BENCH STREQUAL "ON")
    message(FATAL_ERROR "The benchmarks need Google Benchmark (Debian package libbenchmark-dev)")
  else()
    message(STATUS "Benchmarks not built: they need Google Benchmark (Debian package libbenchmark-dev)")
  endif()
endfunction()
