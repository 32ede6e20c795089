<#
.SYNOPSIS
Runs vexlin on many computers at once over PowerShell remoting, and writes
one object per computer.

.DESCRIPTION
Opens a session to every computer together (WinRM with -ComputerName, SSH
with -HostName or -SSHConnection), sends each the vexlin.exe of its own
processor, checks there that the program's SHA256 is the local file's,
and runs it over all the sessions at once (Invoke-Command -ThrottleLimit).
Only vexlin's exit status is judged, never its text:

  0                          changed
  0 and a line on stderr     changed, restart needed (every failure exits 1)
  1                          not changed: the device is not present there,
                             or Windows refused the change
  none                       not run (with the reason), or no answer
                             within the time limit

Each object has Computer, ExitStatus, Result, Duration and StandardError
(vexlin's lines, also written to the information stream). The script ends
with exit status 1 when any computer was not changed.

The session must be elevated on the remote computer: a domain account in
the local Administrators group is; a local account is only where
LocalAccountTokenFilterPolicy allows it. WinRM works from Windows
PowerShell 5.1 and PowerShell 7; SSH needs PowerShell 7 on both ends.

.PARAMETER Program
A vexlin.exe, sent to every computer; or a folder laid out as the release
archive is (x64\vexlin.exe, arm64\vexlin.exe, x86\vexlin.exe), from which
each computer gets the program of its PROCESSOR_ARCHITECTURE.

.PARAMETER RemoteFolder
Where the program goes on each computer. By default the remote computer's
own "$env:ProgramFiles\vexlin", which only administrators can write to.

.PARAMETER ConnectTimeoutSec
How long a computer may take to open its session and answer the first
call. One that cannot be reached costs no more than this.

.PARAMETER RunTimeoutSec
How long the run may take on the computers, for each ThrottleLimit of
them; a computer still running then is reported without an exit status,
and its session closed.

.EXAMPLE
.\Invoke-VexlinFleet.ps1 -ComputerName (Get-Content hosts.txt) -Action d `
    -InstanceId 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3' -Program .\vexlin-1.0.0-windows

.EXAMPLE
.\Invoke-VexlinFleet.ps1 -HostName pc1, admin@pc2:2222 -Action a -InstanceId $id `
    -Program .\release | Where-Object ExitStatus -ne 0 | Export-Csv failed.csv
#>
[CmdletBinding(SupportsShouldProcess, ConfirmImpact = 'Medium', DefaultParameterSetName = 'WinRM')]
param(
    [Parameter(Mandatory, ParameterSetName = 'WinRM', ValueFromPipeline)]
    [ValidateNotNullOrEmpty()] [string[]] $ComputerName,
    [Parameter(ParameterSetName = 'WinRM')] [pscredential] $Credential,
    [Parameter(ParameterSetName = 'WinRM')] [switch] $UseSSL,

    [Parameter(Mandatory, ParameterSetName = 'SSH', ValueFromPipeline)]
    [ValidateNotNullOrEmpty()] [string[]] $HostName,
    [Parameter(ParameterSetName = 'SSH')] [string] $UserName,
    [Parameter(ParameterSetName = 'SSH')] [string] $KeyFilePath,
    [Parameter(ParameterSetName = 'SSH')] [hashtable] $SSHOption,
    [Parameter(Mandatory, ParameterSetName = 'SSHConnection')]
    [ValidateNotNullOrEmpty()] [hashtable[]] $SSHConnection,

    [Parameter(Mandatory)] [ValidateSet('a', 'd')] [string] $Action,
    [Parameter(Mandatory)] [ValidateNotNullOrEmpty()] [string] $InstanceId,
    [Parameter(Mandatory)]
    [ValidateScript({ Test-Path -LiteralPath $_ })] [string] $Program,
    [string] $RemoteFolder,
    [ValidateRange(1, 1000)] [int] $ThrottleLimit = 32,
    [ValidateRange(1, 3600)] [int] $ConnectTimeoutSec = 30,
    [ValidateRange(1, 86400)] [int] $RunTimeoutSec = 120
)

begin {
    Set-StrictMode -Version 2
    $typeName = 'Vexlin.FleetResult'
    Update-TypeData -TypeName $typeName -Force `
        -DefaultDisplayPropertySet Computer, ExitStatus, Result, Duration
    $targets = New-Object System.Collections.Generic.List[object]
    $seen = @{}

    # Where each processor's program is, and its SHA256.
    $programs = @{}
    $item = Get-Item -LiteralPath $Program
    if ($item.PSIsContainer) {
        foreach ($arch in 'x64', 'arm64', 'x86') {
            $exe = Join-Path $item.FullName (Join-Path $arch 'vexlin.exe')
            if (Test-Path -LiteralPath $exe -PathType Leaf) {
                $programs[$arch] = $exe
            }
        }
        if ($programs.Count -eq 0) {
            throw "$Program holds no x64, arm64 or x86 folder with vexlin.exe"
        }
    } else {
        $programs['any'] = $item.FullName
    }
    $hashes = @{}
    foreach ($arch in @($programs.Keys)) {
        $hashes[$arch] = (Get-FileHash -LiteralPath $programs[$arch] -Algorithm SHA256).Hash
    }

    function New-Result([string] $computer, $status, [string] $result, $stderr, $started, $at) {
        $o = [pscustomobject]@{
            PSTypeName    = $typeName
            Computer      = $computer
            ExitStatus    = $status
            Result        = $result
            Duration      = $at - $started
            StandardError = @($stderr)
        }
        foreach ($line in $o.StandardError) {
            Write-Information "${computer}: $line" -Tags $computer
        }
        $o
    }

    function Get-TargetName($target) {
        if ($target -is [hashtable]) {
            foreach ($key in 'HostName', 'ComputerName') {
                if ($target.ContainsKey($key)) { return [string]$target[$key] }
            }
            return '?'
        }
        [string]$target
    }

    # What a target and the session opened for it have in common: the
    # computer's name, and for SSH its port.
    function Get-TargetKey($target) {
        $name = Get-TargetName $target
        if ($PSCmdlet.ParameterSetName -eq 'WinRM') { return $name.ToLowerInvariant() }
        $port = 22
        if ($target -is [hashtable] -and $target.ContainsKey('Port')) { $port = $target.Port }
        $name = ($name -split '@')[-1]
        if ($name -match '^(.+):(\d+)$') { $name = $Matches[1]; $port = $Matches[2] }
        "$($name.ToLowerInvariant()):$port"
    }

    function Get-ConnectionKey($info) {
        if ($PSCmdlet.ParameterSetName -eq 'WinRM') { return "$($info.ComputerName)".ToLowerInvariant() }
        $port = $info.Port
        if (-not $port) { $port = 22 }
        "$("$($info.ComputerName)".ToLowerInvariant()):$port"
    }

    # Opens a session to every target together. Gives back a table from
    # each target's key to its session or to the reason it has none.
    function Open-Sessions($list) {
        $opened = @{}
        $errors = @()
        $timeoutMs = $ConnectTimeoutSec * 1000
        $calls = @()
        if ($PSCmdlet.ParameterSetName -eq 'WinRM') {
            $options = New-PSSessionOption -OpenTimeout $timeoutMs `
                -OperationTimeout ($RunTimeoutSec * 1000) -CancelTimeout 5000
            $open = @{ ComputerName = [string[]]$list; SessionOption = $options
                ThrottleLimit = $ThrottleLimit; UseSSL = $UseSSL }
            if ($Credential) { $open.Credential = $Credential }
            $calls += $open
        } else {
            # New-PSSession opens the SSH connections of one call together
            # but has no throttle of its own: a call for each ThrottleLimit.
            for ($i = 0; $i -lt $list.Count; $i += $ThrottleLimit) {
                $batch = @($list[$i..([Math]::Min($i + $ThrottleLimit, $list.Count) - 1)])
                if ($PSCmdlet.ParameterSetName -eq 'SSH') {
                    $open = @{ HostName = [string[]]$batch; ConnectingTimeout = $timeoutMs }
                    if ($UserName) { $open.UserName = $UserName }
                    if ($KeyFilePath) { $open.KeyFilePath = $KeyFilePath }
                    if ($SSHOption) { $open.Options = $SSHOption }
                } else {
                    # Without ConnectingTimeout a connection is given none.
                    $open = @{ SSHConnection = @($batch | ForEach-Object {
                        $c = $_.Clone()
                        if (-not $c.ContainsKey('ConnectingTimeout')) { $c.ConnectingTimeout = $timeoutMs }
                        $c }) }
                }
                $calls += $open
            }
        }
        foreach ($open in $calls) {
            $sessions = New-PSSession @open -ErrorAction SilentlyContinue -ErrorVariable +errors
            foreach ($s in @($sessions)) {
                if ($s) { $opened[(Get-ConnectionKey $s.Runspace.ConnectionInfo)] = $s }
            }
        }
        foreach ($e in $errors) {
            $where = $e.TargetObject
            if ($where -and $where.PSObject.Properties['ConnectionInfo']) {
                $key = Get-ConnectionKey $where.ConnectionInfo
                if (-not $opened.ContainsKey($key)) { $opened[$key] = "not run: $($e.Exception.Message)" }
            }
        }
        $opened
    }

    # Runs a script block over sessions as one throttled job.
    function Start-Fanned($sessions, [scriptblock] $block, [object[]] $arguments) {
        Invoke-Command -Session $sessions -ScriptBlock $block -ArgumentList $arguments `
            -ThrottleLimit $ThrottleLimit -AsJob
    }

    # Waits for the jobs until the deadline, and gives back each session's
    # last output and when it came, by the session's InstanceId; a session
    # with no output gets the reason instead.
    function Receive-Fanned($jobs, [datetime] $deadline, [string] $activity) {
        $answers = @{}
        $children = @($jobs | ForEach-Object { $_.ChildJobs })
        $total = $children.Count
        while ($total -gt 0) {
            $left = @($children | Where-Object { $_.State -in 'NotStarted', 'Running' }).Count
            if ($left -eq 0 -or (Get-Date) -ge $deadline) { break }
            Write-Progress -Activity $activity -Status "$left of $total computers outstanding" `
                -PercentComplete (100 * ($total - $left) / $total)
            Wait-Job $jobs -Timeout 1 | Out-Null
        }
        Write-Progress -Activity $activity -Completed
        foreach ($child in $children) {
            $failed = $null
            $out = @(Receive-Job $child -ErrorAction SilentlyContinue -ErrorVariable failed)
            $answer = if ($out.Count -gt 0) { $out[-1] }
                elseif ($child.State -in 'NotStarted', 'Running') { "no answer within the time limit" }
                elseif ($failed) { "not run: $($failed[0].Exception.Message)" }
                else { "not run: no answer" }
            $at = $child.PSEndTime
            if (-not $at) { $at = Get-Date }
            $answers[$child.Runspace.InstanceId] = @{ Answer = $answer; At = $at }
        }
        foreach ($job in $jobs) {
            Stop-Job $job
            Remove-Job $job -Force
        }
        $answers
    }

    # On the computer: its processor and the folder the program goes to.
    $probe = {
        param($folder)
        $arch = $env:PROCESSOR_ARCHITEW6432
        if (-not $arch) { $arch = $env:PROCESSOR_ARCHITECTURE }
        if (-not $folder) {
            if (-not $env:ProgramFiles) { throw 'no ProgramFiles here: give -RemoteFolder' }
            $folder = Join-Path $env:ProgramFiles 'vexlin'
        }
        $exe = Join-Path $folder 'vexlin.exe'
        $hash = $null
        if (Test-Path -LiteralPath $exe -PathType Leaf) {
            $hash = (Get-FileHash -LiteralPath $exe -Algorithm SHA256).Hash
        }
        [pscustomobject]@{ Architecture = "$arch"; Folder = $folder; Hash = $hash }
    }

    # On the computer: puts the program in place unless it is there
    # already, checks its SHA256, and only then runs it.
    $run = {
        param($folder, $bytes, $want, $action, $id)
        $exe = Join-Path $folder 'vexlin.exe'
        $copyError = ''
        try {
            $have = $null
            if (Test-Path -LiteralPath $exe -PathType Leaf) {
                $have = (Get-FileHash -LiteralPath $exe -Algorithm SHA256).Hash
            }
            if ($have -ne $want) {
                New-Item -ItemType Directory -Force -Path $folder -ErrorAction Stop | Out-Null
                [IO.File]::WriteAllBytes($exe, [byte[]]$bytes)
                if ([Environment]::OSVersion.Platform -ne 'Win32NT') {
                    [IO.File]::SetUnixFileMode($exe, 'UserRead, UserWrite, UserExecute, GroupRead, GroupExecute, OtherRead, OtherExecute')
                }
            }
        } catch {
            $copyError = $_.Exception.Message
        }
        $have = $null
        if (Test-Path -LiteralPath $exe -PathType Leaf) {
            $have = (Get-FileHash -LiteralPath $exe -Algorithm SHA256).Hash
        }
        if ($have -ne $want) {
            if (-not $have) { return "not run: could not copy the program to ${exe}: $copyError" }
            return "not run: $exe is not the program sent (SHA256 $have, sent $want); could not replace it: $copyError"
        }
        # Windows PowerShell passes an argument holding " to a program
        # mangled; it must not reach vexlin as another ID.
        if ($PSVersionTable.PSVersion.Major -lt 7 -and
                ($id.Contains('"') -or ($id -match '\s' -and $id.EndsWith('\')))) {
            return 'not run: Windows PowerShell on this computer cannot pass this ID intact'
        }
        # The ID goes as an argument of its own; PowerShell quotes it.
        $ErrorActionPreference = 'Continue'
        $lines = @(& $exe $action $id 2>&1)
        [pscustomobject]@{
            ExitStatus = $LASTEXITCODE
            StandardError = @($lines | ForEach-Object { "$_" })
        }
    }
}

process {
    $items = @()
    if ($PSCmdlet.ParameterSetName -eq 'WinRM') { $items = $ComputerName }
    elseif ($PSCmdlet.ParameterSetName -eq 'SSH') { $items = $HostName }
    else { $items = $SSHConnection }
    foreach ($target in $items) {
        $key = Get-TargetKey $target
        if ($seen.ContainsKey($key)) { Write-Warning "$(Get-TargetName $target) is listed twice"; continue }
        $seen[$key] = $true
        if ($PSCmdlet.ShouldProcess((Get-TargetName $target), "vexlin $Action '$InstanceId'")) {
            $targets.Add($target)
        }
    }
}

end {
    if ($targets.Count -eq 0) { return }
    $started = Get-Date
    $results = New-Object System.Collections.Generic.List[object]
    Write-Progress -Activity 'vexlin: connecting' -Status "$($targets.Count) computers"
    $opened = Open-Sessions $targets.ToArray()
    Write-Progress -Activity 'vexlin: connecting' -Completed

    $live = @()
    $nameOf = @{}
    foreach ($target in $targets) {
        $name = Get-TargetName $target
        $s = $opened[(Get-TargetKey $target)]
        if ($s -is [System.Management.Automation.Runspaces.PSSession]) {
            $live += $s
            $nameOf[$s.InstanceId] = $name
        } elseif ($s) {
            $results.Add((New-Result $name $null $s @() $started (Get-Date)))
        } else {
            $results.Add((New-Result $name $null 'not run: no session opened' @() $started (Get-Date)))
        }
    }

    try {
        $probed = @{}
        if ($live) {
            $job = Start-Fanned $live $probe @($RemoteFolder)
            $probed = Receive-Fanned @($job) (Get-Date).AddSeconds($ConnectTimeoutSec) 'vexlin: looking at the computers'
        }

        # One fan-out for each processor's program, all started together.
        $groups = @{}
        foreach ($s in $live) {
            $name = $nameOf[$s.InstanceId]
            $p = $probed[$s.InstanceId]
            if ($p.Answer -is [string]) {
                $results.Add((New-Result $name $null $p.Answer @() $started $p.At))
                continue
            }
            $arch = switch ($p.Answer.Architecture) { 'AMD64' { 'x64' } 'ARM64' { 'arm64' } 'x86' { 'x86' } default { '' } }
            if ($programs.ContainsKey('any')) { $arch = 'any' }
            if (-not $programs.ContainsKey($arch)) {
                $results.Add((New-Result $name $null "not run: no program for its processor '$($p.Answer.Architecture)'" @() $started $p.At))
                continue
            }
            $key = "$arch|$($p.Answer.Folder)"
            if (-not $groups.ContainsKey($key)) { $groups[$key] = @() }
            $groups[$key] += $s
        }
        $jobs = @()
        foreach ($key in $groups.Keys) {
            $arch, $folder = $key -split '\|', 2
            $bytes = [IO.File]::ReadAllBytes($programs[$arch])
            $jobs += Start-Fanned $groups[$key] $run @($folder, $bytes, $hashes[$arch], $Action, $InstanceId)
        }
        $waves = [Math]::Ceiling(@($groups.Values | ForEach-Object { $_ }).Count / [double]$ThrottleLimit)
        $answers = @{}
        if ($jobs) {
            $deadline = (Get-Date).AddSeconds($RunTimeoutSec * [Math]::Max(1, $waves))
            $answers = Receive-Fanned $jobs $deadline 'vexlin: running'
        }
        foreach ($key in $groups.Keys) {
            foreach ($s in $groups[$key]) {
                $name = $nameOf[$s.InstanceId]
                $a = $answers[$s.InstanceId]
                if ($a.Answer -is [string]) {
                    $results.Add((New-Result $name $null $a.Answer @() $started $a.At))
                    continue
                }
                $status = $a.Answer.ExitStatus
                $stderr = @($a.Answer.StandardError)
                $result = switch ($status) {
                    0 { if ($stderr.Count -gt 0) { 'changed, restart needed' } else { 'changed' } }
                    1 { 'not changed' }
                    default { "exit status $status" }
                }
                $results.Add((New-Result $name $status $result $stderr $started $a.At))
            }
        }
    } finally {
        if ($live) { Remove-PSSession $live -ErrorAction SilentlyContinue }
    }

    # Successes first, failures last.
    $results | Sort-Object @{ Expression = { $_.ExitStatus -ne 0 } }, Computer
    if ($results | Where-Object { $_.ExitStatus -ne 0 }) { exit 1 }
    exit 0
}
