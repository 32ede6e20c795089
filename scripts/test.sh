#!/bin/bash
# Installs what is missing and runs every test: the Linux build, the same
# under AddressSanitizer and UndefinedBehaviorSanitizer, the three Windows
# programs under Wine (the ARM64 one under the arm64 Wine, emulated), the
# release archive with its signing and package manifests, the PowerShell
# module's nupkg installed and its JEA role, the fleet
# recipes (the PowerShell ones over real remoting, against a fleet of
# computers on loopback, and the fan-out again over computers in network
# namespaces under faults), the forge workflows' lint, a bounded fuzzing
# run, and the benchmarks.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh build windows wine arm64 arm64-wine checks release lint fleet remoting netns
scripts/arm64-toolchain.sh compiler wine
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
step() {
	echo
	echo "==== $*"
}
# skippable WHAT COMMAND...: a command that exits 77 could not run here,
# and has said why.
skipped=()
skippable() {
	local what=$1 status=0
	shift
	"$@" || status=$?
	[ "$status" -eq 77 ] && skipped+=("$what") && return 0
	return "$status"
}

step "Linux build over the simulated platform (with memcheck)"
cmake --workflow --preset native

step "Sanitizers"
cmake --workflow --preset asan

for preset in win32 win64 winarm64; do
	step "Windows program ($preset) under Wine"
	cmake --workflow --preset "$preset"
done

step "Release archive"
# The module's nupkg is made by PowerShell's own PSResourceGet.
VEXLIN_PWSH=$(scripts/install-powershell.sh build/tools)
export VEXLIN_PWSH
cpack --preset windows >/dev/null
# The module in the archive: the source's files, with the manifest made
# from its template, and the programs and recorders of the three processors.
module=$(cd powershell && find Vexlin -type f ! -name Vexlin.psd1.in; printf '%s\n' Vexlin/Vexlin.psd1 Vexlin/{x64,arm64,x86}/vexlin{,-record}.exe)
pages=$(printf '%s\n' docs/*.md)
(
	cd build/win64/package
	sha256sum -c SHA256SUMS
	listing=$(unzip -Z1 vexlin-*-windows.zip | grep -v '/$' | LC_ALL=C sort | paste -sd ' ')
	expected=$(printf '%s\n' CHANGELOG.md CONTRIBUTING.md LICENSE README.md SECURITY.md $pages arm64/vexlin-record.exe arm64/vexlin.exe examples/fleet/Invoke-VexlinFleet.ps1 examples/fleet/ansible/inventory.example.ini examples/fleet/ansible/requirements.yml examples/fleet/ansible/vars.example.yml examples/fleet/ansible/vexlin.yml examples/fleet/remediation/Detect-VexlinDevice.ps1 examples/fleet/remediation/Remediate-VexlinDevice.ps1 examples/fleet/startup-task.cmd examples/jea/VexlinHelpdesk.pssc x64/vexlin-record.exe x64/vexlin.exe x86/vexlin-record.exe x86/vexlin.exe "$module" |
		LC_ALL=C sort | paste -sd ' ')
	[ "$listing" = "$expected" ] || {
		echo "unexpected archive contents: $listing"
		exit 1
	}
	echo "archive holds: $listing"
)
# Debian's python3, the one python3-yaml is installed for.
/usr/bin/python3 tests/release/manifests_test.py "$PWD" build/win64/package
/usr/bin/python3 tests/release/shipped_manuals_test.py "$PWD" build/win64/package/vexlin-*-windows.zip

step "A fresh clone: ./scripts/setup.sh, then cpack --preset windows, as a newcomer runs them"
bash tests/release/first_build_test.sh "$PWD"

step "Release, unsigned and signed with a throwaway certificate, and its check"
bash tests/release/release_test.sh "$PWD" build/win64/package

step "The PowerShell module: its nupkg installed with Install-PSResource and imported, and its JEA role"
skippable "the module's tests" bash tests/release/module_test.sh "$PWD" build/win64/package

step "Fleet recipes"
bash tests/fleet/fleet_test.sh "$PWD"

step "The ARM64 toolchain step, against a loopback mirror, under faults"
skippable "the toolchain test" bash tests/toolchain/toolchain_test.sh "$PWD"

step "PowerShell recipes over remoting, against a loopback fleet"
skippable "the PowerShell suites" bash tests/fleet/remoting.sh "$PWD" "$PWD/build"

step "The module's fan-out over computers in network namespaces, under faults, the controller kept busy"
skippable "the namespace fleet" bash tests/fleet/netns_fleet.sh "$PWD" "$PWD/build"

step "Forge workflows (actionlint)"
bash tests/lint/lint.sh "$PWD" "$PWD/build"

step "Fuzzing (${VEXLIN_FUZZ_SECONDS:-60} seconds)"
cmake --preset fuzz -DVEXLIN_FUZZ_SECONDS="${VEXLIN_FUZZ_SECONDS:-60}" >/dev/null
cmake --build --preset fuzz
ctest --preset fuzz

step "Benchmark of the device walk"
cmake --workflow --preset bench

step "Benchmark of the fleet script's fan-out"
skippable "the fleet benchmark" bash bench/fleet_bench.sh "$PWD" "$PWD/build"

if [ "${#skipped[@]}" -gt 0 ]; then
	printf -v list '%s, ' "${skipped[@]}"
	step "All tests passed, but skipped: ${list%, }"
	exit 0
fi
step "All tests passed"
