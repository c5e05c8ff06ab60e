#!/usr/bin/env bash
# Makes, once, the Debian 12 root the boot test boots with systemd-nspawn, and prints its folder.
# It is cached outside the clone, in a folder named after its recipe:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/bs2_vorlan/debian12-boot-<hash of the recipe>/
# so a root made by another recipe is never reused, and is built in a temporary folder beside it
# and renamed when complete, so that no reader ever sees half a root. A second run finds it and
# downloads nothing. The root holds systemd and the libraries that the service package and the
# simulators link, so that installing the package inside needs no network.
set -euo pipefail

cache="${BS2V_BOOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/bs2_vorlan}"
suite=bookworm
variant=minbase
include=systemd,systemd-sysv,dbus,libcurl4,libsqlite3-0,libssl3,libcpp-httplib0.11,libbrotli1,zlib1g
# Bumped whenever the steps below change.
steps=r1
recipe="debootstrap --variant=$variant --include=$include $suite; $steps"
name="debian12-boot-$(printf '%s' "$recipe" | sha256sum | cut -c1-12)"
final="$cache/$name"

say() { printf 'debian-root: %s\n' "$*" >&2; }

if [ -x "$final/root/lib/systemd/systemd" ]; then
    echo "$final/root"
    exit 0
fi
command -v debootstrap >/dev/null || {
    say "no debootstrap (Debian: debootstrap)"
    exit 1
}

# The host's own Debian archive, as its apt sources name it.
mirror="$(sed -n 's|^URIs: *\(http[^ ]*/debian\)/*$|\1|p; s|^deb  *\(http[^ ]*/debian\)/* .*|\1|p' \
    /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | head -n1 || true)"
mirror="${mirror:-http://deb.debian.org/debian}"

mkdir -p "$cache"
tmp="$(mktemp -d "$cache/.tmp-$name.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
say "making $final from $mirror (once; about a minute)"
if ! debootstrap --variant="$variant" --include="$include" "$suite" "$tmp/root" "$mirror" >"$tmp/debootstrap.log" 2>&1; then
    tail -n 20 "$tmp/debootstrap.log" >&2
    say "debootstrap failed"
    exit 1
fi
# Nothing in the booted root may take the package lock or reach the network on its own.
for unit in apt-daily.timer apt-daily-upgrade.timer; do
    ln -sf /dev/null "$tmp/root/etc/systemd/system/$unit"
done
echo bs2v-boot >"$tmp/root/etc/hostname"
echo "$recipe" >"$tmp/recipe"
# Another run may have finished first: its root is as good as this one.
if mv -T "$tmp" "$final" 2>/dev/null; then
    trap - EXIT
fi
echo "$final/root"
