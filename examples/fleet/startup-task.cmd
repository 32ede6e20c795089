@echo off
rem Makes a scheduled task that runs vexlin elevated, as SYSTEM, each time
rem Windows starts, for machines that must come up with a device disabled.
rem Run this file once from an elevated prompt. The task's "Last Run Result"
rem is vexlin's exit status: 0x0 changed, 0x1 not changed.
rem
rem In this file a % in the ID must be written %%.
setlocal
set "VEXLIN=C:\Program Files\vexlin\vexlin.exe"
set "ID=USB\VID_046D&PID_C52B\6&1F6C82D0&0&3"

schtasks /create /f /tn "vexlin\Disable device at start-up" /sc onstart /ru SYSTEM /rl highest ^
    /tr "\"%VEXLIN%\" d \"%ID%\""
if errorlevel 1 exit /b 1

rem To see how its last run ended:
rem   schtasks /query /tn "vexlin\Disable device at start-up" /v /fo list | findstr /c:"Last Result"
exit /b 0
