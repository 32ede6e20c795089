# Run by cpack on the staged files, before the archive is made: clears
# the last release from the package directory, so that one that fails
# leaves none behind that does not match it, and stops at once when
# there is no PowerShell to make the module's nupkg, before any of the
# release is made.
foreach(pattern vexlin-*-windows.zip Vexlin.*.nupkg SHA256SUMS)
  file(GLOB old "${CPACK_PACKAGE_DIRECTORY}/${pattern}")
  if(old)
    file(REMOVE ${old})
  endif()
endforeach()
file(REMOVE_RECURSE "${CPACK_PACKAGE_DIRECTORY}/manifests")
include("${CMAKE_CURRENT_LIST_DIR}/find_pwsh.cmake")
vexlin_find_pwsh(pwsh)
