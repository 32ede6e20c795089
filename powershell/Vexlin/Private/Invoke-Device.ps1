# The body of Get-VexlinDevice, Enable-VexlinDevice and Disable-VexlinDevice,
# given the command's $PSCmdlet, its bound parameters and the IDs of this
# call (of one pipeline input, here; of them all, for computers): refuses
# what cannot be right before anything runs, reads the devices, chooses,
# asks ShouldProcess, runs vexlin here or on the computers, and writes one
# result per computer and device, a failure also as a non-terminating
# error. Action read writes the devices chosen.
function Invoke-Device {
    param(
        [ValidateSet('a', 'd', 'read', IgnoreCase = $false)] [string] $Action,
        [AllowEmptyCollection()] [string[]] $InstanceId,
        [System.Management.Automation.PSCmdlet] $Cmdlet,
        [Collections.IDictionary] $Parameters
    )
    # (A hashtable: $Bound['X'] is $null for a parameter not given.)
    $Bound = @{}
    foreach ($k in $Parameters.Keys) { $Bound[$k] = $Parameters[$k] }
    $verb = switch -CaseSensitive ($Action) { 'a' { 'Enable' } 'd' { 'Disable' } default { 'Get' } }
    foreach ($id in $InstanceId) {
        if (-not (Test-InstanceId $id)) {
            $Cmdlet.ThrowTerminatingError((New-Object Management.Automation.ErrorRecord (
                        [ArgumentException]"'$id' is not a device instance ID: one holds the ASCII characters from ! to DEL only, no blank and no comma, fewer than 200 characters"),
                    'VexlinInvalidInstanceId', 'InvalidArgument', $id))
        }
    }
    $select = @{ InstanceId = @($InstanceId | Where-Object { $_ }) }
    foreach ($k in 'HardwareId', 'Class', 'FriendlyName', 'Status') { $select[$k] = @($Bound[$k] | Where-Object { $_ }) }
    if ($Action -ne 'read' -and -not ($select.InstanceId + $select.HardwareId + $select.Class + $select.FriendlyName + $select.Status)) {
        $Cmdlet.ThrowTerminatingError((New-Object Management.Automation.ErrorRecord (
                    [ArgumentException]"$verb-VexlinDevice needs the devices it works on: give -InstanceId, -HardwareId, -Class, -FriendlyName or -Status"),
                'VexlinNoSelection', 'InvalidArgument', $null))
    }
    $set = $Cmdlet.ParameterSetName
    $limits = @{ ThrottleLimit = 32; ConnectTimeoutSec = 30; RunTimeoutSec = 120 }
    foreach ($k in @($limits.Keys)) { if ($Bound.ContainsKey($k)) { $limits[$k] = $Bound[$k] } }
    $undo = $null
    if ($Bound.ContainsKey('RevertAfter')) { $undo = Get-UndoPlan $Bound['RevertAfter'] $set $limits $verb $Cmdlet }
    if ($set -eq 'Local' -and $undo -and (Test-RestrictedSession)) {
        # What its role lets the caller do is all it may do: no task.
        foreach ($id in @(if ($select.InstanceId) { $select.InstanceId } else { $null })) {
            if (-not $Cmdlet.ShouldProcess("$id on $([Environment]::MachineName)", "$verb device")) { continue }
            $record = @{ Name = [Environment]::MachineName; InstanceId = $id; ExitStatus = $null; StandardError = @(); Device = $null
                Duration = [timespan]::Zero
                Result = 'not run: the undo could not be armed: this is a session of a restricted (JEA) endpoint, whose role gives no Task Scheduler: a task runs any command as SYSTEM' }
            Write-Result $Cmdlet (New-Result $record $verb)
        }
        return
    }
    try {
        $found = Resolve-Program $Bound['Program']
    } catch {
        $Cmdlet.ThrowTerminatingError((New-Object Management.Automation.ErrorRecord (
                    [IO.FileNotFoundException]"no vexlin.exe to run: $($_.Exception.Message)"), 'VexlinProgramNotFound', 'ObjectNotFound', $Bound['Program']))
    }

    if ($set -eq 'Local') {
        Invoke-Here $Action $verb $select $found $Cmdlet $limits.RunTimeoutSec $undo
        return
    }

    $what = if ($Action -eq 'read') { 'Read devices' } else { "$verb device" }
    $targets = @(Get-Target $set $Bound $limits.ConnectTimeoutSec | Where-Object {
            $Action -eq 'read' -or $Cmdlet.ShouldProcess($_.Name, "$what $(Format-Wanted $select)")
        })
    if (-not $targets) { return }
    $work = @{
        Targets = $targets; Select = $select; Action = $Action
        Programs = $found.Programs; Hashes = $found.Hashes; Readers = $found.Readers; ReaderHashes = $found.ReaderHashes
        RemoteFolder = [string]$Bound['RemoteFolder']; Undo = $undo
    } + $limits
    Invoke-FanOut $work | ForEach-Object { Write-Result $Cmdlet (New-Result $_ $verb) }
}

