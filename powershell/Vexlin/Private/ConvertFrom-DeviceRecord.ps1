# Reading vexlin-record's list of devices, and choosing from it. These
# run on this side only (here, and in the fan-out's runspaces, which are
# given their text): a remote computer only hands back the reader's lines.

# Vexlin.Device objects from the reader's lines (or a simulated machine's
# device file, whose absent devices are skipped). A property line belongs
# to the device line above it; faults, delays and comments mean nothing
# here.
function ConvertFrom-DeviceRecord {
    param([AllowEmptyCollection()] [AllowEmptyString()] [string[]] $Line, [string] $ComputerName)
    $device = $null
    $n = 0
    foreach ($text in $Line) {
        $n++
        $text = $text.Trim(" `t`r")
        if (-not $text -or $text.StartsWith('#')) { continue }
        if ($text -cmatch '^(hex)?device[ \t]+(present|absent)[ \t]+(enabled|disabled)[ \t]+(none|restart|reboot)[ \t]+(.+)$') {
            if ($device) { New-DeviceObject $device }
            $id = $Matches[5]
            if ($Matches[1]) { $id = -join [char[]](ConvertFrom-HexText $id $n) }
            $device = $null
            if ($Matches[2] -ceq 'present') {
                $device = @{ ComputerName = $ComputerName; InstanceId = $id; Disabled = $Matches[3] -ceq 'disabled'
                    Problem = 0; RestartPending = $false; CanDisable = $true
                    Class = $null; ClassGuid = $null; FriendlyName = $null; Description = $null
                    HardwareId = New-Object Collections.Generic.List[string]
                    CompatibleId = New-Object Collections.Generic.List[string]
                }
            } else { $device = @{ Absent = $true } }
            continue
        }
        if ($text -cmatch '^(fault|delay|lasterror)([ \t]|$)') { continue }
        if (-not $device) { throw "line ${n}: a property before any device: '$text'" }
        if ($device.ContainsKey('Absent')) { continue }
        if ($text -cmatch '^(hex)?(class|classguid|hardwareid|compatibleid|description|friendlyname)[ \t]+(.+)$') {
            $value = $Matches[3]
            if ($Matches[1]) { $value = [Text.Encoding]::UTF8.GetString((ConvertFrom-HexText $value $n)) }
            switch -CaseSensitive ($Matches[2]) {
                'hardwareid' { $device.HardwareId.Add($value) }
                'compatibleid' { $device.CompatibleId.Add($value) }
                'classguid' { $device.ClassGuid = $value.ToLowerInvariant() }
                'class' { $device.Class = $value }
                'description' { $device.Description = $value }
                'friendlyname' { $device.FriendlyName = $value }
            }
        } elseif ($text -cmatch '^problem[ \t]+([0-9]+)$') {
            $device.Problem = [int]$Matches[1]
        } elseif ($text -ceq 'restartpending') {
            $device.RestartPending = $true
        } elseif ($text -ceq 'cannotdisable') {
            $device.CanDisable = $false
        } elseif ($text -cnotmatch '^installer[ \t]+ignores$') {
            throw "line ${n}: not a device property: '$text'"
        }
    }
    if ($device) { New-DeviceObject $device }
}

function ConvertFrom-HexText([string] $hex, [int] $n) {
    if ($hex.Length % 2 -or $hex -notmatch '^[0-9a-fA-F]*$') { throw "line ${n}: not hex digits: '$hex'" }
    [byte[]]@(for ($i = 0; $i -lt $hex.Length; $i += 2) { [Convert]::ToByte($hex.Substring($i, 2), 16) })
}

function New-DeviceObject([hashtable] $d) {
    if ($d.ContainsKey('Absent')) { return }
    $status = 'Enabled'
    $problem = 0
    if ($d.Disabled) { $status = 'Disabled'; $problem = 22 }
    elseif ($d.Problem) { $status = 'Problem'; $problem = $d.Problem }
    [pscustomobject]@{
        PSTypeName     = 'Vexlin.Device'
        ComputerName   = $d.ComputerName
        InstanceId     = $d.InstanceId
        Status         = $status
        ProblemCode    = $problem
        RestartPending = $d.RestartPending
        CanDisable     = $d.CanDisable
        Class          = $d.Class
        ClassGuid      = $d.ClassGuid
        FriendlyName   = $d.FriendlyName
        Description    = $d.Description
        HardwareId     = [string[]]$d.HardwareId.ToArray()
        CompatibleId   = [string[]]$d.CompatibleId.ToArray()
    }
}

# Whether a device is chosen by every part of the selection given (each
# part a list, any of whose values may match): InstanceId exactly,
# HardwareId against each of its hardware IDs, Class, FriendlyName (or
# the description of a device without one, as Device Manager names it),
# all three with wildcards and blind to case, and Status.
function Test-DeviceMatch($Device, [hashtable] $Select) {
    if ($Select.InstanceId -and -not ($Select.InstanceId -ccontains $Device.InstanceId)) { return $false }
    if ($Select.HardwareId) {
        $hit = $false
        foreach ($p in $Select.HardwareId) { foreach ($h in $Device.HardwareId) { if ($h -like $p) { $hit = $true } } }
        if (-not $hit) { return $false }
    }
    if ($Select.Class -and -not (Test-Like $Device.Class $Select.Class)) { return $false }
    if ($Select.FriendlyName) {
        $name = $Device.FriendlyName
        if (-not $name) { $name = $Device.Description }
        if (-not (Test-Like $name $Select.FriendlyName)) { return $false }
    }
    if ($Select.Status -and -not ($Select.Status -contains $Device.Status)) { return $false }
    $true
}

