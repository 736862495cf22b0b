#!/usr/bin/env bash
# Shell probes against native probes (LANEFOLD_PROBES=native) in the lab:
# real WireGuard tunnels in network namespaces (lab/lib.sh). Prints two
# tables ready for doc/performance.md:
#
#   1. CPU per tunnel and second, and peak memory, with 5 and with 16
#      healthy tunnels: the daemon's own CPU time (its threads' schedstat)
#      plus that of the commands it ran (cutime and cstime of
#      /proc/PID/stat) over a window after every tunnel is up, divided by the window and the number
#      of tunnels; peak memory is the daemon's VmHWM.
#      Then, still in a steady state, the programs the daemon starts over
#      EXEC_WINDOW seconds (default 10): strace following the daemon and its
#      children counts execve calls (each command is a shell and whatever it
#      runs). Native probes should start none.
#   2. Failover and come-up with fast withdrawal on and 0, 1 or 3
#      black-holed tunnels listed before the main tunnel: the seconds from
#      cutting the main tunnel until the kernel route no longer has it, and
#      from healing it until the daemon's metrics show it up.
#
# Native probes also run at the cadences of CADENCE_MS (default "100 20":
# LANEFOLD_PROBE_INTERVAL_MS, three missed echoes to go down), as rows
# native@<ms> (failover from 100 ms up only).
#
#   bench/native_lab.sh --relay PATH/lanefold_relay --daemon PATH/lanefold
#   WINDOW=60 bench/native_lab.sh ...   # a longer CPU window (default 30 s)
#   TUNNEL_COUNTS=5 DEAD_COUNTS=0 CADENCE_MS=100 bench/native_lab.sh ...
#
# Needs root and what the lab needs (ip netns, /dev/net/tun, wireguard-go).
# Takes about ten minutes; figures depend on the machine's load.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/lab/lib.sh"
source "$root/lab/test_setup.sh"
export LAB_QUIET=1

t_daemon_args "$@"
WINDOW=${WINDOW:-30}
TUNNEL_COUNTS=${TUNNEL_COUNTS:-5 16}
DEAD_COUNTS=${DEAD_COUNTS:-0 1 3}
# Native probes at these cadences too (ms; three missed echoes to go down),
# shown as native@<ms>.
read -ra CADENCES <<<"${CADENCE_MS:-100 20}"
CADENCES=("${CADENCES[@]/#/native@}")
EXEC_WINDOW=${EXEC_WINDOW:-10}
command -v strace >/dev/null || { echo "strace is needed (Debian: strace)" >&2; exit 1; }
lab_check_prereqs || { echo "lab not available: $LAB_PREREQ_ERROR" >&2; exit 1; }
lab_init || exit 1
trap 'lab_teardown; rm -f "$T_RESULTS"' EXIT
trap 'lab__on_signal INT' INT
trap 'lab__on_signal TERM' TERM

ALL=(a b c d e f g h i j k l m n o p)
specs=()
for t in "${ALL[@]}"; do
  if [[ $t == n ]]; then specs+=("$t:20"); else specs+=("$t:5"); fi
done
echo "bringing up ${#ALL[@]} tunnels" >&2
lab_up "$RELAY" "${specs[@]}" || exit 1

# only NAME...: the configuration directory lists exactly these tunnels.
only() {
  local t
  for t in "${ALL[@]}"; do lab_remove_conf "$t"; done
  for t in "$@"; do lab_write_conf "$t"; done
}

METRICS=""
up_in_metrics() {
  grep -qF "lanefold_tunnel_up{interface=\"${LAB_IFC[$1]}\"} 1" "$METRICS" 2>/dev/null
}
down_in_metrics() {
  grep -qF "lanefold_tunnel_up{interface=\"${LAB_IFC[$1]}\"} 0" "$METRICS" 2>/dev/null
}
all_up() {
  local t
  for t in "$@"; do up_in_metrics "$t" || return 1; done
}
route_lacks() {
  local hops
  hops=$(lab_route_hops) || return 1
  [[ -n $hops && $hops != *"${LAB_IFC[$1]} "* ]]
}
route_has() { [[ $(lab_route_hops) == *"${LAB_IFC[$1]} "* ]]; }

# start MODE LOGNAME: a daemon with shell or native probes and fast
# withdrawal, its metrics in METRICS.
start() {
  local mode=$1 extra=()
  METRICS=$LAB_RUN/$2.prom
  rm -f "$METRICS"
  case $mode in
    native) extra=(LANEFOLD_PROBES=native) ;;
    native@*)
      extra=(LANEFOLD_PROBES=native LANEFOLD_PROBE_INTERVAL_MS="${mode#native@}"
        LANEFOLD_DOWN_AFTER=3)
      ;;
  esac
  lab_start_daemon "$DAEMON" "$LAB_RUN/log/$2.log" LANEFOLD_FAST_WITHDRAW=1 \
    LANEFOLD_METRICS_FILE="$METRICS" "${extra[@]}"
}

