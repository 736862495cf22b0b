#!/usr/bin/env bash
# The packaged unit under a real systemd against real tunnels: builds the
# .deb, boots systemd as PID 1 of fresh pid/mount/uts/ipc/cgroup namespaces
# inside the lab's gateway network namespace (three WireGuard tunnels,
# lab/lib.sh), and runs lanefold.service with its hardening as shipped.
# Checks:
#   - with the packaged, unedited environment file `systemctl start` fails
#     (the daemon exits before it is ready), the journal holds "Mising
#     environment variable 'WIREGUARD_SUBNET'" and Restart=on-failure
#     restarts it;
#   - with the lab's values `systemctl start` returns only once the daemon
#     has sent READY=1 after its start-up pass (a pass slowed to 3 s makes
#     the start take 3 s, and the unit is active right then), through the
#     unit's hardening: it runs with only CAP_NET_ADMIN and CAP_NET_RAW, no
#     new privileges and a read-only /run (wireguard-go's sockets included),
#     yet ip, wg and ping work: the weighted route appears and follows a cut
#     of the main tunnel;
#   - `lanefoldctl status` (the packaged default path, the unit's runtime
#     directory under the read-only /run) shows the picture, and a cut tunnel
#     down with its reason; the socket is 0600 in a 0700 directory; the
#     daemon's STATUS= line is the unit's StatusText and follows the cut;
#   - `systemctl kill --kill-whom=main -s USR1` writes exactly one line, the
#     last of `journalctl -u lanefold -n 1`, whose JSON parses and matches
#     the route;
#   - systemctl stop ends it through SIGTERM with the daemon's own clean
#     stop: exit 0, "Running DONE" last, the unit inactive, not failed;
#   - the journal has each line at its priority: `journalctl -p err` shows
#     the missing-variable line and no route change, `-p notice` the route
#     changes and no info line, and the texts are unchanged;
#   - a SIGTERM from elsewhere: the daemon's STOPPING=1 turns the unit to
#     deactivating while it finishes a slow cycle, then it ends inactive and
#     is not restarted;
#   - with WatchdogSec=6s the daemon keeps systemd's watchdog fed while its
#     cycles run, and a hung `wg` gets it aborted (Result=watchdog, SIGABRT),
#     the hung command killed with it, and restarted;
#   - with LANEFOLD_PROBES=native the same hardening serves the daemon's
#     own ICMP sockets and rtnetlink requests: the route appears and follows
#     a cut, and the stop is clean;
#   - the package's prerm, run as dpkg runs it for `apt-get remove`, stops
#     the running service with the daemon's clean stop;
#   - the metrics, on at the packaged example's path in node-exporter's
#     textfile directory, land in the test's own directory, and the host's
#     directory is left as it was: nothing under lanefold's names changes
#     there, and nothing there names this run's tunnels.
# Only drop-ins are added to the unit: DefaultDependencies=no (the container
# boots no sysinit.target), and ExecStart= / EnvironmentFile= at paths inside
# the container; for the last two checks also a PATH with a stand-in `wg`
# that can be slowed down or hung, and then the short watchdog.
#
# The container (packaging/systemd_container.sh) keeps to itself and writes
# only into the test's own directories.
#
# Usage: systemd_lab_test.sh --cpack PATH --build-dir DIR --relay PATH
# Needs root, the lab's prerequisites, systemd and dpkg-deb; exit 77 (skip)
# when something is missing, except under CI=true, where it fails.
set -uo pipefail

self=$(readlink -f "$0")
# shellcheck source=packaging/systemd_container.sh
source "$(dirname "$self")/systemd_container.sh"

# --- PID 1 of the container -------------------------------------------------
if [[ ${1:-} == --container-init ]]; then
  sdc_container_init "$2"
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

source "$(dirname "$self")/../lab/lib.sh"
# shellcheck source=lab/test_setup.sh
source "$(dirname "$self")/../lab/test_setup.sh"

t_gate
need_tools dpkg-deb:dpkg nsenter:util-linux unshare:util-linux \
           /lib/systemd/systemd:systemd systemctl:systemd journalctl:systemd

