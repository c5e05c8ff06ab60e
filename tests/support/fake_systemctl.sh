#!/usr/bin/env bash
# Recording stand-in for systemctl in tests. It keeps its state in the folder it lives in:
#   calls                  one line per invocation, arguments apart by the unit separator (0x1f)
#   units/<unit>.state     ActiveState of each unit systemd knows
#   units/<unit>.description
#   units/<unit>.enabled   present while enabled
#   units/<unit>.fragment  the unit's file, when it is not one of the unit folder
#   units/<unit>.hold      a start or stop stays pending for this many status queries ("never":
#                          for ever); without it a start or stop takes effect at once
#   units/<unit>.target    the state a pending unit moves to; units/<unit>.left its queries left
#   fail-<verb>            that verb fails: the file's text on standard error, exit code 1
#   block-<verb>           that verb does not answer while the file is there
#   system-state           what is-system-running answers ("running" without it; "offline" is a
#                          machine without systemd, where every other verb fails as systemctl does)
# Unit files are read from $BS2_VORLAN_UNIT_DIR: daemon-reload makes their units known.
set -u

here=$(cd "$(dirname "$0")" && pwd)
units="$here/units"
unitdir="${BS2_VORLAN_UNIT_DIR:-/nonexistent}"
mkdir -p "$units"

{
    sep=""
    for a in "$@"; do
        printf '%s%s' "$sep" "$a"
        sep=$'\x1f'
    done
    printf '\n'
} >>"$here/calls"

verb=""
props=""
names=()
while [ $# -gt 0 ]; do
    case "$1" in
    -p | --property)
        props="${props:+$props,}${2:-}"
        shift 2 || shift
        continue
        ;;
    --property=*) props="${props:+$props,}${1#--property=}" ;;
    -*) ;; # other options are accepted and ignored
    *)
        if [ -z "$verb" ]; then verb="$1"; else names+=("$1"); fi
        ;;
    esac
    shift
done

while [ -f "$here/block-$verb" ]; do sleep 0.02; done

# Where systemd does not run, systemctl can ask it nothing.
if [ "$verb" != is-system-running ] && [ -f "$here/system-state" ] && [ "$(cat "$here/system-state")" = offline ]; then
    echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
    echo "Failed to connect to bus: Host is down" >&2
    exit 1
fi

if [ -f "$here/fail-$verb" ]; then
    cat "$here/fail-$verb" >&2
    exit 1
fi

known() { [ -f "$units/$1.state" ]; }
state_of() { cat "$units/$1.state"; }

sub_state() {
    case "$1" in
    active) echo running ;;
    activating) echo start ;;
    deactivating) echo stop-sigterm ;;
    failed) echo failed ;;
    *) echo dead ;;
    esac
}

# Moves a unit towards target, pending first when told to hold.
transition() {
    local u=$1 target=$2 pending=$3
    if [ -f "$units/$u.hold" ]; then
        echo "$pending" >"$units/$u.state"
        echo "$target" >"$units/$u.target"
        cat "$units/$u.hold" >"$units/$u.left"
    else
        echo "$target" >"$units/$u.state"
    fi
}

# One status query: a pending unit may advance.
advance() {
    local u=$1 s left
    s=$(state_of "$u")
    case "$s" in activating | deactivating) ;; *) return ;; esac
    left=0
    [ -f "$units/$u.left" ] && left=$(cat "$units/$u.left")
    if [ "$left" = never ]; then return; fi
    if [ "$left" -gt 0 ]; then
        echo $((left - 1)) >"$units/$u.left"
        return
    fi
    cat "$units/$u.target" >"$units/$u.state"
    rm -f "$units/$u.target" "$units/$u.left"
}

unit_description() {
    if [ -f "$units/$1.description" ]; then cat "$units/$1.description"; else echo "$1"; fi
}

wanted() { [ -z "$props" ] || [[ ",$props," == *",$1,"* ]]; }

