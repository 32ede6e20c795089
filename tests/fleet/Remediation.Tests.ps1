# The remediation pair, both scripts run as the endpoint-management service
# runs them (a PowerShell of their own, -File, no arguments) over a
# simulated machine, whose device file the Linux reader (vexlin-record)
# reads and the Linux vexlin changes; and detection in ConstrainedLanguage.
# No Get-PnpDevice is there, as on Windows 7.
#
# VEXLIN_SOURCE_DIR (default: the repository this file is in) and
# VEXLIN_BUILD_DIR (default: its build/) name the trees; the Linux programs
# are BUILD_DIR/native/vexlin and vexlin-record.

BeforeDiscovery {
    # The scripts' default ID, for the tables.
    $id = 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3'
}

BeforeAll {
    $source = if ($env:VEXLIN_SOURCE_DIR) { $env:VEXLIN_SOURCE_DIR } else { (Resolve-Path "$PSScriptRoot/../..").Path }
    $build = if ($env:VEXLIN_BUILD_DIR) { $env:VEXLIN_BUILD_DIR } else { Join-Path $source build }
    $native = Join-Path $build native/vexlin
    if (-not (Test-Path -LiteralPath $native -PathType Leaf)) {
        throw "no ${native}: build it with cmake --workflow --preset native"
    }
    $detect = Join-Path $source examples/fleet/remediation/Detect-VexlinDevice.ps1
    $remediate = Join-Path $source examples/fleet/remediation/Remediate-VexlinDevice.ps1
    $pwsh = Join-Path $PSHOME ($IsWindows ? 'pwsh.exe' : 'pwsh')
    # The scripts' default, as above.
    $id = 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3'

    $reader = Join-Path $build native/vexlin-record
    if (-not (Test-Path -LiteralPath $reader -PathType Leaf)) {
        throw "no ${reader}: build it with cmake --workflow --preset native"
    }

    # A computer: its device file, and its Program Files (x86 and 64-bit)
    # with vexlin and its reader where -Place says (the reader left out
    # with -NoReader).
    function New-Computer {
        param([string[]] $Devices, [string] $Place = 'vexlin', [switch] $NoReader)
        $dir = Join-Path $TestDrive ([guid]::NewGuid())
        $computer = [pscustomobject]@{
            Devices = Join-Path $dir devices.txt
            ProgramFiles = Join-Path $dir 'Program Files'
            ProgramFilesX86 = Join-Path $dir 'Program Files (x86)'
        }
        New-Item -ItemType Directory $computer.ProgramFiles, $computer.ProgramFilesX86 | Out-Null
        Set-Content $computer.Devices $Devices
        switch ($Place) {
            'vexlin' {
                New-Item -ItemType Directory "$($computer.ProgramFiles)/vexlin" | Out-Null
                Copy-Item $native "$($computer.ProgramFiles)/vexlin/vexlin.exe"
                if (-not $NoReader) { Copy-Item $reader "$($computer.ProgramFiles)/vexlin/vexlin-record.exe" }
            }
            'winget' {
                # A portable install for the machine: the program in its
                # package folder, a link to it among the links.
                $package = "$($computer.ProgramFiles)/WinGet/Packages/Vexlin.Vexlin_local"
                New-Item -ItemType Directory $package, "$($computer.ProgramFiles)/WinGet/Links" | Out-Null
                Copy-Item $native "$package/vexlin.exe"
                New-Item -ItemType SymbolicLink "$($computer.ProgramFiles)/WinGet/Links/vexlin.exe" -Target "$package/vexlin.exe" | Out-Null
                if (-not $NoReader) {
                    Copy-Item $reader "$package/vexlin-record.exe"
                    New-Item -ItemType SymbolicLink "$($computer.ProgramFiles)/WinGet/Links/vexlin-record.exe" -Target "$package/vexlin-record.exe" | Out-Null
                }
            }
        }
        $computer
    }

    # Runs a script in a PowerShell of its own, on the computer. -Bits 32 is
    # 32-bit PowerShell on 64-bit Windows. Gives the exit status and both
    # streams.
    function Invoke-AsService {
        param($Computer, [string] $Script, [string[]] $Arguments = @(), [int] $Bits = 64,
            [hashtable] $Environment = @{})
        $vars = @{
            VEXLIN_SIM_DEVICES = $Computer.Devices
            ProgramFiles = ($Bits -eq 32) ? $Computer.ProgramFilesX86 : $Computer.ProgramFiles
            ProgramW6432 = $Computer.ProgramFiles
        } + $Environment
        $saved = @{}
        foreach ($name in $vars.Keys) {
            $saved[$name] = [Environment]::GetEnvironmentVariable($name)
            [Environment]::SetEnvironmentVariable($name, $vars[$name])
        }
        $stderr = Join-Path $TestDrive stderr.txt
        try {
            $out = & $pwsh -NoProfile -NonInteractive -File $Script @Arguments 2>$stderr
            [pscustomobject]@{ Status = $LASTEXITCODE; Output = $out; Error = (Get-Content -Raw $stderr) }
        } finally {
            foreach ($name in $saved.Keys) { [Environment]::SetEnvironmentVariable($name, $saved[$name]) }
        }
    }
}

