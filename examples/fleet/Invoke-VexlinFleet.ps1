<#
.SYNOPSIS
Runs vexlin on many computers at once over PowerShell remoting, and writes
one object per computer: the module Vexlin's fan-out, as a script that
keeps the objects and the exit status a scheduled task can branch on.

.DESCRIPTION
Works on up to ThrottleLimit computers at a time, each on its own: opens
its session (WinRM with -ComputerName, SSH with -HostName or
-SSHConnection), asks the computer its processor and the SHA256 of the
vexlin.exe it already holds, sends the program of that processor only
when the computer's copy differs, checks there that the program's SHA256
is the local file's, and runs it. Every computer costs at most its two
time limits, whatever it does: one that stops answering is reported when
its time is up and left behind, and holds no other computer up.

The device's state is read before and after the change, and vexlin's
exit status is judged, never its text:

  0, "changed"               changed, and the device is now as asked
  0 and a line on stderr     changed, restart needed (every failure exits 1)
  none, "already disabled"   the device was as asked: vexlin did not run
    (or "already enabled")
  1                          not changed: the device is not present there,
                             or Windows refused the change
  none, "not run: ..."       vexlin certainly did not start there (the
                             reason follows)
  none, "unknown: ..."       vexlin was sent the command to run and its
                             answer was lost: it may have changed the device
  0, "unknown: ..."          vexlin reported success, but the device is
                             still as it was

