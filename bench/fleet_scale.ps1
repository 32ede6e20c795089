# Run by fleet_scale.sh, in the controller's namespace, once a measurement:
# over the first N computers of the fleet it stands up, either the module's
# fan-out (module) or PowerShell's own Invoke-Command (invoke), the
# program already in place there for both. Checks every computer's device file
# against what was reported, and writes one line of JSON: wall time, the
# CPU time of this PowerShell and its children (the module's worker
# processes among them), its peak memory and that of every process
# beneath it, and the sessions at work at once, sampled.
param([ValidateSet('module', 'invoke')] [string] $Method, [int] $Count, [int] $Throttle = 64)
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$fleetDir = $env:VEXLIN_FLEET
$computers = @(Get-Content (Join-Path $fleetDir 'fleet.json') -Raw | ConvertFrom-Json)[0..($Count - 1)]
$id = 'PCI\VEN_8086&DEV_15BB\3&11583659&0&B2'
$enabled = "device present enabled none ROOT\SYSTEM\0000`ndevice present enabled none $id`n"
$disabled = $enabled.Replace("enabled none $id", "disabled none $id")
$options = @{ UserKnownHostsFile = Join-Path $fleetDir 'known_hosts'
    StrictHostKeyChecking = 'yes'; BatchMode = 'yes'; LogLevel = 'ERROR' }
$key = Join-Path $fleetDir 'client_key'
$user = [Environment]::UserName
function Get-Address([string] $hostName) { ($hostName -split ':')[0] }

foreach ($c in $computers) {
    [IO.File]::WriteAllText((Join-Path $c.Folder 'devices.txt'), $enabled)
    # The program in place as the module leaves it, outside the timing, for
    # both: the module then sends none.
    $folder = Join-Path $c.Folder 'ProgramFiles/vexlin'
    $null = New-Item -ItemType Directory -Force $folder
    Copy-Item $env:VEXLIN_NATIVE (Join-Path $folder 'vexlin.exe')
    Copy-Item "$env:VEXLIN_NATIVE-record" (Join-Path $folder 'vexlin-record.exe')
    & chmod 755 (Join-Path $folder 'vexlin.exe') (Join-Path $folder 'vexlin-record.exe')
}
# The module and the remoting compiled before the clock starts.
Import-Module Vexlin
$null = Get-Command Invoke-Command, Disable-VexlinDevice

# utime, stime, cutime, cstime of this process, in seconds: the children
# counted are those it has waited for, every ssh it started once it ends.
function Get-CpuSeconds {
    $f = (Get-Content /proc/self/stat -Raw) -replace '^.*\) ', '' -split ' '
    $ticks = 0
    foreach ($i in 11..14) { $ticks += [long]$f[$i] }
    $ticks / 100.0
}
$samples = Join-Path $fleetDir "samples-$Method-$Count.txt"
$sampler = Start-Process python3 -PassThru -ArgumentList $env:VEXLIN_SAMPLER, $PID, $samples `
    -RedirectStandardOutput "$samples.out" -RedirectStandardError "$samples.err"
$cpu0 = Get-CpuSeconds
$clock = [Diagnostics.Stopwatch]::StartNew()
try {
    if ($Method -eq 'module') {
        $connections = foreach ($c in $computers) {
            @{ HostName = $c.HostName; UserName = $user; KeyFilePath = $key; Options = $options }
        }
        $results = @(Disable-VexlinDevice -SSHConnection $connections -InstanceId $id -Program $env:VEXLIN_NATIVE `
                -ThrottleLimit $Throttle -ConnectTimeoutSec 120 -RunTimeoutSec 120 -Confirm:$false -ErrorAction SilentlyContinue)
    } else {
        # (Invoke-Command takes no -ThrottleLimit with -HostName: each computer
        # its own Invoke-Command, ThrottleLimit of them at a time.)
        $results = @($computers.HostName | ForEach-Object -ThrottleLimit $Throttle -Parallel {
                Invoke-Command -HostName $_ -UserName $using:user -KeyFilePath $using:key -Options $using:options `
                    -ConnectingTimeout 120000 -ErrorAction SilentlyContinue -ScriptBlock {
                    param($id)
                    $exe = Join-Path $env:ProgramFiles 'vexlin/vexlin.exe'
                    $null = & $exe d $id 2>&1
                    $LASTEXITCODE
                } -ArgumentList $using:id
            })
    }
    $clock.Stop()
    # The module's worker processes, kept for a next run, end with it:
    # their time (and their ssh processes') counts once they have been
    # waited for, when their /proc entry goes (an ended one's command
    # line is empty: pgrep -f no longer finds it before then).
    $workers = @(pgrep -P $PID -f 'Worker\.ps1')
    Remove-Module Vexlin
    $until = (Get-Date).AddSeconds(60)
    while (@($workers | Where-Object { Test-Path "/proc/$_" }).Count -and (Get-Date) -lt $until) { Start-Sleep -Milliseconds 100 }
    # (One still there has its time left out: the figure is then short.)
    $left = @($workers | Where-Object { Test-Path "/proc/$_" }).Count
    $cpu = (Get-CpuSeconds) - $cpu0
} finally {
    $sampler.Kill()
    $sampler.WaitForExit()
}
$hwm = [long](((Get-Content /proc/self/status) -match '^VmHWM:')[0] -replace '\D', '') * 1024

# What each computer was told, against its device file.
$said = @{}
if ($Method -eq 'module') {
    foreach ($r in $results) { $said[(Get-Address $r.ComputerName)] = $r.Result }
} else {
    foreach ($r in $results) { $said[(Get-Address $r.PSComputerName)] = if ($r -eq 0) { 'changed' } else { "exit status $r" } }
}
$untrue = @()
$kinds = @{}
foreach ($c in $computers) {
    $address = Get-Address $c.HostName
    $result = if ($said.ContainsKey($address)) { $said[$address] } else { 'no result' }
    $kind = ($result -split ':')[0]
    $kinds[$kind] = 1 + [int]$kinds[$kind]
    $file = [IO.File]::ReadAllText((Join-Path $c.Folder 'devices.txt'))
    $holds = switch -Wildcard ($result) {
        'changed' { $file -ceq $disabled }
        'unknown*' { $file -ceq $disabled -or $file -ceq $enabled }
        default { $file -ceq $enabled }
    }
    if (-not $holds) { $untrue += "$($c.Name) ($result)" }
}
$counts = @(Get-Content $samples | Where-Object { $_ } | ForEach-Object { [int](($_ -split ' ')[0]) })
$rss = @(Get-Content $samples | Where-Object { $_ } | ForEach-Object { [long](($_ -split ' ')[1]) })
[ordered]@{
    Method = $Method; Count = $Count; Wall = $clock.Elapsed.TotalSeconds; Cpu = $cpu; WorkersLeft = $left; MaxRss = $hwm
    TreeRss = ($rss | Measure-Object -Maximum).Maximum
    SessionsMean = if ($counts.Count) { ($counts | Measure-Object -Average).Average } else { 0 }
    SessionsMax = if ($counts.Count) { ($counts | Measure-Object -Maximum).Maximum } else { 0 }
    Results = ($kinds.GetEnumerator() | Sort-Object Name | ForEach-Object { "$($_.Value) $($_.Name)" }) -join ', '
    Untrue = $untrue
} | ConvertTo-Json -Compress
