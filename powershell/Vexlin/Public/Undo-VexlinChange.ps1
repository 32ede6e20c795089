<#
.SYNOPSIS
Undoes changes now: runs their undos, on this computer or on computers.
.DESCRIPTION
Each undo armed (see Get-VexlinChange), of the devices given or all, is
run now, as its task would run at its time, and waited for (up to
-RunTimeoutSec); it is then removed. One Vexlin.Change is written for
each, with Result "undone", or why not (also as a non-terminating error).
.PARAMETER InstanceId
The devices whose undos are meant, exactly as their IDs are; by default
every undo armed.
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
ssh's -o options, as a hashtable (as for Disable-VexlinDevice).
.PARAMETER SSHConnection
One hashtable a computer: HostName, UserName, KeyFilePath, Port, Options.
.PARAMETER Session
Sessions already open (New-PSSession). They are left open.
.PARAMETER ThrottleLimit
How many computers are worked on at a time (32).
.PARAMETER ConnectTimeoutSec
How long a computer may take to open its session and answer (30).
.PARAMETER RunTimeoutSec
How long a computer's undos may take to be settled (120).
.OUTPUTS
Vexlin.Change
.LINK
Disable-VexlinDevice
.LINK
Enable-VexlinDevice
.EXAMPLE
Undo-VexlinChange -HostName admin@pc1 -InstanceId 'PCI\VEN_8086&DEV_15BB\3&11583659&0&FE'
Sets that device on pc1 back to its state before its change, now.
#>
function Undo-VexlinChange {
    [CmdletBinding(DefaultParameterSetName = 'Local', SupportsShouldProcess, ConfirmImpact = 'High')]
    [OutputType('Vexlin.Change')]
    param(
        [Parameter(Position = 0, ValueFromPipelineByPropertyName)]
        [ValidateNotNullOrEmpty()] [string[]] $InstanceId,

        [Parameter(Mandatory, ParameterSetName = 'ComputerName', ValueFromPipelineByPropertyName)]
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

        [ValidateRange(1, 1000)] [int] $ThrottleLimit = 32,
        [ValidateRange(1, 3600)] [int] $ConnectTimeoutSec = 30,
        [ValidateRange(1, 86400)] [int] $RunTimeoutSec = 120
    )
    begin { $ids = New-Object System.Collections.Generic.List[string] }
    process { foreach ($id in $InstanceId) { $ids.Add($id) } }
    end { Invoke-Change -Kind undo -InstanceId $ids -Cmdlet $PSCmdlet -Parameters $PSBoundParameters }
}
