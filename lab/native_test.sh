#!/usr/bin/env bash
# Native probes (LANEFOLD_PROBES=native) against real WireGuard tunnels, with
# fast withdrawal on and three black-holed tunnels (a, b, c: link up, every
# datagram dropped) listed before the main tunnel m (~5 ms) and the second
# tunnel n (~60 ms: a lead no loaded machine's jitter takes from m).
#
#   1. Failover: m is cut; the route must leave m about as fast as with no
#      dead tunnel at all (one probe pause and two ping waits: about 3 s;
#      checked against 6 s), although each dead tunnel spends 2 s on every
#      probe of its own.
#   2. Come-up: m is healed; it must be up again (three good probes of its
#      own) within 9 s, where the shell probes take three slow cycles.
#   3. Agreement: a daemon with the shell probes runs beside the native one
#      (on a subnet of its own, so the two never program the same route);
#      over a scripted sequence of cuts and heals both must reach the same
#      state for every tunnel.
#   4. Round-trip times: for the two tunnels of known delay (m ~5 ms, n
#      ~60 ms), both daemons' probe round-trip times must be at least the
#      relay's delay, no more than RTT_SLACK_S above it, and agree with
#      each other within RTT_AGREE_S: a reading in the wrong unit is off by
#      a factor of 1000.
#
# The native daemon runs without `wg` on its PATH: it reads WireGuard
# itself. Tunnel states are read from each daemon's metrics file
# (lanefold_tunnel_up). Every wait polls against a deadline; the measured
# figures are printed as "# ..." lines.
#
# Usage: native_test.sh --relay PATH/lanefold_relay --daemon PATH/lanefold
# (as root).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/test_setup.sh"

t_daemon_test "$@"

# The shell daemon's cycle with three dead tunnels lasts about 7 s, and a
# tunnel comes up in its third good cycle.
AGREE_DEADLINE=90
# Room for a loaded machine's scheduling on top of a relay's delay, in
# seconds; a reading in the wrong unit misses by far more. The readings are
# polled until one snapshot of both files agrees, so a single slow echo
# does not fail the check.
RTT_SLACK_S=0.2
RTT_AGREE_S=0.05
SHELL_SUBNET=10.214.0.0/16

NLOG="" SLOG="" NMETRICS="" SMETRICS=""

finish() { t_finish 30 "$NLOG" "$SLOG"; }

route_lacks_m() {
  local hops
  hops=$(lab_route_hops) || return 1
  [[ -n $hops && $hops != *"${LAB_IFC[m]} "* ]]
}

# states FILE: "NAME 0|1" for every tunnel in a metrics file, by lab name.
states() {
  local t line
  for t in "${LAB_TUNNELS[@]}"; do
    line=$(grep -F "lanefold_tunnel_up{interface=\"${LAB_IFC[$t]}\"}" "$1" 2>/dev/null) ||
      return 1
    echo "$t ${line##* }"
  done
}

# want UPS...: the states with exactly the named tunnels up.
want() {
  local t ups=" $* "
  for t in "${LAB_TUNNELS[@]}"; do
    if [[ $ups == *" $t "* ]]; then echo "$t 1"; else echo "$t 0"; fi
  done
}

state_is() { [[ $(states "$1") == "$(want "${@:2}")" ]]; }
both_are() { state_is "$NMETRICS" "$@" && state_is "$SMETRICS" "$@"; }

lab_init || bail "the lab starts"
trap finish EXIT
trap 'lab__on_signal INT' INT
trap 'lab__on_signal TERM' TERM
lab_up "$RELAY" a:5 b:5 c:5 m:5 n:60 || bail "lab bring-up"
for t in a b c; do lab_cut "$t" || bail "black-hole $t"; done

NLOG=$LAB_RUN/log/daemon-native.log
NMETRICS=$LAB_RUN/native.prom
# Without `wg` on its PATH: every reading of WireGuard is the daemon's own.
NOWG=$(lab_path_without_wg) || bail "a PATH without wg"
lab_start_daemon "$DAEMON" "$NLOG" LANEFOLD_PROBES=native PATH="$NOWG" \
  LANEFOLD_FAST_WITHDRAW=1 LANEFOLD_METRICS_FILE="$NMETRICS" ||
  bail "native daemon start"
NATIVE_PID=$LAB_DAEMON_PID
lab_poll 30 0.1 lab_route_is m:256 n:64 || bail "first route m:256 n:64 (native)"
t_check "native: the start says which probes run" \
  grep -q 'native probes: ' "$NLOG"

# rtt_of FILE NAME: the probe round-trip time of a tunnel in a metrics file,
# in seconds.
rtt_of() {
  local line
  line=$(grep -F "lanefold_tunnel_probe_rtt_seconds{interface=\"${LAB_IFC[$2]}\"}" "$1" 2>/dev/null) ||
    return 1
  echo "${line##* }"
}

