# Writes the winget manifest set and the scoop manifest for a release
# archive, with its SHA256, its version and the address it will be
# downloaded from. Run by the packaging step, or on its own:
#
#   cmake -DARCHIVE=vexlin-1.0.0-windows.zip -DVERSION=1.0.0 \
#         -DDOWNLOAD_URL=https://example.org/releases/v1.0.0 -DOUT=manifests \
#         -P cmake/package_manifests.cmake
#
# DOWNLOAD_URL is where the archive's folder will be: the archive's own
# name is added to it.
foreach(input ARCHIVE VERSION DOWNLOAD_URL OUT)
  if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
    message(FATAL_ERROR "package_manifests.cmake: ${input} is not set")
  endif()
endforeach()

file(SHA256 "${ARCHIVE}" hash)
string(TOUPPER "${hash}" HASH)
get_filename_component(name "${ARCHIVE}" NAME)
string(REGEX REPLACE "/+$" "" base "${DOWNLOAD_URL}")
set(url "${base}/${name}")
set(id "Vexlin.Vexlin")
set(description "Enables or disables one device by its device instance ID")
set(schema "1.6.0")

set(winget "${OUT}/winget/${id}/${VERSION}")
file(MAKE_DIRECTORY "${winget}")
file(WRITE "${winget}/${id}.yaml"
"# yaml-language-server: $schema=https://aka.ms/winget-manifest.version.${schema}.schema.json
PackageIdentifier: ${id}
PackageVersion: ${VERSION}
DefaultLocale: en-US
ManifestType: version
ManifestVersion: ${schema}
")

set(installers "")
foreach(arch x64 x86 arm64)
  string(APPEND installers
"  - Architecture: ${arch}
    InstallerUrl: ${url}
    InstallerSha256: ${HASH}
    NestedInstallerFiles:
      - RelativeFilePath: ${arch}\\vexlin.exe
        PortableCommandAlias: vexlin
      - RelativeFilePath: ${arch}\\vexlin-record.exe
        PortableCommandAlias: vexlin-record
")
endforeach()
file(WRITE "${winget}/${id}.installer.yaml"
"# yaml-language-server: $schema=https://aka.ms/winget-manifest.installer.${schema}.schema.json
PackageIdentifier: ${id}
PackageVersion: ${VERSION}
InstallerType: zip
NestedInstallerType: portable
Commands:
  - vexlin
  - vexlin-record
Installers:
${installers}ManifestType: installer
ManifestVersion: ${schema}
")

file(WRITE "${winget}/${id}.locale.en-US.yaml"
"# yaml-language-server: $schema=https://aka.ms/winget-manifest.defaultLocale.${schema}.schema.json
PackageIdentifier: ${id}
PackageVersion: ${VERSION}
PackageLocale: en-US
Publisher: the vexlin authors
PackageName: vexlin
Moniker: vexlin
License: MIT
ShortDescription: ${description}
Description: |-
  vexlin enables or disables one hardware device, named by its device instance
  ID, through the Windows device-installation interface. It writes a few fixed
  messages on standard error and ends with an exit status a script can branch
  on. Changing a device needs an elevated prompt.
Tags:
  - device
  - device-manager
  - setupapi
  - command-line
ManifestType: defaultLocale
ManifestVersion: ${schema}
")

file(MAKE_DIRECTORY "${OUT}/scoop")
set(scoop_arch "")
foreach(pair "64bit:x64" "32bit:x86" "arm64:arm64")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 key)
  list(GET pair 1 arch)
  if(NOT scoop_arch STREQUAL "")
    string(APPEND scoop_arch ",\n")
  endif()
  string(APPEND scoop_arch
"    \"${key}\": {
      \"url\": \"${url}\",
      \"hash\": \"${hash}\",
      \"bin\": [\"${arch}\\\\vexlin.exe\", \"${arch}\\\\vexlin-record.exe\"]
    }")
endforeach()
file(WRITE "${OUT}/scoop/vexlin.json"
"{
  \"version\": \"${VERSION}\",
  \"description\": \"${description}\",
  \"homepage\": \"${base}\",
  \"license\": \"MIT\",
  \"architecture\": {
${scoop_arch}
  },
  \"notes\": \"Changing a device needs an elevated prompt, and a program run elevated must not live where others can write. A per-user install is in your profile: do not run it elevated. Use the build of Windows' own processor. See docs/running.md, With a package manager.\"
}
")
message(STATUS "Package manifests for ${name} (${VERSION}) in ${OUT}")
