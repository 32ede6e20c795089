# Get-VexlinDevice, and Disable-VexlinDevice and Enable-VexlinDevice as
# they choose devices and check them: here, against a simulated machine of
# this computer's own, and over the loopback fleet that remoting.sh stands
# up. After each run every machine's device file is compared with what it
# must be.

BeforeAll {
    $ProgressPreference = 'SilentlyContinue'
    Import-Module Vexlin -Force
    $program = $env:VEXLIN_NATIVE
    $machine = Join-Path $TestDrive 'devices.txt'
    $saved = $env:VEXLIN_SIM_DEVICES
    $env:VEXLIN_SIM_DEVICES = $machine

    # Two cameras of one model and a keyboard that Windows will not let go.
    $cam1 = 'USB\VID_0C45&PID_6366\5&2A55E1B&0&7'
    $cam2 = 'USB\VID_0C45&PID_6366\5&2A55E1B&0&8'
    $keyboard = 'ACPI\PNP0303\4&1D401FB5&0'
    function Get-Lines([string] $cam1State = 'enabled', [string] $extra = '') {
        "device present $cam1State none $cam1"
        '  class Camera'
        '  hardwareid USB\VID_0C45&PID_6366&REV_0100'
        '  hardwareid USB\VID_0C45&PID_6366'
        '  hexfriendlyname 43616dc3a97261'
        if ($extra) { $extra }
        "device present enabled none $cam2"
        '  class Camera'
        '  hardwareid USB\VID_0C45&PID_6366&REV_0100'
        '  description USB Video Device'
        "device present enabled none $keyboard"
        '  class Keyboard'
        '  hardwareid ACPI\PNP0303'
        '  friendlyname Standard PS/2 Keyboard'
        '  cannotdisable'
        'device absent enabled none ROOT\GONE\0000'
        '  class Camera'
    }
    function Set-Machine([string[]] $lines) { [IO.File]::WriteAllText($machine, (($lines -join "`n") + "`n")) }
    function Get-Machine { [IO.File]::ReadAllText($machine) }
    function Get-State([string] $id) {
        (Get-Content $machine | Where-Object { $_ -like "device * $id" }) -replace '^device present (\w+) .*$', '$1'
    }
}

AfterAll {
    $env:VEXLIN_SIM_DEVICES = $saved
}

