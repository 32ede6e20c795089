# A fleet of computers on loopback addresses, sourced by remoting.sh and
# the fan-out benchmark: each computer an sshd of its own hosting
# PowerShell as a subsystem, with its own simulated machine (its own
# VEXLIN_SIM_DEVICES file and ProgramFiles folder). Every process started
# here is stopped by its ID on the way out.
#
#   . loopback.sh SOURCE_DIR BUILD_DIR
#   fleet_start "NAME KIND ARCH" ...
#
# KIND is sshd, listener (accepts and never answers), none (nothing
# listens), silent:BYTES (an sshd behind a link that goes silent once the
# client has sent BYTES) or slow:SECONDS (an sshd behind a link that takes
# that long to pass each connection on) or cut:refuse and cut:silent (an
# sshd behind a link that lets the first connection through, and refuses
# every later one or lets it go nowhere). ARCH is the PROCESSOR_ARCHITECTURE,
# ARCH/ARCH6432 for a 32-bit session on a 64-bit computer (whose
# ProgramFiles is then another folder than its ProgramW6432), or
# ARCH@MACHINE for a process under emulation, whose machine-wide setting in
# the registry (stood in for) names MACHINE. Every computer runs remote
# commands in ConstrainedLanguage, as one under AppLocker or WDAC does.
# fleet_start leaves $fleet/fleet.json (Name, Kind, HostName, Folder of
# each), $fleet/client_key and $fleet/known_hosts, and $pwsh and $program
# (the Linux program, with the reader beside it as $program-record) set; the module Vexlin is in $fleet/modules, first
# on PSModulePath. Without dotnet or sshd, it says what to install
# and exits 77 (skipped), or 1 where VEXLIN_REQUIRE_POWERSHELL=1.

source=$(realpath "$1")
build=$(realpath "$2")

fleet_unavailable() {
	if [ "${VEXLIN_REQUIRE_POWERSHELL:-0}" = 1 ]; then
		echo "FAIL: the PowerShell tests cannot run: $* (required here: VEXLIN_REQUIRE_POWERSHELL=1)"
		exit 1
	fi
	echo "skipped: the PowerShell tests: $*"
	exit 77
}

# (What it says of where pwsh is goes unsaid here: the suites are told.)
pwsh=$("$source/scripts/install-powershell.sh" "$build/tools" 2>"$build/install-powershell.log")
case $? in
0) ;;
3) fleet_unavailable "there is no dotnet (install the .NET SDK, 8 or later)" ;;
*) cat "$build/install-powershell.log"; echo "FAIL: PowerShell and Pester could not be installed"; exit 1 ;;
esac
# The tool's pwsh is a launcher, itself a .NET program, that starts the
# pwsh beneath it: the computers start that one, and so start .NET once.
server=$(ls -d "$(dirname "$pwsh")"/.store/powershell/*/powershell/*/tools/*/any/unix/pwsh 2>/dev/null | head -1)
[ -x "$server" ] || server=$pwsh
sshd=/usr/sbin/sshd
[ -x "$sshd" ] || fleet_unavailable "there is no $sshd (install openssh-server: scripts/install-deps.sh remoting)"
command -v ssh >/dev/null || fleet_unavailable "there is no ssh (install openssh-client)"
program=$build/native/vexlin
[ -x "$program" ] || { echo "FAIL: no $program: build the native preset first"; exit 1; }

mkdir -p "$build/fleet"
fleet=$(mktemp -d "$build/fleet/run.XXXXXX")
# The program sent is of a released one's size, without the debugging
# information the build's own carries (2 MB, each copy of it over remoting
# costing both ends).
strip -o "$fleet/vexlin" "$program" || exit 1
[ -x "$program-record" ] || { echo "FAIL: no $program-record: build the native preset first"; exit 1; }
strip -o "$fleet/vexlin-record" "$program-record" || exit 1
program=$fleet/vexlin
# The module Vexlin, laid out as it ships (without programs), found by
# name: the fleet script runs it.
cmake -DSOURCE_DIR="$source" -DOUT_DIR="$fleet/modules" -P "$source/cmake/module.cmake" || exit 1
export PSModulePath=$fleet/modules${PSModulePath:+:$PSModulePath}
fleet_pids=()
fleet_stop() {
	local pid
	for pid in "${fleet_pids[@]+"${fleet_pids[@]}"}"; do
		kill "$pid" 2>/dev/null
	done
	for pid in "${fleet_pids[@]+"${fleet_pids[@]}"}"; do
		wait "$pid" 2>/dev/null
	done
	# What the computers' sessions left running (a vexlin stopped at its
	# time limit, a PowerShell a suite stopped) carries the computer's
	# environment. Each is asked to end first (a login shell in the middle
	# of its start-up files then cleans up after itself: pyenv's rehash
	# leaves a lock that holds every later shell up for a minute), and is
	# continued, for a stopped one cannot end; what remains is killed.
	local left
	left=$(grep -lsF "VEXLIN_SIM_DEVICES=$fleet/" /proc/[0-9]*/environ | cut -d/ -f3)
	if [ -n "$left" ]; then
		kill -TERM $left 2>/dev/null
		kill -CONT $left 2>/dev/null
		sleep 1
		kill -KILL $left 2>/dev/null
	fi
	# Folders the suites made read-only.
	[ "$(id -u)" -eq 0 ] && chattr -R -i "$fleet" 2>/dev/null
	chmod -R u+w "$fleet" 2>/dev/null
	rm -rf "$fleet"
}
trap fleet_stop EXIT
trap 'exit 1' INT TERM HUP

