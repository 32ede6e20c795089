# The undo of a change: a one-time task in Windows' Task Scheduler that
# runs the program that made the change, as SYSTEM, with the opposite
# action for the same ID. These functions are also sent as text to the
# computer that arms it, so they use what ConstrainedLanguage allows:
# operators and string methods, no .NET types.

# The tasks are kept under \Vexlin\ in Task Scheduler's folders.

# An argument as a program's C runtime (CommandLineToArgvW) splits it back
# whole: in double quotes, each " escaped by a backslash, and the
# backslashes before a " (or before the closing quote) doubled. No ""
# pair is ever written: its reading differs between runtimes.
function ConvertTo-ArgvArgument([string] $Text) {
    $out = '"'
    $slashes = 0
    for ($i = 0; $i -lt $Text.Length; $i++) {
        $ch = [string]$Text[$i]
        if ($ch -eq '\') { $slashes++; continue }
        if ($ch -eq '"') { $out += ('\' * (2 * $slashes + 1)) + '"' }
        else { $out += ('\' * $slashes) + $ch }
        $slashes = 0
    }
    $out + ('\' * (2 * $slashes)) + '"'
}

# Text for an XML element's content. DEL is allowed in XML 1.0 but
# discouraged; it goes as a character reference, as do the markup's own
# characters.
function ConvertTo-XmlText([string] $Text) {
    $Text.Replace('&', '&amp;').Replace('<', '&lt;').Replace('>', '&gt;').Replace('"', '&quot;').Replace("'", '&apos;').Replace([string][char]0x7F, '&#x7F;')
}

# The task's XML: at $Start, run $Program with $Action ('a' or 'd') and
# the ID. It runs as soon as it can when the computer was off or asleep
# then, on batteries too; after $Window its trigger expires and Task
# Scheduler deletes it, whether it ran or not. Its times are UTC, so that
# a change of the computer's time zone moves neither. Its security
# descriptor: full control for Administrators and SYSTEM, reading for
# authenticated users, nothing inherited from the folder.
function New-UndoTaskXml([string] $Program, [string] $Action, [string] $InstanceId, [datetime] $Start, [timespan] $Window) {
    if ($Action -cne 'a' -and $Action -cne 'd') { throw "no such action: '$Action'" }
    if ($Window -le [timespan]::Zero) { $Window = New-TimeSpan -Days 1 }
    $Sddl = 'D:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;AU)'
    $Start = $Start.ToUniversalTime()
    $begin = '{0:yyyy-MM-ddTHH:mm:ss}Z' -f $Start
    $end = '{0:yyyy-MM-ddTHH:mm:ss}Z' -f ($Start + $Window)
    $what = 'disable'
    if ($Action -eq 'a') { $what = 'enable' }
    $arguments = "$Action " + (ConvertTo-ArgvArgument $InstanceId)
    @(
        '<?xml version="1.0" encoding="UTF-16"?>'
        '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">'
        '  <RegistrationInfo>'
        "    <Description>$(ConvertTo-XmlText "vexlin: $what $InstanceId again, unless its change is confirmed first")</Description>"
        "    <SecurityDescriptor>$(ConvertTo-XmlText $Sddl)</SecurityDescriptor>"
        '  </RegistrationInfo>'
        '  <Triggers>'
        '    <TimeTrigger>'
        "      <StartBoundary>$begin</StartBoundary>"
        "      <EndBoundary>$end</EndBoundary>"
        '    </TimeTrigger>'
        '  </Triggers>'
        '  <Principals>'
        '    <Principal id="Author">'
        '      <UserId>S-1-5-18</UserId>'
        '      <RunLevel>HighestAvailable</RunLevel>'
        '    </Principal>'
        '  </Principals>'
        '  <Settings>'
        '    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>'
        '    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>'
        '    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>'
        '    <StartWhenAvailable>true</StartWhenAvailable>'
        '    <DeleteExpiredTaskAfter>PT0S</DeleteExpiredTaskAfter>'
        '    <ExecutionTimeLimit>PT10M</ExecutionTimeLimit>'
        '    <Enabled>true</Enabled>'
        '  </Settings>'
        '  <Actions Context="Author">'
        '    <Exec>'
        "      <Command>$(ConvertTo-XmlText $Program)</Command>"
        "      <Arguments>$(ConvertTo-XmlText $arguments)</Arguments>"
        '    </Exec>'
        '  </Actions>'
        '</Task>'
    ) -join "`r`n"
}

# A task's arguments split back as the program's C runtime splits them:
# outside quotes, blanks and tabs end an argument; 2n backslashes before a
# quote give n and the quote opens or closes a quoted part, 2n+1 give n
# and a literal quote; other backslashes stay.
function Split-ArgvText([string] $Text) {
    $argv = @()
    $i = 0
    while ($true) {
        while ($i -lt $Text.Length -and ($Text[$i] -eq ' ' -or $Text[$i] -eq "`t")) { $i++ }
        if ($i -ge $Text.Length) { return , $argv }
        $current = ''
        $quoted = $false
        while ($i -lt $Text.Length) {
            $ch = [string]$Text[$i]
            if (-not $quoted -and ($ch -eq ' ' -or $ch -eq "`t")) { break }
            if ($ch -eq '\') {
                $n = 0
                while ($i + $n -lt $Text.Length -and $Text[$i + $n] -eq '\') { $n++ }
                if ($i + $n -lt $Text.Length -and $Text[$i + $n] -eq '"') {
                    $current += '\' * (($n - $n % 2) / 2)
                    if ($n % 2) { $current += '"'; $i += $n + 1 } else { $i += $n }
                } else {
                    $current += '\' * $n
                    $i += $n
                }
            } elseif ($ch -eq '"') {
                $quoted = -not $quoted
                $i++
            } else {
                $current += $ch
                $i++
            }
        }
        $argv += $current
    }
}

# Arms an undo: registers its task, to run $undo for the ID at $afterSec
# seconds from now on this computer's clock. Gives back the task's name,
# its action and its time (At, UTC, as the task holds it; Local, as this
# computer's clock shows it, with its offset from UTC), or why it could
# not be armed.
function Register-UndoTask([string] $Program, [string] $Undo, [string] $InstanceId, [double] $AfterSec, [double] $WindowSec) {
    $start = (Get-Date).ToUniversalTime().AddSeconds($AfterSec)
    $name = 'undo-' + ('{0:yyyyMMddTHHmmss}' -f $start) + '-' + (Get-Random -Minimum 100000 -Maximum 999999)
    try {
        $xml = New-UndoTaskXml $Program $Undo $InstanceId $start (New-TimeSpan -Seconds $WindowSec)
        $null = Register-ScheduledTask -Xml $xml -TaskName $name -TaskPath '\Vexlin\' -ErrorAction Stop
    } catch {
        return "not run: the undo could not be armed: $(($_.Exception.Message -creplace '(?s)\s*At [^\r\n]*:\d+ char:\d+.*$', ''))"
    }
    @{ TaskName = $name; Action = $Undo; At = ('{0:yyyy-MM-ddTHH:mm:ss}Z' -f $start)
        Local = ('{0:yyyy-MM-ddTHH:mm:sszzz}' -f $start.ToLocalTime()) }
}
