# The module Vexlin's commands as a PowerShell user calls them: here,
# against a simulated machine of this computer's own (the Linux program as
# the module's program), and over the loopback fleet that remoting.sh
# stands up, with sessions the caller opened. The module is the one
# loopback.sh laid out, first on PSModulePath.

BeforeAll {
    $ProgressPreference = 'SilentlyContinue'
    Import-Module Vexlin -Force
    $program = $env:VEXLIN_NATIVE
    $camera = 'USB\VID_0C45&PID_6366\5&2A55E1B&0&7'
    $other = 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3'
    $machine = Join-Path $TestDrive 'devices.txt'
    $saved = $env:VEXLIN_SIM_DEVICES
    $env:VEXLIN_SIM_DEVICES = $machine

    function Set-Machine([string[]] $lines) { Set-Content -LiteralPath $machine -Value $lines }
    function Get-Machine { Get-Content -LiteralPath $machine }

    # Windows' own, stood in for: what it writes for the present cameras.
    function Get-PnpDevice {
        param([string] $Class, [switch] $PresentOnly)
        [pscustomobject]@{ Class = 'Camera'; FriendlyName = 'Integrated Camera'; InstanceId = $camera; Status = 'OK' }
        [pscustomobject]@{ Class = 'Camera'; FriendlyName = 'USB Camera'; InstanceId = $other; Status = 'OK' }
    }
}

AfterAll {
    $env:VEXLIN_SIM_DEVICES = $saved
}

