#!/usr/bin/env bash
# The NSIS installer under Wine, as an administrator meets it: builds it (target "installer" of the
# windows-mingw build); installs silently and checks the stripped programs, the empty journal, the
# registered service (automatic start), the event-log source and the Start-menu entry; configures
# the installed program with its own config commands against the Linux simulators and runs a cycle;
# starts the service and installs again over it, which must leave it running; uninstalls silently,
# which removes the service and the programs and keeps every data file and the settings; installs
# once more and uninstalls with /PURGE, after which nothing of the product is left. Called by
# scripts/windows-tests.sh (one wineserver for the whole run).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

build="$here/build/windows-mingw"
linux_bin="$here/build/default"
source scripts/wine-env.sh
service=BS2_VORLAN_Service
services_key='HKLM\SYSTEM\CurrentControlSet\Services'
conf_key="$services_key\\BS2_VORLAN_CONF"
event_source_key="$services_key\\EventLog\\Application\\BS2_VORLAN"
dir="$WINEPREFIX/drive_c/Program Files/BS2_VORLAN"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/VORLAN Access To Biostar 2.lnk"
group="Installer Test"

fail() {
  printf 'windows-installer: FAILURE: %s\n' "$*" >&2
  exit 1
}
say() { printf 'windows-installer: %s\n' "$*"; }

work="$(mktemp -d /tmp/bs2v-wine-installer.XXXXXX)"
source scripts/windows-simulators.sh
cleanup() {
  stop_sims
  rm -rf "$work"
}
trap cleanup EXIT

cmake --build --preset windows-mingw --target installer >/dev/null || fail "the installer did not build"
setup="$(ls "$build"/BS2_VORLAN-*-setup.exe)"
stripped="$build/installer"

service_exists() { "$wine" sc query "$service" >/dev/null 2>&1; }
service_gone() { ! service_exists; }
service_state() { "$wine" sc query "$service" 2>/dev/null | tr -d '\r' | grep -q "STATE.*$1"; }
key_exists() { "$wine" reg query "$1" >/dev/null 2>&1; }
settings_kept() { "$wine" reg query "$conf_key" /v E_user_group 2>/dev/null | tr -d '\r' | grep -q "$group"; }
uninstalled() {
  [ ! -e "$dir/BS2_VORLAN.exe" ] && [ ! -e "$dir/BS2_VORLAN_Settings.exe" ] && [ ! -e "$dir/uninstall.exe" ] &&
    service_gone
}
# The uninstaller runs from a copy of itself, so the command returns before it has finished.
uninstall() { # options
  "$wine" "$dir/uninstall.exe" /S "$@" >/dev/null 2>&1 || fail "the silent uninstall $* failed"
}
installed_run() { "$wine" "$dir/BS2_VORLAN.exe" "$@"; }
logs() { cat "$dir"/logs/log_*.log 2>/dev/null | tr -d '\r'; }

install() {
  local rc=0
  "$wine" "$setup" /S >"$work/setup.out" 2>&1 || rc=$?
  [ $rc = 0 ] || fail "the silent install failed (exit status $rc): $(tail -5 "$work/setup.out"); $(ls "$dir" 2>&1)"
  for f in BS2_VORLAN.exe BS2_VORLAN_Settings.exe bbdd.db3 uninstall.exe; do
    [ -f "$dir/$f" ] || fail "the installation has no $f"
  done
  for f in BS2_VORLAN.exe BS2_VORLAN_Settings.exe; do
    cmp -s "$dir/$f" "$stripped/$f" || fail "the installed $f is not the stripped one built"
    x86_64-w64-mingw32-nm "$dir/$f" 2>&1 | grep -q "no symbols" || fail "the installed $f keeps its symbols"
  done
  service_exists || fail "the service $service is not registered"
  # Wine's sc.exe has no "qc": the service's key holds the same.
  "$wine" reg query "$services_key\\$service" 2>&1 | tr -d '\r' >"$work/qc.txt"
  grep -Eq 'Start[[:space:]]+REG_DWORD[[:space:]]+0x2$' "$work/qc.txt" ||
    fail "the service does not start automatically: $(cat "$work/qc.txt")"
  grep -qiF '"C:\Program Files\BS2_VORLAN\BS2_VORLAN.exe"' "$work/qc.txt" ||
    fail "the service does not run the installed program: $(cat "$work/qc.txt")"
  "$wine" reg query "$event_source_key" /v EventMessageFile 2>&1 | tr -d '\r' >"$work/source.txt"
  grep -qiF 'C:\Program Files\BS2_VORLAN\BS2_VORLAN.exe' "$work/source.txt" ||
    fail "the event-log source is not registered with the program as its message file: $(cat "$work/source.txt")"
  [ -f "$shortcut" ] || fail "no Start-menu entry for the settings program"
  # A shell link names its target in UTF-16 or in the ANSI code page.
  python3 - "$shortcut" <<'PY' || fail "the Start-menu entry does not start BS2_VORLAN_Settings.exe"
import sys
data = open(sys.argv[1], "rb").read()
name = "BS2_VORLAN_Settings.exe"
sys.exit(0 if name.encode("utf-16-le") in data or name.encode() in data else 1)
PY
}

