# The end-to-end tests of the host build, run a second time against the
# Windows build's program under Wine.
#
#   include(Qmx27Wine)
#   qmx27_add_wine_tests(<gtest target>...)
#
# Registers each target's tests again as "wine.<test>", run with
#   QMX27_TEST_PROGRAM   the Windows program (QMX27_WIN32_PROGRAM),
#   QMX27_TEST_LAUNCHER  wine,
# in a Wine prefix of their own (<build>/wine-prefix) that the fixture test
# qmx27_wine_prefix_setup makes first and qmx27_wine_prefix_cleanup removes
# last. Nothing is registered when QMX27_WINE_TESTS is OFF, Wine is not
# installed, or the Windows program has not been built when this is
# configured.
include_guard(GLOBAL)
include(GoogleTest)

option(QMX27_WINE_TESTS "Run the end-to-end tests against the Windows build under Wine" ON)
set(QMX27_WIN32_PROGRAM ${PROJECT_SOURCE_DIR}/build-win32/bin/simulated/qmx27demo.exe
    CACHE FILEPATH "The Windows build's program beside the stand-in, for the tests under Wine")
# A build configured before the program moved beside the stand-in in
# bin/simulated/ still holds the old default, which is the program alone now.
if(QMX27_WIN32_PROGRAM STREQUAL "${PROJECT_SOURCE_DIR}/build-win32/bin/qmx27demo.exe")
  set_property(CACHE QMX27_WIN32_PROGRAM PROPERTY VALUE
    ${PROJECT_SOURCE_DIR}/build-win32/bin/simulated/qmx27demo.exe)
endif()
find_program(QMX27_WINE_COMMAND wine)

set(QMX27_WINE_HELPER ${CMAKE_CURRENT_LIST_DIR}/wine-prefix.sh)

function(qmx27_add_wine_tests)
  if(NOT QMX27_WINE_TESTS)
    return()
  endif()
  if(NOT QMX27_WINE_COMMAND OR NOT EXISTS ${QMX27_WIN32_PROGRAM})
    message(STATUS "Tests under Wine not registered: needs wine and ${QMX27_WIN32_PROGRAM}")
    return()
  endif()

  set(prefix ${CMAKE_BINARY_DIR}/wine-prefix)
  if(NOT TEST qmx27_wine_prefix_setup)
    add_test(NAME qmx27_wine_prefix_setup COMMAND sh ${QMX27_WINE_HELPER} setup ${prefix})
    add_test(NAME qmx27_wine_prefix_cleanup COMMAND sh ${QMX27_WINE_HELPER} cleanup ${prefix})
    set_tests_properties(qmx27_wine_prefix_setup PROPERTIES
      FIXTURES_SETUP qmx27_wine_prefix TIMEOUT 300 LABELS wine)
    set_tests_properties(qmx27_wine_prefix_cleanup PROPERTIES
      FIXTURES_CLEANUP qmx27_wine_prefix TIMEOUT 60 LABELS wine)
  endif()

  foreach(target IN LISTS ARGN)
    set(list_variable qmx27_wine_${target}_tests)
    gtest_discover_tests(${target}
      TEST_PREFIX "wine."
      TEST_LIST ${list_variable}
      DISCOVERY_TIMEOUT 60)
    # gtest_discover_tests cannot pass a list-valued property such as
    # ENVIRONMENT, so the properties are set by a script that ctest reads
    # after the discovered tests.
    set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_wine_properties.cmake)
    file(WRITE ${properties_file}
      "foreach(test IN LISTS ${list_variable})\n"
      "  set_tests_properties(\${test} PROPERTIES\n"
      "    ENVIRONMENT [==[QMX27_TEST_PROGRAM=${QMX27_WIN32_PROGRAM};"
      "QMX27_TEST_LAUNCHER=${QMX27_WINE_COMMAND};WINEPREFIX=${prefix};WINEDEBUG=-all]==]\n"
      "    ENVIRONMENT_MODIFICATION [==[DISPLAY=unset:;WAYLAND_DISPLAY=unset:]==]\n"
      "    FIXTURES_REQUIRED qmx27_wine_prefix\n"
      "    LABELS wine)\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
  endforeach()
endfunction()
