@echo off
title Vardeen - Windows-installation
echo.
echo   Vardeen: monterer \\{host}\{share}\{name}
echo.
set TRIES=0
:wait
ping -n 1 {host} >nul 2>&1 && goto map
set /a TRIES+=1
if %TRIES% GEQ 30 goto fail
ping -n 2 127.0.0.1 >nul
goto wait
:map
set TRIES=0
:mapretry
net use N: \\{host}\{share}{credentials} >X:\vardeen-net.log 2>&1
if exist "N:\{name}" goto mount
set /a TRIES+=1
if %TRIES% GEQ 10 goto fail
ping -n 3 127.0.0.1 >nul
goto mapretry
:mount
set DISCPIN=discpin-x64.exe
if /i "%PROCESSOR_ARCHITECTURE%"=="x86" set DISCPIN=discpin-x86.exe
%DISCPIN% "N:\{name}" >X:\vardeen-mount.log 2>&1
set SRC=
set TRIES=0
:find
for %%d in (C D E F G H I J K L M O P Q R S T U V W Y Z) do if exist %%d:\sources\setup.exe set SRC=%%d:
if defined SRC goto run
set /a TRIES+=1
if %TRIES% GEQ 15 goto nomount
ping -n 2 127.0.0.1 >nul
goto find
:run
echo   ISO'en er monteret som %SRC% - starter Windows Setup ...
%SRC%\setup.exe
goto end
:nomount
echo.
echo   ISO'en kunne ikke monteres fra \\{host}\{share}\{name}
echo.
type X:\vardeen-mount.log
goto shell
:fail
echo.
echo   Kunne ikke finde \\{host}\{share}\{name}
echo   Se status under Indstillinger - Windows-installation i Vardeen.
echo.
echo   net use svarede:
type X:\vardeen-net.log
net use
ipconfig | find "IPv4"
:shell
echo   Skriv 'exit' for at genstarte.
cmd.exe
:end
