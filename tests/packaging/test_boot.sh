#!/usr/bin/env bash
# The service as installed: the package in a booted Debian 12 (systemd as PID 1, with
# systemd-nspawn -b on a throw-away overlay of a cached root, its own network with loopback only).
# Inside it: apt-get install of the built package; the unit, enabled but unconfigured, stays up
# and contacts nothing; then the configuration steps of the operator's guide's "Installing on Linux", as
# they stand, against bs2-sim and vorlan-sim running on loopback inside the container, with a
# one-minute schedule; the unit started and two completed cycles awaited; the users in bs2-sim,
# "BS2_VORLAN status", the journal, the modes of what the service wrote; a stop within the
# unit's stop time-out; a disabled unit that stays disabled across an upgrade; a removal that
# keeps the data and a purge that removes it.
# Needs root, systemd-nspawn and debootstrap (or the cached root); says so and is skipped without.
# Prints one line per check and ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$here"
passed=0
failed=0
check() { # check "what" command...
    local what="$1"
    shift
    if "$@" >>"$work/checks.log" 2>&1; then
        passed=$((passed + 1))
        echo "ok   $what"
    else
        failed=$((failed + 1))
        echo "FAIL $what"
        return 1
    fi
}
skip() {
    echo "SKIPPED: the boot test cannot run here: $*"
    echo "0 passed, 0 failed, 1 skipped"
    exit 0
}

[ "$(uname -s)" = Linux ] || skip "not Linux"
[ "$(id -u)" = 0 ] || skip "it needs root (systemd-nspawn boots a container)"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (Debian: systemd-container)"
command -v nsenter >/dev/null || skip "no nsenter (Debian: util-linux)"

