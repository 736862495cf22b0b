# shellcheck shell=bash
# The machinery of the tests that run the packaged unit under a real systemd
# (packaging/systemd_lab_test.sh, packaging/newcomer_lab_test.sh): the .deb
# built and unpacked into a stage directory, systemd booted as PID 1 of
# fresh pid/mount/uts/ipc/cgroup namespaces inside the lab's gateway network
# namespace, and all of it removed again. Sourced by the test script, which
# also sources lab/lib.sh and lab/test_setup.sh before calling anything here
# but sdc_container_init.
#
# The container keeps to itself and writes only into the test's own
# directories: a tmpfs over /run (only the lab's run directory and
# /run/wireguard bound in), over /tmp, /etc/systemd/system (the host's unit
# configuration stays out), /var/log/journal and /sys/fs/cgroup (remounted
# from cgroups made for it below this shell's own), an overlay over /var
# whose upper layer is in the stage, the stage's etc-wireguard over
# /etc/wireguard when the stage has one, and its own hostname; killing its
# PID 1 ends all of it.
#
# Use:
#   self=$(readlink -f "$0"); source .../systemd_container.sh
#   [[ $1 == --container-init ]] && sdc_container_init "$2"   # first thing
#   ...; sdc_stage; sdc_unpack_deb CPACK BUILD_DIR; lab_init; lab_up ...
#   sdc_units; sdc_cgroups; sdc_boot "$self"
#   ct systemctl start lanefold.service; journal; prop ActiveState; ...
# The stage is $stage; the packaged files are unpacked in $stage/root, and
# the container sees the daemon, lanefoldctl and the environment file the
# unit reads in /run/lanefold-sd.

# sdc_container_init STAGE: PID 1 of the container: the mounts, then systemd.
# Never returns.
sdc_container_init() {
  set -e
  local stage=$1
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
  # Every write below /var (systemd's and journald's state, the service's
  # private /var/tmp, the daemon's metrics in node-exporter's textfile
  # directory) goes to an upper layer in the stage, never to the host's
  # files; the directory the unit lets the daemon write is made there when
  # the host lacks it.
  mkdir -p "$stage/var/upper" "$stage/var/work"
  mount -t overlay -o "lowerdir=/var,upperdir=$stage/var/upper,workdir=$stage/var/work" \
    overlay /var
  mkdir -p /var/lib/prometheus/node-exporter
  [[ -d /var/log/journal ]] && mount -t tmpfs tmpfs /var/log/journal
  # /tmp (the service's private /tmp is made in it) is a tmpfs of its own;
  # the stage, which lies in the host's /tmp, is bound back at its path.
  mkdir -p /run/lanefold-stage
  mount --bind "$stage" /run/lanefold-stage
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  mkdir -p "$stage"
  mount --bind /run/lanefold-stage "$stage"
  umount /run/lanefold-stage
  rmdir /run/lanefold-stage
  # The host's own unit configuration (an operator's drop-ins for
  # lanefold.service among it) is not the container's: the unit runs as
  # shipped with the drop-ins below alone.
  if [[ -d /etc/systemd/system ]]; then
    mount -t tmpfs -o mode=755 tmpfs /etc/systemd/system
  fi
  # A container image's policy-rc.d ("exit 101": no service actions during
  # image builds) would turn the maintainer scripts' deb-systemd-invoke into
  # a no-op; this is a booted system, where they act.
  if [[ -e /usr/sbin/policy-rc.d ]]; then
    mount --bind "$stage/policy-rc.d" /usr/sbin/policy-rc.d
  fi
  # The tunnel files of a test that keeps them where an operator would.
  if [[ -d $stage/etc-wireguard && -d /etc/wireguard ]]; then
    mount --bind "$stage/etc-wireguard" /etc/wireguard
  fi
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
  cp "$stage/root/usr/bin/lanefoldctl" /run/lanefold-sd/lanefoldctl
  cp "$stage/root/etc/default/lanefold" /run/lanefold-sd/lanefold.env
  hostname lanefold-sdtest
  exec env -i container=lanefold-test PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    /lib/systemd/systemd --system --unit=lanefold-test.target \
    --log-target=console --show-status=no
}

