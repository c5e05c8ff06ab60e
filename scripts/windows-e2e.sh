#!/usr/bin/env bash
# End-to-end under Wine: BS2_VORLAN.exe, configured with its own "config" commands (settings in the
# Wine registry, a non-ASCII group name among them), runs two refresh cycles against bs2-sim and
# vorlan-sim running on Linux, the way scripts/demo.sh runs them:
#   A. --run-once, VORLAN's list changes, --run-once;
#   B. as a real service through Wine's service control manager (sc create, sc start, its forced
#      first cycle, sc stop), VORLAN's list changes, --run-once.
# The Linux BS2_VORLAN runs the same two cycles against a simulator of its own; BioStar 2's end
# state must be the same in all three. Called by scripts/windows-tests.sh, which builds the
# programs and keeps one wineserver running (services live only as long as it does).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

linux_bin="$here/build/default"
win_bin="$here/build/windows-mingw"
sample="$here/tools/vorlan-sim/samples/employees.json"
source scripts/wine-env.sh
service=BS2_VORLAN_Service
group_name="Peñalara Obras"

fail() {
  printf 'windows-e2e: FAILURE: %s\n' "$*" >&2
  exit 1
}
say() { printf 'windows-e2e: %s\n' "$*"; }

for f in "$linux_bin/tools/vorlan-sim" "$linux_bin/tools/bs2-sim" "$linux_bin/service/BS2_VORLAN" \
  "$win_bin/service/BS2_VORLAN.exe"; do
  [ -x "$f" ] || [ -f "$f" ] || fail "$f was not built"
done

work="$(mktemp -d /tmp/bs2v-wine-e2e.XXXXXX)"
source scripts/windows-simulators.sh
cleanup() {
  "$wine" sc stop "$service" >/dev/null 2>&1 || true
  "$wine" sc delete "$service" >/dev/null 2>&1 || true
  stop_sims
  rm -rf "$work"
}
trap cleanup EXIT

start_vorlan_sim "$sample"

# The second list: one worker becomes inactive, one cut date moves, one employee leaves.
python3 - "$sample" "$work/employees-2.json" <<'PY'
import json, sys
data = json.load(open(sys.argv[1], encoding="utf-8"))
emps = data["EmployeesStatusResponse"]["Employees"] if isinstance(data, dict) else data
active = [e for e in emps if e["datesCortsCenters"] and e["datesCortsCenters"][-1]["reason"] != "Trabajador inactivo"]
active[0]["datesCortsCenters"].append({"cutDate": "31/12/2027", "reason": "Trabajador inactivo"})
active[1]["datesCortsCenters"].append({"cutDate": "30/06/2027", "reason": "Fin de obra"})
emps.remove(active[2])
json.dump(emps, open(sys.argv[2], "w", encoding="utf-8"), ensure_ascii=False)
PY

# BioStar 2's users and groups without what differs between two runs of the same cycles (the
# order of the lists): users by id with their group's path, groups by path.
state_of() { # bs2 port, output file
  curl -sf --noproxy '*' "http://127.0.0.1:$1/_sim/state" >"$2.raw" || fail "could not read bs2-sim's state"
  python3 - "$2.raw" >"$2" <<'PY'
import json, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
groups = {int(g["id"]): g for g in state.get("user_groups", [])}
def path(gid):
    names = []
    while gid in groups:
        names.append(groups[gid]["name"]); gid = int(groups[gid].get("parent_id") or 0)
    return " / ".join(reversed(names))
out = {"groups": sorted(path(g) for g in groups), "users": {}}
for u in state.get("users", []):
    u = dict(u)
    u["user_group"] = path(int(u.pop("user_group_id", 0) or 0))
    out["users"][u["user_id"]] = u
json.dump(out, sys.stdout, ensure_ascii=False, indent=1, sort_keys=True)
PY
}

# --- the Linux reference ---------------------------------------------------------------------
say "Linux reference: two --run-once cycles"
start_sim bs2-sim --login-id admin --password "$bs2_password"
bport="$port"
lsvc="$work/linux"
mkdir -p "$lsvc"
cp "$linux_bin/service/BS2_VORLAN" "$lsvc/"
: >"$lsvc/bbdd.db3"
export BS2_VORLAN_REGISTRY_ROOT="$work/linux-registry"
linux_run() { "$lsvc/BS2_VORLAN" "$@"; }
configure linux_run "$bport" "$group_name"
set_list "$sample"
linux_run --run-once >"$work/linux-1.out" 2>&1 || fail "Linux cycle 1: $(tail -5 "$work/linux-1.out")"
set_list "$work/employees-2.json"
linux_run --run-once >"$work/linux-2.out" 2>&1 || fail "Linux cycle 2: $(tail -5 "$work/linux-2.out")"
state_of "$bport" "$work/state-linux.json"

