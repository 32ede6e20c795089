@echo off
rem Makes a scheduled task that runs vexlin elevated, as SYSTEM, each time
rem Windows starts, for machines that must come up with a device disabled.
rem Run this file once from an elevated prompt. The task's "Last Run Result"
rem is vexlin's exit status: 0x0 changed, 0x1 not changed.
rem
rem Edit the ID line only. In this file a % in the ID must be written %%;
rem every other character (& ^ ( ) ! and blanks) is written as it is. An
rem ID with a quote cannot be written in the line.
setlocal DisableDelayedExpansion
set "VEXLIN=C:\Program Files\vexlin\vexlin.exe"
set "ID=USB\VID_046D&PID_C52B\6&1F6C82D0&0&3"
set "TASK=vexlin\Disable device at start-up"
rem The task waits this long (mmmm:ss) after start-up, so that a device
rem that comes up late, such as a USB one, is there when vexlin looks.
set "DELAY=0001:00"

rem The task's command line is to be: "program" d "ID". schtasks reads
rem its arguments by the C runtime's rules: outside quotes a blank ends
rem an argument, and \" is a quote that belongs to it. So /tr is one
rem quoted argument in which each quote of the task's command line is
rem written \". An ID that ends in \ cannot be carried that way (\\" would
rem end the quoting, on this line and on the task's); no real ID does.
if "%ID:~-1%"=="\" goto unquotable

rem From here on the values are used as !NAME!, which cmd expands only
rem after it has split the line into commands and arguments: an & or a
rem parenthesis in the ID is then plain text, where %ID% would end the
rem command at its first &. The values are not expanded again, so an !
rem in them stays too.
setlocal EnableDelayedExpansion

schtasks /create /f /tn "!TASK!" /sc onstart /delay !DELAY! /ru SYSTEM /rl highest ^
    /tr "\"!VEXLIN!\" d \"!ID!\""
if errorlevel 1 exit /b 1

rem To see how its last run ended:
rem   schtasks /query /tn "vexlin\Disable device at start-up" /v /fo list | findstr /c:"Last Result"
exit /b 0

:unquotable
echo The ID ends in \, which a task's command line cannot carry. 1>&2
exit /b 1
