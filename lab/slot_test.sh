#!/usr/bin/env bash
# The route watch against real WireGuard tunnels (about 5, 60 and 120 ms round
# trip: a's lead is more than a loaded machine's jitter takes away, so the
# reloaded main tunnel below is a): what it must leave alone, and how long
# the subnet goes without any route when a restoration cannot work at once.
#
# Shell probes:
#   1. an interface of the gateway given an address inside the remote subnet
#      (the kernel adds a connected route of the prefix beside the daemon's):
#      for 40 s nothing is put back and the route is not programmed again;
#   2. the daemon's own route deleted beside that connected route comes back,
#      and the warning names the connected route.
# Then, once with the shell probes and once with LANEFOLD_PROBES=native, a
# dwell apart each:
#   3. the secondary tunnel c reloaded with its interface gone for 1 s (the
#      kernel drops the whole multipath route, and a restoration that still
#      names c fails);
#   4. the main tunnel a reloaded the same way;
#   5. the source address removed for 1 s (the kernel flushes the route
#      without announcing it, and `ip route replace` fails until the address
#      is back);
# and with native probes all three tunnels reloaded at once (printed only:
# each tunnel comes back by the three-good-probes rule).
# For 3-5 the subnet must not be without any route for long, and after 5 the
# route must be back soon after the address. The daemon aims at 3 s without
# a route and 2.5 s after the address; the bounds below are generous for a
# loaded 2-core machine and still far below the 15-17 s of a retry that
# waits for the dwell. The measured figures are printed as "# ..." lines,
# and so is how long the lab's own reloads took (never asserted). Every wait
# polls against a deadline.
#
# Usage: slot_test.sh --relay PATH/lanefold_relay --daemon PATH/lanefold
# (as root).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/test_setup.sh"

t_daemon_test "$@"

CYCLES_DEADLINE=20
DWELL_DEADLINE=45
# The daemon puts a deleted route back within one cycle; generous.
RESTORE_BOUND=5
QUIET_SECONDS=40
# Guards against a failed restoration that waits for the dwell (15-17 s
# without a route); the aim is 3 s.
GAP_BOUND=8
# Guards against the same after the source address returns; the aim is
# 2.5 s.
RETURN_BOUND=6

LOG=""
LOGS=()
DUMMY=""

finish() { t_finish 60 "${LOGS[@]}"; }

# Only the daemon's routes (proto static): the lab's reading of the route
# would otherwise mix in the connected route of case 1.
lab_route_json() { ip -n "$LAB_GW" -json route show "$LAB_SUBNET" proto static; }

# The daemon's route with all three tunnels; which one is main is left open:
# the reloads below move it for a while.
three_hops() { [[ $(lab_route_hops | wc -l) == 3 ]]; }

any_route() { [[ -n $(ip -n "$LAB_GW" route show "$LAB_SUBNET" 2>/dev/null) ]]; }
count_of() { grep -cF -- "$1" "$LOG"; }
past_the_dwell() { sleep 16; }

start_daemon() {
  LOG=$LAB_RUN/log/daemon-$1.log
  LOGS+=("$LOG")
  shift
  lab_start_daemon "$DAEMON" "$LOG" "$@" || bail "daemon start"
  lab_poll "$CYCLES_DEADLINE" 0.2 three_hops ||
    bail "route appears" "route: $(lab_route_hops | tr '\n' ',')"
}

# gap_of NAME FAULT...: runs FAULT in the background and polls the subnet's
# routes every 20 ms until FAULT has ended and the route has stood for 2 s
# (at most 40 s). Sets GAP_MS, the longest time without any route, and
# BACK_MS, the milliseconds from the time FAULT writes to $MARK (when it
# writes one) until the route was seen present again, or -1. That end is
# read after the route is seen, so a fault that marks before it acts never
# gets a negative figure however the poll and the fault interleave.
MARK=""
gap_of() {
  local name=$1 now absent=0 since=0 longest=0 back=-1 present_since=0
  shift
  MARK=$LAB_RUN/mark
  rm -f "$MARK"
  "$@" &
  local fault=$! deadline=$(($(lab_now_ms) + 40000)) done=0
  while (($(lab_now_ms) < deadline)); do
    now=$(lab_now_ms)
    if any_route; then
      if ((absent)); then
        absent=0
        ((now - since > longest)) && longest=$((now - since))
        if [[ -s $MARK ]] && ((back < 0)); then back=$(($(lab_now_ms) - $(cat "$MARK"))); fi
        present_since=$now
      fi
      ((present_since == 0)) && present_since=$now
      if ((done)) && ((now - present_since >= 2000)); then break; fi
    elif ((!absent)); then
      absent=1
      since=$now
    fi
    if ((!done)) && ! kill -0 "$fault" 2>/dev/null; then
      done=1
      wait "$fault" || bail "$name: the fault could not be made"
      present_since=$now
      any_route || present_since=0
    fi
    sleep 0.02
  done
  ((absent)) && longest=$((now - since))
  GAP_MS=$longest
  BACK_MS=$back
  echo "# $name: the subnet was without any route for at most ${GAP_MS} ms"
}

check_gap() {
  cmp_ok "$1: without any route for at most ${GAP_BOUND} s" \
    "$GAP_MS <= $GAP_BOUND * 1000" "${GAP_MS} ms"
}

