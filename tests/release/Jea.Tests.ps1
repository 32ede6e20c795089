# The helpdesk's JEA role (the module's RoleCapabilities/VexlinHelpdesk.psrc)
# and the endpoint's example (examples/jea/VexlinHelpdesk.pssc): the files
# as PowerShell reads them, and sessions made from the example as an
# endpoint makes them, for a member of its group and for somebody else,
# with the commands sent as a remote client sends them (one command and
# its parameters, not script text). The endpoint itself, registered and
# reached over WinRM, runs only on Windows; pwsh -ConfigurationFile takes
# no RoleDefinitions, and its console runs what it is given as script
# text, which a session with no language refuses, so it cannot stand in.
#
# VEXLIN_NUPKG names the module's nupkg, whose module the sessions load;
# VEXLIN_SOURCE_DIR the source tree; VEXLIN_PWSH the pwsh to start.

BeforeDiscovery {
    $goodIds = @(
        @{ What = 'a USB device'; Id = 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3' }
        @{ What = 'a root-enumerated one'; Id = 'ROOT\SYSTEM\0000' }
        @{ What = 'the first and last printable characters'; Id = '!ACPI\PNP0A08\~' }
        @{ What = '199 characters, the longest an ID may be'; Id = 'A' * 199 }
        @{ What = 'DEL, as vexlin takes it'; Id = "PCI\VEN_8086$([char]0x7F)\0" }
    )
    $badIds = @(
        @{ What = 'empty'; Id = '' }
        @{ What = 'a blank'; Id = 'PCI\VEN_8086 DEV_1234\0' }
        @{ What = 'a comma'; Id = 'PCI\VEN_8086,DEV_1234\0' }
        @{ What = 'a trailing line feed'; Id = "PCI\VEN_8086&DEV_1234\0`n" }
        @{ What = 'a tab'; Id = "PCI\VEN_8086`t\0" }
        @{ What = 'a letter beyond ASCII'; Id = "PCI\CAF$([char]0xC9)\0" }
        # Its small letter is k: a pattern blind to letter case takes it.
        @{ What = 'the Kelvin sign'; Id = "PCI\VEN_$([char]0x212A)\0" }
        @{ What = '200 characters'; Id = 'A' * 200 }
    )
}

BeforeAll {
    $source = $env:VEXLIN_SOURCE_DIR
    $psrc = Join-Path $source powershell/Vexlin/RoleCapabilities/VexlinHelpdesk.psrc
    $pssc = Join-Path $source examples/jea/VexlinHelpdesk.pssc
    $role = Import-PowerShellDataFile -LiteralPath $psrc
    $endpoint = Import-PowerShellDataFile -LiteralPath $pssc
    $group = @($endpoint.RoleDefinitions.Keys)[0]
    $commands = 'Disable-VexlinDevice', 'Enable-VexlinDevice'
    $pwsh = $env:VEXLIN_PWSH

    # The module as the endpoint's steps install it: unpacked, without a
    # version folder, into Windows PowerShell's modules folder under
    # Program Files, which is on that PowerShell's module path. The
    # endpoint's file names its role by a Windows path there: a copy of
    # it names the same path under this stand-in for Program Files.
    $programFiles = Join-Path $TestDrive 'Program Files'
    $modules = Join-Path $programFiles WindowsPowerShell/Modules
    Expand-Archive -LiteralPath $env:VEXLIN_NUPKG -DestinationPath (Join-Path $modules Vexlin)
    $env:PSModulePath = $modules + [IO.Path]::PathSeparator + $env:PSModulePath
    $roleFile = $endpoint.RoleDefinitions[$group].RoleCapabilityFiles
    $installedRole = $roleFile -replace '^C:\\Program Files\\', "$programFiles\" -replace '\\', '/'
    $here = Join-Path $TestDrive here.pssc
    Set-Content -LiteralPath $here -Value ((Get-Content -Raw -LiteralPath $pssc).Replace($roleFile, $installedRole))
    # PowerShell on Linux enforces no execution policy, and opens no
    # runspace from a configuration that names one ("not supported on this
    # platform"): the sessions are made from a copy without it.
    $sessions = Join-Path $TestDrive sessions.pssc
    Set-Content -LiteralPath $sessions -Value (Get-Content -LiteralPath $here | Where-Object { $_ -notmatch '^\s*ExecutionPolicy\s*=' })
    # The module's own commands, as it exports them outside JEA, and
    # its functions that it does not export.
    $module = Import-Module (Join-Path $modules Vexlin/Vexlin.psd1) -PassThru -Force
    $allParameters = @{}
    foreach ($name in $commands) { $allParameters[$name] = @((Get-Command -Module Vexlin $name).Parameters.Keys) }
    $private = @(& $module { Get-Command -CommandType Function | Where-Object ModuleName -eq Vexlin } |
            Where-Object Name -notin $commands | ForEach-Object Name)
    Remove-Module Vexlin

    # A session as the endpoint makes it for a member of ROLE (and for
    # nobody's roles when none is given).
    function New-JeaRunspace {
        param([string] $Role)
        $iss = [initialsessionstate]::CreateFromSessionConfigurationFile($sessions, [Func[string, bool]] { param($r) $r -eq $Role })
        $rs = [runspacefactory]::CreateRunspace($iss)
        $rs.Open()
        $rs
    }
    # Runs one command with PARAMETERS in the runspace: its output, and
    # its errors, each the exception's type and message.
    function Invoke-InSession {
        param($Runspace, [string] $Command, [hashtable] $Parameters = @{}, [string] $Script)
        $ps = [powershell]::Create()
        $ps.Runspace = $Runspace
        if ($Script) { $null = $ps.AddScript($Script) } else { $null = $ps.AddCommand($Command).AddParameters($Parameters) }
        $errors = @()
        $output = try { $ps.Invoke() } catch { $errors += $_.Exception.InnerException }
        $errors += @($ps.Streams.Error | ForEach-Object Exception)
        $ps.Dispose()
        [pscustomobject]@{ Output = @($output); Errors = @($errors | ForEach-Object { "$($_.GetType().Name): $($_.Message)" }) }
    }
    $helpdesk = New-JeaRunspace -Role $group
    $stranger = New-JeaRunspace -Role 'CONTOSO\Somebody Else'
}

AfterAll {
    foreach ($rs in $helpdesk, $stranger) { if ($rs) { $rs.Dispose() } }
}

Describe 'The endpoint example, VexlinHelpdesk.pssc' {
    It 'is a restricted endpoint that runs as a virtual account and maps one group to the role' {
        $endpoint.SessionType | Should -Be RestrictedRemoteServer
        $endpoint.RunAsVirtualAccount | Should -BeTrue
        @($endpoint.RoleDefinitions.Keys).Count | Should -Be 1
        @($endpoint.RoleDefinitions[$group].Keys) | Should -Be @('RoleCapabilityFiles')
        # Nothing that would reach past the role.
        foreach ($key in 'VisibleCmdlets', 'VisibleFunctions', 'VisibleExternalCommands', 'VisibleProviders',
            'ScriptsToProcess', 'FunctionDefinitions', 'AliasDefinitions', 'ModulesToImport', 'LanguageMode',
            'RunAsVirtualAccountGroups', 'UserDriveEnabled') {
            $endpoint.Keys | Should -Not -Contain $key
        }
    }

    # The machine's own policy is Restricted on a Windows client left as
    # it is, which refuses the module's files: the session would fail.
    It "runs its sessions under AllSigned, whatever the computer's policy" {
        $endpoint.ExecutionPolicy | Should -Be AllSigned
        $iss = [initialsessionstate]::CreateFromSessionConfigurationFile($here, [Func[string, bool]] { $true })
        $iss.ExecutionPolicy | Should -Be AllSigned
    }

    # By name, a role is looked up only in <module path>\<module>\RoleCapabilities,
    # not under a version folder: the endpoint names the file.
    It 'names the role by its path in the module as the steps install it, with no version folder' {
        $roleFile | Should -Be 'C:\Program Files\WindowsPowerShell\Modules\Vexlin\RoleCapabilities\VexlinHelpdesk.psrc'
        $installedRole | Should -Exist
        Get-Content -Raw -LiteralPath $installedRole |
            Should -Be (Get-Content -Raw -LiteralPath $psrc)
    }

    It 'passes Test-PSSessionConfigurationFile, where PowerShell has it' {
        if (-not (Get-Command Test-PSSessionConfigurationFile -ErrorAction SilentlyContinue)) {
            Set-ItResult -Skipped -Because 'Test-PSSessionConfigurationFile is Windows only'
            return
        }
        Test-PSSessionConfigurationFile -Path $pssc | Should -BeTrue
    }

    # Where Test-PSSessionConfigurationFile is missing: its keys are the
    # ones New-PSSessionConfigurationFile writes, and PowerShell reads the
    # file as a session configuration, refusing values it does not know
    # (shown on a broken copy).
    It 'has only the keys a session configuration file has' {
        $known = (Get-Command New-PSSessionConfigurationFile).Parameters.Keys
        foreach ($key in $endpoint.Keys) { $key | Should -BeIn $known }
    }

    It 'is read by PowerShell as a session configuration, which refuses a session type it does not know' {
        { $null = [initialsessionstate]::CreateFromSessionConfigurationFile($pssc, [Func[string, bool]] { $false }) } |
            Should -Not -Throw
        $broken = Join-Path $TestDrive broken.pssc
        Set-Content -LiteralPath $broken -Value ((Get-Content -Raw -LiteralPath $pssc) -replace "'RestrictedRemoteServer'", "'Restricted'")
        { $null = [initialsessionstate]::CreateFromSessionConfigurationFile($broken, [Func[string, bool]] { $false }) } |
            Should -Throw "*Requested value 'Restricted' was not found*"
    }
}

Describe 'The role, VexlinHelpdesk.psrc' {
    It 'makes only the two commands visible, and defines, runs or reaches nothing else' {
        @($role.VisibleFunctions | ForEach-Object Name | Sort-Object) | Should -Be $commands
        # Of the keys a role capability file may have, these only.
        $known = (Get-Command New-PSRoleCapabilityFile).Parameters.Keys
        foreach ($key in $role.Keys) {
            $key | Should -BeIn $known
            $key | Should -BeIn 'Guid', 'Author', 'CompanyName', 'Copyright', 'Description', 'ModulesToImport', 'VisibleFunctions'
        }
        $role.ModulesToImport | Should -Be 'Vexlin'
    }

    It 'gives each command -InstanceId, validated by one pattern, and -RevertAfter' {
        foreach ($f in $role.VisibleFunctions) {
            $parameters = @($f.Parameters)
            $parameters.Count | Should -Be 2
            $parameters[1].Name | Should -Be RevertAfter
            $parameters[1].Keys | Should -Be Name
            $parameters[0].Name | Should -Be InstanceId
            $parameters[0].Keys | Should -Not -Contain ValidateSet
            $parameters[0].ValidatePattern | Should -Not -BeNullOrEmpty
        }
        @($role.VisibleFunctions | ForEach-Object { @($_.Parameters)[0].ValidatePattern } | Sort-Object -Unique).Count |
            Should -Be 1
    }

    It 'lives where the endpoint names it: in the RoleCapabilities folder of the module the nupkg carries' {
        Join-Path $modules Vexlin/RoleCapabilities/VexlinHelpdesk.psrc | Should -Exist
    }
}

Describe 'A session of the endpoint, for a member of its group' {
    It 'offers the two commands, and beyond them only what every restricted endpoint offers' {
        $visible = (Invoke-InSession $helpdesk Get-Command).Output | ForEach-Object Name | Sort-Object
        @($visible | Where-Object { $_ -like '*Vexlin*' }) | Should -Be $commands
        @($visible | Where-Object { $_ -notlike '*Vexlin*' }) |
            Should -Be @('Clear-Host', 'Exit-PSSession', 'Get-Command', 'Get-FormatData', 'Get-Help', 'Measure-Object', 'Out-Default', 'Select-Object')
    }

    It 'gives <_> no parameter but -InstanceId, -RevertAfter, -WhatIf, -Confirm and the common ones' -ForEach @('Disable-VexlinDevice', 'Enable-VexlinDevice') {
        $common = [System.Management.Automation.Cmdlet]::CommonParameters
        $keys = (Invoke-InSession $helpdesk Get-Command @{ Name = $_ }).Output[0].Parameters.Keys
        @($keys | Where-Object { $_ -notin $common } | Sort-Object) | Should -Be @('Confirm', 'InstanceId', 'RevertAfter', 'WhatIf')
    }

    # A task of Task Scheduler runs any command as SYSTEM: the role gives
    # no command of it (the role's test above: its two functions alone),
    # and the module arms no undo here.
    It 'arms no undo with -RevertAfter on <_>, and says so, changing nothing' -ForEach @('Disable-VexlinDevice', 'Enable-VexlinDevice') {
        $run = Invoke-InSession $helpdesk $_ @{ InstanceId = 'ROOT\SYSTEM\0000'; RevertAfter = [timespan]::FromMinutes(10); Confirm = $false }
        @($run.Output).Count | Should -Be 1
        $run.Output[0].Result | Should -BeExactly 'not run: the undo could not be armed: this is a session of a restricted (JEA) endpoint, whose role gives no Task Scheduler: a task runs any command as SYSTEM'
        $run.Output[0].ExitStatus | Should -BeNullOrEmpty
        $run.Errors -join ' ' | Should -Match 'undo could not be armed'
    }

    It 'refuses each other parameter of <_>, which the module has outside the endpoint' -ForEach @('Disable-VexlinDevice', 'Enable-VexlinDevice') {
        $name = $_
        $others = $allParameters[$name] | Where-Object {
            $_ -notin 'InstanceId', 'RevertAfter', 'WhatIf', 'Confirm' -and $_ -notin [System.Management.Automation.Cmdlet]::CommonParameters
        }
        # The ones that would let the caller name a program, a folder or
        # another computer are among them.
        $others | Should -Contain Program
        $others | Should -Contain ComputerName
        foreach ($parameter in $others) {
            $value = switch ($parameter) {
                { $_ -in 'UseSSL' } { $true }
                { $_ -match 'Timeout|ThrottleLimit' } { 5 }
                default { '/bin/sh' }
            }
            $run = Invoke-InSession $helpdesk $name @{ InstanceId = 'ROOT\SYSTEM\0000'; $parameter = $value; Confirm = $false }
            $run.Errors -join ' ' | Should -Match "ParameterBindingException: A parameter cannot be found that matches parameter name '$parameter'" -Because "-$parameter"
        }
    }

    It 'takes an ID with <What>, and with -WhatIf does nothing and says nothing' -ForEach $goodIds {
        foreach ($name in 'Disable-VexlinDevice', 'Enable-VexlinDevice') {
            $run = Invoke-InSession $helpdesk $name @{ InstanceId = $Id; WhatIf = $true }
            $run.Errors | Should -BeNullOrEmpty
            $run.Output | Should -BeNullOrEmpty
        }
    }

    It 'asks before Disable-VexlinDevice acts, and with nobody to answer does not act' {
        $run = Invoke-InSession $helpdesk Disable-VexlinDevice @{ InstanceId = 'ROOT\SYSTEM\0000' }
        $run.Errors -join ' ' | Should -Match 'request confirmation'
        $run.Output | Should -BeNullOrEmpty
    }

    # Here the module finds no Windows to run on, and says so in its
    # result: what matters is that the call reached it, with the ID given.
    It 'runs <_> given -Confirm:$false, as a script over Invoke-Command calls it' -ForEach @('Disable-VexlinDevice', 'Enable-VexlinDevice') {
        $run = Invoke-InSession $helpdesk $_ @{ InstanceId = 'ROOT\SYSTEM\0000'; Confirm = $false }
        $run.Errors -join ' ' | Should -Not -Match 'ParameterBinding|confirmation'
        @($run.Output).Count | Should -Be 1
        $run.Output[0].InstanceId | Should -BeExactly 'ROOT\SYSTEM\0000'
    }

    It 'refuses an ID with <What>, before the module is reached' -ForEach $badIds {
        foreach ($name in 'Disable-VexlinDevice', 'Enable-VexlinDevice') {
            $run = Invoke-InSession $helpdesk $name @{ InstanceId = $Id; Confirm = $false }
            $run.Errors -join ' ' | Should -Match 'ParameterBindingValidationException'
        }
    }

    It 'refuses <_>' -ForEach @('Get-ChildItem', 'Invoke-Expression', 'Start-Process', 'Import-Module', 'Get-Content', 'New-Object', 'vexlin.exe') {
        (Invoke-InSession $helpdesk $_).Errors -join ' ' | Should -Match 'CommandNotFoundException'
    }

    It "refuses the module's own functions that it does not export" {
        $private | Should -Not -BeNullOrEmpty
        foreach ($name in $private) {
            (Invoke-InSession $helpdesk $name).Errors -join ' ' | Should -Match 'CommandNotFoundException' -Because $name
        }
    }

    It 'refuses any script, even one that only calls a visible command' {
        (Invoke-InSession $helpdesk -Script '& (Get-Command Disable-VexlinDevice) -InstanceId X -Program /bin/sh').Errors -join ' ' |
            Should -Match 'no-language mode'
        (Invoke-InSession $helpdesk -Script '$x = 1').Errors -join ' ' | Should -Match 'no-language mode'
    }
}

Describe 'A session of the endpoint, for somebody outside its group' {
    It 'offers neither command' {
        $visible = (Invoke-InSession $stranger Get-Command).Output | ForEach-Object Name
        $visible | Should -Not -Contain Disable-VexlinDevice
        $visible | Should -Not -Contain Enable-VexlinDevice
    }
}