rc=0
case "$verb" in
is-system-running)
    st=running
    [ -f "$here/system-state" ] && st=$(cat "$here/system-state")
    echo "$st"
    [ "$st" = running ] || rc=1
    ;;
daemon-reload)
    # A unit learnt from the unit folder is forgotten once its file is gone (as systemd does for a
    # unit that is not running).
    for f in "$units"/*.fromdir; do
        [ -f "$f" ] || continue
        u=$(basename "$f" .fromdir)
        if [ ! -f "$unitdir/$u" ]; then
            rm -f "$units/$u".*
        fi
    done
    for f in "$unitdir"/*.service; do
        [ -f "$f" ] || continue
        u=$(basename "$f")
        known "$u" || echo inactive >"$units/$u.state"
        touch "$units/$u.fromdir"
        d=$(sed -n 's/^Description=//p' "$f" | head -n1)
        printf '%s\n' "${d//%%/%}" >"$units/$u.description"
    done
    ;;
list-unit-files)
    # systemd lists templates too; they have no state of their own.
    echo "stand-in-template@.service disabled enabled"
    for f in "$units"/*.state; do
        [ -f "$f" ] || continue
        u=$(basename "$f" .state)
        if [ -f "$units/$u.enabled" ]; then echo "$u enabled enabled"; else echo "$u disabled enabled"; fi
    done
    ;;
show)
    first=1
    for u in "${names[@]}"; do
        if [[ "$u" == *@.service ]]; then
            echo "Failed to get properties: Unit name $u is not an instance." >&2
            exit 1
        fi
        [ $first = 1 ] || echo
        first=0
        if known "$u"; then
            advance "$u"
            load=loaded
            active=$(state_of "$u")
            desc=$(unit_description "$u")
        else
            load=not-found
            active=inactive
            desc=""
        fi
        if wanted Id; then echo "Id=$u"; fi
        if wanted Description; then echo "Description=$desc"; fi
        if wanted LoadState; then echo "LoadState=$load"; fi
        if wanted ActiveState; then echo "ActiveState=$active"; fi
        if wanted SubState; then echo "SubState=$(sub_state "$active")"; fi
        if wanted FragmentPath; then
            fragment=""
            if [ -f "$units/$u.fragment" ]; then
                fragment=$(cat "$units/$u.fragment")
            elif [ -f "$units/$u.fromdir" ]; then
                fragment="$unitdir/$u"
            fi
            echo "FragmentPath=$fragment"
        fi
    done
    ;;
is-active)
    for u in "${names[@]}"; do
        if known "$u"; then
            advance "$u"
            s=$(state_of "$u")
            echo "$s"
            [ "$s" = active ] || rc=3
        else
            echo inactive
            rc=4
        fi
    done
    ;;
enable)
    for u in "${names[@]}"; do
        if [ -f "$unitdir/$u" ] || known "$u"; then
            touch "$units/$u.enabled"
            echo "Created symlink /etc/systemd/system/multi-user.target.wants/$u -> $unitdir/$u." >&2
        else
            echo "Failed to enable unit: Unit file $u does not exist." >&2
            rc=1
        fi
    done
    ;;
disable)
    for u in "${names[@]}"; do rm -f "$units/$u.enabled"; done
    ;;
start)
    for u in "${names[@]}"; do
        if ! known "$u"; then
            echo "Failed to start $u: Unit $u not found." >&2
            rc=5
            continue
        fi
        case "$(state_of "$u")" in
        active | activating) ;;
        *) transition "$u" active activating ;;
        esac
    done
    ;;
stop)
    for u in "${names[@]}"; do
        if ! known "$u"; then
            echo "Failed to stop $u: Unit $u not loaded." >&2
            rc=5
            continue
        fi
        case "$(state_of "$u")" in
        inactive | failed | deactivating) ;;
        *) transition "$u" inactive deactivating ;;
        esac
    done
    ;;
*)
    echo "Unknown command verb $verb." >&2
    rc=1
    ;;
esac
exit $rc
