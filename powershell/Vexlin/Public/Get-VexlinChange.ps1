<#
.SYNOPSIS
Lists the undos armed on this computer or on computers: the changes that
are set back at their time unless confirmed.
.DESCRIPTION
Each undo is a one-time task of Task Scheduler (under \Vexlin\) that runs
vexlin as SYSTEM to set one device back. Get-VexlinChange writes one
Vexlin.Change for each armed and not yet run: ComputerName, InstanceId,
RevertsTo (the state it sets the device back to: Enabled or Disabled), At
(when, in this computer's local time), TaskName, and Result "armed". A
computer with none writes nothing; one that could not be asked is written
as a non-terminating error.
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
Get-VexlinChange -HostName admin@pc1, admin@pc2
Lists the undos armed on both computers.
#>
function Get-VexlinChange {
    [CmdletBinding(DefaultParameterSetName = 'Local')]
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
    end { Invoke-Change -Kind changes -InstanceId $ids -Cmdlet $PSCmdlet -Parameters $PSBoundParameters }
}