Describe 'the pair, run as the service runs it' {
    It 'detects the wrong state, remediates it, and detects it right' {
        $other = 'PCI\VEN_8086&DEV_15BB&SUBSYS_00008086&REV_10\3&11583659&0&FE'
        $pc = New-Computer "device present enabled none $other", "device present enabled none $id"

        $run = Invoke-AsService $pc $detect
        $run.Status | Should -Be 1
        $run.Output | Should -Be "enabled: $id"

        $run = Invoke-AsService $pc $remediate
        $run.Status | Should -Be 0
        Get-Content $pc.Devices | Should -Be "device present enabled none $other", "device present disabled none $id"

        $run = Invoke-AsService $pc $detect
        $run.Status | Should -Be 0
        $run.Output | Should -Be "disabled: $id"
    }

    It 'passes vexlin''s status <Status> on: <Case>' -ForEach @(
        @{ Case = 'changed'; Devices = @("device present enabled none $id"); Status = 0; After = @("device present disabled none $id") }
        @{ Case = 'changed, restart needed'; Devices = @("device present enabled restart $id"); Status = 0; After = @("device present disabled restart $id") }
        @{ Case = 'enabled, when wanted'; Arguments = @('-Wanted', 'enabled'); Devices = @("device present disabled none $id"); Status = 0; After = @("device present enabled none $id") }
        @{ Case = 'device absent'; Devices = @("device absent enabled none $id"); Status = 1 }
        @{ Case = 'class installer refuses'; Devices = @("device present enabled none $id", 'fault SetupDiCallClassInstaller 1 0xE0000235'); Status = 1 }
        # The simulated machine's own status for a file it cannot read.
        @{ Case = 'machine unreadable'; Devices = @("device present maybe none $id"); Status = 2 }
    ) {
        $pc = New-Computer $Devices
        $run = Invoke-AsService $pc $remediate -Arguments ($Arguments ?? @())
        $run.Status | Should -Be $Status
        Get-Content $pc.Devices | Should -Be ($After ?? $Devices)
    }

    It 'finds vexlin <Case>' -ForEach @(
        @{ Case = 'in Program Files\vexlin'; Place = 'vexlin'; Bits = 64 }
        @{ Case = 'among winget''s links for the machine'; Place = 'winget'; Bits = 64 }
        @{ Case = 'in the 64-bit Program Files from 32-bit PowerShell'; Place = 'vexlin'; Bits = 32 }
        @{ Case = 'among winget''s links from 32-bit PowerShell'; Place = 'winget'; Bits = 32 }
        @{ Case = 'where a -Path relative to the current folder says'; Place = 'none'; Bits = 64; Here = $true }
    ) {
        $pc = New-Computer "device present enabled none $id" -Place $Place
        $arguments = @()
        if ($Here) {
            $here = Join-Path $TestDrive here
            New-Item -ItemType Directory -Force $here | Out-Null
            Copy-Item $native (Join-Path $here vexlin.exe)
            $arguments = '-Path', 'vexlin.exe'
        }
        Push-Location ($here ?? $TestDrive)
        try {
            $run = Invoke-AsService $pc $remediate -Arguments $arguments -Bits $Bits
        } finally {
            Pop-Location
        }
        $run.Status | Should -Be 0
        Get-Content $pc.Devices | Should -Be "device present disabled none $id"
    }

    It 'fails, running nothing, when vexlin is <Case>' -ForEach @(
        @{ Case = 'not installed'; Bits = 64 }
        @{ Case = 'only on PATH and in the current folder'; Decoys = $true; Bits = 64 }
        @{ Case = 'not where -Path says'; Arguments = @('-Path', 'C:\Program Files\vexlin\vexlin.exe'); Bits = 64 }
        # The x86 program, which 64-bit Windows refuses a change from anyway.
        @{ Case = 'only in the x86 Program Files, from 32-bit PowerShell'; X86 = $true; Bits = 32 }
    ) {
        $pc = New-Computer "device present enabled none $id" -Place none
        $environment = @{}
        if ($Decoys) {
            $decoys = Join-Path $TestDrive decoys
            New-Item -ItemType Directory -Force $decoys | Out-Null
            Copy-Item $native (Join-Path $decoys vexlin.exe)
            Copy-Item $native (Join-Path $decoys vexlin)
            $environment.PATH = $decoys + [IO.Path]::PathSeparator + $env:PATH
        }
        if ($X86) {
            New-Item -ItemType Directory "$($pc.ProgramFilesX86)/vexlin" | Out-Null
            Copy-Item $native "$($pc.ProgramFilesX86)/vexlin/vexlin.exe"
        }
        Push-Location ($decoys ?? $TestDrive)
        try {
            $run = Invoke-AsService $pc $remediate -Arguments ($Arguments ?? @()) -Bits $Bits -Environment $environment
        } finally {
            Pop-Location
        }
        $run.Status | Should -Be 1
        $run.Error | Should -BeLike '*vexlin.exe not found*'
        Get-Content $pc.Devices | Should -Be "device present enabled none $id"
    }
}

