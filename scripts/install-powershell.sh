#!/bin/bash
# Installs PowerShell and Pester, at the versions pinned here, into
# DIR (build/tools by default), from the machine's own NuGet
# configuration, unless they are there already at those versions.
# Prints the path of pwsh on success, on standard output, and on standard
# error says where it is: that path is not on the PATH. Without dotnet,
# says what to install and exits 3.
#
#   install-powershell.sh [DIR]
set -eu
powershell_version=7.6.9
pester_version=5.7.1
tools=$(realpath -m "${1:-$(dirname "$0")/../build/tools}")
pwsh=$tools/pwsh/pwsh
pester=$tools/pester/$pester_version/tools/Pester.psd1

if ! command -v dotnet >/dev/null; then
	echo "install-powershell.sh: no dotnet; install the .NET SDK (8 or later) to run the PowerShell tests" >&2
	exit 3
fi

if [ ! -x "$pwsh" ] || [ "$("$pwsh" -NoLogo -NoProfile -Command '$PSVersionTable.PSVersion.ToString()')" != "$powershell_version" ]; then
	rm -rf "$tools/pwsh"
	# dotnet's closing advice to run "pwsh" holds only for a tool path on
	# the PATH, which this one is not: the line is dropped, and the path
	# said below instead.
	said=$(dotnet tool install PowerShell --version "$powershell_version" \
		--tool-path "$tools/pwsh" 2>&1) || { printf '%s\n' "$said" >&2; exit 1; }
	printf '%s\n' "$said" | grep -v 'following command' >&2 || true
fi

if [ ! -f "$pester" ]; then
	# A project that only downloads: restore fetches Pester into the
	# folder given, from the feeds NuGet is configured with.
	fetch=$(mktemp -d)
	trap 'rm -rf "$fetch"' EXIT
	sdk=$(dotnet --version)
	cat >"$fetch/fetch.proj" <<-EOF
		<Project Sdk="Microsoft.NET.Sdk">
		  <PropertyGroup><TargetFramework>net${sdk%%.*}.0</TargetFramework></PropertyGroup>
		  <ItemGroup><PackageDownload Include="Pester" Version="[$pester_version]" /></ItemGroup>
		</Project>
	EOF
	dotnet restore "$fetch/fetch.proj" --packages "$tools" >&2
	[ -f "$pester" ] || { echo "install-powershell.sh: no $pester after restore" >&2; exit 1; }
fi
echo "install-powershell.sh: PowerShell $powershell_version is $pwsh (not on the PATH: run it by that path)" >&2
echo "$pwsh"