started=$SECONDS
work="$(mktemp -d /tmp/bs2v-boot.XXXXXX)"
nspawn_pid=""
cleanup() {
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        kill -TERM "$nspawn_pid" 2>/dev/null
        for _ in $(seq 1 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$nspawn_pid" 2>/dev/null
    fi
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
: >"$work/checks.log"
fail_now() {
    echo "FAIL $*"
    failed=$((failed + 1))
    echo "---- the container's journal (last lines)"
    [ -n "${leader:-}" ] && inside journalctl --no-pager -n 60 2>/dev/null
    echo "---- the checks' output (last lines)"
    tail -n 40 "$work/checks.log"
    echo "$passed passed, $failed failed"
    exit 1
}

# --- what goes in: the package (and one of a higher version), the simulators, the sample list
version_file="$here/build/package/packaging/version"
if [ ! -f "$version_file" ] || [ ! -f "$here/build/package/bs2-vorlan_$(cat "$version_file")_amd64.deb" ]; then
    cmake --workflow --preset package >"$work/package.log" 2>&1 || { tail -n 30 "$work/package.log"; fail_now "the package builds"; }
fi
version="$(cat "$version_file")"
deb="$here/build/package/bs2-vorlan_${version}_amd64.deb"
sims="$here/build/default/tools"
if [ ! -x "$sims/bs2-sim" ] || [ ! -x "$sims/vorlan-sim" ]; then
    { cmake --preset default && cmake --build --preset default --target bs2-sim vorlan-sim; } >"$work/sims.log" 2>&1 ||
        { tail -n 30 "$work/sims.log"; fail_now "the simulators build"; }
fi
in="$work/in"
mkdir -p "$in"
cp "$deb" "$in/bs2-vorlan_${version}_amd64.deb"
cp "$sims/bs2-sim" "$sims/vorlan-sim" "$here/tools/vorlan-sim/samples/employees.json" "$in/"
# The same files under a higher version: what an upgrade to the next build does.
dpkg-deb -R "$deb" "$work/upgrade"
sed -i "s/^Version: .*/Version: ${version}.1/" "$work/upgrade/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/upgrade" "$in/bs2-vorlan_${version}.1_amd64.deb" >/dev/null
chmod -R a+rX "$in"

root="$(bash "$here/tests/packaging/debian-root.sh")" || fail_now "the Debian 12 root is made (tests/packaging/debian-root.sh)"
echo "     root: $root ($((SECONDS - started)) s so far)"

# --- boot
systemd-nspawn -q -D "$root" --volatile=overlay -b --register=no --keep-unit --private-network \
    --console=passive --bind-ro="$in:/srv/in" >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
leader=""
for _ in $(seq 1 300); do
    for c in $(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null); do
        # PID 1 of its own namespace, once it runs systemd (before that it is still nspawn's
        # child setting up the container's mounts).
        grep -qP '^NSpid:\t\d+\t1$' "/proc/$c/status" 2>/dev/null &&
            [ "$(cat "/proc/$c/comm" 2>/dev/null)" = systemd ] && leader=$c
    done
    [ -n "$leader" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$leader" ] || { cat "$work/nspawn.log"; fail_now "systemd-nspawn -b starts the container"; }
# A command inside the container, with its environment only.
inside() {
    nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root TERM=dumb "$@"
}
export leader
export -f inside
# Asked again until the boot has ended: early on systemd does not answer yet (its socket is not
# there), and a loaded machine boots slowly.
state=""
for _ in $(seq 1 240); do
    state="$(inside systemctl is-system-running 2>/dev/null)"
    case "$state" in running | degraded) break ;; esac
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.5
done
check "the container boots with systemd as PID 1 ($state)" bash -c '[[ "$0" == running || "$0" == degraded ]]' "$state"
[ "$state" = running ] || [ "$state" = degraded ] || {
    tail -n 30 "$work/nspawn.log"
    fail_now "the container boots"
}

# --- install
check "apt-get install ./bs2-vorlan_${version}_amd64.deb" \
    inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "/srv/in/bs2-vorlan_${version}_amd64.deb"
check "BS2_VORLAN is on the PATH" bash -c "inside BS2_VORLAN --version | grep -q '^BS2_VORLAN V.1.0.0'"
check "the unit is enabled, not started" \
    bash -c "[ \"\$(inside systemctl is-enabled BS2_VORLAN_Service)\" = enabled ] && ! inside systemctl is-active -q BS2_VORLAN_Service"
check "man BS2_VORLAN's page is installed" test -s "/proc/$leader/root/usr/share/man/man8/BS2_VORLAN.8.gz"
out="$(inside BS2_VORLAN --install 2>&1)"
rc=$?
check "--install refuses beside the packaged unit, and says so (exit $rc)" \
    bash -c '[ "$1" = 1 ] && [[ "$0" == *"its package laid down the unit /lib/systemd/system/BS2_VORLAN_Service.service"* ]] && ! inside test -e /etc/systemd/system/BS2_VORLAN_Service.service' "$out" "$rc"
out="$(inside setpriv --reuid=65534 --regid=65534 --clear-groups BS2_VORLAN status 2>&1)"
rc=$?
check "a user without rights is told that status needs root and where the settings are (exit $rc)" \
    bash -c '[ "$1" = 1 ] && [[ "$0" == *"needs root: the settings are kept in /etc/bs2_vorlan/registry"* ]]' "$out" "$rc"

# --- the simulators, on the container's loopback, as units of its systemd
start_sim() { # name args...
    local name=$1
    shift
    inside systemd-run -q --unit="$name" -p StandardOutput="file:/run/$name.out" \
        -p StandardError="file:/run/$name.err" "/srv/in/$name" --port 0 "$@" || fail_now "$name starts inside the container"
    local port="" out="/proc/$leader/root/run/$name.out"
    for _ in $(seq 1 200); do
        port="$(sed -n "s|^$name listening on http://127\.0\.0\.1:\([0-9]*\)\$|\1|p" "$out" 2>/dev/null)"
        [ -n "$port" ] && break
        sleep 0.05
    done
    [ -n "$port" ] || { cat "/proc/$leader/root/run/$name.err"; fail_now "$name starts inside the container"; }
    echo "$port"
}
key=boot-subscription-key tenant=boot-tenant vuser=boot-user vpassword=boot-password unique=boot-unique-id
bs2_password=Boot-Admin-1
vport="$(start_sim vorlan-sim --file /srv/in/employees.json --subscription-key "$key" --tenant-id "$tenant" \
    --user-id "$vuser" --user-password "$vpassword" --unique-id "$unique")" || exit 1
bport="$(start_sim bs2-sim --login-id admin --password "$bs2_password")" || exit 1
sim() { nsenter -t "$leader" -n curl -sf --noproxy '*' "http://127.0.0.1:$1$2"; }
requests() { sim "$1" /_sim/requests | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
journal() { inside journalctl -u BS2_VORLAN_Service --no-pager -o cat; }
export -f sim requests journal

# --- enabled, unconfigured: stays up, contacts nothing, says what to do at every check
check "started unconfigured" inside systemctl start BS2_VORLAN_Service
for _ in $(seq 1 60); do
    journal | grep -q 'NOT ready' && break
    sleep 1
done
check "unconfigured, its first check logs what is missing and the command to use" \
    bash -c "journal | grep 'NOT ready (' | grep -q '\"BS2_VORLAN config defaults\"'"
check "unconfigured, it stays up (active, never restarted)" \
    bash -c "inside systemctl is-active -q BS2_VORLAN_Service && [ \"\$(inside systemctl show -p NRestarts --value BS2_VORLAN_Service)\" = 0 ]"
check "unconfigured, it contacted nothing" bash -c "[ \"\$(requests $vport)/\$(requests $bport)\" = 0/0 ]"
check "systemctl stop (unconfigured)" inside systemctl stop BS2_VORLAN_Service

# --- the operator's guide's configuration steps, as they stand, with the simulators' values
python3 - "$here/docs/operator.md" "$vport" "$bport" "$tenant" "$vuser" "$unique" >"$work/steps" <<'PY' ||
import re, sys
readme, vport, bport, tenant, user, unique = sys.argv[1:]
text = open(readme, encoding="utf-8").read()
block = text.split("Then configure the service, as root:", 1)[1].split("```sh\n", 1)[1].split("```", 1)[0]
subs = [("https://gateway.example/api/vorlancae", f"http://127.0.0.1:{vport}/api/vorlancae"),
        ("my-tenant", tenant), ("my-user", user), ("my-unique-id", unique),
        ("--https --host 10.0.0.5 --user admin", f"--http --host 127.0.0.1 --port {bport} --user admin")]
for line in block.splitlines():
    line = re.sub(r"\s+#.*$", "", line).strip()
    if not line:
        continue
    for old, new in subs:
        line = line.replace(old, new)
    print(line)
PY
    fail_now "the operator's guide's configuration steps are found"
check "the operator's guide gives configuration steps ($(wc -l <"$work/steps") commands)" test "$(wc -l <"$work/steps")" -ge 10
secret_for() {
    case "$1" in
    *E_Ocp_Apim_Subscription_Key*) echo "$key" ;;
    *E_userPassword*) echo "$vpassword" ;;
    *"config bs2"*) echo "$bs2_password" ;;
    esac
}
while read -r line; do
    read -r -a words <<<"$line"
    [ "${words[0]}" = sudo ] && words=("${words[@]:1}")
    if [ "${words[*]}" = "systemctl start BS2_VORLAN_Service" ]; then
        # The test's own step: a run every minute, so that the second cycle comes a minute later.
        check "config set refresh-users-timer-periodically-repetitions 1 (the test's short schedule)" \
            inside BS2_VORLAN config set refresh-users-timer-periodically-repetitions 1
    fi
    if [ "${words[*]}" = "BS2_VORLAN --run-once" ]; then
        inside BS2_VORLAN plan --json >"$work/plan.json" 2>>"$work/checks.log"
    fi
    case "${words[*]}" in
    *"--run-once"* | *" status"*)
        # Completed, or completed with an employee skipped (exit 3): the sample list holds such.
        check "guide: ${words[*]}" bash -c 'printf "%s\n" "$1" | inside "${@:2}"; rc=$?; [ $rc = 0 ] || [ $rc = 3 ]' \
            _ "$(secret_for "$line")" "${words[@]}"
        ;;
    *) check "guide: ${words[*]}" bash -c 'printf "%s\n" "$1" | inside "${@:2}"' _ "$(secret_for "$line")" "${words[@]}" ;;
    esac
