# The playbook's own PowerShell: the script it runs on each host to read
# the device's state (by instance ID or hardware ID) and the machine's
# processor, and the one that reads the devices back through vexlin's
# reader (the Linux vexlin-record over a simulated machine), taken from the playbook
# as it ships and run as win_powershell runs it (a runspace of its own,
# the script given its parameters, $Ansible set), in FullLanguage and in
# ConstrainedLanguage, over stand-ins for Windows: Get-CimInstance serving
# a table of devices, and Get-ItemPropertyValue the machine's registry.
#
# VEXLIN_SOURCE_DIR (default: the repository this file is in) names the
# tree; Debian's python3, with its YAML module, takes the script out.

BeforeDiscovery {
    $languages = 'FullLanguage', 'ConstrainedLanguage'
    # For the tables; the same again for the tests, below.
    $id = 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3'
    $lower = 'usb\vid_046d&pid_c52b\6&1f6c82d0&0&3'
}

BeforeAll {
    $source = if ($env:VEXLIN_SOURCE_DIR) { $env:VEXLIN_SOURCE_DIR } else { (Resolve-Path "$PSScriptRoot/../..").Path }
    $playbook = Join-Path $source examples/fleet/ansible/vexlin.yml
    $file = Join-Path $TestDrive state.ps1
    # Ansible would template a {{ }} in the script: then this would not be
    # what runs on the host.
    /usr/bin/python3 -c @'
import sys, yaml
with open(sys.argv[1]) as f:
    plays = yaml.safe_load(f)
for name, out in ((sys.argv[2], sys.argv[3]), (sys.argv[4], sys.argv[5])):
    scripts = [t["ansible.windows.win_powershell"]["script"] for p in plays
               for t in p["tasks"] if t.get("name") == name]
    if len(scripts) != 1 or "{{" in scripts[0] or "{%" in scripts[0]:
        sys.exit("expected one win_powershell script %r, untemplated: %r" % (name, scripts))
    with open(out, "w") as f:
        f.write(scripts[0])
'@ $playbook "Read the device's state and the host's processor" $file "Read the devices back" ($backFile = Join-Path $TestDrive back.ps1)
    if ($LASTEXITCODE -ne 0) { throw "could not take the script out of $playbook" }
    $script = Get-Content -Raw -LiteralPath $file
    $backScript = Get-Content -Raw -LiteralPath $backFile
    $build = if ($env:VEXLIN_BUILD_DIR) { $env:VEXLIN_BUILD_DIR } else { Join-Path $source build }
    $reader = Join-Path $build native/vexlin-record

    # Windows' Win32_PnPEntity over $VexlinDevices (the entities, in the
    # order listed), and the registry over $VexlinRegistry (key, then value
    # name): a missing value is an error, as on Windows.
    $standins = @'
function Get-CimInstance {
    [CmdletBinding()]
    param([Parameter(Mandatory)] [string] $ClassName)
    if ($ClassName -ne 'Win32_PnPEntity') { throw "no class $ClassName here" }
    $VexlinDevices
}
function Get-ItemPropertyValue {
    [CmdletBinding()]
    param([string] $LiteralPath, [string] $Path, [Parameter(Mandatory)] [string] $Name)
    if ($Path) { throw 'the registry key is to be taken literally (-LiteralPath)' }
    $key = $VexlinRegistry[$LiteralPath]
    if ($null -eq $key -or -not $key.ContainsKey($Name)) {
        Write-Error -Category InvalidArgument "Property $Name does not exist at path $LiteralPath."
        return
    }
    $key[$Name]
}
'@
    $environment = 'HKLM:\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'

    function Invoke-StateScript {
        param([string] $Id, [object[]] $Devices = @(), [string] $Machine = 'AMD64',
              [string] $Language = 'FullLanguage', [string] $HardwareId, [string] $Script = $script,
              [hashtable] $Parameters)
        $registry = @{ $environment = @{} }
        if ($Machine) { $registry[$environment]['PROCESSOR_ARCHITECTURE'] = $Machine }
        $iss = [Management.Automation.Runspaces.InitialSessionState]::CreateDefault2()
        $iss.LanguageMode = $Language
        $runspace = [runspacefactory]::CreateRunspace($iss)
        $runspace.Open()
        try {
            # Made here, in FullLanguage: ID, problem code and hardware IDs
            # of each.
            $entities = foreach ($d in $Devices) {
                [pscustomobject]@{ PNPDeviceID = $d[0]; ConfigManagerErrorCode = [uint32] $d[1]; HardwareID = [string[]] $d[2] }
            }
            $runspace.SessionStateProxy.SetVariable('VexlinDevices', @($entities))
            $runspace.SessionStateProxy.SetVariable('VexlinRegistry', $registry)
            $runspace.SessionStateProxy.SetVariable('Ansible', [pscustomobject]@{ Changed = $true })
            $ps = [powershell]::Create()
            $ps.Runspace = $runspace
            $null = $ps.AddScript($standins).Invoke()
            $ps.Commands.Clear()
            # A terminating error ends the script, as it fails the task.
            $output = @()
            $thrown = @()
            try {
                if (-not $Parameters) { $Parameters = @{ Id = $Id; HardwareId = $HardwareId } }
                $output = $ps.AddScript($Script).AddParameters($Parameters).Invoke()
            } catch {
                $thrown = @($_.Exception.InnerException)
            }
            [pscustomobject]@{
                Output   = @($output)
                Errors   = @($ps.Streams.Error) + $thrown
                Language = $runspace.SessionStateProxy.LanguageMode
            }
        } finally {
            $runspace.Dispose()
        }
    }

    # The process says AMD64, as an x64 PowerShell emulated on ARM64 does.
    $saved = $env:PROCESSOR_ARCHITECTURE, $env:PROCESSOR_ARCHITEW6432
    $env:PROCESSOR_ARCHITECTURE = 'AMD64'
    $env:PROCESSOR_ARCHITEW6432 = $null
}

