#!/bin/bash
# The module's fan-out over computers each in a network namespace of its
# own (netns.sh), with the faults a real network has, while the controller
# is kept busy: runs tests/fleet/netns/Namespace.Tests.ps1 in the
# controller's namespace.
#
#   netns_fleet.sh SOURCE_DIR BUILD_DIR
#
# The suite is given, in the environment, what remoting.sh gives its
# suites (VEXLIN_SOURCE_DIR, VEXLIN_BUILD_DIR, VEXLIN_NATIVE, VEXLIN_PWSH,
# VEXLIN_FLEET), and VEXLIN_NETNS_FAULT (netns_fault.sh) and
# VEXLIN_MIDCOPY_BYTES. Needs root, the kernel's namespaces, nftables and
# vde2, dotnet and openssh-server; without them it is skipped (77), unless
# VEXLIN_REQUIRE_NETNS=1 or VEXLIN_REQUIRE_POWERSHELL=1.
set -u
. "$(dirname "$0")/netns.sh" "$1" "$2"

# One computer partitioned before it connects, one cut while the program
# is sent, one cut once vexlin runs there, one link losing 5% of its
# frames, one delayed 100 ms (± 20 ms) each way, and the rest plain.
computers=(precut midcopy cutrun lossy "delayed delay:100+20")
for i in $(seq -w 1 19); do
	computers+=("plain$i")
done
netns_start "${computers[@]}"

# The link of midcopy lets a session open, be asked and start the copy,
# and goes silent half-way through the program (sent as base64 in XML).
export VEXLIN_MIDCOPY_BYTES=$(($(stat -c %s "$program") + 20000))
export VEXLIN_SOURCE_DIR=$source VEXLIN_BUILD_DIR=$build VEXLIN_FLEET=$fleet
export VEXLIN_NATIVE=$program VEXLIN_PWSH=$pwsh VEXLIN_NETNS_FAULT=$netns_fault
cores=$(nproc)
netns_load "$cores"
echo "controller: $cores busy loops beside it"
# (In the background, waited for: a signal to this shell is then acted on
# at once, not once the suite ends.)
in_controller "$pwsh" -NoLogo -NoProfile -NonInteractive -Command '
	$pester = Get-ChildItem (Join-Path $env:VEXLIN_BUILD_DIR tools/pester) -Recurse -Filter Pester.psd1
	Import-Module @($pester)[0].FullName
	$config = New-PesterConfiguration
	$config.Run.Path = Join-Path $env:VEXLIN_SOURCE_DIR tests/fleet/netns/Namespace.Tests.ps1
	$config.Run.PassThru = $true
	$config.Output.Verbosity = "Detailed"
	$result = Invoke-Pester -Configuration $config
	"Pester: $($result.PassedCount) passed, $($result.FailedCount) failed, $($result.SkippedCount) skipped, $($result.NotRunCount) not run"
	if ($result.Result -ne "Passed") { exit 1 }
' &
wait $!
