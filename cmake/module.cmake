# Lays out the PowerShell module Vexlin from powershell/Vexlin in the
# source: its manifest written with the project's version and address,
# and, given PROGRAMS_DIR (x64/, arm64/ and x86/, each with vexlin.exe and
# vexlin-record.exe), the programs inside it, one folder a processor.
#
#   cmake -DSOURCE_DIR=DIR -DOUT_DIR=DIR [-DVERSION=X.Y.Z] [-DPROJECT_URL=URL]
#         [-DPROGRAMS_DIR=DIR] -P cmake/module.cmake
#
# leaves OUT_DIR/Vexlin. Without VERSION, the version is the one
# CMakeLists.txt gives the project.
foreach(var SOURCE_DIR OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "module.cmake: ${var} is not given")
  endif()
endforeach()
if(NOT DEFINED VERSION OR VERSION STREQUAL "")
  file(READ "${SOURCE_DIR}/CMakeLists.txt" lists)
  if(NOT lists MATCHES "project\\(vexlin[ \t\r\n]+VERSION[ \t\r\n]+([0-9]+\\.[0-9]+\\.[0-9]+)")
    message(FATAL_ERROR "module.cmake: no project version in ${SOURCE_DIR}/CMakeLists.txt")
  endif()
  set(VERSION "${CMAKE_MATCH_1}")
endif()

set(module "${OUT_DIR}/Vexlin")
file(REMOVE_RECURSE "${module}")
file(COPY "${SOURCE_DIR}/powershell/Vexlin/" DESTINATION "${module}"
  PATTERN "Vexlin.psd1.in" EXCLUDE)

# The Gallery shows ProjectUri and LicenseUri; a build with no address
# names none rather than a made-up one.
set(VEXLIN_VERSION "${VERSION}")
set(VEXLIN_URIS "")
if(DEFINED PROJECT_URL AND NOT PROJECT_URL STREQUAL "")
  string(REGEX REPLACE "/+$" "" url "${PROJECT_URL}")
  set(VEXLIN_URIS "ProjectUri = '${url}'\n            LicenseUri = '${url}/blob/v${VERSION}/LICENSE'")
endif()
configure_file("${SOURCE_DIR}/powershell/Vexlin/Vexlin.psd1.in" "${module}/Vexlin.psd1" @ONLY NEWLINE_STYLE CRLF)

if(DEFINED PROGRAMS_DIR AND NOT PROGRAMS_DIR STREQUAL "")
  foreach(arch x64 arm64 x86)
    foreach(program vexlin.exe vexlin-record.exe)
      if(NOT EXISTS "${PROGRAMS_DIR}/${arch}/${program}")
        message(FATAL_ERROR "module.cmake: ${PROGRAMS_DIR}/${arch}/${program} is missing")
      endif()
      file(INSTALL DESTINATION "${module}/${arch}" TYPE PROGRAM FILES "${PROGRAMS_DIR}/${arch}/${program}")
    endforeach()
  endforeach()
endif()
