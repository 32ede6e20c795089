<#
.SYNOPSIS
Remediation script of the pair: runs vexlin and passes its exit status on,
so that the service reports success (0) or failure (1) as vexlin does.

.DESCRIPTION
vexlin must be on the machine already, deployed as an app into
C:\Program Files\vexlin, or installed by winget for the machine (its link
in C:\Program Files\WinGet\Links); the script uses the first of the two it
finds, or -Path, and fails when there is none. The service runs this script
as SYSTEM, which is elevated, and without arguments: set the two defaults
below, the same as in Detect-VexlinDevice.ps1.
#>
[CmdletBinding()]
param(
    [ValidateNotNullOrEmpty()]
    [string] $InstanceId = 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3',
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
& $vexlin $action $InstanceId
exit $LASTEXITCODE
