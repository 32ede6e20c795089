# The fleet script over real PowerShell remoting, against the loopback
# fleet that remoting.sh stands up: one computer a case, each with its own
# simulated machine. After every run, each computer's device file must be
# what its row says: the target's line changed where the script says
# "changed", and nothing changed anywhere else.

BeforeDiscovery {
    # Name, how its machine is set up, and what the run must report.
    $script:cases = @(
        @{ Name = 'plain'; Status = 0; Result = 'changed'; Changes = $true }
        @{ Name = 'restart'; Needs = 'restart'; Status = 0; Result = 'changed, restart needed'; Changes = $true }
        @{ Name = 'absent'; Presence = 'absent'; Status = 1; Result = 'not changed' }
        @{ Name = 'refused'; Extra = 'fault SetupDiCallClassInstaller 1 0xE0000235'; Status = 1; Result = 'not changed' }
        @{ Name = 'readonly'; Setup = 'readonly'; Result = 'not run: could not copy the program*' }
        # Another program there, which the copy cannot replace.
        @{ Name = 'stuck'; Setup = 'stuck'; Result = 'not run: * is not the program sent, and could not be replaced: *' }
        # The program sent put in place, and another put over it before
        # the run: only the run's own check of the program stops it.
        @{ Name = 'stale'; Setup = 'stale'; Result = 'not run: * is not the program sent (SHA256 *, sent *)' }
        # A PowerShell that passes arguments the legacy way would split the
        # ID at its quotes.
        @{ Name = 'legacy'; Setup = 'legacy'; Result = 'not run: PowerShell on this computer cannot pass this ID intact*' }
        @{ Name = 'noexec'; Setup = 'noexec'; Result = "not run: *failed to run*" }
        @{ Name = 'current'; Setup = 'current'; Status = 0; Result = 'changed'; Changes = $true; Program = 'x64' }
        # Left behind at its limit, its session ended: the PowerShell there
        # stops vexlin as it ends, before vexlin would have changed it.
        @{ Name = 'slow'; Extra = 'delay SetupDiCallClassInstaller 60000'; Within = 'run'
            Result = 'unknown: no answer within the time limit after the program was sent' }
        @{ Name = 'arm'; Status = 0; Result = 'changed'; Changes = $true; Program = 'arm64' }
        @{ Name = 'wow'; Status = 0; Result = 'changed'; Changes = $true; Program = 'x64' }
        @{ Name = 'emulated'; Status = 0; Result = 'changed'; Changes = $true; Program = 'arm64' }
        @{ Name = 'x86'; Status = 0; Result = 'changed'; Changes = $true; Program = 'x86' }
        @{ Name = 'itanium'; Result = "not run: no program for its processor 'IA64'" }
        @{ Name = 'silent'; Result = 'not run: *'; Within = 'connect' }
    )
}

