#!/usr/bin/env bash
# Flows that keep their tunnel: the route in a resilient nexthop group
# (LANEFOLD_ROUTE_GROUPS=resilient) against the default multipath route.
# Three real WireGuard tunnels of about 5, 60 and 120 ms round trip; every
# peer answers 10.213.0.0/24, so the route alone decides which tunnel a
# packet takes. The gateway hashes by ports (fib_multipath_hash_policy 1).
#
# 200 long-lived UDP flows (lanefold_flows send: one socket, so one source
# port, each, a datagram every 100 ms) go from the gateway's private address
# to one remote address; a receiver behind each tunnel (lanefold_flows recv
# in each peer namespace) records the source ports it sees, so the tunnel of
# every flow is the one whose receiver saw it last. With each daemon (the
# default first, then resilient groups), the flows' tunnels are taken three
# times:
#   1. on the route a:256 b:64 c:64;
#   2. after a new main with every tunnel up: a's relay is restarted with a
#      200 ms round trip, and b becomes main (a:64 b:256 c:64);
#   3. after a lost tunnel: c is cut (fast withdrawal, so at once).
# Printed as "# ..." lines: the flows moved by each step, for both routes.
# Checked: every flow is seen at each step; with resilient groups a new main
# moves at most 5 % of the flows (every tunnel stays up), and a lost tunnel
# moves its own flows, each to a tunnel still up, and at most 1 % of the
# others (the kernel moves none). Also with resilient groups: the start says
# once that the address-only hash (policy 0, in force when it starts) puts
# all flows between two hosts on one tunnel, and the default daemon does
# not; a member of the group and then the group itself (with which the
# kernel deletes the route) deleted by hand come back.
#
# Every wait polls against a deadline.
#
# Usage: resilient_test.sh --relay PATH/lanefold_relay --daemon
# PATH/lanefold --flows PATH/lanefold_flows (as root).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/test_setup.sh"

FLOWS_BIN="" args=()
while (($#)); do
  case $1 in
    --flows) FLOWS_BIN=${2:-}; shift 2 || shift ;;
    *) args+=("$1"); shift ;;
  esac
done
t_daemon_test "${args[@]}"
[[ -x $FLOWS_BIN ]] || bail "the binary is there" "not found: $FLOWS_BIN"

# A route change waits for up to one dwell (16 s) plus a few slow cycles.
DEADLINE=45
N_FLOWS=200
FIRST_PORT=20000
DEST=10.213.0.9
DEST_PORT=7000
# A flow is current on a tunnel whose receiver saw it within this long.
FRESH_MS=1500

LOG=""
finish() { t_finish 40 "$LOG"; }

lab_init || bail "the lab starts"
trap finish EXIT
trap 'lab__on_signal INT' INT
trap 'lab__on_signal TERM' TERM
lab_up "$RELAY" a:5 b:60 c:120 || bail "lab bring-up"

hash_policy() {
  ip netns exec "$LAB_GW" sysctl -q -w net.ipv4.fib_multipath_hash_policy="$1"
}

# set_rtt NAME MS: restarts NAME's relay with another delay; the tunnel and
# its interface stay as they are.
set_rtt() {
  local t=$1 rtt=$2 i log
  for i in "${!LAB_TUNNELS[@]}"; do [[ ${LAB_TUNNELS[i]} == "$t" ]] && break; done
  i=$((i + 1))
  kill -TERM "${LAB_RELAY_PID[$t]}" 2>/dev/null
  lab_poll 10 0.05 eval "! lab__alive ${LAB_RELAY_PID[$t]}" || return 1
  log=$LAB_RUN/log/relay-$t-$rtt.log
  lab__start "$LAB_GW" "$RELAY" "$log" \
    --front "127.0.0.1:$((41000 + i))" --back "10.210.$i.1:$((42000 + i))" \
    --peer "10.210.$i.2:51820" --delay-us $((rtt * 500))
  LAB_RELAY_PID[$t]=$LAB_LAST_PID
  lab_poll 15 0.05 grep -q '^ready' "$log"
}

# The receivers' files, each line led by its tunnel's name.
seen_lines() {
  local t
  for t in a b c; do
    [[ -f $LAB_RUN/flows-$t ]] && sed "s/^/$t /" "$LAB_RUN/flows-$t"
  done
}