# The undo a change is armed with, from -RevertAfter: its span, on the
# computer's own clock, and how long after it the undo may still run
# (a computer that was off then). Refused where it could fire before the
# change can be confirmed: within the time the run itself may take (its
# connect and run limits; here, its run limit). From the undo's arming,
# what is left of the run limit and the connect limit of the confirmation
# are at most that.
function Get-UndoPlan([timespan] $Span, [string] $Set, [hashtable] $Limits, [string] $Verb, $Cmdlet) {
    $takes = $Limits.RunTimeoutSec
    $which = 'RunTimeoutSec'
    if ($Set -ne 'Local') { $takes += $Limits.ConnectTimeoutSec; $which = 'ConnectTimeoutSec + RunTimeoutSec' }
    $why = $null
    if ($Span -le [timespan]::Zero) { $why = "-RevertAfter $Span is not a time to come: give a span longer than zero" }
    elseif ($Span.TotalSeconds -le $takes) {
        $why = "-RevertAfter $Span is too soon: the run may take $takes s ($which), and its undo would fire before the change could be confirmed: give a longer span, or lower limits"
    }
    if ($why) {
        $Cmdlet.ThrowTerminatingError((New-Object Management.Automation.ErrorRecord (
                    [ArgumentOutOfRangeException]::new('RevertAfter', $why)), 'VexlinRevertTooSoon', 'InvalidArgument', $Span))
    }
    @{ AfterSec = $Span.TotalSeconds; WindowSec = $script:UndoWindowSec }
}

# The selection as the user would read it.
function Format-Wanted([hashtable] $Select) {
    $text = Format-Selection $Select
    if ($Select.InstanceId) { $text = ("$($Select.InstanceId -join ', ') $text").Trim() }
    $text
}

