# The loopback computers' stand-in for Task Scheduler, over a session of
# the computer (ConstrainedLanguage): what it takes and refuses, and its
# runner, which fires each task at its time in the computer's environment
# and deletes it once expired.

BeforeAll {
    $ProgressPreference = 'SilentlyContinue'
    $fleetDir = $env:VEXLIN_FLEET
    $computers = Get-Content (Join-Path $fleetDir 'fleet.json') -Raw | ConvertFrom-Json
    $program = $env:VEXLIN_NATIVE
    . (Join-Path $env:VEXLIN_SOURCE_DIR 'powershell/Vexlin/Private/UndoTask.ps1')
    $id = 'PCI\VEN_8086&DEV_15BB\3&11583659&0&FE'
    $sshOptions = @{
        UserKnownHostsFile = Join-Path $fleetDir 'known_hosts'
        StrictHostKeyChecking = 'yes'; BatchMode = 'yes'; LogLevel = 'ERROR'
    }

    function Get-Computer([string] $name) { $computers | Where-Object Name -eq $name }

    function New-ComputerSession([string] $name) {
        New-PSSession -HostName (Get-Computer $name).HostName -UserName ([Environment]::UserName) `
            -KeyFilePath (Join-Path $fleetDir 'client_key') -Options $sshOptions -ErrorAction Stop
    }

    function Set-Devices([string] $name, [string[]] $lines) {
        Set-Content (Join-Path (Get-Computer $name).Folder 'devices.txt') $lines
    }

    function Get-Devices([string] $name) { Get-Content (Join-Path (Get-Computer $name).Folder 'devices.txt') }

    # A task of the module's, to disable $id at $inSec seconds from now.
    function New-TaskXml([double] $inSec = 3, [double] $windowSec = 6, [string] $device = $id) {
        New-UndoTaskXml $program 'd' $device ([datetime]::UtcNow.AddSeconds($inSec)) ([timespan]::FromSeconds($windowSec))
    }

    function Register-Task($session, [string] $xml, [string] $name = 'undo1', [switch] $Force) {
        Invoke-Command -Session $session -ErrorAction Stop -ScriptBlock {
            param($xml, $name, $force)
            Register-ScheduledTask -Xml $xml -TaskName $name -TaskPath '\Vexlin\' -Force:$force
        } -ArgumentList $xml, $name, $Force.IsPresent
    }

    function Get-Task($session, [string] $name) {
        Invoke-Command -Session $session -ScriptBlock {
            param($name)
            if ($name) { Get-ScheduledTask -TaskPath '\Vexlin\' -TaskName $name -ErrorAction Ignore }
            else { Get-ScheduledTask -TaskPath '\Vexlin\' -ErrorAction Ignore }
        } -ArgumentList $name
    }

    # Waits, patiently on a busy machine, until $test holds; gives whether it did.
    function Wait-Until([scriptblock] $test, [double] $timeoutSec = 30) {
        $deadline = [datetime]::UtcNow.AddSeconds($timeoutSec)
        while ([datetime]::UtcNow -lt $deadline) {
            if (& $test) { return $true }
            Start-Sleep -Milliseconds 250
        }
        [bool](& $test)
    }

    $session = New-ComputerSession 'ts1'
    $folder = (Get-Computer 'ts1').Folder
}

AfterAll {
    if ($session) { Remove-PSSession $session }
    Remove-Item -LiteralPath (Join-Path $folder 'off'), (Join-Path $folder 'tasks.stopped') -ErrorAction Ignore
}

Describe 'The stand-in for Task Scheduler' {
    BeforeEach {
        Set-Devices 'ts1' @('device present enabled none ROOT\SYSTEM\0000', "device present enabled none $id")
        Remove-Item -Recurse -Force -LiteralPath (Join-Path $folder 'tasks') -ErrorAction Ignore
        Remove-Item -LiteralPath (Join-Path $folder 'off'), (Join-Path $folder 'tasks.stopped') -ErrorAction Ignore
    }

    It 'takes the module''s task, runs it at its time as the computer, and deletes it once expired' {
        $t = @(Register-Task $session (New-TaskXml 3 4))
        $t.Count | Should -Be 1
        $t[0].TaskName | Should -Be 'undo1'
        $t[0].TaskPath | Should -Be '\Vexlin\'
        $t[0].Principal.UserId | Should -Be 'SYSTEM'
        $t[0].Actions[0].Execute | Should -Be $program
        $listed = @(Get-Task $session)
        $listed.Count | Should -Be 1
        $listed[0].Triggers[0].StartBoundary | Should -Be $t[0].Triggers[0].StartBoundary
        # Not before its time.
        Get-Devices 'ts1' | Should -Contain "device present enabled none $id"
        Wait-Until { (Get-Devices 'ts1') -contains "device present disabled none $id" } | Should -BeTrue
        Get-Devices 'ts1' | Should -Contain 'device present enabled none ROOT\SYSTEM\0000'
        $info = Invoke-Command -Session $session { Get-ScheduledTaskInfo -TaskName undo1 -TaskPath '\Vexlin\' }
        $info.LastTaskResult | Should -Be 0
        $info.LastRunTime | Should -Not -BeNullOrEmpty
        Wait-Until { -not (Get-Task $session) } | Should -BeTrue
    }

    It 'refuses <what>, and keeps nothing of it' -ForEach @(
        @{ what = 'a trigger''s children out of their order'; from = '</EndBoundary>'; to = '</EndBoundary><Enabled>true</Enabled>'; says = '*unexpected node*' }
        @{ what = 'an element it does not know'; from = '<StartWhenAvailable>'; to = '<RunWhenAvailable>true</RunWhenAvailable><StartWhenAvailable>'; says = '*unexpected node*' }
        @{ what = 'a time trigger without its start'; from = '<StartBoundary>'; to = '<Drop>'; says = '*missing a required element*StartBoundary*' }
        @{ what = 'an end before the start'; from = '<EndBoundary>'; to = '<EndBoundary>2001-01-01T00:00:00Z</EndBoundary><Drop>'; says = '*out of range*' }
        @{ what = 'deletion once expired, with no end to expire at'; from = '<EndBoundary>'; to = '<Drop>'; says = '*missing a required element*EndBoundary*' }
        @{ what = 'an account that needs its password'; from = 'S-1-5-18'; to = 'CONTOSO\helpdesk'; says = '*user name or password is incorrect*' }
        @{ what = 'an action run as no principal'; from = 'Context="Author"'; to = 'Context="Nobody"'; says = '*out of range*' }
        @{ what = 'a boolean that is none'; from = '<StartWhenAvailable>true'; to = '<StartWhenAvailable>yes'; says = '*incorrectly formatted*' }
        @{ what = 'a security descriptor that is none'; from = '(A;;FA;;;BA)'; to = '(A;FA;BA)'; says = '*parameter is incorrect*' }
        @{ what = 'text that is not XML'; from = '</Task>'; to = '</Tsk>'; says = '*malformed*' }
    ) {
        $xml = New-TaskXml 30 60
        $xml.Contains($from) | Should -BeTrue
        $bad = $xml.Replace($from, $to)
        # <Drop> takes out what follows it, up to the next closing tag.
        $bad = $bad -replace '<Drop>[^<]*</[^>]+>', ''
        { Register-Task $session $bad } | Should -Throw $says
        Get-Task $session | Should -BeNullOrEmpty
    }

    It 'keeps the first of two tasks of one name, unless told to replace it' {
        Register-Task $session (New-TaskXml 300 600) | Out-Null
        { Register-Task $session (New-TaskXml 400 600) } | Should -Throw '*already exists*'
        $before = @(Get-Task $session)[0].Triggers[0].StartBoundary
        Register-Task $session (New-TaskXml 500 600) -Force | Out-Null
        $after = @(Get-Task $session)
        $after.Count | Should -Be 1
        $after[0].Triggers[0].StartBoundary | Should -Not -Be $before
    }

    It 'fires nothing of a task unregistered, and says so of one not there' {
        Register-Task $session (New-TaskXml 2 3) | Out-Null
        Invoke-Command -Session $session { Unregister-ScheduledTask -TaskName undo1 -TaskPath '\Vexlin\' -Confirm:$false }
        Get-Task $session | Should -BeNullOrEmpty
        Start-Sleep -Seconds 4
        Get-Devices 'ts1' | Should -Contain "device present enabled none $id"
        { Invoke-Command -Session $session -ErrorAction Stop { Unregister-ScheduledTask -TaskName undo1 -TaskPath '\Vexlin\' -Confirm:$false } } |
            Should -Throw '*cannot find the file*'
        @(Invoke-Command -Session $session { Get-ScheduledTask -TaskPath '\Vexlin\' -ErrorAction SilentlyContinue; "$($Error[0].CategoryInfo.Category)" }) |
            Should -Be 'ObjectNotFound'
    }

    It 'runs a task when started, before its time' {
        Register-Task $session (New-TaskXml 600 600) | Out-Null
        Invoke-Command -Session $session { Start-ScheduledTask -TaskName undo1 -TaskPath '\Vexlin\' }
        Wait-Until { (Get-Devices 'ts1') -contains "device present disabled none $id" } | Should -BeTrue
        (Invoke-Command -Session $session { Get-ScheduledTaskInfo -TaskName undo1 -TaskPath '\Vexlin\' }).LastTaskResult | Should -Be 0
    }

    It 'on a computer off at the time, runs it once back only where it may start when available (<when>)' -ForEach @(
        @{ when = 'it may'; may = $true }
        @{ when = 'it may not'; may = $false }
    ) {
        $xml = New-TaskXml 2 30
        if (-not $may) { $xml = $xml.Replace('<StartWhenAvailable>true', '<StartWhenAvailable>false') }
        Register-Task $session $xml | Out-Null
        New-Item -ItemType File (Join-Path $folder 'off') | Out-Null
        Start-Sleep -Seconds 9
        Get-Devices 'ts1' | Should -Contain "device present enabled none $id"
        Remove-Item (Join-Path $folder 'off')
        $ran = Wait-Until { (Get-Devices 'ts1') -contains "device present disabled none $id" } 8
        $ran | Should -Be $may
    }

    It 'runs the program with the ID whole, whatever it holds' {
        # Every character an ID may hold, as the device file gives it in hex.
        $every = -join @(foreach ($c in 0x21..0x7F) { if ($c -ne 0x2C) { [char]$c } })
        $hex = -join @(foreach ($c in $every.ToCharArray()) { '{0:x2}' -f [int]$c })
        Set-Devices 'ts1' @('device present enabled none ROOT\SYSTEM\0000', "hexdevice present enabled none $hex")
        Register-Task $session (New-TaskXml 2 6 $every) | Out-Null
        Wait-Until { (Get-Devices 'ts1') -match " disabled none $hex$" } | Should -BeTrue
        (Invoke-Command -Session $session { Get-ScheduledTaskInfo -TaskName undo1 -TaskPath '\Vexlin\' }).LastTaskResult | Should -Be 0
    }

    It 'refuses everything while it is stopped' {
        New-Item -ItemType File (Join-Path $folder 'tasks.stopped') | Out-Null
        { Register-Task $session (New-TaskXml 30 60) } | Should -Throw '*Task Scheduler service is not running*'
        Remove-Item (Join-Path $folder 'tasks.stopped')
        Get-Task $session | Should -BeNullOrEmpty
    }
}
