# The fan-out over computers: up to ThrottleLimit at a time, each in a
# runspace of its own, from its session's opening to vexlin's answer for
# every ID. Writes one record per computer and ID as each computer is
# done: Name, InstanceId, ExitStatus, Result, StandardError, Duration.
#
# Every computer costs at most its two limits, whatever it does: one whose
# time is up is reported and left behind, never waited for. Only its
# runspace calls what can block (PowerShell's remoting); this thread only
# looks at what the runspaces have shared.

# In a runspace of its own: one computer. $c is shared with the fan-out:
# Phase says how far it got, Current which ID runs, Answers what each ID
# got; a computer whose time is up is marked Abandoned, and goes no
# further.
$script:WorkBlock = {
    param($c, $open, $session, $probeText, $copyText, $runText, $folder, $programs, $hashes, $action, [string[]] $ids)
    function Enter-Phase($phase, $current) {
        [Threading.Monitor]::Enter($c.SyncRoot)
        try {
            if ($c.Abandoned) { return $false }
            $c.Phase = $phase
            $c.Current = $current
            if ($phase -eq 'copying') { $c.RunStarted = Get-Date }
            return $true
        } finally { [Threading.Monitor]::Exit($c.SyncRoot) }
    }
    # An ID's answer, unless the fan-out gave up on the computer first (and
    # so may itself have ended its connection).
    function Set-Answer($i, $answer) {
        [Threading.Monitor]::Enter($c.SyncRoot)
        try { if (-not $c.Abandoned) { $c.Answers[$i] = $answer } }
        finally { [Threading.Monitor]::Exit($c.SyncRoot) }
    }
    # Every ID not answered yet gets the same answer.
    function Complete-Rest($answer) {
        [Threading.Monitor]::Enter($c.SyncRoot)
        try {
            if ($c.Abandoned) { return }
            for ($i = 0; $i -lt $ids.Count; $i++) {
                if ($null -eq $c.Answers[$i]) { $c.Answers[$i] = $answer }
            }
            $c.Finished = $true
        } finally { [Threading.Monitor]::Exit($c.SyncRoot) }
    }
    $own = -not $session
    try {
        if ($own) {
            try {
                $session = New-PSSession @open -ErrorAction Stop
            } catch {
                return Complete-Rest "not run: $($_.Exception.Message)"
            }
            $c.Session = $session
        }
        try {
            $found = Invoke-Command -Session $session -ScriptBlock ([scriptblock]::Create($probeText)) `
                -ArgumentList $folder -ErrorAction Stop
        } catch {
            return Complete-Rest "not run: $($_.Exception.Message)"
        }
        $arch = switch ($found.Architecture) {
            'AMD64' { 'x64' } 'ARM64' { 'arm64' } 'x86' { 'x86' } default { '' }
        }
        if ($programs.ContainsKey('any')) { $arch = 'any' }
        if (-not $programs.ContainsKey($arch)) {
            return Complete-Rest "not run: no program for its processor '$($found.Architecture)'"
        }
        $exe = $found.Program
        $want = $hashes[$arch]
        if (-not (Enter-Phase 'copying' -1)) { return }
        # A computer that holds the program already is not sent it again.
        if ($found.Hash -ne $want) {
            try {
                $bytes = [IO.File]::ReadAllBytes($programs[$arch])
                $failed = Invoke-Command -Session $session -ScriptBlock ([scriptblock]::Create($copyText)) `
                    -ArgumentList $exe, $bytes -ErrorAction Stop
            } catch {
                return Complete-Rest "not run: the program could not be sent: $($_.Exception.Message)"
            }
            if ($failed) {
                $what = if ($found.Hash) { "$exe is not the program sent, and could not be replaced" }
                else { "could not copy the program to $exe" }
                return Complete-Rest "not run: ${what}: $failed"
            }
        }
        $run = [scriptblock]::Create($runText)
        for ($i = 0; $i -lt $ids.Count; $i++) {
            if (-not (Enter-Phase 'running' $i)) { return }
            try {
                $answer = @(Invoke-Command -Session $session -ScriptBlock $run `
                    -ArgumentList $exe, $want, $action, $ids[$i] -ErrorAction Stop)
            } catch {
                Set-Answer $i "unknown: the connection was lost after the program was sent: $($_.Exception.Message)"
                return Complete-Rest 'not run: the connection was lost before this ID was sent'
            }
            if ($answer.Count -eq 0) { $answer = @('unknown: no answer after the program was sent') }
            Set-Answer $i $answer[-1]
        }
        Complete-Rest $null
    } finally {
        # The answers are given: closing the session may take its time.
        if ($own -and $session) { Remove-PSSession $session -ErrorAction SilentlyContinue }
    }
}

# Leaves a computer behind without waiting on it. An SSH session of the
# fan-out's own has its ssh process ended: every call waiting on the
# session then ends, where a computer whose PowerShell hangs behind a live
# sshd would answer ssh's keepalives, and the calls waiting on it would
# keep this PowerShell from ever exiting. (It is not also asked to stop:
# PowerShell's wait for the answer to a stop, on a session whose ssh has
# gone, ends in an error no one can catch, which ends this PowerShell.)
# Any other session is asked to stop, a WinRM one's service answering for
# it. PowerShell gives the ssh process no public name; where another
# version keeps it elsewhere, the session is asked to stop instead.
function Stop-Computer($c) {
    $session = $c.State.Session
    # (By name: Windows PowerShell 5.1 has no SSHConnectionInfo type.)
    if ($session -and -not $c.Target.Session -and $session.Runspace.ConnectionInfo.GetType().Name -eq 'SSHConnectionInfo') {
        try {
            $flags = [Reflection.BindingFlags]'NonPublic, Public, Instance'
            $step = $session.Runspace
            foreach ($name in 'RunspacePool', 'RemoteRunspacePoolInternal', 'DataStructureHandler', 'TransportManager') {
                $step = $step.GetType().GetProperty($name, $flags).GetValue($step)
            }
            $id = [int]$step.GetType().GetField('_sshProcessId', $flags).GetValue($step)
            if ($id) {
                Stop-Process -Id $id -Force -ErrorAction SilentlyContinue
                return
            }
        } catch {
            Write-Verbose "could not end the ssh process of $($c.Target.Name): $($_.Exception.Message)"
        }
    }
    [void]$c.Shell.BeginStop($null, $null)
}

function Start-Computer($c, $work) {
    $c.Started = Get-Date
    $ids = $work.InstanceId
    $c.State = [hashtable]::Synchronized(@{
            Phase = 'connecting'; Current = -1; Abandoned = $false; Finished = $false
            Answers = (New-Object object[] $ids.Count); RunStarted = $null; Session = $null
        })
    $c.Runspace = [runspacefactory]::CreateRunspace([initialsessionstate]::CreateDefault2())
    $c.Runspace.Open()
    $c.Shell = [powershell]::Create()
    $c.Shell.Runspace = $c.Runspace
    [void]$c.Shell.AddScript($script:WorkBlock.ToString()).AddArgument($c.State).AddArgument($c.Target.Open).AddArgument($c.Target.Session)
    foreach ($a in $script:ProbeBlock, $script:CopyBlock, $script:RunBlock) { [void]$c.Shell.AddArgument($a.ToString()) }
    foreach ($a in $work.RemoteFolder, $work.Programs, $work.Hashes, $work.Action) { [void]$c.Shell.AddArgument($a) }
    [void]$c.Shell.AddArgument([string[]]$ids)
    $c.Handle = $c.Shell.BeginInvoke()
}

# The records of a computer that has answered, or whose time is up; a
# computer whose time is up is asked to stop and left behind.
function Receive-Computer($c, $work, $now) {
    $state = $c.State
    [Threading.Monitor]::Enter($state.SyncRoot)
    try {
        $answers = @($state.Answers)
        if (-not $state.Finished) {
            if ($c.Handle.IsCompleted) {
                $answers = @(foreach ($a in $answers) { if ($null -eq $a) { 'not run: no answer' } else { $a } })
            } else {
                if ($state.Phase -eq 'connecting') {
                    if ($now -lt $c.Started.AddSeconds($work.ConnectTimeoutSec)) { return }
                } elseif ($now -lt $state.RunStarted.AddSeconds($work.RunTimeoutSec)) { return }
                $state.Abandoned = $true
                Stop-Computer $c
                $answers = @(for ($i = 0; $i -lt $answers.Count; $i++) {
                        if ($null -ne $answers[$i]) { $answers[$i] }
                        elseif ($state.Phase -eq 'running' -and $i -eq $state.Current) {
                            'unknown: no answer within the time limit after the program was sent'
                        } else { 'not run: no answer within the time limit' }
                    })
            }
        }
        $c.Done = $true
    } finally { [Threading.Monitor]::Exit($state.SyncRoot) }
    $duration = $now - $c.Started
    Write-Verbose ("{0:n1} s: {1} done" -f $duration.TotalSeconds, $c.Target.Name)
    for ($i = 0; $i -lt $answers.Count; $i++) {
        $record = @{ Name = $c.Target.Name; InstanceId = $work.InstanceId[$i]; Duration = $duration
            ExitStatus = $null; Result = $answers[$i]; StandardError = @() }
        if ($answers[$i] -is [hashtable]) {
            $record.ExitStatus = $answers[$i].ExitStatus
            $record.StandardError = @($answers[$i].StandardError)
            $record.Result = $null
        }
        $record
    }
}

# $Work: Targets (each Name, and Open, what New-PSSession is given, or
# Session), InstanceId, Action, Programs and Hashes (by processor),
# RemoteFolder, ThrottleLimit, ConnectTimeoutSec, RunTimeoutSec.
function Invoke-FanOut([hashtable] $Work) {
    $computers = @(foreach ($t in $Work.Targets) {
            @{ Target = $t; Done = $false; Started = $null; State = $null; Runspace = $null; Shell = $null; Handle = $null }
        })
    $next = 0
    $done = 0
    try {
        while ($done -lt $computers.Count) {
            $busy = @($computers | Where-Object { $_.Started -and -not $_.Done })
            for ($n = $busy.Count; $n -lt $Work.ThrottleLimit -and $next -lt $computers.Count; $n++) {
                $c = $computers[$next++]
                Start-Computer $c $Work
                $busy += $c
            }
            $now = Get-Date
            foreach ($c in $busy) {
                $records = @(Receive-Computer $c $Work $now)
                if ($records.Count) {
                    $done++
                    $records
                }
            }
            $left = $computers.Count - $done
            if ($left -gt 0) {
                Write-Progress -Activity 'vexlin' -Status "$left of $($computers.Count) computers outstanding" `
                    -PercentComplete (100 * $done / $computers.Count)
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
            } elseif ($c.State -and -not $c.State.Abandoned) {
                # Stopped half-way (-ErrorAction Stop, Ctrl+C): left behind too.
                $c.State.Abandoned = $true
                Stop-Computer $c
            }
        }
    }
}
