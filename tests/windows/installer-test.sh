#!/bin/sh
# Installs SorvaneVPN-setup.exe silently under wine, checks what it put where,
# uninstalls silently and checks that nothing is left behind: the programs,
# the two data files, the client's catalog of each language of po/LINGUAS,
# the folder, the uninstall entry, the start-menu shortcut and the logon
# task.
#
#   installer-test.sh SETUP_EXE PROGRAMS_LIST WINE_RUN [STAND_IN]
#
# Then an install over it as an upgrade does: a running client (STAND_IN, a
# long-running program installed as the client) is stopped, a changed
# program replaced, the user's settings kept; with a tunnel adapter driver
# named in the registry the setup no longer says that none is there.
#
# PROGRAMS_LIST names the programs of the build, one a line (the client
# among them decides whether a shortcut is expected). Uses the wine prefix
# of WINE_RUN; leftovers of an earlier failed run are removed first.
set -eu
setup="$1"
programs="$2"
wine_run="$3"
stand_in="${4:-}"
WINEPREFIX="${SORVANE_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/sorvane-windows/wine}"
export WINEPREFIX
# The wine prefix is made by the first run of wine-run.
"$wine_run" cmd /c exit 0 >/dev/null 2>&1 || true

dir="$WINEPREFIX/drive_c/Program Files/SorvaneVPN"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/SorvaneVPN.lnk"
task="$WINEPREFIX/drive_c/windows/system32/tasks/SorvaneVPN"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\SorvaneVPN'
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
key_exists() { "$wine_run" reg query "$key" >/dev/null 2>&1; }
value_of() {
  "$wine_run" reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n { $1 = ""; $2 = ""; sub(/^  */, ""); print }'
}

# Leftovers of a run that failed half-way.
rm -rf "$dir" "$shortcut" "$task"
"$wine_run" reg delete "$key" /f >/dev/null 2>&1 || true

# A logon task as the client registers it (wine's Task Scheduler takes no
# logon trigger, so this one starts at a time): the uninstaller removes it.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/task.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <Triggers><TimeTrigger><StartBoundary>2030-01-01T00:00:00</StartBoundary></TimeTrigger></Triggers>
  <Actions Context="Author"><Exec><Command>C:\Program Files\SorvaneVPN\SorvaneVPNGui.exe</Command></Exec></Actions>
</Task>
XML
task_made=0
if "$wine_run" schtasks /Create /TN SorvaneVPN /XML "Z:$tmp/task.xml" >/dev/null 2>&1 && [ -e "$task" ]; then
  task_made=1
else
  echo "note: wine's schtasks made no task; the task's removal is not checked"
fi

echo "install: $setup /S"
"$wine_run" "$setup" /S || fail "the setup ended with $?"
while read -r program; do
  [ -n "$program" ] || continue
  [ -f "$dir/$program" ] || fail "$program not installed"
done <"$programs"
for file in startup-task.xml fix_windows8_service.bat Uninstall.exe; do
  [ -f "$dir/$file" ] || fail "$file not installed"
done
for lang in $(grep -v '^#' "$(dirname "$0")/../../po/LINGUAS"); do
  [ -f "$dir/locale/$lang/LC_MESSAGES/sorvanevpn.mo" ] || fail "the $lang catalog not installed"
done
cmp -s "$dir/startup-task.xml" "$(dirname "$0")/../../packaging/startup-task.xml" || fail "startup-task.xml differs"
if grep -qx 'SorvaneVPNGui.exe' "$programs"; then
  [ -f "$shortcut" ] || fail "no start-menu shortcut"
else
  echo "note: the client is not part of this build: no shortcut expected"
  [ ! -e "$shortcut" ] || fail "a shortcut to a client that is not installed"
fi
# Wine has no adapter driver: the setup says so.
grep -q "No tunnel driver is installed" "$dir/install.log" 2>/dev/null ||
  fail "install.log does not say that no tunnel driver is installed"
key_exists || fail "no uninstall entry"
[ "$(value_of DisplayName)" = "SorvaneVPN" ] || fail "DisplayName is '$(value_of DisplayName)'"
[ "$(value_of UninstallString)" = '"C:\Program Files\SorvaneVPN\Uninstall.exe"' ] ||
  fail "UninstallString is '$(value_of UninstallString)'"
[ "$(value_of InstallLocation)" = 'C:\Program Files\SorvaneVPN' ] ||
  fail "InstallLocation is '$(value_of InstallLocation)'"

if [ -n "$stand_in" ] && grep -qx 'SorvaneVPNGui.exe' "$programs"; then
  echo "upgrade: the setup again over a running client, a changed program and the user's settings"
  settings="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Sorvane/SorvaneVPN"
  mkdir -p "$settings"
  echo "[General]" >"$settings/SorvaneVPNGui.ini"
  cp "$dir/SorvaneVPNGui.exe" "$tmp/client.exe"
  cp "$stand_in" "$dir/SorvaneVPNGui.exe"
  "$wine_run" "C:\\Program Files\\SorvaneVPN\\SorvaneVPNGui.exe" --wait-window NoSuchWindowClass 120 &
  client=$!
  sleep 2
  printf 'an older engine' >"$dir/sorvanevpn.exe"
  class='HKLM\SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}\0042'
  "$wine_run" reg add "$class" /v ComponentId /d tap0901 /f >/dev/null 2>&1
  "$wine_run" "$setup" /S || fail "the setup over the older one ended with $?"
  "$wine_run" reg delete "$class" /f >/dev/null 2>&1 || true
  i=0
  while kill -0 "$client" 2>/dev/null && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  if kill -0 "$client" 2>/dev/null; then
    fail "the running client was not stopped"
    kill "$client" 2>/dev/null || true
  fi
  wait "$client" 2>/dev/null || true
  cmp -s "$dir/SorvaneVPNGui.exe" "$tmp/client.exe" || fail "the client was not replaced"
  [ "$(head -c 15 "$dir/sorvanevpn.exe")" != "an older engine" ] || fail "the engine was not replaced"
  [ -f "$settings/SorvaneVPNGui.ini" ] || fail "the user's settings are gone"
  grep -q "A tunnel driver is installed" "$dir/install.log" 2>/dev/null ||
    fail "with an adapter driver, install.log says: $(cat "$dir/install.log" 2>/dev/null)"
  rm -f "$settings/SorvaneVPNGui.ini"
fi

echo "uninstall: Uninstall.exe /S"
# The uninstaller copies itself away and ends at once; its copy does the work.
"$wine_run" "C:\\Program Files\\SorvaneVPN\\Uninstall.exe" /S || fail "the uninstaller ended with $?"
i=0
while [ -e "$dir" ] && [ $i -lt 600 ]; do
  sleep 0.1
  i=$((i + 1))
done
if [ -e "$dir" ]; then
  fail "the folder is still there:"
  ls -la "$dir"
fi
! key_exists || fail "the uninstall entry is still there"
[ ! -e "$shortcut" ] || fail "the shortcut is still there"
if [ $task_made = 1 ]; then
  [ ! -e "$task" ] || fail "the logon task is still there"
fi

[ $failures = 0 ] || exit 1
echo "installer: installed, checked and removed without a trace"
