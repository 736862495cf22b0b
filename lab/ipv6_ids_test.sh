#!/usr/bin/env bash
# The IPv6 route's nexthop objects among tunnels that come and go and
# objects of another program, over three real WireGuard tunnels (about 30,
# 20 and 5 ms round trip: c is the main), the lab dual-stack, fast
# withdrawal on:
#   1. with b and c listed the route is c 256, b 64, and the daemon's
#      objects (protocol 76) are exactly its group and one next hop each;
#   2. a listed, then gone: a's next hop is made and deleted again;
#   3. objects of another program put in while the daemon runs: one at the
#      id a's next hop took (a route of its own through it), one far in the
#      block (a route through it), one at the group's spare id;
#   4. a listed again while the kernel refuses its next hop (IPv6 off on
#      its interface), which sorts before b and c: the change fails and says
#      that the kernel keeps its route, and it does: c 256, b 64, with
#      nothing blamed on another program; the other program's objects and
#      routes stay as they were, each id it holds said once;
#   5. IPv6 back on a's interface: the route takes a at another id; the
#      other program's objects and routes still stand, the daemon's are
#      exactly its group and three next hops;
#   6. a clean stop leaves the route and the daemon's objects in place.
# Every wait polls against a deadline.
#
# Usage: ipv6_ids_test.sh --relay PATH/lanefold_relay --daemon PATH/lanefold
# (as root).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/test_setup.sh"

t_daemon_test "$@"
LAB_IPV6=1

CYCLES_DEADLINE=20
# A change held by the dwell goes in 16 s after the last one; three probes
# bring a tunnel up. Generous for a loaded machine.
CHANGE_DEADLINE=60
PROTO=76
FLOOR=1000000000

LOG=""

finish() { t_finish 60 "$LOG"; }

# The first id of the block the group id $1 is in.
block_of() { echo $((FLOOR + ($1 - FLOOR) / 1024 * 1024)); }

# All of the gateway's nexthop objects, as `ip` lists them, sorted.
all_objects() { ip -n "$LAB_GW" nexthop list | sort; }
# The daemon's objects, "ID WHAT" a line.
ours() { all_objects | awk -v p="proto $PROTO" 'index($0, p) { $1 = ""; sub(/^ /, ""); print }'; }
# The other program's objects, whole lines.
theirs() { all_objects | grep -v "proto $PROTO"; }

