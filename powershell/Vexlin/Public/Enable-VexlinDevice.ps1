<#
.SYNOPSIS
Enables hardware devices by their instance IDs, on this computer or on many
over PowerShell remoting, and says when a restart is needed.

.DESCRIPTION
Enable-VexlinDevice runs vexlin ("vexlin a ID") for each instance ID:
here by default, with the module's own program for this machine's
processor (as the machine has it, not as this PowerShell does); or on
computers over PowerShell remoting: WinRM with -ComputerName, SSH with
-HostName or -SSHConnection, or sessions already open with -Session.

On each computer it opens the session, asks the machine's processor and
the SHA256 of the vexlin.exe there, sends the program of that processor
only where it differs, checks its SHA256 there, and only then runs it,
up to ThrottleLimit computers at a time. Every computer costs at most
ConnectTimeoutSec and RunTimeoutSec, whatever it does: one that stops
answering is reported when its time is up, and left behind.

It writes one object per computer and ID (ComputerName, InstanceId,
Action, ExitStatus, Result, RestartNeeded, Duration, Message, the reason
or what a needed restart means in words, and StandardError, vexlin's own
lines; the default table shows Result and RestartNeeded first). Result is
"changed", "changed, restart needed", "not changed", "not run: ..." (vexlin
certainly did not start: the reason follows) or "unknown: ..." (vexlin was
told to run and its answer was lost: look at the device). Each result
that is not a change is also written as a non-terminating error whose
target object is the result, so -ErrorAction Stop stops at the first,
and -ErrorVariable collects them.

The devices are chosen on each computer from its present devices, as
vexlin-record reads them there (see Get-VexlinDevice): by -InstanceId,
-HardwareId, -Class, -FriendlyName and -Status, every one given having to
match. Every device chosen is changed, and gets a result of its own. An
ID must match exactly, capitals included; of several present devices with
the ID, the last one Windows lists is changed. An ID the read does not find
is still given to vexlin, whose answer is "not changed". Where a selection
by the other parameters matches nothing on a computer, its result is
"not run: no present device matches ...".

Before the change the device's state is read: one already enabled is
reported "already enabled", and vexlin is not run for it (this is not an
error).
After vexlin's success the device is read again, in the same call:
"changed" only when it is now enabled; "changed, restart needed" as
vexlin says, without that check (the device may stay as it was until the
restart); and "unknown: Windows reported success but the device is still
disabled" when it is not, as an error.

Here, PowerShell must be elevated (Run as administrator) to change a
device, and each input from the pipeline is worked on as it comes, its
results written at once; for computers, the IDs are gathered and sent in
one fan-out. On a remote computer, the session must be elevated. The
remote folder holds vexlin.exe and vexlin-record.exe.

