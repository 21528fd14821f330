# Stands in for CMake's FindGTest when QMX27_GTEST_FROM_SOURCE is ON: builds
# GoogleTest from Debian's source package (googletest, /usr/src/googletest)
# with the project, for builds that have no packaged GoogleTest of their
# architecture (the -m32 build). Defines the targets FindGTest would:
# GTest::gtest and GTest::gtest_main (and the older GTest::GTest, GTest::Main).
set(QMX27_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest source to build")

if(NOT TARGET GTest::gtest)
  if(NOT EXISTS ${QMX27_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest source in ${QMX27_GTEST_SOURCE_DIR} (Debian package googletest)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "Build GoogleMock with GoogleTest")
  set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest")
  # GoogleTest's own sources are not held to the project's warning options,
  # and their warnings (GCC 12 gives false -Wrestrict ones for -m32) are not
  # ours to act on: its directory starts with warnings off.
  get_directory_property(qmx27_saved_compile_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS -w)
  add_subdirectory(${QMX27_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${qmx27_saved_compile_options}")
  unset(qmx27_saved_compile_options)

  # GoogleTest's own build names GTest::gtest and GTest::gtest_main already.
  add_library(GTest::GTest ALIAS gtest)
  add_library(GTest::Main ALIAS gtest_main)
endif()

set(GTest_FOUND TRUE)
set(GTEST_FOUND TRUE)
