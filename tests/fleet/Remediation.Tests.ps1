# The remediation pair: detection over a mock of Get-PnpDevice, and both
# scripts run as the endpoint-management service runs them (a PowerShell of
# their own, -File, no arguments) over a simulated machine, whose device
# file a stand-in Get-PnpDevice reads and the Linux vexlin changes.
#
# VEXLIN_SOURCE_DIR (default: the repository this file is in) and
# VEXLIN_BUILD_DIR (default: its build/) name the trees; the Linux program
# is BUILD_DIR/native/vexlin.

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

    # Windows' Get-PnpDevice, over the simulated machine's device file, as
    # its CIM adapter treats -InstanceId: each value a wildcard pattern of
    # any letter case (a pattern that does not parse, such as an unmatched
    # [, stops the command), -PresentOnly the present ones only, devices in
    # the order the machine lists them, and ObjectNotFound when nothing
    # matches.
    $modules = Join-Path $TestDrive modules
    New-Item -ItemType Directory (Join-Path $modules PnpDevice) | Out-Null
    Set-Content (Join-Path $modules PnpDevice/PnpDevice.psm1) @'
enum ConfigManagerErrorCode { CM_PROB_NONE = 0; CM_PROB_DISABLED = 22 }
function Get-PnpDevice {
    [CmdletBinding()]
    param([string[]] $InstanceId, [string[]] $FriendlyName, [switch] $PresentOnly)
    $patterns = foreach ($value in $InstanceId) {
        $pattern = [WildcardPattern]::new($value, [System.Management.Automation.WildcardOptions]::IgnoreCase)
        try {
            $null = $pattern.IsMatch('')
        } catch {
            $PSCmdlet.ThrowTerminatingError([System.Management.Automation.ErrorRecord]::new(
                $_.Exception, 'InvalidWildcardPattern', 'InvalidArgument', $value))
        }
        $pattern
    }
    $found = foreach ($line in Get-Content -LiteralPath $env:VEXLIN_SIM_DEVICES) {
        if ($line -notmatch '^device (present|absent) (enabled|disabled) \S+ (.*)$') { continue }
        $present, $state, $name = $Matches[1..3]
        if ($PresentOnly -and $present -ne 'present') { continue }
        if ($InstanceId -and -not ($patterns | Where-Object { $_.IsMatch($name) })) { continue }
        $code = if ($state -eq 'disabled') { 'CM_PROB_DISABLED' } else { 'CM_PROB_NONE' }
        [pscustomobject]@{ InstanceId = $name; ConfigManagerErrorCode = [ConfigManagerErrorCode]$code }
    }
    if (-not $found) { Write-Error 'No matching Win32_PnPEntity objects found' -Category ObjectNotFound }
    $found
}
'@
    $standIn = -not (Get-Command Get-PnpDevice -ErrorAction Ignore)
    if ($standIn) { Import-Module (Join-Path $modules PnpDevice) }

    # A computer: its device file, and its Program Files (x86 and 64-bit)
    # with vexlin where -Place says.
    function New-Computer {
        param([string[]] $Devices, [string] $Place = 'vexlin')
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
            }
            'winget' {
                # A portable install for the machine: the program in its
                # package folder, a link to it among the links.
                $package = "$($computer.ProgramFiles)/WinGet/Packages/Vexlin.Vexlin_local"
                New-Item -ItemType Directory $package, "$($computer.ProgramFiles)/WinGet/Links" | Out-Null
                Copy-Item $native "$package/vexlin.exe"
                New-Item -ItemType SymbolicLink "$($computer.ProgramFiles)/WinGet/Links/vexlin.exe" -Target "$package/vexlin.exe" | Out-Null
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
            PSModulePath = $modules + [IO.Path]::PathSeparator + $env:PSModulePath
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

AfterAll {
    if ($standIn) { Remove-Module PnpDevice }
}

Describe 'Detect-VexlinDevice.ps1, Get-PnpDevice mocked' {
    It 'exits <Status> for a device <Case>, <Wanted> wanted' -ForEach @(
        @{ Case = 'disabled'; Wanted = 'disabled'; Codes = @(22); Status = 0; Says = "disabled: $id" }
        @{ Case = 'enabled'; Wanted = 'disabled'; Codes = @(0); Status = 1; Says = "enabled: $id" }
        @{ Case = 'enabled'; Wanted = 'enabled'; Codes = @(0); Status = 0; Says = "enabled: $id" }
        @{ Case = 'disabled'; Wanted = 'enabled'; Codes = @(22); Status = 1; Says = "disabled: $id" }
        @{ Case = 'not present'; Wanted = 'disabled'; Codes = @(); Status = 1; Says = "not present: $id" }
        # The pattern also found the ID in other capitals, disabled: that is
        # a device vexlin would not change, so it does not count.
        @{ Case = 'enabled beside one in small letters'; Wanted = 'disabled'; Codes = @(0); Lower = 22; Status = 1; Says = "enabled: $id" }
    ) {
        Mock Get-PnpDevice {
            foreach ($code in $Codes) { [pscustomobject]@{ InstanceId = $id; ConfigManagerErrorCode = $code } }
            if ($Lower) { [pscustomobject]@{ InstanceId = $id.ToLower(); ConfigManagerErrorCode = $Lower } }
            if (-not $Codes) { Write-Error 'No matching Win32_PnPEntity objects found' -Category ObjectNotFound }
        }
        $out = & $detect -Wanted $Wanted
        $LASTEXITCODE | Should -Be $Status
        $out | Should -Be $Says
        Should -Invoke Get-PnpDevice -Times 1 -Exactly -ParameterFilter { $PresentOnly -and $InstanceId -eq $id }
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

Describe 'Detect-VexlinDevice.ps1 in ConstrainedLanguage' {
    # What a computer under AppLocker or WDAC runs it in: the escaping must
    # be of the types that mode allows.
    It 'finds the device of an ID holding brackets' {
        $bracketed = 'ROOT\DEV[x]\0000'
        $pc = New-Computer "device present disabled none $bracketed", 'device present enabled none ROOT\DEVx\0000'
        $iss = [initialsessionstate]::CreateDefault2()
        $iss.LanguageMode = 'ConstrainedLanguage'
        $iss.ImportPSModule((Join-Path $modules PnpDevice/PnpDevice.psm1))
        $iss.EnvironmentVariables.Add([System.Management.Automation.Runspaces.SessionStateVariableEntry]::new(
            'VEXLIN_SIM_DEVICES', $pc.Devices, ''))
        $ps = [powershell]::Create($iss)
        $saved = $env:VEXLIN_SIM_DEVICES
        try {
            $null = $ps.AddScript('$ExecutionContext.SessionState.LanguageMode
                & $args[0] -InstanceId $args[1]
                "exit $LASTEXITCODE"').AddArgument($detect).AddArgument($bracketed)
            $out = $ps.Invoke()
            $ps.Streams.Error | Should -BeNullOrEmpty
            $out | Should -Be 'ConstrainedLanguage', "disabled: $bracketed", 'exit 0'
        } finally {
            $ps.Dispose()
            $env:VEXLIN_SIM_DEVICES = $saved
        }
    }
}
