# The module's fan-out, through its own commands, over the loopback fleet
# that remoting.sh stands up: how long each computer is given, and which
# of the computers it is given are the same one.

BeforeAll {
    $ProgressPreference = 'SilentlyContinue'
    Import-Module Vexlin -Force
    $fleetDir = $env:VEXLIN_FLEET
    $computers = Get-Content (Join-Path $fleetDir 'fleet.json') -Raw | ConvertFrom-Json
    $program = $env:VEXLIN_NATIVE
    $id = 'PCI\VEN_8086&DEV_15BB\3&11583659&0&FE'
    $sshOptions = @{
        UserKnownHostsFile = Join-Path $fleetDir 'known_hosts'
        StrictHostKeyChecking = 'yes'; BatchMode = 'yes'; LogLevel = 'ERROR'
    }

    function Get-Computer([string] $name) { $computers | Where-Object Name -eq $name }

    function Get-Connection([string] $name) {
        @{ HostName = (Get-Computer $name).HostName; UserName = [Environment]::UserName
            KeyFilePath = Join-Path $fleetDir 'client_key'; Options = $sshOptions }
    }

    function Set-Devices([string] $name, [string[]] $extra = @()) {
        $lines = @('device present enabled none ROOT\SYSTEM\0000', "device present enabled none $id") + $extra
        Set-Content (Join-Path (Get-Computer $name).Folder 'devices.txt') $lines
    }

    function Get-Devices([string] $name) { Get-Content (Join-Path (Get-Computer $name).Folder 'devices.txt') }
}