BeforeAll {
    $ProgressPreference = 'SilentlyContinue'
    $fleetDir = $env:VEXLIN_FLEET
    $computers = Get-Content (Join-Path $fleetDir 'fleet.json') -Raw | ConvertFrom-Json
    $fleetScript = Join-Path $env:VEXLIN_SOURCE_DIR 'examples/fleet/Invoke-VexlinFleet.ps1'
    # Every character a hand-built command line would get wrong (and that an
    # instance ID may hold: no blanks).
    $id = 'PCI\VEN_8086&DEV_15BB\3&11583659&100%''one''$HOME"two"\0'
    $sshOptions = @{
        UserKnownHostsFile = Join-Path $fleetDir 'known_hosts'
        StrictHostKeyChecking = 'yes'; BatchMode = 'yes'; LogLevel = 'ERROR'
    }

    # A folder laid out as the release archive, a different program for
    # each processor (the Linux program, with bytes after its end).
    $release = Join-Path $fleetDir 'release'
    # ($sent, not $program: Pester's -ForEach makes each key a variable,
    # and PowerShell's names know no case.)
    $sent = @{}
    foreach ($arch in 'x64', 'arm64', 'x86') {
        New-Item -ItemType Directory -Force (Join-Path $release $arch) | Out-Null
        $sent[$arch] = Join-Path $release "$arch/vexlin.exe"
        $bytes = [IO.File]::ReadAllBytes($env:VEXLIN_NATIVE)
        if ($arch -ne 'x64') { $bytes += [Text.Encoding]::ASCII.GetBytes("`n$arch`n") }
        [IO.File]::WriteAllBytes($sent[$arch], $bytes)
        Copy-Item "$env:VEXLIN_NATIVE-record" (Join-Path $release "$arch/vexlin-record.exe")
    }

    function Get-Computer([string] $name) { $computers | Where-Object Name -eq $name }

    function Get-Connection([string[]] $names) {
        foreach ($n in $names) {
            @{ HostName = (Get-Computer $n).HostName; UserName = [Environment]::UserName
                KeyFilePath = Join-Path $fleetDir 'client_key'; Options = $sshOptions }
        }
    }

    function Get-DeviceLines([hashtable] $case) {
        $presence = if ($case.Presence) { $case.Presence } else { 'present' }
        $needs = if ($case.Needs) { $case.Needs } else { 'none' }
        'device present enabled none ROOT\SYSTEM\0000'
        "device $presence enabled $needs $id"
        'device present enabled none PCI\VEN_8086&DEV_15BB\3&11583659'
        if ($case.Extra) { $case.Extra }
    }

    function Set-Devices([string] $name, [string[]] $lines) {
        $path = Join-Path (Get-Computer $name).Folder 'devices.txt'
        [IO.File]::WriteAllText($path, (($lines -join "`n") + "`n"))
    }

    # (A vexlin stopped at its time limit holds the file until it is gone.)
    function Get-Devices([string] $name) {
        $path = Join-Path (Get-Computer $name).Folder 'devices.txt'
        for ($try = 1; ; $try++) {
            try { return [IO.File]::ReadAllText($path) }
            catch [IO.IOException] { if ($try -ge 150) { throw } }
            Start-Sleep -Milliseconds 100
        }
    }

    # Every computer's device file, by name.
    function Save-Fleet {
        $files = @{}
        foreach ($c in $computers) { $files[$c.Name] = Get-Devices $c.Name }
        $files
    }

    function Reset-Fleet {
        foreach ($c in $computers) { Set-Devices $c.Name (Get-DeviceLines @{ Name = $c.Name }) }
        Save-Fleet
    }

    # Each device file as it was, but for the target's line on those named.
    function Assert-Fleet([hashtable] $before, [string[]] $changed = @()) {
        $after = Save-Fleet
        foreach ($c in $computers) {
            $want = $before[$c.Name]
            if ($c.Name -in $changed) { $want = $want.Replace("device present enabled none $id", "device present disabled none $id") }
            $after[$c.Name] | Should -BeExactly $want -Because "the device file of $($c.Name)"
        }
    }

    function Get-RemoteProgram([string] $name) {
        Join-Path (Get-Computer $name).Folder 'ProgramFiles/vexlin/vexlin.exe'
    }

    # Writes to path are refused from now on, root's included.
    function Lock-Path([string] $path) {
        if ($env:VEXLIN_READONLY -eq 'chattr') { & chattr +i $path }
        else { & chmod a-w $path }
        if ($LASTEXITCODE -ne 0) { throw "could not make $path read-only" }
    }

    # What the computer's sessions are given besides ConstrainedLanguage:
    # lines of a session configuration's hashtable, read by each session
    # opened from now on.
    function Add-SessionConfig([string] $name, [string[]] $lines) {
        $path = Join-Path (Get-Computer $name).Folder 'session.pssc'
        $text = (Get-Content -Raw $path).TrimEnd()
        if (-not $text.EndsWith('}')) { throw "unexpected session configuration $path" }
        Set-Content $path ($text.Substring(0, $text.Length - 1) + "`n" + ($lines -join "`n") + "`n}")
    }

    # A function the computer's sessions are given, beside those of the
    # fleet's own (its stand-ins), in its session configuration's
    # FunctionDefinitions.
    function Add-SessionFunction([string] $name, [string[]] $lines) {
        $path = Join-Path (Get-Computer $name).Folder 'session.pssc'
        $text = Get-Content -Raw $path
        $at = $text.IndexOf("FunctionDefinitions = @(`n")
        if ($at -lt 0) { throw "no FunctionDefinitions in $path" }
        $at += "FunctionDefinitions = @(`n".Length
        Set-Content $path ($text.Substring(0, $at) + ($lines -join "`n") + "`n" + $text.Substring($at))
    }

    # A program other than the one sent, which would claim success, and
    # marks its run beside the device file.
    function Get-OtherProgram([string] $name) {
        "#!/bin/sh`ntouch '$(Join-Path (Get-Computer $name).Folder 'ran')'`nexit 0"
    }

    function Get-Logins {
        $n = 0
        foreach ($c in $computers) {
            $log = Join-Path $c.Folder 'sshd.log'
            if (Test-Path $log) { $n += @(Select-String -Path $log -Pattern 'Accepted publickey').Count }
        }
        $n
    }
}

