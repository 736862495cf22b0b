#!/usr/bin/env bash
# End-to-end: the daemon in the lab's gateway namespace against three real
# WireGuard tunnels of about 5, 60 and 120 ms round trip, read back from the
# kernel with `ip -json route show`. The main tunnel moves only for a lead of
# more than 10 ms or 1.5 times; each tunnel leads the next by 55 ms or
# more, which no loaded machine's jitter takes away, so which tunnel is main
# is known at every step. In order, on one daemon run:
#   1. the route appears within a few cycles, fastest tunnel 256, others 64,
#      and the daemon's route-change line says the same; a LANEFOLD_*
#      variable of the caller's environment does not reach the daemon;
#   2. cutting the main tunnel moves 256 to the next fastest and drops the
#      cut tunnel from the next hops (after the dwell), and the log says the
#      cut (tunnel, reason, probe address), the new main tunnel and the held
#      change as they happen;
#   3. healing brings it back (three good probes, then the dwell);
#   4. removing a tunnel's .conf drops it at the next allowed programming;
#      cutting every tunnel then leaves the route as it is, and the log
#      names the route kept;
#   5. SIGTERM ends the daemon with status 0 and leaves the route in place.
# Every wait polls against a deadline: route changes come at least 16 s
# apart (more than 15 whole seconds), and a dead tunnel adds two one-second
# ping waits to each cycle, so dwell-bound waits allow 45 s: a dwell, three
# slow cycles, and room for a loaded machine.
#
# Usage: e2e_test.sh --relay PATH/lanefold_relay --daemon PATH/lanefold
# (as root). LAB_E2E_KEEP_LOG=FILE keeps a copy of the daemon's log.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/test_setup.sh"

t_daemon_test "$@"

# The first route: three good cycles of about 1.5 s each.
CYCLES_DEADLINE=20
DWELL_DEADLINE=45

LOG=""
SEEN_HOPS=""

# On a failure, the daemon's log is the first thing to read; it lives in
# the run directory, which teardown removes.
finish() {
  if [[ -n ${LAB_E2E_KEEP_LOG:-} && -n $LOG && -f $LOG ]]; then
    cp "$LOG" "$LAB_E2E_KEEP_LOG"
  fi
  t_finish 60 "$LOG"
}

route_is() {
  SEEN_HOPS=$(lab_route_hops)
  [[ $SEEN_HOPS == "$1" ]]
}

last_change_line() { lab_change_lines "$LOG" | tail -n1; }

# log_seconds LINE: the Unix time of a daemon log line's stamp (local time,
# whole seconds); 0 for a line without one.
log_seconds() {
  local re="^\[lanefold\] ([0-9-]+ [0-9:]+)"
  [[ $1 =~ $re ]] || { echo 0; return; }
  date -d "${BASH_REMATCH[1]}" +%s
}

# check_route NAME DEADLINE_S LINE_HOPS WANT_HOPS...: polls until the kernel's
# next hops are WANT_HOPS (NAME:WEIGHT...), then checks that the daemon's
# latest route-change line lists LINE_HOPS (NAME:WEIGHT or NAME:down).
check_route() {
  local name=$1 deadline=$2 line_hops=$3
  shift 3
  local want started
  started=$(lab_now_ms)
  want=$(lab_hops "$@")
  if ! lab_poll "$deadline" 0.5 route_is "$want"; then
    t_fail "$name" "kernel route after ${deadline}s:" "${SEEN_HOPS:-(none)}" \
      "want:" "$want" "last route-change line: $(last_change_line)"
    return 1
  fi
  local waited=$((($(lab_now_ms) - started) / 1000))
  t_pass "$name (after ${waited}s)"
  local line got want_line
  line=$(last_change_line)
  got=$(lab_change_hops "$line")
  # shellcheck disable=SC2086
  want_line=$(lab_hops $line_hops)
  if [[ -n $line && $got == "$want_line" ]]; then
    t_pass "$name: the route-change line matches"
  else
    t_fail "$name: the route-change line matches" "line: ${line:-(none)}" "want: ${want_line//$'\n'/, }"
  fi
}

lab_init || bail "the lab starts"
trap finish EXIT
trap 'lab__on_signal INT' INT
trap 'lab__on_signal TERM' TERM
lab_up "$RELAY" a:5 b:60 c:120 || bail "lab bring-up"
LOG=$LAB_RUN/log/daemon.log
# The caller's environment never turns the daemon's opt-ins on: an exported
# metrics file (here one in the run's directory) is left unwritten.
inherited=$LAB_RUN/inherited.prom
export LANEFOLD_METRICS_FILE=$inherited
lab_start_daemon "$DAEMON" "$LOG" || bail "daemon start"
unset LANEFOLD_METRICS_FILE

# 1. First programming: all three tunnels were handshaken before the start,
# so they come up together in the third cycle.
check_route "route appears with the fastest tunnel at 256" "$CYCLES_DEADLINE" \
  "a:256 b:64 c:64" a:256 b:64 c:64
attrs=$(lab_route_json | awk -f "$LAB_LIB_DIR/json_flat.awk" |
  awk -F'\t' '$1 == "0.protocol" || $1 == "0.prefsrc" || $1 == "0.metrics.0.mtu" { printf "%s ", $2 }')
if [[ $attrs == "static $LAB_PRIVATE_IP 1200 " ]]; then
  t_pass "route is proto static with src $LAB_PRIVATE_IP and mtu 1200"
