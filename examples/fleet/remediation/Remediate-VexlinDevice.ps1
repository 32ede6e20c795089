<#
.SYNOPSIS
Remediation script of the pair: runs vexlin and passes its exit status on,
so that the service reports success (0) or failure (1) as vexlin does.

.DESCRIPTION
vexlin must be on the machine already, deployed as an app into
C:\Program Files\vexlin, or installed by winget for the machine (its link
in C:\Program Files\WinGet\Links); the script uses the first of the two it
finds, or -Path, and fails when there is none. The service runs this script
as SYSTEM, which is elevated, and without arguments: set the defaults
below, the same as in Detect-VexlinDevice.ps1.

-HardwareId, when set, chooses every present device with a hardware ID
like it (any letter case, PowerShell's wildcards), as vexlin's reader,
vexlin-record.exe beside vexlin.exe, lists them. Each one not in the
wanted state is changed by its own instance ID; then the reader reads
them all again. Exit 0 when every vexlin run exited 0 and every chosen
device is in the wanted state after, 1 otherwise, and when no device is
chosen or the reader is missing or fails. It runs in ConstrainedLanguage
too.
#>
[CmdletBinding()]
param(
    [ValidateNotNullOrEmpty()]
    [string] $InstanceId = 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3',
    # Set to choose by hardware ID instead, e.g. 'USB\VID_046D&PID_C52B*'.
    [string] $HardwareId = '',
    # Exactly one of the two, in small letters: it becomes vexlin's action,
    # which takes a and d only (a D is answered with its usage text and
    # exit status 0, which reads as success).
    [ValidateSet('enabled', 'disabled', IgnoreCase = $false)]
    [string] $Wanted = 'disabled',
    [string] $Path
)

# A default is not validated: refuse an edited one that is not exactly
# one of the states, before anything runs.
$action = switch -CaseSensitive ($Wanted) {
    'enabled' { 'a' }
    'disabled' { 'd' }
}
if (-not $action) {
    Write-Error "refused: -Wanted is '$Wanted', not exactly 'enabled' or 'disabled'"
    exit 1
}
if ('InstanceId' -in $PSBoundParameters.Keys -and 'HardwareId' -in $PSBoundParameters.Keys) {
    Write-Error 'refused: give -InstanceId or -HardwareId, not both'
    exit 1
}

# Only places that only administrators can write to: not PATH, the current
# folder, a user's profile or ProgramData, since what is found runs as
# SYSTEM.
function Get-VexlinPlace {
    # The service runs 32-bit PowerShell unless told otherwise, and there
    # ProgramFiles names "Program Files (x86)"; ProgramW6432 names the
    # 64-bit one on 64-bit Windows and is not set on 32-bit Windows.
    $programFiles = if ($env:ProgramW6432) { $env:ProgramW6432 } else { $env:ProgramFiles }
    Join-Path $programFiles 'vexlin\vexlin.exe'
    Join-Path $programFiles 'WinGet\Links\vexlin.exe'
}

$places = if ($Path) { $Path } else { Get-VexlinPlace }
$vexlin = $places | Where-Object { Test-Path -LiteralPath $_ -PathType Leaf } | Select-Object -First 1
if (-not $vexlin) {
    # Without this, nothing runs and $LASTEXITCODE is empty: exit 0.
    Write-Error "vexlin.exe not found: looked for $($places -join ', ')"
    exit 1
}
# A relative -Path: the file that was found, not one of that name on PATH.
$vexlin = (Resolve-Path -LiteralPath $vexlin).ProviderPath
if (-not $HardwareId) {
    & $vexlin $action $InstanceId
    exit $LASTEXITCODE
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

function Read-Device([string] $Reader) {
    $record = & $Reader
    if ($LASTEXITCODE -ne 0) {
        Write-Error "reader failed: $Reader exited $LASTEXITCODE"
        exit 1
    }
    Read-Record $record
}

$reader = Join-Path (Split-Path -Parent $vexlin) 'vexlin-record.exe'
if (-not (Test-Path -LiteralPath $reader -PathType Leaf)) {
    Write-Error "reader not found: looked for $reader"
    exit 1
}
try {
    $chosen = @(Read-Device $reader | Where-Object { $_.HardwareId -like $HardwareId })
} catch {
    Write-Error "refused: -HardwareId '$HardwareId' is not a wildcard pattern: $($_.Exception.Message)"
    exit 1
}
if (-not $chosen) {
    Write-Error "not present: no device has a hardware ID like $HardwareId"
    exit 1
}
$status = 0
foreach ($device in $chosen) {
    if ((Get-DeviceState $device) -ceq $Wanted) { continue }
    & $vexlin $action $device.Id
    if ($LASTEXITCODE -ne 0) { $status = 1 }
}
# What the reader says now, of each device chosen: of several of one ID,
# the last, as vexlin changes that one.
$after = @(Read-Device $reader)
foreach ($device in $chosen) {
    $now = $after | Where-Object { $_.Hex -ceq $device.Hex } | Select-Object -Last 1
    $state = if ($now) { Get-DeviceState $now } else { 'not present' }
    Write-Output "$state`: $($device.Id)"
    if ($state -cne $Wanted) { $status = 1 }
}
exit $status