# This computer: reads the devices (only those with the ID, for an ID
# alone), then works on each chosen one as the fan-out does on a computer.
function Invoke-Here([string] $Action, [string] $Verb, [hashtable] $Select, [hashtable] $Found, $Cmdlet, [int] $RunTimeoutSec, [hashtable] $Undo) {
    $name = [Environment]::MachineName
    # IDs alone are asked about before anything runs, as before they were
    # read: -WhatIf then runs nothing, not even the reader.
    $idsAlone = $Action -ne 'read' -and $Select.InstanceId.Count -gt 0 -and
        -not ($Select.HardwareId + $Select.Class + $Select.FriendlyName + $Select.Status)
    if ($idsAlone) {
        $asked = @($Select.InstanceId | Where-Object { $Cmdlet.ShouldProcess("$_ on $name", "$Verb device") })
        if (-not $asked) { return }
        $Select = $Select.Clone()
        $Select.InstanceId = $asked
    }
    $machine = & $script:ProbeBlock $script:ModuleRoot
    $arch = switch ($machine.Architecture) { 'AMD64' { 'x64' } 'ARM64' { 'arm64' } 'x86' { 'x86' } default { '' } }
    if ($Found.Programs.ContainsKey('any')) { $arch = 'any' }
    $started = Get-Date
    $record = @{ Name = $name; InstanceId = $null; ExitStatus = $null; StandardError = @(); Result = $null; Device = $null }
    if (-not $Found.Programs.ContainsKey($arch)) {
        $record.Result = "not run: no program for this computer's processor '$($machine.Architecture)'"
        $record.Duration = (Get-Date) - $started
        foreach ($id in @(if ($Select.InstanceId) { $Select.InstanceId } else { $null })) {
            $record.InstanceId = $id
            Write-Result $Cmdlet (New-Result $record $Verb)
        }
        return
    }
    $exe = $Found.Programs[$arch]
    $reader = $Found.Readers[$arch]
    $readerWant = $Found.ReaderHashes[$arch]
    $alone = $Select.InstanceId.Count -eq 1 -and -not ($Select.HardwareId + $Select.Class + $Select.FriendlyName + $Select.Status)
    # The reading within the time limit, and then the runs, all of them
    # within one more.
    $read = Invoke-Limited $script:ReadBlock @($reader, $readerWant, $(if ($alone) { $Select.InstanceId[0] } else { $null })) (Get-Date).AddSeconds($RunTimeoutSec)
    if ($read -like 'unknown: *') { $read = 'not run: the devices could not be read within the time limit (RunTimeoutSec)' }
    $devices = @()
    if ($read -isnot [hashtable]) { $record.Result = "$read" }
    elseif ($read.ExitStatus -ne 0) { $record.Result = "not run: the devices could not be read: $(@($read.StandardError) -join ' ')" }
    else { $devices = @(ConvertFrom-DeviceRecord $read.Lines -ComputerName $name) }
    if ($record.Result) {
        $record.Duration = (Get-Date) - $started
        return Write-Result $Cmdlet (New-Result $record $Verb)
    }
    if ($Action -eq 'read') {
        $chosen = @($devices | Where-Object { Test-DeviceMatch $_ $Select })
        if (-not $chosen) {
            $record.Result = "not run: no present device matches $(Format-Wanted $Select)"
            $record.Duration = (Get-Date) - $started
            return Write-Result $Cmdlet (New-Result $record $Verb)
        }
        return $chosen
    }
    $elevated = $false
    $deadline = (Get-Date).AddSeconds($RunTimeoutSec)
    foreach ($p in @(Get-DevicePlan $devices $Select)) {
        $started = Get-Date
        $record = @{ Name = $name; InstanceId = $p.InstanceId; ExitStatus = $null; StandardError = @(); Result = $p.Result; Device = $p.Device }
        if ($p.InstanceId) {
            if (-not $idsAlone -and -not $Cmdlet.ShouldProcess("$($p.InstanceId) on $name", "$Verb device")) { continue }
            if (-not $record.Result) { $record.Result = Get-ResultBefore $p.Device $Action }
        }
        if (-not $record.Result) {
            if (-not $elevated -and -not (Test-Elevation)) {
                $Cmdlet.ThrowTerminatingError((New-Object Management.Automation.ErrorRecord (
                            [UnauthorizedAccessException]"$Verb-VexlinDevice needs an elevated PowerShell here: start PowerShell with 'Run as administrator'"),
                        'VexlinNotElevated', 'PermissionDenied', $name))
            }
            $elevated = $true
            # The undo is armed here, in this PowerShell, with its Task
            # Scheduler's commands; the run goes on in a runspace of its own.
            $armed = $null
            if ($Undo) {
                $back = if ($Action -ceq 'a') { 'd' } else { 'a' }
                $armed = Register-UndoTask $exe $back $p.InstanceId $Undo.AfterSec $Undo.WindowSec
                if ($armed -is [string]) {
                    $record.Result = $armed
                    $record.Duration = (Get-Date) - $started
                    Write-Result $Cmdlet (New-Result $record $Verb)
                    continue
                }
            }
            $answer = Invoke-Limited $script:RunBlock @($exe, $Found.Hashes[$arch], $Action, $p.InstanceId, $reader, $readerWant) $deadline
            if ($answer -is [hashtable]) {
                $record.ExitStatus = $answer.ExitStatus
                $record.StandardError = @($answer.StandardError)
                $record.Result = Get-ResultAfter $p.Device $Action $answer
            } else { $record.Result = $answer }
            # A run that did not change the device has its undo cancelled;
            # one whose answer is unknown keeps it.
            if ($armed -and ("$($record.Result)" -like 'not run: *' -or ($answer -is [hashtable] -and $answer.ExitStatus -ne 0))) {
                $null = & $script:CancelUndoBlock ([string[]]@($armed.TaskName))
                $armed = $null
            }
            if ($armed) {
                $record.Undo = $armed
                $record.Confirmed = $false
                # The time someone takes to answer is not the runs' own.
                $asked = Get-Date
                $kept = Confirm-Here $record
                $deadline += (Get-Date) - $asked
                if ($kept -is [string]) { $record.Result = $kept } else { $record.Confirmed = $kept }
            }
        }
        $record.Duration = (Get-Date) - $started
        Write-Result $Cmdlet (New-Result $record $Verb)
    }
}

