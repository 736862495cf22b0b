# shellcheck shell=bash disable=SC2034
# The lab: a gateway network namespace and one peer namespace per tunnel,
# each pair linked by a veth, with a real WireGuard tunnel (the kernel module
# where the host has it, else wireguard-go on /dev/net/tun; LAB_WG_IMPL=go
# forces the latter) whose encrypted datagrams pass through a delaying UDP relay
# (lanefold_relay) in the gateway namespace. The daemon runs in the gateway
# namespace, so every route it programs stays in the lab.
#
#   gateway ns lf-SFX-gw                         peer ns lf-SFX-a
#   lfSFX.a (10.211.1.1) -> 127.0.0.1:41001      lfSFX.pa (10.211.1.2)
#                 relay a (delay) 10.210.1.1:42001 ==veth==> 10.210.1.2:51820
#   lo: 10.212.0.1 (WIREGUARD_PRIVATE_IP)        lo: 10.213.0.1 (remote host)
#                                                and answers 10.213.0.0/24
#
# Each gateway tunnel's peer allows the peer's single-host address (the
# daemon's probe address) and the remote subnet 10.213.0.0/16. Every peer
# answers every address of 10.213.0.0/24 (a local route on lo), so the same
# destination is reachable behind each tunnel and the gateway's route alone
# decides which tunnel a packet takes (lab_dest_via). Tunnel i
# (1-based, in the order given to lab_up) uses 10.210.i.0/24 underneath and
# 10.211.i.0/24 inside the tunnel.
#
# Names carry a per-run suffix SFX (4 hex digits): wireguard-go keeps its
# control socket at /var/run/wireguard/<ifname>.sock, shared by all
# namespaces, so interface names must differ between runs, and the gateway's
# names keep a "." so that "<ifname>.conf" matches the daemon's "*.*.conf".
#
# Everything the lab creates is recorded in its run directory
# (/run/lanefold-lab/SFX/state) before or right after creation, and
# lab_teardown undoes exactly that list: processes (checked by pid and
# program name), control sockets, namespaces (which take the veths and tun
# devices with them), keys and logs. A run whose owning shell died without
# tearing down is reaped by the next lab_init. Nothing on the host's own
# interfaces, routes or addresses is touched.
#
# Usage (bash, as root):
#   source lab/lib.sh
#   lab_check_prereqs || ...            # sets LAB_PREREQ_ERROR
#   lab_init && lab_install_traps       # teardown on exit, Ctrl-C, TERM
#   lab_up "$relay_bin" a:5 b:20 c:40   # names and RTTs in ms
#   lab_start_daemon "$daemon_bin" "$log"
#   lab_cut a; lab_heal a; lab_reload b; lab_route_hops; lab_stop_daemon
#
# Functions return non-zero and print "[lab] ..." on stderr on failure; none
# calls exit except the signal traps. Not for concurrent use from several
# shells on the same run.

LAB_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAB_RUNROOT=${LAB_RUNROOT:-/run/lanefold-lab}
LAB_SUBNET=10.213.0.0/16
LAB_PRIVATE_IP=10.212.0.1
LAB_REMOTE_HOST=10.213.0.1
LAB_REMOTE_BLOCK=10.213.0.0/24
# With LAB_IPV6=1 before lab_up, the lab is dual-stack: the gateway's lo
# also holds LAB_PRIVATE_IP6, every peer answers all of LAB_SUBNET6 (a local
# route on lo), and each tunnel carries both (its peers' allowed IPs).
LAB_IPV6=${LAB_IPV6:-0}
LAB_SUBNET6=fd13::/64
LAB_PRIVATE_IP6=fd12::1
LAB_REMOTE_HOST6=fd13::1
LAB_QUIET=${LAB_QUIET:-0}
# auto: the kernel module where it works, else wireguard-go; or kernel, go.
LAB_WG_IMPL=${LAB_WG_IMPL:-auto}
LAB_WG_USE=""

LAB_SFX=""
LAB_RUN=""
LAB_GW=""
LAB_ETC=""
LAB_DAEMON_PID=""
LAB_DAEMON_STATUS=""
LAB_PREREQ_ERROR=""
LAB_TUNNELS=()
declare -gA LAB_IFC=() LAB_PEER_NS=() LAB_RELAY_PID=() LAB_PROBE=()
declare -gA LAB_RTT_MS=()

