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
        @{ Name = 'stale'; Setup = 'stale'; Result = 'not run: * is not the program sent*' }
        @{ Name = 'current'; Setup = 'current'; Status = 0; Result = 'changed'; Changes = $true; Program = 'x64' }
        @{ Name = 'slow'; Extra = 'delay SetupDiCallClassInstaller 60000'; Result = 'no answer within the time limit'; Within = 'run' }
        @{ Name = 'arm'; Status = 0; Result = 'changed'; Changes = $true; Program = 'arm64' }
        @{ Name = 'wow'; Status = 0; Result = 'changed'; Changes = $true; Program = 'x64' }
        @{ Name = 'x86'; Status = 0; Result = 'changed'; Changes = $true; Program = 'x86' }
        @{ Name = 'itanium'; Result = "not run: no program for its processor 'IA64'" }
        @{ Name = 'closed'; Result = 'not run: *'; Within = 'connect' }
        @{ Name = 'silent'; Result = 'not run: *'; Within = 'connect' }
    )
}

BeforeAll {
    $ProgressPreference = 'SilentlyContinue'
    $fleetDir = $env:VEXLIN_FLEET
    $computers = Get-Content (Join-Path $fleetDir 'fleet.json') -Raw | ConvertFrom-Json
    $fleetScript = Join-Path $env:VEXLIN_SOURCE_DIR 'examples/fleet/Invoke-VexlinFleet.ps1'
    # Every character a hand-built command line would get wrong.
    $id = 'PCI\VEN_8086&DEV_15BB\3&11583659 100% ''one'' $HOME "two" \0'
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

    function Get-Devices([string] $name) {
        [IO.File]::ReadAllText((Join-Path (Get-Computer $name).Folder 'devices.txt'))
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

    function Get-Logins {
        $n = 0
        foreach ($c in $computers | Where-Object Kind -eq 'sshd') {
            $log = Join-Path $c.Folder 'sshd.log'
            if (Test-Path $log) { $n += @(Select-String -Path $log -Pattern 'Accepted publickey').Count }
        }
        $n
    }
}

Describe 'A run over the fleet, the ID holding & \ % '' " $ and blanks' {
    BeforeAll {
        foreach ($case in $cases) {
            Set-Devices $case.Name (Get-DeviceLines $case)
            $folder = Split-Path (Get-RemoteProgram $case.Name)
            switch ($case.Setup) {
                'readonly' { New-Item -ItemType Directory $folder | Out-Null; Lock-Path $folder }
                'stale' {
                    New-Item -ItemType Directory $folder | Out-Null
                    # Another program, which would claim success.
                    Set-Content (Get-RemoteProgram $case.Name) "#!/bin/sh`nexit 0"
                    & chmod 755 (Get-RemoteProgram $case.Name)
                    Lock-Path (Get-RemoteProgram $case.Name); Lock-Path $folder
                }
                'current' {
                    New-Item -ItemType Directory $folder | Out-Null
                    Copy-Item $sent.x64 (Get-RemoteProgram $case.Name)
                    & chmod 755 (Get-RemoteProgram $case.Name)
                    Lock-Path (Get-RemoteProgram $case.Name); Lock-Path $folder
                }
            }
        }
        $connectLimit = 15
        $runLimit = 5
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
        $r[0].Result | Should -BeLike $Result
        $r[0].ExitStatus | Should -Be $Status
        $want = @(Get-DeviceLines $_)
        if ($Changes) { $want[1] = $want[1] -replace '^device (\w+) enabled', 'device $1 disabled' }
        $after[$Name] | Should -BeExactly (($want -join "`n") + "`n")
        if ($Program) {
            (Get-FileHash (Get-RemoteProgram $Name)).Hash | Should -Be (Get-FileHash $sent[$Program]).Hash
        }
        # The session's opening, and the run after it, each within a limit.
        if ($Within -eq 'connect') { $r[0].Duration.TotalSeconds | Should -BeLessOrEqual ($connectLimit + 1) }
        if ($Within -eq 'run') {
            $r[0].Duration.TotalSeconds | Should -BeGreaterOrEqual $runLimit
            $r[0].Duration.TotalSeconds | Should -BeLessOrEqual ($connectLimit + $runLimit + 3)
        }
    }

    It 'takes no longer than one computer may, not the sum over the computers' {
        $clock.Elapsed.TotalSeconds | Should -BeLessThan ($connectLimit + $runLimit + 2)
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

    It 'lists the changed computers first, the others last' {
        # (Not Select-Object -First: it renames the type of what it passes.)
        $changed = @($cases | Where-Object { $_.Status -eq 0 }).Count
        @($results[0..($changed - 1)] | Where-Object ExitStatus -ne 0).Count | Should -Be 0
        @($results[$changed..($results.Count - 1)] | Where-Object ExitStatus -eq 0).Count | Should -Be 0
    }

    It 'shows a table of computer, exit status, duration and result' {
        $results[0].PSObject.TypeNames[0] | Should -Be 'Vexlin.FleetResult'
        $header = (($results | Out-String) -split "`n" | Where-Object { $_ -match '\S' })[0]
        $header -split '\s+' | Where-Object { $_ } | Should -Be @('Computer', 'ExitStatus', 'Duration', 'Result')
    }

    It "gives vexlin's standard error in the object and as information" {
        $r = $results | Where-Object Computer -eq (Get-Computer 'restart').HostName
        $r.StandardError.Count | Should -Be 1
        @($info | Where-Object { $_.Tags -contains $r.Computer }).Count | Should -Be 1
        ($results | Where-Object Computer -eq (Get-Computer 'plain').HostName).StandardError.Count | Should -Be 0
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
        @{ What = 'an empty ID'; Arguments = @{ InstanceId = ''; Program = 'release' } }
        @{ What = 'a program that does not exist'; Arguments = @{ InstanceId = 'X'; Program = 'nowhere/vexlin.exe' } }
        @{ What = 'a folder without programs'; Arguments = @{ InstanceId = 'X'; Program = 'empty' } }
        @{ What = 'an action other than a or d'; Arguments = @{ InstanceId = 'X'; Program = 'release'; Action = 'x' } }
    ) {
        New-Item -ItemType Directory -Force (Join-Path $fleetDir 'empty') | Out-Null
        $call = @{ SSHConnection = $everyone; Action = 'd' }
        foreach ($k in $Arguments.Keys) { $call[$k] = $Arguments[$k] }
        $call.Program = Join-Path $fleetDir $call.Program
        $logins = Get-Logins
        { & $fleetScript @call } | Should -Throw
        Get-Logins | Should -Be $logins
        Assert-Fleet $before
    }

    It 'refuses a missing ID where no one can be asked for it' {
        $logins = Get-Logins
        $pwsh = (Get-Process -Id $PID).Path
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

    It 'the fleet script holds nothing only PowerShell 7 reads' {
        Find-NewerSyntax (Get-Content -Raw $fleetScript) | Should -BeNullOrEmpty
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