# The host's node-exporter textfile directory, where the unit lets the
# daemon write and where the daemon runs here with its metrics on: the
# entries under lanefold's names (the metrics file and its temporary) with
# inode, size and change time. The test only ever reads it.
host_textdir=/var/lib/prometheus/node-exporter
host_textfiles() {
  if [[ -d $host_textdir ]]; then
    find "$host_textdir" -maxdepth 1 -name '*lanefold*' -printf '%f %i %s %C@\n' | sort
  else
    echo "(no $host_textdir)"
  fi
}
host_at_start=$(host_textfiles)

sdc_stage
sdc_unpack_deb "$cpack" "$build_dir"

LAB_QUIET=1
lab_init || bail "the lab starts"
# About 5, 60 and 120 ms: the main tunnel moves only for a lead of more than
# 10 ms or 1.5 times, and a lead of 55 ms or more outlasts a loaded
# machine's jitter, so the checks can name the main tunnel: a, and b once a
# is cut.
lab_up "$relay" a:5 b:60 c:120 || bail "lab bring-up"
echo "lab up: WireGuard through $([[ $LAB_WG_USE == kernel ]] && echo the kernel module || echo wireguard-go)"

sdc_units
sdc_cgroups

# Taken again just before the container boots: when the host's entries
# changed since the start, a program of the host writes them (an operator's
# own lanefold), and only their contents can tell this run's writes apart.
host_before=$(host_textfiles)
sdc_boot "$self"

# route_follows NAME HOPS...: the kernel's next hops come to be HOPS
# (NAME:WEIGHT...) within 40 s.
route_follows() {
  local name=$1
  shift
  if lab_poll 40 0.5 lab_route_is "$@"; then
    t_pass "$name"
  else
    t_fail "$name" "route: $(lab_route_text)" "want: $(lab_hops "$@")"
  fi
}
# active_state_becomes NAME TIMEOUT INTERVAL STATE: the unit's ActiveState
# comes to be STATE within TIMEOUT seconds.
active_is() { [[ $(prop ActiveState) == "$1" ]]; }
active_state_becomes() {
  if lab_poll "$2" "$3" active_is "$4"; then
    t_pass "$1"
  else
    t_fail "$1" "ActiveState stays $(prop ActiveState)"
  fi
}
# text_has NAME TEXT GREP-ARGS...: a line of TEXT matches; TEXT is the
# detail of a failure.
text_has() {
  local name=$1 text=$2
  shift 2
  if grep -q "$@" <<<"$text"; then t_pass "$name"; else t_fail "$name" "$text"; fi
}
# journal_ends NAME N TEXT: one of the daemon's last N lines ends with TEXT.
journal_ends() {
  local last
  last=$(journal | tail -"$2")
  if grep -q "^\[lanefold\] .* $3\$" <<<"$last"; then
    t_pass "$1"
  else
    t_fail "$1" "the journal's last lines:" "$last"
  fi
}

# 1. The unedited example file: refuses to run, and is restarted. The daemon
# exits before READY=1, so the start itself fails.
timeout 60 nsenter -t "$SDPID" -m -u -i -p -n -- systemctl start lanefold.service \
  >/dev/null 2>&1
rc=$?
if ((rc != 0 && rc != 124)); then
  t_pass "unedited environment file: systemctl start fails"
else
  t_fail "unedited environment file: systemctl start fails" "systemctl start gave $rc"
fi
restarted() {
  journal | grep -q "Mising environment variable 'WIREGUARD_SUBNET'" &&
    (($(prop NRestarts) >= 1))
}
if lab_poll 20 0.2 restarted; then
  t_pass "unedited environment file: the failure is logged and restarted"
else
  t_fail "unedited environment file: the failure is logged and restarted" \
    "NRestarts=$(prop NRestarts)"
fi
ct systemctl stop lanefold.service
ct systemctl reset-failed lanefold.service 2>/dev/null

