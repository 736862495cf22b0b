#!/usr/bin/env bash
# A pair of gateways under keepalived. Two gateway namespaces, A and B, each
# with its own two WireGuard tunnels (A: a, b; B: c, d) to peers that answer
# the remote network, its own lanefold (native probes at a 100 ms cadence,
# three missed echoes to go down, fast withdrawal, a control socket and a
# track file) and its own keepalived (real, from Debian's package, its
# configuration and pid files in the run's directory). A LAN namespace joins
# both gateways on a bridge; its client's route to the remote network goes
# through the VRRP virtual address 10.214.0.1. A holds priority 150, B 100;
# both track `lanefoldctl check` (vrrp_script, fall 1) and the track file
# (weight 1: -254 puts the instance in its fault state).
#
# The remote side returns traffic through the tunnel it came by: each peer
# routes the LAN through its own tunnel, so a reply goes back to the gateway
# that sent the request, and every gateway delivers onto the LAN whether it
# is master or not (doc/pair.md says how a real remote side does this).
#
# A flow from the client (a ping every 10 ms to the remote network) runs
# through each case; its outage is the longest gap between two replies:
#   (a) every tunnel of the master A cut: B takes over;
#   (c) A's tunnels healed: A takes the address back;
#   (b) A's daemon killed (SIGKILL): B takes over;
#   (c) A's daemon started again: A takes the address back.
# All of it twice: with keepalived's default adverts (1 s, VRRPv2) and with
# adverts every 0.1 s (VRRPv3). Bounds, the issue's own figures: (a) and (b)
# at most 4 s with 1 s adverts and at most 1 s with 0.1 s adverts; (c) at
# most 1 s. The figures, and how long `lanefoldctl check` takes, are
# printed as "# ..." lines (ctest -V).
#
# Usage: pair_test.sh --relay PATH/lanefold_relay --daemon PATH/lanefold
#        --ctl PATH/lanefoldctl (as root).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/test_setup.sh"

