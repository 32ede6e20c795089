# The module's nupkg, installed as PowerShell users install modules: from
# a folder registered as a repository, with Install-PSResource, for the
# current user, and then imported by name in a PowerShell of its own.
#
# Run by module_test.sh, in a home of its own: VEXLIN_NUPKG names the
# nupkg, VEXLIN_HOME the home (where the module must land, and nowhere
# else), VEXLIN_SOURCE_DIR the source tree, VEXLIN_PWSH the pwsh to start.

BeforeDiscovery {
    $commands = 'Confirm-VexlinChange', 'Disable-VexlinDevice', 'Enable-VexlinDevice', 'Get-VexlinChange', 'Get-VexlinDevice', 'Undo-VexlinChange'
}

BeforeAll {
    $source = $env:VEXLIN_SOURCE_DIR
    $nupkg = $env:VEXLIN_NUPKG
    $home_ = $env:VEXLIN_HOME
    if (-not $nupkg -or -not (Test-Path -LiteralPath $nupkg)) { throw "VEXLIN_NUPKG names no nupkg: '$nupkg'" }
    if (-not $home_ -or $HOME -ne $home_) { throw "not run in a home of its own (HOME is $HOME, VEXLIN_HOME '$home_')" }
    $version = if ((Get-Content -Raw (Join-Path $source CMakeLists.txt)) -match 'project\(vexlin\s+VERSION\s+(\d+\.\d+\.\d+)') {
        $Matches[1]
    } else { throw 'no project version in CMakeLists.txt' }
    $pwsh = $env:VEXLIN_PWSH

    # The folder repository holds the nupkg alone.
    $feed = Join-Path $TestDrive feed
    New-Item -ItemType Directory $feed | Out-Null
    Copy-Item -LiteralPath $nupkg $feed
    Register-PSResourceRepository -Name VexlinTest -Uri $feed -Trusted
    Install-PSResource -Name Vexlin -Repository VexlinTest -Scope CurrentUser -ErrorAction Stop
    $installed = Get-InstalledPSResource -Name Vexlin -Scope CurrentUser

    # What a PowerShell started afresh sees of the module, imported by name.
    $seen = & $pwsh -NoLogo -NoProfile -NonInteractive -Command {
        $ErrorActionPreference = 'Stop'
        $module = Import-Module Vexlin -PassThru
        $manifest = Test-ModuleManifest -Path (Join-Path $module.ModuleBase Vexlin.psd1)
        $help = foreach ($name in 'Confirm-VexlinChange', 'Disable-VexlinDevice', 'Enable-VexlinDevice', 'Get-VexlinChange', 'Get-VexlinDevice', 'Undo-VexlinChange') {
            $h = Get-Help $name -Full
            $parameters = (Get-Command $name).Parameters.Values |
                Where-Object { $_.Name -notin [System.Management.Automation.Cmdlet]::CommonParameters -and
                    $_.Name -notin [System.Management.Automation.Cmdlet]::OptionalCommonParameters }
            [pscustomobject]@{
                Name        = $name
                Synopsis    = "$($h.Synopsis)".Trim()
                Parameters  = @($parameters.Name)
                Described   = @(foreach ($p in $h.parameters.parameter) { if ("$($p.description.Text)".Trim()) { $p.name } })
                Examples    = @($h.examples.example | Where-Object { "$($_.code)".Trim() }).Count
                ExamplesOut = (Get-Help $name -Examples | Out-String -Width 200)
            }
        }
        [pscustomobject]@{
            Base      = $module.ModuleBase
            Version   = "$($module.Version)"
            Functions = @($module.ExportedFunctions.Keys | Sort-Object)
            Cmdlets   = @($module.ExportedCmdlets.Keys)
            Aliases   = @($module.ExportedAliases.Keys)
            Variables = @($module.ExportedVariables.Keys)
            Manifest  = [pscustomobject]@{
                Version   = "$($manifest.Version)"
                Functions = @($manifest.ExportedFunctions.Keys | Sort-Object)
                Editions  = @($manifest.CompatiblePSEditions)
            }
            Help      = @($help)
            About     = @(Get-Help about_Vexlin -ErrorAction SilentlyContinue).Count
        } | ConvertTo-Json -Depth 5
    } 2>&1
    $importError = ($seen | Where-Object { $_ -is [System.Management.Automation.ErrorRecord] }) -join "`n"
    $seen = ($seen | Where-Object { $_ -isnot [System.Management.Automation.ErrorRecord] }) -join "`n" | ConvertFrom-Json
}

AfterAll {
    Unregister-PSResourceRepository -Name VexlinTest -ErrorAction SilentlyContinue
}

