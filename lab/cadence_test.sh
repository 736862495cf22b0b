#!/usr/bin/env bash
# Sub-second failover: native probes at a 100 ms cadence, three missed
# echoes to go down, fast withdrawal. Three real WireGuard tunnels of about
# 5, 50 and 50 ms round trip: a's lead (more than the main tunnel's 10 ms
# and 1.5 times) outlasts a loaded machine's jitter, so a stays main while
# it is up, and b and c answer well within an echo's 100 ms wait, so
# neither misses three in a row; after a cut either may be main. The probe
# flow (here a ping every 10 ms through the main tunnel a) and the cut come
# from outage_test.sh (cut_lib.sh).
#
# Two cuts of a, each followed by a heal: 3 s after a route change (inside
# the 15 s dwell) and once the route has stood for more than 15 s. The
# outage is the longest gap between the flow's replies; it is printed, and
# checked against a generous bound (3 s; the aim on an idle machine is 1 s
# or less: 300 ms to see the cut, the route change, the flow's next ping).
# After the first heal, a must come back (its hold-back served, the dwell
# over), and the start line must show the cadence.
#
# The daemon's CPU time over a window with every tunnel up is printed per
# second and per tunnel ("# ..." lines), never checked: timing belongs to
# the benchmarks (bench/native_lab.sh, its native@100 and native@20 rows).
#
# Usage: cadence_test.sh --relay PATH/lanefold_relay --daemon PATH/lanefold
# (as root).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/test_setup.sh"
source "$(dirname "${BASH_SOURCE[0]}")/cut_lib.sh"

t_daemon_test "$@"

# A route change waits for up to one dwell (16 s), a hold-back and a few
# slow ticks.
DWELL_DEADLINE=45
PROBE_INTERVAL=0.01
CPU_WINDOW=10
BOUND=3.0

LOG=""
dwell="" stable=""

finish() { t_finish 40 "$LOG"; }

# cpu_ticks: the daemon's user and system time so far, in clock ticks.
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$LAB_DAEMON_PID/stat"
}

lab_init || bail "the lab starts"
trap finish EXIT
trap 'lab__on_signal INT' INT
trap 'lab__on_signal TERM' TERM
lab_up "$RELAY" a:5 b:50 c:50 || bail "lab bring-up"

LOG=$LAB_RUN/log/daemon-cadence.log
lab_start_daemon "$DAEMON" "$LOG" LANEFOLD_PROBES=native \
  LANEFOLD_FAST_WITHDRAW=1 LANEFOLD_PROBE_INTERVAL_MS=100 \
  LANEFOLD_DOWN_AFTER=3 || bail "daemon start"
await_route 0 a:256 b:64 c:64 || bail "first route a:256 b:64 c:64"
t_check "the start line shows the cadence" \
  grep -q "probes native every 100 ms, down after 3," "$LOG"

# CPU with every tunnel up, at 10 echoes a second each.
ticks0=$(cpu_ticks) || bail "the daemon's CPU time"
sleep "$CPU_WINDOW"
ticks1=$(cpu_ticks) || bail "the daemon's CPU time"
hz=$(getconf CLK_TCK)
echo "# daemon CPU at a 100 ms cadence, 3 tunnels: $(awk -v d=$((ticks1 - ticks0)) \
  -v hz="$hz" -v w="$CPU_WINDOW" 'BEGIN { ms = d * 1000 / hz / w
    printf "%.1f ms/s, %.1f ms/s per tunnel", ms, ms / 3 }')"

outage_after dwell 3000 "cut 3 s after a route change, 100 ms cadence"
await_route "$(change_count)" a:256 b:64 c:64 || bail "a comes back after its hold-back"
outage_after stable 18000 "cut on a route stable for over 15 s, 100 ms cadence" stable
lab_stop_daemon 15 || t_fail "the daemon stops"

for fig in "dwell $dwell" "stable $stable"; do
  cmp_ok "outage ${fig% *}: the flow rode the cut tunnel (> 0.05 s)" \
    "${fig#* } > 0.05" "${fig#* } s"
  cmp_ok "outage ${fig% *}: sub-second failover (<= $BOUND s here)" \
    "${fig#* } <= $BOUND" "${fig#* } s"
done

t_summary
