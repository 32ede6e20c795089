# The undo of a change on a computer, through the blocks the module sends
# (over a session of the computer, in ConstrainedLanguage): armed, listed,
# cancelled and run now, over the computer's Task Scheduler (the fleet's
# stand-in).

BeforeAll {
    $ProgressPreference = 'SilentlyContinue'
    Import-Module Vexlin -Force
    $fleetDir = $env:VEXLIN_FLEET
    $computers = Get-Content (Join-Path $fleetDir 'fleet.json') -Raw | ConvertFrom-Json
    $program = $env:VEXLIN_NATIVE
    $hash = (Get-FileHash -LiteralPath $program -Algorithm SHA256).Hash
    $id = 'PCI\VEN_8086&DEV_15BB\3&11583659&0&FE'
    $sshOptions = @{
        UserKnownHostsFile = Join-Path $fleetDir 'known_hosts'
        StrictHostKeyChecking = 'yes'; BatchMode = 'yes'; LogLevel = 'ERROR'
    }
    $blocks = InModuleScope Vexlin {
        @{ Arm = Get-UndoBlockText $script:ArmBlock; List = Get-UndoBlockText $script:ListUndoBlock
            Cancel = Get-UndoBlockText $script:CancelUndoBlock; Run = Get-UndoBlockText $script:RunUndoBlock
            Change = Get-UndoBlockText $script:RunBlock }
    }

    function Get-Computer([string] $name) { $computers | Where-Object Name -eq $name }
    function Set-Devices([string] $name, [string[]] $lines) { Set-Content (Join-Path (Get-Computer $name).Folder 'devices.txt') $lines }
    function Get-Devices([string] $name) { Get-Content (Join-Path (Get-Computer $name).Folder 'devices.txt') }

    function Invoke-Block($session, [string] $name, [object[]] $arguments = @()) {
        Invoke-Command -Session $session -ScriptBlock ([scriptblock]::Create($blocks[$name])) -ArgumentList $arguments -ErrorAction Stop
    }

    function Get-Connection([string] $name) {
        @{ HostName = (Get-Computer $name).HostName; UserName = [Environment]::UserName
            KeyFilePath = Join-Path $fleetDir 'client_key'; Options = $sshOptions }
    }

    function Wait-Until([scriptblock] $test, [double] $timeoutSec = 30) {
        $deadline = [datetime]::UtcNow.AddSeconds($timeoutSec)
        while ([datetime]::UtcNow -lt $deadline) {
            if (& $test) { return $true }
            Start-Sleep -Milliseconds 250
        }
        [bool](& $test)
    }

    $session = New-PSSession -HostName (Get-Computer 'ts2').HostName -UserName ([Environment]::UserName) `
        -KeyFilePath (Join-Path $fleetDir 'client_key') -Options $sshOptions -ErrorAction Stop
    $folder = (Get-Computer 'ts2').Folder
    Invoke-Command -Session $session { "$($ExecutionContext.SessionState.LanguageMode)" } | Should -Be 'ConstrainedLanguage'
}

AfterAll {
    if ($session) { Remove-PSSession $session }
    Remove-Item -LiteralPath (Join-Path $folder 'tasks.stopped') -ErrorAction Ignore
}

Describe 'An undo on a computer' {
    BeforeEach {
        Set-Devices 'ts2' @('device present enabled none ROOT\SYSTEM\0000', "device present disabled none $id")
        Remove-Item -Recurse -Force -LiteralPath (Join-Path $folder 'tasks') -ErrorAction Ignore
        Remove-Item -LiteralPath (Join-Path $folder 'tasks.stopped') -ErrorAction Ignore
    }

    It 'is armed, listed with its device, and sets the device back at its time' {
        $armed = Invoke-Block $session 'Arm' @($program, $hash, 'a', $id, 3, 60)
        $armed | Should -BeOfType [hashtable]
        $armed.TaskName | Should -Match '^undo-'
        $listed = @(Invoke-Block $session 'List')
        $listed.Count | Should -Be 1
        $listed[0].TaskName | Should -Be $armed.TaskName
        $listed[0].InstanceId | Should -BeExactly $id
        $listed[0].Action | Should -BeExactly 'a'
        $listed[0].At | Should -Be $armed.At
        $listed[0].Ran | Should -BeFalse
        Wait-Until { (Get-Devices 'ts2') -contains "device present enabled none $id" } | Should -BeTrue
        # Still there until it expires, but known to have run.
        Wait-Until { @(Invoke-Block $session 'List')[0].Ran } 10 | Should -BeTrue
    }

    It 'lists the ID whole, whatever it holds' {
        $every = -join @(foreach ($c in 0x21..0x7F) { if ($c -ne 0x2C) { [char]$c } })
        $null = Invoke-Block $session 'Arm' @($program, $hash, 'd', $every, 600, 600)
        $listed = @(Invoke-Block $session 'List')
        $listed[0].InstanceId | Should -BeExactly $every
        $listed[0].Action | Should -BeExactly 'd'
    }

    It 'is not armed where <what>, and says why' -ForEach @(
        @{ what = 'the program is not the one sent'; stop = $false; want = '00'; says = '*is not the program sent*' }
        @{ what = 'Task Scheduler is stopped'; stop = $true; want = $null; says = '*Task Scheduler service is not running*' }
    ) {
        if ($stop) { New-Item -ItemType File (Join-Path $folder 'tasks.stopped') | Out-Null }
        if (-not $want) { $want = $hash }
        $answer = Invoke-Block $session 'Arm' @($program, $want, 'a', $id, 60, 60)
        $answer | Should -BeOfType [string]
        $answer | Should -BeLike 'not run: the undo could not be armed: *'
        $answer | Should -BeLike $says
        Remove-Item -LiteralPath (Join-Path $folder 'tasks.stopped') -ErrorAction Ignore
        @(Invoke-Block $session 'List') | Should -BeNullOrEmpty
    }

    It 'cancelled, never runs; one not there is said to be' {
        $armed = Invoke-Block $session 'Arm' @($program, $hash, 'a', $id, 2, 60)
        $answer = Invoke-Block $session 'Cancel' @(, [string[]]@($armed.TaskName, 'undo-none'))
        $answer[$armed.TaskName] | Should -BeNullOrEmpty
        $answer['undo-none'] | Should -BeLike '*cannot find*'
        Start-Sleep -Seconds 4
        Get-Devices 'ts2' | Should -Contain "device present disabled none $id"
        @(Invoke-Block $session 'List') | Should -BeNullOrEmpty
    }

    It 'run now, sets the device back at once and is gone' {
        $armed = Invoke-Block $session 'Arm' @($program, $hash, 'a', $id, 600, 600)
        $answer = Invoke-Block $session 'Run' @([string[]]@($armed.TaskName), 30)
        $answer[$armed.TaskName].ExitStatus | Should -Be 0
        Get-Devices 'ts2' | Should -Contain "device present enabled none $id"
        @(Invoke-Block $session 'List') | Should -BeNullOrEmpty
    }
}

Describe 'Get-VexlinChange, Confirm-VexlinChange and Undo-VexlinChange over the fleet' {
    BeforeAll {
        $other = 'USB\VID_046D&PID_C52B\5&2A1B3C4D&0&2'
    }

    BeforeEach {
        Set-Devices 'ts2' @('device present enabled none ROOT\SYSTEM\0000', "device present disabled none $id", "device present enabled none $other")
        Remove-Item -Recurse -Force -LiteralPath (Join-Path $folder 'tasks') -ErrorAction Ignore
        # Two undos, far off: $id back to enabled, $other back to disabled.
        $null = Invoke-Block $session 'Arm' @($program, $hash, 'a', $id, 3600, 3600)
        $null = Invoke-Block $session 'Arm' @($program, $hash, 'd', $other, 3600, 3600)
    }

    It 'lists each undo armed with its device, the state it goes back to and when' {
        $r = @(Get-VexlinChange -SSHConnection (Get-Connection 'ts2') | Sort-Object InstanceId)
        $r.Count | Should -Be 2
        $r[0].InstanceId | Should -BeExactly $id
        $r[0].RevertsTo | Should -Be 'Enabled'
        $r[1].InstanceId | Should -BeExactly $other
        $r[1].RevertsTo | Should -Be 'Disabled'
        foreach ($one in $r) {
            $one.ComputerName | Should -Be (Get-Computer 'ts2').HostName
            $one.Result | Should -Be 'armed'
            ($one.At - (Get-Date).AddHours(1)).Duration().TotalMinutes | Should -BeLessThan 5
        }
    }

    It 'says of a computer it cannot reach that it could not ask, and of one with none, nothing' {
        Remove-Item -Recurse -Force -LiteralPath (Join-Path $folder 'tasks')
        $out = @(Get-VexlinChange -SSHConnection (Get-Connection 'ts2'), (Get-Connection 'closed') -ConnectTimeoutSec 10 -ErrorAction SilentlyContinue -ErrorVariable failed)
        $out.Count | Should -Be 1
        $out[0].ComputerName | Should -Be (Get-Computer 'closed').HostName
        $out[0].Result | Should -BeLike 'not run: *'
        $failed.Count | Should -Be 1
    }

    It 'confirms the changes of the IDs given, keeping the undos of others' {
        $r = @(Confirm-VexlinChange -SSHConnection (Get-Connection 'ts2') -InstanceId $id -Confirm:$false)
        $r.Count | Should -Be 1
        $r[0].InstanceId | Should -BeExactly $id
        $r[0].Result | Should -Be 'kept'
        $left = @(Get-VexlinChange -SSHConnection (Get-Connection 'ts2'))
        $left.InstanceId | Should -Be @($other)
        Get-Devices 'ts2' | Should -Contain "device present disabled none $id"
    }

    It 'undoes the changes now, setting each device back' {
        $r = @(Undo-VexlinChange -SSHConnection (Get-Connection 'ts2') -Confirm:$false | Sort-Object InstanceId)
        $r.Result | Should -Be @('undone', 'undone')
        Get-Devices 'ts2' | Should -Contain "device present enabled none $id"
        Get-Devices 'ts2' | Should -Contain "device present disabled none $other"
        Get-VexlinChange -SSHConnection (Get-Connection 'ts2') | Should -BeNullOrEmpty
    }

    It 'does nothing under -WhatIf' {
        Undo-VexlinChange -SSHConnection (Get-Connection 'ts2') -WhatIf | Should -BeNullOrEmpty
        @(Get-VexlinChange -SSHConnection (Get-Connection 'ts2')).Count | Should -Be 2
        Get-Devices 'ts2' | Should -Contain "device present disabled none $id"
    }
}

Describe 'Get-VexlinChange, Confirm-VexlinChange and Undo-VexlinChange here' {
    BeforeAll {
        # This computer's Task Scheduler: ts2's stand-in, its cmdlets
        # defined here as its session configuration defines them there.
        $config = & ([scriptblock]::Create((Get-Content -Raw (Join-Path $folder 'session.pssc'))))
        $standIns = @($config.FunctionDefinitions | Where-Object { $_.Name -like '*ScheduledTask*' })
        foreach ($f in $standIns) { Set-Item "function:global:$($f.Name)" $f.ScriptBlock }
    }

    AfterAll {
        foreach ($f in $standIns) { Remove-Item "function:global:$($f.Name)" -ErrorAction Ignore }
    }

    BeforeEach {
        Set-Devices 'ts2' @('device present enabled none ROOT\SYSTEM\0000', "device present disabled none $id")
        Remove-Item -Recurse -Force -LiteralPath (Join-Path $folder 'tasks') -ErrorAction Ignore
        $null = Invoke-Block $session 'Arm' @($program, $hash, 'a', $id, 3600, 3600)
    }

    It 'lists, confirms and undoes the undos armed here' {
        $standIns.Count | Should -Be 5
        $listed = @(Get-VexlinChange)
        $listed.Count | Should -Be 1
        $listed[0].ComputerName | Should -Be ([Environment]::MachineName)
        $listed[0].InstanceId | Should -BeExactly $id
        $listed[0].RevertsTo | Should -Be 'Enabled'
        @(Undo-VexlinChange -InstanceId 'ROOT\NONE' -Confirm:$false) | Should -BeNullOrEmpty
        (Undo-VexlinChange -Confirm:$false).Result | Should -Be 'undone'
        Get-Devices 'ts2' | Should -Contain "device present enabled none $id"
        $null = Invoke-Block $session 'Arm' @($program, $hash, 'd', $id, 3600, 3600)
        (Confirm-VexlinChange -Confirm:$false).Result | Should -Be 'kept'
        Get-VexlinChange | Should -BeNullOrEmpty
        Get-Devices 'ts2' | Should -Contain "device present enabled none $id"
    }
}

Describe 'A change with its undo armed first' {
    BeforeAll {
        $reader = "$program-record"
        $readerHash = (Get-FileHash -LiteralPath $reader -Algorithm SHA256).Hash
        $undo = @{ AfterSec = 3600; WindowSec = 3600 }
    }

    BeforeEach {
        Remove-Item -Recurse -Force -LiteralPath (Join-Path $folder 'tasks') -ErrorAction Ignore
        Remove-Item -LiteralPath (Join-Path $folder 'tasks.stopped') -ErrorAction Ignore
    }

    It '<what>' -ForEach @(
        @{ what = 'a change made: its undo armed, to set the device back'; state = 'enabled'; extra = @(); stop = $false
            changed = $true; armed = 'a'; says = $null }
        @{ what = 'a device already as asked: nothing run, nothing armed'; state = 'disabled'; extra = @(); stop = $false
            changed = $false; armed = $null; says = $null }
        @{ what = 'an undo that cannot be armed: nothing run'; state = 'enabled'; extra = @(); stop = $true
            changed = $false; armed = $null; says = 'not run: the undo could not be armed: *Task Scheduler service is not running*' }
        @{ what = 'a change that failed: its undo cancelled'; state = 'enabled'; extra = @('fault SetupDiCallClassInstaller 1 0xE000020B'); stop = $false
            changed = $false; armed = $null; says = $null }
    ) {
        Set-Devices 'ts2' (@('device present enabled none ROOT\SYSTEM\0000', "device present $state none $id") + $extra)
        if ($stop) { New-Item -ItemType File (Join-Path $folder 'tasks.stopped') | Out-Null }
        $answer = @(Invoke-Block $session 'Change' @($program, $hash, 'd', $id, $reader, $readerHash, $true, $undo))[-1]
        Remove-Item -LiteralPath (Join-Path $folder 'tasks.stopped') -ErrorAction Ignore
        if ($says) { $answer | Should -BeLike $says }
        else { $answer | Should -BeOfType [hashtable] }
        $listed = @(Invoke-Block $session 'List')
        if ($armed) {
            $answer.ExitStatus | Should -Be 0
            $answer.Undo.TaskName | Should -Match '^undo-'
            $listed.Count | Should -Be 1
            $listed[0].TaskName | Should -Be $answer.Undo.TaskName
            $listed[0].Action | Should -BeExactly $armed
            $listed[0].InstanceId | Should -BeExactly $id
        } else {
            $listed | Should -BeNullOrEmpty
            if ($answer -is [hashtable]) { $answer.ContainsKey('Undo') | Should -BeFalse }
        }
        $want = if ($changed) { 'disabled' } else { $state }
        Get-Devices 'ts2' | Should -Contain "device present $want none $id"
    }
}

Describe '-RevertAfter' {
    BeforeAll {
        $other = 'USB\VID_046D&PID_C52B\5&2A1B3C4D&0&2'
        $lines = @('device present enabled none ROOT\SYSTEM\0000', "device present enabled none $id", "device present disabled none $other",
            "device present enabled none HID\VID_1234&PID_0001\7&0&0")
        $changed = @($lines | ForEach-Object { $_ -replace "^device present enabled none $([regex]::Escape($id))$", "device present disabled none $id" })
        function Get-Logins([string] $name) {
            $log = Join-Path (Get-Computer $name).Folder 'sshd.log'
            @(Select-String -Path $log -Pattern 'Accepted publickey').Count
        }
        function Get-Tasks([string] $name) { @(Get-ChildItem -LiteralPath (Join-Path (Get-Computer $name).Folder 'tasks') -Recurse -File -ErrorAction Ignore) }
    }

    It 'is refused before anything runs where <what>' -ForEach @(
        @{ what = 'it is zero'; span = [timespan]::Zero; remote = $true; says = '*longer than zero*' }
        @{ what = 'it is negative'; span = [timespan]::FromSeconds(-30); remote = $true; says = '*longer than zero*' }
        @{ what = 'the connect and run limits may take as long'; span = [timespan]::FromSeconds(15); remote = $true; says = '*too soon*15 s (ConnectTimeoutSec + RunTimeoutSec)*' }
        @{ what = 'the run limit may take as long, here'; span = [timespan]::FromSeconds(10); remote = $false; says = '*too soon*10 s (RunTimeoutSec)*' }
    ) {
        Set-Devices 'ts1' $lines
        $logins = Get-Logins 'ts1'
        $call = @{ InstanceId = $id; Program = $program; RevertAfter = $span; ConnectTimeoutSec = 5; RunTimeoutSec = 10; Confirm = $false }
        if ($remote) { $call.SSHConnection = Get-Connection 'ts1' }
        $err = $null
        try { Disable-VexlinDevice @call } catch { $err = $_ }
        $err | Should -Not -BeNullOrEmpty
        $err.FullyQualifiedErrorId | Should -BeLike 'VexlinRevertTooSoon*'
        "$err" | Should -BeLike $says
        Get-Logins 'ts1' | Should -Be $logins
        Get-Devices 'ts1' | Should -Be $lines
    }

    It 'says of a change cut off while its undo was being cancelled that whether it was is not known' {
        # The undo is cancelled, and the answer comes after the limit.
        $one = (Get-Computer 'ts1').Folder
        Set-Devices 'ts1' $lines
        Remove-Item -Recurse -Force -LiteralPath (Join-Path $one 'tasks') -ErrorAction Ignore
        $late = Join-Path $one 'tasks.answerlate'
        New-Item -ItemType File $late | Out-Null
        try {
            $r = @(Disable-VexlinDevice -SSHConnection (Get-Connection 'ts1') -InstanceId $id -Program $program `
                    -RevertAfter ([timespan]::FromSeconds(40)) -ConnectTimeoutSec 5 -RunTimeoutSec 10 -Confirm:$false -ErrorAction SilentlyContinue)
        } finally { Remove-Item -LiteralPath $late }
        $r.Count | Should -Be 1
        $r[0].Result | Should -BeLike 'changed; whether its undo at ??:??:?? (UTC*) was cancelled is not known, and it runs then unless confirmed'
        $r[0].Confirmed | Should -BeNullOrEmpty
        $r[0].Message | Should -BeLike '*cancelled (no answer within the time limit*)*Get-VexlinChange*'
        Get-Tasks 'ts1' | Should -BeNullOrEmpty -Because 'it was cancelled'
        Get-Devices 'ts1' | Should -Be $changed
    }

    Context 'over the fleet: a computer reached again, one whose link is cut after the change, one that cannot arm it' {
        BeforeAll {
            InModuleScope Vexlin { $script:UndoWindowSec = 5 }
            foreach ($name in 'ts1', 'ts2', 'cuts', 'cutr') {
                Set-Devices $name $lines
                Remove-Item -Recurse -Force -LiteralPath (Join-Path (Get-Computer $name).Folder 'tasks') -ErrorAction Ignore
            }
            New-Item -ItemType File (Join-Path $folder 'tasks.stopped') | Out-Null
            $logins = @{}
            foreach ($name in 'ts1', 'ts2', 'cuts', 'cutr') { $logins[$name] = Get-Logins $name }
            # On two busy cores, three first sessions at once have taken
            # more than 5 s to open. The span must exceed both limits.
            $connect = [Math]::Max(5, [Math]::Ceiling(16 / [Environment]::ProcessorCount))
            $span = [timespan]::FromSeconds(11 + $connect)
            $started = [datetime]::UtcNow
            $results = @(Disable-VexlinDevice -SSHConnection (Get-Connection 'ts1'), (Get-Connection 'cuts'), (Get-Connection 'ts2') `
                    -InstanceId $id, $other -Program $program -RevertAfter $span -ConnectTimeoutSec $connect -RunTimeoutSec 10 -Confirm:$false `
                    -ErrorAction SilentlyContinue -ErrorVariable failed)
            $opened = @{}
            foreach ($name in 'ts1', 'ts2', 'cuts') { $opened[$name] = (Get-Logins $name) - $logins[$name] }
            Remove-Item -LiteralPath (Join-Path $folder 'tasks.stopped')
            # The fleet script over the computer whose link refuses.
            $fleetScript = Join-Path $env:VEXLIN_SOURCE_DIR 'examples/fleet/Invoke-VexlinFleet.ps1'
            $scripted = @(& $fleetScript -SSHConnection (Get-Connection 'cutr') -Action d -InstanceId $id -Program $program `
                    -RevertAfter $span -ConnectTimeoutSec $connect -RunTimeoutSec 10)
            $scriptStatus = $LASTEXITCODE
            $opened['cutr'] = (Get-Logins 'cutr') - $logins['cutr']
            $results + $scripted | Format-Table ComputerName, InstanceId, Result, Confirmed, RevertAt | Out-String -Width 200 | Write-Host
            function Get-One([string] $name, [string] $device) {
                $results + $scripted | Where-Object { $_.ComputerName -eq (Get-Computer $name).HostName -and $_.InstanceId -ceq $device }
            }
        }

        AfterAll { InModuleScope Vexlin { $script:UndoWindowSec = 86400 } }

        It 'keeps the change on the computer reached again, its undo cancelled' {
            $r = Get-One 'ts1' $id
            $r.Result | Should -BeExactly 'changed'
            $r.Confirmed | Should -BeTrue
            $r.RevertsTo | Should -Be 'Enabled'
            # Its time: the span from when the computer armed it.
            ($r.RevertAtUtc - $started - $span).TotalSeconds | Should -BeGreaterOrEqual 0
            ($r.RevertAtUtc - $started - $span).TotalSeconds | Should -BeLessThan ($connect + 7)
            $r.RevertAt.UtcDateTime | Should -Be $r.RevertAtUtc
            Get-Tasks 'ts1' | Should -BeNullOrEmpty
            $failed.TargetObject | Where-Object { $_.InstanceId -ceq $id -and $_.ComputerName -eq (Get-Computer 'ts1').HostName } | Should -BeNullOrEmpty
        }

        It 'says of a change not confirmed that it is undone at its time, as an error, on <name>' -ForEach @(
            @{ name = 'cuts' }, @{ name = 'cutr' }
        ) {
            $r = Get-One $name $id
            $r.Result | Should -BeLike 'changed, undone at ??:??:?? (UTC*) unless confirmed'
            $r.Result | Should -BeLike "*$('{0:HH:mm:ss}' -f $r.RevertAt)*"
            $r.Confirmed | Should -BeFalse
            $r.RevertsTo | Should -Be 'Enabled'
            $r.Message | Should -BeLike '*back to enabled*Confirm-VexlinChange*'
            Get-Devices $name | Should -Be $changed
            if ($name -eq 'cuts') { ($failed.TargetObject | Where-Object { $_ -eq $r }) | Should -Not -BeNullOrEmpty }
        }

        It 'counts a change not confirmed as not done in the fleet script''s exit status' {
            $scriptStatus | Should -Be 1
        }

        It 'changes nothing where the undo cannot be armed' {
            (Get-One 'ts2' $id).Result | Should -BeLike 'not run: the undo could not be armed: *Task Scheduler service is not running*'
            (Get-One 'ts2' $id).Confirmed | Should -BeNullOrEmpty
            Get-Devices 'ts2' | Should -Be $lines
        }

        It 'arms nothing for a device already as asked' {
            foreach ($name in 'ts1', 'cuts', 'ts2') {
                $r = Get-One $name $other
                $r.Result | Should -Be 'already disabled'
                $r.RevertAt | Should -BeNullOrEmpty
                $r.Confirmed | Should -BeNullOrEmpty
            }
        }

        It 'opens at most one more session on a computer than without it: <name> <n>' -ForEach @(
            @{ name = 'ts1'; n = 2 }, @{ name = 'cuts'; n = 1 }, @{ name = 'cutr'; n = 1 }, @{ name = 'ts2'; n = 1 }
        ) {
            $opened[$name] | Should -Be $n
            # Without it, one.
            if ($name -eq 'ts1') {
                Set-Devices 'ts1' $lines
                $before = Get-Logins 'ts1'
                $null = Disable-VexlinDevice -SSHConnection (Get-Connection 'ts1') -InstanceId $id, $other -Program $program -Confirm:$false
                (Get-Logins 'ts1') - $before | Should -Be 1
                Set-Devices 'ts1' $changed
            }
        }

        It 'sets the device back at its time where the change was not confirmed, and nothing else; the one confirmed stays' {
            $due = @($results + $scripted | Where-Object { $_.RevertAtUtc } | Sort-Object RevertAtUtc)[-1].RevertAtUtc
            $wait = ($due - [datetime]::UtcNow).TotalSeconds + 20
            Wait-Until { (Get-Devices 'cuts') -contains "device present enabled none $id" -and (Get-Devices 'cutr') -contains "device present enabled none $id" } $wait |
                Should -BeTrue
            [datetime]::UtcNow | Should -BeGreaterThan $due
            Get-Devices 'cuts' | Should -Be $lines
            Get-Devices 'cutr' | Should -Be $lines
            # Its task expires and is deleted.
            Wait-Until { -not (Get-Tasks 'cuts') -and -not (Get-Tasks 'cutr') } 20 | Should -BeTrue
            Get-Devices 'ts1' | Should -Be $changed
            Get-Tasks 'ts1' | Should -BeNullOrEmpty
        }
    }
}

Describe '-RevertAfter here, at a console and outside one' {
    BeforeAll {
        # A PowerShell at a terminal of its own, with ts2's Task Scheduler
        # and devices as this computer's, in a time zone 5:45 ahead of UTC
        # (a time given in UTC, or in the wrong zone, shows): it changes the
        # device with its undo armed, and writes the result as a line of
        # JSON.
        $script = Join-Path $TestDrive 'change.ps1'
        $pssc = Join-Path $folder 'session.pssc'
        Set-Content $script @"
`$ErrorActionPreference = 'Stop'
`$env:VEXLIN_SIM_DEVICES = '$(Join-Path $folder 'devices.txt')'
`$config = & ([scriptblock]::Create((Get-Content -Raw '$pssc')))
foreach (`$f in @(`$config.FunctionDefinitions | Where-Object { `$_.Name -like '*ScheduledTask*' })) { Set-Item "function:global:`$(`$f.Name)" `$f.ScriptBlock }
Import-Module Vexlin
# How long its undo may run late, and stays once it ran.
& (Get-Module Vexlin) { param(`$window) `$script:UndoWindowSec = `$window } ([int]`$env:VEXLIN_UNDO_WINDOW)
`$r = Disable-VexlinDevice -InstanceId '$($id -replace "'", "''")' -Program '$program' -RevertAfter 00:00:06 -RunTimeoutSec 2 -Confirm:`$false -ErrorAction SilentlyContinue
[Console]::Out.WriteLine('result: ' + (@{ Result = `$r.Result; Confirmed = `$r.Confirmed; At = '{0:o}' -f `$r.RevertAtUtc; Offset = '{0:zzz}' -f `$r.RevertAt } | ConvertTo-Json -Compress))
"@
        $prompt = 'unless you answer Y'
        function Invoke-Console([string] $answer, [string[]] $options = @()) {
            $shown = @(& python3 (Join-Path $env:VEXLIN_SOURCE_DIR 'tests/fleet/console.py') $env:VEXLIN_PWSH $script $prompt $answer @options)
            $LASTEXITCODE | Should -Be 0 -Because ($shown -join "`n")
            $line = @($shown | Where-Object { $_ -match 'result: ' })[-1]
            @{ Shown = $shown -join "`n"; Result = ($line -replace '^.*result: ', '') | ConvertFrom-Json }
        }
    }

    BeforeEach {
        Set-Devices 'ts2' @('device present enabled none ROOT\SYSTEM\0000', "device present enabled none $id")
        Remove-Item -Recurse -Force -LiteralPath (Join-Path $folder 'tasks') -ErrorAction Ignore
        $env:VEXLIN_UNDO_WINDOW = 5
        $env:TZ = 'Asia/Kathmandu'
    }

    AfterAll { Remove-Item env:VEXLIN_UNDO_WINDOW, env:TZ -ErrorAction Ignore }

    It 'asks, and <what>' -ForEach @(
        @{ what = 'Y keeps the change, its undo cancelled'; answer = 'Y'; result = 'changed'; confirmed = $true; back = $false }
        @{ what = 'any other answer undoes it at once'; answer = 'N'; result = 'undone'; confirmed = $false; back = $true }
        @{ what = 'no answer leaves the undo to run at its time'; answer = ''; result = 'changed, undone at * unless confirmed'; confirmed = $false; back = $true }
    ) {
        $run = Invoke-Console $answer
        $run.Result.Result | Should -BeLike $result
        $run.Result.Confirmed | Should -Be $confirmed
        $at = [datetime]::Parse($run.Result.At, [Globalization.CultureInfo]::InvariantCulture, [Globalization.DateTimeStyles]::AdjustToUniversal)
        # The time by this computer's clock, in its own zone.
        $run.Shown | Should -Match "Keep this change\? It is undone at $('{0:HH:mm:ss}' -f $at.AddMinutes(345)) unless you answer Y"
        $run.Result.Offset | Should -Be '+05:45'
        if (-not $answer) { $run.Result.Result | Should -BeLike "changed, undone at $('{0:HH:mm:ss}' -f $at.AddMinutes(345)) (UTC+05:45) unless confirmed" }
        if ($answer -eq 'N') { Get-Devices 'ts2' | Should -Contain "device present enabled none $id" }
        if (-not $answer) { [datetime]::UtcNow | Should -BeGreaterThan $at }
        # Past the undo's time, the device is as the answer left it, and no
        # undo is left.
        Start-Sleep -Milliseconds ([Math]::Max(0, ($at - [datetime]::UtcNow).TotalMilliseconds + 2000))
        $want = if ($back) { 'enabled' } else { 'disabled' }
        Wait-Until { (Get-Devices 'ts2') -contains "device present $want none $id" } 15 | Should -BeTrue
        Start-Sleep -Seconds 2
        Get-Devices 'ts2' | Should -Contain "device present $want none $id"
        Wait-Until { -not (Get-ChildItem -LiteralPath (Join-Path $folder 'tasks') -Recurse -File -ErrorAction Ignore) } 15 | Should -BeTrue
    }

    It 'does not ask where PowerShell is -NonInteractive: the undo stays armed until confirmed' {
        $env:VEXLIN_UNDO_WINDOW = 3600
        $run = Invoke-Console 'Y' '-NonInteractive'
        $run.Shown | Should -Not -Match 'Keep this change'
        $run.Result.Result | Should -BeLike 'changed, undone at * unless confirmed'
        $run.Result.Confirmed | Should -BeFalse
        $listed = @(Invoke-Block $session 'List')
        $listed.Count | Should -Be 1
        $listed[0].InstanceId | Should -BeExactly $id
        $null = Invoke-Block $session 'Cancel' @(, [string[]]@($listed[0].TaskName))
    }
}