# --- under Wine --------------------------------------------------------------------------------
# A folder of the Wine C: drive whose name holds a blank, as C:\Program Files does.
wsvc="$WINEPREFIX/drive_c/BS2V E2E"
wsvc_win='C:\BS2V E2E'
"$wine" sc stop "$service" >/dev/null 2>&1 || true
"$wine" sc delete "$service" >/dev/null 2>&1 || true
"$wine" reg delete 'HKLM\SYSTEM\CurrentControlSet\Services\BS2_VORLAN_CONF' /f >/dev/null 2>&1 || true
rm -rf "$wsvc"
mkdir -p "$wsvc"
cp "$win_bin/service/BS2_VORLAN.exe" "$wsvc/"
wine_run() { "$wine" "$wsvc/BS2_VORLAN.exe" "$@"; }

say "Wine: the program carries its version resource and runs alone in its folder"
python3 - "$wsvc/BS2_VORLAN.exe" <<'PY2' || fail "BS2_VORLAN.exe has no version resource"
import sys
data = open(sys.argv[1], "rb").read()
for text in ("VS_VERSION_INFO", "FileVersion", "VORLAN Access To Biostar 2 service"):
    if text.encode("utf-16-le") not in data:
        sys.exit(1)
PY2
[ "$(ls "$wsvc")" = "BS2_VORLAN.exe" ] || fail "the service folder holds more than the program: $(ls "$wsvc")"

say "Wine: --help describes the Windows service"
wine_run --help >"$work/help.out" 2>&1 || fail "--help failed: $(cat "$work/help.out")"
grep -q "Windows service" "$work/help.out" || fail "--help does not describe the Windows service: $(cat "$work/help.out")"
if grep -qi systemd "$work/help.out"; then fail "--help still speaks of systemd"; fi

say "Wine: settings through the config commands (Wine registry)"
start_sim bs2-sim --login-id admin --password "$bs2_password"
bport="$port"
configure wine_run "$bport" "$group_name"
got="$(wine_run config get E_user_group | tr -d '\r')"
[ "$got" = "$group_name" ] || fail "E_user_group reads back as '$got', not '$group_name'"

say "Wine A: two --run-once cycles"
: >"$wsvc/bbdd.db3"
set_list "$sample"
wine_run --run-once >"$work/wine-1.out" 2>&1 || fail "Wine cycle 1: $(tail -5 "$work/wine-1.out")"
set_list "$work/employees-2.json"
wine_run --run-once >"$work/wine-2.out" 2>&1 || fail "Wine cycle 2: $(tail -5 "$work/wine-2.out")"
state_of "$bport" "$work/state-wine-a.json"

say "Wine B: the service through the service control manager, then --run-once"
start_sim bs2-sim --login-id admin --password "$bs2_password"
bport="$port"
wine_run config set bs2-api-url "http://127.0.0.1:$bport/api/" >/dev/null
rm -rf "$wsvc/logs"
: >"$wsvc/bbdd.db3"
set_list "$sample"
"$wine" sc create "$service" binPath= "\"$wsvc_win\\BS2_VORLAN.exe\"" start= auto \
  DisplayName= "VORLAN Access To Biostar 2 Service" >"$work/sc-create.out" 2>&1 ||
  fail "sc create failed: $(cat "$work/sc-create.out")"
# The forced first cycle comes 20 seconds after the start; a second with the test builds' start
# parameter.
"$wine" sc start "$service" --first-check-ms=1000 >"$work/sc-start.out" 2>&1 ||
  fail "sc start failed: $(cat "$work/sc-start.out")"
log_has() { cat "$wsvc"/logs/log_*.log 2>/dev/null | grep -q "$1"; }
wait_for 180 log_has "END upgrades from VORLAN to BS2 (1)" ||
  fail "the service's first cycle did not end: $(cat "$wsvc"/logs/*.log 2>/dev/null | tail -20)"
"$wine" sc stop "$service" >"$work/sc-stop.out" 2>&1 || fail "sc stop failed: $(cat "$work/sc-stop.out")"
stopped() { "$wine" sc query "$service" 2>/dev/null | tr -d '\r' | grep -q 'STATE.*STOPPED'; }
wait_for 120 stopped || fail "the service did not stop"
wait_for 30 log_has "Service Stopped" || fail "the service did not log its stop"
"$wine" sc delete "$service" >/dev/null 2>&1 || fail "sc delete failed"
set_list "$work/employees-2.json"
wine_run --run-once >"$work/wine-b2.out" 2>&1 || fail "Wine B cycle 2: $(tail -5 "$work/wine-b2.out")"
state_of "$bport" "$work/state-wine-b.json"

