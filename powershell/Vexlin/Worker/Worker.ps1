<#
A worker process of the module's fan-out: it holds the sessions of the
computers it is given, so that a fault of PowerShell's remoting that ends
a process (an unhandled error in a transport's thread does) ends this one,
and the fan-out reports its computers and goes on with others.

It reads commands on standard input and writes events on standard output,
one line each (see ConvertTo-WorkerLine): a command is either a computer
to start (Index, Target, Work) or the index of one to stop (Stop). At the
end of its input it gives up every computer still at work and ends.
#>
param([ValidateRange(1, 1000)] [int] $Size = 32)
Set-StrictMode -Version 2
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$private = Join-Path (Split-Path $PSScriptRoot) 'Private'
foreach ($name in 'RemoteBlocks.ps1', 'ConvertFrom-DeviceRecord.ps1', 'Invoke-Computer.ps1') {
    . (Join-Path $private $name)
}

# A computer left behind may hold its runspace until its call ends: the
# pool has room for as many of those again.
$pool = New-ComputerPool (2 * $Size)
$events = New-Object 'System.Collections.Concurrent.BlockingCollection[object]'
$table = @{}
$in = New-Object IO.StreamReader ([Console]::OpenStandardInput()), ([Text.Encoding]::ASCII)
$out = [Console]::Out
$out.WriteLine((ConvertTo-WorkerLine @{ k = 'ready'; pid = $PID }))
$line = $in.ReadLineAsync()
while ($true) {
    $e = $null
    while ($events.TryTake([ref]$e, 50)) {
        $out.WriteLine((ConvertTo-WorkerLine $e))
        $e = $null
    }
    if ($line.IsCompleted) {
        $text = $line.Result
        if ($null -eq $text) { break }
        $command = ConvertFrom-WorkerLine $text
        if ($command -is [hashtable]) {
            if ($command.ContainsKey('Stop')) {
                $c = $table[[int]$command.Stop]
                if ($c) { Stop-ComputerWork $c }
            } else {
                Start-ComputerWork $pool $events $table $command
            }
        }
        $line = $in.ReadLineAsync()
    }
    Complete-ComputerWork $events $table
}
foreach ($c in @($table.Values)) { Stop-ComputerWork $c }
[Environment]::Exit(0)