lab_log() { [[ $LAB_QUIET == 1 ]] || printf '[lab] %s\n' "$*" >&2; }
lab_err() { printf '[lab] error: %s\n' "$*" >&2; }

lab_now_ms() {
  local t=${EPOCHREALTIME/./}
  echo $((t / 1000))
}

# lab_poll TIMEOUT_S INTERVAL_S CMD...: runs CMD until it succeeds or the
# deadline passes; returns CMD's success.
lab_poll() {
  local timeout=$1 interval=$2
  shift 2
  local deadline=$(($(lab_now_ms) + timeout * 1000))
  while :; do
    "$@" && return 0
    (($(lab_now_ms) >= deadline)) && return 1
    sleep "$interval"
  done
}

# Sets LAB_PREREQ_ERROR and returns 1 when the lab cannot run here.
lab_check_prereqs() {
  LAB_PREREQ_ERROR=""
  local missing=() cmd
  if [[ $(id -u) != 0 ]]; then
    LAB_PREREQ_ERROR="needs root (network namespaces, tun devices, routes)"
    return 1
  fi
  for cmd in ip wg ping awk sed od; do
    command -v "$cmd" >/dev/null 2>&1 || missing+=("$cmd")
  done
  if ((${#missing[@]})); then
    LAB_PREREQ_ERROR="missing programs: ${missing[*]} (Debian: iproute2 wireguard-tools iputils-ping)"
    return 1
  fi
  local probe="lf-probe-$$" kernel=0
  if ! ip netns add "$probe" >/dev/null 2>&1; then
    LAB_PREREQ_ERROR="'ip netns add' fails here (no network namespace support?)"
    return 1
  fi
  lab__kernel_wg "$probe" && kernel=1
  ip netns del "$probe" >/dev/null 2>&1
  if ((kernel)) && [[ $LAB_WG_IMPL != go ]]; then return 0; fi
  if [[ $LAB_WG_IMPL == kernel ]]; then
    LAB_PREREQ_ERROR="LAB_WG_IMPL=kernel, but the WireGuard kernel module is not available"
    return 1
  fi
  if ! command -v wireguard-go >/dev/null 2>&1; then
    LAB_PREREQ_ERROR="no WireGuard kernel module and no wireguard-go (Debian: wireguard-go)"
    return 1
  fi
  if [[ ! -c /dev/net/tun ]]; then
    LAB_PREREQ_ERROR="/dev/net/tun is missing (wireguard-go needs the tun driver)"
    return 1
  fi
  return 0
}

# Whether the kernel can create WireGuard links in namespace NS.
lab__kernel_wg() {
  ip -n "$1" link add lf-wgprobe type wireguard >/dev/null 2>&1 || return 1
  ip -n "$1" link del lf-wgprobe >/dev/null 2>&1
  return 0
}

# --- bookkeeping -----------------------------------------------------------

lab__record() { printf '%s\n' "$*" >>"$LAB_RUN/state"; }

lab__alive() {
  local stat
  [[ -r /proc/$1/stat ]] || return 1
  stat=$(</proc/"$1"/stat) 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

# The pid still runs the program we started (pids get reused).
lab__is_prog() {
  local pid=$1 prog=$2 argv0
  lab__alive "$pid" || return 1
  argv0=$({ tr '\0' '\n' <"/proc/$pid/cmdline"; } 2>/dev/null | head -n1)
  [[ ${argv0##*/} == "${prog##*/}" ]]
}

# Stops the recorded processes (SIGTERM, then SIGKILL after 5 s), removes
# control sockets, namespaces and the run directory of DIR.
lab__teardown_dir() {
  local dir=$1 kind a b pids=() progs=() socks=() nss=() i pid
  [[ -f $dir/state ]] || { rm -rf "$dir"; return 0; }
  while read -r kind a b; do
    case $kind in
      pid) pids+=("$a"); progs+=("$b") ;;
      sock) socks+=("$a") ;;
      netns) nss+=("$a") ;;
    esac
  done <"$dir/state"
  # Newest first: the daemon goes before the tunnels it probes.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    lab__is_prog "${pids[i]}" "${progs[i]}" && kill -TERM "${pids[i]}" 2>/dev/null
  done
  local deadline=$(($(lab_now_ms) + 5000)) left
  while :; do
    left=0
    for i in "${!pids[@]}"; do
      lab__is_prog "${pids[i]}" "${progs[i]}" && left=1
    done
    ((left == 0 || $(lab_now_ms) >= deadline)) && break
    sleep 0.1
  done
  for i in "${!pids[@]}"; do
    lab__is_prog "${pids[i]}" "${progs[i]}" && kill -KILL "${pids[i]}" 2>/dev/null
  done
  # Children of this shell: reap them so no zombie outlives the lab.
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  # Whatever still runs inside the lab's namespaces was started by the lab
  # (the daemon's ping or shell after a SIGKILL).
  local ns
  for ns in "${nss[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null
    done
  done
  for a in "${socks[@]}"; do
    rm -f "/var/run/wireguard/$a.sock"
  done
  for ((i = ${#nss[@]} - 1; i >= 0; i--)); do
    ip netns del "${nss[i]}" >/dev/null 2>&1
  done
  if [[ -f $dir/created-wg-dir ]]; then
    rmdir /var/run/wireguard 2>/dev/null
  fi
  rm -rf "$dir"
  return 0
}

# Runs whose owner shell is gone (killed by a test timeout, say).
lab__reap_stale() {
  local dir owner
  for dir in "$LAB_RUNROOT"/*/; do
    [[ -d $dir ]] || continue
    owner=$(cat "$dir/owner" 2>/dev/null)
    if [[ -n $owner ]] && lab__alive "$owner"; then continue; fi
    lab_log "reaping a stale lab run in $dir"
    lab__teardown_dir "${dir%/}"
  done
}

lab_init() {
  lab__reap_stale
  mkdir -p "$LAB_RUNROOT" || return 1
  chmod 700 "$LAB_RUNROOT"
  local try
  for try in 1 2 3 4 5 6 7 8; do
    LAB_SFX=$(od -An -N2 -tx1 /dev/urandom | tr -d ' \n')
    [[ -e $LAB_RUNROOT/$LAB_SFX ]] && continue
    compgen -G "/var/run/wireguard/lf$LAB_SFX.*" >/dev/null && continue
    ip netns list 2>/dev/null | grep -q "^lf-$LAB_SFX-" && continue
    mkdir -m 700 "$LAB_RUNROOT/$LAB_SFX" 2>/dev/null && break
    LAB_SFX=""
  done
  [[ -n $LAB_SFX ]] || { lab_err "no free run suffix"; return 1; }
  LAB_RUN=$LAB_RUNROOT/$LAB_SFX
  echo "$BASHPID" >"$LAB_RUN/owner"
  : >"$LAB_RUN/state"
  [[ -d /var/run/wireguard ]] || : >"$LAB_RUN/created-wg-dir"
  mkdir -m 700 "$LAB_RUN/keys" "$LAB_RUN/log" "$LAB_RUN/etc"
  LAB_ETC=$LAB_RUN/etc
  LAB_GW=lf-$LAB_SFX-gw
  lab_log "run $LAB_SFX: state in $LAB_RUN"
}

lab_teardown() {
  [[ -n $LAB_RUN && -d $LAB_RUN ]] || return 0
  lab_log "tearing down run $LAB_SFX"
  lab__teardown_dir "$LAB_RUN"
  rmdir "$LAB_RUNROOT" 2>/dev/null
  LAB_RUN=""
  LAB_DAEMON_PID=""
}

lab__on_signal() {
  trap - INT TERM HUP
  printf '\n[lab] interrupted (%s), cleaning up\n' "$1" >&2
  exit 130
}

# Teardown on every way out of the calling shell.
lab_install_traps() {
  trap 'lab_teardown' EXIT
  trap 'lab__on_signal INT' INT
  trap 'lab__on_signal TERM' TERM
  trap 'lab__on_signal HUP' HUP
}

# --- bring-up --------------------------------------------------------------

# lab__start NS PROG LOGFILE ARGS...: starts PROG inside NS in the
# background, records it; the pid is left in LAB_LAST_PID.
lab__start() {
  local ns=$1 prog=$2 log=$3
  shift 3
  ip netns exec "$ns" "$prog" "$@" >"$log" 2>&1 </dev/null &
  LAB_LAST_PID=$!
  lab__record pid "$LAB_LAST_PID" "$prog"
}

lab__netns_add() {
  lab__record netns "$1"
  ip netns add "$1" || { lab_err "ip netns add $1 failed"; return 1; }
  ip -n "$1" link set lo up
}

# Creates WireGuard interface IFC in NS (kernel link, or wireguard-go with
# its control socket) and configures it with `wg set ARGS`.
lab__wg_up() {
  local ns=$1 ifc=$2
  shift 2
  if [[ $LAB_WG_USE == kernel ]]; then
    ip -n "$ns" link add "$ifc" type wireguard || { lab_err "ip link add $ifc failed"; return 1; }
    ip netns exec "$ns" wg set "$ifc" "$@" || { lab_err "wg set $ifc failed"; return 1; }
    return 0
  fi
  lab__record sock "$ifc"
  WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error \
    lab__start "$ns" wireguard-go "$LAB_RUN/log/wg-$ifc.log" "$ifc"
  local pid=$LAB_LAST_PID
  if ! lab_poll 10 0.05 test -S "/var/run/wireguard/$ifc.sock"; then
    lab_err "wireguard-go $ifc did not start: $(cat "$LAB_RUN/log/wg-$ifc.log")"
    return 1
  fi
  lab__alive "$pid" || { lab_err "wireguard-go $ifc exited"; return 1; }
  ip netns exec "$ns" wg set "$ifc" "$@" || { lab_err "wg set $ifc failed"; return 1; }
}

# lab__ping NS IFC ADDR: one ping through IFC; prints the time in ms.
lab__ping() {
  ip netns exec "$1" ping -n -I "$2" -c1 -W 1 "$3" 2>/dev/null |
    sed -n 's/.*time=\([0-9.]\+\) ms.*/\1/p' | grep .
}

# lab_up RELAY_BIN NAME:RTT_MS...: builds the gateway and one tunnel per
# argument (NAME: one lowercase letter or digit), writes NAME's gateway
# interface config to $LAB_ETC/<ifc>.conf, and completes every handshake.
lab_up() {
  local relay=$1
  shift
  [[ -x $relay ]] || { lab_err "relay binary not found: $relay"; return 1; }
  lab__netns_add "$LAB_GW" || return 1
  ip -n "$LAB_GW" addr add "$LAB_PRIVATE_IP/32" dev lo || return 1
  if [[ $LAB_IPV6 == 1 ]]; then
    ip -n "$LAB_GW" addr add "$LAB_PRIVATE_IP6/128" dev lo nodad || return 1
  fi
  LAB_WG_USE=go
  if [[ $LAB_WG_IMPL != go ]] && lab__kernel_wg "$LAB_GW"; then LAB_WG_USE=kernel; fi
  lab_log "WireGuard: $([[ $LAB_WG_USE == kernel ]] && echo kernel module || echo wireguard-go)"
  local tunnel i=0
  for tunnel in "$@"; do
    i=$((i + 1))
    lab__tunnel_up "$relay" "$i" "${tunnel%%:*}" "${tunnel#*:}" || return 1
  done
  for tunnel in "$@"; do
    lab__handshake "${tunnel%%:*}" || return 1
  done
}

lab__tunnel_up() {
  local relay=$1 i=$2 t=$3 rtt=$4
  if [[ ! $t =~ ^[a-z0-9]$ || ! $rtt =~ ^[0-9]+$ ]]; then
    lab_err "bad tunnel '$t:$rtt' (want NAME:RTT, e.g. a:20)"
    return 1
  fi
  local ns=lf-$LAB_SFX-$t
  local ifc=lf$LAB_SFX.$t pifc=lf$LAB_SFX.p$t
  local vg=lf$LAB_SFX-g$t vp=lf$LAB_SFX-p$t
  local ul_gw=10.210.$i.1 ul_peer=10.210.$i.2
  local tun_gw=10.211.$i.1 tun_peer=10.211.$i.2
  local front=127.0.0.1:$((41000 + i)) back=$ul_gw:$((42000 + i))
  local peer_ep=$ul_peer:51820
  LAB_TUNNELS+=("$t")
  LAB_IFC[$t]=$ifc
  LAB_PEER_NS[$t]=$ns
  LAB_PROBE[$t]=$tun_peer
  LAB_RTT_MS[$t]=$rtt
  lab_log "tunnel $t: $ifc, ~${rtt} ms round trip"

  lab__netns_add "$ns" || return 1
  ip -n "$LAB_GW" link add "$vg" type veth peer name "$vp" netns "$ns" || return 1
  ip -n "$LAB_GW" addr add "$ul_gw/24" dev "$vg" &&
    ip -n "$LAB_GW" link set "$vg" up &&
    ip -n "$ns" addr add "$ul_peer/24" dev "$vp" &&
    ip -n "$ns" link set "$vp" up &&
    ip -n "$ns" addr add "$LAB_REMOTE_HOST/32" dev lo &&
    ip -n "$ns" route add local "$LAB_REMOTE_BLOCK" dev lo || return 1
  if [[ $LAB_IPV6 == 1 ]]; then
    ip -n "$ns" addr add "$LAB_REMOTE_HOST6/128" dev lo nodad &&
      ip -n "$ns" -6 route add local "$LAB_SUBNET6" dev lo || return 1
  fi
  local gw_allowed=$tun_peer/32,$LAB_SUBNET peer_allowed=$tun_gw/32,$LAB_PRIVATE_IP/32
  if [[ $LAB_IPV6 == 1 ]]; then
    gw_allowed+=,$LAB_SUBNET6
    peer_allowed+=,$LAB_PRIVATE_IP6/128
  fi

  local k=$LAB_RUN/keys
  (umask 077 && wg genkey >"$k/$ifc" && wg genkey >"$k/$pifc") || return 1
  local gw_pub peer_pub
  gw_pub=$(wg pubkey <"$k/$ifc") && peer_pub=$(wg pubkey <"$k/$pifc") || return 1

  # One-way delay is half the round trip, in microseconds.
  lab__start "$LAB_GW" "$relay" "$LAB_RUN/log/relay-$t.log" \
    --front "$front" --back "$back" --peer "$peer_ep" \
    --delay-us $((rtt * 500))
  LAB_RELAY_PID[$t]=$LAB_LAST_PID
  # The lab's own speed, not the daemon's: a loaded machine may take
  # seconds to start a process; the poll ends as soon as the relay is ready.
  if ! lab_poll 15 0.05 grep -q '^ready' "$LAB_RUN/log/relay-$t.log"; then
    lab_err "relay $t did not start: $(cat "$LAB_RUN/log/relay-$t.log")"
    return 1
  fi

  lab__wg_up "$LAB_GW" "$ifc" listen-port $((51000 + i)) private-key "$k/$ifc" \
    peer "$peer_pub" allowed-ips "$gw_allowed" endpoint "$front" ||
    return 1
  ip -n "$LAB_GW" addr add "$tun_gw/32" peer "$tun_peer/32" dev "$ifc" &&
    ip -n "$LAB_GW" link set "$ifc" up || return 1

  lab__wg_up "$ns" "$pifc" listen-port 51820 private-key "$k/$pifc" \
    peer "$gw_pub" allowed-ips "$peer_allowed" endpoint "$back" ||
    return 1
  ip -n "$ns" addr add "$tun_peer/32" peer "$tun_gw/32" dev "$pifc" &&
    ip -n "$ns" link set "$pifc" up &&
    ip -n "$ns" route add "$LAB_PRIVATE_IP/32" dev "$pifc" || return 1
  if [[ $LAB_IPV6 == 1 ]]; then
    ip -n "$ns" -6 route add "$LAB_PRIVATE_IP6/128" dev "$pifc" || return 1
  fi

  lab_write_conf "$t"
}

# The daemon only lists these files; the contents document the tunnel. The
# private key is not copied here: the lab sets it from its key directory.
lab_write_conf() {
  local t=$1 i
  for i in "${!LAB_TUNNELS[@]}"; do [[ ${LAB_TUNNELS[i]} == "$t" ]] && break; done
  i=$((i + 1))
  (
    umask 077
    cat >"$LAB_ETC/${LAB_IFC[$t]}.conf" <<EOF
# lanefold lab, run $LAB_SFX, tunnel $t (~${LAB_RTT_MS[$t]} ms round trip).
# Configured by the lab with 'wg set'; the private key stays in the lab's
# key directory.
[Interface]
Address = 10.211.$i.1/32
ListenPort = $((51000 + i))
# Every peer allows the subnet: wg-quick must not route it itself.
Table = off

[Peer]
PublicKey = $(ip netns exec "$LAB_GW" wg show "${LAB_IFC[$t]}" peers 2>/dev/null | head -n1)
AllowedIPs = ${LAB_PROBE[$t]}/32, $LAB_SUBNET
Endpoint = 127.0.0.1:$((41000 + i))
EOF
  )
}

lab_remove_conf() { rm -f "$LAB_ETC/${LAB_IFC[$1]}.conf"; }

lab__handshake() {
  local t=$1
  if ! lab_poll 15 0.2 lab__ping "$LAB_GW" "${LAB_IFC[$t]}" "${LAB_PROBE[$t]}" >/dev/null; then
    lab_err "no ping through tunnel $t (${LAB_IFC[$t]})"
    return 1
  fi
}

# --- operating the lab -----------------------------------------------------

# lab_rtt NAME: one ping through the tunnel from the gateway, time in ms.
lab_rtt() { lab__ping "$LAB_GW" "${LAB_IFC[$1]}" "${LAB_PROBE[$1]}"; }

# lab_handshake_age NAME: seconds since the tunnel's latest handshake.
lab_handshake_age() {
  local ts
  ts=$(ip netns exec "$LAB_GW" wg show "${LAB_IFC[$1]}" latest-handshakes | awk '{print $2}')
  [[ $ts =~ ^[0-9]+$ && $ts != 0 ]] || return 1
  echo $(($(date +%s) - ts))
}

lab__relay_says() {
  local t=$1 word=$2 count=$3
  (($(grep -c "^$word\$" "$LAB_RUN/log/relay-$t.log") >= count))
}

# lab__relay_signal NAME SIGNAL WORD: signals the relay and waits for its
# acknowledgement line, so the new state holds when this returns.
lab__relay_signal() {
  local t=$1 sig=$2 word=$3 before
  before=$(grep -c "^$word\$" "$LAB_RUN/log/relay-$t.log")
  kill "-$sig" "${LAB_RELAY_PID[$t]}" || return 1
  lab_poll 15 0.05 lab__relay_says "$t" "$word" $((before + 1)) ||
    { lab_err "relay $t did not acknowledge $word"; return 1; }
}

# lab_dest_via NAME: prints an address of LAB_REMOTE_BLOCK that the
# gateway's kernel routes through tunnel NAME right now, for packets from
# the private address; fails when there is none. The kernel's default
# multipath hash takes only source and destination address, so a flow from
# LAB_PRIVATE_IP to that address stays on NAME while the route stands.
lab_dest_via() {
  local i out ifc=${LAB_IFC[$1]}
  for ((i = 2; i < 255; i++)); do
    out=$(ip -n "$LAB_GW" route get "10.213.0.$i" from "$LAB_PRIVATE_IP" 2>/dev/null) ||
      continue
    if [[ $out == *" dev $ifc "* ]]; then
      echo "10.213.0.$i"
      return 0
    fi
  done
  return 1
}

# lab_tx_packets NAME: the packets the gateway has sent into tunnel NAME.
lab_tx_packets() {
  ip -n "$LAB_GW" -s -json link show dev "${LAB_IFC[$1]}" |
    awk -f "$LAB_LIB_DIR/json_flat.awk" |
    awk -F'\t' '$1 == "0.stats64.tx.packets" { print $2; found = 1 } END { exit !found }'
}

# lab_reload NAME [PAUSE_S]: what restarting the tunnel's wg-quick service
# does to the gateway: its interface is deleted and, PAUSE_S seconds later
# (default 0), made again with the same key, peer and address, and brought
# up. Prints the milliseconds the interface was gone.
lab_reload() {
  local t=$1 pause=${2:-0} i
  for i in "${!LAB_TUNNELS[@]}"; do [[ ${LAB_TUNNELS[i]} == "$t" ]] && break; done
  i=$((i + 1))
  local ifc=${LAB_IFC[$t]} k=$LAB_RUN/keys peer_pub started
  peer_pub=$(ip netns exec "$LAB_GW" wg show "$ifc" peers | head -n1) || return 1
  started=$(lab_now_ms)
  ip -n "$LAB_GW" link del "$ifc" || { lab_err "ip link del $ifc failed"; return 1; }
  if [[ $LAB_WG_USE == go ]]; then
    # wireguard-go leaves when its device goes; its socket may stay a moment.
    lab_poll 5 0.01 eval "[[ ! -S /var/run/wireguard/$ifc.sock ]]" ||
      rm -f "/var/run/wireguard/$ifc.sock"
  fi
  sleep "$pause"
  lab__wg_up "$LAB_GW" "$ifc" listen-port $((51000 + i)) private-key "$k/$ifc" \
    peer "$peer_pub" allowed-ips "${LAB_PROBE[$t]}/32,$LAB_SUBNET$([[ $LAB_IPV6 == 1 ]] && echo ",$LAB_SUBNET6")" \
    endpoint "127.0.0.1:$((41000 + i))" || return 1
  ip -n "$LAB_GW" addr add "10.211.$i.1/32" peer "${LAB_PROBE[$t]}/32" dev "$ifc" &&
    ip -n "$LAB_GW" link set "$ifc" up || return 1
  echo $(($(lab_now_ms) - started))
}

# Cut: the relay drops every datagram of the tunnel, both ways.
lab_cut() { lab__relay_signal "$1" USR1 cut; }
lab_heal() { lab__relay_signal "$1" USR2 healed; }

# --- the daemon --------------------------------------------------------------

# lab_start_daemon BIN LOGFILE [VAR=VALUE...]: runs the daemon in the gateway
# namespace with the lab's settings; extra assignments are added to its
# environment. Its LANEFOLD_* opt-ins are the caller's assignments alone:
# those of the caller's environment are dropped, as an exported
# LANEFOLD_METRICS_FILE or LANEFOLD_CONTROL_SOCKET would have the lab's
# daemon write outside the run's directory (the host's real metrics file).
# lab_path_without_wg: prints a PATH for a daemon that must start no `wg`:
# a directory of the run with `ip` and `ping` (found on the caller's PATH)
# and nothing else.
lab_path_without_wg() {
  local dir=$LAB_RUN/bin-nowg prog path
  mkdir -p "$dir" || return 1
  for prog in ip ping; do
    path=$(command -v "$prog") || { lab_err "$prog not found"; return 1; }
    ln -sf "$path" "$dir/$prog" || return 1
  done
  echo "$dir"
}

# lab_subnet_only NAME: the gateway's peer of the tunnel allows the remote
# subnet alone, as a site-to-site peer does: no single-host address is left
# to probe. The peer still answers the remote network's addresses.
lab_subnet_only() {
  local ifc=${LAB_IFC[$1]} peer_pub
  peer_pub=$(ip netns exec "$LAB_GW" wg show "$ifc" peers | head -n1) || return 1
  ip netns exec "$LAB_GW" wg set "$ifc" peer "$peer_pub" allowed-ips "$LAB_SUBNET"
}

lab_start_daemon() {
  local bin=$1 log=$2
  shift 2
  [[ -x $bin ]] || { lab_err "daemon binary not found: $bin"; return 1; }
  local env_args=(
    WIREGUARD_SUBNET="$LAB_SUBNET"
    WIREGUARD_PRIVATE_IP="$LAB_PRIVATE_IP"
    WIREGUARD_ETC_DIR="$LAB_ETC"
    WIREGUARD_QUICK_RELOAD_PATH="$LAB_RUN/wg-quick-up-reload"
    "$@"
  )
  local name inherited=()
  for name in $(compgen -e); do
    [[ $name == LANEFOLD_* ]] && inherited+=(-u "$name")
  done
  env "${inherited[@]}" "${env_args[@]}" ip netns exec "$LAB_GW" "$bin" \
    >"$log" 2>&1 </dev/null &
  LAB_DAEMON_PID=$!
  lab__record pid "$LAB_DAEMON_PID" "$bin"
  lab_log "daemon started (pid $LAB_DAEMON_PID), log in $log"
}

# lab_stop_daemon [TIMEOUT_S]: SIGTERM and wait; the exit status is left in
# LAB_DAEMON_STATUS. Returns 1 if the daemon did not end in time (it is then
# left for teardown to kill).
lab_stop_daemon() {
  local timeout=${1:-15} pid=$LAB_DAEMON_PID
  [[ -n $pid ]] || return 1
  kill -TERM "$pid" 2>/dev/null
  if ! lab_poll "$timeout" 0.1 eval '! lab__alive '"$pid"; then
    lab_err "daemon did not stop within ${timeout}s"
    return 1
  fi
  wait "$pid"
  LAB_DAEMON_STATUS=$?
  LAB_DAEMON_PID=""
  return 0
}

# --- reading the route -------------------------------------------------------

lab_route_text() { ip -n "$LAB_GW" route show "$LAB_SUBNET"; }
# In a dual-stack lab (LAB_IPV6=1) the route read is the IPv6 subnet's.
lab_route_json() {
  if [[ $LAB_IPV6 == 1 ]]; then
    ip -n "$LAB_GW" -6 -json route show "$LAB_SUBNET6"
  else
    ip -n "$LAB_GW" -json route show "$LAB_SUBNET"
  fi
}

# The nexthop group the route goes through; nothing without a route.
lab_route_nhid() {
  lab_route_json | awk -f "$LAB_LIB_DIR/json_flat.awk" |
    awk -F'\t' '$1 == "0.nhid" { print $2; found = 1 } END { exit !found }'
}

# Prints the kernel's next hops of the lab route, one "IFC WEIGHT" a line,
# sorted; a single-path route prints "IFC -" (the kernel keeps no weight
# for it); no route prints nothing. Fails if the JSON cannot be read.
lab_route_hops() {
  local json flat
  json=$(lab_route_json) || return 1
  flat=$(printf '%s\n' "$json" | awk -f "$LAB_LIB_DIR/json_flat.awk") || return 1
  printf '%s\n' "$flat" | awk -F'\t' '
    $1 ~ /^0\.nexthops\.[0-9]+\.dev$/ { split($1, p, "."); dev[p[3]] = $2 }
    $1 ~ /^0\.nexthops\.[0-9]+\.weight$/ { split($1, p, "."); w[p[3]] = $2 }
    $1 == "0.dev" { single = $2 }
    END {
      for (i in dev) print dev[i], ((i in w) ? w[i] : 1)
      if (single != "") print single, "-"
    }' | sort
}

# lab_hops NAME:WEIGHT...: the expected lab_route_hops output for the
# given tunnels.
lab_hops() {
  local hop
  for hop in "$@"; do
    echo "${LAB_IFC[${hop%%:*}]} ${hop#*:}"
  done | sort
}

# lab_route_is NAME:WEIGHT...: whether the kernel's next hops are exactly
# these.
lab_route_is() { [[ $(lab_route_hops) == "$(lab_hops "$@")" ]]; }

# The daemon's log lines start with "[lanefold] YYYY-MM-DD HH:MM:SS"; a
# route change's message is one "<...>" fragment per tunnel, separated by
# spaces. A unit test feeds these readers the daemon's own lines.
LAB_LOG_PREFIX_RE='^\[lanefold\] [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
LAB_CHANGE_RE="$LAB_LOG_PREFIX_RE( <[^<>]+>)*\$"

lab_change_lines() { grep -E "$LAB_CHANGE_RE" "$1"; }

# Turns one route-change line into sorted "IFC WEIGHT" lines for the up
# tunnels and "IFC down" for the others; fails on a fragment it cannot read.
lab_change_hops() {
  local line=$1 frag rest out=()
  local re_head="$LAB_LOG_PREFIX_RE(.*)\$"
  [[ $line =~ $re_head ]] || { lab_err "not a route-change line: $line"; return 1; }
  rest=${BASH_REMATCH[1]}
  local re_up='^<([^:<>]+): up, rtt=-?[0-9]+ms, weight=(-?[0-9]+), age=-?[0-9]+>$'
  local re_down='^<([^:<>]+): down>$'
  while [[ $rest =~ ^\ (<[^<>]+>)(.*)$ ]]; do
    frag=${BASH_REMATCH[1]}
    rest=${BASH_REMATCH[2]}
    if [[ $frag =~ $re_up ]]; then
      out+=("${BASH_REMATCH[1]} ${BASH_REMATCH[2]}")
    elif [[ $frag =~ $re_down ]]; then
      out+=("${BASH_REMATCH[1]} down")
    else
      lab_err "unreadable fragment: $frag"
      return 1
    fi
  done
  [[ -z $rest ]] || { lab_err "unreadable route-change line: $line"; return 1; }
  ((${#out[@]})) && printf '%s\n' "${out[@]}" | sort
  return 0
}