# cpu_ns PID: the CPU time of the daemon's threads (their schedstat, in
# nanoseconds: utime and stime count whole clock ticks, too coarse for a
# daemon that spends a few ms a second) plus that of the children it has
# waited for (cutime + cstime, in ticks: the shell probes' commands spend
# far more). A thread that ends within the window would be left out; in a
# steady state none does.
cpu_ns() {
  local own
  own=$(cat /proc/"$1"/task/*/schedstat 2>/dev/null |
    awk '{ s += $1 } END { printf "%.0f", s }')
  awk -v own="$own" -v hz="$hz" \
    '{ printf "%.0f", own + ($16 + $17) * 1e9 / hz }' "/proc/$1/stat"
}

seconds_since() {
  awk "BEGIN { printf \"%.2f\", ($(lab_now_ms) - $1) / 1000 }"
}

hz=$(getconf CLK_TCK)
cpu_rows=()
for n in $TUNNEL_COUNTS; do
  only "${ALL[@]:0:n}"
  for mode in shell native "${CADENCES[@]}"; do
    echo "CPU: $n tunnels, $mode probes" >&2
    start "$mode" "cpu-$mode-$n"
    # A tunnel whose round trip is longer than a cadence's interval never
    # comes up at that cadence: the row says so, and the others are
    # measured all the same.
    if ! lab_poll 120 0.2 all_up "${ALL[@]:0:n}"; then
      echo "tunnels not up ($mode, $n)" >&2
      lab_stop_daemon 30
      cpu_rows+=("$n|$mode|-|-|not all up in 120 s")
      continue
    fi
    pid=$LAB_DAEMON_PID
    t0=$(cpu_ns "$pid") s0=$(lab_now_ms)
    sleep "$WINDOW"
    t1=$(cpu_ns "$pid") s1=$(lab_now_ms)
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
    # Programs started: every execve of the daemon's children, counted
    # apart from the CPU window, which strace would slow down.
    trace=$LAB_RUN/log/exec-$mode-$n.trace
    # strace can hang while it detaches from a child caught between its
    # fork and its exec (the daemon waits on that child meanwhile): killed
    # then.
    timeout -s INT -k 5 "$EXEC_WINDOW" strace -f -qq -e trace=execve,clone3,vfork,fork \
      -o "$trace" -p "$pid" 2>/dev/null
    execs=$(grep -c 'execve(' "$trace")
    # Which programs, as "name×count".
    progs=$(grep -o 'execve("[^"]*"' "$trace" | sed 's|.*/||; s|"$||' | sort |
      uniq -c | awk '{ printf "%s%s×%s", sep, $2, $1; sep = ", " }')
    [[ -n $progs ]] && execs="$execs ($progs)"
    lab_stop_daemon 30
    per=$(awk "BEGIN { printf \"%.3f\", ($t1 - $t0) / 1e6 / (($s1 - $s0) / 1000) / $n }")
    cpu_rows+=("$n|$mode|$per|$hwm|$execs")
  done
done

fail_rows=()
for t in a b c; do lab_cut "$t"; done
for dead in $DEAD_COUNTS; do
  case $dead in
    0) only m n ;;
    1) only a m n ;;
    3) only a b c m n ;;
  esac
  for mode in shell native "${CADENCES[@]}"; do
    # An echo waits at most the interval: below 100 ms the tunnel of about
    # 20 ms round trip (n) would not answer in time through the lab's relay.
    [[ $mode == native@* ]] && ((${mode#native@} < 100)) && continue
    echo "failover: $dead dead, $mode probes" >&2
    start "$mode" "fail-$mode-$dead"
    lab_poll 120 0.1 all_up m n || { echo "m, n not up" >&2; exit 1; }
    lab_poll 60 0.1 route_has m || { echo "no route through m" >&2; exit 1; }
    sleep 1.5
    cut=$(lab_now_ms)
    lab_cut m
    lab_poll 60 0.05 route_lacks m || { echo "m stays in the route" >&2; exit 1; }
    failover=$(seconds_since "$cut")
    lab_poll 30 0.05 down_in_metrics m
    healed=$(lab_now_ms)
    lab_heal m
    lab_poll 90 0.05 up_in_metrics m || { echo "m does not come up" >&2; exit 1; }
    comeup=$(seconds_since "$healed")
    lab_stop_daemon 30
    fail_rows+=("$dead|$mode|$failover|$comeup")
  done
done

echo
echo "$(date +%F), $(nproc) cores, Linux $(uname -r), window ${WINDOW} s"
echo
echo "| Tunnels | Probes | CPU per tunnel and second | Peak memory (VmHWM) | Programs started in ${EXEC_WINDOW} s |"
echo "|---|---|---|---|---|"
for row in "${cpu_rows[@]}"; do
  IFS='|' read -r n mode per hwm execs <<<"$row"
  [[ $per != - ]] && per="$per ms" hwm="$hwm KiB"
  echo "| $n | $mode | $per | $hwm | $execs |"
done
echo
echo "| Dead tunnels before the main | Probes | Cut main out of the route | Healed main up |"
echo "|---|---|---|---|"
for row in "${fail_rows[@]}"; do
  IFS='|' read -r dead mode f c <<<"$row"
  echo "| $dead | $mode | $f s | $c s |"
done
