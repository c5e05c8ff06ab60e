#!/usr/bin/env bash
# The main job on the bundled simulator: builds, starts vorlan-sim with the sample employee list
# on a free loopback port, stores the VORLAN settings in a temporary settings store (secrets
# scrambled) and prints the employee list fetched through the VORLAN client.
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

tools="$here/build/default/tools"
sample="$here/tools/vorlan-sim/samples/employees.json"
for exe in vorlan-sim vorlan-fetch; do
    [[ -x "$tools/$exe" ]] || fail "$tools/$exe was not built"
done

work="$(mktemp -d)"
sim_pid=""
cleanup() {
    if [[ -n "$sim_pid" ]]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Credentials the simulator expects; the client gets them from the settings store only.
api_version="1.0"
key="demo-subscription-key"
tenant="demo-tenant"
user="demo-user"
password='demo-pässword"1'
unique_id="demo-unique-id"

step "Starting vorlan-sim with $(basename "$sample")"
"$tools/vorlan-sim" --port 0 --file "$sample" --api-version "$api_version" --subscription-key "$key" \
    --tenant-id "$tenant" --user-id "$user" --user-password "$password" --unique-id "$unique_id" \
    >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
port=""
for _ in $(seq 1 100); do
    port="$(sed -n 's|^vorlan-sim listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$work/sim.out")"
    [[ -n "$port" ]] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
[[ -n "$port" ]] || fail "vorlan-sim did not start: $(cat "$work/sim.err")"
echo "vorlan-sim (pid $sim_pid) listening on http://127.0.0.1:$port"

step "Writing the VORLAN settings into a temporary settings store"
export BS2_VORLAN_REGISTRY_ROOT="$work/registry"
fetch="$tools/vorlan-fetch"
"$fetch" set E_api_url "http://127.0.0.1:$port/api/vorlancae"
"$fetch" set E_api_suburl_employees "/access-control/employees"
"$fetch" set E_api_suburl_recalculate_dni "/access-control/employees-accomplishment-states"
"$fetch" set E_api_version "$api_version"
"$fetch" set E_Ocp_Apim_Subscription_Key "$key" --scrambled
"$fetch" set E_TenantId "$tenant"
"$fetch" set E_userId "$user"
"$fetch" set E_userPassword "$password" --scrambled
"$fetch" set E_uniqueID "$unique_id"
echo "settings store: $BS2_VORLAN_REGISTRY_ROOT (password and key stored scrambled)"

step "Fetching the employee list through the VORLAN client"
if "$fetch" employees --center ""; then
    printf '\nSUCCESS: the employee list was fetched from vorlan-sim through TdmGetVorlanRequest.\n'
else
    fail "the employee list could not be fetched (see the lines above)"
fi
