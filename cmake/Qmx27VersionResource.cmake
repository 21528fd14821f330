# Windows resources of the built binaries.
#
#   qmx27_version_resource(<target> <description> [MANIFEST <file>])
#
# Gives <target> a version resource (cmake/version.rc.in: the project's
# version, the file's name and <description>), and with MANIFEST the
# application manifest <file> as resource 1, which an executable needs.
include_guard(GLOBAL)
enable_language(RC)

function(qmx27_version_resource target description)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "MANIFEST" "")
  get_target_property(type ${target} TYPE)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(QMX27_RC_NAME ${output_name})
  set(QMX27_RC_DESCRIPTION "${description}")
  if(type STREQUAL "EXECUTABLE")
    set(QMX27_RC_FILE ${output_name}.exe)
    set(QMX27_RC_TYPE VFT_APP)
  else()
    set(QMX27_RC_FILE ${output_name}.dll)
    set(QMX27_RC_TYPE VFT_DLL)
  endif()
  set(QMX27_RC_MANIFEST "")
  if(arg_MANIFEST)
    # 1 = CREATEPROCESS_MANIFEST_RESOURCE_ID, 24 = RT_MANIFEST.
    set(QMX27_RC_MANIFEST "1 24 \"${arg_MANIFEST}\"")
    set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc
      APPEND PROPERTY OBJECT_DEPENDS ${arg_MANIFEST})
  endif()
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in
    ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
endfunction()