reload() {
  local gone
  gone=$(lab_reload "$1" 1) || return 1
  echo "# tunnel $1's interface was gone for ${gone} ms"
}

reload_all() {
  local t
  for t in a b c; do reload "$t" & done
  wait
}

address_gone_for_a_second() {
  ip -n "$LAB_GW" addr del "$LAB_PRIVATE_IP/32" dev lo || return 1
  sleep 1
  # The mark goes first: the daemon may have the route back before `ip`
  # returns.
  lab_now_ms >"$MARK"
  ip -n "$LAB_GW" addr add "$LAB_PRIVATE_IP/32" dev lo || return 1
}

# Cases 3-5 for one kind of probes.
faults() {
  local mode=$1
  past_the_dwell
  gap_of "$mode: secondary tunnel reloaded" reload c
  check_gap "$mode: secondary tunnel reloaded"
  lab_poll "$DWELL_DEADLINE" 0.2 three_hops ||
    t_fail "$mode: c is a next hop again" "route: $(lab_route_hops | tr '\n' ',')"
  past_the_dwell
  gap_of "$mode: main tunnel reloaded" reload a
  check_gap "$mode: main tunnel reloaded"
  lab_poll "$DWELL_DEADLINE" 0.2 three_hops ||
    t_fail "$mode: a is a next hop again" "route: $(lab_route_hops | tr '\n' ',')"
  past_the_dwell
  gap_of "$mode: source address removed for 1 s" address_gone_for_a_second
  check_gap "$mode: source address removed for 1 s"
  echo "# $mode: the route was back ${BACK_MS} ms after the address"
  cmp_ok "$mode: back within ${RETURN_BOUND} s of the address" \
    "$BACK_MS >= 0 && $BACK_MS <= $RETURN_BOUND * 1000" "${BACK_MS} ms"
  local errors
  errors=$(count_of "Invalid prefsrc address")
  cmp_ok "$mode: the failing restoration is logged at most once" \
    "$errors <= 1" "logged $errors times"
}

lab_init || bail "the lab starts"
trap finish EXIT
trap 'lab__on_signal INT' INT
trap 'lab__on_signal TERM' TERM
lab_up "$RELAY" a:5 b:60 c:120 || bail "lab bring-up"
start_daemon shell
t_pass "route appears with all three tunnels"
past_the_dwell

# 1. A connected route of the prefix beside the daemon's: an address inside
# the subnet on one end of a veth pair of the gateway's own.
DUMMY=lf$LAB_SFX-x
ip -n "$LAB_GW" link add "$DUMMY" type veth peer name "${DUMMY}y" &&
  ip -n "$LAB_GW" link set "${DUMMY}y" up &&
  ip -n "$LAB_GW" link set "$DUMMY" up &&
  ip -n "$LAB_GW" addr add 10.213.200.1/16 dev "$DUMMY" || bail "address inside the subnet"
ip -n "$LAB_GW" route show "$LAB_SUBNET" proto kernel | grep -q "dev $DUMMY" ||
  bail "the kernel adds a connected route" "$(ip -n "$LAB_GW" route show "$LAB_SUBNET")"
restored=$(count_of "; putting it back")
fights=$(count_of "another program keeps changing the route")
sleep "$QUIET_SECONDS"
t_check "a route beside the daemon's: nothing put back in ${QUIET_SECONDS} s" \
  test "$(count_of "; putting it back")" -eq "$restored"
t_check "a route beside the daemon's: no fight" \
  test "$(count_of "another program keeps changing the route")" -eq "$fights"
t_check "a route beside the daemon's: the daemon's route stands" three_hops

# 2. The daemon's route deleted beside the connected one.
started=$(lab_now_ms)
ip -n "$LAB_GW" route del "$LAB_SUBNET" proto static || bail "ip route del"
if lab_poll "$RESTORE_BOUND" 0.02 three_hops; then
  t_pass "the daemon's route deleted beside a connected one comes back"
  echo "# deleted beside a connected route: back after $(($(lab_now_ms) - started)) ms"
else
  t_fail "the daemon's route deleted beside a connected one comes back" \
    "$(ip -n "$LAB_GW" route show "$LAB_SUBNET")"
fi
other="route to $LAB_SUBNET has routes of another origin in its place: dev $DUMMY proto kernel"
t_check "the warning names the connected route" \
  lab_poll 5 0.1 grep -qF -- "$other" "$LOG"
ip -n "$LAB_GW" link del "$DUMMY" || bail "removing the address inside the subnet"

faults shell
lab_stop_daemon 15 || t_fail "shell daemon stops"

start_daemon native LANEFOLD_PROBES=native
faults native
# All three tunnels reloaded at once: every tunnel leaves the picture with
# its interface and comes back by the three-good-probes rule, so this is
# measured and printed, not bound.
past_the_dwell
gap_of "native: all three tunnels reloaded" reload_all
lab_poll "$DWELL_DEADLINE" 0.2 three_hops ||
  t_fail "native: all three are next hops again" "route: $(lab_route_hops | tr '\n' ',')"
lab_stop_daemon 15 || t_fail "native daemon stops"
t_summary
