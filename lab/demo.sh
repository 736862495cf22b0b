#!/usr/bin/env bash
# The lanefold demo: one command on a fresh Debian machine, as root.
#
# Installs what is missing (apt-get), builds the daemon and the lab relay
# with cmake, brings up three WireGuard tunnels of about 5, 60 and 120 ms
# round trip in network namespaces, runs lanefold in the gateway namespace
# and shows its log live together with the lab's kernel route after each
# change. Then it cuts the main tunnel, shows the route move once the dwell
# has passed, heals the tunnel and shows it come back, deletes the route by
# hand and shows lanefold put it back, and stops lanefold with SIGTERM. About a minute once built; Ctrl-C ends it at any time.
# Everything it creates (namespaces, tunnels, relays, keys) is removed on the
# way out; the host's own interfaces, routes and addresses are not touched.
#
# Usage: lab/demo.sh   (as root, or through sudo)
#   LANEFOLD_BUILD_DIR=DIR   build there instead of <repo>/build
set -u

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${LANEFOLD_BUILD_DIR:-$REPO/build}

if [[ -t 1 ]]; then
  B=$'\e[1m' DIM=$'\e[2m' R=$'\e[0m'
else
  B="" DIM="" R=""
fi
say() { printf '%s==> %s%s\n' "$B" "$*" "$R"; }
note() { printf '    %s\n' "$*"; }
die() { printf '%sdemo: %s%s\n' "$B" "$*" "$R" >&2; exit 1; }

if [[ $(id -u) != 0 ]]; then
  die "needs root (it creates network namespaces and tun devices): run it as root, or as sudo $0"
fi

# --- packages ------------------------------------------------------------------
# The build is configured as it comes, tests included, so their build needs
# count too, besides the tools the daemon and the lab run.
source "$REPO/scripts/deps.sh"
ensure_packages --no-install-recommends "${LANEFOLD_BUILD_PACKAGES[@]}" \
  "${LANEFOLD_TEST_BUILD_PACKAGES[@]}" "${LANEFOLD_HOST_PACKAGES[@]}" \
  "${LANEFOLD_LAB_PACKAGES[@]}" || die "cannot install the packages it needs"

# --- build ---------------------------------------------------------------------
say "Building lanefold and the lab relay in $BUILD"
mkdir -p "$BUILD" || die "cannot create $BUILD"
BUILD_LOG=$BUILD/demo-build.log
if ! { cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release &&
  cmake --build "$BUILD" --target lanefold lanefold_relay -j "$(nproc)"; } \
  >"$BUILD_LOG" 2>&1; then
  tail -n 30 "$BUILD_LOG"
  die "build failed (full log: $BUILD_LOG)"
fi
DAEMON=$BUILD/lanefold
RELAY=$BUILD/lab/lanefold_relay

# --- lab -----------------------------------------------------------------------
source "$REPO/lab/lib.sh"
lab_check_prereqs || die "$LAB_PREREQ_ERROR"

LOG=""
SHOWN=0
LAST_ROUTE=""

