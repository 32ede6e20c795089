# Run by cpack once it has made the package: makes the zip again, so that
# the same files make the same bytes (cpack's own records each file's
# change time, which nothing can set), makes the PowerShell module's
# nupkg beside it, then writes SHA256SUMS over both, in the form that
# sha256sum -c reads, and the package managers' manifests for the
# archive.
#
# The release is whole or not there. Everything is made in a folder of
# its own, and moved into place only once all of it is made: the nupkg,
# SHA256SUMS and the manifests into the package directory, the zip to
# where cpack copies it from. A step that fails leaves no zip for cpack
# to copy, so cpack fails too, and the package directory holds nothing
# of this run (before_package.cmake has cleared the last one's).
#
set(release_work "${CPACK_TEMPORARY_DIRECTORY}.release")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(REMOVE "${package}")
endforeach()
file(REMOVE_RECURSE "${release_work}")
file(MAKE_DIRECTORY "${release_work}")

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

set(made_packages "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  set(package "${release_work}/${name}")
  list(APPEND made_packages "${package}")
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

# The PowerShell module's package, Vexlin.VERSION.nupkg, beside the
# archive: PSResourceGet's Compress-PSResource makes it from the module as
# the archive carries it (its signed files and programs when the release
# is signed), with the same time on every entry. What PSResourceGet writes
# of its own is made the same for the same module: the core properties'
# file gets a name from the version, not a random one, the relationships
# ids from what they point to, the content types' list is sorted, and the
# builder's system is left out of lastModifiedBy. The result is zipped
# again as the archive is.
set(module "${CPACK_TEMPORARY_DIRECTORY}/Vexlin")
if(NOT EXISTS "${module}/Vexlin.psd1")
  message(FATAL_ERROR "No module to package: ${module}/Vexlin.psd1 is missing")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/find_pwsh.cmake")
vexlin_find_pwsh(pwsh)
set(nupkg_work "${CPACK_TEMPORARY_DIRECTORY}.nupkg")
file(REMOVE_RECURSE "${nupkg_work}")
# A home of its own: PSResourceGet writes its list of repositories there,
# and nothing of the builder's is read or changed. Its folders must be
# there: .NET gives no folder for one that is not, and PSResourceGet then
# writes into the working directory.
file(MAKE_DIRECTORY "${nupkg_work}/made" "${nupkg_work}/files"
    "${nupkg_work}/home/config" "${nupkg_work}/home/data" "${nupkg_work}/home/cache")
execute_process(COMMAND ${CMAKE_COMMAND} -E env
        "HOME=${nupkg_work}/home" "XDG_CONFIG_HOME=${nupkg_work}/home/config"
        "XDG_DATA_HOME=${nupkg_work}/home/data" "XDG_CACHE_HOME=${nupkg_work}/home/cache"
        POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off DOTNET_CLI_TELEMETRY_OPTOUT=1
        "VEXLIN_MODULE=${module}" "VEXLIN_NUPKG_DIR=${nupkg_work}/made"
        "${pwsh}" -NoLogo -NoProfile -NonInteractive -Command
        "$ErrorActionPreference = 'Stop'; Compress-PSResource -Path $env:VEXLIN_MODULE -DestinationPath $env:VEXLIN_NUPKG_DIR"
    RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
file(GLOB made "${nupkg_work}/made/*.nupkg")
list(LENGTH made count)
if(NOT status EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "Compress-PSResource (${pwsh}) made no nupkg of ${module}:\n${said}")
endif()
get_filename_component(nupkg_name "${made}" NAME)
if(NOT nupkg_name STREQUAL "Vexlin.${CPACK_PACKAGE_VERSION}.nupkg")
  message(FATAL_ERROR "Compress-PSResource made ${nupkg_name}, not Vexlin.${CPACK_PACKAGE_VERSION}.nupkg")
endif()
set(files "${nupkg_work}/files")
file(ARCHIVE_EXTRACT INPUT "${made}" DESTINATION "${files}")

file(GLOB core RELATIVE "${files}" "${files}/package/services/metadata/core-properties/*.psmdcp")
list(LENGTH core count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${nupkg_name} holds ${count} core properties' files, not one")
endif()
string(MD5 core_name "Vexlin ${CPACK_PACKAGE_VERSION}")
set(fixed_core "package/services/metadata/core-properties/${core_name}.psmdcp")
file(READ "${files}/${core}" text)
string(REGEX REPLACE "(<lastModifiedBy>[^;<]*)[^<]*(</lastModifiedBy>)" "\\1\\2" text "${text}")
file(REMOVE "${files}/${core}")
file(WRITE "${files}/${fixed_core}" "${text}")

file(READ "${files}/_rels/.rels" text)
string(REPLACE "Target=\"/${core}\"" "Target=\"/${fixed_core}\"" text "${text}")
string(REGEX MATCHALL "<Relationship [^>]*>" relationships "${text}")
foreach(relationship IN LISTS relationships)
  if(NOT relationship MATCHES "Target=\"([^\"]*)\"")
    message(FATAL_ERROR "${nupkg_name}: a relationship without a target: ${relationship}")
  endif()
  string(SHA256 id "${CMAKE_MATCH_1}")
  string(SUBSTRING "${id}" 0 16 id)
  string(TOUPPER "${id}" id)
  string(REGEX REPLACE "Id=\"[^\"]*\"" "Id=\"R${id}\"" fixed "${relationship}")
  string(REPLACE "${relationship}" "${fixed}" text "${text}")
endforeach()
file(WRITE "${files}/_rels/.rels" "${text}")

file(READ "${files}/[Content_Types].xml" text)
string(REGEX MATCHALL "<Default [^>]*/>" types "${text}")
list(SORT types)
string(REGEX REPLACE "[ \r\n]*<Default [^>]*/>" "" text "${text}")
list(JOIN types "\n  " types)
string(REPLACE "content-types\">" "content-types\">\n  ${types}" text "${text}")
file(WRITE "${files}/[Content_Types].xml" "${text}")
if(text MATCHES "<Override ")
  message(FATAL_ERROR "${nupkg_name}: its content types hold an Override, which this packaging does not yet put in order")
endif()

file(GLOB_RECURSE entries RELATIVE "${files}" "${files}/*")
list(SORT entries)
execute_process(COMMAND chmod -R u=rwX,go=rX "${files}")
execute_process(COMMAND touch -h -d "@${epoch}" ${entries}
    WORKING_DIRECTORY "${files}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Could not set the time of the nupkg's files")
endif()
string(REPLACE ";" "\n" names "${entries}")
file(WRITE "${nupkg_work}/names" "${names}\n")
set(nupkg "${release_work}/${nupkg_name}")
file(REMOVE "${nupkg}")
# -nw: a name such as [Content_Types].xml is a name, not a pattern.
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0
        zip -X -q -D -nw -@ "${nupkg}"
    INPUT_FILE "${nupkg_work}/names"
    WORKING_DIRECTORY "${files}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "zip could not make ${nupkg}")
endif()
file(REMOVE_RECURSE "${nupkg_work}")

set(sums "")
foreach(package IN LISTS made_packages)
  file(SHA256 "${package}" hash)
  get_filename_component(name "${package}" NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(SHA256 "${nupkg}" hash)
string(APPEND sums "${hash}  ${nupkg_name}\n")
file(WRITE "${release_work}/SHA256SUMS" "${sums}")

list(GET made_packages 0 ARCHIVE)
set(VERSION "${CPACK_PACKAGE_VERSION}")
set(DOWNLOAD_URL "${CPACK_VEXLIN_DOWNLOAD_URL}")
set(OUT "${release_work}/manifests")
include("${CMAKE_CURRENT_LIST_DIR}/package_manifests.cmake")

# All made: into place, the zip last.
foreach(name "${nupkg_name}" SHA256SUMS manifests)
  file(REMOVE_RECURSE "${CPACK_PACKAGE_DIRECTORY}/${name}")
  file(RENAME "${release_work}/${name}" "${CPACK_PACKAGE_DIRECTORY}/${name}")
endforeach()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  file(RENAME "${release_work}/${name}" "${package}")
endforeach()
file(REMOVE_RECURSE "${release_work}")
