# The body of Enable-VexlinDevice and Disable-VexlinDevice, given the
# command's $PSCmdlet and its bound parameters: refuses what cannot be
# right before anything runs, asks ShouldProcess, runs vexlin here or on
# the computers, and writes one result per computer and ID, a failure
# also as a non-terminating error.
function Invoke-Device {
    param(
        [ValidateSet('a', 'd', IgnoreCase = $false)] [string] $Action,
        [string[]] $InstanceId,
        [System.Management.Automation.PSCmdlet] $Cmdlet,
        [Collections.IDictionary] $Parameters
    )
    # (A hashtable: $Bound['X'] is $null for a parameter not given.)
    $Bound = @{}
    foreach ($k in $Parameters.Keys) { $Bound[$k] = $Parameters[$k] }
    $verb = if ($Action -ceq 'a') { 'Enable' } else { 'Disable' }
    foreach ($id in $InstanceId) {
        if (-not (Test-InstanceId $id)) {
            $Cmdlet.ThrowTerminatingError((New-Object Management.Automation.ErrorRecord (
                        [ArgumentException]"'$id' is not a device instance ID: one holds printable ASCII only, no blank and no comma, fewer than 200 characters"),
                    'VexlinInvalidInstanceId', 'InvalidArgument', $id))
        }
    }
    $set = $Cmdlet.ParameterSetName
    $limits = @{ ThrottleLimit = 32; ConnectTimeoutSec = 30; RunTimeoutSec = 120 }
    foreach ($k in @($limits.Keys)) { if ($Bound.ContainsKey($k)) { $limits[$k] = $Bound[$k] } }
    try {
        $found = Resolve-Program $Bound['Program']
    } catch {
        $Cmdlet.ThrowTerminatingError((New-Object Management.Automation.ErrorRecord (
                    [IO.FileNotFoundException]"no vexlin.exe to run: $($_.Exception.Message)"), 'VexlinProgramNotFound', 'ObjectNotFound', $Bound['Program']))
    }

    if ($set -eq 'Local') {
        $name = [Environment]::MachineName
        $asked = @($InstanceId | Where-Object { $Cmdlet.ShouldProcess("$_ on $name", "$verb device") })
        if (-not $asked) { return }
        if (-not (Test-Elevation)) {
            $Cmdlet.ThrowTerminatingError((New-Object Management.Automation.ErrorRecord (
                        [UnauthorizedAccessException]"$verb-VexlinDevice needs an elevated PowerShell here: start PowerShell with 'Run as administrator'"),
                    'VexlinNotElevated', 'PermissionDenied', $name))
        }
        $machine = & $script:ProbeBlock $script:ModuleRoot
        $arch = switch ($machine.Architecture) { 'AMD64' { 'x64' } 'ARM64' { 'arm64' } 'x86' { 'x86' } default { '' } }
        if ($found.Programs.ContainsKey('any')) { $arch = 'any' }
        foreach ($id in $asked) {
            $started = Get-Date
            $record = @{ Name = $name; InstanceId = $id; ExitStatus = $null; StandardError = @(); Result = $null }
            if (-not $found.Programs.ContainsKey($arch)) {
                $record.Result = "not run: no program for this computer's processor '$($machine.Architecture)'"
            } else {
                $answer = & $script:RunBlock $found.Programs[$arch] $found.Hashes[$arch] $Action $id
                if ($answer -is [hashtable]) {
                    $record.ExitStatus = $answer.ExitStatus
                    $record.StandardError = @($answer.StandardError)
                } else { $record.Result = $answer }
            }
            $record.Duration = (Get-Date) - $started
            Write-Result $Cmdlet (New-Result $record $verb)
        }
        return
    }

    $targets = @(Get-Target $set $Bound $limits.ConnectTimeoutSec | Where-Object {
            $Cmdlet.ShouldProcess($_.Name, "$verb device $($InstanceId -join ', ')")
        })
    if (-not $targets) { return }
    $work = @{
        Targets = $targets; InstanceId = [string[]]$InstanceId; Action = $Action
        Programs = $found.Programs; Hashes = $found.Hashes; RemoteFolder = [string]$Bound['RemoteFolder']
    } + $limits
    Invoke-FanOut $work | ForEach-Object { Write-Result $Cmdlet (New-Result $_ $verb) }
}

# The result object of one computer and ID, from the fan-out's record.
function New-Result([hashtable] $Record, [string] $Verb) {
    $status = $Record.ExitStatus
    $stderr = @($Record.StandardError)
    $result = $Record.Result
    $message = $null
    if ($null -eq $result) {
        $result = switch ($status) {
            0 { if ($stderr.Count -gt 0) { 'changed, restart needed' } else { 'changed' } }
            1 { 'not changed' }
            default { "exit status $status" }
        }
        $message = $stderr -join [Environment]::NewLine
    } else {
        $message = $result -replace '^(not run|unknown): ', ''
    }
    [pscustomobject]@{
        PSTypeName    = 'Vexlin.DeviceResult'
        ComputerName  = $Record.Name
        InstanceId    = $Record.InstanceId
        Action        = $Verb
        ExitStatus    = $status
        Result        = $result
        RestartNeeded = ($status -eq 0 -and $stderr.Count -gt 0)
        Duration      = $Record.Duration
        Message       = $message
    }
}

# Writes the result; a device not changed also as a non-terminating error
# whose target is that result, so that -ErrorAction, -ErrorVariable and $?
# work as for any command.
function Write-Result([System.Management.Automation.PSCmdlet] $Cmdlet, $Result) {
    foreach ($line in @($Result.Message -split '\r?\n' | Where-Object { $_ -and $null -ne $Result.ExitStatus })) {
        $Cmdlet.WriteInformation("$($Result.ComputerName): $line", [string[]]@($Result.ComputerName))
    }
    $Cmdlet.WriteObject($Result)
    if ($Result.ExitStatus -eq 0) { return }
    $kind = switch -Wildcard ($Result.Result) {
        'not run: *' { 'VexlinNotRun', 'NotSpecified' }
        'unknown: *' { 'VexlinOutcomeUnknown', 'OperationTimeout' }
        default { 'VexlinNotChanged', 'InvalidResult' }
    }
    $text = "$($Result.ComputerName): $($Result.Action.ToLowerInvariant()) $($Result.InstanceId): $($Result.Result)"
    if ($Result.Message -and $Result.Result -notlike "*$($Result.Message)") { $text += " ($($Result.Message))" }
    $Cmdlet.WriteError((New-Object Management.Automation.ErrorRecord (
                [InvalidOperationException]$text), $kind[0], $kind[1], $Result))
}
