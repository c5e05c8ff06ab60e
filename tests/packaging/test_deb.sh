#!/usr/bin/env bash
# Builds the Debian package (preset "package") and checks it: control fields, file list and modes,
# stripped programs, maintainer scripts; then installs, removes and purges it into a private root
# with "dpkg --root" (the machine's own installation is never touched), and checks what the
# maintainer scripts did and that the installed unit's systemd exposure stays at 3.0 or below.
# Prints one line per check and ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$here"
passed=0
failed=0
check() { # check "what" command...
    local what="$1"
    shift
    if "$@" >/dev/null 2>&1; then
        passed=$((passed + 1))
        echo "ok   $what"
    else
        failed=$((failed + 1))
        echo "FAIL $what"
    fi
}
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit $?
}

mkdir -p build
log="$here/build/package-build.log"
if ! cmake --workflow --preset package >"$log" 2>&1; then
    tail -n 40 "$log"
    failed=1
    echo "FAIL the package builds (cmake --workflow --preset package)"
    finish
fi
deb="$here/build/package/bs2-vorlan_1.0.0_amd64.deb"
check "the package is bs2-vorlan_1.0.0_amd64.deb" test -f "$deb"
[ -f "$deb" ] || finish

field() { dpkg-deb -f "$deb" "$1"; }
check "Package: bs2-vorlan" test "$(field Package)" = bs2-vorlan
check "Version: 1.0.0" test "$(field Version)" = 1.0.0
check "Architecture: amd64" test "$(field Architecture)" = amd64
check "Section: admin" test "$(field Section)" = admin
check "Depends computed from the programs (libc6, libcurl4, Qt)" \
    bash -c '[[ "$0" == *"libc6 (>="* && "$0" == *libcurl4* && "$0" == *libqt6widgets6* ]]' "$(field Depends)"
check "Maintainer and Description set" test -n "$(field Maintainer)" -a -n "$(field Description)"

listing="$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')"
expect_file() { # mode owner path
    grep -qxF -e "$1 $2 ./$3" <<<"$listing"
}
check "BS2_VORLAN 0755 root" expect_file -rwxr-xr-x root/root opt/bs2_vorlan/BS2_VORLAN
check "BS2_VORLAN_Settings 0755 root" expect_file -rwxr-xr-x root/root opt/bs2_vorlan/BS2_VORLAN_Settings
check "unit 0644 in /lib/systemd/system" expect_file -rw-r--r-- root/root lib/systemd/system/BS2_VORLAN_Service.service
check "man page BS2_VORLAN(8)" expect_file -rw-r--r-- root/root usr/share/man/man8/BS2_VORLAN.8.gz
check "man page BS2_VORLAN_Settings(8)" expect_file -rw-r--r-- root/root usr/share/man/man8/BS2_VORLAN_Settings.8.gz
check "README" expect_file -rw-r--r-- root/root usr/share/doc/bs2-vorlan/README.md
files="$(grep -c '^-' <<<"$listing")"
check "nothing else is shipped (7 files; the journal is laid down by postinst)" test "$files" = 7

work="$(mktemp -d /tmp/bs2v-deb.XXXXXX)"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/x"
dpkg-deb -e "$deb" "$work/control"
for p in BS2_VORLAN BS2_VORLAN_Settings; do
    check "$p is stripped (no symbol table)" bash -c "! readelf -S '$work/x/opt/bs2_vorlan/$p' | grep -q '\.symtab'"
done
for s in postinst prerm postrm; do
    check "$s is an executable script" test -x "$work/control/$s"
done
check "the packaged unit is the one --install writes" grep -qx 'ExecStart="/opt/bs2_vorlan/BS2_VORLAN"' \
    "$work/x/lib/systemd/system/BS2_VORLAN_Service.service"
check "BS2_VORLAN --version" bash -c "'$work/x/opt/bs2_vorlan/BS2_VORLAN' --version | grep -q '^BS2_VORLAN V.1.0.0 (commit '"
check "BS2_VORLAN_Settings --version without a display" \
    bash -c "env -u DISPLAY -u QT_QPA_PLATFORM '$work/x/opt/bs2_vorlan/BS2_VORLAN_Settings' --version | grep -q '^BS2_VORLAN_Settings V.1.0.0'"

