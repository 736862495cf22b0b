#!/usr/bin/env bash
# Checks the lab itself, without the daemon: three tunnels come up with their
# handshakes done, each round trip is at least the relay's delay and the
# tunnels keep their order, the daemon's own probe commands work against
# them, a cut silences exactly one tunnel and a heal restores it, and after
# teardown (also of a run whose shell was killed) nothing of the lab is left.
#
# Usage: selftest.sh --relay PATH/lanefold_relay   (as root)
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/test_setup.sh"

RELAY=""
while (($#)); do
  case $1 in
    --relay) RELAY=$2; shift 2 ;;
    *) echo "usage: $0 --relay PATH" >&2; exit 2 ;;
  esac
done
[[ -x $RELAY ]] || bail "the relay binary is there" "not found: $RELAY"
t_gate
export LAB_QUIET=1

# The minimum of three pings through tunnel T, in ms (empty if none came).
min_rtt() {
  local t=$1 i v best=""
  for i in 1 2 3; do
    v=$(lab_rtt "$t") || continue
    if [[ -z $best ]] || awk -v a="$v" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$v
    fi
  done
  echo "$best"
}

# geq A B: A >= B as decimal numbers.
geq() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }

# The daemon's probe-address query, verbatim, for tunnel T.
probe_query() {
  local cmd
  cmd="for ip in \$(wg show ${LAB_IFC[$1]} allowed-ips 2> /dev/null); do [[ \"\$ip\" == */32 ]] && echo \${ip%/32} || echo -n ''; done"
  ip netns exec "$LAB_GW" bash -c "$cmd"
}

# No trace of run SFX: processes PIDS, namespaces, sockets, run directory.
nothing_left() {
  local sfx=$1 pid_list=$2 left=() pid s
  for pid in $pid_list; do lab__alive "$pid" && left+=("process $pid"); done
  ip netns list | grep -q "^lf-$sfx-" && left+=("namespaces: $(ip netns list | grep "^lf-$sfx-" | tr '\n' ' ')")
  for s in /var/run/wireguard/lf"$sfx".*; do [[ -e $s ]] && left+=("socket $s"); done
  [[ -e $LAB_RUNROOT/$sfx ]] && left+=("run directory $LAB_RUNROOT/$sfx")
  ip link show | grep -q "lf$sfx" && left+=("host links")
  if ((${#left[@]})); then
    printf '    left behind: %s\n' "${left[@]}" >&2
    return 1
  fi
}

INFO=$(mktemp /tmp/lanefold-lab-info.XXXXXX)
trap 'rm -f "$INFO" "$T_RESULTS"' EXIT
HOST_ROUTES_BEFORE=$(ip route show; ip -br addr show)

# --- one lab run in a subshell, so its teardown can be checked afterwards ---
(
  lab_init && lab_install_traps || exit 1
  printf '%s ' "$LAB_SFX" >"$INFO"
  if ! lab_up "$RELAY" a:5 b:20 c:40; then
    t_fail "bring-up with three tunnels and handshakes"
    exit 1
  fi
  t_pass "bring-up with three tunnels and handshakes"
  awk '$1 == "pid" { printf "%s ", $2 } END { print "" }' "$LAB_RUN/state" >>"$INFO"

  declare -A rtt
  for t in a b c; do rtt[$t]=$(min_rtt "$t"); done
  detail="a=${rtt[a]} b=${rtt[b]} c=${rtt[c]} ms"
  ok=1
  for t in a b c; do
    [[ -n ${rtt[$t]} ]] && geq "${rtt[$t]}" "${LAB_RTT_MS[$t]}" || ok=0
  done
  if ((ok)); then t_pass "each round trip includes its relay delay ($detail)"
  else t_fail "each round trip includes its relay delay" "$detail (want >= 5, 20, 40)"; fi
  if ((ok)) && geq "${rtt[b]}" "${rtt[a]}" && geq "${rtt[c]}" "${rtt[b]}"; then
    t_pass "tunnels keep their round-trip order"
  else
    t_fail "tunnels keep their round-trip order" "$detail"
  fi

  for t in a b c; do
    age=$(lab_handshake_age "$t") && ((age >= 0 && age < 60)) ||
      { t_fail "latest-handshakes reports a recent handshake on $t" "age='${age:-}'"; continue; }
    t_pass "latest-handshakes reports a recent handshake on $t (${age}s)"
  done

  got=$(probe_query b)
  if [[ $got == "${LAB_PROBE[b]}" ]]; then t_pass "allowed-ips query yields the probe address"
  else t_fail "allowed-ips query yields the probe address" "got '$got', want '${LAB_PROBE[b]}'"; fi

  t_check "link check of a lab tunnel" ip netns exec "$LAB_GW" bash -c "ip link show ${LAB_IFC[c]} up >/dev/null 2>&1"
  t_check "the lab's interface names match *.*.conf" \
    test "$(cd "$LAB_ETC" && ls -1 -- *.*.conf | sort | tr '\n' ' ')" = \
    "${LAB_IFC[a]}.conf ${LAB_IFC[b]}.conf ${LAB_IFC[c]}.conf "

  lab_cut a || t_fail "relay acknowledges the cut"
  if ! lab_rtt a >/dev/null && ! lab_rtt a >/dev/null && lab_rtt b >/dev/null; then
    t_pass "a cut tunnel drops pings, the others still answer"
  else
    t_fail "a cut tunnel drops pings, the others still answer"
  fi
  lab_heal a || t_fail "relay acknowledges the heal"
  t_check "a healed tunnel answers again" lab_poll 10 0.2 lab_rtt a

  # The lab's route never reaches the host.
  ip -n "$LAB_GW" route replace "$LAB_SUBNET" proto static scope global src "$LAB_PRIVATE_IP" \
    mtu 1200 nexthop dev "${LAB_IFC[a]}" weight 256 nexthop dev "${LAB_IFC[b]}" weight 64
  got=$(lab_route_hops)
  want=$(lab_hops a:256 b:64)
  if [[ $got == "$want" ]]; then t_pass "the route reads back from ip -json"
  else t_fail "the route reads back from ip -json" "got: $got" "want: $want"; fi
  if ip route show "$LAB_SUBNET" | grep -q .; then
    t_fail "the lab route stays out of the host"
  else
    t_pass "the lab route stays out of the host"
  fi
)

read -r SFX PIDS <"$INFO" || true
if [[ -n ${SFX:-} ]]; then
  t_check "teardown leaves nothing behind" nothing_left "$SFX" "${PIDS:-}"
fi

# --- a run whose shell dies without teardown is reaped by the next run ---
{ (
  lab_init || exit 1
  printf '%s ' "$LAB_SFX" >"$INFO"
  lab_up "$RELAY" a:1 >/dev/null 2>&1
  awk '$1 == "pid" { printf "%s ", $2 } END { print "" }' "$LAB_RUN/state" >>"$INFO"
  kill -KILL "$BASHPID"
); } 2>/dev/null
read -r SFX PIDS <"$INFO" || true
(
  lab_init && lab_teardown
)
if [[ -n ${SFX:-} && -n ${PIDS:-} ]]; then
  t_check "a killed run is reaped by the next one" nothing_left "$SFX" "$PIDS"
else
  t_fail "a killed run is reaped by the next one" "the killed run did not come up"
fi

if [[ "$(ip route show; ip -br addr show)" == "$HOST_ROUTES_BEFORE" ]]; then
  t_pass "host routes and addresses unchanged"
else
  t_fail "host routes and addresses unchanged"
fi

t_summary