AfterAll {
    $env:PROCESSOR_ARCHITECTURE, $env:PROCESSOR_ARCHITEW6432 = $saved
}

Describe 'the playbook''s PowerShell in <_>' -ForEach $languages {
    BeforeAll {
        $language = $_
        $id = 'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3'
        $lower = 'usb\vid_046d&pid_c52b\6&1f6c82d0&0&3'
    }

    It 'runs in <_>, says nothing went wrong and gives one answer' {
        $r = Invoke-StateScript -Id $id -Devices @(, @($id, 0)) -Language $language
        $r.Language | Should -Be $language
        $r.Errors | Should -BeNullOrEmpty
        $r.Output.Count | Should -Be 1
    }

    # 22 is disabled, 45 not present, 0 working.
    It 'judges <Case>: <State>' -ForEach @(
        @{ Case = 'the exact ID, other capitals after it'; State = 'disabled'
           Devices = @(@($id, 22), @($lower, 0)) }
        @{ Case = 'the exact ID, other capitals before it'; State = 'enabled'
           Devices = @(@($lower, 22), @($id, 0)) }
        @{ Case = 'only other capitals'; State = 'absent'
           Devices = @(@($lower, 0), @('USB\VID_046D&PID_C52B\6&1f6c82d0&0&3', 22)) }
        @{ Case = 'two of the exact ID, the last disabled'; State = 'disabled'
           Devices = @(@($id, 0), @($lower, 0), @($id, 22)) }
        @{ Case = 'two of the exact ID, the last enabled'; State = 'enabled'
           Devices = @(@($id, 22), @($id, 0), @($lower, 22)) }
        @{ Case = 'the last of the exact ID not present'; State = 'disabled'
           Devices = @(@($id, 22), @($id, 45)) }
        @{ Case = 'the exact ID not present at all'; State = 'absent'
           Devices = @(@($id, 45), @($lower, 0)) }
        @{ Case = 'no devices'; State = 'absent'; Devices = @() }
    ) {
        $r = Invoke-StateScript -Id $id -Devices $Devices -Language $language
        $r.Errors | Should -BeNullOrEmpty
        $r.Output[0].State | Should -BeExactly $State
    }

    It 'takes an ID holding * and [x] as itself, not as a pattern' {
        $pattern = 'ROOT\DEV*[x]\0000'
        $r = Invoke-StateScript -Id $pattern -Devices @(@('ROOT\DEV1x\0000', 22), @('ROOT\DEVx\0000', 22)) -Language $language
        $r.Output[0].State | Should -BeExactly 'absent'
        $r = Invoke-StateScript -Id $pattern -Devices @(@('ROOT\DEV1x\0000', 0), @($pattern, 22)) -Language $language
        $r.Output[0].State | Should -BeExactly 'disabled'
    }

    It 'gives the machine <Machine>, its process saying AMD64, the <Program> program' -ForEach @(
        @{ Machine = 'ARM64'; Program = 'arm64' }
        @{ Machine = 'AMD64'; Program = 'x64' }
        @{ Machine = 'x86'; Program = 'x86' }
        @{ Machine = 'IA64'; Program = '' }
    ) {
        $r = Invoke-StateScript -Id $id -Devices @(, @($id, 0)) -Machine $Machine -Language $language
        $r.Errors | Should -BeNullOrEmpty
        $r.Output[0].Processor | Should -BeExactly $Machine
        $r.Output[0].Program | Should -BeExactly $Program
    }

    It 'fails, giving no answer, where the machine''s processor cannot be read' {
        $r = Invoke-StateScript -Id $id -Devices @(, @($id, 0)) -Machine '' -Language $language
        $r.Output | Should -BeNullOrEmpty
        "$($r.Errors)" | Should -Match 'PROCESSOR_ARCHITECTURE'
    }
}

