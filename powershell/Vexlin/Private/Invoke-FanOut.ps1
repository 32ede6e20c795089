# The fan-out over computers: up to ThrottleLimit at a time, each in a
# runspace of its own, from its session's opening to vexlin's answer for
# every device it works on. Writes one record per computer and device as
# each computer is done: Name, InstanceId, ExitStatus, Result,
# StandardError, Device (as read), Duration.
#
# Every computer costs at most its two limits, whatever it does: one whose
# time is up is reported and left behind, never waited for. Only its
# runspace calls what can block (PowerShell's remoting); this thread only
# looks at what the runspaces have shared.

# In a runspace of its own: one computer. $c is shared with the fan-out:
# Phase says how far it got, Items which devices it works on (the IDs
# given, until the read has chosen), Current which of them runs, Answers
# what each got; a computer whose time is up is marked Abandoned, and goes
# no further. The computer reads its devices once, and each change of
# vexlin's runs in one call with the reader's look at the device after
# it; the reading and choosing are done here ($logicText), never there.
$script:WorkBlock = {
    param($c, $open, $session, $blocks, $logicText, $folder, $programs, $hashes, $readers, $readerHashes, $action, [hashtable] $select)
    . ([scriptblock]::Create($logicText))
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
    # An item's answer, unless the fan-out gave up on the computer first
    # (and so may itself have ended its connection).
    function Set-Answer($i, $answer) {
        [Threading.Monitor]::Enter($c.SyncRoot)
        try { if (-not $c.Abandoned) { $c.Answers[$i] = $answer } }
        finally { [Threading.Monitor]::Exit($c.SyncRoot) }
    }
    # The devices chosen, in place of the IDs given.
    function Set-Items([object[]] $items) {
        [Threading.Monitor]::Enter($c.SyncRoot)
        try {
            if ($c.Abandoned) { return $false }
            $c.Items = $items
            $c.Answers = New-Object object[] $items.Count
            return $true
        } finally { [Threading.Monitor]::Exit($c.SyncRoot) }
    }
    # Every item not answered yet gets the same answer.
    function Complete-Rest($answer) {
        [Threading.Monitor]::Enter($c.SyncRoot)
        try {
            if ($c.Abandoned) { return }
            for ($i = 0; $i -lt $c.Items.Count; $i++) {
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
            $found = Invoke-Command -Session $session -ScriptBlock ([scriptblock]::Create($blocks.Probe)) `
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
        $reader = $found.Reader
        $readerWant = $readerHashes[$arch]
        if (-not (Enter-Phase 'copying' -1)) { return }
        # A computer that holds a program already is not sent it again.
        $copy = [scriptblock]::Create($blocks.Copy)
        foreach ($f in @(@{ To = $exe; From = $programs[$arch]; Have = $found.Hash; Want = $want; What = 'the program' }
                @{ To = $reader; From = $readers[$arch]; Have = $found.ReaderHash; Want = $readerWant; What = 'the reader' })) {
            if ($f.Have -eq $f.Want) { continue }
            try {
                $bytes = [IO.File]::ReadAllBytes($f.From)
                $failed = Invoke-Command -Session $session -ScriptBlock $copy -ArgumentList $f.To, $bytes -ErrorAction Stop
            } catch {
                return Complete-Rest "not run: $($f.What) could not be sent: $($_.Exception.Message)"
            }
            if ($failed) {
                $what = if ($f.Have) { "$($f.To) is not $($f.What) sent, and could not be replaced" }
                else { "could not copy $($f.What) to $($f.To)" }
                return Complete-Rest "not run: ${what}: $failed"
            }
        }
        if (-not (Enter-Phase 'running' -1)) { return }
        # One ID and nothing else asked: the reader lists that ID alone.
        $only = $null
        if (@($select.InstanceId).Count -eq 1 -and -not ($select.HardwareId + $select.Class + $select.FriendlyName + $select.Status)) {
            $only = [string]@($select.InstanceId)[0]
        }
        # A change of that one ID costs one call: the computer reads the
        # device, changes it unless it is already as asked, and reads it
        # again (the list comes back and is judged here as any other).
        if ($only -and $action -ne 'read') {
            $plan = @(@{ InstanceId = $only; Device = $null; Result = $null; Check = $true })
        } else {
            try {
                $read = Invoke-Command -Session $session -ScriptBlock ([scriptblock]::Create($blocks.Read)) `
                    -ArgumentList $reader, $readerWant, $only -ErrorAction Stop
            } catch {
                return Complete-Rest "not run: the devices could not be read: $($_.Exception.Message)"
            }
            if ($read -isnot [hashtable]) { return Complete-Rest "$read" }
            if ($read.ExitStatus -ne 0) {
                return Complete-Rest "not run: the devices could not be read: $(@($read.StandardError) -join ' ')"
            }
            try {
                $devices = @(ConvertFrom-DeviceRecord $read.Lines -ComputerName $c.Name)
            } catch {
                return Complete-Rest "not run: the reader's list could not be read: $($_.Exception.Message)"
            }
            if ($action -eq 'read') {
                $chosen = @($devices | Where-Object { Test-DeviceMatch $_ $select })
                if (-not $chosen) {
                    $what = Format-Selection $select
                    if ($select.InstanceId) { $what = (("-InstanceId '" + ($select.InstanceId -join "', '") + "' $what")).Trim() }
                    return Complete-Rest "not run: no present device matches $what"
                }
                if (-not (Set-Items @($chosen | ForEach-Object { $_.InstanceId }))) { return }
                for ($i = 0; $i -lt $chosen.Count; $i++) { Set-Answer $i @{ Device = $chosen[$i] } }
                return Complete-Rest $null
            }
            $plan = @(Get-DevicePlan $devices $select)
        }
        if (-not (Set-Items @($plan | ForEach-Object { $_.InstanceId }))) { return }
        $run = [scriptblock]::Create($blocks.Run)
        for ($i = 0; $i -lt $plan.Count; $i++) {
            $p = $plan[$i]
            $before = $p.Result
            if (-not $before) { $before = Get-ResultBefore $p.Device $action }
            if ($before) { Set-Answer $i @{ Result = $before; Device = $p.Device }; continue }
            if (-not (Enter-Phase 'running' $i)) { return }
            try {
                $answer = @(Invoke-Command -Session $session -ScriptBlock $run `
                    -ArgumentList $exe, $want, $action, $p.InstanceId, $reader, $readerWant, $p.ContainsKey('Check') -ErrorAction Stop)
            } catch {
                Set-Answer $i "unknown: the connection was lost after the program was sent: $($_.Exception.Message)"
                return Complete-Rest 'not run: the connection was lost before this device was sent'
            }
            if ($answer.Count -eq 0) { $answer = @('unknown: no answer after the program was sent') }
            $answer = $answer[-1]
            if ($answer -is [hashtable] -and $p.ContainsKey('Check')) {
                # The device as the computer read it before the change.
                try {
                    $p = @(Get-DevicePlan @(ConvertFrom-DeviceRecord $answer.Before -ComputerName $c.Name) $select)[0]
                } catch {
                    $answer = "not run: the reader's list could not be read: $($_.Exception.Message)"
                }
                if ($answer -is [hashtable] -and -not $answer.ContainsKey('ExitStatus')) {
                    $answer.Result = Get-ResultBefore $p.Device $action
                    if (-not $answer.Result) { $answer.Result = 'not run: the device as read on the computer and here disagree' }
                }
            }
            if ($answer -is [hashtable]) {
                if ($answer.ContainsKey('ExitStatus')) { $answer.Result = Get-ResultAfter $p.Device $action $answer }
                $answer.Device = $p.Device
            }
            Set-Answer $i $answer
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
    # Until the read has chosen: one item per ID given, or one for the
    # selection.
    $ids = @($work.Select.InstanceId)
    if (-not $work.Select.InstanceId) { $ids = @($null) }
    $c.State = [hashtable]::Synchronized(@{
            Name = $c.Target.Name; Items = $ids
            Phase = 'connecting'; Current = -1; Abandoned = $false; Finished = $false
            Answers = (New-Object object[] $ids.Count); RunStarted = $null; Session = $null
        })
    $c.Runspace = [runspacefactory]::CreateRunspace([initialsessionstate]::CreateDefault2())
    $c.Runspace.Open()
    $c.Shell = [powershell]::Create()
    $c.Shell.Runspace = $c.Runspace
    [void]$c.Shell.AddScript($script:WorkBlock.ToString()).AddArgument($c.State).AddArgument($c.Target.Open).AddArgument($c.Target.Session)
    $blocks = @{ Probe = $script:ProbeBlock.ToString(); Copy = $script:CopyBlock.ToString()
        Read = $script:ReadBlock.ToString(); Run = $script:RunBlock.ToString() }
    foreach ($a in $blocks, (Get-LogicText), $work.RemoteFolder, $work.Programs, $work.Hashes, $work.Readers, $work.ReaderHashes, $work.Action, $work.Select) {
        [void]$c.Shell.AddArgument($a)
    }
    $c.Handle = $c.Shell.BeginInvoke()
}

# The records of a computer that has answered, or whose time is up; a
# computer whose time is up is asked to stop and left behind.
function Receive-Computer($c, $work, $now) {
    $state = $c.State
    [Threading.Monitor]::Enter($state.SyncRoot)
    try {
        $answers = @($state.Answers)
        $items = @($state.Items)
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
        $record = @{ Name = $c.Target.Name; InstanceId = $items[$i]; Duration = $duration
            ExitStatus = $null; Result = $answers[$i]; StandardError = @(); Device = $null }
        if ($answers[$i] -is [hashtable]) {
            foreach ($k in 'ExitStatus', 'Result', 'Device') { $record[$k] = $answers[$i][$k] }
            $record.StandardError = @($answers[$i]['StandardError'])
        }
        $record
    }
}

# The text of what a computer's runspace reads and chooses with.
function Get-LogicText {
    $names = 'ConvertFrom-DeviceRecord', 'ConvertFrom-HexText', 'New-DeviceObject', 'Test-DeviceMatch', 'Test-Like',
    'Format-Selection', 'Get-DevicePlan', 'Get-ResultBefore', 'Get-ResultAfter'
    @(foreach ($n in $names) { "function $n {$((Get-Item "function:$n").Definition)}" }) -join "`n"
}

# $Work: Targets (each Name, and Open, what New-PSSession is given, or
# Session), Select (InstanceId, HardwareId, Class, FriendlyName, Status),
# Action (a, d, or read: the devices only), Programs, Hashes, Readers and
# ReaderHashes (by processor), RemoteFolder, ThrottleLimit,
# ConnectTimeoutSec, RunTimeoutSec.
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