Describe 'Get-VexlinDevice here' {
    BeforeAll { Set-Machine (Get-Lines) }

    It 'reads each present device with its properties, names beyond ASCII intact' {
        $d = @(Get-VexlinDevice -Program $program)
        $d.InstanceId | Should -BeExactly @($cam1, $cam2, $keyboard)
        $d[0].PSObject.TypeNames[0] | Should -Be 'Vexlin.Device'
        $d[0].FriendlyName | Should -BeExactly "Cam$([char]0xE9)ra"
        $d[0].HardwareId | Should -BeExactly @('USB\VID_0C45&PID_6366&REV_0100', 'USB\VID_0C45&PID_6366')
        $d[1].FriendlyName | Should -BeNullOrEmpty
        $d[1].Description | Should -BeExactly 'USB Video Device'
        $d.CanDisable | Should -Be @($true, $true, $false)
        $d.Status | Should -Be @('Enabled', 'Enabled', 'Enabled')
    }

    It 'chooses by <By>' -ForEach @(
        @{ By = 'one instance ID'; Call = @{ InstanceId = 'USB\VID_0C45&PID_6366\5&2A55E1B&0&8' }; Want = @('USB\VID_0C45&PID_6366\5&2A55E1B&0&8') }
        @{ By = 'a hardware ID in other letters'; Call = @{ HardwareId = 'usb\vid_0c45&pid_6366' }; Want = @('USB\VID_0C45&PID_6366\5&2A55E1B&0&7') }
        @{ By = 'a hardware ID with a wildcard'; Call = @{ HardwareId = 'USB\VID_0C45*' }; Want = @('USB\VID_0C45&PID_6366\5&2A55E1B&0&7', 'USB\VID_0C45&PID_6366\5&2A55E1B&0&8') }
        @{ By = 'class, blind to case'; Call = @{ Class = 'keyb*' }; Want = @('ACPI\PNP0303\4&1D401FB5&0') }
        @{ By = 'name, or the description where there is none'; Call = @{ FriendlyName = '*video*', 'cam?ra' }; Want = @('USB\VID_0C45&PID_6366\5&2A55E1B&0&7', 'USB\VID_0C45&PID_6366\5&2A55E1B&0&8') }
        @{ By = 'class and name together'; Call = @{ Class = 'Camera'; FriendlyName = '*video*' }; Want = @('USB\VID_0C45&PID_6366\5&2A55E1B&0&8') }
    ) {
        @(Get-VexlinDevice -Program $program @Call).InstanceId | Should -BeExactly $Want
    }

    It "replays from the recorder's record with the same devices and the same choices" {
        # What a user reporting a problem attaches: the machine as the
        # recorder wrote it, replayed as a machine of its own.
        $record = Join-Path $TestDrive 'record.txt'
        $lines = @(& "$program-record")
        $LASTEXITCODE | Should -Be 0
        Set-Content -LiteralPath $record -Value $lines
        $choices = @{ HardwareId = 'usb\vid_0c45&pid_6366' }, @{ Class = 'keyb*' }, @{ FriendlyName = '*video*', 'cam?ra' }, @{ Status = 'Enabled' }
        $here = foreach ($c in @(@{}) + $choices) { , @(Get-VexlinDevice -Program $program @c | ConvertTo-Json -Depth 3 -Compress) }
        $env:VEXLIN_SIM_DEVICES = $record
        try {
            $replayed = foreach ($c in @(@{}) + $choices) { , @(Get-VexlinDevice -Program $program @c | ConvertTo-Json -Depth 3 -Compress) }
        } finally { $env:VEXLIN_SIM_DEVICES = $machine }
        $replayed.Count | Should -Be $here.Count
        for ($i = 0; $i -lt $here.Count; $i++) { $replayed[$i] | Should -BeExactly $here[$i] }
        @($here[0] | ConvertFrom-Json).Count | Should -Be 3
    }

    It 'matches an instance ID in its own letter case only, and says so' {
        $d = @(Get-VexlinDevice -Program $program -InstanceId $cam1.ToLowerInvariant() -ErrorVariable failed -ErrorAction SilentlyContinue)
        $d.Count | Should -Be 0
        $failed[0].FullyQualifiedErrorId | Should -BeLike 'VexlinNotRun*'
        "$($failed[0])" | Should -BeLike '*no present device matches*'
    }

    It 'reads a problem, a pending restart and a disabled device as Status says' {
        Set-Machine ((Get-Lines 'disabled' '  restartpending') + "device present enabled none ROOT\P\0", '  problem 28')
        $d = @(Get-VexlinDevice -Program $program)
        $d[0].Status, $d[0].ProblemCode, $d[0].RestartPending | Should -Be @('Disabled', 22, $true)
        $d[-1].Status, $d[-1].ProblemCode | Should -Be @('Problem', 28)
        @(Get-VexlinDevice -Program $program -Status Disabled).InstanceId | Should -BeExactly @($cam1)
    }

    It 'shows status and name in a table of 80 columns' {
        Set-Machine (Get-Lines)
        $lines = @(Get-VexlinDevice -Program $program | Out-String -Width 80) -split "`r?`n"
        $lines | ForEach-Object { $_.Length | Should -BeLessOrEqual 80 }
        ($lines | Where-Object { $_ -match '^Status\s' }) -split '\s+' | Should -Contain 'Name'
        $lines | Where-Object { $_ -like "Enabled *Cam$([char]0xE9)ra*" } | Should -Not -BeNullOrEmpty
        $lines | Where-Object { $_ -like 'Enabled *Standard PS/2 Keyboard*' } | Should -Not -BeNullOrEmpty
    }

    It 'completes -InstanceId with Tab from the present devices' {
        Set-Machine (Get-Lines)
        $text = "Get-VexlinDevice -Program '$program' -InstanceId usb\vid"
        $m = (TabExpansion2 -inputScript $text -cursorColumn $text.Length).CompletionMatches
        $m.CompletionText | Should -BeExactly @("'$cam1'", "'$cam2'")
    }
}

