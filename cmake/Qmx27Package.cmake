# The Windows package and its checks.
#
# `cpack --preset win32` makes two zips in <build>/package:
#   qmx27demo-<version>-win32.zip
#       qmx27demo.exe           the program alone, for a bench folder that
#                               holds the module maker's qmx27api.dll
#       qmx27demo-README.txt    for the bench: unpacking, running, the report
#       simulated/qmx27demo.exe the same program ...
#       simulated/qmx27api.dll  ... beside the stand-in device library
#       simulated/SCENARIOS.txt scripting the stand-in, for the bench
#       tap/qmx27api.dll        the tap, which records a session at the bench
#       tap/README.txt          how to record with it and replay the recording
#       session/qmx27session.exe  the tool that checks, summarises, compares,
#       session/README.txt        cuts and draws recordings, and its text
#   qmx27demo-<version>-win32-symbols.zip
#       the debugging data of the five binaries, in the same layout.
# The tap has the device library's name, so it lives in a folder of its own:
# unpacking never puts it in the place of the module maker's qmx27api.dll.
# The packaged binaries are stripped copies with a GNU debug link to their
# symbols; the build's own bin/ keeps them whole. The texts (package/) are
# written for the bench, in plain ASCII with CR LF line ends for every
# Notepad; the developers' references stay in the repository (the docs step
# of tests/run-all.sh checks that the scenario guide names every setting of
# sim/README.md).
#
# ctest in the Windows build checks the imports of every binary
# (tests/windows/win32_imports.sh), unpacks the zip under Wine
# (tests/windows/win32_package_test.sh) and runs the program in a console of its
# own under Wine (tests/windows/win32_console_window_test.sh).
include_guard(GLOBAL)

set(dist ${CMAKE_BINARY_DIR}/dist)
set(dist_files "")

# Stripped copy of a target's file and its debugging data, in ${dist} or
# in its subdirectory SUBDIR (the second argument).
function(qmx27_dist_binary target)
  set(dir ${dist})
  if(ARGC GREATER 1)
    set(dir ${dist}/${ARGV1})
  endif()
  set(name $<TARGET_FILE_NAME:${target}>)
  set(out ${dir}/$<TARGET_FILE_NAME:${target}>)
  add_custom_command(OUTPUT ${dist}/${target}.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${out}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:${target}> ${out}
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${name}.debug ${out}
    COMMAND ${CMAKE_COMMAND} -E touch ${dist}/${target}.stamp
    WORKING_DIRECTORY ${dir}
    DEPENDS ${target}
    COMMENT "Stripped ${target} and its symbols for the package"
    VERBATIM)
  set(dist_files ${dist_files} ${dist}/${target}.stamp PARENT_SCOPE)
endfunction()
qmx27_dist_binary(qmx27demo)
qmx27_dist_binary(qmx27api)
qmx27_dist_binary(qmx27tap tap)
qmx27_dist_binary(qmx27session session)

configure_file(${PROJECT_SOURCE_DIR}/package/README.txt ${dist}/qmx27demo-README.txt
  @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/package/TAP.txt ${dist}/tap/README.txt
  @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/package/SCENARIOS.txt ${dist}/SCENARIOS.txt
  @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/package/SESSION.txt ${dist}/session/README.txt
  @ONLY NEWLINE_STYLE CRLF)
add_custom_target(qmx27_package_files ALL DEPENDS ${dist_files})

install(FILES ${dist}/qmx27demo.exe ${dist}/qmx27demo-README.txt
  DESTINATION . COMPONENT program)
install(FILES ${dist}/qmx27demo.exe ${dist}/qmx27api.dll ${dist}/SCENARIOS.txt
  DESTINATION simulated COMPONENT program)
install(FILES ${dist}/tap/qmx27api.dll ${dist}/tap/README.txt
  DESTINATION tap COMPONENT program)
install(FILES ${dist}/session/qmx27session.exe ${dist}/session/README.txt
  DESTINATION session COMPONENT program)
install(FILES ${dist}/qmx27demo.exe.debug DESTINATION . COMPONENT symbols)
install(FILES ${dist}/qmx27demo.exe.debug ${dist}/qmx27api.dll.debug
  DESTINATION simulated COMPONENT symbols)
