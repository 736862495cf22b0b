#!/usr/bin/env bash
# The packaged unit under a real systemd against real tunnels: builds the
# .deb, boots systemd as PID 1 of fresh pid/mount/uts/ipc/cgroup namespaces
# inside the lab's gateway network namespace (three WireGuard tunnels,
# lab/lib.sh), and runs lanefold.service with its hardening as shipped.
# Checks:
#   - with the packaged, unedited environment file the service fails with
#     "Mising environment variable 'WIREGUARD_SUBNET'" in its journal and
#     Restart=on-failure restarts it;
#   - with the lab's values it runs with only CAP_NET_ADMIN and CAP_NET_RAW,
#     no new privileges and a read-only /run (wireguard-go's sockets
#     included), yet ip, wg and ping work: the weighted route appears and
#     follows a cut of the main tunnel;
#   - systemctl stop ends it through SIGTERM with the daemon's own clean
#     stop: exit 0, "Running DONE" last, the unit inactive, not failed.
# Only a drop-in is added to the unit: DefaultDependencies=no (the
# container boots no sysinit.target), and ExecStart= / EnvironmentFile= at
# paths inside the container.
#
# The container keeps to itself: a tmpfs over /run (only the lab's run
# directory and /run/wireguard bound in), over /var/log/journal and
# /sys/fs/cgroup (remounted from cgroups made for it below this shell's
# own), and its own hostname; killing its PID 1 ends all of it.
#
# Usage: systemd_lab_test.sh --cpack PATH --build-dir DIR --relay PATH
# Needs root, the lab's prerequisites, systemd and dpkg-deb; exit 77 (skip)
# when something is missing, except under CI=true, where it fails.
set -uo pipefail

# --- PID 1 of the container: mounts, then systemd ----------------------------
if [[ ${1:-} == --container-init ]]; then
  set -e
  stage=$2
  mount --make-rprivate /
  mkdir -p "$stage/hostrun"
  mount --rbind /run "$stage/hostrun"
  mount -t tmpfs -o mode=755 tmpfs /run
  for d in lanefold-lab wireguard; do
    if [[ -d $stage/hostrun/$d ]]; then
      mkdir -p "/run/$d"
      mount --rbind "$stage/hostrun/$d" "/run/$d"
    fi
  done
  umount -l "$stage/hostrun"
  [[ -d /var/log/journal ]] && mount -t tmpfs tmpfs /var/log/journal
  mount -t proc proc /proc
  # Each cgroup hierarchy again, now rooted at the container's cgroups.
  if ! grep -qx '/sys/fs/cgroup cgroup2 .*' "$stage/cgroup-mounts"; then
    mount -t tmpfs -o mode=755 tmpfs /sys/fs/cgroup
  fi
  while read -r mnt type opts; do
    mkdir -p "$mnt"
    mount -t "$type" -o "$opts" "$type" "$mnt"
  done <"$stage/cgroup-mounts"
  mkdir -p /run/systemd/system /run/lanefold-sd
  cp -r "$stage/units/." /run/systemd/system/
  cp "$stage/root/usr/sbin/lanefold" /run/lanefold-sd/lanefold
  cp "$stage/root/etc/default/lanefold" /run/lanefold-sd/lanefold.env
  hostname lanefold-sdtest
  exec env -i container=lanefold-test PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    /lib/systemd/systemd --system --unit=lanefold-test.target \
    --log-target=console --show-status=no
fi

# --- the test -----------------------------------------------------------------
cpack="" build_dir="" relay=""
while (($#)); do
  case $1 in
    --cpack) cpack=$2 ;;
    --build-dir) build_dir=$2 ;;
    --relay) relay=$2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift 2
done

self=$(readlink -f "$0")
source "$(dirname "$self")/../lab/lib.sh"

skip() {
  echo "cannot run here: $*"
  [[ ${CI:-} == true ]] && exit 1
  exit 77
}
lab_check_prereqs || skip "$LAB_PREREQ_ERROR"
for tool in dpkg-deb nsenter unshare /lib/systemd/systemd systemctl journalctl; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

