<#
A worker process of the module's fan-out: it holds the sessions of the
computers it is given, so that a fault of PowerShell's remoting that ends
a process (an unhandled error in a transport's thread does) ends this one,
and the fan-out reports its computers and goes on with others.

It reads commands on standard input and writes events on standard output,
one line each (see ConvertTo-WorkerLine): a command is the work of a run
of the fan-out (Call, Work), given before its first computer here, a
computer of it to start (Index, Call, Target) or the index of one to stop
(Stop).
At the end of its input, or after five minutes with nothing to do, it
gives up every computer still at work and ends.

Size is the most computers it holds at once; Ready, how many of them find
a runspace open when they come.
#>
param([ValidateRange(1, 1000)] [int] $Size = 32, [ValidateRange(0, 1000)] [int] $Ready = 0)
Set-StrictMode -Version 2
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$private = Join-Path (Split-Path $PSScriptRoot) 'Private'
foreach ($name in 'RemoteBlocks.ps1', 'ConvertFrom-DeviceRecord.ps1', 'Invoke-Computer.ps1', 'UndoTask.ps1', 'UndoBlocks.ps1') {
    . (Join-Path $private $name)
}

$pool = New-ComputerPool $Size
# Opened now, while the machine is quiet: opened as each computer comes,
# a runspace costs the more the more computers are already at work, and
# each computer waits for those before it.
Open-ComputerRunspace $pool ([Math]::Min($Ready, 2 * $Size))
$events = New-Object 'System.Collections.Concurrent.BlockingCollection[object]'
# (Written by this thread alone; read by the reader's too.)
$table = [hashtable]::Synchronized(@{})
$stopped = [hashtable]::Synchronized(@{})
$out = [Console]::Out
# Commands are read by a runspace of their own. A stop is carried out
# there at once, never behind computers still to start; the rest come
# here as events, so that one wait serves both.
$reader = [powershell]::Create().AddScript({
        param($events, $table, $stopped, $out, $private)
        . (Join-Path $private 'Invoke-Computer.ps1')
        $in = New-Object IO.StreamReader ([Console]::OpenStandardInput()), ([Text.Encoding]::ASCII)
        # The work of the latest run, given once before its computers.
        $work = @{}
        while ($null -ne ($line = $in.ReadLine())) {
            $command = ConvertFrom-WorkerLine $line
            if ($command -isnot [hashtable]) { continue }
            if ($command.ContainsKey('Stop')) { Invoke-WorkerCommand $null $out $table $command $stopped }
            elseif (-not $command.ContainsKey('Index')) {
                $work = @{}
                $work[$command.Call] = $command.Work
            }
            else {
                $command.Work = $work[$command.Call]
                $events.Add(@{ k = 'command'; command = $command })
            }
        }
        $events.Add(@{ k = 'end' })
    })
foreach ($a in $events, $table, $stopped, $out, $private) { [void]$reader.AddArgument($a) }
$reading = $reader.BeginInvoke()
$out.WriteLine((ConvertTo-WorkerLine @{ k = 'ready'; pid = $PID }))
$running = $true
$idleSince = [DateTime]::UtcNow
while ($running) {
    if ($table.Count) { $idleSince = [DateTime]::UtcNow }
    elseif (([DateTime]::UtcNow - $idleSince).TotalMinutes -ge 5) { break }
    $e = $null
    # (The timeout only lets go of runspaces done without a word.)
    if ($events.TryTake([ref]$e, 250)) {
        if ($e.k -eq 'end') { $running = $false }
        elseif ($e.k -ne 'command') { $out.WriteLine((ConvertTo-WorkerLine $e)) }
        else {
            $idleSince = [DateTime]::UtcNow
            Invoke-WorkerCommand $pool $out $table $e.command $stopped
            # Computers waiting to start go first: those done are let go
            # of once none waits, a few at a time.
            if ($events.Count) { continue }
        }
    }
    Complete-ComputerWork $events $table 4
}
# (Those done first: a stop tells the fan-out of its computer, and one
# that no longer reads would have this wait on its full pipe.)
Complete-ComputerWork $events $table
foreach ($c in @($table.Values)) { Stop-ComputerWork $c }
[Environment]::Exit(0)
