#!/usr/bin/env bash
# The kernel's route lost or changed outside the daemon, against three real
# WireGuard tunnels of about 5, 20 and 40 ms round trip. On one daemon run,
# each case a dwell after the one before, so that none is held back by it:
#   1. the route deleted by hand;
#   2. the secondary tunnel c reloaded (its interface deleted and made again
#      some 0.4 s later, as restarting its wg-quick service does): the
#      kernel drops the whole multipath route with the interface and
#      announces no route change;
#   3. the route replaced with other next hops;
# each must be whole again (present, with a at 256 and b at 64) within
# RESTORE_BOUND seconds of the loss; the daemon aims at about 2.5 s. Then
#   4. a program deletes the route every half second for 10 s: at most 3
#      programmings in that time, the fight logged once, and the route back
#      after the dwell.
# Each case's warning line is checked, and the state line's count of
# restorations at the end. The measured times are printed as "# ..." lines.
# Every wait polls against a deadline.
#
# Usage: restore_test.sh --relay PATH/lanefold_relay --daemon PATH/lanefold
# (as root).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/test_setup.sh"

t_daemon_test "$@"

CYCLES_DEADLINE=20
DWELL_DEADLINE=45
# Guards "put back at once": the loss ends the daemon's wait and the next
# cycle (its probes, up to two 1 s ping waits for a tunnel being made again,
# and the route command) puts the route back, about 2.5 s at most; the rest
# is room for a loaded machine.
RESTORE_BOUND=5
FIGHT_SECONDS=10

LOG=""

finish() { t_finish 60 "$LOG"; }


# Whole: present, the main tunnel a at 256 and b at 64 (c may be down
# after its reload, or back at 64).
route_whole() {
  local hops
  hops=$(lab_route_hops) || return 1
  grep -qx "${LAB_IFC[a]} 256" <<<"$hops" && grep -qx "${LAB_IFC[b]} 64" <<<"$hops"
}

change_count() { lab_change_lines "$LOG" | wc -l; }
count_of() { grep -cF -- "$1" "$LOG"; }

# check_restored NAME STARTED_MS WARNING: the route must be whole within
# RESTORE_BOUND s of STARTED_MS and the log must hold WARNING.
check_restored() {
  local name=$1 started=$2 warning=$3 took
  if lab_poll "$RESTORE_BOUND" 0.02 route_whole; then
    took=$(($(lab_now_ms) - started))
    t_pass "$name: whole again within ${RESTORE_BOUND}s"
    echo "# $name: whole again after ${took} ms"
  else
    t_fail "$name: whole again within ${RESTORE_BOUND}s" \
      "route: $(lab_route_hops | tr '\n' ',')"
  fi
  if lab_poll 5 0.1 grep -qF -- "$warning" "$LOG"; then
    t_pass "$name: the warning names what was found"
  else
    t_fail "$name: the warning names what was found" "want: $warning"
  fi
}

# check_full NAME DEADLINE_S: the route must be the daemon's whole picture,
# all three tunnels, within DEADLINE_S.
check_full() {
  if lab_poll "$2" 0.2 lab_route_is a:256 b:64 c:64; then
    t_pass "$1"
  else
    t_fail "$1" "route: $(lab_route_hops | tr '\n' ',')"
  fi
}

# Outside the dwell of the last restoration, so the next loss is put back
# at once.
past_the_dwell() { sleep 16; }

lab_init || bail "the lab starts"
trap finish EXIT
trap 'lab__on_signal INT' INT
trap 'lab__on_signal TERM' TERM
lab_up "$RELAY" a:5 b:20 c:40 || bail "lab bring-up"
LOG=$LAB_RUN/log/daemon.log
lab_start_daemon "$DAEMON" "$LOG" || bail "daemon start"
lab_poll "$CYCLES_DEADLINE" 0.2 lab_route_is a:256 b:64 c:64 ||
  bail "route appears" "route: $(lab_route_hops | tr '\n' ',')"
t_pass "route appears with all three tunnels"
past_the_dwell

subnet=$LAB_SUBNET
lead="route to $subnet"

# 1. Deleted by hand.
started=$(lab_now_ms)
ip -n "$LAB_GW" route del "$subnet" || bail "ip route del"
check_restored "route deleted by hand" "$started" \
  "$lead is missing from the kernel; putting it back"
past_the_dwell

# 2. The secondary tunnel c reloaded.
started=$(lab_now_ms)
# How long the lab's own reload takes depends on the machine's load; it is
# printed, not checked: only what the daemon makes of it is.
gone=$(lab_reload c 0.3) || bail "reload of tunnel c"
# The lab's own speed: printed, never asserted.
echo "# tunnel c's interface was gone for ${gone} ms"
check_restored "secondary tunnel reloaded" "$started" \
  "$lead is missing from the kernel; putting it back"
# c comes back as a next hop once it is up again and the dwell has passed.
check_full "the reloaded tunnel is a next hop again" "$DWELL_DEADLINE"
past_the_dwell

# 3. Replaced with other next hops.
started=$(lab_now_ms)
ip -n "$LAB_GW" route replace "$subnet" nexthop dev "${LAB_IFC[b]}" weight 1 \
  nexthop dev "${LAB_IFC[c]}" weight 1 || bail "ip route replace"
check_restored "route replaced with other next hops" "$started" \
  "$lead was changed outside lanefold, found: dev ${LAB_IFC[b]} weight 1, dev ${LAB_IFC[c]} weight 1 proto boot; putting it back"
check_full "the replaced route is the daemon's again" "$RESTORE_BOUND"
past_the_dwell

# 4. A fight: the route deleted every half second.
before=$(change_count)
fights=$(count_of "another program keeps changing the route to $subnet")
for ((i = 0; i < FIGHT_SECONDS * 2; i++)); do
  ip -n "$LAB_GW" route del "$subnet" 2>/dev/null
  sleep 0.5
done
during=$(($(change_count) - before))
echo "# a ${FIGHT_SECONDS} s fight cost ${during} programmings"
if ((during >= 1 && during <= 3)); then
  t_pass "a ${FIGHT_SECONDS} s fight costs 1 to 3 programmings"
else
  t_fail "a ${FIGHT_SECONDS} s fight costs 1 to 3 programmings" "got $during"
fi
fought=$(($(count_of "another program keeps changing the route to $subnet") - fights))
if ((fought == 1)); then
  t_pass "the fight is logged once"
else
  t_fail "the fight is logged once" "logged $fought times"
fi
check_full "after the fight the route is back" "$DWELL_DEADLINE"

# The state line counts every restoration that the log announced.
# Each restoration's warning ends so; the line naming routes of another
# origin goes on after it.
restored=$(grep -c -- '; putting it back$' "$LOG")
kill -USR1 "$LAB_DAEMON_PID"
if lab_poll 5 0.1 grep -q "\"routeRestorations\":$restored," "$LOG"; then
  t_pass "the state line counts $restored restorations"
else
  t_fail "the state line counts $restored restorations" \
    "$(grep -o '"routeRestorations":[0-9]*' "$LOG" | tail -n1)"
fi

lab_stop_daemon 15 || t_fail "daemon stops"
t_summary