# --- HTTPS through a CA file -------------------------------------------------------------------------
# In a folder whose name is not ASCII, reached by the host name the certificate names (with a CA
# file, Schannel matches DNS names only). Wine's Schannel accepts any certificate, so this shows
# the file read and the connection made, not a refusal without it.
say "Wine: HTTPS to BioStar 2 trusting a CA file in 'C:\\Año é'"
ca_dir="$WINEPREFIX/drive_c/Año é"
mkdir -p "$ca_dir"
start_sim bs2-sim --login-id admin --password "$bs2_password" --tls-cert "$ca_dir/ca.pem" \
  --tls-key "$work/bs2-sim.key" --make-cert
wine_run config set bs2-api-ca-file 'C:\Año é\ca.pem' >/dev/null || fail "config set bs2-api-ca-file failed"
printf '%s\n' "$bs2_password" | wine_run config bs2 --https --host localhost --port "$port" --user admin \
  >"$work/https-login.out" 2>&1 || fail "the login through the CA file failed: $(cat "$work/https-login.out")"
wine_run --run-once >"$work/wine-https.out" 2>&1 || fail "the cycle over HTTPS failed: $(tail -5 "$work/wine-https.out")"
grep -q "Cannot read the CA file" "$work/wine-https.out" && fail "the CA file was not read"

# --- in a console ----------------------------------------------------------------------------------
# The program on a console (Wine makes one of a pseudo-terminal, in UTF-8), as an administrator
# types at it: what it writes must arrive as the characters meant whatever the console's code page,
# and a password typed there must reach it as typed.
say "Wine: in a console, names and a typed password in full Unicode"
cat >"$work/console.py" <<'PY'
# console.py PROMPT ANSWER program args...: runs the program on a pseudo-terminal, types ANSWER
# and Enter once PROMPT has appeared (when PROMPT is not empty) and the console reads keys (Wine's
# console switches the terminal out of line mode to read; what is typed before that reaches it
# as a line of the terminal's, which it does not take for Enter), and prints what the terminal
# showed without its control sequences; exits with the program's status.
import os, pty, re, select, sys, termios, time
prompt, answer, argv = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3:]
os.environ["LANG"] = "C.UTF-8"
pid, fd = pty.fork()
if pid == 0:
    os.execvp(argv[0], argv)
shown, typed, done, deadline = b"", not prompt, 0, time.time() + 120
strip = lambda b: re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\r", b"", b)
while time.time() < deadline:
    if select.select([fd], [], [], 0.2)[0]:
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        shown += data
    if not typed and prompt in strip(shown) and not termios.tcgetattr(fd)[3] & termios.ICANON:
        os.write(fd, answer + b"\r")
        typed = True
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
timed_out = not done and time.time() >= deadline
if timed_out:
    os.kill(pid, 9)
if not done:
    done, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(strip(shown))
sys.exit(124 if timed_out else os.waitstatus_to_exitcode(status))
PY
on_console() { python3 "$work/console.py" "$@"; }
nif="$(python3 - "$work/employees-2.json" <<'PY'
import json, sys
for e in json.load(open(sys.argv[1], encoding="utf-8")):
    if any(ord(c) > 127 for c in e["firstSurname"]):
        print(e["nif"], e["firstSurname"]); break
PY
)"
surname="${nif#* }" nif="${nif%% *}"
on_console "" "" "$wine" "$wsvc/BS2_VORLAN.exe" explain "$nif" >"$work/console-explain.out" 2>&1 ||
  fail "explain on a console failed: $(tail -5 "$work/console-explain.out")"
grep -qF "$surname" "$work/console-explain.out" ||
  fail "explain on a console does not show '$surname': $(head -5 "$work/console-explain.out")"
on_console "" "" "$wine" "$wsvc/BS2_VORLAN.exe" config get E_user_group >"$work/console-get.out" 2>&1 ||
  fail "config get on a console failed: $(cat "$work/console-get.out")"
grep -qxF "$group_name" "$work/console-get.out" ||
  fail "config get on a console shows '$(cat "$work/console-get.out")', not '$group_name'"
typed_password='Ñandú-1'
start_sim bs2-sim --login-id admin --password "$typed_password"
on_console "bs2-password:" "$typed_password" "$wine" "$wsvc/BS2_VORLAN.exe" config bs2 --http \
  --host 127.0.0.1 --port "$port" --user admin >"$work/console-bs2.out" 2>&1 ||
  fail "the password typed at the console was refused: $(cat "$work/console-bs2.out")"
if grep -qF "$typed_password" "$work/console-bs2.out"; then fail "the typed password was shown on the console"; fi

# --- the end states ------------------------------------------------------------------------------
grep -q "$group_name" "$work/state-linux.json" || fail "the Linux run made no group '$group_name'"
for s in wine-a wine-b; do
  if ! diff -u "$work/state-linux.json" "$work/state-$s.json" >"$work/diff-$s.txt"; then
    head -40 "$work/diff-$s.txt" >&2
    fail "BioStar 2's end state after the Wine run $s differs from the Linux run's"
  fi
done
users="$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["users"]))' "$work/state-linux.json")"
say "PASSED: BioStar 2 holds the same $users users after the Linux run and both Wine runs"
