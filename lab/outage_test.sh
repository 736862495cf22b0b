#!/usr/bin/env bash
# The outage that traffic sees when the main tunnel dies, and how the kernel
# spreads flows over the tunnels. Three real WireGuard tunnels of about 5,
# 60 and 120 ms round trip; every peer answers 10.213.0.0/24, so the route
# alone decides which tunnel a packet takes. The main tunnel moves only for
# a lead of more than 10 ms or 1.5 times, and a's 55 ms lead over b is more
# than a loaded machine's jitter takes away, so a stays main while it is up.
#
# A probe flow (`ping -i 0.02` from the gateway's private address to an
# address that the route sends through the main tunnel a) runs while a is
# cut; the outage is the longest gap between two replies. Four cuts, each
# followed by a heal:
#   1. without the option, 3 s after the daemon's first programming (inside
#      the 15 s dwell);
#   2. without the option, once the route has stood for more than 15 s;
#   3. with LANEFOLD_FAST_WITHDRAW=1 (a second daemon), 3 s after its first
#      programming;
#   4. with the option, once the route has stood for more than 15 s.
# (Should the daemon still move the main tunnel off a before a stable cut,
# that cut waits for a to be main again and starts over.)
# Checked, with wide bounds (the figures depend on the machine's load): each
# outage is at least 0.5 s (the probe rode the cut tunnel); without the
# option the cut inside the dwell lasts 9 s or more and longer than the cut
# on a stable route; with it, the cut inside the dwell is at least 2 s
# shorter than without and at most 3 s longer than the longer stable cut.
#
# Spread: with the layer-4 multipath hash in the gateway namespace, 3000 UDP
# datagrams from as many sockets (so as many source ports) go to one
# address; the tunnels' transmit counters must split them roughly 4:1:1, as
# the weights 256:64:64.
#
# The measured figures are printed as "# ..." lines. Every wait polls
# against a deadline.
#
# Usage: outage_test.sh --relay PATH/lanefold_relay --daemon PATH/lanefold
# (as root).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/test_setup.sh"
source "$(dirname "${BASH_SOURCE[0]}")/cut_lib.sh"

t_daemon_test "$@"

# A route change waits for up to one dwell (16 s) plus a few slow cycles.
DWELL_DEADLINE=45
PROBE_INTERVAL=0.02
SPREAD_FLOWS=3000

LOG=""
dwell_off="" stable_off="" dwell_on="" stable_on=""

finish() { t_finish 40 "$LOG"; }

lab_init || bail "the lab starts"
trap finish EXIT
trap 'lab__on_signal INT' INT
trap 'lab__on_signal TERM' TERM
lab_up "$RELAY" a:5 b:60 c:120 || bail "lab bring-up"

# --- without the option ------------------------------------------------------
LOG=$LAB_RUN/log/daemon-default.log
lab_start_daemon "$DAEMON" "$LOG" || bail "daemon start"
await_route 0 a:256 b:64 c:64 || bail "first route a:256 b:64 c:64"
outage_after dwell_off 3000 "cut 3 s after a route change, default"
await_route "$(change_count)" a:256 b:64 c:64 || bail "a comes back"
outage_after stable_off 18000 "cut on a route stable for over 15 s, default" stable
lab_stop_daemon 15 || bail "the default daemon stops"

# --- with LANEFOLD_FAST_WITHDRAW=1 --------------------------------------------
LOG=$LAB_RUN/log/daemon-fast.log
lab_start_daemon "$DAEMON" "$LOG" LANEFOLD_FAST_WITHDRAW=1 ||
  bail "daemon start with the option"
await_route 0 a:256 b:64 c:64 || bail "first route with the option"
outage_after dwell_on 3000 \
  "cut 3 s after a route change, LANEFOLD_FAST_WITHDRAW=1"
await_route "$(change_count)" a:256 b:64 c:64 || bail "a comes back with the option"

# --- spread, while the route stands -----------------------------------------
# The layer-4 hash (addresses, protocol and ports) for this part only; the
# probes above rely on the default address-only hash.
ip netns exec "$LAB_GW" sysctl -q -w net.ipv4.fib_multipath_hash_policy=1 ||
  bail "layer-4 multipath hash in the gateway namespace"
