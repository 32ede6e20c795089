# Run by fleet_bench.sh, against the fleet it stands up.
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$fleetDir = $env:VEXLIN_FLEET
$fleetScript = Join-Path $env:VEXLIN_SOURCE_DIR 'examples/fleet/Invoke-VexlinFleet.ps1'
$computers = @(Get-Content (Join-Path $fleetDir 'fleet.json') -Raw | ConvertFrom-Json)
$id = 'PCI\VEN_8086&DEV_15BB\3&11583659&0&C8'
$options = @{ UserKnownHostsFile = Join-Path $fleetDir 'known_hosts'
    StrictHostKeyChecking = 'yes'; BatchMode = 'yes'; LogLevel = 'ERROR' }

function Get-Connection($list) {
    foreach ($c in $list) {
        @{ HostName = $c.HostName; UserName = [Environment]::UserName
            KeyFilePath = Join-Path $fleetDir 'client_key'; Options = $options }
    }
}

function Reset-Devices($list) {
    foreach ($c in $list) {
        $lines = "device present enabled none $id", 'delay SetupDiCallClassInstaller 2000'
        [IO.File]::WriteAllText((Join-Path $c.Folder 'devices.txt'), (($lines -join "`n") + "`n"))
    }
}

# Runs the block over the computers, checks that each was changed (and,
# with -RevertAfter, confirmed), and
# gives the wall time in seconds.
function Measure-Run($list, [scriptblock] $block) {
    Reset-Devices $list
    $clock = [Diagnostics.Stopwatch]::StartNew()
    $results = @(& $block)
    $clock.Stop()
    $changed = @($results | Where-Object Result -eq 'changed').Count
    if ($changed -ne $list.Count) {
        $results | Where-Object Result -ne 'changed' | Format-List ComputerName, Result, Message, StandardError | Out-String | Write-Host
        throw "$changed of $($list.Count) computers changed"
    }
    foreach ($c in $list) {
        if (-not (Select-String -Quiet -SimpleMatch "device present disabled none $id" (Join-Path $c.Folder 'devices.txt'))) {
            throw "$($c.Name): the device was not disabled"
        }
    }
    $clock.Elapsed.TotalSeconds
}

# Sixteen computers share this machine's processors, each a PowerShell of
# its own: on two busy cores, -RevertAfter's second sessions, all opened
# at once, took longer than the default 30 s to connect.
$connectLimit = [Math]::Max(30, [Math]::Ceiling(240 / [Environment]::ProcessorCount))

function Invoke-Fleet($list, [hashtable] $more = @{}) {
    & $fleetScript -SSHConnection @(Get-Connection $list) -Action d -InstanceId $id -Program $env:VEXLIN_NATIVE `
        -ConnectTimeoutSec $connectLimit @more
}

# The sessions the computers' sshd let in so far.
function Get-Logins($list) {
    $n = 0
    foreach ($c in $list) { $n += @(Select-String -Path (Join-Path $c.Folder 'sshd.log') -Pattern 'Accepted publickey').Count }
    $n
}

# The first run here compiles the script and the remoting on this side.
$null = Measure-Run $computers[0..0] { Invoke-Fleet $computers[0..0] }
"{0} computers on {1} cores, each with a class installer of 2 s" -f $computers.Count, [Environment]::ProcessorCount

$ratio = 0
$sizes = @(1, 4, 16)
if ($env:VEXLIN_BENCH_SIZES) { $sizes = @($env:VEXLIN_BENCH_SIZES -split ' ' | Where-Object { $_ } | ForEach-Object { [int]$_ }) }
"module: $((Get-Module Vexlin -ListAvailable | Select-Object -First 1).ModuleBase)"
foreach ($n in $sizes) {
    $list = $computers[0..($n - 1)]
    $fleet = Measure-Run $list { Invoke-Fleet $list }
    $loop = Measure-Run $list { foreach ($c in $list) { Invoke-Fleet @($c) } }
    '{0,2} computer{1}: fleet script {2,5:f1} s, one at a time {3,5:f1} s' -f $n, ('s' * [int]($n -gt 1)), $fleet, $loop
    $ratio = $loop / $fleet
}
'fleet ratio at 16 computers: {0:f1}' -f $ratio

# What confirming each change costs, at the largest size: at most one more
# session opening a computer. (A module without -RevertAfter is not asked.)
if ((Get-Command Disable-VexlinDevice).Parameters.ContainsKey('RevertAfter')) {
    $list = $computers[0..($sizes[-1] - 1)]
    $opened = @{}
    $took = @{}
    foreach ($kind in 'without', 'with') {
        $more = @{}
        if ($kind -eq 'with') { $more.RevertAfter = New-TimeSpan -Minutes 5 }
        $before = Get-Logins $list
        $took[$kind] = Measure-Run $list { Invoke-Fleet $list $more }
        $opened[$kind] = ((Get-Logins $list) - $before) / $list.Count
    }
    '{0,2} computers, -RevertAfter: {1,5:f1} s, {2:f2} session openings a computer (without it: {3,5:f1} s, {4:f2})' -f `
        $list.Count, $took['with'], $opened['with'], $took['without'], $opened['without']
    if ($opened['with'] - $opened['without'] -gt 1) { throw "-RevertAfter opened more than one more session a computer" }
}