stage=$(mktemp -d /tmp/lanefold-sd.XXXXXX)
chmod 755 "$stage"
cgname=lanefold-sd-$$
cgdirs=()
SDPID=""
cleanup() {
  if [[ -n $SDPID ]] && kill -0 "$SDPID" 2>/dev/null; then
    # A clean stop first removes the service's private /tmp from the host's.
    timeout 30 nsenter -t "$SDPID" -m -p -- systemctl stop lanefold.service \
      >/dev/null 2>&1
    kill -KILL "$SDPID"   # PID 1 of its pid namespace: everything in it dies
    lab_poll 10 0.1 eval '! kill -0 '"$SDPID"' 2>/dev/null'
  fi
  local d
  for d in "${cgdirs[@]}"; do
    lab_poll 5 0.1 eval 'find "'"$d"'" -depth -type d -exec rmdir {} + 2>/dev/null; [[ ! -d "'"$d"'" ]]' ||
      echo "could not remove cgroup $d"
  done
  lab_teardown
  rm -rf "$stage"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

if ! "$cpack" --config "$build_dir/CPackConfig.cmake" -G DEB -B "$stage/out" \
    >"$stage/cpack.log" 2>&1; then
  cat "$stage/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
dpkg-deb -x "$stage"/out/*.deb "$stage/root"

LAB_QUIET=1
lab_init || exit 1
lab_up "$relay" a:5 b:20 c:40 || exit 1
echo "lab up: WireGuard through $([[ $LAB_WG_USE == kernel ]] && echo the kernel module || echo wireguard-go)"

mkdir -p "$stage/units/lanefold.service.d"
cp "$stage/root/lib/systemd/system/lanefold.service" "$stage/units/"
cat >"$stage/units/lanefold.service.d/lab.conf" <<'EOF'
[Unit]
DefaultDependencies=no
[Service]
ExecStart=
ExecStart=/run/lanefold-sd/lanefold
EnvironmentFile=
EnvironmentFile=/run/lanefold-sd/lanefold.env
EOF
cat >"$stage/units/lanefold-test.target" <<'EOF'
[Unit]
DefaultDependencies=no
Wants=systemd-journald.socket systemd-journald.service
EOF

# Cgroups for the container below this shell's own, one per hierarchy.
: >"$stage/cgroup-mounts"
while read -r _ mnt type opts _; do
  [[ $type == cgroup || $type == cgroup2 ]] || continue
  if [[ $type == cgroup2 ]]; then
    cur=$(awk -F: '$1 == 0 {print $3}' /proc/self/cgroup)
    mopts=""
  else
    # The hierarchy's controllers (or name=) as listed in /proc/self/cgroup.
    mopts=$(tr ',' '\n' <<<"$opts" |
      grep -xE 'name=.*|cpu|cpuacct|cpuset|memory|devices|freezer|blkio|pids|net_cls|net_prio|perf_event|hugetlb|rdma|misc' |
      paste -sd, -)
    [[ -n $mopts ]] || continue
    cur=$(awk -F: -v want="$mopts" '
      { n = split($2, a, ","); m = split(want, b, ",")
        if (n != m) next
        for (i = 1; i <= n; i++) { ok = 0; for (j = 1; j <= m; j++) if (a[i] == b[j]) ok = 1; if (!ok) next }
        print $3 }' /proc/self/cgroup)
    [[ $mopts == name=* ]] && mopts="none,$mopts"
  fi
  d=$mnt${cur%/}/$cgname
  mkdir "$d" || skip "cannot create cgroup $d"
  cgdirs+=("$d")
  if [[ -f $d/cpuset.cpus ]]; then
    cat "${d%/*}/cpuset.cpus" >"$d/cpuset.cpus"
    cat "${d%/*}/cpuset.mems" >"$d/cpuset.mems"
  fi
  echo "$mnt $type ${mopts:-defaults}" >>"$stage/cgroup-mounts"
done </proc/self/mounts
((${#cgdirs[@]})) || skip "no cgroup file system mounted"

(
  for d in "${cgdirs[@]}"; do echo "$BASHPID" >"$d/cgroup.procs"; done
  exec nsenter --net="/run/netns/$LAB_GW" -- \
    unshare --pid --fork --mount --uts --ipc --cgroup -- \
    bash "$self" --container-init "$stage" >"$stage/systemd.log" 2>&1 </dev/null
) &
launcher=$!
find_pid1() {
  # The launcher has become unshare; its forked child execs systemd.
  SDPID=$(pgrep -P "$launcher" -x systemd 2>/dev/null)
  [[ -n $SDPID ]]
}
if ! lab_poll 20 0.1 find_pid1; then
  cat "$stage/systemd.log"
  skip "systemd did not come up in the namespaces"
fi
ct() { nsenter -t "$SDPID" -m -u -i -p -n -- "$@"; }
booted() {
  local state
  state=$(ct systemctl is-system-running 2>/dev/null)
  [[ $state == running || $state == degraded ]]
}
if ! lab_poll 30 0.2 booted; then
  cat "$stage/systemd.log"
  skip "systemd did not finish booting in the namespaces"
fi

# The daemon's own lines, without systemd's messages about the unit.
journal() {
  ct journalctl -u lanefold.service --no-pager -o cat | grep '^\[lanefold\] '
}
prop() { ct systemctl show lanefold.service -P "$1"; }

# 1. The unedited example file: refuses to run, and is restarted.
ct systemctl start lanefold.service
restarted() {
  journal | grep -q "Mising environment variable 'WIREGUARD_SUBNET'" &&
    (($(prop NRestarts) >= 1))
}
lab_poll 20 0.2 restarted ||
  fail "unedited environment file: no failure and restart (NRestarts=$(prop NRestarts))"
ct systemctl stop lanefold.service
ct systemctl reset-failed lanefold.service 2>/dev/null

# 2. Real settings: the route appears and follows a cut.
ct tee /run/lanefold-sd/lanefold.env >/dev/null <<EOF
WIREGUARD_SUBNET=$LAB_SUBNET
WIREGUARD_PRIVATE_IP=$LAB_PRIVATE_IP
WIREGUARD_ETC_DIR=$LAB_ETC
WIREGUARD_QUICK_RELOAD_PATH=$LAB_RUN/wg-quick-up-reload
EOF
ct systemctl start lanefold.service || fail "systemctl start"
pid=$(prop MainPID)
if [[ -n $pid && $pid != 0 ]]; then
  # The restrictions are in force (pid as seen inside the container).
  cap_bnd=$(ct awk '/^CapBnd:/ {print $2}' "/proc/$pid/status")
  [[ $cap_bnd == 0000000000003000 ]] ||
    fail "CapBnd=$cap_bnd, expected CAP_NET_ADMIN|CAP_NET_RAW (3000)"
  [[ $(ct awk '/^NoNewPrivs:/ {print $2}' "/proc/$pid/status") == 1 ]] ||
    fail "NoNewPrivs is not set"
  # wireguard-go's sockets live in /run/wireguard: wg must reach them there.
  for dir in /run /run/wireguard; do
    [[ $dir == /run/wireguard && $LAB_WG_USE != go ]] && continue
    opts=$(ct nsenter -t "$pid" -m -- findmnt -no OPTIONS -T "$dir")
    [[ ,$opts, == *,ro,* ]] || fail "$dir is not read-only for the service: $opts"
  done
else
  fail "no main pid"
fi
want=$(lab_hops a:256 b:64 c:64)
lab_poll 40 0.5 eval '[[ $(lab_route_hops) == "$want" ]]' ||
  fail "route after start: $(lab_route_text)"
lab_cut a
want=$(lab_hops b:256 c:64)
lab_poll 40 0.5 eval '[[ $(lab_route_hops) == "$want" ]]' ||
  fail "route after cutting a: $(lab_route_text)"

# 3. Stop: SIGTERM to the daemon, its own clean end.
ct systemctl stop lanefold.service
[[ $(prop ActiveState) == inactive && $(prop Result) == success &&
   $(prop ExecMainStatus) == 0 ]] ||
  fail "after stop: $(prop ActiveState) $(prop Result) status $(prop ExecMainStatus)"
journal | tail -3 | grep -q '^\[lanefold\] .* Received terminated$' ||
  fail "no 'Received terminated' before the end"
journal | tail -1 | grep -q '^\[lanefold\] .* Running DONE$' ||
  fail "the journal does not end with 'Running DONE'"

if ((failures)); then
  echo "--- journal of lanefold.service"
  journal
  echo "--- systemd"
  tail -40 "$stage/systemd.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "ok: lanefold.service under systemd: route, failover and stop"
journal | grep -E 'weight=|Received|Running DONE'