Describe 'The run limit, on a computer slow to connect' {
    # lateopen's link waits 10 s before it passes the connection on, and
    # its run takes 2 s: the run fits a limit of 6 s from its own start,
    # never from the connect's.
    BeforeAll {
        Set-Devices 'lateopen' 'delay SetupDiCallClassInstaller 2000'
        $runLimit = 6
        $r = @(Disable-VexlinDevice -SSHConnection (Get-Connection 'lateopen') -InstanceId $id -Program $program `
                -ConnectTimeoutSec 30 -RunTimeoutSec $runLimit -Confirm:$false -ErrorAction SilentlyContinue)
    }

    It 'is timed from the copy, not from the connect' {
        $r.Count | Should -Be 1
        $r[0].Result | Should -Be 'changed'
        $r[0].Duration.TotalSeconds | Should -BeGreaterThan ($runLimit + 2) -Because 'the whole took longer than the run limit'
        Get-Devices 'lateopen' | Should -Contain "device present disabled none $id"
    }
}

Describe 'A computer given twice' {
    It 'one host on two ports is two computers, each worked on' {
        # open1's sshd, reached through its link at one port and at its
        # own port beside it. (PowerShell 7.6 takes a connection's Port
        # only when it reads that key after HostName, in the hashtable's
        # order, which changes from process to process: the module puts
        # the port into the host name.)
        $c = Get-Computer 'open1'
        $address, $linked = $c.HostName -split ':'
        $own = (Select-String -Path (Join-Path $c.Folder 'sshd_config') -Pattern '^ListenAddress .*:(\d+)$').Matches[0].Groups[1].Value
        $own | Should -Not -Be $linked
        $known = Join-Path $TestDrive 'known_hosts'
        $key = (Get-Content (Join-Path $c.Folder 'host_key.pub')) -split ' '
        Set-Content $known (@(Get-Content $sshOptions.UserKnownHostsFile) + "[$address]:$own $($key[0]) $($key[1])")
        $options = $sshOptions.Clone()
        $options.UserKnownHostsFile = $known
        $connections = foreach ($port in $linked, $own) {
            @{ HostName = $address; Port = [int]$port; UserName = [Environment]::UserName
                KeyFilePath = Join-Path $fleetDir 'client_key'; Options = $options }
        }
        Set-Devices 'open1'
        $out = @(Disable-VexlinDevice -SSHConnection $connections -InstanceId $id -Program $program `
                -ConnectTimeoutSec 20 -Confirm:$false -ErrorAction SilentlyContinue 3>&1)
        @($out | Where-Object { $_ -is [Management.Automation.WarningRecord] }) | Should -BeNullOrEmpty
        $r = @($out | Where-Object { $_ -isnot [Management.Automation.WarningRecord] })
        $r.Count | Should -Be 2
        foreach ($one in $r) {
            $one.ComputerName | Should -Be $address
            $one.Result | Should -BeIn 'changed', 'already disabled'
        }
        @($r | Where-Object Result -eq 'changed').Count | Should -BeGreaterOrEqual 1
    }

    It 'two sessions to one computer are each worked on' {
        $c = Get-Computer 'plain'
        $address, $port = $c.HostName -split ':'
        $sessions = @(foreach ($n in 1, 2) {
                New-PSSession -HostName $address -Port $port -UserName ([Environment]::UserName) `
                    -KeyFilePath (Join-Path $fleetDir 'client_key') -Options $sshOptions -ErrorAction Stop
            })
        try {
            Set-Devices 'plain'
            $out = @(Disable-VexlinDevice -Session $sessions -InstanceId $id -Program $program `
                    -Confirm:$false -ErrorAction SilentlyContinue 3>&1)
            @($out | Where-Object { $_ -is [Management.Automation.WarningRecord] }) | Should -BeNullOrEmpty
            $r = @($out | Where-Object { $_ -isnot [Management.Automation.WarningRecord] })
            $r.Count | Should -Be 2
            # Worked on at once, the second may read the device disabled
            # by the first already.
            foreach ($one in $r) { $one.Result | Should -BeIn 'changed', 'already disabled' -Because 'each session was worked on' }
            @($r | Where-Object Result -eq 'changed').Count | Should -BeGreaterOrEqual 1
            Get-Devices 'plain' | Should -Contain "device present disabled none $id"
            foreach ($s in $sessions) { $s.State | Should -Be 'Opened' -Because 'sessions the caller opened are left open' }
        } finally {
            $sessions | Remove-PSSession
        }
    }

    It 'a host name in other capitals is warned of once, and worked on once' {
        # (The warning as the console shows it: -WarningVariable of the
        # command does not get it.)
        $out = @(Disable-VexlinDevice -HostName 'pc1', 'PC1' -InstanceId $id -Program $program -ConnectTimeoutSec 5 `
                -Confirm:$false -ErrorAction SilentlyContinue 3>&1)
        $warned = @($out | Where-Object { $_ -is [Management.Automation.WarningRecord] })
        $warned.Count | Should -Be 1
        $warned[0].Message | Should -Be 'PC1 is listed twice'
        $r = @($out | Where-Object { $_ -isnot [Management.Automation.WarningRecord] })
        $r.Count | Should -Be 1
        $r[0].ComputerName | Should -Be 'pc1'
        $r[0].Result | Should -BeLike 'not run: *'
    }
}

Describe "A connection's port" {
    # PowerShell 7.6 drops a connection's Port when it reads that key before
    # HostName, and a hashtable's order changes from process to process;
    # given in the host name, the port holds whatever the order.
    It 'goes into the host name: <Case>' -ForEach @(
        @{ Case = 'HostName and Port'; Given = @{ HostName = 'pc1'; Port = 2222 }; HostName = 'pc1:2222' }
        @{ Case = 'a user in HostName'; Given = @{ HostName = 'admin@pc1'; Port = 2222 }; HostName = 'admin@pc1:2222' }
        @{ Case = 'ComputerName and Port'; Given = @{ ComputerName = 'pc1'; Port = 2222 }; ComputerName = 'pc1:2222' }
        @{ Case = 'a port in HostName already, left as given'; Given = @{ HostName = 'pc1:22'; Port = 2222 }; HostName = 'pc1:22'; Port = 2222 }
        @{ Case = 'no Port'; Given = @{ HostName = 'pc1' }; HostName = 'pc1' }
    ) {
        $target = & (Get-Module Vexlin) { param($c) Get-Target 'SSHConnection' @{ SSHConnection = @($c) } 5 } $Given
        $open = $target.Open.SSHConnection[0]
        foreach ($key in 'HostName', 'ComputerName', 'Port') {
            $want = Get-Variable -Name $key -ValueOnly -ErrorAction Ignore
            $have = if ($open.ContainsKey($key)) { $open[$key] } else { $null }
            $have | Should -Be $want -Because "the connection's $key"
        }
    }
}

Describe 'A worker process that crashes' {
    # cr2's run takes 6 s: its worker is killed while vexlin runs there.
    # One computer at a time, so cr1 is done before and cr3 not begun.
    BeforeAll {
        Set-Devices 'cr1'
        Set-Devices 'cr2' 'delay SetupDiCallClassInstaller 6000'
        Set-Devices 'cr3'
        $killer = [powershell]::Create().AddScript({
                param($folder, $parent, $address)
                $until = (Get-Date).AddSeconds(60)
                while ((Get-Date) -lt $until) {
                    # (The program runs from the computer's own folder.)
                    if (pgrep -f -- "$folder/ProgramFiles/vexlin/vexlin.exe d ") {
                        # The worker whose ssh reaches the computer.
                        $workers = @(foreach ($ssh in @(pgrep -x ssh -P ((@($parent) + @(pgrep -P $parent)) -join ','))) {
                                if ((Get-Content -Raw "/proc/$ssh/cmdline") -split "`0" -contains $address) {
                                    $w = ((Get-Content -Raw "/proc/$ssh/stat") -split ' ')[3]
                                    if ((Get-Content -Raw "/proc/$w/cmdline") -match 'Worker\.ps1') { $w }
                                }
                            })
                        foreach ($w in $workers) { Stop-Process -Id ([int]$w) -Force }
                        return $workers.Count
                    }
                    Start-Sleep -Milliseconds 100
                }
                0
            }).AddArgument((Get-Computer 'cr2').Folder).AddArgument($PID).AddArgument(((Get-Computer 'cr2').HostName -split ':')[0])
        $killing = $killer.BeginInvoke()
        $r = @(Disable-VexlinDevice -SSHConnection (Get-Connection 'cr1'), (Get-Connection 'cr2'), (Get-Connection 'cr3') `
                -InstanceId $id -Program $program -ThrottleLimit 1 -Confirm:$false -ErrorAction SilentlyContinue)
        $killed = $killer.EndInvoke($killing)
        $killer.Dispose()
    }

    It 'ends that worker alone, and each of its computers is reported as far as it got' {
        @($killed)[0] | Should -Be 1 -Because 'the fan-out ran its computers in one worker, which was killed'
        $r.Count | Should -Be 3
        $byName = @{}
        foreach ($one in $r) { $byName[$one.ComputerName] = $one }
        $byName[(Get-Computer 'cr1').HostName].Result | Should -Be 'changed' -Because 'it was done before the crash'
        $byName[(Get-Computer 'cr2').HostName].Result | Should -BeLike "unknown: the fan-out's worker process ended*after the program was sent"
        $byName[(Get-Computer 'cr3').HostName].Result | Should -Be 'changed' -Because "it had not begun, and began in a worker of its own ($(($r | ForEach-Object { "$($_.ComputerName): $($_.Result)" }) -join '; '))"
        Get-Devices 'cr1' | Should -Contain "device present disabled none $id"
        Get-Devices 'cr3' | Should -Contain "device present disabled none $id"
    }
}

Describe 'The throttle, with one slow computer among quick ones' {
    # qslow takes 10 s; twelve quick ones take a few seconds each. While
    # any of them waits, ThrottleLimit sessions are at work: a slot is
    # free as soon as its computer's answer is in.
    BeforeAll {
        $limit = 4
        $quick = @(1..12 | ForEach-Object { 'q{0:d2}' -f $_ })
        Set-Devices 'qslow' 'delay SetupDiCallClassInstaller 10000'
        foreach ($q in $quick) { Set-Devices $q }
        # The ssh processes of this PowerShell and of its children (the
        # fan-out's workers), every 100 ms.
        $sampler = [powershell]::Create().AddScript({
                param($parent, $stop)
                while (-not $stop.WaitOne(100)) {
                    $parents = @($parent) + @(pgrep -P $parent)
                    @{ At = Get-Date; Sessions = @(pgrep -x ssh -P ($parents -join ',')).Count }
                }
            }).AddArgument($PID).AddArgument(($stop = New-Object Threading.ManualResetEvent $false))
        $sampling = $sampler.BeginInvoke()
        $arrived = @{}
        $r = @(Disable-VexlinDevice -SSHConnection (@('qslow') + $quick | ForEach-Object { Get-Connection $_ }) `
                -InstanceId $id -Program $program -ThrottleLimit $limit -Confirm:$false -ErrorAction SilentlyContinue |
                ForEach-Object { $arrived[$_.ComputerName] = Get-Date; $_ })
        [void]$stop.Set()
        $samples = @($sampler.EndInvoke($sampling))
        $sampler.Dispose()
        # Computers wait until the last one begins, when all but
        # ThrottleLimit of them have been reported; from when the first
        # ThrottleLimit sessions are open (their ssh started as fast as
        # the machine lets processes start), each slot freed must be
        # taken again at once.
        $first = ($samples | Where-Object Sessions -ge $limit | Select-Object -First 1).At
        $lastStart = @($arrived.Values | Sort-Object)[$r.Count - $limit - 1]
        $window = @($samples | Where-Object { $_.At -ge $first -and $_.At -le $lastStart })
    }

    It 'keeps ThrottleLimit at work while any computer waits' {
        @($r | Where-Object Result -eq 'changed').Count | Should -Be 13
        $window.Count | Should -BeGreaterThan 10 -Because 'the run was sampled'
        # The throttle's share in use, on average: on two busy cores the
        # run has about 20 samples, and each slot freed shows as one
        # sample short by one, while its next computer's ssh starts.
        $used = ($window | Measure-Object Sessions -Average).Average / $limit
        Write-Host ("sessions at work while computers waited: {0:p0} of {1} on average ({2})" -f $used, $limit,
            (($window | ForEach-Object Sessions) -join ' '))
        $used | Should -BeGreaterOrEqual 0.9
    }
}

