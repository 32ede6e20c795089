<#
.SYNOPSIS
Lists the present hardware devices, on this computer or on many over
PowerShell remoting, as vexlin reads them: to find the devices that
Disable-VexlinDevice and Enable-VexlinDevice work on, and to see that they
did.

.DESCRIPTION
Get-VexlinDevice runs vexlin-record, the project's reader of devices,
which lists every present device with its state and names, and writes one
Vexlin.Device object per device chosen: ComputerName, InstanceId, Status
(Enabled, Disabled, or Problem: enabled but held by another problem),
ProblemCode (the CM_PROB_* code: 22 for a disabled device, 0 for one
without a problem), RestartPending, CanDisable, Class, ClassGuid,
FriendlyName, Description, HardwareId and CompatibleId.

With none of -InstanceId, -HardwareId, -Class, -FriendlyName and -Status it
lists every present device; with several, a device must match every one
given. Here it runs the module's reader for this machine's processor; on
computers, the reader is sent, hash-checked and run as
Disable-VexlinDevice does with vexlin (the same parameters, limits and
reports). A computer where nothing could be read, or where nothing
matches, is written as a non-terminating error ("pc1: not run: ...").
The reader's list is read here, never on the computer.

How it differs from Get-PnpDevice:
- It lists present devices only (as Get-PnpDevice -PresentOnly).
- Status is Enabled, Disabled or Problem, not OK, Error, Degraded or
  Unknown; a disabled device is Disabled, never Error.
- InstanceId is the ID exactly as the narrow (A) interface gives it,
  which is the ID vexlin matches, byte for byte.
- It needs no elevation.
- It works on Windows 7, 8.1 and Server 2012 R2 as on later ones, where
  Get-PnpDevice (Windows 8 and later, PnpDevice module) is not there.

The list's format is described in the project's docs/device-file.md.

.PARAMETER InstanceId
Devices by instance ID, exactly, capitals included (as vexlin matches
them). Takes strings from the pipeline, and objects with an InstanceId
property. Completes with Tab from this computer's present devices.

.PARAMETER HardwareId
Devices one of whose hardware IDs matches, wildcards allowed, blind to case.

.PARAMETER Class
Devices of the setup class (Camera, Net, ...), wildcards allowed, blind to case.

.PARAMETER FriendlyName
Devices whose name (the friendly name, or the description of a device
that has none, as Device Manager names it) matches, wildcards allowed,
blind to case.

.PARAMETER Status
Devices in the state: Enabled, Disabled or Problem.

.PARAMETER ComputerName
Computers to reach over WinRM.

.PARAMETER Credential
The account for WinRM; by default the current user.

.PARAMETER UseSSL
WinRM over HTTPS.

.PARAMETER HostName
Computers to reach over SSH (user@host:port), PowerShell 7 on both ends.

.PARAMETER UserName
The SSH user, where -HostName does not name one.

.PARAMETER KeyFilePath
The SSH key file.

.PARAMETER SSHOption
ssh's -o options, as a hashtable. Unless given, BatchMode is yes (a
computer whose host key is not known fails at once, never asking on the
terminal), and ServerAliveInterval 10 with ServerAliveCountMax 3.

.PARAMETER SSHConnection
One hashtable a computer: HostName, UserName, KeyFilePath, Port, Options.

.PARAMETER Session
Sessions already open (New-PSSession). They are left open.

.PARAMETER Program
A vexlin.exe to run everywhere, with vexlin-record.exe beside it; or a
folder laid out as the release archive is (x64\vexlin.exe and
x64\vexlin-record.exe, arm64\..., x86\...). By default the module's own
programs.

.PARAMETER RemoteFolder
Where the reader goes on each computer; by default its 64-bit Program
Files folder's vexlin, which only administrators can write to.

.PARAMETER ThrottleLimit
How many computers are worked on at a time (32).

.PARAMETER ConnectTimeoutSec
How long a computer may take to open its session and answer (30).

.PARAMETER RunTimeoutSec
How long the copy and the read may take on a computer (120).

.EXAMPLE
Get-VexlinDevice -Class Camera

Finds this computer's cameras.

