#!/usr/bin/env bash
# The NSIS installer under Wine: builds it (target "installer" of the windows-mingw build), installs
# silently, checks the programs, the empty journal and the registered service (automatic start),
# starts the service, uninstalls silently and checks that the service and the programs are gone
# while the journal, the logs and the settings stay; then installs again and uninstalls with /PURGE,
# which removes those too. Called by scripts/windows-tests.sh (one wineserver for the whole run).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

build="$here/build/windows-mingw"
source scripts/wine-env.sh
service=BS2_VORLAN_Service
conf_key='HKLM\SYSTEM\CurrentControlSet\Services\BS2_VORLAN_CONF'
dir="$WINEPREFIX/drive_c/Program Files/BS2_VORLAN"

fail() {
  printf 'windows-installer: FAILURE: %s\n' "$*" >&2
  exit 1
}
say() { printf 'windows-installer: %s\n' "$*"; }
wait_for() { # seconds, command...: bounded wait until the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

cmake --build --preset windows-mingw --target installer >/dev/null || fail "the installer did not build"
setup="$(ls "$build"/BS2_VORLAN-*-setup.exe)"

service_exists() { "$wine" sc query "$service" >/dev/null 2>&1; }
service_gone() { ! service_exists; }
service_state() { "$wine" sc query "$service" 2>/dev/null | tr -d '\r' | grep -q "STATE.*$1"; }
settings_kept() { "$wine" reg query "$conf_key" /v E_user_group 2>/dev/null | tr -d '\r' | grep -q 'Installer Test'; }
uninstalled() {
  [ ! -e "$dir/BS2_VORLAN.exe" ] && [ ! -e "$dir/BS2_VORLAN_Settings.exe" ] && [ ! -e "$dir/uninstall.exe" ] &&
    service_gone
}
# The settings program is in the installer when this build makes it.
settings_exe=""
if grep -q '^BS2V_BUILD_SETTINGS:BOOL=ON$' "$build/CMakeCache.txt"; then
  settings_exe="$build/settings/BS2_VORLAN_Settings.exe"
fi

# A clean start: no service and no installation left by an earlier run.
"$wine" sc stop "$service" >/dev/null 2>&1 || true
"$wine" sc delete "$service" >/dev/null 2>&1 || true
wait_for 60 service_gone || fail "a service $service of an earlier run does not go away"
rm -rf "$dir"

install() {
  "$wine" "$setup" /S >/dev/null 2>&1 || fail "the silent install failed"
  for f in BS2_VORLAN.exe bbdd.db3 uninstall.exe; do
    [ -f "$dir/$f" ] || fail "the installation has no $f"
  done
  cmp -s "$dir/BS2_VORLAN.exe" "$build/service/BS2_VORLAN.exe" || fail "the installed BS2_VORLAN.exe is not the one built"
  if [ -n "$settings_exe" ]; then
    cmp -s "$dir/BS2_VORLAN_Settings.exe" "$settings_exe" || fail "the installer did not install BS2_VORLAN_Settings.exe"
  fi
  service_exists || fail "the service $service is not registered"
  # Wine's sc.exe has no "qc": the service's key holds the same.
  "$wine" reg query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$service" 2>&1 | tr -d '\r' >"$work/qc.txt"
  grep -Eq 'Start[[:space:]]+REG_DWORD[[:space:]]+0x2$' "$work/qc.txt" ||
    fail "the service does not start automatically: $(cat "$work/qc.txt")"
  grep -qiF '"C:\Program Files\BS2_VORLAN\BS2_VORLAN.exe"' "$work/qc.txt" ||
    fail "the service does not run the installed program: $(cat "$work/qc.txt")"
}

work="$(mktemp -d /tmp/bs2v-wine-installer.XXXXXX)"
trap 'rm -rf "$work"' EXIT

say "cmake --install lays down the programs and the journal, and no systemd unit"
cmake --install "$build" --prefix "$work/cmake-install" >/dev/null || fail "cmake --install failed"
[ -f "$work/cmake-install/BS2_VORLAN.exe" ] && [ -f "$work/cmake-install/bbdd.db3" ] ||
  fail "cmake --install did not lay down BS2_VORLAN.exe and bbdd.db3: $(ls -R "$work/cmake-install")"
if find "$work/cmake-install" -name '*.service' | grep -q .; then fail "cmake --install installed a systemd unit"; fi

say "silent install"
install
[ ! -s "$dir/bbdd.db3" ] || fail "the journal laid down is not empty"
# What an administrator's use leaves: a setting, a journal with content, a log.
"$wine" "$dir/BS2_VORLAN.exe" config set E_user_group "Installer Test" >/dev/null || fail "config set failed"
printf 'journal' >"$dir/bbdd.db3"
mkdir -p "$dir/logs" && printf 'a line\n' >"$dir/logs/log_20260101.log"

say "the service starts"
"$wine" sc start "$service" >/dev/null 2>&1 || fail "sc start failed"
wait_for 120 service_state RUNNING || fail "the service did not run"

say "silent uninstall keeps the journal, the logs and the settings"
"$wine" "$dir/uninstall.exe" /S >/dev/null 2>&1 || fail "the silent uninstall failed"
# The uninstaller runs from a copy of itself, so the command returns before it has finished.
wait_for 180 uninstalled || fail "the uninstaller left the service or the programs: $(ls "$dir" 2>&1)"
[ "$(cat "$dir/bbdd.db3")" = "journal" ] || fail "the uninstaller did not keep the journal"
[ -f "$dir/logs/log_20260101.log" ] || fail "the uninstaller did not keep the logs"
settings_kept || fail "the uninstaller did not keep the settings"

say "install again over the kept files, then uninstall with /PURGE"
install
[ "$(cat "$dir/bbdd.db3")" = "journal" ] || fail "the installer replaced an existing journal"
"$wine" "$dir/uninstall.exe" /S /PURGE >/dev/null 2>&1 || fail "the silent uninstall with /PURGE failed"
purged() { uninstalled && [ ! -e "$dir" ] && ! settings_kept; }
wait_for 180 purged || fail "/PURGE left files or settings behind: $(ls -R "$dir" 2>&1)"

say "PASSED: silent install, service registered, uninstall keeps or purges the data as asked"
