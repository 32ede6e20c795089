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
            Cancel = Get-UndoBlockText $script:CancelUndoBlock; Run = Get-UndoBlockText $script:RunUndoBlock }
    }

    function Get-Computer([string] $name) { $computers | Where-Object Name -eq $name }
    function Set-Devices([string] $name, [string[]] $lines) { Set-Content (Join-Path (Get-Computer $name).Folder 'devices.txt') $lines }
    function Get-Devices([string] $name) { Get-Content (Join-Path (Get-Computer $name).Folder 'devices.txt') }

    function Invoke-Block($session, [string] $name, [object[]] $arguments = @()) {
        Invoke-Command -Session $session -ScriptBlock ([scriptblock]::Create($blocks[$name])) -ArgumentList $arguments -ErrorAction Stop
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
