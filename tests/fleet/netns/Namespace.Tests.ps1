# The module's fan-out, through Disable-VexlinDevice, over computers each
# in a network namespace of its own (netns_fleet.sh stands them up), with
# the controller kept busy: a computer cut off before it is reached, one
# cut while the program is sent, one cut while vexlin runs there, a link
# that loses frames, a link that is slow, and plain ones. Each computer's
# result must be true of its device file, and must come within its limits.

BeforeDiscovery {
    # Name, the fault of its link, what the run must report there.
    $script:cases = @(
        @{ Name = 'precut'; Fault = 'cut'; Result = 'not run: *' }
        @{ Name = 'midcopy'; Fault = 'quota'; Result = 'not run: *' }
        @{ Name = 'cutrun'; Fault = 'cut-on'; Result = 'unknown: *' }
        @{ Name = 'lossy'; Fault = 'loss'; Result = 'changed' }
        @{ Name = 'delayed'; Result = 'changed' }
    )
    foreach ($i in 1..19) { $script:cases += @{ Name = 'plain{0:d2}' -f $i; Result = 'changed' } }
}

BeforeAll {
    $ProgressPreference = 'SilentlyContinue'
    Import-Module Vexlin -Force
    $fleetDir = $env:VEXLIN_FLEET
    $computers = Get-Content (Join-Path $fleetDir 'fleet.json') -Raw | ConvertFrom-Json
    $id = 'PCI\VEN_8086&DEV_15BB\3&11583659&0&A1'
    $sshOptions = @{
        UserKnownHostsFile = Join-Path $fleetDir 'known_hosts'
        StrictHostKeyChecking = 'yes'; BatchMode = 'yes'; LogLevel = 'ERROR'
    }
    # The limits of each computer, and what a result may take beyond them:
    # the engine's own work once a limit is up (ending the session, writing
    # the result) on a busy controller. The computers' PowerShells share
    # the controller's processors: on fewer of them, all take longer.
    $cores = [Environment]::ProcessorCount
    $connectLimit = [Math]::Max(30, [Math]::Ceiling(120 / $cores))
    $runLimit = [Math]::Max(15, [Math]::Ceiling(120 / $cores))
    # (A computer out of time is reported once its worker answers the stop,
    # which may take it 10 s: on two cores, one came 8.8 s after its limit.)
    $allowance = [Math]::Max(3, [Math]::Ceiling(20 / $cores))
    # And from the run's start, before any computer's clock starts: the
    # fan-out starts its worker PowerShell (seen taking 4 s here on a busy
    # controller), which then starts each computer's work.
    $startup = [Math]::Max(10, [Math]::Ceiling(60 / $cores))

    function Get-Computer([string] $name) { $computers | Where-Object Name -eq $name }
    function Get-Address([string] $hostName) { ($hostName -split ':')[0] }

    function Get-Connection([string] $name) {
        @{ HostName = (Get-Computer $name).HostName; UserName = [Environment]::UserName
            KeyFilePath = Join-Path $fleetDir 'client_key'; Options = $sshOptions }
    }

    function Get-DevicePath([string] $name) { Join-Path (Get-Computer $name).Folder 'devices.txt' }

    # (A vexlin left running there holds the file until it is done.)
    function Get-Devices([string] $name) {
        for ($try = 1; ; $try++) {
            try { return [IO.File]::ReadAllText((Get-DevicePath $name)) }
            catch [IO.IOException] { if ($try -ge 150) { throw } }
            Start-Sleep -Milliseconds 100
        }
    }

    function Set-Fault([string] $name, [string[]] $what) {
        & $env:VEXLIN_NETNS_FAULT (Get-Computer $name).Namespace @what
        if ($LASTEXITCODE -ne 0) { throw "could not set the fault '$what' on $name" }
    }
    function Get-Dropped([string] $name) {
        [int](& $env:VEXLIN_NETNS_FAULT (Get-Computer $name).Namespace dropped)
    }
}

