#!/usr/bin/env bash
# An IPv6 remote network over two real WireGuard tunnels (about 5 and 60 ms
# round trip: a lead no loaded machine's jitter takes from a, so a stays
# main while it is up), the lab dual-stack: the daemon's route to it goes
# through nexthop objects (the kernel refuses device-only IPv6 next hops
# through the multipath API). With fast withdrawal on:
#   1. the route appears with a at 256 and b at 64, through a group, and the
#      daemon's objects are exactly the group and one next hop per tunnel,
#      each with the daemon's protocol;
#   2. an IPv6 flow from the private address reaches the far side;
#   3. the main tunnel a cut: the route goes to b alone, a's next hop object
#      is deleted, and the flow still gets through; healed, a is main again;
#   4. the route deleted by hand, a next hop object deleted by hand (the
#      kernel takes it out of the group) and the group deleted by hand (the
#      kernel drops the route with it): each put back whole, a dwell apart;
#   5. a clean stop leaves the route and its objects in place.
# The measured times are printed as "# ..." lines. Every wait polls against
# a deadline.
#
# Usage: ipv6_test.sh --relay PATH/lanefold_relay --daemon PATH/lanefold
# (as root).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/test_setup.sh"

t_daemon_test "$@"
LAB_IPV6=1

CYCLES_DEADLINE=20
DWELL_DEADLINE=45
# A cut main tunnel leaves at its first failed probe (fast withdrawal):
# about 3 s with the shell probes; generous for a loaded machine.
WITHDRAW_BOUND=15
# A loss is put back within one cycle, about 2.5 s at most.
RESTORE_BOUND=5

LOG=""

finish() { t_finish 60 "$LOG"; }

# The nexthop objects of the gateway as "ID WHAT", one a line, sorted.
objects() {
  ip -n "$LAB_GW" nexthop list | awk '$1 == "id" { $1 = ""; sub(/^ /, ""); print }' | sort
}

