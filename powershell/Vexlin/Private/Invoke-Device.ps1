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
    try {
        $found = Resolve-Program $Bound['Program']
    } catch {
        $Cmdlet.ThrowTerminatingError((New-Object Management.Automation.ErrorRecord (
                    [IO.FileNotFoundException]"no vexlin.exe to run: $($_.Exception.Message)"), 'VexlinProgramNotFound', 'ObjectNotFound', $Bound['Program']))
    }

    if ($set -eq 'Local') {
        Invoke-Here $Action $verb $select $found $Cmdlet $limits.RunTimeoutSec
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
        RemoteFolder = [string]$Bound['RemoteFolder']
    } + $limits
    Invoke-FanOut $work | ForEach-Object { Write-Result $Cmdlet (New-Result $_ $verb) }
}

# The selection as the user would read it.
function Format-Wanted([hashtable] $Select) {
    $text = Format-Selection $Select
    if ($Select.InstanceId) { $text = ("$($Select.InstanceId -join ', ') $text").Trim() }
    $text
}

# This computer: reads the devices (only those with the ID, for an ID
# alone), then works on each chosen one as the fan-out does on a computer.
function Invoke-Here([string] $Action, [string] $Verb, [hashtable] $Select, [hashtable] $Found, $Cmdlet, [int] $RunTimeoutSec) {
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
            $answer = Invoke-Limited $script:RunBlock @($exe, $Found.Hashes[$arch], $Action, $p.InstanceId, $reader, $readerWant) $deadline
            if ($answer -is [hashtable]) {
                $record.ExitStatus = $answer.ExitStatus
                $record.StandardError = @($answer.StandardError)
                $record.Result = Get-ResultAfter $p.Device $Action $answer
            } else { $record.Result = $answer }
        }
        $record.Duration = (Get-Date) - $started
        Write-Result $Cmdlet (New-Result $record $Verb)
    }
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
    if ($Result.Result -in 'changed', 'changed, restart needed', 'already disabled', 'already enabled') { return }
    $kind = Get-ErrorKind $Result.Result
    $text = ("$($Result.ComputerName): $($Result.Action.ToLowerInvariant()) $($Result.InstanceId)").TrimEnd() + ": $($Result.Result)"
    if ($Result.Message -and $Result.Result -notlike "*$($Result.Message)") { $text += " ($($Result.Message))" }
    $Cmdlet.WriteError((New-Object Management.Automation.ErrorRecord (
                [InvalidOperationException]$text), $kind[0], $kind[1], $Result))
}

# The error id and category of a result that is not as asked: the id says
# whether vexlin certainly did not run, the category why.
function Get-ErrorKind([string] $Result) {
    $id = switch -Wildcard ($Result) { 'not run: *' { 'VexlinNotRun' } 'unknown: *' { 'VexlinOutcomeUnknown' } default { 'VexlinNotChanged' } }
    $category = switch -Wildcard ($Result) {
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