Describe 'A run over computers in namespaces, some cut off, one lossy, one slow' {
    BeforeAll {
        $before = @{}
        foreach ($case in $cases) {
            $lines = @('device present enabled none ROOT\SYSTEM\0000', "device present enabled none $id")
            # vexlin is still at work there when the cut comes.
            if ($case.Fault -eq 'cut-on') { $lines += 'delay SetupDiCallClassInstaller 8000' }
            [IO.File]::WriteAllText((Get-DevicePath $case.Name), (($lines -join "`n") + "`n"))
            $before[$case.Name] = Get-Devices $case.Name
        }
        Set-Fault 'precut' 'cut'
        Set-Fault 'midcopy' 'quota', $env:VEXLIN_MIDCOPY_BYTES
        Set-Fault 'lossy' 'loss', '5'
        $cutLog = Join-Path $fleetDir 'cutrun.cut'
        $watcher = Start-Process -FilePath $env:VEXLIN_NETNS_FAULT -PassThru -RedirectStandardOutput $cutLog `
            -ArgumentList (Get-Computer 'cutrun').Namespace, 'cut-on', 'vexlin.exe', '120'

        $arrived = @{}
        $startedAt = [DateTimeOffset]::UtcNow.ToUnixTimeMilliseconds() / 1000.0
        $clock = [Diagnostics.Stopwatch]::StartNew()
        $results = @(Disable-VexlinDevice -SSHConnection @(foreach ($c in $cases) { Get-Connection $c.Name }) `
                -InstanceId $id -Program $env:VEXLIN_NATIVE -ConnectTimeoutSec $connectLimit -RunTimeoutSec $runLimit `
                -Confirm:$false -ErrorAction SilentlyContinue |
                ForEach-Object { $arrived[(Get-Address $_.ComputerName)] = $clock.Elapsed; $_ })
        $clock.Stop()
        $cutAt = $null
        if ($watcher.WaitForExit(10000) -and $watcher.ExitCode -eq 0) { $cutAt = [double](Get-Content $cutLog -Raw).Trim() }
        $after = @{}
        foreach ($case in $cases) { $after[$case.Name] = Get-Devices $case.Name }
        Write-Host ("run over {0} computers on {1} cores, kept busy: {2:f1} s (limits {3} s + {4} s, allowance {5} s, start-up {6} s)" -f `
                $cases.Count, [Environment]::ProcessorCount, $clock.Elapsed.TotalSeconds, $connectLimit, $runLimit, $allowance, $startup)
        $results | Sort-Object Duration | Format-Table @{ n = 'Computer'; e = { Get-Address $_.ComputerName } },
            @{ n = 'Arrived'; e = { '{0:f1}' -f $arrived[(Get-Address $_.ComputerName)].TotalSeconds } },
            @{ n = 'Duration'; e = { '{0:f1}' -f $_.Duration.TotalSeconds } }, Result -AutoSize | Out-String | Write-Host
    }

    AfterAll {
        if ($watcher -and -not $watcher.HasExited) { $watcher.Kill() }
    }

    It '<Name>: <Result>, true of its device file, within its limits' -ForEach $cases {
        $address = Get-Address (Get-Computer $Name).HostName
        $r = @($results | Where-Object { (Get-Address $_.ComputerName) -eq $address })
        $r.Count | Should -Be 1
        $r[0].Result | Should -BeLike $Result
        # What the result says of the device, the file must show.
        $disabled = $before[$Name].Replace("device present enabled none $id", "device present disabled none $id")
        switch -Wildcard ($r[0].Result) {
            'changed' { $after[$Name] | Should -BeExactly $disabled -Because 'a change was reported' }
            'not run*' { $after[$Name] | Should -BeExactly $before[$Name] -Because 'vexlin did not run there' }
            'unknown*' { $after[$Name] | Should -BeIn @($before[$Name], $disabled) }
            default { throw "a result of no kind known here: $($r[0].Result)" }
        }
        $limit = $connectLimit + $runLimit + $allowance
        if ($Fault -eq 'cut') { $limit = $connectLimit + $allowance }
        $r[0].Duration.TotalSeconds | Should -BeLessOrEqual $limit -Because 'its Duration is within its limits'
        $arrived[$address].TotalSeconds | Should -BeLessOrEqual ($limit + $startup) -Because 'its result came within its limits of the start'
    }

    It 'cut cutrun once vexlin ran there, during the run' {
        $cutAt | Should -Not -BeNullOrEmpty -Because 'the watcher saw vexlin start in the namespace and cut the link'
        $cutAt | Should -BeGreaterThan $startedAt
        $cutAt | Should -BeLessThan ($startedAt + $clock.Elapsed.TotalSeconds)
        Get-Dropped 'cutrun' | Should -BeGreaterThan 0
    }

    It 'dropped frames where the faults say: <Name>' -ForEach @(
        @{ Name = 'precut' }, @{ Name = 'midcopy' }, @{ Name = 'lossy' }
    ) {
        # (For midcopy, the quota was used up: only frames past it are dropped.)
        Get-Dropped $Name | Should -BeGreaterThan 0
    }

    It 'takes, as a whole, no longer than one computer may' {
        $clock.Elapsed.TotalSeconds | Should -BeLessOrEqual ($connectLimit + $runLimit + $allowance + $startup)
    }
}