install(FILES ${dist}/tap/qmx27api.dll.debug DESTINATION tap COMPONENT symbols)
install(FILES ${dist}/session/qmx27session.exe.debug DESTINATION session COMPONENT symbols)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME qmx27demo)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program symbols)
set(CPACK_ARCHIVE_PROGRAM_FILE_NAME qmx27demo-${PROJECT_VERSION}-win32)
set(CPACK_ARCHIVE_SYMBOLS_FILE_NAME qmx27demo-${PROJECT_VERSION}-win32-symbols)
# Unpacked into a bench folder, the program lands beside the device library.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)

# ---- Checks ----------------------------------------------------------------
enable_testing()
set(package_zip ${CPACK_PACKAGE_DIRECTORY}/${CPACK_ARCHIVE_PROGRAM_FILE_NAME}.zip)
set(symbols_zip ${CPACK_PACKAGE_DIRECTORY}/${CPACK_ARCHIVE_SYMBOLS_FILE_NAME}.zip)

add_test(NAME win32.imports
  COMMAND sh ${PROJECT_SOURCE_DIR}/tests/windows/win32_imports.sh ${CMAKE_OBJDUMP}
          ${PROJECT_SOURCE_DIR}/tests/windows/win32_imports_allowed.txt
          $<TARGET_FILE:qmx27demo> $<TARGET_FILE:qmx27api> $<TARGET_FILE:qmx27tap>
          $<TARGET_FILE:qmx27session>)

add_test(NAME win32.package
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
set_tests_properties(win32.package PROPERTIES
  FIXTURES_SETUP qmx27_win32_package WORKING_DIRECTORY ${CMAKE_BINARY_DIR} TIMEOUT 120)

set(prefix ${CMAKE_BINARY_DIR}/wine-prefix)
set(wine_helper ${PROJECT_SOURCE_DIR}/cmake/wine-prefix.sh)
add_test(NAME win32.wine_prefix_setup COMMAND sh ${wine_helper} setup ${prefix})
add_test(NAME win32.wine_prefix_cleanup COMMAND sh ${wine_helper} cleanup ${prefix})
set_tests_properties(win32.wine_prefix_setup PROPERTIES
  FIXTURES_SETUP qmx27_win32_wine TIMEOUT 300 SKIP_RETURN_CODE 77)
set_tests_properties(win32.wine_prefix_cleanup PROPERTIES
  FIXTURES_CLEANUP qmx27_win32_wine TIMEOUT 60 SKIP_RETURN_CODE 77)

# Reads the packaged binaries' version resources and manifest as Windows does.
add_executable(win32_resource_probe ${PROJECT_SOURCE_DIR}/tests/windows/win32_resource_probe.cpp)
target_link_libraries(win32_resource_probe PRIVATE version)
set_target_properties(win32_resource_probe PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/test)

add_test(NAME win32.package_unpacked_under_wine
  COMMAND sh ${PROJECT_SOURCE_DIR}/tests/windows/win32_package_test.sh
          ${package_zip} ${symbols_zip} ${PROJECT_SOURCE_DIR}/tests/data/healthy_run.txt
          ${CMAKE_OBJDUMP} $<TARGET_FILE:win32_resource_probe> ${PROJECT_VERSION})
set_tests_properties(win32.package_unpacked_under_wine PROPERTIES
  FIXTURES_REQUIRED "qmx27_win32_package;qmx27_win32_wine"
  ENVIRONMENT "WINEPREFIX=${prefix};WINEDEBUG=-all"
  ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:"
  TIMEOUT 300 SKIP_RETURN_CODE 77)

# The program in a console window of its own (tests/windows/win32_console_window_test.sh).
add_test(NAME win32.console_window_under_wine
  COMMAND sh ${PROJECT_SOURCE_DIR}/tests/windows/win32_console_window_test.sh $<TARGET_FILE:qmx27demo>
          $<TARGET_FILE:qmx27session> $<TARGET_FILE:qmx27tap>)
set_tests_properties(win32.console_window_under_wine PROPERTIES
  FIXTURES_REQUIRED qmx27_win32_wine
  ENVIRONMENT "WINEPREFIX=${prefix};WINEDEBUG=-all"
  ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:"
  TIMEOUT 300 SKIP_RETURN_CODE 77)