.PARAMETER InstanceId
The device instance IDs, as Device Manager's "Device instance path" or
Get-PnpDevice's InstanceId give them. Takes strings from the pipeline,
and objects with an InstanceId property (Get-PnpDevice's). An ID that
holds a character no instance ID holds (a blank, a comma, a control
character, anything beyond ASCII) is refused before anything runs.

.PARAMETER HardwareId
Devices one of whose hardware IDs matches, wildcards allowed, blind to case.

.PARAMETER Class
Devices of the setup class (Camera, Net, ...), wildcards allowed, blind to case.

.PARAMETER FriendlyName
Devices whose name (the friendly name, or the description of a device
that has none, as Device Manager names it) matches, wildcards allowed,
blind to case.

.PARAMETER Status
Devices in the state: Enabled, Disabled, or Problem (enabled, but held by
another problem).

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
Where the program goes on each computer; by default its 64-bit Program
Files folder's vexlin, which only administrators can write to.

.PARAMETER ThrottleLimit
How many computers are worked on at a time (32).

.PARAMETER ConnectTimeoutSec
How long a computer may take to open its session and answer (30).

.PARAMETER RunTimeoutSec
How long the copy and the runs may take on a computer (120); here, how
long vexlin's runs may take, after which the one still running is stopped
and reported "unknown: no answer within the time limit ...".

.PARAMETER RevertAfter
Arms each change's undo first: on each computer, before its device is
changed, a one-time task of Task Scheduler that sets the device back, as
SYSTEM, at this span from then on the computer's own clock (or as soon as
it can, within a day, when the computer was off then). A computer where
it cannot be armed is not changed: "not run: the undo could not be armed:
...". After the change, the computer is reached again from scratch, a new
session within ConnectTimeoutSec, and its devices read: then the undo is
cancelled, and the result is "changed" with Confirmed true. Otherwise the
result is "changed, undone at HH:MM:SS (UTC+hh:mm) unless confirmed",
also as an error, and the device goes back at that time unless
Confirm-VexlinChange is run first. Here, at a console, the command asks
"Keep this change? It is undone at HH:MM:SS unless you answer Y": Y keeps
it, any other answer runs the undo now ("undone"), no answer leaves it to
run; outside a console nobody is asked and the undo stays armed. Results
then carry RevertAt (the computer's time, with its offset), RevertAtUtc,
RevertsTo and Confirmed. Refused before anything runs when not longer
than ConnectTimeoutSec + RunTimeoutSec (here, RunTimeoutSec). See
docs\undo.md.

.EXAMPLE
Enable-VexlinDevice -InstanceId 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3'

Enables the device on this computer, from an elevated PowerShell.

.EXAMPLE
Get-VexlinDevice -Class Camera | Enable-VexlinDevice

Enables every present camera on this computer.

.EXAMPLE
Enable-VexlinDevice -ComputerName (Get-Content computers.txt) -HardwareId 'USB\VID_046D&PID_C52B*'

Works on every device with that hardware ID on each computer, whatever
its instance ID there.

.EXAMPLE
Enable-VexlinDevice -ComputerName (Get-Content computers.txt) -InstanceId $id |
    Where-Object Result -notin 'changed', 'already enabled' | Export-Csv failed.csv

Enables the device on many computers over WinRM, and keeps the computers where
the device is not now as asked.

.EXAMPLE
Enable-VexlinDevice -HostName admin@pc1, admin@pc2:2222 -InstanceId $id -ErrorAction Stop

Over SSH; stops at the first computer where the device was not changed.

.EXAMPLE
Enable-VexlinDevice -ComputerName (Get-Content computers.txt) -InstanceId $id -RevertAfter (New-TimeSpan -Minutes 10) -Confirm:$false

Enables the device on each computer with its undo armed for ten minutes
later; where the computer cannot be reached again afterwards, the device
goes back by itself then.

.INPUTS
System.String, or any object with an InstanceId property.

.OUTPUTS
Vexlin.DeviceResult

.LINK
about_Vexlin

.LINK
docs\module.md, in the release archive beside the module
#>
function Enable-VexlinDevice {
    [CmdletBinding(SupportsShouldProcess, ConfirmImpact = 'Medium', DefaultParameterSetName = 'Local')]
    [OutputType('Vexlin.DeviceResult')]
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
        [ValidateRange(1, 86400)] [int] $RunTimeoutSec = 120,
        [timespan] $RevertAfter
    )
    # Here, each input as it comes; for computers, every ID in one fan-out.
    begin {
        $ids = New-Object System.Collections.Generic.List[string]
        $here = $PSCmdlet.ParameterSetName -eq 'Local'
    }
    process {
        if ($here) { Invoke-Device -Action a -InstanceId $InstanceId -Cmdlet $PSCmdlet -Parameters $PSBoundParameters }
        else { foreach ($id in $InstanceId) { $ids.Add($id) } }
    }
    end { if (-not $here) { Invoke-Device -Action a -InstanceId $ids -Cmdlet $PSCmdlet -Parameters $PSBoundParameters } }
}