CTL=""
args=()
while (($#)); do
  case $1 in
    --ctl) CTL=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
t_daemon_test "${args[@]}"
[[ -x $CTL ]] || bail "the binary is there" "not found: $CTL"
need_tools keepalived:keepalived

LAN=10.214.0.0/24
VIP=10.214.0.1
CLIENT=10.214.0.10
declare -A GW_NS=() GW_LAN=() GW_ADDR=() GW_ETC=() GW_LOG=() DPID=() KPID=()
DAEMON_N=0
declare -A GW_TUNNELS=([A]="a b" [B]="c d")
declare -A PRIORITY=([A]=150 [B]=100)
LAN_NS="" FLOW_LOG="" FLOW_PID="" FLOW_N=0

finish() {
  [[ -n $FLOW_PID ]] && kill -INT "$FLOW_PID" 2>/dev/null
  t_finish 30 "${GW_LOG[A]:-}" "${GW_LOG[B]:-}" "${LAB_RUN:-/nonexistent}/log/ka-A.log" \
    "${LAB_RUN:-/nonexistent}/log/ka-B.log"
}

lab_init || bail "the lab starts"
trap finish EXIT
trap 'lab__on_signal INT' INT
trap 'lab__on_signal TERM' TERM

# --- the lab -------------------------------------------------------------------

# use_gateway G: points lib.sh's single-gateway globals at gateway G.
use_gateway() {
  LAB_GW=${GW_NS[$1]}
  LAB_PRIVATE_IP=${GW_ADDR[$1]}
  LAB_ETC=${GW_ETC[$1]}
}

lan_up() {
  LAN_NS=lf-$LAB_SFX-lan
  lab__netns_add "$LAN_NS" || return 1
  ip -n "$LAN_NS" link add "lf$LAB_SFX-br" type bridge &&
    ip -n "$LAN_NS" addr add "$CLIENT/24" dev "lf$LAB_SFX-br" &&
    ip -n "$LAN_NS" link set "lf$LAB_SFX-br" up &&
    ip -n "$LAN_NS" route add "$LAB_SUBNET" via "$VIP"
}

# gateway_up G INDEX ADDR: the gateway's namespace, its LAN port on the
# bridge, and its tunnels (numbered from INDEX in the lab's address plan).
gateway_up() {
  local g=$1 i=$2 addr=$3 t
  GW_NS[$g]=lf-$LAB_SFX-g${g,,}
  GW_LAN[$g]=lf$LAB_SFX-l${g,,}
  GW_ADDR[$g]=$addr
  GW_ETC[$g]=$LAB_RUN/etc-$g
  mkdir -m 700 "${GW_ETC[$g]}" || return 1
  use_gateway "$g"
  lab__netns_add "$LAB_GW" || return 1
  ip netns exec "$LAB_GW" sysctl -qw net.ipv4.ip_forward=1 || return 1
  ip -n "$LAB_GW" link add "${GW_LAN[$g]}" type veth peer name "lf$LAB_SFX-q${g,,}" \
    netns "$LAN_NS" || return 1
  ip -n "$LAB_GW" addr add "$addr/24" dev "${GW_LAN[$g]}" &&
    ip -n "$LAB_GW" link set "${GW_LAN[$g]}" up &&
    ip -n "$LAN_NS" link set "lf$LAB_SFX-q${g,,}" master "lf$LAB_SFX-br" &&
    ip -n "$LAN_NS" link set "lf$LAB_SFX-q${g,,}" up || return 1
  LAB_WG_USE=go
  if [[ $LAB_WG_IMPL != go ]] && lab__kernel_wg "$LAB_GW"; then LAB_WG_USE=kernel; fi
  for t in ${GW_TUNNELS[$g]}; do
    lab__tunnel_up "$RELAY" "$i" "$t" 5 || return 1
    # The peer allows the LAN and routes it back through its own tunnel.
    local ns=${LAB_PEER_NS[$t]} pifc=lf$LAB_SFX.p$t gw_pub
    gw_pub=$(ip netns exec "$ns" wg show "$pifc" peers | head -n1) || return 1
    ip netns exec "$ns" wg set "$pifc" peer "$gw_pub" \
      allowed-ips "10.211.$i.1/32,$LAN" &&
      ip -n "$ns" route add "$LAN" dev "$pifc" || return 1
    i=$((i + 1))
  done
  for t in ${GW_TUNNELS[$g]}; do lab__handshake "$t" || return 1; done
}

start_daemon() {
  local g=$1
  use_gateway "$g"
  DAEMON_N=$((DAEMON_N + 1))
  GW_LOG[$g]=$LAB_RUN/log/daemon-$g-$DAEMON_N.log
  lab_start_daemon "$DAEMON" "${GW_LOG[$g]}" LANEFOLD_PROBES=native \
    LANEFOLD_PROBE_INTERVAL_MS=100 LANEFOLD_DOWN_AFTER=3 \
    LANEFOLD_FAST_WITHDRAW=1 LANEFOLD_CONTROL_SOCKET="$LAB_RUN/ctl-$g" \
    LANEFOLD_TRACK_FILE="$LAB_RUN/track-$g" || return 1
  DPID[$g]=$LAB_DAEMON_PID
}

check() { ip netns exec "${GW_NS[$1]}" "$CTL" -s "$LAB_RUN/ctl-$1" check; }
track() { cat "$LAB_RUN/track-$1" 2>/dev/null; }
healthy() { check "$1" >/dev/null 2>&1 && [[ $(track "$1") == 0 ]]; }

# keepalived_conf G ADVERT: gateway G's configuration, as
# doc/examples/keepalived.conf has it, with the lab's paths.
keepalived_conf() {
  local g=$1 adv=$2 version=2
  [[ $adv == 1 ]] || version=3
  cat <<EOF
global_defs {
  router_id lanefold-lab-$g
  script_user root
  vrrp_version $version
}
vrrp_script lanefold_check {
  script "$CTL -s $LAB_RUN/ctl-$g check"
  interval 1
  timeout 1
  fall 1
  rise 1
}
track_file lanefold_track {
  file "$LAB_RUN/track-$g"
  weight 1
  init_file -254
}
vrrp_instance lan {
  state BACKUP
  interface ${GW_LAN[$g]}
  virtual_router_id 49
  priority ${PRIORITY[$g]}
  advert_int $adv
  virtual_ipaddress {
    $VIP/24
  }
  track_script {
    lanefold_check
  }
  track_file {
    lanefold_track
  }
}
EOF
}

start_keepalived() {
  local g=$1 adv=$2
  local conf=$LAB_RUN/keepalived-$g.conf
  keepalived_conf "$g" "$adv" >"$conf" || return 1
  lab__start "${GW_NS[$g]}" keepalived "$LAB_RUN/log/ka-$g.log" -n -l -D -G -P \
    -f "$conf" -p "$LAB_RUN/ka-$g.pid" -r "$LAB_RUN/ka-$g-vrrp.pid" \
    -c "$LAB_RUN/ka-$g-checkers.pid"
  KPID[$g]=$LAB_LAST_PID
}

stop_keepalived() {
  local g=$1 pid=${KPID[$1]}
  kill -TERM "$pid" 2>/dev/null
  lab_poll 15 0.1 eval '! lab__alive '"$pid" || return 1
  wait "$pid" 2>/dev/null
  # The VRRP child leaves with its parent; the address goes with it.
  lab_poll 10 0.1 eval '! holds '"$g"
}

holds() { ip -n "${GW_NS[$1]}" -4 addr show dev "${GW_LAN[$1]}" | grep -q " $VIP/"; }
master_is() {
  local other=B
  [[ $1 == B ]] && other=A
  holds "$1" && ! holds "$other"
}

# --- the flow ------------------------------------------------------------------

flow_start() {
  FLOW_N=$((FLOW_N + 1))
  FLOW_LOG=$LAB_RUN/log/flow-$FLOW_N.log
  lab__start "$LAN_NS" ping "$FLOW_LOG" -n -D -i 0.01 "$LAB_REMOTE_HOST"
  FLOW_PID=$LAB_LAST_PID
  lab_poll 10 0.05 flow_has 50
}
flow_replies() { grep -c ' bytes from ' "$FLOW_LOG"; }
flow_has() { (($(flow_replies) >= $1)); }
# flow_flows: 50 more replies from now on (a second's worth at full rate).
flow_flows() { lab_poll 20 0.05 flow_has $(($(flow_replies) + 50)); }
flow_stop() {
  kill -INT "$FLOW_PID" 2>/dev/null
  wait "$FLOW_PID" 2>/dev/null
  FLOW_PID=""
}
# The longest gap between two replies, in seconds ("-D" stamps each one).
flow_gap() {
  awk -F'[][]' '/ bytes from / {
      t = $2 + 0
      if (n++ && t - prev > max) max = t - prev
      prev = t
    }
    END { printf "%.2f\n", max }' "$FLOW_LOG"
}

