#!/usr/bin/env bash
# The main job on the bundled simulators: builds, starts bs2-sim and vorlan-sim on free loopback
# ports with the bundled sample list, writes the settings as the settings program would (through
# the service's headless "config" commands: passwords scrambled, the BioStar 2 login tested),
# runs the service for two refresh cycles (the forced first run of the real service, then
# --run-once after VORLAN's list changed), and prints both cycles' log and what BioStar 2 holds.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

step() { printf '\n==> %s\n' "$*"; }
fail() {
    printf '\nFAILURE: %s\n' "$*" >&2
    exit 1
}

step "Installing what is missing and building (scripts/build.sh default)"
bash scripts/build.sh default || fail "the build did not succeed"

bin="$here/build/default"
sample="$here/tools/vorlan-sim/samples/employees.json"
for exe in tools/vorlan-sim tools/bs2-sim service/BS2_VORLAN; do
    [[ -x "$bin/$exe" ]] || fail "$bin/$exe was not built"
done

work="$(mktemp -d /tmp/bs2_vorlan-demo.XXXXXX)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
}
trap cleanup EXIT

# Waits for "<name> listening on http://127.0.0.1:PORT" and prints PORT.
wait_port() {
    local name="$1" out="$2" pid="$3" port=""
    for _ in $(seq 1 200); do
        port="$(sed -n "s|^$name listening on http://127\.0\.0\.1:\([0-9]*\)\$|\1|p" "$out")"
        [[ -n "$port" ]] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    [[ -n "$port" ]] || return 1
    echo "$port"
}

sim_get() { curl -sf --noproxy '*' "http://127.0.0.1:$1$2"; }

# Credentials the simulators expect; the programs get them from the settings store only.
key="demo-subscription-key"
tenant="demo-tenant"
vuser="demo-user"
vpassword='demo-pässword"1'
unique_id="demo-unique-id"
bs2_password='Demo-Admin-1'

step "Starting vorlan-sim with $(basename "$sample") and bs2-sim"
"$bin/tools/vorlan-sim" --port 0 --file "$sample" --subscription-key "$key" --tenant-id "$tenant" \
    --user-id "$vuser" --user-password "$vpassword" --unique-id "$unique_id" \
    >"$work/vorlan-sim.out" 2>"$work/vorlan-sim.err" &
pids+=($!)
vport="$(wait_port vorlan-sim "$work/vorlan-sim.out" "${pids[-1]}")" || fail "vorlan-sim did not start: $(cat "$work/vorlan-sim.err")"
"$bin/tools/bs2-sim" --port 0 --login-id admin --password "$bs2_password" \
    >"$work/bs2-sim.out" 2>"$work/bs2-sim.err" &
pids+=($!)
bport="$(wait_port bs2-sim "$work/bs2-sim.out" "${pids[-1]}")" || fail "bs2-sim did not start: $(cat "$work/bs2-sim.err")"
echo "vorlan-sim on http://127.0.0.1:$vport, bs2-sim on http://127.0.0.1:$bport"

# The service keeps its journal and logs beside its executable.
svc="$work/service"
mkdir -p "$svc"
cp "$bin/service/BS2_VORLAN" "$svc/BS2_VORLAN"
: >"$svc/bbdd.db3"
export BS2_VORLAN_REGISTRY_ROOT="$work/registry"
cfg() { "$svc/BS2_VORLAN" config "$@"; }

step "Writing the settings (temporary store $BS2_VORLAN_REGISTRY_ROOT)"
cfg defaults >/dev/null
cfg set E_api_url "http://127.0.0.1:$vport/api/vorlancae" >/dev/null
cfg set E_TenantId "$tenant" >/dev/null
cfg set E_userId "$vuser" >/dev/null
cfg set E_uniqueID "$unique_id" >/dev/null
printf '%s\n' "$key" | cfg set --secret E_Ocp_Apim_Subscription_Key >/dev/null
printf '%s\n' "$vpassword" | cfg set --secret E_userPassword >/dev/null
cfg set E_inc_cut_date 7 >/dev/null
printf '%s\n' "$bs2_password" | cfg bs2 --http --host 127.0.0.1 --port "$bport" --user admin ||
    fail "the BioStar 2 login test failed"
cfg list