# Prints the daemon's new log lines, then the kernel route if it changed
# (not with "log-only": after Ctrl-C the tunnels may already be gone).
follow() {
  local lines=() line route
  if [[ -n $LOG && -f $LOG ]]; then
    mapfile -t -s "$SHOWN" lines <"$LOG"
    SHOWN=$((SHOWN + ${#lines[@]}))
    for line in "${lines[@]}"; do printf '%s\n' "$line"; done
  fi
  [[ -n $LAB_GW && ${1:-} != log-only ]] || return 0
  route=$(lab_route_text 2>/dev/null)
  if [[ $route != "$LAST_ROUTE" ]]; then
    LAST_ROUTE=$route
    printf '%s    kernel route (ip route show %s, in %s):%s\n' "$DIM" "$LAB_SUBNET" "$LAB_GW" "$R"
    if [[ -z $route ]]; then
      note "(none)"
    else
      while IFS= read -r line; do note "${line//$'\t'/    }"; done <<<"$route"
    fi
  fi
}

# watch_for SECONDS CMD...: follows log and route until CMD succeeds or the
# time is up; returns CMD's success. `watch_for N false` just follows.
watch_for() {
  local seconds=$1
  shift
  local deadline=$(($(lab_now_ms) + seconds * 1000))
  while :; do
    follow
    "$@" && return 0
    (($(lab_now_ms) >= deadline)) && return 1
    sleep 0.25
  done
}


# await_route SECONDS REACHED MISSED HOPS...: follows log and route until the
# route's next hops are HOPS (weights as for lab_hops). Then says REACHED, a
# printf format whose %d is the whole seconds that took; or, once SECONDS
# have passed, says MISSED (unless empty) and returns 1.
await_route() {
  local seconds=$1 reached=$2 missed=$3 start
  shift 3
  start=$(lab_now_ms)
  if watch_for "$seconds" lab_route_is "$@"; then
    # shellcheck disable=SC2059
    say "$(printf "$reached" $((($(lab_now_ms) - start) / 1000)))"
    return 0
  fi
  [[ -z $missed ]] || say "$missed"
  return 1
}

finish() {
  local status=$?
  follow log-only 2>/dev/null
  LAB_QUIET=1 lab_teardown
  if ((status == 0)); then
    say "Done: the lab is gone (namespaces, tunnels, relays, keys)."
  else
    say "Stopped; the lab has been removed."
  fi
}

LAB_QUIET=1 lab_init || die "cannot set up the lab's run directory"
trap finish EXIT
trap 'lab__on_signal INT' INT
trap 'lab__on_signal TERM' TERM
trap 'lab__on_signal HUP' HUP

say "Bringing up the lab (run $LAB_SFX): gateway namespace $LAB_GW and three WireGuard tunnels"
LAB_QUIET=1 lab_up "$RELAY" a:5 b:60 c:120 || die "lab bring-up failed"
for t in a b c; do
  note "tunnel $t: ${LAB_IFC[$t]} (peer namespace ${LAB_PEER_NS[$t]}, relay delay ~${LAB_RTT_MS[$t]} ms round trip, ping now $(lab_rtt "$t" || echo '?') ms)"
done

LOG=$LAB_RUN/log/daemon.log
say "Starting lanefold in $LAB_GW"
note "WIREGUARD_SUBNET=$LAB_SUBNET WIREGUARD_PRIVATE_IP=$LAB_PRIVATE_IP"
note "WIREGUARD_ETC_DIR=$LAB_ETC ($(cd "$LAB_ETC" && echo *.conf))"
LAB_QUIET=1 lab_start_daemon "$DAEMON" "$LOG" || die "cannot start $DAEMON"
follow
await_route 25 "Route programmed after %ds: tunnel a (fastest) carries weight 256, b and c 64" "" \
  a:256 b:64 c:64 || die "the route did not appear within 25s"
watch_for 5 false

say "Cutting tunnel a: its relay now drops every datagram"
note "lanefold sees the failed pings at once, but route changes come at least"
note "16 s apart (more than 15 whole seconds), so the move comes when that"
note "dwell has passed."
lab_cut a || die "cannot cut tunnel a"
await_route 40 "Route moved %ds after the cut: b is main (256), a is no next hop" \
  "The route did not move within 40s" b:256 c:64
watch_for 2 false

say "Healing tunnel a"
note "a must answer three probes in a row, then the dwell must pass again."
lab_heal a || die "cannot heal tunnel a"
await_route 40 "Tunnel a is back %ds after the heal, main again (55 ms faster than b)" \
  "Tunnel a did not come back within 40s" a:256 b:64 c:64
watch_for 5 false

say "Deleting the route by hand: ip route del $LAB_SUBNET"
note "lanefold watches the kernel's route and puts it back at once, whatever"
note "the dwell; it says so in a line of its own."
deleted=$(lab_now_ms)
ip -n "$LAB_GW" route del "$LAB_SUBNET" || die "cannot delete the route"
# The route is back whichever tunnel is main: under load a probe may have
# ranked another one first in the meantime, which is no failure of the
# restoration this step shows.
route_back() {
  lab_route_is a:256 b:64 c:64 || lab_route_is b:256 a:64 c:64 ||
    lab_route_is c:256 a:64 b:64
}
if watch_for 10 route_back; then
  say "The route is back $(($(lab_now_ms) - deleted)) ms after the deletion"
else
  say "The route did not come back within 10s"
fi
watch_for 2 false

say "Stopping lanefold with SIGTERM (the route stays as it is)"
LAB_QUIET=1 lab_stop_daemon 15
follow
note "lanefold exited with status ${LAB_DAEMON_STATUS:-?}"