# --- the cases -----------------------------------------------------------------

declare -A OUT=()

# measure NAME NEW_MASTER ACTION...: runs ACTION under the flow, waits until
# NEW_MASTER alone holds the address and the replies flow again, and leaves
# the longest gap in OUT[NAME].
measure() {
  local name=$1 want=$2
  shift 2
  flow_start || bail "$name: the flow runs before" "no replies from $LAB_REMOTE_HOST"
  "$@" || { flow_stop; bail "$name: $*"; }
  if ! lab_poll 30 0.05 master_is "$want"; then
    flow_stop
    bail "$name: $want takes the address" "A holds it: $(holds A && echo yes || echo no)," \
      "B holds it: $(holds B && echo yes || echo no)"
  fi
  flow_flows || { flow_stop; bail "$name: the flow runs after"; }
  # Past the takeover, the other side's last word (its leaving master)
  # must not cut the flow either.
  sleep 1
  flow_flows || { flow_stop; bail "$name: the flow still runs"; }
  flow_stop
  OUT[$name]=$(flow_gap)
  echo "# outage, $name: ${OUT[$name]} s"
}

cut_a() { lab_cut a && lab_cut b; }
heal_a() { lab_heal a && lab_heal b && lab_poll 30 0.1 healthy A; }
kill_a() { kill -KILL "${DPID[A]}" && wait "${DPID[A]}" 2>/dev/null; true; }
restart_a() { start_daemon A && lab_poll 30 0.1 healthy A; }

run_adverts() {
  local adv=$1 g
  for g in A B; do start_keepalived "$g" "$adv" || bail "keepalived $g starts"; done
  lab_poll 30 0.1 master_is A || bail "adverts $adv s: A becomes master"
  flow_start || bail "adverts $adv s: the flow runs through A"
  flow_stop
  measure "adverts $adv s, (a) A's tunnels cut" B cut_a
  t_check "adverts $adv s: A's check fails with its tunnels cut" eval '! check A'
  t_is "adverts $adv s: A's track file with its tunnels cut" "$(track A)" -254
  measure "adverts $adv s, (c) A's tunnels back" A heal_a
  measure "adverts $adv s, (b) A's daemon killed" B kill_a
  measure "adverts $adv s, (c) A's daemon back" A restart_a
  for g in A B; do stop_keepalived "$g" || bail "keepalived $g stops"; done
}

lan_up || bail "the LAN comes up"
gateway_up A 1 10.214.0.2 || bail "gateway A comes up"
gateway_up B 3 10.214.0.3 || bail "gateway B comes up"
for g in A B; do start_daemon "$g" || bail "daemon $g starts"; done
for g in A B; do
  lab_poll 30 0.1 healthy "$g" || bail "gateway $g healthy" "$(check "$g" 2>&1)"
done
t_check "the check says why it is ok" eval 'check A | grep -q "^ok: 2/2 tunnels up, main "'
# How long keepalived's script takes, lanefoldctl's start included: printed,
# not checked (the machine's speed).
slowest=0
for _ in 1 2 3 4 5 6 7 8 9 10; do
  started=$(lab_now_ms)
  check A >/dev/null
  took=$(($(lab_now_ms) - started))
  ((took > slowest)) && slowest=$took
done
echo "# lanefoldctl check, the slowest of 10: $slowest ms"
t_check "the start line names the track file" \
  grep -q ", track file $LAB_RUN/track-A\$" "${GW_LOG[A]}"

run_adverts 1
run_adverts 0.1

for adv in 1 0.1; do
  bound=4
  [[ $adv == 1 ]] || bound=1
  for case in "(a) A's tunnels cut" "(b) A's daemon killed"; do
    key="adverts $adv s, $case"
    cmp_ok "$key: outage at most $bound s" "${OUT[$key]} <= $bound" "${OUT[$key]} s"
  done
  for case in "(c) A's tunnels back" "(c) A's daemon back"; do
    key="adverts $adv s, $case"
    cmp_ok "$key: outage at most 1 s" "${OUT[$key]} <= 1" "${OUT[$key]} s"
  done
done

# A clean stop says the daemon keeps no route any more.
use_gateway B
LAB_DAEMON_PID=${DPID[B]}
lab_stop_daemon 15 || t_fail "daemon B stops"
t_is "track file after a clean stop" "$(track B)" -254

t_summary
