# The fan-out over computers: up to ThrottleLimit at a time, each from
# its session's opening to vexlin's answer for every device it works on
# (Invoke-Computer.ps1). Writes one record per computer and device as soon
# as each computer is done: Name, InstanceId, ExitStatus, Result,
# StandardError, Device (as read), Duration.
#
# The sessions are held by worker processes (Worker\Worker.ps1), up to 32
# computers each, never by this one: a fault of PowerShell's remoting
# that ends a process then ends a worker, whose computers are reported as
# far as they got, while every record given stays given and the other
# computers go on. Sessions the caller opened belong to this process, and
# are worked on here.
#
# This thread only starts computers (a line to a worker), reads what they
# tell, and keeps their time: opening runspaces and sessions is the
# workers' own, so no computer's start delays another's deadline. Every
# computer costs at most its two limits, measured from when its own work
# starts: one whose time is up is stopped and left behind, never waited
# for. Its report waits only for its worker to answer the stop: until
# then an event may still be on its way, and one saying that vexlin was
# told to run must not be missed. A computer's slot is free as soon as
# its answers are in.

$script:ComputersPerWorker = 32
# Worker processes left from the last run, ready for the next: starting
# one costs a second. Each ends on its own after five minutes idle, or
# with this PowerShell.
$script:SpareWorkers = New-Object Collections.Generic.List[object]

# The PowerShell that runs this one, to start workers with.
function Get-WorkerHost {
    foreach ($name in 'pwsh.exe', 'pwsh', 'powershell.exe') {
        $path = Join-Path $PSHOME $name
        if (Test-Path -LiteralPath $path -PathType Leaf) { return $path }
    }
    throw "no PowerShell in $PSHOME to start the fan-out's workers with"
}

# (The tests put in a worker that misbehaves on purpose.)
$script:WorkerScript = $null

function Start-Worker([int] $Size, [int] $Ready) {
    $info = New-Object Diagnostics.ProcessStartInfo
    $info.FileName = Get-WorkerHost
    $script = $script:WorkerScript
    if (-not $script) { $script = Join-Path $script:ModuleRoot (Join-Path 'Worker' 'Worker.ps1') }
    $info.Arguments = "-NoLogo -NoProfile -NonInteractive -File `"$script`" -Size $Size -Ready $Ready"
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $true
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $process = [Diagnostics.Process]::Start($info)
    @{
        Kind = 'process'; Process = $process; Held = @{}; Size = $Size; Ended = $false; WorkCall = $null
        Out = (New-Object Collections.Generic.Queue[byte[]]); Writing = $null
        Read = $process.StandardOutput.ReadLineAsync(); Errors = $process.StandardError.ReadToEndAsync()
    }
}

# Sessions the caller opened: worked on in this process.
function Start-LocalWorker([int] $Size) {
    @{
        Kind = 'here'; Pool = (New-ComputerPool $Size); Held = @{}; Size = $Size; Ended = $false
        Events = (New-Object 'System.Collections.Concurrent.BlockingCollection[object]'); Table = @{}
    }
}

# A computer's command to a worker process goes without the run's work,
# the same for every computer: that goes once, before its first one.
# Commands wait in the worker's queue, and are written one at a time
# without waiting: a worker still starting reads none, and this thread,
# which keeps every computer's time, must not wait on its full pipe.
function Send-Worker($w, [hashtable] $Command) {
    if ($w.Kind -eq 'here') {
        Invoke-WorkerCommand $w.Pool $w.Events $w.Table $Command
        return
    }
    if ($Command.ContainsKey('Work')) {
        if ($w.WorkCall -ne $Command.Call) {
            $w.Out.Enqueue([Text.Encoding]::ASCII.GetBytes((ConvertTo-WorkerLine @{ Call = $Command.Call; Work = $Command.Work }) + "`n"))
            $w.WorkCall = $Command.Call
        }
        $Command = @{ Index = $Command.Index; Call = $Command.Call; Target = $Command.Target }
    }
    $w.Out.Enqueue([Text.Encoding]::ASCII.GetBytes((ConvertTo-WorkerLine $Command) + "`n"))
    Push-Worker $w
}