# 2. Real settings: the route appears and follows a cut. The start-up pass
# runs "echo <reload path> <tunnel>" for each of the three tunnels; the
# shell set here takes a second over each of those, so the pass takes 3 s.
ct sh -c 'cat >/run/lanefold-sd/slow-echo-bash' <<'EOF'
#!/bin/bash
case $2 in echo\ *) sleep 1 ;; esac
exec /usr/bin/bash "$@"
EOF
ct chmod 755 /run/lanefold-sd/slow-echo-bash
ct tee /run/lanefold-sd/lanefold.env >/dev/null <<EOF
WIREGUARD_SUBNET=$LAB_SUBNET
WIREGUARD_PRIVATE_IP=$LAB_PRIVATE_IP
WIREGUARD_ETC_DIR=$LAB_ETC
WIREGUARD_QUICK_RELOAD_PATH=$LAB_RUN/wg-quick-up-reload
SHELL_CMD=/run/lanefold-sd/slow-echo-bash
LANEFOLD_METRICS_FILE=$host_textdir/lanefold.prom
EOF
t0=$(lab_now_ms)
t_check "systemctl start" ct systemctl start lanefold.service
took=$(($(lab_now_ms) - t0))
# Ready means after the pass: the start waited for it, and the unit is
# active as soon as the start returns.
cmp_ok "systemctl start returns after the 3 s start-up pass" "$took >= 3000" \
  "it returned after $took ms"
t_is "right after systemctl start" "$(prop ActiveState)/$(prop SubState)" active/running
t_is "the start-up pass logs no error" "$(journal | grep '^\[lanefold\] .* ERR ')" ""
pid=$(prop MainPID)
if [[ -n $pid && $pid != 0 ]]; then
  t_pass "a main pid"
  # The restrictions are in force (pid as seen inside the container).
  t_is "CapBnd is CAP_NET_ADMIN|CAP_NET_RAW" \
    "$(ct awk '/^CapBnd:/ {print $2}' "/proc/$pid/status")" 0000000000003000
  t_is "NoNewPrivs is set" "$(ct awk '/^NoNewPrivs:/ {print $2}' "/proc/$pid/status")" 1
  # wireguard-go's sockets live in /run/wireguard: wg must reach them there.
  for dir in /run /run/wireguard; do
    [[ $dir == /run/wireguard && $LAB_WG_USE != go ]] && continue
    opts=$(ct nsenter -t "$pid" -m -- findmnt -no OPTIONS -T "$dir")
    if [[ ,$opts, == *,ro,* ]]; then t_pass "$dir is read-only for the service"
    else t_fail "$dir is read-only for the service" "options: $opts"; fi
  done
else
  t_fail "a main pid" "MainPID=$pid"
fi
route_follows "route after start" a:256 b:64 c:64
want=$(lab_hops a:256 b:64 c:64)

