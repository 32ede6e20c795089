#!/bin/bash
# The PowerShell module's nupkg as the release makes it: the same bytes
# from the same inputs (made twice, in other folders and under another
# umask), its entries at one time (the commit's, or SOURCE_DATE_EPOCH) and
# with no extra fields, as the archive's are; then, in PowerShell with a
# home of its own (nothing of the user's is read or written), installed
# with Install-PSResource from a folder repository and imported by name
# (Module.Install.Tests.ps1), and the helpdesk's JEA role and endpoint
# (Jea.Tests.ps1).
#
#   module_test.sh SOURCE_DIR PACKAGE_DIR
#
# PACKAGE_DIR is where `cpack --preset windows` left its archive and
# nupkg. Without dotnet, for PowerShell, says so and exits 77.
set -u
source_dir=$1 package=$2
. "$(dirname "$0")/../checks.sh"

if ! pwsh=$("$source_dir/scripts/install-powershell.sh" "$source_dir/build/tools" 2>"$work/install"); then
	if grep -q 'no dotnet' "$work/install"; then
		cat "$work/install"
		echo "skipped: the module's tests need PowerShell"
		exit 77
	fi
	fail "PowerShell could not be installed: $(cat "$work/install")"
	exit 1
fi
export VEXLIN_PWSH=$pwsh
nupkg=$(ls "$package"/Vexlin.*.nupkg 2>/dev/null)
[ "$(wc -w <<<"$nupkg")" = 1 ] || { fail "not one Vexlin nupkg in $package: '$nupkg'"; exit 1; }
name=$(basename "$nupkg")
grep -qE "^[0-9a-f]{64}  $name$" "$package/SHA256SUMS" && (cd "$package" && sha256sum -c --quiet --ignore-missing SHA256SUMS) &&
	echo "ok: SHA256SUMS lists $name, and hashes it" ||
	fail "SHA256SUMS does not hash $name: $(cat "$package/SHA256SUMS")"

entries_at "the packaged nupkg" "$nupkg" "${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct)}"
(cd "$source_dir" && umask 077 && cpack --preset windows -B "$work/again" >"$work/said" 2>&1) ||
	fail "cpack again: $(tail -5 "$work/said")"
cmp "$nupkg" "$work/again/$name" &&
	echo "ok: made again elsewhere, under another umask, the nupkg is the same bytes" ||
	fail "made again, the nupkg differs: $(diff <(zipinfo -v "$nupkg") <(zipinfo -v "$work/again/$name") | head -20)"
(cd "$source_dir" && SOURCE_DATE_EPOCH=1234567891 cpack --preset windows -B "$work/epoch" >"$work/said" 2>&1) ||
	fail "cpack with SOURCE_DATE_EPOCH: $(tail -5 "$work/said")"
entries_at "the nupkg with SOURCE_DATE_EPOCH set" "$work/epoch/$name" 1234567891

# The Pester suites, in a home of their own: PSResourceGet keeps its
# repositories there, and Install-PSResource -Scope CurrentUser installs
# under it. Its folders are made first: .NET gives no folder for one that
# is not there, and PSResourceGet then writes into the working directory.
mkdir -p "$work/home/.config" "$work/home/.local/share" "$work/home/.cache"
env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
	XDG_CACHE_HOME="$work/home/.cache" POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off \
	VEXLIN_SOURCE_DIR="$source_dir" VEXLIN_NUPKG="$nupkg" VEXLIN_HOME="$work/home" \
	VEXLIN_PESTER="$source_dir/build/tools/pester" \
	"$pwsh" -NoLogo -NoProfile -NonInteractive -Command '
	$pester = Get-ChildItem $env:VEXLIN_PESTER -Recurse -Filter Pester.psd1
	Import-Module @($pester)[0].FullName
	$config = New-PesterConfiguration
	$config.Run.Path = @("$env:VEXLIN_SOURCE_DIR/tests/release/Module.Install.Tests.ps1",
		"$env:VEXLIN_SOURCE_DIR/tests/release/Jea.Tests.ps1")
	$config.Run.PassThru = $true
	$config.Output.Verbosity = "Detailed"
	$result = Invoke-Pester -Configuration $config
	"Pester: $($result.PassedCount) passed, $($result.FailedCount) failed, $($result.SkippedCount) skipped, $($result.NotRunCount) not run"
	if ($result.Result -ne "Passed") { exit 1 }
' || fail "the module's Pester suites"

finish "the module's nupkg is made reproducibly, installs with Install-PSResource and imports by name, and its JEA role exposes only what it should"