# How long after its time an undo may still run, on a computer that was off
# or asleep then; after that its task is deleted, whether it ran or not.
$script:UndoWindowSec = 86400

# A change made here with its undo armed: at a console, asks whether to
# keep it until the undo's time. Y cancels the undo ($true, or $false
# where it could not be); any other answer runs it now (the result that
# gives); no answer leaves it to run at its time ($false). Outside a console nobody is asked: the undo stays
# armed until confirmed ($false).
function Confirm-Here([hashtable] $Record) {
    if (-not (Test-Console)) { return $false }
    $u = $Record.Undo
    $at = [datetime]::Parse([string]$u.At, [Globalization.CultureInfo]::InvariantCulture, [Globalization.DateTimeStyles]::AdjustToUniversal)
    $what = 'changed'
    if ($Record.Result) { $what = $Record.Result }
    $Host.UI.WriteLine("$($Record.InstanceId) on $($Record.Name): $what")
    $Host.UI.Write(('Keep this change? It is undone at {0:HH:mm:ss} unless you answer Y ' -f $at.ToLocalTime()))
    $typed = Read-Answer $at
    if ($null -eq $typed) { return $false }
    if ($typed.Trim() -eq 'Y') {
        $why = (& $script:CancelUndoBlock ([string[]]@($u.TaskName)))[$u.TaskName]
        if (-not $why) { return $true }
        # It stays armed, and the result says so.
        Write-Warning "the undo of $($Record.InstanceId) could not be cancelled: $why"
        return $false
    }
    $r = (& $script:RunUndoBlock ([string[]]@($u.TaskName)) 60)[$u.TaskName]
    if ($r['Error']) { return "unknown: the undo asked for could not be run: $($r['Error'])" }
    if ($r['ExitStatus'] -ne 0) { return "unknown: the undo asked for ended with exit status $($r['ExitStatus'])" }
    'undone'
}

# Whether this is a session of a restricted endpoint (JEA): one whose
# caller has no language, whatever the module's own code has.
function Test-RestrictedSession {
    $rs = [runspace]::DefaultRunspace
    $rs -and $rs.InitialSessionState -and "$($rs.InitialSessionState.LanguageMode)" -eq 'NoLanguage'
}

# Whether someone may answer at this console: PowerShell's console with
# its input from the terminal, not started -NonInteractive.
function Test-Console {
    if ($Host.Name -ne 'ConsoleHost' -or -not $Host.UI.RawUI) { return $false }
    if ([Console]::IsInputRedirected) { return $false }
    -not @([Environment]::GetCommandLineArgs() | Where-Object { $_ -match '^[-/]noni' }).Count
}

# A line typed at the console, echoed as it is typed, or $null when
# $Until (UTC) comes first.
function Read-Answer([datetime] $Until) {
    $typed = ''
    while ([DateTime]::UtcNow -lt $Until) {
        if (-not [Console]::KeyAvailable) { Start-Sleep -Milliseconds 50; continue }
        $key = [Console]::ReadKey($true)
        if ($key.Key -eq 'Enter') { $Host.UI.WriteLine(); return $typed }
        if ($key.Key -eq 'Backspace') {
            if ($typed) { $typed = $typed.Substring(0, $typed.Length - 1); $Host.UI.Write("`b `b") }
        } elseif (-not [char]::IsControl($key.KeyChar)) {
            $typed += $key.KeyChar
            $Host.UI.Write([string]$key.KeyChar)
        }
    }
    $Host.UI.WriteLine()
    $null
}

