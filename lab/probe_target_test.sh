#!/usr/bin/env bash
# A site-to-site tunnel under native probes: tunnel s's peer allows the
# remote subnet alone (no single-host address), tunnel a's keeps its probe
# address. Both daemons run without `wg` on their PATH, so every reading
# of WireGuard is the daemon's own.
#
#   1. Without LANEFOLD_PROBE_TARGET, s never comes up: the route is a alone
#      and the state line's reason for s names the variable.
#   2. With LANEFOLD_PROBE_TARGET at a host of the remote network, s is
#      probed there through its own interface and joins the route as the
#      secondary (a, the faster by far: 5 ms against 60, stays main);
#      cutting s takes it out again, so the target's echoes really go
#      through s.
#
# Usage: probe_target_test.sh --relay PATH/lanefold_relay --daemon
# PATH/lanefold (as root).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/test_setup.sh"

t_daemon_test "$@"

LOG1="" LOG2=""
finish() { t_finish 30 "$LOG1" "$LOG2"; }

lab_init || bail "the lab starts"
trap finish EXIT
trap 'lab__on_signal INT' INT
trap 'lab__on_signal TERM' TERM
lab_up "$RELAY" a:5 s:60 || bail "lab bring-up"
lab_subnet_only s || bail "s allows the subnet alone"
NOWG=$(lab_path_without_wg) || bail "a PATH without wg"

# --- 1. no probe target --------------------------------------------------------
LOG1=$LAB_RUN/log/daemon-untargeted.log
lab_start_daemon "$DAEMON" "$LOG1" LANEFOLD_PROBES=native PATH="$NOWG" ||
  bail "daemon start"
lab_poll 30 0.1 lab_route_is a:- || bail "first route: a alone"
kill -USR1 "$LAB_DAEMON_PID"
lab_poll 10 0.1 grep -q '"tunnels":' "$LOG1" || bail "the state line"
t_check "no target: s is down" \
  grep -qF "\"interface\":\"${LAB_IFC[s]}\",\"up\":false" "$LOG1"
t_check "no target: the hint is in s's reason" \
  grep -qE '"reason":"no single-host allowed IP \([^"]*LANEFOLD_PROBE_TARGET' "$LOG1"
sleep 3
t_check "no target: s stays out of the route" lab_route_is a:-
lab_stop_daemon 15 || t_fail "the daemon stops"
t_check "no target: WireGuard was read in process" \
  eval "! grep -q 'not readable in process' '$LOG1'"

# --- 2. the probe target -------------------------------------------------------
LOG2=$LAB_RUN/log/daemon-targeted.log
lab_start_daemon "$DAEMON" "$LOG2" LANEFOLD_PROBES=native PATH="$NOWG" \
  LANEFOLD_PROBE_TARGET="$LAB_REMOTE_HOST" || bail "daemon start"
if lab_poll 30 0.1 lab_route_is a:256 s:64; then
  t_pass "target: s is probed at $LAB_REMOTE_HOST and joins the route"
else
  t_fail "target: s joins the route" "route: $(lab_route_text)"
fi
lab_cut s || bail "cut s"
if lab_poll 20 0.1 lab_route_is a:-; then
  t_pass "target: s cut, its echoes unanswered, it leaves the route"
else
  t_fail "target: s leaves the route when cut" "route: $(lab_route_text)"
fi
lab_heal s || bail "heal s"
lab_poll 30 0.1 lab_route_is a:256 s:64 ||
  t_fail "target: s healed comes back" "route: $(lab_route_text)"
if lab_stop_daemon 15; then
  t_check "target: exits 0 on SIGTERM" test "$LAB_DAEMON_STATUS" = 0
else
  t_fail "target: stops on SIGTERM"
fi
t_check "target: WireGuard was read in process" \
  eval "! grep -q 'not readable in process' '$LOG2'"
t_summary
