# The Windows program: manifest and version resource, a runtime that needs
# nothing beyond what every Windows has, hardening, and a binary that is
# the same byte for byte wherever and whenever it is built.
enable_language(RC)

set(VEXLIN_VERSION_QUAD "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(VEXLIN_VERSION_QUAD_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(VEXLIN_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/vexlin.exe.manifest")
configure_file(cli/windows/vexlin.exe.manifest ${VEXLIN_MANIFEST} @ONLY)
configure_file(cli/windows/vexlin.rc.in ${CMAKE_CURRENT_BINARY_DIR}/vexlin.rc @ONLY)
target_sources(vexlin PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/vexlin.rc)

if(MSVC)
  # The manifest is the resource's; the linker is not to make its own.
  target_link_options(vexlin PRIVATE /MANIFEST:NO)
elseif(MINGW)
  foreach(target vexlin vexlin_device)
    target_compile_options(${target} PRIVATE
        -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
        -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
  endforeach()
  target_link_options(vexlin PRIVATE
      -static -mconsole
      -Wl,--dynamicbase -Wl,--nxcompat
      -Wl,--no-insert-timestamp
      $<$<CONFIG:Release,MinSizeRel>:-s>)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_link_options(vexlin PRIVATE -Wl,--high-entropy-va)
  endif()
endif()

# The release archive: both programs, the manual and the licence, made
# from the win64 tree once the win32 one is built (cpack --preset windows).
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(VEXLIN_X86_EXE "${PROJECT_SOURCE_DIR}/build/win32/vexlin.exe" CACHE FILEPATH
      "The 32-bit program to ship beside this one")
  install(CODE "
    if(NOT EXISTS \"${VEXLIN_X86_EXE}\")
      message(FATAL_ERROR \"${VEXLIN_X86_EXE} is missing: build the win32 preset first\")
    endif()")
  install(PROGRAMS ${VEXLIN_X86_EXE} DESTINATION x86)
  install(TARGETS vexlin RUNTIME DESTINATION x64)
  install(FILES README.md LICENSE DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "vexlin-${PROJECT_VERSION}-windows")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/sha256sums.cmake")
  include(CPack)
endif()
