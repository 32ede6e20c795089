# Run by cpack once it has made the package: makes the zip again, so that
# the same files make the same bytes (cpack's own records each file's
# change time, which nothing can set), then writes SHA256SUMS beside it,
# in the form that sha256sum -c reads, and the package managers'
# manifests for it. The package is remade and hashed where cpack built it,
# before it is copied to the package directory.
#
# Every staged file gets one time: SOURCE_DATE_EPOCH where that is set,
# else that of the last commit.
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  execute_process(COMMAND git -C "${CPACK_VEXLIN_SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "No time for the archive's files: set SOURCE_DATE_EPOCH, or package from a git checkout")
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES true RELATIVE "${CPACK_TEMPORARY_DIRECTORY}"
    "${CPACK_TEMPORARY_DIRECTORY}/*")
list(FILTER staged EXCLUDE REGEX "\\.zip$")
list(SORT staged)
execute_process(COMMAND touch -h -d "@${epoch}" ${staged}
    WORKING_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Could not set the time of the staged files")
endif()
string(REPLACE ";" "\n" names "${staged}")
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}.names" "${names}\n")

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(REMOVE "${package}")
  # Info-ZIP, with no extra fields (-X), and the times in UTC: the entries
  # carry only the staged names, modes, times and bytes.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0
          zip -X -q -D -@ "${package}"
      INPUT_FILE "${CPACK_TEMPORARY_DIRECTORY}.names"
      WORKING_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "zip could not make ${package}")
  endif()
endforeach()
file(REMOVE "${CPACK_TEMPORARY_DIRECTORY}.names")

set(sums "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 "${package}" hash)
  get_filename_component(name "${package}" NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${sums}")

list(GET CPACK_PACKAGE_FILES 0 ARCHIVE)
set(VERSION "${CPACK_PACKAGE_VERSION}")
set(DOWNLOAD_URL "${CPACK_VEXLIN_DOWNLOAD_URL}")
set(OUT "${CPACK_PACKAGE_DIRECTORY}/manifests")
include("${CMAKE_CURRENT_LIST_DIR}/package_manifests.cmake")
