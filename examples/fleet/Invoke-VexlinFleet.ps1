<#
.SYNOPSIS
Runs vexlin on many computers at once over PowerShell remoting, and writes
one object per computer.

.DESCRIPTION
Works on up to ThrottleLimit computers at a time, each on its own: opens
its session (WinRM with -ComputerName, SSH with -HostName or
-SSHConnection), learns its processor, sends it the vexlin.exe of that
processor, checks there that the program's SHA256 is the local file's,
and runs it (Invoke-Command over the sessions ready, -ThrottleLimit). A
computer that cannot be reached, or never answers, costs no more than its
time limit and holds no other computer up.

Only vexlin's exit status is judged, never its text:

  0                          changed
  0 and a line on stderr     changed, restart needed (every failure exits 1)
  1                          not changed: the device is not present there,
                             or Windows refused the change
  none                       not run (with the reason), or no answer
                             within the time limit

Each object has Computer, ExitStatus, Result, Duration and StandardError
(vexlin's lines, also written to the information stream, tagged with the
computer's name). The script ends with exit status 1 when any computer was
not changed.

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

.PARAMETER ThrottleLimit
How many computers are worked on at a time.

.PARAMETER ConnectTimeoutSec
How long a computer may take to open its session and say what processor
it has. One that cannot be reached costs no more than this.

.PARAMETER RunTimeoutSec
How long the copy and the run may take on each computer; one still busy
then is reported without an exit status, and its session closed.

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
    Update-TypeData -TypeName $typeName -Force -WhatIf:$false `
        -DefaultDisplayPropertySet Computer, ExitStatus, Duration, Result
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
    $bytes = @{}
    foreach ($arch in @($programs.Keys)) {
        $hashes[$arch] = (Get-FileHash -LiteralPath $programs[$arch] -Algorithm SHA256).Hash
        $bytes[$arch] = [IO.File]::ReadAllBytes($programs[$arch])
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

    function Get-TargetKey($target) {
        $key = (Get-TargetName $target).ToLowerInvariant()
        if ($target -is [hashtable] -and $target.ContainsKey('Port')) { $key += ":$($target.Port)" }
        $key
    }

    # What New-PSSession is given for a target.
    function Get-OpenParameters($target) {
        $ms = $ConnectTimeoutSec * 1000
        if ($PSCmdlet.ParameterSetName -eq 'WinRM') {
            # (The object, not New-PSSessionOption: PowerShell on other
            # systems than Windows has not its WinRM parameters.)
            $option = New-Object System.Management.Automation.Remoting.PSSessionOption
            $option.OpenTimeout = [TimeSpan]::FromMilliseconds($ms)
            $option.CancelTimeout = [TimeSpan]::FromSeconds(5)
            $option.OperationTimeout = [TimeSpan]::FromSeconds($RunTimeoutSec)
            $open = @{ ComputerName = $target; UseSSL = $UseSSL; SessionOption = $option }
            if ($Credential) { $open.Credential = $Credential }
            return $open
        }
        if ($PSCmdlet.ParameterSetName -eq 'SSH') {
            $open = @{ HostName = $target; ConnectingTimeout = $ms }
            if ($UserName) { $open.UserName = $UserName }
            if ($KeyFilePath) { $open.KeyFilePath = $KeyFilePath }
            if ($SSHOption) { $open.Options = $SSHOption }
            return $open
        }
        # A connection without ConnectingTimeout gets none at all: PowerShell
        # 7.6 gives it up at once.
        $c = $target.Clone()
        if (-not $c.ContainsKey('ConnectingTimeout')) { $c.ConnectingTimeout = $ms }
        @{ SSHConnection = @($c) }
    }

    # In a runspace of the pool: opens one computer's session and asks it
    # its processor. Gives back the session and the answer, or the reason.
    $connect = {
        param($open, $probeText, $folder)
        try {
            $s = New-PSSession @open -ErrorAction Stop
        } catch {
            return "not run: $($_.Exception.Message)"
        }
        try {
            $probe = [scriptblock]::Create($probeText)
            $answer = Invoke-Command -Session $s -ScriptBlock $probe -ArgumentList $folder -ErrorAction Stop
        } catch {
            Remove-PSSession $s
            return "not run: $($_.Exception.Message)"
        }
        [pscustomobject]@{ Session = $s; Probe = $answer }
    }

    # On the computer: its processor and the folder the program goes to.
    # (The blocks run on the computers call .NET rather than cmdlets: a
    # cmdlet's module would be loaded in every session for one call.)
    $probe = {
        param($folder)
        $arch = $env:PROCESSOR_ARCHITEW6432
        if (-not $arch) { $arch = $env:PROCESSOR_ARCHITECTURE }
        if (-not $folder) {
            if (-not $env:ProgramFiles) { throw 'no ProgramFiles here: give -RemoteFolder' }
            $folder = [IO.Path]::Combine($env:ProgramFiles, 'vexlin')
        }
        [pscustomobject]@{ Architecture = "$arch"; Folder = $folder }
    }

    # On the computer: puts the program in place unless it is there
    # already, checks its SHA256, and only then runs it.
    $run = {
        param($folder, $bytes, $want, $action, $id)
        $exe = [IO.Path]::Combine($folder, 'vexlin.exe')
        $sha = [Security.Cryptography.SHA256]::Create()
        $hashOf = {
            if ([IO.File]::Exists($exe)) {
                [BitConverter]::ToString($sha.ComputeHash([IO.File]::ReadAllBytes($exe))).Replace('-', '')
            }
        }
        $copyError = ''
        $have = & $hashOf
        if ($have -ne $want) {
            try {
                [void][IO.Directory]::CreateDirectory($folder)
                [IO.File]::WriteAllBytes($exe, [byte[]]$bytes)
                if ([Environment]::OSVersion.Platform -ne 'Win32NT') {
                    [IO.File]::SetUnixFileMode($exe, 'UserRead, UserWrite, UserExecute, GroupRead, GroupExecute, OtherRead, OtherExecute')
                }
            } catch {
                $copyError = $_.Exception.InnerException.Message
                if (-not $copyError) { $copyError = $_.Exception.Message }
            }
            $have = & $hashOf
        }
        if ($have -ne $want) {
            if (-not $have) { return "not run: could not copy the program to ${exe}: $copyError" }
            return "not run: $exe is not the program sent (SHA256 $have, sent $want), and could not be replaced: $copyError"
        }
        # Windows PowerShell, and PowerShell before 7.3, pass an argument
        # holding " (or a blank and a trailing \) to a program mangled; it
        # must not reach vexlin as another ID.
        $passing = $ExecutionContext.SessionState.PSVariable.GetValue('PSNativeCommandArgumentPassing')
        if ((-not $passing -or "$passing" -eq 'Legacy') -and
                ($id.Contains('"') -or ($id -match '\s' -and $id.EndsWith('\')))) {
            return 'not run: PowerShell on this computer cannot pass this ID intact (it needs 7.3 or later)'
        }
        # The ID goes as an argument of its own; PowerShell quotes it.
        $ErrorActionPreference = 'Continue'
        $lines = @(& $exe $action $id 2>&1)
        $status = $LASTEXITCODE
        $stderr = @(foreach ($line in $lines) { "$line" })
        [pscustomobject]@{ ExitStatus = $status; StandardError = $stderr }
    }

    function Complete-Computer($c, $status, [string] $result, $stderr) {
        $c.Done = $true
        Write-Verbose ("{0:n1} s: {1} done: {2}" -f ((Get-Date) - $c.Started).TotalSeconds, $c.Name, $result)
        if ($c.Session) {
            Remove-PSSession $c.Session -ErrorAction SilentlyContinue
            $c.Session = $null
        }
        $o = [pscustomobject]@{
            PSTypeName    = $typeName
            Computer      = $c.Name
            ExitStatus    = $status
            Result        = $result
            Duration      = (Get-Date) - $c.Started
            StandardError = @($stderr)
        }
        foreach ($line in $o.StandardError) {
            Write-Information "$($c.Name): $line" -Tags $c.Name
        }
        $o
    }

    # The answer of a finished connect, as a session and a probe, or done.
    function Receive-Connect($c) {
        $answer = $null
        try {
            $out = $c.Shell.EndInvoke($c.Handle)
            if ($out.Count -gt 0) { $answer = $out[0] }
        } catch {
            $answer = "not run: $($_.Exception.Message)"
        }
        $c.Shell.Dispose()
        $c.Shell = $null
        if ($null -eq $answer) { return Complete-Computer $c $null 'not run: no answer' @() }
        if ($answer -is [string]) { return Complete-Computer $c $null $answer @() }
        $c.Session = $answer.Session
        $arch = switch ($answer.Probe.Architecture) {
            'AMD64' { 'x64' } 'ARM64' { 'arm64' } 'x86' { 'x86' } default { '' }
        }
        if ($programs.ContainsKey('any')) { $arch = 'any' }
        if (-not $programs.ContainsKey($arch)) {
            return Complete-Computer $c $null "not run: no program for its processor '$($answer.Probe.Architecture)'" @()
        }
        $c.Program = $arch
        $c.Folder = $answer.Probe.Folder
    }

    # Starts the run on computers whose sessions are ready, one fan-out
    # for each program and folder.
    function Start-Run($ready) {
        foreach ($group in @($ready | Group-Object { "$($_.Program)|$($_.Folder)" })) {
            $first = $group.Group[0]
            $sessions = @($group.Group | ForEach-Object { $_.Session })
            $job = Invoke-Command -Session $sessions -ScriptBlock $run -AsJob -ThrottleLimit $ThrottleLimit `
                -ArgumentList $first.Folder, $bytes[$first.Program], $hashes[$first.Program], $Action, $InstanceId
            $deadline = (Get-Date).AddSeconds($RunTimeoutSec)
            foreach ($child in $job.ChildJobs) {
                $c = $group.Group | Where-Object { $_.Session.InstanceId -eq $child.Runspace.InstanceId }
                $c.Job = $job
                $c.Child = $child
                $c.Deadline = $deadline
            }
        }
    }

    function Receive-Run($c) {
        $failed = $null
        $out = @(Receive-Job $c.Child -ErrorAction SilentlyContinue -ErrorVariable failed)
        if ($out.Count -eq 0) {
            if ($failed) { return Complete-Computer $c $null "not run: $($failed[0].Exception.Message)" @() }
            return Complete-Computer $c $null 'not run: no answer' @()
        }
        $answer = $out[-1]
        if ($answer -is [string]) { return Complete-Computer $c $null $answer @() }
        $status = $answer.ExitStatus
        $stderr = @($answer.StandardError)
        $result = switch ($status) {
            0 { if ($stderr.Count -gt 0) { 'changed, restart needed' } else { 'changed' } }
            1 { 'not changed' }
            default { "exit status $status" }
        }
        Complete-Computer $c $status $result $stderr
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
    $computers = @(foreach ($t in $targets) {
        @{ Name = Get-TargetName $t; Target = $t; Done = $false; Started = $null
            Shell = $null; Handle = $null; Session = $null; Program = $null; Folder = $null
            Job = $null; Child = $null; Deadline = $null }
    })
    $results = New-Object System.Collections.Generic.List[object]
    $pool = [runspacefactory]::CreateRunspacePool(1, $ThrottleLimit, [initialsessionstate]::CreateDefault2(), $Host)
    $pool.Open()
    $next = 0
    try {
        while ($results.Count -lt $computers.Count) {
            $busy = @($computers | Where-Object { $_.Started -and -not $_.Done })
            # Begin on more computers while there is room.
            for ($n = $busy.Count; $n -lt $ThrottleLimit -and $next -lt $computers.Count; $n++) {
                $c = $computers[$next++]
                $c.Started = Get-Date
                $c.Shell = [powershell]::Create()
                $c.Shell.RunspacePool = $pool
                [void]$c.Shell.AddScript($connect.ToString())
                [void]$c.Shell.AddArgument((Get-OpenParameters $c.Target))
                [void]$c.Shell.AddArgument($probe.ToString())
                [void]$c.Shell.AddArgument($RemoteFolder)
                $c.Handle = $c.Shell.BeginInvoke()
                $busy += $c
            }
            $now = Get-Date
            $ready = @()
            foreach ($c in $busy) {
                if ($c.Shell) {
                    if ($c.Handle.IsCompleted) {
                        $o = Receive-Connect $c
                        if ($o) { $results.Add($o) } else { $ready += $c }
                        Write-Verbose ("{0:n1} s: {1} answered" -f ((Get-Date) - $c.Started).TotalSeconds, $c.Name)
                    } elseif ($now -gt $c.Started.AddSeconds($ConnectTimeoutSec)) {
                        # Its time is up: leave it behind, for the session's
                        # own timeout to end.
                        [void]$c.Shell.BeginStop($null, $null)
                        $c.Shell = $null
                        $results.Add((Complete-Computer $c $null 'not run: no answer within the time limit' @()))
                    }
                } elseif ($c.Child) {
                    if ($c.Child.State -notin 'NotStarted', 'Running', 'Stopping') {
                        $results.Add((Receive-Run $c))
                    } elseif ($now -gt $c.Deadline) {
                        $c.Child.StopJob()
                        $results.Add((Complete-Computer $c $null 'no answer within the time limit' @()))
                    }
                }
            }
            if ($ready) { Start-Run $ready }
            # A fan-out's job goes once all its computers are done.
            $jobs = @{}
            foreach ($c in $computers) {
                if ($c.Job) { $jobs[$c.Job.Id] = $c.Job }
            }
            foreach ($c in $computers) {
                if ($c.Job -and -not $c.Done) { $jobs.Remove($c.Job.Id) }
            }
            foreach ($c in $computers) {
                if ($c.Job -and $jobs.ContainsKey($c.Job.Id)) { $c.Job = $null }
            }
            foreach ($job in $jobs.Values) { Remove-Job $job -Force }
            $left = $computers.Count - $results.Count
            if ($left -gt 0) {
                Write-Progress -Activity 'vexlin' -Status "$left of $($computers.Count) computers outstanding" `
                    -PercentComplete (100 * $results.Count / $computers.Count)
                Start-Sleep -Milliseconds 100
            }
        }
    } finally {
        Write-Progress -Activity 'vexlin' -Completed
        foreach ($c in $computers) {
            if ($c.Session) { Remove-PSSession $c.Session -ErrorAction SilentlyContinue }
            if ($c.Job) { Remove-Job $c.Job -Force -ErrorAction SilentlyContinue }
            if ($c.Shell) { [void]$c.Shell.BeginStop($null, $null) }
        }
        [void]$pool.BeginClose($null, $null)
    }

    # Successes first, failures last.
    $results | Sort-Object @{ Expression = { $_.ExitStatus -ne 0 } }, Computer
    if ($results | Where-Object { $_.ExitStatus -ne 0 }) { exit 1 }
    exit 0
}
