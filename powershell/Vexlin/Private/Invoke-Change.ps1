# The body of Get-VexlinChange, Confirm-VexlinChange and Undo-VexlinChange:
# the undos armed on this computer or on computers (Kind changes), each
# cancelled so that its change is kept (confirm), or run now (undo). Writes
# one Vexlin.Change a computer and undo; a computer that could not be
# asked, or an undo not settled, also as a non-terminating error.
function Invoke-Change {
    param(
        [ValidateSet('changes', 'confirm', 'undo')] [string] $Kind,
        [AllowEmptyCollection()] [string[]] $InstanceId,
        [System.Management.Automation.PSCmdlet] $Cmdlet,
        [Collections.IDictionary] $Parameters
    )
    $Bound = @{}
    foreach ($k in $Parameters.Keys) { $Bound[$k] = $Parameters[$k] }
    $select = @{ InstanceId = @($InstanceId | Where-Object { $_ }); HardwareId = @(); Class = @(); FriendlyName = @(); Status = @() }
    $limits = @{ ThrottleLimit = 32; ConnectTimeoutSec = 30; RunTimeoutSec = 120 }
    foreach ($k in @($limits.Keys)) { if ($Bound.ContainsKey($k)) { $limits[$k] = $Bound[$k] } }
    $verb = switch ($Kind) { 'changes' { 'Get' } 'confirm' { 'Confirm' } 'undo' { 'Undo' } }
    $what = switch ($Kind) { 'confirm' { 'Keep the changes, cancelling their undos' } 'undo' { 'Undo the changes now' } default { $null } }
    $set = $Cmdlet.ParameterSetName
    if ($set -eq 'Local') {
        $records = @(Get-ChangeHere $Kind $select $Cmdlet $what $limits.RunTimeoutSec)
    } else {
        $targets = @(Get-Target $set $Bound $limits.ConnectTimeoutSec | Where-Object { -not $what -or $Cmdlet.ShouldProcess($_.Name, $what) })
        if (-not $targets) { return }
        $work = @{
            Targets = $targets; Select = $select; Action = $Kind
            Programs = @{}; Hashes = @{}; Readers = @{}; ReaderHashes = @{}; RemoteFolder = ''
        } + $limits
        $records = @(Invoke-FanOut $work)
    }
    foreach ($r in $records) { Write-Change $Cmdlet $verb $r }
}

# The same, here: the blocks run in this PowerShell.
function Get-ChangeHere([string] $Kind, [hashtable] $Select, $Cmdlet, [string] $What, [int] $RunTimeoutSec) {
    $name = [Environment]::MachineName
    $started = [DateTime]::UtcNow
    $list = & $script:ListUndoBlock
    if ($list -is [string]) { return @{ Name = $name; InstanceId = $null; Result = $list; Undo = $null; Duration = [DateTime]::UtcNow - $started } }
    $armed = @($list | Where-Object { $_.Action -and -not $_.Ran -and (-not $Select.InstanceId -or $Select.InstanceId -ccontains $_.InstanceId) })
    if ($armed -and $What -and -not $Cmdlet.ShouldProcess($name, $What)) { return }
    $done = @{}
    $names = [string[]]@($armed | ForEach-Object { $_.TaskName })
    if ($armed -and $Kind -eq 'confirm') { $done = & $script:CancelUndoBlock $names }
    if ($armed -and $Kind -eq 'undo') { $done = & $script:RunUndoBlock $names $RunTimeoutSec }
    foreach ($u in $armed) {
        $result = 'armed'
        if ($Kind -eq 'confirm') {
            $result = 'kept'
            if ($done[$u.TaskName]) { $result = "not run: the undo could not be cancelled: $($done[$u.TaskName])" }
        } elseif ($Kind -eq 'undo') {
            $r = $done[$u.TaskName]
            $result = if (-not $r) { 'unknown: no answer for this undo' }
            elseif ($r['Error']) { "not run: the undo could not be run: $($r['Error'])" }
            elseif ($r['ExitStatus'] -eq 0) { 'undone' } else { "not changed: the undo's exit status was $($r['ExitStatus'])" }
        }
        @{ Name = $name; InstanceId = $u.InstanceId; Result = $result; Undo = $u; Duration = [DateTime]::UtcNow - $started }
    }
}

# One record as a Vexlin.Change: the device, the state the undo sets it
# back to, and when (this computer's local time).
function Write-Change($Cmdlet, [string] $Verb, [hashtable] $Record) {
    $u = $Record.Undo
    $at = $null
    $to = $null
    if ($u) {
        $at = [datetime]::Parse([string]$u.At, [Globalization.CultureInfo]::InvariantCulture, [Globalization.DateTimeStyles]::AdjustToUniversal).ToLocalTime()
        $to = if ($u.Action -ceq 'a') { 'Enabled' } else { 'Disabled' }
    }
    $change = [pscustomobject]@{
        PSTypeName = 'Vexlin.Change'; ComputerName = $Record.Name; InstanceId = $Record.InstanceId
        RevertsTo = $to; At = $at; Action = $Verb; Result = $Record.Result; TaskName = $(if ($u) { $u.TaskName })
    }
    $Cmdlet.WriteObject($change)
    if ($change.Result -in 'armed', 'kept', 'undone') { return }
    $kind = Get-ErrorKind ([string]$change.Result)
    $text = ("$($change.ComputerName): $($Verb.ToLowerInvariant()) $($change.InstanceId)").TrimEnd() + ": $($change.Result)"
    $Cmdlet.WriteError((New-Object Management.Automation.ErrorRecord ([InvalidOperationException]$text), $kind[0], $kind[1], $change))
}
