#!/usr/bin/env bash
# Builds the Debian packages (preset "package") and checks them: control fields, file lists and
# modes, stripped and hardened programs, man pages, the operator's README, changelog and
# copyright, lintian, the unit's systemd checks and exposure; then installs, upgrades, removes and
# purges the service package in a private root with "dpkg --root" (the machine's own installation
# is never touched) and checks what the maintainer scripts did.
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
# Packages of earlier commits carry other versions: only this build's are left to check.
rm -f "$here"/build/package/bs2-vorlan*_*.deb
if ! cmake --workflow --preset package >"$log" 2>&1; then
    tail -n 40 "$log"
    failed=1
    echo "FAIL the packages build (cmake --workflow --preset package)"
    finish
fi
version="$(cat "$here/build/package/packaging/version")"
deb="$here/build/package/bs2-vorlan_${version}_amd64.deb"
settings_deb="$here/build/package/bs2-vorlan-settings_${version}_amd64.deb"
check "the version moves with the commit (1.0.0+git<time>.<commit>): $version" \
    bash -c '[[ "$0" =~ ^1\.0\.0\+git[0-9]{14}\.[0-9a-f]{7,}$ ]]' "$version"
check "two packages from one build: bs2-vorlan and bs2-vorlan-settings" test -f "$deb" -a -f "$settings_deb"
[ -f "$deb" ] && [ -f "$settings_deb" ] || finish

field() { dpkg-deb -f "$1" "$2"; }
for d in "$deb" "$settings_deb"; do
    name="$(basename "$d" | cut -d_ -f1)"
    check "$name: Package, Version, Architecture, Section" test "$(field "$d" Package)/$(field "$d" Version)/$(
        field "$d" Architecture)/$(field "$d" Section)" = "$name/$version/amd64/admin"
    check "$name: a Maintainer with a name and an address, not on localhost" \
        bash -c '[[ "$0" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ && "$0" != *localhost* ]]' "$(field "$d" Maintainer)"
    check "$name: a Description with a synopsis and a text" \
        bash -c '[[ "$(wc -l <<<"$0")" -ge 2 ]]' "$(field "$d" Description)"
done
depends="$(field "$deb" Depends)"
check "bs2-vorlan depends on what the service links (libc6, libcurl4, libsqlite3-0), never on Qt" \
    bash -c '[[ "$0" == *"libc6 (>="* && "$0" == *libcurl4* && "$0" == *libsqlite3-0* && "$0" != *qt* ]]' "$depends"
check "bs2-vorlan-settings depends on bs2-vorlan of its version, and on Qt" \
    bash -c '[[ "$0" == *"bs2-vorlan (= $1)"* && "$0" == *libqt6widgets6* ]]' "$(field "$settings_deb" Depends)" "$version"

listing() { dpkg-deb -c "$1" | awk '{ line = $1 " " $2 " " $6; if ($7 != "") line = line " " $7 " " $8; print line }'; }
service_files="$(listing "$deb")"
settings_files="$(listing "$settings_deb")"
has() { # has "<listing>" "mode owner path [-> target]"
    grep -qxF -e "$2" <<<"$1"
}
check "BS2_VORLAN 0755 root in /opt/bs2_vorlan" has "$service_files" "-rwxr-xr-x root/root ./opt/bs2_vorlan/BS2_VORLAN"
check "/usr/sbin/BS2_VORLAN links to it" has "$service_files" \
    "lrwxrwxrwx root/root ./usr/sbin/BS2_VORLAN -> /opt/bs2_vorlan/BS2_VORLAN"
check "unit 0644 in /lib/systemd/system" has "$service_files" \
    "-rw-r--r-- root/root ./lib/systemd/system/BS2_VORLAN_Service.service"
for f in usr/share/man/man8/BS2_VORLAN.8.gz usr/share/doc/bs2-vorlan/README.md usr/share/doc/bs2-vorlan/copyright \
    usr/share/doc/bs2-vorlan/changelog.gz usr/share/lintian/overrides/bs2-vorlan; do
    check "bs2-vorlan: $f 0644" has "$service_files" "-rw-r--r-- root/root ./$f"
done
check "bs2-vorlan ships 8 files (the journal is laid down by postinst)" test "$(grep -c '^[-l]' <<<"$service_files")" = 8
check "BS2_VORLAN_Settings 0755 root in /opt/bs2_vorlan" has "$settings_files" \
    "-rwxr-xr-x root/root ./opt/bs2_vorlan/BS2_VORLAN_Settings"