# The oldest of the receivers' clocks (ms): every file is at least this new.
files_now() {
  seen_lines | awk '$2 == "now" { if (min == "" || $3 < min) min = $3 }
    END { if (min == "") exit 1; print min }'
}

# The newest of the receivers' clocks.
newest_now() {
  seen_lines | awk '$2 == "now" { if ($3 > max) max = $3 } END { print max + 0 }'
}

# Whether every receiver's file is FRESH_MS newer than clock $1.
fresh_since() {
  local now
  now=$(files_now) || return 1
  ((now >= $1 + FRESH_MS))
}

# take FILE: "PORT TUNNEL" for every flow seen within FRESH_MS, once every
# receiver's file is at least FRESH_MS newer than now (the tunnels of the
# moment, not of before).
take() {
  local file=$1
  lab_poll 10 0.1 fresh_since "$(newest_now)" ||
    bail "the receivers write their files"
  seen_lines | awk -v fresh="$FRESH_MS" '
    $2 == "now" { if ($3 > now) now = $3; next }
    !($2 in last) || $3 > last[$2] { last[$2] = $3; tun[$2] = $1 }
    END { for (p in tun) if (last[p] >= now - fresh) print p, tun[p] }' |
    sort -n >"$file"
}

count_flows() { wc -l <"$1"; }

# Flows on each tunnel, as "a N b N c N".
spread() {
  awk '{ n[$2]++ } END { printf "a %d b %d c %d", n["a"], n["b"], n["c"] }' "$1"
}

# moved BEFORE AFTER [SKIP]: the flows of BEFORE (not on tunnel SKIP) that
# AFTER has on another tunnel, or not at all.
moved() {
  awk -v skip="${3:-}" 'NR == FNR { after[$1] = $2; next }
    $2 != skip && after[$1] != $2 { n++ } END { print n + 0 }' "$2" "$1"
}

change_count() { lab_change_lines "$LOG" | wc -l; }

# route_after BEFORE NAME:WEIGHT...: more than BEFORE route-change lines, and
# the kernel's route the one given.
route_after() {
  local before=$1
  shift
  (($(change_count) > before)) && lab_route_is "$@"
}

await_route() { lab_poll "$DEADLINE" 0.1 route_after "$@"; }

# --- the flows -----------------------------------------------------------
for t in a b c; do
  lab__start "${LAB_PEER_NS[$t]}" "$FLOWS_BIN" "$LAB_RUN/log/recv-$t.log" \
    recv --port "$DEST_PORT" --out "$LAB_RUN/flows-$t" --every-ms 200
  lab_poll 15 0.05 grep -q '^ready' "$LAB_RUN/log/recv-$t.log" ||
    bail "receiver behind $t" "$(cat "$LAB_RUN/log/recv-$t.log")"
done

