#!/bin/bash
# The PowerShell recipes over real PowerShell remoting: stands up a fleet
# of computers on loopback addresses, each an sshd of its own hosting
# PowerShell, with its own simulated machine, and runs the Pester suites
# against it. Every process it starts is stopped by its ID on the way out.
#
#   remoting.sh SOURCE_DIR BUILD_DIR [SUITE.Tests.ps1 ...]
#
# Needs dotnet (for PowerShell and Pester) and openssh-server. Without
# them the suites are reported skipped, unless VEXLIN_REQUIRE_POWERSHELL=1,
# when that is a failure.
set -u
source=$(realpath "$1")
build=$(realpath "$2")
shift 2
suites=("$@")
[ "${#suites[@]}" -gt 0 ] || suites=("$source"/tests/fleet/*.Tests.ps1)

unavailable() {
	if [ "${VEXLIN_REQUIRE_POWERSHELL:-0}" = 1 ]; then
		echo "FAIL: $* (required here: VEXLIN_REQUIRE_POWERSHELL=1)"
		exit 1
	fi
	echo "skipped: the PowerShell suites, $*"
	exit 0
}

pwsh=$("$source/scripts/install-powershell.sh" "$build/tools") ||
	unavailable "PowerShell could not be installed (install the .NET SDK, 8 or later)"
sshd=/usr/sbin/sshd
[ -x "$sshd" ] || unavailable "no $sshd (install openssh-server: scripts/install-deps.sh remoting)"
command -v ssh >/dev/null || unavailable "no ssh client (install openssh-client)"
program=$build/native/vexlin
[ -x "$program" ] || { echo "FAIL: no $program: build the native preset first"; exit 1; }

# sshd checks the modes of every folder above its key files, so the fleet
# lives in the build tree, not under /tmp.
mkdir -p "$build/fleet"
fleet=$(mktemp -d "$build/fleet/run.XXXXXX")
pids=()
stop_fleet() {
	local pid
	for pid in "${pids[@]+"${pids[@]}"}"; do
		kill "$pid" 2>/dev/null
	done
	for pid in "${pids[@]+"${pids[@]}"}"; do
		wait "$pid" 2>/dev/null
	done
	# Folders the suites made read-only.
	[ "$(id -u)" -eq 0 ] && chattr -R -i "$fleet" 2>/dev/null
	chmod -R u+w "$fleet" 2>/dev/null
	rm -rf "$fleet"
}
trap stop_fleet EXIT
trap 'exit 1' INT TERM HUP

# The computers: name, what listens there, and its PROCESSOR_ARCHITECTURE
# (with PROCESSOR_ARCHITEW6432, a 32-bit session on a 64-bit one).
computers=(
	"plain sshd AMD64"
	"restart sshd AMD64"
	"absent sshd AMD64"
	"refused sshd AMD64"
	"readonly sshd AMD64"
	"stale sshd AMD64"
	"current sshd AMD64"
	"slow sshd AMD64"
	"arm sshd ARM64"
	"wow sshd x86/AMD64"
	"x86 sshd x86"
	"itanium sshd IA64"
	"closed none AMD64"
	"silent listener AMD64"
)
port=2222
ssh-keygen -q -t ed25519 -N '' -C fleet -f "$fleet/client_key" || exit 1
cp "$fleet/client_key.pub" "$fleet/authorized_keys"
chmod 600 "$fleet/authorized_keys"
[ "$(id -u)" -eq 0 ] && mkdir -p /run/sshd

wait_for_port() {
	local i
	for i in $(seq 50); do
		(exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
		sleep 0.1
	done
	return 1
}

start_sshd() {
	local dir=$1 address=$2 arch=$3 env
	env="VEXLIN_SIM_DEVICES=$dir/devices.txt ProgramFiles=$dir/ProgramFiles"
	env="$env PROCESSOR_ARCHITECTURE=${arch%%/*}"
	[[ $arch == */* ]] && env="$env PROCESSOR_ARCHITEW6432=${arch#*/}"
	ssh-keygen -q -t ed25519 -N '' -C "$address" -f "$dir/host_key" || return 1
	echo "[$address]:$port $(cut -d' ' -f1,2 "$dir/host_key.pub")" >>"$fleet/known_hosts"
	cat >"$dir/sshd_config" <<-EOF
		ListenAddress $address:$port
		HostKey $dir/host_key
		PidFile none
		AuthorizedKeysFile $fleet/authorized_keys
		PermitRootLogin prohibit-password
		PasswordAuthentication no
		KbdInteractiveAuthentication no
		UsePAM no
		MaxStartups 100
		SetEnv $env
		Subsystem powershell $pwsh -sshs -NoLogo -NoProfile
	EOF
	"$sshd" -D -f "$dir/sshd_config" -E "$dir/sshd.log" &
	pids+=($!)
	wait_for_port "$address" "$port"
}

# Accepts connections (the kernel does, from the backlog) and never answers.
start_listener() {
	python3 -c 'import socket, sys, time
s = socket.socket()
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(64)
time.sleep(86400)' "$1" "$port" &
	pids+=($!)
	wait_for_port "$1" "$port"
}

n=10
{
	echo "["
	sep=
	for c in "${computers[@]}"; do
		read -r name kind arch <<<"$c"
		address=127.0.0.$n
		n=$((n + 1))
		dir=$fleet/$name
		mkdir -p "$dir/ProgramFiles"
		: >"$dir/devices.txt"
		case $kind in
		sshd) start_sshd "$dir" "$address" "$arch" ;;
		listener) start_listener "$address" ;;
		none) true ;;
		esac || { echo "FAIL: could not start computer $name at $address:$port" >&2; exit 1; }
		printf '%s {"Name":"%s","Kind":"%s","HostName":"%s:%s","Folder":"%s"}\n' \
			"$sep" "$name" "$kind" "$address" "$port" "$dir"
		sep=,
	done
	echo "]"
} >"$fleet/fleet.json" || exit 1
echo "fleet: ${#computers[@]} computers on loopback, $(printf '%s\n' "${computers[@]}" | grep -c ' sshd ') of them sshd"

export VEXLIN_FLEET=$fleet VEXLIN_SOURCE=$source VEXLIN_NATIVE=$program
export VEXLIN_PACKAGE=$build/win64/package
# chattr +i holds even for root; without root, taking the write bit does.
if [ "$(id -u)" -eq 0 ]; then
	export VEXLIN_READONLY=chattr
else
	export VEXLIN_READONLY=chmod
fi
export VEXLIN_PESTER=$build/tools/pester
VEXLIN_SUITES=$(printf '%s\n' "${suites[@]}") "$pwsh" -NoLogo -NoProfile -NonInteractive -Command '
	Import-Module (Get-ChildItem $env:VEXLIN_PESTER -Recurse -Filter Pester.psd1 | Select-Object -First 1).FullName
	$config = New-PesterConfiguration
	$config.Run.Path = @($env:VEXLIN_SUITES -split "`n" | Where-Object { $_ })
	$config.Run.PassThru = $true
	$config.Output.Verbosity = "Detailed"
	$result = Invoke-Pester -Configuration $config
	"Pester: $($result.PassedCount) passed, $($result.FailedCount) failed, $($result.SkippedCount) skipped, $($result.NotRunCount) not run"
	if ($result.Result -ne "Passed") { exit 1 }
'
