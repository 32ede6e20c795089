# One computer's work, from its session's opening to the last device's
# answer, in a runspace of a pool. It runs where the sessions are held: in
# a worker process of the fan-out (Worker\Worker.ps1), or here for
# sessions the caller opened. It tells how far it got as events, each a
# hashtable with the computer's index (i) and kind (k):
#
#   started  t           its work begins (t: UTC ticks; its clock starts)
#   phase    phase, t    copying (its run limit starts), running, or
#                        confirming (the connect limit starts again)
#   current  n           the device whose change is being sent
#   items    items       the devices chosen, in place of the IDs given
#   answer   n, answer   what device n got
#   finished rest        every device not answered gets rest
#   ended    error       its runspace is done (after finished, or without)
#
# A computer the fan-out has given up on is marked Abandoned and sends
# nothing more but:
#
#   stopped              every event it sent came before this one
#
# Each computer's work sends its events itself, as they happen, never
# queued behind another's: to the worker's standard output, as a line,
# or to the fan-out's own queue here.

$script:WorkBlock = {
    param($c, $events, $open, $session, $blocks, $folder, $programs, $hashes, $readers, $readerHashes, $action, [hashtable] $select, $connectSec, $runSec, $undo)
    function Send-Event([hashtable] $e) {
        [Threading.Monitor]::Enter($c.SyncRoot)
        try {
            if ($c.Abandoned) { return $false }
            $e.i = $c.Index
            $e.call = $c.Call
            Send-WorkerEvent $events $e
            if ($e.k -eq 'finished') { $c.Finished = $true }
            return $true
        } finally { [Threading.Monitor]::Exit($c.SyncRoot) }
    }
    function Complete-Rest($answer) { [void](Send-Event @{ k = 'finished'; rest = $answer }) }
    # Once its last call is answered, a session of its own starts to
    # close while its answers are judged and told: the computer's
    # PowerShell keeps working (compiling, collecting) as long as it is
    # left open. A stop then no longer ends its ssh process.
    function Close-Session {
        if (-not $own -or -not $c.Session) { return }
        [Threading.Monitor]::Enter($c.SyncRoot)
        try { $c.Session = $null } finally { [Threading.Monitor]::Exit($c.SyncRoot) }
        # (One that will not close now is removed at the end, as always.)
        try { $session.Runspace.CloseAsync() } catch { $null = $_ }
    }
    if (-not (Send-Event @{ k = 'started'; t = [DateTime]::UtcNow.Ticks })) { return }
    $own = -not $session
    # (A runspace of the pool keeps what an earlier computer left.)
    $again = $null
    $cancelling = $false
    try {
        if ($own) {
            if ($open.ContainsKey('OpenTimeoutMs')) {
                # (The object, not New-PSSessionOption: PowerShell on other
                # systems than Windows has not its WinRM parameters.)
                $option = New-Object System.Management.Automation.Remoting.PSSessionOption
                $option.OpenTimeout = [TimeSpan]::FromMilliseconds($open.OpenTimeoutMs)
                $option.CancelTimeout = [TimeSpan]::FromSeconds(5)
                $open = $open.Clone()
                $open.Remove('OpenTimeoutMs')
                $open.SessionOption = $option
            }
            $opening = [DateTime]::UtcNow
            try {
                $session = New-PSSession @open -ErrorAction Stop
            } catch {
                $why = $_.Exception.Message
                # PowerShell tells only that ssh ended: ask ssh why, while
                # there is time.
                $left = $connectSec - ([DateTime]::UtcNow - $opening).TotalSeconds
                if ($why -match 'SSH' -and $left -gt 2) {
                    $said = Get-SSHFailure $open ([int]($left / 2))
                    if ($said) { $why = $said }
                }
                return Complete-Rest "not run: $why"
            }
            $c.Session = $session
            if ($c.Abandoned) { return }
        }
        # The undos armed here: listed, cancelled (confirm) or run now
        # (undo), those of the IDs given or all; each is an item, by its
        # device's ID. A computer with none has no item.
        if ($action -in 'changes', 'confirm', 'undo') {
            try {
                $list = Invoke-Command -Session $session -ScriptBlock ([scriptblock]::Create($blocks.ListUndo)) -ErrorAction Stop
            } catch {
                return Complete-Rest "not run: $($_.Exception.Message)"
            }
            if ($list -is [string]) { return Complete-Rest $list }
            $armed = @($list | Where-Object {
                    $_ -is [hashtable] -and $_.Action -and -not $_.Ran -and (-not $select.InstanceId -or $select.InstanceId -ccontains $_.InstanceId)
                })
            if (-not (Send-Event @{ k = 'items'; items = [string[]]@($armed | ForEach-Object { $_.InstanceId }) })) { return }
            $done = @{}
            if (-not $armed -or $action -eq 'changes') { Close-Session }
            else {
                $names = [string[]]@($armed | ForEach-Object { $_.TaskName })
                # Their time is the run limit's from here.
                if (-not (Send-Event @{ k = 'phase'; phase = 'copying'; t = [DateTime]::UtcNow.Ticks })) { return }
                if (-not (Send-Event @{ k = 'phase'; phase = 'running'; t = [DateTime]::UtcNow.Ticks })) { return }
                try {
                    if ($action -eq 'confirm') {
                        $done = Invoke-Command -Session $session -ScriptBlock ([scriptblock]::Create($blocks.CancelUndo)) -ArgumentList (, $names) -ErrorAction Stop
                    } else {
                        $done = Invoke-Command -Session $session -ScriptBlock ([scriptblock]::Create($blocks.RunUndo)) -ArgumentList $names, $runSec -ErrorAction Stop
                    }
                } catch {
                    return Complete-Rest "unknown: the connection was lost once the undos were sent: $($_.Exception.Message)"
                }
                Close-Session
            }
            for ($i = 0; $i -lt $armed.Count; $i++) {
                $u = $armed[$i]
                $result = switch ($action) {
                    'changes' { 'armed' }
                    'confirm' {
                        $why = $done[$u.TaskName]
                        if ($why) { "not run: the undo could not be cancelled: $why" } else { 'kept' }
                    }
                    'undo' {
                        $r = $done[$u.TaskName]
                        if (-not $r) { 'unknown: no answer for this undo' }
                        elseif ($r.Error) { "not run: the undo could not be run: $($r.Error)" }
                        elseif ($r.ExitStatus -eq 0) { 'undone' }
                        else { "not changed: the undo's exit status was $($r.ExitStatus)" }
                    }
                }
                [void](Send-Event @{ k = 'answer'; n = $i; answer = @{ Result = $result; Undo = $u } })
            }
            return Complete-Rest $null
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
        if (-not (Send-Event @{ k = 'phase'; phase = 'copying'; t = [DateTime]::UtcNow.Ticks })) { return }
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
        if (-not (Send-Event @{ k = 'phase'; phase = 'running'; t = [DateTime]::UtcNow.Ticks })) { return }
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
            if ($action -eq 'read') { Close-Session }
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
                if (-not (Send-Event @{ k = 'items'; items = [string[]]@($chosen | ForEach-Object { $_.InstanceId }) })) { return }
                for ($i = 0; $i -lt $chosen.Count; $i++) { [void](Send-Event @{ k = 'answer'; n = $i; answer = @{ Device = $chosen[$i] } }) }
                return Complete-Rest $null
            }
            $plan = @(Get-DevicePlan $devices $select)
        }
        if (-not (Send-Event @{ k = 'items'; items = [string[]]@($plan | ForEach-Object { $_.InstanceId }) })) { return }
        $run = [scriptblock]::Create($blocks.Run)
        # What is known before any run, and the last device that needs one.
        $befores = New-Object object[] $plan.Count
        $last = -1
        for ($i = 0; $i -lt $plan.Count; $i++) {
            $befores[$i] = $plan[$i].Result
            if (-not $befores[$i]) { $befores[$i] = Get-ResultBefore $plan[$i].Device $action }
            if (-not $befores[$i]) { $last = $i }
        }
        if ($last -lt 0) { Close-Session }
        # The answers whose undo is armed, by device.
        $armed = @{}
        for ($i = 0; $i -lt $plan.Count; $i++) {
            $p = $plan[$i]
            $before = $befores[$i]
            if ($before) { [void](Send-Event @{ k = 'answer'; n = $i; answer = @{ Result = $before; Device = $p.Device } }); continue }
            if (-not (Send-Event @{ k = 'current'; n = $i })) { return }
            try {
                $answer = @(Invoke-Command -Session $session -ScriptBlock $run `
                    -ArgumentList $exe, $want, $action, $p.InstanceId, $reader, $readerWant, $p.ContainsKey('Check'), $undo -ErrorAction Stop)
            } catch {
                [void](Send-Event @{ k = 'answer'; n = $i; answer = "unknown: the connection was lost after the program was sent: $($_.Exception.Message)" })
                return Complete-Rest 'not run: the connection was lost before this device was sent'
            }
            if ($i -eq $last) { Close-Session }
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
                $answer.Remove('Before')
                if ($answer.Undo) { $answer.Confirmed = $false; $armed[$i] = $answer }
            }
            [void](Send-Event @{ k = 'answer'; n = $i; answer = $answer })
        }
        # A change whose undo is armed is kept only once the computer is
        # reached again from scratch: a new session, within the connect
        # limit, over which its devices are read. Its undos are then
        # cancelled; otherwise they run at their time. (A session the
        # caller opened cannot be opened again.)
        if ($armed.Count -and $own) {
            if (-not (Send-Event @{ k = 'phase'; phase = 'confirming'; t = [DateTime]::UtcNow.Ticks })) { return }
            try {
                $again = New-PSSession @open -ErrorAction Stop
                $c.Session = $again
                if ($c.Abandoned) { return }
                $read = Invoke-Command -Session $again -ScriptBlock ([scriptblock]::Create($blocks.Read)) `
                    -ArgumentList $reader, $readerWant, $only -ErrorAction Stop
                if ($read -isnot [hashtable] -or $read.ExitStatus -ne 0) { return Complete-Rest $null }
                $names = [string[]]@(foreach ($a in $armed.Values) { $a.Undo.TaskName })
                # From here the undos may be cancelled without this side
                # hearing of it.
                if (-not (Send-Event @{ k = 'phase'; phase = 'cancelling'; t = [DateTime]::UtcNow.Ticks })) { return }
                $cancelling = $true
                $done = Invoke-Command -Session $again -ScriptBlock ([scriptblock]::Create($blocks.CancelUndo)) `
                    -ArgumentList (, $names) -ErrorAction Stop
            } catch {
                if ($cancelling) {
                    foreach ($n in @($armed.Keys)) {
                        $armed[$n].Cancelling = "the connection was lost: $($_.Exception.Message)"
                        [void](Send-Event @{ k = 'answer'; n = $n; answer = $armed[$n] })
                    }
                }
                return Complete-Rest $null
            }
            foreach ($n in @($armed.Keys)) {
                $a = $armed[$n]
                if ($done.ContainsKey($a.Undo.TaskName) -and -not $done[$a.Undo.TaskName]) {
                    $a.Confirmed = $true
                    [void](Send-Event @{ k = 'answer'; n = $n; answer = $a })
                }
            }
        }
        Complete-Rest $null
    } finally {
        # The answers are given: closing the session may take its time.
        if ($own -and $session) { Remove-PSSession $session -ErrorAction SilentlyContinue }
        if ($again) { Remove-PSSession $again -ErrorAction SilentlyContinue }
    }
}

# Starts a computer's work in the pool. $Command: Index, Call (which run
# of the fan-out it belongs to), Target (Name, and Open or Session) and
# Work (what Invoke-FanOut was given). $Table holds each computer at work
# by its run and index: a worker kept for the next run may still be
# closing the sessions of the last, under the same indexes.
function Start-ComputerWork($Pool, $Events, [hashtable] $Table, [hashtable] $Command, [hashtable] $Stopped) {
    $work = $Command.Work
    $c = [hashtable]::Synchronized(@{
            Index = $Command.Index; Call = $Command.Call; Name = $Command.Target.Name; Abandoned = $false; Finished = $false
            Session = $null; Given = [bool]$Command.Target.Session; Shell = $null; Handle = $null; Events = $Events
        })
    # (Only this is under the table's lock: a stop waits on no start.)
    $key = "$($Command.Call)/$($Command.Index)"
    [Threading.Monitor]::Enter($Table.SyncRoot)
    try {
        if ($Stopped -and $Stopped.ContainsKey($key)) { $Stopped.Remove($key); return }
        $Table[$key] = $c
    } finally { [Threading.Monitor]::Exit($Table.SyncRoot) }
    $c.Shell = [powershell]::Create()
    $c.Shell.RunspacePool = $Pool
    [void]$c.Shell.AddCommand('Invoke-ComputerWork')
    # (The run arms undos with the undo task's functions, sent only where
    # it is asked to.)
    $run = $script:RunBlock.ToString()
    if ($work['Undo']) { $run = Get-UndoBlockText $script:RunBlock }
    $blocks = @{ Probe = $script:ProbeBlock.ToString(); Copy = $script:CopyBlock.ToString()
        Read = $script:ReadBlock.ToString(); Run = $run }
    if ($work['Undo'] -or $work.Action -in 'changes', 'confirm', 'undo') {
        $blocks.ListUndo = Get-UndoBlockText $script:ListUndoBlock
        $blocks.CancelUndo = Get-UndoBlockText $script:CancelUndoBlock
        $blocks.RunUndo = Get-UndoBlockText $script:RunUndoBlock
    }
    foreach ($a in $c, $Events, (ConvertTo-PlainValue $Command.Target.Open), $Command.Target.Session, $blocks, $work.RemoteFolder,
        $work.Programs, $work.Hashes, $work.Readers, $work.ReaderHashes, $work.Action, $work.Select, $work.ConnectTimeoutSec, $work.RunTimeoutSec, $work['Undo']) {
        [void]$c.Shell.AddArgument($a)
    }
    $c.Handle = $c.Shell.BeginInvoke()
}

# A value as it was before it crossed to a worker process: New-PSSession
# takes a hashtable of options only as itself, not wrapped.
function ConvertTo-PlainValue($Value) {
    if ($Value -is [psobject]) { $Value = $Value.PSObject.BaseObject }
    if ($Value -is [hashtable]) {
        $plain = @{}
        foreach ($k in $Value.Keys) { $plain[$k] = ConvertTo-PlainValue $Value[$k] }
        return $plain
    }
    if ($Value -is [Collections.IList]) { return , [object[]]@(foreach ($v in $Value) { ConvertTo-PlainValue $v }) }
    $Value
}

# A command of the fan-out, where the computers' work is held: a computer
# to start, or one of this run to stop. $Events takes what each computer's
# work tells: a queue, or the worker's standard output. A stop is always
# answered, even for a computer whose work has ended (its last events went
# out before) or not yet begun: $Stopped, where stops may come before
# their starts, keeps that one from beginning.
function Invoke-WorkerCommand($Pool, $Events, [hashtable] $Table, [hashtable] $Command, [hashtable] $Stopped) {
    if (-not $Command.ContainsKey('Stop')) { return Start-ComputerWork $Pool $Events $Table $Command $Stopped }
    $index = [int]$Command.Stop
    [Threading.Monitor]::Enter($Table.SyncRoot)
    try {
        $c = $Table["$($Command.Call)/$index"]
        if (-not $c -and $Stopped) { $Stopped["$($Command.Call)/$index"] = $true }
    } finally { [Threading.Monitor]::Exit($Table.SyncRoot) }
    if ($c) { Stop-ComputerWork $c }
    else { Send-WorkerEvent $Events @{ i = $index; call = $Command.Call; k = 'stopped' } }
}

function Send-WorkerEvent($Events, [hashtable] $e) {
    if ($Events -is [IO.TextWriter]) { $Events.WriteLine((ConvertTo-WorkerLine $e)) }
    else { $Events.Add($e) }
}

# Gives up a computer without waiting on it. An SSH session of the
# fan-out's own has its ssh process ended: every call waiting on the
# session then ends, where a computer whose PowerShell hangs behind a live
# sshd would answer ssh's keepalives, and the calls waiting on it would
# never return. (It is not also asked to stop: PowerShell's wait for the
# answer to a stop, on a session whose ssh has gone, ends in an error no
# one can catch, which ends its PowerShell.) Any other session is asked
# to stop, a WinRM one's service answering for it. PowerShell gives the
# ssh process no public name; where another version keeps it elsewhere,
# the session is asked to stop instead.
function Stop-ComputerWork($c) {
    # (Under its lock: no event of its work comes after this answer.)
    $first = $false
    [Threading.Monitor]::Enter($c.SyncRoot)
    try {
        $session = $c.Session
        if (-not $c.Abandoned) {
            $first = $true
            try { Send-WorkerEvent $c.Events @{ i = $c.Index; call = $c.Call; k = 'stopped' } }
            catch { Write-Verbose "the stop of $($c.Name) could not be told: $($_.Exception.Message)" }
        }
        $c.Abandoned = $true
    } finally { [Threading.Monitor]::Exit($c.SyncRoot) }
    # Once: stopped again (at its worker's end), its ssh process, ended
    # before, may have left its number to another computer's.
    if (-not $first) { return }
    # (By name: Windows PowerShell 5.1 has no SSHConnectionInfo type.)
    if ($session -and -not $c.Given -and $session.Runspace.ConnectionInfo.GetType().Name -eq 'SSHConnectionInfo') {
        try {
            $flags = [Reflection.BindingFlags]'NonPublic, Public, Instance'
            $step = $session.Runspace
            foreach ($name in 'RunspacePool', 'RemoteRunspacePoolInternal', 'DataStructureHandler', 'TransportManager') {
                $step = $step.GetType().GetProperty($name, $flags).GetValue($step)
            }
            if (Stop-SshProcess $step.GetType().GetField('_sshProcessId', $flags) $step) { return }
        } catch {
            Write-Verbose "could not end the ssh process of $($c.Name): $($_.Exception.Message)"
        }
    }
    # (Its work may be ending on another thread.)
    try { [void]$c.Shell.BeginStop($null, $null) } catch { Write-Verbose "could not stop the work on $($c.Name): $($_.Exception.Message)" }
}

# Ends the ssh process whose number the transport holds in $Field, if it
# holds one. The transport, closing on its own, sets the number to 0 and
# then ends and reaps the process, after which the number may be another
# process's: so the process is taken (and on Windows held open) first, and
# ended only if the number is still the transport's. Returns whether the
# transport held a number.
function Stop-SshProcess($Field, $Transport) {
    $id = [int]$Field.GetValue($Transport)
    if (-not $id) { return $false }
    $ssh = $null
    try {
        $ssh = [Diagnostics.Process]::GetProcessById($id)
        $null = $ssh.Handle
        if ([int]$Field.GetValue($Transport) -eq $id) { $ssh.Kill() }
    } catch { Write-Verbose "the ssh process $id was not ended: $($_.Exception.Message)" }
    finally { if ($ssh) { $ssh.Dispose() } }
    $true
}

# Lets go of every computer whose runspace is done (or of the first
# $Most of them), and tells of it.
function Complete-ComputerWork($Events, [hashtable] $Table, [int] $Most = [int]::MaxValue) {
    foreach ($key in @($Table.Keys)) {
        $c = $Table[$key]
        if (-not $c.Handle.IsCompleted) { continue }
        if ($Most-- -le 0) { return }
        $errorText = $null
        try { [void]$c.Shell.EndInvoke($c.Handle) } catch { $errorText = $_.Exception.Message }
        if (-not $errorText -and $c.Shell.Streams.Error.Count) { $errorText = "$($c.Shell.Streams.Error[0])" }
        $c.Shell.Dispose()
        $Table.Remove($key)
        # (After its answers, the fan-out needs no word of it.)
        if (-not $c.Abandoned -and -not $c.Finished) { $Events.Add(@{ i = $c.Index; call = $c.Call; k = 'ended'; error = $errorText }) }
    }
}

# What ssh itself says of a connection that failed (its last line, when
# ssh gave up of its own: exit status 255), as the session would have
# made it: the same host, port, user, key and options, and nothing run.
function Get-SSHFailure([hashtable] $Open, [int] $TimeoutSec) {
    $c = $Open
    if ($Open.ContainsKey('SSHConnection')) { $c = @($Open.SSHConnection)[0] }
    $target = if ($c.ContainsKey('HostName')) { [string]$c.HostName } else { [string]$c.ComputerName }
    $info = New-Object Diagnostics.ProcessStartInfo 'ssh'
    $info.UseShellExecute = $false
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $arguments = New-Object Collections.Generic.List[string]
    if ($target -match '^(?:(?<user>[^@]+)@)?(?<host>\[[^\]]+\]|[^:]+)(?::(?<port>\d+))?$') {
        $target = $Matches['host'].Trim('[', ']')
        if ($Matches['user']) { $arguments.AddRange([string[]]@('-l', $Matches['user'])) }
        if ($Matches['port']) { $arguments.AddRange([string[]]@('-p', $Matches['port'])) }
    }
    if ($c.ContainsKey('Port') -and $c.Port) { $arguments.AddRange([string[]]@('-p', [string]$c.Port)) }
    if ($c.ContainsKey('UserName') -and $c.UserName) { $arguments.AddRange([string[]]@('-l', [string]$c.UserName)) }
    if ($c.ContainsKey('KeyFilePath') -and $c.KeyFilePath) { $arguments.AddRange([string[]]@('-i', [string]$c.KeyFilePath)) }
    $arguments.AddRange([string[]]@('-o', 'BatchMode=yes', '-o', "ConnectTimeout=$TimeoutSec"))
    if ($c.ContainsKey('Options') -and $c.Options) {
        foreach ($k in $c.Options.Keys) { $arguments.AddRange([string[]]@('-o', "$k=$($c.Options[$k])")) }
    }
    # The subsystem the session asks for, its input ended at once.
    $arguments.AddRange([string[]]@('-s', '--', $target, 'powershell'))
    foreach ($a in $arguments) { $info.ArgumentList.Add($a) }
    try {
        $p = [Diagnostics.Process]::Start($info)
        $p.StandardInput.Close()
        $errors = $p.StandardError.ReadToEndAsync()
        $null = $p.StandardOutput.ReadToEndAsync()
        if (-not $p.WaitForExit(($TimeoutSec + 2) * 1000)) { $p.Kill(); return }
        if ($p.ExitCode -ne 255) { return }
        @($errors.Result -split '\r?\n' | ForEach-Object { $_.Trim() } | Where-Object { $_ -and $_ -notmatch '^Warning:' })[-1]
    } catch { return }
}

# A runspace pool for $Size computers' work, with room for as many again
# left behind. Each runspace has only the commands a computer's work
# calls: one with all of PowerShell's defaults takes most of a second to
# open, and its computer would wait for it. The work and what it reads
# and chooses with are functions of the pool's, compiled once for every
# computer: a script given anew to each would be compiled anew, at some
# 60 ms of processor a computer.
function New-ComputerPool([int] $Size) {
    $state = [initialsessionstate]::Create()
    $state.LanguageMode = $ExecutionContext.SessionState.LanguageMode
    # Paths given (a key file) are found through the file system's drive.
    $defaults = [initialsessionstate]::CreateDefault2()
    foreach ($name in 'FileSystem', 'Environment') { $state.Providers.Add($defaults.Providers[$name]) }
    foreach ($name in 'New-PSSession', 'Invoke-Command', 'Remove-PSSession', 'Where-Object', 'ForEach-Object',
        'New-Object', 'Sort-Object', 'Select-Object') {
        $cmdlet = Get-Command $name -CommandType Cmdlet
        $state.Commands.Add((New-Object System.Management.Automation.Runspaces.SessionStateCmdletEntry $cmdlet.Name, $cmdlet.ImplementingType, $null))
    }
    $state.Commands.Add((New-Object System.Management.Automation.Runspaces.SessionStateFunctionEntry 'Invoke-ComputerWork', $script:WorkBlock.ToString()))
    foreach ($name in 'ConvertFrom-DeviceRecord', 'ConvertFrom-HexText', 'New-DeviceObject', 'Test-DeviceMatch', 'Test-Like',
        'Format-Selection', 'Get-DevicePlan', 'Get-ResultBefore', 'Get-ResultAfter', 'Get-SSHFailure',
        'Send-WorkerEvent', 'ConvertTo-WorkerLine') {
        $state.Commands.Add((New-Object System.Management.Automation.Runspaces.SessionStateFunctionEntry $name, (Get-Item "function:$name").Definition))
    }
    $pool = [runspacefactory]::CreateRunspacePool(1, 2 * $Size, $state, $Host)
    $pool.Open()
    $pool
}

# Opens $Count runspaces of a pool (each taken by a call of its own at
# once, so that none is given back before the last is opened).
function Open-ComputerRunspace($Pool, [int] $Count) {
    $gate = New-Object Threading.ManualResetEvent $false
    $calls = for ($i = 0; $i -lt $Count; $i++) {
        $shell = [powershell]::Create()
        $shell.RunspacePool = $Pool
        [void]$shell.AddScript('param($gate) [void]$gate.WaitOne()').AddArgument($gate)
        @{ Shell = $shell; Handle = $shell.BeginInvoke() }
    }
    [void]$gate.Set()
    foreach ($call in $calls) {
        try { [void]$call.Shell.EndInvoke($call.Handle) } catch { Write-Verbose "a runspace of the pool would not open: $($_.Exception.Message)" }
        $call.Shell.Dispose()
    }
    $gate.Dispose()
}

# The text of a command or event between the fan-out and a worker
# process: one line of ASCII whatever either's code page.
function ConvertTo-WorkerLine($Object) {
    $xml = [Management.Automation.PSSerializer]::Serialize($Object, 6)
    'vexlin:' + [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes($xml))
}

function ConvertFrom-WorkerLine([string] $Line) {
    if (-not $Line.StartsWith('vexlin:')) { return }
    $xml = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($Line.Substring(7)))
    [Management.Automation.PSSerializer]::Deserialize($xml)
}