# The metrics at the packaged example's path land in the test's own layer of
# /var, as the service sees it.
own_metrics=$stage/var/upper/${host_textdir#/var/}/lanefold.prom
if lab_poll 10 0.2 grep -qF "lanefold_tunnel_up{interface=\"${LAB_IFC[a]}\"} 1" "$own_metrics"; then
  t_pass "metrics at $host_textdir/lanefold.prom: written into the test's own directory"
else
  t_fail "metrics at $host_textdir/lanefold.prom: written into the test's own directory" \
    "$(ls -la "${own_metrics%/*}" 2>&1)"
fi

# The state on demand. SIGUSR1 goes to the daemon alone: the default
# --kill-whom=all would also hit the ping or wg under way, and a probe killed
# that way counts as failed.
state_lines() { journal | grep -c '^\[lanefold\] [0-9-]* [0-9:]* {"tunnels":'; }
t_check "systemctl kill -s USR1" ct systemctl kill --kill-whom=main -s USR1 lanefold.service
if lab_poll 10 0.2 eval '(($(state_lines) >= 1))'; then
  t_pass "a state line in the journal after SIGUSR1"
  last=$(ct journalctl -u lanefold.service -n 1 --no-pager -o cat)
  json=$(sed -n 's/^\[lanefold\] [0-9-]* [0-9:]* \({"tunnels":.*\)$/\1/p' <<<"$last")
  if [[ -z $json ]]; then
    t_fail "journalctl -u lanefold -n 1 is the state line" "last: $last"
  elif ! flat=$(printf '%s\n' "$json" | awk -f "$LAB_LIB_DIR/json_flat.awk"); then
    t_fail "the state line is JSON" "$json"
  else
    # The tunnels that are up with their weights, as the route has them.
    got=$(awk -F'\t' '
      { split($1, k, "."); v[k[2], k[3]] = $2; if (k[1] == "tunnels") n[k[2]] = 1 }
      END { for (i in n) if (v[i, "up"] == "true") print v[i, "interface"], v[i, "weight"] }
    ' <<<"$flat" | sort)
    t_is "state line: the up tunnels and their weights" "$got" "$want"
    text_has "state line: main is ${LAB_IFC[a]}" "$flat" -x "main	${LAB_IFC[a]}"
    text_has "state line: no change pending" "$flat" -x 'pendingChange	false'
    text_has "state line: seconds since the route change" "$flat" \
      -xE 'secondsSinceRouteChange	[0-9]+'
  fi
else
  t_fail "a state line in the journal after SIGUSR1"
fi

# The state at a glance: lanefoldctl through the control socket the unit
# sets, and the status line systemd shows.
ctl() { ct /run/lanefold-sd/lanefoldctl "$@"; }
t_is "control socket and its directory: modes" \
  "$(ct stat -c '%a %U %F' /run/lanefold /run/lanefold/control)" \
  "$(printf '700 root directory\n600 root socket')"
table=$(ctl status)
text_has "lanefoldctl status: main is ${LAB_IFC[a]}" "$table" \
  -E "^main: +${LAB_IFC[a]} \("
text_has "lanefoldctl status: the route as programmed" "$table" \
  -E '^route: +as programmed, restored 0 times'
for t in a b c; do
  text_has "lanefoldctl status: ${LAB_IFC[$t]} up" "$table" \
    -E "^${LAB_IFC[$t]} +up "
done
status_text_is() { [[ $(prop StatusText) =~ $1 ]]; }
if lab_poll 10 0.2 status_text_is \
  "^3/3 tunnels up, main ${LAB_IFC[a]} [0-9]+ ms, route as programmed\$"; then
  t_pass "StatusText: 3/3 tunnels up, main ${LAB_IFC[a]}"
else
  t_fail "StatusText: 3/3 tunnels up, main ${LAB_IFC[a]}" "$(prop StatusText)"
fi

lab_cut a
route_follows "route after cutting a" b:256 c:64
t_is "one SIGUSR1 gives one state line" "$(state_lines)" 1
a_down() {
  ctl status --json | awk -f "$LAB_LIB_DIR/json_flat.awk" >"$stage/ctl.flat" &&
    awk -F'\t' -v ifc="${LAB_IFC[a]}" '
      { split($1, k, "."); v[k[2], k[3]] = $2 }
      END { for (i = 0; (i, "interface") in v; i++)
              if (v[i, "interface"] == ifc && v[i, "up"] == "false" &&
                  v[i, "reason"] == "no ping answered" && v[i, "weight"] == 0)
                found = 1
            exit !found }' "$stage/ctl.flat"
}
if lab_poll 10 0.2 a_down; then
  t_pass "lanefoldctl status --json: ${LAB_IFC[a]} down, no ping answered"
else
  t_fail "lanefoldctl status --json: ${LAB_IFC[a]} down, no ping answered" \
    "$(cat "$stage/ctl.flat")"
fi
text_has "lanefoldctl status: ${LAB_IFC[a]} down with its probe address" \
  "$(ctl status)" -E "^${LAB_IFC[a]} +down .* [0-9a-f.:]+ +no ping answered\$"
if lab_poll 10 0.2 status_text_is \
  "^2/3 tunnels up, main ${LAB_IFC[b]} [0-9]+ ms, route as programmed\$"; then
  t_pass "StatusText follows the cut: 2/3 tunnels up, main ${LAB_IFC[b]}"
else
  t_fail "StatusText follows the cut: 2/3 tunnels up, main ${LAB_IFC[b]}" \
    "$(prop StatusText)"
fi

# 3. Stop: SIGTERM to the daemon, its own clean end.
ct systemctl stop lanefold.service
t_is "after stop" "$(ended)" "inactive success 0"
journal_ends "'Received terminated' before the end" 3 "Received terminated"
journal_ends "the journal ends with 'Running DONE'" 1 "Running DONE"
out=$(ctl status 2>&1)
rc=$?
t_is "lanefoldctl after the stop: exit 1" "$rc" 1
text_has "lanefoldctl after the stop: says the daemon is not running" "$out" \
  -F "lanefoldctl: no control socket at /run/lanefold/control: lanefold is not running"

# The journal knows each line's priority (the daemon writes "<N>" in front,
# journald strips it): the failed start's line is an error, the route
# changes are notices, the rest is info. The texts are unchanged.
errors=$(ct journalctl -u lanefold.service -p err --no-pager -o cat)
text_has "journalctl -p err has the missing-variable line" "$errors" \
  -x "\[lanefold\] [0-9-]* [0-9:]* Mising environment variable 'WIREGUARD_SUBNET'"
t_is "journalctl -p err shows no route change and not the stop" \
  "$(grep 'weight=\|Running DONE' <<<"$errors")" ""
notices=$(ct journalctl -u lanefold.service -p notice --no-pager -o cat)
text_has "journalctl -p notice has the route changes" "$notices" \
  -E '^\[lanefold\] [0-9-]+ [0-9:]+ <[^<>]+: up, rtt=[0-9]+ms, weight=256, age=-?[0-9]+>'
t_is "journalctl -p notice shows no info line" "$(grep 'Running DONE' <<<"$notices")" ""
t_is "no priority prefix reaches the journal's text" \
  "$(journal | grep '^\[lanefold\] .*<[0-9]>')" ""

# 3b. Native probes (LANEFOLD_PROBES=native) under the same hardening: the
# daemon's own ICMP sockets and rtnetlink requests work with only the
# unit's capabilities and address families, the route appears and follows
# a cut, and the stop is clean. Leaves a cut for step 4 to heal.
lab_heal a
ct cp /run/lanefold-sd/lanefold.env /run/lanefold-sd/lanefold.env.shell
ct tee /run/lanefold-sd/lanefold.env >/dev/null <<EOF
WIREGUARD_SUBNET=$LAB_SUBNET
WIREGUARD_PRIVATE_IP=$LAB_PRIVATE_IP
WIREGUARD_ETC_DIR=$LAB_ETC
LANEFOLD_PROBES=native
EOF
t_check "systemctl start with native probes" ct systemctl start lanefold.service
# The line comes right after READY=1, so after `systemctl start` returns.
t_check "native probes: the start line" \
  lab_poll 10 0.2 eval "journal | grep -q '^\[lanefold\] .* native probes: '"
route_follows "native probes: route after start" a:256 b:64 c:64
lab_cut a
route_follows "native probes: route after cutting a" b:256 c:64
ct systemctl stop lanefold.service
t_is "native probes, after stop" "$(ended)" "inactive success 0"
t_is "native probes: ICMP sockets under the unit's hardening" \
  "$(journal | grep 'cannot open an ICMP socket')" ""
ct mv /run/lanefold-sd/lanefold.env.shell /run/lanefold-sd/lanefold.env

# 4. A stop that systemd did not start. A stand-in `wg` first on PATH can
# make each call take 10 s (wg-slow) or never end (wg-hang), so that the
# daemon can be caught inside a cycle; 10 s leave a loaded machine time to
# show the unit deactivating while the cycle is still under way.
lab_heal a
real_wg=$(command -v wg)
ct sh -c 'mkdir -p /run/lanefold-sd/bin && cat >/run/lanefold-sd/bin/wg' <<EOF
#!/bin/sh
[ -e /run/lanefold-sd/wg-hang ] && exec sleep 3600
[ -e /run/lanefold-sd/wg-slow ] && sleep 10
exec $real_wg "\$@"
EOF
ct chmod 755 /run/lanefold-sd/bin/wg
ct tee /run/systemd/system/lanefold.service.d/wg.conf >/dev/null <<'EOF'
[Service]
Environment=PATH=/run/lanefold-sd/bin:/usr/sbin:/usr/bin:/sbin:/bin
EOF
ct systemctl daemon-reload
t_check "systemctl start with the stand-in wg" ct systemctl start lanefold.service
route_follows "route after healing a" a:256 b:64 c:64
restarts=$(prop NRestarts)
# SIGTERM reaches the daemon inside a slow wg: it finishes the cycle, and
# its STOPPING=1 shows systemd meanwhile that it is on its way out (without
# it the unit would stay active until the exit).
slow_wg_runs() { ct pgrep -x -f 'sleep 10' >/dev/null; }
ct touch /run/lanefold-sd/wg-slow
t_check "the stand-in wg is called" lab_poll 20 0.05 slow_wg_runs
ct systemctl kill --kill-whom=main -s TERM lanefold.service
# Guards STOPPING=1: sent at once on the signal, well inside the slow call.
active_state_becomes "SIGTERM from elsewhere: the unit deactivates (STOPPING=1)" \
  8 0.05 deactivating
ct rm -f /run/lanefold-sd/wg-slow
active_state_becomes "SIGTERM from elsewhere: the unit ends" 30 0.2 inactive
t_is "after SIGTERM from elsewhere: result, status, restarts" \
  "$(prop Result) $(prop ExecMainStatus) $(prop NRestarts)" "success 0 $restarts"
journal_ends "SIGTERM from elsewhere: the journal ends with 'Running DONE'" 1 "Running DONE"

# 5. The watchdog, made short. Healthy cycles (about 1.2 s here, a few
# seconds on a loaded machine) keep it fed for two periods; a hung wg makes
# systemd abort the daemon, kill the command with it (KillMode=mixed ends
# with SIGKILL to the whole unit) and start it again.
ct tee /run/systemd/system/lanefold.service.d/watchdog.conf >/dev/null <<'EOF'
[Service]
WatchdogSec=6s
EOF
ct systemctl daemon-reload
t_check "systemctl start with WatchdogSec=6s" ct systemctl start lanefold.service
pid=$(prop MainPID)
t0=$(lab_now_ms)
lab_poll 30 0.5 eval '[[ $(prop MainPID) != "$pid" ]] || (($(lab_now_ms) - t0 >= 12000))'
if [[ $(prop MainPID) == "$pid" && $(prop ActiveState) == active ]]; then
  t_pass "the watchdog leaves a healthy daemon alone"
else
  t_fail "the watchdog leaves a healthy daemon alone" \
    "MainPID $pid -> $(prop MainPID), $(prop ActiveState) $(prop Result)"
fi
restarts=$(prop NRestarts)
ct touch /run/lanefold-sd/wg-hang
if lab_poll 30 0.2 eval '[[ $(prop Result) == watchdog ]]'; then
  t_pass "a hung wg: the watchdog times out"
  # SIGABRT, systemd's WatchdogSignal=.
  t_is "after the watchdog timeout: exit status SIGABRT (6)" "$(prop ExecMainStatus)" 6
else
  t_fail "a hung wg: the watchdog times out" "Result=$(prop Result)"
fi
ct rm -f /run/lanefold-sd/wg-hang
if lab_poll 30 0.5 eval '(($(prop NRestarts) > restarts)) && [[ $(prop ActiveState) == active ]]'; then
  t_pass "restarted after the watchdog timeout"
else
  t_fail "restarted after the watchdog timeout" \
    "$(prop ActiveState), NRestarts $restarts -> $(prop NRestarts)"
fi
t_is "the hung wg ends with the aborted daemon" \
  "$(ct pgrep -a -x -f 'sleep 3600')" ""

# 6. Removing the package stops the service: the packaged prerm as dpkg runs
# it for `apt-get remove` (its deb-systemd-invoke stop waits for the stop).
t_check "prerm remove" ct env DPKG_MAINTSCRIPT_PACKAGE=lanefold DPKG_MAINTSCRIPT_NAME=prerm \
  sh "$stage/control/prerm" remove
t_is "after prerm remove" "$(ended)" "inactive success 0"
journal_ends "prerm remove: the journal ends with 'Running DONE'" 1 "Running DONE"

# Every daemon of the run has stopped: its last metrics are in the test's
# layer, and the host's directory holds nothing of this run.
text_has "the last metrics of the run: in the test's own directory" \
  "$(cat "$own_metrics" 2>&1)" -x 'lanefold_running 0'
host_after=$(host_textfiles)
if [[ $host_at_start == "$host_before" ]]; then
  t_is "the host's $host_textdir: lanefold's entries untouched" "$host_after" "$host_before"
else
  echo "# a program of the host rewrites lanefold's entries in $host_textdir"
fi
names=()
for t in a b c; do names+=(-e "${LAB_IFC[$t]}"); done
t_is "the host's $host_textdir: nothing names this run's tunnels" \
  "$(grep -lF "${names[@]}" "$host_textdir"/*lanefold* "$host_textdir"/.*lanefold* 2>/dev/null)" ""

if ((failures)); then
  echo "--- journal of lanefold.service"
  journal
  echo "--- systemd"
  tail -40 "$stage/systemd.log"
else
  journal | grep -E 'weight=|Received|Running DONE'
fi
t_summary