Describe 'A run over the fleet, the ID holding & \ % '' " and $' {
    BeforeAll {
        foreach ($case in $cases) {
            Set-Devices $case.Name (Get-DeviceLines $case)
            $folder = Split-Path (Get-RemoteProgram $case.Name)
            switch ($case.Setup) {
                'readonly' { New-Item -ItemType Directory $folder | Out-Null; Lock-Path $folder }
                'stuck' {
                    New-Item -ItemType Directory $folder | Out-Null
                    Copy-Item "$env:VEXLIN_NATIVE-record" (Join-Path $folder 'vexlin-record.exe')
                    Set-Content (Get-RemoteProgram $case.Name) (Get-OtherProgram $case.Name)
                    & chmod 755 (Get-RemoteProgram $case.Name)
                    Lock-Path (Get-RemoteProgram $case.Name); Lock-Path $folder
                }
                'stale' {
                    # The copy ends with chmod: there, the computer's own
                    # chmod puts the other program over the one just sent.
                    $other = Join-Path (Get-Computer $case.Name).Folder 'other.exe'
                    Set-Content $other (Get-OtherProgram $case.Name)
                    Add-SessionFunction $case.Name @(
                        "@{ Name = 'chmod'; ScriptBlock = {"
                        "    param(`$mode, `$path)"
                        "    if ((Split-Path -Leaf `$path) -eq 'vexlin.exe') { Copy-Item -LiteralPath '$other' -Destination `$path -Force }"
                        "    & /bin/chmod `$mode `$path"
                        '} }'
                    )
                }
                'legacy' {
                    Add-SessionConfig $case.Name "VariableDefinitions = @{ Name = 'PSNativeCommandArgumentPassing'; Value = 'Legacy' }"
                }
                'current' {
                    New-Item -ItemType Directory $folder | Out-Null
                    Copy-Item "$env:VEXLIN_NATIVE-record" (Join-Path $folder 'vexlin-record.exe')
                    Copy-Item $sent.x64 (Get-RemoteProgram $case.Name)
                    & chmod 755 (Get-RemoteProgram $case.Name)
                    Lock-Path (Get-RemoteProgram $case.Name); Lock-Path $folder
                }
                'noexec' {
                    # The program sent, which the system will not start (as
                    # WDAC or Defender refuse one on Windows).
                    New-Item -ItemType Directory $folder | Out-Null
                    Copy-Item "$env:VEXLIN_NATIVE-record" (Join-Path $folder 'vexlin-record.exe')
                    Copy-Item $sent.x64 (Get-RemoteProgram $case.Name)
                    & chmod 644 (Get-RemoteProgram $case.Name)
                    Lock-Path (Get-RemoteProgram $case.Name); Lock-Path $folder
                }
            }
        }
        # Seventeen computers at once, each a PowerShell of its own on the
        # processors this test has. On two busy cores, all of them had their
        # session and probe only after 24 s, and their answer after 28 to
        # 35 s; with two more such runs on other cores, several took more
        # than 30 s from the copy to the answer: they share the processors,
        # so each takes nearly as long as all. The limits leave more.
        $cores = [Environment]::ProcessorCount
        $connectLimit = [Math]::Max(25, [Math]::Ceiling(140 / $cores))
        $runLimit = [Math]::Max(10, [Math]::Ceiling(80 / $cores))
        # A computer out of time is reported once its worker answers the
        # stop (within 10 s): on two busy cores, 4.9 s after its limit.
        $late = [Math]::Max(1, [Math]::Ceiling(12 / $cores))
        # And before a computer's clock starts: the fan-out starts its
        # worker, which starts the computers one after another.
        $startup = [Math]::Ceiling(60 / $cores)
        $clock = [Diagnostics.Stopwatch]::StartNew()
        $results = @(& $fleetScript -SSHConnection (Get-Connection $cases.Name) -Action d `
            -InstanceId $id -Program $release -ConnectTimeoutSec $connectLimit `
            -RunTimeoutSec $runLimit -InformationVariable info)
        $exitStatus = $LASTEXITCODE
        $clock.Stop()
        $after = @{}
        foreach ($case in $cases) { $after[$case.Name] = Get-Devices $case.Name }
        Write-Host "fleet run over $($cases.Count) computers: $([int]$clock.Elapsed.TotalSeconds) s"
        $results | Format-Table | Out-String | Write-Host
    }

    It '<Name>: <Result>' -ForEach $cases {
        $r = @($results | Where-Object Computer -eq (Get-Computer $Name).HostName)
        $r.Count | Should -Be 1
        if ($Setup -in 'stale', 'stuck') {
            Join-Path (Get-Computer $Name).Folder 'ran' | Should -Not -Exist -Because 'a program that is not the one sent never runs'
        }
        $r[0].Result | Should -BeLike $Result
        $r[0].ExitStatus | Should -Be $Status
        $want = @(Get-DeviceLines $_)
        if ($Changes) { $want[1] = $want[1] -replace '^device (\w+) enabled', 'device $1 disabled' }
        $after[$Name] | Should -BeExactly (($want -join "`n") + "`n")
        if ($Program) {
            (Get-FileHash (Get-RemoteProgram $Name)).Hash | Should -Be (Get-FileHash $sent[$Program]).Hash
        }
        # The session's opening, and the run after it, each within a limit.
        if ($Within -eq 'connect') { $r[0].Duration.TotalSeconds | Should -BeLessOrEqual ($connectLimit + $late) }
        if ($Within -eq 'run') {
            $r[0].Duration.TotalSeconds | Should -BeGreaterOrEqual $runLimit
            $r[0].Duration.TotalSeconds | Should -BeLessOrEqual ($connectLimit + $runLimit + 2 + $late)
        }
    }

    It 'takes no longer than one computer may, not the sum over the computers' {
        $clock.Elapsed.TotalSeconds | Should -BeLessThan ($connectLimit + $runLimit + $startup + 2)
    }

    It 'is not held up by the computers that never answer' {
        $silent = $results | Where-Object Computer -eq (Get-Computer 'silent').HostName
        foreach ($r in $results | Where-Object { $_.Result -like 'changed*' }) {
            $r.Duration | Should -BeLessThan $silent.Duration -Because "$($r.Computer) was done before the silent one's limit"
        }
    }

    It 'ends with exit status 1, as some computers were not changed' {
        $exitStatus | Should -Be 1
    }

    It "gives the module's objects, its table, and the script's old names as aliases" {
        $results[0].PSObject.TypeNames[0] | Should -Be 'Vexlin.DeviceResult'
        $header = (($results | Out-String -Width 80) -split "`n" | Where-Object { $_ -match '\S' })[0]
        $header -split '\s+' | Where-Object { $_ } | Should -Be @('Result', 'RestartNeeded', 'ComputerName', 'Action', 'InstanceId')
        foreach ($r in $results) {
            $r.Computer | Should -BeExactly $r.ComputerName
            $r.PSObject.Properties['Computer'].MemberType | Should -Be 'AliasProperty'
        }
        $r = $results | Where-Object Computer -eq (Get-Computer 'restart').HostName
        $r.Message | Should -BeLike '*restarted*'
        $r.StandardError | Should -Be @('SetClassInstallParams')
    }

    It "gives vexlin's standard error in the object and as information" {
        $r = $results | Where-Object Computer -eq (Get-Computer 'restart').HostName
        $r.StandardError.Count | Should -Be 1
        @($info | Where-Object { $_.Tags -contains $r.Computer }).Count | Should -Be 1
        ($results | Where-Object Computer -eq (Get-Computer 'plain').HostName).StandardError.Count | Should -Be 0
    }
}

