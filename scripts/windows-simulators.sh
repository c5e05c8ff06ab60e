# Sourced by the Windows test scripts: the Linux simulators that the Windows programs talk to, and
# the settings a program gets through its own "config" commands. Needs $work (a private folder)
# and $linux_bin (the Linux build); the caller's clean-up calls stop_sims.

sim_pids=()
# The VORLAN credentials the simulator checks and the BioStar 2 administrator's password.
key="e2e-subscription-key" tenant="e2e-tenant" vuser="e2e-user" vpassword='e2e-pässword"1'
unique_id="e2e-unique-id" bs2_password='E2e-Admin-1'

# Waits (bounded) until a command succeeds.
wait_for() {
  local seconds="$1"
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# Starts a simulator and sets $port once it listens. Not in a subshell, so that stop_sims knows
# (and stops) every simulator started.
start_sim() {
  local name="$1" out="$work/$1-${#sim_pids[@]}.out"
  shift
  "$linux_bin/tools/$name" --port 0 "$@" >"$out" 2>&1 &
  local pid=$!
  sim_pids+=("$pid")
  port=""
  for _ in $(seq 1 400); do
    port="$(sed -n "s|^$name listening on https\{0,1\}://127\.0\.0\.1:\([0-9]*\)\$|\1|p" "$out")"
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$port" ] || fail "$name did not start: $(cat "$out")"
}

# vorlan-sim serving a list file, with the credentials above; sets $sim_url.
start_vorlan_sim() {
  start_sim vorlan-sim --file "$1" --subscription-key "$key" --tenant-id "$tenant" \
    --user-id "$vuser" --user-password "$vpassword" --unique-id "$unique_id"
  sim_url="http://127.0.0.1:$port"
}

# Replaces vorlan-sim's list.
set_list() {
  curl -sf --noproxy '*' -X POST -H 'Content-Type: application/json' --data-binary @"$1" \
    "$sim_url/_sim/employees" >/dev/null || fail "could not set vorlan-sim's list"
}

stop_sims() {
  for p in "${sim_pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  sim_pids=()
}

# The settings, through the program's own config commands: VORLAN at $sim_url, BioStar 2 on the
# port given, the parent group given. $1 runs the program.
configure() {
  local run="$1" bport="$2" group="$3"
  $run config defaults >/dev/null
  $run config set E_api_url "$sim_url/api/vorlancae" >/dev/null
  $run config set E_TenantId "$tenant" >/dev/null
  $run config set E_userId "$vuser" >/dev/null
  $run config set E_uniqueID "$unique_id" >/dev/null
  $run config set E_user_group "$group" >/dev/null
  printf '%s\n' "$key" | $run config set --secret E_Ocp_Apim_Subscription_Key >/dev/null
  printf '%s\n' "$vpassword" | $run config set --secret E_userPassword >/dev/null
  $run config set E_inc_cut_date 7 >/dev/null
  printf '%s\n' "$bs2_password" | $run config bs2 --http --host 127.0.0.1 --port "$bport" --user admin >/dev/null ||
    fail "the BioStar 2 login test failed ($run)"
}