Describe "Each computer's own cause, when ssh fails" {
    It '<Case>' -ForEach @(
        @{ Case = 'nothing listens'; Name = 'closed'; Result = 'not run: *Connection refused*' }
        @{ Case = 'a host key not known'; Name = 'plain'; Known = 'none'; Result = 'not run: Host key verification failed.' }
    ) {
        $connection = Get-Connection $Name
        if ($Known) {
            $connection.Options = $sshOptions.Clone()
            $connection.Options.UserKnownHostsFile = Join-Path $TestDrive 'no_known_hosts'
            Set-Content $connection.Options.UserKnownHostsFile ''
        }
        $r = @(Disable-VexlinDevice -SSHConnection $connection -InstanceId $id -Program $program -ConnectTimeoutSec 20 `
                -Confirm:$false -ErrorAction SilentlyContinue)
        $r.Count | Should -Be 1
        $r[0].Result | Should -BeLike $Result
    }
}

Describe "A computer's time up while its worker still had something to tell" {
    # Its worker tells of it only once asked to stop it (fixtures/late-worker.ps1):
    # its report must take in what came before the stop's answer.
    BeforeAll {
        $module = Get-Module Vexlin
        $env:VEXLIN_LATE_MODULE = $module.ModuleBase
        & $module { param($path) Stop-SpareWorker; $script:WorkerScript = $path } (Join-Path $PSScriptRoot 'fixtures/late-worker.ps1')
    }
    AfterAll {
        & $module { Stop-SpareWorker; $script:WorkerScript = $null }
        Remove-Item Env:VEXLIN_LATE_WORKER, Env:VEXLIN_LATE_MODULE -ErrorAction SilentlyContinue
    }

    It 'told once stopped: <Told>' -ForEach @(
        @{ Told = 'running'; Result = 'unknown: no answer within the time limit after the program was sent' }
        @{ Told = 'copying'; Result = 'not run: no answer within the time limit' }
        @{ Told = 'nothing'; Result = 'unknown: no answer within the time limit, and its worker process did not answer*' }
    ) {
        $env:VEXLIN_LATE_WORKER = $Told
        & $module { Stop-SpareWorker }
        $r = @(Disable-VexlinDevice -SSHConnection (Get-Connection 'plain') -InstanceId $id -Program $program `
                -ConnectTimeoutSec 2 -RunTimeoutSec 2 -Confirm:$false -ErrorAction SilentlyContinue)
        $r.Count | Should -Be 1
        $r[0].Result | Should -BeLike $Result
    }

    It 'a worker that ends with an error: its computer is reported with the error as text' {
        $env:VEXLIN_LATE_WORKER = 'fails'
        & $module { Stop-SpareWorker }
        $err = $null
        try {
            $r = @(Disable-VexlinDevice -SSHConnection (Get-Connection 'plain') -InstanceId $id -Program $program `
                    -ConnectTimeoutSec 20 -RunTimeoutSec 20 -Confirm:$false -ErrorAction SilentlyContinue -ErrorVariable failed)
        } catch { $err = $_ }
        $err | Should -BeNullOrEmpty
        $r.Count | Should -Be 1
        $r[0].Result | Should -BeExactly ("unknown: the fan-out's worker process ended (exit status 1): " +
            "The property 'IsCompleted' cannot be found on this object [Handle. after the program was sent")
        # Its error says it once, and plainly.
        @($failed).Count | Should -Be 1
        "$($failed[0])".EndsWith(": $($r[0].Result)") | Should -BeTrue -Because "$($failed[0])"
        "$($failed[0])" | Should -Not -Match '\x1b'
    }

    It 'a worker that reads no command holds up no report' {
        # 32 computers' commands, more than its input's pipe holds (64 kB):
        # the thread that keeps their time must not wait to write them.
        $env:VEXLIN_LATE_WORKER = 'deaf'
        & $module { Stop-SpareWorker }
        $options = $sshOptions.Clone()
        $options.ProxyCommand = 'nc ' + ('x' * 4000)
        $connections = foreach ($n in 1..32) {
            @{ HostName = "deaf$n"; UserName = [Environment]::UserName; KeyFilePath = Join-Path $fleetDir 'client_key'; Options = $options }
        }
        $clock = [Diagnostics.Stopwatch]::StartNew()
        $r = @(Disable-VexlinDevice -SSHConnection $connections -InstanceId $id -Program $program -ThrottleLimit 32 `
                -ConnectTimeoutSec 2 -RunTimeoutSec 2 -Confirm:$false -ErrorAction SilentlyContinue)
        $clock.Stop()
        $r.Count | Should -Be 32
        foreach ($one in $r) { $one.Result | Should -BeLike 'unknown: no answer within the time limit, and its worker process did not answer*' }
        # Its limits and the 10 s its worker has to answer a stop, and its
        # start; the worker reads its input only after 60 s.
        $clock.Elapsed.TotalSeconds | Should -BeLessThan 40
    }
}

Describe 'A computer stopped twice' {
    It 'has its ssh process ended once: by then the number may be another process''s' {
        $conn = Get-Connection 'plain'
        $session = New-PSSession -HostName $conn.HostName -UserName $conn.UserName -KeyFilePath $conn.KeyFilePath -Options $conn.Options
        try {
            & (Get-Module Vexlin) {
                param($session)
                $events = New-Object 'System.Collections.Concurrent.BlockingCollection[object]'
                $c = [hashtable]::Synchronized(@{ Index = 0; Call = 'x'; Name = 'plain'; Abandoned = $false
                        Session = $session; Given = $false; Shell = $null; Events = $events })
                $flags = [Reflection.BindingFlags]'NonPublic, Public, Instance'
                $transport = $session.Runspace
                foreach ($name in 'RunspacePool', 'RemoteRunspacePoolInternal', 'DataStructureHandler', 'TransportManager') {
                    $transport = $transport.GetType().GetProperty($name, $flags).GetValue($transport)
                }
                $field = $transport.GetType().GetField('_sshProcessId', $flags)
                $ssh = Get-Process -Id $field.GetValue($transport)
                Stop-ComputerWork $c
                $ssh.WaitForExit(10000) | Should -BeTrue
                # Its number, given to another process since.
                $other = Start-Process sleep -ArgumentList 60 -PassThru
                # (Given back before the session closes: its close reaps
                # the process whose number it holds, and one that
                # Start-Process started is .NET's own to reap: reaped
                # there first, it ends this PowerShell.)
                $held = $field.GetValue($transport)
                try {
                    $field.SetValue($transport, $other.Id)
                    Stop-ComputerWork $c
                    $other.WaitForExit(1000) | Should -BeFalse
                } finally {
                    $field.SetValue($transport, $held)
                    if (-not $other.HasExited) { $other.Kill() }
                }
                $events.Count | Should -Be 1
            } $session
        } finally { Remove-PSSession $session -ErrorAction SilentlyContinue }
    }

    # The transport, closing on its own, sets the number to 0 before it
    # ends and reaps the process: read before that and used after, the
    # number may be another process's by then.
    It 'has the process ended only if its transport still holds the number: <what>' -ForEach @(
        @{ what = 'held'; second = 'same'; ended = $true }
        @{ what = 'taken back meanwhile'; second = 'zero'; ended = $false }
    ) {
        $other = Start-Process sleep -ArgumentList 60 -PassThru
        try {
            $reads = [Collections.Generic.Queue[int]]::new()
            $reads.Enqueue($other.Id)
            $reads.Enqueue($(if ($second -eq 'same') { $other.Id } else { 0 }))
            $field = [pscustomobject]@{ Reads = $reads }
            $field | Add-Member ScriptMethod GetValue { param($transport) $this.Reads.Dequeue() }
            & (Get-Module Vexlin) { param($field) Stop-SshProcess $field $null } $field | Should -BeTrue
            $reads.Count | Should -Be 0
            $other.WaitForExit(2000) | Should -Be $ended
        } finally { if (-not $other.HasExited) { $other.Kill() } }
    }
}
