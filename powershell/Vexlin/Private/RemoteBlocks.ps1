# What runs on each computer, as text sent over its session (and, for
# this computer, run here). Cmdlets only, no .NET methods or types beyond
# the core ones (hashtables, not [pscustomobject]): a computer under
# AppLocker or WDAC runs them in ConstrainedLanguage.
#
# A program that fails to start throws an error whose message ends with
# where in these blocks it was started ("At ...RemoteBlocks.ps1:72
# char:20" and the line itself): each reason gives the message without
# it, as -creplace can take it off in any language mode.

# The machine's processor, as the registry has it: a process under
# emulation (x64 PowerShell on ARM64) sees its own in
# PROCESSOR_ARCHITECTURE. Also where the program and the reader go, and
# the SHA256 of each there now.
$script:ProbeBlock = {
    param($folder)
    $key = 'HKLM:\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
    $arch = $null
    $machine = Get-ItemProperty -LiteralPath $key -Name PROCESSOR_ARCHITECTURE -ErrorAction Ignore
    if ($machine) { $arch = $machine.PROCESSOR_ARCHITECTURE }
    if (-not $arch) { $arch = $env:PROCESSOR_ARCHITEW6432 }
    if (-not $arch) { $arch = $env:PROCESSOR_ARCHITECTURE }
    if (-not $folder) {
        # A 32-bit session has ProgramFiles as "Program Files (x86)".
        $programFiles = $env:ProgramW6432
        if (-not $programFiles) { $programFiles = $env:ProgramFiles }
        if (-not $programFiles) { throw 'no ProgramFiles here: give -RemoteFolder' }
        $folder = Join-Path $programFiles 'vexlin'
    }
    $found = @{ Architecture = "$arch" }
    foreach ($name in 'vexlin.exe', 'vexlin-record.exe') {
        $exe = Join-Path $folder $name
        $hash = $null
        if (Test-Path -LiteralPath $exe -PathType Leaf) {
            $hash = (Get-FileHash -LiteralPath $exe -Algorithm SHA256).Hash
        }
        if ($name -eq 'vexlin.exe') { $found.Program = $exe; $found.Hash = $hash }
        else { $found.Reader = $exe; $found.ReaderHash = $hash }
    }
    $found
}

# Puts the program in place. Gives back why it could not, or nothing.
$script:CopyBlock = {
    param($exe, $bytes)
    try {
        New-Item -ItemType Directory -Force -Path (Split-Path -Parent $exe) -ErrorAction Stop | Out-Null
        if ($PSVersionTable.PSVersion.Major -ge 6) {
            Set-Content -LiteralPath $exe -Value $bytes -AsByteStream -ErrorAction Stop
        } else {
            Set-Content -LiteralPath $exe -Value $bytes -Encoding Byte -ErrorAction Stop
        }
        # PowerShell over SSH on a system other than Windows (as the
        # project's tests run it) needs the execute bit.
        if ($env:OS -ne 'Windows_NT') { & chmod 755 $exe }
    } catch {
        return ($_.Exception.Message -creplace '(?s)\s*At [^\r\n]*:\d+ char:\d+.*$', '')
    }
}

# Runs the reader, only if it is the one sent, for every present device
# or those with the ID. Gives back its exit status, its lines (standard
# output) and its standard error, or why it did not start.
$script:ReadBlock = {
    param($reader, $want, $id)
    $have = $null
    if (Test-Path -LiteralPath $reader -PathType Leaf) {
        $have = (Get-FileHash -LiteralPath $reader -Algorithm SHA256).Hash
    }
    if ($have -ne $want) { return "not run: $reader is not the reader sent (SHA256 $have, sent $want)" }
    $ErrorActionPreference = 'Continue'
    try {
        if ($id) { $all = @(& $reader $id 2>&1) } else { $all = @(& $reader 2>&1) }
    } catch {
        return "not run: $(($_.Exception.Message -creplace '(?s)\s*At [^\r\n]*:\d+ char:\d+.*$', ''))"
    }
    $status = $LASTEXITCODE
    $lines = @()
    $stderr = @()
    foreach ($line in $all) {
        if ($line -is [System.Management.Automation.ErrorRecord]) { $stderr += "$line" } else { $lines += "$line" }
    }
    @{ ExitStatus = $status; Lines = $lines; StandardError = $stderr }
}