else
  t_fail "route is proto static with src $LAB_PRIVATE_IP and mtu 1200" "got: $attrs"
fi
# Written after every cycle, had the daemon been given it.
t_is "an exported LANEFOLD_METRICS_FILE does not reach the daemon" \
  "$(find "$LAB_RUN" -maxdepth 1 -name '*inherited.prom*')" ""

# 2. Cut the main tunnel.
lab_cut a || t_fail "relay acknowledges the cut"
check_route "cut main tunnel: 256 moves to the next fastest" "$DWELL_DEADLINE" \
  "a:down b:256 c:64" b:256 c:64
# The cut is said as it happens, before the route follows it: the tunnel
# with its reason and probe address, why the main tunnel changed, and the
# change held by the dwell, once, with when it goes in.
ifc_a=${LAB_IFC[a]//./\\.} ifc_b=${LAB_IFC[b]//./\\.}
cut_lines=$(sed -E 's/^\[lanefold\] [0-9-]+ [0-9:]+ //' "$LOG" |
  awk -v down="tunnel ${LAB_IFC[a]} is down: " \
    'index($0, down) == 1 { on = 1 } on { print } on && /^</ { exit }')
t_is "the cut is said: tunnel, reason, probe address" \
  "$(head -n1 <<<"$cut_lines")" \
  "tunnel ${LAB_IFC[a]} is down: no ping answered (probe address ${LAB_PROBE[a]})"
t_is "the new main tunnel is said, and why" \
  "$(grep -cE "^main tunnel is now $ifc_b \(rtt [0-9.]+ ms\): $ifc_a is down\$" <<<"$cut_lines")" 1
# The cut follows the first programming at once, so it falls inside that
# change's dwell, unless the machine is loaded enough to stretch the cut's
# own steps past it: then nothing is held. The log's whole seconds are of
# another clock than the dwell's, so a gap of 14 to 17 s allows either.
held=$(grep -cE '^route change held by the dwell, due in [0-9]+ s \(route changes come more than 15 s apart\)$' <<<"$cut_lines")
down_no=$(grep -n -m1 -F " tunnel ${LAB_IFC[a]} is down: " "$LOG" | cut -d: -f1)
before_cut=$(head -n "$((${down_no:-1} - 1))" "$LOG" | grep -E "$LAB_CHANGE_RE" | tail -n1)
cut_gap=$(($(log_seconds "$(sed -n "${down_no:-1}p" "$LOG")") - $(log_seconds "$before_cut")))
echo "# the cut was seen ${cut_gap} s after the route change before it"
if ((cut_gap <= 13)); then
  t_is "the change held by the dwell is said once, with when it goes in" "$held" 1
elif ((cut_gap >= 18)); then
  t_is "the change held by the dwell is not said: the cut came after the dwell" "$held" 0
else
  cmp_ok "the change held by the dwell is said at most once (the cut came at the dwell's end)" \
    "$held <= 1" "said $held times"
fi

# 3. Heal it: back as a next hop, and main again (55 ms faster than b).
lab_heal a || t_fail "relay acknowledges the heal"
check_route "healed tunnel comes back" "$DWELL_DEADLINE" \
  "a:256 b:64 c:64" a:256 b:64 c:64

# 4. A tunnel whose configuration is gone leaves the route.
lab_remove_conf c
check_route "removed .conf leaves the route" "$DWELL_DEADLINE" \
  "a:256 b:64" a:256 b:64

# 4b. Every tunnel cut: the log names the route kept, which stays as it is.
for t in a b; do lab_cut "$t" || t_fail "relay acknowledges the cut of $t"; done
all_down="every tunnel is down: keeping the last route over ${LAB_IFC[a]} (weight 256), ${LAB_IFC[b]} (weight 64)"
if lab_poll 30 0.5 grep -qF -- "$all_down" "$LOG"; then
  t_pass "every tunnel cut: the log names the route kept"
else
  t_fail "every tunnel cut: the log names the route kept" \
    "want: $all_down" "last lines: $(tail -n3 "$LOG")"
fi
t_is "every tunnel cut: the route stays" "$(lab_route_hops)" "$(lab_hops a:256 b:64)"

# 5. SIGTERM: clean stop, route untouched.
before=$(lab_route_hops)
if lab_stop_daemon 15; then
  if [[ $LAB_DAEMON_STATUS == 0 ]]; then
    t_pass "SIGTERM stops the daemon with status 0"
  else
    t_fail "SIGTERM stops the daemon with status 0" "status $LAB_DAEMON_STATUS"
  fi
else
  t_fail "SIGTERM stops the daemon with status 0" "still running after 15s"
fi
order=$(grep -oE 'Received terminated$|Stopping process$|Running DONE$' "$LOG" | tr '\n' '|')
if [[ $order == "Received terminated|Stopping process|Running DONE|" ]]; then
  t_pass "stop is logged: Received terminated, Stopping process, Running DONE"
else
  t_fail "stop is logged: Received terminated, Stopping process, Running DONE" "got: $order"
fi
after=$(lab_route_hops)
if [[ -n $before && $after == "$before" ]]; then
  t_pass "the last route stays after the stop"
else
  t_fail "the last route stays after the stop" "before: ${before//$'\n'/, }" "after: ${after//$'\n'/, }"
fi

t_summary
