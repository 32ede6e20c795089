<#
.SYNOPSIS
Detection script of an endpoint-management remediation pair (such as
Intune's Remediations): exit 0 when the device is in the wanted state,
exit 1 when it is not, and the service then runs Remediate-VexlinDevice.ps1.

.DESCRIPTION
It reads the state with vexlin's reader, vexlin-record.exe, from where
the remediation finds vexlin.exe (C:\Program Files\vexlin, or winget's
links for the machine), or -Path; not with Get-PnpDevice, which Windows 7,
8.1 and Server 2012 R2 do not have. It runs in ConstrainedLanguage too, as
on a computer under WDAC or AppLocker.

The service runs the script without arguments: set the defaults below, the
same as in Remediate-VexlinDevice.ps1. -InstanceId chooses the present
device of exactly that ID (of several, the last one listed, which is the
one vexlin changes); -HardwareId, when set, chooses every present device
with a hardware ID like it (any letter case, PowerShell's wildcards), and
all of them must be in the wanted state, at least one being there.

One line is written for each device judged, "<state>: <instance ID>", the
state being enabled, disabled or "problem <code>" (enabled, but held by
another problem: not the wanted state either way). Exit 1 also when no
device is chosen, and when the reader is missing or fails: the line then
says "reader not found" or "reader failed", not a device's state. The
service knows only 0 and 1: the remediation runs, and detection after it
reports the same line, so the fault shows in the service's report.
#>
[CmdletBinding()]
param(
    [ValidateNotNullOrEmpty()]
    [string] $InstanceId = 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3',
    # Set to choose by hardware ID instead, e.g. 'USB\VID_046D&PID_C52B*'.
    [string] $HardwareId = '',
    # Exactly one of the two, in small letters, as in
    # Remediate-VexlinDevice.ps1.
    [ValidateSet('enabled', 'disabled', IgnoreCase = $false)]
    [string] $Wanted = 'disabled',
    # The reader, when it is elsewhere.
    [string] $Path
)

# A default is not validated: refuse an edited one that is not exactly
# one of the states, as the remediation does.
if ($Wanted -cne 'enabled' -and $Wanted -cne 'disabled') {
    Write-Output "refused: -Wanted is '$Wanted', not exactly 'enabled' or 'disabled'"
    exit 1
}
if ('InstanceId' -in $PSBoundParameters.Keys -and 'HardwareId' -in $PSBoundParameters.Keys) {
    Write-Output 'refused: give -InstanceId or -HardwareId, not both'
    exit 1
}
# The reader writes an ID's bytes as CM_Get_Device_IDA gives them; an
# instance ID is ASCII, and compared as such.
if (-not $HardwareId -and $InstanceId -cmatch '[^\x01-\x7f]') {
    Write-Output "refused: -InstanceId holds characters outside ASCII: $InstanceId"
    exit 1
}

# The places the remediation looks for vexlin.exe, for the reader beside
# it: only places that only administrators can write to. The service runs
# 32-bit PowerShell unless told otherwise, where ProgramFiles names
# "Program Files (x86)"; ProgramW6432 names the 64-bit one.
function Get-ReaderPlace {
    $programFiles = if ($env:ProgramW6432) { $env:ProgramW6432 } else { $env:ProgramFiles }
    Join-Path $programFiles 'vexlin\vexlin-record.exe'
    Join-Path $programFiles 'WinGet\Links\vexlin-record.exe'
}

# Text, two lowercase hex digits a character: an ASCII ID as the reader
# writes its bytes. Compared so, IDs match byte for byte, with none of a
# culture's rules and no decoding.
function ConvertTo-Hex([string] $Text) {
    $digits = foreach ($c in $Text.ToCharArray()) { '{0:x2}' -f [int]$c }
    -join $digits
}

# UTF-8 bytes in hex to text, with arithmetic only (ConstrainedLanguage
# has no Encoding).
function ConvertFrom-Hex([string] $Hex) {
    $bytes = for ($i = 0; $i + 1 -lt $Hex.Length; $i += 2) { [int]('0x' + $Hex.Substring($i, 2)) }
    $bytes = @($bytes)
    $text = ''
    $i = 0
    while ($i -lt $bytes.Count) {
        $b = $bytes[$i]
        $more = 0
        $c = $b
        if ($b -ge 0xF0) { $more = 3; $c = $b -band 0x07 }
        elseif ($b -ge 0xE0) { $more = 2; $c = $b -band 0x0F }
        elseif ($b -ge 0xC0) { $more = 1; $c = $b -band 0x1F }
        elseif ($b -ge 0x80) { $c = 0xFFFD }
        for ($k = 1; $k -le $more; $k++) { $c = ($c -shl 6) -bor ($bytes[$i + $k] -band 0x3F) }
        $i += 1 + $more
        if ($c -ge 0x10000) {
            $c -= 0x10000
            $text += [string][char](0xD800 + ($c -shr 10)) + [string][char](0xDC00 + ($c -band 0x3FF))
        } else {
            $text += [string][char]$c
        }
    }
    $text
}

# The present devices of a record, in its order, as hashtables (a
# cast to an object is not allowed in ConstrainedLanguage): ID, its hex, state,
# problem code and hardware IDs. A property belongs to the device line
# above it; those of an absent device are dropped with it.
function Read-Record([string[]] $Lines) {
    $device = $null
    foreach ($line in $Lines) {
        if ($line -cmatch '^(hex)?device (present|absent) (enabled|disabled) (none|restart|reboot) (.*)$') {
            if ($device) { $device }
            $device = $null
            if ($Matches[2] -cne 'present') { continue }
            $value = $Matches[5].Trim()
            if ($Matches[1]) {
                $hex = $value.ToLowerInvariant()
                $id = ConvertFrom-Hex $hex
            } else {
                $hex = ConvertTo-Hex $value
                $id = $value
            }
            $device = @{ Id = $id; Hex = $hex; Disabled = ($Matches[3] -ceq 'disabled'); Problem = 0; HardwareId = @() }
        } elseif ($device -and $line -cmatch '^\s*(hex)?hardwareid (.*)$') {
            $value = $Matches[2].Trim()
            if ($Matches[1]) { $value = ConvertFrom-Hex $value }
            $device.HardwareId += $value
        } elseif ($device -and $line -cmatch '^\s*problem (\d+)\s*$') {
            $device.Problem = [int]$Matches[1]
        }
    }
    if ($device) { $device }
}

function Get-DeviceState($Device) {
    if ($Device.Disabled) { 'disabled' }
    elseif ($Device.Problem) { "problem $($Device.Problem)" }
    else { 'enabled' }
}

$places = if ($Path) { $Path } else { Get-ReaderPlace }
$reader = $places | Where-Object { Test-Path -LiteralPath $_ -PathType Leaf } | Select-Object -First 1
if (-not $reader) {
    Write-Output "reader not found: looked for $($places -join ', ')"
    exit 1
}
$reader = (Resolve-Path -LiteralPath $reader).ProviderPath
$record = & $reader
if ($LASTEXITCODE -ne 0) {
    Write-Output "reader failed: $reader exited $LASTEXITCODE"
    exit 1
}
$devices = @(Read-Record $record)

if ($HardwareId) {
    try {
        $chosen = @($devices | Where-Object { $_.HardwareId -like $HardwareId })
    } catch {
        Write-Output "refused: -HardwareId '$HardwareId' is not a wildcard pattern: $($_.Exception.Message)"
        exit 1
    }
    if (-not $chosen) {
        Write-Output "not present: no device has a hardware ID like $HardwareId"
        exit 1
    }
    $status = 0
    foreach ($device in $chosen) {
        $state = Get-DeviceState $device
        Write-Output "$state`: $($device.Id)"
        if ($state -cne $Wanted) { $status = 1 }
    }
    exit $status
}

$hex = ConvertTo-Hex $InstanceId
$device = $devices | Where-Object { $_.Hex -ceq $hex } | Select-Object -Last 1
if (-not $device) {
    Write-Output "not present: $InstanceId"
    exit 1
}
$state = Get-DeviceState $device
Write-Output "$state`: $InstanceId"
if ($state -ceq $Wanted) { exit 0 }
exit 1
