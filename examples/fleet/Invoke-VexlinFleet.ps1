<#
.SYNOPSIS
Runs vexlin on many computers at once over PowerShell remoting, and writes
one object per computer.

.DESCRIPTION
Works on up to ThrottleLimit computers at a time, each on its own: opens
its session (WinRM with -ComputerName, SSH with -HostName or
-SSHConnection), asks the computer its processor and the SHA256 of the
vexlin.exe it already holds, sends the program of that processor only
when the computer's copy differs, checks there that the program's SHA256
is the local file's, and runs it. Every computer costs at most its two
time limits, whatever it does: one that stops answering is reported when
its time is up and left behind, and holds no other computer up.

Only vexlin's exit status is judged, never its text:

  0                          changed
  0 and a line on stderr     changed, restart needed (every failure exits 1)
  1                          not changed: the device is not present there,
                             or Windows refused the change
  none, "not run: ..."       vexlin certainly did not start there (the
                             reason follows)
  none, "unknown: ..."       vexlin was sent the command to run and its
                             answer was lost: it may have changed the device

Each object has Computer, ExitStatus, Result, Duration and StandardError
(vexlin's lines, also written to the information stream, tagged with the
computer's name). The script ends with exit status 1 when any computer was
not changed.

The session must be elevated on the remote computer: a domain account in
the local Administrators group is; a local account, or an account of
another domain, is only where LocalAccountTokenFilterPolicy allows it.
WinRM works from Windows PowerShell 5.1 and PowerShell 7; SSH needs
PowerShell 7 on both ends. What runs on the computers works in
ConstrainedLanguage (AppLocker, WDAC); this script itself needs
FullLanguage, and says so before it contacts anyone.

.PARAMETER Program
A vexlin.exe, sent to every computer; or a folder laid out as the release
archive is (x64\vexlin.exe, arm64\vexlin.exe, x86\vexlin.exe), from which
each computer gets the program of its processor, as the computer's own
PROCESSOR_ARCHITECTURE setting names it (not the remote process's, which
an emulated x64 PowerShell on ARM64 has as AMD64).

.PARAMETER RemoteFolder
Where the program goes on each computer. By default the remote computer's
own 64-bit Program Files folder (ProgramW6432, or else ProgramFiles), in
a folder vexlin, which only administrators can write to.

.PARAMETER SSHOption
Options for ssh. Unless given here, BatchMode is yes (a computer whose
host key is not known fails at once instead of asking on the terminal),
and ServerAliveInterval 10 with ServerAliveCountMax 3 end a link that
goes silent.

.PARAMETER ThrottleLimit
How many computers are worked on at a time. A computer left behind at
its time limit no longer counts.

.PARAMETER ConnectTimeoutSec
How long a computer may take to open its session and answer what
processor and program it has. One that cannot be reached costs no more
than this.

.PARAMETER RunTimeoutSec
How long the copy and the run may take on each computer; one still busy
then is reported without an exit status and left behind.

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

    # vexlin answers any other action, 'D' among them, with its usage text
    # and exit status 0: the letter case must be exact.
    [Parameter(Mandatory)] [ValidateSet('a', 'd', IgnoreCase = $false)] [string] $Action,
    [Parameter(Mandatory)] [ValidateNotNullOrEmpty()] [string] $InstanceId,
    [Parameter(Mandatory)]
    [ValidateScript({ Test-Path -LiteralPath $_ })] [string] $Program,
    [string] $RemoteFolder,
    [ValidateRange(1, 1000)] [int] $ThrottleLimit = 32,
    [ValidateRange(1, 3600)] [int] $ConnectTimeoutSec = 30,
    [ValidateRange(1, 86400)] [int] $RunTimeoutSec = 120
)