say "cmake --install lays down the programs and the journal, and no systemd unit"
cmake --install "$build" --prefix "$work/cmake-install" >/dev/null || fail "cmake --install failed"
[ -f "$work/cmake-install/BS2_VORLAN.exe" ] && [ -f "$work/cmake-install/BS2_VORLAN_Settings.exe" ] &&
  [ -f "$work/cmake-install/bbdd.db3" ] ||
  fail "cmake --install did not lay down both programs and bbdd.db3: $(ls -R "$work/cmake-install")"
if find "$work/cmake-install" -name '*.service' | grep -q .; then fail "cmake --install installed a systemd unit"; fi

# A clean start: no service and no installation left by an earlier run.
"$wine" sc stop "$service" >/dev/null 2>&1 || true
"$wine" sc delete "$service" >/dev/null 2>&1 || true
wait_for 60 service_gone || fail "a service $service of an earlier run does not go away"
"$wine" reg delete "$conf_key" /f >/dev/null 2>&1 || true
rm -rf "$dir" "$shortcut"

say "silent install"
install
[ ! -s "$dir/bbdd.db3" ] || fail "the journal laid down is not empty"

say "configured with the program's own commands, one cycle"
start_vorlan_sim "$here/tools/vorlan-sim/samples/employees.json"
start_sim bs2-sim --login-id admin --password "$bs2_password"
configure installed_run "$port" "$group"
installed_run --run-once >"$work/cycle.out" 2>&1 || fail "the installed program's cycle failed: $(tail -5 "$work/cycle.out")"
# What a cycle leaves in the data folder besides the journal.
data_files() {
  [ -s "$dir/bbdd.db3" ] && [ -f "$dir/bbdd.db3.lock" ] && [ -f "$dir/status.json" ] &&
    ls "$dir"/logs/log_*.log >/dev/null 2>&1 && ls "$dir"/audit/audit_*.jsonl >/dev/null 2>&1
}
data_files || fail "the cycle left no journal, lock, status, log or audit trail: $(ls -R "$dir")"

say "the service starts; an update over it starts it again"
"$wine" sc start "$service" >/dev/null 2>&1 || fail "sc start failed"
wait_for 120 service_state RUNNING || fail "the service did not run"
wait_for 60 eval 'logs | grep -q "BS2_VORLAN: Start - "' || fail "the service did not log its start: $(logs | tail -5)"
starts="$(logs | grep -c 'BS2_VORLAN: Start - ')"
"$wine" "$setup" /S >/dev/null 2>&1 || fail "the silent update failed"
service_state RUNNING || fail "the update left the service $("$wine" sc query "$service" | tr -d '\r' | grep STATE)"
logs | grep -q "Service Stopped" || fail "the update did not stop the service for the new programs"
wait_for 60 eval '[ "$(logs | grep -c "BS2_VORLAN: Start - ")" -gt "$starts" ]' ||
  fail "the service was not started again after the update: $(logs | tail -5)"
data_files || fail "the update did not keep the data files: $(ls -R "$dir")"
settings_kept || fail "the update did not keep the settings"

say "silent uninstall keeps the journal, the logs, the audit trail, the status and the settings"
uninstall
wait_for 180 uninstalled || fail "the uninstaller left the service or the programs: $(ls "$dir" 2>&1)"
[ ! -e "$shortcut" ] || fail "the uninstaller left the Start-menu entry"
key_exists "$event_source_key" && fail "the uninstaller left the event-log source"
data_files || fail "the uninstaller did not keep the data files: $(ls -R "$dir")"
settings_kept || fail "the uninstaller did not keep the settings"

say "install again over the kept files, then uninstall with /PURGE"
install
[ -s "$dir/bbdd.db3" ] || fail "the installer replaced the existing journal"
# The data files this cycle had no cause to write (the companies' group names, the alerts' state,
# a brake's release), laid down as the service writes them, so that the purge meets each one.
for f in group-names.json alert-state.json brake-release.json; do
  [ -e "$dir/$f" ] || printf '{}\n' >"$dir/$f"
done
uninstall /PURGE
purged() { uninstalled && [ ! -e "$dir" ] && ! key_exists "$conf_key"; }
wait_for 180 purged || fail "/PURGE left files or settings behind: $(ls -R "$dir" 2>&1)"
[ ! -e "$shortcut" ] || fail "/PURGE left the Start-menu entry"
key_exists "$event_source_key" && fail "/PURGE left the event-log source"

say "PASSED: install, a cycle, an update over the running service, uninstall keeping or purging the data"
