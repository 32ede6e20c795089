# The undo task's XML as Task Scheduler reads it: valid against the task
# schema's rules for the elements it uses, what it asks of Task Scheduler
# (who runs it, when, on batteries, its deletion, who may change it), and
# the command line that Windows splits back into the program's arguments
# with the ID whole, whatever characters the ID holds. Needs no fleet.

BeforeAll {
    $source = $env:VEXLIN_SOURCE_DIR
    if (-not $source) { $source = Join-Path $PSScriptRoot '../..' }
    $undoText = Get-Content -Raw (Join-Path $source 'powershell/Vexlin/Private/UndoTask.ps1')
    . ([scriptblock]::Create($undoText))
    $ns = @{ t = 'http://schemas.microsoft.com/windows/2004/02/mit/task' }
    $exe = 'C:\Program Files\vexlin\vexlin.exe'
    $start = [datetime]::new(2026, 12, 26, 6, 0, 0, [DateTimeKind]::Utc)

    $schemas = New-Object System.Xml.Schema.XmlSchemaSet
    [void]$schemas.Add($ns.t, (Join-Path $source 'tests/fleet/fixtures/task-schema.xsd'))

    # Every complaint the schema has of the text.
    function Get-SchemaError([string] $xml) {
        $found = New-Object System.Collections.Generic.List[string]
        $settings = New-Object System.Xml.XmlReaderSettings
        $settings.ValidationType = 'Schema'
        $settings.Schemas = $schemas
        $settings.ValidationFlags = $settings.ValidationFlags -bor [System.Xml.Schema.XmlSchemaValidationFlags]::ReportValidationWarnings
        $settings.add_ValidationEventHandler({ param($s, $e) $found.Add("$($e.Severity): $($e.Message)") }.GetNewClosure())
        $reader = [System.Xml.XmlReader]::Create((New-Object System.IO.StringReader $xml), $settings)
        try { while ($reader.Read()) { } } catch { $found.Add("not XML: $($_.Exception.Message)") } finally { $reader.Dispose() }
        , $found.ToArray()
    }

    # A command line split as CommandLineToArgvW does, by its documented
    # rules: the program's name first, up to its closing quote or the first
    # blank, backslashes there taken as they are; then, outside quotes, a
    # blank or tab ends an argument; 2n backslashes before a quote give n
    # backslashes and the quote opens or closes a quoted part; 2n+1 give n
    # and a literal quote; backslashes before anything else stay as they
    # are.
    function Split-CommandLine([string] $line) {
        $argv = New-Object System.Collections.Generic.List[string]
        $i = 0
        if ($line.StartsWith('"')) {
            $close = $line.IndexOf('"', 1)
            if ($close -lt 0) { $close = $line.Length }
            $argv.Add($line.Substring(1, $close - 1))
            $i = $close + 1
        } else {
            while ($i -lt $line.Length -and $line[$i] -ne ' ' -and $line[$i] -ne "`t") { $i++ }
            $argv.Add($line.Substring(0, $i))
        }
        while ($true) {
            while ($i -lt $line.Length -and ($line[$i] -eq ' ' -or $line[$i] -eq "`t")) { $i++ }
            if ($i -ge $line.Length) { break }
            $current = New-Object System.Text.StringBuilder
            $quoted = $false
            while ($i -lt $line.Length) {
                $ch = $line[$i]
                if (-not $quoted -and ($ch -eq ' ' -or $ch -eq "`t")) { break }
                if ($ch -eq '\') {
                    $n = 0
                    while ($i + $n -lt $line.Length -and $line[$i + $n] -eq '\') { $n++ }
                    if ($i + $n -lt $line.Length -and $line[$i + $n] -eq '"') {
                        [void]$current.Append('\' * [math]::Floor($n / 2))
                        if ($n % 2) { [void]$current.Append('"'); $i += $n + 1 } else { $i += $n }
                    } else {
                        [void]$current.Append('\' * $n)
                        $i += $n
                    }
                } elseif ($ch -eq '"') {
                    $quoted = -not $quoted
                    $i++
                } else {
                    [void]$current.Append($ch)
                    $i++
                }
            }
            $argv.Add($current.ToString())
        }
        , $argv.ToArray()
    }

    # What Task Scheduler starts for an Exec action: the command, quoted,
    # and its arguments.
    function Get-CommandLine([xml] $task) {
        $exec = $task.SelectSingleNode('//t:Exec', (New-NamespaceManager $task))
        '"' + $exec.Command + '" ' + $exec.Arguments
    }

    function New-NamespaceManager([xml] $doc) {
        $m = New-Object System.Xml.XmlNamespaceManager $doc.NameTable
        $m.AddNamespace('t', $ns.t)
        , $m
    }

    # Every character an ID may hold: ! to DEL, but the comma.
    $every = -join @(foreach ($c in 0x21..0x7F) { if ($c -ne 0x2C) { [char]$c } })
}

Describe 'The undo task''s XML' {
    BeforeAll {
        $xmlText = New-UndoTaskXml $exe 'a' 'PCI\VEN_8086&DEV_15BB\3&11583659&0&FE' $start (New-TimeSpan -Hours 6)
        $task = [xml]$xmlText
        $m = New-NamespaceManager $task
        function Get-Text([string] $path) { $task.SelectSingleNode($path, $m).InnerText }
    }

    It 'is valid against the task schema' {
        Get-SchemaError $xmlText | Should -BeNullOrEmpty
    }

    It 'is checked by the schema: <what> is refused' -ForEach @(
        @{ what = 'a trigger''s children out of their order'; from = '</EndBoundary>'; to = '</EndBoundary><Enabled>true</Enabled>' }
        @{ what = 'an element the schema does not have'; from = '<StartWhenAvailable>'; to = '<RunWhenAvailable>true</RunWhenAvailable><StartWhenAvailable>' }
        @{ what = 'an action run as a principal not defined'; from = 'Context="Author"'; to = 'Context="Someone"' }
        @{ what = 'a time that is no dateTime'; from = 'Z</StartBoundary>'; to = ' UTC</StartBoundary>' }
        @{ what = 'a run level not named by the schema'; from = 'HighestAvailable'; to = 'Highest' }
    ) {
        $xmlText.Contains($from) | Should -BeTrue
        Get-SchemaError ($xmlText.Replace($from, $to)) | Should -Not -BeNullOrEmpty
    }

    It 'runs once, as SYSTEM with its highest rights, at the time given in UTC' {
        @($task.SelectNodes('//t:Triggers/*', $m)).Name | Should -Be 'TimeTrigger'
        $task.SelectNodes('//t:Repetition', $m).Count | Should -Be 0
        Get-Text '//t:TimeTrigger/t:StartBoundary' | Should -BeExactly '2026-12-26T06:00:00Z'
        Get-Text '//t:Principal/t:UserId' | Should -BeExactly 'S-1-5-18'
        Get-Text '//t:Principal/t:RunLevel' | Should -BeExactly 'HighestAvailable'
        $task.SelectSingleNode('//t:Actions', $m).Context | Should -Be $task.SelectSingleNode('//t:Principal', $m).id
    }

    It 'runs when it can after a time missed, and on batteries' {
        Get-Text '//t:Settings/t:StartWhenAvailable' | Should -BeExactly 'true'
        Get-Text '//t:Settings/t:DisallowStartIfOnBatteries' | Should -BeExactly 'false'
        Get-Text '//t:Settings/t:StopIfGoingOnBatteries' | Should -BeExactly 'false'
    }

    It 'expires after the window given, and is then deleted' {
        # Task Scheduler deletes an expired task only where every trigger
        # has an end.
        $end = [datetime]::Parse((Get-Text '//t:TimeTrigger/t:EndBoundary'), $null, 'AdjustToUniversal')
        ($end - $start) | Should -Be (New-TimeSpan -Hours 6)
        [System.Xml.XmlConvert]::ToTimeSpan((Get-Text '//t:Settings/t:DeleteExpiredTaskAfter')) | Should -Be ([timespan]::Zero)
    }

    It 'can be changed by Administrators and SYSTEM alone' {
        # The descriptor's DACL in SDDL (.NET parses SDDL on Windows only):
        # protected from the folder's inheritance, no denial to get round,
        # and every right beyond reading (FR, GR, FX, GX, RC) granted to
        # Administrators (BA) or SYSTEM (SY) alone.
        $sddl = Get-Text '//t:RegistrationInfo/t:SecurityDescriptor'
        $sddl | Should -Match '^D:P(\([^()]*\))+$'
        $writers = @(foreach ($ace in [regex]::Matches($sddl, '\(([^()]*)\)')) {
                $type, $flags, $rights, $object, $inherited, $trustee = $ace.Groups[1].Value -split ';'
                $type | Should -Be 'A'
                $extra = @(($rights -split '(..)' | Where-Object { $_ }) | Where-Object { $_ -notin 'FR', 'GR', 'FX', 'GX', 'RC' })
                if ($extra) { $trustee }
            })
        $writers | Sort-Object | Should -Be @('BA', 'SY')
    }

    It 'is refused for an action other than a or d' {
        { New-UndoTaskXml $exe 'D' 'X' $start (New-TimeSpan -Hours 1) } | Should -Throw '*no such action*'
    }

    It 'is the same text in ConstrainedLanguage, where a computer under AppLocker makes it' {
        $rs = [runspacefactory]::CreateRunspace()
        $rs.Open()
        try {
            $rs.SessionStateProxy.LanguageMode = 'ConstrainedLanguage'
            $ps = [powershell]::Create()
            $ps.Runspace = $rs
            $rs.SessionStateProxy.SetVariable('a', @($exe, 'd', $every, $start, (New-TimeSpan -Hours 6)))
            [void]$ps.AddScript($undoText + "`n" + 'New-UndoTaskXml @a')
            $out = @($ps.Invoke())
            $ps.Streams.Error | Should -BeNullOrEmpty
            $rs.SessionStateProxy.LanguageMode | Should -Be 'ConstrainedLanguage'
            $out | Should -HaveCount 1
            $out[0] | Should -BeExactly (New-UndoTaskXml $exe 'd' $every $start (New-TimeSpan -Hours 6))
        } finally { $rs.Dispose() }
    }
}

Describe 'The undo''s command line' {
    It 'splits back to the program, <action> and the ID whole: <what>' -ForEach @(
        @{ what = 'every character an ID may hold'; id = -join @(foreach ($c in 0x21..0x7F) { if ($c -ne 0x2C) { [char]$c } }); action = 'd' }
        @{ what = 'a device''s own ID'; id = 'USB\VID_046D&PID_C52B\5&2A1B3C4D&0&2'; action = 'a' }
        @{ what = 'a backslash at the end'; id = 'ROOT\X\'; action = 'd' }
        @{ what = 'two backslashes at the end'; id = 'ROOT\X\\'; action = 'a' }
        @{ what = 'a quote alone'; id = '"'; action = 'd' }
        @{ what = 'quotes at both ends'; id = '"X"'; action = 'a' }
        @{ what = 'backslashes before a quote'; id = 'A\\\"B\"C\\"'; action = 'd' }
        @{ what = 'the markup''s characters'; id = '<&amp;>''"'; action = 'a' }
        @{ what = 'DEL'; id = [string][char]0x7F; action = 'd' }
    ) {
        $xmlText = New-UndoTaskXml $exe $action $id $start (New-TimeSpan -Hours 1)
        Get-SchemaError $xmlText | Should -BeNullOrEmpty
        $argv = Split-CommandLine (Get-CommandLine ([xml]$xmlText))
        $argv.Count | Should -Be 3
        $argv[0] | Should -BeExactly $exe
        $argv[1] | Should -BeExactly $action
        $argv[2] | Should -BeExactly $id
    }

    It 'the splitting here follows Windows'' documented examples' -ForEach @(
        @{ line = '"p" "a b c" d e'; argv = @('p', 'a b c', 'd', 'e') }
        @{ line = '"p" "ab\"c" "\\" d'; argv = @('p', 'ab"c', '\', 'd') }
        @{ line = 'p a\\\b d"e f"g h'; argv = @('p', 'a\\\b', 'de fg', 'h') }
        @{ line = 'p a\\\"b c d'; argv = @('p', 'a\"b', 'c', 'd') }
        @{ line = 'p a\\\\"b c" d e'; argv = @('p', 'a\\b c', 'd', 'e') }
    ) {
        $got = Split-CommandLine $line
        $got.Count | Should -Be $argv.Count
        for ($i = 0; $i -lt $argv.Count; $i++) { $got[$i] | Should -BeExactly $argv[$i] }
    }
}