spread_started=$(lab_now_ms)
declare -A tx0=() tx1=()
for t in a b c; do tx0[$t]=$(lab_tx_packets "$t") || bail "counters of $t"; done
# One datagram per socket, each socket with its own ephemeral source port;
# a short pause every 100 keeps the tunnels' queues from overflowing.
# shellcheck disable=SC2016
ip netns exec "$LAB_GW" bash -c '
  for ((i = 1; i <= $1; i++)); do
    { exec 3>"/dev/udp/$2/9" && printf x >&3; } 2>/dev/null
    exec 3>&-
    ((i % 100 == 0)) && sleep 0.02
  done
  exit 0' _ "$SPREAD_FLOWS" 10.213.0.9
ip netns exec "$LAB_GW" sysctl -q -w net.ipv4.fib_multipath_hash_policy=0
spread_sum() {
  local t sum=0
  for t in a b c; do
    tx1[$t]=$(lab_tx_packets "$t") || return 1
    sum=$((sum + tx1[$t] - tx0[$t]))
  done
  SPREAD_TOTAL=$sum
  ((sum >= SPREAD_FLOWS))
}
lab_poll 5 0.1 spread_sum
spread_s=$((($(lab_now_ms) - spread_started + 999) / 1000))
spread=""
for t in a b c; do spread+="$t $((tx1[$t] - tx0[$t])) "; done
echo "# spread of $SPREAD_FLOWS flows over a:256 b:64 c:64 (packets): $spread"
echo "# sending and counting the flows took ${spread_s} s"
# The daemon's own probes add a few packets per tunnel and second, so the
# room above the flows grows with how long the lab took to send them.
extra=$((100 + 20 * spread_s))
cmp_ok "the tunnels carry every datagram" \
  "$SPREAD_TOTAL >= $SPREAD_FLOWS && $SPREAD_TOTAL <= $SPREAD_FLOWS + $extra" \
  "sent $SPREAD_FLOWS, counted $SPREAD_TOTAL in ${spread_s} s"
for t in a b c; do
  share=$(awk "BEGIN { printf \"%.3f\", $((tx1[$t] - tx0[$t])) / $SPREAD_TOTAL }")
  if [[ $t == a ]]; then lo=0.55 hi=0.78 want=0.667; else lo=0.10 hi=0.24 want=0.167; fi
  cmp_ok "tunnel $t carries about $want of the flows" \
    "$share >= $lo && $share <= $hi" "share $share, want $lo..$hi ($spread)"
done

outage_after stable_on 18000 \
  "cut on a route stable for over 15 s, LANEFOLD_FAST_WITHDRAW=1" stable
lab_stop_daemon 15 || t_fail "the daemon with the option stops"

# --- ordering --------------------------------------------------------------
# Wide bounds: a loaded machine stretches every cycle, and with it each
# figure, but not the order. Inside the dwell the default holds the dead
# tunnel until 16 s after the last change, so the cut 3 s after it lasts
# about 12 s or more whatever the load.
for fig in "dwell_off $dwell_off" "stable_off $stable_off" "dwell_on $dwell_on" \
  "stable_on $stable_on"; do
  cmp_ok "outage ${fig% *}: the probe rode the cut tunnel (>= 0.5 s)" \
    "${fig#* } >= 0.5" "${fig#* } s"
done
cmp_ok "default: a cut inside the dwell waits for the dwell (>= 9 s)" \
  "$dwell_off >= 9" "inside the dwell $dwell_off s"
cmp_ok "default: a cut on a stable route is shorter than inside the dwell" \
  "$stable_off < $dwell_off" "stable $stable_off s, inside the dwell $dwell_off s"
cmp_ok "with the option a cut inside the dwell is shorter than without" \
  "$dwell_on + 2 <= $dwell_off" "with $dwell_on s, without $dwell_off s"
cmp_ok "with the option a cut inside the dwell is about a stable route's" \
  "$dwell_on <= ($stable_off > $stable_on ? $stable_off : $stable_on) + 3" \
  "inside the dwell $dwell_on s, stable: default $stable_off s, with the option $stable_on s"

t_summary