check "/usr/sbin/BS2_VORLAN_Settings links to it" has "$settings_files" \
    "lrwxrwxrwx root/root ./usr/sbin/BS2_VORLAN_Settings -> /opt/bs2_vorlan/BS2_VORLAN_Settings"
for f in usr/share/man/man8/BS2_VORLAN_Settings.8.gz usr/share/doc/bs2-vorlan-settings/copyright \
    usr/share/doc/bs2-vorlan-settings/changelog.gz usr/share/lintian/overrides/bs2-vorlan-settings; do
    check "bs2-vorlan-settings: $f 0644" has "$settings_files" "-rw-r--r-- root/root ./$f"
done
check "bs2-vorlan-settings ships 6 files" test "$(grep -c '^[-l]' <<<"$settings_files")" = 6

work="$(mktemp -d /tmp/bs2v-deb.XXXXXX)"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/x"
dpkg-deb -x "$settings_deb" "$work/x"
dpkg-deb -e "$deb" "$work/control"
for p in BS2_VORLAN BS2_VORLAN_Settings; do
    exe="$work/x/opt/bs2_vorlan/$p"
    check "$p is stripped (no symbol table, no .comment)" bash -c "! readelf -S '$exe' | grep -qE '\.symtab|\.comment'"
    check "$p has full RELRO (GNU_RELRO, BIND_NOW) and is PIE" \
        bash -c "readelf -lW '$exe' | grep -q GNU_RELRO && readelf -dW '$exe' | grep -q 'FLAGS_1.*NOW.*PIE'"
    check "$p is built with _FORTIFY_SOURCE (it calls the checked functions)" \
        bash -c "readelf --dyn-syms -W '$exe' | grep -q '__[a-z]*_chk@'"
done
for s in postinst prerm postrm; do
    check "$s is an executable script" test -x "$work/control/$s"
done
check "the maintainer scripts register the unit the deb-systemd-helper way" \
    bash -c "grep -q 'deb-systemd-helper --quiet was-enabled' '$work/control/postinst' && ! grep -q 'systemctl enable' '$work/control/postinst'"
unit="$work/x/lib/systemd/system/BS2_VORLAN_Service.service"
check "the packaged unit runs /opt/bs2_vorlan/BS2_VORLAN" grep -qx 'ExecStart="/opt/bs2_vorlan/BS2_VORLAN"' "$unit"
check "the unit has Documentation=man:BS2_VORLAN(8)" grep -qx 'Documentation=man:BS2_VORLAN(8)' "$unit"
check "the unit allows @chown after its deny list (SQLite as root)" \
    bash -c "grep -A3 -x 'SystemCallFilter=~@privileged @resources' '$unit' | grep -qx 'SystemCallFilter=@chown'"
check "BS2_VORLAN --version" bash -c "'$work/x/opt/bs2_vorlan/BS2_VORLAN' --version | grep -q '^BS2_VORLAN V.1.0.0 (commit '"
check "BS2_VORLAN_Settings --version without a display" \
    bash -c "env -u DISPLAY -u QT_QPA_PLATFORM '$work/x/opt/bs2_vorlan/BS2_VORLAN_Settings' --version | grep -q '^BS2_VORLAN_Settings V.1.0.0'"

man="$(zcat "$work/x/usr/share/man/man8/BS2_VORLAN.8.gz")"
for want in 'BS2_VORLAN status' 'BS2_VORLAN plan' 'BS2_VORLAN explain' 'BS2_VORLAN sync' 'BS2_VORLAN brake release' \
    'BS2_VORLAN config set' '.SH EXIT STATUS' '.B log\-retention\-days' '.SH JOURNAL'; do
    check "BS2_VORLAN(8) has: $want" grep -qF -e "$want" <<<"$man"
done
check "BS2_VORLAN(8): no placeholder left" bash -c '! grep -q "@[A-Z_]*@" <<<"$0"' "$man"
check "BS2_VORLAN_Settings(8) lists --screenshot from its --help" \
    bash -c "zcat '$work/x/usr/share/man/man8/BS2_VORLAN_Settings.8.gz' | grep -qF -e '--screenshot'"
if command -v man >/dev/null; then
    check "man renders BS2_VORLAN(8) without a warning" \
        bash -c "[ -z \"\$(MANWIDTH=80 man --warnings -l '$work/x/usr/share/man/man8/BS2_VORLAN.8.gz' 2>&1 >/dev/null)\" ]"