# A block of RemoteBlocks.ps1 run here, stopped at DEADLINE: stopping its
# pipeline ends the program it runs, which may have changed the device by
# then. The stop is not waited for: the caller has the answer at the
# deadline, and the pipeline is disposed of by a later call, once it has
# stopped.
$script:Stopping = @()
function Invoke-Limited([scriptblock] $Block, [object[]] $Arguments, [datetime] $Deadline) {
    foreach ($old in $script:Stopping) { if ($old.InvocationStateInfo.State -ne 'Stopping') { $old.Dispose() } }
    $script:Stopping = @($script:Stopping | Where-Object { $_.InvocationStateInfo.State -eq 'Stopping' })
    $left = [int]($Deadline - (Get-Date)).TotalMilliseconds
    if ($left -le 0) { return 'not run: no time left within the time limit (RunTimeoutSec)' }
    $ps = [powershell]::Create()
    $null = $ps.AddScript($Block.ToString())
    foreach ($a in $Arguments) { $null = $ps.AddArgument($a) }
    $async = $ps.BeginInvoke()
    if (-not $async.AsyncWaitHandle.WaitOne($left)) {
        $null = $ps.BeginStop($null, $null)
        $script:Stopping += $ps
        return 'unknown: no answer within the time limit (RunTimeoutSec) after vexlin was started; it was stopped, and may have changed the device'
    }
    try {
        $out = @($ps.EndInvoke($async))
    } finally { $ps.Dispose() }
    if ($out.Count -eq 1) { return $out[0] }
    $out
}

# The result object of one computer and device, from the fan-out's
# record; the device itself for a read.
function New-Result([hashtable] $Record, [string] $Verb) {
    $status = $Record.ExitStatus
    $stderr = @($Record.StandardError)
    $result = $Record.Result
    $message = $null
    if ($Record.Device -and $null -eq $result -and $null -eq $status) { return $Record.Device }
    if ($null -eq $result) {
        $result = switch ($status) {
            0 { if ($stderr.Count -gt 0) { 'changed, restart needed' } else { 'changed' } }
            1 { 'not changed' }
            default { "exit status $status" }
        }
        $message = $stderr -join [Environment]::NewLine
        # vexlin's own line for it names the call that asked for the
        # restart; it stays in StandardError and the information stream.
        if ($status -eq 0 -and $stderr.Count -gt 0) {
            $message = 'The device was changed; the change takes full effect after the device or Windows is restarted.'
        }
    } elseif ($stderr.Count) {
        $message = $stderr -join [Environment]::NewLine
    } elseif ($result -match '^(not run|unknown): ') {
        $message = $result -replace '^(not run|unknown): ', ''
    }
    # A change whose undo is armed: when (the computer's clock, with its
    # offset from UTC, and UTC), the state it sets back, and whether the
    # change was confirmed (the undo cancelled). Not confirmed, it is
    # undone at that time.
    $at = $null; $atUtc = $null; $to = $null; $confirmed = $null
    $u = $Record['Undo']
    if ($u) {
        $at = [DateTimeOffset]::Parse([string]$u.Local, [Globalization.CultureInfo]::InvariantCulture)
        $atUtc = $at.UtcDateTime
        $to = if ($u.Action -ceq 'a') { 'Enabled' } else { 'Disabled' }
        $confirmed = [bool]$Record['Confirmed']
        $when = '{0:HH:mm:ss} (UTC{0:zzz})' -f $at
        if ($Record['Cancelling'] -and -not $confirmed) {
            # Cut off while its undo was being cancelled.
            $confirmed = $null
            $result = "$result; whether its undo at $when was cancelled is not known, and it runs then unless confirmed"
            $message = (@($message, "It was cut off while its undo was being cancelled ($($Record['Cancelling'])). Get-VexlinChange tells whether the undo is still armed; Confirm-VexlinChange keeps the change.") | Where-Object { $_ }) -join ' '
        } elseif (-not $confirmed -and $result -ne 'undone') {
            if ($result -like 'changed*') { $result = "$result, undone at $when unless confirmed" }
            else { $result = "$result; its undo is armed for $when unless confirmed" }
            $message = (@($message, "The undo sets the device back to $($to.ToLowerInvariant()) at $when, the computer's time, unless the change is confirmed first (Confirm-VexlinChange).") | Where-Object { $_ }) -join ' '
        }
    }
    [pscustomobject]@{
        PSTypeName    = 'Vexlin.DeviceResult'
        ComputerName  = $Record.Name
        InstanceId    = $Record.InstanceId
        Action        = $Verb
        ExitStatus    = $status
        Result        = $result
        RestartNeeded = ($status -eq 0 -and $stderr.Count -gt 0)
        Duration      = $Record.Duration
        Message       = $message
        StandardError = [string[]]@($stderr)
        RevertAt      = $at
        RevertAtUtc   = $atUtc
        RevertsTo     = $to
        Confirmed     = $confirmed
    }
}