wait_for_port() {
	local i
	for i in $(seq 100); do
		(exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
		sleep 0.1
	done
	return 1
}

# What start_sshd runs sshd under (ip netns exec NAME, for a computer in a
# network namespace of its own); and, where fleet_nowait is set, it does
# not wait for the port, which the caller then waits for itself.
fleet_prefix=()
fleet_nowait=

# A port free on every address of the fleet, so that two fleets can stand
# on one machine.
free_port() {
	python3 -c 'import socket, sys
for attempt in range(20):
    taken = []
    try:
        first = socket.socket()
        first.bind((sys.argv[1] + "10", 0))
        port = first.getsockname()[1]
        taken.append(first)
        for n in range(11, 10 + int(sys.argv[2])):
            s = socket.socket()
            taken.append(s)
            s.bind((sys.argv[1] + str(n), port))
        print(port)
        sys.exit(0)
    except OSError:
        pass
    finally:
        for s in taken:
            s.close()
sys.exit(1)' 127.0.0. "$1"
}

# The system's Python, not a shim of a version manager's that needs the
# user's shell set up.
task_python=/usr/bin/python3
[ -x "$task_python" ] || task_python=$(command -v python3)

# The stand-in for Task Scheduler's cmdlets (ScheduledTasks), each over
# taskscheduler.py with the computer's folder (@FOLDER@): what they take
# and give is the part of the real ones the module uses, their errors the
# real ones' messages (a terminating error where the real one's is, a
# non-terminating one for a task not found).
task_functions() {
	local text
	text=$(cat <<-'EOF'
		@{ Name = 'Register-ScheduledTask'; ScriptBlock = {
		    [CmdletBinding()]
		    param([Parameter(Mandatory)] [string] $Xml, [Parameter(Mandatory)] [string] $TaskName, [string] $TaskPath = '\', [switch] $Force)
		    $a = @('register', '@FOLDER@', $TaskPath, $TaskName)
		    if ($Force) { $a += 'force' }
		    $out = @($Xml | & '@PY@' '@SCRIPT@' @a 2>&1 | ForEach-Object { "$_" })
		    if ($LASTEXITCODE -ne 0) { throw ($out -join ' ') }
		    ($out -join '') | ConvertFrom-Json -DateKind String
		} }
		@{ Name = 'Get-ScheduledTask'; ScriptBlock = {
		    [CmdletBinding()]
		    param([string] $TaskName, [string] $TaskPath)
		    # (Names and paths are matched whole, not as wildcards; an empty
		    # one matches any.)
		    $out = @(& '@PY@' '@SCRIPT@' list '@FOLDER@' "$TaskPath" "$TaskName" 2>&1 | ForEach-Object { "$_" })
		    if ($LASTEXITCODE -ne 0) { throw ($out -join ' ') }
		    $found = @(($out -join '') | ConvertFrom-Json -DateKind String)
		    if ($found.Count -eq 0) {
		        $by = 'TaskPath'; $value = $TaskPath
		        if ($TaskName) { $by = 'TaskName'; $value = $TaskName }
		        Write-Error -Category ObjectNotFound -Message "No MSFT_ScheduledTask objects found with property '$by' equal to '$value'.  Verify the value of the property and retry."
		        return
		    }
		    $found
		} }
		@{ Name = 'Get-ScheduledTaskInfo'; ScriptBlock = {
		    [CmdletBinding()]
		    param([Parameter(Mandatory)] [string] $TaskName, [string] $TaskPath = '\')
		    $out = @(& '@PY@' '@SCRIPT@' list '@FOLDER@' $TaskPath $TaskName 2>&1 | ForEach-Object { "$_" })
		    if ($LASTEXITCODE -ne 0) { throw ($out -join ' ') }
		    $t = @(($out -join '') | ConvertFrom-Json -DateKind String)
		    if ($t.Count -eq 0) { throw 'The system cannot find the file specified.' }
		    @{ TaskName = $t[0].TaskName; TaskPath = $t[0].TaskPath; LastRunTime = $t[0].LastRunTime; LastTaskResult = $t[0].LastTaskResult }
		} }
		@{ Name = 'Unregister-ScheduledTask'; ScriptBlock = {
		    [CmdletBinding(SupportsShouldProcess, ConfirmImpact = 'High')]
		    param([Parameter(Mandatory)] [string] $TaskName, [string] $TaskPath = '\')
		    $out = @(& '@PY@' '@SCRIPT@' unregister '@FOLDER@' $TaskPath $TaskName 2>&1 | ForEach-Object { "$_" })
		    if ($LASTEXITCODE -ne 0) { throw ($out -join ' ') }
		} }
		@{ Name = 'Start-ScheduledTask'; ScriptBlock = {
		    [CmdletBinding()]
		    param([Parameter(Mandatory)] [string] $TaskName, [string] $TaskPath = '\')
		    $out = @(& '@PY@' '@SCRIPT@' start '@FOLDER@' $TaskPath $TaskName 2>&1 | ForEach-Object { "$_" })
		    if ($LASTEXITCODE -ne 0) { throw ($out -join ' ') }
		} }
	EOF
	)
	text=${text//@FOLDER@/$1}
	text=${text//@PY@/$task_python}
	text=${text//@SCRIPT@/$source/tests/fleet/taskscheduler.py}
	printf '%s\n' "$text"
}

# The session configuration of a computer: ConstrainedLanguage, the
# stand-in for Task Scheduler, and on a computer under emulation a
# stand-in for the registry's answer.
write_session_config() {
	local machine=$2
	{
		echo "@{ SchemaVersion = '2.0.0.0'; SessionType = 'Default'; LanguageMode = 'ConstrainedLanguage'"
		echo "FunctionDefinitions = @("
		task_functions "$(dirname "$1")"
		[ -n "$machine" ] && cat <<-EOF
			@{ Name = 'Get-ItemProperty'; ScriptBlock = {
			    param([string] \$LiteralPath, [string[]] \$Name)
			    if (\$LiteralPath -eq 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment') {
			        @{ PROCESSOR_ARCHITECTURE = '$machine' }
			    } else { throw "no such key: \$LiteralPath" }
			} }
		EOF
		echo ")"
		echo "}"
	} >"$1"
}

# The runner of the computers' tasks (taskscheduler.py run): one for the
# fleet, which fires each computer's tasks at their time in its
# environment.
start_task_runner() {
	"$task_python" "$source/tests/fleet/taskscheduler.py" run "$@" 2>>"$fleet/taskscheduler.log" &
	fleet_pids+=($!)
}

# start_sshd DIR ADDRESS ARCH [LISTEN_PORT]: known to clients at
# ADDRESS:$port, listening there or at LISTEN_PORT behind a link.
start_sshd() {
	local dir=$1 address=$2 arch=$3 listen=${4:-$port} env process=${3%%@*} machine=
	[[ $arch == *@* ]] && machine=${arch#*@}
	env="VEXLIN_SIM_DEVICES=$dir/devices.txt"
	env="$env DOTNET_TieredPGO=0 POWERSHELL_TELEMETRY_OPTOUT=1"
	env="$env PROCESSOR_ARCHITECTURE=${process%%/*}"
	if [[ $process == */* ]]; then
		env="$env PROCESSOR_ARCHITEW6432=${process#*/} ProgramFiles=$dir/ProgramFilesX86 ProgramW6432=$dir/ProgramFiles"
	else
		env="$env ProgramFiles=$dir/ProgramFiles"
	fi
	write_session_config "$dir/session.pssc" "$machine"
	ssh-keygen -q -t ed25519 -N '' -C "$address" -f "$dir/host_key" || return 1
	echo "[$address]:$port $(cut -d' ' -f1,2 "$dir/host_key.pub")" >>"$fleet/known_hosts"
	cat >"$dir/sshd_config" <<-EOF
		ListenAddress $address:$listen
		HostKey $dir/host_key
		PidFile none
		AuthorizedKeysFile $fleet/authorized_keys
		PermitRootLogin prohibit-password
		PasswordAuthentication no
		# The keys' folder is mktemp's, for this user only; the folders above
		# it (a checkout under /tmp, say) are not sshd's to judge.
		StrictModes no
		KbdInteractiveAuthentication no
		UsePAM no
		MaxStartups 100
		SetEnv $env
		Subsystem powershell $server -sshs -NoLogo -NoProfile -ConfigurationFile $dir/session.pssc
	EOF
	${fleet_prefix[@]+"${fleet_prefix[@]}"} "$sshd" -D -f "$dir/sshd_config" -E "$dir/sshd.log" &
	fleet_pids+=($!)
	[ -z "$fleet_nowait" ] || return 0
	wait_for_port "$address" "$listen" && kill -0 "$!" 2>/dev/null
}

# start_link DIR ADDRESS ARCH MODE VALUE: an sshd on a port of its own,
# reached through link.py at ADDRESS:$port.
start_link() {
	local inner
	inner=$(python3 -c 'import socket, sys
s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$2") || return 1
	start_sshd "$1" "$2" "$3" "$inner" || return 1
	python3 "$source/tests/fleet/link.py" "$2" "$port" "$2" "$inner" "$4" "$5" &
	fleet_pids+=($!)
	wait_for_port "$2" "$port" && kill -0 "$!" 2>/dev/null
}

# Accepts connections (the kernel does, from the backlog) and never answers.
start_listener() {
	python3 -c 'import socket, sys, time
s = socket.socket()
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(64)
time.sleep(86400)' "$1" "$port" &
	fleet_pids+=($!)
	wait_for_port "$1" "$port" && kill -0 "$!" 2>/dev/null
}

fleet_start() {
	local n=10 sep= c name kind arch address dir
	port=$(free_port $#) || { echo "FAIL: no port free on 127.0.0.10 to 127.0.0.$((9 + $#))"; exit 1; }
	ssh-keygen -q -t ed25519 -N '' -C fleet -f "$fleet/client_key" || exit 1
	cp "$fleet/client_key.pub" "$fleet/authorized_keys"
	chmod 600 "$fleet/authorized_keys"
	[ "$(id -u)" -eq 0 ] && mkdir -p /run/sshd
	{
		echo "["
		for c in "$@"; do
			read -r name kind arch <<<"$c"
			address=127.0.0.$n
			n=$((n + 1))
			dir=$fleet/$name
			mkdir -p "$dir/ProgramFiles"
			: >"$dir/devices.txt"
			case $kind in
			sshd) start_sshd "$dir" "$address" "$arch" ;;
			silent:* | slow:* | cut:*) start_link "$dir" "$address" "$arch" "${kind%%:*}" "${kind#*:}" ;;
			listener) start_listener "$address" ;;
			none) true ;;
			esac || { echo "FAIL: could not start computer $name at $address:$port" >&2; exit 1; }
			printf '%s {"Name":"%s","Kind":"%s","HostName":"%s:%s","Folder":"%s"}\n' \
				"$sep" "$name" "$kind" "$address" "$port" "$dir"
			sep=,
		done
		echo "]"
	} >"$fleet/fleet.json" || exit 1
	local folders=()
	for c in "$@"; do
		read -r name kind arch <<<"$c"
		folders+=("$fleet/$name")
	done
	start_task_runner "${folders[@]}"
	echo "fleet: $# computers on loopback port $port, $(printf '%s\n' "$@" | grep -cE ' (sshd|silent:[0-9]+|slow:[0-9]+|cut:[a-z]+) ') of them with an sshd"
}
