@echo off
rem Installed beside the client, which runs it elevated and hidden at each
rem start on Windows 7 and later. The VPN engine needs the
rem Windows services of its network drivers running: the Base Filtering
rem Engine (BFE, which the driver's filters need) and the Windows Firewall
rem service it belongs with, and, where a wintun or TAP adapter is used,
rem the service of the engine's own driver. Some Windows 8 and later
rem installations have the first two on "manual" or stopped; this sets them
rem to start with Windows and starts them, and starts the driver's service.
rem It changes nothing else, and passes over a service this machine does not
rem have; it always ends with 0.
setlocal
for %%S in (BFE MpsSvc) do (
  sc.exe query %%S >nul 2>&1 && (
    sc.exe config %%S start= auto >nul 2>&1
    sc.exe start %%S >nul 2>&1
  )
)
for %%S in (tap0901 wintun) do (
  sc.exe query %%S >nul 2>&1 && sc.exe start %%S >nul 2>&1
)
exit /b 0
