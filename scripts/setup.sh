#!/bin/bash
# Installs what is missing, builds the Linux program and the three Windows
# programs (x86, x64 and ARM64, whose compiler runtime it builds first),
# installs PowerShell into build/tools for the release's module package
# (so that `cpack --preset windows` makes the whole release next), then
# shows the Linux one switching a simulated device off and on again.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh build windows arm64
scripts/arm64-toolchain.sh compiler
pwsh=$(scripts/install-powershell.sh build/tools)
cmake --preset native >/dev/null
cmake --build --preset native -j"$(nproc)"
for preset in win32 win64 winarm64; do
	cmake --preset "$preset" >/dev/null
	cmake --build --preset "$preset" -j"$(nproc)"
done

demo=build/native/demo-devices.txt
cp examples/devices.txt "$demo"
export VEXLIN_SIM_DEVICES=$demo
id='PCI\VEN_8086&DEV_15BB&SUBSYS_00008086&REV_10\3&11583659&0&FE'
state() {
	grep -F " $id" "$demo" | awk '{ print $3 }'
}
vexlin() {
	echo "\$ vexlin $1 \"$id\""
	local status=0
	build/native/vexlin "$1" "$id" || status=$?
	echo "  exit status $status; the adapter is now $(state)"
}

echo
echo "Built:"
echo "    build/native/vexlin         (Linux, over a simulated machine)"
echo "    build/win32/vexlin.exe      (Windows x86)"
echo "    build/win64/vexlin.exe      (Windows x64)"
echo "    build/winarm64/vexlin.exe   (Windows on ARM, ARM64)"
echo "    and beside each, the recorder: vexlin-record"
echo "PowerShell, for the release's module package: $pwsh"
echo "Next, the release (zip, module nupkg, SHA256SUMS, manifests): cpack --preset windows"
echo
echo "Simulated machine: $demo"
echo "Its network adapter, $id, is $(state)."
vexlin d
vexlin a
