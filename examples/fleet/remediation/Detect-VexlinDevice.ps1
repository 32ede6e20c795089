<#
.SYNOPSIS
Detection script of an endpoint-management remediation pair (such as
Intune's Remediations): exit 0 when the device is in the wanted state,
exit 1 when it is not, and the service then runs Remediate-VexlinDevice.ps1.

.DESCRIPTION
It reads the state from Windows (Get-PnpDevice), not from vexlin. The
service runs the script without arguments: set the two defaults below, the
same as in Remediate-VexlinDevice.ps1. A device that is not present counts
as not in the wanted state: the remediation then fails, and the service
reports it.
#>
[CmdletBinding()]
param(
    [ValidateNotNullOrEmpty()]
    [string] $InstanceId = 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3',
    # Exactly one of the two, in small letters, as in
    # Remediate-VexlinDevice.ps1.
    [ValidateSet('enabled', 'disabled', IgnoreCase = $false)]
    [string] $Wanted = 'disabled'
)

# A default is not validated: refuse an edited one that is not exactly
# one of the states, as the remediation does.
if ($Wanted -cne 'enabled' -and $Wanted -cne 'disabled') {
    Write-Output "refused: -Wanted is '$Wanted', not exactly 'enabled' or 'disabled'"
    exit 1
}

# Get-PnpDevice takes -InstanceId as a wildcard pattern of any letter case,
# in which [ ] ` * ? are pattern characters, though an instance ID may hold
# them: asked for the ID with each of them escaped by a backtick, it finds
# the ID itself (and the ID in other capitals). (WildcardPattern's Escape
# leaves a lone backtick as it is before PowerShell 7.6, in Windows
# PowerShell too; -replace runs in ConstrainedLanguage.) vexlin takes the
# ID byte for byte and, of several devices with it, changes the last one
# listed: judge that one.
$pattern = $InstanceId -replace '([][`*?])', '`$1'
$device = Get-PnpDevice -PresentOnly -InstanceId $pattern -ErrorAction SilentlyContinue |
    Where-Object InstanceId -CEQ $InstanceId | Select-Object -Last 1
if (-not $device) {
    Write-Output "not present: $InstanceId"
    exit 1
}
# Problem code 22 (CM_PROB_DISABLED) is what a disabled device has.
$disabled = [int]$device.ConfigManagerErrorCode -eq 22
$state = if ($disabled) { 'disabled' } else { 'enabled' }
Write-Output "$state`: $InstanceId"
if ($state -ceq $Wanted) { exit 0 }
exit 1