Describe 'the playbook''s PowerShell by hardware ID, in <_>' -ForEach $languages {
    BeforeAll {
        $language = $_
        $a = 'HID\VID_046D&PID_C52B&MI_00\8&1A2B3C4D&0&0000'
        $b = 'HID\VID_046D&PID_C52B&MI_01\8&1A2B3C4D&0&0001'
    }

    It 'chooses every present device with a hardware ID like it, in any capitals' {
        $devices = @(@($a, 0, @('HID\VID_046D&PID_C52B&REV_1200&MI_00', 'HID\VID_046D&PID_C52B&MI_00')),
            @($b, 22, @('HID\VID_046D&PID_C52B&MI_01')), @('HID\X\1', 0, @('HID\VID_046D&PID_C52C')),
            @('HID\X\2', 45, @('HID\VID_046D&PID_C52B&MI_02')), @('HID\X\3', 0, $null))
        $r = Invoke-StateScript -HardwareId 'hid\vid_046d&pid_c52b&mi_0?' -Devices $devices -Language $language
        $r.Errors | Should -BeNullOrEmpty
        $r.Output[0].State | Should -BeExactly 'chosen'
        @($r.Output[0].Devices | ForEach-Object { "$($_.InstanceId) $($_.State)" }) | Should -BeExactly "$a enabled", "$b disabled"
    }

    It 'chooses none where no present device has it' {
        $r = Invoke-StateScript -HardwareId 'HID\VID_046D&PID_C52B&MI_02' -Language $language `
            -Devices @(@($a, 0, @('HID\VID_046D&PID_C52B&MI_00')), @('HID\X\2', 45, @('HID\VID_046D&PID_C52B&MI_02')))
        $r.Errors | Should -BeNullOrEmpty
        $r.Output[0].State | Should -BeExactly 'absent'
        @($r.Output[0].Devices).Count | Should -Be 0
    }

    It 'reads the devices back through the reader: <Case>' -ForEach @(
        @{ Case = 'the last present device of each ID, exact capitals, an ID in hex'; Ids = @('ROOT\A', ' ROOT', 'ROOT\GONE', 'root\a')
           Lines = @('device present disabled none ROOT\A', '  hardwareid X', 'device present enabled none ROOT\A',
               'hexdevice present disabled none 20524f4f54', 'device absent disabled none ROOT\GONE')
           Says = @('ROOT\A enabled', ' ROOT disabled', 'ROOT\GONE absent', 'root\a absent') }
    ) {
        $machine = Join-Path $TestDrive "machine-$language.txt"
        Set-Content -LiteralPath $machine $Lines
        $env:VEXLIN_SIM_DEVICES = $machine
        try {
            $r = Invoke-StateScript -Script $backScript -Parameters @{ Reader = $reader; Id = [string[]] $Ids } -Language $language
        } finally {
            $env:VEXLIN_SIM_DEVICES = $null
        }
        $r.Errors | Should -BeNullOrEmpty
        @($r.Output[0].Devices | ForEach-Object { "$($_.InstanceId) $($_.State)" }) | Should -BeExactly $Says
    }

    It 'fails where the reader fails' {
        $env:VEXLIN_SIM_DEVICES = Join-Path $TestDrive nowhere.txt
        try {
            $r = Invoke-StateScript -Script $backScript -Parameters @{ Reader = $reader; Id = [string[]] @($a) } -Language $language
        } finally {
            $env:VEXLIN_SIM_DEVICES = $null
        }
        $r.Output | Should -BeNullOrEmpty
        "$($r.Errors)" | Should -Match 'exited 2'
    }
}
