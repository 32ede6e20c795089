#!/bin/bash
# The PowerShell recipes over real PowerShell remoting: stands up a fleet
# of computers on loopback (loopback.sh) and runs the Pester suites, every
# tests/fleet/*.Tests.ps1 unless others are named, against it.
#
#   remoting.sh SOURCE_DIR BUILD_DIR [SUITE.Tests.ps1 ...]
#
# The suites are given, in the environment:
#   VEXLIN_SOURCE_DIR, VEXLIN_BUILD_DIR  the source and build trees
#   VEXLIN_NATIVE      the Linux program (build/native/vexlin, stripped)
#   VEXLIN_PWSH        the pwsh that runs them
#   VEXLIN_FLEET       the fleet's folder, with fleet.json, client_key and
#                      known_hosts (see loopback.sh)
#   VEXLIN_READONLY    chattr or chmod: how a file is made read-only here
#   VEXLIN_MIDCOPY_BYTES  what midcopy's link lets pass before it goes silent
#
# Needs dotnet (for PowerShell and Pester) and openssh-server. Without
# them the suites are reported skipped (exit status 77), unless
# VEXLIN_REQUIRE_POWERSHELL=1, when that is a failure.
set -u
. "$(dirname "$0")/loopback.sh" "$1" "$2"
shift 2
suites=("$@")
[ "${#suites[@]}" -gt 0 ] || suites=("$source"/tests/fleet/*.Tests.ps1)

# The computers: name, what listens there, and its PROCESSOR_ARCHITECTURE.
# The link of midcopy lets a session open, be asked and run vexlin (some
# 20 kB), and goes silent half-way through sending the program (which
# goes as base64 in XML, twice its size and more).
midcopy_bytes=$(($(stat -c %s "$program") + 20000))
# Quick computers for the throttle, beside one slow one.
quick=()
for i in $(seq -w 1 12); do quick+=("q$i sshd AMD64"); done
fleet_start \
	"plain sshd AMD64" \
	"restart sshd AMD64" \
	"absent sshd AMD64" \
	"refused sshd AMD64" \
	"readonly sshd AMD64" \
	"stale sshd AMD64" \
	"stuck sshd AMD64" \
	"legacy sshd AMD64" \
	"current sshd AMD64" \
	"slow sshd AMD64" \
	"arm sshd ARM64" \
	"wow sshd x86/AMD64" \
	"x86 sshd x86" \
	"itanium sshd IA64" \
	"noexec sshd AMD64" \
	"emulated sshd AMD64@ARM64" \
	"closed none AMD64" \
	"silent listener AMD64" \
	"hang sshd ARM64" \
	"lost sshd x86" \
	"probehang sshd AMD64" \
	"midcopy silent:$midcopy_bytes AMD64" \
	"queued sshd AMD64" \
	"open1 slow:3 AMD64" \
	"open2 slow:3 AMD64" \
	"open3 slow:3 AMD64" \
	"lateopen slow:10 AMD64" \
	"th1 sshd AMD64" \
	"th2 sshd AMD64" \
	"th3 sshd AMD64" \
	"th4 sshd AMD64" \
	"cr1 sshd AMD64" \
	"cr2 sshd AMD64" \
	"cr3 sshd AMD64" \
	"qslow sshd AMD64" \
	"ts1 sshd AMD64" \
	"ts2 sshd AMD64" \
	"cutr cut:refuse AMD64" \
	"cuts cut:silent AMD64" \
	"${quick[@]}"

export VEXLIN_SOURCE_DIR=$source VEXLIN_BUILD_DIR=$build
export VEXLIN_FLEET=$fleet VEXLIN_NATIVE=$program VEXLIN_MIDCOPY_BYTES=$midcopy_bytes VEXLIN_PWSH=$pwsh
# chattr +i holds even for root; without root, taking the write bit does.
if [ "$(id -u)" -eq 0 ]; then
	export VEXLIN_READONLY=chattr
else
	export VEXLIN_READONLY=chmod
fi
VEXLIN_SUITES=$(printf '%s\n' "${suites[@]}") "$pwsh" -NoLogo -NoProfile -NonInteractive -Command '
	$pester = Get-ChildItem (Join-Path $env:VEXLIN_BUILD_DIR tools/pester) -Recurse -Filter Pester.psd1
	Import-Module @($pester)[0].FullName
	$config = New-PesterConfiguration
	$config.Run.Path = @($env:VEXLIN_SUITES -split "`n" | Where-Object { $_ })
	$config.Run.PassThru = $true
	$config.Output.Verbosity = "Detailed"
	$result = Invoke-Pester -Configuration $config
	"Pester: $($result.PassedCount) passed, $($result.FailedCount) failed, $($result.SkippedCount) skipped, $($result.NotRunCount) not run"
	if ($result.Result -ne "Passed") { exit 1 }
'
