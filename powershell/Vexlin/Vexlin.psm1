# The module's functions: Public\ holds the commands it exports (the
# manifest lists them), Private\ what they share.
Set-StrictMode -Version 2
$script:ModuleRoot = $PSScriptRoot
foreach ($folder in 'Private', 'Public') {
    foreach ($file in Get-ChildItem -LiteralPath (Join-Path $PSScriptRoot $folder) -Filter *.ps1) {
        . $file.FullName
    }
}