begin {
    # The fan-out below needs .NET; under AppLocker or WDAC an untrusted
    # script runs in ConstrainedLanguage, where it would fail half-way.
    if ($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage') {
        throw ('Invoke-VexlinFleet.ps1 runs in FullLanguage only, and this session is in ' +
            "$($ExecutionContext.SessionState.LanguageMode): no computer was contacted. " +
            'Run it where policy trusts it (the signed release, under a policy that allows its publisher).')
    }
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
    foreach ($arch in @($programs.Keys)) {
        $hashes[$arch] = (Get-FileHash -LiteralPath $programs[$arch] -Algorithm SHA256).Hash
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

    # The caller's ssh options, with those the caller left out.
    function Join-SSHOption($given) {
        $options = @{ BatchMode = 'yes'; ServerAliveInterval = '10'; ServerAliveCountMax = '3' }
        if ($given) {
            foreach ($key in $given.Keys) { $options[$key] = $given[$key] }
        }
        $options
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
            $open = @{ ComputerName = $target; UseSSL = $UseSSL; SessionOption = $option }
            if ($Credential) { $open.Credential = $Credential }
            return $open
        }
        if ($PSCmdlet.ParameterSetName -eq 'SSH') {
            $open = @{ HostName = $target; ConnectingTimeout = $ms; Options = Join-SSHOption $SSHOption }
            if ($UserName) { $open.UserName = $UserName }
            if ($KeyFilePath) { $open.KeyFilePath = $KeyFilePath }
            return $open
        }
        # A connection without ConnectingTimeout gets none at all: PowerShell
        # 7.6 gives it up at once.
        $c = $target.Clone()
        if (-not $c.ContainsKey('ConnectingTimeout')) { $c.ConnectingTimeout = $ms }
        $given = $null
        if ($c.ContainsKey('Options')) { $given = $c.Options }
        $c.Options = Join-SSHOption $given
        @{ SSHConnection = @($c) }
    }

    # The blocks run on the computers use cmdlets only, no .NET methods or
    # types beyond the core ones (hashtables, not [pscustomobject]): a
    # computer under AppLocker or WDAC runs them in ConstrainedLanguage.

    # Its processor, as the machine has it: a process under emulation (x64
    # PowerShell on ARM64) sees its own in PROCESSOR_ARCHITECTURE. Also
    # where the program goes, and the SHA256 of the one there now.
    $probe = {
        param($folder)
        $key = 'HKLM:\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
        $arch = (Get-ItemProperty -LiteralPath $key -Name PROCESSOR_ARCHITECTURE -ErrorAction SilentlyContinue).PROCESSOR_ARCHITECTURE
        if (-not $arch) { $arch = $env:PROCESSOR_ARCHITEW6432 }
        if (-not $arch) { $arch = $env:PROCESSOR_ARCHITECTURE }
        if (-not $folder) {
            # A 32-bit session has ProgramFiles as "Program Files (x86)".
            $programFiles = $env:ProgramW6432
            if (-not $programFiles) { $programFiles = $env:ProgramFiles }
            if (-not $programFiles) { throw 'no ProgramFiles here: give -RemoteFolder' }
            $folder = Join-Path $programFiles 'vexlin'
        }
        $exe = Join-Path $folder 'vexlin.exe'
        $hash = $null
        if (Test-Path -LiteralPath $exe -PathType Leaf) {
            $hash = (Get-FileHash -LiteralPath $exe -Algorithm SHA256).Hash
        }
        @{ Architecture = "$arch"; Program = $exe; Hash = $hash }
    }

    # Puts the program in place. Gives back why it could not, or nothing.
    $copy = {
        param($exe, $bytes)
        try {
            New-Item -ItemType Directory -Force -Path (Split-Path -Parent $exe) -ErrorAction Stop | Out-Null
            if ($PSVersionTable.PSVersion.Major -ge 6) {
                Set-Content -LiteralPath $exe -Value $bytes -AsByteStream -ErrorAction Stop
            } else {
                Set-Content -LiteralPath $exe -Value $bytes -Encoding Byte -ErrorAction Stop
            }
            # PowerShell over SSH on a system other than Windows (as the
            # project's tests run it) needs the execute bit.
            if ($env:OS -ne 'Windows_NT') { & chmod 755 $exe }
        } catch {
            return $_.Exception.Message
        }
    }

    # Runs the program, only if it is the one sent. Gives back its exit
    # status and standard error, or why it did not start.
    $run = {
        param($exe, $want, $action, $id)
        $have = $null
        if (Test-Path -LiteralPath $exe -PathType Leaf) {
            $have = (Get-FileHash -LiteralPath $exe -Algorithm SHA256).Hash
        }
        if ($have -ne $want) { return "not run: $exe is not the program sent (SHA256 $have, sent $want)" }
        # Windows PowerShell, and PowerShell before 7.3, pass an argument
        # holding " (or a blank and a trailing \) to a program mangled; it
        # must not reach vexlin as another ID.
        $passing = Get-Variable -Name PSNativeCommandArgumentPassing -ValueOnly -ErrorAction SilentlyContinue
        if ((-not $passing -or "$passing" -eq 'Legacy') -and
                ($id.Contains('"') -or ($id -match '\s' -and $id.EndsWith('\')))) {
            return 'not run: PowerShell on this computer cannot pass this ID intact (it needs 7.3 or later)'
        }
        # The ID goes as an argument of its own; PowerShell quotes it. A
        # program that Windows refuses to start (WDAC, Defender, SmartScreen)
        # throws, and leaves no exit status.
        $ErrorActionPreference = 'Continue'
        try {
            $lines = @(& $exe $action $id 2>&1)
        } catch {
            return "not run: $($_.Exception.Message)"
        }
        $status = $LASTEXITCODE
        $stderr = @(foreach ($line in $lines) { "$line" })
        @{ ExitStatus = $status; StandardError = $stderr }
    }

    # In a runspace of its own: one computer from its session's opening to
    # vexlin's answer. $c is shared with the script: Phase says how far it
    # got; a computer whose time is up is marked Abandoned by the script,
    # and goes no further. Only what can block here (PowerShell's remoting
    # calls) is done here, never in the script's own thread.
    $work = {
        param($c, $open, $probeText, $copyText, $runText, $folder, $programs, $hashes, $action, $id)
        # Moves to the next phase, unless the script gave up on the computer.
        function Enter-Phase($phase) {
            [Threading.Monitor]::Enter($c.SyncRoot)
            try {
                if ($c.Abandoned) { return $false }
                $c.Phase = $phase
                if ($phase -eq 'copying') { $c.RunStarted = Get-Date }
                return $true
            } finally { [Threading.Monitor]::Exit($c.SyncRoot) }
        }
        function Set-Answer($answer) {
            [Threading.Monitor]::Enter($c.SyncRoot)
            try { if (-not $c.Abandoned) { $c.Answer = $answer } }
            finally { [Threading.Monitor]::Exit($c.SyncRoot) }
        }
        $s = $null
        try {
            try {
                $s = New-PSSession @open -ErrorAction Stop
                $c.Session = $s
            } catch {
                return Set-Answer "not run: $($_.Exception.Message)"
            }
            try {
                $found = Invoke-Command -Session $s -ScriptBlock ([scriptblock]::Create($probeText)) `
                    -ArgumentList $folder -ErrorAction Stop
            } catch {
                return Set-Answer "not run: $($_.Exception.Message)"
            }
            $arch = switch ($found.Architecture) {
                'AMD64' { 'x64' } 'ARM64' { 'arm64' } 'x86' { 'x86' } default { '' }
            }
            if ($programs.ContainsKey('any')) { $arch = 'any' }
            if (-not $programs.ContainsKey($arch)) {
                return Set-Answer "not run: no program for its processor '$($found.Architecture)'"
            }
            $exe = $found.Program
            $want = $hashes[$arch]
            if (-not (Enter-Phase 'copying')) { return }
            # A computer that holds the program already is not sent it again.
            if ($found.Hash -ne $want) {
                try {
                    $bytes = [IO.File]::ReadAllBytes($programs[$arch])
                    $failed = Invoke-Command -Session $s -ScriptBlock ([scriptblock]::Create($copyText)) `
                        -ArgumentList $exe, $bytes -ErrorAction Stop
                } catch {
                    return Set-Answer "not run: the program could not be sent: $($_.Exception.Message)"
                }
                if ($failed) {
                    $what = if ($found.Hash) { "$exe is not the program sent, and could not be replaced" }
                    else { "could not copy the program to $exe" }
                    return Set-Answer "not run: ${what}: $failed"
                }
            }
            if (-not (Enter-Phase 'running')) { return }
            try {
                $answer = @(Invoke-Command -Session $s -ScriptBlock ([scriptblock]::Create($runText)) `
                    -ArgumentList $exe, $want, $action, $id -ErrorAction Stop)
            } catch {
                return Set-Answer "unknown: the connection was lost after the program was sent: $($_.Exception.Message)"
            }
            if ($answer.Count -eq 0) { return Set-Answer 'unknown: no answer after the program was sent' }
            Set-Answer $answer[-1]
        } finally {
            # The answer is given: closing the session may take its time.
            if ($s) { Remove-PSSession $s -ErrorAction SilentlyContinue }
        }
    }

    function Complete-Computer($c, $status, [string] $result, $stderr) {
        $c.Done = $true
        Write-Verbose ("{0:n1} s: {1} done: {2}" -f ((Get-Date) - $c.Started).TotalSeconds, $c.Name, $result)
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

    # The computer's object, from vexlin's answer or what stood in its way.
    function Receive-Answer($c, $answer) {
        if ($answer -isnot [hashtable]) { return Complete-Computer $c $null $answer @() }
        $status = $answer.ExitStatus
        $stderr = @($answer.StandardError)
        $result = switch ($status) {
            0 { if ($stderr.Count -gt 0) { 'changed, restart needed' } else { 'changed' } }
            1 { 'not changed' }
            default { "exit status $status" }
        }
        Complete-Computer $c $status $result $stderr
    }

    # Ends an SSH session's ssh process, and with it every call still
    # waiting on the session: a computer whose PowerShell hangs behind a
    # live sshd answers ssh's keepalives, and the calls waiting on it
    # would keep this PowerShell from ever exiting. PowerShell gives the
    # process no public name; where another version keeps it elsewhere,
    # nothing is done. (A WinRM session has no such process.)
    function Stop-SSHTransport($session) {
        try {
            $flags = [Reflection.BindingFlags]'NonPublic, Public, Instance'
            $step = $session.Runspace
            foreach ($name in 'RunspacePool', 'RemoteRunspacePoolInternal', 'DataStructureHandler', 'TransportManager') {
                $step = $step.GetType().GetProperty($name, $flags).GetValue($step)
            }
            $field = $step.GetType().GetField('_sshProcessId', $flags)
            if ($field) {
                $id = [int]$field.GetValue($step)
                if ($id) { Stop-Process -Id $id -Force -ErrorAction SilentlyContinue }
            }
        } catch {
            Write-Verbose "could not end the ssh process of $($session.ComputerName): $($_.Exception.Message)"
        }
    }

    # The computer's object if it has answered or its time is up; a
    # computer whose time is up is left to its runspace, never waited for.
    function Receive-Computer($c, $now) {
        [Threading.Monitor]::Enter($c.State.SyncRoot)
        try {
            $state = $c.State
            if ($null -ne $state.Answer) { return Receive-Answer $c $state.Answer }
            if ($c.Handle.IsCompleted) { return Complete-Computer $c $null 'not run: no answer' @() }
            if ($state.Phase -eq 'connecting') {
                if ($now -lt $c.Started.AddSeconds($ConnectTimeoutSec)) { return }
            } elseif ($now -lt $state.RunStarted.AddSeconds($RunTimeoutSec)) { return }
            # Left behind: asked to stop (a computer that still answers
            # stops vexlin), never waited for.
            $state.Abandoned = $true
            [void]$c.Shell.BeginStop($null, $null)
            if ($state.Session) { Stop-SSHTransport $state.Session }
            if ($state.Phase -eq 'running') {
                return Complete-Computer $c $null 'unknown: no answer within the time limit after the program was sent' @()
            }
            Complete-Computer $c $null 'not run: no answer within the time limit' @()
        } finally { [Threading.Monitor]::Exit($c.State.SyncRoot) }
    }

    function Start-Computer($c) {
        $c.Started = Get-Date
        $c.State = [hashtable]::Synchronized(@{ Phase = 'connecting'; Abandoned = $false; Answer = $null; RunStarted = $null; Session = $null })
        $c.Runspace = [runspacefactory]::CreateRunspace([initialsessionstate]::CreateDefault2())
        $c.Runspace.Open()
        $c.Shell = [powershell]::Create()
        $c.Shell.Runspace = $c.Runspace
        [void]$c.Shell.AddScript($work.ToString()).AddArgument($c.State).AddArgument((Get-OpenParameters $c.Target))
        foreach ($a in $probe, $copy, $run) { [void]$c.Shell.AddArgument($a.ToString()) }
        foreach ($a in $RemoteFolder, $programs, $hashes, $Action, $InstanceId) { [void]$c.Shell.AddArgument($a) }
        $c.Handle = $c.Shell.BeginInvoke()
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
            State = $null; Runspace = $null; Shell = $null; Handle = $null }
    })
    $results = New-Object System.Collections.Generic.List[object]
    $next = 0
    try {
        while ($results.Count -lt $computers.Count) {
            $busy = @($computers | Where-Object { $_.Started -and -not $_.Done })
            for ($n = $busy.Count; $n -lt $ThrottleLimit -and $next -lt $computers.Count; $n++) {
                $c = $computers[$next++]
                Start-Computer $c
                $busy += $c
            }
            $now = Get-Date
            foreach ($c in $busy) {
                $o = Receive-Computer $c $now
                if ($o) { $results.Add($o) }
            }
            $left = $computers.Count - $results.Count
            if ($left -gt 0) {
                Write-Progress -Activity 'vexlin' -Status "$left of $($computers.Count) computers outstanding" `
                    -PercentComplete (100 * $results.Count / $computers.Count)
                Start-Sleep -Milliseconds 100
            }
        }
    } finally {
        Write-Progress -Activity 'vexlin' -Completed
        # A runspace that has finished goes; one still closing its session,
        # or stuck in a call that never returns, is left behind.
        foreach ($c in $computers) {
            if ($c.Handle -and $c.Handle.IsCompleted) {
                $c.Shell.Dispose()
                $c.Runspace.Dispose()
            } elseif ($c.State) {
                $c.State.Abandoned = $true
            }
        }
    }

    # Successes first, failures last.
    $results | Sort-Object @{ Expression = { $_.ExitStatus -ne 0 } }, Computer
    if ($results | Where-Object { $_.ExitStatus -ne 0 }) { exit 1 }
    exit 0
}