Describe 'Detect-VexlinDevice.ps1 judges the device vexlin changes' {
    # Each ID beside one that the ID, read as a pattern, also matches, in the
    # other state: only the device of exactly the ID counts.
    It 'finds the device of exactly <Id> (<Case>)' -ForEach @(
        @{ Case = 'brackets, a pattern that never matches itself'; Id = 'ROOT\DEV[x]\0000'; Other = 'ROOT\DEVx\0000' }
        @{ Case = 'a backtick, the pattern''s escape'; Id = 'ROOT\A`B\0000'; Other = 'ROOT\AB\0000' }
        @{ Case = 'an unmatched [, a pattern that does not parse'; Id = 'ROOT\A[B\0000' }
        @{ Case = 'a *, a pattern that matches others'; Id = 'ROOT\A*\0000'; Other = 'ROOT\AB\0000' }
        @{ Case = 'a ?, a pattern that matches others'; Id = 'ROOT\A?\0000'; Other = 'ROOT\AB\0000' }
    ) {
        $devices = @("device present disabled none $Id")
        if ($Other) { $devices += "device present enabled none $Other" }
        $pc = New-Computer $devices
        $run = Invoke-AsService $pc $detect -Arguments '-InstanceId', $Id
        $run.Output | Should -Be "disabled: $Id"
        $run.Status | Should -Be 0

        # And not found where only the other is there.
        if ($Other) {
            Set-Content $pc.Devices "device present disabled none $Other"
            $run = Invoke-AsService $pc $detect -Arguments '-InstanceId', $Id
            $run.Output | Should -Be "not present: $Id"
            $run.Status | Should -Be 1
        }
    }

    # vexlin changes the last present device of the ID; an absent one after
    # it is not one vexlin would change.
    It 'judges the last present device of the ID: <Case>' -ForEach @(
        @{ Case = 'first disabled, last enabled'; States = 'disabled', 'enabled', 'disabled'; Status = 1; Says = "enabled: $id" }
        @{ Case = 'first enabled, last disabled'; States = 'enabled', 'disabled', 'enabled'; Status = 0; Says = "disabled: $id" }
    ) {
        $pc = New-Computer "device present $($States[0]) none $id", "device present $($States[1]) none $id",
            "device absent $($States[2]) none $id"
        $run = Invoke-AsService $pc $detect
        $run.Output | Should -Be $Says
        $run.Status | Should -Be $Status
    }
}