# run_steps NAME [VAR=VALUE...]: a daemon with the settings given through
# the three steps; the flows moved left in MOVED_MAIN and MOVED_LOST (with
# the number of flows that were on c in ON_C and of those that are now
# elsewhere in C_MOVED).
run_steps() {
  local name=$1
  shift
  LOG=$LAB_RUN/log/daemon-$name.log
  hash_policy 0 || bail "address-only hash in the gateway namespace"
  lab_start_daemon "$DAEMON" "$LOG" LANEFOLD_FAST_WITHDRAW=1 "$@" ||
    bail "$name: daemon start"
  await_route 0 a:256 b:64 c:64 || bail "$name: first route a:256 b:64 c:64"
  # The start line and its notes are written before the first route.
  HASH_NOTE=$(grep -c 'fib_multipath_hash_policy is 0: ' "$LOG")
  hash_policy 1 || bail "layer-4 hash in the gateway namespace"
  if [[ -z ${SENDER_PID:-} ]]; then
    lab__start "$LAB_GW" "$FLOWS_BIN" "$LAB_RUN/log/send.log" send \
      --from "$LAB_PRIVATE_IP" --to "$DEST:$DEST_PORT" --flows "$N_FLOWS" \
      --first-port "$FIRST_PORT" --interval-ms 100
    SENDER_PID=$LAB_LAST_PID
    lab_poll 15 0.05 grep -q '^ready' "$LAB_RUN/log/send.log" ||
      bail "the flows start" "$(cat "$LAB_RUN/log/send.log")"
  fi
  local s1=$LAB_RUN/$name-1 s2=$LAB_RUN/$name-2 s3=$LAB_RUN/$name-3
  take "$s1"
  t_is "$name: every flow is seen on a:256 b:64 c:64" "$(count_flows "$s1")" "$N_FLOWS"
  echo "# $name: flows on a:256 b:64 c:64: $(spread "$s1")"

  local n
  n=$(change_count)
  set_rtt a 200 || bail "$name: a slowed down"
  await_route "$n" a:64 b:256 c:64 || bail "$name: b main, a:64 b:256 c:64"
  take "$s2"
  t_is "$name: every flow is seen after the new main" "$(count_flows "$s2")" "$N_FLOWS"
  MOVED_MAIN=$(moved "$s1" "$s2")
  echo "# $name: flows on a:64 b:256 c:64: $(spread "$s2"); moved by the new main: $MOVED_MAIN of $N_FLOWS"

  n=$(change_count)
  lab_cut c || bail "$name: c cut"
  await_route "$n" a:64 b:256 || bail "$name: c out of the route"
  take "$s3"
  t_is "$name: every flow is seen after c is lost" "$(count_flows "$s3")" "$N_FLOWS"
  MOVED_LOST=$(moved "$s2" "$s3" c)
  ON_C=$(awk '$2 == "c"' "$s2" | wc -l)
  C_MOVED=$(awk 'NR == FNR { after[$1] = $2; next }
    $2 == "c" && (after[$1] == "a" || after[$1] == "b") { n++ } END { print n + 0 }' "$s3" "$s2")
  echo "# $name: flows on a:64 b:256: $(spread "$s3"); moved by the loss of c: $MOVED_LOST of $((N_FLOWS - ON_C)) on a and b; c's $ON_C now on a or b: $C_MOVED"
}

# --- the default multipath route ----------------------------------------
run_steps multipath
t_is "multipath: the start says nothing of the hash" "$HASH_NOTE" 0
mp_main=$MOVED_MAIN mp_lost=$MOVED_LOST
lab_stop_daemon 15 || t_fail "the default daemon stops"
set_rtt a 5 || bail "a fast again"
lab_heal c || bail "c healed"

# --- resilient groups -------------------------------------------------------
run_steps resilient LANEFOLD_ROUTE_GROUPS=resilient
t_is "resilient: the start says once that the hash takes addresses only" \
  "$HASH_NOTE" 1
echo "# flows moved by a new main (every tunnel up): resilient $MOVED_MAIN, multipath $mp_main of $N_FLOWS"
echo "# flows moved by a lost tunnel, of those on the others: resilient $MOVED_LOST, multipath $mp_lost"
cmp_ok "resilient: a new main moves at most 5 % of the flows" \
  "$MOVED_MAIN <= $N_FLOWS * 5 / 100" "$MOVED_MAIN of $N_FLOWS moved"
cmp_ok "resilient: a lost tunnel moves at most 1 % of the other flows" \
  "$MOVED_LOST <= $N_FLOWS / 100" "$MOVED_LOST moved"
cmp_ok "resilient: the lost tunnel's flows are on the others" \
  "$C_MOVED == $ON_C && $ON_C > 0" "$C_MOVED of $ON_C"
group=$(lab_route_nhid) || bail "resilient: the route goes through a group"
t_check "resilient: the group is a resilient one" eval \
  "ip -n '$LAB_GW' -d nexthop show id '$group' | grep -q 'type resilient buckets 128 idle_timer 120 '"

# --- the route watch -------------------------------------------------------
member=$(ip -n "$LAB_GW" nexthop list protocol 76 dev "${LAB_IFC[b]}" |
  awk '$1 == "id" { print $2; exit }')
[[ -n $member ]] || bail "resilient: b's next hop"
n=$(change_count)
ip -n "$LAB_GW" nexthop del id "$member" || bail "b's next hop deleted by hand"
t_check "resilient: a member deleted by hand comes back" \
  await_route "$n" a:64 b:256
n=$(change_count)
group=$(lab_route_nhid) || bail "resilient: the route goes through a group"
ip -n "$LAB_GW" nexthop del id "$group" || bail "the group deleted by hand"
t_check "resilient: the group deleted by hand comes back with the route" \
  await_route "$n" a:64 b:256
t_is "resilient: the daemon's objects are the group and its two next hops" \
  "$(ip -n "$LAB_GW" nexthop list protocol 76 | wc -l)" 3
lab_stop_daemon 15 || t_fail "the resilient daemon stops"

t_summary