# rtt_agrees NAME: both daemons read the tunnel's relay delay, in range and
# close to each other.
rtt_agrees() {
  local n s
  n=$(rtt_of "$NMETRICS" "$1") && s=$(rtt_of "$SMETRICS" "$1") || return 1
  RTT_SEEN="native $n s, shell $s s"
  awk -v n="$n" -v s="$s" -v d="${LAB_RTT_MS[$1]}" -v slack="$RTT_SLACK_S" \
    -v tol="$RTT_AGREE_S" 'BEGIN {
      lo = d / 1000; hi = lo + slack; diff = n - s
      exit !(n >= lo && n <= hi && s >= lo && s <= hi && diff <= tol && -diff <= tol)
    }'
}

# --- 1. failover ---------------------------------------------------------------
# A little past the route change, so no probe of m is under way by design.
sleep 1.5
cut_ms=$(lab_now_ms)
lab_cut m || bail "cut m"
lab_poll 20 0.05 route_lacks_m || bail "the route drops m (native)"
failover=$(awk "BEGIN { printf \"%.2f\", ($(lab_now_ms) - $cut_ms) / 1000 }")
echo "# native, 3 dead tunnels: the cut main left the route after $failover s"
# Guards "a dead tunnel holds back only itself": about 3 s measured, twice
# that for a loaded machine, and still under the 7.7 s that probing the
# dead tunnels first (as the shell probes do) costs.
cmp_ok "native: a cut main leaves the route within 6 s despite 3 dead tunnels" \
  "$failover <= 6" "took $failover s"
t_check "native: the second tunnel is the route" lab_route_is n:-
# The metrics file is written once a second: wait until it shows m down.
lab_poll 10 0.05 state_is "$NMETRICS" n || bail "the metrics show m down"

# --- 2. come-up ----------------------------------------------------------------
heal_ms=$(lab_now_ms)
lab_heal m || bail "heal m"
lab_poll 30 0.05 state_is "$NMETRICS" m n || bail "m comes up again (native)"
comeup=$(awk "BEGIN { printf \"%.2f\", ($(lab_now_ms) - $heal_ms) / 1000 }")
echo "# native, 3 dead tunnels: the healed main was up after $comeup s"
# Guards the same for the come-up: about 3 s measured, three times that for
# a loaded machine, against some 22 s for three slow shell cycles.
cmp_ok "native: a healed tunnel is up within 9 s despite 3 dead tunnels" \
  "$comeup <= 9" "took $comeup s"

# --- 3. agreement with the shell probes -------------------------------------------
SLOG=$LAB_RUN/log/daemon-shell.log
SMETRICS=$LAB_RUN/shell.prom
env_args=(LANEFOLD_FAST_WITHDRAW=1 LANEFOLD_METRICS_FILE="$SMETRICS")
saved_subnet=$LAB_SUBNET
LAB_SUBNET=$SHELL_SUBNET
lab_start_daemon "$DAEMON" "$SLOG" "${env_args[@]}" || bail "shell daemon start"
LAB_SUBNET=$saved_subnet

# step CUTS HEALS UPS: applies the cuts and heals ("-" for none) and waits
# until both daemons see exactly UPS up.
step() {
  local cuts=$1 heals=$2 t
  shift 2
  [[ $cuts == - ]] || for t in $cuts; do lab_cut "$t" || return 1; done
  [[ $heals == - ]] || for t in $heals; do lab_heal "$t" || return 1; done
  if lab_poll "$AGREE_DEADLINE" 0.2 both_are "$@"; then
    t_pass "both modes: $cuts cut, $heals healed: up: ${*:-none}"
  else
    t_fail "both modes: $cuts cut, $heals healed: up: ${*:-none}" \
      "native: $(states "$NMETRICS" | tr '\n' ' ')" \
      "shell:  $(states "$SMETRICS" | tr '\n' ' ')"
  fi
}

step - - m n
step m - n
step n - ""
step - "m a" m a
step "a" "n" m n
step - "b c" m n b c

# --- 4. round-trip times -------------------------------------------------------
for t in m n; do
  RTT_SEEN=""
  if lab_poll 30 0.5 rtt_agrees "$t"; then
    t_pass "both modes: $t's round-trip time is its relay's ${LAB_RTT_MS[$t]} ms ($RTT_SEEN)"
  else
    t_fail "both modes: $t's round-trip time is its relay's ${LAB_RTT_MS[$t]} ms" \
      "last seen: ${RTT_SEEN:-none}" \
      "want each within ${LAB_RTT_MS[$t]} ms + ${RTT_SLACK_S} s, within ${RTT_AGREE_S} s of each other"
  fi
  echo "# round-trip time of $t (~${LAB_RTT_MS[$t]} ms): $RTT_SEEN"
done

lab_stop_daemon 15 || t_fail "the shell daemon stops"
LAB_DAEMON_PID=$NATIVE_PID
if lab_stop_daemon 15; then
  t_check "native: exits 0 on SIGTERM" test "$LAB_DAEMON_STATUS" = 0
  t_check "native: says Running DONE" grep -q 'Running DONE' "$NLOG"
  t_check "native: read WireGuard in process, never through wg" \
    eval "! grep -q 'not readable in process' '$NLOG'"
else
  t_fail "native: stops on SIGTERM"
fi
t_summary