Describe 'the pair refuses a wanted state in other capitals' {
    # ValidateSet takes any letter case unless told not to; a default the
    # administrator edited is not validated at all. Either way a state that
    # is not exactly 'enabled' or 'disabled' runs nothing.
    It '<Script> refuses <Wanted> <How>' -ForEach @(
        @{ Script = 'Remediate-VexlinDevice.ps1'; Wanted = 'Disabled'; How = 'given' }
        @{ Script = 'Remediate-VexlinDevice.ps1'; Wanted = 'ENABLED'; How = 'given' }
        @{ Script = 'Remediate-VexlinDevice.ps1'; Wanted = 'Disabled'; How = 'as its default' }
        @{ Script = 'Detect-VexlinDevice.ps1'; Wanted = 'Disabled'; How = 'given' }
        @{ Script = 'Detect-VexlinDevice.ps1'; Wanted = 'Disabled'; How = 'as its default' }
    ) {
        $path = Join-Path $source examples/fleet/remediation/$Script
        $arguments = @()
        if ($How -eq 'given') {
            $arguments = '-Wanted', $Wanted
        } else {
            $text = Get-Content -Raw $path
            $edited = $text -creplace "(\[string\] \`$Wanted = )'disabled'", "`$1'$Wanted'"
            $edited | Should -Not -BeExactly $text
            $path = Join-Path $TestDrive $Script
            Set-Content -LiteralPath $path $edited -NoNewline
        }
        # A device that a pair which took the state would pass (detection)
        # or change (remediation).
        $state = $Wanted.ToLower()
        if ($Script -like 'Remediate*') { $state = ($state -eq 'enabled') ? 'disabled' : 'enabled' }
        $devices = "device present $state none $id"
        $pc = New-Computer $devices
        $run = Invoke-AsService $pc $path -Arguments $arguments
        $run.Status | Should -Be 1
        "$($run.Output) $($run.Error)" | Should -Match 'Wanted'
        Get-Content $pc.Devices | Should -Be $devices
    }
}

