# What a computer runs to arm, list, cancel and run the undos of its
# changes (tasks of Task Scheduler under \Vexlin\, see UndoTask.ps1). As
# RemoteBlocks.ps1's, these run on the computer in ConstrainedLanguage:
# cmdlets, hashtables and string methods only. Each is sent with the
# functions of UndoTask.ps1 put in after its param block (Get-UndoBlockText).

# Arms the undo of a change about to be made: at $afterSec seconds from
# now on the computer's own clock, $exe (only if it is the program sent)
# runs $undo ('a' or 'd') for the ID. Gives back the task's name and its
# time (UTC, as the task holds it), or why it could not be armed.
$script:ArmBlock = {
    param($exe, $want, $undo, $id, $afterSec, $windowSec)
    $have = $null
    if (Test-Path -LiteralPath $exe -PathType Leaf) {
        $have = (Get-FileHash -LiteralPath $exe -Algorithm SHA256).Hash
    }
    if ($have -ne $want) { return "not run: the undo could not be armed: $exe is not the program sent" }
    Register-UndoTask $exe $undo $id $afterSec $windowSec
}

# The undos armed here: each task under \Vexlin\ with the device it sets
# back, the action that does it ('a' or 'd'), its time, and whether it has
# run (Task Scheduler keeps a task that ran until it expires). A task of
# that folder that is not one of the module's (no program and action with
# one ID) is given with Action $null. Or why they could not be listed.
$script:ListUndoBlock = {
    try {
        $tasks = @(Get-ScheduledTask -TaskPath '\Vexlin\' -ErrorAction Stop)
    } catch {
        # None there is no error.
        if ("$($_.CategoryInfo.Category)" -eq 'ObjectNotFound') { return , @() }
        return "not run: the undos could not be listed: $($_.Exception.Message)"
    }
    $found = @(foreach ($t in $tasks) {
            $action = $null; $id = $null; $program = $null
            $exec = @($t.Actions)
            if ($exec.Count -eq 1) {
                $argv = Split-ArgvText ([string]$exec[0].Arguments)
                if ($argv.Count -eq 2 -and ($argv[0] -ceq 'a' -or $argv[0] -ceq 'd')) {
                    $action = $argv[0]; $id = $argv[1]; $program = [string]$exec[0].Execute
                }
            }
            $ran = $false
            try {
                $info = Get-ScheduledTaskInfo -TaskName $t.TaskName -TaskPath '\Vexlin\' -ErrorAction Stop
                # 267011 (0x41303): it has not yet run.
                $ran = [bool]$info.LastRunTime -and "$($info.LastTaskResult)" -ne '267011'
            } catch { }
            @{ TaskName = [string]$t.TaskName; InstanceId = $id; Action = $action; Program = $program
                At = [string]@($t.Triggers)[0].StartBoundary; Ran = $ran }
        })
    , $found
}

# Cancels undos by their names: gives back, for each, $null or why not.
$script:CancelUndoBlock = {
    param([string[]] $names)
    $answer = @{}
    foreach ($name in $names) {
        try {
            Unregister-ScheduledTask -TaskName $name -TaskPath '\Vexlin\' -Confirm:$false -ErrorAction Stop
            $answer[$name] = $null
        } catch {
            $answer[$name] = "$($_.Exception.Message)"
        }
    }
    $answer
}

# Runs undos now, by their names, and waits up to $waitSec for each to
# finish: gives back, for each, its result (Task Scheduler's, the
# program's exit status once it ran) or why it did not run. A task run is
# then cancelled, so that it does not run again at its time.
$script:RunUndoBlock = {
    param([string[]] $names, $waitSec)
    $answer = @{}
    foreach ($name in $names) {
        try {
            Start-ScheduledTask -TaskName $name -TaskPath '\Vexlin\' -ErrorAction Stop
        } catch {
            $answer[$name] = @{ Error = "$($_.Exception.Message)" }
            continue
        }
        $deadline = (Get-Date).AddSeconds($waitSec)
        $result = $null
        while ((Get-Date) -lt $deadline) {
            $info = Get-ScheduledTaskInfo -TaskName $name -TaskPath '\Vexlin\' -ErrorAction SilentlyContinue
            $state = (Get-ScheduledTask -TaskName $name -TaskPath '\Vexlin\' -ErrorAction SilentlyContinue).State
            if ($info -and $info.LastRunTime -and "$($info.LastTaskResult)" -ne '267011' -and "$state" -ne 'Running') {
                $result = $info.LastTaskResult
                break
            }
            Start-Sleep -Milliseconds 250
        }
        if ($null -eq $result) { $answer[$name] = @{ Error = "it did not finish within $waitSec s" }; continue }
        Unregister-ScheduledTask -TaskName $name -TaskPath '\Vexlin\' -Confirm:$false -ErrorAction SilentlyContinue
        $answer[$name] = @{ ExitStatus = [int]$result }
    }
    $answer
}

# A block's text with the undo task's functions put in after its param
# block, as the computer runs it.
function Get-UndoBlockText([scriptblock] $Block) {
    $text = $Block.ToString()
    $functions = @(foreach ($n in 'ConvertTo-ArgvArgument', 'ConvertTo-XmlText', 'New-UndoTaskXml', 'Split-ArgvText', 'Register-UndoTask') {
            "function $n {$((Get-Item "function:$n").Definition)}"
        }) -join "`n"
    $param = $Block.Ast.ParamBlock
    if (-not $param) { return $functions + "`n" + $text }
    $at = $text.IndexOf($param.Extent.Text) + $param.Extent.Text.Length
    $text.Substring(0, $at) + "`n" + $functions + "`n" + $text.Substring($at)
}