# objects_are NAME...: the objects are exactly the route's group and one
# next hop for each tunnel NAME, all the daemon's (protocol 76) and of one
# block.
objects_are() {
  local g t got blk
  g=$(lab_route_nhid) || return 1
  got=$(objects) || return 1
  [[ $(wc -l <<<"$got") == $(($# + 1)) ]] || return 1
  grep -q "^$g group " <<<"$got" || return 1
  for t in "$@"; do
    grep -qE "^[0-9]+ dev ${LAB_IFC[$t]//./\\.} scope link" <<<"$got" || return 1
  done
  blk=$((1000000000 + (g - 1000000000) / 1024 * 1024))
  while read -r id rest; do
    ((id >= blk && id < blk + 1024)) || return 1
    [[ $rest == *"proto 76"* ]] || return 1
  done <<<"$got"
}

flow_gets_through() {
  ip netns exec "$LAB_GW" ping -6 -n -c1 -W2 -I "$LAB_PRIVATE_IP6" fd13::5 >/dev/null 2>&1
}

count_of() { grep -cF -- "$1" "$LOG"; }
past_the_dwell() { sleep 16; }

# check_back NAME STARTED_MS WARNING: whole again (a 256, b 64, its objects
# exact) within RESTORE_BOUND s of STARTED_MS, and WARNING in the log.
check_back() {
  local name=$1 started=$2 warning=$3
  if lab_poll "$RESTORE_BOUND" 0.02 lab_route_is a:256 b:64; then
    t_pass "$name: whole again within ${RESTORE_BOUND}s"
    echo "# $name: whole again after $(($(lab_now_ms) - started)) ms"
  else
    t_fail "$name: whole again within ${RESTORE_BOUND}s" \
      "route: $(lab_route_hops | tr '\n' ',')"
  fi
  if lab_poll 5 0.1 objects_are a b; then
    t_pass "$name: the objects are the group and its two next hops"
  else
    t_fail "$name: the objects are the group and its two next hops" "$(objects | tr '\n' ',')"
  fi
  if lab_poll 5 0.1 grep -qF -- "$warning" "$LOG"; then
    t_pass "$name: warned"
  else
    t_fail "$name: warned" "want: $warning"
  fi
}

lab_init || bail "the lab starts"
trap finish EXIT
trap 'lab__on_signal INT' INT
trap 'lab__on_signal TERM' TERM
lab_up "$RELAY" a:5 b:60 || bail "lab bring-up"
LOG=$LAB_RUN/log/daemon.log
lab_start_daemon "$DAEMON" "$LOG" WIREGUARD_SUBNET="$LAB_SUBNET6" \
  WIREGUARD_PRIVATE_IP="$LAB_PRIVATE_IP6" LANEFOLD_FAST_WITHDRAW=1 ||
  bail "daemon start"

# 1.
lab_poll "$CYCLES_DEADLINE" 0.2 lab_route_is a:256 b:64 ||
  bail "route appears" "route: $(lab_route_hops | tr '\n' ','); log: $(tail -n 5 "$LOG")"
t_pass "route appears with a at 256 and b at 64"
t_check "it goes through a nexthop group" lab_route_nhid
t_check "the objects are the group and its two next hops" objects_are a b
if grep -qF "Device only routes can not be added" "$LOG"; then
  t_fail "no refused multipath command" "$(grep -F 'Device only' "$LOG" | head -n1)"
else
  t_pass "no refused multipath command"
fi

# 2.
t_check "an IPv6 flow reaches the far side" lab_poll 10 0.2 flow_gets_through

# 3.
past_the_dwell
started=$(lab_now_ms)
lab_cut a || bail "cut a"
if lab_poll "$WITHDRAW_BOUND" 0.05 lab_route_is b:256; then
  t_pass "cut main: the route goes to b alone within ${WITHDRAW_BOUND}s"
  echo "# the cut main tunnel left the route after $(($(lab_now_ms) - started)) ms"
else
  t_fail "cut main: the route goes to b alone within ${WITHDRAW_BOUND}s" \
    "route: $(lab_route_hops | tr '\n' ',')"
fi
t_check "cut main: its next hop object is gone" lab_poll 5 0.1 objects_are b
t_check "cut main: the flow gets through b" lab_poll 10 0.2 flow_gets_through
lab_heal a || bail "heal a"
if lab_poll "$DWELL_DEADLINE" 0.2 lab_route_is a:256 b:64; then
  t_pass "healed: a is main again"
else
  t_fail "healed: a is main again" "route: $(lab_route_hops | tr '\n' ',')"
fi
t_check "healed: the objects are the group and its two next hops" \
  lab_poll 5 0.1 objects_are a b

# 4.
lead="route to $LAB_SUBNET6"
started=$(lab_now_ms)
ip -n "$LAB_GW" -6 route del "$LAB_SUBNET6" || bail "ip route del"
check_back "route deleted by hand" "$started" \
  "$lead is missing from the kernel; putting it back"
past_the_dwell

g=$(lab_route_nhid) || bail "the route's group"
b_id=$(objects | awk -v dev="${LAB_IFC[b]}" '$2 == "dev" && $3 == dev { print $1 }')
started=$(lab_now_ms)
ip -n "$LAB_GW" nexthop del id "$b_id" || bail "ip nexthop del (b)"
check_back "b's next hop object deleted by hand" "$started" \
  "$lead was changed outside lanefold, found: dev ${LAB_IFC[a]} weight 256; putting it back"
past_the_dwell

# Putting b back made a new group: the route's group of the moment.
g=$(lab_route_nhid) || bail "the route's group"
started=$(lab_now_ms)
ip -n "$LAB_GW" nexthop del id "$g" || bail "ip nexthop del (group)"
check_back "the group deleted by hand" "$started" \
  "$lead is missing from the kernel; putting it back"

# 5.
lab_stop_daemon 15 || t_fail "daemon stops"
t_check "stopped: status 0" test "${LAB_DAEMON_STATUS:-1}" = 0
t_check "stopped: the route stays" lab_route_is a:256 b:64
t_check "stopped: its objects stay" objects_are a b
t_summary