Describe 'On this computer' {
    It 'disables one device: <Result>' -ForEach @(
        @{ Line = 'device present enabled none'; Status = 0; Result = 'changed'; Restart = $false; After = 'device present disabled none' }
        @{ Line = 'device present enabled restart'; Status = 0; Result = 'changed, restart needed'; Restart = $true; After = 'device present disabled restart' }
        @{ Line = 'device absent enabled none'; Status = 1; Result = 'not changed'; Restart = $false; After = 'device absent enabled none' }
        @{ Line = 'device present disabled none'; Status = $null; Result = 'already disabled'; Restart = $false; After = 'device present disabled none' }
    ) {
        Set-Machine "$Line $camera"
        $r = @(Disable-VexlinDevice -InstanceId $camera -Program $program -Confirm:$false -ErrorAction SilentlyContinue)
        $r.Count | Should -Be 1
        $r[0].PSObject.TypeNames[0] | Should -Be 'Vexlin.DeviceResult'
        $r[0].ComputerName | Should -Be ([Environment]::MachineName)
        $r[0].InstanceId | Should -BeExactly $camera
        $r[0].Action | Should -Be 'Disable'
        $r[0].ExitStatus | Should -Be $Status
        $r[0].Result | Should -Be $Result
        $r[0].RestartNeeded | Should -Be $Restart
        if ($Restart) { $r[0].Message | Should -Not -BeNullOrEmpty }
        Get-Machine | Should -Be "$After $camera"
    }

    It 'takes several IDs, and the objects Get-PnpDevice writes' {
        Set-Machine "device present enabled none $camera", "device present enabled none $other"
        $r = @(Get-PnpDevice -Class Camera -PresentOnly | Disable-VexlinDevice -Program $program -Confirm:$false)
        $r.InstanceId | Should -Be @($camera, $other)
        $r.Result | Should -Be @('changed', 'changed')
        Get-Machine | Should -Be "device present disabled none $camera", "device present disabled none $other"
        $r = @($camera, $other | Enable-VexlinDevice -Program $program)
        $r.Action | Should -Be @('Enable', 'Enable')
        Get-Machine | Should -Be "device present enabled none $camera", "device present enabled none $other"
    }

    It 'shows the result and the restart first, the ID last, and both at 80 columns for a long ID' {
        $long = 'PCI\VEN_8086&DEV_15BB&SUBSYS_00008086&REV_10\3&11583659&0&FE'
        Set-Machine "device present enabled restart $long"
        $table = Disable-VexlinDevice $long -Program $program -Confirm:$false | Out-String -Width 80
        $lines = @($table -split "`n" | Where-Object { $_ -match '\S' })
        $lines[0] -split '\s+' | Where-Object { $_ } | Should -Be @('Result', 'RestartNeeded', 'ComputerName', 'Action', 'InstanceId')
        $lines[2] | Should -BeLike 'changed, restart needed *True *'
        foreach ($line in $lines) { $line.TrimEnd().Length | Should -BeLessOrEqual 80 }
    }

    It "says a needed restart in plain words, and keeps vexlin's own line in StandardError and as information" {
        Set-Machine "device present enabled restart $camera"
        $r = Disable-VexlinDevice $camera -Program $program -Confirm:$false -InformationVariable info
        $r.RestartNeeded | Should -BeTrue
        $r.Message | Should -BeLike '*takes full effect after the device or Windows is restarted*'
        $r.StandardError | Should -Be @('SetClassInstallParams')
        @($info | ForEach-Object { "$_" }) | Should -Be @("$([Environment]::MachineName): SetClassInstallParams")
        Set-Machine "device present enabled none $camera"
        $r = Disable-VexlinDevice $camera -Program $program -Confirm:$false
        $r.Message | Should -BeNullOrEmpty
        $r.StandardError.Count | Should -Be 0
    }

    It 'takes an ID with DEL in it, as vexlin does' {
        $del = "ROOT\X$([char]0x7F)\0000"
        Set-Machine "device present enabled none $del"
        $r = Disable-VexlinDevice $del -Program $program -Confirm:$false
        $r.Result | Should -Be 'changed'
        # (The simulated machine keeps such an ID in hex.)
        "$(Get-Machine)" | Should -BeLike "*present disabled*"
    }

    It 'stops vexlin at -RunTimeoutSec here too, and says the outcome is not known' {
        # vexlin would take 12 s; the limit is 3, with room for a busy machine.
        Set-Machine "device present enabled none $camera", 'delay SetupDiCallClassInstaller 12000'
        $clock = [Diagnostics.Stopwatch]::StartNew()
        $r = Disable-VexlinDevice $camera -Program $program -Confirm:$false -RunTimeoutSec 3 -ErrorVariable failed -ErrorAction SilentlyContinue
        $clock.Stop()
        $r.Result | Should -BeLike 'unknown: no answer within the time limit*'
        $r.ExitStatus | Should -BeNullOrEmpty
        $clock.Elapsed.TotalSeconds | Should -BeLessThan 10
        $failed.Count | Should -Be 1
        $failed[0].CategoryInfo.Category | Should -Be 'OperationTimeout'
    }

    It 'gives the reason a program did not start without where in the module it was started' {
        $bad = Join-Path $TestDrive 'bad'
        New-Item -ItemType Directory -Force $bad | Out-Null
        Set-Content (Join-Path $bad 'vexlin.exe') 'MZ, not a program this system runs'
        & chmod 755 (Join-Path $bad 'vexlin.exe')
        Copy-Item "$program-record" (Join-Path $bad 'vexlin-record.exe')
        Set-Machine "device present enabled none $camera"
        $r = Disable-VexlinDevice $camera -Program (Join-Path $bad 'vexlin.exe') -Confirm:$false -ErrorAction SilentlyContinue
        $r.Result | Should -BeLike 'not run: *failed to run*'
        $r.Result | Should -Not -Match 'char:\d|\.ps1|~~~'
        $r.Message | Should -Not -Match 'char:\d|\.ps1|~~~'
    }

    It 'files a failure under the category of its cause: <Result>' -ForEach @(
        @{ Result = 'unknown: the connection was lost after the program was sent: The pipe is broken'; Category = 'ConnectionError' }
        @{ Result = 'not run: the connection was lost before this device was sent'; Category = 'ConnectionError' }
        @{ Result = 'unknown: no answer within the time limit after the program was sent'; Category = 'OperationTimeout' }
        @{ Result = 'not run: no answer within the time limit'; Category = 'OperationTimeout' }
        @{ Result = 'unknown: Windows reported success but the device is still enabled'; Category = 'InvalidResult' }
        @{ Result = 'not run: no present device matches Class Camera'; Category = 'ObjectNotFound' }
        @{ Result = 'not run: C:\Program Files\vexlin\vexlin.exe is not the program sent (SHA256 A, sent B)'; Category = 'SecurityError' }
        @{ Result = 'not changed'; Category = 'InvalidResult' }
    ) {
        $kind = & (Get-Module Vexlin) { param($r) Get-ErrorKind $r } $Result
        $kind[1] | Should -Be $Category
    }

    It 'says plainly that it needs FullLanguage when loaded in ConstrainedLanguage' {
        $manifest = (Get-Module Vexlin).Path -replace '\.psm1$', '.psd1'
        $said = & $env:VEXLIN_PWSH -NoProfile -NonInteractive -Command "`$ExecutionContext.SessionState.LanguageMode = 'ConstrainedLanguage'; Import-Module '$manifest'" 2>&1 |
            ForEach-Object { "$_" }
        "$said" | Should -BeLike '*runs in FullLanguage only*ConstrainedLanguage*'
        "$said" | Should -Not -BeLike '*Cannot create type*'
    }

    It '-WhatIf runs nothing and changes nothing' {
        Set-Machine "device present enabled none $camera"
        $r = @(Disable-VexlinDevice $camera -Program $program -WhatIf)
        $r.Count | Should -Be 0
        Get-Machine | Should -Be "device present enabled none $camera"
    }

    It 'writes each failure as an error whose target is its result, and goes on' {
        Set-Machine "device present enabled none $other"
        $r = @(Disable-VexlinDevice $camera, $other -Program $program -Confirm:$false -ErrorVariable failed -ErrorAction SilentlyContinue)
        $r.Result | Should -Be @('not changed', 'changed')
        $failed.Count | Should -Be 1
        $failed[0].FullyQualifiedErrorId | Should -BeLike 'VexlinNotChanged*'
        $failed[0].TargetObject | Should -Be $r[0]
        Get-Machine | Should -Be "device present disabled none $other"
    }

    It '-ErrorAction Stop stops at the first failure' {
        Set-Machine "device present enabled none $other"
        { Disable-VexlinDevice $camera, $other -Program $program -Confirm:$false -ErrorAction Stop } |
            Should -Throw "*disable $camera*not changed*"
        Get-Machine | Should -Be "device present enabled none $other"
    }

    It 'refuses <What> before anything runs' -ForEach @(
        @{ What = 'an ID with a blank'; Id = 'ROOT\X 1\0000' }
        @{ What = 'an ID with a comma'; Id = 'ROOT\X,1\0000' }
        @{ What = 'an ID mangled by an escape'; Id = "ROOT`f\ake\0000" }
        @{ What = 'an ID with a line feed after it'; Id = "ROOT\X\0000`n" }
        @{ What = 'an ID beyond ASCII'; Id = 'ROOT\CAMÉRA\0000' }
        @{ What = 'an ID of 200 characters'; Id = 'ROOT\' + ('X' * 195) }
    ) {
        Set-Machine "device present enabled none $camera"
        { Disable-VexlinDevice $camera, $Id -Program $program -Confirm:$false } | Should -Throw '*is not a device instance ID*'
        Get-Machine | Should -Be "device present enabled none $camera"
    }

    It 'refuses a program that does not exist' {
        { Disable-VexlinDevice $camera -Program (Join-Path $TestDrive 'nowhere.exe') -Confirm:$false } | Should -Throw -ErrorId 'ParameterArgumentValidationError,Disable-VexlinDevice'
    }

    It 'says plainly that it needs elevation, and runs nothing' {
        Set-Machine "device present enabled none $camera"
        Mock -ModuleName Vexlin Test-Elevation { $false }
        { Disable-VexlinDevice $camera -Program $program -Confirm:$false } | Should -Throw "*needs an elevated PowerShell*Run as administrator*"
        Get-Machine | Should -Be "device present enabled none $camera"
    }
}

Describe 'Asking before it acts, as PowerShell does by default' {
    # A PowerShell of its own, at a console whose answer the test types:
    # Disable-VexlinDevice asks (ConfirmImpact High against the default
    # $ConfirmPreference); Enable-VexlinDevice does not.
    BeforeAll {
        function Invoke-Answered([string] $answer, [string] $command) {
            $text = "$command -InstanceId '$camera' -Program '$program' | ForEach-Object Result"
            $answer | & $env:VEXLIN_PWSH -NoProfile -Command $text 2>&1 | ForEach-Object { "$_" }
        }
    }

    It 'Disable-VexlinDevice asks, and with "<Answer>" <Does>' -ForEach @(
        @{ Answer = 'N'; Does = 'changes nothing'; After = 'enabled' }
        @{ Answer = 'Y'; Does = 'disables it'; After = 'disabled' }
    ) {
        Set-Machine "device present enabled none $camera"
        $said = Invoke-Answered $Answer Disable-VexlinDevice
        "$said" | Should -BeLike '*Are you sure you want to perform this action?*Disable device*'
        Get-Machine | Should -Be "device present $After none $camera"
        if ($Answer -eq 'Y') { $said[-1] | Should -Be 'changed' }
    }

    It 'Enable-VexlinDevice does not ask' {
        Set-Machine "device present disabled none $camera"
        $said = Invoke-Answered '' Enable-VexlinDevice
        "$said" | Should -Not -BeLike '*Are you sure*'
        Get-Machine | Should -Be "device present enabled none $camera"
    }
}

Describe 'Over sessions the caller opened' {
    BeforeAll {
        $fleetDir = $env:VEXLIN_FLEET
        $computers = Get-Content (Join-Path $fleetDir 'fleet.json') -Raw | ConvertFrom-Json
        $names = 'plain', 'restart'
        foreach ($n in $names) {
            $c = $computers | Where-Object Name -eq $n
            $needs = if ($n -eq 'restart') { 'restart' } else { 'none' }
            Set-Content (Join-Path $c.Folder 'devices.txt') "device present enabled $needs $camera", "device absent enabled none $other"
        }
        $sessions = @(foreach ($n in $names) {
                New-PSSession -HostName ($computers | Where-Object Name -eq $n).HostName -UserName ([Environment]::UserName) `
                    -KeyFilePath (Join-Path $fleetDir 'client_key') -Options @{
                    UserKnownHostsFile = Join-Path $fleetDir 'known_hosts'; StrictHostKeyChecking = 'yes'; BatchMode = 'yes'
                }
            })
        $r = @(Disable-VexlinDevice -Session $sessions -InstanceId $camera, $other -Program $program `
            -Confirm:$false -ErrorAction SilentlyContinue -ErrorVariable failed)
    }
    AfterAll {
        $sessions | Remove-PSSession
    }

    It 'gives one result per computer and ID' {
        $r.Count | Should -Be 4
        foreach ($s in $sessions) {
            $mine = @($r | Where-Object ComputerName -eq $s.ComputerName)
            $mine.InstanceId | Should -Be @($camera, $other)
            $mine[1].Result | Should -Be 'not changed'
        }
        ($r | Where-Object { $_.InstanceId -eq $camera -and $_.RestartNeeded }).Count | Should -Be 1
        $failed.Count | Should -Be 2
    }

    It 'changed the device on each, and left the sessions open' {
        foreach ($n in $names) {
            $c = $computers | Where-Object Name -eq $n
            (Get-Content (Join-Path $c.Folder 'devices.txt'))[0] | Should -BeLike "device present disabled * $camera"
        }
        $sessions.State | Should -Be @('Opened', 'Opened')
    }
}

Describe 'Over SSH, with -WhatIf' {
    It 'contacts no computer and changes nothing' {
        $fleetDir = $env:VEXLIN_FLEET
        $plain = Get-Content (Join-Path $fleetDir 'fleet.json') -Raw | ConvertFrom-Json | Where-Object Name -eq 'plain'
        $log = Join-Path $plain.Folder 'sshd.log'
        $logins = @(Select-String -Path $log -Pattern 'Accepted publickey').Count
        $devices = Join-Path $plain.Folder 'devices.txt'
        Set-Content $devices "device present enabled none $camera"
        $r = @(Disable-VexlinDevice -HostName $plain.HostName -KeyFilePath (Join-Path $fleetDir 'client_key') `
            -InstanceId $camera -Program $program -WhatIf)
        $r.Count | Should -Be 0
        @(Select-String -Path $log -Pattern 'Accepted publickey').Count | Should -Be $logins
        Get-Content $devices | Should -Be "device present enabled none $camera"
    }
}