done <"$work/steps"

# --- two completed cycles of the unit (the first 20 s after the start, the next a minute later)
cycles() { journal | grep -cE '^Refresh cycle [0-9]+ completed' || true; }
for _ in $(seq 1 240); do
    [ "$(cycles)" -ge 2 ] && break
    inside systemctl is-active -q BS2_VORLAN_Service || break
    sleep 1
done
check "the unit ran two completed cycles ($(cycles) after $((SECONDS - started)) s)" test "$(cycles)" -ge 2
check "the unit was never killed nor restarted (no status=31/SYS)" \
    bash -c "[ \"\$(inside systemctl show -p NRestarts --value BS2_VORLAN_Service)\" = 0 ] && ! journal | grep -q 'status=31'"

sim "$bport" /_sim/state >"$work/bs2-state.json"
check "bs2-sim holds one user per employee the plan created, and no other" python3 - "$work/plan.json" "$work/bs2-state.json" <<'PY'
import json, sys
plan = json.load(open(sys.argv[1], encoding="utf-8"))
state = json.load(open(sys.argv[2], encoding="utf-8"))
created = {a["nif"] for a in plan["actions"] if a["action"] == "create"}
users = {u["user_id"] for u in state["users"] if u["user_id"] != "1"}
print("created", len(created), "users", len(users))
sys.exit(0 if created and users == created else 1)
PY
status="$(inside BS2_VORLAN status 2>&1)"
status_rc=$?
check "BS2_VORLAN status: the last run completed (exit $status_rc)" \
    bash -c '[[ ( "$1" = 0 || "$1" = 3 ) && "$0" == *completed* ]]' "$status" "$status_rc"