step "Cycle 1: starting the service; its forced first run comes at once"
BS2_VORLAN_FIRST_CHECK_MS=200 LC_ALL=C "$svc/BS2_VORLAN" >"$work/service.out" 2>"$work/service.err" &
svc_pid=$!
pids+=($svc_pid)
log_text() { cat "$svc"/logs/log_*.log 2>/dev/null || true; }
for _ in $(seq 1 1200); do
    log_text | grep -q "END upgrades from VORLAN to BS2 (1)" && break
    kill -0 "$svc_pid" 2>/dev/null || break
    sleep 0.05
done
log_text | grep -q "END upgrades from VORLAN to BS2 (1)" || fail "the first cycle did not end: $(cat "$work/service.err")"
kill -TERM "$svc_pid"
wait "$svc_pid" || fail "the service did not stop cleanly"
echo "service stopped after its first cycle"

step "VORLAN's list changes: one worker becomes inactive, one cut date moves, one employee leaves"
python3 - "$sample" "$work/employees-2.json" <<'PY'
import json, sys
src, dst = sys.argv[1], sys.argv[2]
data = json.load(open(src, encoding="utf-8"))
emps = data["EmployeesStatusResponse"]["Employees"] if isinstance(data, dict) else data
active = [e for e in emps if e["datesCortsCenters"] and e["datesCortsCenters"][-1]["reason"] != "Trabajador inactivo"]
active[0]["datesCortsCenters"].append({"cutDate": "31/12/2027", "reason": "Trabajador inactivo"})
active[1]["datesCortsCenters"].append({"cutDate": "30/06/2027", "reason": "Fin de obra"})
gone = active[2]
emps.remove(gone)
json.dump(emps, open(dst, "w", encoding="utf-8"), ensure_ascii=False)
print("inactive:", active[0]["nif"], "| new cut date:", active[1]["nif"], "| left the list:", gone["nif"])
PY
curl -sf --noproxy '*' -X POST -H 'Content-Type: application/json' --data-binary @"$work/employees-2.json" \
    "http://127.0.0.1:$vport/_sim/employees" >/dev/null || fail "could not change vorlan-sim's list"

step "What the second cycle will do: BS2_VORLAN plan (reads only)"
LC_ALL=C "$svc/BS2_VORLAN" plan || fail "the plan could not be made"

step "Cycle 2: BS2_VORLAN --run-once"
run_once_status=0
LC_ALL=C "$svc/BS2_VORLAN" --run-once >"$work/run-once.out" 2>&1 || run_once_status=$?
# 3: completed, with an employee skipped or a change refused (the log says which).
if [[ $run_once_status -ne 0 && $run_once_status -ne 3 ]]; then
    cat "$work/run-once.out"
    fail "the second cycle did not complete"
fi
tail -n 1 "$work/run-once.out"

step "BS2_VORLAN status"
LC_ALL=C "$svc/BS2_VORLAN" status || [[ $? -eq 3 ]] || fail "status reports a failed run"

step "The service's log of both cycles ($svc/logs)"
log_text

step "What BioStar 2 (bs2-sim) holds now"
sim_get "$bport" /_sim/state >"$work/bs2-state.json" || fail "could not read bs2-sim's state"
python3 - "$work/bs2-state.json" <<'PY'
import json, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
groups = {int(g["id"]): g for g in state.get("user_groups", [])}
def path(gid):
    names = []
    while gid in groups:
        names.append(groups[gid]["name"]); gid = int(groups[gid].get("parent_id") or 0)
    return " / ".join(reversed(names))
print("User groups:")
for gid in sorted(groups):
    print(f"  {gid:>5}  {path(gid)}")
users = [u for u in state.get("users", []) if u.get("user_id") != "1"]
print(f"\nUsers ({len(users)}):")
print(f"  {'user id':<11} {'name':<34} {'group':<34} expiry (UTC)")
for u in sorted(users, key=lambda u: (u.get("user_group_id", 0), u["user_id"])):
    g = groups.get(int(u.get("user_group_id", 0)), {}).get("name", "?")
    print(f"  {u['user_id']:<11} {u['name'][:34]:<34} {g[:34]:<34} {u.get('expiry_datetime', '')[:16]}")
PY

printf '\nFiles: service folder %s (journal bbdd.db3, logs/), settings %s, simulator output in %s\n' \
    "$svc" "$BS2_VORLAN_REGISTRY_ROOT" "$work"
printf '\nSUCCESS: two refresh cycles ran against the simulators.\n'
