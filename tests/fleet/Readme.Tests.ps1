# The examples of the README and the pages under docs/, run as they are
# written, where Linux can run them. Each is found by the marker on a line
# of its own before its code block, "<!-- snippet: NAME -->" for PowerShell
# and "<!-- linux: NAME -->" for a shell's commands, and the code block that
# follows it (indented or fenced); what it writes, where the page shows
# that, is the next code block after it.
#
# VEXLIN_SOURCE_DIR (default: the repository this file is in) and
# VEXLIN_BUILD_DIR (default: its build/) name the trees; the Linux program
# is BUILD_DIR/native/vexlin, and a release archive that cpack made, where
# there is one, is in BUILD_DIR/win64/package. VEXLIN_FLEET, where
# remoting.sh gives it, is the loopback fleet the fleet's examples run on.

BeforeDiscovery {
    # For the tables; the same as in the README's examples.
    $id = 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3'
}

BeforeAll {
    $source = if ($env:VEXLIN_SOURCE_DIR) { $env:VEXLIN_SOURCE_DIR } else { (Resolve-Path "$PSScriptRoot/../..").Path }
    $build = if ($env:VEXLIN_BUILD_DIR) { $env:VEXLIN_BUILD_DIR } else { Join-Path $source build }

    # The code blocks of the pages, from the line after START on: each as
    # lines without their indent, and the index of the line after it.
    function Read-Block {
        param([string[]] $Lines, [int] $Start)
        $i = $Start
        while ($i -lt $Lines.Count -and -not $Lines[$i].Trim()) { $i++ }
        if ($i -ge $Lines.Count) { return $null }
        if ($Lines[$i] -match '^\s*(```|~~~)') {
            $fence = $Matches[1]
            $code = for ($i++; $i -lt $Lines.Count -and $Lines[$i] -notmatch "^\s*$fence"; $i++) { $Lines[$i] }
            $i++
        } elseif ($Lines[$i] -match '^(    |\t)') {
            $code = for (; $i -lt $Lines.Count -and ($Lines[$i] -match '^(    |\t)' -or -not $Lines[$i].Trim()); $i++) {
                $Lines[$i] -replace '^(    |\t)'
            }
        } else {
            return $null
        }
        @{ Code = ($code -join "`n").Trim(); Next = $i }
    }

    # The block after the marker of NAME (of KIND, snippet or linux), in
    # whichever page holds it; with -Output, the block after that one,
    # across the line of prose between them.
    function Get-Snippet {
        param([string] $Name, [string] $Kind = 'snippet', [switch] $Output)
        $pages = @(Join-Path $source README.md) + @(Get-ChildItem (Join-Path $source docs) -Filter *.md | ForEach-Object FullName)
        $found = @(foreach ($page in $pages) {
                $lines = @(Get-Content -LiteralPath $page)
                for ($i = 0; $i -lt $lines.Count; $i++) {
                    if ($lines[$i].Trim() -eq "<!-- ${Kind}: $Name -->") { @{ Lines = $lines; At = $i } }
                }
            })
        if ($found.Count -ne 1) { throw "the pages have $($found.Count) markers of the $Kind $Name" }
        $lines = $found[0].Lines
        $block = Read-Block $lines ($found[0].At + 1)
        if (-not $block -or -not $block.Code) { throw "no code block after the marker of the $Kind $Name" }
        if (-not $Output) { return $block.Code }
        $i = $block.Next
        while ($i -lt $lines.Count -and $lines[$i].Trim() -and $lines[$i] -notmatch '^(    |\t|```)') { $i++ }
        $shown = Read-Block $lines $i
        if (-not $shown) { throw "no output shown after the $Kind $Name" }
        $shown.Code
    }

    # Text as a table shows it, without colours or the blanks at line ends.
    function Get-Plain {
        param([string] $Text)
        @(($Text -replace '\x1b\[[0-9;]*m') -split '\r?\n' | ForEach-Object { $_.TrimEnd() } | Where-Object { $_ })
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

        It 'finds the camera''s ID, name and state, as the README shows them' {
            Set-Machine $machine
            $code = Get-Snippet find-id
            Get-Plain (Invoke-Snippet $code | Out-String -Width 80) | Should -Be (Get-Plain (Get-Snippet find-id -Output))
            Get-Content $env:VEXLIN_SIM_DEVICES | Should -Be $machine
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

Describe 'the fleet command' {
    BeforeAll {
        $fleetDir = $env:VEXLIN_FLEET
        if ($fleetDir) {
            $computers = Get-Content (Join-Path $fleetDir fleet.json) -Raw | ConvertFrom-Json
            # The module as it ships, with the Linux programs for every
            # processor: each computer gets its own processor's.
            $programs = Join-Path $TestDrive programs
            foreach ($arch in 'x64', 'arm64', 'x86') {
                New-Item -ItemType Directory -Force (Join-Path $programs $arch) | Out-Null
                Copy-Item $env:VEXLIN_NATIVE (Join-Path $programs "$arch/vexlin.exe")
                Copy-Item "$env:VEXLIN_NATIVE-record" (Join-Path $programs "$arch/vexlin-record.exe")
            }
            $modules = Join-Path $TestDrive modules
            & cmake "-DSOURCE_DIR=$source" "-DOUT_DIR=$modules" "-DPROGRAMS_DIR=$programs" -P (Join-Path $source cmake/module.cmake) | Out-Null
            if ($LASTEXITCODE -ne 0) { throw 'cmake/module.cmake could not lay out the module' }
            Import-Module (Join-Path $modules Vexlin/Vexlin.psd1) -Force
            # How this machine reaches the fleet, as a user's ssh
            # configuration would say it.
            $PSDefaultParameterValues['Disable-VexlinDevice:KeyFilePath'] = Join-Path $fleetDir client_key
            $PSDefaultParameterValues['Disable-VexlinDevice:SSHOption'] = @{
                UserKnownHostsFile = Join-Path $fleetDir known_hosts; StrictHostKeyChecking = 'yes'; LogLevel = 'ERROR' }
        }
    }
    AfterAll {
        $PSDefaultParameterValues.Remove('Disable-VexlinDevice:KeyFilePath')
        $PSDefaultParameterValues.Remove('Disable-VexlinDevice:SSHOption')
        Remove-Module Vexlin -ErrorAction Ignore
    }

    It 'writes each computer''s result, sorted, as the README shows: changed, already disabled, restart needed' {
        if (-not $fleetDir) {
            Set-ItResult -Skipped -Because 'there is no fleet (tests/fleet/remoting.sh stands one up)'
            return
        }
        $snippet = Get-Snippet fleet-disable
        if ($snippet -notmatch "\`$id = '([^']+)'") { throw 'the fleet command names no ID' }
        $id = $Matches[1]
        # The README's PC1, PC2 and PC3, each with a machine of its own.
        $names = @{ PC1 = 'plain'; PC2 = 'arm'; PC3 = 'x86' }
        $devices = @{ PC1 = "device present enabled none $id"; PC2 = "device present disabled none $id"; PC3 = "device present enabled restart $id" }
        $address = @{}
        foreach ($pc in $names.Keys) {
            $computer = $computers | Where-Object Name -eq $names[$pc]
            $address[$pc] = $computer.HostName
            Set-Content (Join-Path $computer.Folder devices.txt) $devices[$pc]
        }
        Set-Content (Join-Path $TestDrive computers.txt) ($address['PC1'], $address['PC2'], $address['PC3'])

        $text = Get-Plain (Invoke-Snippet $snippet | Out-String -Width 80)
        $want = Get-Plain (Get-Snippet fleet-disable -Output)
        foreach ($pc in $address.Keys) {
            $want = $want -replace "\b$pc\b", $address[$pc]
        }
        # Columns as wide as the addresses make them.
        $text -replace '-+', '-' -replace '\s+', ' ' | Should -Be ($want -replace '-+', '-' -replace '\s+', ' ') -Because ($text -join "`n")
        foreach ($pc in 'PC1', 'PC2') {
            Get-Content (Join-Path ($computers | Where-Object Name -eq $names[$pc]).Folder devices.txt) | Should -Be "device present disabled none $id"
        }
        Get-Content (Join-Path ($computers | Where-Object Name -eq 'x86').Folder devices.txt) | Should -Be "device present disabled restart $id"
    }
}

Describe 'the Linux command blocks' {
    BeforeDiscovery {
        # Those a run of the tests can afford; setup.sh, test.sh and cpack
        # are run by the test command itself.
        $blocks = @(
            @{ Name = 'try-program'; Shows = 'device present disabled none ROOT\SYSTEM\0000' }
            @{ Name = 'try-module' }
            @{ Name = 'try-fleet'; Fleet = $true }
        )
    }

    It 'runs <Name> as written, from the top of the checkout, and writes what the page shows' -ForEach $blocks {
        if ((Resolve-Path $build).Path -ne (Join-Path (Resolve-Path $source).Path build)) {
            Set-ItResult -Skipped -Because "the blocks name build/, and the build tree is $build"
            return
        }
        if ($Fleet -and -not $env:VEXLIN_FLEET) {
            Set-ItResult -Skipped -Because 'it needs sshd and PowerShell, as tests/fleet/remoting.sh does'
            return
        }
        $code = Get-Snippet $Name -Kind linux
        Push-Location $source
        try {
            $text = $code | & bash -e 2>&1 | Out-String
            $status = $LASTEXITCODE
        } finally {
            Pop-Location
        }
        $status | Should -Be 0 -Because $text
        $got = Get-Plain $text
        $want = if ($Shows) { @($Shows) } else { Get-Plain (Get-Snippet $Name -Kind linux -Output) }
        if ($Fleet) {
            # The port is one found free.
            $got = $got -replace 'port \d+', 'port N' -replace ':\d+\b', ':N'
            $want = $want -replace 'port \d+', 'port N' -replace ':\d+\b', ':N'
        }
        $got | Should -Be $want -Because $text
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