function Test-Like($value, [string[]] $patterns) {
    if ($null -eq $value) { return $false }
    foreach ($p in $patterns) { if ($value -like $p) { return $true } }
    $false
}

# The selection as the command was given it, without -InstanceId.
function Format-Selection([hashtable] $Select) {
    $parts = foreach ($k in 'HardwareId', 'Class', 'FriendlyName', 'Status') {
        if ($Select[$k]) { "-$k " + (@($Select[$k] | ForEach-Object { "'$_'" }) -join ', ') }
    }
    $parts -join ' '
}

# What to do on one computer, from its devices as read: one entry per
# device to change, InstanceId and Device (as read, or $null for an ID
# the read did not find: vexlin is still asked, and says so), or Result
# where nothing is to run.
function Get-DevicePlan([object[]] $Devices, [hashtable] $Select) {
    $others = Format-Selection $Select
    if ($Select.InstanceId) {
        foreach ($id in $Select.InstanceId) {
            $same = @($Devices | Where-Object { $_.InstanceId -ceq $id })
            # Of several devices with the ID, vexlin changes the last listed.
            if (-not $same) { @{ InstanceId = $id; Device = $null; Result = $null } }
            elseif (Test-DeviceMatch $same[-1] $Select) { @{ InstanceId = $id; Device = $same[-1]; Result = $null } }
            else { @{ InstanceId = $id; Device = $same[-1]; Result = "not run: the device does not match $others" } }
        }
        return
    }
    $chosen = @($Devices | Where-Object { Test-DeviceMatch $_ $Select })
    if (-not $chosen) { return @{ InstanceId = $null; Device = $null; Result = "not run: no present device matches $others" } }
    $seen = @{}
    foreach ($d in $chosen) {
        if ($seen.ContainsKey($d.InstanceId)) { continue }
        $seen[$d.InstanceId] = $true
        @{ InstanceId = $d.InstanceId; Device = $d; Result = $null }
    }
}

# What is known before vexlin runs for a device of the plan: a result, or
# $null when vexlin is to run.
function Get-ResultBefore($Device, [string] $Action) {
    if (-not $Device) { return $null }
    $disabled = $Device.Status -eq 'Disabled'
    if ($Action -ceq 'd') {
        if ($disabled) { return 'already disabled' }
        if (-not $Device.CanDisable) { return 'not run: the device cannot be disabled' }
    } elseif (-not $disabled) { return 'already enabled' }
    $null
}

# The answer of one change, judged against the device as read again
# after vexlin's success: a result where it is not simply vexlin's.
function Get-ResultAfter($Device, [string] $Action, [hashtable] $Answer) {
    if (-not $Device -or $Answer.ExitStatus -ne 0 -or @($Answer.StandardError).Count) { return $null }
    $was = if ($Action -ceq 'd') { 'enabled' } else { 'disabled' }
    if ($Answer['AfterError']) { return "unknown: Windows reported success, and the device could not be read again: $($Answer['AfterError'])" }
    $now = @(ConvertFrom-DeviceRecord $Answer['After'] | Where-Object { $_.InstanceId -ceq $Device.InstanceId })
    if (-not $now) { return 'unknown: Windows reported success but the device is no longer present' }
    $disabled = $now[-1].Status -eq 'Disabled'
    if (($Action -ceq 'd') -ne $disabled) { return "unknown: Windows reported success but the device is still $was" }
    $null
}

# Tab's answers for -InstanceId: this computer's present devices whose ID
# begins as typed (blind to case, as a user types), quoted, each with its
# name. Nothing where the reader cannot run.
function Get-InstanceIdCompletion([string] $Word, [string] $Program) {
    try {
        $found = Resolve-Program $Program
        $machine = & $script:ProbeBlock $script:ModuleRoot
        $arch = switch ($machine.Architecture) { 'AMD64' { 'x64' } 'ARM64' { 'arm64' } 'x86' { 'x86' } default { '' } }
        if ($found.Readers.ContainsKey('any')) { $arch = 'any' }
        $read = & $script:ReadBlock $found.Readers[$arch] $found.ReaderHashes[$arch] $null
        if ($read -isnot [hashtable] -or $read.ExitStatus -ne 0) { return }
        $devices = @(ConvertFrom-DeviceRecord $read.Lines)
    } catch { return }
    $typed = $Word.Trim("'", '"')
    foreach ($d in $devices | Sort-Object InstanceId) {
        if (-not $d.InstanceId.StartsWith($typed, [StringComparison]::OrdinalIgnoreCase)) { continue }
        $name = if ($d.FriendlyName) { $d.FriendlyName } elseif ($d.Description) { $d.Description } else { $d.InstanceId }
        New-Object Management.Automation.CompletionResult ("'" + $d.InstanceId.Replace("'", "''") + "'"), $d.InstanceId, 'ParameterValue', $name
    }
}