# ours_are NAME...: the daemon's objects are exactly the route's group and
# one next hop on each tunnel NAME, all of one block.
ours_are() {
  local g got blk id t
  g=$(lab_route_nhid) || return 1
  got=$(ours) || return 1
  [[ $(wc -l <<<"$got") == $(($# + 1)) ]] || return 1
  grep -q "^$g group " <<<"$got" || return 1
  for t in "$@"; do
    grep -qE "^[0-9]+ dev ${LAB_IFC[$t]//./\\.} scope link" <<<"$got" || return 1
  done
  blk=$(block_of "$g")
  while read -r id _; do
    ((id >= blk && id < blk + 1024)) || return 1
  done <<<"$got"
}

id_of() { ours | awk -v dev="${LAB_IFC[$1]}" '$2 == "dev" && $3 == dev { print $1 }'; }

count_of() { grep -cF -- "$1" "$LOG"; }

ipv6_on() {
  ip netns exec "$LAB_GW" sh -c "echo $2 >/proc/sys/net/ipv6/conf/${LAB_IFC[$1]}/disable_ipv6"
}

# The other program's routes still go through its objects.
their_routes_stand() {
  ip -n "$LAB_GW" -6 route show fd99::/64 | grep -q "nhid $A_ID" &&
    ip -n "$LAB_GW" -6 route show fd98::/64 | grep -q "nhid $FAR"
}

lab_init || bail "the lab starts"
trap finish EXIT
trap 'lab__on_signal INT' INT
trap 'lab__on_signal TERM' TERM
lab_up "$RELAY" a:30 b:20 c:5 || bail "lab bring-up"
lab_remove_conf a
LOG=$LAB_RUN/log/daemon.log
lab_start_daemon "$DAEMON" "$LOG" WIREGUARD_SUBNET="$LAB_SUBNET6" \
  WIREGUARD_PRIVATE_IP="$LAB_PRIVATE_IP6" LANEFOLD_FAST_WITHDRAW=1 ||
  bail "daemon start"

# 1.
lab_poll "$CYCLES_DEADLINE" 0.2 lab_route_is c:256 b:64 ||
  bail "route appears" "route: $(lab_route_hops | tr '\n' ','); log: $(tail -n 5 "$LOG")"
t_pass "route appears with c at 256 and b at 64"
t_check "the daemon's objects carry its protocol: the group and two next hops" \
  lab_poll 5 0.1 ours_are b c
t_is "no object of another origin yet" "$(theirs)" ""

# 2.
lab_write_conf a
t_check "a listed: the route takes it" \
  lab_poll "$CHANGE_DEADLINE" 0.2 lab_route_is c:256 b:64 a:64
t_check "a listed: the group and three next hops" lab_poll 5 0.1 ours_are a b c
A_ID=$(id_of a)
t_check "a's next hop has an id" test -n "$A_ID"
lab_remove_conf a
t_check "a gone: the route leaves it" \
  lab_poll "$CHANGE_DEADLINE" 0.2 lab_route_is c:256 b:64
t_check "a gone: its next hop deleted" lab_poll 5 0.1 ours_are b c

# 3.
G=$(lab_route_nhid) || bail "the route's group"
BLOCK=$(block_of "$G")
SPARE=$BLOCK
((G == BLOCK)) && SPARE=$((BLOCK + 1))
FAR=$((BLOCK + 1000))
if ! { ip -n "$LAB_GW" -6 nexthop add id "$A_ID" dev "${LAB_IFC[b]}" &&
  ip -n "$LAB_GW" -6 route add fd99::/64 nhid "$A_ID" &&
  ip -n "$LAB_GW" -6 nexthop add id "$FAR" dev "${LAB_IFC[c]}" &&
  ip -n "$LAB_GW" -6 route add fd98::/64 nhid "$FAR" &&
  ip -n "$LAB_GW" -6 nexthop add id "$SPARE" dev "${LAB_IFC[c]}"; }; then
  bail "another program's objects"
fi
THEIRS=$(theirs)

# 4.
ipv6_on a 1 || bail "IPv6 off on a"
started=$(lab_now_ms)
lab_write_conf a
refused="IPv6 is disabled on nexthop device"
if lab_poll "$CHANGE_DEADLINE" 0.2 grep -qF "$refused" "$LOG"; then
  t_pass "a's next hop refused"
  echo "# a's next hop refused after $(($(lab_now_ms) - started)) ms"
else
  t_fail "a's next hop refused" "$(tail -n 5 "$LOG")"
fi
t_check "the error says the kernel keeps its route" \
  grep -qF "$refused. (route not programmed; the kernel keeps the route it had" "$LOG"
t_check "and it does: c 256, b 64" lab_route_is c:256 b:64
sleep 3
t_check "still c 256, b 64 a while later" lab_route_is c:256 b:64
t_check "the daemon's objects unchanged in use" ours_are b c
t_is "nothing blamed on another program" \
  "$(grep -cE 'changed outside lanefold|another program keeps changing' "$LOG")" 0
t_is "the other program's objects as they were" "$(theirs)" "$THEIRS"
t_check "the other program's routes stand" their_routes_stand
for id in "$A_ID" "$SPARE"; do
  t_is "id $id said once" "$(count_of "nexthop id $id holds an object lanefold did not make")" 1
done

# 5.
ipv6_on a 0 || bail "IPv6 on on a"
t_check "a's next hop made: the route takes a" \
  lab_poll "$CHANGE_DEADLINE" 0.2 lab_route_is c:256 b:64 a:64
t_check "the group and three next hops" lab_poll 5 0.1 ours_are a b c
new_a=$(id_of a)
t_check "a's next hop at another id than the other program's" \
  test -n "$new_a" -a "$new_a" != "$A_ID"
t_check "the group not at the other program's id" test "$(lab_route_nhid)" != "$SPARE"
t_is "the other program's objects as they were" "$(theirs)" "$THEIRS"
t_check "the other program's routes stand" their_routes_stand
for id in "$A_ID" "$SPARE"; do
  t_is "id $id said once" "$(count_of "nexthop id $id holds an object lanefold did not make")" 1
done
t_is "id $FAR never said (never in the way)" \
  "$(count_of "nexthop id $FAR holds")" 0

# 6.
lab_stop_daemon 15 || t_fail "daemon stops"
t_check "stopped: status 0" test "${LAB_DAEMON_STATUS:-1}" = 0
t_check "stopped: the route stays" lab_route_is c:256 b:64 a:64
t_check "stopped: the daemon's objects stay" ours_are a b c
t_summary
