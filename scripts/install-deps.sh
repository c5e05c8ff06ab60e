#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing (dpkg-dev,
# systemd and lintian for the packages, their dependencies and the checks of their unit; systemd
# is not started; systemd-container and debootstrap for the boot test of the installed package;
# Xvfb, openbox and xprop: the settings program's window tests run under a real window manager).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev rapidjson-dev libsqlitecpp-dev libsqlite3-dev sqlite3
  libhowardhinnant-date-dev libboost-dev libssl-dev libcli11-dev
  qt6-base-dev libgl-dev libgtest-dev libgmock-dev libcpp-httplib-dev
  libbenchmark-dev clang-format clang-tidy python3 curl
  clang libclang-rt-14-dev lld
  dpkg-dev systemd lintian systemd-container debootstrap
  xvfb openbox x11-utils
  python3-aiosmtpd
)

# Only with --windows: the MinGW-w64 cross-build (scripts/windows-tests.sh): the compilers,
# GoogleTest's sources, what builds the third-party libraries from Debian's source packages
# (dpkg-source; tclsh makes SQLite's amalgamation), Wine to run the programs, NSIS for the
# installer, and fonts for the settings program's tests on the offscreen platform under Wine.
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix mingw-w64 googletest wine64 wine dpkg-dev tcl nsis fonts-dejavu-core
)
if [ "${1:-}" = "--windows" ]; then
  PACKAGES+=("${WINDOWS_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
