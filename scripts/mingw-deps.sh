#!/usr/bin/env bash
# Builds the third-party libraries of the Windows programs for MinGW-w64 from Debian's source
# packages and caches them outside the clone, in a folder named after their versions:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/bs2_vorlan/mingw-<versions>/
# libcurl (Schannel, the Windows TLS), SQLite, SQLiteCpp and OpenSSL (for Boost.Beast's wss and
# the simulator's HTTPS), all static, and cpp-httplib's single header (Debian's own package ships
# it split, for a library built for Linux). The other header-only libraries come from the host's
# /usr/include.
# The sources come through apt with a private configuration (its lists and downloads below the
# cache folder); the machine's own package lists are never touched.
# Prints the folder (a CMake prefix) as its last line; a second run finds it and builds nothing.
#
# With --qt it builds Qt 6 Base (Core, Gui, Widgets, Test; static) from Debian's qt6-base instead,
# with the host's Qt tools of the same version, into mingw-qt<versions>/, for the settings program.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
cache="${BS2V_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/bs2_vorlan}"
jobs="${BS2V_MINGW_JOBS:-$(nproc)}"
triplet=x86_64-w64-mingw32
# Bumped whenever the recipe below changes, so a cache built by another recipe is not reused.
recipe=r1
packages=(curl sqlite3 sqlitecpp openssl cpp-httplib)
qt_recipe=r3
mode=libraries
if [ "${1:-}" = "--qt" ]; then
  mode=qt
  packages=(qt6-base)
fi

say() { printf 'mingw-deps: %s\n' "$*" >&2; }
fail() {
  say "$*"
  exit 1
}

command -v "$triplet-gcc-posix" >/dev/null || fail "no $triplet-gcc-posix (Debian: g++-mingw-w64-x86-64-posix)"
command -v dpkg-source >/dev/null || fail "no dpkg-source (Debian: dpkg-dev)"
command -v tclsh >/dev/null || fail "no tclsh, needed to make SQLite's amalgamation (Debian: tcl)"

# --- private apt configuration: Debian's source lists, from the host's own archive lines -------
apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$cache/sources"
sources="$apt_dir/parts/debian-src.sources"
if [ ! -s "$sources" ]; then
  # The host's archives (deb822 or one-line form), as deb-src entries.
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && sed -e 's/^Types:.*/Types: deb-src/' "$f" && echo
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] && sed -n -e 's/^deb \(.*\)/deb-src \1/p' "$f"
    done
  } >"$sources.tmp"
  # Only Debian's own archive: third-party repositories carry no sources of these packages.
  python3 - "$sources.tmp" >"$sources" <<'PY'
import sys
text = open(sys.argv[1]).read()
out = []
for stanza in text.split("\n\n"):
    if "debian.org" in stanza or "debian-security" in stanza:
        out.append(stanza.strip())
print("\n\n".join(out))
PY
  rm -f "$sources.tmp"
  [ -s "$sources" ] || fail "no Debian archive found in /etc/apt to take source packages from"
fi
apt_opts=(-o "Dir::Etc::sourcelist=/dev/null" -o "Dir::Etc::sourceparts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root" -o "Acquire::Retries=3")
if ! ls "$apt_dir/lists/"*Sources* >/dev/null 2>&1; then
  say "fetching Debian's source lists (private apt state in $apt_dir)"
  apt-get "${apt_opts[@]}" -qq update >&2 || fail "apt-get update of the source lists failed"
fi