fi
readme="$work/x/usr/share/doc/bs2-vorlan/README.md"
check "the packaged README is the operator's text (no build paths, no pictures, no sources)" \
    bash -c "grep -q 'Installing on Linux\|sudo BS2_VORLAN config defaults' '$readme' && ! grep -qE 'build/|!\[|scripts/|cmake ' '$readme'"
check "the changelog's latest entry is this version" \
    bash -c "zcat '$work/x/usr/share/doc/bs2-vorlan/changelog.gz' | head -n1 | grep -qF 'bs2-vorlan ($version) '"
check "the copyright file holds the notice" grep -q '^ Copyright (C) [0-9]* DRAVEK. All rights reserved.' \
    "$work/x/usr/share/doc/bs2-vorlan/copyright"

if command -v lintian >/dev/null; then
    lintian_out="$(lintian --fail-on error,warning "$deb" "$settings_deb" 2>&1)"
    rc=$?
    sed 's/^/     lintian: /' <<<"$lintian_out" | grep -v 'running with root privileges'
    check "lintian: no error and no warning (intended tags overridden with their reason)" test "$rc" = 0
fi

if command -v systemd-analyze >/dev/null; then
    copy="$work/BS2_VORLAN_Service.service"
    sed 's|^ExecStart=.*|ExecStart="/bin/true"|' "$unit" >"$copy"
    exposure="$(systemd-analyze security --offline=yes "$copy" 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')"
    echo "     systemd-analyze security: exposure ${exposure:-?}"
    check "systemd-analyze security: exposure 2.0 or below" systemd-analyze security --offline=yes --threshold=20 "$copy"
    check "systemd-analyze verify" systemd-analyze verify --man=no "$copy"
fi

# Install, upgrade, remove and purge into a root of its own. The maintainer scripts run without
# a chroot and honour DPKG_ROOT, as deb-systemd-helper does.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info" "$root/etc/systemd/system"
: >"$root/var/lib/dpkg/status"
dpkg_root() {
    dpkg --root="$root" --admindir="$root/var/lib/dpkg" --force-script-chrootless --force-depends \
        --log=/dev/null "$@"
}
wants="$root/etc/systemd/system/multi-user.target.wants/BS2_VORLAN_Service.service"
check "dpkg --root installs bs2-vorlan" dpkg_root -i "$deb"
check "the program in /opt/bs2_vorlan, its link in /usr/sbin" \
    test -x "$root/opt/bs2_vorlan/BS2_VORLAN" -a -L "$root/usr/sbin/BS2_VORLAN"
check "postinst laid down the empty journal, mode 0600" \
    bash -c "test -f '$root/opt/bs2_vorlan/bbdd.db3' -a ! -s '$root/opt/bs2_vorlan/bbdd.db3' && test \"\$(stat -c %a '$root/opt/bs2_vorlan/bbdd.db3')\" = 600"
check "postinst made the settings folder, mode 0700" \
    test "$(stat -c %a "$root/etc/bs2_vorlan/registry" 2>/dev/null)" = 700
check "postinst enabled the unit at the first installation" test -L "$wants"

# The administrator disables it; an upgrade (the same files under a higher version) keeps that.
rm -f "$wants"
dpkg-deb -R "$deb" "$work/upgrade"
sed -i "s/^Version: .*/Version: ${version}.1/" "$work/upgrade/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/upgrade" "$work/upgrade.deb" >/dev/null 2>&1
check "dpkg --root upgrades to ${version}.1" dpkg_root -i "$work/upgrade.deb"
check "a disabled unit stays disabled across the upgrade" test ! -e "$wants" -a ! -L "$wants"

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
check "the program and its link are gone" test ! -e "$root/opt/bs2_vorlan/BS2_VORLAN" -a ! -L "$root/usr/sbin/BS2_VORLAN"
check "a removal keeps the journal, the logs and the settings" \
    test -s "$root/opt/bs2_vorlan/bbdd.db3" -a -f "$root/opt/bs2_vorlan/logs/log_20250101.log" -a -d "$root/etc/bs2_vorlan/registry"
check "dpkg --root purges it" dpkg_root -P bs2-vorlan
check "a purge removes the data folder and the settings" test ! -e "$root/opt/bs2_vorlan" -a ! -e "$root/etc/bs2_vorlan"
check "a purge leaves no unit link or mask behind" \
    bash -c "[ -z \"\$(find '$root/etc/systemd' -name 'BS2_VORLAN_Service*' 2>/dev/null)\" ]"
finish
