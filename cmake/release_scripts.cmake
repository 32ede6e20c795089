# Run at install time, after the fleet recipes are staged: when
# VEXLIN_RELEASE_PROGRAMS names the release's signed copies, each staged
# PowerShell file (.ps1, .psm1, .psd1, .ps1xml, in any letter case, as
# Windows matches them) is replaced by the copy that folder holds at the
# same path, examples/fleet/... as in the archive. A file it lacks stops
# the packaging, so that a signed release carries no unsigned script.
# Without VEXLIN_RELEASE_PROGRAMS nothing changes: the files ship as the
# source tree holds them.
set(release "$ENV{VEXLIN_RELEASE_PROGRAMS}")
if(release STREQUAL "")
  return()
endif()
set(staged "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(GLOB_RECURSE shipped RELATIVE "${staged}" "${staged}/*")
foreach(file IN LISTS shipped)
  string(TOLOWER "${file}" lower)
  if(NOT lower MATCHES "\\.(ps1|psm1|psd1|ps1xml)$")
    continue()
  endif()
  if(NOT EXISTS "${release}/${file}")
    message(FATAL_ERROR "${release}/${file} is missing: VEXLIN_RELEASE_PROGRAMS lacks the signed copy of ${file}")
  endif()
  get_filename_component(dir "${file}" DIRECTORY)
  # Removed first: file(INSTALL) leaves a file of the same time as it is.
  file(REMOVE "${staged}/${file}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${dir}" TYPE FILE
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
      FILES "${release}/${file}")
endforeach()
