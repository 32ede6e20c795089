# The README's PowerShell examples, run as they are written, where
# PowerShell on Linux can run them. Each is found by the marker on a line of
# its own before its code block, "<!-- snippet: NAME -->", and the code block
# that follows it (indented or fenced).
#
# VEXLIN_SOURCE_DIR (default: the repository this file is in) and
# VEXLIN_BUILD_DIR (default: its build/) name the trees; the Linux program
# is BUILD_DIR/native/vexlin, and a release archive that cpack made, where
# there is one, is in BUILD_DIR/win64/package.

BeforeDiscovery {
    # For the tables; the same as in the README's examples.
    $id = 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3'
}

BeforeAll {
    $source = if ($env:VEXLIN_SOURCE_DIR) { $env:VEXLIN_SOURCE_DIR } else { (Resolve-Path "$PSScriptRoot/../..").Path }
    $build = if ($env:VEXLIN_BUILD_DIR) { $env:VEXLIN_BUILD_DIR } else { Join-Path $source build }

    function Get-Snippet {
        param([string] $Name)
        $lines = Get-Content -LiteralPath (Join-Path $source README.md)
        $at = @(for ($i = 0; $i -lt $lines.Count; $i++) {
                if ($lines[$i].Trim() -eq "<!-- snippet: $Name -->") { $i }
            })
        if ($at.Count -ne 1) { throw "README.md has $($at.Count) markers of the snippet $Name" }
        $i = $at[0] + 1
        while ($i -lt $lines.Count -and -not $lines[$i].Trim()) { $i++ }
        $code = if ($lines[$i] -match '^\s*(```|~~~)') {
            $fence = $Matches[1]
            for ($i++; $i -lt $lines.Count -and $lines[$i] -notmatch "^\s*$fence"; $i++) { $lines[$i] }
        } else {
            for (; $i -lt $lines.Count -and ($lines[$i] -match '^(    |\t)' -or -not $lines[$i].Trim()); $i++) {
                $lines[$i] -replace '^(    |\t)'
            }
        }
        if (-not "$code".Trim()) { throw "no code block after the marker of the snippet $Name" }
        ($code -join "`n").Trim()
    }

    # As a user pastes it at a prompt, in the folder given. Gives what it
    # wrote, errors and vexlin's standard error included: nothing, when
    # all went well.
    function Invoke-Snippet {
        param([string] $Code, [string] $In = $TestDrive)
        $ErrorActionPreference = 'Continue'
        Push-Location $In
        try {
            & ([scriptblock]::Create($Code)) 2>&1
        } finally {
            Pop-Location
        }
    }
}