# Writes the result; a device not changed also as a non-terminating error
# whose target is that result, so that -ErrorAction, -ErrorVariable and $?
# work as for any command.
function Write-Result([System.Management.Automation.PSCmdlet] $Cmdlet, $Result) {
    if ($Result.PSObject.TypeNames[0] -eq 'Vexlin.Device') { return $Cmdlet.WriteObject($Result) }
    if ($Result.Action -eq 'Get') {
        $Cmdlet.WriteError((New-Object Management.Automation.ErrorRecord (
                    [InvalidOperationException]"$($Result.ComputerName): $($Result.Result)"), 'VexlinNotRun', 'NotSpecified', $Result))
        return
    }
    foreach ($line in @($Result.StandardError | Where-Object { $_ })) {
        $Cmdlet.WriteInformation("$($Result.ComputerName): $line", [string[]]@($Result.ComputerName))
    }
    $Cmdlet.WriteObject($Result)
    if ($Result.Result -in 'changed', 'changed, restart needed', 'already disabled', 'already enabled', 'undone') { return }
    $kind = Get-ErrorKind $Result.Result
    $text = ("$($Result.ComputerName): $($Result.Action.ToLowerInvariant()) $($Result.InstanceId)").TrimEnd() + ": $($Result.Result)"
    if ($Result.Message -and -not $Result.Result.EndsWith($Result.Message, [StringComparison]::Ordinal)) { $text += " ($($Result.Message))" }
    $Cmdlet.WriteError((New-Object Management.Automation.ErrorRecord (
                [InvalidOperationException]$text), $kind[0], $kind[1], $Result))
}

# The error id and category of a result that is not as asked: the id says
# whether vexlin certainly did not run, the category why.
function Get-ErrorKind([string] $Result) {
    $id = switch -Wildcard ($Result) {
        'not run: *' { 'VexlinNotRun'; break } 'unknown: *' { 'VexlinOutcomeUnknown'; break }
        'changed*unless confirmed' { 'VexlinNotConfirmed'; break } default { 'VexlinNotChanged' }
    }
    $category = switch -Wildcard ($Result) {
        'changed*unless confirmed' { 'OperationStopped'; break }
        '* time limit*' { 'OperationTimeout'; break }
        '*connection*' { 'ConnectionError'; break }
        '*no answer*' { 'ConnectionError'; break }
        '*SSH*' { 'ConnectionError'; break }
        '*connect*' { 'ConnectionError'; break }
        '* is not the program sent*' { 'SecurityError'; break }
        '* is not the reader sent*' { 'SecurityError'; break }
        'not run: no present device*' { 'ObjectNotFound'; break }
        'not run: the device does not match*' { 'ObjectNotFound'; break }
        'not run: no program for*' { 'NotInstalled'; break }
        'not run: *could not be sent*' { 'WriteError'; break }
        'not run: could not copy*' { 'WriteError'; break }
        'not run: the device cannot be disabled' { 'InvalidOperation'; break }
        'unknown: Windows reported success*' { 'InvalidResult'; break }
        'not run: *' { 'NotSpecified'; break }
        'unknown: *' { 'NotSpecified'; break }
        default { 'InvalidResult' }
    }
    $id, $category
}
