# Run by cpack once it has made the package: writes SHA256SUMS beside it,
# in the form that sha256sum -c reads, and the package managers'
# manifests for it. The package is hashed where cpack built it, before it
# is copied to the package directory.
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