Describe 'the check of a download' {
    BeforeAll {
        $snippet = Get-Snippet verify-download
        if ($snippet -notmatch "\`$zip = '([^']+)'") { throw "the download check names no archive" }
        $zip = $Matches[1]
        $package = Join-Path $build win64/package

        # An archive laid out as the release is, and its SHA256SUMS, with
        # the line of a file whose name begins with the archive's first.
        $stage = Join-Path $TestDrive stage
        foreach ($file in 'x64/vexlin.exe', 'x86/vexlin.exe', 'arm64/vexlin.exe', 'README.md', 'LICENSE') {
            New-Item -Force (Join-Path $stage $file) -Value "$file $(New-Guid)" | Out-Null
        }
        $made = Join-Path $TestDrive made
        New-Item -ItemType Directory $made | Out-Null
        Compress-Archive -Path "$stage/*" -DestinationPath (Join-Path $made $zip)
        $hash = (Get-FileHash (Join-Path $made $zip) -Algorithm SHA256).Hash.ToLower()
        Set-Content (Join-Path $made SHA256SUMS) "$('0' * 64)  $zip.sig", "$hash  $zip"

        # A folder with the archive and its sums, as downloaded.
        function New-Download {
            param([string] $From, [switch] $Changed, [switch] $Unlisted)
            $dir = Join-Path $TestDrive ([guid]::NewGuid())
            New-Item -ItemType Directory $dir | Out-Null
            Copy-Item (Join-Path $From $zip), (Join-Path $From SHA256SUMS) $dir
            if ($Changed) {
                $bytes = [IO.File]::ReadAllBytes((Join-Path $dir $zip))
                $bytes[[int]($bytes.Length / 2)] = $bytes[[int]($bytes.Length / 2)] -bxor 1
                [IO.File]::WriteAllBytes((Join-Path $dir $zip), $bytes)
            }
            if ($Unlisted) {
                Get-Content (Join-Path $From SHA256SUMS) | Where-Object { $_ -notlike "*  $zip" } |
                    Set-Content (Join-Path $dir SHA256SUMS)
            }
            $dir
        }

        # Every file of the archive, unpacked under release/ with its bytes.
        function Assert-Unpacked {
            param([string] $Dir)
            Add-Type -AssemblyName System.IO.Compression.FileSystem
            $archive = [IO.Compression.ZipFile]::OpenRead((Join-Path $Dir $zip))
            try {
                $entries = $archive.Entries | Where-Object Name
                $entries | Should -Not -BeNullOrEmpty
                foreach ($entry in $entries) {
                    $stream = $entry.Open()
                    try {
                        $want = (Get-FileHash -InputStream $stream -Algorithm SHA256).Hash
                    } finally {
                        $stream.Dispose()
                    }
                    (Get-FileHash (Join-Path $Dir release $entry.FullName)).Hash | Should -Be $want -Because $entry.FullName
                }
            } finally {
                $archive.Dispose()
            }
        }
    }

    It 'unpacks <Case>, and unpacks it again over an earlier unpacking' -ForEach @(
        @{ Case = 'an archive of its own'; Real = $false }
        @{ Case = 'the release archive cpack made'; Real = $true }
    ) {
        if ($Real -and -not (Test-Path (Join-Path $package $zip))) {
            Set-ItResult -Skipped -Because "there is no $package/$zip (cpack --preset windows makes it)"
            return
        }
        $dir = New-Download -From ($Real ? $package : $made)
        Invoke-Snippet $snippet -In $dir | Should -BeNullOrEmpty
        Assert-Unpacked $dir
        # An earlier unpacking, one of its files since changed.
        Set-Content (Join-Path $dir release/x64/vexlin.exe) 'changed'
        Invoke-Snippet $snippet -In $dir | Should -BeNullOrEmpty
        Assert-Unpacked $dir
    }

    It 'refuses <Case>, and unpacks nothing' -ForEach @(
        @{ Case = 'an archive with one byte changed'; Changed = $true }
        @{ Case = 'an archive that SHA256SUMS does not list'; Unlisted = $true }
        @{ Case = 'the release archive with one byte changed'; Changed = $true; Real = $true }
    ) {
        if ($Real -and -not (Test-Path (Join-Path $package $zip))) {
            Set-ItResult -Skipped -Because "there is no $package/$zip (cpack --preset windows makes it)"
            return
        }
        $dir = New-Download -From ($Real ? $package : $made) -Changed:$Changed -Unlisted:$Unlisted
        { Invoke-Snippet $snippet -In $dir } | Should -Throw "$zip does not match SHA256SUMS"
        Join-Path $dir release | Should -Not -Exist
    }
}

