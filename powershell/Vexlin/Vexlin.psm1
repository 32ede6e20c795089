# The module's functions: Public\ holds the commands it exports (the
# manifest lists them), Private\ what they share.
Set-StrictMode -Version 2
# The commands make .NET objects of their own (lists, error records, the
# runspace of a local run): in ConstrainedLanguage, as AppLocker or WDAC
# loads a module they do not trust, they would fail half-way with "Cannot
# create type". (What they send to other computers needs no more than
# ConstrainedLanguage there.)
if ($ExecutionContext.SessionState.LanguageMode -eq 'ConstrainedLanguage') {
    throw ('The module Vexlin runs in FullLanguage only, and PowerShell loaded it in ConstrainedLanguage: ' +
        'nothing was run. Use it where policy trusts it (the signed release, under a policy that allows its publisher).')
}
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
