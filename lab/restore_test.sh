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
# each must be whole again (present over a and b, one at 256 and the others
# at 64) within RESTORE_BOUND seconds of the loss, case 2 within
# RELOAD_BOUND seconds of c's interface being back; the daemon aims at about
# 2.5 s. Then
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
# and the route command) puts the route back, about 2.5 s at most (up to 5 s
# measured on a 2-core machine under a load of 16); the rest is room for a
# loaded machine, well short of the 15-17 s of a restoration that waited
# for the dwell.
RESTORE_BOUND=8
# Guards the same for a reloaded tunnel, timed from its interface's return:
# a restoration that names the tunnel fails while the interface is gone, and
# the cycle after its return (two on a loaded machine) puts the route back;
# a retry that waited for the dwell would take 15-17 s.
RELOAD_BOUND=10
FIGHT_SECONDS=10

LOG=""

finish() { t_finish 60 "$LOG"; }


# weighted_over EXACT NAME...: the route has each tunnel NAME as a next hop
# (with EXACT=1 no other), one next hop at 256 and every other at 64. Which
# one is main is left open: on a loaded machine a ping slowed by the load
# can make b (20 ms) main over a (5 ms) for a few seconds, and a route put
# back then is put back so.
weighted_over() {
  local exact=$1 hops t
  shift
  hops=$(lab_route_hops) || return 1
  for t in "$@"; do
    awk -v ifc="${LAB_IFC[$t]}" '$1 == ifc { found = 1 } END { exit !found }' \
      <<<"$hops" || return 1
  done
  ((exact == 0 || $(wc -l <<<"$hops") == $#)) || return 1
  (($(grep -c ' 256$' <<<"$hops") == 1)) && ! grep -qvE ' (256|64)$' <<<"$hops"
}

# Whole: present, over a and b (c may be down after its reload, or back).
route_whole() { weighted_over 0 a b; }

change_count() { lab_change_lines "$LOG" | wc -l; }
count_of() { grep -cF -- "$1" "$LOG"; }

# check_restored NAME STARTED_MS BOUND_S SINCE WARNING: the route must be
# whole within BOUND_S of STARTED_MS, the time of SINCE (the caller calls at
# once after it), and the log must hold WARNING.
check_restored() {
  local name=$1 started=$2 bound=$3 since=$4 warning=$5 took
  if lab_poll "$bound" 0.02 route_whole; then
    took=$(($(lab_now_ms) - started))
    t_pass "$name: whole again within ${bound}s of $since"
    echo "# $name: whole again ${took} ms after $since"
  else
    t_fail "$name: whole again within ${bound}s of $since" \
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
  if lab_poll "$2" 0.2 weighted_over 1 a b c; then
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
lab_poll "$CYCLES_DEADLINE" 0.2 weighted_over 1 a b c ||
  bail "route appears" "route: $(lab_route_hops | tr '\n' ',')"
t_pass "route appears with all three tunnels"
past_the_dwell

subnet=$LAB_SUBNET
lead="route to $subnet"

# 1. Deleted by hand.
started=$(lab_now_ms)
ip -n "$LAB_GW" route del "$subnet" || bail "ip route del"
check_restored "route deleted by hand" "$started" "$RESTORE_BOUND" "the loss" \
  "$lead is missing from the kernel; putting it back"
past_the_dwell

# 2. The secondary tunnel c reloaded. What the daemon puts back depends on
# which it learns first: c gone (its link's deletion announced, or a probe
# finding no interface), then c is down, the route goes back without it even
# while the interface is still gone, and c rejoins after three good probes
# and the dwell; or the route lost, then the route it puts back still names
# c and can be made only once c's interface is there again. Both hold: the
# route is whole within RELOAD_BOUND of c's return. How long the lab's own
# reload takes depends on the machine's load; it is printed, never checked.
lines=$(wc -l <"$LOG")
gone=$(lab_reload c 0.3) || bail "reload of tunnel c"
back=$(lab_now_ms)
check_restored "secondary tunnel reloaded" "$back" "$RELOAD_BOUND" "c's return" \
  "$lead is missing from the kernel; putting it back"
echo "# tunnel c's interface was gone for ${gone} ms"
# Which order this run took, for the record.
order=$(tail -n +$((lines + 1)) "$LOG" | grep -m1 -oF \
  -e "tunnel ${LAB_IFC[c]} is down" -e "is missing from the kernel; putting it back")
echo "# first after the reload: ${order:-neither}"
# c comes back as a next hop once it is up again and the dwell has passed.
check_full "the reloaded tunnel is a next hop again" "$DWELL_DEADLINE"
past_the_dwell

# 3. Replaced with other next hops.
started=$(lab_now_ms)
ip -n "$LAB_GW" route replace "$subnet" nexthop dev "${LAB_IFC[b]}" weight 1 \
  nexthop dev "${LAB_IFC[c]}" weight 1 || bail "ip route replace"
check_restored "route replaced with other next hops" "$started" "$RESTORE_BOUND" "the loss" \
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
