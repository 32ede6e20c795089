# Where each processor's program and reader are, and their SHA256: the
# one file given, for every processor, with the reader beside it named as
# it is with -record before its extension (vexlin.exe, vexlin-record.exe);
# or a folder laid out as the release archive is (x64\vexlin.exe and
# x64\vexlin-record.exe, arm64\..., x86\...), the module's own when none
# is given.
function Resolve-Program([string] $Program) {
    $programs = @{}
    $readers = @{}
    if (-not $Program) { $Program = $script:ModuleRoot }
    $item = Get-Item -LiteralPath $Program -ErrorAction Stop
    if ($item.PSIsContainer) {
        foreach ($arch in 'x64', 'arm64', 'x86') {
            $exe = Join-Path $item.FullName (Join-Path $arch 'vexlin.exe')
            if (Test-Path -LiteralPath $exe -PathType Leaf) { $programs[$arch] = $exe }
        }
        if ($programs.Count -eq 0) { throw "$Program holds no x64, arm64 or x86 folder with vexlin.exe" }
    } else {
        $programs['any'] = $item.FullName
    }
    foreach ($arch in @($programs.Keys)) {
        $exe = $programs[$arch]
        $name = [IO.Path]::GetFileNameWithoutExtension($exe) + '-record' + [IO.Path]::GetExtension($exe)
        $reader = Join-Path (Split-Path -Parent $exe) $name
        if (-not (Test-Path -LiteralPath $reader -PathType Leaf)) { throw "$exe has no reader beside it ($name)" }
        $readers[$arch] = $reader
    }
    $hashes = @{}
    $readerHashes = @{}
    foreach ($arch in @($programs.Keys)) {
        $hashes[$arch] = (Get-FileHash -LiteralPath $programs[$arch] -Algorithm SHA256).Hash
        $readerHashes[$arch] = (Get-FileHash -LiteralPath $readers[$arch] -Algorithm SHA256).Hash
    }
    @{ Programs = $programs; Hashes = $hashes; Readers = $readers; ReaderHashes = $readerHashes }
}

# Whether this PowerShell may change devices here: on Windows, an
# elevated one (run as administrator); vexlin's own answer otherwise is
# Windows' refusal, not a good message.
function Test-Elevation {
    if ($env:OS -ne 'Windows_NT') { return $true }
    $principal = New-Object Security.Principal.WindowsPrincipal ([Security.Principal.WindowsIdentity]::GetCurrent())
    $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
}

# What a device instance ID is, as vexlin takes it: ! to DEL (0x21 to
# 0x7F), no blank, no comma, fewer than 200 characters. A mangled ID (a
# control character from an unquoted escape, a blank from a split line)
# is refused, not sent.
function Test-InstanceId([string] $Id) {
    $Id.Length -lt 200 -and $Id -cmatch '^[\x21-\x2B\x2D-\x7F]+\z'
}