Describe 'Detect-VexlinDevice.ps1 over the reader' {
    It 'exits <Status> for <Case>' -ForEach @(
        @{ Case = 'a disabled device, disabled wanted'; Devices = @("device present disabled none $id"); Status = 0; Says = "disabled: $id" }
        @{ Case = 'an enabled device, disabled wanted'; Devices = @("device present enabled none $id"); Status = 1; Says = "enabled: $id" }
        @{ Case = 'an enabled device, enabled wanted'; Arguments = '-Wanted', 'enabled'; Devices = @("device present enabled none $id"); Status = 0; Says = "enabled: $id" }
        @{ Case = 'a disabled device, enabled wanted'; Arguments = '-Wanted', 'enabled'; Devices = @("device present disabled none $id"); Status = 1; Says = "disabled: $id" }
        @{ Case = 'an absent device'; Devices = @("device absent disabled none $id"); Status = 1; Says = "not present: $id" }
        # Enabled but not working is neither state.
        @{ Case = 'a device with a problem, enabled wanted'; Arguments = '-Wanted', 'enabled'; Devices = @("device present enabled none $id", '  problem 28'); Status = 1; Says = "problem 28: $id" }
        @{ Case = 'a device with a problem, disabled wanted'; Devices = @("device present enabled none $id", '  problem 28'); Status = 1; Says = "problem 28: $id" }
        # The other capitals, disabled, are a device vexlin would not change.
        @{ Case = 'the ID enabled beside it in small letters disabled'; Devices = @("device present enabled none $id", "device present disabled none $($id.ToLower())"); Status = 1; Says = "enabled: $id" }
        @{ Case = 'the ID only in small letters'; Devices = @("device present disabled none $($id.ToLower())"); Status = 1; Says = "not present: $id" }
        # An ID the reader writes in hex, beside the same ID without the blank.
        @{ Case = 'an ID beginning with a blank'; Arguments = '-InstanceId', ' ROOT\X\0000'; Devices = @('hexdevice present disabled none 20524f4f545c585c30303030', 'device present enabled none ROOT\X\0000'); Status = 0; Says = 'disabled:  ROOT\X\0000' }
        @{ Case = 'an ID the reader writes in hex, only without the blank there'; Arguments = '-InstanceId', ' ROOT\X\0000'; Devices = @('device present disabled none ROOT\X\0000'); Status = 1; Says = 'not present:  ROOT\X\0000' }
        @{ Case = 'a DEL in the ID'; Arguments = '-InstanceId', "ROOT\X`u{7f}\0000"; Devices = @('hexdevice present disabled none 524f4f545c587f5c30303030'); Status = 0; Says = "disabled: ROOT\X`u{7f}\0000" }
    ) {
        $pc = New-Computer $Devices
        $run = Invoke-AsService $pc $detect -Arguments ($Arguments ?? @())
        $run.Output | Should -BeExactly $Says
        $run.Status | Should -Be $Status
    }

    $usb = 'USB\VID_046D&PID_C52B&MI_00\7&2F4A1D3C&0&0000', 'USB\VID_046D&PID_C52B&MI_01\7&2F4A1D3C&0&0001'
    It 'by hardware ID, exits <Status> for <Case>' -ForEach @(
        @{ Case = 'two devices like it, both disabled'; Pattern = 'usb\vid_046d&pid_c52b*'; Status = 0; Says = "disabled: $($usb[0])", "disabled: $($usb[1])"
           Devices = "device present disabled none $($usb[0])", '  hardwareid USB\VID_046D&PID_C52B&REV_1200&MI_00', '  hardwareid USB\VID_046D&PID_C52B&MI_00',
               "device present disabled none $($usb[1])", '  hardwareid USB\VID_046D&PID_C52B&MI_01',
               "device present enabled none $id", '  hardwareid USB\VID_046D&PID_C52C' }
        @{ Case = 'two devices like it, the second enabled'; Pattern = 'USB\VID_046D&PID_C52B&MI_0?'; Status = 1; Says = "disabled: $($usb[0])", "enabled: $($usb[1])"
           Devices = "device present disabled none $($usb[0])", '  hardwareid USB\VID_046D&PID_C52B&MI_00',
               "device present enabled none $($usb[1])", '  hardwareid USB\VID_046D&PID_C52B&MI_01' }
        # A compatible ID is not a hardware ID; an absent device is not there.
        @{ Case = 'nothing like it but a compatible ID and an absent device'; Pattern = 'USB\Class_03*'; Status = 1; Says = 'not present: no device has a hardware ID like USB\Class_03*'
           Devices = "device present disabled none $($usb[0])", '  compatibleid USB\Class_03&SubClass_01', '  hardwareid USB\VID_046D&PID_C52B&MI_00',
               "device absent disabled none $($usb[1])", '  hardwareid USB\Class_03' }
        @{ Case = 'a hardware ID in hex, beyond ASCII'; Pattern = 'PCI\Caméra*'; Status = 0; Says = "disabled: $id"
           Devices = "device present disabled none $id", '  hexhardwareid 5043495c43616dc3a9726120' }
        @{ Case = 'a device of an ID in hex'; Pattern = 'ROOT\THING'; Status = 0; Says = 'disabled:  ROOT\X'
           Devices = 'hexdevice present disabled none 20524f4f545c58', '  hardwareid ROOT\THING' }
    ) {
        $pc = New-Computer $Devices
        $run = Invoke-AsService $pc $detect -Arguments '-HardwareId', $Pattern
        $run.Output | Should -BeExactly $Says
        $run.Status | Should -Be $Status
    }

    # Not taken for a device in the wrong state: the line says the reader.
    It 'exits 1, saying so, when the reader <Case>' -ForEach @(
        @{ Case = 'is not installed'; NoReader = $true; Says = 'reader not found: looked for *vexlin-record.exe*' }
        @{ Case = 'fails (a device file it cannot read)'; Devices = @("device present maybe none $id"); Says = 'reader failed: *vexlin-record.exe exited 2' }
    ) {
        $pc = New-Computer ($Devices ?? @("device present disabled none $id")) -NoReader:($NoReader -eq $true)
        $run = Invoke-AsService $pc $detect
        $run.Output | Should -BeLike $Says
        $run.Status | Should -Be 1
    }

    It 'finds the reader among winget''s links, from 32-bit PowerShell' {
        $pc = New-Computer "device present disabled none $id" -Place winget
        $run = Invoke-AsService $pc $detect -Bits 32
        $run.Output | Should -BeExactly "disabled: $id"
        $run.Status | Should -Be 0
    }
}