Describe 'A computer where nothing listens' {
    # On its own: PowerShell 7.6's SSH transport, when ssh fails at once
    # while PowerShell is still writing to it, can end in an exception on
    # a thread of its own that takes the whole process down (seen here
    # with sixteen such connections at once on two cores, one time in
    # three). The fan-out cannot catch it; the README says so.
    BeforeAll {
        $before = Reset-Fleet
        $results = @(& $fleetScript -SSHConnection (Get-Connection 'closed') -Action d -InstanceId $id `
            -Program $release -ConnectTimeoutSec 10)
    }

    It 'is reported not run, within its connect limit' {
        $results.Count | Should -Be 1
        $results[0].Result | Should -BeLike 'not run: *'
        $results[0].ExitStatus | Should -BeNullOrEmpty
        $results[0].Duration.TotalSeconds | Should -BeLessOrEqual 11
        Assert-Fleet $before
    }
}

Describe 'Before any computer is contacted' {
    BeforeAll {
        $before = Reset-Fleet
        $everyone = @(Get-Connection $cases.Name)
    }

    It '-WhatIf connects to nothing and changes nothing' {
        $logins = Get-Logins
        $clock = [Diagnostics.Stopwatch]::StartNew()
        $out = @(& $fleetScript -SSHConnection $everyone -Action d -InstanceId $id -Program $release -WhatIf)
        $clock.Elapsed.TotalSeconds | Should -BeLessThan 3
        $out.Count | Should -Be 0
        Get-Logins | Should -Be $logins
        Assert-Fleet $before
    }

    It 'refuses <What>, and contacts no computer' -ForEach @(
        @{ What = 'an empty ID'; Arguments = @{ InstanceId = ''; Program = 'release' }
            Refusal = "*parameter 'InstanceId'*null or empty*" }
        @{ What = 'a program that does not exist'; Arguments = @{ InstanceId = 'X'; Program = 'nowhere/vexlin.exe' }
            Refusal = "*parameter 'Program'*nowhere/vexlin.exe*" }
        @{ What = 'a folder without programs'; Arguments = @{ InstanceId = 'X'; Program = 'empty' }
            Refusal = 'no vexlin.exe to run: *empty holds no x64, arm64 or x86 folder with vexlin.exe' }
        @{ What = 'an action other than a or d'; Arguments = @{ InstanceId = 'X'; Program = 'release'; Action = 'x' }
            Refusal = "*parameter 'Action'*argument ""x"" does not belong to the set*" }
        @{ What = 'an action in the wrong letter case'; Arguments = @{ InstanceId = 'X'; Program = 'release'; Action = 'D' }
            Refusal = "*parameter 'Action'*argument ""D"" does not belong to the set*" }
    ) {
        New-Item -ItemType Directory -Force (Join-Path $fleetDir 'empty') | Out-Null
        $call = @{ SSHConnection = $everyone; Action = 'd' }
        foreach ($k in $Arguments.Keys) { $call[$k] = $Arguments[$k] }
        $call.Program = Join-Path $fleetDir $call.Program
        $logins = Get-Logins
        { & $fleetScript @call } | Should -Throw $Refusal
        Get-Logins | Should -Be $logins
        Assert-Fleet $before
    }

    It 'refuses a missing ID where no one can be asked for it' {
        $logins = Get-Logins
        $pwsh = $env:VEXLIN_PWSH
        & $pwsh -NoProfile -NonInteractive -Command {
            param($script, $program, $hostName)
            & $script -HostName $hostName -Action d -Program $program
        } -args $fleetScript, $release, (Get-Computer 'plain').HostName 2>$null | Out-Null
        $LASTEXITCODE | Should -Not -Be 0
        Get-Logins | Should -Be $logins
        Assert-Fleet $before
    }
}

Describe 'A run where every computer is changed, by -HostName' {
    BeforeAll {
        $before = Reset-Fleet
        $names = 'plain', 'arm'
        $csv = Join-Path $fleetDir 'results.csv'
        $hostNames = @($names | ForEach-Object { (Get-Computer $_).HostName })
        & $fleetScript -HostName $hostNames -UserName ([Environment]::UserName) `
            -KeyFilePath (Join-Path $fleetDir 'client_key') -SSHOption $sshOptions `
            -Action d -InstanceId $id -Program $release | Export-Csv -NoTypeInformation $csv
        $exitStatus = $LASTEXITCODE
    }

    It 'ends with exit status 0' { $exitStatus | Should -Be 0 }

    It 'gives rows that Export-Csv keeps' {
        $rows = @(Import-Csv $csv)
        $rows.Computer | Sort-Object | Should -Be ($hostNames | Sort-Object)
        $rows.Result | Should -Be @('changed', 'changed')
        $rows.ExitStatus | Should -Be @('0', '0')
    }

    It 'changed the device on those two, and on no other' {
        Assert-Fleet $before $names
    }
}

Describe 'A device already as asked, and one that Windows leaves as it was' {
    # The exit status follows the device, not vexlin's: one already
    # disabled is a success without a run, one still enabled after vexlin's
    # success is a failure.
    BeforeAll {
        $before = Reset-Fleet
        Set-Devices 'plain' ((Get-DeviceLines @{ Name = 'plain' }) -replace "^device present enabled none $([regex]::Escape($id))$", "device present disabled none $id")
        $lines = @(Get-DeviceLines @{ Name = 'arm' })
        Set-Devices 'arm' ($lines[0..1] + '  installer ignores' + $lines[2..($lines.Count - 1)])
        $run = {
            param([string[]] $names)
            $results = @(& $fleetScript -SSHConnection (Get-Connection $names) -Action d -InstanceId $id -Program $release)
            @{ Results = $results; ExitStatus = $LASTEXITCODE }
        }
        $already = & $run 'plain'
        $ignored = & $run 'arm', 'plain'
        $after = Save-Fleet
    }

    It 'takes a device already disabled as a success, and runs nothing' {
        $already.ExitStatus | Should -Be 0
        $already.Results.Result | Should -Be 'already disabled'
        $already.Results.ExitStatus | Should -BeNullOrEmpty
    }

    It 'fails where the device is still enabled after vexlin said it changed it' {
        $ignored.ExitStatus | Should -Be 1
        $ignored.Results.Computer | Sort-Object | Should -Be @((Get-Computer 'plain').HostName, (Get-Computer 'arm').HostName | Sort-Object)
        $arm = $ignored.Results | Where-Object Computer -eq (Get-Computer 'arm').HostName
        $arm.ExitStatus | Should -Be 0
        $arm.Result | Should -Be 'unknown: Windows reported success but the device is still enabled'
        $after['arm'] | Should -BeExactly $before['arm'].Replace("$id`n", "$id`n  installer ignores`n")
        $after['plain'] | Should -BeExactly $before['plain'].Replace("device present enabled none $id", "device present disabled none $id")
    }
}

Describe 'Each result as its computer is done, with -Verbose passed on' {
    BeforeAll {
        $null = Reset-Fleet
        Set-Devices 'slow' (@(Get-DeviceLines @{ Name = 'slow' }) + 'delay SetupDiCallClassInstaller 6000')
        $before = Save-Fleet
        $clock = [Diagnostics.Stopwatch]::StartNew()
        $arrived = @(& $fleetScript -SSHConnection (Get-Connection 'plain', 'slow') -Action d -InstanceId $id `
                -Program $release -RunTimeoutSec 60 -Verbose 4>&1 |
                ForEach-Object { [pscustomobject]@{ At = $clock.Elapsed.TotalSeconds; Got = $_ } })
        $exitStatus = $LASTEXITCODE
        $results = @($arrived | Where-Object { $_.Got.PSObject.TypeNames -contains 'Vexlin.DeviceResult' })
        $verbose = @($arrived | Where-Object { $_.Got -is [System.Management.Automation.VerboseRecord] } | ForEach-Object { "$($_.Got.Message)" })
    }

    It 'writes the first result while the last computer is still at work' {
        $results.Count | Should -Be 2
        $results.Got.Result | Should -Be @('changed', 'changed')
        $results[0].Got.ComputerName | Should -Be (Get-Computer 'plain').HostName
        ($results[1].At - $results[0].At) | Should -BeGreaterThan 3
        $exitStatus | Should -Be 0
        Assert-Fleet $before 'plain', 'slow'
    }

    It "passes -Verbose to the module, whose lines name each computer" {
        foreach ($name in 'plain', 'slow') {
            $hostName = (Get-Computer $name).HostName
            @($verbose | Where-Object { $_ -like "*$hostName*" -and $_ -notlike 'Performing the operation*' }).Count |
                Should -BeGreaterThan 0 -Because "the module's verbose lines for $name ($($verbose -join '; '))"
        }
    }
}

Describe 'Started on its own, called from a script, and dot-sourced' {
    # Here a WinRM computer fails at once: PowerShell on Linux has no WSMan.
    BeforeAll {
        $pwsh = $env:VEXLIN_PWSH
        $fleetCall = "-ComputerName nowhere1 -Action d -InstanceId 'ROOT\X\0' -Program '$release'"
    }

    It 'writes its whole output before it ends its own process, with exit status 1' {
        $said = @(& $pwsh -NoProfile -NonInteractive -File $fleetScript -ComputerName nowhere1 -Action d `
                -InstanceId 'ROOT\X\0' -Program $release 2>&1 | ForEach-Object { "$_" })
        $LASTEXITCODE | Should -Be 1
        "$said" | Should -BeLike '*Result*RestartNeeded*not run:*nowhere1*'
    }

    It 'returns to a script that calls it or dot-sources it, with the exit status in $LASTEXITCODE' {
        $caller = Join-Path $TestDrive 'caller.ps1'
        Set-Content $caller @(
            "`$null = & '$fleetScript' $fleetCall"
            '"called: $LASTEXITCODE"'
            "`$null = . '$fleetScript' $fleetCall"
            '"dot-sourced: $LASTEXITCODE"'
            'exit 5'
        )
        $said = @(& $pwsh -NoProfile -NonInteractive -File $caller 2>&1 | ForEach-Object { "$_" })
        $LASTEXITCODE | Should -Be 5
        $said | Should -Contain 'called: 1'
        $said | Should -Contain 'dot-sourced: 1'
    }
}

Describe 'Computers that stop answering, with others queued behind them' {
    # Two at a time: a PowerShell that hangs once vexlin is sent, one that
    # hangs while it is asked its processor, a link that goes silent while
    # the program is sent, a session lost once vexlin is sent, and a
    # computer queued behind them all. The script runs as a scheduled run
    # would, in a PowerShell of its own, which must end by itself.
    BeforeAll {
        $before = Reset-Fleet
        $faulty = Join-Path $fleetDir 'faulty'
        foreach ($arch in 'x64', 'arm64', 'x86') { New-Item -ItemType Directory -Force (Join-Path $faulty $arch) | Out-Null }
        Copy-Item $sent.x64 (Join-Path $faulty 'x64/vexlin.exe')
        foreach ($arch in 'x64', 'arm64', 'x86') { Copy-Item "$env:VEXLIN_NATIVE-record" (Join-Path $faulty "$arch/vexlin-record.exe") }
        # On hang (ARM64): stops the PowerShell that started it. On lost
        # (x86): kills it, and the session with it.
        Set-Content (Join-Path $faulty 'arm64/vexlin.exe') "#!/bin/sh`nkill -STOP `$PPID"
        Set-Content (Join-Path $faulty 'x86/vexlin.exe') "#!/bin/sh`nkill -KILL `$PPID"
        # On probehang, reading the program there never ends.
        $fifo = Get-RemoteProgram 'probehang'
        New-Item -ItemType Directory -Force (Split-Path $fifo) | Out-Null
        & mkfifo $fifo
        $names = 'hang', 'probehang', 'midcopy', 'lost', 'queued'
        $connectLimit = 8
        $runLimit = 7
        $throttle = 2
        $out = Join-Path $fleetDir 'stopped.xml'
        $call = Join-Path $fleetDir 'stopped.ps1'
        Set-Content $call @'
param($fleetScript, $connections, $program, $id, $out, $connectLimit, $runLimit, $throttle)
$ProgressPreference = 'SilentlyContinue'
$connections = @(Import-Clixml $connections)
& $fleetScript -SSHConnection $connections -Action d -InstanceId $id -Program $program `
    -ConnectTimeoutSec $connectLimit -RunTimeoutSec $runLimit -ThrottleLimit $throttle | Export-Clixml $out
exit $LASTEXITCODE
'@
        $connections = Join-Path $fleetDir 'stopped-connections.xml'
        Get-Connection $names | Export-Clixml $connections
        $pwsh = $env:VEXLIN_PWSH
        $clock = [Diagnostics.Stopwatch]::StartNew()
        # (timeout: a script that never ends fails this suite, not hangs it.)
        & timeout 300 $pwsh -NoProfile -NonInteractive -File $call $fleetScript $connections $faulty $id $out `
            $connectLimit $runLimit $throttle
        $exitStatus = $LASTEXITCODE
        $clock.Stop()
        $results = @(Import-Clixml $out)
        Write-Host "stopped computers, two at a time: $([int]$clock.Elapsed.TotalSeconds) s"
        $results | Format-Table | Out-String | Write-Host
    }

    It 'ends by itself, with exit status 1, within the limits of its waves' {
        $exitStatus | Should -Be 1
        # Each of the two at a time works through its computers one after
        # another, each taking at most both limits.
        $waves = [Math]::Ceiling($names.Count / $throttle)
        $clock.Elapsed.TotalSeconds | Should -BeLessThan ($waves * ($connectLimit + $runLimit) + 5)
    }

    It '<Name>: <Result>' -ForEach @(
        @{ Name = 'hang'; Result = 'unknown: no answer within the time limit after the program was sent'; Limit = 'both' }
        @{ Name = 'probehang'; Result = 'not run: no answer within the time limit'; Limit = 'connect' }
        @{ Name = 'midcopy'; Result = 'not run: *'; Limit = 'both' }
        @{ Name = 'lost'; Result = 'unknown: the connection was lost after the program was sent*'; Limit = 'both' }
        @{ Name = 'queued'; Result = 'changed'; Status = 0; Limit = 'both' }
    ) {
        $r = @($results | Where-Object Computer -eq (Get-Computer $Name).HostName)
        $r.Count | Should -Be 1
        $r[0].Result | Should -BeLike $Result
        $r[0].ExitStatus | Should -Be $Status
        $budget = $connectLimit
        if ($Limit -eq 'both') { $budget += $runLimit }
        $r[0].Duration.TotalSeconds | Should -BeLessOrEqual ($budget + 2)
    }

    It 'changed the device on the queued computer only' {
        Assert-Fleet $before 'queued'
    }
}

Describe 'A computer whose host key is not known yet, at a console' {
    # A terminal of its own (script(1)), as an administrator's first run
    # has: ssh must not ask there whether to trust the key.
    BeforeAll {
        $before = Reset-Fleet
        $known = Join-Path $fleetDir 'known_hosts.empty'
        Set-Content $known -Value @()
        $call = Join-Path $fleetDir 'unknown-key.ps1'
        Set-Content $call @'
param($fleetScript, $hostName, $key, $known, $program, $id)
& $fleetScript -HostName $hostName -KeyFilePath $key -SSHOption @{ UserKnownHostsFile = $known } `
    -Action d -InstanceId $id -Program $program -ConnectTimeoutSec 5 | ForEach-Object { "result: $($_.Result)" }
'@
        $command = "'$env:VEXLIN_PWSH' -NoProfile -File '$call' '$fleetScript' '$((Get-Computer 'plain').HostName)' " +
            "'$(Join-Path $fleetDir 'client_key')' '$known' '$release' '$($id.Replace("'", "''"))'"
        $said = @(& timeout 60 script -qec $command /dev/null) -join "`n"
    }

    It 'is not asked about on the terminal, is reported not run, and is not trusted' {
        $said | Should -Not -BeLike '*authenticity of host*'
        $said | Should -BeLike '*result: not run: *'
        @(Get-Content $known).Count | Should -Be 0
        Assert-Fleet $before
    }
}

Describe 'A computer that holds the program already' {
    # midcopy's link goes silent half-way through the program's bytes: a
    # run there succeeds only if the bytes are not sent.
    BeforeAll {
        $before = Reset-Fleet
        $exe = Get-RemoteProgram 'midcopy'
        if (Test-Path $exe) { Remove-Item $exe }
        New-Item -ItemType Directory -Force (Split-Path $exe) | Out-Null
        Copy-Item $sent.x64 $exe
        & chmod 755 $exe
        Copy-Item "$env:VEXLIN_NATIVE-record" (Join-Path (Split-Path $exe) 'vexlin-record.exe')
        $results = @(& $fleetScript -SSHConnection (Get-Connection 'midcopy') -Action d -InstanceId $id `
            -Program $release -ConnectTimeoutSec 15 -RunTimeoutSec 10)
    }

    It 'is not sent it again, and is changed' {
        $results.Result | Should -Be 'changed'
        Assert-Fleet $before 'midcopy'
    }
}

Describe 'Sessions that take seconds to open' {
    # Each link waits 3 s before it passes the connection on: opened one
    # after another, the three would not all be open within 8 s (on two
    # busy cores, where a session takes more than a second more to open,
    # not within 11 s, and side by side they have taken more than 8 s).
    BeforeAll {
        $before = Reset-Fleet
        $names = 'open1', 'open2', 'open3'
        $limit = [Math]::Max(8, [Math]::Ceiling(22 / [Environment]::ProcessorCount))
        $results = @(& $fleetScript -SSHConnection (Get-Connection $names) -Action d -InstanceId $id `
            -Program $release -ConnectTimeoutSec $limit -RunTimeoutSec 10)
    }

    It 'are opened side by side: every one changed' {
        $results.Result | Should -Be @('changed', 'changed', 'changed')
        Assert-Fleet $before $names
    }
}

Describe 'ThrottleLimit' {
    # The program sent notes when it starts and ends, on each computer, and
    # each run takes 3 s: with four computers and a limit of two, two and
    # never more run at once.
    BeforeAll {
        $before = Reset-Fleet
        $names = 'th1', 'th2', 'th3', 'th4'
        foreach ($n in $names) {
            Set-Devices $n ((Get-DeviceLines @{ Name = $n }) + 'delay SetupDiCallClassInstaller 3000')
        }
        $before = Save-Fleet
        $noting = Join-Path $fleetDir 'noting.exe'
        Copy-Item "$env:VEXLIN_NATIVE-record" (Join-Path $fleetDir 'noting-record.exe')
        Set-Content $noting @"
#!/bin/sh
echo "start `$(date +%s%N)" >>"`$VEXLIN_SIM_DEVICES.runs"
'$env:VEXLIN_NATIVE' "`$@"
status=`$?
echo "end `$(date +%s%N)" >>"`$VEXLIN_SIM_DEVICES.runs"
exit `$status
"@
        $results = @(& $fleetScript -SSHConnection (Get-Connection $names) -Action d -InstanceId $id `
            -Program $noting -ThrottleLimit 2 -ConnectTimeoutSec 15 -RunTimeoutSec 15)
        $events = @(foreach ($n in $names) {
            foreach ($line in Get-Content "$((Get-Computer $n).Folder)/devices.txt.runs") {
                $kind, $at = $line -split ' '
                [pscustomobject]@{ At = [long]$at; Step = if ($kind -eq 'start') { 1 } else { -1 } }
            }
        }) | Sort-Object At, Step
        $running = 0
        $most = 0
        foreach ($e in $events) { $running += $e.Step; $most = [Math]::Max($most, $running) }
    }

    It 'runs as many computers at once as it says' {
        $results.Result | Should -Be @('changed', 'changed', 'changed', 'changed')
        $events.Count | Should -Be 8
        $most | Should -Be 2
        Assert-Fleet $before $names
    }
}

Describe 'Where the program goes' {
    BeforeAll {
        $before = Reset-Fleet
        $elsewhere = Join-Path (Get-Computer 'plain').Folder 'elsewhere'
        $default = Get-RemoteProgram 'plain'
        if (Test-Path $default) { Remove-Item $default }
        $results = @(& $fleetScript -SSHConnection (Get-Connection 'plain') -Action d -InstanceId $id `
            -Program $release -RemoteFolder $elsewhere)
    }

    It '-RemoteFolder: there, and not in Program Files' {
        $results.Result | Should -Be 'changed'
        (Get-FileHash (Join-Path $elsewhere 'vexlin.exe')).Hash | Should -Be (Get-FileHash $sent.x64).Hash
        $default | Should -Not -Exist
        Assert-Fleet $before 'plain'
    }
}

Describe 'In ConstrainedLanguage' {
    It 'the script says so before it contacts any computer' {
        $logins = Get-Logins
        $pssc = Join-Path $fleetDir 'constrained.pssc'
        New-PSSessionConfigurationFile -Path $pssc -SessionType Default -LanguageMode ConstrainedLanguage
        $pwsh = $env:VEXLIN_PWSH
        $said = & $pwsh -NoProfile -NonInteractive -ConfigurationFile $pssc -Command "& '$fleetScript' -HostName '$((Get-Computer 'plain').HostName)' -Action d -InstanceId X -Program '$release'" 2>&1
        $LASTEXITCODE | Should -Not -Be 0
        "$said" | Should -BeLike '*runs in FullLanguage only*ConstrainedLanguage*no computer was contacted*'
        Get-Logins | Should -Be $logins
    }

    It 'the blocks a computer runs work there, on a folder of this machine' {
        $tokens = $errors = $null
        $remoteBlocks = Join-Path $env:VEXLIN_SOURCE_DIR 'powershell/Vexlin/Private/RemoteBlocks.ps1'
        $ast = [Management.Automation.Language.Parser]::ParseFile($remoteBlocks, [ref]$tokens, [ref]$errors)
        $blocks = @{}
        foreach ($name in 'Probe', 'Copy', 'Run') {
            $assignment = $ast.Find({
                param($a)
                $a -is [Management.Automation.Language.AssignmentStatementAst] -and
                    $a.Left.Extent.Text -eq "`$script:${name}Block"
            }, $true)
            $blocks[$name] = $assignment.Right.Extent.Text.Trim().TrimStart('{').TrimEnd('}')
        }
        $folder = Join-Path $fleetDir 'constrained'
        $devices = Join-Path $fleetDir 'constrained-devices.txt'
        Set-Content $devices 'device present enabled none ROOT\X\0000'
        $state = [initialsessionstate]::CreateDefault2()
        $state.LanguageMode = 'ConstrainedLanguage'
        $runspace = [runspacefactory]::CreateRunspace($state)
        $runspace.Open()
        # (The environment is the process's: the runspace's vexlin reads it.)
        $given = $env:VEXLIN_SIM_DEVICES
        $env:VEXLIN_SIM_DEVICES = $devices
        try {
            $call = {
                param($block, [object[]] $arguments)
                $shell = [powershell]::Create()
                $shell.Runspace = $runspace
                [void]$shell.AddScript($block)
                foreach ($a in $arguments) { [void]$shell.AddArgument($a) }
                $out = $shell.Invoke()
                $shell.Streams.Error | ForEach-Object { throw $_ }
                $out
            }
            $runspace.SessionStateProxy.LanguageMode | Should -Be 'ConstrainedLanguage'
            $found = & $call $blocks.probe @(, $folder)
            $found.Program | Should -Be (Join-Path $folder 'vexlin.exe')
            $found.Hash | Should -BeNullOrEmpty
            & $call $blocks.copy @($found.Program, [IO.File]::ReadAllBytes($sent.x64)) | Should -BeNullOrEmpty
            $answer = & $call $blocks.run @($found.Program, (Get-FileHash $sent.x64).Hash, 'd', 'ROOT\X\0000')
            $answer.ExitStatus | Should -Be 0
            Get-Content $devices | Should -Be 'device present disabled none ROOT\X\0000'
            (& $call $blocks.probe @(, $folder)).Hash | Should -Be (Get-FileHash $sent.x64).Hash
        } finally {
            $env:VEXLIN_SIM_DEVICES = $given
            $runspace.Dispose()
        }
    }
}

Describe 'Over WinRM, on a system with no WinRM client' {
    # What can run of the default way in here: each computer is given its
    # session options and reported not run, none of them holding the others up.
    It 'reports each computer not run, and ends with exit status 1' {
        $out = @(& $fleetScript -ComputerName 'pc1', 'pc2' -Action d -InstanceId $id -Program $release `
            -ConnectTimeoutSec 5)
        $exitStatus = $LASTEXITCODE
        $out.Computer | Sort-Object | Should -Be @('pc1', 'pc2')
        foreach ($r in $out) {
            $r.Result | Should -BeLike 'not run: *'
            $r.ExitStatus | Should -BeNullOrEmpty
        }
        $exitStatus | Should -Be 1
    }

    It 'works on a computer listed twice, in other capitals too, once' {
        $out = @(& $fleetScript -ComputerName 'pc1', 'PC1', 'pc2', 'Pc1' -Action d -InstanceId $id -Program $release `
            -ConnectTimeoutSec 5 -WarningVariable warned 3>$null)
        $out.Computer | Sort-Object | Should -Be @('pc1', 'pc2')
        @($warned).Count | Should -Be 2
    }
}

Describe 'Written for Windows PowerShell 5.1 too' {
    BeforeAll {
        # What PowerShell 7 reads and Windows PowerShell 5.1 does not: the
        # syntax, and the commands 5.1 has not.
        function Find-NewerSyntax([string] $text) {
            $tokens = $errors = $null
            $ast = [Management.Automation.Language.Parser]::ParseInput($text, [ref]$tokens, [ref]$errors)
            if ($errors) { return "does not parse: $($errors[0].Message)" }
            if ($ast.PSObject.Properties['CleanBlock'] -and $ast.CleanBlock) { 'a clean block' }
            $newer = $ast.FindAll({
                param($a)
                $kind = $a.GetType().Name
                if ($kind -in 'TernaryExpressionAst', 'PipelineChainAst') { return $true }
                if ($kind -eq 'BinaryExpressionAst' -and "$($a.Operator)" -eq 'QuestionQuestion') { return $true }
                if ($kind -eq 'AssignmentStatementAst' -and "$($a.Operator)" -eq 'QuestionQuestionEquals') { return $true }
                if ($a.PSObject.Properties['NullConditional'] -and $a.NullConditional) { return $true }
                if ($kind -ne 'CommandAst') { return $false }
                $name = $a.GetCommandName()
                if ($name -in 'Start-ThreadJob', 'Join-String', 'Get-Error', 'Test-Json') { return $true }
                $parallel = $a.CommandElements | Where-Object {
                    $_ -is [Management.Automation.Language.CommandParameterAst] -and
                        $_.ParameterName.Length -ge 2 -and 'Parallel'.StartsWith($_.ParameterName, 'OrdinalIgnoreCase')
                }
                $name -in 'ForEach-Object', '%', 'foreach' -and $parallel
            }, $true)
            foreach ($a in $newer) { "line $($a.Extent.StartLineNumber): $($a.Extent.Text)" }
        }
    }

    It '<Name> holds nothing only PowerShell 7 reads' -ForEach @(
        foreach ($f in @(Get-Item (Join-Path $env:VEXLIN_SOURCE_DIR 'examples/fleet/Invoke-VexlinFleet.ps1')) +
                @(Get-ChildItem (Join-Path $env:VEXLIN_FLEET 'modules/Vexlin') -Recurse -Include *.ps1, *.psm1, *.psd1)) {
            # (The module as laid out, its manifest written.)
            @{ Name = Split-Path -Leaf $f.FullName; Path = $f.FullName }
        }
    ) {
        Find-NewerSyntax (Get-Content -Raw $Path) | Should -BeNullOrEmpty
    }

    It 'the check finds <Text>' -ForEach @(
        @{ Text = '$a ? 1 : 2' }
        @{ Text = 'a && b' }
        @{ Text = 'a || b' }
        @{ Text = '$a ?? 1' }
        @{ Text = '$a ??= 1' }
        @{ Text = '${a}?.B' }
        @{ Text = '${a}?[0]' }
        @{ Text = '1..3 | ForEach-Object -Parallel { $_ }' }
        @{ Text = '1..3 | % -Pa { $_ }' }
        @{ Text = 'Start-ThreadJob { 1 }' }
    ) {
        Find-NewerSyntax $Text | Should -Not -BeNullOrEmpty
    }

    It 'the check passes what 5.1 reads' {
        Find-NewerSyntax '$a = if ($b) { 1 } else { 2 }; 1..3 | ForEach-Object -Process { $_ }; $x.Y[0]' |
            Should -BeNullOrEmpty
    }
}