Describe 'the examples that call vexlin' {
    BeforeAll {
        $native = Join-Path $build native/vexlin
        if (-not (Test-Path -LiteralPath $native -PathType Leaf)) {
            throw "no ${native}: build it with cmake --workflow --preset native"
        }
        $id = 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3'   # as above
        $other = 'PCI\VEN_8086&DEV_15BB&SUBSYS_00008086&REV_10\3&11583659&0&FE'

        # vexlin on PATH, as the README asks.
        $bin = Join-Path $TestDrive bin
        New-Item -ItemType Directory $bin | Out-Null
        New-Item -ItemType SymbolicLink (Join-Path $bin vexlin) -Target $native | Out-Null
        $saved = @{}
        foreach ($name in 'PATH', 'VEXLIN_SIM_DEVICES', 'VEXLIN_SIM_TRACE') {
            $saved[$name] = [Environment]::GetEnvironmentVariable($name)
        }
        $env:PATH = $bin + [IO.Path]::PathSeparator + $env:PATH

        # A machine of its own for each case, and the trace of what vexlin
        # asked of it.
        function Set-Machine {
            param([string[]] $Devices)
            $dir = Join-Path $TestDrive ([guid]::NewGuid())
            New-Item -ItemType Directory $dir | Out-Null
            $env:VEXLIN_SIM_DEVICES = Join-Path $dir devices.txt
            $env:VEXLIN_SIM_TRACE = Join-Path $dir trace.txt
            Set-Content $env:VEXLIN_SIM_DEVICES $Devices
        }
        function Get-Calls([string] $Function) {
            @(Get-Content -ErrorAction Ignore $env:VEXLIN_SIM_TRACE | Where-Object { $_ -like "$Function(*" }).Count
        }
        # Each run of vexlin asks for the list of devices once.
        function Get-Runs { Get-Calls SetupDiGetClassDevsA }

        if (-not (Get-Command Get-PnpDevice -ErrorAction Ignore)) {
            # Windows' own, for Mock to stand in for.
            function Get-PnpDevice {
                [CmdletBinding()]
                param([string[]] $InstanceId, [string[]] $FriendlyName, [switch] $PresentOnly)
            }
        }
    }
    AfterAll {
        foreach ($name in $saved.Keys) { [Environment]::SetEnvironmentVariable($name, $saved[$name]) }
    }

    Context 'finding, changing and verifying with the module' {
        BeforeAll {
            $snippet = Get-Snippet find-change-verify
            # The module as it ships, with the Linux programs in place of
            # the x64 ones, and this computer taken for an x64 one.
            $programs = Join-Path $TestDrive programs
            foreach ($arch in 'x64', 'arm64', 'x86') {
                New-Item -ItemType Directory (Join-Path $programs $arch) | Out-Null
                Copy-Item $native (Join-Path $programs "$arch/vexlin.exe")
                Copy-Item "$native-record" (Join-Path $programs "$arch/vexlin-record.exe")
            }
            $modules = Join-Path $TestDrive modules
            & cmake "-DSOURCE_DIR=$source" "-DOUT_DIR=$modules" "-DPROGRAMS_DIR=$programs" -P (Join-Path $source cmake/module.cmake) | Out-Null
            if ($LASTEXITCODE -ne 0) { throw 'cmake/module.cmake could not lay out the module' }
            $savedArch = $env:PROCESSOR_ARCHITECTURE
            $env:PROCESSOR_ARCHITECTURE = 'AMD64'
            Import-Module (Join-Path $modules Vexlin/Vexlin.psd1) -Force
            $camera = 'USB\VID_046D&PID_085B\6&1F6C82D0&0&3'
            $machine = "device present enabled none $camera", '  class Camera', '  hardwareid USB\VID_046D&PID_085B',
                '  friendlyname Logitech BRIO', "device present enabled none $other", '  class Net', '  description Intel(R) Ethernet Connection'
        }
        AfterAll {
            Remove-Module Vexlin -ErrorAction Ignore
            $env:PROCESSOR_ARCHITECTURE = $savedArch
        }

        It 'lists the camera enabled, disables it alone, and lists it disabled' {
            Set-Machine $machine
            $text = (Invoke-Snippet $snippet | Out-String -Width 80) -split '\r?\n' | Where-Object { $_.Trim() }
            $rows = @($text | Where-Object { $_ -match 'Logitech BRIO|^changed ' } | ForEach-Object { ($_ -split '\s+')[0] })
            $rows | Should -Be @('Enabled', 'changed', 'Disabled')
            @($text | Where-Object { $_ -like '*Intel*' }).Count | Should -Be 0
            $after = @($machine)
            $after[0] = "device present disabled none $camera"
            Get-Content $env:VEXLIN_SIM_DEVICES | Should -Be $after
        }

        It 'says already disabled when run again, and runs vexlin no more' {
            $disabled = @($machine)
            $disabled[0] = "device present disabled none $camera"
            Set-Machine $disabled
            $text = Invoke-Snippet $snippet | Out-String -Width 80
            $text | Should -Match '(?m)^already disabled +USB'
            Get-Calls SetupDiCallClassInstaller | Should -Be 0
            Get-Content $env:VEXLIN_SIM_DEVICES | Should -Be $disabled
        }
    }

    Context 'disabling and enabling a device' {
        BeforeAll {
            $snippet = Get-Snippet restart-device
        }

        It 'disables and enables it' {
            Set-Machine "device present enabled none $id"
            Invoke-Snippet $snippet | Should -BeNullOrEmpty
            Get-Runs | Should -Be 2
            Get-Calls SetupDiCallClassInstaller | Should -Be 2
            Get-Content $env:VEXLIN_SIM_DEVICES | Should -Be "device present enabled none $id"
        }

        It 'stops after a disable that fails: <Case>' -ForEach @(
            @{ Case = 'the device is absent'; Devices = @("device absent enabled none $id") }
            @{ Case = 'the class installer refuses'; Devices = @("device present enabled none $id", 'fault SetupDiCallClassInstaller 1 0xE0000235') }
        ) {
            Set-Machine $Devices
            { Invoke-Snippet $snippet } | Should -Throw 'disable failed (1)'
            Get-Runs | Should -Be 1
            Get-Content $env:VEXLIN_SIM_DEVICES | Should -Be $Devices
        }
    }

    Context 'finding a device by name and disabling it' {
        BeforeAll {
            $snippet = Get-Snippet disable-by-name
        }

        It 'disables the one present device of that name' {
            Set-Machine "device present enabled none $other", "device present enabled none $id"
            Mock Get-PnpDevice { [pscustomobject]@{ FriendlyName = 'Intel(R) Ethernet Connection'; InstanceId = $other } } -ParameterFilter { $PresentOnly }
            Invoke-Snippet $snippet | Should -BeNullOrEmpty
            Get-Content $env:VEXLIN_SIM_DEVICES | Should -Be "device present disabled none $other", "device present enabled none $id"
        }

        It 'stops, running nothing, when <Count> present devices have the name' -ForEach @(
            @{ Count = 0 }
            @{ Count = 2 }
        ) {
            Mock Get-PnpDevice {
                if (-not $Count) { Write-Error 'No matching Win32_PnPEntity objects found' -Category ObjectNotFound; return }
                foreach ($n in 1..$Count) { [pscustomobject]@{ FriendlyName = "Intel(R) Ethernet #$n"; InstanceId = "PCI\VEN_8086\$n" } }
            }
            Mock vexlin { }
            { Invoke-Snippet $snippet } | Should -Throw "$Count present devices are named *, not one"
            Should -Invoke vexlin -Times 0 -Exactly
        }
    }
}

Describe "Asking Windows for the machine's processor" {
    BeforeAll {
        $snippet = Get-Snippet machine-processor
        # Windows' own, for Mock to stand in for: the registry's answer.
        function Get-ItemProperty { param([Parameter(Position = 0)] [string[]] $Path) }
    }

    It 'gives the machine''s processor, not the prompt''s: <Machine> where the prompt says <Process>' -ForEach @(
        @{ Machine = 'ARM64'; Process = 'AMD64' }
        @{ Machine = 'AMD64'; Process = 'x86' }
    ) {
        $saved = $env:PROCESSOR_ARCHITECTURE
        $env:PROCESSOR_ARCHITECTURE = $Process
        try {
            Mock Get-ItemProperty { [pscustomobject]@{ PROCESSOR_ARCHITECTURE = $Machine } } -ParameterFilter {
                "$Path" -eq 'HKLM:\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
            }
            Invoke-Snippet $snippet | Should -Be $Machine
            Should -Invoke Get-ItemProperty -Times 1 -Exactly
        } finally {
            $env:PROCESSOR_ARCHITECTURE = $saved
        }
    }
}
