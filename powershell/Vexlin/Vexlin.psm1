# The module's functions: Public\ holds the commands it exports (the
# manifest lists them), Private\ what they share.
Set-StrictMode -Version 2
$script:ModuleRoot = $PSScriptRoot
foreach ($folder in 'Private', 'Public') {
    foreach ($file in Get-ChildItem -LiteralPath (Join-Path $PSScriptRoot $folder) -Filter *.ps1) {
        . $file.FullName
    }
}

# -InstanceId completes with Tab from this computer's present devices.
Register-ArgumentCompleter -CommandName Get-VexlinDevice, Disable-VexlinDevice, Enable-VexlinDevice -ParameterName InstanceId -ScriptBlock {
    param($commandName, $parameterName, $wordToComplete, $commandAst, $fakeBoundParameters)
    Get-InstanceIdCompletion $wordToComplete $fakeBoundParameters['Program']
}

# The fan-out's spare worker processes go with the module.
$ExecutionContext.SessionState.Module.OnRemove = { Stop-SpareWorker }
