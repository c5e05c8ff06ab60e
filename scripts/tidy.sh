#!/usr/bin/env bash
# Runs clang-tidy with the tree's .clang-tidy over C++ sources, using the compile database of the
# default preset (configured and built first: the generated headers must exist). Any finding fails.
#   scripts/tidy.sh              the sources the change touches: those that differ from main's
#                                merge base (on main itself: those of the last commit), and the
#                                sources beside a touched header
#   scripts/tidy.sh --all        every source of the database
#   scripts/tidy.sh FILE...      these sources
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
build="build/default"
[ -f "$build/compile_commands.json" ] || { echo "tidy: no $build/compile_commands.json: build the default preset first" >&2; exit 1; }

# The tests are built with GCC's precompiled headers, which clang cannot read: the database
# clang-tidy reads is the default one without them (each source includes what it uses).
db="$build/tidy"
mkdir -p "$db"
python3 - "$build/compile_commands.json" "$db/compile_commands.json" <<'EOF'
import json, shlex, sys
entries = []
for e in json.load(open(sys.argv[1])):
    if "/build/" in e["file"]:
        continue  # generated sources and the precompiled headers themselves
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    kept, skip = [], False
    for i, a in enumerate(args):
        if skip:
            skip = False
            continue
        if a == "-include" and i + 1 < len(args) and args[i + 1].endswith("cmake_pch.hxx"):
            skip = True
            continue
        if a == "-Winvalid-pch":
            continue
        kept.append(a)
    entries.append({"directory": e["directory"], "file": e["file"], "arguments": kept})
json.dump(entries, open(sys.argv[2] + ".tmp", "w"), indent=0)
EOF
mv "$db/compile_commands.json.tmp" "$db/compile_commands.json"

known="$(python3 -c 'import json,sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' "$db/compile_commands.json")"
files=()
if [ "${1:-}" = "--all" ]; then
  mapfile -t files <<<"$known"
elif [ $# -gt 0 ]; then
  for f in "$@"; do
    f="$(realpath "$f")"
    if grep -qxF "$f" <<<"$known"; then files+=("$f"); else echo "tidy: not built here, skipped: ${f#"$here"/}"; fi
  done
else
  base="$(git merge-base HEAD main 2>/dev/null || true)"
  if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
    base="$(git rev-parse HEAD~1 2>/dev/null || true)"
  fi
  changed=()
  if [ -n "$base" ]; then
    mapfile -t changed < <( { git diff --name-only --diff-filter=d "$base"; git ls-files --others --exclude-standard; } |
      grep -E '\.(cpp|h)$' | sort -u)
  fi
  for f in "${changed[@]}"; do
    stem="$here/${f%.*}"
    # A header is checked through the sources beside it that include it; another platform's
    # sources are not in the database.
    for candidate in "$here/$f" "$stem.cpp" "${stem}_linux.cpp"; do
      if grep -qxF "$candidate" <<<"$known"; then files+=("$candidate"); fi
    done
  done
  mapfile -t files < <(printf '%s\n' "${files[@]}" | sed '/^$/d' | sort -u)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: no C++ source to check"
  exit 0
fi
echo "tidy: checking ${#files[@]} source(s)"
jobs="${TIDY_JOBS:-$(nproc)}"
# One clang-tidy a source, each into its own file; then the findings of all of them.
out="$db/findings"
rm -rf "$out"
mkdir -p "$out"
status=0
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} sh -c \
  'clang-tidy -p "$1" --quiet "$2" >"$3/$(printf %s "$2" | md5sum | cut -c1-16).txt" 2>&1' _ "$db" {} "$out" ||
  status=1
if [ "$status" -ne 0 ]; then
  grep -hE '(warning|error): ' "$out"/*.txt | sed "s|^$here/||" | sort -u
  echo "tidy: FAILED (details in $out)" >&2
  exit 1
fi
echo "tidy: no findings in ${#files[@]} source(s)"
