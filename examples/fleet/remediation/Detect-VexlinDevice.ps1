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
    [ValidateSet('enabled', 'disabled')]
    [string] $Wanted = 'disabled'
)

# Get-PnpDevice takes -InstanceId as a pattern of any letter case; vexlin
# takes the ID byte for byte and, of several devices with it, changes the
# last one listed. Judge the device that vexlin would change.
$device = Get-PnpDevice -PresentOnly -InstanceId $InstanceId -ErrorAction SilentlyContinue |
    Where-Object InstanceId -CEQ $InstanceId | Select-Object -Last 1
if (-not $device) {
    Write-Output "not present: $InstanceId"
    exit 1
}
# Problem code 22 (CM_PROB_DISABLED) is what a disabled device has.
$disabled = [int]$device.ConfigManagerErrorCode -eq 22
$state = if ($disabled) { 'disabled' } else { 'enabled' }
Write-Output "$state`: $InstanceId"
if ($state -eq $Wanted) { exit 0 }
exit 1
