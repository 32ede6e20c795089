<#
.SYNOPSIS
Runs vexlin on many computers over PowerShell remoting and lists each
computer's exit status, failures last.

.DESCRIPTION
Copies vexlin.exe to each computer (New-PSSession, Copy-Item -ToSession),
runs it there with the action and the instance ID (Invoke-Command), and
collects the exit status. Only the exit status is used, never vexlin's
text:

  0      the device was changed (also when it asks for a restart)
  1      not changed: the device is not present there, or Windows refused
         the change (for one, the session was not elevated)
  none   the computer could not be reached, or the program not copied

The remoting session must be elevated on the remote computer: a domain
account in the local Administrators group is; a local account is only
where LocalAccountTokenFilterPolicy allows it. Run from Windows
PowerShell 5.1 or PowerShell 7.

.EXAMPLE
.\Invoke-VexlinFleet.ps1 -ComputerName (Get-Content hosts.txt) `
    -Action d -InstanceId 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3' `
    -Program .\x64\vexlin.exe
#>
[CmdletBinding()]
param(
    [Parameter(Mandatory)] [string[]] $ComputerName,
    [Parameter(Mandatory)] [ValidateSet('a', 'd')] [string] $Action,
    [Parameter(Mandatory)] [string] $InstanceId,
    [Parameter(Mandatory)] [string] $Program,
    [pscredential] $Credential,
    [string] $RemoteFolder = 'C:\Program Files\vexlin'
)

$results = foreach ($computer in $ComputerName) {
    $status = $null
    $problem = ''
    $session = $null
    try {
        $options = @{ ComputerName = $computer; ErrorAction = 'Stop' }
        if ($Credential) { $options.Credential = $Credential }
        $session = New-PSSession @options
        Invoke-Command -Session $session -ErrorAction Stop -ScriptBlock {
            param($folder)
            New-Item -ItemType Directory -Force -Path $folder | Out-Null
        } -ArgumentList $RemoteFolder
        $remote = Join-Path $RemoteFolder 'vexlin.exe'
        Copy-Item -Path $Program -Destination $remote -ToSession $session -Force -ErrorAction Stop
        # The ID goes as an argument of its own, never through a command line
        # built by hand, so its & and \ reach vexlin unchanged.
        $status = Invoke-Command -Session $session -ErrorAction Stop -ScriptBlock {
            param($exe, $action, $id)
            & $exe $action $id 2>$null | Out-Null
            $LASTEXITCODE
        } -ArgumentList $remote, $Action, $InstanceId
    } catch {
        $problem = $_.Exception.Message
    } finally {
        if ($session) { Remove-PSSession $session }
    }
    [pscustomobject]@{
        Computer   = $computer
        ExitStatus = $status
        Result     = switch ($status) {
            0       { 'changed' }
            1       { 'not changed' }
            $null   { "not run: $problem" }
            default { "exit status $status" }
        }
    }
}

# Successes first, failures last.
$results | Sort-Object @{ Expression = { $_.ExitStatus -ne 0 } }, Computer |
    Format-Table -AutoSize Computer, ExitStatus, Result
if ($results | Where-Object { $_.ExitStatus -ne 0 }) { exit 1 }
exit 0