Describe 'Install-PSResource from a folder repository' {
    It 'keeps the repository it was given in the home given, and nowhere else' {
        $list = Join-Path $home_ .local/share/PSResourceGet/PSResourceRepository.xml
        $list | Should -FileContentMatch 'Name="VexlinTest"'
        Join-Path (Get-Location) PSResourceGet | Should -Not -Exist
    }

    It 'installs the version the project gives, under the home given, for the current user' {
        $installed.Name | Should -Be Vexlin
        "$($installed.Version)" | Should -Be $version
        $installed.InstalledLocation | Should -BeLike "$home_/*"
    }

    It 'installs the files the nupkg carries, byte for byte, the programs of each processor among them' {
        $unpacked = Join-Path $TestDrive unpacked
        Expand-Archive -LiteralPath $nupkg -DestinationPath $unpacked
        $base = Join-Path $installed.InstalledLocation "Vexlin/$version"
        # What the nupkg carries for the package's own sake, and what
        # PSResourceGet writes beside the module, aside.
        $packaging = '^(\[Content_Types\]\.xml|_rels/.*|package/.*|Vexlin\.nuspec|PSGetModuleInfo\.xml)$'
        $files = {
            param($root)
            Get-ChildItem -LiteralPath $root -Recurse -File | ForEach-Object {
                [pscustomobject]@{
                    Name = [IO.Path]::GetRelativePath($root, $_.FullName) -replace '\\', '/'
                    Hash = (Get-FileHash -LiteralPath $_.FullName -Algorithm SHA256).Hash
                }
            } | Where-Object Name -notmatch $packaging | Sort-Object Name
        }
        $want = & $files $unpacked
        $got = & $files $base
        ($got | ForEach-Object { "$($_.Name) $($_.Hash)" }) -join "`n" |
            Should -Be (($want | ForEach-Object { "$($_.Name) $($_.Hash)" }) -join "`n")
        $want.Name | Should -Contain 'x64/vexlin.exe'
        $want.Name | Should -Contain 'arm64/vexlin.exe'
        $want.Name | Should -Contain 'x86/vexlin.exe'
        $want.Name | Should -Contain 'x64/vexlin-record.exe'
        $want.Name | Should -Contain 'arm64/vexlin-record.exe'
        $want.Name | Should -Contain 'x86/vexlin-record.exe'
        $want.Name | Should -Contain 'RoleCapabilities/VexlinHelpdesk.psrc'
    }
}

Describe 'Import-Module Vexlin, by name' {
    It 'imports without an error, from where it was installed' {
        $importError | Should -BeNullOrEmpty
        $seen.Base | Should -BeLike "$home_/*"
        $seen.Version | Should -Be $version
    }

    It 'exports exactly its commands, and no cmdlet, alias or variable' {
        $seen.Functions | Should -Be @('Confirm-VexlinChange', 'Disable-VexlinDevice', 'Enable-VexlinDevice', 'Get-VexlinChange', 'Get-VexlinDevice', 'Undo-VexlinChange')
        $seen.Cmdlets | Should -BeNullOrEmpty
        $seen.Aliases | Should -BeNullOrEmpty
        $seen.Variables | Should -BeNullOrEmpty
    }

    It 'has a manifest Test-ModuleManifest takes, for both editions' {
        $seen.Manifest.Version | Should -Be $version
        $seen.Manifest.Functions | Should -Be @('Confirm-VexlinChange', 'Disable-VexlinDevice', 'Enable-VexlinDevice', 'Get-VexlinChange', 'Get-VexlinDevice', 'Undo-VexlinChange')
        $seen.Manifest.Editions | Should -Be @('Desktop', 'Core')
    }

    It 'has the about_Vexlin topic' {
        $seen.About | Should -Be 1
    }
}

Describe 'The help of <_>' -ForEach $commands {
    BeforeAll {
        $help = $seen.Help | Where-Object Name -eq $_
    }

    It 'has a synopsis of its own, not the syntax PowerShell makes up without one' {
        $help.Synopsis | Should -Not -BeNullOrEmpty
        $help.Synopsis | Should -Not -Match "^$([regex]::Escape($_))\s"
    }

    It 'describes every parameter' {
        $help.Parameters | Should -Not -BeNullOrEmpty
        @($help.Parameters | Where-Object { $_ -notin $help.Described }) | Should -BeNullOrEmpty
    }

    It 'has examples, which Get-Help -Examples shows' {
        $help.Examples | Should -BeGreaterThan 0
        $help.ExamplesOut | Should -Match 'EXAMPLE 1'
        $help.ExamplesOut | Should -Match ([regex]::Escape($_) + ' ')
    }
}
