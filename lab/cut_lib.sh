# What the outage tests share: a probe flow through the main tunnel a, the
# cut of a, and the longest gap between the flow's replies. Sourced by
# outage_test.sh and cadence_test.sh after lib.sh and test_setup.sh; the
# sourcing script sets LOG (the daemon's log), DWELL_DEADLINE (seconds a
# route change may take) and PROBE_INTERVAL (the flow's ping interval), and
# runs the lab with tunnels a, b and c, a far the fastest (5 ms against
# 50 ms or more, a lead no loaded machine's jitter erases), so that the
# route is a:256 b:64 c:64 and, with a cut, b and c alone, one of them main.

LOG=${LOG:-}
PROBE_LOG="" PROBE_PID="" PROBE_N=0
CHANGE_MS=0 CHANGE_COUNT=0 OUTAGE=""

change_count() { lab_change_lines "$LOG" | wc -l; }

# await_route BEFORE NAME:WEIGHT...: waits until the daemon has written more
# than BEFORE route-change lines and the kernel route is the one given;
# leaves the time it saw that in CHANGE_MS and the number of change lines
# then in CHANGE_COUNT.
await_route() {
  lab_poll "$DWELL_DEADLINE" 0.1 route_changed "$@" || return 1
  CHANGE_MS=$(lab_now_ms)
  CHANGE_COUNT=$(change_count)
}

# Whether the route seen last (await_route) still stands: no route-change
# line since, and a:256 b:64 c:64.
unchanged() {
  (($(change_count) == CHANGE_COUNT)) && lab_route_is a:256 b:64 c:64
}

# The route without a: b and c, one at 256 and the other at 64. Which of the
# two is main is not this flow's concern (the cadence test gives them the
# same delay).
dropped_a() {
  local hops
  hops=$(lab_route_hops) || return 1
  [[ $hops == "$(lab_hops b:256 c:64)" || $hops == "$(lab_hops b:64 c:256)" ]]
}

route_changed() {
  local before=$1
  shift
  (($(change_count) > before)) && lab_route_is "$@"
}

wait_until_ms() {
  while (($(lab_now_ms) < $1)); do sleep 0.1; done
}

probe_start() {
  PROBE_N=$((PROBE_N + 1))
  PROBE_LOG=$LAB_RUN/log/probe-$PROBE_N.log
  lab__start "$LAB_GW" ping "$PROBE_LOG" -n -D -i "$PROBE_INTERVAL" \
    -I "$LAB_PRIVATE_IP" "$1"
  PROBE_PID=$LAB_LAST_PID
}

probe_replies() { grep -c ' bytes from ' "$PROBE_LOG"; }

probe_has() { (($(probe_replies) >= $1)); }

probe_stop() {
  kill -INT "$PROBE_PID" 2>/dev/null
  wait "$PROBE_PID" 2>/dev/null
  PROBE_PID=""
}

# The longest gap between two replies, in seconds ("-D" stamps each reply).
probe_gap() {
  awk -F'[][]' '/ bytes from / {
      t = $2 + 0
      if (n++ && t - prev > max) max = t - prev
      prev = t
    }
    END { printf "%.2f\n", max }' "$PROBE_LOG"
}

# measure_cut AT_MS [stable]: probes an address that the route sends
# through a, cuts a at AT_MS (or as soon as the probe flows, if later), waits
# until the route has dropped a and the replies flow again, and leaves the
# outage in seconds in OUTAGE. The caller heals a. With "stable", returns 2
# without a cut when the route seen last no longer stands at AT_MS.
measure_cut() {
  local dst replies
  OUTAGE=""
  dst=$(lab_dest_via a) || { echo "no destination through a" >&2; return 1; }
  probe_start "$dst"
  if ! lab_poll 10 0.05 probe_has 25; then
    probe_stop
    echo "no replies from $dst before the cut" >&2
    return 1
  fi
  wait_until_ms "$1"
  if [[ ${2:-} == stable ]] && ! unchanged; then
    probe_stop
    return 2
  fi
  lab_cut a || { probe_stop; return 1; }
  if ! lab_poll "$DWELL_DEADLINE" 0.1 dropped_a; then
    probe_stop
    echo "the route did not drop a: $(lab_route_hops | tr '\n' ' ')" >&2
    return 1
  fi
  replies=$(probe_replies)
  if ! lab_poll 10 0.05 probe_has $((replies + 25)); then
    probe_stop
    echo "no replies after the route dropped a" >&2
    return 1
  fi
  probe_stop
  OUTAGE=$(probe_gap)
}

# heal_a: heals a and waits until it answers through the tunnel again.
heal_a() {
  lab_heal a && lab_poll 20 0.2 lab_rtt a >/dev/null
}

# outage_after VAR DELAY_MS WHAT [stable]: measures a cut of a DELAY_MS
# after the route change seen last (CHANGE_MS) into VAR, prints it, heals a.
# With "stable" the route must not change before the cut; on a loaded
# machine the round trips jitter, and the daemon may rightly move the main
# tunnel away from a meanwhile: then the cut waits for a to be main again
# and starts over, three times at most.
outage_after() {
  local -n outage=$1
  local tries=0 status
  while :; do
    status=0
    measure_cut $((CHANGE_MS + $2)) "${4:-}" || status=$?
    ((status == 2 && ++tries < 3)) || break
    echo "# $3: the route changed before the cut ($(lab_route_hops | tr '\n' ' ')); again"
    await_route "$CHANGE_COUNT" a:256 b:64 c:64 || bail "$3: a is main again"
  done
  ((status != 2)) || bail "$3" "the route kept changing before the cut"
  ((status == 0)) || bail "$3"
  outage=$OUTAGE
  echo "# outage, $3: $outage s"
  heal_a || bail "tunnel a answers after the heal ($3)"
}