# --- versions: the newest each package offers whose source can be had ------------------------
# A source already downloaded wins, so a second run needs no network.
declare -A version
for p in "${packages[@]}"; do
  mapfile -t candidates < <(apt-cache "${apt_opts[@]}" showsrc "$p" 2>/dev/null |
    sed -n 's/^Version: //p' | sort -u | sort -r -V)
  [ ${#candidates[@]} -gt 0 ] || fail "no source package $p in the Debian lists"
  chosen=""
  for v in "${candidates[@]}"; do
    dsc="$cache/sources/${p}_${v#*:}.dsc"
    if [ -f "$dsc" ]; then
      chosen="$v"
      break
    fi
  done
  if [ -z "$chosen" ]; then
    for v in "${candidates[@]}"; do
      say "downloading the source of $p $v"
      if (cd "$cache/sources" && apt-get "${apt_opts[@]}" -qq source --download-only "$p=$v" >&2); then
        chosen="$v"
        break
      fi
      say "the source of $p $v cannot be downloaded; trying an older version"
    done
  fi
  [ -n "$chosen" ] || fail "no version of the source package $p could be downloaded"
  version[$p]="$chosen"
done

gcc_version="$("$triplet-gcc-posix" -dumpversion)"

# The toolchain of the libraries' own builds: the project's compilers, this prefix's libraries.
write_toolchain() { # file, prefix
  cat >"$1" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $triplet-gcc-posix)
set(CMAKE_CXX_COMPILER $triplet-g++-posix)
set(CMAKE_RC_COMPILER $triplet-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$triplet $2)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

if [ "$mode" = qt ]; then
  v="${version[qt6-base]#*:}"
  host_qt="$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null || true)"
  [ "${host_qt%%+*}" = "${v%%+*}" ] ||
    fail "the host's Qt tools (qt6-base-dev ${host_qt:-missing}) are not Qt ${v%%+*}, which the cross-build needs"
  key="$(printf 'qt%s-gcc%s-%s' "$v" "$gcc_version" "$qt_recipe" | tr '~+:' '___')"
  prefix="$cache/mingw-$key"
  # One builder per recipe on the machine: a second run waits for the first and reuses its result.
  exec 9>"$cache/.lock-$key"
  flock 9
  if [ -f "$prefix/.complete" ]; then
    say "reusing $prefix"
    echo "$prefix"
    exit 0
  fi
  say "building Qt into $prefix (once for this version)"
  start=$(date +%s)
  # Built and installed in folders of this run, renamed into place once complete: no reader ever
  # sees half a prefix.
  work="$cache/work-$key.$$"
  staging="$prefix.tmp.$$"
  trap 'rm -rf "$work" "$staging"' EXIT
  rm -rf "$prefix"
  mkdir -p "$work" "$staging"
  (cd "$work" && dpkg-source --no-check --no-copy -x "$cache/sources/qt6-base_${v}.dsc" qt6-base >&2 2>/dev/null)
  write_toolchain "$work/toolchain.cmake" "$prefix"
  # Only what the settings program uses; static, so that its programs run from their own folder.
  # No tablet events: their Windows support needs wintab.h, which Debian's source leaves out. No
  # Direct2D platform plugin (a second copy of the Windows one), no JPEG or GIF (the program
  # writes PNG only).
  cmake -G Ninja -S "$work/qt6-base" -B "$work/bld" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF \
    -DINPUT_opengl=no -DFEATURE_vulkan=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF \
    -DFEATURE_xml=OFF -DFEATURE_tabletevent=OFF -DFEATURE_direct2d1_1=OFF -DFEATURE_jpeg=OFF \
    -DFEATURE_gif=OFF >&2 || fail "Qt did not configure"
  cmake --build "$work/bld" -j "$jobs" >&2 && cmake --install "$work/bld" --prefix "$staging" >&2 ||
    fail "Qt did not build"
  echo "qt6-base ${version[qt6-base]} (host tools $host_qt), mingw-w64 gcc $gcc_version, recipe $qt_recipe" >"$staging/VERSIONS"
  touch "$staging/.complete"
  mv "$staging" "$prefix"
  say "built Qt in $(($(date +%s) - start)) s"
  echo "$prefix"
  exit 0
fi

key="curl${version[curl]#*:}-sqlite${version[sqlite3]#*:}-sqlitecpp${version[sqlitecpp]#*:}"
key+="-openssl${version[openssl]#*:}-gcc$gcc_version-$recipe"
key="$(printf '%s' "$key" | tr '~+:' '___')"
prefix="$cache/mingw-$key"
work="$cache/work-$key"
extract() { # package -> prints the extracted folder
  local p="$1" v="${version[$1]#*:}"
  rm -rf "${work:?}/$p"
  (cd "$work" && dpkg-source --no-check --no-copy -x "$cache/sources/${p}_${v}.dsc" "$p" >&2)
  echo "$work/$p"
}

# cpp-httplib's header, which needs no build: replaced whenever its version changes.
header_libraries() {
  local v="${version[cpp-httplib]}"
  if [ "$(cat "$prefix/HTTPLIB_VERSION" 2>/dev/null)" != "$v" ]; then
    mkdir -p "$work"
    local src
    src="$(extract cpp-httplib)"
    cp "$src/httplib.h" "$prefix/include/httplib.h"
    echo "$v" >"$prefix/HTTPLIB_VERSION"
    rm -rf "$work"
  fi
}

# One builder per recipe on the machine, as for Qt above.
exec 9>"$cache/.lock-$key"
flock 9
if [ -f "$prefix/.complete" ]; then
  header_libraries
  say "reusing $prefix"
  echo "$prefix"
  exit 0
fi

say "building into $prefix (once for these versions)"
start=$(date +%s)
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"

toolchain="$work/toolchain.cmake"
write_toolchain "$toolchain" "$prefix"
cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF)

# OpenSSL: static libraries only (no programs, tests or manuals).
src="$(extract openssl)"
(
  cd "$src"
  ./Configure mingw64 no-shared no-tests no-module --prefix="$prefix" \
    --libdir=lib --cross-compile-prefix="$triplet-" CC=gcc-posix CXX=g++-posix >&2
  make -s -j "$jobs" build_libs >&2
  make -s install_dev >&2
) || fail "OpenSSL did not build"

# SQLite: the amalgamation is made from the source tree with the host's tools, then compiled.
src="$(extract sqlite3)"
(
  cd "$src"
  mkdir -p bld && cd bld
  ../configure --disable-tcl >/dev/null
  make -s sqlite3.c >&2
  "$triplet-gcc-posix" -O2 -c sqlite3.c -o sqlite3.o -DSQLITE_ENABLE_COLUMN_METADATA=1 \
    -DSQLITE_THREADSAFE=1
  "$triplet-ar" rcs "$prefix/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$prefix/include/"
) || fail "SQLite did not build"

# SQLiteCpp over that SQLite.
src="$(extract sqlitecpp)"
cmake -S "$src" -B "$src/bld" "${cmake_common[@]}" -DSQLITECPP_INTERNAL_SQLITE=OFF \
  -DSQLITECPP_RUN_CPPLINT=OFF -DSQLITECPP_RUN_CPPCHECK=OFF -DSQLITECPP_BUILD_TESTS=OFF \
  -DSQLITECPP_BUILD_EXAMPLES=OFF -DSQLITECPP_USE_STACK_PROTECTION=OFF \
  -DSQLite3_INCLUDE_DIR="$prefix/include" -DSQLite3_LIBRARY="$prefix/lib/libsqlite3.a" >&2 ||
  fail "SQLiteCpp did not configure"
cmake --build "$src/bld" -j "$jobs" >&2 && cmake --install "$src/bld" >&2 || fail "SQLiteCpp did not build"

# libcurl with Schannel: HTTP and HTTPS only, no other library.
src="$(extract curl)"
cmake -S "$src" -B "$src/bld" "${cmake_common[@]}" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DHTTP_ONLY=ON \
  -DCURL_DISABLE_LDAP=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none >&2 || fail "libcurl did not configure"
cmake --build "$src/bld" -j "$jobs" >&2 && cmake --install "$src/bld" >&2 || fail "libcurl did not build"

printf 'curl %s\nsqlite3 %s\nsqlitecpp %s\nopenssl %s\nmingw-w64 gcc %s\nrecipe %s\n' \
  "${version[curl]}" "${version[sqlite3]}" "${version[sqlitecpp]}" "${version[openssl]}" \
  "$gcc_version" "$recipe" >"$prefix/VERSIONS"
rm -rf "$work"
touch "$prefix/.complete"
header_libraries
say "built in $(($(date +%s) - start)) s"
echo "$prefix"
