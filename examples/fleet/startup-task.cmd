@echo off
rem Makes a scheduled task that runs vexlin elevated, as SYSTEM, each time
rem Windows starts, for machines that must come up with a device disabled.
rem The task starts on battery power too, and is not stopped when the
rem power goes. Run this file once from an elevated prompt. The task's
rem "Last Run Result" is vexlin's exit status: 0x0 changed, 0x1 not
rem changed.
rem
rem Edit the ID line only. In this file a % in the ID must be written %%;
rem every other character (& ^ ( ) ! < > and blanks) is written as it is.
rem An ID with a quote cannot be written in the line.
setlocal DisableDelayedExpansion
set "VEXLIN=C:\Program Files\vexlin\vexlin.exe"
set "ID=USB\VID_046D&PID_C52B\6&1F6C82D0&0&3"
set "TASK=vexlin\Disable device at start-up"
rem The task waits this long after start-up (PT1M: one minute), so that a
rem device that comes up late, such as a USB one, is there when vexlin
rem looks.
set "DELAY=PT1M"
rem The task's definition, written here and deleted once schtasks has
rem read it. (Before delayed expansion: a ! in the folder's name stays.)
set "XML=%TEMP%\vexlin-startup-task-%RANDOM%%RANDOM%.xml"

rem The task's command line is to be: "program" d "ID". The program reads
rem it by the C runtime's rules, where \" is a quote that belongs to the
rem argument: an ID that ends in \ cannot be carried that way (\" would
rem not end the quoting); no real ID does.
if "%ID:~-1%"=="\" goto unquotable

rem In the task's XML the values stand as element text, where & and <
rem (and > after ]]) would be markup: they are written as entities, &
rem first; quotes need none there. Each replacing is %NAME:x=y% on the
rem command line of a cmd of its own, inside the quotes of set "...",
rem where & < > and parentheses are plain text; a % the value holds stays
rem (on a batch line, Wine's cmd would expand it once more). Its set X
rem output, read back by for /f, brings the values here untouched, an !
rem in them too.
set "VALUES=%XML%.txt"
cmd /d /v:off /c set "XID=%%ID:&=&amp;%%" ^& set "XVEXLIN=%%VEXLIN:&=&amp;%%" ^& set X>"%VALUES%"
call :read_values
cmd /d /v:off /c set "XID=%%XID:<=&lt;%%" ^& set "XVEXLIN=%%XVEXLIN:<=&lt;%%" ^& set X>"%VALUES%"
call :read_values
cmd /d /v:off /c set "XID=%%XID:>=&gt;%%" ^& set "XVEXLIN=%%XVEXLIN:>=&gt;%%" ^& set X>"%VALUES%"
call :read_values
del "%VALUES%" 2>nul
if not defined XID goto unwritable
if not defined XVEXLIN goto unwritable

rem From here on the values are used as !NAME!, which cmd expands only
rem after it has split the line into commands and arguments: an & or a
rem parenthesis in the ID is then plain text, where %ID% would end the
rem command at its first &. The values are not expanded again, so an !
rem in them stays too.
setlocal EnableDelayedExpansion

call :definition >"!XML!"
if not exist "!XML!" (
    echo Could not write the task's definition to !XML!. 1>&2
    exit /b 1
)
schtasks /create /xml "!XML!" /tn "!TASK!" /f
if errorlevel 1 (
    del "!XML!" 2>nul
    exit /b 1
)
del "!XML!" 2>nul

rem To see how its last run ended:
rem   schtasks /query /tn "vexlin\Disable device at start-up" /v /fo list | findstr /c:"Last Result"
exit /b 0

:read_values
set "XID="
set "XVEXLIN="
for /f "usebackq tokens=1* delims==" %%a in ("%VALUES%") do (
    if "%%a"=="XID" set "XID=%%b"
    if "%%a"=="XVEXLIN" set "XVEXLIN=%%b"
)
exit /b 0

:unwritable
echo Could not write the task's definition in %TEMP%. 1>&2
exit /b 1

:unquotable
echo The ID ends in \, which a task's command line cannot carry. 1>&2
exit /b 1

rem The task, on standard output. schtasks reads a task file without the
rem UTF-16 mark as text of the ANSI code page; cmd writes this one in
rem ASCII (an instance ID is ASCII), so it has no XML declaration: one
rem naming an encoding would not be the text schtasks hands on. Task
rem Scheduler starts a task on AC power only, and stops it when the power
rem goes, unless DisallowStartIfOnBatteries and StopIfGoingOnBatteries
rem say otherwise. Task Scheduler starts the program with Command and
rem Arguments put together as its command line, which is to be "program"
rem d "ID": the program in quotes, as schtasks /tr records it, so that
rem the blank in Program Files does not end it.
:definition
echo ^<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task"^>
echo   ^<RegistrationInfo^>
echo     ^<Description^>Runs vexlin at start-up: disables one device.^</Description^>
echo   ^</RegistrationInfo^>
echo   ^<Triggers^>
echo     ^<BootTrigger^>
echo       ^<Delay^>!DELAY!^</Delay^>
echo     ^</BootTrigger^>
echo   ^</Triggers^>
echo   ^<Principals^>
echo     ^<Principal id="Author"^>
echo       ^<UserId^>S-1-5-18^</UserId^>
echo       ^<RunLevel^>HighestAvailable^</RunLevel^>
echo     ^</Principal^>
echo   ^</Principals^>
echo   ^<Settings^>
echo     ^<MultipleInstancesPolicy^>IgnoreNew^</MultipleInstancesPolicy^>
echo     ^<DisallowStartIfOnBatteries^>false^</DisallowStartIfOnBatteries^>
echo     ^<StopIfGoingOnBatteries^>false^</StopIfGoingOnBatteries^>
echo     ^<AllowHardTerminate^>true^</AllowHardTerminate^>
echo     ^<StartWhenAvailable^>false^</StartWhenAvailable^>
echo     ^<AllowStartOnDemand^>true^</AllowStartOnDemand^>
echo     ^<Enabled^>true^</Enabled^>
echo     ^<ExecutionTimeLimit^>PT10M^</ExecutionTimeLimit^>
echo   ^</Settings^>
echo   ^<Actions Context="Author"^>
echo     ^<Exec^>
echo       ^<Command^>"!XVEXLIN!"^</Command^>
echo       ^<Arguments^>d "!XID!"^</Arguments^>
echo     ^</Exec^>
echo   ^</Actions^>
echo ^</Task^>
exit /b 0
