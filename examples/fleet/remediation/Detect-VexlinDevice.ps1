<#
Detection script of an endpoint-management remediation pair (such as
Intune's Remediations): exit 0 when the device is in the wanted state,
exit 1 when it is not, and the service then runs Remediate-VexlinDevice.ps1.
It reads the state from Windows (Get-PnpDevice), not from vexlin.

Set the two values below. A device that is not present counts as not in
the wanted state: the remediation then fails, and the service reports it.
#>
$InstanceId = 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3'
$Wanted = 'disabled'   # or 'enabled'

$device = Get-PnpDevice -PresentOnly -InstanceId $InstanceId -ErrorAction SilentlyContinue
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