# sdc_stage: the stage directory, and the EXIT trap that ends the container
# and tears everything down.
sdc_stage() {
  stage=$(mktemp -d /tmp/lanefold-sd.XXXXXX)
  chmod 755 "$stage"
  cgname=lanefold-sd-$$
  cgdirs=()
  SDPID=""
  trap sdc_cleanup EXIT
  trap 'exit 130' INT TERM HUP
}

sdc_cleanup() {
  if [[ -n $SDPID ]] && kill -0 "$SDPID" 2>/dev/null; then
    # A clean stop first: the daemon's own end, as on a real host.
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
  rm -rf "$stage" "$T_RESULTS"
}

# sdc_unpack_deb CPACK BUILD_DIR: the .deb built from BUILD_DIR, its files
# in $stage/root and its maintainer scripts in $stage/control.
sdc_unpack_deb() {
  local cpack=$1 build_dir=$2
  if ! "$cpack" --config "$build_dir/CPackConfig.cmake" -G DEB -B "$stage/out" \
      >"$stage/cpack.log" 2>&1; then
    bail "cpack -G DEB" "$(cat "$stage/cpack.log")"
  fi
  dpkg-deb -x "$stage"/out/*.deb "$stage/root"
  dpkg-deb -e "$stage"/out/*.deb "$stage/control"
  printf '#!/bin/sh\nexit 0\n' >"$stage/policy-rc.d"
  chmod 755 "$stage/policy-rc.d"
}

# sdc_units: the packaged unit with the drop-in that runs it in the
# container (DefaultDependencies=no: the container boots no sysinit.target;
# ExecStart= and EnvironmentFile= at paths inside the container), and the
# target the container boots.
sdc_units() {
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
}

# sdc_cgroups: cgroups for the container below this shell's own, one per
# hierarchy.
sdc_cgroups() {
  local _ mnt type opts cur mopts d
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
}

# Runs a command inside the container.
ct() { nsenter -t "$SDPID" -m -u -i -p -n -- "$@"; }

sdc__find_pid1() {
  # The launcher has become unshare; its forked child execs systemd.
  SDPID=$(pgrep -P "$SDC_LAUNCHER" -x systemd 2>/dev/null)
  [[ -n $SDPID ]]
}

sdc__booted() {
  local state
  state=$(ct systemctl is-system-running 2>/dev/null)
  [[ $state == running || $state == degraded ]]
}

# sdc_boot SELF: boots the container (SELF --container-init is its PID 1)
# and waits until systemd is up; skips the test when it does not come up.
sdc_boot() {
  local d
  (
    for d in "${cgdirs[@]}"; do echo "$BASHPID" >"$d/cgroup.procs"; done
    exec nsenter --net="/run/netns/$LAB_GW" -- \
      unshare --pid --fork --mount --uts --ipc --cgroup -- \
      bash "$1" --container-init "$stage" >"$stage/systemd.log" 2>&1 </dev/null
  ) &
  SDC_LAUNCHER=$!
  if ! lab_poll 20 0.1 sdc__find_pid1; then
    cat "$stage/systemd.log"
    skip "systemd did not come up in the namespaces"
  fi
  if ! lab_poll 30 0.2 sdc__booted; then
    cat "$stage/systemd.log"
    skip "systemd did not finish booting in the namespaces"
  fi
}

# The daemon's own lines, without systemd's messages about the unit.
journal() {
  ct journalctl -u lanefold.service --no-pager -o cat | grep '^\[lanefold\] '
}
prop() { ct systemctl show lanefold.service -P "$1"; }
# The unit's state after an end: "ActiveState Result ExecMainStatus".
ended() { echo "$(prop ActiveState) $(prop Result) $(prop ExecMainStatus)"; }