The objects are the module's (Vexlin.DeviceResult), each written as soon
as its computer is done: ComputerName, InstanceId, Action, ExitStatus,
Result, RestartNeeded, Duration, Message (the reason, in words) and
StandardError (vexlin's own lines, also written to the information
stream, tagged with the computer's name). Computer, the name this script
gave ComputerName before, is kept as an alias of it. The script ends with
exit status 1 when the device of any computer is not now as asked
(changed, or already so), or when a change made with -RevertAfter was not
confirmed.

Started on its own (powershell -File or pwsh -File), the script ends its
PowerShell process once its output is written: a WinRM computer whose
link went silent leaves a remote runspace behind, and closing PowerShell
would wait on it. Called from another script (& .\Invoke-VexlinFleet.ps1)
it returns as any script does, with the exit status in $LASTEXITCODE,
and that caller's process may wait so. Dot-sourced, it sets
$LASTEXITCODE and returns, without ending its caller.

-Verbose is passed to the module, which then writes a line for each
computer as it is done.

It runs the module Vexlin (Disable-VexlinDevice, Enable-VexlinDevice):
the one beside it in the release archive (Vexlin\), or else the one
installed. The session must be elevated on the remote computer: a domain
account in the local Administrators group is; a local account, or an
account of another domain, is only where LocalAccountTokenFilterPolicy
allows it.
WinRM works from Windows PowerShell 5.1 and PowerShell 7; SSH needs
PowerShell 7 on both ends. What runs on the computers works in
ConstrainedLanguage (AppLocker, WDAC); this script itself needs
FullLanguage, and says so before it contacts anyone.

.PARAMETER Program
A vexlin.exe, sent to every computer; or a folder laid out as the release
archive is (x64\vexlin.exe, arm64\vexlin.exe, x86\vexlin.exe), from which
each computer gets the program of its processor, as the computer's own
PROCESSOR_ARCHITECTURE setting names it (not the remote process's, which
an emulated x64 PowerShell on ARM64 has as AMD64).

.PARAMETER RemoteFolder
Where the program goes on each computer. By default the remote computer's
own 64-bit Program Files folder (ProgramW6432, or else ProgramFiles), in
a folder vexlin, which only administrators can write to.

.PARAMETER SSHOption
Options for ssh. Unless given here, BatchMode is yes (a computer whose
host key is not known fails at once instead of asking on the terminal),
and ServerAliveInterval 10 with ServerAliveCountMax 3 end a link that
goes silent.

.PARAMETER ThrottleLimit
How many computers are worked on at a time. A computer left behind at
its time limit no longer counts.

.PARAMETER ConnectTimeoutSec
How long a computer may take to open its session and answer what
processor and program it has. One that cannot be reached costs no more
than this.

.PARAMETER RunTimeoutSec
How long the copy and the run may take on each computer; one still busy
then is reported without an exit status and left behind.

.PARAMETER RevertAfter
Arms each change's undo on its computer first, to set the device back at
this span from then on the computer's clock unless the change is
confirmed; the script confirms it by reaching the computer again (the
module's -RevertAfter; docs\undo.md). A change not confirmed is written
"changed, undone at ... unless confirmed", with Confirmed false, and makes
the exit status 1: that computer is not known to be settled.

.EXAMPLE
.\Invoke-VexlinFleet.ps1 -ComputerName (Get-Content hosts.txt) -Action d `
    -InstanceId 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3' -Program .\vexlin-1.0.0-windows

.EXAMPLE
.\Invoke-VexlinFleet.ps1 -HostName pc1, admin@pc2:2222 -Action a -InstanceId $id `
    -Program .\release | Where-Object Result -notin 'changed', 'already enabled' | Export-Csv failed.csv
#>
[CmdletBinding(SupportsShouldProcess, ConfirmImpact = 'Medium', DefaultParameterSetName = 'WinRM')]
param(
    [Parameter(Mandatory, ParameterSetName = 'WinRM', ValueFromPipeline)]
    [ValidateNotNullOrEmpty()] [string[]] $ComputerName,
    [Parameter(ParameterSetName = 'WinRM')] [pscredential] $Credential,
    [Parameter(ParameterSetName = 'WinRM')] [switch] $UseSSL,

    [Parameter(Mandatory, ParameterSetName = 'SSH', ValueFromPipeline)]
    [ValidateNotNullOrEmpty()] [string[]] $HostName,
    [Parameter(ParameterSetName = 'SSH')] [string] $UserName,
    [Parameter(ParameterSetName = 'SSH')] [string] $KeyFilePath,
    [Parameter(ParameterSetName = 'SSH')] [hashtable] $SSHOption,
    [Parameter(Mandatory, ParameterSetName = 'SSHConnection')]
    [ValidateNotNullOrEmpty()] [hashtable[]] $SSHConnection,

    # vexlin answers any other action, 'D' among them, with its usage text
    # and exit status 0: the letter case must be exact.
    [Parameter(Mandatory)] [ValidateSet('a', 'd', IgnoreCase = $false)] [string] $Action,
    # One ID; a character no instance ID holds (a blank, a comma, a control
    # character) is refused before any computer is contacted.
    [Parameter(Mandatory)] [ValidateNotNullOrEmpty()] [string] $InstanceId,
    [Parameter(Mandatory)]
    [ValidateScript({ Test-Path -LiteralPath $_ })] [string] $Program,
    [string] $RemoteFolder,
    [ValidateRange(1, 1000)] [int] $ThrottleLimit = 32,
    [ValidateRange(1, 3600)] [int] $ConnectTimeoutSec = 30,
    [ValidateRange(1, 86400)] [int] $RunTimeoutSec = 120,
    [timespan] $RevertAfter
)

begin {
    # The fan-out needs .NET; under AppLocker or WDAC an untrusted script
    # runs in ConstrainedLanguage, where it would fail half-way.
    if ($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage') {
        throw ('Invoke-VexlinFleet.ps1 runs in FullLanguage only, and this session is in ' +
            "$($ExecutionContext.SessionState.LanguageMode): no computer was contacted. " +
            'Run it where policy trusts it (the signed release, under a policy that allows its publisher).')
    }
    Set-StrictMode -Version 2
    $bundled = Join-Path (Split-Path (Split-Path $PSScriptRoot)) (Join-Path 'Vexlin' 'Vexlin.psd1')
    if (Test-Path -LiteralPath $bundled) { Import-Module $bundled -ErrorAction Stop -Verbose:$false }
    else { Import-Module Vexlin -ErrorAction Stop -Verbose:$false }
    $targets = New-Object System.Collections.Generic.List[object]
    $seen = @{}

    function Get-TargetName($target) {
        if ($target -is [hashtable]) {
            foreach ($key in 'HostName', 'ComputerName') {
                if ($target.ContainsKey($key)) { return [string]$target[$key] }
            }
            return '?'
        }
        [string]$target
    }

    # Whether this PowerShell was started to run this script: its command
    # line names this file (after -File, or alone, as pwsh and powershell
    # take a script's path), the script was called from no other, and
    # -NoExit was not asked for.
    function Test-OwnProcess([string] $caller) {
        if ($caller) { return $false }
        $line = @([Environment]::GetCommandLineArgs() | Select-Object -Skip 1)
        if ($line | Where-Object { $_ -match '^[-/]noe' }) { return $false }
        foreach ($arg in $line) {
            try { $path = [IO.Path]::GetFullPath($arg) } catch { continue }
            if ($path -eq $PSCommandPath) { return $true }
        }
        $false
    }

    function Get-TargetKey($target) {
        $key = (Get-TargetName $target).ToLowerInvariant()
        if ($target -is [hashtable] -and $target.ContainsKey('Port')) { $key += ":$($target.Port)" }
        $key
    }
}

process {
    $items = @()
    if ($PSCmdlet.ParameterSetName -eq 'WinRM') { $items = $ComputerName }
    elseif ($PSCmdlet.ParameterSetName -eq 'SSH') { $items = $HostName }
    else { $items = $SSHConnection }
    foreach ($target in $items) {
        $key = Get-TargetKey $target
        if ($seen.ContainsKey($key)) { Write-Warning "$(Get-TargetName $target) is listed twice"; continue }
        $seen[$key] = $true
        if ($PSCmdlet.ShouldProcess((Get-TargetName $target), "vexlin $Action '$InstanceId'")) {
            $targets.Add($target)
        }
    }
}

end {
    if ($targets.Count -eq 0) { return }
    # Asked above, computer by computer; the module's failures are in its
    # objects, which this script turns into its own.
    $call = @{
        InstanceId = $InstanceId; Program = $Program; ThrottleLimit = $ThrottleLimit
        ConnectTimeoutSec = $ConnectTimeoutSec; RunTimeoutSec = $RunTimeoutSec
        Confirm = $false; WhatIf = $false; ErrorAction = 'SilentlyContinue'; InformationAction = 'Ignore'
    }
    if ($RemoteFolder) { $call.RemoteFolder = $RemoteFolder }
    if ($PSBoundParameters.ContainsKey('RevertAfter')) { $call.RevertAfter = $RevertAfter }
    switch ($PSCmdlet.ParameterSetName) {
        'WinRM' {
            $call.ComputerName = [string[]]$targets
            if ($Credential) { $call.Credential = $Credential }
            if ($UseSSL) { $call.UseSSL = $true }
        }
        'SSH' {
            $call.HostName = [string[]]$targets
            if ($UserName) { $call.UserName = $UserName }
            if ($KeyFilePath) { $call.KeyFilePath = $KeyFilePath }
            if ($SSHOption) { $call.SSHOption = $SSHOption }
        }
        'SSHConnection' { $call.SSHConnection = [hashtable[]]$targets }
    }
    $command = if ($Action -ceq 'a') { 'Enable-VexlinDevice' } else { 'Disable-VexlinDevice' }
    if ($VerbosePreference -ne 'SilentlyContinue') { $call.Verbose = $true }
    # Started on its own, the script writes its output itself, so that it
    # is all written before the process ends.
    $own = $false
    if ($MyInvocation.InvocationName -ne '.') { $own = Test-OwnProcess $MyInvocation.ScriptName }
    $out = $null
    if ($own) {
        $out = { Out-Default }.GetSteppablePipeline()
        $out.Begin($true)
    }
    # Exit status 0 alone is no success: a device still as it was after
    # vexlin's has its own result. A change not confirmed is undone at its
    # time: its computer is not known to be settled.
    $failed = $false
    & $command @call | ForEach-Object {
        Add-Member -InputObject $_ -MemberType AliasProperty -Name Computer -Value ComputerName
        foreach ($line in $_.StandardError) { Write-Information "$($_.ComputerName): $line" -Tags $_.ComputerName }
        if (-not ($_.Result -like 'changed*' -or $_.Result -like 'already *') -or ($_.RevertAt -and -not $_.Confirmed)) { $failed = $true }
        if ($out) { $out.Process($_) } else { $_ }
    }
    $status = 0
    if ($failed) { $status = 1 }
    if ($out) {
        $out.End()
        [Console]::Out.Flush()
        [Environment]::Exit($status)
    }
    if ($MyInvocation.InvocationName -eq '.') {
        $global:LASTEXITCODE = $status
        return
    }
    exit $status
}