.EXAMPLE
Get-VexlinDevice -FriendlyName '*Webcam*' | Disable-VexlinDevice -Confirm:$false
Get-VexlinDevice -FriendlyName '*Webcam*'

Disables every device named like a webcam here, then reads them again to
see each Disabled.

.EXAMPLE
Get-VexlinDevice -HostName admin@pc1, admin@pc2 -HardwareId 'USB\VID_046D&PID_C52B*' |
    Format-Table ComputerName, InstanceId, Status

Finds, on each computer, the devices with that hardware ID, whose
instance IDs differ from one computer to the next.

.EXAMPLE
Get-VexlinDevice -ComputerName (Get-Content computers.txt) -Status Problem

Lists the devices that are enabled but held by a problem, with its code.

.INPUTS
System.String, or any object with an InstanceId property.

.OUTPUTS
Vexlin.Device

.LINK
Disable-VexlinDevice

.LINK
Enable-VexlinDevice

.LINK
about_Vexlin

.LINK
docs\module.md, in the release archive beside the module
#>
function Get-VexlinDevice {
    [CmdletBinding(DefaultParameterSetName = 'Local')]
    [OutputType('Vexlin.Device')]
    param(
        [Parameter(Position = 0, ValueFromPipeline, ValueFromPipelineByPropertyName)]
        [ValidateNotNullOrEmpty()] [string[]] $InstanceId,
        [SupportsWildcards()] [ValidateNotNullOrEmpty()] [string[]] $HardwareId,
        [SupportsWildcards()] [ValidateNotNullOrEmpty()] [string[]] $Class,
        [SupportsWildcards()] [ValidateNotNullOrEmpty()] [string[]] $FriendlyName,
        [ValidateSet('Enabled', 'Disabled', 'Problem')] [string[]] $Status,

        [Parameter(Mandatory, ParameterSetName = 'ComputerName')]
        [ValidateNotNullOrEmpty()] [string[]] $ComputerName,
        [Parameter(ParameterSetName = 'ComputerName')] [pscredential] $Credential,
        [Parameter(ParameterSetName = 'ComputerName')] [switch] $UseSSL,

        [Parameter(Mandatory, ParameterSetName = 'HostName')]
        [ValidateNotNullOrEmpty()] [string[]] $HostName,
        [Parameter(ParameterSetName = 'HostName')] [string] $UserName,
        [Parameter(ParameterSetName = 'HostName')] [string] $KeyFilePath,
        [Parameter(ParameterSetName = 'HostName')] [hashtable] $SSHOption,

        [Parameter(Mandatory, ParameterSetName = 'SSHConnection')]
        [ValidateNotNullOrEmpty()] [hashtable[]] $SSHConnection,

        [Parameter(Mandatory, ParameterSetName = 'Session')]
        [ValidateNotNullOrEmpty()] [System.Management.Automation.Runspaces.PSSession[]] $Session,

        [ValidateScript({ Test-Path -LiteralPath $_ })] [string] $Program,
        [Parameter(ParameterSetName = 'ComputerName')] [Parameter(ParameterSetName = 'HostName')]
        [Parameter(ParameterSetName = 'SSHConnection')] [Parameter(ParameterSetName = 'Session')]
        [string] $RemoteFolder,
        [ValidateRange(1, 1000)] [int] $ThrottleLimit = 32,
        [ValidateRange(1, 3600)] [int] $ConnectTimeoutSec = 30,
        [ValidateRange(1, 86400)] [int] $RunTimeoutSec = 120
    )
    # Here, each input as it comes; for computers, every ID in one fan-out.
    begin {
        $ids = New-Object System.Collections.Generic.List[string]
        $here = $PSCmdlet.ParameterSetName -eq 'Local'
    }
    process {
        if ($here) { Invoke-Device -Action read -InstanceId $InstanceId -Cmdlet $PSCmdlet -Parameters $PSBoundParameters }
        else { foreach ($id in $InstanceId) { $ids.Add($id) } }
    }
    end { if (-not $here) { Invoke-Device -Action read -InstanceId $ids -Cmdlet $PSCmdlet -Parameters $PSBoundParameters } }
}
