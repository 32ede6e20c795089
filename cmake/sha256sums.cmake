# Writes SHA256SUMS beside the packages cpack has just made, in the form
# that sha256sum -c reads. The packages are hashed where cpack built them,
# before it copies them to the package directory.
set(sums "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 "${package}" hash)
  get_filename_component(name "${package}" NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${sums}")
