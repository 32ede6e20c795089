# The Windows programs: manifest and version resource, a runtime that
# needs nothing beyond what every Windows has, hardening, and binaries
# that are the same byte for byte wherever and whenever they are built.
enable_language(RC)

set(VEXLIN_VERSION_QUAD "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(VEXLIN_VERSION_QUAD_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")

function(vexlin_windows_program target description)
  set(VEXLIN_PROGRAM ${target})
  set(VEXLIN_DESCRIPTION ${description})
  set(VEXLIN_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/${target}.exe.manifest")
  configure_file(cli/windows/program.exe.manifest.in ${VEXLIN_MANIFEST} @ONLY)
  configure_file(cli/windows/program.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)

  if(MSVC)
    # The manifest is the resource's; the linker is not to make its own.
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  elseif(MINGW)
    target_compile_options(${target} PRIVATE
        -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
        -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
    target_link_options(${target} PRIVATE
        -static -mconsole
        -Wl,--dynamicbase -Wl,--nxcompat
        -Wl,--no-insert-timestamp
        $<$<CONFIG:Release,MinSizeRel>:-s>)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      target_link_options(${target} PRIVATE -Wl,--high-entropy-va)
    endif()
  endif()
endfunction()

vexlin_windows_program(vexlin "${PROJECT_DESCRIPTION}")
vexlin_windows_program(vexlin-record
    "Writes the present devices as a vexlin device file")
if(MINGW)
  target_compile_options(vexlin_device PRIVATE
      -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
      -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
endif()

# The release archive: both programs of each processor, the manual and the
# licence, made from the win64 tree once the win32 one is built
# (cpack --preset windows).
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(VEXLIN_X86_DIR "${PROJECT_SOURCE_DIR}/build/win32" CACHE PATH
      "The win32 build tree whose programs ship beside these")
  install(CODE "
    foreach(program vexlin.exe vexlin-record.exe)
      if(NOT EXISTS \"${VEXLIN_X86_DIR}/\${program}\")
        message(FATAL_ERROR \"${VEXLIN_X86_DIR}/\${program} is missing: build the win32 preset first\")
      endif()
    endforeach()")
  install(PROGRAMS ${VEXLIN_X86_DIR}/vexlin.exe ${VEXLIN_X86_DIR}/vexlin-record.exe
      DESTINATION x86)
  install(TARGETS vexlin vexlin-record RUNTIME DESTINATION x64)
  install(FILES README.md LICENSE DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "vexlin-${PROJECT_VERSION}-windows")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/after_package.cmake")
  # There is no fixed address yet: the manifests name this one.
  set(VEXLIN_DOWNLOAD_URL
      "https://example.invalid/vexlin/releases/download/v${PROJECT_VERSION}"
      CACHE STRING "The address the release archive's folder will have, for the package manifests")
  set(CPACK_VEXLIN_DOWNLOAD_URL "${VEXLIN_DOWNLOAD_URL}")
  include(CPack)
endif()