# Writes a worker's next command once the one before it is written.
function Push-Worker($w) {
    while ($w.Out.Count) {
        if ($w.Writing) {
            if (-not $w.Writing.IsCompleted) { return }
            if ($w.Writing.IsFaulted) {
                # A worker that has ended is found by its output's end.
                Write-Verbose "a worker of the fan-out took no command: $($w.Writing.Exception.InnerException.Message)"
                $w.Out.Clear()
                return
            }
        }
        $bytes = $w.Out.Dequeue()
        try { $w.Writing = $w.Process.StandardInput.BaseStream.WriteAsync($bytes, 0, $bytes.Length) }
        catch {
            Write-Verbose "a worker of the fan-out took no command: $($_.Exception.Message)"
            $w.Out.Clear()
            return
        }
    }
}

# What a worker has told since last asked; $null at the end of a
# worker process's output.
function Receive-Worker($w) {
    if ($w.Kind -eq 'here') {
        Complete-ComputerWork $w.Events $w.Table
        $e = $null
        while ($w.Events.TryTake([ref]$e)) { , $e; $e = $null }
        return
    }
    while ($w.Read.IsCompleted) {
        $line = $null
        try { $line = $w.Read.Result } catch { $line = $null }
        if ($null -eq $line) {
            $w.Ended = $true
            return
        }
        $w.Read = $w.Process.StandardOutput.ReadLineAsync()
        $e = $null
        try { $e = ConvertFrom-WorkerLine $line } catch { Write-Verbose "fan-out worker: $line" }
        if ($e -is [hashtable]) { , $e }
        elseif ($line) { Write-Verbose "fan-out worker: $line" }
    }
}

function Stop-Worker($w) {
    if ($w.Kind -eq 'here') {
        foreach ($c in @($w.Table.Values)) { if (-not $c.Handle.IsCompleted) { Stop-ComputerWork $c } }
        Complete-ComputerWork $w.Events $w.Table
        # A runspace still in a call that never returns is left behind.
        if (-not $w.Table.Count) { $w.Pool.Dispose() }
        return
    }
    # The end of its input: it gives up what it holds, and ends. (Once
    # what is being written is, briefly waited for: what waits behind it
    # is given up with the rest.)
    if ($w.Writing) { try { [void]$w.Writing.Wait(1000) } catch { Write-Verbose "a worker's last command was not written: $($_.Exception.Message)" } }
    try { $w.Process.StandardInput.Close() } catch { Write-Verbose "a worker's input would not close: $($_.Exception.Message)" }
}

function Stop-SpareWorker {
    foreach ($w in $script:SpareWorkers.ToArray()) { Stop-Worker $w }
    $script:SpareWorkers.Clear()
}

# A device from a worker process, as this side makes them.
function Restore-Device($d) {
    if ($null -eq $d -or $d.PSObject.TypeNames -contains 'Vexlin.Device') { return $d }
    [pscustomobject]@{
        PSTypeName = 'Vexlin.Device'; ComputerName = $d.ComputerName; InstanceId = $d.InstanceId; Status = $d.Status
        ProblemCode = $d.ProblemCode; RestartPending = $d.RestartPending; CanDisable = $d.CanDisable
        Class = $d.Class; ClassGuid = $d.ClassGuid; FriendlyName = $d.FriendlyName; Description = $d.Description
        HardwareId = [string[]]@($d.HardwareId); CompatibleId = [string[]]@($d.CompatibleId)
    }
}

# What a worker has told, each event to its computer of this run.
function Read-Worker($w, [hashtable] $Active, [string] $Call) {
    foreach ($e in @(Receive-Worker $w)) {
        if ($e.k -eq 'ready') { $w.Id = $e.pid; continue }
        # (A worker of an earlier run may still tell of it.)
        if ($e.call -ne $Call) { continue }
        $c = $Active[[int]$e.i]
        if ($c -and $c.Worker -eq $w) { Update-Computer $c $e }
    }
}