if command -v systemd-analyze >/dev/null; then
    unit="$work/BS2_VORLAN_Service.service"
    sed 's|^ExecStart=.*|ExecStart="/bin/true"|' "$work/x/lib/systemd/system/BS2_VORLAN_Service.service" >"$unit"
    exposure="$(systemd-analyze security --offline=yes "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')"
    echo "     systemd-analyze security: exposure ${exposure:-?}"
    check "systemd-analyze security: exposure 3.0 or below" systemd-analyze security --offline=yes --threshold=30 "$unit"
    check "systemd-analyze verify" systemd-analyze verify --man=no "$unit"
fi

# Install, remove and purge into a root of its own. The maintainer scripts run without a chroot
# and honour DPKG_ROOT.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info" "$root/etc/systemd/system"
: >"$root/var/lib/dpkg/status"
dpkg_root() {
    dpkg --root="$root" --admindir="$root/var/lib/dpkg" --force-script-chrootless --force-depends \
        --log=/dev/null "$@"
}
check "dpkg --root installs it" dpkg_root -i "$deb"
check "programs in /opt/bs2_vorlan" test -x "$root/opt/bs2_vorlan/BS2_VORLAN" -a -x "$root/opt/bs2_vorlan/BS2_VORLAN_Settings"
check "postinst laid down the empty journal, mode 0600" \
    bash -c "test -f '$root/opt/bs2_vorlan/bbdd.db3' -a ! -s '$root/opt/bs2_vorlan/bbdd.db3' && test \"\$(stat -c %a '$root/opt/bs2_vorlan/bbdd.db3')\" = 600"
check "postinst made the settings folder, mode 0700" \
    test "$(stat -c %a "$root/etc/bs2_vorlan/registry" 2>/dev/null)" = 700
if command -v systemctl >/dev/null; then
    check "postinst enabled the unit" test -L "$root/etc/systemd/system/multi-user.target.wants/BS2_VORLAN_Service.service"
fi

# The package is built without the test hooks: a redirected systemctl is never run.
if [ "$(systemctl is-system-running 2>/dev/null)" = offline ] || ! command -v systemctl >/dev/null; then
    printf '#!/bin/sh\ntouch "%s/hook-used"\necho running\n' "$work" >"$work/fake-systemctl"
    chmod 755 "$work/fake-systemctl"
    out="$(BS2_VORLAN_SYSTEMCTL="$work/fake-systemctl" BS2_VORLAN_UNIT_DIR="$work/units" \
        BS2_VORLAN_REGISTRY_ROOT="$work/registry" "$root/opt/bs2_vorlan/BS2_VORLAN" --install 2>&1)"
    rc=$?
    check "without systemd --install refuses (exit 1) and says so" \
        bash -c "[ $rc = 1 ] && [[ \"\$0\" == *'systemd is not running on this machine'* ]]" "$out"
    check "the test-only systemctl hook is ignored by the package build" test ! -e "$work/hook-used"
    check "nothing written to a unit folder" test ! -e "$work/units"
fi

echo data >"$root/opt/bs2_vorlan/bbdd.db3"
mkdir -p "$root/opt/bs2_vorlan/logs" && echo line >"$root/opt/bs2_vorlan/logs/log_20250101.log"
check "dpkg --root removes it" dpkg_root -r bs2-vorlan
check "the programs are gone" test ! -e "$root/opt/bs2_vorlan/BS2_VORLAN"
check "a removal keeps the journal, the logs and the settings" \
    test -s "$root/opt/bs2_vorlan/bbdd.db3" -a -f "$root/opt/bs2_vorlan/logs/log_20250101.log" -a -d "$root/etc/bs2_vorlan/registry"
if command -v systemctl >/dev/null; then
    check "prerm disabled the unit" test ! -e "$root/etc/systemd/system/multi-user.target.wants/BS2_VORLAN_Service.service"
fi
check "dpkg --root purges it" dpkg_root -P bs2-vorlan
check "a purge removes the data folder and the settings" test ! -e "$root/opt/bs2_vorlan" -a ! -e "$root/etc/bs2_vorlan"
finish