Describe 'Remediate-VexlinDevice.ps1 by hardware ID' {
    BeforeAll {
        $mouse = 'HID\VID_046D&PID_C52B&MI_00\8&1A2B3C4D&0&0000'
        $keys = 'HID\VID_046D&PID_C52B&MI_01\8&1A2B3C4D&0&0001'
        $done = 'HID\VID_046D&PID_C52B&MI_02\8&1A2B3C4D&0&0002'
        $other = 'HID\VID_045E&PID_07A5\8&3C4D5E6F&0&0000'
        # Each device of the machine, its device line first: its state
        # before, its extra property lines, and which of them are like
        # the hardware ID asked.
        function Get-Machine([string] $MouseState = 'enabled', [string[]] $MouseExtra = @()) {
            @("device present $MouseState none $mouse", '  hardwareid HID\VID_046D&PID_C52B&REV_1200&MI_00', '  hardwareid HID\VID_046D&PID_C52B&MI_00') + $MouseExtra +
            @("device present enabled restart $keys", '  hardwareid HID\VID_046D&PID_C52B&MI_01',
              "device present disabled none $done", '  hardwareid HID\VID_046D&PID_C52B&MI_02',
              "device present enabled none $other", '  hardwareid HID\VID_046D&PID_C52B_NOT',
              "device absent enabled none $mouse", '  hardwareid HID\VID_046D&PID_C52B&MI_00')
        }
        # How many changes vexlin asked of the class installer.
        function Get-Change([string] $Trace) {
            @(Get-Content -LiteralPath $Trace -ErrorAction Ignore | Where-Object { $_ -like 'SetupDiCallClassInstaller(*' }).Count
        }
    }

    It 'changes each device like it not in the wanted state, by its own ID, and reads them back' {
        $pc = New-Computer (Get-Machine)
        $trace = Join-Path $TestDrive trace-all.txt
        $run = Invoke-AsService $pc $remediate -Arguments '-HardwareId', 'hid\vid_046d&pid_c52b&mi_*' -Environment @{ VEXLIN_SIM_TRACE = $trace }
        $run.Status | Should -Be 0
        $run.Output | Should -BeExactly "disabled: $mouse", "disabled: $keys", "disabled: $done"
        $expected = (Get-Machine -MouseState disabled) | ForEach-Object { $_ -eq "device present enabled restart $keys" ? "device present disabled restart $keys" : $_ }
        Get-Content $pc.Devices | Should -BeExactly $expected
        # Two changes: the device already disabled was left alone.
        Get-Change $trace | Should -Be 2
    }

    It 'enables them, when wanted' {
        $pc = New-Computer (Get-Machine -MouseState disabled)
        $run = Invoke-AsService $pc $remediate -Arguments '-HardwareId', 'HID\VID_046D&PID_C52B&MI_0[02]', '-Wanted', 'enabled'
        $run.Status | Should -Be 0
        $run.Output | Should -BeExactly "enabled: $mouse", "enabled: $done"
        $expected = (Get-Machine -MouseState enabled) | ForEach-Object { $_ -eq "device present disabled none $done" ? "device present enabled none $done" : $_ }
        Get-Content $pc.Devices | Should -BeExactly $expected
    }

    # vexlin exits 0 where the class installer says it did what it did not:
    # the reader, read again, tells.
    It 'exits 1 where a device is not in the wanted state after: <Case>' -ForEach @(
        @{ Case = 'its class installer ignores the change'; Extra = @('  installer ignores') }
        @{ Case = 'it cannot be disabled'; Extra = @('  cannotdisable') }
    ) {
        $pc = New-Computer (Get-Machine -MouseExtra $Extra)
        $run = Invoke-AsService $pc $remediate -Arguments '-HardwareId', 'HID\VID_046D&PID_C52B&MI_0*'
        $run.Status | Should -Be 1
        $run.Output | Should -Contain "enabled: $mouse"
        $run.Output | Should -Contain "disabled: $keys"
    }

    It 'fails, changing nothing, when <Case>' -ForEach @(
        @{ Case = 'no present device has a hardware ID like it'; Pattern = 'HID\VID_046D&PID_C52B&MI_03'; Error = '*not present: no device has a hardware ID like*' }
        @{ Case = 'the pattern does not parse'; Pattern = 'HID\VID_046D[&PID'; Error = '*refused: -HardwareId*not a wildcard pattern*' }
        @{ Case = 'the reader is not beside vexlin'; Pattern = 'HID\*'; NoReader = $true; Error = '*reader not found*vexlin-record.exe*' }
        @{ Case = 'both an instance ID and a hardware ID are given'; Pattern = 'HID\*'; Both = $true; Error = '*refused: give -InstanceId or -HardwareId*' }
    ) {
        $devices = Get-Machine
        $pc = New-Computer $devices -NoReader:($NoReader -eq $true)
        $arguments = '-HardwareId', $Pattern
        if ($Both) { $arguments += '-InstanceId', $mouse }
        $trace = Join-Path $TestDrive "trace-$([guid]::NewGuid()).txt"
        $run = Invoke-AsService $pc $remediate -Arguments $arguments -Environment @{ VEXLIN_SIM_TRACE = $trace }
        $run.Status | Should -Be 1
        $run.Error | Should -BeLike $Error
        Get-Content $pc.Devices | Should -BeExactly $devices
        Get-Change $trace | Should -Be 0
    }
}