# Runs the program, only if it is the one sent; after its success, the
# reader for the ID, where one is given, so that the device's state is
# known in the same call; with $check, the reader before it too. Gives
# back its exit status and standard error (and Before and After, the
# reader's lines, or AfterError), Before alone where the device was
# already as asked, or why it did not start.
#
# With $undo (AfterSec, WindowSec), the change's undo is armed first, once
# the device is known not to be as asked (sent with the undo task's
# functions, Get-UndoBlockText): where it cannot be, nothing is run. The
# answer then holds Undo (TaskName, At); an undo of a run that did not
# change the device is cancelled.
$script:RunBlock = {
    param($exe, $want, $action, $id, $reader, $readerWant, $check, $undo)
    $have = $null
    if (Test-Path -LiteralPath $exe -PathType Leaf) {
        $have = (Get-FileHash -LiteralPath $exe -Algorithm SHA256).Hash
    }
    if ($have -ne $want) { return "not run: $exe is not the program sent (SHA256 $have, sent $want)" }
    # Windows PowerShell, and PowerShell before 7.3, pass an argument
    # holding " to a program mangled; it must not reach vexlin as another
    # ID.
    $passing = Get-Variable -Name PSNativeCommandArgumentPassing -ValueOnly -ErrorAction SilentlyContinue
    if ((-not $passing -or "$passing" -eq 'Legacy') -and $id.Contains('"')) {
        return 'not run: PowerShell on this computer cannot pass this ID intact (it needs 7.3 or later)'
    }
    $ErrorActionPreference = 'Continue'
    # Asked to check first: the device as read before (Before, the
    # reader's lines), and no run where the last device of the ID (the
    # one vexlin changes) is already as asked, or cannot be disabled.
    $before = $null
    if ($check) {
        $have = $null
        if (Test-Path -LiteralPath $reader -PathType Leaf) {
            $have = (Get-FileHash -LiteralPath $reader -Algorithm SHA256).Hash
        }
        if ($have -ne $readerWant) { return "not run: $reader is not the reader sent (SHA256 $have, sent $readerWant)" }
        try { $read = @(& $reader $id 2>$null) } catch { return "not run: $(($_.Exception.Message -creplace '(?s)\s*At [^\r\n]*:\d+ char:\d+.*$', ''))" }
        if ($LASTEXITCODE -ne 0) { return "not run: the devices could not be read: the reader's exit status was $LASTEXITCODE" }
        $before = @(foreach ($line in $read) { "$line" })
        $state = $null
        $fixed = $false
        foreach ($line in $before) {
            $word = @($line.Trim() -split ' ')
            if ($word[0] -eq 'device' -or $word[0] -eq 'hexdevice') { $state = $word[2]; $fixed = $false }
            elseif ($word[0] -eq 'cannotdisable') { $fixed = $true }
        }
        $asked = 'enabled'
        if ($action -eq 'd') { $asked = 'disabled' }
        if ($state -eq $asked -or ($state -and $action -eq 'd' -and $fixed)) { return @{ Before = $before } }
    }
    $armed = $null
    if ($undo) {
        $back = 'a'
        if ($action -eq 'a') { $back = 'd' }
        $armed = Register-UndoTask $exe $back $id $undo.AfterSec $undo.WindowSec
        if ($armed -is [string]) { return $armed }
    }
    # The ID goes as an argument of its own; PowerShell quotes it. A
    # program that Windows refuses to start (WDAC, Defender, SmartScreen)
    # throws, and leaves no exit status.
    try {
        $lines = @(& $exe $action $id 2>&1)
    } catch {
        if ($armed) { Unregister-ScheduledTask -TaskName $armed.TaskName -TaskPath '\Vexlin\' -Confirm:$false -ErrorAction SilentlyContinue }
        return "not run: $(($_.Exception.Message -creplace '(?s)\s*At [^\r\n]*:\d+ char:\d+.*$', ''))"
    }
    $status = $LASTEXITCODE
    $stderr = @(foreach ($line in $lines) { "$line" })
    $answer = @{ ExitStatus = $status; StandardError = $stderr; Before = $before }
    if ($armed -and $status -ne 0) {
        Unregister-ScheduledTask -TaskName $armed.TaskName -TaskPath '\Vexlin\' -Confirm:$false -ErrorAction SilentlyContinue
        $armed = $null
    }
    if ($armed) { $answer.Undo = $armed }
    if ($reader -and $status -eq 0 -and $stderr.Count -eq 0) {
        $have = $null
        if (Test-Path -LiteralPath $reader -PathType Leaf) {
            $have = (Get-FileHash -LiteralPath $reader -Algorithm SHA256).Hash
        }
        if ($have -ne $readerWant) {
            $answer.AfterError = "$reader is not the reader sent"
        } else {
            try { $after = @(& $reader $id 2>$null) } catch { $after = @() }
            if ($LASTEXITCODE -ne 0) { $answer.AfterError = "the reader's exit status was $LASTEXITCODE" }
            else { $answer.After = @(foreach ($line in $after) { "$line" }) }
        }
    }
    $answer
}
