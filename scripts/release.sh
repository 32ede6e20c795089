#!/bin/bash
# Makes the release from the built Windows programs: signs them and the
# PowerShell files of the fleet recipes and of the module when a
# certificate is configured (as sign-release.sh takes it), then makes the
# archive from those files, the module's nupkg, their SHA256SUMS and the
# package managers' manifests over the archive, all in OUT_DIR. Without a
# certificate the archive and the nupkg are the ones `cpack --preset
# windows` makes, and it says that the release is unsigned.
#
#   release.sh OUT_DIR
#
# Run after the win32, win64 and winarm64 presets are built.
# VEXLIN_DOWNLOAD_URL, when set, is the address the manifests give;
# VEXLIN_PROJECT_URL, the project's address the shipped manuals give. A
# password without a certificate is refused before anything is made.
set -eu
[ $# -eq 1 ] || { echo "usage: release.sh OUT_DIR" >&2; exit 2; }
if [ -z "${AUTHENTICODE_PFX_BASE64:-}" ] && [ -n "${AUTHENTICODE_PASSWORD:-}" ]; then
	echo "release.sh: AUTHENTICODE_PASSWORD is set but AUTHENTICODE_PFX_BASE64 is empty: give the certificate too, or neither" >&2
	exit 1
fi
out=$(mkdir -p "$1" && cd "$1" && pwd)
cd "$(dirname "$0")/.."

cpack_args=(--preset windows -B "$out/cpack")
[ -n "${VEXLIN_DOWNLOAD_URL:-}" ] && cpack_args+=(-D "CPACK_VEXLIN_DOWNLOAD_URL=$VEXLIN_DOWNLOAD_URL")
[ -n "${VEXLIN_PROJECT_URL:-}" ] && cpack_args+=(-D "CPACK_VEXLIN_PROJECT_URL=$VEXLIN_PROJECT_URL")

rm -rf "$out/programs" "$out/cpack"
# The module's manifest takes the address from here: cpack's -D does
# not reach the packaging's install rules.
export VEXLIN_PROJECT_URL=${VEXLIN_PROJECT_URL:-}
# Only this script's signed copies may take the built programs' place.
unset VEXLIN_RELEASE_PROGRAMS
state="UNSIGNED: no certificate was configured, so the programs carry no signature"
if [ -n "${AUTHENTICODE_PFX_BASE64:-}" ]; then
	for pair in x86:win32 x64:win64 arm64:winarm64; do
		arch=${pair%%:*} tree=build/${pair#*:}
		mkdir -p "$out/programs/$arch"
		for program in vexlin.exe vexlin-record.exe; do
			[ -f "$tree/$program" ] || { echo "release.sh: $tree/$program is missing: build that preset first" >&2; exit 1; }
			cp "$tree/$program" "$out/programs/$arch/"
		done
	done
	# The recipes where the archive has them: sign-release.sh signs the
	# PowerShell files among them, and the packaging takes those copies.
	mkdir -p "$out/programs/examples"
	cp -R examples/fleet "$out/programs/examples/"
	# And the module's, laid out as the packaging lays it out (the same
	# manifest), without its programs: the signed ones above go in.
	cmake -DSOURCE_DIR="$PWD" -DOUT_DIR="$out/programs" -DPROJECT_URL="${VEXLIN_PROJECT_URL:-}" \
		-P cmake/module.cmake >/dev/null
	export VEXLIN_RELEASE_PROGRAMS=$out/programs
	state="signed"
fi
bash scripts/sign-release.sh "$out/programs"
cpack "${cpack_args[@]}" >/dev/null

archive=$(basename "$out/cpack"/vexlin-*-windows.zip)
nupkg=$(basename "$out/cpack"/Vexlin.*.nupkg)
rm -rf "$out/manifests"
rm -f "$out"/Vexlin.*.nupkg
mv "$out/cpack/$archive" "$out/cpack/$nupkg" "$out/cpack/SHA256SUMS" "$out/cpack/manifests" "$out/"
rm -rf "$out/cpack" "$out/programs"
(cd "$out" && sha256sum -c --quiet SHA256SUMS)
echo "release in $out: $archive and $nupkg, $state"