# What an event tells of its computer.
function Update-Computer($c, [hashtable] $e) {
    switch ($e.k) {
        'started' {
            $c.Started = New-Object DateTime ([long]$e.t), ([DateTimeKind]::Utc)
            $c.Deadline = $null
        }
        'phase' {
            $c.Phase = $e.phase
            $c.Deadline = $null
            if ($e.phase -eq 'copying') { $c.RunStarted = New-Object DateTime ([long]$e.t), ([DateTimeKind]::Utc) }
            if ($e.phase -eq 'confirming') { $c.ConfirmStarted = New-Object DateTime ([long]$e.t), ([DateTimeKind]::Utc) }
        }
        'current' { $c.Current = [int]$e.n }
        'items' {
            $c.Items = @($e.items)
            $c.Answers = New-Object object[] $c.Items.Count
        }
        'answer' { $c.Answers[[int]$e.n] = $e.answer }
        'finished' {
            for ($n = 0; $n -lt $c.Answers.Count; $n++) {
                if ($null -eq $c.Answers[$n]) { $c.Answers[$n] = $e.rest }
            }
            $c.Finished = $true
        }
        'stopped' {
            if (-not $c.Finished) { Complete-Computer $c $script:LateSent $script:LateNotSent }
        }
        'ended' {
            if ($c.Finished) { break }
            # Its work ended without its answers.
            $why = 'its work ended without an answer'
            if ($e.error) { $why += ": $($e.error)" }
            Complete-Computer $c "unknown: $why" "not run: $why"
        }
    }
}

$script:LateSent = 'unknown: no answer within the time limit after the program was sent'
$script:LateNotSent = 'not run: no answer within the time limit'
# A stop its worker has not answered in this long: the computer is
# reported without knowing whether vexlin was told to run there.
$script:StopAnswerSec = 10

# Every device of a computer not answered yet: the one being sent gets
# $Sent, the rest $NotSent. Cut off while its undos were being cancelled,
# whether they were is not known: Cancelling tells why.
function Complete-Computer($c, [string] $Sent, [string] $NotSent) {
    if ($c.Phase -eq 'cancelling') {
        $why = $Sent -replace '^unknown: ' -replace ' after the program was sent$'
        foreach ($a in $c.Answers) { if ($a -is [hashtable] -and $a['Undo'] -and -not $a['Confirmed']) { $a.Cancelling = $why } }
    }
    for ($n = 0; $n -lt $c.Answers.Count; $n++) {
        if ($null -ne $c.Answers[$n]) { continue }
        if ($c.Phase -eq 'running' -and $n -eq $c.Current) { $c.Answers[$n] = $Sent }
        else { $c.Answers[$n] = $NotSent }
    }
    $c.Finished = $true
}

# When a computer's time is up: its connect limit once its confirmation
# began, else its run limit once the copy began, else its connect limit
# from when its work began. One a worker has not begun
# (a worker still starting, or full of computers left behind) has both.
function Get-Deadline($c, [hashtable] $Work) {
    if ($c.ConfirmStarted) { return $c.ConfirmStarted.AddSeconds($Work.ConnectTimeoutSec) }
    if ($c.RunStarted) { return $c.RunStarted.AddSeconds($Work.RunTimeoutSec) }
    if ($c.Started) { return $c.Started.AddSeconds($Work.ConnectTimeoutSec) }
    $c.Sent.AddSeconds($Work.ConnectTimeoutSec + $Work.RunTimeoutSec)
}

function Get-Record($c, [datetime] $Now) {
    $from = $c.Started
    if (-not $from) { $from = $c.Sent }
    $duration = $Now - $from
    Write-Verbose ("{0:n1} s: {1} done" -f $duration.TotalSeconds, $c.Target.Name)
    for ($n = 0; $n -lt $c.Answers.Count; $n++) {
        $a = $c.Answers[$n]
        $record = @{ Name = $c.Target.Name; InstanceId = $c.Items[$n]; Duration = $duration
            ExitStatus = $null; Result = $a; StandardError = @(); Device = $null; Undo = $null; Confirmed = $null; Cancelling = $null }
        if ($a -is [hashtable]) {
            foreach ($k in 'ExitStatus', 'Result', 'Undo', 'Confirmed', 'Cancelling') { $record[$k] = $a[$k] }
            $record.Device = Restore-Device $a['Device']
            $record.StandardError = @($a['StandardError'])
        }
        $record
    }
}

