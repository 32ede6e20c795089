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
    # GNU ld writes the header's checksum; lld 14 leaves it zero.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      add_custom_command(TARGET ${target} POST_BUILD
          COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/pe_checksum.sh $<TARGET_FILE:${target}>
          VERBATIM)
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

# The release archive: both programs of each processor, the manual, the
# licence, the security policy, the changes, the fleet recipes, the
# PowerShell module and the helpdesk endpoint's example, made from the
# win64 tree once the win32 and winarm64 ones are built (cpack --preset
# windows). VEXLIN_RELEASE_PROGRAMS, when set at packaging time, names a
# folder with x86\, x64\ and arm64\ whose programs ship instead, and
# examples\fleet\ and Vexlin\ whose PowerShell files do: the release's
# signed copies.
if(MINGW AND CMAKE_SYSTEM_PROCESSOR STREQUAL "AMD64")
  set(VEXLIN_X86_DIR "${PROJECT_SOURCE_DIR}/build/win32" CACHE PATH
      "The win32 build tree whose programs ship beside these")
  set(VEXLIN_ARM64_DIR "${PROJECT_SOURCE_DIR}/build/winarm64" CACHE PATH
      "The winarm64 build tree whose programs ship beside these")
  install(CODE "
    set(release \"\$ENV{VEXLIN_RELEASE_PROGRAMS}\")
    foreach(pair \"x86|${VEXLIN_X86_DIR}|win32\" \"x64|${PROJECT_BINARY_DIR}|win64\"
                 \"arm64|${VEXLIN_ARM64_DIR}|winarm64\")
      string(REPLACE \"|\" \";\" pair \"\${pair}\")
      list(GET pair 0 arch)
      list(GET pair 1 dir)
      list(GET pair 2 preset)
      set(what \"build the \${preset} preset first\")
      if(NOT release STREQUAL \"\")
        set(dir \"\${release}/\${arch}\")
        set(what \"VEXLIN_RELEASE_PROGRAMS lacks it\")
      endif()
      set(files \"\")
      foreach(program vexlin.exe vexlin-record.exe)
        if(NOT EXISTS \"\${dir}/\${program}\")
          message(FATAL_ERROR \"\${dir}/\${program} is missing: \${what}\")
        endif()
        list(APPEND files \"\${dir}/\${program}\")
      endforeach()
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${arch}\" TYPE PROGRAM FILES \${files})
    endforeach()")
  # The PowerShell module, Vexlin\, laid out by cmake/module.cmake with
  # the programs just staged inside it (the release's signed ones when
  # VEXLIN_RELEASE_PROGRAMS names them), and the project's address as
  # VEXLIN_PROJECT_URL gives it (release.sh's environment), else as
  # configured: cpack's own variables do not reach install rules.
  install(CODE "
    set(staged \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(url \"\$ENV{VEXLIN_PROJECT_URL}\")
    if(url STREQUAL \"\")
      load_cache(\"${PROJECT_BINARY_DIR}\" READ_WITH_PREFIX configured_ VEXLIN_PROJECT_URL)
      set(url \"\${configured_VEXLIN_PROJECT_URL}\")
    endif()
    execute_process(COMMAND \"\${CMAKE_COMMAND}\" -E env --unset=DESTDIR
            \"\${CMAKE_COMMAND}\" \"-DSOURCE_DIR=${PROJECT_SOURCE_DIR}\" \"-DOUT_DIR=\${staged}\"
            -DVERSION=${PROJECT_VERSION} \"-DPROJECT_URL=\${url}\" \"-DPROGRAMS_DIR=\${staged}\"
            -P \"${PROJECT_SOURCE_DIR}/cmake/module.cmake\"
        OUTPUT_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"cmake/module.cmake could not lay out the module in \${staged}/Vexlin\")
    endif()")
  install(FILES README.md LICENSE SECURITY.md CHANGELOG.md CONTRIBUTING.md DESTINATION .)
  # The pages the README leads to, each a topic, beside it as in the source.
  file(GLOB manual_pages CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
  install(FILES ${manual_pages} DESTINATION docs)
  install(DIRECTORY examples/fleet DESTINATION examples)
  # The helpdesk endpoint's example, for the module's JEA role.
  install(DIRECTORY examples/jea DESTINATION examples)
  install(SCRIPT cmake/release_scripts.cmake)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "vexlin-${PROJECT_VERSION}-windows")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
  set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/before_package.cmake"
      "${PROJECT_SOURCE_DIR}/cmake/project_address.cmake")
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/after_package.cmake")
  set(CPACK_VEXLIN_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
  # There is no fixed address yet: the manifests name this one.
  set(VEXLIN_DOWNLOAD_URL
      "https://example.invalid/vexlin/releases/download/v${PROJECT_VERSION}"
      CACHE STRING "The address the release archive's folder will have, for the package manifests")
  set(CPACK_VEXLIN_DOWNLOAD_URL "${VEXLIN_DOWNLOAD_URL}")
  # Nor a fixed project address: without one, the shipped manuals say
  # where to look instead.
  set(VEXLIN_PROJECT_URL "" CACHE STRING
      "The project's address, https://HOST/OWNER/NAME, which the shipped manuals name")
  set(CPACK_VEXLIN_PROJECT_URL "${VEXLIN_PROJECT_URL}")
  include(CPack)
endif()