Describe 'Disable-VexlinDevice and Enable-VexlinDevice here' {
    It 'changes every device the selection matches, each with its own result' {
        Set-Machine (Get-Lines)
        $r = @(Disable-VexlinDevice -HardwareId 'USB\VID_0C45&PID_6366&REV_0100' -Program $program -Confirm:$false)
        $r.InstanceId | Should -BeExactly @($cam1, $cam2)
        $r.Result | Should -Be @('changed', 'changed')
        Get-Machine | Should -BeExactly ((@(Get-Lines).Replace('enabled none USB', 'disabled none USB') -join "`n") + "`n")
    }

    It 'takes what Get-VexlinDevice writes' {
        Set-Machine (Get-Lines)
        $r = @(Get-VexlinDevice -Class Camera -Program $program | Disable-VexlinDevice -Program $program -Confirm:$false)
        $r.Result | Should -Be @('changed', 'changed')
        (Get-State $cam1), (Get-State $cam2), (Get-State $keyboard) | Should -Be @('disabled', 'disabled', 'enabled')
    }

    It '<Command> of a device already so: "<Result>", no error, vexlin not run' -ForEach @(
        @{ Command = 'Disable-VexlinDevice'; State = 'disabled'; Result = 'already disabled' }
        @{ Command = 'Enable-VexlinDevice'; State = 'enabled'; Result = 'already enabled' }
    ) {
        # A fault on the first change: a run of vexlin would fail.
        Set-Machine ((Get-Lines $State) + 'fault SetupDiCallClassInstaller 1 0xE0000235')
        $before = Get-Machine
        $r = @(& $Command $cam1 -Program $program -Confirm:$false -ErrorVariable failed)
        $r.Result | Should -Be $Result
        $r.ExitStatus | Should -BeNullOrEmpty
        $failed.Count | Should -Be 0
        Get-Machine | Should -BeExactly $before
    }

    It 'does not run vexlin for a device that cannot be disabled' {
        Set-Machine (Get-Lines)
        $before = Get-Machine
        $r = @(Disable-VexlinDevice $keyboard -Program $program -Confirm:$false -ErrorVariable failed -ErrorAction SilentlyContinue)
        $r.Result | Should -Be 'not run: the device cannot be disabled'
        $failed[0].FullyQualifiedErrorId | Should -BeLike 'VexlinNotRun*'
        Get-Machine | Should -BeExactly $before
    }

    It '<Command>: success from Windows with the device unchanged is "unknown", an error' -ForEach @(
        @{ Command = 'Disable-VexlinDevice'; State = 'enabled'; Still = 'still enabled' }
        @{ Command = 'Enable-VexlinDevice'; State = 'disabled'; Still = 'still disabled' }
    ) {
        Set-Machine (Get-Lines $State '  installer ignores')
        $before = Get-Machine
        $r = @(& $Command $cam1 -Program $program -Confirm:$false -ErrorVariable failed -ErrorAction SilentlyContinue)
        $r.ExitStatus | Should -Be 0
        $r.Result | Should -Be "unknown: Windows reported success but the device is $Still"
        $failed[0].FullyQualifiedErrorId | Should -BeLike 'VexlinOutcomeUnknown*'
        Get-Machine | Should -BeExactly $before
    }

    It 'a restart vexlin asks for is reported as it says, unchecked' {
        Set-Machine (@(Get-Lines).Replace("device present enabled none $cam1", "device present enabled restart $cam1"))
        $r = @(Disable-VexlinDevice $cam1 -Program $program -Confirm:$false)
        $r.Result | Should -Be 'changed, restart needed'
        Get-State $cam1 | Should -Be 'disabled'
    }

    It 'a selection that matches nothing: a result and an error that say so' {
        Set-Machine (Get-Lines)
        $before = Get-Machine
        $r = @(Disable-VexlinDevice -Class 'Printer' -Program $program -Confirm:$false -ErrorVariable failed -ErrorAction SilentlyContinue)
        $r.Result | Should -Be "not run: no present device matches -Class 'Printer'"
        "$($failed[0])" | Should -BeLike "*no present device matches -Class 'Printer'"
        Get-Machine | Should -BeExactly $before
    }

    It 'an ID the read does not find still goes to vexlin: "not changed"' {
        Set-Machine (Get-Lines)
        $r = @(Disable-VexlinDevice 'ROOT\GONE\0000' -Program $program -Confirm:$false -ErrorAction SilentlyContinue)
        $r.ExitStatus, $r.Result, $r.Message | Should -Be @(1, 'not changed', 'Device not found')
    }

    It 'works on each input from the pipeline as it comes' {
        Set-Machine (Get-Lines)
        # The second input is seen only after the first one's result.
        $states = @($cam1, $cam2 | Disable-VexlinDevice -Program $program -Confirm:$false | ForEach-Object { Get-State $cam2 })
        $states | Should -Be @('enabled', 'disabled')
    }

    It 'refuses a call that chooses nothing, before anything runs' {
        Set-Machine (Get-Lines)
        { Disable-VexlinDevice -Program $program -Confirm:$false } | Should -Throw -ErrorId 'VexlinNoSelection,Disable-VexlinDevice'
    }
}