# $Work: Targets (each Name, and Open, what New-PSSession is given, or
# Session), Select (InstanceId, HardwareId, Class, FriendlyName, Status),
# Action (a, d, or read: the devices only; changes, confirm or undo: the
# undos armed, listed, cancelled or run now), Programs, Hashes, Readers and
# ReaderHashes (by processor), RemoteFolder, ThrottleLimit,
# ConnectTimeoutSec, RunTimeoutSec; and Undo (AfterSec, WindowSec), to arm
# each change's undo first and confirm it by reaching the computer again.
function Invoke-FanOut([hashtable] $Work) {
    $targets = @($Work.Targets)
    $total = $targets.Count
    # Until the read has chosen: one item per ID given, or one for the
    # selection.
    $ids = @($Work.Select.InstanceId)
    if (-not $Work.Select.InstanceId) { $ids = @($null) }
    $plain = @{
        Select = $Work.Select; Action = $Work.Action; Programs = $Work.Programs; Hashes = $Work.Hashes
        Readers = $Work.Readers; ReaderHashes = $Work.ReaderHashes; RemoteFolder = $Work.RemoteFolder
        ConnectTimeoutSec = $Work.ConnectTimeoutSec; RunTimeoutSec = $Work.RunTimeoutSec; Undo = $Work['Undo']
    }
    $limit = [Math]::Max(1, [Math]::Min($Work.ThrottleLimit, $total))
    $workers = New-Object Collections.Generic.List[object]
    $waiting = New-Object Collections.Generic.List[int]
    for ($n = 0; $n -lt $total; $n++) { $waiting.Add($n) }
    # The names of the computers at work, blind to case.
    $busyNames = New-Object Collections.Hashtable ([StringComparer]::OrdinalIgnoreCase)
    # The computers at work, by index; one is dropped once reported.
    $active = @{}
    $call = [guid]::NewGuid().ToString()
    foreach ($w in $script:SpareWorkers.ToArray()) {
        if (-not $w.Process.HasExited) {
            $w.Held = @{}
            $workers.Add($w)
        }
    }
    $script:SpareWorkers.Clear()
    $failedStarts = 0
    $done = 0
    $shown = -1
    try {
        while ($done -lt $total) {
            $now = [DateTime]::UtcNow
            # Start computers while there is room.
            while ($active.Count -lt $limit -and $waiting.Count) {
                # One computer reached twice (two sessions, two ports) is
                # worked on once at a time: its two copies of the program
                # would race.
                $n = -1
                foreach ($x in $waiting) { if (-not $busyNames.ContainsKey($targets[$x].Name)) { $n = $x; break } }
                if ($n -lt 0) { break }
                [void]$waiting.Remove($n)
                $t = $targets[$n]
                $kind = if ($t.Session) { 'here' } else { 'process' }
                $w = $null
                foreach ($x in $workers) { if ($x.Kind -eq $kind -and -not $x.Ended -and $x.Held.Count -lt $x.Size) { $w = $x; break } }
                if (-not $w) {
                    try {
                        $w = if ($kind -eq 'here') { Start-LocalWorker $limit } else { Start-Worker $script:ComputersPerWorker ([Math]::Min($script:ComputersPerWorker, $limit)) }
                    } catch {
                        $c = @{ Index = $n; Target = $t; Items = $ids; Answers = (New-Object object[] $ids.Count); Sent = $now; Started = $null; Phase = 'connecting'; Current = -1 }
                        Complete-Computer $c '' "not run: the fan-out could not start a worker: $($_.Exception.Message)"
                        Get-Record $c $now
                        $done++
                        continue
                    }
                    $workers.Add($w)
                }
                $c = @{
                    Index = $n; Target = $t; Worker = $w; Items = $ids; Answers = (New-Object object[] $ids.Count)
                    Sent = $now; Started = $null; RunStarted = $null; ConfirmStarted = $null; Phase = 'connecting'; Current = -1; Finished = $false
                    Stopping = $null; Deadline = $null
                }
                $active[$n] = $c
                $w.Held[$n] = $c
                $busyNames[$t.Name] = $true
                Send-Worker $w @{ Index = $n; Call = $call; Target = $t; Work = $plain }
            }

            # What the workers tell.
            foreach ($w in $workers.ToArray()) {
                if ($w.Kind -eq 'process') { Push-Worker $w }
                Read-Worker $w $active $call
                if (-not $w.Ended) { continue }
                # A worker process that ended: its computers that had begun
                # are reported as far as they got; the others start again
                # elsewhere.
                $status = $null
                if ($w.Process.WaitForExit(1000)) { $status = $w.Process.ExitCode }
                $why = "the fan-out's worker process ended (exit status $status)"
                $said = ''
                # (Its last line of text: PowerShell 7 colours an error
                # even where it goes to a pipe, and draws its margin.)
                if ($w.Errors.Wait(500)) {
                    $said = $w.Errors.Result -split '\r?\n' | ForEach-Object { (($_ -replace '\x1b\[[0-9;?]*[ -/]*[@-~]') -replace '^\s*\|\s*').Trim() } |
                        Where-Object { $_ } | Select-Object -Last 1
                }
                if ($said) { $why += ": $said" }
                Write-Verbose $why
                # One that never came up is tried again, twice.
                if ($w.Id) { $failedStarts = 0 } else { $failedStarts++ }
                foreach ($c in @($w.Held.Values)) {
                    if ($c.Finished) { continue }
                    # (Every event it sent has been read: its output ended.)
                    if ($c.Stopping) { Complete-Computer $c $script:LateSent $script:LateNotSent }
                    elseif ($c.Started -or $failedStarts -ge 3) {
                        Complete-Computer $c "unknown: $why after the program was sent" "not run: $why"
                    } else {
                        $active.Remove($c.Index)
                        $w.Held.Remove($c.Index)
                        $busyNames.Remove($c.Target.Name)
                        $waiting.Insert(0, $c.Index)
                    }
                }
                [void]$workers.Remove($w)
            }

            # Report every computer done or out of time, and free its slot.
            $freed = $false
            $now = [DateTime]::UtcNow
            $next = $now.AddMilliseconds(100)
            foreach ($c in @($active.Values)) {
                if (-not $c.Finished -and -not $c.Stopping) {
                    # (Made again only when an event moves it.)
                    if ($null -eq $c.Deadline) { $c.Deadline = Get-Deadline $c $Work }
                    $deadline = $c.Deadline
                    if ($now -lt $deadline) {
                        if ($deadline -lt $next) { $next = $deadline }
                        continue
                    }
                    $c.Stopping = $now
                    Send-Worker $c.Worker @{ Stop = $c.Index; Call = $call }
                    # (A worker here answers at once.)
                    Read-Worker $c.Worker $active $call
                }
                if (-not $c.Finished) {
                    $deadline = $c.Stopping.AddSeconds($script:StopAnswerSec)
                    if ($now -lt $deadline) {
                        if ($deadline -lt $next) { $next = $deadline }
                        continue
                    }
                    Complete-Computer $c $script:LateSent "unknown: no answer within the time limit, and its worker process did not answer in $($script:StopAnswerSec) s whether the program was sent"
                }
                Get-Record $c $now
                $active.Remove($c.Index)
                $busyNames.Remove($c.Target.Name)
                $c.Worker.Held.Remove($c.Index)
                $done++
                $freed = $true
            }
            if ($done -ge $total) { break }
            # A slot free goes to the next computer at once.
            if ($freed -and $waiting.Count) { continue }
            # (Only when it moves: a console draws each one.)
            if ($done -ne $shown) {
                Write-Progress -Activity 'vexlin' -Status "$($total - $done) of $total computers outstanding" `
                    -PercentComplete (100 * $done / $total)
                $shown = $done
            }
            # Until the next event, or the next deadline.
            $wait = [int][Math]::Max(5, [Math]::Min(100, ($next - [DateTime]::UtcNow).TotalMilliseconds))
            $reads = New-Object Collections.Generic.List[Threading.Tasks.Task]
            foreach ($w in $workers) { if ($w.Kind -eq 'process') { $reads.Add($w.Read) } }
            if ($reads.Count) { [void][Threading.Tasks.Task]::WaitAny($reads.ToArray(), $wait) }
            else { Start-Sleep -Milliseconds $wait }
        }
    } finally {
        Write-Progress -Activity 'vexlin' -Completed
        # Stopped half-way (-ErrorAction Stop, Ctrl+C): whatever is at work
        # is left behind as well.
        foreach ($c in @($active.Values)) { if (-not $c.Finished) { Send-Worker $c.Worker @{ Stop = $c.Index; Call = $call } } }
        # A run that ended whole leaves its worker processes for the next.
        foreach ($w in $workers) {
            if ($w.Kind -eq 'process' -and -not $active.Count -and -not $w.Ended -and $script:SpareWorkers.Count -lt 4) {
                $script:SpareWorkers.Add($w)
            } else { Stop-Worker $w }
        }
    }
}
