<#
Remediation script of the pair: runs vexlin and passes its exit status on,
so that the service reports success (0) or failure (1) as vexlin does.
vexlin must be on the machine already (deployed as an app, or by
winget); the service runs this script as SYSTEM, which is elevated.

Set the same values as in Detect-VexlinDevice.ps1.
#>
$InstanceId = 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3'
$Wanted = 'disabled'   # or 'enabled'
$Vexlin = 'C:\Program Files\vexlin\vexlin.exe'

$action = if ($Wanted -eq 'disabled') { 'd' } else { 'a' }
& $Vexlin $action $InstanceId
exit $LASTEXITCODE