Describe 'Over the loopback fleet' {
    BeforeAll {
        $fleetDir = $env:VEXLIN_FLEET
        $computers = Get-Content (Join-Path $fleetDir 'fleet.json') -Raw | ConvertFrom-Json
        $names = 'th1', 'th2', 'th3'
        $options = @{ UserKnownHostsFile = Join-Path $fleetDir 'known_hosts'; StrictHostKeyChecking = 'yes'; BatchMode = 'yes'; LogLevel = 'ERROR' }
        function Get-Connection([string[]] $list) {
            foreach ($n in $list) {
                @{ HostName = ($computers | Where-Object Name -eq $n).HostName; UserName = [Environment]::UserName
                    KeyFilePath = Join-Path $fleetDir 'client_key'; Options = $options }
            }
        }
        function Get-File([string] $n) { Join-Path ($computers | Where-Object Name -eq $n).Folder 'devices.txt' }
        # One camera model, a different instance ID on each computer; th2
        # has two of them, th3 none, and an installer on th1 that ignores.
        $ids = @{ th1 = 'USB\VID_0C45&PID_6366\1&AAA&0&1'; th2 = 'USB\VID_0C45&PID_6366\2&BBB&0&2' }
        $second = 'USB\VID_0C45&PID_6366\2&BBB&0&3'
        function Reset-Fleet {
            $files = @{}
            foreach ($n in $names) {
                $lines = @('device present enabled none ROOT\SYSTEM\0000', '  class System')
                if ($ids[$n]) { $lines += "device present enabled none $($ids[$n])", '  class Camera', '  hardwareid USB\VID_0C45&PID_6366', '  hexfriendlyname 43616dc3a97261' }
                if ($n -eq 'th2') { $lines += "device present enabled none $second", '  class Camera', '  hardwareid USB\VID_0C45&PID_6366' }
                [IO.File]::WriteAllText((Get-File $n), (($lines -join "`n") + "`n"))
                $files[$n] = [IO.File]::ReadAllText((Get-File $n))
            }
            $files
        }
        function Assert-Fleet([hashtable] $before, [string[]] $disabled) {
            foreach ($n in $names) {
                $want = $before[$n]
                foreach ($id in $disabled) { $want = $want.Replace("device present enabled none $id`n", "device present disabled none $id`n") }
                [IO.File]::ReadAllText((Get-File $n)) | Should -BeExactly $want -Because "the device file of $n"
            }
        }
    }

    It 'Get-VexlinDevice reads each computer, names beyond ASCII intact, and says where nothing matches' {
        $before = Reset-Fleet
        $d = @(Get-VexlinDevice -SSHConnection (Get-Connection $names) -HardwareId 'usb\vid_0c45*' -Program $program `
                -ErrorVariable failed -ErrorAction SilentlyContinue)
        ($d | Sort-Object InstanceId).InstanceId | Should -BeExactly @($ids.th1, $ids.th2, $second)
        ($d | Where-Object InstanceId -eq $ids.th1).FriendlyName | Should -BeExactly "Cam$([char]0xE9)ra"
        ($d | Where-Object InstanceId -eq $ids.th1).ComputerName | Should -Be ($computers | Where-Object Name -eq 'th1').HostName
        $failed.Count | Should -Be 1
        "$($failed[0])" | Should -BeLike "*not run: no present device matches -HardwareId 'usb\vid_0c45*'"
        Assert-Fleet $before @()
    }

    It 'one hardware ID disables a different device on each computer, two on one, and reports the one without' {
        $before = Reset-Fleet
        Add-Content (Get-File 'th1') '  installer ignores' -NoNewline:$false
        $before.th1 = [IO.File]::ReadAllText((Get-File 'th1'))
        $r = @(Disable-VexlinDevice -SSHConnection (Get-Connection $names) -HardwareId 'USB\VID_0C45&PID_6366' -Program $program `
                -Confirm:$false -ErrorVariable failed -ErrorAction SilentlyContinue)
        $by = @{}
        foreach ($x in $r) { $by["$($x.InstanceId)"] = $x.Result }
        $by[$ids.th1] | Should -Be 'unknown: Windows reported success but the device is still enabled'
        $by[$ids.th2] | Should -Be 'changed'
        $by[$second] | Should -Be 'changed'
        $by[''] | Should -Be "not run: no present device matches -HardwareId 'USB\VID_0C45&PID_6366'"
        $r.Count | Should -Be 4
        $failed.Count | Should -Be 2
        Assert-Fleet $before @($ids.th2, $second)
    }

    It 'a second run finds them already disabled, and runs nothing' {
        $before = Reset-Fleet
        $null = Disable-VexlinDevice -SSHConnection (Get-Connection 'th2') -Class Camera -Program $program -Confirm:$false
        $r = @(Disable-VexlinDevice -SSHConnection (Get-Connection 'th2') -Class Camera -Program $program -Confirm:$false -ErrorVariable failed)
        $r.Result | Should -Be @('already disabled', 'already disabled')
        $failed.Count | Should -Be 0
        Assert-Fleet $before @($ids.th2, $second)
    }

    It 'sends the reader beside vexlin, and sends neither again when both are there' {
        $null = Reset-Fleet
        $folder = Join-Path ($computers | Where-Object Name -eq 'th3').Folder 'ProgramFiles/vexlin'
        $null = Get-VexlinDevice -SSHConnection (Get-Connection 'th3') -Program $program
        (Get-FileHash (Join-Path $folder 'vexlin-record.exe')).Hash | Should -Be (Get-FileHash "$program-record").Hash
        (Get-FileHash (Join-Path $folder 'vexlin.exe')).Hash | Should -Be (Get-FileHash $program).Hash
        $stamp = (Get-Item (Join-Path $folder 'vexlin-record.exe')).LastWriteTimeUtc
        Start-Sleep -Milliseconds 50
        $null = Get-VexlinDevice -SSHConnection (Get-Connection 'th3') -Program $program
        (Get-Item (Join-Path $folder 'vexlin-record.exe')).LastWriteTimeUtc | Should -Be $stamp
    }

    It 'runs no reader that is not the one sent' {
        $null = Reset-Fleet
        $reader = Join-Path ($computers | Where-Object Name -eq 'th3').Folder 'ProgramFiles/vexlin/vexlin-record.exe'
        Set-Content $reader "#!/bin/sh`ntouch '$reader.ran'`nexit 0"
        & chmod 755 $reader
        & chattr +i $reader 2>$null
        if ($LASTEXITCODE -ne 0) { & chmod a-w (Split-Path $reader) }
        try {
            $null = Get-VexlinDevice -SSHConnection (Get-Connection 'th3') -Program $program -ErrorVariable failed -ErrorAction SilentlyContinue
            "$($failed[0])" | Should -BeLike '*not run:*not the reader sent, and could not be replaced*'
            "$reader.ran" | Should -Not -Exist
        } finally {
            & chattr -i $reader 2>$null
            & chmod u+w (Split-Path $reader)
        }
    }
}