Describe 'the pair in ConstrainedLanguage' {
    # What a computer under AppLocker or WDAC runs them in: parsing,
    # hex and matching must be of what that mode allows.
    BeforeAll {
        function Invoke-Constrained($Computer, [string] $Script, [string] $Name, [string] $Value) {
            $iss = [initialsessionstate]::CreateDefault2()
            $iss.LanguageMode = 'ConstrainedLanguage'
            $variables = 'VEXLIN_SIM_DEVICES', 'ProgramFiles', 'ProgramW6432'
            $saved = foreach ($variable in $variables) { [Environment]::GetEnvironmentVariable($variable) }
            $env:VEXLIN_SIM_DEVICES = $Computer.Devices
            $env:ProgramFiles = $env:ProgramW6432 = $Computer.ProgramFiles
            $ps = [powershell]::Create($iss)
            try {
                $null = $ps.AddScript('$ExecutionContext.SessionState.LanguageMode
                    $named = @{ $args[1] = $args[2] }
                    & $args[0] @named
                    "exit $LASTEXITCODE"').AddArgument($Script).AddArgument($Name).AddArgument($Value)
                $out = $ps.Invoke()
                [pscustomobject]@{ Output = $out; Errors = @($ps.Streams.Error) }
            } finally {
                $ps.Dispose()
                for ($i = 0; $i -lt $variables.Count; $i++) { [Environment]::SetEnvironmentVariable($variables[$i], $saved[$i]) }
            }
        }
    }

    It 'detection finds <Case>' -ForEach @(
        @{ Case = 'the device of an ID holding brackets'; Name = 'InstanceId'; Value = 'ROOT\DEV[x]\0000'; Says = 'disabled: ROOT\DEV[x]\0000'
           Devices = 'device present disabled none ROOT\DEV[x]\0000', 'device present enabled none ROOT\DEVx\0000' }
        @{ Case = 'the device of an ID in hex'; Name = 'InstanceId'; Value = ' ROOT'; Says = 'disabled:  ROOT'
           Devices = 'hexdevice present disabled none 20524f4f54', 'device present enabled none ROOT' }
        @{ Case = 'every device of a hardware ID, one in hex beyond ASCII'; Name = 'HardwareId'; Value = '*caméra*'; Says = 'disabled: ROOT\A', 'disabled: ROOT\B'
           Devices = 'device present disabled none ROOT\A', '  hexhardwareid 5043495c43616dc3a97261', 'device present disabled none ROOT\B', '  hardwareid Caméra' }
    ) {
        $pc = New-Computer $Devices
        $r = Invoke-Constrained $pc $detect $Name $Value
        $r.Errors | Should -BeNullOrEmpty
        $r.Output | Should -BeExactly (@('ConstrainedLanguage') + $Says + 'exit 0')
    }

    It 'remediation changes every device of a hardware ID' {
        $pc = New-Computer 'device present enabled none ROOT\A', '  hardwareid ROOT\THING', 'device present enabled none ROOT\B', '  hardwareid ROOT\THING'
        $r = Invoke-Constrained $pc $remediate HardwareId 'root\thing'
        $r.Errors | Should -BeNullOrEmpty
        $r.Output | Should -BeExactly 'ConstrainedLanguage', 'disabled: ROOT\A', 'disabled: ROOT\B', 'exit 0'
        Get-Content $pc.Devices | Should -BeExactly 'device present disabled none ROOT\A', '  hardwareid ROOT\THING', 'device present disabled none ROOT\B', '  hardwareid ROOT\THING'
    }
}