journal >"$work/journal.txt"
check "the journal has the start, and each cycle's outcome with its counts" \
    bash -c "grep -qx 'BS2_VORLAN: Start - V.1.0.0' '$work/journal.txt' && grep -qE '^Refresh cycle 2 completed.*: 38 employees, created 0, ' '$work/journal.txt'"
check "the journal holds no employee's nif or name" python3 - "$here/tools/vorlan-sim/samples/employees.json" \
    "$work/journal.txt" <<'PY'
import json, sys
data = json.load(open(sys.argv[1], encoding="utf-8"))
emps = data["EmployeesStatusResponse"]["Employees"] if isinstance(data, dict) else data
journal = open(sys.argv[2], encoding="utf-8").read()
found = [w for e in emps for w in (e["nif"], f'{e["name"]} {e["firstSurname"]}') if w in journal]
print("found:", found)
sys.exit(1 if found else 0)
PY
check "the daily log keeps every line (the employees' lines with their nifs)" \
    bash -c "inside sh -c 'cat /opt/bs2_vorlan/logs/log_*.log' | grep -q 61716013K"

# Every file and folder the service wrote is its owner's alone.
inside find /opt/bs2_vorlan -mindepth 1 ! -name BS2_VORLAN -printf '%m %y %p\n' >"$work/modes"
sed 's/^/     /' "$work/modes"
check "what the service wrote is 0600 (files) and 0700 (folders), owned by root" \
    bash -c "[ -s '$work/modes' ] && ! grep -vE '^(600 f|700 d) ' '$work/modes' && [ -z \"\$(inside find /opt/bs2_vorlan ! -user root)\" ]"
check "journal, log, status and audit files are there" bash -c "grep -q ' f /opt/bs2_vorlan/status.json' '$work/modes' && grep -q ' f /opt/bs2_vorlan/audit/audit_' '$work/modes' && grep -q ' f /opt/bs2_vorlan/bbdd.db3' '$work/modes'"

# --- stop within the unit's stop time-out
timeout_us="$(inside systemctl show -p TimeoutStopUSec --value BS2_VORLAN_Service)"
t0=$SECONDS
inside systemctl stop BS2_VORLAN_Service
stop_s=$((SECONDS - t0))
check "systemctl stop returns in ${stop_s} s, within the unit's TimeoutStopSec ($timeout_us)" \
    bash -c "[ '$timeout_us' = 2min ] && [ $stop_s -lt 120 ]"
check "the stop ended it cleanly (inactive, result success, \"Service Stopped\")" \
    bash -c "[ \"\$(inside systemctl show -p ActiveState --value BS2_VORLAN_Service)/\$(inside systemctl show -p Result --value BS2_VORLAN_Service)\" = inactive/success ] && journal | grep -qx 'Service Stopped'"

# --- the administrator's choice survives an upgrade
check "systemctl disable" inside systemctl disable -q BS2_VORLAN_Service
check "apt-get install of the next version (${version}.1)" \
    inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/srv/in/bs2-vorlan_${version}.1_amd64.deb"
check "after the upgrade the unit is still disabled, and still stopped" \
    bash -c "[ \"\$(inside systemctl is-enabled BS2_VORLAN_Service)\" = disabled ] && ! inside systemctl is-active -q BS2_VORLAN_Service"
check "the upgrade kept the settings and the journal" \
    bash -c "inside BS2_VORLAN config get E_TenantId | grep -qx '$tenant' && inside test -s /opt/bs2_vorlan/bbdd.db3"

# --- remove keeps the data, purge removes it
check "apt-get remove bs2-vorlan" inside env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q bs2-vorlan
check "a removal keeps the settings, the journal, the logs and the status" \
    inside sh -c 'test ! -e /opt/bs2_vorlan/BS2_VORLAN && test ! -e /usr/sbin/BS2_VORLAN && test -s /opt/bs2_vorlan/bbdd.db3 && ls /opt/bs2_vorlan/logs/log_*.log && test -f /opt/bs2_vorlan/status.json && test -d /etc/bs2_vorlan/registry'
check "apt-get purge bs2-vorlan" inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q bs2-vorlan
check "a purge removes the data folder, the settings and the unit's links" \
    inside sh -c 'test ! -e /opt/bs2_vorlan && test ! -e /etc/bs2_vorlan && [ -z "$(find /etc/systemd -name "BS2_VORLAN_Service*")" ]'

# --- power off
inside systemctl poweroff >/dev/null 2>&1
for _ in $(seq 1 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
check "the container powers off" bash -c "! kill -0 $nspawn_pid 2>/dev/null" || tail -n 15 "$work/nspawn.log"
echo "     the boot test took $((SECONDS - started)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
